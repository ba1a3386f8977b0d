// PKCS#1 paddings (RFC 8017): v1.5 block types 0, 1 and 2, OAEP and PSS,
// with MGF1 over any hash descriptor.
//
// Checks of decrypted blocks (v1.5 type 2 and OAEP) look at every byte and
// combine their verdicts with masks before the single branch at the end, so
// their timing does not tell which check failed.
#include <cstring>

#include "cryptocore/rsa.h"
#include "rsa/rsa_random.h"
#include "foundation/rtc.h"

namespace {

constexpr uint32_t kMaxDigest = 64;
constexpr uint8_t kPssSaltPersonalization[8] = {'P', 'S', 'S', '_', 'S', 'a', 'l', 't'};

// Work buffer from the allocator context, wiped before release.
class Buffer {
 public:
  Buffer(const WQCC_Allocator* ctx, uint32_t length) : ctx_(ctx), length_(length) {
    data_ = static_cast<uint8_t*>(WQCC_Alloc(ctx, length == 0 ? 1 : length));
  }
  ~Buffer() {
    if (data_ != nullptr) {
      WQCC_WipeAndVerify(data_, length_);
      WQCC_Free(ctx_, data_);
    }
  }
  Buffer(const Buffer&) = delete;
  Buffer& operator=(const Buffer&) = delete;
  uint8_t* get() const { return data_; }

 private:
  const WQCC_Allocator* ctx_;
  uint32_t length_;
  uint8_t* data_;
};

// Wipes a stack buffer on the way out.
template <size_t N>
struct StackSecret {
  uint8_t bytes[N];
  ~StackSecret() { WQCC_Wipe(bytes, N); }
};

uint32_t KeyLength(const void* key) { return WQCC_RsaCipherDescriptor.keyDesc->length(key); }

// 0xFFFFFFFF when x == 0, else 0, without a branch.
uint32_t ZeroMask(uint32_t x) { return static_cast<uint32_t>((static_cast<uint64_t>(x) - 1) >> 32); }
uint32_t EqualMask(uint32_t a, uint32_t b) { return ZeroMask(a ^ b); }
// 0xFFFFFFFF when a < b (both below 2^31).
uint32_t LessMask(uint32_t a, uint32_t b) { return 0u - ((a - b) >> 31); }

WQCC_Status HashPieces(const WQCC_Allocator* ctx, const WQCC_HashDesc* hash, const uint8_t* a, uint32_t aLength,
                       const uint8_t* b, uint32_t bLength, const uint8_t* c, uint32_t cLength, uint8_t* out) {
  void* context = nullptr;
  WQCC_Status st = hash->create(ctx, &context);
  if (st != WQCC_OK) {
    return st;
  }
  if (aLength != 0) st = hash->update(context, a, aLength);
  if (st == WQCC_OK && bLength != 0) st = hash->update(context, b, bLength);
  if (st == WQCC_OK && cLength != 0) st = hash->update(context, c, cLength);
  WQCC_Status fin = hash->final(ctx, context, st == WQCC_OK ? out : nullptr);
  return st != WQCC_OK ? st : fin;
}

WQCC_Status DrawPadding(const WQCC_Allocator* ctx, const uint8_t* personalization, uint32_t personalizationLength,
                        uint8_t* out, uint32_t length, bool nonZero) {
  WQCC_Generator* generator = nullptr;
  WQCC_Status st = wqrsa::CreatePaddingGenerator(ctx, personalization, personalizationLength, &generator);
  if (st != WQCC_OK) {
    return st;
  }
  st = WQCC_GeneratorGenerate(generator, nullptr, 0, length, out);
  for (uint32_t i = 0; st == WQCC_OK && nonZero && i < length; ++i) {
    while (st == WQCC_OK && out[i] == 0) {
      st = WQCC_GeneratorGenerate(generator, nullptr, 0, 1, out + i);
    }
  }
  WQCC_GeneratorFree(generator);
  return st;
}

}  // namespace

// ---- PKCS#1 v1.5 --------------------------------------------------------------------

