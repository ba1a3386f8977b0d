// The SOS list's reader on any bytes: what it accepts encodes to a record
// that reads back to the same entry.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "access/wqsos.h"
#include "foundation/wqstring.h"

namespace {

void Check(bool ok) {
  if (!ok) {
    __builtin_trap();
  }
}

iCtlEncoderDecoder* Coder(iCtlSos* sos) {
  iCtlEncoderDecoder* coder = nullptr;
  Check(SUCCEEDED(sos->QueryInterface(IID_iCtlEncoderDecoder, reinterpret_cast<void**>(&coder))));
  return coder;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 0xFFFFFFFFu) {
    return 0;
  }
  iCtlSos* first = nullptr;
  Check(SUCCEEDED(WQACC_CreateCtlSos(&first)));
  iCtlEncoderDecoder* coder = Coder(first);
  if (SUCCEEDED(coder->Decode(data, static_cast<uint32_t>(size)))) {
    Check(first->GetCount() <= 1);
    uint8_t* bytes = nullptr;
    uint32_t length = 0;
    Check(SUCCEEDED(coder->Encode(&bytes, &length)));
    iCtlSos* second = nullptr;
    Check(SUCCEEDED(WQACC_CreateCtlSos(&second)));
    iCtlEncoderDecoder* secondCoder = Coder(second);
    if (length != 0) {
      Check(SUCCEEDED(secondCoder->Decode(bytes, length)));
    }
    Check(second->GetCount() == first->GetCount());
    if (first->GetCount() == 1) {
      GUID a, b;
      WQBstr dataA = nullptr;
      WQBstr dataB = nullptr;
      Check(SUCCEEDED(first->GetAt(1, &a, nullptr, &dataA)) && SUCCEEDED(second->GetAt(1, &b, nullptr, &dataB)));
      Check(memcmp(&a, &b, sizeof a) == 0 && WQBSTR_ByteLen(dataA) == WQBSTR_ByteLen(dataB) &&
            memcmp(dataA, dataB, WQBSTR_ByteLen(dataA)) == 0);
      WQBSTR_Free(dataA);
      WQBSTR_Free(dataB);
    }
    secondCoder->Release();
    second->Release();
    free(bytes);
  }
  coder->Release();
  first->Release();
  return 0;
}
