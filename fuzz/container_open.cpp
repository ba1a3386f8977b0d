// A container opened read-only from any bytes (a compound file in memory)
// and listed: its accesses, control file, format kind and watermark. It
// must stay locked, and whatever it lists must be consistent. Control files
// are deciphered with the record-protection key: where the machine has
// none, the run ends after the control property set is read (the control
// file's and the catalogue's own readers have targets of their own).
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "cfstorage/cfobjects.h"
#include "container/wqyfs.h"
#include "container/wqyfscat.h"
#include "cryptocore/tlvcipher.h"
#include "foundation/wqstring.h"
#include "foundation/wqtlv.h"

namespace {

void Check(bool ok) {
  if (!ok) {
    __builtin_trap();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool started = [] {
    WQTLV_SetRecordCipher(WQCC_GetTlvRecordCipher());
    return SUCCEEDED(WQYFS_StartCryptoAccess());
  }();
  Check(started);
  if (size > (4u << 20)) {
    return 0;
  }
  WQComPtr<IStream> bytes;
  Check(SUCCEEDED(WQSTG_CreateStreamOnMemory(const_cast<uint8_t*>(data), size, 0, bytes.Put())));
  WQComPtr<IStorage> root;
  if (FAILED(WQSTG_StorageOnStream(bytes.Get(), 0, IID_IStorage, root.Put()))) {
    return 0;
  }
  WQComPtr<iYFS> yfs;
  if (FAILED(WQYFS_OpenContainerOnStorage(root.Get(), L"/nonexistent/fuzz.vyr", 1, nullptr, yfs.Put()))) {
    Check(!yfs);
    return 0;
  }
  Check(yfs->IsReadOnly() && !yfs->IsUnlocked());
  WQComPtr<iYFSCat> cat;
  Check(yfs->GetCatalog(cat.Put()) == E_NOTFOUND);
  WQComPtr<iYFSCtl> ctl;
  Check(SUCCEEDED(yfs->GetControl(ctl.Put())));
  uint8_t* ids = nullptr;
  uint32_t count = 0;
  if (SUCCEEDED(ctl->ListAccesses(&ids, &count))) {
    Check((ids == nullptr) == (count == 0));
    for (uint32_t i = 0; i < count; ++i) {
      WQAccessDescription d{};
      if (SUCCEEDED(ctl->GetAccessDescription(ids + 16 * i, &d))) {
        Check(memcmp(d.id, ids + 16 * i, 16) == 0);
        WQACC_ClearAccessRecord(&d);
      }
    }
    free(ids);
  }
  WQComPtr<iEncryptedFile> file;
  Check(SUCCEEDED(ctl->GetControlFile(file.Put())) && file);
  uint32_t kind = 9;
  Check(yfs->GetFormatKind(&kind) == S_OK && kind == file->GetFormatKind());
  WQBstr image = nullptr;
  if (SUCCEEDED(yfs->GetWatermark(&image))) {
    WQBSTR_Free(image);
  }
  uint8_t id[16] = {};
  WQComPtr<IStream> s;
  Check(yfs->CreateEntryStream(id, s.Put()) == E_DENIED);
  return 0;
}