WQCC_Status WQCC_Pkcs1V15Pad(const WQCC_Allocator* ctx, uint32_t blockType, const void* key, const uint8_t* data,
                             uint32_t dataLength, uint8_t* out, uint32_t outLength) {
  WQRTC_CHECK(key != nullptr && data != nullptr && out != nullptr);
  if (key == nullptr || data == nullptr || dataLength == 0 || out == nullptr || outLength == 0 || blockType > 2) {
    return WQCC_ARG;
  }
  const uint32_t k = KeyLength(key);
  if (k < 11 || dataLength > k - 11 || outLength < k) {
    return WQCC_OVER;
  }
  // Type 0 pads with zeros: data that starts with a zero byte could not be
  // told from its padding.
  if (blockType == 0 && data[0] == 0) {
    return WQCC_ARG;
  }
  Buffer em(ctx, k);
  if (em.get() == nullptr) {
    return WQCC_MEM;
  }
  uint8_t* e = em.get();
  const uint32_t psLength = k - dataLength - 3;
  e[0] = 0x00;
  e[1] = static_cast<uint8_t>(blockType);
  WQCC_Status st = WQCC_OK;
  if (blockType == 2) {
    st = DrawPadding(ctx, nullptr, 0, e + 2, psLength, true);
  } else {
    memset(e + 2, blockType == 1 ? 0xFF : 0x00, psLength);
  }
  if (st != WQCC_OK) {
    return st;
  }
  e[2 + psLength] = 0x00;
  memcpy(e + 3 + psLength, data, dataLength);
  return WQCC_RsaCipherDescriptor.encrypt(key, e, out);
}

WQCC_Status WQCC_Pkcs1V15Unpad(const WQCC_Allocator* ctx, uint32_t blockType, const void* key, const uint8_t* in,
                               uint32_t inLength, uint8_t* out, uint32_t* outLength) {
  WQRTC_CHECK(key != nullptr && out != nullptr && in != nullptr && outLength != nullptr);
  if (key == nullptr || out == nullptr || in == nullptr || inLength == 0 || outLength == nullptr ||
      *outLength == 0 || blockType > 2) {
    return WQCC_ARG;
  }
  // Only a whole ciphertext of k bytes: bytes around it would otherwise be
  // cut off unseen.
  const uint32_t k = KeyLength(key);
  if (inLength != k) {
    return WQCC_OVER;
  }
  Buffer em(ctx, k);
  if (em.get() == nullptr) {
    return WQCC_MEM;
  }
  const uint8_t* e = em.get();
  WQCC_Status st = WQCC_RsaCipherDescriptor.decrypt(key, in, em.get());
  if (st != WQCC_OK) {
    return st;
  }
  if (k < 11) {
    return WQCC_DATA;
  }
  // One pass over the block. found: a separator was seen; sep: its index;
  // bad: a padding byte that type 1 does not allow.
  uint32_t good = EqualMask(e[0], 0) & EqualMask(e[1], blockType);
  uint32_t found = 0;
  uint32_t sep = 0;
  uint32_t badFill = 0;
  uint32_t leadingZeros = 2;  // type 0: zeros from index 2 on, then data
  uint32_t inZeros = 0xFFFFFFFFu;
  for (uint32_t i = 2; i < k; ++i) {
    uint32_t isZero = ZeroMask(e[i]);
    uint32_t first = isZero & ~found;
    sep = (sep & ~first) | (i & first);
    found |= isZero;
    badFill |= ~found & ~EqualMask(e[i], 0xFF);
    inZeros &= isZero;
    leadingZeros += inZeros & 1;
  }
  uint32_t status;
  uint32_t start;
  if (blockType == 0) {
    // 00 00, at least eight zero padding bytes, the zero separator, data
    // that starts with a non-zero byte.
    good &= ~EqualMask(leadingZeros, k) & ~LessMask(leadingZeros, 11);
    status = good != 0 ? WQCC_OK : WQCC_DATA;
    start = leadingZeros;
  } else {
    uint32_t longEnough = ~LessMask(sep, 10);  // at least 8 padding bytes
    if (blockType == 1) {
      good &= ~badFill;
    }
    good &= longEnough | ~found;
    status = good == 0 ? WQCC_DATA : (found == 0 ? WQCC_OVER : WQCC_OK);
    start = sep + 1;
  }
  if (status != WQCC_OK) {
    return status;
  }
  uint32_t messageLength = k - start;
  if (messageLength > *outLength) {
    return WQCC_OVER;
  }
  memcpy(out, e + start, messageLength);
  *outLength = messageLength;
  return WQCC_OK;
}

