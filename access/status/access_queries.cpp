// Counting and finding accesses of a collection and of the access files
// attached to its indirect accesses.
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <vector>

#include "access/wqaccfile.h"
#include "access/wqaccstatus.h"
#include "access/wqaccwalk.h"
#include "access/wqctl.h"
#include "access/wqunwrap.h"
#include "access/wqwrap.h"
#include "foundation/wqcom.h"
#include "foundation/wqproc.h"
#include "foundation/wqresult.h"
#include "foundation/wqstring.h"

namespace {

// Answers questions about a collection of accesses by two routes. The exact count and the count of
// descriptions go through WalkAll, which copies the records of the walk into Seen values and so
// also covers attached access files. The counts by kind, the latest access, the current user's
// access and the list of missing accesses look at the collection's own items, whose index starts
// at 1. The deep search recurses through AttachedFile and carries a list of visited file ids, so
// that files naming each other cannot keep it running.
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

// A plain copy without pointers, so it stays valid after WalkAll has freed the records it was
// taken from.
struct Seen {
  uint32_t kind;
  uint32_t flags;
  uint8_t id[16];
};

// The password and certificate accesses of the collection and of the
// attached access files as the walk over accesses describes them: the marks
// of the indirect accesses on the way (0x04, 0x80, 0x40) reach the accesses
// inside the files they name; with merge, duplicates of one access merged.
HRESULT WalkAll(iCtlWrappings* wrappings, bool merge, std::vector<Seen>* out) {
  WQAccessDescription* records = nullptr;
  uint32_t count = 0;
  const HRESULT hr = WQACC_EnumerateAccesses(wrappings, WQACC_TYPE_PASSWORD | WQACC_TYPE_CERTIFICATE,
                                             merge ? 1 : 0, &records, &count);
  if (FAILED(hr)) {
    return hr;
  }
  for (uint32_t i = 0; i < count; ++i) {
    Seen s{records[i].kind, records[i].flags, {}};
    memcpy(s.id, records[i].id, sizeof s.id);
    // Appends without clearing, so a caller that wants the counts of one collection has to pass an
    // empty vector.
    out->push_back(s);
  }
  WQACC_FreeAccessRecords(records, count);
  return S_OK;
}

// Lets a caller pass null for a number it does not need.
void Put(uint32_t* out, uint32_t value) {
  if (out != nullptr) {
    *out = value;
  }
}

// Accesses that a search by kind considers.
bool Considered(iCtlWrapping* wrapping, uint32_t kindMask, uint32_t leaveOutMandatory) {
  // All conditions must hold together. kindMask is tested bit by bit, so one call can accept
  // several types, and a mask of 0 matches nothing.
  const uint32_t flags = wrapping->GetFlags();
  return (flags & WQACC_FLAG_10) == 0 && (wrapping->GetType() & kindMask) != 0 &&
         (leaveOutMandatory == 0 || (flags & WQACC_FLAG_MANDATORY) == 0);
}

}  // namespace

// The walk runs with merging, so an access reached on two ways counts once. Too few and too many
// give the same mismatch code, and an expected count of 0 is refused as an argument.
HRESULT WQACC_CheckExactAccessCount(iCtlWrappings* wrappings, uint32_t count) {
  if (wrappings == nullptr || count == 0) {
    return E_INVALIDARG;
  }
  std::vector<Seen> seen;
  HRESULT hr = WalkAll(wrappings, true, &seen);
  if (FAILED(hr)) {
    return hr;
  }
  uint32_t n = 0;
  for (const Seen& s : seen) {
    // One of the three flags is enough to leave an access out. With four records, one mandatory
    // and one with WQACC_FLAG_08, n is 2: a count of 2 gives S_OK, a count of 4 the mismatch.
    n += (s.flags & (WQACC_FLAG_MANDATORY | WQACC_FLAG_08 | WQACC_FLAG_10)) == 0 ? 1 : 0;
  }
  return n == count ? S_OK : E_WQ_WQKI_ACCESS_COUNT_MISMATCH;
}

