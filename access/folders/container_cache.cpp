// The access-file cache embedded in a container's compound file, reached
// through the storage services the container layer installs.
#include "access/wqacccache.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <cwctype>
#include <string>
#include <vector>

#include "access/wqaccfile.h"
#include "access/wqaccfolders.h"
#include "access/wqctl.h"
#include "access/wqwrap.h"
#include "cryptocore/wqcc.h"
#include "foundation/wqbytes.h"
#include "foundation/wqcom.h"
#include "foundation/wqconv.h"
#include "foundation/wqfile.h"
#include "foundation/wqguid.h"
#include "foundation/wqresult.h"
#include "foundation/wqstring.h"

namespace {

// Keeps access files inside a container's compound file, in one sub-storage named g_cacheName,
// with one stream per file. An entry is written by WQACC_WriteContainerCacheStream and found again
// because its stream name is computed from the file name. Loading runs the other way: open the
// storage, open the stream, read it whole, check its layout, then hand the data bytes to a new
// access file. A rebuild walks a tree of wrappings with Fill into a storage under a second name
// and swaps it in at the end. Cache work needs WQACC_SetStorageServices to have been called first;
// without it the public calls that return a result mostly give E_NOTIMPL.
constexpr const wchar_t* kCacheDigits = L"21E2A62D4315AF4084A81F036AE";
constexpr uint32_t kModeRead = 0;
constexpr uint32_t kModeReadWrite = 2;
constexpr uint32_t kSha1 = 2;  // crypto-core hash id
constexpr uint32_t kFlagUnmarked = 0x01;
constexpr uint32_t kFlagPersonal = 0x02;
constexpr uint32_t kFlagMandatory = 0x04;
constexpr size_t kMaxPrefix = 4;

// Null until services are installed. It is set only after g_servicesCopy is filled, so a reader
// that sees the pointer on the first install sees a complete table.
std::atomic<const WQACCStorageServices*> g_services{nullptr};
WQACCStorageServices g_servicesCopy;
// The prefix and the digits: at most 31 characters, the most a standard
// compound-file name holds.
wchar_t g_cacheName[kMaxPrefix + 28] = L"21E2A62D4315AF4084A81F036AE";

const WQACCStorageServices* Services() { return g_services.load(); }

// One reference to a storage or stream, given back on scope exit.
class Held {
 public:
  // The object goes back through the installed services, so these must stay installed for as long
  // as a Held has something in it.
  Held() = default;
  ~Held() { Reset(); }
  Held(const Held&) = delete;
  Held& operator=(const Held&) = delete;
  // Gives up what is held before handing out the slot, so one Held can serve an open and then a
  // create without leaking the first reference.
  void** Put() {
    Reset();
    return &object_;
  }
  void* Get() const { return object_; }
  void Reset() {
    if (object_ != nullptr) {
      Services()->release(object_);
      object_ = nullptr;
    }
  }

