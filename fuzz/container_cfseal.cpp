// The compound-file seal reading any seal stream: the stored header and
// record are decoded and the file digested, ending in an error or in a
// verification that cannot succeed without a key, never past a buffer.
#include <cstdint>
#include <cstring>
#include <vector>

#include "cfstorage/cfobjects.h"
#include "container/wqcfseal.h"
#include "policy/policies.h"
#include "policy/policyoverrides.h"

namespace {

bool Policies() {
  static std::vector<WQPolicyValueRow> rows(WQPOL_ProductValueRows(), WQPOL_ProductValueRows() + kWQPolicyRowCount);
  return SUCCEEDED(WQPOL_Init(L"/nonexistent/p.xml", L"/nonexistent/u.xml", L"vyr_pro", WQPOL_ProductDefinitions(),
                              rows.data(), kWQPolicyRowCount, WQPOL_ProductTechnicalNames())) &&
         SUCCEEDED(WQPOL_BeginOverrides());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool ready = Policies();
  if (!ready || size > 65536) {
    return 0;
  }
  IStream* mem = nullptr;
  IStorage* root = nullptr;
  if (FAILED(WQSTG_CreateStreamOnMemory(nullptr, 0, 1, &mem)) ||
      FAILED(WQSTG_StorageOnStream(mem, 0x04, IID_IStorage, &root))) {
    __builtin_trap();
  }
  // The seal stream: the input, then zeros up to the smallest seal stream.
  std::vector<uint8_t> bytes(data, data + size);
  if (bytes.size() < 4608) {
    bytes.resize(4608);
  }
  IStream* s = nullptr;
  if (SUCCEEDED(root->CreateStream(L"~vyrCFSTG_PGI_SEAL_STREAM", 0x12, 0, 0, &s))) {
    s->Write(bytes.data(), static_cast<uint32_t>(bytes.size()), nullptr);
    s->Release();
  }
  for (uint32_t mode : {0u, 1u}) {
    WQComPtr<iWQCFSTGSeal> seal;
    if (FAILED(WQYFS_CreateCFSTGSeal(seal.Put())) || FAILED(seal->Init(mode, L"~vyrCFSTG_PGI_SEAL_STREAM"))) {
      __builtin_trap();
    }
    HRESULT hr = mode == 0 ? seal->VerifySeal(root, nullptr, nullptr, nullptr, nullptr)
                           : seal->VerifySealKeyed(root, nullptr, nullptr, nullptr, nullptr);
    if (SUCCEEDED(hr)) {
      __builtin_trap();  // nothing verifies without a key
    }
  }
  root->Release();
  mem->Release();
  return 0;
}
