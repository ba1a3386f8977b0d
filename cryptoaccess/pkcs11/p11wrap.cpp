// The PKCS#11 library wrapper: loading, the call records and the dispatcher.
#include "pkcs11/p11wrap.h"

#include <dlfcn.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "cryptoaccess/wqcaprovider.h"
#include "cryptocore/wqcc.h"
#include "foundation/rtc.h"
#include "foundation/wqconv.h"
#include "foundation/wqdiag.h"
#include "foundation/wqfile.h"
#include "foundation/wqstring.h"

// Carries PKCS#11 calls to a loaded library through heap records, so the public methods do not
// call it directly. Each method gives Run two callbacks: one packs the arguments, first to measure
// and then to fill a P11CallRecord, and one copies results back. SendCall passes the record on and
// OnCall rebuilds the C_* call from its slots, so both sides must agree on call id and slot order.
// Initialize must succeed first, because OnInit loads the library and sets the function list that
// Run and OnCall use.
HRESULT WQP11_ResultFromCkr(CK_RV rv) {
  if (rv == CKR_OK) {
    return S_OK;
  }
  // Only the low 32 bits of the code count, read as signed. A code with the top bit set, as
  // vendor-defined codes have, becomes negative here.
  const auto v = static_cast<int32_t>(static_cast<uint32_t>(rv));
  // The absolute value is taken in unsigned arithmetic, since negating the smallest int32_t as a
  // signed number would overflow. For example 0x80000001 reads as -2147483647 and gives
  // 0x7FFFFFFF.
  const uint32_t magnitude = v >= 0 ? static_cast<uint32_t>(v) : 0u - static_cast<uint32_t>(v);
  // The constant sets the top bit, so the result counts as a failure whatever the code was.
  // CKR_USER_NOT_LOGGED_IN (0x101) becomes 0x80790101 and 0x80000001 becomes 0x8079FFFF. Only 16
  // bits survive, so different large codes can share one result.
  return static_cast<HRESULT>(0x80790000u | (magnitude & 0xFFFFu));
}

// One call: the header, the argument slots (values, or pointers into the
// bytes that follow), then the copied bytes.
struct P11CallRecord {
  // The same id is passed to SendCall beside the record, and OnCall switches on that parameter,
  // not on this copy.
  uint32_t callId;
  // Total bytes of the allocation, header and copied parts together. ReleaseRecord wipes this
  // many, so it must match what was allocated.
  uint32_t size;
  // Starts at 2 in Run: one reference for the calling method and one for OnCall. Whichever side
  // finishes last frees the record.
  int32_t refCount;
  // Ten slots; P11Packer marks the layout as failed when a call needs more. Slots also serve as
  // in/out variables, because OnCall gives the library the address of a slot for lengths, counts
  // and new handles.
  CK_ULONG arg[10];
};

namespace {

// Drops one reference, and the last one wipes and frees the record. The caller must not touch the
// record, or a pointer into it, afterwards.
void ReleaseRecord(P11CallRecord* record) {
  // The acquire-release order makes the other holder's writes to the record visible before the
  // last holder wipes and frees it.
  if (__atomic_sub_fetch(&record->refCount, 1, __ATOMIC_ACQ_REL) == 0) {
    // Records carry PINs, key bytes and decrypted data.
    WQCC_Wipe(record, record->size);
    free(record);
  }
}

// Turns a slot back into the pointer it was stored from. A slot of 0 becomes NULL, which is how
// absent buffers reach the library.
template <class T>
T* As(CK_ULONG value) {
  return reinterpret_cast<T*>(value);
}

// Applies the provider's extension path check to a wide path. The check takes a narrow string, so
// the path is converted to UTF-8 first, and a failed conversion is returned as it is.
HRESULT PathAllowed(const wchar_t* path) {
  char* narrow = nullptr;
  HRESULT hr = WQUTF8_FromWide(path, &narrow);
  if (FAILED(hr)) {
    return hr;
  }
  hr = WQCA_CheckExtensionPath(narrow);
  // The converted copy belongs to this function and is freed whether or not the check passed.
  free(narrow);
  return hr;
}

}  // namespace

// Lays the arguments of one call out: run once without a record to measure,
// then again over the allocated record to fill it.
class P11Packer {
 public:
  // A null record selects the measuring pass: offsets and slots advance as usual, but nothing is
  // copied or stored.
  explicit P11Packer(P11CallRecord* record) : record_(record) {}

  // True once a part or the total passes 32 bits or the slots run out. Run reads it before
  // allocating, because the record keeps its size in a uint32_t.
  bool Failed() const { return failed_ || offset_ > UINT32_MAX; }
  size_t Size() const { return offset_; }

  // Stores a plain number in the next slot. Slots are handed out in call order, so the order of
  // packer calls in a method is the argument order that OnCall reads.
  void Value(CK_ULONG value) { Put(value); }
  // Stores the bare address without copying what it points to, so the target must stay valid for
  // as long as the library may use it.
  void Pointer(const void* pointer) { Put(reinterpret_cast<CK_ULONG>(pointer)); }

  // A copy of length bytes and zeros zero bytes after them; NULL stays NULL.
  void* In(const void* source, CK_ULONG length, size_t zeros = 0) {
    // A null source still uses up a slot, so that later arguments keep their slot numbers.
    if (source == nullptr) {
      Put(0);
      return nullptr;
    }
    uint8_t* at = Take(length, zeros);
    // Take returns NULL while measuring, so the bytes are copied in the filling pass only. The
    // zeros after them are not written here; they come from Run's calloc.
    if (at != nullptr && length != 0) {
      memcpy(at, source, length);
    }
    Put(reinterpret_cast<CK_ULONG>(at));
    return at;
  }

  // Room of length bytes for an output, or NULL when the caller passes no
  // buffer.
  void* Room(const void* callerBuffer, CK_ULONG length) {
    // In PKCS#11 a NULL output buffer asks for the needed length only. The slot must therefore
    // stay 0 and not point to an empty area of the record.
    if (callerBuffer == nullptr) {
      Put(0);
      return nullptr;
    }
    // Nothing is copied in: the library writes here, and the method's second callback moves the
    // result to the caller.
    uint8_t* at = Take(length, 0);
    Put(reinterpret_cast<CK_ULONG>(at));
    return at;
  }

  void Mechanism(const CK_MECHANISM* mechanism) {
    // A missing mechanism is reported by the check, yet the call still goes on with 0 in the slot,
    // so the library decides how to answer.
    WQRTC_CHECK(mechanism != nullptr);
    if (mechanism == nullptr) {
      Put(0);
      return;
    }
    // Space for the structure is reserved before its parameter, and both passes must reserve in
    // this same order or the measured size would not match the filled record.
    auto* copy = reinterpret_cast<CK_MECHANISM*>(Take(sizeof(CK_MECHANISM), 0));
    void* parameter = nullptr;
    if (mechanism->pParameter != nullptr) {
      // Reserved in the measuring pass too, although the returned pointer is NULL there; the
      // offset still has to grow by the parameter's length.
      parameter = Take(mechanism->ulParameterLen, 0);
      if (parameter != nullptr) {
        memcpy(parameter, mechanism->pParameter, mechanism->ulParameterLen);
      }
    }
    if (copy != nullptr) {
      *copy = *mechanism;
      // The plain structure copy brought the caller's address along, so it is replaced by that of
      // the copy inside the record.
      copy->pParameter = parameter;
    }
    Put(reinterpret_cast<CK_ULONG>(copy));
  }

  // The entries and, for each entry with a value, a copy of it (or room for
  // it when copyValues is false).
  void Template(const CK_ATTRIBUTE* entries, CK_ULONG count, bool copyValues) {
    // With no template the slot holds 0 and the count is ignored here; the method stores the count
    // in a slot of its own.
    if (entries == nullptr) {
      Put(0);
      return;
    }
    // Keeps the multiplication below and the loop within 32-bit sizes. With entries of 24 bytes
    // the highest accepted count is 178956970.
    if (count > (UINT32_MAX / sizeof(CK_ATTRIBUTE))) {
      failed_ = true;
      Put(0);
      return;
    }
    // The entry array comes first and the values follow it one after another, each starting on an
    // 8-byte boundary.
    auto* copy = reinterpret_cast<CK_ATTRIBUTE*>(Take(count * sizeof(CK_ATTRIBUTE), 0));
    for (CK_ULONG i = 0; i < count; ++i) {
      void* value = nullptr;
      // A null pValue stays null in the copy. For C_GetAttributeValue that means the caller wants
      // only the length of this attribute.
      if (entries[i].pValue != nullptr) {
        value = Take(entries[i].ulValueLen, 0);
        // With copyValues false the room keeps calloc's zeros, so the library does not see what
        // the caller's output buffers held.
        if (value != nullptr && copyValues) {
          memcpy(value, entries[i].pValue, entries[i].ulValueLen);
        }
      }
      if (copy != nullptr) {
        copy[i] = entries[i];
        // Has to follow the entry copy, which would otherwise put the caller's address back into
        // pValue.
        copy[i].pValue = value;
      }
    }
    Put(reinterpret_cast<CK_ULONG>(copy));
  }

