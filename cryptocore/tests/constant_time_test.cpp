// Secret exponents steer no branch and no memory address. Run under
// valgrind (a ctest entry of the build without sanitizers does), the
// exponent's words, the modulus, its constants and the base, and the table
// index are marked undefined, and memcheck counts every decision and every
// address computed from them; a table read by index shows that the count
// does move. The whole private operation by
// the primes is watched the same way with every value of the key marked.
// Without valgrind the same computations are still checked against GMP.
// Valgrind has no AVX-512, so the IFMA engine is not seen here.
#include <gmp.h>
#include <gtest/gtest.h>
#include <valgrind/memcheck.h>

#include <random>
#include <string>
#include <vector>

#include "bignum/montgomery_kernels.h"
#include "bignum/montgomery_mulx.h"
#include "bignum/montgomery_walk.h"
#include "cryptocore/bignum.h"
#include "rsa_test_util.h"

namespace constant_time_test {

namespace {

using Limbs = std::vector<uint64_t>;

constexpr uint32_t kLimbs = 16;  // a prime of an RSA-2048 key

unsigned long Errors() { return VALGRIND_COUNT_ERRORS; }

// One modulus with its Montgomery constants, a base and a secret exponent.
struct WalkSetup {
  Limbs m, one, base;
  uint64_t n0 = 0;
  std::vector<uint32_t> e;

  explicit WalkSetup(uint64_t seed) {
    std::mt19937_64 rng(seed);
    m.resize(kLimbs);
    base.resize(kLimbs);
    for (auto& v : m) v = rng();
    m[0] |= 1;
    m[kLimbs - 1] |= uint64_t{1} << 63;
    for (auto& v : base) v = rng();
    base[kLimbs - 1] >>= 1;  // below m
    e.resize(2 * kLimbs);
    for (auto& w : e) w = static_cast<uint32_t>(rng());
    uint64_t inv = m[0];
    for (int i = 0; i < 5; ++i) inv *= 2 - m[0] * inv;
    n0 = 0 - inv;
    mpz_t r, mm;
    mpz_inits(r, mm, nullptr);
    mpz_import(mm, kLimbs, -1, 8, 0, 0, m.data());
    mpz_set_ui(r, 1);
    mpz_mul_2exp(r, r, 64 * kLimbs);
    mpz_mod(r, r, mm);
    one.assign(kLimbs, 0);
    mpz_export(one.data(), nullptr, -1, 8, 0, 0, r);
    mpz_clears(r, mm, nullptr);
  }

  // The modulus, its constants and the base undefined (or defined again):
  // the kernels must not decide anything on the numbers either.
  void Mark(bool secret) {
    for (Limbs* v : {&m, &one, &base}) {
      if (secret) {
        VALGRIND_MAKE_MEM_UNDEFINED(v->data(), v->size() * sizeof(uint64_t));
      } else {
        VALGRIND_MAKE_MEM_DEFINED(v->data(), v->size() * sizeof(uint64_t));
      }
    }
    if (secret) {
      VALGRIND_MAKE_MEM_UNDEFINED(&n0, sizeof(n0));
    } else {
      VALGRIND_MAKE_MEM_DEFINED(&n0, sizeof(n0));
    }
  }

  // base^e R^(1 - e) mod m: the walk's result on Montgomery forms.
  Limbs Expected() const {
    mpz_t mm, b, ex, rinv, want;
    mpz_inits(mm, b, ex, rinv, want, nullptr);
    mpz_import(mm, kLimbs, -1, 8, 0, 0, m.data());
    mpz_import(b, kLimbs, -1, 8, 0, 0, base.data());
    mpz_import(ex, e.size(), -1, 4, 0, 0, e.data());
    mpz_set_ui(rinv, 1);
    mpz_mul_2exp(rinv, rinv, 64 * kLimbs);
    mpz_invert(rinv, rinv, mm);
    mpz_powm(want, b, ex, mm);
    mpz_sub_ui(ex, ex, 1);
    mpz_powm(rinv, rinv, ex, mm);
    mpz_mul(want, want, rinv);
    mpz_mod(want, want, mm);
    Limbs out(kLimbs, 0);
    mpz_export(out.data(), nullptr, -1, 8, 0, 0, want);
    mpz_clears(mm, b, ex, rinv, want, nullptr);
    return out;
  }
};

// The engine the library builds over its limb kernels.
class KernelEngine {
 public:
  KernelEngine(const WalkSetup& s, const wqbn::Kernels& k) : s_(s), k_(k), t_(3 * kLimbs + 1) {}
  uint32_t Size() const { return kLimbs; }
  void Mul(const uint64_t* a, const uint64_t* b, uint64_t* r) {
    k_.mul(a, b, s_.m.data(), s_.n0, kLimbs, r, t_.data());
  }
  void Sqr(const uint64_t* a, uint64_t* r) { k_.sqr(a, s_.m.data(), s_.n0, kLimbs, r, t_.data()); }
  void Select(const uint64_t* table, uint32_t entries, uint32_t index, uint64_t* out) {
    wqbn::SelectEntry(table, entries, kLimbs, index, out);
  }

