// CTR_DRBG (SP 800-90A 10.2.1) over a block cipher descriptor, with the
// block cipher derivation function (10.3.2) or without it.
#include <cstring>

#include "cryptocore/cipher.h"
#include "random/random_internal.h"

namespace wqcc {
namespace {

constexpr uint32_t kMaxKey = 32;

struct CtrDrbg {
  DrbgCommon common;
  const WQCC_CipherDesc* cipher;
  uint32_t blockLength;
  uint32_t keyLength;
  uint32_t seedlen;
  uint32_t counterLength;  // the whole V is the counter
  uint8_t derivationFunction;
  uint8_t* v;         // block
  void* key;          // key object of the cipher's key descriptor
  uint8_t* scratch;   // block
  uint8_t* temp;      // seedlen
  uint8_t* material;  // seedlen: seed material or processed additional input
  uint8_t* previous;  // block, with the continuous test only
};

WQCC_Status Encrypt(CtrDrbg* s, void* key, const uint8_t* in, uint8_t* out) {
  return s->cipher->encrypt(key, in, out, s->blockLength);
}

WQCC_Status NewKey(CtrDrbg* s, const uint8_t* bytes) {
  void* fresh = nullptr;
  WQCC_Status st = s->cipher->keyDesc->create(s->common.allocator, nullptr, bytes, s->keyLength, &fresh);
  if (st != WQCC_OK) {
    return st;
  }
  if (s->key != nullptr) {
    s->cipher->keyDesc->free(s->common.allocator, s->key);
  }
  s->key = fresh;
  return WQCC_OK;
}

// CTR_DRBG_Update(provided) with provided of seedlen bytes.
WQCC_Status Update(CtrDrbg* s, const uint8_t* provided) {
  for (uint32_t done = 0; done < s->seedlen; done += s->blockLength) {
    WQCC_IncrementBigEndian(s->v, s->counterLength);
    const uint32_t take = s->seedlen - done < s->blockLength ? s->seedlen - done : s->blockLength;
    WQCC_Status st = Encrypt(s, s->key, s->v, s->scratch);
    if (st != WQCC_OK) {
      return st;
    }
    memcpy(s->temp + done, s->scratch, take);
  }
  for (uint32_t i = 0; i < s->seedlen; ++i) {
    s->temp[i] ^= provided[i];
  }
  WQCC_Status st = NewKey(s, s->temp);
  if (st == WQCC_OK) {
    memcpy(s->v, s->temp + s->keyLength, s->blockLength);
  }
  WQCC_Wipe(s->temp, s->seedlen);
  WQCC_Wipe(s->scratch, s->blockLength);
  return st;
}

// Block_Cipher_df(pieces, seedlen) into out (seedlen bytes).
WQCC_Status BlockCipherDf(CtrDrbg* s, const Piece* pieces, int count, uint8_t* out) {
  const uint32_t b = s->blockLength;
  uint64_t inputLength = 0;
  for (int i = 0; i < count; ++i) {
    inputLength += pieces[i].length;
  }
  if (inputLength > 0xFFFFFFFFu - 2 * b - 16) {
    return WQCC_ARG;
  }
  // S = L || N || input || 0x80 || zeros, to a multiple of the block.
  const uint32_t rawLength = 8 + static_cast<uint32_t>(inputLength) + 1;
  const uint32_t sLength = (rawLength + b - 1) / b * b;
  SecretBlock work(s->common.allocator, sLength);
  if (!work.ok()) {
    return WQCC_MEM;
  }
  uint8_t* sBuf = work.get();
  memset(sBuf, 0, sLength);
  const uint32_t l = static_cast<uint32_t>(inputLength);
  const uint32_t n = s->seedlen;
  const uint8_t head[8] = {static_cast<uint8_t>(l >> 24), static_cast<uint8_t>(l >> 16),
                           static_cast<uint8_t>(l >> 8),  static_cast<uint8_t>(l),
                           static_cast<uint8_t>(n >> 24), static_cast<uint8_t>(n >> 16),
                           static_cast<uint8_t>(n >> 8),  static_cast<uint8_t>(n)};
  memcpy(sBuf, head, 8);
  const uint32_t at = 8 + GatherPieces(pieces, count, sBuf + 8);
  sBuf[at] = 0x80;

  uint8_t k[kMaxKey];
  for (uint32_t i = 0; i < s->keyLength; ++i) {
    k[i] = static_cast<uint8_t>(i);
  }
  void* dfKey = nullptr;
  WQCC_Status st = s->cipher->keyDesc->create(s->common.allocator, nullptr, k, s->keyLength, &dfKey);
  if (st != WQCC_OK) {
    return st;
  }
  // temp = BCC(K, IV_0 || S) || BCC(K, IV_1 || S) || ..., to seedlen bytes.
  uint8_t* chain = s->scratch;
  for (uint32_t done = 0, i = 0; st == WQCC_OK && done < s->seedlen; done += b, ++i) {
    memset(chain, 0, b);
    chain[0] = static_cast<uint8_t>(i >> 24);
    chain[1] = static_cast<uint8_t>(i >> 16);
    chain[2] = static_cast<uint8_t>(i >> 8);
    chain[3] = static_cast<uint8_t>(i);
    st = Encrypt(s, dfKey, chain, chain);  // the first block: E(0 XOR IV)
    for (uint32_t off = 0; st == WQCC_OK && off < sLength; off += b) {
      for (uint32_t j = 0; j < b; ++j) {
        chain[j] ^= sBuf[off + j];
      }
      st = Encrypt(s, dfKey, chain, chain);
    }
    if (st == WQCC_OK) {
      const uint32_t take = s->seedlen - done < b ? s->seedlen - done : b;
      memcpy(s->temp + done, chain, take);
    }
  }
  s->cipher->keyDesc->free(s->common.allocator, dfKey);
  dfKey = nullptr;
  // K = leftmost key bytes, X = the next block; X = E(K, X) repeated.
  if (st == WQCC_OK) {
    st = s->cipher->keyDesc->create(s->common.allocator, nullptr, s->temp, s->keyLength, &dfKey);
  }
  if (st == WQCC_OK) {
    memcpy(chain, s->temp + s->keyLength, b);
    for (uint32_t done = 0; st == WQCC_OK && done < s->seedlen; done += b) {
      st = Encrypt(s, dfKey, chain, chain);
      const uint32_t take = s->seedlen - done < b ? s->seedlen - done : b;
      if (st == WQCC_OK) {
        memcpy(out + done, chain, take);
      }
    }
    s->cipher->keyDesc->free(s->common.allocator, dfKey);
  }
  WQCC_Wipe(k, sizeof(k));
  WQCC_Wipe(s->temp, s->seedlen);
  WQCC_Wipe(chain, b);
  return st;
}

// Without the derivation function: first XOR second, the second cut or
// padded with zeros to seedlen.
void XorPadded(const CtrDrbg* s, const uint8_t* first, const uint8_t* second, uint32_t secondLength,
               uint8_t* out) {
  for (uint32_t i = 0; i < s->seedlen; ++i) {
    out[i] = static_cast<uint8_t>((first != nullptr ? first[i] : 0) ^ (i < secondLength ? second[i] : 0));
  }
}

void Release(CtrDrbg* s) {
  const WQCC_Allocator* a = s->common.allocator;
  if (s->key != nullptr) {
    s->cipher->keyDesc->free(a, s->key);
    s->key = nullptr;
  }
  DrbgDropBuffer(a, s->v, s->blockLength);
  DrbgDropBuffer(a, s->scratch, s->blockLength);
  DrbgDropBuffer(a, s->temp, s->seedlen);
  DrbgDropBuffer(a, s->material, s->seedlen);
  DrbgDropBuffer(a, s->previous, s->blockLength);
  WQCC_Wipe(s, sizeof(*s));
  WQCC_Free(a, s);
}

}  // namespace
}  // namespace wqcc