 private:
  void Put(CK_ULONG value) {
    // Guards the fixed slot array. In the measuring pass this makes Run give up before a record
    // exists, so the filling pass does not meet it.
    if (slot_ >= sizeof(P11CallRecord::arg) / sizeof(CK_ULONG)) {
      failed_ = true;
      return;
    }
    if (record_ != nullptr) {
      record_->arg[slot_] = value;
    }
    // Counts in both passes, which is how too many arguments are noticed while only measuring.
    ++slot_;
  }

  // Parts are 8-byte aligned so structures inside the record are too.
  uint8_t* Take(CK_ULONG length, size_t zeros) {
    // Refusing a single huge length first keeps the sum below from wrapping around in a 64-bit
    // size_t.
    if (length > UINT32_MAX) {
      failed_ = true;
      return nullptr;
    }
    // Rounds up to the next multiple of 8. With 8-byte slots the header takes 96 bytes, so a
    // 5-byte PIN with one zero byte lies at 96 to 101, and the next part starts at (102 + 7) & ~7
    // = 104.
    const size_t at = (offset_ + 7u) & ~static_cast<size_t>(7u);
    offset_ = at + length + zeros;
    if (offset_ > UINT32_MAX) {
      failed_ = true;
    }
    // Callers must expect NULL here, since it is the normal answer while measuring as well as
    // after a failure.
    return record_ != nullptr && !failed_ ? reinterpret_cast<uint8_t*>(record_) + at : nullptr;
  }

  // Borrowed: Run allocates the record and releases it.
  P11CallRecord* record_;
  // Starts behind the header, so copied parts never overlap the slots. After the measuring pass
  // this is the size to allocate.
  size_t offset_ = sizeof(P11CallRecord);
  size_t slot_ = 0;
  // Once set it stays set, so one look after the whole layout is enough.
  bool failed_ = false;
};

// --- creation, path, loading ---------------------------------------------------------------

HRESULT CP11Wrap::CreateInstance(iP11Wrapper** out, const wchar_t* path, uint32_t keepAlive) {
  WQRTC_CHECK(out != nullptr);
  // With a null path the function returns before *out is written. Failures after this point leave
  // *out NULL.
  if (out == nullptr || path == nullptr) {
    return E_INVALIDARG;
  }
  *out = nullptr;
  // The path check comes before the load, because loading a shared library already runs its
  // initialization code.
  HRESULT hr = PathAllowed(path);
  if (FAILED(hr)) {
    return hr;
  }
  void* library = nullptr;
  hr = WQLIB_Load(path, &library);
  if (FAILED(hr)) {
    return hr;
  }
  // A trial load: the library is opened only to see whether it exports the PKCS#11 entry point,
  // then closed again. The load that is kept happens later, in OnInit.
  const bool exported = dlsym(library, "C_GetFunctionList") != nullptr;
  dlclose(library);
  if (!exported) {
    return E_FAIL;
  }
  auto* wrapper = new (std::nothrow) CP11Wrap();
  if (wrapper == nullptr) {
    return E_OUTOFMEMORY;
  }
  // This is the reference the caller receives on success. If storing the path fails, the Release
  // below gives it up again.
  wrapper->AddRef();
  // Stores only the path and the keep-alive setting. The caller still has to call Initialize
  // before other methods can reach the library.
  hr = wrapper->SetLibraryPath(path, keepAlive);
  if (FAILED(hr)) {
    wrapper->Release();
    return hr;
  }
  *out = static_cast<iP11Wrapper*>(wrapper);
  return S_OK;
}

// Plain function entry to CreateInstance, with the same rules for out, path and the returned
// reference.
HRESULT WQP11_CreateWrapper(iP11Wrapper** out, const wchar_t* path, uint32_t keepAlive) {
  return CP11Wrap::CreateInstance(out, path, keepAlive);
}

CP11Wrap::~CP11Wrap() {
  // A wrapper dropped without Finalize is finalized here, which closes the keep-alive session,
  // calls C_Finalize and stops the dispatcher. The result cannot be reported from a destructor.
  // The path is freed after that.
  if (m_initialized == 1) {
    (void)Finalize(nullptr);
  }
  free(m_libraryPath);
}

HRESULT CP11Wrap::SetLibraryPath(const wchar_t* path, uint32_t keepAlive) {
  // A null path breaks the check but is accepted below: the call returns S_OK and leaves no path,
  // and Initialize then answers E_UNEXPECTED.
  WQRTC_CHECK(path != nullptr);
  WQRTC_CHECK(m_libraryPath == nullptr);
  // Any nonzero value makes OnCall open an extra session after a successful login, see call 19
  // there.
  m_keepAliveOnLogin = keepAlive;
  free(m_libraryPath);
  m_libraryPath = nullptr;
  if (path == nullptr) {
    return S_OK;
  }
  // The wrapper keeps its own copy, so the caller may free its string at once.
  return WQSTR_Duplicate(path, &m_libraryPath);
}

// Hands out a fresh copy that the caller owns. When no path is stored the result is S_OK with
// *path NULL, so callers must test the pointer as well as the result.
HRESULT CP11Wrap::GetLibraryPath(wchar_t** path) {
  if (path == nullptr) {
    return E_INVALIDARG;
  }
  *path = nullptr;
  if (m_libraryPath == nullptr) {
    return S_OK;
  }
  return WQSTR_Duplicate(m_libraryPath, path);
}

// Loads the library for real and fetches its function table. Each step runs only if the one before
// succeeded, and on failure no library handle is kept.
HRESULT CP11Wrap::OnInit() {
  // The check from CreateInstance is repeated, since what lies at the path can change between
  // creating the wrapper and starting it.
  HRESULT hr = PathAllowed(m_libraryPath);
  void* library = nullptr;
  if (SUCCEEDED(hr)) {
    hr = WQLIB_Load(m_libraryPath, &library);
  }
  if (SUCCEEDED(hr)) {
    // Cleared first so that a nonzero errno after the lookup belongs to the lookup and not to some
    // earlier call. If it is still 0, the plain E_FAIL is used.
    errno = 0;
    auto get = reinterpret_cast<CK_C_GetFunctionList>(dlsym(library, "C_GetFunctionList"));
    if (get == nullptr) {
      hr = errno != 0 ? WQHR_FromErrno(errno) : E_FAIL;
    } else {
      (void)get(&m_functionList);
      // The return code of C_GetFunctionList is ignored; a table pointer that is still null counts
      // as the failure.
      if (m_functionList == nullptr) {
        hr = E_FAIL;
      } else if (m_functionList->version.major < 2) {
        // The table's layout follows the Cryptoki version, so libraries that report a major
        // version below 2 are turned away before an entry is called.
        hr = E_WQP11_LIBRARY_TOO_OLD;
      }
    }
    if (FAILED(hr)) {
      // The handle has not reached m_libraryHandle yet, so UnloadLibrary would not close it.
      dlclose(library);
    }
  }
  if (FAILED(hr)) {
    // Closes a handle that may still be stored from an earlier start.
    UnloadLibrary();
    return hr;
  }
  // Stored only after every test has passed; from here UnloadLibrary is responsible for closing
  // it.
  m_libraryHandle = library;
  return S_OK;
}

void CP11Wrap::UnloadLibrary() {
  // The handle is cleared after closing, so calling this twice does no harm.
  if (m_libraryHandle != nullptr) {
    dlclose(m_libraryHandle);
    m_libraryHandle = nullptr;
  }
}

// --- the generic call ----------------------------------------------------------------------