WQCC_Status WQCC_Pkcs1V15VerifyEncoded(const WQCC_Allocator* ctx, const void* key, const uint8_t* signature,
                                       uint32_t signatureLength, const uint8_t* digestInfo,
                                       uint32_t digestInfoLength) {
  WQRTC_CHECK(key != nullptr && signature != nullptr && digestInfo != nullptr);
  if (key == nullptr || signature == nullptr || digestInfo == nullptr || digestInfoLength == 0) {
    return WQCC_ARG;
  }
  const uint32_t k = KeyLength(key);
  if (signatureLength != k || k < 11 || digestInfoLength > k - 11) {
    return WQCC_DATA;
  }
  Buffer got(ctx, k);
  Buffer want(ctx, k);
  if (got.get() == nullptr || want.get() == nullptr) {
    return WQCC_MEM;
  }
  WQCC_Status st = WQCC_RsaCipherDescriptor.encrypt(key, signature, got.get());
  if (st != WQCC_OK) {
    return st == WQCC_ARG ? WQCC_DATA : st;  // a signature not below the modulus
  }
  uint8_t* w = want.get();
  const uint32_t psLength = k - digestInfoLength - 3;
  w[0] = 0x00;
  w[1] = 0x01;
  memset(w + 2, 0xFF, psLength);
  w[2 + psLength] = 0x00;
  memcpy(w + 3 + psLength, digestInfo, digestInfoLength);
  uint8_t diff = 0;
  for (uint32_t i = 0; i < k; ++i) {
    diff |= static_cast<uint8_t>(got.get()[i] ^ w[i]);
  }
  return diff == 0 ? WQCC_OK : WQCC_DATA;
}

// ---- MGF1 ----------------------------------------------------------------------------

WQCC_Status WQCC_Mgf1(const WQCC_Allocator* ctx, const WQCC_HashDesc* hash, const uint8_t* seed,
                      uint32_t seedLength, uint8_t* out, uint32_t outLength) {
  WQRTC_CHECK(hash != nullptr && !(seed == nullptr && seedLength != 0) && !(out == nullptr && outLength != 0));
  if (hash == nullptr || (seed == nullptr && seedLength != 0) || (out == nullptr && outLength != 0)) {
    return WQCC_ARG;
  }
  const uint32_t hLength = hash->digestSize();
  if (hLength == 0 || hLength > kMaxDigest) {
    return WQCC_ARG;
  }
  StackSecret<kMaxDigest> block;
  uint32_t done = 0;
  for (uint32_t counter = 0; counter <= outLength / hLength; ++counter) {
    uint8_t c[4] = {static_cast<uint8_t>(counter >> 24), static_cast<uint8_t>(counter >> 16),
                    static_cast<uint8_t>(counter >> 8), static_cast<uint8_t>(counter)};
    WQCC_Status st = HashPieces(ctx, hash, seed, seedLength, c, 4, nullptr, 0, block.bytes);
    if (st != WQCC_OK) {
      return st;
    }
    uint32_t take = outLength - done < hLength ? outLength - done : hLength;
    if (take != 0) {
      memcpy(out + done, block.bytes, take);
    }
    done += take;
  }
  return WQCC_OK;
}

// ---- OAEP ----------------------------------------------------------------------------

WQCC_Status WQCC_OaepEncrypt(const WQCC_Allocator* ctx, const WQCC_HashDesc* hash, const uint8_t* label,
                             uint32_t labelLength, const void* key, const uint8_t* message, uint32_t messageLength,
                             uint8_t* out, uint32_t outLength) {
  WQRTC_CHECK(key != nullptr &&
              message != nullptr &&
              out != nullptr &&
              hash != nullptr &&
              !(label == nullptr && labelLength != 0));
  if (key == nullptr || message == nullptr || messageLength == 0 || out == nullptr || outLength == 0 ||
      hash == nullptr || (label == nullptr && labelLength != 0)) {
    return WQCC_ARG;
  }
  const int64_t k = KeyLength(key);
  const int64_t hLength = hash->digestSize();
  if (hLength > kMaxDigest || static_cast<int64_t>(messageLength) > k - 2 * hLength - 2 || outLength < k) {
    return WQCC_OVER;
  }
  const uint32_t dbLength = static_cast<uint32_t>(k - hLength - 1);
  const uint32_t h = static_cast<uint32_t>(hLength);
  Buffer em(ctx, static_cast<uint32_t>(k));
  Buffer mask(ctx, dbLength);
  if (em.get() == nullptr || mask.get() == nullptr) {
    return WQCC_MEM;
  }
  uint8_t* e = em.get();
  uint8_t* seed = e + 1;
  uint8_t* db = e + 1 + h;
  e[0] = 0x00;
  WQCC_Status st = HashPieces(ctx, hash, label, labelLength, nullptr, 0, nullptr, 0, db);
  if (st != WQCC_OK) {
    return st;
  }
  memset(db + h, 0, dbLength - h - messageLength - 1);
  db[dbLength - messageLength - 1] = 0x01;
  memcpy(db + dbLength - messageLength, message, messageLength);
  st = DrawPadding(ctx, nullptr, 0, seed, h, false);
  if (st == WQCC_OK) st = WQCC_Mgf1(ctx, hash, seed, h, mask.get(), dbLength);
  if (st != WQCC_OK) {
    return st;
  }
  for (uint32_t i = 0; i < dbLength; ++i) {
    db[i] ^= mask.get()[i];
  }
  st = WQCC_Mgf1(ctx, hash, db, dbLength, mask.get(), h);
  if (st != WQCC_OK) {
    return st;
  }
  for (uint32_t i = 0; i < h; ++i) {
    seed[i] ^= mask.get()[i];
  }
  return WQCC_RsaCipherDescriptor.encrypt(key, e, out);
}