using namespace wqcc;

WQCC_Status WQCC_CtrDrbgInstantiate(const WQCC_Allocator* allocator, const WQCC_CipherDesc* cipher,
                                    uint32_t keyLength, uint32_t derivationFunction, uint32_t continuousTest,
                                    const uint8_t* entropy, uint32_t entropyLength, const uint8_t* nonce,
                                    uint32_t nonceLength, const uint8_t* personalization,
                                    uint32_t personalizationLength, void** state) {
  WQRTC_CHECK(cipher != nullptr && state != nullptr);
  if (state == nullptr || cipher == nullptr || cipher->kind != WQCC_KIND_BLOCK_CIPHER ||
      cipher->blockSize == nullptr || cipher->encrypt == nullptr || cipher->keyDesc == nullptr ||
      cipher->keyDesc->create == nullptr || cipher->keyDesc->free == nullptr || !InputOk(entropy, entropyLength) ||
      !InputOk(nonce, nonceLength) || !InputOk(personalization, personalizationLength)) {
    return WQCC_ARG;
  }
  const uint32_t blockLength = cipher->blockSize();
  if (blockLength == 0 || blockLength % 8 != 0 || blockLength > 128 || keyLength == 0 || keyLength % 8 != 0 ||
      keyLength > kMaxKey) {
    return WQCC_ARG;
  }
  const uint32_t seedlen = keyLength + blockLength;
  if (derivationFunction == 0 && entropyLength != seedlen) {
    return WQCC_ARG;
  }
  auto* s = static_cast<CtrDrbg*>(WQCC_Alloc(allocator, sizeof(CtrDrbg)));
  if (s == nullptr) {
    return WQCC_MEM;
  }
  memset(s, 0, sizeof(*s));
  s->common.allocator = allocator;
  s->common.continuousTest = continuousTest != 0 ? 1 : 0;
  s->cipher = cipher;
  s->blockLength = blockLength;
  s->keyLength = keyLength;
  s->seedlen = seedlen;
  s->counterLength = blockLength;
  s->derivationFunction = derivationFunction != 0 ? 1 : 0;
  s->v = static_cast<uint8_t*>(WQCC_Alloc(allocator, blockLength));
  s->scratch = static_cast<uint8_t*>(WQCC_Alloc(allocator, blockLength));
  s->temp = static_cast<uint8_t*>(WQCC_Alloc(allocator, seedlen));
  s->material = static_cast<uint8_t*>(WQCC_Alloc(allocator, seedlen));
  if (s->common.continuousTest != 0) {
    s->previous = static_cast<uint8_t*>(WQCC_Alloc(allocator, blockLength));
  }
  if (s->v == nullptr || s->scratch == nullptr || s->temp == nullptr || s->material == nullptr ||
      (s->common.continuousTest != 0 && s->previous == nullptr)) {
    Release(s);
    return WQCC_MEM;
  }
  WQCC_Status st;
  if (s->derivationFunction != 0) {
    const Piece in[] = {{entropy, entropyLength}, {nonce, nonceLength}, {personalization, personalizationLength}};
    st = BlockCipherDf(s, in, 3, s->material);
  } else {
    XorPadded(s, entropy, personalization, personalizationLength, s->material);
    st = WQCC_OK;
  }
  if (st == WQCC_OK) {
    uint8_t zeroKey[kMaxKey] = {0};
    st = NewKey(s, zeroKey);
  }
  if (st == WQCC_OK) {
    memset(s->v, 0, blockLength);
    st = Update(s, s->material);
  }
  WQCC_Wipe(s->material, seedlen);
  if (st != WQCC_OK) {
    Release(s);
    return st;
  }
  s->common.reseedCounter = 1;
  s->common.firstBlock = 1;
  *state = s;
  return WQCC_OK;
}

