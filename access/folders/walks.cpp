// Walks over the tree of accesses through the access files attached to
// indirect accesses.
#include "access/wqaccwalk.h"

#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <vector>

#include "access/wqaccfile.h"
#include "access/wqaccfolders.h"
#include "access/wqaccresolve.h"
#include "access/wqctl.h"
#include "cryptoaccess/wqcaaccess.h"
#include "access/wqwrap.h"
#include "foundation/wqcom.h"
#include "foundation/wqreg.h"
#include "foundation/wqresult.h"
#include "foundation/wqstring.h"
#include "policy/policies.h"
#include "policy/policyoverrides.h"

namespace {

// Walks trees of accesses in which an indirect access leads to an attached access file that holds
// further accesses. The preload resolves and attaches those files; the detach, list and enumerate
// walks then work on what is attached and see nothing beneath an access without a file. Each
// recursive walk notes a file's id before going into it, so files that refer to each other do not
// recurse forever. Results are handed to the caller only once the whole walk has succeeded. Quick
// analysis mode, decided by a process flag, a user registry value and a policy flag, makes the
// preload and the missing list skip mandatory accesses.
constexpr uint32_t kTechnicalEnableQuickAnalysisMode = 48;
constexpr const wchar_t* kMiscKey = L"Misc";
constexpr const wchar_t* kDisableValue = L"DisableQuickAnalysisMode";

// Turns quick mode off for this process alone, until WQACC_EnableQuickAnalysis clears it.
bool g_quickAnalysisOff = false;

// An access file already met, keyed by its 16-byte id. Preload and Detach also fill in file, which
// keeps the object alive until the walk's list is destroyed; the other walks record the id alone.
struct Visit {
  uint8_t id[16];
  WQComPtr<iAccessFile> file;
};

// The pointer is borrowed from visits. Null can mean an id not met or an entry recorded without a
// file, so walks that store bare ids must ask Visited instead.
iAccessFile* FindVisit(const std::vector<Visit>& visits, const uint8_t* id) {
  for (const Visit& v : visits) {
    if (memcmp(v.id, id, 16) == 0) {
      return v.file.Get();
    }
  }
  return nullptr;
}

bool Visited(const std::vector<Visit>& visits, const uint8_t* id) {
  for (const Visit& v : visits) {
    if (memcmp(v.id, id, 16) == 0) {
      return true;
    }
  }
  return false;
}

WQComPtr<iCtlObject> ObjectOf(iCtlWrapping* wrapping) {
  WQComPtr<iCtlObject> object;
  wrapping->QueryInterface(IID_iCtlObject, object.PutVoid());
  return object;
}

// Gives null alike when the wrapping has no iCtlObject, when nothing is attached and when the
// attached object is not an iAccessFile. GetAttached already hands over a reference, which the
// pointer takes, so adding another here would leak.
WQComPtr<iAccessFile> AttachedFile(iCtlWrapping* wrapping) {
  WQComPtr<iAccessFile> file;
  WQComPtr<iCtlObject> object = ObjectOf(wrapping);
  if (object) {
    WQComPtr<IUnknown> attached(object->GetAttached(WQACC_ATTACHED_ACCESS_FILE));  // with a reference
    if (attached) {
      attached->QueryInterface(iAccessFile::kIid, file.PutVoid());
    }
  }
  return file;
}

// Calls visit(wrapping, id) for each indirect access in order; a failure
// ends the walk.
template <class Visitor>
HRESULT ForEachIndirect(iCtlWrappings* wrappings, Visitor visit) {
  // Items are numbered from 1 and the count is read once, so a visitor must not add or remove
  // items. To skip an access a visitor returns S_OK, since a failure code would stop the rest.
  const uint32_t n = wrappings->GetCount();
  for (uint32_t i = 1; i <= n; ++i) {
    WQComPtr<iCtlWrapping> item;
    HRESULT hr = wrappings->GetItem(i, item.Put());
    if (FAILED(hr)) {
      return hr;
    }
    if (item->GetType() != WQACC_TYPE_INDIRECT) {
      continue;
    }
    uint8_t id[16];
    hr = item->GetId(id);
    if (SUCCEEDED(hr)) {
      hr = visit(item.Get(), id);
    }
    if (FAILED(hr)) {
      return hr;
    }
  }
  return S_OK;
}

HRESULT InnerWrappings(iAccessFile* file, WQComPtr<iCtlWrappings>* inner) { return file->GetWrappings(inner->Put()); }

// Attaches files to indirect accesses that have none and goes into each file it has just resolved.
// An access that already has a file is passed over, together with what lies beneath it.
HRESULT Preload(iCtlWrappings* wrappings, void* token, uint32_t flags, const void* sources, uint32_t kind,
                bool quick, std::vector<Visit>* visits) {
  return ForEachIndirect(wrappings, [&](iCtlWrapping* item, const uint8_t* id) -> HRESULT {
    if (quick && (item->GetFlags() & WQACC_FLAG_MANDATORY) != 0) {
      return S_OK;
    }
    if (AttachedFile(item)) {
      return S_OK;
    }
    WQComPtr<iCtlObject> object = ObjectOf(item);
    if (!object) {
      return E_NOINTERFACE;
    }
    // A file met earlier in this walk is shared instead of resolved again, and is not entered
    // twice. If A holds an access to B and B one to A, the inner access gets the A already loaded
    // and the recursion ends there.
    if (iAccessFile* known = FindVisit(*visits, id)) {
      object->SetAttached(WQACC_ATTACHED_ACCESS_FILE, known);
      return S_OK;
    }
    WQComPtr<iCtlWrappingInd> ind;
    HRESULT hr = item->QueryInterface(IID_iCtlWrappingInd, ind.PutVoid());
    WQBstr name = nullptr;
    if (SUCCEEDED(hr)) {
      hr = ind->GetAccessFileName(&name);
    }
    if (FAILED(hr)) {
      return hr;
    }
    WQComPtr<iAccessFile> file;
    // Held apart from hr because a file that cannot be resolved must not end the walk, while a
    // failure to read its name does. An access without a name counts as a file not found.
    const HRESULT resolved = name != nullptr
                                 ? WQACC_ResolveAccessFile(name, id, flags | eWQResolve_NoExpand, token, sources,
                                                           kind, file.Put(), nullptr)
                                 : E_FILE_NOT_FOUND;
    WQBSTR_Free(name);
    if (FAILED(resolved)) {
      return S_OK;  // not available now; the walk goes on
    }
    object->SetAttached(WQACC_ATTACHED_ACCESS_FILE, file.Get());
    // Must be recorded before the inner call, or a file that leads back to itself would be
    // resolved again at each level.
    Visit v;
    memcpy(v.id, id, 16);
    v.file = file;
    visits->push_back(v);
    WQComPtr<iCtlWrappings> inner;
    hr = InnerWrappings(file.Get(), &inner);
    return SUCCEEDED(hr) ? Preload(inner.Get(), token, flags, sources, kind, quick, visits) : hr;
  });
}

// Works from the bottom up: the accesses inside a file are detached before the access that leads
// to it. The references in visits keep the entered files, and so their wrappings, alive while the
// attachments disappear.
HRESULT Detach(iCtlWrappings* wrappings, std::vector<Visit>* visits) {
  return ForEachIndirect(wrappings, [&](iCtlWrapping* item, const uint8_t* id) -> HRESULT {
    WQComPtr<iCtlObject> object = ObjectOf(item);
    if (!object) {
      return E_NOINTERFACE;
    }
    // The file's contents were dealt with at the first meeting, so a further access to it just
    // drops its own attachment.
    if (Visited(*visits, id)) {
      object->SetAttached(WQACC_ATTACHED_ACCESS_FILE, nullptr);
      return S_OK;
    }
    WQComPtr<iAccessFile> file = AttachedFile(item);
    if (!file) {
      return S_OK;
    }
    Visit v;
    memcpy(v.id, id, 16);
    v.file = file;
    visits->push_back(v);
    WQComPtr<iCtlWrappings> inner;
    HRESULT hr = InnerWrappings(file.Get(), &inner);
    if (SUCCEEDED(hr)) {
      hr = Detach(inner.Get(), visits);
    }
    // Runs even when the inner walk failed, so this access loses its file either way; the failure
    // is then returned and ends the walk.
    object->SetAttached(WQACC_ATTACHED_ACCESS_FILE, nullptr);
    return hr;
  });
}

struct AttachedEntry {
  WQBstr path;
  WQComPtr<iAccessFile> file;
};

// Appends a file after the files beneath it, so A with B inside gives B, then A. Paths already in
// out belong to the caller, which has to free them even when this fails.
HRESULT ListAttached(iCtlWrappings* wrappings, std::vector<Visit>* visits, std::vector<AttachedEntry>* out) {
  return ForEachIndirect(wrappings, [&](iCtlWrapping* item, const uint8_t* id) -> HRESULT {
    WQComPtr<iAccessFile> file = AttachedFile(item);
    if (!file || Visited(*visits, id)) {
      return S_OK;
    }
    AttachedEntry entry{nullptr, file};
    uint32_t origin = 0;
    HRESULT hr = file->GetSource(&entry.path, &origin);
    if (FAILED(hr)) {
      return hr;
    }
    Visit v;
    memcpy(v.id, id, 16);
    visits->push_back(v);
    WQComPtr<iCtlWrappings> inner;
    hr = InnerWrappings(file.Get(), &inner);
    if (SUCCEEDED(hr)) {
      hr = ListAttached(inner.Get(), visits, out);
    }
    if (FAILED(hr)) {
      // This path is not in out yet, so the caller's cleanup would not reach it.
      WQBSTR_Free(entry.path);
      return hr;
    }
    out->push_back(entry);
    return S_OK;
  });
}

// Collects the names of indirect accesses without a file and descends through those that have one.
// Missing accesses are not entered in visits, so two with the same id give two names. Names
// gathered before a failure are left for the caller to free.
HRESULT ListMissing(iCtlWrappings* wrappings, bool quick, std::vector<Visit>* visits, std::vector<WQBstr>* out) {
  return ForEachIndirect(wrappings, [&](iCtlWrapping* item, const uint8_t* id) -> HRESULT {
    if ((quick && (item->GetFlags() & WQACC_FLAG_MANDATORY) != 0) || Visited(*visits, id)) {
      return S_OK;
    }
    WQComPtr<iAccessFile> file = AttachedFile(item);
    if (!file) {
      WQComPtr<iCtlWrappingInd> ind;
      HRESULT hr = item->QueryInterface(IID_iCtlWrappingInd, ind.PutVoid());
      WQBstr name = nullptr;
      if (SUCCEEDED(hr)) {
        hr = ind->GetAccessFileName(&name);
      }
      if (SUCCEEDED(hr)) {
        out->push_back(name);
      }
      return hr;
    }
    Visit v;
    memcpy(v.id, id, 16);
    visits->push_back(v);
    WQComPtr<iCtlWrappings> inner;
    HRESULT hr = InnerWrappings(file.Get(), &inner);
    return SUCCEEDED(hr) ? ListMissing(inner.Get(), quick, visits, out) : hr;
  });
}

}  // namespace

