// Hash, signature and verification sessions in the core's session list,
// and the one-shot HMAC on a key handle.
//
// The session lock guards only the list and the number counter; hashing,
// signing and verifying run outside it. A session keeps the handle of its
// key, not the key: the final operation looks the key up again.
#include <cstring>
#include <new>

#include "api/api_internal.h"
#include "cryptocore/hash.h"
#include "cryptocore/kdf.h"
#include "cryptocore/rsa.h"
#include "cryptocore/sessions.h"

using wqapi::KeyRef;
using wqapi::SecretBuffer;

namespace {

enum : uint32_t { kHashSession = 0, kSignSession = 1, kVerifySession = 2 };

struct Session {
  WQCC_ListNode node;
  uint64_t number;
  uint32_t kind;
  uint32_t mechanism;  // the hash id of a hash session
  const WQCC_Allocator* allocator;
  const WQCC_AsymCipherDesc* rsa;  // signature and verification sessions
  uint32_t hashId;
  const WQCC_HashDesc* hash;
  WQCC_KeyHandle key;
  uint32_t saltLength;
  void* hashContext;  // consumed by the final hash step
  uint8_t* signature;
  uint32_t signatureLength;
  std::atomic<uint32_t> refs;
};

WQCC_SessionList g_sessions;
uint64_t g_lastNumber = 0;  // guarded by the session lock

Session* FromNode(WQCC_ListNode* node) { return reinterpret_cast<Session*>(node); }

void FreeSession(Session* s) {
  const WQCC_Allocator* allocator = s->allocator;
  if (s->hashContext != nullptr) {
    s->hash->final(allocator, s->hashContext, nullptr);  // abandons the context
  }
  if (s->signature != nullptr) {
    WQCC_Free(allocator, s->signature);
  }
  s->~Session();
  WQCC_Free(allocator, s);
}

void Release(Session* s) {
  if (s->refs.fetch_sub(1) == 1) {
    FreeSession(s);
  }
}

Session* Lookup(WQCC_SessionId number) {
  std::lock_guard<std::mutex> guard(g_sessions.lock);
  for (WQCC_ListNode* n = g_sessions.head.next; n != &g_sessions.head; n = n->next) {
    Session* s = FromNode(n);
    if (s->number == number) {
      s->refs.fetch_add(1);
      return s;
    }
  }
  return nullptr;
}

// Holds a looked-up session; with Close() it also takes it off the list
// when it goes out of scope.
class Held {
 public:
  explicit Held(Session* s) : s_(s) {}
  ~Held() {
    if (s_ == nullptr) {
      return;
    }
    if (close_) {
      bool unlinked = false;
      {
        std::lock_guard<std::mutex> guard(g_sessions.lock);
        if (WQCC_ListLinked(&s_->node)) {
          WQCC_ListUnlink(&s_->node);
          unlinked = true;
        }
      }
      if (unlinked) {
        Release(s_);  // the list's reference
      }
    }
    Release(s_);
  }
  Held(const Held&) = delete;
  Held& operator=(const Held&) = delete;
  Session* operator->() const { return s_; }
  Session* get() const { return s_; }
  void Close() { close_ = true; }