WQCC_Status WQCC_CtrDrbgAes256DfInstantiate(const WQCC_Allocator* allocator, uint32_t flags, const uint8_t* entropy,
                                            uint32_t entropyLength, const uint8_t* nonce, uint32_t nonceLength,
                                            const uint8_t* personalization, uint32_t personalizationLength,
                                            void** state) {
  if (flags >= 2) {
    return WQCC_ARG;
  }
  return WQCC_CtrDrbgInstantiate(allocator, &WQCC_AesCipherDescriptor, 32, 1, flags & 1u, entropy, entropyLength,
                                 nonce, nonceLength, personalization, personalizationLength, state);
}

void WQCC_CtrDrbgUninstantiate(void* state) {
  if (state != nullptr) {
    Release(static_cast<CtrDrbg*>(state));
  }
}

WQCC_Status WQCC_CtrDrbgReseed(void* state, const uint8_t* entropy, uint32_t entropyLength,
                               const uint8_t* additional, uint32_t additionalLength) {
  auto* s = static_cast<CtrDrbg*>(state);
  if (s == nullptr || !InputOk(entropy, entropyLength) || !InputOk(additional, additionalLength)) {
    return WQCC_ARG;
  }
  if (s->common.error != 0) {
    return WQCC_DATA;
  }
  WQCC_Status st;
  if (s->derivationFunction != 0) {
    const Piece in[] = {{entropy, entropyLength}, {additional, additionalLength}};
    st = BlockCipherDf(s, in, 2, s->material);
  } else {
    if (entropyLength != s->seedlen) {
      return WQCC_ARG;
    }
    XorPadded(s, entropy, additional, additionalLength, s->material);
    st = WQCC_OK;
  }
  if (st == WQCC_OK) {
    st = Update(s, s->material);
  }
  WQCC_Wipe(s->material, s->seedlen);
  if (st != WQCC_OK) {
    s->common.error = 1;
    return st;
  }
  s->common.reseedCounter = 1;
  return WQCC_OK;
}