// value starts at 0, so a key that cannot be opened reads as not disabled.
int32_t WQACC_IsQuickAnalysisDisabledByUser() {
  WQRegKey key;
  WQREG_KeyInit(&key);
  uint32_t value = 0;
  if (SUCCEEDED(WQREG_OpenKey(&key, WQREG_HKEY_USER_PRODUCT, kMiscKey, KEY_READ))) {
    WQREG_QueryDword(&key, kDisableValue, &value);
  }
  WQREG_KeyRelease(&key);
  return value != 0 ? 1 : 0;
}

int32_t WQACC_IsQuickAnalysisEnabled() {
  if (g_quickAnalysisOff || WQACC_IsQuickAnalysisDisabledByUser() != 0) {
    return 0;
  }
  // The policy flag is read once, on the first call that gets past the test above, and then kept
  // until the process ends. The process flag and the registry value are looked at afresh on each
  // call.
  static const int32_t enabled = WQPOL_GetTechnicalFlag(kTechnicalEnableQuickAnalysisMode) != 0 ? 1 : 0;
  return enabled;
}

int32_t WQACC_QueryQuickAnalysisMode() { return WQACC_IsQuickAnalysisEnabled(); }

namespace {

HRESULT WriteDisableValue(uint32_t value) {
  WQRegKey key;
  WQREG_KeyInit(&key);
  HRESULT hr = WQREG_CreateKey(&key, WQREG_HKEY_USER_PRODUCT, kMiscKey, KEY_WRITE);
  if (SUCCEEDED(hr)) {
    hr = WQREG_SetDword(&key, kDisableValue, value);
  }
  WQREG_KeyRelease(&key);
  return hr;
}

}  // namespace

