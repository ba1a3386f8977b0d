// The PKCS#11 collection: several libraries as one provider, with global
// slot, session and object handles from one process-wide counter.
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <map>
#include <new>
#include <vector>

#include "cryptoaccess/wqp11.h"
#include "foundation/rtc.h"
#include "foundation/wqlock.h"
#include "foundation/wqstring.h"

namespace {

// Slots, sessions and objects of every collection draw from this one counter, so a number never
// names two kinds of thing. The first handle is 1, which leaves 0 free to mean "none" in
// FindObjects.
std::atomic<int32_t> g_handleCounter{0};

// Holds one reference on the wrapper and its own copy of the path. Slot, session and object
// entries point at this structure, so it lives on the heap at a fixed address and may be deleted
// only after they are gone.
struct P11LibraryEntry {
  iP11Wrapper* wrapper;
  wchar_t* path;
};
// Here and in the two structures below, own is the number the library knows and handle the number
// callers know, which is also the key in the map. Two libraries may both have a slot 0; their
// handles still differ.
struct P11SlotEntry {
  P11LibraryEntry* library;
  CK_SLOT_ID own;
  CK_ULONG handle;
};
// The slot pointer is borrowed from m_slots. It lets GetSessionInfo report the global slot number
// and CloseAllSessions find the sessions of a slot, so a session entry must not outlive its slot
// entry.
struct P11SessionEntry {
  P11LibraryEntry* library;
  P11SlotEntry* slot;
  CK_SESSION_HANDLE own;
  CK_ULONG handle;
};
// Belongs to a library rather than to one session: another session of the same library can use the
// handle too.
struct P11ObjectEntry {
  P11LibraryEntry* library;
  P11SlotEntry* slot;
  CK_OBJECT_HANDLE own;
  CK_ULONG handle;
};

// Turns positive success codes such as S_FALSE into S_OK, so callers of the collection see either
// S_OK or a failure.
HRESULT Ok(HRESULT hr) { return FAILED(hr) ? hr : S_OK; }

template <class Map>
void DeleteAll(Map& map) {
  for (auto& entry : map) {
    delete entry.second;
  }
  map.clear();
}

}  // namespace

// Keeps three maps from global handle to entry. A call looks up its handle, replaces it by the
// library's own number, forwards to that library's wrapper and gives any new slot, session or
// object a global number. Libraries enter through AddLibrary, and their slots appear once the
// collection is initialized or, later, when a library reports one that has no entry yet.
class CP11Coll : public CWQInternalComRootTpl<CP11Coll>,
                 public virtual iP11Collection,
                 private CLockerCriticalSection {
 public:
  using Interfaces = WQInterfaces<CP11Coll, iP11Collection>;
  CP11Coll() = default;
  ~CP11Coll() override;

  HRESULT AddLibrary(iP11Wrapper* wrapper, const wchar_t* path) override;
  HRESULT RemoveLibrary(const wchar_t* path) override;
  HRESULT GetLibraries(wchar_t*** paths, iP11Wrapper*** wrappers, uint32_t* count) override;
  HRESULT GetSlotWrapper(CK_SLOT_ID slot, iP11Wrapper** wrapper) override;
  HRESULT Initialize(CK_VOID_PTR args) override;
  HRESULT Finalize() override;
  WQP11_METHODS(override)
  HRESULT GetSlotSessionInfo(CK_SLOT_ID slot, CK_SESSION_INFO_PTR info) override;
  HRESULT Login2(CK_SESSION_HANDLE session, CK_USER_TYPE user, CK_UTF8CHAR_PTR pin, CK_ULONG pinLen) override;
  HRESULT Logout2(CK_SESSION_HANDLE session) override;

 private:
  // Each call uses up a number, even if the entry it was meant for can't be made. Gaps in the
  // numbering are harmless.
  CK_ULONG NewHandle();
  // The pointer given back is borrowed from the map and is valid until that entry is erased.
  HRESULT SlotOf(CK_SLOT_ID handle, P11SlotEntry** out);
  HRESULT SessionOf(CK_SESSION_HANDLE handle, P11SessionEntry** out);
  // The library's own handle of an object of the session's library.
  HRESULT ObjectOf(const P11SessionEntry* session, CK_OBJECT_HANDLE handle, HRESULT unknown, CK_OBJECT_HANDLE* own);
  // Doesn't look for an existing entry. The handle must be fresh, because emplace leaves a taken
  // key as it is and the new entry would have no owner.
  HRESULT RegisterObject(const P11SessionEntry* session, CK_OBJECT_HANDLE own, CK_ULONG handle);
  // The slot entry of a library's slot id, made when there is none.
  HRESULT SlotFor(P11LibraryEntry* library, CK_SLOT_ID own, CK_ULONG* handle);
  // Gives every reported slot a new handle without searching for old ones, so the library must
  // have no slot entries when this is called.
  HRESULT EnumerateLibrarySlots(P11LibraryEntry* library);
  HRESULT DropLibraryHandles(P11LibraryEntry* library);

  // Either 0 or 1. It decides whether AddLibrary starts a library at once and whether
  // DropLibraryHandles also finalizes it.
  uint32_t m_librariesInitialized = 0;
  std::vector<P11LibraryEntry*> m_libraries;
  // The maps own their entries through plain pointers, so each erase has to be paired with a
  // delete. Being ordered by handle, m_slots also makes GetSlotList report slots in the order in
  // which they were numbered.
  std::map<CK_ULONG, P11SlotEntry*> m_slots;
  std::map<CK_ULONG, P11SessionEntry*> m_sessions;
  std::map<CK_ULONG, P11ObjectEntry*> m_objects;
};

// GetSlotSessionInfo already holds this lock when its OpenSession call arrives here, so the lock
// must allow the same thread to take it again.
CK_ULONG CP11Coll::NewHandle() {
  WQLockGuard guard(*static_cast<CLockerCriticalSection*>(this));
  return static_cast<CK_ULONG>(g_handleCounter.fetch_add(1) + 1);
}

HRESULT CP11Coll::SlotOf(CK_SLOT_ID handle, P11SlotEntry** out) {
  auto found = m_slots.find(handle);
  if (found == m_slots.end()) {
    return E_CKR_SLOT_ID_INVALID;
  }
  *out = found->second;
  return S_OK;
}

