// ECB, CBC, CBC with PKCS#7 padding, CBC-stream and CBC with ciphertext
// stealing over any block-cipher descriptor. AES runs its multi-block
// hardware paths where the CPU has them; every other cipher goes block by
// block through its descriptor.
#include <cstring>

#include "cryptocore/modes.h"
#include "foundation/rtc.h"
#include "modes/mode_common.h"

namespace {

using wqcc::AesBulk;
using wqcc::AesBulkFor;
using wqcc::TempBlock;
using wqcc::XorBytes;

struct Cipher {
  const WQCC_CipherDesc* desc;
  void* key;
  uint32_t b;
  const AesBulk* aes;

  WQCC_Status Enc(const uint8_t* in, uint8_t* out) const { return desc->encrypt(key, in, out, 0); }
  WQCC_Status Dec(const uint8_t* in, uint8_t* out) const { return desc->decrypt(key, in, out, 0); }
  const WQCC_AesKey* AesKey() const { return static_cast<const WQCC_AesKey*>(key); }
};

// Descriptor tests shared by every mode here: present, of kind 2, with a
// block size the modes can hold.
bool Prepare(const WQCC_CipherDesc* desc, void* key, Cipher* c) {
  if (desc->kind != WQCC_KIND_BLOCK_CIPHER) {
    return false;
  }
  const uint32_t b = wqcc::UsableBlockSize(desc);
  if (b == 0) {
    return false;
  }
  *c = Cipher{desc, key, b, AesBulkFor(desc)};
  return true;
}

// CBC encryption of `blocks` whole blocks; chain holds the IV on entry and
// the last ciphertext block on return.
WQCC_Status CbcEncryptBlocks(const Cipher& c, uint8_t* chain, const uint8_t* in, uint8_t* out, uint32_t blocks) {
  if (blocks == 0) {
    return WQCC_OK;
  }
  if (c.aes != nullptr) {
    c.aes->cbcEncrypt(c.AesKey(), chain, in, out, blocks);
    return WQCC_OK;
  }
  const uint8_t* prev = chain;
  for (uint32_t i = 0; i < blocks; ++i) {
    uint8_t* o = out + size_t{i} * c.b;
    XorBytes(o, in + size_t{i} * c.b, prev, c.b);
    const WQCC_Status st = c.Enc(o, o);
    if (st != WQCC_OK) {
      return st;
    }
    prev = o;
  }
  memcpy(chain, prev, c.b);
  return WQCC_OK;
}

// CBC decryption of `blocks` whole blocks, in == out allowed; chain as above.
WQCC_Status CbcDecryptBlocks(const Cipher& c, uint8_t* chain, const uint8_t* in, uint8_t* out, uint32_t blocks) {
  if (blocks == 0) {
    return WQCC_OK;
  }
  if (c.aes != nullptr) {
    c.aes->cbcDecrypt(c.AesKey(), chain, in, out, blocks);
    return WQCC_OK;
  }
  TempBlock cur;
  TempBlock plain;
  for (uint32_t i = 0; i < blocks; ++i) {
    const size_t off = size_t{i} * c.b;
    memcpy(cur.data(), in + off, c.b);
    const WQCC_Status st = c.Dec(cur.data(), plain.data());
    if (st != WQCC_OK) {
      return st;
    }
    XorBytes(out + off, plain.data(), chain, c.b);
    memcpy(chain, cur.data(), c.b);
  }
  return WQCC_OK;
}

WQCC_Status Ecb(const WQCC_CipherDesc* desc, void* key, const uint8_t* in, uint32_t inLength, uint8_t* out,
                uint32_t outLength, bool decrypt) {
  WQRTC_CHECK(desc != nullptr && in != nullptr && out != nullptr);
  if (desc == nullptr || in == nullptr || out == nullptr || inLength == 0 || outLength == 0) {
    return WQCC_ARG;
  }
  Cipher c;
  if (!Prepare(desc, key, &c) || inLength % c.b != 0 || outLength != inLength) {
    return WQCC_ARG;
  }
  const uint32_t blocks = inLength / c.b;
  if (c.aes != nullptr) {
    (decrypt ? c.aes->ecbDecrypt : c.aes->ecbEncrypt)(c.AesKey(), in, out, blocks);
    return WQCC_OK;
  }
  for (uint32_t i = 0; i < blocks; ++i) {
    const size_t off = size_t{i} * c.b;
    const WQCC_Status st = decrypt ? c.Dec(in + off, out + off) : c.Enc(in + off, out + off);
    if (st != WQCC_OK) {
      return st;
    }
  }
  return WQCC_OK;
}

// Arguments of the modes that take an IV and keep the length.
bool IvArgumentsPresent(const WQCC_CipherDesc* desc, const uint8_t* in, uint32_t inLength, const uint8_t* iv,
                        const uint8_t* out, uint32_t outLength) {
  WQRTC_CHECK(desc != nullptr && in != nullptr && iv != nullptr && out != nullptr);
  return desc != nullptr && in != nullptr && out != nullptr && iv != nullptr && inLength != 0 && outLength != 0;
}

// The keystream block of the short tails: E(chain), XORed into n bytes.
WQCC_Status XorTail(const Cipher& c, const uint8_t* chain, const uint8_t* in, uint8_t* out, uint32_t n) {
  TempBlock k;
  const WQCC_Status st = c.Enc(chain, k.data());
  if (st != WQCC_OK) {
    return st;
  }
  XorBytes(out, in, k.data(), n);
  return WQCC_OK;
}

WQCC_Status CbcStream(const WQCC_CipherDesc* desc, void* key, const uint8_t* in, uint32_t inLength,
                      const uint8_t* iv, uint32_t ivLength, uint8_t* out, uint32_t outLength, bool decrypt) {
  if (!IvArgumentsPresent(desc, in, inLength, iv, out, outLength)) {
    return WQCC_ARG;
  }
  Cipher c;
  if (!Prepare(desc, key, &c) || outLength != inLength || ivLength != c.b) {
    return WQCC_ARG;
  }
  const uint32_t blocks = inLength / c.b;
  const uint32_t tail = inLength % c.b;
  TempBlock chain;
  memcpy(chain.data(), iv, c.b);
  WQCC_Status st = decrypt ? CbcDecryptBlocks(c, chain.data(), in, out, blocks)
                           : CbcEncryptBlocks(c, chain.data(), in, out, blocks);
  if (st == WQCC_OK && tail != 0) {
    const size_t off = size_t{blocks} * c.b;
    st = XorTail(c, chain.data(), in + off, out + off, tail);
  }
  return st;
}

WQCC_Status CtsEncryptImpl(const Cipher& c, const uint8_t* in, uint32_t n, const uint8_t* iv, uint8_t* out) {
  const uint32_t b = c.b;
  if (n < b) {
    return XorTail(c, iv, in, out, n);
  }
  TempBlock chain;
  memcpy(chain.data(), iv, b);
  if (n == b) {
    return CbcEncryptBlocks(c, chain.data(), in, out, 1);
  }
  const uint32_t r = (n - 1) % b + 1;  // length of the last block
  const uint32_t m = (n - r) / b + 1;  // number of blocks
  const size_t last = size_t{m - 1} * b;
  TempBlock x;
  memset(x.data(), 0, b);
  memcpy(x.data(), in + last, r);  // read before the output can overwrite it
  WQCC_Status st = CbcEncryptBlocks(c, chain.data(), in, out, m - 1);
  if (st != WQCC_OK) {
    return st;
  }
  // chain is now C'_{m-2}; the last two blocks trade places.
  XorBytes(x.data(), x.data(), chain.data(), b);
  memcpy(out + last, chain.data(), r);
  return c.Enc(x.data(), out + last - b);
}

WQCC_Status CtsDecryptImpl(const Cipher& c, const uint8_t* in, uint32_t n, const uint8_t* iv, uint8_t* out) {
  const uint32_t b = c.b;
  if (n < b) {
    return XorTail(c, iv, in, out, n);
  }
  TempBlock chain;
  memcpy(chain.data(), iv, b);
  if (n == b) {
    return CbcDecryptBlocks(c, chain.data(), in, out, 1);
  }
  const uint32_t r = (n - 1) % b + 1;
  const size_t g = n - b - r;  // offset of the second-to-last block
  TempBlock x;
  WQCC_Status st = c.Dec(in + g, x.data());
  if (st != WQCC_OK) {
    return st;
  }
  for (uint32_t i = 0; i < r; ++i) {
    const uint8_t ct = in[g + b + i];
    out[g + b + i] = ct ^ x.data()[i];
    x.data()[i] = ct;  // x becomes C'_{m-2}
  }
  TempBlock p;
  st = c.Dec(x.data(), p.data());
  if (st != WQCC_OK) {
    return st;
  }
  XorBytes(out + g, p.data(), g == 0 ? iv : in + g - b, b);
  return CbcDecryptBlocks(c, chain.data(), in, out, static_cast<uint32_t>(g / b));
}

WQCC_Status Cts(const WQCC_CipherDesc* desc, void* key, const uint8_t* in, uint32_t inLength, const uint8_t* iv,
                uint32_t ivLength, uint8_t* out, uint32_t outLength, bool decrypt) {
  if (!IvArgumentsPresent(desc, in, inLength, iv, out, outLength)) {
    return WQCC_ARG;
  }
  Cipher c;
  if (!Prepare(desc, key, &c) || outLength != inLength || ivLength != c.b) {
    return WQCC_ARG;
  }
  return decrypt ? CtsDecryptImpl(c, in, inLength, iv, out) : CtsEncryptImpl(c, in, inLength, iv, out);
}

const WQCC_CipherDesc* Lookup(uint32_t id) {
  const WQCC_CipherDesc* desc = nullptr;
  return WQCC_GetCipherDescriptor(id, &desc) == S_OK ? desc : nullptr;
}

}  // namespace