// A nonzero processOnly sets the flag in memory and leaves the registry alone; zero stores the
// choice for the user and leaves the flag alone. The result of the registry write is not passed
// on.
void WQACC_DisableQuickAnalysis(int32_t processOnly) {
  if (processOnly != 0) {
    g_quickAnalysisOff = true;
  } else {
    WriteDisableValue(1);
  }
}

// Undoes both ways of switching off. The process flag is cleared even if the registry write fails,
// and the policy flag can still keep the mode off after a success.
HRESULT WQACC_EnableQuickAnalysis() {
  g_quickAnalysisOff = false;
  return WriteDisableValue(0);
}

// S_OK does not mean that each file was found: those that could not be resolved stay unattached,
// and WQACC_ListMissingAccessFiles can name them afterwards.
HRESULT WQACC_PreloadIndirectAccessFiles(iCtlWrappings* wrappings, void* userToken, uint32_t flags,
                                         const void* sources, uint32_t sourceKind) {
  if (wrappings == nullptr) {
    return E_INVALIDARG;
  }
  std::vector<Visit> visits;
  const HRESULT hr = Preload(wrappings, userToken, flags, sources, sourceKind, WQACC_IsQuickAnalysisEnabled() != 0,
                             &visits);
  return SUCCEEDED(hr) ? S_OK : hr;
}

