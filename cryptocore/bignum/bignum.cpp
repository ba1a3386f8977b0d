// Creation, conversion, comparison, shifts, addition, subtraction,
// multiplication and squaring of multi-precision integers.
#include <cstring>

#include "bignum/bignum_internal.h"
#include "cryptocore/bignum.h"
#include "foundation/rtc.h"

using wqbn::BitLengthOfWord;
using wqbn::BnBytes;
using wqbn::Normalize;

// ---- creation and release -------------------------------------------------

WQCC_BigNum* WQCC_BnCreate(const WQCC_Allocator* ctx, uint32_t bits) {
  uint32_t capacity = bits / 32 + (bits % 32 != 0 ? 1 : 0);
  auto* x = static_cast<WQCC_BigNum*>(WQCC_Alloc(ctx, BnBytes(capacity)));
  if (x == nullptr) {
    return nullptr;
  }
  x->length = 0;
  x->capacity = capacity;
  memset(x->words, 0, sizeof(uint32_t) * size_t{capacity});
  return x;
}

void WQCC_BnFree(const WQCC_Allocator* ctx, WQCC_BigNum* x) {
  if (x == nullptr) {
    return;
  }
  WQCC_Wipe(x->words, sizeof(uint32_t) * size_t{x->capacity});
  WQCC_Free(ctx, x);
}

void WQCC_BnFreeSecret(const WQCC_Allocator* ctx, WQCC_BigNum* x) {
  if (x == nullptr) {
    return;
  }
  WQCC_WipeAndVerify(x->words, sizeof(uint32_t) * size_t{x->capacity});
  WQCC_Free(ctx, x);
}

static uint32_t ScratchWords(const WQCC_BigNum* m) { return 2 * m->length + 1; }

uint32_t* WQCC_BnCreateScratch(const WQCC_Allocator* ctx, const WQCC_BigNum* m) {
  if (m == nullptr) {
    return nullptr;
  }
  return static_cast<uint32_t*>(WQCC_Alloc(ctx, sizeof(uint32_t) * size_t{ScratchWords(m)}));
}

void WQCC_BnFreeScratch(const WQCC_Allocator* ctx, uint32_t* scratch, const WQCC_BigNum* m) {
  if (scratch == nullptr) {
    return;
  }
  // Scratch held residues of secret computations as often as public ones.
  if (m != nullptr) {
    WQCC_WipeAndVerify(scratch, sizeof(uint32_t) * size_t{ScratchWords(m)});
  }
  WQCC_Free(ctx, scratch);
}

static uint32_t BitBufferWords(uint32_t bits) { return bits / 32 + (bits % 32 != 0 ? 1 : 0) + 1; }

uint32_t* WQCC_BnCreateBitBuffer(const WQCC_Allocator* ctx, uint32_t bits) {
  return static_cast<uint32_t*>(WQCC_Alloc(ctx, sizeof(uint32_t) * size_t{BitBufferWords(bits)}));
}

void WQCC_BnFreeBitBuffer(const WQCC_Allocator* ctx, uint32_t* buffer, uint32_t bits) {
  if (buffer == nullptr) {
    return;
  }
  WQCC_WipeAndVerify(buffer, sizeof(uint32_t) * size_t{BitBufferWords(bits)});
  WQCC_Free(ctx, buffer);
}

WQCC_Status WQCC_BnDuplicate(const WQCC_Allocator* ctx, const WQCC_BigNum* x, WQCC_BigNum** out) {
  WQRTC_CHECK(x != nullptr && out != nullptr);
  if (x == nullptr || out == nullptr) {
    return WQCC_ARG;
  }
  auto* copy = static_cast<WQCC_BigNum*>(WQCC_Alloc(ctx, BnBytes(x->capacity)));
  if (copy == nullptr) {
    return WQCC_MEM;
  }
  copy->length = x->length;
  copy->capacity = x->capacity;
  memset(copy->words, 0, sizeof(uint32_t) * size_t{x->capacity});
  memcpy(copy->words, x->words, sizeof(uint32_t) * size_t{x->length});
  *out = copy;
  return WQCC_OK;
}

static uint32_t SkipLeadingZeros(const uint8_t*& bytes, uint32_t n) {
  while (n > 0 && *bytes == 0) {
    ++bytes;
    --n;
  }
  return n;
}