WQCC_Status WQCC_CtrDrbgGenerate(void* state, const uint8_t* additional, uint32_t additionalLength,
                                 uint32_t count, uint8_t* out) {
  auto* s = static_cast<CtrDrbg*>(state);
  if (s == nullptr || !InputOk(additional, additionalLength)) {
    return WQCC_ARG;
  }
  WQCC_Status st = DrbgGenerateChecks(&s->common, count, out);
  if (st != WQCC_OK) {
    return st;
  }
  // The processed additional input stays in material for the final update.
  memset(s->material, 0, s->seedlen);
  if (additionalLength != 0) {
    if (s->derivationFunction != 0) {
      const Piece in[] = {{additional, additionalLength}};
      st = BlockCipherDf(s, in, 1, s->material);
    } else {
      XorPadded(s, nullptr, additional, additionalLength, s->material);
    }
    if (st == WQCC_OK) {
      st = Update(s, s->material);
    }
  }
  if (st == WQCC_OK && s->common.continuousTest != 0 && s->common.firstBlock != 0) {
    WQCC_IncrementBigEndian(s->v, s->counterLength);
    st = Encrypt(s, s->key, s->v, s->previous);
    if (st == WQCC_OK) {
      s->common.firstBlock = 0;
    }
  }
  for (uint32_t done = 0; st == WQCC_OK && done < count;) {
    WQCC_IncrementBigEndian(s->v, s->counterLength);
    const uint32_t take = count - done < s->blockLength ? count - done : s->blockLength;
    uint8_t* dest = take == s->blockLength ? out + done : s->scratch;
    st = Encrypt(s, s->key, s->v, dest);
    if (st == WQCC_OK && s->common.continuousTest != 0) {
      st = ContinuousTest(s->previous, dest, s->blockLength);
    }
    if (st == WQCC_OK) {
      if (dest != out + done) {
        memcpy(out + done, s->scratch, take);
      }
      done += take;
    }
  }
  WQCC_Wipe(s->scratch, s->blockLength);
  if (st == WQCC_OK) {
    st = Update(s, s->material);
  }
  WQCC_Wipe(s->material, s->seedlen);
  if (st != WQCC_OK) {
    s->common.error = 1;
    return st;
  }
  DrbgCountGenerate(&s->common);
  return WQCC_OK;
}
