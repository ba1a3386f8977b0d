// XTS (IEEE 1619) over one data unit with ciphertext stealing for a final
// partial block. The tweak is E(tweak key, unit number little-endian).
#include <cstring>

#include "cryptocore/modes.h"
#include "foundation/rtc.h"
#include "modes/mode_common.h"

namespace {

using wqcc::TempBlock;
using wqcc::XorBytes;

// T * alpha: a one-bit left shift of the little-endian 128-bit number,
// reduced by x^128 + x^7 + x^2 + x + 1.
void MulAlpha(uint8_t* t) {
  uint64_t lo = wqcc::LoadLe64(t);
  uint64_t hi = wqcc::LoadLe64(t + 8);
  const uint64_t carry = hi >> 63;
  hi = (hi << 1) | (lo >> 63);
  lo = (lo << 1) ^ (carry * 0x87);
  wqcc::StoreLe64(t, lo);
  wqcc::StoreLe64(t + 8, hi);
}

struct Unit {
  const WQCC_CipherDesc* desc;
  void* key;
  bool decrypt;

  // out = E_or_D(in XOR t) XOR t
  WQCC_Status Block(const uint8_t* in, uint8_t* out, const uint8_t* t) const {
    TempBlock x;
    XorBytes(x.data(), in, t, 16);
    const WQCC_Status st = decrypt ? desc->decrypt(key, x.data(), x.data(), 0) : desc->encrypt(key, x.data(), x.data(), 0);
    if (st == WQCC_OK) {
      XorBytes(out, x.data(), t, 16);
    }
    return st;
  }

  // Whole blocks with T advancing after each.
  WQCC_Status Blocks(uint8_t* t, const uint8_t* in, uint8_t* out, uint32_t blocks) const {
    if (const wqcc::AesBulk* aes = wqcc::AesBulkFor(desc)) {
      (decrypt ? aes->xtsDecrypt : aes->xtsEncrypt)(static_cast<const WQCC_AesKey*>(key), t, in, out, blocks);
      return WQCC_OK;
    }
    for (uint32_t i = 0; i < blocks; ++i) {
      const WQCC_Status st = Block(in + 16 * size_t{i}, out + 16 * size_t{i}, t);
      if (st != WQCC_OK) {
        return st;
      }
      MulAlpha(t);
    }
    return WQCC_OK;
  }
};

WQCC_Status Xts(const WQCC_CipherDesc* desc, void* dataKey, void* tweakKey, uint64_t unitNumber, const uint8_t* in,
                uint8_t* out, uint32_t length, bool decrypt) {
  WQRTC_CHECK(desc != nullptr && dataKey != nullptr && tweakKey != nullptr && in != nullptr && out != nullptr);
  if (desc == nullptr || in == nullptr || out == nullptr || desc->kind != WQCC_KIND_BLOCK_CIPHER ||
      wqcc::UsableBlockSize(desc) != 16 || length < 16) {
    return WQCC_ARG;
  }
  TempBlock t;
  memset(t.data(), 0, 16);
  wqcc::StoreLe64(t.data(), unitNumber);
  WQCC_Status st = desc->encrypt(tweakKey, t.data(), t.data(), 0);
  if (st != WQCC_OK) {
    return st;
  }
  const Unit unit{desc, dataKey, decrypt};
  const uint32_t r = length % 16;
  const uint32_t full = length / 16;
  if (r == 0) {
    return unit.Blocks(t.data(), in, out, full);
  }
  // A partial tail: the last full block and the tail are handled apart.
  st = unit.Blocks(t.data(), in, out, full - 1);
  if (st != WQCC_OK) {
    return st;
  }
  const size_t lastFull = 16 * size_t{full - 1};
  const size_t tail = lastFull + 16;
  TempBlock x;
  memcpy(x.data(), in + tail, r);  // read before the tail is written
  TempBlock pp;
  if (!decrypt) {
    st = unit.Block(in + lastFull, pp.data(), t.data());
    if (st != WQCC_OK) {
      return st;
    }
    MulAlpha(t.data());
  } else {
    // The held-back block decrypts with the tweak after the one the tail uses.
    TempBlock next;
    memcpy(next.data(), t.data(), 16);
    MulAlpha(next.data());
    st = unit.Block(in + lastFull, pp.data(), next.data());
    if (st != WQCC_OK) {
      return st;
    }
  }
  memcpy(x.data() + r, pp.data() + r, 16 - r);
  memcpy(out + tail, pp.data(), r);
  return unit.Block(x.data(), out + lastFull, t.data());
}

}  // namespace

WQCC_Status WQCC_XtsEncrypt(const WQCC_CipherDesc* desc, void* dataKey, void* tweakKey, uint64_t unit,
                            const uint8_t* in, uint8_t* out, uint32_t length) {
  return Xts(desc, dataKey, tweakKey, unit, in, out, length, false);
}

WQCC_Status WQCC_XtsDecrypt(const WQCC_CipherDesc* desc, void* dataKey, void* tweakKey, uint64_t unit,
                            const uint8_t* in, uint8_t* out, uint32_t length) {
  return Xts(desc, dataKey, tweakKey, unit, in, out, length, true);
}
