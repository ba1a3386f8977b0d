// Inside the API layer: key objects and their store, key references, the
// session list, and the conventions every entry follows (random time mix,
// pool step, status words turned into result codes).
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

#include "cryptocore/keys.h"
#include "cryptocore/wqcc.h"
#include "foundation/rtc.h"

// A missing or unacceptable argument: reported to the runtime-check
// reporter when checks are on; the caller still answers E_INVALIDARG.
#define WQAPI_MISSING(cond) \
  ((cond) && (g_WQRTC_Checks.load(std::memory_order_relaxed) ? (WQRTC_CheckFailed(nullptr), true) : true))

// A node of the circular, doubly linked lists of the core (key objects and
// sessions); a head is a node that links to itself when the list is empty.
struct WQCC_ListNode {
  WQCC_ListNode* next;
  WQCC_ListNode* prev;
};

void WQCC_ListInit(WQCC_ListNode* head);
bool WQCC_ListLinked(const WQCC_ListNode* node);
// Links the node in front of the head (the newest place).
void WQCC_ListPush(WQCC_ListNode* head, WQCC_ListNode* node);
// Unlinks the node and points its links at itself.
void WQCC_ListUnlink(WQCC_ListNode* node);
// The oldest node, unlinked, or null for an empty list.
WQCC_ListNode* WQCC_ListPop(WQCC_ListNode* head);

// The 32 bytes that identify a key to the random layer's time mix.
struct WQCC_KeyHeader {
  WQCC_KeyHandle handle;  // never 0 once linked
  uint8_t id[WQCC_KEY_ID_SIZE];
  uint32_t type;
  uint32_t zero;
};
static_assert(sizeof(WQCC_KeyHeader) == 32, "the key header is what the time mix reads");

// A key object. A pointer to it is a key reference and carries one counted
// reference. Everything but the links and the id is fixed once the object
// is linked; the links and the id are guarded by the object lock.
struct WQCC_KeyObject {
  WQCC_ListNode node;
  std::atomic<int32_t> refs;
  WQCC_KeyHeader header;
  // WQCC_KeyDesc for secret keys, WQCC_AsymKeyDesc for asymmetric keys,
  // none for passwords.
  const void* desc;
  // Secret and password keys.
  uint32_t length;
  uint8_t* value;  // owned; allocated through the API allocator
  void* key1;      // schedule of the value (double-length: of its first half)
  void* key2;      // double-length: schedule of the second half
  // Asymmetric keys.
  void* asym;
};

typedef WQCC_KeyObject* WQCC_KeyRef;

inline uint32_t WQCC_KeyType(const WQCC_KeyObject* k) { return k->header.type; }
inline WQCC_KeyHandle WQCC_KeyHandleOf(const WQCC_KeyObject* k) { return k->header.handle; }
inline bool WQCC_KeyIsAsym(const WQCC_KeyObject* k) { return (k->header.type & WQCC_KEYCLASS_ASYM) != 0; }
inline const WQCC_KeyDesc* WQCC_KeySecretDesc(const WQCC_KeyObject* k) {
  return WQCC_KeyIsAsym(k) ? nullptr : static_cast<const WQCC_KeyDesc*>(k->desc);
}
inline const WQCC_AsymKeyDesc* WQCC_KeyAsymDesc(const WQCC_KeyObject* k) {
  return WQCC_KeyIsAsym(k) ? static_cast<const WQCC_AsymKeyDesc*>(k->desc) : nullptr;
}

// ---------------------------------------------------------------------------
// The key store

HRESULT WQCC_KeyStoreStart();
HRESULT WQCC_KeyStoreStop();
HRESULT WQCC_KeyStoreCount(uint32_t* count);
bool WQCC_KeyStoreRunning();

// A new object with count 1. On success it owns value; on failure value is
// still the caller's.
HRESULT WQCC_KeyCreateSecret(const WQCC_KeyDesc* desc, uint32_t type, uint32_t length, uint8_t* value,
                             WQCC_KeyObject** object);
// On success the object owns the asymmetric key object.
HRESULT WQCC_KeyCreateAsym(const WQCC_AsymKeyDesc* desc, uint32_t type, void* asym, WQCC_KeyObject** object);
// Draws the handle and links the object (the list's reference: count 2).
HRESULT WQCC_KeyInsert(WQCC_KeyObject* object);
void WQCC_KeyAddRef(WQCC_KeyObject* object);
// The last release wipes the value with verification and frees everything.
void WQCC_KeyRelease(WQCC_KeyObject* object);
// A linked copy with a new handle and a zero id.
HRESULT WQCC_KeyClone(const WQCC_KeyObject* object, WQCC_KeyObject** copy);

// Reference forms: each checks that the store runs and its out pointer.
HRESULT WQCC_KeyRefGet(WQCC_KeyHandle handle, WQCC_KeyRef* ref);
HRESULT WQCC_KeyRefFindById(const uint8_t* id, WQCC_KeyRef* ref);
HRESULT WQCC_KeyRefCreateSecret(const WQCC_KeyDesc* desc, uint32_t type, uint32_t length, uint8_t* value,
                                WQCC_KeyRef* ref);