WQCC_Status WQCC_EcbEncrypt(const WQCC_CipherDesc* desc, void* key, const uint8_t* in, uint32_t inLength,
                            uint8_t* out, uint32_t outLength) {
  return Ecb(desc, key, in, inLength, out, outLength, false);
}

WQCC_Status WQCC_EcbDecrypt(const WQCC_CipherDesc* desc, void* key, const uint8_t* in, uint32_t inLength,
                            uint8_t* out, uint32_t outLength) {
  return Ecb(desc, key, in, inLength, out, outLength, true);
}

WQCC_Status WQCC_CbcEncrypt(const WQCC_CipherDesc* desc, void* key, const uint8_t* in, uint32_t inLength,
                            const uint8_t* iv, uint32_t ivLength, uint8_t* out, uint32_t outLength) {
  if (!IvArgumentsPresent(desc, in, inLength, iv, out, outLength)) {
    return WQCC_ARG;
  }
  Cipher c;
  if (!Prepare(desc, key, &c)) {
    return WQCC_ARG;
  }
  if (inLength % c.b != 0) {
    return WQCC_DATA;
  }
  if (outLength != inLength || ivLength != c.b) {
    return WQCC_ARG;
  }
  TempBlock chain;
  memcpy(chain.data(), iv, c.b);
  return CbcEncryptBlocks(c, chain.data(), in, out, inLength / c.b);
}