 private:
  Session* s_;
  bool close_ = false;
};

// Allocates and fills a session, creates its hash context and links it.
HRESULT Open(uint32_t kind, uint32_t mechanism, const WQCC_AsymCipherDesc* rsa, uint32_t hashId,
             const WQCC_HashDesc* hash, WQCC_KeyHandle key, uint32_t saltLength, const uint8_t* signature,
             uint32_t signatureLength, WQCC_SessionId* number) {
  const WQCC_Allocator* allocator = wqapi::Allocator();
  void* block = WQCC_Alloc(allocator, sizeof(Session));
  if (block == nullptr) {
    return E_OUTOFMEMORY;
  }
  memset(block, 0, sizeof(Session));
  auto* s = new (block) Session{};
  WQCC_ListInit(&s->node);
  s->refs.store(1);
  s->kind = kind;
  s->mechanism = mechanism;
  s->allocator = allocator;
  s->rsa = rsa;
  s->hashId = hashId;
  s->hash = hash;
  s->key = key;
  s->saltLength = saltLength;
  if (signature != nullptr) {
    s->signature = static_cast<uint8_t*>(WQCC_Alloc(allocator, signatureLength));
    if (s->signature == nullptr) {
      FreeSession(s);
      return E_OUTOFMEMORY;
    }
    memcpy(s->signature, signature, signatureLength);
    s->signatureLength = signatureLength;
  }
  if (hash->create(allocator, &s->hashContext) != WQCC_OK) {
    s->hashContext = nullptr;
    FreeSession(s);
    return E_FAIL;
  }
  std::lock_guard<std::mutex> guard(g_sessions.lock);
  s->number = ++g_lastNumber;
  WQCC_ListPush(&g_sessions.head, &s->node);
  *number = s->number;
  return S_OK;
}

HRESULT Update(uint32_t kind, WQCC_SessionId number, const uint8_t* data, uint32_t length) {
  if (WQAPI_MISSING(data == nullptr || length == 0)) {
    return E_INVALIDARG;
  }
  Session* found = Lookup(number);
  if (found == nullptr) {
    return E_WQ_CRYPTO_OPERATION_ID_INVALID;
  }
  Held s(found);
  if (WQAPI_MISSING(s->kind != kind || s->hashContext == nullptr)) {
    return E_INVALIDARG;
  }
  return s->hash->update(s->hashContext, data, length) == WQCC_OK ? S_OK : E_FAIL;
}

// The digest a final operation works on, wiped on every way out.
struct StackDigest {
  uint8_t bytes[WQCC_MAX_DIGEST_SIZE];
  ~StackDigest() { WQCC_Wipe(bytes, sizeof bytes); }
};

// Finishes the session's hash into out (the context is gone afterwards).
HRESULT FinishHash(Session* s, uint8_t* out) {
  void* context = s->hashContext;
  s->hashContext = nullptr;
  return s->hash->final(s->allocator, context, out) == WQCC_OK ? S_OK : E_FAIL;
}

// DigestInfo prefixes (RFC 8017, 9.2 note 1).
struct DigestInfoPrefix {
  uint32_t hashId;
  uint8_t length;
  uint8_t bytes[19];
};

constexpr DigestInfoPrefix kPrefixes[] = {
    {WQCC_ALG_MD5, 18, {0x30, 0x20, 0x30, 0x0c, 0x06, 0x08, 0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x02, 0x05, 0x05,
                        0x00, 0x04, 0x10}},
    {WQCC_ALG_SHA1, 15, {0x30, 0x21, 0x30, 0x09, 0x06, 0x05, 0x2b, 0x0e, 0x03, 0x02, 0x1a, 0x05, 0x00, 0x04, 0x14}},
    {WQCC_ALG_SHA256, 19, {0x30, 0x31, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x01,
                           0x05, 0x00, 0x04, 0x20}},
    {WQCC_ALG_SHA512, 19, {0x30, 0x51, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x03,
                           0x05, 0x00, 0x04, 0x40}},
};

const DigestInfoPrefix* PrefixOf(uint32_t hashId) {
  for (const DigestInfoPrefix& p : kPrefixes) {
    if (p.hashId == hashId) {
      return &p;
    }
  }
  return nullptr;
}

// The DigestInfo of the session's hash, finished into its digest slot.
HRESULT BuildDigestInfo(Session* s, SecretBuffer* info) {
  const DigestInfoPrefix* prefix = PrefixOf(s->hashId);
  const uint32_t hLen = s->hash->digestSize();
  if (prefix == nullptr || !info->Allocate(prefix->length + hLen)) {
    return prefix == nullptr ? E_WQ_CRYPTO_MECH_INVALID : E_OUTOFMEMORY;
  }
  memcpy(info->get(), prefix->bytes, prefix->length);
  return FinishHash(s, info->get() + prefix->length);
}

// The checks the signature and verification starts share.
HRESULT SignatureMechanism(uint32_t mechanism, uint32_t hashId, const WQCC_AsymCipherDesc** rsa,
                           const WQCC_HashDesc** hash) {
  const uint32_t variant = WQCC_MechVariant(mechanism);
  if (variant != WQCC_VAR_PKCS1V15 && variant != WQCC_VAR_PSS && variant != WQCC_VAR_PSS_NOSALT) {
    return E_WQ_CRYPTO_MECH_INVALID;
  }
  *rsa = WQCC_GetAsymCipherDescriptor(WQCC_MechAlgorithm(mechanism));
  *hash = WQCC_GetHashDescriptor(hashId);
  if (*rsa == nullptr || *hash == nullptr || (variant == WQCC_VAR_PKCS1V15 && PrefixOf(hashId) == nullptr)) {
    return E_WQ_CRYPTO_MECH_INVALID;
  }
  return S_OK;
}

HRESULT SessionKey(const Session* s, uint32_t classBit, KeyRef* ref) {
  const HRESULT hr = WQCC_KeyRefGet(s->key, ref->out());
  if (hr < 0) {
    return hr;
  }
  // The key was checked when the session opened; its handle still names it.
  return (WQCC_KeyType(ref->get()) & classBit) != 0 && (*ref)->asym != nullptr ? S_OK
                                                                               : E_WQ_CRYPTO_KEYTYPE_INVALID;
}

bool IsPss(uint32_t mechanism) {
  const uint32_t variant = WQCC_MechVariant(mechanism);
  return variant == WQCC_VAR_PSS || variant == WQCC_VAR_PSS_NOSALT;
}

}  // namespace