HRESULT CP11Coll::SessionOf(CK_SESSION_HANDLE handle, P11SessionEntry** out) {
  auto found = m_sessions.find(handle);
  if (found == m_sessions.end()) {
    return E_CKR_SESSION_HANDLE_INVALID;
  }
  *out = found->second;
  return S_OK;
}

// The unknown parameter is the code for a handle that isn't in the map, which lets WrapKey and
// UnwrapKey tell a bad wrapping key from a bad object. A handle that exists but belongs to another
// library gives E_CKR_OBJECT_HANDLE_INVALID whatever unknown is.
HRESULT CP11Coll::ObjectOf(const P11SessionEntry* session, CK_OBJECT_HANDLE handle, HRESULT unknown,
                           CK_OBJECT_HANDLE* own) {
  auto found = m_objects.find(handle);
  if (found == m_objects.end()) {
    return unknown;
  }
  // An object of another library would reach this library under a number
  // that names something else there.
  if (found->second->library != session->library) {
    return E_CKR_OBJECT_HANDLE_INVALID;
  }
  *own = found->second->own;
  return S_OK;
}

HRESULT CP11Coll::RegisterObject(const P11SessionEntry* session, CK_OBJECT_HANDLE own, CK_ULONG handle) {
  auto* entry = new (std::nothrow) P11ObjectEntry{session->library, session->slot, own, handle};
  if (entry == nullptr) {
    return E_OUTOFMEMORY;
  }
  try {
    m_objects.emplace(handle, entry);
  } catch (...) {
    delete entry;
    return E_OUTOFMEMORY;
  }
  return S_OK;
}

// Searches by library and own id, so a slot that is already known keeps its number and one that
// turned up after Initialize gets a new one. Callers may therefore ask repeatedly for the same
// slot and compare the results.
HRESULT CP11Coll::SlotFor(P11LibraryEntry* library, CK_SLOT_ID own, CK_ULONG* handle) {
  for (const auto& entry : m_slots) {
    if (entry.second->library == library && entry.second->own == own) {
      *handle = entry.first;
      return S_OK;
    }
  }
  const CK_ULONG made = NewHandle();
  auto* entry = new (std::nothrow) P11SlotEntry{library, own, made};
  if (entry == nullptr) {
    return E_OUTOFMEMORY;
  }
  try {
    m_slots.emplace(made, entry);
  } catch (...) {
    delete entry;
    return E_OUTOFMEMORY;
  }
  *handle = made;
  return S_OK;
}

// --- libraries -------------------------------------------------------------------------------

HRESULT CP11Coll::EnumerateLibrarySlots(P11LibraryEntry* library) {
  HRESULT hr = library->wrapper->Initialize(nullptr);
  if (FAILED(hr)) {
    return hr;
  }
  CK_ULONG count = 0;
  // A library that started but can't list its slots, or has none, still counts as added. Slots it
  // reports later get their handles through SlotFor.
  if (FAILED(library->wrapper->GetSlotList(CK_FALSE, nullptr, &count)) || count == 0) {
    return S_OK;
  }
  std::vector<CK_SLOT_ID> ids;
  try {
    ids.resize(count);
  } catch (...) {
    return E_OUTOFMEMORY;
  }
  hr = library->wrapper->GetSlotList(CK_FALSE, ids.data(), &count);
  if (FAILED(hr)) {
    return hr;
  }
  // The second GetSlotList call may report a different count from the first. The loop stops at the
  // smaller of that count and the space allocated.
  for (CK_ULONG i = 0; i < count && i < ids.size(); ++i) {
    const CK_ULONG made = NewHandle();
    auto* entry = new (std::nothrow) P11SlotEntry{library, ids[i], made};
    if (entry == nullptr) {
      return E_OUTOFMEMORY;
    }
    try {
      m_slots.emplace(made, entry);
    } catch (...) {
      delete entry;
      return E_OUTOFMEMORY;
    }
  }
  return S_OK;
}

// Objects and sessions go before slots because their entries point at slot entries. The library's
// own sessions aren't closed one by one; finalizing the library ends them.
HRESULT CP11Coll::DropLibraryHandles(P11LibraryEntry* library) {
  auto drop = [library](auto& map) {
    for (auto it = map.begin(); it != map.end();) {
      if (it->second->library == library) {
        delete it->second;
        it = map.erase(it);
      } else {
        ++it;
      }
    }
  };
  drop(m_objects);
  drop(m_sessions);
  drop(m_slots);
  // The wrapper is finalized only while the collection counts as initialized, so a library that
  // was merely recorded isn't stopped without having been started.
  if (m_librariesInitialized == 1) {
    return Ok(library->wrapper->Finalize(nullptr));
  }
  return S_OK;
}

HRESULT CP11Coll::AddLibrary(iP11Wrapper* wrapper, const wchar_t* path) {
  WQRTC_CHECK(wrapper != nullptr && path != nullptr);
  if (wrapper == nullptr || path == nullptr) {
    return E_INVALIDARG;
  }
  auto* library = new (std::nothrow) P11LibraryEntry{wrapper, nullptr};
  if (library == nullptr) {
    return E_OUTOFMEMORY;
  }
  // The reference on the wrapper is taken after both allocations, so these early returns have
  // nothing to release.
  if (FAILED(WQSTR_Duplicate(path, &library->path))) {
    delete library;
    return E_OUTOFMEMORY;
  }
  wrapper->AddRef();
  HRESULT hr = S_OK;
  // On a started collection a new library has to catch up with the others. Before that, Initialize
  // will do it for all of them.
  if (m_librariesInitialized == 1) {
    hr = EnumerateLibrarySlots(library);
  }
  if (SUCCEEDED(hr)) {
    try {
      m_libraries.push_back(library);
    } catch (...) {
      hr = E_OUTOFMEMORY;
    }
  }
  if (FAILED(hr)) {
    // A started library leaves nothing behind.
    const uint32_t started = m_librariesInitialized;
    m_librariesInitialized = 0;
    (void)DropLibraryHandles(library);
    m_librariesInitialized = started;
    free(library->path);
    wrapper->Release();
    delete library;
    return hr;
  }
  return S_OK;
}

