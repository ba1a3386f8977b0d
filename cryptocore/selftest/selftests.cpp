// Power-up known-answer tests.
#include <atomic>
#include <cstring>

#include "cryptocore/cipher.h"
#include "cryptocore/hash.h"
#include "cryptocore/kdf.h"
#include "cryptocore/random.h"
#include "cryptocore/rsa.h"
#include "cryptocore/selftest.h"
#include "selftest/selftest_internal.h"

namespace wqcc {
namespace {

std::atomic<const SelfTestFault*> g_fault{nullptr};
std::atomic<const char*> g_firstFailure{nullptr};

// Position of the next expected value within the running group.
thread_local SelfTestGroup t_group = SelfTestGroup::kCipher;
thread_local uint32_t t_compared = 0;

void BeginGroup(SelfTestGroup group) {
  t_group = group;
  t_compared = 0;
}

// The expected value as the test compares it: the stored one, or under the
// test hook a copy with one bit flipped.
class Expected {
 public:
  Expected(const uint8_t* value, size_t length) : value_(value) {
    const uint32_t index = t_compared++;
    const SelfTestFault* fault = g_fault.load();
    if (fault != nullptr && fault->group == t_group && fault->index == index && fault->byte < length &&
        length <= sizeof(copy_)) {
      memcpy(copy_, value, length);
      copy_[fault->byte] ^= fault->mask;
      value_ = copy_;
    }
  }
  const uint8_t* get() const { return value_; }

 private:
  const uint8_t* value_;
  uint8_t copy_[512];
};

HRESULT Fail(const char* label, HRESULT hr) {
  const char* none = nullptr;
  g_firstFailure.compare_exchange_strong(none, label);
  return hr;
}

bool PowerOfTwo(uint32_t v) { return v != 0 && (v & (v - 1)) == 0; }

}  // namespace

void SetSelfTestFaultForTests(const SelfTestFault* fault) { g_fault.store(fault); }

}  // namespace wqcc

using namespace wqcc;

const char* WQCC_SelfTestFirstFailure() { return g_firstFailure.load(); }

WQCC_Status WQCC_CipherKnownAnswerTest(const WQCC_Allocator* allocator, const WQCC_CipherDesc* desc) {
  if (desc == nullptr || desc->kind != WQCC_KIND_BLOCK_CIPHER || desc->blockSize == nullptr ||
      desc->encrypt == nullptr || desc->decrypt == nullptr || desc->keyDesc == nullptr ||
      desc->keyDesc->create == nullptr || desc->keyDesc->free == nullptr || desc->keyDesc->length == nullptr ||
      desc->keyDesc->check == nullptr) {
    return WQCC_SELFTEST_FAIL;
  }
  const uint32_t block = desc->blockSize();
  if (block < 8 || block > 128 || !PowerOfTwo(block)) {
    return WQCC_SELFTEST_FAIL;
  }
  if (desc->kats == nullptr) {
    return WQCC_OK;
  }
  uint8_t out[128];
  for (const WQCC_CipherKat* kat = desc->kats; kat->keyLength != 0; ++kat) {
    void* key = nullptr;
    WQCC_Status st = desc->keyDesc->create(allocator, kat->createParameter, kat->key, kat->keyLength, &key);
    if (st != WQCC_OK) {
      return st;
    }
    const Expected cipher(kat->cipher, block);
    st = desc->encrypt(key, kat->plain, out, 0);
    if (st == WQCC_OK && memcmp(out, cipher.get(), block) != 0) {
      st = WQCC_SELFTEST_FAIL;
    }
    if (st == WQCC_OK) {
      st = desc->decrypt(key, kat->cipher, out, 0);
    }
    if (st == WQCC_OK && memcmp(out, kat->plain, block) != 0) {
      st = WQCC_SELFTEST_FAIL;
    }
    desc->keyDesc->free(allocator, key);
    WQCC_Wipe(out, sizeof(out));
    if (st != WQCC_OK) {
      return st;
    }
  }
  return WQCC_OK;
}

HRESULT WQCC_SelfTestCipher(const char* label, const WQCC_CipherDesc* desc) {
  return WQCC_CipherKnownAnswerTest(&WQCC_CoreAllocator, desc) == WQCC_OK ? S_OK : Fail(label, E_FAIL);
}

HRESULT WQCC_SelfTestCiphers() {
  BeginGroup(SelfTestGroup::kCipher);
  struct Row {
    const char* label;
    const WQCC_CipherDesc* desc;
  };
  const Row rows[] = {
      {"AES soft", &WQCC_AesCipherDescriptor},
      {"ARIA", &WQCC_AriaCipherDescriptor},
      {"SEED", &WQCC_SeedCipherDescriptor},
      {"MKV128", &WQCC_Mkv128CipherDescriptor},
  };
  for (const Row& row : rows) {
    HRESULT hr = WQCC_SelfTestCipher(row.label, row.desc);
    if (hr != S_OK) {
      return hr;
    }
  }
  return S_OK;
}

