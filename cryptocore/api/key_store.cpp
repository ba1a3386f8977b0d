// The key store: one list of reference-counted key objects under the
// object lock, random handles, ids, and the references the entries hold
// while they use a key.
//
// The object lock is never held while an algorithm, the random source or
// another lock is called: key schedules are built and freed, and handles
// drawn, outside it.
#include <cstring>
#include <new>

#include "api/api_internal.h"

namespace {

struct Store {
  std::atomic<int32_t> starts{0};
  // The lock lives as long as the process, so a caller that races the last
  // stop never meets a destroyed lock.
  std::mutex lock;
  WQCC_ListNode head{&head, &head};
};

Store g_store;

WQCC_KeyObject* FromNode(WQCC_ListNode* node) { return reinterpret_cast<WQCC_KeyObject*>(node); }

WQCC_KeyObject* NewRecord() {
  void* block = WQCC_Alloc(wqapi::Allocator(), sizeof(WQCC_KeyObject));
  if (block == nullptr) {
    return nullptr;
  }
  memset(block, 0, sizeof(WQCC_KeyObject));
  auto* k = new (block) WQCC_KeyObject{};
  WQCC_ListInit(&k->node);
  k->refs.store(1);
  return k;
}

// Frees what the object holds, then the record.
void FreeRecord(WQCC_KeyObject* k) {
  const WQCC_Allocator* allocator = wqapi::Allocator();
  if (WQCC_KeyIsAsym(k)) {
    const WQCC_AsymKeyDesc* desc = WQCC_KeyAsymDesc(k);
    if (k->asym != nullptr && desc != nullptr && desc->free != nullptr) {
      desc->free(k->asym);
    }
  } else {
    wqapi::FreeSecret(k->value, k->length);
    const WQCC_KeyDesc* desc = WQCC_KeySecretDesc(k);
    if (desc != nullptr && desc->free != nullptr) {
      if (k->key1 != nullptr) {
        desc->free(allocator, k->key1);
      }
      if (k->key2 != nullptr) {
        desc->free(allocator, k->key2);
      }
    }
  }
  WQCC_WipeAndVerify(&k->header, sizeof(k->header));
  k->~WQCC_KeyObject();
  WQCC_Free(allocator, k);
}

// Under the object lock: the linked key with the handle, or null.
WQCC_KeyObject* FindLocked(WQCC_KeyHandle handle) {
  for (WQCC_ListNode* n = g_store.head.next; n != &g_store.head; n = n->next) {
    WQCC_KeyObject* k = FromNode(n);
    if (k->header.handle == handle) {
      return k;
    }
  }
  return nullptr;
}

HRESULT MakeSchedules(const WQCC_KeyDesc* desc, uint32_t type, const uint8_t* value, uint32_t length,
                      WQCC_KeyObject* k) {
  if (desc == nullptr || desc->create == nullptr) {
    return S_OK;
  }
  const WQCC_Allocator* allocator = wqapi::Allocator();
  if (WQCC_IsDoubleKeyType(type)) {
    if (length % 2 != 0) {
      return E_WQ_CRYPTO_KEYLEN_INVALID;
    }
    const uint32_t half = length / 2;
    if (desc->create(allocator, nullptr, value, half, &k->key1) != WQCC_OK ||
        desc->create(allocator, nullptr, value + half, half, &k->key2) != WQCC_OK) {
      return E_FAIL;
    }
    return S_OK;
  }
  return desc->create(allocator, nullptr, value, length, &k->key1) == WQCC_OK ? S_OK : E_FAIL;
}

}  // namespace

// ---------------------------------------------------------------------------
// Store start, stop and count

HRESULT WQCC_KeyStoreStart() {
  if (g_store.starts.fetch_add(1) == 0) {
    std::lock_guard<std::mutex> guard(g_store.lock);
    WQCC_ListInit(&g_store.head);
  }
  return S_OK;
}

HRESULT WQCC_KeyStoreStop() {
  const int32_t before = g_store.starts.fetch_sub(1);
  if (before <= 0) {
    g_store.starts.store(0);
    return E_NOT_INITIALIZED;
  }
  if (before > 1) {
    return S_FALSE;
  }
  // Unlink everything under the lock, release outside it.
  WQCC_ListNode taken;
  WQCC_ListInit(&taken);
  {
    std::lock_guard<std::mutex> guard(g_store.lock);
    while (WQCC_ListNode* n = WQCC_ListPop(&g_store.head)) {
      WQCC_ListPush(&taken, n);
    }
  }
  while (WQCC_ListNode* n = WQCC_ListPop(&taken)) {
    WQCC_KeyRelease(FromNode(n));
  }
  return S_OK;
}

bool WQCC_KeyStoreRunning() { return g_store.starts.load() > 0; }

HRESULT WQCC_KeyStoreCount(uint32_t* count) {
  if (WQAPI_MISSING(count == nullptr)) {
    return E_INVALIDARG;
  }
  if (!WQCC_KeyStoreRunning()) {
    return E_NOT_INITIALIZED;
  }
  uint32_t n = 0;
  std::lock_guard<std::mutex> guard(g_store.lock);
  for (WQCC_ListNode* p = g_store.head.next; p != &g_store.head; p = p->next) {
    ++n;
  }
  *count = n;
  return S_OK;
}

