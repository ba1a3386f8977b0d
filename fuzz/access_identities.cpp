// The readers of identities, approvals and identity lists on any bytes:
// what they accept encodes, and reads back to an equal identity.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "access/wqidentity.h"
#include "foundation/wqstring.h"

namespace {

void Check(bool ok) {
  if (!ok) {
    __builtin_trap();
  }
}

class Owner : public CWQInternalComRootTpl<Owner>, public CWQCtlExtensionsBase {
 public:
  using Interfaces = WQInterfaces<Owner, iCtlExtensions>;
};

void Identity(const uint8_t* data, uint32_t size) {
  iWQUserIdentity* first = nullptr;
  Check(SUCCEEDED(WQACC_CreateUserIdentity(&first)));
  if (SUCCEEDED(first->Decode(data, size))) {
    WQBstr encoded = nullptr;
    Check(SUCCEEDED(first->Encode(&encoded)));
    iWQUserIdentity* second = nullptr;
    Check(SUCCEEDED(WQACC_CreateUserIdentity(&second)));
    Check(SUCCEEDED(second->Decode(reinterpret_cast<const uint8_t*>(encoded), WQBSTR_ByteLen(encoded))));
    Check(second->Compare(first) == 1);
    second->Release();
    WQBSTR_Free(encoded);
  }
  first->Release();
}

void Approval(const uint8_t* data, uint32_t size) {
  iWQApprovedUserIdentity* a = nullptr;
  Check(SUCCEEDED(WQACC_CreateApprovedUserIdentity(&a)));
  if (SUCCEEDED(a->Decode(data, size))) {
    // Empty signer elements are skipped, so an approval read may have none,
    // which is the one thing its writer refuses.
    WQBstr encoded = nullptr;
    Check(SUCCEEDED(a->Encode(&encoded)) || a->GetSignerCount() == 0);
    WQBSTR_Free(encoded);
  }
  a->Release();
}

void Lists(const uint8_t* data, uint32_t size) {
  Owner* owner = new Owner;
  owner->AddRef();
  WQBstr value = WQBSTR_AllocBytes(data, size);
  Check(value != nullptr);
  (void)owner->SetValue(reinterpret_cast<const uint8_t*>(&EXTID_UserIdentityList), value);
  (void)owner->SetValue(reinterpret_cast<const uint8_t*>(&EXTID_ApprovedIdentityList), value);
  WQBSTR_Free(value);
  iWQUserIdentity** all = nullptr;
  uint32_t count = 0;
  if (SUCCEEDED(WQACC_GetAllUserIdentities(static_cast<iCtlExtensions*>(owner), &all, &count))) {
    for (uint32_t i = 0; i < count; ++i) {
      all[i]->Release();
    }
    free(all);
  }
  owner->Release();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 0xFFFFFFFFu) {
    return 0;
  }
  Identity(data, static_cast<uint32_t>(size));
  Approval(data, static_cast<uint32_t>(size));
  Lists(data, static_cast<uint32_t>(size));
  return 0;
}