HRESULT WQCC_SelfTestDigest(const char* label, const WQCC_HashDesc* desc, const uint8_t* const expected[3]) {
  if (desc == nullptr || desc->digest == nullptr || desc->digestSize == nullptr) {
    return Fail(label, E_FAIL);
  }
  const uint32_t size = desc->digestSize();
  uint8_t out[WQCC_MAX_DIGEST_SIZE];
  for (int i = 0; i < 3; ++i) {
    const Expected want(expected[i], size);
    if (size > sizeof(out) || desc->digest(kDigestMessages[i], kDigestMessageLengths[i], out) != WQCC_OK ||
        memcmp(out, want.get(), size) != 0) {
      return Fail(label, E_FAIL);
    }
  }
  return S_OK;
}

HRESULT WQCC_SelfTestDigests() {
  BeginGroup(SelfTestGroup::kDigest);
  HRESULT hr = WQCC_SelfTestDigest("SHA1", WQCC_GetHashDescriptor(WQCC_ALG_SHA1), kSha1Vectors.expected);
  if (hr == S_OK) {
    hr = WQCC_SelfTestDigest("SHA256", WQCC_GetHashDescriptor(WQCC_ALG_SHA256), kSha256Vectors.expected);
  }
  if (hr == S_OK) {
    hr = WQCC_SelfTestDigest("SHA512", WQCC_GetHashDescriptor(WQCC_ALG_SHA512), kSha512Vectors.expected);
  }
  return hr;
}

HRESULT WQCC_SelfTestHmac() {
  BeginGroup(SelfTestGroup::kHmac);
  static const char* const kLabels[3] = {"HMAC_SHA1", "HMAC_SHA256", "HMAC_SHA512"};
  uint8_t out[WQCC_MAX_DIGEST_SIZE];
  for (int i = 0; i < 3; ++i) {
    const HmacVector& v = kHmacVectors[i];
    const Expected want(v.mac, v.macLength);
    if (WQCC_HmacById(&WQCC_CoreAllocator, v.hashId, v.key, static_cast<uint32_t>(v.keyLength), v.data,
                      static_cast<uint32_t>(v.dataLength), out) != WQCC_OK ||
        memcmp(out, want.get(), v.macLength) != 0) {
      return Fail(kLabels[i], E_FAIL);
    }
  }
  return S_OK;
}

HRESULT WQCC_SelfTestRsaSignature() {
  BeginGroup(SelfTestGroup::kRsaSignature);
  const RsaSignatureVector& v = kRsaSignatureVector;
  const WQCC_HashDesc* sha256 = WQCC_GetHashDescriptor(WQCC_ALG_SHA256);
  const WQCC_AsymKeyDesc& keys = WQCC_RsaKeyDescriptor;
  const WQCC_AsymCipherDesc& rsa = WQCC_RsaCipherDescriptor;
  const WQCC_Allocator* ctx = &WQCC_CoreAllocator;
  constexpr uint32_t k = 256;
  uint8_t mHash[32];
  uint8_t em[k];
  uint8_t sig[k];
  void* privateKey = nullptr;
  void* publicKey = nullptr;
  bool ok = WQCC_Sha256Digest(v.message, v.messageLength, mHash) == WQCC_OK &&
            WQCC_PssEncode(ctx, mHash, sizeof(mHash), sha256, v.salt, v.saltLength, em, k) == WQCC_OK;
  // Sign with the private exponent.
  const WQCC_RsaImportFormat components = {WQCC_RSA_IMPORT_COMPONENTS};
  const WQCC_RsaComponents privateParts = {v.modulus, k, v.privateExponent, k};
  ok = ok && keys.import(ctx, &components, reinterpret_cast<const uint8_t*>(&privateParts), sizeof(privateParts),
                         &privateKey) == WQCC_OK;
  ok = ok && rsa.decrypt(privateKey, em, sig) == WQCC_OK;
  const Expected want(v.signature, k);
  ok = ok && memcmp(sig, want.get(), k) == 0;
  // Verify with the public exponent: the salt length must come back as 32.
  const WQCC_RsaComponents publicParts = {v.modulus, k, v.publicExponent, v.publicExponentLength};
  ok = ok && keys.import(ctx, &components, reinterpret_cast<const uint8_t*>(&publicParts), sizeof(publicParts),
                         &publicKey) == WQCC_OK;
  uint32_t saltLength = 0;
  ok = ok && rsa.encrypt(publicKey, v.signature, em) == WQCC_OK &&
       WQCC_PssVerify(ctx, em, k, mHash, sizeof(mHash), sha256, nullptr, &saltLength) == WQCC_OK &&
       saltLength == v.saltLength;
  // An altered signature must be refused by the verification, not by RSA.
  if (ok) {
    memcpy(sig, v.signature, k);
    sig[128] ^= 0x40;
    ok = rsa.encrypt(publicKey, sig, em) == WQCC_OK &&
         WQCC_PssVerify(ctx, em, k, mHash, sizeof(mHash), sha256, nullptr, &saltLength) != WQCC_OK;
  }
  if (privateKey != nullptr) {
    keys.free(privateKey);
  }
  if (publicKey != nullptr) {
    keys.free(publicKey);
  }
  WQCC_Wipe(em, sizeof(em));
  WQCC_Wipe(sig, sizeof(sig));
  return ok ? S_OK : Fail("RSA-PSS", E_FAIL);
}