HRESULT WQACC_DetachIndirectAccessFiles(iCtlWrappings* wrappings) {
  if (wrappings == nullptr) {
    return E_INVALIDARG;
  }
  std::vector<Visit> visits;
  const HRESULT hr = Detach(wrappings, &visits);
  return SUCCEEDED(hr) ? S_OK : hr;
}

// paths and files are each optional, and with both null the call just counts. On success the
// caller owns the arrays, the path strings and one reference for each file.
HRESULT WQACC_ListAttachedAccessFiles(iCtlWrappings* wrappings, WQBstr** paths, iAccessFile*** files,
                                      uint32_t* count) {
  if (wrappings == nullptr || count == nullptr) {
    return E_INVALIDARG;
  }
  *count = 0;
  if (paths != nullptr) {
    *paths = nullptr;
  }
  if (files != nullptr) {
    *files = nullptr;
  }
  std::vector<Visit> visits;
  std::vector<AttachedEntry> entries;
  HRESULT hr = ListAttached(wrappings, &visits, &entries);
  WQBstr* pathArray = nullptr;
  iAccessFile** fileArray = nullptr;
  if (SUCCEEDED(hr) && !entries.empty()) {
    if (paths != nullptr) {
      pathArray = static_cast<WQBstr*>(calloc(entries.size(), sizeof(WQBstr)));
      hr = pathArray != nullptr ? hr : E_OUTOFMEMORY;
    }
    if (files != nullptr && SUCCEEDED(hr)) {
      fileArray = static_cast<iAccessFile**>(calloc(entries.size(), sizeof(iAccessFile*)));
      hr = fileArray != nullptr ? hr : E_OUTOFMEMORY;
    }
  }
  // Settles who owns each path and file. hr no longer changes here, so either all entries are
  // handed over or, after a failure, all paths are freed and the file references are released with
  // entries.
  for (size_t i = 0; i < entries.size(); ++i) {
    if (SUCCEEDED(hr) && pathArray != nullptr) {
      pathArray[i] = entries[i].path;
    } else {
      WQBSTR_Free(entries[i].path);
    }
    if (SUCCEEDED(hr) && fileArray != nullptr) {
      fileArray[i] = entries[i].file.Detach();
    }
  }
  if (FAILED(hr)) {
    free(pathArray);
    free(fileArray);
    return hr;
  }
  if (paths != nullptr) {
    *paths = pathArray;
  }
  if (files != nullptr) {
    *files = fileArray;
  }
  *count = static_cast<uint32_t>(entries.size());
  return S_OK;
}

