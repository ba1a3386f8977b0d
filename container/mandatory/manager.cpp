// The mandatory-accesses manager: the list policy loaded once into
// definitions whose files are found once, compared with a control file's
// accesses and applied to them.
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <utility>
#include <vector>

#include "access/wqaccfile.h"
#include "access/wqaccfolders.h"
#include "access/wqaccresolve.h"
#include "access/wqmandatory.h"
#include "container/wqkimand.h"
#include "foundation/wqlock.h"
#include "foundation/wqprop.h"
#include "foundation/wqresult.h"
#include "foundation/wqstring.h"
#include "mandatory/mandatory_parts.h"
#include "pki/certapi.h"
#include "pki/certfile.h"

namespace {

using mandatory::Bstr;

// Lookups are quiet because LoadDefinition treats a failed access-file lookup as an ordinary step
// and goes on to certificate files.
constexpr uint32_t kResolveQuiet = eWQResolve_NoFailureReport;

// One item of the list with what was found under its name.
struct Definition {
  // Points into list_, so a definition must not be used after the list is freed; Clear drops both
  // together.
  WQMandatoryAccess* item = nullptr;  // owned by the manager's list
  uint32_t enabled = 1;
  Bstr text;  // the item's "text" property, for the filter
  Bstr resolvedPath;
  Bstr fileName;
  Bstr digest;
  // Set last, once the other fields are filled in: a lookup that failed is tried again at the next
  // check, while one that succeeded is kept until Clear.
  uint32_t loaded = 0;
  // Outcome of the digest comparison, kept apart from the load result: a file with another digest
  // still counts as loaded, and Apply takes this value as the item's result before it adds
  // anything.
  HRESULT digestResult = S_OK;
  WQComPtr<iAccessFile> accessFile;
  uint8_t accessFileId[16] = {};
  std::vector<mandatory::Certificate> certificates;
  uint32_t isAccessFile = 0;