// ---------------------------------------------------------------------------
// Objects

HRESULT WQCC_KeyCreateSecret(const WQCC_KeyDesc* desc, uint32_t type, uint32_t length, uint8_t* value,
                             WQCC_KeyObject** object) {
  WQCC_KeyObject* k = NewRecord();
  if (k == nullptr) {
    return E_OUTOFMEMORY;
  }
  k->header.type = type;
  k->desc = desc;
  k->length = length;
  HRESULT hr = MakeSchedules(desc, type, value, length, k);
  if (hr < 0) {
    WQCC_KeyRelease(k);  // the value is not owned yet
    return hr;
  }
  k->value = value;
  hr = WQCC_KeyInsert(k);
  if (hr < 0) {
    k->value = nullptr;  // back to the caller
    WQCC_KeyRelease(k);
    return hr;
  }
  *object = k;
  return S_OK;
}

HRESULT WQCC_KeyCreateAsym(const WQCC_AsymKeyDesc* desc, uint32_t type, void* asym, WQCC_KeyObject** object) {
  WQCC_KeyObject* k = NewRecord();
  if (k == nullptr) {
    return E_OUTOFMEMORY;
  }
  k->header.type = type;
  k->desc = desc;
  k->asym = asym;
  const HRESULT hr = WQCC_KeyInsert(k);
  if (hr < 0) {
    k->asym = nullptr;  // back to the caller
    WQCC_KeyRelease(k);
    return hr;
  }
  *object = k;
  return S_OK;
}

HRESULT WQCC_KeyInsert(WQCC_KeyObject* object) {
  for (;;) {
    // The draw happens before the lock is taken; the record as it stands
    // goes in as extra entropy input.
    uint64_t handle = 0;
    while (handle == 0) {
      uint8_t drawn[sizeof(handle)];
      const HRESULT hr = WQCC_RandomBytes(nullptr, reinterpret_cast<const uint8_t*>(&object->header),
                                          sizeof(object->header), sizeof(drawn), drawn);
      if (hr < 0) {
        return hr;
      }
      memcpy(&handle, drawn, sizeof(handle));
    }
    std::lock_guard<std::mutex> guard(g_store.lock);
    if (FindLocked(handle) != nullptr) {
      continue;
    }
    object->header.handle = handle;
    object->refs.fetch_add(1);
    WQCC_ListPush(&g_store.head, &object->node);
    return S_OK;
  }
}

void WQCC_KeyAddRef(WQCC_KeyObject* object) { object->refs.fetch_add(1); }

void WQCC_KeyRelease(WQCC_KeyObject* object) {
  if (object != nullptr && object->refs.fetch_sub(1) <= 1) {
    FreeRecord(object);
  }
}

HRESULT WQCC_KeyClone(const WQCC_KeyObject* object, WQCC_KeyObject** copy) {
  const uint32_t type = object->header.type;
  if (WQCC_KeyIsAsym(object)) {
    const WQCC_AsymKeyDesc* desc = WQCC_KeyAsymDesc(object);
    if (desc == nullptr || desc->duplicate == nullptr) {
      return E_FAIL;
    }
    void* asym = nullptr;
    if (desc->duplicate(wqapi::Allocator(), object->asym, &asym) != WQCC_OK) {
      return E_FAIL;
    }
    const HRESULT hr = WQCC_KeyCreateAsym(desc, type, asym, copy);
    if (hr < 0 && desc->free != nullptr) {
      desc->free(asym);
    }
    return hr;
  }
  if (object->length == 0 || object->value == nullptr) {
    return E_WQ_CRYPTO_KEY_INVALID;
  }
  wqapi::SecretBuffer value(object->length);
  if (value.get() == nullptr) {
    return E_OUTOFMEMORY;
  }
  memcpy(value.get(), object->value, object->length);
  const HRESULT hr = WQCC_KeyCreateSecret(WQCC_KeySecretDesc(object), type, object->length, value.get(), copy);
  if (hr >= 0) {
    value.release();
  }
  return hr;
}

void WQCC_KeySnapshot(const WQCC_KeyObject* object, WQCC_KeyHeader* out) {
  std::lock_guard<std::mutex> guard(g_store.lock);
  memcpy(out, &object->header, sizeof(*out));
}

// ---------------------------------------------------------------------------
// References

HRESULT WQCC_KeyRefGet(WQCC_KeyHandle handle, WQCC_KeyRef* ref) {
  if (WQAPI_MISSING(ref == nullptr)) {
    return E_INVALIDARG;
  }
  if (!WQCC_KeyStoreRunning()) {
    return E_NOT_INITIALIZED;
  }
  if (handle == 0) {
    return E_WQ_CRYPTO_KEY_INVALID;
  }
  std::lock_guard<std::mutex> guard(g_store.lock);
  WQCC_KeyObject* k = FindLocked(handle);
  if (k == nullptr) {
    return E_WQ_CRYPTO_KEY_INVALID;
  }
  k->refs.fetch_add(1);
  *ref = k;
  return S_OK;
}