 private:
  void* object_ = nullptr;
};

// A name that differs from the cache's in its last character: where a
// rebuild is made (~) and where the old cache waits until it is done (!).
std::wstring SiblingName(wchar_t last) {
  // The last character is replaced, not appended, because a full prefix already uses all 31
  // characters. Without a prefix, the name ending in 36AE gives one ending in 36A~. The name
  // always holds at least the digits, so back() has a character to replace.
  std::wstring name = g_cacheName;
  name.back() = last;
  return name;
}

// Lowest byte first, whatever the machine's own order: 0x01020304 is appended as 04 03 02 01.
void PutU32LE(std::vector<uint8_t>* out, uint32_t v) {
  for (int i = 0; i < 4; ++i) {
    out->push_back(static_cast<uint8_t>(v >> (8 * i)));
  }
}

// Reads until the stream reports no more bytes, since one read may return fewer than asked. A
// stream shorter than size still succeeds here, with bytes cut to what came; ParseEntry then
// refuses it on the length.
HRESULT ReadAll(void* stream, uint64_t size, std::vector<uint8_t>* bytes) {
  // The limit also keeps each remaining length within the 32-bit count that read takes.
  if (size > 0xFFFFFFFFull) {
    return E_INVALID_DATA;
  }
  try {
    bytes->assign(static_cast<size_t>(size), 0);
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  }
  size_t got = 0;
  for (;;) {
    uint8_t spare = 0;
    // With the buffer full, one spare byte is asked for, so that a stream going on past its
    // recorded size is noticed instead of being cut off silently.
    const bool full = got == bytes->size();
    uint32_t done = 0;
    const HRESULT hr = full ? Services()->read(stream, &spare, 1, &done)
                            : Services()->read(stream, bytes->data() + got, static_cast<uint32_t>(bytes->size() - got),
                                               &done);
    if (FAILED(hr)) {
      return hr;
    }
    if (done == 0) {
      break;
    }
    if (full) {
      return E_INVALID_DATA;  // more than its recorded size
    }
    got += done;
  }
  bytes->resize(got);
  return S_OK;
}

// Checks the layout and hands out the name and the data bytes.
HRESULT ParseEntry(const std::vector<uint8_t>& bytes, uint64_t size, WQBstr* name, const uint8_t** data,
                   uint32_t* dataLength) {
  // An entry is a 32-bit count of UTF-16 units, the units, a zero unit, a 32-bit data length and
  // the data, with nothing after it. A two-unit name with 3 data bytes takes 4 + 4 + 2 + 4 + 3 =
  // 17 bytes. On success *data points into bytes, so the vector must outlive its use.
  WQByteReader reader(bytes.data(), bytes.size());
  uint32_t units = 0;
  const uint8_t* text = nullptr;
  uint16_t terminator = 1;
  uint32_t length = 0;
  // The order of the tests matters: reading the count proves that there are at least 4 bytes, so
  // the subtraction after it can't wrap, and the bound on units comes before it is doubled. An
  // empty name or empty data is refused, as is a data length that doesn't reach the end exactly.
  if (bytes.size() != size || !reader.ReadU32LE(&units) || units == 0 || units > (bytes.size() - 4) / 2 ||
      !reader.ReadBytes(static_cast<size_t>(units) * 2, &text) || !reader.ReadU16LE(&terminator) ||
      terminator != 0 || !reader.ReadU32LE(&length) || length == 0 || reader.Remaining() != length ||
      !reader.ReadBytes(length, data)) {
    return E_INVALID_DATA;
  }
  *dataLength = length;
  if (name != nullptr) {
    std::vector<uint16_t> utf16(units);
    for (uint32_t i = 0; i < units; ++i) {
      // Put together from single bytes because the text is little-endian and may not be aligned
      // for 16-bit access.
      utf16[i] = static_cast<uint16_t>(text[2 * i] | (text[2 * i + 1] << 8));
    }
    wchar_t* wide = nullptr;
    uint32_t chars = 0;
    HRESULT hr = WQSTR_Utf16NToWideEx(utf16.data(), units, WQCONV_REFUSE_NUL, &wide, &chars);
    if (FAILED(hr)) {
      return E_INVALID_DATA;
    }
    *name = WQBSTR_AllocLen(wide, chars);
    free(wide);
    if (*name == nullptr) {
      return E_OUTOFMEMORY;
    }
  }
  return S_OK;
}

// When only the size query fails, *stream is already set; the callers pass a Held, which gives it
// back.
HRESULT OpenEntry(void* cache, const wchar_t* name, uint32_t mode, void** stream, uint64_t* size) {
  WQBstr streamName = nullptr;
  HRESULT hr = WQACC_GetContainerCacheStreamName(name, &streamName);
  if (SUCCEEDED(hr)) {
    hr = Services()->openStream(cache, streamName, mode, stream);
    WQBSTR_Free(streamName);
  }
  if (SUCCEEDED(hr)) {
    hr = Services()->streamSize(*stream, size);
  }
  return hr;
}

// The null passed for the name skips converting the stored name; its layout is still checked.
HRESULT ReadEntryBytes(void* cache, const wchar_t* name, WQBstr* data) {
  Held stream;
  uint64_t size = 0;
  HRESULT hr = OpenEntry(cache, name, kModeRead, stream.Put(), &size);
  return SUCCEEDED(hr) ? WQACC_ReadContainerCacheStream(stream.Get(), size, nullptr, data) : hr;
}

// Gives a null pointer when the wrapping is of another kind, has nothing attached or holds
// something other than an access file. Fill passes over such items.
WQComPtr<iAccessFile> AttachedFile(iCtlWrapping* wrapping) {
  WQComPtr<iAccessFile> file;
  WQComPtr<iCtlObject> object;
  if (SUCCEEDED(wrapping->QueryInterface(IID_iCtlObject, object.PutVoid()))) {
    WQComPtr<IUnknown> attached(object->GetAttached(WQACC_ATTACHED_ACCESS_FILE));
    if (attached) {
      attached->QueryInterface(iAccessFile::kIid, file.PutVoid());
    }
  }
  return file;
}

// Shared by all levels of one Fill run. Both storages are borrowed from the Held objects in
// WQACC_BuildContainerCache. The ids are idCount blocks of 16 bytes in a row, or null for none.
// The visited names span the whole tree, not one level.
struct FillState {
  uint32_t flags;
  const uint8_t* ids;
  uint32_t idCount;
  void* cache;     // the cache being built
  void* oldCache;  // the cache it replaces, or none
  std::vector<std::wstring> visited;
};

bool InIdList(const FillState& state, const uint8_t* id) {
  // Entry i starts at byte 16 * i, so the third id is compared at offset 32. A null list matches
  // nothing.
  for (uint32_t i = 0; state.ids != nullptr && i < state.idCount; ++i) {
    if (memcmp(state.ids + 16 * i, id, 16) == 0) {
      return true;
    }
  }
  return false;
}

// The bytes of an attached file: from its path, or, for a file that came
// from the old cache, from that cache (its own encoding when it is gone).
HRESULT FileBytes(iAccessFile* file, const wchar_t* name, FillState* state, WQBstr* bytes) {
  // The source decides the route: an origin in the container cache reads the old cache, a bare
  // name in the folder origin is exported, and the rest is read from its path. So "a.bin" from a
  // folder origin is exported, while "/x/a.bin" is read from disk.
  WQBstr path = nullptr;
  uint32_t origin = 0;
  HRESULT hr = file->GetSource(&path, &origin);
  if (FAILED(hr)) {
    return hr;
  }
  // A file of a web store carries its bare name as its source, no local
  // path: its own encoding, never a file of that name here.
  if (origin == eWQAFOrigin_AccessFileFolder && path != nullptr && wcschr(path, L'/') == nullptr) {
    WQBSTR_Free(path);
    return file->ExportToBuffer(bytes);
  }
  if (origin == eWQAFOrigin_ContainerCache) {
    WQBSTR_Free(path);
    // A failed read leaves no bytes behind, so the export below can fill the same variable.
    if (state->oldCache != nullptr && SUCCEEDED(ReadEntryBytes(state->oldCache, name, bytes))) {
      return S_OK;
    }
    return file->ExportToBuffer(bytes);
  }
  hr = path != nullptr ? WQFILE_ReadBlob(path, bytes) : E_FILE_NOT_FOUND;
  WQBSTR_Free(path);
  // A read that succeeds without giving bytes counts as invalid data, since the writer needs a
  // real buffer.
  if (SUCCEEDED(hr) && *bytes == nullptr) {
    hr = E_INVALID_DATA;
  }
  return hr;
}

// Walks one list of wrappings and goes into the wrappings of each attached file before deciding on
// that file itself, so inner files are written before outer ones. The first error ends the whole
// walk, and the caller then throws the half-built cache away. *found speaks for this list only:
// true when one of the wanted ids is here as a wrapping that isn't indirect.
HRESULT Fill(iCtlWrappings* wrappings, bool nested, FillState* state, bool* found) {
  *found = false;
  for (uint32_t i = 0; state->ids != nullptr && i < state->idCount; ++i) {
    WQComPtr<iCtlWrapping> named;
    const HRESULT hr = wrappings->FindById(state->ids + 16 * i, named.Put(), nullptr);
    // An id that isn't in this list is normal; only other failures end the walk.
    if (hr == E_NOTFOUND) {
      continue;
    }
    if (FAILED(hr)) {
      return hr;
    }
    if (named->GetType() != WQACC_TYPE_INDIRECT) {
      *found = true;
      break;
    }
  }
  const uint32_t count = wrappings->GetCount();
  // Positions count from 1, so the last valid one equals count.
  for (uint32_t position = 1; position <= count; ++position) {
    WQComPtr<iCtlWrapping> item;
    HRESULT hr = wrappings->GetItem(position, item.Put());
    if (FAILED(hr)) {
      return hr;
    }
    if (item->GetType() != WQACC_TYPE_INDIRECT) {
      continue;
    }
    WQComPtr<iCtlWrappingInd> indirect;
    WQBstr nameText = nullptr;
    if (FAILED(item->QueryInterface(IID_iCtlWrappingInd, indirect.PutVoid())) ||
        FAILED(indirect->GetAccessFileName(&nameText)) || nameText == nullptr) {
      WQBSTR_Free(nameText);
      continue;
    }
    const std::wstring name = nameText;
    WQBSTR_Free(nameText);
    WQComPtr<iAccessFile> file = AttachedFile(item.Get());
    uint8_t id[16];
    // Without an attached file or an id there is nothing to store, so the item is passed over and
    // the build goes on.
    if (!file || FAILED(item->GetId(id))) {
      continue;
    }
    bool seen = false;
    // Names are compared without case, as the stream names are: two spellings of one name would
    // land in the same stream.
    for (const std::wstring& v : state->visited) {
      seen = seen || wcscasecmp(v.c_str(), name.c_str()) == 0;
    }
    // Here nested means below a mandatory wrapping, not just any deeper level. Without
    // kFlagMandatory such items are dropped even if their id is in the list. They are not marked
    // as visited, so the same name met outside a mandatory branch is still handled.
    if (seen || (nested && (state->flags & kFlagMandatory) == 0)) {
      continue;
    }
    // Marked before the descent, so files that refer to each other, or one that refers to itself,
    // can't recurse without end.
    state->visited.push_back(name);
    // Once set, it holds for everything further down the branch.
    const bool below = nested || (item->GetFlags() & WQACC_FLAG_MANDATORY) != 0;
    WQComPtr<iCtlWrappings> inner;
    bool foundBelow = false;
    hr = file->GetWrappings(inner.Put());
    if (SUCCEEDED(hr)) {
      hr = Fill(inner.Get(), below, state, &foundBelow);
    }
    if (FAILED(hr)) {
      return hr;
    }
    WQBstr path = nullptr;
    uint32_t origin = 0;
    uint32_t fileFlag = 0;
    file->GetSource(&path, &origin);
    WQBSTR_Free(path);
    file->GetFileFlag(&fileFlag);
    // One reason is enough. A file from the old cache is kept whatever the flags, because the old
    // cache is destroyed after the swap. A file is also kept when a wanted id sits directly in its
    // own wrappings. With flags 0x01, a file outside mandatory branches with file flag 0 is
    // stored; with a nonzero file flag it needs 0x02 or one of the other reasons.
    const bool store = origin == eWQAFOrigin_ContainerCache || foundBelow ||
                       ((state->flags & kFlagPersonal) != 0 && fileFlag != 0) ||
                       ((state->flags & kFlagMandatory) != 0 && below) ||
                       ((state->flags & kFlagUnmarked) != 0 && !below && fileFlag == 0) || InIdList(*state, id);
    if (!store) {
      continue;
    }
    WQBstr bytes = nullptr;
    hr = FileBytes(file.Get(), name.c_str(), state, &bytes);
    if (SUCCEEDED(hr)) {
      hr = WQACC_WriteContainerCacheStream(bytes, name.c_str(), state->cache);
    }
    WQBSTR_Free(bytes);
    if (FAILED(hr)) {
      return hr;
    }
  }
  return S_OK;
}

}  // namespace

