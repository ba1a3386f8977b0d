// Data-unit encryption: a buffer cut into units numbered from a first unit
// number, each unit with its own IV (CBC family) or tweak (XTS). Unit IVs
// are made in batches by one ECB call; CBC encryption of whole AES units
// runs eight units side by side on AES-NI.
#include <cstring>

#include "api/api_internal.h"
#include "api/dataunit_lanes.h"
#include "cryptocore/hash.h"
#include "cryptocore/modes.h"
#include "cryptocore/symmetric.h"
#include "modes/mode_common.h"

using wqapi::Given;
using wqapi::KeyRef;

namespace {

enum class Mode { kCbc, kCbcStream, kCts };

constexpr uint32_t kIvBatch = 16;

struct UnitCipher {
  const WQCC_CipherDesc* desc;
  void* key;
  uint32_t b;
  const uint8_t* baseIv;
  bool decrypt;
  Mode mode;
};

// The IV work area of one call, wiped when the call ends.
struct IvBlocks {
  alignas(16) uint8_t bytes[kIvBatch * wqcc::kMaxBlock];
  uint32_t blockSize;
  explicit IvBlocks(uint32_t b) : blockSize(b) {}
  IvBlocks(const IvBlocks&) = delete;
  IvBlocks& operator=(const IvBlocks&) = delete;
  ~IvBlocks() { WQCC_Wipe(bytes, size_t{kIvBatch} * blockSize); }
};

// E_K(base IV with its first eight bytes XOR u) for count units from u.
HRESULT MakeUnitIvs(const UnitCipher& c, uint64_t u, uint32_t count, uint8_t* out) {
  for (uint32_t i = 0; i < count; ++i) {
    uint8_t* iv = out + size_t{i} * c.b;
    memcpy(iv, c.baseIv, c.b);
    wqcc::StoreLe64(iv, wqcc::LoadLe64(iv) ^ (u + i));
  }
  const uint32_t length = count * c.b;
  return WQCC_EcbEncrypt(c.desc, c.key, out, length, out, length) == WQCC_OK ? S_OK : E_FAIL;
}

HRESULT OneUnit(const UnitCipher& c, const uint8_t* iv, const uint8_t* in, uint8_t* out, uint32_t length) {
  Mode mode = c.mode;
  if (mode == Mode::kCts && length < c.b) {
    mode = Mode::kCbcStream;  // the same bytes for a unit shorter than a block
  }
  WQCC_Status st;
  switch (mode) {
    case Mode::kCbc:
      st = c.decrypt ? WQCC_CbcDecrypt(c.desc, c.key, in, length, iv, c.b, out, length)
                     : WQCC_CbcEncrypt(c.desc, c.key, in, length, iv, c.b, out, length);
      break;
    case Mode::kCbcStream:
      st = c.decrypt ? WQCC_CbcStreamDecrypt(c.desc, c.key, in, length, iv, c.b, out, length)
                     : WQCC_CbcStreamEncrypt(c.desc, c.key, in, length, iv, c.b, out, length);
      break;
    default:
      st = c.decrypt ? WQCC_CtsDecrypt(c.desc, c.key, in, length, iv, c.b, out, length)
                     : WQCC_CtsEncrypt(c.desc, c.key, in, length, iv, c.b, out, length);
      break;
  }
  return st == WQCC_OK ? S_OK : E_FAIL;
}

// Whole AES units encrypted side by side: CBC-stream of a whole number of
// blocks is CBC, and CTS of it is CBC with the last two blocks swapped.
bool LanesApply(const UnitCipher& c, uint32_t unitSize) {
  return !c.decrypt && c.b == 16 && unitSize % 16 == 0 && wqcc::AesBulkFor(c.desc) != nullptr;
}

HRESULT EncryptLanes(const UnitCipher& c, uint64_t u, uint32_t unitSize, uint32_t count, const uint8_t* in,
                     uint8_t* out, uint8_t* ivs) {
  HRESULT hr = MakeUnitIvs(c, u, count, ivs);
  if (hr < 0) {
    return hr;
  }
  const size_t blocks = unitSize / 16;
  wqapi::AesCbcEncryptLanes(static_cast<const WQCC_AesKey*>(c.key), ivs, in, out, unitSize, count, blocks);
  if (c.mode == Mode::kCts && blocks >= 2) {
    for (uint32_t i = 0; i < count; ++i) {
      uint8_t* last = out + size_t{i} * unitSize + unitSize - 16;
      alignas(16) uint8_t t[16];
      memcpy(t, last, 16);
      memcpy(last, last - 16, 16);
      memcpy(last - 16, t, 16);
      WQCC_Wipe(t, sizeof(t));
    }
  }
  return S_OK;
}

// fullUnits units of unitSize bytes, then one unit of finalLength bytes
// (none when 0), numbered from u.
HRESULT WalkCbcUnits(const UnitCipher& c, uint64_t u, uint32_t unitSize, uint32_t fullUnits, uint32_t finalLength,
                     const uint8_t* in, uint8_t* out) {
  IvBlocks ivs(c.b);
  size_t off = 0;
  uint32_t left = fullUnits;
  const bool lanes = LanesApply(c, unitSize);
  while (left > 0) {
    const uint32_t batch = lanes ? (left < wqapi::kCbcLanes ? left : wqapi::kCbcLanes)
                                 : (left < kIvBatch ? left : kIvBatch);
    HRESULT hr;
    if (lanes) {
      hr = EncryptLanes(c, u, unitSize, batch, in + off, out + off, ivs.bytes);
      if (hr < 0) {
        return hr;
      }
      off += size_t{batch} * unitSize;
    } else {
      hr = MakeUnitIvs(c, u, batch, ivs.bytes);
      if (hr < 0) {
        return hr;
      }
      for (uint32_t i = 0; i < batch; ++i, off += unitSize) {
        hr = OneUnit(c, ivs.bytes + size_t{i} * c.b, in + off, out + off, unitSize);
        if (hr < 0) {
          return hr;
        }
      }
    }
    u += batch;
    left -= batch;
  }
  if (finalLength != 0) {
    HRESULT hr = MakeUnitIvs(c, u, 1, ivs.bytes);
    if (hr < 0) {
      return hr;
    }
    return OneUnit(c, ivs.bytes, in + off, out + off, finalLength);
  }
  return S_OK;
}

HRESULT WalkXtsUnits(const WQCC_CipherDesc* desc, const WQCC_KeyObject* key, bool decrypt, uint64_t u,
                     uint32_t unitSize, const uint8_t* in, uint8_t* out, uint32_t n) {
  // size_t: the offset after the last unit may pass 32 bits.
  for (size_t off = 0; off < n; off += unitSize, ++u) {
    const auto length = static_cast<uint32_t>(n - off < unitSize ? n - off : unitSize);
    const WQCC_Status st = decrypt ? WQCC_XtsDecrypt(desc, key->key1, key->key2, u, in + off, out + off, length)
                                   : WQCC_XtsEncrypt(desc, key->key1, key->key2, u, in + off, out + off, length);
    if (st != WQCC_OK) {
      return E_FAIL;
    }
  }
  return S_OK;
}

HRESULT DataUnits(bool decrypt, uint32_t mechanism, WQCC_KeyHandle handle, uint64_t firstUnit, uint32_t unitSize,
                  const uint8_t* iv, uint32_t ivLength, const uint8_t* in, uint32_t inLength, uint8_t* out,
                  uint32_t outLength) {
  if (WQAPI_MISSING(outLength != inLength || !Given(in, inLength) || !Given(out, outLength) || !Given(iv, ivLength))) {
    return E_INVALIDARG;
  }
  const WQCC_CipherDesc* desc = nullptr;
  HRESULT hr = WQCC_GetCipherDescriptor(WQCC_MechAlgorithm(mechanism), &desc);
  if (hr < 0) {
    return hr;
  }
  // Ciphers whose block the modes cannot hold are refused like other kinds.
  const uint32_t b = desc->kind == WQCC_KIND_BLOCK_CIPHER ? wqcc::UsableBlockSize(desc) : 0;
  if (b == 0) {
    return E_WQ_CRYPTO_MECH_INVALID;
  }
  if (unitSize == 0 || unitSize % b != 0) {
    return E_INVALIDARG;
  }
  KeyRef key;
  hr = WQCC_KeyRefGet(handle, key.out());
  if (hr < 0) {
    return hr;
  }
  const uint32_t type = WQCC_KeyType(key.get());
  if ((type & 0xFFFFu) != WQCC_MechAlgorithm(mechanism)) {
    return E_WQ_CRYPTO_KEYTYPE_INVALID;
  }
  const uint32_t variant = WQCC_MechVariant(mechanism);
  const uint32_t tail = inLength % unitSize;
  if (variant == WQCC_VAR_XTS) {
    if (tail != 0 && tail < b) {
      return E_INVALIDARG;
    }
    if (!WQCC_IsDoubleKeyType(type)) {
      return E_WQ_CRYPTO_KEYTYPE_INVALID;
    }
    if (ivLength != 0) {
      return E_WQ_CRYPTO_IVLEN_INVALID;
    }
    return WalkXtsUnits(desc, key.get(), decrypt, firstUnit, unitSize, in, out, inLength);
  }
  Mode mode;
  switch (variant) {
    case WQCC_VAR_CBC:
      if (inLength % b != 0) {
        return E_INVALIDARG;
      }
      mode = Mode::kCbc;
      break;
    case WQCC_VAR_CBC_STREAM:
      mode = Mode::kCbcStream;
      break;
    case WQCC_VAR_CBC_CTS:
      mode = Mode::kCts;
      break;
    default:
      return E_WQ_CRYPTO_MECH_INVALID;
  }
  if (!WQCC_IsSingleSecretKeyType(type)) {
    return E_WQ_CRYPTO_KEYTYPE_INVALID;
  }
  if (ivLength != b) {
    return E_WQ_CRYPTO_IVLEN_INVALID;
  }
  const UnitCipher c{desc, key->key1, b, iv, decrypt, mode};
  return WalkCbcUnits(c, firstUnit, unitSize, inLength / unitSize, tail, in, out);
}

// All data shorter than one block (CTS with merged tail, unit 0): XORed
// with E_K(SHA-256(extra) cut or zero-extended to a block, XOR the base IV).
HRESULT ShortKeyStream(const UnitCipher& c, const uint8_t* extra, uint32_t extraLength, const uint8_t* in,
                       uint8_t* out, uint32_t n) {
  uint8_t digest[32];
  if (WQCC_Sha256Digest(extra, extraLength, digest) != WQCC_OK) {
    WQCC_Wipe(digest, sizeof(digest));
    return E_OUTOFMEMORY;
  }
  wqcc::TempBlock t;
  memset(t.data(), 0, c.b);
  memcpy(t.data(), digest, c.b < sizeof(digest) ? c.b : sizeof(digest));
  WQCC_Wipe(digest, sizeof(digest));
  wqcc::XorBytes(t.data(), t.data(), c.baseIv, c.b);  // the unit number is 0
  wqcc::TempBlock k;
  if (c.desc->encrypt(c.key, t.data(), k.data(), 0) != WQCC_OK) {
    return E_FAIL;
  }
  wqcc::XorBytes(out, in, k.data(), n);
  return S_OK;
}

HRESULT DataUnitsEiv(bool decrypt, uint32_t mechanism, WQCC_KeyHandle handle, uint64_t firstUnit,
                     uint32_t unitSize, const uint8_t* iv, uint32_t ivLength, const uint8_t* extra,
                     uint32_t extraLength, const uint8_t* in, uint32_t inLength, uint8_t* out) {
  if (WQAPI_MISSING(iv == nullptr || unitSize == 0 || !Given(extra, extraLength) || !Given(in, inLength) ||
      !Given(out, inLength))) {
    return E_INVALIDARG;
  }
  const WQCC_CipherDesc* desc = nullptr;
  HRESULT hr = WQCC_GetCipherDescriptor(WQCC_MechAlgorithm(mechanism), &desc);
  if (hr < 0) {
    return hr;
  }
  const uint32_t b = desc->kind == WQCC_KIND_BLOCK_CIPHER ? wqcc::UsableBlockSize(desc) : 0;
  if (b == 0) {
    return E_WQ_CRYPTO_MECH_INVALID;
  }
  if (ivLength != b) {
    return E_WQ_CRYPTO_IVLEN_INVALID;
  }
  const uint32_t n = inLength;
  const uint32_t s = unitSize;
  const uint32_t r = n % s;
  bool absorbTail = false;
  bool shortStream = false;
  Mode mode;
  switch (WQCC_MechVariant(mechanism)) {
    case WQCC_VAR_CBC:
      mode = Mode::kCbc;
      break;
    case WQCC_VAR_CBC_STREAM:
      mode = Mode::kCbcStream;
      break;
    case WQCC_VAR_CBC_CTS:
      mode = Mode::kCts;
      break;
    case WQCC_VAR_CBC_CTS_UNIT:
      mode = Mode::kCts;
      if (r != 0 && r < b) {
        if (n > s) {
          absorbTail = true;
        } else if (firstUnit == 0 && extraLength != 0) {
          shortStream = true;
        } else {
          return E_WQ_CRYPTO_IVLEN_INVALID;
        }
      }
      break;
    default:
      return E_WQ_CRYPTO_MECH_INVALID;
  }
  KeyRef key;
  hr = WQCC_KeyRefGet(handle, key.out());
  if (hr < 0) {
    return hr;
  }
  if ((WQCC_KeyType(key.get()) & 0xFFFFu) != WQCC_MechAlgorithm(mechanism) || key->key1 == nullptr) {
    return E_WQ_CRYPTO_KEYTYPE_INVALID;
  }
  const UnitCipher c{desc, key->key1, b, iv, decrypt, mode};
  if (shortStream) {
    return ShortKeyStream(c, extra, extraLength, in, out, n);
  }
  if (absorbTail) {
    return WalkCbcUnits(c, firstUnit, s, n / s - 1, s + r, in, out);
  }
  return WalkCbcUnits(c, firstUnit, s, n / s, r, in, out);
}

}  // namespace