  // Flags an access-file access is expected to carry. They must drop the same two bits that
  // mandatory::AddAccessFile drops, or an access just added would be seen as not matching at the
  // next check.
  uint32_t AccessFlags() const { return item->accessFlags & ~(WQACC_FLAG_RECOVERY | WQACC_FLAG_ADMIN); }
  // Number of accesses the item stands for in the container: 1 for an access file, 3 for a
  // certificate file with three certificates, 0 before anything is loaded.
  uint32_t AccessCount() const { return isAccessFile != 0 ? 1 : static_cast<uint32_t>(certificates.size()); }
};

// The "text" property of an item's property string, NULL when absent.
WQBstr TextProperty(const wchar_t* value) {
  if (value == nullptr) {
    return nullptr;
  }
  WQProperty** items = nullptr;
  uint32_t count = 0;
  // A property string that cannot be parsed gives NULL just as a missing property does, so the
  // filter cannot tell the two apart.
  if (FAILED(WQPROP_Parse(value, &items, &count, 0, 0, 0))) {
    return nullptr;
  }
  const wchar_t* text = WQPROP_FindValue(L"text", items, count);
  // Copied before the items are freed, so the result does not depend on them; the caller owns the
  // copy.
  WQBstr copy = text != nullptr ? WQBSTR_Alloc(text) : nullptr;
  WQPROP_FreeItems(items, count);
  return copy;
}

// Takes over a found access file when its mandatory digest is the item's.
HRESULT TakeAccessFile(Definition* d, WQComPtr<iAccessFile>* file, Bstr* path) {
  Bstr digest;
  // Digest and id are fetched before the definition's other fields are touched, so a failure here
  // leaves it unloaded.
  HRESULT hr = (*file)->GetMandatoryDigest(d->item->digestKind, &digest.p);
  if (SUCCEEDED(hr)) {
    hr = (*file)->GetId(d->accessFileId);
  }
  if (FAILED(hr)) {
    return hr;
  }
  // A lookup may succeed without giving a path; the name in the policy then supplies the file
  // name.
  const wchar_t* where = path->p != nullptr ? path->p : d->item->name;
  d->fileName.p = WQBSTR_Alloc(mandatory::LastComponent(where));
  if (d->fileName.p == nullptr) {
    return E_OUTOFMEMORY;
  }
  // A digest that differs does not fail the call. It is recorded in digestResult, and callers that
  // care, such as the cache probe in LoadDefinition, look at it themselves.
  d->digestResult = WQKI_MAND_CompareDigests(d->item->digestKind, d->item->digest, digest.p);
  d->digest = std::move(digest);
  d->resolvedPath = std::move(*path);
  d->accessFile = *file;
  d->isAccessFile = 1;
  d->loaded = 1;
  return S_OK;
}

// One attempt at reading a certificate file, owning what the read returned until the end of the
// scope. Read overwrites the pointers without freeing earlier ones, so each object serves a single
// read. Before that read, result is a failure and Matches is false.
struct CertificateFile {
  iCertApi** certs = nullptr;
  WQBstr* ders = nullptr;
  uint32_t count = 0;
  wchar_t* path = nullptr;
  Bstr digest;
  HRESULT result = E_FAIL;
  ~CertificateFile() {
    WQPKI_FreeCertificateObjects(certs, count);
    WQPKI_FreeCertificateBuffers(ders, count);
    free(path);
  }
  HRESULT Read(const WQMandatoryAccess& item, int32_t fromCache) {
    result = WQPKI_ReadCertificateFile(item.name, nullptr, 0, 0, fromCache, static_cast<int32_t>(item.digestKind),
                                       &certs, &ders, &count, &path, &digest.p);
    return result;
  }
  bool Matches(const WQMandatoryAccess& item) const {
    return SUCCEEDED(result) && WQKI_MAND_CompareDigests(item.digestKind, item.digest, digest.p) == S_OK;
  }
};

// Finds the item's file once: an access file in the cache with the right
// digest, an access file anywhere, else a certificate file from the cache
// or the access-file folders.
HRESULT LoadDefinition(Definition* d) {
  if (d->loaded != 0) {
    return S_OK;
  }
  const WQMandatoryAccess& item = *d->item;
  WQComPtr<iAccessFile> file;
  Bstr path;
  if (SUCCEEDED(WQACC_LoadAccessFileFromCache(item.name, nullptr, nullptr, file.Put(), &path.p))) {
    // The cached file is tried on a scratch definition because TakeAccessFile fills its target
    // whatever the digest says; a stale cached copy must not leave its data in the real one.
    Definition probe;
    probe.item = d->item;
    if (SUCCEEDED(TakeAccessFile(&probe, &file, &path)) && probe.digestResult == S_OK) {
      // The probe's file and path are taken over by a second run on the real definition; when the
      // path is NULL the item's name is used again.
      return TakeAccessFile(d, &probe.accessFile, &probe.resolvedPath);
    }
    file.Reset();
  }
  Bstr resolved;
  if (SUCCEEDED(WQACC_ResolveAccessFile(item.name, nullptr, kResolveQuiet, nullptr, nullptr, 0, file.Put(),
                                        &resolved.p))) {
    // No further source is tried after this one: a file with the wrong digest is still taken, and
    // the difference is kept in digestResult.
    return TakeAccessFile(d, &file, &resolved);
  }
  CertificateFile cached, folders;
  CertificateFile* use = &cached;
  // The cached certificate file wins only when it was read and its digest matches. Otherwise the
  // folders are read too, and their file is used if that read succeeds or the cached one had
  // failed. With a readable but mismatching cached file and nothing in the folders, the cached one
  // stays in use and its mismatch ends up in digestResult.
  if (!SUCCEEDED(cached.Read(item, 1)) || !cached.Matches(item)) {
    if (SUCCEEDED(folders.Read(item, 0)) || FAILED(cached.result)) {
      use = &folders;
    }
  }
  if (FAILED(use->result)) {
    // A path without a successful read means a file was located but could not be used, so its own
    // error is kept; without a path the file counts as missing.
    return use->path != nullptr ? use->result : E_WQ_WQKI_MANDATORY_MISSING;
  }
  HRESULT hr = mandatory::DescribeCertificates(use->certs, use->ders, use->count, &d->certificates);
  if (FAILED(hr)) {
    // DescribeCertificates appends as it goes, so a partial result is removed; otherwise the next
    // attempt would add the same certificates again.
    d->certificates.clear();
    return hr;
  }
  d->digestResult = WQKI_MAND_CompareDigests(item.digestKind, item.digest, use->digest.p);
  d->digest = std::move(use->digest);
  if (use->path != nullptr) {
    d->resolvedPath.p = WQBSTR_Alloc(use->path);
    d->fileName.p = WQBSTR_Alloc(mandatory::LastComponent(use->path));
  }
  d->loaded = 1;
  return S_OK;
}

// The access-file access of the definition: same id, same file name (case
// aside), its flags.
HRESULT HasAccessFileAccess(iCtlWrappings* wrappings, const Definition& d, bool* present) {
  *present = false;
  WQComPtr<iCtlWrapping> wrapping;
  HRESULT hr = wrappings->FindById(d.accessFileId, wrapping.Put(), nullptr);
  // Having no wrapping under the id is an answer, not an error: present stays false and the caller
  // reports a mismatch.
  if (hr == E_NOTFOUND) {
    return S_OK;
  }
  if (FAILED(hr)) {
    return hr;
  }
  WQComPtr<iCtlWrappingInd> ind;
  if (FAILED(wrapping->QueryInterface(IID_iCtlWrappingInd, ind.PutVoid()))) {
    return S_OK;  // another kind of access under that id
  }
  Bstr name;
  hr = ind->GetAccessFileName(&name.p);
  if (FAILED(hr)) {
    return hr;
  }
  *present = name.p != nullptr && d.fileName.p != nullptr && wcscasecmp(name.p, d.fileName.p) == 0 &&
             wrapping->GetFlags() == d.AccessFlags();
  return S_OK;
}

HRESULT HasCertificateAccesses(iCtlWrappings* wrappings, const Definition& d, bool* present) {
  *present = true;
  // Every certificate must have its own wrapping; the first one absent or with other flags settles
  // the answer. An empty list leaves present true, which agrees with an AccessCount of 0.
  for (const mandatory::Certificate& c : d.certificates) {
    WQComPtr<iCtlWrapping> wrapping;
    HRESULT hr = wrappings->FindById(c.id, wrapping.Put(), nullptr);
    if (hr == E_NOTFOUND) {
      *present = false;
      return S_OK;
    }
    if (FAILED(hr)) {
      return hr;
    }
    // Compared with the unreduced item flags, because AddCertificate passes them on unreduced,
    // unlike AddAccessFile.
    if (wrapping->GetFlags() != d.item->accessFlags) {
      *present = false;
      return S_OK;
    }
  }
  return S_OK;
}

// Counts the wrappings whose IsFlag04 is set, the same test RemoveMandatory uses. Positions run
// from 1 to GetCount inclusive, and an item that cannot be fetched is left out of the count.
uint32_t CountMandatory(iCtlWrappings* wrappings) {
  uint32_t n = 0;
  const uint32_t count = wrappings->GetCount();
  for (uint32_t i = 1; i <= count; ++i) {
    WQComPtr<iCtlWrapping> wrapping;
    if (SUCCEEDED(wrappings->GetItem(i, wrapping.Put())) && wrapping->IsFlag04() != 0) {
      ++n;
    }
  }
  return n;
}

// Removes every mandatory access, scanning from the first again after each
// removal.
HRESULT RemoveMandatory(iCtlWrappings* wrappings) {
  bool removed = true;
  while (removed) {
    removed = false;
    const uint32_t count = wrappings->GetCount();
    // The scan stops after a removal because count and the later positions were taken before it.
    // With flagged wrappings at 2 and 3, removing 2 may shift the other one, so a fresh pass with
    // a new count looks for it.
    for (uint32_t i = 1; i <= count && !removed; ++i) {
      WQComPtr<iCtlWrapping> wrapping;
      HRESULT hr = wrappings->GetItem(i, wrapping.Put());
      if (FAILED(hr)) {
        return hr;
      }
      if (wrapping->IsFlag04() != 0) {
        hr = wrappings->Remove(i);
        if (FAILED(hr)) {
          return hr;
        }
        removed = true;
      }
    }
  }
  return S_OK;
}

}  // namespace