// Fills words from big-endian bytes that begin with a non-zero byte.
static uint32_t LoadWords(uint32_t* words, const uint8_t* bytes, uint32_t n) {
  uint32_t count = (n + 3) / 4;
  uint32_t first = (n + 3) % 4 + 1;  // bytes of the top word
  uint32_t index = count;
  uint32_t w = 0;
  for (uint32_t i = 0; i < first; ++i) {
    w = (w << 8) | *bytes++;
  }
  words[--index] = w;
  while (index > 0) {
    words[--index] = (uint32_t{bytes[0]} << 24) | (uint32_t{bytes[1]} << 16) | (uint32_t{bytes[2]} << 8) | bytes[3];
    bytes += 4;
  }
  return count;
}

WQCC_BigNum* WQCC_BnFromBytes(const WQCC_Allocator* ctx, const uint8_t* bytes, uint32_t n) {
  if (bytes == nullptr && n != 0) {
    return nullptr;
  }
  n = SkipLeadingZeros(bytes, n);
  WQCC_BigNum* x = WQCC_BnCreate(ctx, n * 8);
  if (x == nullptr) {
    return nullptr;
  }
  x->length = n == 0 ? 0 : LoadWords(x->words, bytes, n);
  return x;
}

// ---- assignment, conversion, queries ----------------------------------------

WQCC_Status WQCC_BnSetWord(WQCC_BigNum* x, uint32_t w) {
  WQRTC_CHECK(x != nullptr);
  if (x == nullptr) {
    return WQCC_ARG;
  }
  if (x->capacity == 0) {
    return WQCC_OVER;
  }
  x->words[0] = w;
  x->length = w != 0 ? 1 : 0;
  return WQCC_OK;
}

WQCC_Status WQCC_BnGetWord(const WQCC_BigNum* x, uint32_t* w) {
  WQRTC_CHECK(x != nullptr && w != nullptr);
  if (x == nullptr || w == nullptr) {
    return WQCC_ARG;
  }
  if (x->length > 1) {
    return WQCC_OVER;
  }
  *w = x->length == 0 ? 0 : x->words[0];
  return WQCC_OK;
}

void WQCC_BnSetZero(WQCC_BigNum* x) {
  if (x != nullptr) {
    x->length = 0;
  }
}

void WQCC_BnClear(WQCC_BigNum* x) {
  if (x != nullptr) {
    WQCC_Wipe(x->words, sizeof(uint32_t) * size_t{x->capacity});
    x->length = 0;
  }
}

WQCC_Status WQCC_BnCopy(WQCC_BigNum* dst, const WQCC_BigNum* src) {
  WQRTC_CHECK(dst != nullptr && src != nullptr);
  if (dst == nullptr || src == nullptr) {
    return WQCC_ARG;
  }
  if (dst == src) {
    return WQCC_OK;
  }
  if (dst->capacity < src->length) {
    return WQCC_OVER;
  }
  memcpy(dst->words, src->words, sizeof(uint32_t) * size_t{src->length});
  dst->length = src->length;
  return WQCC_OK;
}

WQCC_Status WQCC_BnLoadBytes(WQCC_BigNum* x, const uint8_t* bytes, uint32_t n) {
  WQRTC_CHECK(x != nullptr && !(bytes == nullptr && n != 0));
  if (x == nullptr || (bytes == nullptr && n != 0)) {
    return WQCC_ARG;
  }
  n = SkipLeadingZeros(bytes, n);
  if (x->capacity < (n + 3) / 4) {
    return WQCC_OVER;
  }
  x->length = n == 0 ? 0 : LoadWords(x->words, bytes, n);
  return WQCC_OK;
}

WQCC_Status WQCC_BnStoreBytes(const WQCC_BigNum* x, uint8_t* out, uint32_t n) {
  WQRTC_CHECK(x != nullptr && !(out == nullptr && n != 0));
  if (x == nullptr || (out == nullptr && n != 0)) {
    return WQCC_ARG;
  }
  uint32_t needed = (WQCC_BnBitLength(x) + 7) / 8;
  if (needed > n) {
    return WQCC_OVER;
  }
  uint8_t* p = out + n;
  for (uint32_t i = 0; i < needed; ++i) {
    *--p = static_cast<uint8_t>(x->words[i / 4] >> (8 * (i % 4)));
  }
  memset(out, 0, n - needed);
  return WQCC_OK;
}

uint32_t WQCC_BnCapacityBits(const WQCC_BigNum* x) { return x == nullptr ? 0 : 32 * x->capacity; }

uint32_t WQCC_BnBitLength(const WQCC_BigNum* x) {
  if (x == nullptr || x->length == 0) {
    return 0;
  }
  return 32 * (x->length - 1) + BitLengthOfWord(x->words[x->length - 1]);
}

