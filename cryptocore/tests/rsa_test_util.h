// Helpers of the RSA and Diffie-Hellman tests: hex, key construction from
// components, and two generator descriptors of the tests' own: a seeded
// deterministic stream and a replay of bytes the test queues.
#pragma once

#include <gmp.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "cryptocore/rsa.h"
#include "rsa/rsa_fast.h"
#include "rsa/rsa_random.h"
#include "wycheproof.h"

namespace rsatest {

using Bytes = std::vector<uint8_t>;

// Spaces and line breaks are dropped first, so vectors can be pasted as printed. An odd number of
// digits gets a leading zero: "abc" becomes the bytes 0a bc. Text that does not parse is reported
// as a test failure, but the function still returns, so the caller carries on with whatever was
// decoded.
inline Bytes Hex(const std::string& text) {
  std::string clean;
  for (char c : text) {
    if (!isspace(static_cast<unsigned char>(c))) {
      clean += c;
    }
  }
  if (clean.size() % 2 != 0) {
    clean = "0" + clean;
  }
  Bytes out;
  EXPECT_TRUE(vyrtest::HexToBytes(clean, &out)) << text;
  return out;
}

inline std::string ToHex(const Bytes& b) { return vyrtest::BytesToHex(b); }

// Bytes that are all zero, or no bytes at all, give an empty result, because i then reaches the
// end.
inline Bytes StripZeros(const Bytes& b) {
  size_t i = 0;
  while (i < b.size() && b[i] == 0) {
    ++i;
  }
  return Bytes(b.begin() + static_cast<long>(i), b.end());
}

struct KeyDeleter {
  // unique_ptr calls its deleter for non-null pointers only, so an empty Key never reaches
  // WQCC_RsaKeyFree.
  void operator()(WQCC_RsaKey* k) const { WQCC_RsaKeyFree(k); }
};
using Key = std::unique_ptr<WQCC_RsaKey, KeyDeleter>;

struct Components {
  // Big-endian numbers. The order of the fields matters: GmpComponents and FromJson fill the
  // struct by position, so moving a field here without changing both would silently mix up the
  // values.
  Bytes n, e, d, p, q, dp, dq, qinv;
};

// The PKCS#1 private key blob of the components.
inline Bytes PrivateBlob(const Components& c) {
  uint32_t size = 0;
  // The first call has no buffer and only asks for the length; the second writes into a blob of
  // that size. Both must pass the same components, or the length would not fit the data. The
  // writer takes d before e, unlike the order of the struct.
  EXPECT_EQ(WQCC_OK, WQCC_DerWriteRsaPrivateKey(c.n.data(), uint32_t(c.n.size()), c.d.data(), uint32_t(c.d.size()),
                                                c.e.data(), uint32_t(c.e.size()), c.p.data(), uint32_t(c.p.size()),
                                                c.q.data(), uint32_t(c.q.size()), c.dp.data(), uint32_t(c.dp.size()),
                                                c.dq.data(), uint32_t(c.dq.size()), c.qinv.data(),
                                                uint32_t(c.qinv.size()), nullptr, 0, &size));
  Bytes blob(size);
  EXPECT_EQ(WQCC_OK, WQCC_DerWriteRsaPrivateKey(c.n.data(), uint32_t(c.n.size()), c.d.data(), uint32_t(c.d.size()),
                                                c.e.data(), uint32_t(c.e.size()), c.p.data(), uint32_t(c.p.size()),
                                                c.q.data(), uint32_t(c.q.size()), c.dp.data(), uint32_t(c.dp.size()),
                                                c.dq.data(), uint32_t(c.dq.size()), c.qinv.data(),
                                                uint32_t(c.qinv.size()), blob.data(), size, &size));
  return blob;
}

inline Bytes PublicBlob(const Bytes& n, const Bytes& e) {
  uint32_t size = 0;
  EXPECT_EQ(WQCC_OK, WQCC_DerWriteRsaPublicKey(n.data(), uint32_t(n.size()), e.data(), uint32_t(e.size()), nullptr,
                                               0, &size));
  Bytes blob(size);
  EXPECT_EQ(WQCC_OK, WQCC_DerWriteRsaPublicKey(n.data(), uint32_t(n.size()), e.data(), uint32_t(e.size()),
                                               blob.data(), size, &size));
  return blob;
}

// A failed import is recorded as a test failure, not thrown. The pointer starts as null, so a key
// that was not set comes back as an empty Key; callers that go on to use it should check it.
inline Key Import(uint32_t kind, const Bytes& blob) {
  WQCC_RsaImportFormat format{kind};
  void* key = nullptr;
  WQCC_Status st = WQCC_RsaImport(nullptr, &format, blob.data(), uint32_t(blob.size()), &key);
  EXPECT_EQ(WQCC_OK, st) << "import kind " << kind;
  return Key(static_cast<WQCC_RsaKey*>(key));
}

// A private key of (n, d) only: no blob, so no Chinese-remainder path.
inline Key PlainPrivateKey(const Bytes& n, const Bytes& d) {
  // The length passed on is the modulus length without leading zero bytes, as encoded integers
  // often carry one. d keeps its zeros.
  Bytes mod = StripZeros(n);
  WQCC_RsaKey* key = nullptr;
  EXPECT_EQ(WQCC_OK, WQCC_RsaKeyCreateFromBytes(nullptr, mod.data(), uint32_t(mod.size()), d.data(),
                                                uint32_t(d.size()), 1, nullptr, 0, &key));
  return Key(key);
}

inline Key PublicKey(const Bytes& n, const Bytes& e) { return Import(WQCC_RSA_IMPORT_PUBLIC, PublicBlob(n, e)); }

// Big-endian bytes of a GMP number (none for zero).
inline Bytes MpzBytes(const mpz_t v) {
  // The buffer is rounded up to whole bytes: 65537 has 17 bits, so (17 + 7) / 8 = 3 bytes, 01 00
  // 01. For zero mpz_sizeinbase still answers 1, but mpz_export writes nothing and sets count to
  // 0, which is why the final resize is needed.
  Bytes out((mpz_sizeinbase(v, 2) + 7) / 8);
  size_t count = 0;
  mpz_export(out.data(), &count, 1, 1, 0, 0, v);
  out.resize(count);
  return out;
}

// A key with e = 65537 whose primes, of the given lengths in bits, GMP
// finds from the seed; p is the larger prime when pAboveQ is set.
inline Components GmpComponents(unsigned pBits, unsigned qBits, unsigned long seed, bool pAboveQ) {
  gmp_randstate_t rng;
  gmp_randinit_default(rng);
  gmp_randseed_ui(rng, seed);
  mpz_t p, q, n, e, d, dp, dq, qinv, pm1, qm1, lcm, g;
  mpz_inits(p, q, n, e, d, dp, dq, qinv, pm1, qm1, lcm, g, nullptr);
  mpz_set_ui(e, 65537);
  // Draws candidates until one has exactly the wanted length and a predecessor coprime to e. The
  // second condition is what lets e be inverted below. The work goes through the shared g, and
  // minus1 is left holding out - 1 for the caller.
  auto prime = [&](mpz_t out, mpz_t minus1, unsigned bits) {
    do {
      mpz_urandomb(out, rng, bits);
      // With the two top bits set each prime is at least 3/4 of its power of two, so the product
      // is at least 9/16 of 2^(pBits + qBits) and the modulus has exactly pBits + qBits bits.
      // mpz_nextprime may still step over the top, which the length check of the loop catches.
      mpz_setbit(out, bits - 1);
      mpz_setbit(out, bits - 2);
      mpz_nextprime(out, out);
      mpz_sub_ui(minus1, out, 1);
      mpz_gcd(g, minus1, e);
    } while (mpz_sizeinbase(out, 2) != bits || mpz_cmp_ui(g, 1) != 0);
  };
  prime(p, pm1, pBits);
  do {
    prime(q, qm1, qBits);
  } while (mpz_cmp(p, q) == 0);
  // The flag wins over the order of the length arguments: with pBits 1024, qBits 512 and pAboveQ
  // false, p ends up as the 512-bit prime. The predecessors swap along, and this has to happen
  // before dp, dq and qinv are derived, since those depend on which prime is p.
  if ((mpz_cmp(p, q) > 0) != pAboveQ) {
    mpz_swap(p, q);
    mpz_swap(pm1, qm1);
  }
  mpz_mul(n, p, q);
  // d is the inverse modulo the least common multiple of p - 1 and q - 1, not their product, so it
  // can be shorter than the modulus.
  mpz_lcm(lcm, pm1, qm1);
  mpz_invert(d, e, lcm);
  mpz_mod(dp, d, pm1);
  mpz_mod(dq, d, qm1);
  mpz_invert(qinv, q, p);
  Components c{MpzBytes(n), MpzBytes(e), MpzBytes(d),  MpzBytes(p),
               MpzBytes(q), MpzBytes(dp), MpzBytes(dq), MpzBytes(qinv)};
  mpz_clears(p, q, n, e, d, dp, dq, qinv, pm1, qm1, lcm, g, nullptr);
  gmp_randclear(rng);
  return c;
}

// Components of a Wycheproof "privateKey" object.
inline Components FromJson(const vyrtest::JsonValue& k) {
  // A field the object lacks becomes empty bytes, so a key without the prime fields still loads,
  // with those components empty.
  auto field = [&](const char* name) {
    const vyrtest::JsonValue* v = k.Find(name);
    return v != nullptr ? Hex(v->stringValue()) : Bytes();
  };
  return Components{field("modulus"), field("publicExponent"), field("privateExponent"), field("prime1"),
                    field("prime2"),  field("exponent1"),      field("exponent2"),       field("coefficient")};
}

// Other names give null. Digest dereferences its descriptor, so callers check the result first.
inline const WQCC_HashDesc* HashByName(const std::string& name) {
  if (name == "SHA-1") return WQCC_GetHashDescriptor(WQCC_ALG_SHA1);
  if (name == "SHA-256") return WQCC_GetHashDescriptor(WQCC_ALG_SHA256);
  if (name == "SHA-512") return WQCC_GetHashDescriptor(WQCC_ALG_SHA512);
  return nullptr;
}

inline Bytes Digest(const WQCC_HashDesc* hash, const Bytes& data) {
  Bytes out(hash->digestSize());
  EXPECT_EQ(WQCC_OK, hash->digest(data.data(), uint32_t(data.size()), out.data()));
  return out;
}

// DigestInfo prefixes of RFC 8017 (section 9.2, note 1).
inline Bytes DigestInfo(const std::string& hashName, const Bytes& digest) {
  // A hash name outside these three leaves the prefix empty, and the bare digest is returned.
  Bytes prefix;
  if (hashName == "SHA-1") {
    prefix = Hex("3021300906052b0e03021a05000414");
  } else if (hashName == "SHA-256") {
    prefix = Hex("3031300d060960864801650304020105000420");
  } else if (hashName == "SHA-512") {
    prefix = Hex("3051300d060960864801650304020305000440");
  }
  prefix.insert(prefix.end(), digest.begin(), digest.end());
  return prefix;
}

// ---- generators of the tests -------------------------------------------------------

// SHA-256 over (entropy || personalisation || counter): a reproducible
// stream for any seed.
struct StreamState {
  uint8_t key[32];
  uint64_t counter;
  uint8_t block[32];
  uint32_t left;
};

inline WQCC_Status StreamInstantiate(const WQCC_Allocator*, uint32_t, const uint8_t* entropy, uint32_t entropyLength,
                                     const uint8_t*, uint32_t, const uint8_t* pers, uint32_t persLength,
                                     void** state) {
  // Value initialisation sets counter and left to zero, so the first generate call computes block
  // 0. The state is owned by whoever receives it, and is freed by StreamUninstantiate or by the
  // unique_ptr of Stream.
  auto* s = new StreamState{};
  const char kTag[] = "test-stream";
  std::vector<uint8_t> in(kTag, kTag + sizeof(kTag) - 1);
  in.insert(in.end(), entropy, entropy + entropyLength);
  in.insert(in.end(), pers, pers + persLength);
  EVP_Digest(in.data(), in.size(), s->key, nullptr, EVP_sha256(), nullptr);
  *state = s;
  return WQCC_OK;
}
inline void StreamUninstantiate(void* state) { delete static_cast<StreamState*>(state); }
// Reseeding changes nothing, so the output depends on the instantiation input alone. The replay
// descriptor uses this function too.
inline WQCC_Status StreamReseed(void*, const uint8_t*, uint32_t, const uint8_t*, uint32_t) { return WQCC_OK; }
inline WQCC_Status StreamGenerate(void* state, const uint8_t*, uint32_t, uint32_t count, uint8_t* out) {
  auto* s = static_cast<StreamState*>(state);
  for (uint32_t i = 0; i < count; ++i) {
    // A block is computed only when the last one is used up, so the split into calls does not
    // matter: 10 bytes and then 30 equal one call for 40. Block i is the hash of the key and i,
    // with the counter in the byte order of the host.
    if (s->left == 0) {
      uint8_t in[40];
      memcpy(in, s->key, 32);
      memcpy(in + 32, &s->counter, 8);
      ++s->counter;
      EVP_Digest(in, sizeof(in), s->block, nullptr, EVP_sha256(), nullptr);
      s->left = 32;
    }
    // left counts the unread bytes: 32 reads block[0], 1 reads block[31] and leaves 0, which
    // triggers the next block.
    out[i] = s->block[32 - s->left--];
  }
  return WQCC_OK;
}
inline const WQCC_GeneratorDesc kStreamGenerator = {"TestStream", StreamInstantiate, StreamUninstantiate,
                                                    StreamReseed, StreamGenerate, nullptr};

// Callback form of the stream for the generation core.
class Stream {
 public:
  // The seed goes in as entropy with no personalisation, so the bytes equal those of
  // kStreamGenerator instantiated with the same entropy.
  explicit Stream(const std::string& seed) {
    void* s = nullptr;
    StreamInstantiate(nullptr, 0, reinterpret_cast<const uint8_t*>(seed.data()), uint32_t(seed.size()), nullptr, 0,
                      nullptr, 0, &s);
    state_.reset(static_cast<StreamState*>(s));
  }
  static WQCC_Status Callback(void* self, uint8_t* out, uint32_t length) {
    return StreamGenerate(static_cast<Stream*>(self)->state_.get(), nullptr, 0, length, out);
  }