void WQACC_SetStorageServices(const WQACCStorageServices* services) {
  // Null uninstalls the table. Otherwise it is copied, so the caller's own structure may go away
  // after the call.
  if (services == nullptr) {
    g_services.store(nullptr);
    return;
  }
  g_servicesCopy = *services;
  g_services.store(&g_servicesCopy);
}

void WQACC_SetTempNamePrefix(const wchar_t* prefix) {
  // Looks at 5 characters at most, enough to tell that a prefix is too long. A null prefix leaves
  // the digits alone.
  const size_t n = prefix != nullptr ? wcsnlen(prefix, kMaxPrefix + 1) : 0;
  if (n > kMaxPrefix) {
    return;  // the name would not fit a compound-file name
  }
  // The copy brings no terminator; the wcscpy after it adds the 27 digits and the closing zero. A
  // prefix of 2 gives 29 characters. Caches are opened by this name, so one stored under another
  // prefix isn't found after a change.
  wmemcpy(g_cacheName, prefix != nullptr ? prefix : L"", n);
  wcscpy(g_cacheName + n, kCacheDigits);
}

void WQACC_AddRefStorage(void* object) {
  // Without installed services this does nothing, as does its counterpart below.
  if (object != nullptr && Services() != nullptr) {
    Services()->addRef(object);
  }
}