WQCC_Status WQCC_CbcDecrypt(const WQCC_CipherDesc* desc, void* key, const uint8_t* in, uint32_t inLength,
                            const uint8_t* iv, uint32_t ivLength, uint8_t* out, uint32_t outLength) {
  if (!IvArgumentsPresent(desc, in, inLength, iv, out, outLength)) {
    return WQCC_ARG;
  }
  Cipher c;
  if (!Prepare(desc, key, &c) || inLength % c.b != 0 || outLength != inLength || ivLength != c.b) {
    return WQCC_ARG;
  }
  TempBlock chain;
  memcpy(chain.data(), iv, c.b);
  return CbcDecryptBlocks(c, chain.data(), in, out, inLength / c.b);
}

WQCC_Status WQCC_CbcPadEncrypt(const WQCC_CipherDesc* desc, void* key, const uint8_t* in, uint32_t inLength,
                               const uint8_t* iv, uint32_t ivLength, uint8_t* out, uint32_t* outLength) {
  WQRTC_CHECK(outLength != nullptr);
  if (outLength == nullptr || !IvArgumentsPresent(desc, in, inLength, iv, out, *outLength)) {
    return WQCC_ARG;
  }
  Cipher c;
  if (!Prepare(desc, key, &c)) {
    return WQCC_ARG;
  }
  const uint32_t q = inLength / c.b;
  const uint32_t r = inLength % c.b;
  const uint64_t padded = (uint64_t{q} + 1) * c.b;
  if (*outLength != padded || ivLength != c.b) {
    return WQCC_ARG;
  }
  // The last block is built before the full blocks are written, so that
  // out == in works although the output is longer.
  TempBlock last;
  memcpy(last.data(), in + size_t{q} * c.b, r);
  memset(last.data() + r, static_cast<int>(c.b - r), c.b - r);
  TempBlock chain;
  memcpy(chain.data(), iv, c.b);
  WQCC_Status st = CbcEncryptBlocks(c, chain.data(), in, out, q);
  if (st != WQCC_OK) {
    return st;
  }
  st = CbcEncryptBlocks(c, chain.data(), last.data(), out + size_t{q} * c.b, 1);
  if (st == WQCC_OK) {
    *outLength = static_cast<uint32_t>(padded);
  }
  return st;
}