HRESULT CP11Coll::RemoveLibrary(const wchar_t* path) {
  WQRTC_CHECK(path != nullptr);
  if (path == nullptr) {
    return E_INVALIDARG;
  }
  for (auto it = m_libraries.begin(); it != m_libraries.end(); ++it) {
    P11LibraryEntry* library = *it;
    if (wcscmp(library->path, path) == 0) {
      (void)DropLibraryHandles(library);
      // The erase invalidates the iterator, so the function returns from inside the loop. The
      // entry itself is still reachable through the local pointer and is freed afterwards.
      m_libraries.erase(it);
      free(library->path);
      library->wrapper->Release();
      delete library;
      return S_OK;
    }
  }
  return E_NOTFOUND;
}

// Builds both arrays in full, even one the caller declined, and then keeps or discards each.
// Outputs are written only after everything has succeeded, so a failure leaves the caller's
// variables untouched.
HRESULT CP11Coll::GetLibraries(wchar_t*** paths, iP11Wrapper*** wrappers, uint32_t* count) {
  if (count == nullptr) {
    return E_INVALIDARG;
  }
  const size_t n = m_libraries.size();
  wchar_t** pathArray = nullptr;
  iP11Wrapper** wrapperArray = nullptr;
  size_t made = 0;
  HRESULT hr = S_OK;
  if (n != 0) {
    // Zeroed memory matters for the clean-up: if copying the third path fails, entries 0 and 1 are
    // filled and the rest are null, which free accepts and the Release loop skips.
    pathArray = static_cast<wchar_t**>(calloc(n, sizeof(wchar_t*)));
    wrapperArray = static_cast<iP11Wrapper**>(calloc(n, sizeof(iP11Wrapper*)));
    hr = pathArray != nullptr && wrapperArray != nullptr ? S_OK : E_OUTOFMEMORY;
  }
  for (; SUCCEEDED(hr) && made < n; ++made) {
    hr = WQSTR_Duplicate(m_libraries[made]->path, &pathArray[made]);
    if (SUCCEEDED(hr)) {
      wrapperArray[made] = m_libraries[made]->wrapper;
      wrapperArray[made]->AddRef();
    }
  }
  const bool keepPaths = SUCCEEDED(hr) && paths != nullptr;
  const bool keepWrappers = SUCCEEDED(hr) && wrappers != nullptr;
  for (size_t i = 0; i < n && pathArray != nullptr && wrapperArray != nullptr; ++i) {
    if (!keepPaths) {
      free(pathArray[i]);
    }
    if (!keepWrappers && wrapperArray[i] != nullptr) {
      wrapperArray[i]->Release();
    }
  }
  if (!keepPaths) {
    free(pathArray);
    pathArray = nullptr;
  }
  if (!keepWrappers) {
    free(wrapperArray);
    wrapperArray = nullptr;
  }
  if (FAILED(hr)) {
    return E_OUTOFMEMORY;
  }
  if (paths != nullptr) {
    *paths = pathArray;
  }
  if (wrappers != nullptr) {
    *wrappers = wrapperArray;
  }
  *count = static_cast<uint32_t>(n);
  return S_OK;
}

HRESULT CP11Coll::GetSlotWrapper(CK_SLOT_ID slot, iP11Wrapper** wrapper) {
  if (wrapper == nullptr) {
    return E_INVALIDARG;
  }
  P11SlotEntry* entry = nullptr;
  const HRESULT hr = SlotOf(slot, &entry);
  if (FAILED(hr)) {
    return hr;
  }
  // The reference is for the caller; the collection keeps its own, so the wrapper survives a later
  // RemoveLibrary.
  entry->library->wrapper->AddRef();
  *wrapper = entry->library->wrapper;
  return S_OK;
}

HRESULT CP11Coll::Initialize(CK_VOID_PTR args) {
  (void)args;
  // One library that fails to start must not hide the others, so the results are dropped and the
  // loop goes on.
  for (P11LibraryEntry* library : m_libraries) {
    (void)EnumerateLibrarySlots(library);
  }
  m_librariesInitialized = 1;
  return S_OK;
}

HRESULT CP11Coll::Finalize() {
  for (P11LibraryEntry* library : m_libraries) {
    (void)DropLibraryHandles(library);
  }
  // Cleared after the loop, since DropLibraryHandles finalizes a wrapper only while the flag is 1.
  m_librariesInitialized = 0;
  return S_OK;
}

// Handles go first, then the library is finalized if it was started, and only then is the
// reference released, because the wrapper is still needed for Finalize.
CP11Coll::~CP11Coll() {
  for (P11LibraryEntry* library : m_libraries) {
    (void)DropLibraryHandles(library);
    free(library->path);
    library->wrapper->Release();
    delete library;
  }
  m_libraries.clear();
  DeleteAll(m_objects);
  DeleteAll(m_sessions);
  DeleteAll(m_slots);
}

// --- methods of its own ----------------------------------------------------------------------

HRESULT CP11Coll::GetInfo(CK_INFO_PTR info) {
  if (info == nullptr) {
    return E_INVALIDARG;
  }
  memset(info, 0, sizeof(*info));
  info->cryptokiVersion = {2, 1};
  // PKCS#11 text fields have a fixed width, are filled with blanks and have no terminating zero.
  // The collection describes itself here and asks no library.
  memset(info->manufacturerID, ' ', sizeof(info->manufacturerID));
  memset(info->libraryDescription, ' ', sizeof(info->libraryDescription));
  info->libraryVersion = {1, 0};
  return S_OK;
}