uint32_t WQCC_BnUsedBits(const WQCC_BigNum* x) { return x == nullptr ? 0 : 32 * x->length; }

int WQCC_BnCompare(const WQCC_BigNum* a, const WQCC_BigNum* b) {
  if (a->length != b->length) {
    return a->length < b->length ? -1 : 1;
  }
  return wqbn::CompareWords(a->words, b->words, a->length);
}

int WQCC_BnCompareWord(const WQCC_BigNum* x, uint32_t w) {
  if (x->length > 1) {
    return 1;
  }
  uint32_t v = x->length == 0 ? 0 : x->words[0];
  return v < w ? -1 : (v > w ? 1 : 0);
}

int WQCC_BnIsZero(const WQCC_BigNum* x) { return x->length == 0 ? 1 : 0; }

int WQCC_BnTestBit(const WQCC_BigNum* x, uint32_t i) {
  if (i / 32 >= x->length) {
    return 0;
  }
  return static_cast<int>((x->words[i / 32] >> (i % 32)) & 1);
}

// ---- shifts -----------------------------------------------------------------

WQCC_Status WQCC_BnShiftLeft1(WQCC_BigNum* x, uint32_t bit) {
  WQRTC_CHECK(x != nullptr);
  if (x == nullptr) {
    return WQCC_ARG;
  }
  uint32_t carry = bit & 1;
  uint32_t top = x->length == 0 ? 0 : x->words[x->length - 1] >> 31;
  if (x->length == 0 && carry == 0) {
    return WQCC_OK;
  }
  uint32_t needed = x->length == 0 ? 1 : x->length + top;
  if (needed > x->capacity) {
    return WQCC_OVER;
  }
  for (uint32_t i = 0; i < x->length; ++i) {
    uint32_t w = x->words[i];
    x->words[i] = (w << 1) | carry;
    carry = w >> 31;
  }
  if (x->length < needed) {
    x->words[x->length] = carry;
  }
  x->length = needed;
  return WQCC_OK;
}

WQCC_Status WQCC_BnShiftLeft(const WQCC_BigNum* src, uint32_t n, WQCC_BigNum* dst) {
  WQRTC_CHECK(src != nullptr && dst != nullptr);
  if (src == nullptr || dst == nullptr) {
    return WQCC_ARG;
  }
  uint32_t bits = WQCC_BnBitLength(src);
  if (bits == 0) {
    dst->length = 0;
    return WQCC_OK;
  }
  uint64_t total = uint64_t{bits} + n;
  uint64_t needed = (total + 31) / 32;
  if (needed > dst->capacity) {
    return WQCC_OVER;
  }
  uint32_t wordShift = n / 32;
  uint32_t bitShift = n % 32;
  uint32_t srcLen = src->length;
  // Walk from the top so that dst may be src.
  for (uint32_t i = static_cast<uint32_t>(needed); i-- > 0;) {
    uint32_t hiIndex = i - wordShift;  // may wrap: checked below
    uint32_t hi = (i >= wordShift && hiIndex < srcLen) ? src->words[hiIndex] : 0;
    uint32_t lo = (bitShift != 0 && i >= wordShift + 1 && hiIndex - 1 < srcLen) ? src->words[hiIndex - 1] : 0;
    dst->words[i] = bitShift == 0 ? hi : (hi << bitShift) | (lo >> (32 - bitShift));
  }
  dst->length = static_cast<uint32_t>(needed);
  return WQCC_OK;
}

WQCC_Status WQCC_BnShiftRight(const WQCC_BigNum* src, uint32_t n, WQCC_BigNum* dst) {
  WQRTC_CHECK(src != nullptr && dst != nullptr);
  if (src == nullptr || dst == nullptr) {
    return WQCC_ARG;
  }
  uint32_t bits = WQCC_BnBitLength(src);
  if (bits <= n) {
    dst->length = 0;
    return WQCC_OK;
  }
  uint32_t needed = (bits - n + 31) / 32;
  if (needed > dst->capacity) {
    return WQCC_OVER;
  }
  uint32_t wordShift = n / 32;
  uint32_t bitShift = n % 32;
  uint32_t srcLen = src->length;
  // Walk from the bottom so that dst may be src.
  for (uint32_t i = 0; i < needed; ++i) {
    uint32_t lo = src->words[i + wordShift];
    uint32_t hi = (i + wordShift + 1 < srcLen) ? src->words[i + wordShift + 1] : 0;
    dst->words[i] = bitShift == 0 ? lo : (lo >> bitShift) | (hi << (32 - bitShift));
  }
  dst->length = needed;
  return WQCC_OK;
}