// Uses the same quick mode test as the preload, so mandatory accesses left out there are not
// reported as missing here. On success the array and the names in it pass to the caller.
HRESULT WQACC_ListMissingAccessFiles(iCtlWrappings* wrappings, WQBstr** names, uint32_t* count) {
  if (wrappings == nullptr || names == nullptr || count == nullptr) {
    return E_INVALIDARG;
  }
  *names = nullptr;
  *count = 0;
  std::vector<Visit> visits;
  std::vector<WQBstr> found;
  HRESULT hr = ListMissing(wrappings, WQACC_IsQuickAnalysisEnabled() != 0, &visits, &found);
  WQBstr* array = nullptr;
  if (SUCCEEDED(hr) && !found.empty()) {
    array = static_cast<WQBstr*>(malloc(found.size() * sizeof(WQBstr)));
    hr = array != nullptr ? S_OK : E_OUTOFMEMORY;
  }
  if (FAILED(hr)) {
    for (WQBstr name : found) {
      WQBSTR_Free(name);
    }
    return hr;
  }
  for (size_t i = 0; i < found.size(); ++i) {
    array[i] = found[i];
  }
  *names = array;
  *count = static_cast<uint32_t>(found.size());
  return S_OK;
}

// Copies by exporting source to a buffer and loading that into a new file under the same path and
// origin. source itself is changed for the duration when it has no label: it carries a temporary
// one during the export.
HRESULT WQACC_DuplicateAccessFile(iAccessFile* source, iAccessFile** copy) {
  if (source == nullptr || copy == nullptr) {
    return E_INVALIDARG;
  }
  *copy = nullptr;
  WQBstr label = nullptr;
  HRESULT hr = source->GetLabel(&label);
  const bool unlabelled = SUCCEEDED(hr) && (label == nullptr || *label == L'\0');
  WQBSTR_Free(label);
  if (unlabelled) {
    hr = source->SetLabel(L"Temp");  // the encoding needs a label
  }
  WQBstr image = nullptr;
  if (SUCCEEDED(hr)) {
    hr = source->ExportToBuffer(&image);
  }
  WQBstr path = nullptr;
  uint32_t origin = 0;
  if (SUCCEEDED(hr)) {
    hr = source->GetSource(&path, &origin);
  }
  WQComPtr<iAccessFile> made;
  if (SUCCEEDED(hr)) {
    hr = WQACC_CreateAccessFile(made.Put());
  }
  if (SUCCEEDED(hr)) {
    hr = made->LoadFromMemory(reinterpret_cast<uint8_t*>(image), WQBSTR_ByteLen(image), path, origin);
  }
  // Reached on failure as well, so source does not keep the temporary label. The copy needs the
  // same reset because its image was exported with that label in place.
  if (unlabelled) {
    source->SetLabel(L"");
    if (made) {
      made->SetLabel(L"");
    }
  }
  WQBSTR_Free(path);
  WQACC_WipeFreeBstr(image);
  if (FAILED(hr)) {
    return hr;
  }
  *copy = made.Detach();
  return S_OK;
}

