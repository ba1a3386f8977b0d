// Whether a collection holds administrator accesses, and enough of them.
// The privileged accesses are counted over the password and certificate
// accesses of the collection and of the access files its indirect accesses
// have attached, as the walk over accesses describes them.
#include "access/wqaccstatus.h"
#include "access/wqaccwalk.h"
#include "access/wqwrap.h"
#include "foundation/wqcom.h"
#include "foundation/wqresult.h"
#include "policy/policies.h"

namespace {

struct Counts {
  uint32_t descriptions = 0;
  uint32_t usable = 0;
  uint32_t privileged = 0;
};

// The counts over the merged descriptions of the walk over accesses, which
// carries the marks of indirect accesses (mandatory, no administrator
// inside, SOS-only) down to the accesses of the files they name.
HRESULT CountAccesses(iCtlWrappings* wrappings, Counts* counts) {
  WQAccessDescription* records = nullptr;
  uint32_t count = 0;
  const HRESULT hr =
      WQACC_EnumerateAccesses(wrappings, WQACC_TYPE_PASSWORD | WQACC_TYPE_CERTIFICATE, 1, &records, &count);
  if (FAILED(hr)) {
    return hr;
  }
  counts->descriptions = count;
  for (uint32_t i = 0; i < count; ++i) {
    const uint32_t flags = records[i].flags;
    if ((flags & (WQACC_FLAG_MANDATORY | WQACC_FLAG_10)) != 0) {
      continue;
    }
    ++counts->usable;
    if ((flags & (WQACC_FLAG_RECOVERY | WQACC_FLAG_ADMIN)) != 0) {
      ++counts->privileged;
    }
  }
  WQACC_FreeAccessRecords(records, count);
  return S_OK;
}

HRESULT Missing(uint32_t required) {
  return required == 1 ? E_WQ_WQKI_ADMIN_ACCESS_REQUIRED : E_WQ_WQKI_ADMIN_ACCESSES_REQUIRED;
}

}  // namespace

int32_t WQACC_HasFlaggedAccess(iCtlWrappings* wrappings) {
  if (wrappings == nullptr) {
    return 0;
  }
  const uint32_t n = wrappings->GetCount();
  for (uint32_t i = 1; i <= n; ++i) {
    WQComPtr<iCtlWrapping> wrapping;
    if (FAILED(wrappings->GetItem(i, wrapping.Put()))) {
      return 0;
    }
    const uint32_t type = wrapping->GetType();
    if ((type == WQACC_TYPE_PASSWORD || type == WQACC_TYPE_CERTIFICATE) && wrapping->IsAdmin()) {
      return 1;
    }
    if (type == WQACC_TYPE_INDIRECT && (wrapping->GetFlags() & WQACC_FLAG_NO_ADMIN_INSIDE) == 0) {
      return 1;
    }
  }
  return 0;
}

HRESULT WQACC_CheckAccessCount(iCtlWrappings* wrappings, uint32_t required) {
  if (wrappings == nullptr) {
    return E_INVALIDARG;
  }
  Counts counts;
  HRESULT hr = CountAccesses(wrappings, &counts);
  if (FAILED(hr)) {
    return hr;
  }
  if (counts.descriptions == 0) {
    return required == 0 ? S_OK : Missing(required);
  }
  if (counts.privileged >= required ||
      (counts.privileged > 0 && counts.privileged == counts.usable)) {
    return S_OK;
  }
  return Missing(required);
}

HRESULT WQACC_CheckRequiredAccessCount(iCtlWrappings* wrappings, uint32_t policyIndex) {
  uint32_t required = 1;
  if (policyIndex != 0) {
    const int32_t value = WQPOL_GetInt(policyIndex);
    required = value == 0 ? 1 : static_cast<uint32_t>(value);
  }
  HRESULT hr = WQACC_CheckAccessCount(wrappings, required);
  return hr > 0 ? S_OK : hr;
}
