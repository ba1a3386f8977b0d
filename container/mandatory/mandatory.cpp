// Mandatory accesses applied to a control file's accesses.
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <utility>
#include <vector>

#include "access/wqaccadd.h"
#include "access/wqaccfile.h"
#include "access/wqaccfolders.h"
#include "access/wqaccresolve.h"
#include "access/wqmandatory.h"
#include "container/wqkimand.h"
#include "cryptocore/algids.h"
#include "foundation/wqprop.h"
#include "foundation/wqresult.h"
#include "foundation/wqstring.h"
#include "mandatory/mandatory_parts.h"
#include "pki/certapi.h"
#include "pki/certfile.h"

namespace mandatory {

// Returns a pointer into path, so it lives only as long as path does, and path must not be NULL.
// "dir/team.cer" gives "team.cer", and "dir/" gives an empty text.
const wchar_t* LastComponent(const wchar_t* path) {
  const wchar_t* slash = wcsrchr(path, L'/');
  return slash != nullptr ? slash + 1 : path;
}

// The position is used at once, as it holds only until the list changes. Nothing is reported: an
// id that is not there is the normal case for a first add.
void RemoveById(iCtlWrappings* wrappings, const uint8_t id[16]) {
  uint32_t position = 0;
  if (SUCCEEDED(wrappings->FindById(id, nullptr, &position))) {
    wrappings->Remove(position);
  }
}

HRESULT AddAccessFile(IWQCA* ca, iCtlWrappings* wrappings, iEncryptionKey* key, iAccessFile* file,
                      const WQBstr fileName, uint32_t itemFlags) {
  uint8_t id[16];
  HRESULT hr = file->GetId(id);
  if (FAILED(hr)) {
    return hr;
  }
  // The old access goes first so that the new one carries the current flags and file name instead
  // of being refused as a duplicate.
  RemoveById(wrappings, id);
  hr = WQACC_AddAccessFileAccess(ca, wrappings, key, file, fileName,
                                 itemFlags & ~(WQACC_FLAG_RECOVERY | WQACC_FLAG_ADMIN), nullptr, nullptr);
  // Other success codes are folded into S_OK, because WQKI_MAND_ApplyMandatoryPolicy counts an
  // item as applied only on exactly S_OK.
  return SUCCEEDED(hr) || hr == E_WQ_WQKI_IND_ACCESS_ALREADY_EXISTS ? S_OK : hr;
}

// certs and ders run in parallel, entry i of both describing the same certificate. Complete
// entries are appended to out, and those before a failure stay there, so a caller that keeps the
// vector must clear it.
HRESULT DescribeCertificates(iCertApi** certs, WQBstr* ders, uint32_t count, std::vector<Certificate>* out) {
  for (uint32_t i = 0; i < count; ++i) {
    Certificate c;
    HRESULT hr = certs[i]->GetRsaPublicKey(&c.modulus.p, &c.exponent.p);
    if (SUCCEEDED(hr)) {
      hr = certs[i]->GetSubjectName(&c.subject.p);
    }
    if (SUCCEEDED(hr)) {
      // The access id of a certificate access names its RSA key.
      if (c.modulus.p == nullptr || c.exponent.p == nullptr || WQBSTR_ByteLen(c.modulus.p) == 0 ||
          WQBSTR_ByteLen(c.exponent.p) == 0) {
        hr = E_INVALIDARG;
      } else {
        // The id depends on the RSA key alone: a certificate reissued for the same key gets the
        // same id and so replaces the earlier access.
        WQACC_Md5OfTwoBlobs(c.modulus.p, c.exponent.p, c.id);
      }
    }
    if (SUCCEEDED(hr)) {
      // An own copy, because callers free the ders array while the described certificates may live
      // on in a manager's definition.
      c.der.p = WQBSTR_AllocBytes(ders[i], WQBSTR_ByteLen(ders[i]));
      hr = c.der.p != nullptr ? S_OK : E_OUTOFMEMORY;
    }
    if (FAILED(hr)) {
      return hr;
    }
    out->push_back(std::move(c));
  }
  return S_OK;
}

// Replaces by id as AddAccessFile does, but passes the item's flags on whole; the manager's check
// compares against the same whole flags.
HRESULT AddCertificate(IWQCA* ca, iCtlWrappings* wrappings, iEncryptionKey* key, const Certificate& cert,
                       uint32_t itemFlags) {
  RemoveById(wrappings, cert.id);
  const HRESULT hr = WQACC_AddCertificateAccess(ca, wrappings, key, cert.modulus.p, cert.exponent.p, cert.der.p,
                                                cert.subject.p, itemFlags, nullptr);
  return SUCCEEDED(hr) || hr == E_WQ_WQKI_RSA_ACCESS_ALREADY_EXISTS ? S_OK : hr;
}

}  // namespace mandatory