namespace {

constexpr uint32_t kPassOn = WQACC_FLAG_MANDATORY | WQACC_FLAG_NO_ADMIN_INSIDE | WQACC_FLAG_SOS_ONLY;

// Applies the flags of the route to an access found at its end. An access with ADMIN behind a
// route with NO_ADMIN_INSIDE and SOS_ONLY loses ADMIN and gains SOS_ONLY. Other inherited bits
// have no effect, which lets ListForMerge pass whole flag words.
uint32_t Adjusted(uint32_t flags, uint32_t inherited) {
  if ((inherited & WQACC_FLAG_MANDATORY) != 0) {
    flags |= WQACC_FLAG_MANDATORY;
  }
  if ((inherited & WQACC_FLAG_NO_ADMIN_INSIDE) != 0) {
    flags &= ~static_cast<uint32_t>(WQACC_FLAG_ADMIN);
  }
  if ((inherited & WQACC_FLAG_SOS_ONLY) != 0) {
    flags |= WQACC_FLAG_SOS_ONLY;
  }
  return flags;
}

// Owns its records: what is still in the vector at destruction is cleared, which covers the
// failure exits. A copy of a Listing would clear the same records twice, so pass it by pointer.
struct Listing {
  uint32_t kindMask;
  std::vector<WQAccessDescription> records;
  ~Listing() {
    for (WQAccessDescription& d : records) {
      WQACC_ClearAccessRecord(&d);
    }
  }
};

// The description of an item, flags adjusted, appended when its kind is
// asked for.
HRESULT Describe(iCtlWrapping* item, uint32_t inherited, Listing* out) {
  // The mask limits the output only; the walks still go into indirect accesses whose kind was not
  // asked for.
  if ((item->GetType() & out->kindMask) == 0) {
    return S_OK;
  }
  WQAccessDescription d = {};
  const HRESULT hr = item->GetDescription(&d);
  if (FAILED(hr)) {
    return hr;
  }
  d.flags = Adjusted(d.flags, inherited);
  out->records.push_back(d);
  return S_OK;
}

// Ids of the files reachable through unmarked indirect accesses only.
HRESULT GatherUnmarked(iCtlWrappings* wrappings, std::vector<Visit>* unmarked) {
  // Has to finish before ListPlain starts, because ListPlain may need the answer for a file whose
  // unmarked route comes later in the order.
  return ForEachIndirect(wrappings, [&](iCtlWrapping* item, const uint8_t* id) -> HRESULT {
    WQComPtr<iAccessFile> file = AttachedFile(item);
    if (!file || (item->GetFlags() & (WQACC_FLAG_NO_ADMIN_INSIDE | WQACC_FLAG_SOS_ONLY)) != 0 ||
        Visited(*unmarked, id)) {
      return S_OK;
    }
    Visit v;
    memcpy(v.id, id, 16);
    unmarked->push_back(v);
    WQComPtr<iCtlWrappings> inner;
    HRESULT hr = InnerWrappings(file.Get(), &inner);
    return SUCCEEDED(hr) ? GatherUnmarked(inner.Get(), unmarked) : hr;
  });
}

// Lists the accesses level by level and enters an attached file at most once. marks holds the
// kPassOn bits gathered from the indirect accesses above, and Describe works them into each
// record.
HRESULT ListPlain(iCtlWrappings* wrappings, uint32_t marks, const std::vector<Visit>& unmarked,
                  std::vector<Visit>* visits, Listing* out) {
  const uint32_t n = wrappings->GetCount();
  for (uint32_t i = 1; i <= n; ++i) {
    WQComPtr<iCtlWrapping> item;
    HRESULT hr = wrappings->GetItem(i, item.Put());
    if (SUCCEEDED(hr)) {
      hr = Describe(item.Get(), marks, out);
    }
    if (FAILED(hr)) {
      return hr;
    }
    if (item->GetType() != WQACC_TYPE_INDIRECT) {
      continue;
    }
    uint8_t id[16];
    hr = item->GetId(id);
    if (FAILED(hr)) {
      return hr;
    }
    WQComPtr<iAccessFile> file = AttachedFile(item.Get());
    if (!file || Visited(*visits, id)) {
      continue;
    }
    const uint32_t next = marks | (item->GetFlags() & kPassOn);
    // A file also reached through unmarked accesses is listed from there.
    if ((next & (WQACC_FLAG_NO_ADMIN_INSIDE | WQACC_FLAG_SOS_ONLY)) != 0 && Visited(unmarked, id)) {
      // Left out of visits, so that the unmarked route can still enter the file. If X is reached
      // first through a SOS_ONLY access and later through a plain one, its accesses are listed
      // once, at the second, without an inherited SOS_ONLY.
      continue;
    }
    Visit v;
    memcpy(v.id, id, 16);
    visits->push_back(v);
    WQComPtr<iCtlWrappings> inner;
    hr = InnerWrappings(file.Get(), &inner);
    if (SUCCEEDED(hr)) {
      hr = ListPlain(inner.Get(), next, unmarked, visits, out);
    }
    if (FAILED(hr)) {
      return hr;
    }
  }
  return S_OK;
}

struct FlagVisit {
  uint8_t id[16];
  uint32_t flags;
};

// Enters a file once for each distinct set of flags collected on the way, so Merge gets to see an
// access under its different routes. next only gains bits on the way down, so a cycle of files
// comes to repeat a pair of id and flags, and stops.
HRESULT ListForMerge(iCtlWrappings* wrappings, uint32_t inherited, std::vector<FlagVisit>* visits, Listing* out) {
  const uint32_t n = wrappings->GetCount();
  for (uint32_t i = 1; i <= n; ++i) {
    WQComPtr<iCtlWrapping> item;
    HRESULT hr = wrappings->GetItem(i, item.Put());
    if (SUCCEEDED(hr)) {
      hr = Describe(item.Get(), inherited, out);
    }
    if (FAILED(hr)) {
      return hr;
    }
    if (item->GetType() != WQACC_TYPE_INDIRECT) {
      continue;
    }
    uint8_t id[16];
    hr = item->GetId(id);
    if (FAILED(hr)) {
      return hr;
    }
    WQComPtr<iAccessFile> file = AttachedFile(item.Get());
    if (!file) {
      continue;
    }
    const uint32_t next = inherited | item->GetFlags();
    bool seen = false;
    for (const FlagVisit& v : *visits) {
      seen = seen || (memcmp(v.id, id, 16) == 0 && v.flags == next);
    }
    if (seen) {
      continue;
    }
    FlagVisit v;
    memcpy(v.id, id, 16);
    v.flags = next;
    visits->push_back(v);
    WQComPtr<iCtlWrappings> inner;
    hr = InnerWrappings(file.Get(), &inner);
    if (SUCCEEDED(hr)) {
      hr = ListForMerge(inner.Get(), next, visits, out);
    }
    if (FAILED(hr)) {
      return hr;
    }
  }
  return S_OK;
}

// Certificates need just equal ids. Passwords must also agree in source path, ignoring case, or in
// both times when either path is absent. Other kinds are not merged, even with equal ids.
bool SameAccess(const WQAccessDescription& a, const WQAccessDescription& b) {
  if (a.kind != b.kind || memcmp(a.id, b.id, 16) != 0) {
    return false;
  }
  if (a.kind == WQACC_TYPE_CERTIFICATE) {
    return true;
  }
  if (a.kind != WQACC_TYPE_PASSWORD) {
    return false;
  }
  if (a.sourcePath != nullptr && b.sourcePath != nullptr) {
    return wcscasecmp(a.sourcePath, b.sourcePath) == 0;
  }
  return a.creationTime == b.creationTime && a.modificationTime == b.modificationTime;
}

// The flags of a and b as one access; false when they cannot be one.
bool MergedFlags(uint32_t a, uint32_t b, uint32_t* merged) {
  // The kEqual bits must agree, the kBoth bits survive only if both sides have them, and ADMIN
  // survives if either has it. For example, MANDATORY with RECOVERY and ADMIN with RECOVERY give
  // ADMIN with RECOVERY. Bits outside the three groups are taken from a.
  constexpr uint32_t kEqual = WQACC_FLAG_10 | WQACC_FLAG_MARKED | WQACC_FLAG_NO_ADMIN_INSIDE;
  constexpr uint32_t kBoth = WQACC_FLAG_MANDATORY | WQACC_FLAG_08 | WQACC_FLAG_SOS_ONLY;
  constexpr uint32_t kRoles = WQACC_FLAG_ADMIN | WQACC_FLAG_RECOVERY;
  if ((a & kEqual) != (b & kEqual)) {
    return false;
  }
  uint32_t m = a & ~(kBoth | kRoles);
  m |= a & b & kBoth;
  if (((a | b) & WQACC_FLAG_ADMIN) != 0) {
    m |= WQACC_FLAG_ADMIN;
  }
  const bool ra = (a & WQACC_FLAG_RECOVERY) != 0, rb = (b & WQACC_FLAG_RECOVERY) != 0;
  if (ra && rb) {
    m |= WQACC_FLAG_RECOVERY;
  } else if (ra != rb) {
    m |= WQACC_FLAG_ADMIN;  // one path recovers, the other does not: administrator alone
  }
  *merged = m;
  return true;
}

// Folds later duplicates into the first record, which keeps its place and its other fields. Each
// comparison uses the flags merged so far, so of three equal certificates with SOS_ONLY on the
// first two, the result has no SOS_ONLY.
void Merge(std::vector<WQAccessDescription>* records) {
  std::vector<WQAccessDescription> out;
  std::vector<bool> gone(records->size(), false);
  for (size_t i = 0; i < records->size(); ++i) {
    if (gone[i]) {
      continue;
    }
    WQAccessDescription& kept = (*records)[i];
    for (size_t j = i + 1; j < records->size(); ++j) {
      uint32_t flags = 0;
      if (!gone[j] && SameAccess(kept, (*records)[j]) && MergedFlags(kept.flags, (*records)[j].flags, &flags)) {
        kept.flags = flags;
        // The duplicate is not carried into out, so what it holds has to be released here, before
        // the swap.
        WQACC_ClearAccessRecord(&(*records)[j]);
        gone[j] = true;
      }
    }
    out.push_back(kept);
  }
  records->swap(out);
}

}  // namespace