WQCC_SessionList& WQCC_Sessions() { return g_sessions; }

void WQCC_SessionsReset() {
  WQCC_ListNode taken;
  WQCC_ListInit(&taken);
  {
    std::lock_guard<std::mutex> guard(g_sessions.lock);
    while (WQCC_ListNode* n = WQCC_ListPop(&g_sessions.head)) {
      WQCC_ListPush(&taken, n);
    }
  }
  while (WQCC_ListNode* n = WQCC_ListPop(&taken)) {
    Release(FromNode(n));
  }
}

HRESULT WQCC_HashInit(uint32_t hashId, WQCC_SessionId* session) {
  if (WQAPI_MISSING(session == nullptr)) {
    return E_INVALIDARG;
  }
  const WQCC_HashDesc* hash = WQCC_GetHashDescriptor(hashId);
  if (hash == nullptr) {
    return E_WQ_CRYPTO_MECH_INVALID;
  }
  return Open(kHashSession, hashId, nullptr, hashId, hash, 0, 0, nullptr, 0, session);
}

HRESULT WQCC_HashUpdate(WQCC_SessionId session, const uint8_t* data, uint32_t length) {
  return Update(kHashSession, session, data, length);
}

HRESULT WQCC_HashFinal(WQCC_SessionId session, uint8_t* digest, uint32_t length) {
  Session* found = Lookup(session);
  if (found == nullptr) {
    return E_WQ_CRYPTO_OPERATION_ID_INVALID;
  }
  Held s(found);
  s.Close();
  if (WQAPI_MISSING(s->kind != kHashSession || s->hashContext == nullptr)) {
    return E_INVALIDARG;
  }
  if (length != s->hash->digestSize()) {
    return E_TOO_SMALL;
  }
  if (WQAPI_MISSING(digest == nullptr)) {
    return E_INVALIDARG;
  }
  return FinishHash(s.get(), digest);
}

HRESULT WQCC_SignInit(uint32_t mechanism, uint32_t hashId, WQCC_KeyHandle privateKey, WQCC_SessionId* session) {
  if (WQAPI_MISSING(session == nullptr)) {
    return E_INVALIDARG;
  }
  const WQCC_AsymCipherDesc* rsa = nullptr;
  const WQCC_HashDesc* hash = nullptr;
  HRESULT hr = SignatureMechanism(mechanism, hashId, &rsa, &hash);
  if (hr < 0) {
    return hr;
  }
  KeyRef key;
  hr = WQCC_KeyRefGet(privateKey, key.out());
  if (hr < 0) {
    return hr;
  }
  const uint32_t type = WQCC_KeyType(key.get());
  if ((type & 0xFFFFu) != WQCC_MechAlgorithm(mechanism) || (type & WQCC_KEYCLASS_PRIVATE) == 0 ||
      WQCC_KeyAsymDesc(key.get()) != rsa->keyDesc) {
    return E_WQ_CRYPTO_KEYTYPE_INVALID;
  }
  const uint32_t saltLength = WQCC_MechVariant(mechanism) == WQCC_VAR_PSS ? hash->digestSize() : 0;
  return Open(kSignSession, mechanism, rsa, hashId, hash, privateKey, saltLength, nullptr, 0, session);
}