template <class Entry, class Build, class Back>
HRESULT CP11Wrap::Run(uint32_t callId, Entry CK_FUNCTION_LIST::*entry, Build&& build, Back&& back, uint32_t waitMs) {
  // Held until Run returns, the wait in SendCall included, so calls on one wrapper follow each
  // other. Initialize and Finalize already hold this mutex when they call Run, so it must allow
  // the same thread to lock it again.
  WQLockGuard guard(*static_cast<CLockerMutex*>(this));
  if (FAILED(guard.Result())) {
    return guard.Result();
  }
  // Covers calls before Initialize and after Finalize, when the function table must not be used.
  if (m_initialized != 1) {
    return E_UNEXPECTED;
  }
  // A library may leave entries of its table null. The member pointer lets one test cover each
  // call, before memory is spent on it.
  if (m_functionList->*entry == nullptr) {
    return E_CKR_FUNCTION_NOT_SUPPORTED;
  }
  // First pass: build runs with no record and only adds up sizes. It runs again below, so it must
  // have no side effects, and the caller's lengths must not change in between or the layouts would
  // differ.
  P11Packer measure(nullptr);
  build(measure);
  if (measure.Failed()) {
    return E_OUTOFMEMORY;
  }
  // The zeroed memory matters: it supplies the terminating bytes after PINs and labels and gives
  // output rooms a defined content.
  auto* record = static_cast<P11CallRecord*>(calloc(1, measure.Size()));
  if (record == nullptr) {
    return E_OUTOFMEMORY;
  }
  record->callId = callId;
  record->size = static_cast<uint32_t>(measure.Size());
  // Set before SendCall, because OnCall drops its reference when it finishes, which can be before
  // or after this method drops its own.
  record->refCount = 2;
  P11Packer fill(record);
  // Second pass: the same steps now copy the bytes and store their addresses inside the record in
  // the slots.
  build(fill);
  const HRESULT hr = SendCall(callId, record, waitMs);
  // Runs for failures as well, because some calls report a needed length along with an error. Each
  // callback must therefore look at hr itself, and it must run before the release, since the slots
  // and outputs lie in the record.
  back(record->arg, hr);
  ReleaseRecord(record);
  // A success code other than S_OK is reduced to S_OK, so callers see S_OK or a failure.
  return FAILED(hr) ? hr : S_OK;
}

namespace {

// Copies an output of the library back: the length always, the bytes on
// success when the caller gave a buffer (never more than the room it had).
void BytesBack(const CK_ULONG* a, size_t roomSlot, size_t lengthSlot, HRESULT hr, CK_BYTE_PTR out,
               CK_ULONG_PTR outLen) {
  // Must be read before the next line overwrites it, because it is the size of the room that was
  // reserved. With 256 given and 128 returned, 128 bytes are copied. With 16 given and a too-small
  // error naming 32, the caller gets the length 32 and no bytes.
  const CK_ULONG given = *outLen;
  *outLen = a[lengthSlot];
  if (SUCCEEDED(hr) && out != nullptr) {
    memcpy(out, As<void>(a[roomSlot]), std::min(given, a[lengthSlot]));
  }
}

// For calls whose only answer is the result code.
void NoBack(const CK_ULONG*, HRESULT) {}

}  // namespace

// --- start and end -------------------------------------------------------------------------

HRESULT CP11Wrap::Initialize(CK_VOID_PTR args) {
  // OnCall passes NULL to C_Initialize, so arguments are refused here instead of being dropped
  // silently.
  if (args != nullptr) {
    return E_INVALIDARG;
  }
  WQLockGuard guard(*static_cast<CLockerMutex*>(this));
  if (FAILED(guard.Result())) {
    return guard.Result();
  }
  // Refuses a second Initialize without a Finalize between them, and a wrapper that has no library
  // path.
  if (m_libraryPath == nullptr || m_initialized == 1) {
    return E_UNEXPECTED;
  }
  // Must come before Run, which reads the function table that OnInit sets.
  HRESULT hr = StartAndWait();
  if (FAILED(hr)) {
    return hr;
  }
  // Set before the library has been initialized, since Run rejects each call, C_Initialize
  // included, while this is not 1.
  m_initialized = 1;
  return Run(1, &CK_FUNCTION_LIST::C_Initialize, [](P11Packer&) {}, NoBack);
}

HRESULT CP11Wrap::Finalize(CK_VOID_PTR reserved) {
  (void)reserved;
  WQLockGuard guard(*static_cast<CLockerMutex*>(this));
  if (FAILED(guard.Result())) {
    return guard.Result();
  }
  // Sent while the dispatcher still runs and m_initialized is still 1, as Run needs both. OnCall
  // closes the keep-alive session before it calls C_Finalize.
  HRESULT hr = Run(2, &CK_FUNCTION_LIST::C_Finalize, [](P11Packer&) {}, NoBack);
  // Done whatever C_Finalize answered, so a library that reports an error is still stopped. The
  // caller gets the library's result, not that of the stop.
  Stop(5000, 1);
  m_initialized = 0;
  return hr;
}

// --- the PKCS#11 methods -------------------------------------------------------------------

HRESULT CP11Wrap::GetInfo(CK_INFO_PTR info) {
  WQRTC_CHECK(info != nullptr);
  return Run(
      3, &CK_FUNCTION_LIST::C_GetInfo, [&](P11Packer& p) { p.Room(info, sizeof(CK_INFO)); },
      [&](const CK_ULONG* a, HRESULT hr) {
        // The structure was filled inside the record, so it is copied out only after success; on
        // failure the caller's structure keeps its old content.
        if (SUCCEEDED(hr) && info != nullptr) {
          memcpy(info, As<void>(a[0]), sizeof(CK_INFO));
        }
      });
}

HRESULT CP11Wrap::GetSlotList(CK_BBOOL tokenPresent, CK_SLOT_ID_PTR slots, CK_ULONG_PTR count) {
  WQRTC_CHECK(count != nullptr);
  // Kept apart because *count is overwritten before the handles are copied, and the copy must be
  // limited by the room the caller really had.
  const CK_ULONG given = count != nullptr ? *count : 0;
  return Run(
      5, &CK_FUNCTION_LIST::C_GetSlotList,
      [&](P11Packer& p) {
        p.Value(tokenPresent);
        // With slots NULL the library only reports how many there are in slot 2. The usual use is
        // one call for the count and a second one with a buffer.
        p.Room(slots, given * sizeof(CK_SLOT_ID));
        p.Value(given);
      },
      [&](const CK_ULONG* a, HRESULT hr) {
        // The count goes back even after an error, so a caller with too small a buffer learns the
        // size it needs.
        if (count != nullptr) {
          *count = a[2];
        }
        if (SUCCEEDED(hr) && slots != nullptr) {
          // Copies the smaller of room and answer: with room for 4 and 2 reported, 2 ids are
          // copied and the rest of the caller's array is left alone.
          memcpy(slots, As<void>(a[1]), std::min(given, a[2]) * sizeof(CK_SLOT_ID));
        }
      });
}

HRESULT CP11Wrap::GetSlotInfo(CK_SLOT_ID slot, CK_SLOT_INFO_PTR info) {
  WQRTC_CHECK(info != nullptr);
  return Run(
      6, &CK_FUNCTION_LIST::C_GetSlotInfo,
      [&](P11Packer& p) {
        // The slot id fills argument 0, so the room is argument 1, which is where the copy below
        // looks for it.
        p.Value(slot);
        p.Room(info, sizeof(CK_SLOT_INFO));
      },
      [&](const CK_ULONG* a, HRESULT hr) {
        if (SUCCEEDED(hr) && info != nullptr) {
          memcpy(info, As<void>(a[1]), sizeof(CK_SLOT_INFO));
        }
      });
}

HRESULT CP11Wrap::GetTokenInfo(CK_SLOT_ID slot, CK_TOKEN_INFO_PTR info) {
  WQRTC_CHECK(info != nullptr);
  return Run(
      7, &CK_FUNCTION_LIST::C_GetTokenInfo,
      [&](P11Packer& p) {
        p.Value(slot);
        p.Room(info, sizeof(CK_TOKEN_INFO));
      },
      [&](const CK_ULONG* a, HRESULT hr) {
        // Text fields in CK_TOKEN_INFO are blank-padded without a terminating zero, and they are
        // handed on exactly as the library wrote them.
        if (SUCCEEDED(hr) && info != nullptr) {
          memcpy(info, As<void>(a[1]), sizeof(CK_TOKEN_INFO));
        }
      });
}

HRESULT CP11Wrap::WaitForSlotEvent(CK_FLAGS flags, CK_SLOT_ID_PTR slot, CK_VOID_PTR reserved) {
  (void)reserved;
  WQRTC_CHECK(slot != nullptr);
  return Run(
      68, &CK_FUNCTION_LIST::C_WaitForSlotEvent,
      [&](P11Packer& p) {
        p.Value(flags);
        // Slot 1 is in/out: OnCall gives the library its address, and the id of the slot with the
        // event is read back from it. The reserved argument is not packed, and OnCall passes NULL
        // for it.
        p.Value(slot != nullptr ? *slot : 0);
      },
      [&](const CK_ULONG* a, HRESULT hr) {
        if (SUCCEEDED(hr) && slot != nullptr) {
          *slot = a[1];
        }
      });
}