void WQACC_ReleaseStorage(void* object) {
  if (object != nullptr && Services() != nullptr) {
    Services()->release(object);
  }
}

HRESULT WQACC_ReadEngineStream(void* engineStorage, const wchar_t* name, WQBstr* bytes) {
  if (engineStorage == nullptr || name == nullptr || bytes == nullptr) {
    return E_INVALIDARG;
  }
  *bytes = nullptr;
  // Loaded once, so the test and the call use the same pointer. The readEngineStream entry is
  // optional in the table.
  const WQACCStorageServices* services = Services();
  return services != nullptr && services->readEngineStream != nullptr
             ? services->readEngineStream(engineStorage, name, bytes)
             : E_NOTIMPL;
}

const wchar_t* WQACC_GetContainerCacheName() { return g_cacheName; }

// The name is upper-cased, each character is written as 4 bytes, and the SHA-1 of these in
// URL-style base64 is the stream name. "Ab.x" and "AB.X" therefore share one stream. Changing any
// of these steps would make existing entries unreachable.
HRESULT WQACC_GetContainerCacheStreamName(const wchar_t* name, WQBstr* streamName) {
  if (name == nullptr || streamName == nullptr) {
    return E_INVALIDARG;
  }
  *streamName = nullptr;
  const WQCC_HashDesc* sha1 = WQCC_GetHashDescriptor(kSha1);
  // The digest buffer below is fixed at 20 bytes, so a descriptor of another size must not be
  // used.
  if (sha1 == nullptr || sha1->digestSize() != 20) {
    return E_UNEXPECTED;
  }
  std::vector<uint8_t> bytes;
  for (const wchar_t* p = name; *p != L'\0'; ++p) {
    PutU32LE(&bytes, static_cast<uint32_t>(towupper(static_cast<wint_t>(*p))));
  }
  uint8_t digest[20];
  static const uint8_t kNothing = 0;
  // An empty vector may have a null data pointer, so an empty name passes the address of a dummy
  // byte with length 0.
  if (sha1->digest(bytes.empty() ? &kNothing : bytes.data(), static_cast<uint32_t>(bytes.size()), digest) !=
      WQCC_OK) {
    return E_FAIL;
  }
  char text[WQB64_EncodedLength(sizeof(digest)) + 1] = {};
  // 20 bytes become 27 base64 characters, 28 with padding, which fits the 31 of a compound-file
  // name. The URL alphabet has no slash, which such names don't allow.
  const size_t n = WQB64_EncodeUrl(digest, sizeof(digest), text);
  wchar_t wide[sizeof(text)] = {};
  for (size_t i = 0; i < n; ++i) {
    wide[i] = static_cast<wchar_t>(text[i]);
  }
  *streamName = WQBSTR_Alloc(wide);
  return *streamName != nullptr ? S_OK : E_OUTOFMEMORY;
}

