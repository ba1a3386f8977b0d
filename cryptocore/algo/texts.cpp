// Texts of status words, algorithm ids, key types and mechanisms for logs.
#include <cstdio>
#include <string>
#include <unordered_map>

#include "cryptocore/wqcc.h"

namespace {

constexpr const char* kStatusTexts[] = {"OK",  "OVER", "MEM",    "DIV0",         "NODIV",
                                        "ARG", "DATA", "KEYLEN", "SELFTEST_FAIL"};

// Index = algorithm id; null where the id has no text.
constexpr const char* kAlgorithmTexts[] = {
    nullptr,  "MD5",   "SHA1",   "AES",     "DES",     "RC2",     "RC4",     "RSA",  "SYMEXT",
    "SHA256", nullptr, "SHA512", "SYMINT1", "SYMINT2", "SYMINT3", "SYMINT4", "SEED", "ARIA",
    "MKV128", "DH",    nullptr,  nullptr,   nullptr,   nullptr,   nullptr,
};

struct KeyTypeText {
  uint32_t type;
  const char* text;
};

constexpr KeyTypeText kKeyTypeTexts[] = {
    {0x10000000, "PWD"},
    {0x20000000, "SYM"},
    {0x20000003, "AES"},
    {0x20000004, "DES"},
    {0x20000005, "RC2"},
    {0x20000006, "RC4"},
    {0x20000008, "SYMEXT"},
    {0x2000000C, "SYMINT1"},
    {0x2000000D, "SYMINT2"},
    {0x2000000E, "SYMINT3"},
    {0x2000000F, "SYMINT4"},
    {0x20000010, "SEED"},
    {0x20000011, "ARIA"},
    {0x20000012, "MKV128"},
    {0x2400000A, "HMAC"},
    {0x28000003, "AES_DOUBLE"},
    {0x28000008, "SYMEXT_DOUBLE"},
    {0x2800000C, "SYMINT1_DOUBLE"},
    {0x2800000D, "SYMINT2_DOUBLE"},
    {0x2800000E, "SYMINT3_DOUBLE"},
    {0x2800000F, "SYMINT4_DOUBLE"},
    {0x28000010, "SEED_DOUBLE"},
    {0x28000011, "ARIA_DOUBLE"},
    {0x28000012, "MKV128_DOUBLE"},
    {0x40000000, "ASYM"},
    {0x41000007, "RSA_PUB"},
    {0x41000013, "DH_PUB"},
    {0x42000007, "RSA_PRIV"},
    {0x42000013, "DH_PRIV"},
};

// Which algorithms have a text with each variant.
constexpr uint32_t kHashes[] = {WQCC_ALG_MD5, WQCC_ALG_SHA1, WQCC_ALG_SHA256, WQCC_ALG_SHA512};
constexpr uint32_t kShas[] = {WQCC_ALG_SHA1, WQCC_ALG_SHA256, WQCC_ALG_SHA512};
constexpr uint32_t kRsa[] = {WQCC_ALG_RSA};
constexpr uint32_t kRc4[] = {WQCC_ALG_RC4};
constexpr uint32_t kBlock16[] = {WQCC_ALG_AES,     WQCC_ALG_SYMEXT,  WQCC_ALG_SYMINT1, WQCC_ALG_SYMINT2,
                                 WQCC_ALG_SYMINT3, WQCC_ALG_SYMINT4, WQCC_ALG_SEED,    WQCC_ALG_ARIA};
constexpr uint32_t kBlockAll[] = {WQCC_ALG_AES,     WQCC_ALG_DES,     WQCC_ALG_RC2,     WQCC_ALG_SYMEXT,
                                  WQCC_ALG_SYMINT1, WQCC_ALG_SYMINT2, WQCC_ALG_SYMINT3, WQCC_ALG_SYMINT4,
                                  WQCC_ALG_SEED,    WQCC_ALG_ARIA};
constexpr uint32_t kBare[] = {WQCC_ALG_MD5,  WQCC_ALG_SHA1,   WQCC_ALG_AES,    WQCC_ALG_DES,    WQCC_ALG_RC2,
                              WQCC_ALG_RC4,  WQCC_ALG_RSA,    WQCC_ALG_SHA256, WQCC_ALG_SHA512, WQCC_ALG_SEED,
                              WQCC_ALG_ARIA, WQCC_ALG_MKV128, WQCC_ALG_DH};

struct VariantText {
  uint32_t variant;
  const char* suffix;
  const uint32_t* algorithms;
  size_t count;
};

#define ALGS(a) a, sizeof(a) / sizeof(a[0])
constexpr VariantText kVariantTexts[] = {
    {0x0, "", ALGS(kBare)},
    {0x1, "|PBA", ALGS(kHashes)},
    {0x1, "|PKCS1V15", ALGS(kRsa)},
    {0x2, "|PBE", ALGS(kHashes)},
    {0x2, "|PKCS1V2|SHA1", ALGS(kRsa)},
    {0x3, "|PBKDF2", ALGS(kShas)},
    {0x3, "|KWP", ALGS(kBlock16)},
    {0x3, "|PKCS1V2|SHA512", ALGS(kRsa)},
    {0x4, "|ECB", ALGS(kBlockAll)},
    {0x4, "|PKCS1V2|SHA256", ALGS(kRsa)},
    {0x5, "|PKCS1V2|PSS", ALGS(kRsa)},
    {0x6, "|PKCS1V2|PSS(NoSalt)", ALGS(kRsa)},
    {0x7, "|GCM", ALGS(kBlock16)},
    {0x8, "|CBC", ALGS(kBlockAll)},
    {0x18, "|CBC|PAD", ALGS(kBlockAll)},
    {0x20, "|STREAM", ALGS(kRc4)},
    {0x28, "|CBC|STREAM", ALGS(kBlockAll)},
    {0x40, "|HMAC", ALGS(kShas)},
    {0x40, "|XTS", ALGS(kBlock16)},
    {0x41, "|PBA|HMAC", ALGS(kHashes)},
    {0x88, "|CBC|CTS", ALGS(kBlock16)},
    {0x100, "|XTS_WRAP", ALGS(kBlock16)},
};
#undef ALGS

const std::unordered_map<uint32_t, std::string>& MechanismTexts() {
  static const auto* table = [] {
    auto* m = new std::unordered_map<uint32_t, std::string>();
    for (const auto& v : kVariantTexts) {
      for (size_t i = 0; i < v.count; ++i) {
        m->emplace(WQCC_Mechanism(v.variant, v.algorithms[i]),
                   std::string(kAlgorithmTexts[v.algorithms[i]]) + v.suffix);
      }
    }
    return m;
  }();
  return *table;
}

}  // namespace