HRESULT CP11Wrap::GetMechanismList(CK_SLOT_ID slot, CK_MECHANISM_TYPE_PTR list, CK_ULONG_PTR count) {
  WQRTC_CHECK(count != nullptr);
  // Same two-step use as in GetSlotList: NULL list for the count, then a buffer, with the original
  // size kept as the limit for the copy.
  const CK_ULONG given = count != nullptr ? *count : 0;
  return Run(
      8, &CK_FUNCTION_LIST::C_GetMechanismList,
      [&](P11Packer& p) {
        p.Value(slot);
        p.Room(list, given * sizeof(CK_MECHANISM_TYPE));
        p.Value(given);
      },
      [&](const CK_ULONG* a, HRESULT hr) {
        if (count != nullptr) {
          *count = a[2];
        }
        if (SUCCEEDED(hr) && list != nullptr) {
          memcpy(list, As<void>(a[1]), std::min(given, a[2]) * sizeof(CK_MECHANISM_TYPE));
        }
      });
}

HRESULT CP11Wrap::GetMechanismInfo(CK_SLOT_ID slot, CK_MECHANISM_TYPE type, CK_MECHANISM_INFO_PTR info) {
  WQRTC_CHECK(info != nullptr);
  return Run(
      9, &CK_FUNCTION_LIST::C_GetMechanismInfo,
      [&](P11Packer& p) {
        p.Value(slot);
        p.Value(type);
        // Two values come before the room, so the result sits in argument 2 here and not in 1 as
        // in the other info calls.
        p.Room(info, sizeof(CK_MECHANISM_INFO));
      },
      [&](const CK_ULONG* a, HRESULT hr) {
        if (SUCCEEDED(hr) && info != nullptr) {
          memcpy(info, As<void>(a[2]), sizeof(CK_MECHANISM_INFO));
        }
      });
}

HRESULT CP11Wrap::InitToken(CK_SLOT_ID slot, CK_UTF8CHAR_PTR pin, CK_ULONG pinLen, CK_UTF8CHAR_PTR label) {
  return Run(
      10, &CK_FUNCTION_LIST::C_InitToken,
      [&](P11Packer& p) {
        p.Value(slot);
        // One zero byte follows the PIN in the record, for libraries that treat it as a C string.
        // It is not counted in pinLen.
        p.In(pin, pinLen, 1);
        p.Value(pinLen);
        // The label arrives without a length, so it must end in a zero byte for strlen to measure
        // it.
        p.In(label, label != nullptr ? strlen(reinterpret_cast<const char*>(label)) : 0, 1);
      },
      NoBack);
}

HRESULT CP11Wrap::InitPIN(CK_SESSION_HANDLE session, CK_UTF8CHAR_PTR pin, CK_ULONG pinLen) {
  return Run(
      11, &CK_FUNCTION_LIST::C_InitPIN,
      [&](P11Packer& p) {
        p.Value(session);
        // The copy of the PIN lives only in the record and is wiped when the last reference goes;
        // the caller's own buffer is not touched.
        p.In(pin, pinLen, 1);
        p.Value(pinLen);
      },
      NoBack);
}

HRESULT CP11Wrap::SetPIN(CK_SESSION_HANDLE session, CK_UTF8CHAR_PTR oldPin, CK_ULONG oldLen, CK_UTF8CHAR_PTR newPin,
                         CK_ULONG newLen) {
  return Run(
      12, &CK_FUNCTION_LIST::C_SetPIN,
      [&](P11Packer& p) {
        p.Value(session);
        // Each PIN gets its own zero byte, and a NULL PIN stays NULL, which PKCS#11 uses for
        // tokens with their own PIN pad.
        p.In(oldPin, oldLen, 1);
        p.Value(oldLen);
        p.In(newPin, newLen, 1);
        p.Value(newLen);
      },
      NoBack);
}

HRESULT CP11Wrap::OpenSession(CK_SLOT_ID slot, CK_FLAGS flags, CK_VOID_PTR application, CK_NOTIFY notify,
                              CK_SESSION_HANDLE_PTR session) {
  WQRTC_CHECK(session != nullptr);
  return Run(
      13, &CK_FUNCTION_LIST::C_OpenSession,
      [&](P11Packer& p) {
        p.Value(slot);
        p.Value(flags);
        // The application pointer and the callback are passed as bare addresses. The library may
        // use them for as long as the session lives, longer than this record, so the caller must
        // keep them valid.
        p.Pointer(application);
        p.Value(reinterpret_cast<CK_ULONG>(notify));
        // Reserves slot 4 for the new handle. The caller's old value is only a starting content
        // that the library overwrites.
        p.Value(session != nullptr ? *session : 0);
      },
      [&](const CK_ULONG* a, HRESULT hr) {
        if (SUCCEEDED(hr) && session != nullptr) {
          *session = a[4];
        }
      });
}

HRESULT CP11Wrap::CloseSession(CK_SESSION_HANDLE session) {
  return Run(14, &CK_FUNCTION_LIST::C_CloseSession, [&](P11Packer& p) { p.Value(session); }, NoBack);
}

HRESULT CP11Wrap::CloseAllSessions(CK_SLOT_ID slot) {
  // With keep-alive in use this also ends the wrapper's own session, so OnCall does extra work
  // after this id.
  return Run(15, &CK_FUNCTION_LIST::C_CloseAllSessions, [&](P11Packer& p) { p.Value(slot); }, NoBack);
}

HRESULT CP11Wrap::GetSessionInfo(CK_SESSION_HANDLE session, CK_SESSION_INFO_PTR info) {
  WQRTC_CHECK(info != nullptr);
  return Run(
      16, &CK_FUNCTION_LIST::C_GetSessionInfo,
      [&](P11Packer& p) {
        p.Value(session);
        // The session handle is argument 0 and the room argument 1, the same layout that OnCall
        // expects for the slot and token info calls.
        p.Room(info, sizeof(CK_SESSION_INFO));
      },
      [&](const CK_ULONG* a, HRESULT hr) {
        if (SUCCEEDED(hr) && info != nullptr) {
          memcpy(info, As<void>(a[1]), sizeof(CK_SESSION_INFO));
        }
      });
}

// The shape shared by every call with an input buffer and an output buffer
// of in/out length.
#define WQP11_IN_OUT(Method, callId, Entry)                                                                       \
  HRESULT CP11Wrap::Method(CK_SESSION_HANDLE session, CK_BYTE_PTR in, CK_ULONG inLen, CK_BYTE_PTR out,            \
                           CK_ULONG_PTR outLen) {                                                                 \
    WQRTC_CHECK(outLen != nullptr);                                                                               \
    if (outLen == nullptr) {                                                                                      \
      return E_INVALIDARG;                                                                                        \
    }                                                                                                             \
    return Run(                                                                                                   \
        callId, &CK_FUNCTION_LIST::Entry,                                                                         \
        [&](P11Packer& p) {                                                                                       \
          p.Value(session);                                                                                       \
          p.In(in, inLen);                                                                                        \
          p.Value(inLen);                                                                                         \
          p.Room(out, *outLen);                                                                                   \
          p.Value(*outLen);                                                                                       \
        },                                                                                                        \
        [&](const CK_ULONG* a, HRESULT hr) { BytesBack(a, 3, 4, hr, out, outLen); });                            \
  }

// The shape of the finals: only an output buffer.
#define WQP11_OUT(Method, callId, Entry)                                                                          \
  HRESULT CP11Wrap::Method(CK_SESSION_HANDLE session, CK_BYTE_PTR out, CK_ULONG_PTR outLen) {                     \
    WQRTC_CHECK(outLen != nullptr);                                                                               \
    if (outLen == nullptr) {                                                                                      \
      return E_INVALIDARG;                                                                                        \
    }                                                                                                             \
    return Run(                                                                                                   \
        callId, &CK_FUNCTION_LIST::Entry,                                                                         \
        [&](P11Packer& p) {                                                                                       \
          p.Value(session);                                                                                       \
          p.Room(out, *outLen);                                                                                   \
          p.Value(*outLen);                                                                                       \
        },                                                                                                        \
        [&](const CK_ULONG* a, HRESULT hr) { BytesBack(a, 1, 2, hr, out, outLen); });                            \
  }

