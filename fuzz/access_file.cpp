// The access-file reader on any deciphered body: what it accepts must give
// its digest, and its inner record must read back into a new object and
// encode to the same bytes.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "access/wqaccfile.h"
#include "access/wqctl.h"
#include "access/wqwrap.h"
#include "foundation/wqresult.h"
#include "foundation/wqstring.h"

namespace {

void Check(bool ok) {
  if (!ok) {
    __builtin_trap();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 0xFFFFFFFFu) {
    return 0;
  }
  WQComPtr<iAccessFile> file;
  Check(SUCCEEDED(WQACC_CreateAccessFile(file.Put())));
  if (FAILED(WQACC_LoadAccessFileRecord(file.Get(), data, static_cast<uint32_t>(size)))) {
    return 0;
  }
  WQComPtr<iCtlWrappings> wrappings;
  Check(SUCCEEDED(file->GetWrappings(wrappings.Put())) && wrappings.Get() != nullptr);
  WQBstr digest = nullptr;
  const HRESULT hr = file->ComputeDigest(&digest);
  Check(wrappings->GetCount() == 0 ? hr == E_WQ_WQKI_WRAPPINGS_EMPTY : SUCCEEDED(hr) || hr == E_OUTOFMEMORY);
  WQBSTR_Free(digest);

  WQComPtr<iCtlEncoderDecoder> codec;
  Check(SUCCEEDED(file->QueryInterface(IID_iCtlEncoderDecoder, codec.PutVoid())));
  uint8_t* inner = nullptr;
  uint32_t innerSize = 0;
  Check(SUCCEEDED(codec->Encode(&inner, &innerSize)));
  WQComPtr<iAccessFile> copy;
  Check(SUCCEEDED(WQACC_CreateAccessFile(copy.Put())));
  WQComPtr<iCtlEncoderDecoder> copyCodec;
  Check(SUCCEEDED(copy->QueryInterface(IID_iCtlEncoderDecoder, copyCodec.PutVoid())));
  Check(SUCCEEDED(copyCodec->Decode(inner, innerSize)));
  uint8_t* again = nullptr;
  uint32_t againSize = 0;
  Check(SUCCEEDED(copyCodec->Encode(&again, &againSize)));
  Check(againSize == innerSize && memcmp(again, inner, innerSize) == 0);
  free(again);
  free(inner);
  return 0;
}