// Without the token condition the answer comes from m_slots alone. With it, each library is asked
// afresh, since tokens come and go. In both cases a null slots pointer asks just for the count.
HRESULT CP11Coll::GetSlotList(CK_BBOOL tokenPresent, CK_SLOT_ID_PTR slots, CK_ULONG_PTR count) {
  if (count == nullptr) {
    return E_INVALIDARG;
  }
  if (tokenPresent == CK_FALSE) {
    if (slots == nullptr) {
      *count = m_slots.size();
      return S_OK;
    }
    CK_ULONG written = 0;
    for (const auto& entry : m_slots) {
      // With three slots and room for two, two handles are written, then the call fails and the
      // count still reads 2. It isn't raised to the size needed, so a caller has to ask again with
      // null.
      if (written == *count) {
        return E_CKR_BUFFER_TOO_SMALL;
      }
      slots[written++] = entry.first;
    }
    *count = written;
    return S_OK;
  }
  // Saved first because count is both the caller's capacity and the place where the result goes.
  const CK_ULONG given = *count;
  CK_ULONG reported = 0;
  if (slots == nullptr) {
    *count = 0;
  }
  for (P11LibraryEntry* library : m_libraries) {
    CK_ULONG n = 0;
    // A library that fails or has no token present is left out, and the others are still reported.
    if (FAILED(library->wrapper->GetSlotList(CK_TRUE, nullptr, &n)) || n == 0) {
      continue;
    }
    std::vector<CK_SLOT_ID> ids;
    try {
      ids.resize(n);
    } catch (...) {
      return E_OUTOFMEMORY;
    }
    if (FAILED(library->wrapper->GetSlotList(CK_TRUE, ids.data(), &n))) {
      continue;
    }
    for (CK_ULONG i = 0; i < n && i < ids.size(); ++i) {
      CK_ULONG handle = 0;
      // The counting pass makes handles as well. A second call with a buffer finds the same
      // entries and returns the same numbers.
      const HRESULT hr = SlotFor(library, ids[i], &handle);
      if (FAILED(hr)) {
        return hr;
      }
      if (slots != nullptr) {
        if (reported >= given) {
          return E_CKR_BUFFER_TOO_SMALL;
        }
        slots[reported] = handle;
      }
      ++reported;
      if (slots == nullptr) {
        *count = reported;
      }
    }
  }
  *count = reported;
  return S_OK;
}

HRESULT CP11Coll::WaitForSlotEvent(CK_FLAGS flags, CK_SLOT_ID_PTR slot, CK_VOID_PTR reserved) {
  // Libraries are polled one after another, so waiting inside one of them would shut out the
  // events of the rest. Just the non-blocking form is offered.
  if (flags != CKF_DONT_BLOCK) {
    return E_CKR_FUNCTION_NOT_SUPPORTED;
  }
  if (slot == nullptr) {
    return E_INVALIDARG;
  }
  for (P11LibraryEntry* library : m_libraries) {
    CK_SLOT_ID own = 0;
    const HRESULT hr = library->wrapper->WaitForSlotEvent(CKF_DONT_BLOCK, &own, reserved);
    // The first library with an event, in the order of adding, ends the poll. Later libraries
    // aren't asked this time and can report theirs at the next call.
    if (SUCCEEDED(hr)) {
      CK_ULONG handle = 0;
      const HRESULT made = SlotFor(library, own, &handle);
      if (FAILED(made)) {
        return made;
      }
      *slot = handle;
      return S_OK;
    }
    // Having no event moves on to the next library; any other failure ends the poll and is
    // returned.
    if (hr != E_CKR_NO_EVENT) {
      return hr;
    }
  }
  return E_CKR_NO_EVENT;
}

// --- slot methods ----------------------------------------------------------------------------

#define WQP11_SLOT_CALL(call)              \
  P11SlotEntry* s = nullptr;               \
  const HRESULT found = SlotOf(slot, &s);  \
  if (FAILED(found)) {                     \
    return found;                          \
  }                                        \
  return Ok(s->library->wrapper->call);

// The macro relies on a parameter named slot and defines s for the expression passed to it.
// Writing s->own in that expression is what replaces the global slot by the library's id; passing
// slot itself would address an unrelated slot.
HRESULT CP11Coll::GetSlotInfo(CK_SLOT_ID slot, CK_SLOT_INFO_PTR info) { WQP11_SLOT_CALL(GetSlotInfo(s->own, info)) }
HRESULT CP11Coll::GetTokenInfo(CK_SLOT_ID slot, CK_TOKEN_INFO_PTR info) {
  WQP11_SLOT_CALL(GetTokenInfo(s->own, info))
}
HRESULT CP11Coll::GetMechanismList(CK_SLOT_ID slot, CK_MECHANISM_TYPE_PTR list, CK_ULONG_PTR count) {
  WQP11_SLOT_CALL(GetMechanismList(s->own, list, count))
}
HRESULT CP11Coll::GetMechanismInfo(CK_SLOT_ID slot, CK_MECHANISM_TYPE type, CK_MECHANISM_INFO_PTR info) {
  WQP11_SLOT_CALL(GetMechanismInfo(s->own, type, info))
}
HRESULT CP11Coll::InitToken(CK_SLOT_ID slot, CK_UTF8CHAR_PTR pin, CK_ULONG pinLen, CK_UTF8CHAR_PTR label) {
  WQP11_SLOT_CALL(InitToken(s->own, pin, pinLen, label))
}

HRESULT CP11Coll::OpenSession(CK_SLOT_ID slot, CK_FLAGS flags, CK_VOID_PTR application, CK_NOTIFY notify,
                              CK_SESSION_HANDLE_PTR session) {
  P11SlotEntry* s = nullptr;
  HRESULT hr = SlotOf(slot, &s);
  if (FAILED(hr)) {
    return hr;
  }
  if (session == nullptr) {
    return E_INVALIDARG;
  }
  CK_SESSION_HANDLE own = 0;
  hr = s->library->wrapper->OpenSession(s->own, flags, application, notify, &own);
  if (FAILED(hr)) {
    return hr;
  }
  // The library has the session open by now. If the entry can't be made or stored, the session is
  // closed again, as no caller would have a handle to close it with.
  const CK_ULONG handle = NewHandle();
  auto* entry = new (std::nothrow) P11SessionEntry{s->library, s, own, handle};
  if (entry == nullptr) {
    (void)s->library->wrapper->CloseSession(own);
    return E_OUTOFMEMORY;
  }
  try {
    m_sessions.emplace(handle, entry);
  } catch (...) {
    delete entry;
    (void)s->library->wrapper->CloseSession(own);
    return E_OUTOFMEMORY;
  }
  *session = handle;
  return S_OK;
}