WQCC_Status WQCC_OaepDecode(const WQCC_Allocator* ctx, const WQCC_HashDesc* hash, const uint8_t* label,
                            uint32_t labelLength, const uint8_t* block, uint32_t blockLength, uint8_t* out,
                            uint32_t* outLength) {
  WQRTC_CHECK(hash != nullptr &&
              block != nullptr &&
              out != nullptr &&
              outLength != nullptr &&
              !(label == nullptr && labelLength != 0));
  if (hash == nullptr || block == nullptr || out == nullptr || outLength == nullptr ||
      (label == nullptr && labelLength != 0)) {
    return WQCC_ARG;
  }
  const uint32_t h = hash->digestSize();
  const uint32_t k = blockLength;
  if (h == 0 || h > kMaxDigest || k < 2 * h + 2) {
    return WQCC_DATA;
  }
  const uint32_t dbLength = k - h - 1;
  Buffer work(ctx, h + dbLength);
  if (work.get() == nullptr) {
    return WQCC_MEM;
  }
  StackSecret<kMaxDigest> lHash;
  uint8_t* seed = work.get();
  uint8_t* db = seed + h;
  WQCC_Status st = HashPieces(ctx, hash, label, labelLength, nullptr, 0, nullptr, 0, lHash.bytes);
  if (st == WQCC_OK) st = WQCC_Mgf1(ctx, hash, block + 1 + h, dbLength, seed, h);
  if (st != WQCC_OK) {
    return st;
  }
  for (uint32_t i = 0; i < h; ++i) {
    seed[i] ^= block[1 + i];
  }
  st = WQCC_Mgf1(ctx, hash, seed, h, db, dbLength);
  if (st != WQCC_OK) {
    return st;
  }
  for (uint32_t i = 0; i < dbLength; ++i) {
    db[i] ^= block[1 + h + i];
  }
  uint32_t good = ZeroMask(block[0]);
  for (uint32_t i = 0; i < h; ++i) {
    good &= EqualMask(db[i], lHash.bytes[i]);
  }
  // The first non-zero byte after lHash must be 0x01.
  uint32_t found = 0;
  uint32_t index = 0;
  for (uint32_t i = h; i < dbLength; ++i) {
    uint32_t nonZero = ~ZeroMask(db[i]);
    uint32_t first = nonZero & ~found;
    index = (index & ~first) | (i & first);
    good &= ~first | EqualMask(db[i], 0x01);
    found |= nonZero;
  }
  good &= found;
  if (good == 0) {
    return WQCC_DATA;
  }
  uint32_t messageLength = dbLength - index - 1;
  if (messageLength > *outLength) {
    return WQCC_OVER;
  }
  memcpy(out, db + index + 1, messageLength);
  *outLength = messageLength;
  return WQCC_OK;
}

WQCC_Status WQCC_OaepDecrypt(const WQCC_Allocator* ctx, const WQCC_HashDesc* hash, const uint8_t* label,
                             uint32_t labelLength, const void* key, const uint8_t* cipher, uint32_t cipherLength,
                             uint8_t* out, uint32_t* outLength) {
  WQRTC_CHECK(key != nullptr && out != nullptr && outLength != nullptr && cipher != nullptr && hash != nullptr);
  if (key == nullptr || out == nullptr || outLength == nullptr || *outLength == 0 || cipher == nullptr ||
      cipherLength == 0 || hash == nullptr) {
    return WQCC_ARG;
  }
  const uint32_t k = KeyLength(key);
  if (cipherLength != k) {
    return WQCC_OVER;
  }
  if (k < 2 * hash->digestSize() + 2) {
    return WQCC_ARG;
  }
  Buffer em(ctx, k);
  if (em.get() == nullptr) {
    return WQCC_MEM;
  }
  WQCC_Status st = WQCC_RsaCipherDescriptor.decrypt(key, cipher, em.get());
  if (st != WQCC_OK) {
    return st;
  }
  return WQCC_OaepDecode(ctx, hash, label, labelLength, em.get(), k, out, outLength);
}

