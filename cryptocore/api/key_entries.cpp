// Key-management entries: import, destroy, duplicate, the queries, the
// type-and-length check and the ids.
#include <cstring>

#include "api/api_internal.h"

using wqapi::KeyRef;

HRESULT WQCC_ImportSecretKey(uint32_t type, const uint8_t* key, uint32_t length, WQCC_KeyHandle* handle) {
  wqapi::PoolStepOnExit poolStep;
  if (WQAPI_MISSING(key == nullptr || handle == nullptr)) {
    return E_INVALIDARG;
  }
  const WQCC_KeyDesc* desc = nullptr;
  HRESULT hr = WQCC_GetKeyDescriptor(type & 0xFFFFu, &desc);
  if (hr < 0) {
    return hr;
  }
  wqapi::SecretBuffer value;
  if (!value.Allocate(length)) {
    return E_OUTOFMEMORY;
  }
  if (length != 0) {
    memcpy(value.get(), key, length);
  }
  KeyRef ref;
  hr = WQCC_KeyRefCreateSecret(desc, type, length, value.get(), ref.out());
  if (hr < 0) {
    return hr;
  }
  value.release();
  wqapi::MixKey(ref.get());
  *handle = WQCC_KeyHandleOf(ref.get());
  return S_OK;
}

HRESULT WQCC_DestroyKey(WQCC_KeyHandle handle) {
  wqapi::PoolStepOnExit poolStep;
  if (handle == 0) {
    return E_WQ_CRYPTO_KEY_INVALID;
  }
  KeyRef ref;
  HRESULT hr = WQCC_KeyRefGet(handle, ref.out());
  if (hr < 0) {
    return hr;
  }
  hr = WQCC_KeyRefDestroy(ref.get());
  if (hr < 0) {
    return hr;
  }
  wqapi::MixKey(ref.get());
  return S_OK;
}

HRESULT WQCC_DuplicateKey(WQCC_KeyHandle handle, WQCC_KeyHandle* copy) {
  wqapi::PoolStepOnExit poolStep;
  if (WQAPI_MISSING(copy == nullptr)) {
    return E_INVALIDARG;
  }
  KeyRef ref;
  const HRESULT hr = WQCC_KeyRefDuplicate(handle, ref.out());
  if (hr < 0) {
    return hr;
  }
  wqapi::MixKey(ref.get());
  *copy = WQCC_KeyHandleOf(ref.get());
  return S_OK;
}

HRESULT WQCC_GetKeyLength(WQCC_KeyHandle handle, uint32_t* length) {
  if (WQAPI_MISSING(length == nullptr)) {
    return E_INVALIDARG;
  }
  KeyRef ref;
  const HRESULT hr = WQCC_KeyRefGet(handle, ref.out());
  if (hr < 0) {
    return hr;
  }
  if (WQCC_KeyIsAsym(ref.get())) {
    const WQCC_AsymKeyDesc* desc = WQCC_KeyAsymDesc(ref.get());
    *length = desc->length != nullptr ? desc->length(ref->asym) : 0;
  } else {
    *length = ref->length;
  }
  return S_OK;
}

HRESULT WQCC_GetKeyType(WQCC_KeyHandle handle, uint32_t* type) {
  if (WQAPI_MISSING(type == nullptr)) {
    return E_INVALIDARG;
  }
  KeyRef ref;
  const HRESULT hr = WQCC_KeyRefGet(handle, ref.out());
  if (hr < 0) {
    return hr;
  }
  *type = WQCC_KeyType(ref.get());
  return S_OK;
}

HRESULT WQCC_GetObjectCount(uint32_t* count) { return WQCC_KeyStoreCount(count); }

HRESULT WQCC_CheckKeyLength(uint32_t type, uint32_t length) { return WQCC_KeyTypeCheckLength(type, length); }

HRESULT WQCC_SetKeyId(WQCC_KeyHandle handle, const uint8_t id[WQCC_KEY_ID_SIZE]) {
  return WQCC_KeyRefSetId(handle, id);
}

HRESULT WQCC_FindKeyById(const uint8_t id[WQCC_KEY_ID_SIZE], WQCC_KeyHandle* handle) {
  if (WQAPI_MISSING(id == nullptr || handle == nullptr)) {
    return E_INVALIDARG;
  }
  KeyRef ref;
  const HRESULT hr = WQCC_KeyRefFindById(id, ref.out());
  if (hr < 0) {
    return hr;
  }
  *handle = WQCC_KeyHandleOf(ref.get());
  return S_OK;
}

HRESULT WQCC_GetKeyId(WQCC_KeyHandle handle, uint8_t id[WQCC_KEY_ID_SIZE]) {
  if (WQAPI_MISSING(id == nullptr)) {
    return E_INVALIDARG;
  }
  KeyRef ref;
  const HRESULT hr = WQCC_KeyRefGet(handle, ref.out());
  if (hr < 0) {
    return hr;
  }
  WQCC_KeyHeader header;
  WQCC_KeySnapshot(ref.get(), &header);
  memcpy(id, header.id, WQCC_KEY_ID_SIZE);
  return S_OK;
}

HRESULT WQCC_ExportSecretKey(WQCC_KeyHandle handle, uint8_t* buffer, uint32_t capacity, uint32_t* type,
                             uint32_t* length) {
  if (WQAPI_MISSING(type == nullptr || length == nullptr)) {
    return E_INVALIDARG;
  }
  KeyRef ref;
  const HRESULT hr = WQCC_KeyRefGet(handle, ref.out());
  if (hr < 0) {
    return hr;
  }
  if ((WQCC_KeyType(ref.get()) & WQCC_KEYCLASS_SECRET) == 0) {
    return E_WQ_CRYPTO_KEYTYPE_INVALID;
  }
  if (buffer == nullptr || capacity < ref->length) {
    *length = ref->length;
    return E_TOO_SMALL;
  }
  memcpy(buffer, ref->value, ref->length);
  *type = WQCC_KeyType(ref.get());
  *length = ref->length;
  return S_OK;
}