// The library goes first and the entries are deleted only after it has succeeded, so that a
// failure leaves the handles usable. Entries are matched by slot pointer, so sessions on the
// library's other slots stay.
HRESULT CP11Coll::CloseAllSessions(CK_SLOT_ID slot) {
  P11SlotEntry* s = nullptr;
  HRESULT hr = SlotOf(slot, &s);
  if (FAILED(hr)) {
    return hr;
  }
  hr = s->library->wrapper->CloseAllSessions(s->own);
  if (FAILED(hr)) {
    return hr;
  }
  for (auto it = m_sessions.begin(); it != m_sessions.end();) {
    if (it->second->slot == s) {
      delete it->second;
      it = m_sessions.erase(it);
    } else {
      ++it;
    }
  }
  return S_OK;
}

// Opens a read-only session just for the question and closes it again. It goes through the
// collection's own methods, so the slot id in info is the global one. A failed query takes
// precedence over a failed close in the result.
HRESULT CP11Coll::GetSlotSessionInfo(CK_SLOT_ID slot, CK_SESSION_INFO_PTR info) {
  WQLockGuard guard(*static_cast<CLockerCriticalSection*>(this));
  CK_SESSION_HANDLE session = 0;
  HRESULT hr = OpenSession(slot, CKF_SERIAL_SESSION, nullptr, nullptr, &session);
  if (FAILED(hr)) {
    return hr;
  }
  hr = GetSessionInfo(session, info);
  const HRESULT closed = CloseSession(session);
  return FAILED(hr) ? hr : closed;
}

// --- session methods -------------------------------------------------------------------------

#define WQP11_SESSION_CALL(call)                  \
  P11SessionEntry* s = nullptr;                   \
  const HRESULT found = SessionOf(session, &s);   \
  if (FAILED(found)) {                            \
    return found;                                 \
  }                                               \
  return Ok(s->library->wrapper->call);

// A session method whose key or object parameter is looked up first.
#define WQP11_KEY_CALL(key, unknown, call)                                   \
  P11SessionEntry* s = nullptr;                                              \
  HRESULT found = SessionOf(session, &s);                                    \
  if (FAILED(found)) {                                                       \
    return found;                                                            \
  }                                                                          \
  CK_OBJECT_HANDLE own = 0;                                                  \
  if (FAILED(found = ObjectOf(s, key, unknown, &own))) {                     \
    return found;                                                            \
  }                                                                          \
  return Ok(s->library->wrapper->call);

// For methods that read one buffer and fill another. The names in and out are general: for Sign
// the output is the signature, and for VerifyRecover the signature is the input. Length queries
// with a null output pass through to the library unchanged.
#define WQP11_IN_OUT(Method)                                                                                     \
  HRESULT CP11Coll::Method(CK_SESSION_HANDLE session, CK_BYTE_PTR in, CK_ULONG inLen, CK_BYTE_PTR out,           \
                           CK_ULONG_PTR outLen) {                                                                \
    WQP11_SESSION_CALL(Method(s->own, in, inLen, out, outLen))                                                   \
  }
#define WQP11_OUT(Method)                                                                                        \
  HRESULT CP11Coll::Method(CK_SESSION_HANDLE session, CK_BYTE_PTR out, CK_ULONG_PTR outLen) {                    \
    WQP11_SESSION_CALL(Method(s->own, out, outLen))                                                              \
  }
// Also fits VerifyFinal, whose input is the signature, and SeedRandom, whose input is the seed.
#define WQP11_IN(Method)                                                                                         \
  HRESULT CP11Coll::Method(CK_SESSION_HANDLE session, CK_BYTE_PTR in, CK_ULONG inLen) {                          \
    WQP11_SESSION_CALL(Method(s->own, in, inLen))                                                                \
  }
// Here own is the library's handle of the key and s->own that of the session. They are different
// variables, both set by WQP11_KEY_CALL, and must not be swapped.
#define WQP11_INIT(Method)                                                                                       \
  HRESULT CP11Coll::Method(CK_SESSION_HANDLE session, CK_MECHANISM_PTR mechanism, CK_OBJECT_HANDLE key) {        \
    WQP11_KEY_CALL(key, E_CKR_OBJECT_HANDLE_INVALID, Method(s->own, mechanism, own))                             \
  }
#define WQP11_ALONE(Method) \
  HRESULT CP11Coll::Method(CK_SESSION_HANDLE session) { WQP11_SESSION_CALL(Method(s->own)) }

HRESULT CP11Coll::InitPIN(CK_SESSION_HANDLE session, CK_UTF8CHAR_PTR pin, CK_ULONG pinLen) {
  WQP11_SESSION_CALL(InitPIN(s->own, pin, pinLen))
}
HRESULT CP11Coll::SetPIN(CK_SESSION_HANDLE session, CK_UTF8CHAR_PTR oldPin, CK_ULONG oldLen, CK_UTF8CHAR_PTR newPin,
                         CK_ULONG newLen) {
  WQP11_SESSION_CALL(SetPIN(s->own, oldPin, oldLen, newPin, newLen))
}

// The entry goes only after the library has closed the session, so after a failure the handle can
// be tried again. Erasing it from the map doesn't free it, which is why s is still valid for the
// delete.
HRESULT CP11Coll::CloseSession(CK_SESSION_HANDLE session) {
  P11SessionEntry* s = nullptr;
  HRESULT hr = SessionOf(session, &s);
  if (FAILED(hr)) {
    return hr;
  }
  hr = s->library->wrapper->CloseSession(s->own);
  if (FAILED(hr)) {
    return hr;
  }
  m_sessions.erase(session);
  delete s;
  return S_OK;
}

HRESULT CP11Coll::GetSessionInfo(CK_SESSION_HANDLE session, CK_SESSION_INFO_PTR info) {
  P11SessionEntry* s = nullptr;
  HRESULT hr = SessionOf(session, &s);
  if (FAILED(hr)) {
    return hr;
  }
  hr = s->library->wrapper->GetSessionInfo(s->own, info);
  if (FAILED(hr)) {
    return hr;
  }
  if (info != nullptr) {
    // The library filled in its own slot id. If that was 0 and the slot is known here as 5, the
    // caller has to see 5, the number the other methods accept.
    info->slotID = s->slot->handle;
  }
  return S_OK;
}

