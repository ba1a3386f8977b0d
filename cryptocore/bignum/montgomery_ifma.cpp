// Montgomery exponentiation on AVX-512 IFMA.
//
// Numbers are n digits of 52 bits, one per 64-bit lane, padded with zero
// lanes to whole 512-bit registers; R = 2^(52n) with 4m < R, so products of
// values below 2m stay below 2m (almost-Montgomery reduction) and only the
// final result is reduced fully.
//
// The product scans b digit by digit. The vector accumulators take every
// partial product, never their carries; the lowest digit, which decides
// each reduction factor y, is tracked in scalar registers one digit ahead
// (from a lane read before the step's updates). The chain from one y to the
// next still runs through the vector unit; two independent products in one
// loop (the halves of a CRT operation) fill each other's waits.
#include "bignum/montgomery_ifma.h"

#include <cpuid.h>
#include <immintrin.h>

#include <array>
#include <cstring>
#include <utility>

#include "bignum/bignum_internal.h"
#include "bignum/montgomery_kernels.h"
#include "bignum/montgomery_walk.h"

#define WQ_IFMA_TARGET __attribute__((target("avx512f,avx512ifma,bmi2")))

// GCC's AVX-512 headers start some intrinsics from deliberately undefined
// registers, which its own -Wmaybe-uninitialized then reports.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wuninitialized"
#endif

// The kernels' loops are unrolled for speed; the order of their steps, so
// every result, does not depend on it. The sanitizer build leaves them
// rolled: clang's optimiser then takes seconds for this file instead of
// more than a minute, which the build of every change waited for.
#define WQ_PRAGMA(text) _Pragma(#text)
#define WQ_UNROLL(n) WQ_PRAGMA(GCC unroll n)
#if defined(__SANITIZE_ADDRESS__)
#undef WQ_UNROLL
#define WQ_UNROLL(n)
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#undef WQ_UNROLL
#define WQ_UNROLL(n)
#endif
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