// Calls that only hand bytes in.
#define WQP11_IN(Method, callId, Entry)                                                                           \
  HRESULT CP11Wrap::Method(CK_SESSION_HANDLE session, CK_BYTE_PTR in, CK_ULONG inLen) {                           \
    return Run(                                                                                                   \
        callId, &CK_FUNCTION_LIST::Entry,                                                                         \
        [&](P11Packer& p) {                                                                                       \
          p.Value(session);                                                                                       \
          p.In(in, inLen);                                                                                        \
          p.Value(inLen);                                                                                         \
        },                                                                                                        \
        NoBack);                                                                                                  \
  }

// Operation starts: a mechanism and a key.
#define WQP11_INIT(Method, callId, Entry)                                                                         \
  HRESULT CP11Wrap::Method(CK_SESSION_HANDLE session, CK_MECHANISM_PTR mechanism, CK_OBJECT_HANDLE key) {         \
    return Run(                                                                                                   \
        callId, &CK_FUNCTION_LIST::Entry,                                                                         \
        [&](P11Packer& p) {                                                                                       \
          p.Value(session);                                                                                       \
          p.Mechanism(mechanism);                                                                                 \
          p.Value(key);                                                                                           \
        },                                                                                                        \
        NoBack);                                                                                                  \
  }

// Calls on a session alone.
#define WQP11_SESSION(Method, callId, Entry)                                                                      \
  HRESULT CP11Wrap::Method(CK_SESSION_HANDLE session) {                                                           \
    return Run(callId, &CK_FUNCTION_LIST::Entry, [&](P11Packer& p) { p.Value(session); }, NoBack);                \
  }

// A NULL buffer asks for the length only; a caller then allocates and calls again. The length is
// written back on failure too.
WQP11_OUT(GetOperationState, 17, C_GetOperationState)

HRESULT CP11Wrap::SetOperationState(CK_SESSION_HANDLE session, CK_BYTE_PTR state, CK_ULONG stateLen,
                                    CK_OBJECT_HANDLE encryptionKey, CK_OBJECT_HANDLE authenticationKey) {
  return Run(
      18, &CK_FUNCTION_LIST::C_SetOperationState,
      [&](P11Packer& p) {
        p.Value(session);
        p.In(state, stateLen);
        p.Value(stateLen);
        // Either key handle may be 0 when the saved operation does not need that key, so they
        // travel as plain values without a test.
        p.Value(encryptionKey);
        p.Value(authenticationKey);
      },
      NoBack);
}

HRESULT CP11Wrap::Login(CK_SESSION_HANDLE session, CK_USER_TYPE user, CK_UTF8CHAR_PTR pin, CK_ULONG pinLen) {
  return Run(
      19, &CK_FUNCTION_LIST::C_Login,
      [&](P11Packer& p) {
        p.Value(session);
        p.Value(user);
        // The PIN follows the same rules as in InitPIN. After a successful login OnCall may open
        // the keep-alive session, and if that fails this method returns the failure and the login
        // is undone.
        p.In(pin, pinLen, 1);
        p.Value(pinLen);
      },
      NoBack);
}

// When keep-alive is on, a successful logout also closes the extra session, and the result of that
// close is what the caller receives.
WQP11_SESSION(Logout, 20, C_Logout)

HRESULT CP11Wrap::CreateObject(CK_SESSION_HANDLE session, CK_ATTRIBUTE_PTR templ, CK_ULONG count,
                               CK_OBJECT_HANDLE_PTR object) {
  WQRTC_CHECK(object != nullptr);
  return Run(
      21, &CK_FUNCTION_LIST::C_CreateObject,
      [&](P11Packer& p) {
        p.Value(session);
        // The attribute values are inputs and are copied with the template, so the library works
        // on the record and not on the caller's memory.
        p.Template(templ, count, true);
        p.Value(count);
        p.Value(object != nullptr ? *object : 0);
      },
      [&](const CK_ULONG* a, HRESULT hr) {
        // The handle is passed on only after success, so a failed call leaves the caller's
        // variable unchanged.
        if (SUCCEEDED(hr) && object != nullptr) {
          *object = a[3];
        }
      });
}

HRESULT CP11Wrap::CopyObject(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object, CK_ATTRIBUTE_PTR templ,
                             CK_ULONG count, CK_OBJECT_HANDLE_PTR copy) {
  WQRTC_CHECK(copy != nullptr);
  return Run(
      22, &CK_FUNCTION_LIST::C_CopyObject,
      [&](P11Packer& p) {
        p.Value(session);
        p.Value(object);
        // The template here lists the attributes that are to differ in the copy; with a NULL
        // template its slot is 0.
        p.Template(templ, count, true);
        p.Value(count);
        p.Value(copy != nullptr ? *copy : 0);
      },
      [&](const CK_ULONG* a, HRESULT hr) {
        if (SUCCEEDED(hr) && copy != nullptr) {
          *copy = a[4];
        }
      });
}

HRESULT CP11Wrap::DestroyObject(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object) {
  return Run(
      23, &CK_FUNCTION_LIST::C_DestroyObject,
      [&](P11Packer& p) {
        p.Value(session);
        p.Value(object);
      },
      NoBack);
}

HRESULT CP11Wrap::GetObjectSize(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object, CK_ULONG_PTR size) {
  WQRTC_CHECK(size != nullptr);
  return Run(
      24, &CK_FUNCTION_LIST::C_GetObjectSize,
      [&](P11Packer& p) {
        p.Value(session);
        p.Value(object);
        // Slot 2 takes the answer: the library gets its address and the size is read back from it.
        p.Value(size != nullptr ? *size : 0);
      },
      [&](const CK_ULONG* a, HRESULT hr) {
        if (SUCCEEDED(hr) && size != nullptr) {
          *size = a[2];
        }
      });
}

HRESULT CP11Wrap::GetAttributeValue(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object, CK_ATTRIBUTE_PTR templ,
                                    CK_ULONG count) {
  return Run(
      25, &CK_FUNCTION_LIST::C_GetAttributeValue,
      [&](P11Packer& p) {
        p.Value(session);
        p.Value(object);
        // The values are outputs, so room of each caller's buffer size is reserved and nothing is
        // copied in. Entries with a null pValue get no room and ask for the length only.
        p.Template(templ, count, false);
        p.Value(count);
      },
      [&](const CK_ULONG* a, HRESULT) {
        // The result code is not looked at, because the library can fail with a sensitive or
        // unknown attribute and still fill the other entries. These partial answers have to reach
        // the caller.
        const CK_ATTRIBUTE* answer = As<CK_ATTRIBUTE>(a[2]);
        // Zero when the caller passed no template, in which case templ must not be read either.
        if (answer == nullptr) {
          return;
        }
        for (CK_ULONG i = 0; i < count; ++i) {
          const CK_ULONG returned = answer[i].ulValueLen;
          // CK_UNAVAILABLE_INFORMATION marks an attribute the library could not deliver. It is no
          // usable length, so no bytes are copied, but the mark itself is stored below.
          if (templ[i].pValue != nullptr && returned != CK_UNAVAILABLE_INFORMATION) {
            // The caller's ulValueLen still holds its buffer size here, so the copy must come
            // before the line that overwrites it. With 64 bytes of room and 20 returned, 20 are
            // copied.
            memcpy(templ[i].pValue, answer[i].pValue, std::min(templ[i].ulValueLen, returned));
          }
          templ[i].ulValueLen = returned;
        }
      });
}

HRESULT CP11Wrap::SetAttributeValue(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object, CK_ATTRIBUTE_PTR templ,
                                    CK_ULONG count) {
  return Run(
      26, &CK_FUNCTION_LIST::C_SetAttributeValue,
      [&](P11Packer& p) {
        p.Value(session);
        p.Value(object);
        // Unlike in GetAttributeValue the values are inputs here, hence the copy.
        p.Template(templ, count, true);
        p.Value(count);
      },
      NoBack);
}

HRESULT CP11Wrap::FindObjectsInit(CK_SESSION_HANDLE session, CK_ATTRIBUTE_PTR templ, CK_ULONG count) {
  return Run(
      27, &CK_FUNCTION_LIST::C_FindObjectsInit,
      [&](P11Packer& p) {
        p.Value(session);
        // A count of 0 asks for every object the session can see, so an empty template is a normal
        // input and not an error.
        p.Template(templ, count, true);
        p.Value(count);
      },
      NoBack);
}

