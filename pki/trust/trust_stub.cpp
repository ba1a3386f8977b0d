// No chain engine is built in yet: callers treat E_NOTIMPL as "no trust
// evaluation" and go on.
#include "pki/wqtrust.h"

HRESULT WQPKI_CreateTrust(iWQTrust** out, uint32_t flags, uint32_t ekuPolicyIndex) {
  (void)flags;
  (void)ekuPolicyIndex;
  if (out == nullptr) {
    return E_INVALIDARG;
  }
  *out = nullptr;
  return E_NOTIMPL;
}