// Builds the whole entry in memory before opening a stream, so a bad name or a lack of memory
// leaves the cache as it was. An existing entry of the same name, in any case, is overwritten. The
// data stays the caller's.
HRESULT WQACC_WriteContainerCacheStream(const WQBstr data, const wchar_t* name, void* cacheStorage) {
  if (data == nullptr || name == nullptr || *name == L'\0' || cacheStorage == nullptr) {
    return E_INVALIDARG;
  }
  if (Services() == nullptr) {
    return E_NOTIMPL;
  }
  uint16_t* utf16 = nullptr;
  uint32_t units = 0;
  HRESULT hr = WQSTR_WideToUtf16(name, &utf16, &units);
  if (FAILED(hr)) {
    return hr;
  }
  const uint32_t length = WQBSTR_ByteLen(data);
  std::vector<uint8_t> entry;
  try {
    // The fixed part is 10 bytes: two 32-bit counts and the zero unit. A three-unit name with 5
    // data bytes makes 10 + 6 + 5 = 21.
    entry.reserve(10 + 2 * static_cast<size_t>(units) + length);
    PutU32LE(&entry, units);
    for (uint32_t i = 0; i <= units; ++i) {  // with its zero unit
      entry.push_back(static_cast<uint8_t>(utf16[i]));
      entry.push_back(static_cast<uint8_t>(utf16[i] >> 8));
    }
    PutU32LE(&entry, length);
    entry.insert(entry.end(), reinterpret_cast<const uint8_t*>(data), reinterpret_cast<const uint8_t*>(data) + length);
  } catch (const std::bad_alloc&) {
    hr = E_OUTOFMEMORY;
  }
  free(utf16);
  if (FAILED(hr)) {
    return hr;
  }
  // ParseEntry refuses entries with an empty name or no data, so none are written.
  if (units == 0 || length == 0) {
    return E_INVALIDARG;
  }
  WQBstr streamName = nullptr;
  hr = WQACC_GetContainerCacheStreamName(name, &streamName);
  if (FAILED(hr)) {
    return hr;
  }
  Held stream;
  hr = Services()->openStream(cacheStorage, streamName, kModeReadWrite, stream.Put());
  // Only a stream that isn't there leads to a create; other failures are returned as they are.
  if (hr == STG_E_FILENOTFOUND) {
    hr = Services()->createStream(cacheStorage, streamName, kModeReadWrite, stream.Put());
  }
  WQBSTR_Free(streamName);
  if (SUCCEEDED(hr)) {
    // The size is set before writing so that no old tail remains. If 21 bytes replaced 40 without
    // this, the 19 left over would make ParseEntry refuse the entry.
    hr = Services()->setStreamSize(stream.Get(), entry.size());
  }
  uint32_t done = 0;
  if (SUCCEEDED(hr)) {
    hr = Services()->write(stream.Get(), entry.data(), static_cast<uint32_t>(entry.size()), &done);
  }
  // A write can succeed and still take fewer bytes than given, which would leave a broken entry.
  if (SUCCEEDED(hr) && done != entry.size()) {
    hr = E_WRITE_FAULT;
  }
  return SUCCEEDED(hr) ? S_OK : hr;
}