 private:
  const WalkSetup& s_;
  const wqbn::Kernels& k_;
  Limbs t_;
};

// Two setups on the MULX pair kernels.
class PairEngine {
 public:
  PairEngine(const WalkSetup& s0, const WalkSetup& s1) : s0_(s0), s1_(s1), t0_(3 * kLimbs + 1), t1_(3 * kLimbs + 1) {}
  uint32_t Size() const { return kLimbs; }
  void Mul2(const uint64_t* a0, const uint64_t* b0, uint64_t* r0, const uint64_t* a1, const uint64_t* b1,
            uint64_t* r1) {
    const wqbn::LimbTask tasks[2] = {{a0, b0, s0_.m.data(), s0_.n0, r0, t0_.data()},
                                     {a1, b1, s1_.m.data(), s1_.n0, r1, t1_.data()}};
    wqbn::MulxMulPair(tasks, kLimbs);
  }
  void Sqr2(const uint64_t* a0, uint64_t* r0, const uint64_t* a1, uint64_t* r1) {
    const wqbn::LimbTask tasks[2] = {{a0, a0, s0_.m.data(), s0_.n0, r0, t0_.data()},
                                     {a1, a1, s1_.m.data(), s1_.n0, r1, t1_.data()}};
    wqbn::MulxSqrPair(tasks, kLimbs);
  }
  void Select(const uint64_t* table, uint32_t entries, uint32_t index, uint64_t* out) {
    wqbn::SelectEntry(table, entries, kLimbs, index, out);
  }