// Attached access files are not entered here; an indirect access counts as one item of its own
// type. The results are written after the loop, so a failing GetItem leaves the caller's variables
// untouched.
HRESULT WQACC_CountAccessesByKind(iCtlWrappings* wrappings, uint32_t* passwords, uint32_t* certificates,
                                  uint32_t* indirects, uint32_t* admins, uint32_t* recoveries,
                                  uint32_t* mandatories) {
  if (wrappings == nullptr) {
    return E_INVALIDARG;
  }
  uint32_t kinds[5] = {};
  uint32_t admin = 0, recovery = 0, mandatory = 0;
  const uint32_t n = wrappings->GetCount();
  for (uint32_t i = 1; i <= n; ++i) {
    WQComPtr<iCtlWrapping> wrapping;
    const HRESULT hr = wrappings->GetItem(i, wrapping.Put());
    if (FAILED(hr)) {
      return hr;
    }
    const uint32_t flags = wrapping->GetFlags();
    if ((flags & WQACC_FLAG_10) != 0) {
      continue;
    }
    const uint32_t kind = wrapping->GetType();
    // The type is used as an index, so the test guards the array. A type of 5 or more is tallied
    // under no kind, yet its flags are still counted below.
    if (kind < 5) {
      ++kinds[kind];
    }
    admin += (flags & WQACC_FLAG_ADMIN) != 0 ? 1 : 0;
    recovery += (flags & WQACC_FLAG_RECOVERY) != 0 ? 1 : 0;
    mandatory += (flags & WQACC_FLAG_MANDATORY) != 0 ? 1 : 0;
  }
  Put(passwords, kinds[WQACC_TYPE_PASSWORD]);
  Put(certificates, kinds[WQACC_TYPE_CERTIFICATE]);
  Put(indirects, kinds[WQACC_TYPE_INDIRECT]);
  Put(admins, admin);
  Put(recoveries, recovery);
  Put(mandatories, mandatory);
  return S_OK;
}

// Runs the walk without merging, unlike WQACC_CheckExactAccessCount, so duplicates of one access
// each add to the counts.
HRESULT WQACC_CountAccessDescriptions(iCtlWrappings* wrappings, uint32_t leaveOutMandatory, uint32_t* counted,
                                      uint32_t* admins, uint32_t* recoveries, uint32_t* mandatories) {
  if (wrappings == nullptr) {
    return E_INVALIDARG;
  }
  std::vector<Seen> seen;
  HRESULT hr = WalkAll(wrappings, false, &seen);
  if (FAILED(hr)) {
    return hr;
  }
  uint32_t n = 0, admin = 0, recovery = 0, mandatory = 0;
  for (const Seen& s : seen) {
    if ((s.flags & WQACC_FLAG_10) != 0) {
      continue;
    }
    const bool isMandatory = (s.flags & WQACC_FLAG_MANDATORY) != 0;
    // Counted before the skip, so the number of mandatory accesses is reported even when they are
    // left out of the rest. With three records, one of them mandatory and administrator, leaving
    // out gives counted 2, mandatories 1, admins 0; otherwise counted is 3 and admins 1.
    mandatory += isMandatory ? 1 : 0;
    if (isMandatory && leaveOutMandatory != 0) {
      continue;
    }
    ++n;
    admin += (s.flags & WQACC_FLAG_ADMIN) != 0 ? 1 : 0;
    recovery += (s.flags & WQACC_FLAG_RECOVERY) != 0 ? 1 : 0;
  }
  Put(counted, n);
  Put(admins, admin);
  Put(recoveries, recovery);
  Put(mandatories, mandatory);
  return S_OK;
}