// Both name and data may be null when not wanted; the layout is checked either way. On success the
// caller owns what it asked for, and once the arguments have passed, a failure leaves both null.
HRESULT WQACC_ReadContainerCacheStream(void* stream, uint64_t size, WQBstr* name, WQBstr* data) {
  if (stream == nullptr) {
    return E_INVALIDARG;
  }
  if (Services() == nullptr) {
    return E_NOTIMPL;
  }
  if (name != nullptr) {
    *name = nullptr;
  }
  if (data != nullptr) {
    *data = nullptr;
  }
  std::vector<uint8_t> bytes;
  HRESULT hr = ReadAll(stream, size, &bytes);
  const uint8_t* at = nullptr;
  uint32_t length = 0;
  if (SUCCEEDED(hr)) {
    hr = ParseEntry(bytes, size, name, &at, &length);
  }
  if (SUCCEEDED(hr) && data != nullptr) {
    *data = WQBSTR_AllocBytes(at, length);
    if (*data == nullptr) {
      hr = E_OUTOFMEMORY;
    }
  }
  // The name may already be allocated when copying the data fails, so it is taken back here.
  if (FAILED(hr) && name != nullptr) {
    WQBSTR_Free(*name);
    *name = nullptr;
  }
  return hr;
}

HRESULT WQACC_DecodeContainerCacheStream(void* stream, uint64_t size, WQBstr* name, iAccessFile** file) {
  if (file == nullptr) {
    return E_INVALIDARG;
  }
  *file = nullptr;
  WQBstr data = nullptr;
  HRESULT hr = WQACC_ReadContainerCacheStream(stream, size, name, &data);
  WQComPtr<iAccessFile> loaded;
  if (SUCCEEDED(hr)) {
    hr = WQACC_CreateAccessFile(loaded.Put());
  }
  if (SUCCEEDED(hr)) {
    // The origin given here is what later makes FileBytes look in the old cache and Fill keep the
    // file in a rebuild.
    hr = loaded->LoadFromMemory(reinterpret_cast<uint8_t*>(data), WQBSTR_ByteLen(data), nullptr,
                                eWQAFOrigin_ContainerCache);
  }
  WQBSTR_Free(data);
  if (FAILED(hr)) {
    if (name != nullptr) {
      WQBSTR_Free(*name);
      *name = nullptr;
    }
    return hr;
  }
  *file = loaded.Detach();
  return S_OK;
}

