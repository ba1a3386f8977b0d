// Property sets from arbitrary bytes: the bytes become the set stream of a
// compound file in memory; the set is opened, every property read at its
// size and enumerated, and what was read is written into a new set, which
// must open again.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "cfstorage/cfapi.h"
#include "cfstorage/cfobjects.h"
#include "cfstorage/cfpropset.h"

namespace {

const uint8_t kFmt[16] = {0x10, 0x20, 0x30, 0x40};

void Check(bool ok) {
  if (!ok) {
    abort();
  }
}

void Walk(StorageHandle* root, const uint8_t* data, size_t size) {
  wchar_t name[28];
  CfFmtIdToName(kFmt, name);
  StreamHandle* s = nullptr;
  if (FAILED(WQCFB_CreateStream(root, name, 0, &s))) {
    return;
  }
  uint32_t done = 0;
  WQCFB_WriteStream(s, data, static_cast<uint32_t>(size), &done);
  WQCFB_CloseStream(s);

  CfPropSet* set = nullptr;
  if (FAILED(CfPropSetOpen(root, kFmt, name, CFPROP_READONLY, &set))) {
    return;
  }
  std::vector<std::string> values;
  std::vector<CfPropValue> reqs;
  CfPropInfo info{};
  CfPropEnum* e = nullptr;
  HRESULT hr = CfPropSetEnumFirst(set, &info, &e);
  while (SUCCEEDED(hr)) {
    CfPropValue q{nullptr, info.id, 0, 0, nullptr};
    // No cap on the size asked for: a length the stream cannot hold must be
    // refused by the reader, not by this target.
    if (CfPropSetRead(set, &q) == S_OK && q.type != VT_STREAM) {
      std::string v(q.size, '\0');
      q.buffer = v.data();
      if (CfPropSetRead(set, &q) == S_OK && (q.type != VT_BSTR || q.size >= 4)) {
        values.push_back(std::move(v));
        reqs.push_back({nullptr, info.id, q.type, q.size, nullptr});
      }
    }
    free(info.name);
    hr = CfPropSetEnumNext(e, &info);
  }
  if (e != nullptr) {
    CfPropSetEnumClose(e);
  }
  CfPropSetClose(set);

  const uint8_t fmt2[16] = {0x99};
  wchar_t name2[28];
  CfFmtIdToName(fmt2, name2);
  if (FAILED(CfPropSetCreate(root, fmt2, name2, nullptr, 0, &set))) {
    return;
  }
  for (size_t i = 0; i < reqs.size(); ++i) {
    reqs[i].buffer = values[i].data();
  }
  hr = CfPropSetWrite(set, static_cast<uint32_t>(reqs.size()), reqs.data(), 2);
  CfPropSetClose(set);
  if (SUCCEEDED(hr)) {
    Check(SUCCEEDED(CfPropSetOpen(root, fmt2, name2, CFPROP_READONLY, &set)));
    CfPropSetClose(set);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > (1u << 20)) {
    return 0;
  }
  IStream* mem = nullptr;
  if (FAILED(WQSTG_CreateStreamOnMemory(nullptr, 0, 1, &mem))) {
    return 0;
  }
  StorageHandle* root = nullptr;
  if (SUCCEEDED(WQCFB_CreateOnMedium(mem, WQCFM_StreamMedium(), nullptr, 0, &root))) {
    Walk(root, data, size);
    WQCFB_CloseStorage(root);
  }
  mem->Release();
  return 0;
}