// ---- PSS ------------------------------------------------------------------------------

WQCC_Status WQCC_PssEncode(const WQCC_Allocator* ctx, const uint8_t* messageHash, uint32_t messageHashLength,
                           const WQCC_HashDesc* hash, const uint8_t* salt, uint32_t saltLength, uint8_t* block,
                           uint32_t blockLength) {
  WQRTC_CHECK(messageHash != nullptr && hash != nullptr && block != nullptr);
  if (messageHash == nullptr || hash == nullptr || block == nullptr) {
    return WQCC_ARG;
  }
  const uint32_t h = hash->digestSize();
  const uint32_t emLength = blockLength;
  if (h == 0 || h > kMaxDigest || static_cast<uint64_t>(emLength) < uint64_t{saltLength} + h + 2) {
    return WQCC_OVER;
  }
  Buffer drawn(ctx, saltLength);
  if (drawn.get() == nullptr) {
    return WQCC_MEM;
  }
  WQCC_Status st = WQCC_OK;
  if (saltLength != 0 && salt == nullptr) {
    st = DrawPadding(ctx, kPssSaltPersonalization, sizeof(kPssSaltPersonalization), drawn.get(), saltLength, false);
    salt = drawn.get();
  }
  if (st != WQCC_OK) {
    return st;
  }
  static const uint8_t kZeros[8] = {0};
  const uint32_t dbLength = emLength - h - 1;
  uint8_t* hPart = block + dbLength;
  st = HashPieces(ctx, hash, kZeros, 8, messageHash, messageHashLength, salt, saltLength, hPart);
  if (st == WQCC_OK) st = WQCC_Mgf1(ctx, hash, hPart, h, block, dbLength);
  if (st != WQCC_OK) {
    return st;
  }
  block[dbLength - saltLength - 1] ^= 0x01;
  for (uint32_t i = 0; i < saltLength; ++i) {
    block[dbLength - saltLength + i] ^= salt[i];
  }
  block[0] &= 0x7F;
  block[emLength - 1] = 0xBC;
  return WQCC_OK;
}

WQCC_Status WQCC_PssVerify(const WQCC_Allocator* ctx, const uint8_t* block, uint32_t blockLength,
                           const uint8_t* messageHash, uint32_t messageHashLength, const WQCC_HashDesc* hash,
                           uint8_t* salt, uint32_t* saltLength) {
  WQRTC_CHECK(block != nullptr && messageHash != nullptr && hash != nullptr);
  if (block == nullptr || messageHash == nullptr || hash == nullptr || (salt != nullptr && saltLength == nullptr)) {
    return WQCC_ARG;
  }
  const uint32_t h = hash->digestSize();
  const uint32_t emLength = blockLength;
  if (h == 0 || h > kMaxDigest || emLength < h + 2 || block[emLength - 1] != 0xBC) {
    return WQCC_DATA;
  }
  // The encoded message has 8 emLen - 1 bits: its top bit must be clear.
  if ((block[0] & 0x80) != 0) {
    return WQCC_DATA;
  }
  const uint32_t dbLength = emLength - h - 1;
  const uint8_t* hPart = block + dbLength;
  Buffer db(ctx, dbLength);
  if (db.get() == nullptr) {
    return WQCC_MEM;
  }
  uint8_t* d = db.get();
  WQCC_Status st = WQCC_Mgf1(ctx, hash, hPart, h, d, dbLength);
  if (st != WQCC_OK) {
    return st;
  }
  for (uint32_t i = 0; i < dbLength; ++i) {
    d[i] ^= block[i];
  }
  d[0] &= 0x7F;
  uint32_t i = 0;
  while (i < dbLength && d[i] == 0) {
    ++i;
  }
  if (i == dbLength || d[i] != 0x01) {
    return WQCC_DATA;
  }
  const uint8_t* foundSalt = d + i + 1;
  const uint32_t foundLength = dbLength - i - 1;
  static const uint8_t kZeros[8] = {0};
  uint8_t check[kMaxDigest];
  st = HashPieces(ctx, hash, kZeros, 8, messageHash, messageHashLength, foundSalt, foundLength, check);
  if (st != WQCC_OK) {
    return st;
  }
  if (memcmp(check, hPart, h) != 0) {
    return WQCC_DATA;
  }
  if (salt != nullptr) {
    if (*saltLength < foundLength) {
      *saltLength = foundLength;
      return WQCC_OVER;
    }
    memcpy(salt, foundSalt, foundLength);
  }
  if (saltLength != nullptr) {
    *saltLength = foundLength;
  }
  return WQCC_OK;
}