// 52-bit digits of n 64-bit limbs into `lanes` digits (zero above).
void LimbsToDigits(const uint64_t* limbs, uint32_t n, uint64_t* d, uint32_t lanes) {
  for (uint32_t k = 0; k < lanes; ++k) {
    uint32_t bit = 52 * k;
    uint32_t limb = bit / 64;
    uint32_t shift = bit % 64;
    uint64_t v = limb < n ? limbs[limb] >> shift : 0;
    if (shift > 12 && limb + 1 < n) {
      v |= limbs[limb + 1] << (64 - shift);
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

// One product of a joint kernel call: r = a * b / R mod m.
struct AmmTask {
  const uint64_t* a;
  const uint64_t* b;
  const uint64_t* m;
  uint64_t k0;
  uint64_t* r;
};

// x = the digits of the value x holds, carried: every lane below 2^52.
// Lanes hold up to 64 bits; one vector pass leaves carries of at most one,
// whose ripple through lanes of all ones is resolved by an addition of the
// lane masks, so no step depends on the value.
template <int L>
WQ_IFMA_TARGET inline void Normalise(__m512i* x) {
  const __m512i mask = _mm512_set1_epi64(static_cast<long long>(kMask52));
  const __m512i zero = _mm512_setzero_si512();
  const __m512i one = _mm512_set1_epi64(1);
  __m512i c[L];
  WQ_UNROLL(32)
  for (int j = 0; j < L; ++j) {
    c[j] = _mm512_srli_epi64(x[j], 52);
    x[j] = _mm512_and_si512(x[j], mask);
  }
  x[0] = _mm512_add_epi64(x[0], _mm512_alignr_epi64(c[0], zero, 7));
  WQ_UNROLL(32)
  for (int j = 1; j < L; ++j) {
    x[j] = _mm512_add_epi64(x[j], _mm512_alignr_epi64(c[j], c[j - 1], 7));
  }
  constexpr int kWords = (L + 7) / 8;
  uint64_t gen[kWords] = {};
  uint64_t prop[kWords] = {};
  WQ_UNROLL(32)
  for (int j = 0; j < L; ++j) {
    gen[j / 8] |= uint64_t{_mm512_cmpgt_epu64_mask(x[j], mask)} << (8 * (j % 8));
    prop[j / 8] |= uint64_t{_mm512_cmpeq_epu64_mask(x[j], mask)} << (8 * (j % 8));
  }
  // Lanes that take a carry: the generated ones moved up a lane, run on
  // through the lanes that are all ones.
  uint64_t inc[kWords];
  uint64_t genIn = 0;
  unsigned char carry = 0;
  WQ_UNROLL(32)
  for (int w = 0; w < kWords; ++w) {
    const uint64_t shifted = (gen[w] << 1) | genIn;
    genIn = gen[w] >> 63;
    unsigned long long sum = 0;
    carry = _addcarry_u64(carry, shifted, prop[w], &sum);
    inc[w] = sum ^ prop[w];
  }
  WQ_UNROLL(32)
  for (int j = 0; j < L; ++j) {
    const __mmask8 k = static_cast<__mmask8>(inc[j / 8] >> (8 * (j % 8)));
    x[j] = _mm512_and_si512(_mm512_mask_add_epi64(x[j], k, x[j], one), mask);
  }
}

// K products r = a * b / R mod m in one loop, each below 2m for a and b
// below 2m (r may be a or b). The products are independent, so each one's
// chain of latencies fills the other's gaps. All take n digits.
template <int L, int K>
WQ_IFMA_TARGET void AmmK(const AmmTask* task, uint32_t n) {
  __m512i A[K][L];
  __m512i M[K][L];
  __m512i x[K][L];
  uint64_t a0[K], a1[K], m0[K], m1[K], k0[K];
  uint64_t d[K];  // digit i, complete
  WQ_UNROLL(4)
  for (int k = 0; k < K; ++k) {
    const AmmTask& t = task[k];
    WQ_UNROLL(32)
    for (int j = 0; j < L; ++j) {
      A[k][j] = _mm512_loadu_si512(t.a + 8 * j);
      M[k][j] = _mm512_loadu_si512(t.m + 8 * j);
      x[k][j] = _mm512_setzero_si512();
    }
    a0[k] = t.a[0], a1[k] = t.a[1];
    m0[k] = t.m[0], m1[k] = t.m[1];
    k0[k] = t.k0;
    d[k] = 0;
  }
  const __m512i zero = _mm512_setzero_si512();
  for (uint32_t i = 0; i < n; ++i) {
    WQ_UNROLL(4)
    for (int k = 0; k < K; ++k) {
      // Digit i + 1 from the steps before i, read before this step's updates.
      const uint64_t v1 = static_cast<uint64_t>(_mm_extract_epi64(_mm512_castsi512_si128(x[k][0]), 1));
      const uint64_t bi = task[k].b[i];
      const u128 pa0 = static_cast<u128>(bi) * a0[k];
      const uint64_t la1 = (bi * a1[k]) & kMask52;
      const uint64_t t = d[k] + Lo52(pa0);
      const uint64_t y = (t * k0[k]) & kMask52;
      const u128 pm0 = static_cast<u128>(y) * m0[k];
      const uint64_t lm1 = (y * m1[k]) & kMask52;
      // t + lo52(y m0) is a multiple of 2^52: its carry is t's top part,
      // plus one unless t's low digit is already zero. No wait for the
      // product.
      const uint64_t carry = (t >> 52) + ((t & kMask52) != 0 ? 1 : 0);
      d[k] = (v1 + la1 + Hi52(pa0) + carry) + (lm1 + Hi52(pm0));

      const __m512i bv = _mm512_set1_epi64(static_cast<long long>(bi));
      const __m512i yv = _mm512_set1_epi64(static_cast<long long>(y));
      WQ_UNROLL(32)
      for (int j = 0; j < L; ++j) {
        x[k][j] = _mm512_madd52lo_epu64(_mm512_madd52lo_epu64(x[k][j], A[k][j], bv), M[k][j], yv);
      }
      // Drop digit i (its carry went to the scalar side): one lane down.
      WQ_UNROLL(32)
      for (int j = 0; j < L - 1; ++j) {
        x[k][j] = _mm512_alignr_epi64(x[k][j + 1], x[k][j], 1);
      }
      x[k][L - 1] = _mm512_alignr_epi64(zero, x[k][L - 1], 1);
      WQ_UNROLL(32)
      for (int j = 0; j < L; ++j) {
        x[k][j] = _mm512_madd52hi_epu64(_mm512_madd52hi_epu64(x[k][j], A[k][j], bv), M[k][j], yv);
      }
    }
  }
  WQ_UNROLL(4)
  for (int k = 0; k < K; ++k) {
    // The vectors' lowest lane lacks the carries the scalar side took.
    x[k][0] = _mm512_mask_set1_epi64(x[k][0], 1, static_cast<long long>(d[k]));
    Normalise<L>(x[k]);
    WQ_UNROLL(32)
    for (int j = 0; j < L; ++j) {
      _mm512_storeu_si512(task[k].r + 8 * j, x[k][j]);
    }
  }
}

template <int L>
WQ_IFMA_TARGET void Amm(const uint64_t* a, const uint64_t* b, const uint64_t* m, uint64_t k0, uint32_t n,
                        uint64_t* r) {
  const AmmTask task{a, b, m, k0, r};
  AmmK<L, 1>(&task, n);
}

template <int L>
WQ_IFMA_TARGET void Amm2(const AmmTask* tasks, uint32_t n) {
  AmmK<L, 2>(tasks, n);
}

// out = table[index]; every entry is loaded and blended under a mask, so
// the memory touched does not depend on the index.
template <int L>
WQ_IFMA_TARGET void Select(const uint64_t* table, uint32_t entries, uint32_t index, uint64_t* out) {
  __m512i acc[L];
  WQ_UNROLL(32)
  for (int j = 0; j < L; ++j) {
    acc[j] = _mm512_setzero_si512();
  }
  const __m512i wanted = _mm512_set1_epi64(index);
  for (uint32_t k = 0; k < entries; ++k) {
    const __mmask8 hit = _mm512_cmpeq_epi64_mask(_mm512_set1_epi64(k), wanted);
    const uint64_t* entry = table + size_t{k} * 8 * L;
    WQ_UNROLL(32)
    for (int j = 0; j < L; ++j) {
      acc[j] = _mm512_mask_mov_epi64(acc[j], hit, _mm512_loadu_si512(entry + 8 * j));
    }
  }
  WQ_UNROLL(32)
  for (int j = 0; j < L; ++j) {
    _mm512_storeu_si512(out + 8 * j, acc[j]);
  }
}

typedef void (*AmmFn)(const uint64_t*, const uint64_t*, const uint64_t*, uint64_t, uint32_t, uint64_t*);
typedef void (*Amm2Fn)(const AmmTask*, uint32_t);
typedef void (*SelectFn)(const uint64_t*, uint32_t, uint32_t, uint64_t*);
typedef void (*CarryFn)(uint64_t*);

template <int L>
WQ_IFMA_TARGET void CarryLanes(uint64_t* lanes) {
  __m512i x[L];
  WQ_UNROLL(32)
  for (int j = 0; j < L; ++j) {
    x[j] = _mm512_loadu_si512(lanes + 8 * j);
  }
  Normalise<L>(x);
  WQ_UNROLL(32)
  for (int j = 0; j < L; ++j) {
    _mm512_storeu_si512(lanes + 8 * j, x[j]);
  }
}

struct Kernels52 {
  AmmFn amm;
  Amm2Fn amm2;
  SelectFn select;
  CarryFn carry;
};

template <size_t... I>
constexpr std::array<Kernels52, sizeof...(I)> MakeTable(std::index_sequence<I...>) {
  return {Kernels52{Amm<static_cast<int>(I + 1)>, Amm2<static_cast<int>(I + 1)>, Select<static_cast<int>(I + 1)>,
                    CarryLanes<static_cast<int>(I + 1)>}...};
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

// Two moduli of the same digit count, every product of one made in the
// same loop as the matching product of the other.
class DigitPairEngine {
 public:
  DigitPairEngine(const IfmaContext* c0, const IfmaContext* c1) : c0_(c0), c1_(c1), k_(kKernels[c0->vecs - 1]) {}
  uint32_t Size() const { return c0_->lanes; }
  void Mul2(const uint64_t* a0, const uint64_t* b0, uint64_t* r0, const uint64_t* a1, const uint64_t* b1,
            uint64_t* r1) {
    const AmmTask tasks[2] = {{a0, b0, c0_->m, c0_->k0, r0}, {a1, b1, c1_->m, c1_->k0, r1}};
    k_.amm2(tasks, c0_->digits);
  }
  void Sqr2(const uint64_t* a0, uint64_t* r0, const uint64_t* a1, uint64_t* r1) { Mul2(a0, a0, r0, a1, a1, r1); }
  void Select(const uint64_t* table, uint32_t entries, uint32_t index, uint64_t* out) {
    k_.select(table, entries, index, out);
  }

 private:
  const IfmaContext* c0_;
  const IfmaContext* c1_;
  Kernels52 k_;
};

// base = x R mod m (below 2m), x's digits in sel.
void ToMontgomery(DigitEngine& eng, const IfmaContext* c, const uint64_t* sel, uint64_t* base) {
  eng.Mul(sel, c->rr, base);
}

// limbs = acc / R mod m, fully reduced; sel is work space of one number,
// limbs and diff of mc->limbs each.
void FromMontgomery(DigitEngine& eng, const MontContext* mc, uint64_t* acc, uint64_t* sel, uint64_t* limbs,
                    uint64_t* diff) {
  const IfmaContext* c = mc->ifma;
  const uint32_t n = mc->limbs;
  memset(sel, 0, c->lanes * sizeof(uint64_t));
  sel[0] = 1;
  eng.Mul(acc, sel, acc);  // at most m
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
}

// x^e mod m; load writes x's digits into the number it is given, emit
// receives the result's limbs.
template <class Load, class Emit>
WQCC_Status ExpDigits(const MontContext* mc, Load load, const WQCC_BigNum* e, bool shortPublic, Emit emit) {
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
  load(sel);
  ToMontgomery(eng, c, sel, base);
  if (shortPublic) {
    WalkPublic(eng, base, e, acc);
  } else {
    WalkFixedWindow(eng, c->one, base, e, width, table, sel, acc);
  }
  FromMontgomery(eng, mc, acc, sel, limbs, diff);
  emit(limbs);
  return WQCC_OK;
}

size_t ContextBytes(uint32_t lanes) { return sizeof(IfmaContext) + 3 * size_t{lanes} * sizeof(uint64_t); }

}  // namespace

bool IfmaSupported() {
  static const bool supported = Detect();
  return supported;
}

void IfmaCarryForTesting(uint64_t* lanes, uint32_t vecs) {
  if (IfmaSupported() && vecs >= 1 && vecs <= kMaxVecs) {
    kKernels[vecs - 1].carry(lanes);
  }
}

bool IfmaUsable(const WQCC_BigNum* m) {
  return CurrentMontPath() == MontPath::kIfma && (DigitsFor(m) + 7) / 8 <= kMaxVecs;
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
  return ExpDigits(
      mc, [&](uint64_t* sel) { WordsToDigits(x->words, x->length, sel, c->lanes); }, e, shortPublic,
      [&](const uint64_t* limbs) { LimbsToNumber(limbs, mc->limbs, out); });
}

WQCC_Status IfmaExpSecretLimbs(const MontContext* mc, const uint64_t* x, const WQCC_BigNum* e, uint64_t* out) {
  const IfmaContext* c = mc->ifma;
  return ExpDigits(
      mc, [&](uint64_t* sel) { LimbsToDigits(x, mc->limbs, sel, c->lanes); }, e, false,
      [&](const uint64_t* limbs) { memcpy(out, limbs, mc->limbs * sizeof(uint64_t)); });
}

bool IfmaPairable(const MontContext* mc0, const MontContext* mc1) {
  return mc0->ifma != nullptr && mc1->ifma != nullptr && mc0->ifma->digits == mc1->ifma->digits;
}

WQCC_Status IfmaExpSecretPair(const MontContext* const mc[2], const uint64_t* const x[2],
                              const WQCC_BigNum* const e[2], uint64_t* const out[2]) {
  const uint32_t size = mc[0]->ifma->lanes;
  const uint32_t longer = e[0]->length > e[1]->length ? e[0]->length : e[1]->length;
  const uint32_t width = WindowWidth(32 * longer);
  const uint32_t entries = 1u << width;
  const uint32_t n = mc[0]->limbs > mc[1]->limbs ? mc[0]->limbs : mc[1]->limbs;
  // Per half: acc, base, sel and the table; a subtraction once.
  const size_t half = (3 + size_t{entries}) * size;
  Workspace ws(mc[0]->ctx, 2 * half + size_t{n});
  if (ws.get() == nullptr) {
    return WQCC_MEM;
  }
  PairWalk w;
  for (int k = 0; k < 2; ++k) {
    uint64_t* at = ws.get() + k * half;
    w.acc[k] = at;
    w.base[k] = at + size;
    w.sel[k] = at + 2 * size;
    w.table[k] = at + 3 * size;
    w.one[k] = mc[k]->ifma->one;
    w.e[k] = e[k];
    DigitEngine eng(mc[k]->ifma);
    LimbsToDigits(x[k], mc[k]->limbs, w.sel[k], size);
    ToMontgomery(eng, mc[k]->ifma, w.sel[k], at + size);
  }
  DigitPairEngine pair(mc[0]->ifma, mc[1]->ifma);
  WalkFixedWindowPair(pair, w, width);
  uint64_t* diff = ws.get() + 2 * half;
  for (int k = 0; k < 2; ++k) {
    DigitEngine eng(mc[k]->ifma);
    FromMontgomery(eng, mc[k], w.acc[k], w.sel[k], out[k], diff);
  }
  return WQCC_OK;
}

}  // namespace wqbn