const char* WQCC_StatusText(WQCC_Status status) {
  if (status < sizeof(kStatusTexts) / sizeof(kStatusTexts[0])) {
    return kStatusTexts[status];
  }
  thread_local char text[40];
  snprintf(text, sizeof(text), "UNKNOWN WQ RET (%d)", static_cast<int>(status));
  return text;
}

const char* WQCC_AlgorithmText(uint32_t id) {
  if (id < sizeof(kAlgorithmTexts) / sizeof(kAlgorithmTexts[0]) && kAlgorithmTexts[id] != nullptr) {
    return kAlgorithmTexts[id];
  }
  thread_local char text[40];
  snprintf(text, sizeof(text), "UNKNOWN WQ ALGO (%d)", static_cast<int>(id));
  return text;
}

const char* WQCC_KeyTypeText(uint32_t type) {
  for (const auto& k : kKeyTypeTexts) {
    if (k.type == type) {
      return k.text;
    }
  }
  thread_local char text[40];
  snprintf(text, sizeof(text), "UNKNOWN key type (0x%X)", type);
  return text;
}

const char* WQCC_MechanismText(uint32_t mechanism) {
  const auto& table = MechanismTexts();
  auto it = table.find(mechanism);
  if (it != table.end()) {
    return it->second.c_str();
  }
  thread_local char text[40];
  snprintf(text, sizeof(text), "UNKNOWN mechanism (0x%X)", mechanism);
  return text;
}

uint32_t WQCC_MechAlgorithm(uint32_t mechanism) { return mechanism & 0xFFFFu; }