HRESULT WQCC_KeyRefCreateAsym(const WQCC_AsymKeyDesc* desc, uint32_t type, void* asym, WQCC_KeyRef* ref);
HRESULT WQCC_KeyRefDuplicate(WQCC_KeyHandle handle, WQCC_KeyRef* ref);
// Unlinks the key; S_OK when this call unlinked it, E_WQ_CRYPTO_KEY_INVALID
// when another already had. The caller's reference stays valid.
HRESULT WQCC_KeyRefDestroy(WQCC_KeyRef ref);
HRESULT WQCC_KeyRefSetId(WQCC_KeyHandle handle, const uint8_t* id);
void WQCC_KeyRefRelease(WQCC_KeyRef ref);

// The type-and-length check of key creation.
HRESULT WQCC_KeyTypeCheckLength(uint32_t type, uint32_t length);

// The 32 header bytes as they stand now (read under the object lock).
void WQCC_KeySnapshot(const WQCC_KeyObject* object, WQCC_KeyHeader* out);

// ---------------------------------------------------------------------------
// The session list (its records belong to the session entries)

struct WQCC_SessionList {
  std::mutex lock;
  WQCC_ListNode head{&head, &head};
};
WQCC_SessionList& WQCC_Sessions();
// Releases the list's reference of every session left from an earlier run.
void WQCC_SessionsReset();

namespace wqapi {

// The API allocator in use (tests may put their own in its place).
const WQCC_Allocator* Allocator();
void SetAllocatorForTesting(const WQCC_Allocator* allocator);

uint8_t* AllocBytes(uint32_t length);
// Wipes with verification, then frees.
void FreeSecret(uint8_t* bytes, uint32_t length);

// Holds one key reference and drops it when it goes out of scope.
class KeyRef {
 public:
  KeyRef() = default;
  explicit KeyRef(WQCC_KeyObject* k) : k_(k) {}
  ~KeyRef() { Reset(); }
  KeyRef(const KeyRef&) = delete;
  KeyRef& operator=(const KeyRef&) = delete;
  WQCC_KeyObject** out() {
    Reset();
    return &k_;
  }
  WQCC_KeyObject* get() const { return k_; }
  WQCC_KeyObject* operator->() const { return k_; }
  explicit operator bool() const { return k_ != nullptr; }
  WQCC_KeyObject* release() {
    WQCC_KeyObject* k = k_;
    k_ = nullptr;
    return k;
  }
  void Reset() {
    if (k_ != nullptr) {
      WQCC_KeyRefRelease(k_);
      k_ = nullptr;
    }
  }

 private:
  WQCC_KeyObject* k_ = nullptr;
};

// A key the entry created: destroyed (unlinked and released) unless the
// entry hands its handle out with Keep().
class NewKey {
 public:
  NewKey() = default;
  ~NewKey() {
    if (k_ != nullptr) {
      WQCC_KeyRefDestroy(k_);
      WQCC_KeyRefRelease(k_);
    }
  }
  NewKey(const NewKey&) = delete;
  NewKey& operator=(const NewKey&) = delete;
  WQCC_KeyObject** out() { return &k_; }
  WQCC_KeyObject* get() const { return k_; }
  // Hands the handle out and drops the entry's reference.
  WQCC_KeyHandle Keep() {
    const WQCC_KeyHandle h = k_->header.handle;
    WQCC_KeyRefRelease(k_);
    k_ = nullptr;
    return h;
  }

 private:
  WQCC_KeyObject* k_ = nullptr;
};

// A block of the API allocator wiped with verification before it is freed.
class SecretBuffer {
 public:
  SecretBuffer() = default;
  explicit SecretBuffer(uint32_t length) { Allocate(length); }
  ~SecretBuffer() { Reset(); }
  SecretBuffer(const SecretBuffer&) = delete;
  SecretBuffer& operator=(const SecretBuffer&) = delete;
  SecretBuffer& operator=(SecretBuffer&& other) noexcept {
    if (this != &other) {
      Reset();
      data_ = other.data_;
      length_ = other.length_;
      other.data_ = nullptr;
      other.length_ = 0;
    }
    return *this;
  }
  bool Allocate(uint32_t length) {
    Reset();
    data_ = AllocBytes(length == 0 ? 1 : length);
    length_ = data_ != nullptr ? length : 0;
    return data_ != nullptr;
  }
  uint8_t* get() const { return data_; }
  uint32_t length() const { return length_; }
  // The bytes pass to a new owner (a key object).
  uint8_t* release() {
    uint8_t* d = data_;
    data_ = nullptr;
    length_ = 0;
    return d;
  }
  void Reset() {
    if (data_ != nullptr) {
      FreeSecret(data_, length_ == 0 ? 1 : length_);
      data_ = nullptr;
      length_ = 0;
    }
  }

 private:
  uint8_t* data_ = nullptr;
  uint32_t length_ = 0;
};

// The random-operations convention: the time mix of a key's header after a
// success, one pool step on the way out; both only while a table is set.
void MixKey(const WQCC_KeyObject* key);
void MixBytes(const uint8_t* data, uint32_t length);
void PoolStep();

class PoolStepOnExit {
 public:
  PoolStepOnExit() = default;
  ~PoolStepOnExit() { PoolStep(); }
  PoolStepOnExit(const PoolStepOnExit&) = delete;
  PoolStepOnExit& operator=(const PoolStepOnExit&) = delete;
};

// Random bytes from the table: E_WQCC_NO_GENERATOR without one.
HRESULT Draw(uint8_t* out, uint32_t count);

// A pointer argument that must be given when its length is not 0.
inline bool Given(const void* p, uint32_t length) { return p != nullptr || length == 0; }

}  // namespace wqapi