HRESULT WQACC_LoadFromContainerCache(void* containerStorage, const wchar_t* name, iAccessFile** file) {
  if (containerStorage == nullptr || name == nullptr || file == nullptr) {
    return E_INVALIDARG;
  }
  *file = nullptr;
  if (Services() == nullptr) {
    return E_NOTIMPL;
  }
  // Destroyed in reverse order, so the stream is given back before the storage it lies in.
  Held cache, stream;
  uint64_t size = 0;
  HRESULT hr = Services()->openStorage(containerStorage, g_cacheName, kModeRead, cache.Put());
  if (SUCCEEDED(hr)) {
    hr = OpenEntry(cache.Get(), name, kModeRead, stream.Put(), &size);
  }
  if (FAILED(hr)) {
    return hr;
  }
  hr = WQACC_DecodeContainerCacheStream(stream.Get(), size, nullptr, file);
  // Traced only for an entry that was found but couldn't be loaded; a name that isn't cached
  // returns its error without a trace.
  if (FAILED(hr)) {
    WQACC_TraceLoadFailure(name);
  }
  return hr;
}

// Hands out the stored data without making an access file of it. The entry's layout is checked,
// but not what the data holds.
HRESULT WQACC_ReadContainerCacheBytes(void* containerStorage, const wchar_t* name, WQBstr* data) {
  if (containerStorage == nullptr || name == nullptr || data == nullptr) {
    return E_INVALIDARG;
  }
  *data = nullptr;
  if (Services() == nullptr) {
    return E_NOTIMPL;
  }
  Held cache;
  HRESULT hr = Services()->openStorage(containerStorage, g_cacheName, kModeRead, cache.Put());
  return SUCCEEDED(hr) ? ReadEntryBytes(cache.Get(), name, data) : hr;
}

// On success the caller owns the arrays it asked for and what is in them: free each name, release
// each file, then free the arrays. A container without a cache gives S_OK and a count of 0.
HRESULT WQACC_ListContainerCache(void* containerStorage, WQBstr** names, iAccessFile*** files, uint32_t* count) {
  if (containerStorage == nullptr || count == nullptr) {
    return E_INVALIDARG;
  }
  *count = 0;
  if (names != nullptr) {
    *names = nullptr;
  }
  if (files != nullptr) {
    *files = nullptr;
  }
  if (Services() == nullptr) {
    return E_NOTIMPL;
  }
  Held cache;
  HRESULT hr = Services()->openStorage(containerStorage, g_cacheName, kModeRead, cache.Put());
  if (hr == STG_E_FILENOTFOUND) {
    return S_OK;
  }
  wchar_t** streams = nullptr;
  uint32_t streamCount = 0;
  if (SUCCEEDED(hr)) {
    hr = Services()->listStreams(cache.Get(), &streams, &streamCount);
  }
  if (FAILED(hr)) {
    return hr;
  }
  // The extra slot keeps the size above zero when the cache is empty and leaves a null after the
  // last element.
  auto* outNames = static_cast<WQBstr*>(calloc(streamCount + 1, sizeof(WQBstr)));
  auto* outFiles = static_cast<iAccessFile**>(calloc(streamCount + 1, sizeof(iAccessFile*)));
  uint32_t gathered = 0;
  hr = outNames != nullptr && outFiles != nullptr ? S_OK : E_OUTOFMEMORY;
  for (uint32_t i = 0; SUCCEEDED(hr) && i < streamCount; ++i) {
    Held stream;
    uint64_t size = 0;
    if (FAILED(Services()->openStream(cache.Get(), streams[i], kModeReadWrite, stream.Put())) ||
        FAILED(Services()->streamSize(stream.Get(), &size)) ||
        FAILED(WQACC_DecodeContainerCacheStream(stream.Get(), size, &outNames[gathered], &outFiles[gathered]))) {
      break;  // what was gathered so far is the answer
    }
    ++gathered;
  }
  for (uint32_t i = 0; i < streamCount; ++i) {
    free(streams[i]);
  }
  free(streams);
  if (FAILED(hr)) {
    // Only the arrays are freed: hr can fail here only when their allocation did, before anything
    // was gathered.
    free(outNames);
    free(outFiles);
    return hr;
  }
  if (names != nullptr) {
    *names = outNames;
  } else {
    // A caller that passes null for one array still gets the other; the unwanted elements are
    // given back here.
    for (uint32_t i = 0; i < gathered; ++i) {
      WQBSTR_Free(outNames[i]);
    }
    free(outNames);
  }
  if (files != nullptr) {
    *files = outFiles;
  } else {
    for (uint32_t i = 0; i < gathered; ++i) {
      outFiles[i]->Release();
    }
    free(outFiles);
  }
  *count = gathered;
  return S_OK;
}