// ---- addition and subtraction ----------------------------------------------

WQCC_Status WQCC_BnAddWord(WQCC_BigNum* x, uint32_t w) {
  WQRTC_CHECK(x != nullptr);
  if (x == nullptr) {
    return WQCC_ARG;
  }
  if (w > 0xFFFF) {
    return WQCC_ARG;
  }
  if (w == 0) {
    return WQCC_OK;
  }
  // The carry leaves the number only when every word it reaches is all ones.
  uint32_t i = 0;
  if (x->length > 0 && x->words[0] > 0xFFFFFFFFu - w) {
    i = 1;
    while (i < x->length && x->words[i] == 0xFFFFFFFFu) {
      ++i;
    }
  }
  if (i == x->length && x->length >= x->capacity) {
    return WQCC_OVER;
  }
  uint64_t carry = w;
  for (uint32_t j = 0; j < x->length && carry != 0; ++j) {
    uint64_t t = uint64_t{x->words[j]} + carry;
    x->words[j] = static_cast<uint32_t>(t);
    carry = t >> 32;
  }
  if (carry != 0 || x->length == 0) {
    x->words[x->length] = static_cast<uint32_t>(x->length == 0 ? w : carry);
    ++x->length;
  }
  return WQCC_OK;
}

WQCC_Status WQCC_BnSubWord(WQCC_BigNum* x, uint32_t w) {
  WQRTC_CHECK(x != nullptr);
  if (x == nullptr) {
    return WQCC_ARG;
  }
  if (w > 0xFFFF) {
    return WQCC_ARG;
  }
  if (WQCC_BnCompareWord(x, w) < 0) {
    return WQCC_OVER;
  }
  uint32_t borrow = w;
  for (uint32_t j = 0; j < x->length && borrow != 0; ++j) {
    uint32_t v = x->words[j];
    x->words[j] = v - borrow;
    borrow = v < borrow ? 1 : 0;
  }
  x->length = Normalize(x->words, x->length);
  return WQCC_OK;
}

WQCC_Status WQCC_BnAdd(const WQCC_BigNum* a, const WQCC_BigNum* b, WQCC_BigNum* r) {
  WQRTC_CHECK(a != nullptr && b != nullptr && r != nullptr);
  if (a == nullptr || b == nullptr || r == nullptr) {
    return WQCC_ARG;
  }
  const WQCC_BigNum* lng = a->length >= b->length ? a : b;
  const WQCC_BigNum* sht = a->length >= b->length ? b : a;
  uint32_t n = lng->length;
  if (r->capacity < n) {
    return WQCC_OVER;
  }
  if (r->capacity == n) {
    // Find out whether the sum carries out before touching r (r may be a or b).
    uint64_t carry = 0;
    for (uint32_t i = 0; i < n; ++i) {
      carry = (uint64_t{lng->words[i]} + (i < sht->length ? sht->words[i] : 0) + carry) >> 32;
    }
    if (carry != 0) {
      return WQCC_OVER;
    }
  }
  uint64_t carry = 0;
  for (uint32_t i = 0; i < n; ++i) {
    uint64_t t = uint64_t{lng->words[i]} + (i < sht->length ? sht->words[i] : 0) + carry;
    r->words[i] = static_cast<uint32_t>(t);
    carry = t >> 32;
  }
  if (carry != 0) {
    r->words[n++] = 1;
  }
  r->length = n;
  return WQCC_OK;
}

WQCC_Status WQCC_BnSub(WQCC_BigNum* x, const WQCC_BigNum* y) {
  WQRTC_CHECK(x != nullptr && y != nullptr);
  if (x == nullptr || y == nullptr) {
    return WQCC_ARG;
  }
  if (WQCC_BnCompare(x, y) < 0) {
    return WQCC_OVER;
  }
  uint64_t borrow = 0;
  for (uint32_t i = 0; i < x->length; ++i) {
    if (i >= y->length && borrow == 0) {
      break;
    }
    uint64_t t = uint64_t{x->words[i]} - (i < y->length ? y->words[i] : 0) - borrow;
    x->words[i] = static_cast<uint32_t>(t);
    borrow = (t >> 32) & 1;
  }
  x->length = Normalize(x->words, x->length);
  return WQCC_OK;
}

// ---- multiplication ---------------------------------------------------------