 private:
  const WalkSetup& s0_;
  const WalkSetup& s1_;
  Limbs t0_, t1_;
};

// A number over the setup's exponent words, which the caller poisons.
std::vector<uint32_t> ExponentNumber(const WalkSetup& s) {
  std::vector<uint32_t> n(2 + s.e.size());
  auto* bn = reinterpret_cast<WQCC_BigNum*>(n.data());
  bn->length = static_cast<uint32_t>(s.e.size());
  bn->capacity = bn->length;
  std::copy(s.e.begin(), s.e.end(), bn->words);
  return n;
}

// The kernels of each limb path, taken directly: valgrind runs MULX, ADCX
// and ADOX but does not report them in the CPU's features.
class SecretWalk : public ::testing::TestWithParam<wqbn::MontPath> {
 protected:
  void SetUp() override {
    if (GetParam() == wqbn::MontPath::kMulx && !RUNNING_ON_VALGRIND && wqbn::BestMontPath() < wqbn::MontPath::kMulx) {
      GTEST_SKIP() << "this CPU lacks MULX and ADX";
    }
  }
  const wqbn::Kernels& Kernels() const {
    return GetParam() == wqbn::MontPath::kMulx ? *wqbn::MulxKernelsFor(kLimbs) : wqbn::PortableKernelsFor(kLimbs);
  }
};

TEST_P(SecretWalk, FixedWindowWalk) {
  WalkSetup s(0x5EED0C01);
  std::vector<uint32_t> storage = ExponentNumber(s);
  auto* e = reinterpret_cast<WQCC_BigNum*>(storage.data());
  const uint32_t width = wqbn::WindowWidth(32 * e->length);
  Limbs table((size_t{1} << width) * kLimbs), sel(kLimbs), acc(kLimbs);
  KernelEngine eng(s, Kernels());
  VALGRIND_MAKE_MEM_UNDEFINED(e->words, e->length * sizeof(uint32_t));
  s.Mark(true);
  const unsigned long before = Errors();
  wqbn::WalkFixedWindow(eng, s.one.data(), s.base.data(), e, width, table.data(), sel.data(), acc.data());
  EXPECT_EQ(before, Errors()) << "a branch or an address depends on the exponent or the numbers";
  s.Mark(false);
  VALGRIND_MAKE_MEM_DEFINED(acc.data(), kLimbs * sizeof(uint64_t));
  VALGRIND_MAKE_MEM_DEFINED(e->words, e->length * sizeof(uint32_t));
  EXPECT_EQ(s.Expected(), acc);
}

TEST_P(SecretWalk, PairedWalk) {
  if (GetParam() != wqbn::MontPath::kMulx) {
    GTEST_SKIP() << "the limb pair kernels are the MULX ones";
  }
  WalkSetup s0(0x5EED0C02);
  WalkSetup s1(0x5EED0C03);
  s1.e.resize(s1.e.size() - 3);  // exponents of unequal lengths
  std::vector<uint32_t> st0 = ExponentNumber(s0), st1 = ExponentNumber(s1);
  auto* e0 = reinterpret_cast<WQCC_BigNum*>(st0.data());
  auto* e1 = reinterpret_cast<WQCC_BigNum*>(st1.data());
  const uint32_t width = wqbn::WindowWidth(32 * e0->length);
  const size_t entries = size_t{1} << width;
  Limbs table0(entries * kLimbs), table1(entries * kLimbs), sel0(kLimbs), sel1(kLimbs), acc0(kLimbs), acc1(kLimbs);
  wqbn::PairWalk w{{s0.one.data(), s1.one.data()}, {s0.base.data(), s1.base.data()}, {e0, e1},
                   {table0.data(), table1.data()}, {sel0.data(), sel1.data()}, {acc0.data(), acc1.data()}};
  PairEngine eng(s0, s1);
  VALGRIND_MAKE_MEM_UNDEFINED(e0->words, e0->length * sizeof(uint32_t));
  VALGRIND_MAKE_MEM_UNDEFINED(e1->words, e1->length * sizeof(uint32_t));
  s0.Mark(true);
  s1.Mark(true);
  const unsigned long before = Errors();
  wqbn::WalkFixedWindowPair(eng, w, width);
  EXPECT_EQ(before, Errors()) << "a branch or an address depends on an exponent or the numbers";
  s0.Mark(false);
  s1.Mark(false);
  VALGRIND_MAKE_MEM_DEFINED(acc0.data(), kLimbs * sizeof(uint64_t));
  VALGRIND_MAKE_MEM_DEFINED(acc1.data(), kLimbs * sizeof(uint64_t));
  EXPECT_EQ(s0.Expected(), acc0);
  EXPECT_EQ(s1.Expected(), acc1);
}

std::string PathName(const ::testing::TestParamInfo<wqbn::MontPath>& info) {
  return info.param == wqbn::MontPath::kPortable ? "Portable" : "Mulx";
}

INSTANTIATE_TEST_SUITE_P(Paths, SecretWalk, ::testing::Values(wqbn::MontPath::kPortable, wqbn::MontPath::kMulx),
                         PathName);

// Every index gives its entry, and the index steers nothing; reading the
// entry by index instead is seen (when valgrind watches).
TEST(SecretSelect, EveryEntryWhateverTheIndex) {
  constexpr uint32_t kEntries = 32;
  constexpr uint32_t kSizes[] = {3, 8, 16, 20};
  for (uint32_t size : kSizes) {
    Limbs table(kEntries * size);
    for (size_t i = 0; i < table.size(); ++i) table[i] = 0x9E3779B97F4A7C15ull * (i + 1);
    for (uint32_t index = 0; index < kEntries; ++index) {
      uint32_t secret = index;
      VALGRIND_MAKE_MEM_UNDEFINED(&secret, sizeof(secret));
      Limbs out(size);
      const unsigned long before = Errors();
      wqbn::SelectEntry(table.data(), kEntries, size, secret, out.data());
      EXPECT_EQ(before, Errors()) << size << " limbs, index " << index;
      VALGRIND_MAKE_MEM_DEFINED(out.data(), size * sizeof(uint64_t));
      EXPECT_EQ(Limbs(table.begin() + index * size, table.begin() + (index + 1) * size), out);
    }
  }
  if (RUNNING_ON_VALGRIND) {
    uint32_t secret = 7;
    VALGRIND_MAKE_MEM_UNDEFINED(&secret, sizeof(secret));
    volatile uint64_t sink = 0;
    const unsigned long before = Errors();
    std::vector<uint64_t> table(kEntries, 1);
    sink = table[secret];
    (void)sink;
    EXPECT_LT(before, Errors()) << "memcheck does not see an index read";
  }
}

// Marks every secret of a key's fast path undefined (or defined again):
// the primes, their Montgomery constants, both exponents and the
// coefficient. Lengths stay defined: they are public.
void MarkKey(const WQCC_RsaFast* f, bool secret) {
  auto mark = [secret](const void* at, size_t bytes) {
    if (secret) {
      VALGRIND_MAKE_MEM_UNDEFINED(at, bytes);
    } else {
      VALGRIND_MAKE_MEM_DEFINED(at, bytes);
    }
  };
  for (const wqbn::MontContext* mc : {f->primeP, f->primeQ}) {
    const size_t bytes = mc->limbs * sizeof(uint64_t);
    mark(mc->m, bytes);
    mark(mc->rr, bytes);
    mark(mc->one, bytes);
    mark(&mc->n0, sizeof(mc->n0));
  }
  for (const WQCC_BigNum* v : {f->p, f->q, f->dp, f->dq}) {
    mark(v->words, v->length * sizeof(uint32_t));
  }
  mark(f->qinv, f->primeP->limbs * sizeof(uint64_t));
}

// The private operation by the primes, reductions of x and recombination
// included: p below q (so m2 may exceed p) and above it, and primes of a
// limb count the fixed-size kernels do not serve.
TEST(SecretCrt, NoDecisionOrAddressFromTheKey) {
  const struct {
    unsigned bits;  // of each prime
    bool pAboveQ;
  } kKeys[] = {{1024, false}, {1032, true}};
  unsigned long seed = 0x5EED0C10;
  for (const auto& k : kKeys) {
    SCOPED_TRACE(std::to_string(k.bits) + "-bit primes, p " + (k.pAboveQ ? "above" : "below") + " q");
    rsatest::Components c = rsatest::GmpComponents(k.bits, k.bits, seed++, k.pAboveQ);
    rsatest::Key key = rsatest::Import(WQCC_RSA_IMPORT_PRIVATE, rsatest::PrivateBlob(c));
    ASSERT_NE(nullptr, key);
    ASSERT_NE(nullptr, key->fast->p);
    const WQCC_RsaFast* f = key->fast;
    // x = y^e mod n for a random y, so the result is y.
    mpz_t n, e, y, x, got;
    mpz_inits(n, e, y, x, got, nullptr);
    mpz_import(n, c.n.size(), 1, 1, 0, 0, c.n.data());
    mpz_import(e, c.e.size(), 1, 1, 0, 0, c.e.data());
    gmp_randstate_t rng;
    gmp_randinit_default(rng);
    gmp_randseed_ui(rng, seed);
    mpz_urandomm(y, rng, n);
    gmp_randclear(rng);
    mpz_powm(x, y, e, n);
    Limbs xl(f->modulus->limbs), yl(f->primeP->limbs + f->primeQ->limbs);
    mpz_export(xl.data(), nullptr, -1, 8, 0, 0, x);

    MarkKey(f, true);
    const unsigned long before = Errors();
    EXPECT_EQ(WQCC_OK, wqrsa::CrtExp(key.get(), xl.data(), yl.data()));
    EXPECT_EQ(before, Errors()) << "a branch or an address depends on the key";
    MarkKey(f, false);
    VALGRIND_MAKE_MEM_DEFINED(yl.data(), yl.size() * sizeof(uint64_t));
    mpz_import(got, yl.size(), -1, 8, 0, 0, yl.data());
    EXPECT_EQ(0, mpz_cmp(got, y));
    mpz_clears(n, e, y, x, got, nullptr);
  }
}

}  // namespace

}  // namespace constant_time_test