WQP11_OUT(GetOperationState)

HRESULT CP11Coll::SetOperationState(CK_SESSION_HANDLE session, CK_BYTE_PTR state, CK_ULONG stateLen,
                                    CK_OBJECT_HANDLE encryptionKey, CK_OBJECT_HANDLE authenticationKey) {
  P11SessionEntry* s = nullptr;
  HRESULT hr = SessionOf(session, &s);
  // Each lookup runs only if the one before succeeded, so the first failure is the code returned
  // and the library isn't called.
  CK_OBJECT_HANDLE first = 0;
  CK_OBJECT_HANDLE second = 0;
  if (SUCCEEDED(hr)) {
    hr = ObjectOf(s, encryptionKey, E_CKR_OBJECT_HANDLE_INVALID, &first);
  }
  if (SUCCEEDED(hr)) {
    hr = ObjectOf(s, authenticationKey, E_CKR_OBJECT_HANDLE_INVALID, &second);
  }
  if (FAILED(hr)) {
    return hr;
  }
  return Ok(s->library->wrapper->SetOperationState(s->own, state, stateLen, first, second));
}

HRESULT CP11Coll::Login(CK_SESSION_HANDLE session, CK_USER_TYPE user, CK_UTF8CHAR_PTR pin, CK_ULONG pinLen) {
  WQP11_SESSION_CALL(Login(s->own, user, pin, pinLen))
}
HRESULT CP11Coll::Login2(CK_SESSION_HANDLE session, CK_USER_TYPE user, CK_UTF8CHAR_PTR pin, CK_ULONG pinLen) {
  return Login(session, user, pin, pinLen);
}
WQP11_ALONE(Logout)
HRESULT CP11Coll::Logout2(CK_SESSION_HANDLE session) { return Logout(session); }

HRESULT CP11Coll::CreateObject(CK_SESSION_HANDLE session, CK_ATTRIBUTE_PTR templ, CK_ULONG count,
                               CK_OBJECT_HANDLE_PTR object) {
  P11SessionEntry* s = nullptr;
  HRESULT hr = SessionOf(session, &s);
  if (FAILED(hr)) {
    return hr;
  }
  // Checked before the library is called, so that no object is made whose handle couldn't be
  // returned. The other creating methods follow the same order.
  if (object == nullptr) {
    return E_INVALIDARG;
  }
  CK_OBJECT_HANDLE made = 0;
  hr = s->library->wrapper->CreateObject(s->own, templ, count, &made);
  if (FAILED(hr)) {
    return hr;
  }
  const CK_ULONG handle = NewHandle();
  if (FAILED(hr = RegisterObject(s, made, handle))) {
    return hr;
  }
  *object = handle;
  return S_OK;
}

HRESULT CP11Coll::CopyObject(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object, CK_ATTRIBUTE_PTR templ,
                             CK_ULONG count, CK_OBJECT_HANDLE_PTR copy) {
  P11SessionEntry* s = nullptr;
  HRESULT hr = SessionOf(session, &s);
  CK_OBJECT_HANDLE own = 0;
  if (SUCCEEDED(hr)) {
    hr = ObjectOf(s, object, E_CKR_OBJECT_HANDLE_INVALID, &own);
  }
  if (FAILED(hr)) {
    return hr;
  }
  // Tested after both handles, so a call with a bad session or object and a null copy reports the
  // handle error.
  if (copy == nullptr) {
    return E_INVALIDARG;
  }
  CK_OBJECT_HANDLE made = 0;
  hr = s->library->wrapper->CopyObject(s->own, own, templ, count, &made);
  if (FAILED(hr)) {
    return hr;
  }
  const CK_ULONG handle = NewHandle();
  if (FAILED(hr = RegisterObject(s, made, handle))) {
    return hr;
  }
  *copy = handle;
  return S_OK;
}

HRESULT CP11Coll::DestroyObject(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object) {
  P11SessionEntry* s = nullptr;
  HRESULT hr = SessionOf(session, &s);
  CK_OBJECT_HANDLE own = 0;
  if (SUCCEEDED(hr)) {
    hr = ObjectOf(s, object, E_CKR_OBJECT_HANDLE_INVALID, &own);
  }
  if (SUCCEEDED(hr)) {
    hr = s->library->wrapper->DestroyObject(s->own, own);
  }
  if (FAILED(hr)) {
    return hr;
  }
  // ObjectOf has already found this handle, so the second search can't miss. The library destroyed
  // the object first; after a failure there, the entry stays.
  auto found = m_objects.find(object);
  delete found->second;
  m_objects.erase(found);
  return S_OK;
}

HRESULT CP11Coll::GetObjectSize(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object, CK_ULONG_PTR size) {
  WQP11_KEY_CALL(object, E_CKR_OBJECT_HANDLE_INVALID, GetObjectSize(s->own, own, size))
}
HRESULT CP11Coll::GetAttributeValue(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object, CK_ATTRIBUTE_PTR templ,
                                    CK_ULONG count) {
  WQP11_KEY_CALL(object, E_CKR_OBJECT_HANDLE_INVALID, GetAttributeValue(s->own, own, templ, count))
}
HRESULT CP11Coll::SetAttributeValue(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object, CK_ATTRIBUTE_PTR templ,
                                    CK_ULONG count) {
  WQP11_KEY_CALL(object, E_CKR_OBJECT_HANDLE_INVALID, SetAttributeValue(s->own, own, templ, count))
}
HRESULT CP11Coll::FindObjectsInit(CK_SESSION_HANDLE session, CK_ATTRIBUTE_PTR templ, CK_ULONG count) {
  WQP11_SESSION_CALL(FindObjectsInit(s->own, templ, count))
}