 private:
  std::unique_ptr<StreamState> state_;
};

// Replays queued bytes (OAEP seeds of known-answer vectors); runs dry with
// an error status.
inline Bytes& ReplayQueue() {
  // One queue serves every instance of the replay generator, and leftovers stay in it across
  // tests. Fill it with exactly the bytes the code under test will draw, in that order.
  static Bytes queue;
  return queue;
}
inline WQCC_Status ReplayInstantiate(const WQCC_Allocator*, uint32_t, const uint8_t*, uint32_t, const uint8_t*,
                                     uint32_t, const uint8_t*, uint32_t, void** state) {
  *state = &ReplayQueue();
  return WQCC_OK;
}
// The state points at the static queue, so there is nothing to free.
inline void ReplayUninstantiate(void*) {}
inline WQCC_Status ReplayGenerate(void*, const uint8_t*, uint32_t, uint32_t count, uint8_t* out) {
  Bytes& q = ReplayQueue();
  // A short queue fails before anything is copied or removed, so the output and the queued bytes
  // stay as they were.
  if (q.size() < count) {
    return WQCC_DATA;
  }
  memcpy(out, q.data(), count);
  q.erase(q.begin(), q.begin() + count);
  return WQCC_OK;
}
inline const WQCC_GeneratorDesc kReplayGenerator = {"TestReplay", ReplayInstantiate, ReplayUninstantiate,
                                                    StreamReseed, ReplayGenerate, nullptr};

// Installs test generators for the scope of a test.
class GeneratorScope {
 public:
  GeneratorScope(const WQCC_GeneratorDesc* keyPair, const WQCC_GeneratorDesc* padding) {
    wqrsa::SetGeneratorsForTests(keyPair, padding);
  }
  // Resets to null, not to the pair that was installed before, so scopes must not be nested: the
  // end of an inner one would also drop the generators of the outer one.
  ~GeneratorScope() { wqrsa::SetGeneratorsForTests(nullptr, nullptr); }
};

}  // namespace rsatest