HRESULT CP11Wrap::FindObjects(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE_PTR objects, CK_ULONG maxCount,
                              CK_ULONG_PTR count) {
  WQRTC_CHECK(count != nullptr);
  // Keeps the byte count below 32 bits before it is multiplied out. With 8-byte handles the limit
  // is 536870911 handles.
  if (maxCount > UINT32_MAX / sizeof(CK_OBJECT_HANDLE)) {
    return E_OUTOFMEMORY;
  }
  return Run(
      28, &CK_FUNCTION_LIST::C_FindObjects,
      [&](P11Packer& p) {
        p.Value(session);
        // Copied in although it is an output: the whole array goes back afterwards, so entries the
        // library did not fill return with the caller's old handles instead of zeros.
        p.In(objects, maxCount * sizeof(CK_OBJECT_HANDLE));
        p.Value(maxCount);
        p.Value(count != nullptr ? *count : 0);
      },
      [&](const CK_ULONG* a, HRESULT hr) {
        if (FAILED(hr)) {
          return;
        }
        // The count tells the caller how many handles at the front of the array are new. PKCS#11
        // signals the end of the search with a count of 0.
        if (count != nullptr) {
          *count = a[3];
        }
        if (objects != nullptr && maxCount > 0) {
          memcpy(objects, As<void>(a[1]), maxCount * sizeof(CK_OBJECT_HANDLE));
        }
      });
}

// From here to DecryptFinal the shape follows the arguments: starts take a mechanism and a key,
// updates and one-shot calls take input and output, and finals only deliver output.
WQP11_SESSION(FindObjectsFinal, 29, C_FindObjectsFinal)
WQP11_INIT(EncryptInit, 30, C_EncryptInit)
WQP11_IN_OUT(Encrypt, 31, C_Encrypt)
WQP11_IN_OUT(EncryptUpdate, 32, C_EncryptUpdate)
WQP11_OUT(EncryptFinal, 33, C_EncryptFinal)
WQP11_INIT(DecryptInit, 34, C_DecryptInit)
WQP11_IN_OUT(Decrypt, 35, C_Decrypt)
WQP11_IN_OUT(DecryptUpdate, 36, C_DecryptUpdate)
WQP11_OUT(DecryptFinal, 37, C_DecryptFinal)

HRESULT CP11Wrap::DigestInit(CK_SESSION_HANDLE session, CK_MECHANISM_PTR mechanism) {
  // Written out by hand because a digest start has no key; slot 2 stays unused.
  return Run(
      38, &CK_FUNCTION_LIST::C_DigestInit,
      [&](P11Packer& p) {
        p.Value(session);
        p.Mechanism(mechanism);
      },
      NoBack);
}

// A digest has a result buffer only in the one-shot call and in DigestFinal, so DigestUpdate uses
// the shape that only hands bytes in.
WQP11_IN_OUT(Digest, 39, C_Digest)
WQP11_IN(DigestUpdate, 40, C_DigestUpdate)

HRESULT CP11Wrap::DigestKey(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE key) {
  // Feeds the value of a key object into the running digest. Only the handle travels, so the key
  // bytes do not pass through the record.
  return Run(
      41, &CK_FUNCTION_LIST::C_DigestKey,
      [&](P11Packer& p) {
        p.Value(session);
        p.Value(key);
      },
      NoBack);
}

// Sign mirrors Encrypt, except that SignUpdate yields no output until SignFinal.
WQP11_OUT(DigestFinal, 42, C_DigestFinal)
WQP11_INIT(SignInit, 43, C_SignInit)
WQP11_IN_OUT(Sign, 44, C_Sign)
WQP11_IN(SignUpdate, 45, C_SignUpdate)
WQP11_OUT(SignFinal, 46, C_SignFinal)
WQP11_INIT(VerifyInit, 47, C_VerifyInit)

HRESULT CP11Wrap::Verify(CK_SESSION_HANDLE session, CK_BYTE_PTR data, CK_ULONG dataLen, CK_BYTE_PTR signature,
                         CK_ULONG signatureLen) {
  // The signature is an input here, so both buffers are copied in and nothing comes back. The
  // verdict is the result alone: CKR_SIGNATURE_INVALID (0xC0) arrives as 0x807900C0.
  return Run(
      48, &CK_FUNCTION_LIST::C_Verify,
      [&](P11Packer& p) {
        p.Value(session);
        p.In(data, dataLen);
        p.Value(dataLen);
        p.In(signature, signatureLen);
        p.Value(signatureLen);
      },
      NoBack);
}

// VerifyFinal uses the input shape, unlike the other finals, because the caller supplies the
// signature to compare.
WQP11_IN(VerifyUpdate, 49, C_VerifyUpdate)
WQP11_IN(VerifyFinal, 50, C_VerifyFinal)

HRESULT CP11Wrap::WrapKey(CK_SESSION_HANDLE session, CK_MECHANISM_PTR mechanism, CK_OBJECT_HANDLE wrappingKey,
                          CK_OBJECT_HANDLE key, CK_BYTE_PTR wrapped, CK_ULONG_PTR wrappedLen) {
  WQRTC_CHECK(wrappedLen != nullptr);
  // Needed as a real test and not just a check, since both callbacks read or write through
  // wrappedLen.
  if (wrappedLen == nullptr) {
    return E_INVALIDARG;
  }
  return Run(
      51, &CK_FUNCTION_LIST::C_WrapKey,
      [&](P11Packer& p) {
        p.Value(session);
        p.Mechanism(mechanism);
        p.Value(wrappingKey);
        p.Value(key);
        p.Room(wrapped, *wrappedLen);
        p.Value(*wrappedLen);
      },
      [&](const CK_ULONG* a, HRESULT hr) { BytesBack(a, 4, 5, hr, wrapped, wrappedLen); });
}

HRESULT CP11Wrap::UnwrapKey(CK_SESSION_HANDLE session, CK_MECHANISM_PTR mechanism, CK_OBJECT_HANDLE unwrappingKey,
                            CK_BYTE_PTR wrapped, CK_ULONG wrappedLen, CK_ATTRIBUTE_PTR templ, CK_ULONG count,
                            CK_OBJECT_HANDLE_PTR key) {
  WQRTC_CHECK(key != nullptr);
  return Run(
      52, &CK_FUNCTION_LIST::C_UnwrapKey,
      [&](P11Packer& p) {
        // Eight slots are used, numbers 0 to 7, and the new handle comes last. An added argument
        // must be added at the same place in OnCall, and the callback's index must move with it.
        p.Value(session);
        p.Mechanism(mechanism);
        p.Value(unwrappingKey);
        p.In(wrapped, wrappedLen);
        p.Value(wrappedLen);
        p.Template(templ, count, true);
        p.Value(count);
        p.Value(key != nullptr ? *key : 0);
      },
      [&](const CK_ULONG* a, HRESULT hr) {
        if (SUCCEEDED(hr) && key != nullptr) {
          *key = a[7];
        }
      });
}

HRESULT CP11Wrap::GenerateKey(CK_SESSION_HANDLE session, CK_MECHANISM_PTR mechanism, CK_ATTRIBUTE_PTR templ,
                              CK_ULONG count, CK_OBJECT_HANDLE_PTR key) {
  WQRTC_CHECK(key != nullptr);
  return Run(
      53, &CK_FUNCTION_LIST::C_GenerateKey,
      [&](P11Packer& p) {
        p.Value(session);
        p.Mechanism(mechanism);
        p.Template(templ, count, true);
        // The count follows the template directly, as OnCall expects, and the new key's handle is
        // then slot 4.
        p.Value(count);
        p.Value(key != nullptr ? *key : 0);
      },
      [&](const CK_ULONG* a, HRESULT hr) {
        if (SUCCEEDED(hr) && key != nullptr) {
          *key = a[4];
        }
      });
}

HRESULT CP11Wrap::GenerateKeyPair(CK_SESSION_HANDLE session, CK_MECHANISM_PTR mechanism,
                                  CK_ATTRIBUTE_PTR publicTemplate, CK_ULONG publicCount,
                                  CK_ATTRIBUTE_PTR privateTemplate, CK_ULONG privateCount,
                                  CK_OBJECT_HANDLE_PTR publicKey, CK_OBJECT_HANDLE_PTR privateKey) {
  WQRTC_CHECK(publicKey != nullptr && privateKey != nullptr);
  // Passes its own wait of 200000 to Run instead of the default, as making a key pair can take a
  // token much longer than other calls.
  return Run(
      54, &CK_FUNCTION_LIST::C_GenerateKeyPair,
      [&](P11Packer& p) {
        p.Value(session);
        p.Mechanism(mechanism);
        p.Template(publicTemplate, publicCount, true);
        p.Value(publicCount);
        p.Template(privateTemplate, privateCount, true);
        p.Value(privateCount);
        // The two handles take slots 6 and 7, after both templates and their counts.
        p.Value(publicKey != nullptr ? *publicKey : 0);
        p.Value(privateKey != nullptr ? *privateKey : 0);
      },
      [&](const CK_ULONG* a, HRESULT hr) {
        // The handles are written together or not at all: if one pointer is null, the other
        // variable is left unchanged too.
        if (SUCCEEDED(hr) && publicKey != nullptr && privateKey != nullptr) {
          *publicKey = a[6];
          *privateKey = a[7];
        }
      },
      200000);
}