WQCC_Status WQCC_CbcPadDecrypt(const WQCC_CipherDesc* desc, void* key, const uint8_t* in, uint32_t inLength,
                               const uint8_t* iv, uint32_t ivLength, uint8_t* out, uint32_t* outLength) {
  WQRTC_CHECK(outLength != nullptr);
  if (outLength == nullptr || !IvArgumentsPresent(desc, in, inLength, iv, out, *outLength)) {
    return WQCC_ARG;
  }
  Cipher c;
  if (!Prepare(desc, key, &c)) {
    return WQCC_ARG;
  }
  const uint32_t b = c.b;
  if (inLength % b != 0 || uint64_t{inLength} > uint64_t{*outLength} + b || ivLength != b) {
    return WQCC_ARG;
  }
  const size_t lastOff = inLength - b;
  TempBlock last;
  WQCC_Status st = c.Dec(in + lastOff, last.data());
  if (st != WQCC_OK) {
    return st;
  }
  XorBytes(last.data(), last.data(), lastOff == 0 ? iv : in + lastOff - b, b);
  // Every padding byte is tested, without an early exit.
  const uint32_t p = last.data()[b - 1];
  uint32_t bad = static_cast<uint32_t>(p == 0) | static_cast<uint32_t>(p > b);
  for (uint32_t i = 0; i < b; ++i) {
    const uint32_t inPad = static_cast<uint32_t>(i >= b - p);
    bad |= inPad & static_cast<uint32_t>(last.data()[i] != p);
  }
  if (bad != 0) {
    return WQCC_DATA;
  }
  const uint32_t plainLength = inLength - p;
  if (*outLength < plainLength) {
    return WQCC_ARG;
  }
  // The last block needs only the ciphertext before it, which the full
  // blocks below still read, so it can go first even when out == in.
  memcpy(out + lastOff, last.data(), b - p);
  TempBlock chain;
  memcpy(chain.data(), iv, b);
  st = CbcDecryptBlocks(c, chain.data(), in, out, static_cast<uint32_t>(lastOff / b));
  if (st == WQCC_OK) {
    *outLength = plainLength;
  }
  return st;
}

WQCC_Status WQCC_CbcStreamEncrypt(const WQCC_CipherDesc* desc, void* key, const uint8_t* in, uint32_t inLength,
                                  const uint8_t* iv, uint32_t ivLength, uint8_t* out, uint32_t outLength) {
  return CbcStream(desc, key, in, inLength, iv, ivLength, out, outLength, false);
}

WQCC_Status WQCC_CbcStreamDecrypt(const WQCC_CipherDesc* desc, void* key, const uint8_t* in, uint32_t inLength,
                                  const uint8_t* iv, uint32_t ivLength, uint8_t* out, uint32_t outLength) {
  return CbcStream(desc, key, in, inLength, iv, ivLength, out, outLength, true);
}

WQCC_Status WQCC_CtsEncrypt(const WQCC_CipherDesc* desc, void* key, const uint8_t* in, uint32_t inLength,
                            const uint8_t* iv, uint32_t ivLength, uint8_t* out, uint32_t outLength) {
  return Cts(desc, key, in, inLength, iv, ivLength, out, outLength, false);
}

WQCC_Status WQCC_CtsDecrypt(const WQCC_CipherDesc* desc, void* key, const uint8_t* in, uint32_t inLength,
                            const uint8_t* iv, uint32_t ivLength, uint8_t* out, uint32_t outLength) {
  return Cts(desc, key, in, inLength, iv, ivLength, out, outLength, true);
}

// By algorithm id: a failed lookup (unknown id, or AES refused) is status 5.
#define WQ_BY_ID_ECB(Name)                                                                                     \
  WQCC_Status WQCC_##Name##ById(uint32_t id, void* key, const uint8_t* in, uint32_t inLength, uint8_t* out,   \
                                uint32_t outLength) {                                                          \
    const WQCC_CipherDesc* desc = Lookup(id);                                                                  \
    return desc == nullptr ? WQCC_ARG : WQCC_##Name(desc, key, in, inLength, out, outLength);                  \
  }
#define WQ_BY_ID_IV(Name, OutType)                                                                             \
  WQCC_Status WQCC_##Name##ById(uint32_t id, void* key, const uint8_t* in, uint32_t inLength,                 \
                                const uint8_t* iv, uint32_t ivLength, uint8_t* out, OutType outLength) {       \
    const WQCC_CipherDesc* desc = Lookup(id);                                                                  \
    return desc == nullptr ? WQCC_ARG : WQCC_##Name(desc, key, in, inLength, iv, ivLength, out, outLength);    \
  }

WQ_BY_ID_ECB(EcbEncrypt)
WQ_BY_ID_ECB(EcbDecrypt)
WQ_BY_ID_IV(CbcEncrypt, uint32_t)
WQ_BY_ID_IV(CbcDecrypt, uint32_t)
WQ_BY_ID_IV(CbcPadEncrypt, uint32_t*)
WQ_BY_ID_IV(CbcPadDecrypt, uint32_t*)
WQ_BY_ID_IV(CbcStreamEncrypt, uint32_t)
WQ_BY_ID_IV(CbcStreamDecrypt, uint32_t)
WQ_BY_ID_IV(CtsEncrypt, uint32_t)
WQ_BY_ID_IV(CtsDecrypt, uint32_t)

#undef WQ_BY_ID_ECB
#undef WQ_BY_ID_IV
