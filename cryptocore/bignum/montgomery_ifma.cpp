// Montgomery exponentiation on AVX-512 IFMA.
//
// Numbers are n digits of 52 bits, one per 64-bit lane, padded with zero
// lanes to whole 512-bit registers; R = 2^(52n) with 4m < R, so products of
// values below 2m stay below 2m (almost-Montgomery reduction) and only the
// final result is reduced fully.
//
// The product scans b digit by digit. The vector accumulators take every
// partial product, never their carries; the lowest digits, which decide
// each reduction factor y, are tracked in scalar registers two digits ahead
// (from a lane read one step early), so the chain from one y to the next
// runs through a few scalar multiplications and not through the vector
// unit's latency.
#include "bignum/montgomery_ifma.h"

#include <cpuid.h>
#include <immintrin.h>

#include <array>
#include <atomic>
#include <cstring>
#include <utility>

#include "bignum/bignum_internal.h"
#include "bignum/montgomery_walk.h"

#define WQ_IFMA_TARGET __attribute__((target("avx512f,avx512ifma,bmi2")))

// GCC's AVX-512 headers start some intrinsics from deliberately undefined
// registers, which its own -Wmaybe-uninitialized then reports.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

namespace wqbn {

struct IfmaContext {
  uint32_t digits;  // n
  uint32_t vecs;    // registers per number
  uint32_t lanes;   // 8 * vecs
  uint64_t k0;      // -m^-1 mod 2^52
  uint64_t* m;      // each: lanes digits
  uint64_t* rr;     // R^2 mod m
  uint64_t* one;    // R mod m
};

namespace {

typedef unsigned __int128 u128;
constexpr uint64_t kMask52 = (uint64_t{1} << 52) - 1;
constexpr uint32_t kMaxVecs = 20;

uint64_t Lo52(u128 p) { return static_cast<uint64_t>(p) & kMask52; }
uint64_t Hi52(u128 p) { return static_cast<uint64_t>(p >> 52); }

bool Detect() {
  unsigned a = 0, b = 0, c = 0, d = 0;
  if (__get_cpuid(1, &a, &b, &c, &d) == 0 || (c & (1u << 27)) == 0) {
    return false;  // no OSXSAVE
  }
  uint32_t lo = 0;
  uint32_t hi = 0;
  __asm__ volatile("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
  // SSE, AVX, opmask, and both halves of the upper ZMM state saved by the OS.
  if ((lo & 0xE6) != 0xE6) {
    return false;
  }
  if (__get_cpuid_count(7, 0, &a, &b, &c, &d) == 0) {
    return false;
  }
  const bool avx512f = (b & (1u << 16)) != 0;
  const bool ifma = (b & (1u << 21)) != 0;
  const bool bmi2 = (b & (1u << 8)) != 0;
  return avx512f && ifma && bmi2;
}

std::atomic<bool> g_enabled{true};

uint32_t DigitsFor(const WQCC_BigNum* m) { return (WQCC_BnBitLength(m) + 2 + 51) / 52; }

// 52-bit digits of a word string into `lanes` digits (zero above).
void WordsToDigits(const uint32_t* w, uint32_t count, uint64_t* d, uint32_t lanes) {
  for (uint32_t k = 0; k < lanes; ++k) {
    uint32_t bit = 52 * k;
    uint64_t v = 0;
    for (uint32_t part = 0; part < 3; ++part) {
      uint32_t word = bit / 32 + part;
      if (word >= count) {
        break;
      }
      int shift = static_cast<int>(32 * part) - static_cast<int>(bit % 32);
      uint64_t wv = w[word];
      v |= shift >= 0 ? (shift < 64 ? wv << shift : 0) : wv >> -shift;
    }
    d[k] = v & kMask52;
  }
}

// 64-bit limbs (n of them) of a number given as normalised 52-bit digits.
void DigitsToLimbs(const uint64_t* d, uint32_t digits, uint64_t* limbs, uint32_t n) {
  memset(limbs, 0, n * sizeof(uint64_t));
  for (uint32_t k = 0; k < digits; ++k) {
    uint32_t bit = 52 * k;
    uint32_t limb = bit / 64;
    uint32_t shift = bit % 64;
    if (limb < n) {
      limbs[limb] |= d[k] << shift;
    }
    if (shift > 12 && limb + 1 < n) {
      limbs[limb + 1] |= d[k] >> (64 - shift);
    }
  }
}

// r = a * b / R mod m, below 2m, for a and b below 2m (r may be a or b).
template <int L>
WQ_IFMA_TARGET void Amm(const uint64_t* a, const uint64_t* b, const uint64_t* m, uint64_t k0, uint32_t n,
                        uint64_t* r) {
  __m512i A[L];
  __m512i M[L];
  // Products with b and products with y in apart accumulators: two short
  // dependency chains instead of one long one.
  __m512i xb[L];
  __m512i xy[L];
#pragma GCC unroll 32
  for (int j = 0; j < L; ++j) {
    A[j] = _mm512_loadu_si512(a + 8 * j);
    M[j] = _mm512_loadu_si512(m + 8 * j);
    xb[j] = _mm512_setzero_si512();
    xy[j] = _mm512_setzero_si512();
  }
  const __m512i zero = _mm512_setzero_si512();
  const uint64_t a0 = a[0], a1 = a[1], a2 = a[2];
  const uint64_t m0 = m[0], m1 = m[1], m2 = m[2];
  uint64_t d = 0;  // digit i, complete
  uint64_t p = 0;  // digit i + 1 from the steps before i
  for (uint32_t i = 0; i < n; ++i) {
    // Digit i + 2 from the steps before i, read before this step's updates.
    const uint64_t v2 = static_cast<uint64_t>(_mm_cvtsi128_si64(_mm512_extracti32x4_epi32(xb[0], 1))) +
                        static_cast<uint64_t>(_mm_cvtsi128_si64(_mm512_extracti32x4_epi32(xy[0], 1)));
    const uint64_t bi = b[i];
    const u128 pa0 = static_cast<u128>(bi) * a0;
    const u128 pa1 = static_cast<u128>(bi) * a1;
    const u128 pa2 = static_cast<u128>(bi) * a2;
    const uint64_t t = d + Lo52(pa0);
    const uint64_t y = (t * k0) & kMask52;
    const u128 pm0 = static_cast<u128>(y) * m0;
    const u128 pm1 = static_cast<u128>(y) * m1;
    const u128 pm2 = static_cast<u128>(y) * m2;
    // t + lo52(y m0) is a multiple of 2^52: its carry is t's top part, plus
    // one unless t's low digit is already zero. No wait for the product.
    const uint64_t carry = (t >> 52) + ((t & kMask52) != 0 ? 1 : 0);
    const uint64_t nextD = p + Lo52(pa1) + Lo52(pm1) + Hi52(pa0) + Hi52(pm0) + carry;
    const uint64_t nextP = v2 + Lo52(pa2) + Lo52(pm2) + Hi52(pa1) + Hi52(pm1);

    const __m512i bv = _mm512_set1_epi64(static_cast<long long>(bi));
    const __m512i yv = _mm512_set1_epi64(static_cast<long long>(y));
#pragma GCC unroll 32
    for (int j = 0; j < L; ++j) {
      xb[j] = _mm512_madd52lo_epu64(xb[j], A[j], bv);
      xy[j] = _mm512_madd52lo_epu64(xy[j], M[j], yv);
    }
    // Drop digit i (its carry went to the scalar side): one lane down.
#pragma GCC unroll 32
    for (int j = 0; j < L - 1; ++j) {
      xb[j] = _mm512_alignr_epi64(xb[j + 1], xb[j], 1);
      xy[j] = _mm512_alignr_epi64(xy[j + 1], xy[j], 1);
    }
    xb[L - 1] = _mm512_alignr_epi64(zero, xb[L - 1], 1);
    xy[L - 1] = _mm512_alignr_epi64(zero, xy[L - 1], 1);
#pragma GCC unroll 32
    for (int j = 0; j < L; ++j) {
      xb[j] = _mm512_madd52hi_epu64(xb[j], A[j], bv);
      xy[j] = _mm512_madd52hi_epu64(xy[j], M[j], yv);
    }
    d = nextD;
    p = nextP;
  }
  alignas(64) uint64_t out[8 * L];
#pragma GCC unroll 32
  for (int j = 0; j < L; ++j) {
    _mm512_store_si512(out + 8 * j, _mm512_add_epi64(xb[j], xy[j]));
  }
  out[0] = d;  // the vectors' lowest lane lacks the carries
  uint64_t carry = 0;
  for (uint32_t k = 0; k < 8 * L; ++k) {
    uint64_t v = out[k] + carry;
    r[k] = v & kMask52;
    carry = v >> 52;
  }
  WQCC_Wipe(out, sizeof(out));
}

// out = table[index]; every entry is loaded and blended under a mask, so
// the memory touched does not depend on the index.
template <int L>
WQ_IFMA_TARGET void Select(const uint64_t* table, uint32_t entries, uint32_t index, uint64_t* out) {
  __m512i acc[L];
#pragma GCC unroll 32
  for (int j = 0; j < L; ++j) {
    acc[j] = _mm512_setzero_si512();
  }
  const __m512i wanted = _mm512_set1_epi64(index);
  for (uint32_t k = 0; k < entries; ++k) {
    const __mmask8 hit = _mm512_cmpeq_epi64_mask(_mm512_set1_epi64(k), wanted);
    const uint64_t* entry = table + size_t{k} * 8 * L;
#pragma GCC unroll 32
    for (int j = 0; j < L; ++j) {
      acc[j] = _mm512_mask_mov_epi64(acc[j], hit, _mm512_loadu_si512(entry + 8 * j));
    }
  }
#pragma GCC unroll 32
  for (int j = 0; j < L; ++j) {
    _mm512_storeu_si512(out + 8 * j, acc[j]);
  }
}

typedef void (*AmmFn)(const uint64_t*, const uint64_t*, const uint64_t*, uint64_t, uint32_t, uint64_t*);
typedef void (*SelectFn)(const uint64_t*, uint32_t, uint32_t, uint64_t*);

struct Kernels52 {
  AmmFn amm;
  SelectFn select;
};

template <size_t... I>
constexpr std::array<Kernels52, sizeof...(I)> MakeTable(std::index_sequence<I...>) {
  return {Kernels52{Amm<static_cast<int>(I + 1)>, Select<static_cast<int>(I + 1)>}...};
}

const std::array<Kernels52, kMaxVecs> kKernels = MakeTable(std::make_index_sequence<kMaxVecs>{});

class DigitEngine {
 public:
  explicit DigitEngine(const IfmaContext* c) : c_(c), k_(kKernels[c->vecs - 1]) {}
  uint32_t Size() const { return c_->lanes; }
  void Mul(const uint64_t* a, const uint64_t* b, uint64_t* r) { k_.amm(a, b, c_->m, c_->k0, c_->digits, r); }
  void Sqr(const uint64_t* a, uint64_t* r) { k_.amm(a, a, c_->m, c_->k0, c_->digits, r); }
  void Select(const uint64_t* table, uint32_t entries, uint32_t index, uint64_t* out) {
    k_.select(table, entries, index, out);
  }

 private:
  const IfmaContext* c_;
  Kernels52 k_;
};

size_t ContextBytes(uint32_t lanes) { return sizeof(IfmaContext) + 3 * size_t{lanes} * sizeof(uint64_t); }

}  // namespace

bool IfmaSupported() {
  static const bool supported = Detect();
  return supported;
}

void SetIfmaForTests(bool enabled) { g_enabled.store(enabled); }

bool IfmaUsable(const WQCC_BigNum* m) {
  return IfmaSupported() && g_enabled.load() && (DigitsFor(m) + 7) / 8 <= kMaxVecs;
}

WQCC_Status IfmaCreate(const WQCC_Allocator* ctx, const WQCC_BigNum* m, uint64_t n0, IfmaContext** out) {
  const uint32_t digits = DigitsFor(m);
  const uint32_t vecs = (digits + 7) / 8;
  const uint32_t lanes = 8 * vecs;
  auto* c = static_cast<IfmaContext*>(WQCC_Alloc(ctx, ContextBytes(lanes)));
  if (c == nullptr) {
    return WQCC_MEM;
  }
  auto* d = reinterpret_cast<uint64_t*>(c + 1);
  *c = IfmaContext{digits, vecs, lanes, n0 & kMask52, d, d + lanes, d + 2 * lanes};
  WordsToDigits(m->words, m->length, c->m, lanes);
  WQCC_BigNum* rr = nullptr;
  WQCC_BigNum* one = nullptr;
  WQCC_Status st = PowerOfTwoModNumber(ctx, 104 * digits, m, &rr);
  if (st == WQCC_OK) {
    st = PowerOfTwoModNumber(ctx, 52 * digits, m, &one);
  }
  if (st == WQCC_OK) {
    WordsToDigits(rr->words, rr->length, c->rr, lanes);
    WordsToDigits(one->words, one->length, c->one, lanes);
  }
  WQCC_BnFreeSecret(ctx, rr);
  WQCC_BnFreeSecret(ctx, one);
  if (st != WQCC_OK) {
    IfmaFree(ctx, c);
    return st;
  }
  *out = c;
  return WQCC_OK;
}

void IfmaFree(const WQCC_Allocator* ctx, IfmaContext* ifma) {
  if (ifma == nullptr) {
    return;
  }
  WQCC_WipeAndVerify(ifma, ContextBytes(ifma->lanes));
  WQCC_Free(ctx, ifma);
}

WQCC_Status IfmaExp(const MontContext* mc, const WQCC_BigNum* x, const WQCC_BigNum* e, bool shortPublic,
                    WQCC_BigNum* out) {
  const IfmaContext* c = mc->ifma;
  const uint32_t size = c->lanes;
  const uint32_t width = WindowWidth(32 * e->length);
  const uint32_t entries = shortPublic ? 0 : (1u << width);
  const uint32_t n = mc->limbs;
  // acc, base, sel: one number each; table; limbs of the result and a
  // subtraction: n each.
  Workspace ws(mc->ctx, 3 * size_t{size} + size_t{entries} * size + 2 * size_t{n});
  uint64_t* acc = ws.get();
  if (acc == nullptr) {
    return WQCC_MEM;
  }
  uint64_t* base = acc + size;
  uint64_t* sel = base + size;
  uint64_t* table = sel + size;
  uint64_t* limbs = table + size_t{entries} * size;
  uint64_t* diff = limbs + n;
  DigitEngine eng(c);

  WordsToDigits(x->words, x->length, sel, size);
  eng.Mul(sel, c->rr, base);
  if (shortPublic) {
    WalkPublic(eng, base, e, acc);
  } else {
    WalkFixedWindow(eng, c->one, base, e, width, table, sel, acc);
  }
  memset(sel, 0, size * sizeof(uint64_t));
  sel[0] = 1;
  eng.Mul(acc, sel, acc);  // out of Montgomery form: at most m
  // Subtract m once more when the result equals it, by mask.
  DigitsToLimbs(acc, c->digits, limbs, n);
  uint64_t borrow = 0;
  for (uint32_t j = 0; j < n; ++j) {
    u128 dv = static_cast<u128>(limbs[j]) - mc->m[j] - borrow;
    diff[j] = static_cast<uint64_t>(dv);
    borrow = static_cast<uint64_t>(dv >> 64) & 1;
  }
  const uint64_t keep = 0 - borrow;  // limbs < m: keep them
  for (uint32_t j = 0; j < n; ++j) {
    limbs[j] = (limbs[j] & keep) | (diff[j] & ~keep);
  }
  for (uint32_t j = 0; j < n; ++j) {
    out->words[2 * j] = static_cast<uint32_t>(limbs[j]);
    if (2 * j + 1 < out->capacity) {
      out->words[2 * j + 1] = static_cast<uint32_t>(limbs[j] >> 32);
    }
  }
  out->length = Normalize(out->words, 2 * n < out->capacity ? 2 * n : out->capacity);
  return WQCC_OK;
}

}  // namespace wqbn