// The seed bytes are only handed in; the result code says whether the token accepts seeding.
WQP11_IN(SeedRandom, 55, C_SeedRandom)

HRESULT CP11Wrap::GenerateRandom(CK_SESSION_HANDLE session, CK_BYTE_PTR out, CK_ULONG length) {
  return Run(
      56, &CK_FUNCTION_LIST::C_GenerateRandom,
      [&](P11Packer& p) {
        p.Value(session);
        p.Room(out, length);
        p.Value(length);
      },
      [&](const CK_ULONG* a, HRESULT hr) {
        if (SUCCEEDED(hr) && out != nullptr) {
          // Copies exactly the requested length, because C_GenerateRandom has no returned length:
          // on success it has filled the whole buffer.
          memcpy(out, As<void>(a[1]), length);
        }
      });
}

// The combined updates that follow do two operations on one pass of data, yet they have the same
// input and output arguments as a plain update.
WQP11_SESSION(CancelFunction, 57, C_CancelFunction)
WQP11_IN_OUT(DigestEncryptUpdate, 58, C_DigestEncryptUpdate)
WQP11_IN_OUT(DecryptDigestUpdate, 59, C_DecryptDigestUpdate)
WQP11_IN_OUT(DecryptVerifyUpdate, 60, C_DecryptVerifyUpdate)

HRESULT CP11Wrap::DeriveKey(CK_SESSION_HANDLE session, CK_MECHANISM_PTR mechanism, CK_OBJECT_HANDLE baseKey,
                            CK_ATTRIBUTE_PTR templ, CK_ULONG count, CK_OBJECT_HANDLE_PTR key) {
  WQRTC_CHECK(key != nullptr);
  return Run(
      61, &CK_FUNCTION_LIST::C_DeriveKey,
      [&](P11Packer& p) {
        p.Value(session);
        p.Mechanism(mechanism);
        // The base key sits between mechanism and template, so template, count and new handle are
        // one slot further on than in GenerateKey.
        p.Value(baseKey);
        p.Template(templ, count, true);
        p.Value(count);
        p.Value(key != nullptr ? *key : 0);
      },
      [&](const CK_ULONG* a, HRESULT hr) {
        if (SUCCEEDED(hr) && key != nullptr) {
          *key = a[5];
        }
      });
}

// The recover calls return data: SignRecover the signature and VerifyRecover the data taken out of
// one, which is why VerifyRecover has an output buffer and Verify has none.
WQP11_SESSION(GetFunctionStatus, 62, C_GetFunctionStatus)
WQP11_IN_OUT(SignEncryptUpdate, 63, C_SignEncryptUpdate)
WQP11_INIT(SignRecoverInit, 64, C_SignRecoverInit)
WQP11_IN_OUT(SignRecover, 65, C_SignRecover)
WQP11_INIT(VerifyRecoverInit, 66, C_VerifyRecoverInit)
WQP11_IN_OUT(VerifyRecover, 67, C_VerifyRecover)

// --- the dispatcher ------------------------------------------------------------------------

CK_RV CP11Wrap::CloseKeepAlive() {
  // A session value of 0 means that no keep-alive session is open, so there is nothing to close
  // and the answer is success. The same holds when the library has no C_CloseSession.
  if (m_keepAliveSession == 0 || m_functionList->C_CloseSession == nullptr) {
    return CKR_OK;
  }
  const CK_RV rv = m_functionList->C_CloseSession(m_keepAliveSession);
  // The handle is forgotten only after a successful close, so after an error a later logout or
  // Finalize tries again.
  if (rv == CKR_OK) {
    m_keepAliveSession = 0;
  }
  return rv;
}