namespace {

using mandatory::Bstr;

constexpr uint32_t kResolveQuiet = 0x40000;  // no failure report

HRESULT ApplyAccessFile(IWQCA* ca, iCtlWrappings* wrappings, iEncryptionKey* key, const WQMandatoryAccess& item,
                        iAccessFile* file, const WQBstr path) {
  Bstr digest;
  HRESULT hr = file->GetMandatoryDigest(item.digestKind, &digest.p);
  if (SUCCEEDED(hr)) {
    // The digest is settled before the container is touched, so a file that does not match leaves
    // the existing access in place.
    hr = WQKI_MAND_CompareDigests(item.digestKind, item.digest, digest.p);
  }
  if (FAILED(hr)) {
    return hr;
  }
  Bstr name;
  name.p = WQBSTR_Alloc(mandatory::LastComponent(path != nullptr ? path : item.name));
  if (name.p == nullptr) {
    return E_OUTOFMEMORY;
  }
  return mandatory::AddAccessFile(ca, wrappings, key, file, name.p, item.accessFlags);
}

// Reads the file, compares its digest, caches it, describes the certificates and adds them, each
// step running only if the ones before succeeded. After the read there is a single way out, so
// that the buffers are freed on failure too.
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
    // No path means that no file was located, reported as missing; with a path the read's own
    // error is kept.
    if (path == nullptr) {
      // The folder lists are gathered as a lookup would (creating missing
      // folders); nothing else is done with them.
      WQAccessFileFolders folders = {}, caches = {};
      WQACC_GetAccessFileFolders(&folders, nullptr);
      WQACC_GetAccessFileCacheFolders(&caches, nullptr);
      WQACC_FreeAccessFileFolders(&folders);
      WQACC_FreeAccessFileFolders(&caches);
      hr = E_WQ_WQKI_MANDATORY_MISSING;
    }
  } else {
    hr = WQKI_MAND_CompareDigests(item.digestKind, item.digest, digest.p);
  }
  // Only a file whose digest matched reaches the cache folders. The copy's result is ignored, so a
  // failed copy does not stop the accesses from being added.
  if (SUCCEEDED(hr) && path != nullptr) {
    WQACC_CopyAccessFileToCacheFolders(path);
  }
  std::vector<mandatory::Certificate> described;
  if (SUCCEEDED(hr)) {
    hr = mandatory::DescribeCertificates(certs, ders, count, &described);
  }
  // Stops at the first failure; certificates added before it keep their accesses.
  for (size_t i = 0; SUCCEEDED(hr) && i < described.size(); ++i) {
    hr = mandatory::AddCertificate(ca, wrappings, key, described[i], item.accessFlags);
  }
  WQPKI_FreeCertificateObjects(certs, count);
  WQPKI_FreeCertificateBuffers(ders, count);
  free(path);
  return SUCCEEDED(hr) ? S_OK : hr;
}

// S_FALSE means the item was skipped, which the caller tells apart from S_OK. Once the name
// resolves to an access file its result is final: a digest mismatch there does not lead on to a
// certificate file.
HRESULT ApplyItem(IWQCA* ca, iCtlWrappings* wrappings, iEncryptionKey* key, const WQMandatoryAccess& item,
                  uint32_t allowSosOnly) {
  if ((item.accessFlags & WQACC_FLAG_SOS_ONLY) != 0 && allowSosOnly == 0) {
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

// Compares lengths and bytes only; the kind plays no part. NULL counts as length 0, so it equals
// an empty digest but no other. An expected digest of 32 bytes against a computed one of 20 fails
// on length before any byte is compared.
HRESULT WQKI_MAND_CompareDigests(uint32_t, const WQBstr expected, const WQBstr computed) {
  const uint32_t n = expected != nullptr ? WQBSTR_ByteLen(expected) : 0;
  const uint32_t m = computed != nullptr ? WQBSTR_ByteLen(computed) : 0;
  return n == m && (n == 0 || memcmp(expected, computed, n) == 0) ? S_OK : E_WQ_WQKI_MANDATORY_HASH_CHECK_FAILED;
}

// Returns 1 when the options parse and "noaccesslist" is absent or empty. A value of any other
// text gives 0, even "0", and so do NULL or unparsable options.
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
  // Evaluated before the items are freed, since value may point into them.
  const int32_t allowed = value == nullptr || *value == L'\0' ? 1 : 0;
  WQPROP_FreeItems(items, count);
  return allowed;
}

// Unlike the manager, this adds the items without first removing accesses that no longer belong to
// the policy. It stops at the first failing item and leaves earlier additions in place.
HRESULT WQKI_MAND_ApplyMandatoryPolicy(IWQCA* cryptoAccess, iCtlWrappings* wrappings, iEncryptionKey* key,
                                       uint32_t policyIndex, uint32_t allowSosOnly) {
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
    hr = ApplyItem(cryptoAccess, wrappings, key, *list.items[i], allowSosOnly);
    // Items that give S_FALSE and then S_OK make the whole call S_OK; if all were skipped, or the
    // list is empty, it returns S_FALSE.
    applied = applied || hr == S_OK;
  }
  WQACC_FreeMandatoryAccessList(&list);
  if (FAILED(hr)) {
    return hr;
  }
  return applied ? S_OK : S_FALSE;
}
