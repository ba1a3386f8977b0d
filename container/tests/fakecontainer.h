// A container as its control object sees it: the key the test hands it,
// switches for the lock, read-only and seal states, and counters of seal
// checks and dropped key handles.
#pragma once

#include "access/wqenckey.h"
#include "container/wqseal.h"
#include "container/wqyfs.h"
#include "cryptoaccess/wqca.h"
#include "foundation/wqresult.h"

namespace containertest {

// The parts of a container the control object asks about.
class FakeContainer : public CWQInternalComRootTpl<FakeContainer>, public virtual iYFS {
 public:
  using Interfaces = WQInterfaces<FakeContainer, iYFS>;
  // The stubs that return E_NOTIMPL leave their out parameters unwritten, so a caller has to look
  // at the result before it uses the pointer.
  HRESULT GetCatalog(iYFSCat**) override { return E_NOTIMPL; }
  HRESULT GetControl(iYFSCtl**) override { return E_NOTIMPL; }
  HRESULT SaveControlData() override { return E_NOTIMPL; }
  HRESULT UnlockWithPassword(const WQBstr, const WQBstr) override { return E_NOTIMPL; }
  HRESULT UnlockWithKeyFile(const WQBstr, const WQBstr) override { return E_NOTIMPL; }
  HRESULT UnlockWithLoadedKeys(uint32_t) override { return E_NOTIMPL; }
  HRESULT OpenEntryStream(const uint8_t*, IStream**) override { return E_NOTIMPL; }
  HRESULT OpenRawEntryStream(const uint8_t*, IStream**) override { return E_NOTIMPL; }
  HRESULT CreateEntryStream(const uint8_t*, IStream**) override { return E_NOTIMPL; }
  HRESULT DeleteEntryStream(const uint8_t*) override { return E_NOTIMPL; }
  HRESULT Flush(uint32_t) override { return E_NOTIMPL; }
  HRESULT GetCryptoAccess(IUnknown**) override { return E_NOTIMPL; }
  HRESULT GetContainerKey(iEncryptionKey** out) override {
    *out = key;
    // The caller gets a reference of its own and must release it. The key is used without a null
    // check, so a test has to set it before this call.
    key->AddRef();
    return S_OK;
  }
  // With followKey set, the answer comes from the key itself and the unlocked field is ignored.
  // Without it, the field alone decides, so dropping the key handles leaves the container reported
  // as unlocked.
  int32_t IsUnlocked() override { return followKey ? key->HasHandle() : unlocked; }
  HRESULT OpenPropertySet(const GUID*, IPropertyStorage**) override { return E_NOTIMPL; }
  HRESULT DeletePropertySet(const GUID*) override { return E_NOTIMPL; }
  HRESULT CreatePropertySet(const GUID*, const GUID*, IPropertyStorage**) override { return E_NOTIMPL; }
  uint32_t GetControlKind() override { return 2; }
  HRESULT GetMacKey(uint64_t*) override { return E_NOTIMPL; }
  int32_t IsSealBroken() override { return broken; }
  int32_t IsSealed() override { return sealed; }
  HRESULT VerifyEntry(const wchar_t*, const wchar_t*) override { return E_NOTIMPL; }
  // Counts the call whatever its result. Only a mismatch sets broken, and nothing here clears it
  // again: a mismatch followed by a call with sealResult back at S_OK gives verifications 2 and
  // broken still 1.
  HRESULT VerifyControlSeals() override {
    ++verifications;
    if (sealResult == E_YFS_SEAL_MISMATCH) {
      broken = 1;
    }
    return sealResult;
  }
  int32_t HasContainerSeal() override { return 0; }
  HRESULT VerifyContainerSeal() override { return E_NOTIMPL; }
  HRESULT GetFormatKind(uint32_t*) override { return E_NOTIMPL; }
  HRESULT WriteContainerSeal(WQCFSealProgress, void*) override { return E_NOTIMPL; }
  HRESULT SealCommitted(WQCFSealProgress, void*) override { return E_NOTIMPL; }
  IStorage* GetRootStorage() override { return nullptr; }
  HRESULT GetWatermark(WQBstr*) override { return E_NOTIMPL; }
  HRESULT SetWatermark(const WQBstr, const wchar_t*) override { return E_NOTIMPL; }
  int32_t IsWatermarkVerified() override { return 0; }
  const wchar_t* GetOpenText() override { return nullptr; }
  const wchar_t* GetPath() override { return L"/box/c.vyr"; }
  int32_t IsReadOnly() override { return readOnly; }
  // Ignored, as is SetModified: IsReadOnly keeps answering from the readOnly field, and NeedsSave
  // stays 0.
  void SetReadOnly(uint32_t) override {}
  void SetModified() override {}
  int32_t NeedsSave() override { return 0; }
  HRESULT SaveEntryChanges() override { return SaveControlData(); }
  // The key pointer stays set afterwards, so GetContainerKey still hands out the same object. The
  // count goes up even if the key held no handle.
  void DropKeyHandles() override {
    ++drops;
    key->ReleaseHandle(ca);
  }

  // Borrowed: the class takes no reference for itself, so the test must keep the key alive as long
  // as this object may use it.
  iEncryptionKey* key = nullptr;
  IWQCA* ca = nullptr;
  bool followKey = false;  // unlocked while the key holds a handle
  int drops = 0;
  // The defaults describe an unlocked, writable, sealed container with no broken seal; a test
  // changes just the state it needs.
  int32_t unlocked = 1;
  int32_t readOnly = 0;
  int32_t sealed = 1;
  int32_t broken = 0;
  HRESULT sealResult = S_OK;
  int verifications = 0;
};

}  // namespace containertest