// Receives the record filled by Run, makes the matching library call and turns its code into an
// HRESULT. Keep-alive work follows for login, logout and closing all sessions. At the end it drops
// the dispatcher's reference.
HRESULT CP11Wrap::OnCall(uint32_t callId, void* recordPointer) {
  auto* record = static_cast<P11CallRecord*>(recordPointer);
  // Results stay in these slots and in the rooms they point to; the method's second callback
  // fetches them from there.
  CK_ULONG* a = record->arg;
  CK_FUNCTION_LIST* f = m_functionList;
  CK_RV rv = CKR_OK;
  bool known = true;
  // Each case must read its slots in exactly the order the method with the same id packed them.
  // The compiler cannot notice a mismatch, as slots are plain numbers until they are cast. There
  // is no case 4, so that id ends in the default.
  switch (callId) {
    case 1: rv = f->C_Initialize(nullptr); break;
    // The keep-alive session is closed first, while its handle is still valid. If that fails,
    // C_Finalize is not called and the error goes back.
    case 2:
      rv = CloseKeepAlive();
      if (rv == CKR_OK) {
        rv = f->C_Finalize(nullptr);
      }
      break;
    case 3: rv = f->C_GetInfo(As<CK_INFO>(a[0])); break;
    // Passing the address of a slot makes it in/out: it holds the caller's room when the call
    // starts and the library's count afterwards.
    case 5: rv = f->C_GetSlotList(static_cast<CK_BBOOL>(a[0]), As<CK_SLOT_ID>(a[1]), &a[2]); break;
    case 6: rv = f->C_GetSlotInfo(a[0], As<CK_SLOT_INFO>(a[1])); break;
    case 7: rv = f->C_GetTokenInfo(a[0], As<CK_TOKEN_INFO>(a[1])); break;
    case 8: rv = f->C_GetMechanismList(a[0], As<CK_MECHANISM_TYPE>(a[1]), &a[2]); break;
    case 9: rv = f->C_GetMechanismInfo(a[0], a[1], As<CK_MECHANISM_INFO>(a[2])); break;
    case 10: rv = f->C_InitToken(a[0], As<CK_UTF8CHAR>(a[1]), a[2], As<CK_UTF8CHAR>(a[3])); break;
    case 11: rv = f->C_InitPIN(a[0], As<CK_UTF8CHAR>(a[1]), a[2]); break;
    case 12: rv = f->C_SetPIN(a[0], As<CK_UTF8CHAR>(a[1]), a[2], As<CK_UTF8CHAR>(a[3]), a[4]); break;
    case 13: rv = f->C_OpenSession(a[0], a[1], As<void>(a[2]), reinterpret_cast<CK_NOTIFY>(a[3]), &a[4]); break;
    case 14: rv = f->C_CloseSession(a[0]); break;
    case 15: rv = f->C_CloseAllSessions(a[0]); break;
    case 16: rv = f->C_GetSessionInfo(a[0], As<CK_SESSION_INFO>(a[1])); break;
    case 17: rv = f->C_GetOperationState(a[0], As<CK_BYTE>(a[1]), &a[2]); break;
    case 18: rv = f->C_SetOperationState(a[0], As<CK_BYTE>(a[1]), a[2], a[3], a[4]); break;
    case 19: rv = f->C_Login(a[0], a[1], As<CK_UTF8CHAR>(a[2]), a[3]); break;
    case 20: rv = f->C_Logout(a[0]); break;
    case 21: rv = f->C_CreateObject(a[0], As<CK_ATTRIBUTE>(a[1]), a[2], &a[3]); break;
    case 22: rv = f->C_CopyObject(a[0], a[1], As<CK_ATTRIBUTE>(a[2]), a[3], &a[4]); break;
    case 23: rv = f->C_DestroyObject(a[0], a[1]); break;
    case 24: rv = f->C_GetObjectSize(a[0], a[1], &a[2]); break;
    // The lengths come back inside the copied template entries, so the count goes by value and no
    // slot is changed.
    case 25: rv = f->C_GetAttributeValue(a[0], a[1], As<CK_ATTRIBUTE>(a[2]), a[3]); break;
    case 26: rv = f->C_SetAttributeValue(a[0], a[1], As<CK_ATTRIBUTE>(a[2]), a[3]); break;
    case 27: rv = f->C_FindObjectsInit(a[0], As<CK_ATTRIBUTE>(a[1]), a[2]); break;
    case 28: rv = f->C_FindObjects(a[0], As<CK_OBJECT_HANDLE>(a[1]), a[2], &a[3]); break;
    case 29: rv = f->C_FindObjectsFinal(a[0]); break;
    case 30: rv = f->C_EncryptInit(a[0], As<CK_MECHANISM>(a[1]), a[2]); break;
    case 31: rv = f->C_Encrypt(a[0], As<CK_BYTE>(a[1]), a[2], As<CK_BYTE>(a[3]), &a[4]); break;
    case 32: rv = f->C_EncryptUpdate(a[0], As<CK_BYTE>(a[1]), a[2], As<CK_BYTE>(a[3]), &a[4]); break;
    case 33: rv = f->C_EncryptFinal(a[0], As<CK_BYTE>(a[1]), &a[2]); break;
    case 34: rv = f->C_DecryptInit(a[0], As<CK_MECHANISM>(a[1]), a[2]); break;
    case 35: rv = f->C_Decrypt(a[0], As<CK_BYTE>(a[1]), a[2], As<CK_BYTE>(a[3]), &a[4]); break;
    case 36: rv = f->C_DecryptUpdate(a[0], As<CK_BYTE>(a[1]), a[2], As<CK_BYTE>(a[3]), &a[4]); break;
    case 37: rv = f->C_DecryptFinal(a[0], As<CK_BYTE>(a[1]), &a[2]); break;
    case 38: rv = f->C_DigestInit(a[0], As<CK_MECHANISM>(a[1])); break;
    case 39: rv = f->C_Digest(a[0], As<CK_BYTE>(a[1]), a[2], As<CK_BYTE>(a[3]), &a[4]); break;
    case 40: rv = f->C_DigestUpdate(a[0], As<CK_BYTE>(a[1]), a[2]); break;
    case 41: rv = f->C_DigestKey(a[0], a[1]); break;
    case 42: rv = f->C_DigestFinal(a[0], As<CK_BYTE>(a[1]), &a[2]); break;
    case 43: rv = f->C_SignInit(a[0], As<CK_MECHANISM>(a[1]), a[2]); break;
    case 44: rv = f->C_Sign(a[0], As<CK_BYTE>(a[1]), a[2], As<CK_BYTE>(a[3]), &a[4]); break;
    case 45: rv = f->C_SignUpdate(a[0], As<CK_BYTE>(a[1]), a[2]); break;
    case 46: rv = f->C_SignFinal(a[0], As<CK_BYTE>(a[1]), &a[2]); break;
    case 47: rv = f->C_VerifyInit(a[0], As<CK_MECHANISM>(a[1]), a[2]); break;
    // The signature length goes by value, unlike in C_Sign, where the library writes it.
    case 48: rv = f->C_Verify(a[0], As<CK_BYTE>(a[1]), a[2], As<CK_BYTE>(a[3]), a[4]); break;
    case 49: rv = f->C_VerifyUpdate(a[0], As<CK_BYTE>(a[1]), a[2]); break;
    case 50: rv = f->C_VerifyFinal(a[0], As<CK_BYTE>(a[1]), a[2]); break;
    case 51: rv = f->C_WrapKey(a[0], As<CK_MECHANISM>(a[1]), a[2], a[3], As<CK_BYTE>(a[4]), &a[5]); break;
    case 52:
      rv = f->C_UnwrapKey(a[0], As<CK_MECHANISM>(a[1]), a[2], As<CK_BYTE>(a[3]), a[4], As<CK_ATTRIBUTE>(a[5]), a[6],
                          &a[7]);
      break;
    case 53: rv = f->C_GenerateKey(a[0], As<CK_MECHANISM>(a[1]), As<CK_ATTRIBUTE>(a[2]), a[3], &a[4]); break;
    case 54:
      rv = f->C_GenerateKeyPair(a[0], As<CK_MECHANISM>(a[1]), As<CK_ATTRIBUTE>(a[2]), a[3], As<CK_ATTRIBUTE>(a[4]),
                                a[5], &a[6], &a[7]);
      break;
    case 55: rv = f->C_SeedRandom(a[0], As<CK_BYTE>(a[1]), a[2]); break;
    case 56: rv = f->C_GenerateRandom(a[0], As<CK_BYTE>(a[1]), a[2]); break;
    case 57: rv = f->C_CancelFunction(a[0]); break;
    case 58: rv = f->C_DigestEncryptUpdate(a[0], As<CK_BYTE>(a[1]), a[2], As<CK_BYTE>(a[3]), &a[4]); break;
    case 59: rv = f->C_DecryptDigestUpdate(a[0], As<CK_BYTE>(a[1]), a[2], As<CK_BYTE>(a[3]), &a[4]); break;
    case 60: rv = f->C_DecryptVerifyUpdate(a[0], As<CK_BYTE>(a[1]), a[2], As<CK_BYTE>(a[3]), &a[4]); break;
    case 61:
      rv = f->C_DeriveKey(a[0], As<CK_MECHANISM>(a[1]), a[2], As<CK_ATTRIBUTE>(a[3]), a[4], &a[5]);
      break;
    case 62: rv = f->C_GetFunctionStatus(a[0]); break;
    case 63: rv = f->C_SignEncryptUpdate(a[0], As<CK_BYTE>(a[1]), a[2], As<CK_BYTE>(a[3]), &a[4]); break;
    case 64: rv = f->C_SignRecoverInit(a[0], As<CK_MECHANISM>(a[1]), a[2]); break;
    case 65: rv = f->C_SignRecover(a[0], As<CK_BYTE>(a[1]), a[2], As<CK_BYTE>(a[3]), &a[4]); break;
    case 66: rv = f->C_VerifyRecoverInit(a[0], As<CK_MECHANISM>(a[1]), a[2]); break;
    case 67: rv = f->C_VerifyRecover(a[0], As<CK_BYTE>(a[1]), a[2], As<CK_BYTE>(a[3]), &a[4]); break;
    // The library writes the slot id into argument 1; the last argument is reserved and must be
    // NULL.
    case 68: rv = f->C_WaitForSlotEvent(a[0], &a[1], nullptr); break;
    // Kept apart from rv, which is still CKR_OK here and would otherwise be reported as success.
    default: known = false; break;
  }
  HRESULT hr = known ? WQP11_ResultFromCkr(rv) : E_CKR_FUNCTION_NOT_SUPPORTED;
  // The extra work is done only after the library call itself succeeded, and only if the wrapper
  // was created with keep-alive.
  if (known && rv == CKR_OK && m_keepAliveOnLogin != 0) {
    // PKCS#11 ends a login when the application's last session with the token closes. An extra
    // session held by the wrapper lets the login outlive the caller's session.
    if (callId == 19) {
      WQRTC_CHECK(m_keepAliveSession == 0);
      // If the library lacks one of these entries, the login stands without a keep-alive session
      // and still counts as success.
      if (f->C_GetSessionInfo != nullptr && f->C_OpenSession != nullptr) {
        CK_SESSION_INFO info{};
        // Asks for the slot because the login call carries only a session handle, while opening a
        // session needs a slot id.
        CK_RV step = f->C_GetSessionInfo(a[0], &info);
        if (step == CKR_OK) {
          // Opened without the read-write flag, since this session only has to exist. The handle
          // goes straight into the member that CloseKeepAlive reads.
          step = f->C_OpenSession(info.slotID, CKF_SERIAL_SESSION, nullptr, nullptr, &m_keepAliveSession);
        }
        if (step != CKR_OK) {
          // Without its keep-alive session the login would not last: undo it.
          if (f->C_Logout != nullptr) {
            (void)f->C_Logout(a[0]);
          }
          // Reports the step that failed, so the caller sees a failed login that matches the state
          // after the logout.
          hr = WQP11_ResultFromCkr(step);
        }
      }
    } else if (callId == 20) {
      WQRTC_CHECK(m_keepAliveSession != 0);
      // Comes after the successful logout and replaces its result, so a failed close is returned
      // although the user is already logged out.
      hr = WQP11_ResultFromCkr(CloseKeepAlive());
    } else if (callId == 15 && m_keepAliveSession != 0 && f->C_CloseSession != nullptr) {
      // The session usually went with the others.
      const CK_RV step = f->C_CloseSession(m_keepAliveSession);
      // An invalid handle means the library already closed this session along with the others, so
      // it counts as done. The handle must be cleared, or the next login would find an old one.
      if (step == CKR_OK || step == CKR_SESSION_HANDLE_INVALID) {
        m_keepAliveSession = 0;
      } else {
        // The handle is kept on other errors, so a later logout or Finalize can still try to close
        // the session.
        hr = WQP11_ResultFromCkr(step);
      }
    }
  }
  // Must come last, since the keep-alive steps above still read the session from slot 0. The
  // record may be gone after this line.
  ReleaseRecord(record);
  return hr;
}
