// Mandatory accesses applied to a control file's accesses.
#include <cstdlib>
#include <cstring>
#include <cwchar>

#include "access/wqaccadd.h"
#include "access/wqaccfile.h"
#include "access/wqaccfolders.h"
#include "access/wqaccresolve.h"
#include "access/wqmandatory.h"
#include "container/wqkimand.h"
#include "foundation/wqprop.h"
#include "foundation/wqresult.h"
#include "foundation/wqstring.h"
#include "pki/certapi.h"
#include "pki/certfile.h"

namespace {

constexpr uint32_t kResolveQuiet = 0x40000;  // no failure report

struct Bstr {
  WQBstr p = nullptr;
  ~Bstr() { WQBSTR_Free(p); }
};

// Removes the wrapping with that id, when there is one.
void RemoveById(iCtlWrappings* wrappings, const uint8_t id[16]) {
  uint32_t position = 0;
  if (SUCCEEDED(wrappings->FindById(id, nullptr, &position))) {
    wrappings->Remove(position);
  }
}

HRESULT ApplyAccessFile(IWQCA* ca, iCtlWrappings* wrappings, iEncryptionKey* key, const WQMandatoryAccess& item,
                        iAccessFile* file, const WQBstr path) {
  Bstr digest;
  HRESULT hr = file->GetMandatoryDigest(item.digestKind, &digest.p);
  if (SUCCEEDED(hr)) {
    hr = WQKI_MAND_CompareDigests(item.digestKind, item.digest, digest.p);
  }
  if (FAILED(hr)) {
    return hr;
  }
  const wchar_t* slash = path != nullptr ? wcsrchr(path, L'/') : nullptr;
  Bstr name;
  name.p = WQBSTR_Alloc(slash != nullptr ? slash + 1 : (path != nullptr ? path : item.name));
  if (name.p == nullptr) {
    return E_OUTOFMEMORY;
  }
  uint8_t id[16];
  hr = file->GetId(id);
  if (FAILED(hr)) {
    return hr;
  }
  RemoveById(wrappings, id);
  hr = WQACC_AddAccessFileAccess(ca, wrappings, key, file, name.p,
                                 item.accessFlags & ~(WQACC_FLAG_RECOVERY | WQACC_FLAG_ADMIN), nullptr, nullptr);
  return SUCCEEDED(hr) || hr == E_WQ_WQKI_IND_ACCESS_ALREADY_EXISTS ? S_OK : hr;
}

HRESULT ApplyCertificateFile(IWQCA* ca, iCtlWrappings* wrappings, iEncryptionKey* key,
                             const WQMandatoryAccess& item) {
  iCertApi** certs = nullptr;
  WQBstr* ders = nullptr;
  uint32_t count = 0;
  wchar_t* path = nullptr;
  Bstr digest;
  HRESULT hr = WQPKI_ReadCertificateFile(item.name, nullptr, 0, 0, 0, static_cast<int32_t>(item.digestKind), &certs,
                                         &ders, &count, &path, &digest.p);
  if (FAILED(hr)) {
    if (path == nullptr) {
      hr = E_WQ_WQKI_MANDATORY_MISSING;
    }
  } else {
    hr = WQKI_MAND_CompareDigests(item.digestKind, item.digest, digest.p);
  }
  if (SUCCEEDED(hr) && path != nullptr) {
    WQACC_CopyAccessFileToCacheFolders(path);
  }
  for (uint32_t i = 0; SUCCEEDED(hr) && i < count; ++i) {
    Bstr modulus, exponent, subject;
    hr = certs[i]->GetRsaPublicKey(&modulus.p, &exponent.p);
    if (SUCCEEDED(hr)) {
      hr = certs[i]->GetSubjectName(&subject.p);
    }
    uint8_t id[16];
    if (SUCCEEDED(hr)) {
      hr = ca->ComputeKeyId(modulus.p, exponent.p, id);
    }
    if (SUCCEEDED(hr)) {
      RemoveById(wrappings, id);
      hr = WQACC_AddCertificateAccess(ca, wrappings, key, modulus.p, exponent.p, ders[i], subject.p,
                                      item.accessFlags, nullptr);
      if (hr == E_WQ_WQKI_RSA_ACCESS_ALREADY_EXISTS) {
        hr = S_OK;
      }
    }
  }
  WQPKI_FreeCertificateObjects(certs, count);
  WQPKI_FreeCertificateBuffers(ders, count);
  free(path);
  return SUCCEEDED(hr) ? S_OK : hr;
}

HRESULT ApplyItem(IWQCA* ca, iCtlWrappings* wrappings, iEncryptionKey* key, const WQMandatoryAccess& item) {
  // Containers never take SOS-only accesses.
  if ((item.accessFlags & WQACC_FLAG_SOS_ONLY) != 0) {
    return S_FALSE;
  }
  WQComPtr<iAccessFile> file;
  Bstr path;
  if (SUCCEEDED(WQACC_ResolveAccessFile(item.name, nullptr, kResolveQuiet, nullptr, nullptr, 0, file.Put(),
                                        &path.p))) {
    return ApplyAccessFile(ca, wrappings, key, item, file.Get(), path.p);
  }
  return ApplyCertificateFile(ca, wrappings, key, item);
}

}  // namespace

HRESULT WQKI_MAND_CompareDigests(uint32_t, const WQBstr expected, const WQBstr computed) {
  const uint32_t n = expected != nullptr ? WQBSTR_ByteLen(expected) : 0;
  const uint32_t m = computed != nullptr ? WQBSTR_ByteLen(computed) : 0;
  return n == m && (n == 0 || memcmp(expected, computed, n) == 0) ? S_OK : E_WQ_WQKI_MANDATORY_HASH_CHECK_FAILED;
}

int32_t WQKI_MAND_AllowsAccessList(const wchar_t* options) {
  if (options == nullptr) {
    return 0;
  }
  WQProperty** items = nullptr;
  uint32_t count = 0;
  if (FAILED(WQPROP_Parse(options, &items, &count, 0, L'{', L'}'))) {
    return 0;
  }
  const wchar_t* value = WQPROP_FindValue(L"noaccesslist", items, count);
  const int32_t allowed = value == nullptr || *value == L'\0' ? 1 : 0;
  WQPROP_FreeItems(items, count);
  return allowed;
}

HRESULT WQKI_MAND_ApplyMandatoryPolicy(IWQCA* cryptoAccess, iCtlWrappings* wrappings, iEncryptionKey* key,
                                       uint32_t policyIndex) {
  if (cryptoAccess == nullptr || wrappings == nullptr || key == nullptr) {
    return E_INVALIDARG;
  }
  WQMandatoryAccessList list{};
  HRESULT hr = WQACC_ParseMandatoryAccessPolicy(&list, policyIndex);
  if (FAILED(hr)) {
    return hr;
  }
  bool applied = false;
  for (uint32_t i = 0; SUCCEEDED(hr) && i < list.count; ++i) {
    hr = ApplyItem(cryptoAccess, wrappings, key, *list.items[i]);
    applied = applied || hr == S_OK;
  }
  WQACC_FreeMandatoryAccessList(&list);
  if (FAILED(hr)) {
    return hr;
  }
  return applied ? S_OK : S_FALSE;
}
