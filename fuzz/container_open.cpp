// A container opened read-only from any bytes (a compound file in memory)
// and listed: its accesses, control file, format kind and watermark; then
// unlocked with the seeds' owner password and its catalogue listed and its
// entries read. It opens locked, and whatever it lists must be consistent.
// Control files are deciphered with the fuzz programs' own record key, the
// one the seeds were made with.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "cfstorage/cfobjects.h"
#include "container/wqyfs.h"
#include "container/wqyfscat.h"
#include "container/wqyfsstream.h"
#include "cryptocore/tlvcipher.h"
#include "foundation/wqstring.h"
#include "foundation/wqtlv.h"
#include "fuzz_record_key.h"
#include "policy/policies.h"

namespace {

void Check(bool ok) {
  if (!ok) {
    __builtin_trap();
  }
}

// Every entry below a folder, a few levels deep; file entries are read
// through their streams, which must never yield more than they claim.
void ListFolder(iYFS* yfs, iYFSCat* cat, const uint8_t* parent, int depth) {
  WQYfsEntryInfo** list = nullptr;
  uint32_t count = 0;
  if (depth > 4 || FAILED(cat->ListChildren(WQYFS_LIST_FOLDERS | WQYFS_LIST_FILES, parent, &list, &count))) {
    return;
  }
  Check((list == nullptr) == (count == 0));
  for (uint32_t i = 0; i < count && i < 64; ++i) {
    const WQYfsEntryInfo* e = list[i];
    Check(memcmp(e->parentId, parent, 16) == 0);
    if (e->folder != 0) {
      if (memcmp(e->id, parent, 16) != 0) {
        ListFolder(yfs, cat, e->id, depth + 1);
      }
      continue;
    }
    WQComPtr<IStream> stream;
    if (FAILED(yfs->OpenEntryStream(e->id, stream.Put()))) {
      continue;
    }
    uint8_t buffer[4096];
    uint64_t total = 0;
    for (int pieces = 0; pieces < 64; ++pieces) {
      uint32_t got = 0;
      if (FAILED(stream->Read(buffer, sizeof buffer, &got)) || got == 0) {
        break;
      }
      Check(got <= sizeof buffer);
      total += got;
    }
    (void)total;
  }
  WQYFS_FreeEntryInfoList(list, count);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool started = [] {
    // The product's policies at their defaults (files that do not exist):
    // the container's seal takes its digest from them.
    static std::vector<WQPolicyValueRow> rows(WQPOL_ProductValueRows(),
                                              WQPOL_ProductValueRows() + kWQPolicyRowCount);
    if (FAILED(WQPOL_Init(L"/nonexistent/p.xml", L"/nonexistent/u.xml", L"vyr_pro", WQPOL_ProductDefinitions(),
                          rows.data(), kWQPolicyRowCount, WQPOL_ProductTechnicalNames()))) {
      return false;
    }
    WQTLV_SetRecordCipher(WQCC_GetTlvRecordCipher());
    return SUCCEEDED(WQPROT_SetRecordKeyOverride(kFuzzRecordKey, sizeof kFuzzRecordKey)) &&
           SUCCEEDED(WQYFS_StartCryptoAccess());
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

  WQBstr owner = WQBSTR_Alloc(kFuzzOwner);
  WQBstr password = WQBSTR_Alloc(kFuzzOwnerPassword);
  const HRESULT unlocked = yfs->UnlockWithPassword(owner, password);
  WQBSTR_Free(owner);
  WQBSTR_Free(password);
  if (FAILED(unlocked)) {
    return 0;
  }
  Check(yfs->IsUnlocked() && SUCCEEDED(yfs->GetCatalog(cat.Put())) && cat);
  static const uint8_t kRoot[16] = {};
  ListFolder(yfs.Get(), cat.Get(), kRoot, 0);
  Check(yfs->CreateEntryStream(id, s.Put()) == E_DENIED);
  return 0;
}