// Searches the collection itself first, then the file of each indirect access, depth first.
// *visited must be a valid list or null for an empty one; it grows during the search, and the
// outermost caller frees it.
HRESULT WQACC_FindAccessDeep(iCtlWrappings* wrappings, const uint8_t* id, iCtlWrapping** wrapping,
                             WQAccessFileVisit** visited) {
  if (wrappings == nullptr || id == nullptr || visited == nullptr) {
    return E_INVALIDARG;
  }
  HRESULT hr = wrappings->FindById(id, wrapping, nullptr);
  // Both a hit and a real failure end the search here; E_NOTFOUND alone leads on into the attached
  // files.
  if (hr != E_NOTFOUND) {
    return hr;
  }
  const uint32_t n = wrappings->GetCount();
  for (uint32_t i = 1; i <= n; ++i) {
    WQComPtr<iCtlWrapping> item;
    hr = wrappings->GetItem(i, item.Put());
    if (FAILED(hr)) {
      return hr;
    }
    if (item->GetType() != WQACC_TYPE_INDIRECT) {
      continue;
    }
    WQComPtr<iAccessFile> file = AttachedFile(item.Get());
    uint8_t fileId[16];
    // An indirect access without an attached file, with an unreadable file id or with a file
    // already visited is passed over and does not fail the search. The order matters: fileId is
    // filled before the list is asked for it.
    if (!file || FAILED(file->GetId(fileId)) || WQACC_VisitListHolds(*visited, fileId)) {
      continue;
    }
    // Noted before the descent. If file A names B and B names A, the way back to A finds its id in
    // the list and stops.
    hr = WQACC_VisitListAdd(visited, fileId);
    if (FAILED(hr)) {
      return hr;
    }
    WQComPtr<iCtlWrappings> inner;
    hr = file->GetWrappings(inner.Put());
    if (SUCCEEDED(hr)) {
      hr = WQACC_FindAccessDeep(inner.Get(), id, wrapping, visited);
    }
    // A failing GetWrappings also ends up here and ends the whole search, while E_NOTFOUND moves
    // on to the next indirect access.
    if (hr != E_NOTFOUND) {
      return hr;
    }
  }
  return E_NOTFOUND;
}

HRESULT WQACC_FindAccessInTree(iCtlWrappings* wrappings, const uint8_t* id, iCtlWrapping** wrapping) {
  WQAccessFileVisit* visited = nullptr;
  const HRESULT hr = WQACC_FindAccessDeep(wrappings, id, wrapping, &visited);
  WQACC_FreeVisitList(visited);
  // Folds other success codes into S_OK; the list has been freed by then, whatever the result.
  return SUCCEEDED(hr) ? S_OK : hr;
}

HRESULT WQACC_FindLatestAccess(iCtlWrappings* wrappings, uint32_t kindMask, uint32_t leaveOutMandatory,
                               iCtlWrapping** wrapping) {
  if (wrappings == nullptr || wrapping == nullptr) {
    return E_INVALIDARG;
  }
  WQComPtr<iCtlWrapping> best;
  WQFileTime bestTime = 0;
  const uint32_t n = wrappings->GetCount();
  for (uint32_t i = 1; i <= n; ++i) {
    WQComPtr<iCtlWrapping> item;
    HRESULT hr = wrappings->GetItem(i, item.Put());
    if (FAILED(hr)) {
      return hr;
    }
    if (!Considered(item.Get(), kindMask, leaveOutMandatory)) {
      continue;
    }
    WQFileTime time = 0;
    hr = item->GetModificationTime(&time);
    if (FAILED(hr)) {
      return hr;
    }
    // The first considered item is taken whatever its time, since an unset best decides and not
    // bestTime being 0.
    bool take = !best;
    if (best) {
      const bool bestReplaced = (best->GetFlags() & WQACC_FLAG_REPLACED) != 0;
      const bool itemReplaced = (item->GetFlags() & WQACC_FLAG_REPLACED) != 0;
      // If just one of the two is marked replaced, the other wins regardless of time; otherwise
      // the later one wins, and equal times keep the earlier item. A replaced access of time 300
      // thus gives way to an unreplaced one of time 200.
      take = bestReplaced != itemReplaced ? bestReplaced : time > bestTime;
    }
    if (take) {
      best = item;
      bestTime = time;
    }
  }
  if (!best) {
    return E_NOTFOUND;
  }
  *wrapping = best.Detach();
  return S_OK;
}