// The library writes its own handles into the caller's array, and the loop then replaces them in
// place with global ones. If it returns 7 and 9, 7 is already known as 12 and the counter stands
// at 20, the caller gets 12 and 21.
HRESULT CP11Coll::FindObjects(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE_PTR objects, CK_ULONG maxCount,
                              CK_ULONG_PTR count) {
  P11SessionEntry* s = nullptr;
  HRESULT hr = SessionOf(session, &s);
  if (FAILED(hr)) {
    return hr;
  }
  hr = s->library->wrapper->FindObjects(s->own, objects, maxCount, count);
  if (FAILED(hr)) {
    return hr;
  }
  if (objects == nullptr || count == nullptr) {
    return S_OK;
  }
  // Bounded by maxCount as well, so a count larger than the caller's array can't lead past its
  // end.
  for (CK_ULONG i = 0; i < *count && i < maxCount; ++i) {
    CK_ULONG handle = 0;
    // Searches by library and own number, since the map is keyed by the global one. An object
    // found by two searches, or created here and then found, keeps a single handle.
    for (const auto& entry : m_objects) {
      if (entry.second->library == s->library && entry.second->own == objects[i]) {
        handle = entry.first;
        break;
      }
    }
    if (handle == 0) {
      handle = NewHandle();
      if (FAILED(hr = RegisterObject(s, objects[i], handle))) {
        return hr;
      }
    }
    objects[i] = handle;
  }
  return S_OK;
}

WQP11_ALONE(FindObjectsFinal)
WQP11_INIT(EncryptInit)
WQP11_IN_OUT(Encrypt)
WQP11_IN_OUT(EncryptUpdate)
WQP11_OUT(EncryptFinal)
WQP11_INIT(DecryptInit)
WQP11_IN_OUT(Decrypt)
WQP11_IN_OUT(DecryptUpdate)
WQP11_OUT(DecryptFinal)
HRESULT CP11Coll::DigestInit(CK_SESSION_HANDLE session, CK_MECHANISM_PTR mechanism) {
  // A digest takes no key, so the session is all that has to be translated; WQP11_INIT doesn't
  // fit.
  WQP11_SESSION_CALL(DigestInit(s->own, mechanism))
}
WQP11_IN_OUT(Digest)
WQP11_IN(DigestUpdate)
HRESULT CP11Coll::DigestKey(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE key) {
  WQP11_KEY_CALL(key, E_CKR_OBJECT_HANDLE_INVALID, DigestKey(s->own, own))
}
WQP11_OUT(DigestFinal)
WQP11_INIT(SignInit)
WQP11_IN_OUT(Sign)
WQP11_IN(SignUpdate)
WQP11_OUT(SignFinal)
WQP11_INIT(VerifyInit)
HRESULT CP11Coll::Verify(CK_SESSION_HANDLE session, CK_BYTE_PTR data, CK_ULONG dataLen, CK_BYTE_PTR signature,
                         CK_ULONG signatureLen) {
  // The signature length is passed by value because the signature is an input here, so the shape
  // of WQP11_IN_OUT doesn't fit.
  WQP11_SESSION_CALL(Verify(s->own, data, dataLen, signature, signatureLen))
}
WQP11_IN(VerifyUpdate)
WQP11_IN(VerifyFinal)

HRESULT CP11Coll::WrapKey(CK_SESSION_HANDLE session, CK_MECHANISM_PTR mechanism, CK_OBJECT_HANDLE wrappingKey,
                          CK_OBJECT_HANDLE key, CK_BYTE_PTR wrapped, CK_ULONG_PTR wrappedLen) {
  P11SessionEntry* s = nullptr;
  HRESULT hr = SessionOf(session, &s);
  CK_OBJECT_HANDLE first = 0;
  CK_OBJECT_HANDLE second = 0;
  if (SUCCEEDED(hr)) {
    // The two keys fail with different codes, which lets a caller tell which handle was unknown.
    // Both must belong to the library of the session, because one library can't wrap a key held by
    // another.
    hr = ObjectOf(s, wrappingKey, E_CKR_WRAPPING_KEY_HANDLE_INVALID, &first);
  }
  if (SUCCEEDED(hr)) {
    hr = ObjectOf(s, key, E_CKR_OBJECT_HANDLE_INVALID, &second);
  }
  if (FAILED(hr)) {
    return hr;
  }
  return Ok(s->library->wrapper->WrapKey(s->own, mechanism, first, second, wrapped, wrappedLen));
}

// The calls that make one new object from a session and, for two of them, a
// key of that session's library.
HRESULT CP11Coll::UnwrapKey(CK_SESSION_HANDLE session, CK_MECHANISM_PTR mechanism, CK_OBJECT_HANDLE unwrappingKey,
                            CK_BYTE_PTR wrapped, CK_ULONG wrappedLen, CK_ATTRIBUTE_PTR templ, CK_ULONG count,
                            CK_OBJECT_HANDLE_PTR key) {
  P11SessionEntry* s = nullptr;
  HRESULT hr = SessionOf(session, &s);
  CK_OBJECT_HANDLE own = 0;
  if (SUCCEEDED(hr)) {
    hr = ObjectOf(s, unwrappingKey, E_CKR_WRAPPING_KEY_HANDLE_INVALID, &own);
  }
  if (FAILED(hr)) {
    return hr;
  }
  if (key == nullptr) {
    return E_INVALIDARG;
  }
  CK_OBJECT_HANDLE made = 0;
  hr = s->library->wrapper->UnwrapKey(s->own, mechanism, own, wrapped, wrappedLen, templ, count, &made);
  if (FAILED(hr)) {
    return hr;
  }
  // The library's number in made is stored in the entry and not shown to the caller, who receives
  // the global handle and can use it at once in any session of the same library.
  const CK_ULONG handle = NewHandle();
  if (FAILED(hr = RegisterObject(s, made, handle))) {
    return hr;
  }
  *key = handle;
  return S_OK;
}

HRESULT CP11Coll::GenerateKey(CK_SESSION_HANDLE session, CK_MECHANISM_PTR mechanism, CK_ATTRIBUTE_PTR templ,
                              CK_ULONG count, CK_OBJECT_HANDLE_PTR key) {
  P11SessionEntry* s = nullptr;
  HRESULT hr = SessionOf(session, &s);
  if (FAILED(hr)) {
    return hr;
  }
  if (key == nullptr) {
    return E_INVALIDARG;
  }
  CK_OBJECT_HANDLE made = 0;
  hr = s->library->wrapper->GenerateKey(s->own, mechanism, templ, count, &made);
  if (FAILED(hr)) {
    return hr;
  }
  const CK_ULONG handle = NewHandle();
  if (FAILED(hr = RegisterObject(s, made, handle))) {
    return hr;
  }
  *key = handle;
  return S_OK;
}