// r[0..la+lb) = a * b; r must not overlap a or b.
static void MulWords(const uint32_t* a, uint32_t la, const uint32_t* b, uint32_t lb, uint32_t* r) {
  memset(r, 0, sizeof(uint32_t) * (size_t{la} + lb));
  for (uint32_t i = 0; i < la; ++i) {
    uint64_t carry = 0;
    uint64_t ai = a[i];
    for (uint32_t j = 0; j < lb; ++j) {
      uint64_t t = ai * b[j] + r[i + j] + carry;
      r[i + j] = static_cast<uint32_t>(t);
      carry = t >> 32;
    }
    r[i + lb] = static_cast<uint32_t>(carry);
  }
}

WQCC_Status WQCC_BnMul(const WQCC_BigNum* a, const WQCC_BigNum* b, WQCC_BigNum* r) {
  WQRTC_CHECK(a != nullptr && b != nullptr && r != nullptr);
  if (a == nullptr || b == nullptr || r == nullptr || r == a || r == b) {
    return WQCC_ARG;
  }
  uint32_t la = a->length;
  uint32_t lb = b->length;
  if (la == 0 || lb == 0) {
    r->length = 0;
    return WQCC_OK;
  }
  uint32_t full = la + lb;
  if (r->capacity < full - 1) {
    return WQCC_OVER;
  }
  if (r->capacity >= full) {
    MulWords(a->words, la, b->words, lb, r->words);
    r->length = Normalize(r->words, full);
    return WQCC_OK;
  }
  // Capacity of exactly la + lb - 1 words: the top word of the product
  // decides. Compute all but the last carry in place.
  uint64_t topA = a->words[la - 1];
  uint64_t topB = b->words[lb - 1];
  if (topA * topB > 0xFFFFFFFFull) {
    return WQCC_OVER;  // the product certainly needs la + lb words
  }
  memset(r->words, 0, sizeof(uint32_t) * size_t{full - 1});
  uint64_t lastCarry = 0;
  for (uint32_t i = 0; i < la; ++i) {
    uint64_t carry = 0;
    uint64_t ai = a->words[i];
    for (uint32_t j = 0; j < lb; ++j) {
      uint64_t t = ai * b->words[j] + r->words[i + j] + carry;
      r->words[i + j] = static_cast<uint32_t>(t);
      carry = t >> 32;
    }
    if (i + lb < full - 1) {
      r->words[i + lb] = static_cast<uint32_t>(carry);
    } else {
      lastCarry = carry;
    }
  }
  if (lastCarry != 0) {
    // The destination's old value is gone; leave a defined zero.
    WQCC_BnClear(r);
    return WQCC_OVER;
  }
  r->length = Normalize(r->words, full - 1);
  return WQCC_OK;
}

WQCC_Status WQCC_BnSquare(const WQCC_BigNum* a, WQCC_BigNum* r) {
  WQRTC_CHECK(a != nullptr && r != nullptr);
  if (a == nullptr || r == nullptr || r == a) {
    return WQCC_ARG;
  }
  uint32_t n = a->length;
  if (n == 0) {
    r->length = 0;
    return WQCC_OK;
  }
  uint32_t resultLen = a->words[n - 1] < 0x10000 ? 2 * n - 1 : 2 * n;
  if (r->capacity < resultLen) {
    return WQCC_OVER;
  }
  // The result's length is known from the top word, and every partial sum
  // is at most the square, so no carry ever passes word resultLen - 1.
  uint32_t* w = r->words;
  memset(w, 0, sizeof(uint32_t) * size_t{resultLen});
  auto addAt = [&](uint32_t index, uint64_t value) {
    while (value != 0 && index < resultLen) {
      uint64_t t = uint64_t{w[index]} + (value & 0xFFFFFFFFu);
      w[index] = static_cast<uint32_t>(t);
      value = (value >> 32) + (t >> 32);
      ++index;
    }
  };
  // Cross products a[i] * a[j], i < j.
  for (uint32_t i = 0; i + 1 < n; ++i) {
    uint64_t ai = a->words[i];
    uint64_t carry = 0;
    for (uint32_t j = i + 1; j < n; ++j) {
      uint64_t t = ai * a->words[j] + w[i + j] + carry;
      w[i + j] = static_cast<uint32_t>(t);
      carry = t >> 32;
    }
    addAt(i + n, carry);
  }
  // Double them, then add the squares.
  uint32_t carry = 0;
  for (uint32_t i = 0; i < resultLen; ++i) {
    uint32_t v = w[i];
    w[i] = (v << 1) | carry;
    carry = v >> 31;
  }
  for (uint32_t i = 0; i < n; ++i) {
    uint64_t ai = a->words[i];
    addAt(2 * i, ai * ai);
  }
  r->length = Normalize(w, resultLen);
  return WQCC_OK;
}