HRESULT WQACC_FindAccessForCurrentUser(iCtlWrappings* wrappings, uint32_t kindMask, uint32_t leaveOutMandatory,
                                       uint32_t passwordOnly, iCtlWrapping** wrapping) {
  if (wrappings == nullptr || wrapping == nullptr) {
    return E_INVALIDARG;
  }
  const uint32_t n = wrappings->GetCount();
  std::vector<WQComPtr<iCtlWrapping>> items;
  for (uint32_t i = 1; i <= n; ++i) {
    WQComPtr<iCtlWrapping> item;
    const HRESULT hr = wrappings->GetItem(i, item.Put());
    if (FAILED(hr)) {
      return hr;
    }
    const uint32_t flags = item->GetFlags();
    // This test covers the whole collection before a label is compared: one certificate access
    // that is neither mandatory nor marked with WQACC_FLAG_10 gives E_NOTFOUND, even if a matching
    // password access stands before it.
    if (passwordOnly != 0 && (flags & (WQACC_FLAG_10 | WQACC_FLAG_MANDATORY)) == 0 &&
        item->GetType() != WQACC_TYPE_PASSWORD) {
      return E_NOTFOUND;
    }
    items.push_back(item);
  }
  WQBstr user = nullptr;
  HRESULT hr = WQSYS_GetUserName(&user);
  if (FAILED(hr)) {
    return hr;
  }
  // An empty user name would match an access whose label is empty, so it is an error.
  if (user == nullptr || *user == L'\0') {
    WQBSTR_Free(user);
    return E_UNEXPECTED;
  }
  hr = E_NOTFOUND;
  for (auto& item : items) {
    const wchar_t* label = item->GetLabelPtr();
    if (Considered(item.Get(), kindMask, leaveOutMandatory) && label != nullptr && wcscasecmp(label, user) == 0) {
      *wrapping = item.Detach();
      hr = S_OK;
      break;
    }
  }
  WQBSTR_Free(user);
  return hr;
}

// Works in one direction: accesses of a whose id b does not hold. The caller owns the result and
// must release each entry, then free the array.
HRESULT WQACC_ListMissingAccesses(iCtlWrappings* a, iCtlWrappings* b, iCtlWrapping*** missing, uint32_t* count) {
  if (a == nullptr || b == nullptr || missing == nullptr || count == nullptr) {
    return E_INVALIDARG;
  }
  *missing = nullptr;
  *count = 0;
  std::vector<iCtlWrapping*> found;
  auto releaseAll = [&found] {
    for (iCtlWrapping* w : found) {
      w->Release();
    }
  };
  const uint32_t n = a->GetCount();
  for (uint32_t i = 1; i <= n; ++i) {
    WQComPtr<iCtlWrapping> item;
    HRESULT hr = a->GetItem(i, item.Put());
    uint8_t id[16];
    if (SUCCEEDED(hr)) {
      hr = item->GetId(id);
    }
    if (SUCCEEDED(hr)) {
      hr = b->FindById(id, nullptr, nullptr);
      if (hr == E_NOTFOUND) {
        // The reference moves into the raw vector, which does not release by itself; hence
        // releaseAll on the failure paths. Resetting hr keeps E_NOTFOUND from counting as a
        // failure below.
        found.push_back(item.Detach());
        hr = S_OK;
      }
    }
    if (FAILED(hr)) {
      releaseAll();
      return hr;
    }
  }
  if (found.empty()) {
    return S_OK;
  }
  auto* array = static_cast<iCtlWrapping**>(malloc(found.size() * sizeof(iCtlWrapping*)));
  if (array == nullptr) {
    releaseAll();
    return E_OUTOFMEMORY;
  }
  memcpy(array, found.data(), found.size() * sizeof(iCtlWrapping*));
  *missing = array;
  *count = static_cast<uint32_t>(found.size());
  return S_OK;
}