HRESULT CP11Coll::GenerateKeyPair(CK_SESSION_HANDLE session, CK_MECHANISM_PTR mechanism,
                                  CK_ATTRIBUTE_PTR publicTemplate, CK_ULONG publicCount,
                                  CK_ATTRIBUTE_PTR privateTemplate, CK_ULONG privateCount,
                                  CK_OBJECT_HANDLE_PTR publicKey, CK_OBJECT_HANDLE_PTR privateKey) {
  P11SessionEntry* s = nullptr;
  HRESULT hr = SessionOf(session, &s);
  if (FAILED(hr)) {
    return hr;
  }
  // Both outputs are required before anything is generated, so a pair is never made with one half
  // unreported.
  if (publicKey == nullptr || privateKey == nullptr) {
    return E_INVALIDARG;
  }
  CK_OBJECT_HANDLE madePublic = 0;
  CK_OBJECT_HANDLE madePrivate = 0;
  hr = s->library->wrapper->GenerateKeyPair(s->own, mechanism, publicTemplate, publicCount, privateTemplate,
                                            privateCount, &madePublic, &madePrivate);
  if (FAILED(hr)) {
    return hr;
  }
  CK_ULONG first = 0;
  {
    WQLockGuard guard(*static_cast<CLockerCriticalSection*>(this));
    // Takes two neighbouring numbers in one step, so no other thread can get the one between. With
    // the counter at 20, the public key gets 21, the private key 22, and the next handle is 23.
    first = static_cast<CK_ULONG>(g_handleCounter.fetch_add(2) + 1);
  }
  if (FAILED(hr = RegisterObject(s, madePublic, first)) || FAILED(hr = RegisterObject(s, madePrivate, first + 1))) {
    return hr;
  }
  *publicKey = first;
  *privateKey = first + 1;
  return S_OK;
}

WQP11_IN(SeedRandom)
HRESULT CP11Coll::GenerateRandom(CK_SESSION_HANDLE session, CK_BYTE_PTR out, CK_ULONG length) {
  // The length is a plain input, unlike the in-and-out length of WQP11_OUT, so this method is
  // written by hand.
  WQP11_SESSION_CALL(GenerateRandom(s->own, out, length))
}
WQP11_ALONE(CancelFunction)
WQP11_IN_OUT(DigestEncryptUpdate)
WQP11_IN_OUT(DecryptDigestUpdate)
WQP11_IN_OUT(DecryptVerifyUpdate)

HRESULT CP11Coll::DeriveKey(CK_SESSION_HANDLE session, CK_MECHANISM_PTR mechanism, CK_OBJECT_HANDLE baseKey,
                            CK_ATTRIBUTE_PTR templ, CK_ULONG count, CK_OBJECT_HANDLE_PTR key) {
  P11SessionEntry* s = nullptr;
  HRESULT hr = SessionOf(session, &s);
  CK_OBJECT_HANDLE own = 0;
  if (SUCCEEDED(hr)) {
    hr = ObjectOf(s, baseKey, E_CKR_WRAPPING_KEY_HANDLE_INVALID, &own);
  }
  if (FAILED(hr)) {
    return hr;
  }
  if (key == nullptr) {
    return E_INVALIDARG;
  }
  CK_OBJECT_HANDLE made = 0;
  hr = s->library->wrapper->DeriveKey(s->own, mechanism, own, templ, count, &made);
  if (FAILED(hr)) {
    return hr;
  }
  // The derived key gets an entry of its own and doesn't depend on the entry of the base key,
  // which may be destroyed without touching it.
  const CK_ULONG handle = NewHandle();
  if (FAILED(hr = RegisterObject(s, made, handle))) {
    return hr;
  }
  *key = handle;
  return S_OK;
}

WQP11_ALONE(GetFunctionStatus)
WQP11_IN_OUT(SignEncryptUpdate)
WQP11_INIT(SignRecoverInit)
WQP11_IN_OUT(SignRecover)
WQP11_INIT(VerifyRecoverInit)
WQP11_IN_OUT(VerifyRecover)

// --- factories -------------------------------------------------------------------------------

HRESULT WQP11_CreateCollection(iP11Collection** out) {
  if (out == nullptr) {
    return E_INVALIDARG;
  }
  return CP11Coll::CreateInstance(IID_iP11Collection, reinterpret_cast<void**>(out));
}

namespace {
// Holds one reference from WQP11_CreateSharedCollection until WQP11_ReleaseSharedCollection; null
// means that there is no shared collection.
iP11Collection* g_shared = nullptr;
}

HRESULT WQP11_CreateSharedCollection() {
  WQRTC_CHECK(g_shared == nullptr);
  iP11Collection* made = nullptr;
  // The new collection is made before the old one is released, so a failure leaves the existing
  // one in place.
  const HRESULT hr = WQP11_CreateCollection(&made);
  if (FAILED(hr)) {
    return hr;
  }
  if (g_shared != nullptr) {
    g_shared->Release();
  }
  g_shared = made;
  return S_OK;
}

HRESULT WQP11_GetSharedCollection(iP11Collection** out) {
  if (out == nullptr) {
    return E_INVALIDARG;
  }
  if (g_shared == nullptr) {
    return E_NOT_INITIALIZED;
  }
  // QueryInterface adds the caller's reference, which keeps the object alive if the shared one is
  // released in the meantime.
  return Ok(g_shared->QueryInterface(IID_iP11Collection, reinterpret_cast<void**>(out)));
}

void WQP11_ReleaseSharedCollection() {
  if (g_shared != nullptr) {
    iP11Collection* held = g_shared;
    // Cleared before the release, so that code reached from the destructor finds no shared
    // collection instead of one that is being destroyed.
    g_shared = nullptr;
    held->Release();
  }
}
