// Whether a collection holds administrator accesses, and enough of them.
// The privileged accesses are counted over the password and certificate
// accesses of the collection and of the access files its indirect accesses
// have attached, each access id once.
#include <cstring>
#include <vector>

#include "access/wqaccfile.h"
#include "access/wqaccstatus.h"
#include "access/wqwrap.h"
#include "foundation/wqcom.h"
#include "foundation/wqresult.h"
#include "policy/policies.h"

namespace {

struct AccessId {
  uint8_t bytes[16];
};

bool Contains(const std::vector<AccessId>& ids, const uint8_t* id) {
  for (const AccessId& seen : ids) {
    if (memcmp(seen.bytes, id, 16) == 0) {
      return true;
    }
  }
  return false;
}

struct Counts {
  std::vector<AccessId> accesses;  // merged: each access once
  std::vector<AccessId> files;     // access files already walked
  uint32_t usable = 0;
  uint32_t privileged = 0;
};

// The access file an indirect access has attached, or none.
WQComPtr<iAccessFile> AttachedFile(iCtlWrapping* wrapping) {
  WQComPtr<iCtlObject> object;
  WQComPtr<iAccessFile> file;
  if (SUCCEEDED(wrapping->QueryInterface(IID_iCtlObject, object.PutVoid()))) {
    WQComPtr<IUnknown> attached(object->GetAttached(WQACC_ATTACHED_ACCESS_FILE));
    if (attached) {
      attached->QueryInterface(iAccessFile::kIid, file.PutVoid());
    }
  }
  return file;
}

HRESULT CountAccesses(iCtlWrappings* wrappings, Counts* counts) {
  const uint32_t n = wrappings->GetCount();
  for (uint32_t i = 1; i <= n; ++i) {
    WQComPtr<iCtlWrapping> wrapping;
    HRESULT hr = wrappings->GetItem(i, wrapping.Put());
    if (FAILED(hr)) {
      return hr;
    }
    AccessId id{};
    hr = wrapping->GetId(id.bytes);
    if (FAILED(hr)) {
      return hr;
    }
    const uint32_t type = wrapping->GetType();
    if (type == WQACC_TYPE_INDIRECT) {
      WQComPtr<iAccessFile> file = AttachedFile(wrapping.Get());
      if (!file || Contains(counts->files, id.bytes)) {
        continue;
      }
      counts->files.push_back(id);
      WQComPtr<iCtlWrappings> inner;
      hr = file->GetWrappings(inner.Put());
      if (SUCCEEDED(hr)) {
        hr = CountAccesses(inner.Get(), counts);
      }
      if (FAILED(hr)) {
        return hr;
      }
      continue;
    }
    if (Contains(counts->accesses, id.bytes)) {
      continue;
    }
    counts->accesses.push_back(id);
    const uint32_t flags = wrapping->GetFlags();
    if ((flags & (WQACC_FLAG_MANDATORY | WQACC_FLAG_10)) != 0) {
      continue;
    }
    ++counts->usable;
    if ((flags & (WQACC_FLAG_RECOVERY | WQACC_FLAG_ADMIN)) != 0) {
      ++counts->privileged;
    }
  }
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
  if (counts.accesses.empty()) {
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