HRESULT WQCC_EncryptDataUnits(uint32_t mechanism, WQCC_KeyHandle key, uint64_t firstUnit, uint32_t unitSize,
                              const uint8_t* iv, uint32_t ivLength, const uint8_t* in, uint32_t inLength,
                              uint8_t* out, uint32_t outLength) {
  return DataUnits(false, mechanism, key, firstUnit, unitSize, iv, ivLength, in, inLength, out, outLength);
}

HRESULT WQCC_DecryptDataUnits(uint32_t mechanism, WQCC_KeyHandle key, uint64_t firstUnit, uint32_t unitSize,
                              const uint8_t* iv, uint32_t ivLength, const uint8_t* in, uint32_t inLength,
                              uint8_t* out, uint32_t outLength) {
  return DataUnits(true, mechanism, key, firstUnit, unitSize, iv, ivLength, in, inLength, out, outLength);
}

HRESULT WQCC_EncryptDataUnitsEiv(uint32_t mechanism, WQCC_KeyHandle key, uint64_t firstUnit, uint32_t unitSize,
                                 const uint8_t* iv, uint32_t ivLength, const uint8_t* extra, uint32_t extraLength,
                                 const uint8_t* in, uint32_t inLength, uint8_t* out) {
  return DataUnitsEiv(false, mechanism, key, firstUnit, unitSize, iv, ivLength, extra, extraLength, in, inLength,
                      out);
}

HRESULT WQCC_DecryptDataUnitsEiv(uint32_t mechanism, WQCC_KeyHandle key, uint64_t firstUnit, uint32_t unitSize,
                                 const uint8_t* iv, uint32_t ivLength, const uint8_t* extra, uint32_t extraLength,
                                 const uint8_t* in, uint32_t inLength, uint8_t* out) {
  return DataUnitsEiv(true, mechanism, key, firstUnit, unitSize, iv, ivLength, extra, extraLength, in, inLength,
                      out);
}
