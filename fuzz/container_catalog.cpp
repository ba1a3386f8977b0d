// The catalogue's reader on any bytes: a record it accepts encodes to one
// that loads again with the same entries and encodes to the same bytes;
// read in small pieces it gives what it gives read whole.
#include <cstdint>
#include <cstring>

#include "container/wqyfscat.h"
#include "foundation/wqstring.h"

namespace {

void Check(bool ok) {
  if (!ok) {
    __builtin_trap();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > (1u << 20)) {
    return 0;
  }
  WQComPtr<iYFSCat> first;
  Check(SUCCEEDED(WQYFS_CreateCatalog(first.Put())));
  WQBstr in = WQBSTR_AllocBytes(data, static_cast<uint32_t>(size));
  uint32_t writeBack = 0;
  HRESULT hr = first->LoadRecord(in, nullptr, 0, &writeBack);
  WQBSTR_Free(in);
  WQComPtr<iYFSCat> pieces;
  Check(SUCCEEDED(WQYFS_CreateCatalog(pieces.Put())));
  // Pieces of a few bytes where the reader may choose.
  WQYfsBytesSource source(data, static_cast<uint32_t>(size), 1 + (size != 0 ? data[size - 1] % 13 : 0));
  uint32_t piecesWriteBack = 0;
  Check(pieces->LoadRecordFrom(&source, &piecesWriteBack) == hr);
  if (FAILED(hr)) {
    return 0;
  }
  Check(piecesWriteBack == writeBack);
  WQBstr once = nullptr;
  if (FAILED(first->Encode(&once))) {
    return 0;  // a file entry lacking a MAC the record form requires
  }
  WQBstr fromPieces = nullptr;
  Check(SUCCEEDED(pieces->Encode(&fromPieces)));
  Check(WQBSTR_ByteLen(once) == WQBSTR_ByteLen(fromPieces) && memcmp(once, fromPieces, WQBSTR_ByteLen(once)) == 0);
  WQBSTR_Free(fromPieces);
  WQComPtr<iYFSCat> second;
  Check(SUCCEEDED(WQYFS_CreateCatalog(second.Put())));
  Check(SUCCEEDED(second->LoadRecord(once, nullptr, 0, &writeBack)));
  uint32_t a = 0;
  uint32_t b = 0;
  first->GetEntryCount(&a);
  second->GetEntryCount(&b);
  Check(a == b);
  for (uint32_t i = 0; i < a; ++i) {
    uint8_t ida[16];
    uint8_t idb[16];
    Check(SUCCEEDED(first->GetEntryGuidAt(i, ida)) && SUCCEEDED(second->GetEntryGuidAt(i, idb)));
    Check(memcmp(ida, idb, 16) == 0);
  }
  WQBstr twice = nullptr;
  Check(SUCCEEDED(second->Encode(&twice)));
  Check(WQBSTR_ByteLen(once) == WQBSTR_ByteLen(twice) && memcmp(once, twice, WQBSTR_ByteLen(once)) == 0);
  WQBSTR_Free(once);
  WQBSTR_Free(twice);
  return 0;
}