// Keeps the parsed policy, the filter's verdicts and the files found, so that repeated checks do
// not search again. Public methods that touch this state take the object's own lock and then work
// through private helpers, which expect the lock to be held. The list is read lazily, at the first
// Check or Apply.
class WQKI_MAND_CManager : public CWQInternalComRootTpl<WQKI_MAND_CManager>,
                           public virtual iWQKI_MAND_Manager,
                           private CLockerMutex {
 public:
  using Interfaces = WQInterfaces<WQKI_MAND_CManager, iWQKI_MAND_Manager>;

  ~WQKI_MAND_CManager() override { Clear(); }

  HRESULT Reset() override {
    WQLockGuard guard(*this);
    if (FAILED(guard.Result())) {
      return guard.Result();
    }
    Clear();
    return S_OK;
  }

  HRESULT SetPolicy(int32_t policyIndex) override {
    WQLockGuard guard(*this);
    if (FAILED(guard.Result())) {
      return guard.Result();
    }
    policy_ = policyIndex;
    // Everything derived from the previous policy goes; the filter itself is kept and will be
    // asked again for the new list.
    Clear();
    return S_OK;
  }

  HRESULT SetFilter(WQKI_MAND_Filter filter, void* context) override {
    WQLockGuard guard(*this);
    if (FAILED(guard.Result())) {
      return guard.Result();
    }
    filter_ = filter;
    filterContext_ = context;
    // Makes the next check ask the new filter about each item. The list and the files already
    // found stay valid, since they do not depend on it.
    filterApplied_ = 0;
    return S_OK;
  }

  HRESULT Check(iCtlWrappings* wrappings, int32_t* expected) override {
    WQLockGuard guard(*this);
    if (FAILED(guard.Result())) {
      return guard.Result();
    }
    return CheckLocked(wrappings, expected);
  }

  HRESULT Apply(IWQCA* cryptoAccess, iCtlWrappings* wrappings, iEncryptionKey* key) override {
    WQLockGuard guard(*this);
    if (FAILED(guard.Result())) {
      return guard.Result();
    }
    if (cryptoAccess == nullptr || key == nullptr) {
      return E_INVALIDARG;
    }
    // Uses the helper rather than Check because the lock is already held. It also loads the list
    // and the filter's verdicts that the loop below relies on.
    HRESULT hr = CheckLocked(wrappings, nullptr);
    if (hr == S_OK) {
      return S_FALSE;
    }
    // Only a mismatch leads to changes. An item whose file could not be found comes back here as
    // an error, before any access has been removed.
    if (hr != E_WQ_WQKI_MANDATORY_NOT_MATCHING) {
      return hr;
    }
    if (neverRemoveExisting_ == 0) {
      hr = RemoveMandatory(wrappings);
      if (FAILED(hr)) {
        return hr;
      }
    }
    // One failing item does not stop the others; the last failure is what the caller gets, even if
    // later items were added.
    HRESULT last = S_OK;
    for (Definition& d : definitions_) {
      if (d.enabled == 0) {
        continue;
      }
      hr = LoadDefinition(&d);
      if (SUCCEEDED(hr)) {
        // The recorded digest outcome becomes the item's result, so neither branch below adds
        // anything from a file whose digest differs.
        hr = d.digestResult;
        if (SUCCEEDED(hr) && d.isAccessFile != 0) {
          hr = mandatory::AddAccessFile(cryptoAccess, wrappings, key, d.accessFile.Get(), d.fileName.p,
                                        d.item->accessFlags);
        }
        for (size_t i = 0; SUCCEEDED(hr) && d.isAccessFile == 0 && i < d.certificates.size(); ++i) {
          hr = mandatory::AddCertificate(cryptoAccess, wrappings, key, d.certificates[i], d.item->accessFlags);
        }
      }
      if (FAILED(hr)) {
        last = hr;
      }
    }
    return last;
  }

 private:
  void Clear() {
    // The definitions go first, as their item pointers lead into the list freed next. The policy
    // index and the filter are settings, not loaded data, and survive.
    definitions_.clear();
    WQACC_FreeMandatoryAccessList(&list_);
    list_ = WQMandatoryAccessList{};
    loaded_ = 0;
    filterApplied_ = 0;
    neverRemoveExisting_ = 0;
    listNotEmpty_ = 0;
  }

  HRESULT LoadList() {
    if (loaded_ != 0) {
      return S_OK;
    }
    // Also frees what an earlier failed parse may have left in list_; after such a failure loaded_
    // is still 0, so the next call parses again.
    Clear();
    HRESULT hr = WQACC_ParseMandatoryAccessPolicy(&list_, static_cast<uint32_t>(policy_));
    if (FAILED(hr)) {
      return hr;
    }
    neverRemoveExisting_ = list_.neverRemoveExisting;
    listNotEmpty_ = list_.hasItems;
    definitions_.resize(list_.count);
    for (uint32_t i = 0; i < list_.count; ++i) {
      definitions_[i].item = list_.items[i];
      definitions_[i].text.p = TextProperty(list_.items[i]->value);
    }
    loaded_ = 1;
    return S_OK;
  }

  void ApplyFilter() {
    // The filter runs once per item for a given list and filter, with the manager's lock held.
    // Clear and SetFilter reset the mark.
    if (filterApplied_ != 0) {
      return;
    }
    for (Definition& d : definitions_) {
      d.enabled = filter_ == nullptr ? 1
                                     : (filter_(filterContext_, d.item->target, d.text.p, d.item->id,
                                                d.item->accessFlags) != 0
                                            ? 1
                                            : 0);
    }
    filterApplied_ = 1;
  }

  HRESULT CheckLocked(iCtlWrappings* wrappings, int32_t* expected) {
    if (wrappings == nullptr) {
      return E_INVALIDARG;
    }
    if (expected != nullptr) {
      *expected = 0;
    }
    HRESULT hr = LoadList();
    if (FAILED(hr)) {
      return hr;
    }
    if (listNotEmpty_ == 0) {
      // With nothing in the policy the accesses count as matching, whatever the container holds,
      // and expected stays 0.
      return S_OK;
    }
    ApplyFilter();
    int32_t count = 0;
    HRESULT loadFailure = S_OK;
    bool mismatch = false;
    for (Definition& d : definitions_) {
      // Items the filter leaves out do not concern these accesses, so their
      // files are not looked for.
      if (d.enabled == 0) {
        continue;
      }
      hr = LoadDefinition(&d);
      if (FAILED(hr)) {
        // A file that cannot be found now is reported as such: applying
        // would drop its access from the container.
        if (loadFailure == S_OK) {
          // The first failure is remembered and the loop goes on, so expected still covers the
          // items whose files were found.
          loadFailure = hr;
        }
        continue;
      }
      count += static_cast<int32_t>(d.AccessCount());
      bool present = false;
      hr = d.isAccessFile != 0 ? HasAccessFileAccess(wrappings, d, &present)
                               : HasCertificateAccesses(wrappings, d, &present);
      if (FAILED(hr)) {
        return hr;
      }
      mismatch = mismatch || !present;
    }
    if (expected != nullptr) {
      *expected = count;
    }
    if (FAILED(loadFailure)) {
      return loadFailure;
    }
    if (mismatch) {
      return E_WQ_WQKI_MANDATORY_NOT_MATCHING;
    }
    // Finds surplus accesses: if the items need 3 and the container has 4 flagged, one belongs to
    // no current item and Apply must rebuild them. When existing accesses are never removed a
    // surplus is allowed, so the count is not compared.
    if (neverRemoveExisting_ == 0 && CountMandatory(wrappings) != static_cast<uint32_t>(count)) {
      return E_WQ_WQKI_MANDATORY_NOT_MATCHING;
    }
    return S_OK;
  }

  int32_t policy_ = -1;
  uint32_t loaded_ = 0;
  uint32_t listNotEmpty_ = 0;
  uint32_t neverRemoveExisting_ = 0;
  WQKI_MAND_Filter filter_ = nullptr;
  void* filterContext_ = nullptr;
  uint32_t filterApplied_ = 0;
  WQMandatoryAccessList list_{};
  std::vector<Definition> definitions_;
};

HRESULT WQKI_MAND_CreateManager(REFIID iid, void** out) {
  if (out == nullptr) {
    return E_INVALIDARG;
  }
  return WQKI_MAND_CManager::CreateInstance(iid, out);
}

// One-off use of a manager: its list and found files are released on return. Nothing is parsed or
// looked up until Apply, whose S_FALSE for accesses that already match is passed through.
HRESULT WQKI_MAND_ApplyPolicyWithManager(IWQCA* cryptoAccess, iCtlWrappings* wrappings, iEncryptionKey* key,
                                         int32_t policyIndex, WQKI_MAND_Filter filter, void* context) {
  WQComPtr<iWQKI_MAND_Manager> manager;
  HRESULT hr = WQKI_MAND_CreateManager(IID_iWQKI_MAND_Manager, manager.PutVoid());
  if (SUCCEEDED(hr)) {
    hr = manager->SetPolicy(policyIndex);
  }
  if (SUCCEEDED(hr)) {
    hr = manager->SetFilter(filter, context);
  }
  return SUCCEEDED(hr) ? manager->Apply(cryptoAccess, wrappings, key) : hr;
}