HRESULT WQCC_SignUpdate(WQCC_SessionId session, const uint8_t* data, uint32_t length) {
  return Update(kSignSession, session, data, length);
}

HRESULT WQCC_SignFinal(WQCC_SessionId session, uint8_t* signature, uint32_t signatureLength, uint8_t* digest,
                       uint32_t digestLength) {
  Session* found = Lookup(session);
  if (found == nullptr) {
    return E_WQ_CRYPTO_OPERATION_ID_INVALID;
  }
  Held s(found);
  s.Close();
  if (WQAPI_MISSING(s->kind != kSignSession || s->hashContext == nullptr || signature == nullptr)) {
    return E_INVALIDARG;
  }
  KeyRef key;
  HRESULT hr = SessionKey(s.get(), WQCC_KEYCLASS_PRIVATE, &key);
  if (hr < 0) {
    return hr;
  }
  const uint32_t k = s->rsa->keyDesc->length(key->asym);
  if (signatureLength < k) {
    return E_TOO_SMALL;
  }
  const uint32_t hLen = s->hash->digestSize();
  StackDigest hashed;
  SecretBuffer work;
  if (IsPss(s->mechanism)) {
    if ((hr = FinishHash(s.get(), hashed.bytes)) < 0) {
      return hr;
    }
    if (!work.Allocate(k)) {
      return E_OUTOFMEMORY;
    }
    if (WQCC_PssEncode(s->allocator, hashed.bytes, hLen, s->hash, nullptr, s->saltLength, work.get(), k) !=
            WQCC_OK ||
        s->rsa->decrypt(key->asym, work.get(), signature) != WQCC_OK) {
      return E_FAIL;
    }
  } else {
    if ((hr = BuildDigestInfo(s.get(), &work)) < 0) {
      return hr;
    }
    memcpy(hashed.bytes, work.get() + work.length() - hLen, hLen);
    if (WQCC_Pkcs1V15Pad(s->allocator, 1, key->asym, work.get(), work.length(), signature, signatureLength) !=
        WQCC_OK) {
      return E_FAIL;
    }
  }
  if (digest != nullptr) {
    if (digestLength != hLen) {
      return E_TOO_SMALL;
    }
    memcpy(digest, hashed.bytes, hLen);
  }
  return S_OK;
}

HRESULT WQCC_VerifyInit(uint32_t mechanism, uint32_t hashId, WQCC_KeyHandle publicKey, const uint8_t* signature,
                        uint32_t signatureLength, WQCC_SessionId* session) {
  if (WQAPI_MISSING(signature == nullptr || signatureLength == 0 || session == nullptr)) {
    return E_INVALIDARG;
  }
  const WQCC_AsymCipherDesc* rsa = nullptr;
  const WQCC_HashDesc* hash = nullptr;
  HRESULT hr = SignatureMechanism(mechanism, hashId, &rsa, &hash);
  if (hr < 0) {
    return hr;
  }
  KeyRef key;
  hr = WQCC_KeyRefGet(publicKey, key.out());
  if (hr < 0) {
    return hr;
  }
  const uint32_t type = WQCC_KeyType(key.get());
  if ((type & 0xFFFFu) != WQCC_MechAlgorithm(mechanism) || (type & WQCC_KEYCLASS_PUBLIC) == 0 ||
      WQCC_KeyAsymDesc(key.get()) != rsa->keyDesc) {
    return E_WQ_CRYPTO_KEYTYPE_INVALID;
  }
  return Open(kVerifySession, mechanism, rsa, hashId, hash, publicKey, 0, signature, signatureLength, session);
}

HRESULT WQCC_VerifyUpdate(WQCC_SessionId session, const uint8_t* data, uint32_t length) {
  return Update(kVerifySession, session, data, length);
}