HRESULT WQACC_RemoveContainerCache(void* containerStorage) {
  if (containerStorage != nullptr && Services() != nullptr) {
    // The result is ignored, so removing a cache that isn't there also returns S_OK.
    Services()->destroyElement(containerStorage, g_cacheName);
  }
  return S_OK;
}

HRESULT WQACC_StoreFileInContainerCache(void* containerStorage, const wchar_t* path) {
  if (containerStorage == nullptr || path == nullptr) {
    return E_INVALIDARG;
  }
  if (Services() == nullptr) {
    return E_NOTIMPL;
  }
  Held cache;
  // Opens and never creates: the container must already have a cache.
  HRESULT hr = Services()->openStorage(containerStorage, g_cacheName, kModeReadWrite, cache.Put());
  if (FAILED(hr)) {
    return hr;
  }
  WQBstr bytes = nullptr;
  hr = WQFILE_ReadBlob(path, &bytes);
  if (SUCCEEDED(hr) && bytes == nullptr) {
    hr = E_INVALID_DATA;
  }
  if (SUCCEEDED(hr)) {
    // The entry is named by the last part of the path, so "/x/y/a.bin" is stored as "a.bin".
    hr = WQACC_WriteContainerCacheStream(bytes, WQPATH_FindLastComponent(path), cache.Get());
  }
  WQBSTR_Free(bytes);
  return hr;
}

// Fills a new storage beside the current one and swaps names only when it is complete, so an error
// while filling leaves the current cache in place. Files that came from the old cache are read
// from it during the fill. If nothing qualifies, an empty cache still replaces the old one.
HRESULT WQACC_BuildContainerCache(iCtlWrappings* wrappings, uint32_t flags, const uint8_t* ids, uint32_t idCount,
                                  void* containerStorage) {
  if (wrappings == nullptr || containerStorage == nullptr) {
    return E_INVALIDARG;
  }
  const WQACCStorageServices* services = Services();
  if (services == nullptr) {
    return E_NOTIMPL;
  }
  const std::wstring building = SiblingName(L'~');
  const std::wstring previous = SiblingName(L'!');
  // Leftovers of a rebuild that did not finish.
  services->destroyElement(containerStorage, building.c_str());
  Held fresh, old;
  HRESULT hr = services->createStorage(containerStorage, building.c_str(), kModeReadWrite, fresh.Put());
  if (FAILED(hr)) {
    return hr;
  }
  // Having no cache yet is no error; the rebuild then runs without an old one.
  if (FAILED(services->openStorage(containerStorage, g_cacheName, kModeRead, old.Put()))) {
    old.Reset();
  }
  FillState state{flags, ids, idCount, fresh.Get(), old.Get(), {}};
  bool found = false;
  hr = Fill(wrappings, false, &state, &found);
  // Must be noted before the reset, after which Get() gives null. Both storages are given back
  // before the renames, because an element of a compound file can't be renamed while it is open.
  const bool hadCache = old.Get() != nullptr;
  old.Reset();
  fresh.Reset();
  if (FAILED(hr)) {
    services->destroyElement(containerStorage, building.c_str());
    return hr;
  }
  // The old cache steps aside, the new one takes its name, and only then
  // does the old one go.
  services->destroyElement(containerStorage, previous.c_str());
  if (hadCache) {
    hr = services->renameElement(containerStorage, g_cacheName, previous.c_str());
  }
  if (SUCCEEDED(hr)) {
    hr = services->renameElement(containerStorage, building.c_str(), g_cacheName);
    // The old cache is already out of the way at this point, so it gets its name back when the new
    // one can't take it.
    if (FAILED(hr) && hadCache) {
      services->renameElement(containerStorage, previous.c_str(), g_cacheName);
    }
  }
  if (FAILED(hr)) {
    services->destroyElement(containerStorage, building.c_str());
    return hr;
  }
  services->destroyElement(containerStorage, previous.c_str());
  return S_OK;
}