// A nonzero merge folds equal accesses into one record; zero lists each file's accesses once and
// prefers unmarked routes. When nothing matches, the result is success with a null array and a
// count of 0.
HRESULT WQACC_EnumerateAccesses(iCtlWrappings* wrappings, uint32_t kindMask, uint32_t merge,
                                WQAccessDescription** records, uint32_t* count) {
  if (wrappings == nullptr || records == nullptr || count == nullptr) {
    return E_INVALIDARG;
  }
  *records = nullptr;
  *count = 0;
  Listing listing;
  listing.kindMask = kindMask;
  HRESULT hr = S_OK;
  if (merge != 0) {
    std::vector<FlagVisit> visits;
    hr = ListForMerge(wrappings, 0, &visits, &listing);
    if (SUCCEEDED(hr)) {
      Merge(&listing.records);
    }
  } else {
    std::vector<Visit> unmarked, visits;
    hr = GatherUnmarked(wrappings, &unmarked);
    if (SUCCEEDED(hr)) {
      hr = ListPlain(wrappings, 0, unmarked, &visits, &listing);
    }
  }
  if (FAILED(hr) || listing.records.empty()) {
    return hr;
  }
  auto* array = static_cast<WQAccessDescription*>(malloc(listing.records.size() * sizeof(WQAccessDescription)));
  if (array == nullptr) {
    return E_OUTOFMEMORY;
  }
  // The copy is bytewise, so both arrays now hold the same inner pointers. The vector has to be
  // emptied before listing is destroyed, or its destructor would clear records that the caller is
  // about to receive.
  memcpy(array, listing.records.data(), listing.records.size() * sizeof(WQAccessDescription));
  *count = static_cast<uint32_t>(listing.records.size());
  listing.records.clear();  // now the caller's
  *records = array;
  return S_OK;
}