HRESULT WQCC_VerifyFinal(WQCC_SessionId session, uint8_t* digest, uint32_t digestLength) {
  Session* found = Lookup(session);
  if (found == nullptr) {
    return E_WQ_CRYPTO_OPERATION_ID_INVALID;
  }
  Held s(found);
  s.Close();
  if (WQAPI_MISSING(s->kind != kVerifySession || s->hashContext == nullptr)) {
    return E_INVALIDARG;
  }
  KeyRef key;
  HRESULT hr = SessionKey(s.get(), WQCC_KEYCLASS_PUBLIC, &key);
  if (hr < 0) {
    return hr;
  }
  const uint32_t k = s->rsa->keyDesc->length(key->asym);
  if (s->signatureLength != k) {
    return E_WQ_CRYPTO_VERIFY_SIGN_FAILED;
  }
  const uint32_t hLen = s->hash->digestSize();
  if (IsPss(s->mechanism)) {
    StackDigest hashed;
    if ((hr = FinishHash(s.get(), hashed.bytes)) < 0) {
      return hr;
    }
    if (digest != nullptr) {
      if (digestLength != hLen) {
        return E_TOO_SMALL;
      }
      memcpy(digest, hashed.bytes, hLen);
    }
    SecretBuffer block(k);
    if (block.get() == nullptr) {
      return E_OUTOFMEMORY;
    }
    if (s->rsa->encrypt(key->asym, s->signature, block.get()) != WQCC_OK) {
      return E_FAIL;
    }
    uint32_t saltLength = 0;
    if (WQCC_PssVerify(s->allocator, block.get(), k, hashed.bytes, hLen, s->hash, nullptr, &saltLength) !=
        WQCC_OK) {
      return E_WQ_CRYPTO_VERIFY_SIGN_FAILED;
    }
    if (WQCC_MechVariant(s->mechanism) == WQCC_VAR_PSS && saltLength != hLen) {
      return E_WQ_CRYPTO_VERIFY_SIGN_FAILED;
    }
    return S_OK;
  }
  SecretBuffer info;
  if ((hr = BuildDigestInfo(s.get(), &info)) < 0) {
    return hr;
  }
  if (digest != nullptr) {
    if (digestLength != hLen) {
      return E_TOO_SMALL;
    }
    memcpy(digest, info.get() + info.length() - hLen, hLen);
  }
  SecretBuffer message(info.length());
  if (message.get() == nullptr) {
    return E_OUTOFMEMORY;
  }
  uint32_t length = info.length();
  if (WQCC_Pkcs1V15Unpad(s->allocator, 1, key->asym, s->signature, s->signatureLength, message.get(), &length) !=
      WQCC_OK) {
    return E_FAIL;
  }
  if (length != info.length() || memcmp(message.get(), info.get(), length) != 0) {
    return E_WQ_CRYPTO_VERIFY_SIGN_FAILED;
  }
  return S_OK;
}

HRESULT WQCC_AbortSession(WQCC_SessionId session) {
  Session* found = Lookup(session);
  if (found == nullptr) {
    return E_WQ_CRYPTO_OPERATION_ID_INVALID;
  }
  Held s(found);
  s.Close();
  return S_OK;
}

HRESULT WQCC_HmacCompute(WQCC_KeyHandle key, uint32_t mechanism, const uint8_t* data, uint32_t length,
                         uint8_t* out) {
  wqapi::PoolStepOnExit poolStep;
  if (WQAPI_MISSING(data == nullptr || length == 0 || out == nullptr)) {
    return E_INVALIDARG;
  }
  const uint32_t hashId = WQCC_MechAlgorithm(mechanism);
  if ((mechanism & 0x00400000u) == 0 ||
      (hashId != WQCC_ALG_SHA1 && hashId != WQCC_ALG_SHA256 && hashId != WQCC_ALG_SHA512)) {
    return E_WQ_CRYPTO_MECH_INVALID;
  }
  KeyRef ref;
  const HRESULT hr = WQCC_KeyRefGet(key, ref.out());
  if (hr < 0) {
    return hr;
  }
  if ((WQCC_KeyType(ref.get()) & WQCC_KEYCLASS_SECRET) == 0 || ref->value == nullptr) {
    return E_WQ_CRYPTO_KEYTYPE_INVALID;
  }
  return WQCC_HmacById(wqapi::Allocator(), hashId, ref->value, ref->length, data, length, out) == WQCC_OK ? S_OK
                                                                                                         : E_FAIL;
}

HRESULT WQCC_GetSessionKindCount(uint32_t* count) {
  if (WQAPI_MISSING(count == nullptr)) {
    return E_INVALIDARG;
  }
  *count = 3;
  return S_OK;
}