HRESULT WQCC_KeyRefFindById(const uint8_t* id, WQCC_KeyRef* ref) {
  if (WQAPI_MISSING(ref == nullptr || id == nullptr)) {
    return E_INVALIDARG;
  }
  if (!WQCC_KeyStoreRunning()) {
    return E_NOT_INITIALIZED;
  }
  std::lock_guard<std::mutex> guard(g_store.lock);
  for (WQCC_ListNode* n = g_store.head.next; n != &g_store.head; n = n->next) {
    WQCC_KeyObject* k = FromNode(n);
    if (memcmp(k->header.id, id, WQCC_KEY_ID_SIZE) == 0) {
      k->refs.fetch_add(1);
      *ref = k;
      return S_OK;
    }
  }
  return E_NOTFOUND;
}

HRESULT WQCC_KeyRefCreateSecret(const WQCC_KeyDesc* desc, uint32_t type, uint32_t length, uint8_t* value,
                                WQCC_KeyRef* ref) {
  if (WQAPI_MISSING(ref == nullptr)) {
    return E_INVALIDARG;
  }
  if (!WQCC_KeyStoreRunning()) {
    return E_NOT_INITIALIZED;
  }
  if (WQAPI_MISSING(value == nullptr || length == 0 || (type & WQCC_KEYCLASS_ASYM) != 0)) {
    return E_INVALIDARG;
  }
  return WQCC_KeyCreateSecret(desc, type, length, value, ref);
}

HRESULT WQCC_KeyRefCreateAsym(const WQCC_AsymKeyDesc* desc, uint32_t type, void* asym, WQCC_KeyRef* ref) {
  if (WQAPI_MISSING(ref == nullptr)) {
    return E_INVALIDARG;
  }
  if (!WQCC_KeyStoreRunning()) {
    return E_NOT_INITIALIZED;
  }
  if (WQAPI_MISSING(desc == nullptr || asym == nullptr || (type & WQCC_KEYCLASS_ASYM) == 0)) {
    return E_INVALIDARG;
  }
  return WQCC_KeyCreateAsym(desc, type, asym, ref);
}

HRESULT WQCC_KeyRefDuplicate(WQCC_KeyHandle handle, WQCC_KeyRef* ref) {
  if (WQAPI_MISSING(ref == nullptr)) {
    return E_INVALIDARG;
  }
  wqapi::KeyRef source;
  const HRESULT hr = WQCC_KeyRefGet(handle, source.out());
  if (hr < 0) {
    return hr;
  }
  return WQCC_KeyClone(source.get(), ref);
}

HRESULT WQCC_KeyRefDestroy(WQCC_KeyRef ref) {
  {
    std::lock_guard<std::mutex> guard(g_store.lock);
    if (!WQCC_ListLinked(&ref->node)) {
      return E_WQ_CRYPTO_KEY_INVALID;
    }
    WQCC_ListUnlink(&ref->node);
  }
  WQCC_KeyRelease(ref);  // the list's reference
  return S_OK;
}

HRESULT WQCC_KeyRefSetId(WQCC_KeyHandle handle, const uint8_t* id) {
  if (WQAPI_MISSING(id == nullptr)) {
    return E_INVALIDARG;
  }
  if (!WQCC_KeyStoreRunning()) {
    return E_NOT_INITIALIZED;
  }
  if (handle == 0) {
    return E_WQ_CRYPTO_KEY_INVALID;
  }
  std::lock_guard<std::mutex> guard(g_store.lock);
  WQCC_KeyObject* k = FindLocked(handle);
  if (k == nullptr) {
    return E_WQ_CRYPTO_KEY_INVALID;
  }
  memcpy(k->header.id, id, WQCC_KEY_ID_SIZE);
  return S_OK;
}

void WQCC_KeyRefRelease(WQCC_KeyRef ref) { WQCC_KeyRelease(ref); }

// ---------------------------------------------------------------------------
// Type and length

HRESULT WQCC_KeyTypeCheckLength(uint32_t type, uint32_t length) {
  if (type == WQCC_KEYTYPE_PWD) {
    return (length % 2 == 0 && length >= 2) ? S_OK : E_WQ_CRYPTO_KEYLEN_INVALID;
  }
  const WQCC_KeyDesc* desc = nullptr;
  const HRESULT hr = WQCC_GetKeyDescriptor(type & 0xFFFFu, &desc);
  if (hr < 0) {
    return hr;
  }
  if (desc->check == nullptr) {
    return S_OK;
  }
  if (WQCC_IsDoubleKeyType(type)) {
    return (length % 2 == 0 && desc->check(length / 2) == WQCC_OK) ? S_OK : E_WQ_CRYPTO_KEYLEN_INVALID;
  }
  return desc->check(length) == WQCC_OK ? S_OK : E_WQ_CRYPTO_KEYLEN_INVALID;
}