HRESULT WQCC_RunSelfTests() {
  g_firstFailure.store(nullptr);
  HRESULT hr = WQCC_SelfTestCiphers();
  if (hr == S_OK) {
    hr = WQCC_SelfTestDigests();
  }
  if (hr == S_OK) {
    hr = WQCC_SelfTestHmac();
  }
  if (hr == S_OK) {
    hr = WQCC_SelfTestRsaSignature();
  }
  return hr;
}

HRESULT WQCC_GeneratorKnownAnswerTest(const WQCC_GeneratorDesc* desc) {
  if (desc == nullptr) {
    return E_FAIL;
  }
  if (desc->kats == nullptr) {
    return S_OK;
  }
  if (desc->instantiate == nullptr || desc->uninstantiate == nullptr || desc->reseed == nullptr ||
      desc->generate == nullptr) {
    return E_FAIL;
  }
  for (const WQCC_GeneratorKat* const* p = desc->kats; *p != nullptr; ++p) {
    const WQCC_GeneratorKat& kat = **p;
    void* state = nullptr;
    if (desc->instantiate(nullptr, 0, kat.entropy, static_cast<uint32_t>(kat.entropyLength), kat.nonce,
                          static_cast<uint32_t>(kat.nonceLength), kat.personalization,
                          static_cast<uint32_t>(kat.personalizationLength), &state) != WQCC_OK) {
      return E_FAIL;
    }
    HRESULT hr = S_OK;
    if (desc->reseed(state, kat.reseedEntropy, static_cast<uint32_t>(kat.reseedEntropyLength), kat.reseedAdditional,
                     static_cast<uint32_t>(kat.reseedAdditionalLength)) != WQCC_OK) {
      hr = E_FAIL;
    }
    const uint32_t length = static_cast<uint32_t>(kat.expectedLength);
    auto* out = hr == S_OK ? static_cast<uint8_t*>(WQCC_Alloc(&WQCC_CoreAllocator, length)) : nullptr;
    if (hr == S_OK && out == nullptr) {
      hr = E_OUTOFMEMORY;
    }
    if (hr == S_OK) {
      const Expected want(kat.expected, length);
      if (desc->generate(state, kat.additional1, static_cast<uint32_t>(kat.additional1Length), length, out) !=
              WQCC_OK ||
          desc->generate(state, kat.additional2, static_cast<uint32_t>(kat.additional2Length), length, out) !=
              WQCC_OK ||
          memcmp(out, want.get(), length) != 0) {
        hr = E_FAIL;
      }
    }
    if (out != nullptr) {
      WQCC_Wipe(out, length);
      WQCC_Free(&WQCC_CoreAllocator, out);
    }
    desc->uninstantiate(state);
    if (hr != S_OK) {
      return hr;
    }
  }
  return S_OK;
}

HRESULT WQCC_RunGeneratorSelfTests() {
  g_firstFailure.store(nullptr);
  BeginGroup(SelfTestGroup::kGenerator);
  const WQCC_GeneratorDesc* const descs[] = {&WQCC_HashDrbgSha256Descriptor, &WQCC_HashDrbgSha512Descriptor,
                                             &WQCC_HmacDrbgSha256Descriptor, &WQCC_HmacDrbgSha512Descriptor,
                                             &WQCC_CtrDrbgAes256DfDescriptor};
  for (const WQCC_GeneratorDesc* desc : descs) {
    HRESULT hr = WQCC_GeneratorKnownAnswerTest(desc);
    if (hr != S_OK) {
      return Fail(desc->name, hr);
    }
  }
  return S_OK;
}
