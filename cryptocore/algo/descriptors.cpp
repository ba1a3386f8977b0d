// The descriptor tables: every algorithm of the core is found here by its
// id. Ciphers and asymmetric algorithms add one row each to their table.
#include <atomic>
#include "algo/registry.h"
#include "cryptocore/cipher.h"
#include "cryptocore/dh.h"
#include "cryptocore/kdf.h"
#include "cryptocore/rsa.h"
#include "cryptocore/wqcc.h"
#include "hash/hash_internal.h"
#include "kdf/kdf_internal.h"

namespace wqcc {
namespace {

struct HashRow {
  uint32_t id;
  const WQCC_HashDesc* desc;
};

constexpr HashRow kHashRows[] = {
    {WQCC_ALG_MD5, &kMd5Desc},
    {WQCC_ALG_SHA1, &kSha1Desc},
    {WQCC_ALG_SHA256, &kSha256Desc},
    {WQCC_ALG_SHA512, &kSha512Desc},
};

// Block and stream ciphers other than AES (read through its slot below)
// and the extension cipher (registration slot). The key descriptor of a
// cipher is the one its cipher descriptor names.
struct CipherRow {
  uint32_t id;
  const WQCC_CipherDesc* desc;
};

constexpr CipherRow kCipherRows[] = {
    {WQCC_ALG_DES, &WQCC_DesCipherDescriptor},
    {WQCC_ALG_RC2, &WQCC_Rc2CipherDescriptor},
    {WQCC_ALG_RC4, &WQCC_Rc4CipherDescriptor},
    {WQCC_ALG_SEED, &WQCC_SeedCipherDescriptor},
    {WQCC_ALG_ARIA, &WQCC_AriaCipherDescriptor},
    {WQCC_ALG_MKV128, &WQCC_Mkv128CipherDescriptor},
    {0, nullptr},  // end of the table
};

struct AsymRow {
  uint32_t id;
  const WQCC_AsymCipherDesc* cipher;  // or none
  const WQCC_AsymKeyDesc* key;
};

constexpr AsymRow kAsymRows[] = {
    {WQCC_ALG_RSA, &WQCC_RsaCipherDescriptor, &WQCC_RsaKeyDescriptor},
    {WQCC_ALG_DH, nullptr, &WQCC_DhKeyDescriptor},
    {0, nullptr, nullptr},  // end of the table
};

struct AgreementRow {
  uint32_t id;
  const WQCC_AgreementDesc* desc;
  const WQCC_AgreementDesc* alt;
};

constexpr AgreementRow kAgreementRows[] = {
    {WQCC_ALG_DH, &WQCC_DhAgreementDescriptor, &WQCC_DhAgreementDescriptorAlt},
    {0, nullptr, nullptr},  // end of the table
};

struct KdfRow {
  uint32_t id;
  const WQCC_KdfDesc* desc;
};

constexpr KdfRow kKdfRows[] = {
    {WQCC_ALG_PBKDF2, &kPbkdf2Desc},
    {WQCC_ALG_PKCS12KDF, &kPkcs12KdfDesc},
    {WQCC_ALG_HKDF, &kHkdfDesc},
    {WQCC_ALG_COPYKDF, &kCopyKdfDesc},
};

// The built-in software AES; nothing in the system replaces it.
const WQCC_CipherDesc* const kBuiltinAesCipher = &WQCC_AesCipherDescriptor;
const WQCC_CipherDesc* g_aesCipher = kBuiltinAesCipher;
const WQCC_KeyDesc* g_aesKey = kBuiltinAesCipher->keyDesc;

// Registration slots, written while the core is started or released.
// Read from any thread, so they are atomics.
std::atomic<const WQCC_CipherDesc*> g_externalCipher{nullptr};
std::atomic<const WQCC_GeneratorDesc*> g_externalGenerator{nullptr};
std::atomic<unsigned char> g_aesRequirement{0};

bool AesRefused() { return g_aesRequirement != 0 && g_aesCipher == kBuiltinAesCipher; }

const WQCC_CipherDesc* FindCipher(uint32_t id) {
  for (const auto& row : kCipherRows) {
    if (row.desc != nullptr && row.id == id) {
      return row.desc;
    }
  }
  return nullptr;
}

}  // namespace

void ClearAesRequirementForTests() { g_aesRequirement = 0; }

}  // namespace wqcc

using namespace wqcc;

const WQCC_HashDesc* WQCC_GetHashDescriptor(uint32_t id) {
  for (const auto& row : kHashRows) {
    if (row.id == id) {
      return row.desc;
    }
  }
  return nullptr;
}

HRESULT WQCC_GetCipherDescriptor(uint32_t id, const WQCC_CipherDesc** desc) {
  WQRTC_CHECK(desc != nullptr);
  if (desc == nullptr) {
    return E_INVALIDARG;
  }
  const WQCC_CipherDesc* found = nullptr;
  if (id == WQCC_ALG_AES) {
    if (AesRefused()) {
      return E_WQ_CRYPTO_NO_AESNI_INSTRUCTIONS_SET;
    }
    found = g_aesCipher;
  } else if (id == WQCC_ALG_SYMEXT) {
    found = g_externalCipher;
  } else {
    found = FindCipher(id);
  }
  if (found == nullptr) {
    return E_WQ_CRYPTO_MECH_INVALID;
  }
  *desc = found;
  return S_OK;
}

HRESULT WQCC_GetKeyDescriptor(uint32_t id, const WQCC_KeyDesc** desc) {
  WQRTC_CHECK(desc != nullptr);
  if (desc == nullptr) {
    return E_INVALIDARG;
  }
  const WQCC_KeyDesc* found = nullptr;
  if (id == WQCC_ALG_AES) {
    if (AesRefused()) {
      return E_WQ_CRYPTO_NO_AESNI_INSTRUCTIONS_SET;
    }
    found = g_aesKey;
  } else if (id == WQCC_ALG_SYMEXT) {
    const WQCC_CipherDesc* external = g_externalCipher.load();
    found = external != nullptr ? external->keyDesc : nullptr;
  } else if (id == WQCC_ALG_HMAC) {
    found = &kMacKeyDesc;
  } else if (const WQCC_CipherDesc* cipher = FindCipher(id); cipher != nullptr) {
    found = cipher->keyDesc;
  }
  if (found == nullptr) {
    return E_WQ_CRYPTO_MECH_INVALID;
  }
  *desc = found;
  return S_OK;
}

const WQCC_AsymCipherDesc* WQCC_GetAsymCipherDescriptor(uint32_t id) {
  for (const auto& row : kAsymRows) {
    if (row.key != nullptr && row.id == id) {
      return row.cipher;
    }
  }
  return nullptr;
}

const WQCC_AsymKeyDesc* WQCC_GetAsymKeyDescriptor(uint32_t id) {
  for (const auto& row : kAsymRows) {
    if (row.key != nullptr && row.id == id) {
      return row.key;
    }
  }
  return nullptr;
}

const WQCC_AgreementDesc* WQCC_GetAgreementDescriptor(uint32_t id) {
  for (const auto& row : kAgreementRows) {
    if (row.desc != nullptr && row.id == id) {
      return row.desc;
    }
  }
  return nullptr;
}

const WQCC_AgreementDesc* WQCC_GetAgreementDescriptorAlt(uint32_t id) {
  for (const auto& row : kAgreementRows) {
    if (row.alt != nullptr && row.id == id) {
      return row.alt;
    }
  }
  return nullptr;
}

const WQCC_MacDesc* WQCC_GetMacDescriptor(uint32_t id) { return id == WQCC_ALG_MAC ? &kHmacDesc : nullptr; }

const WQCC_KdfDesc* WQCC_GetKdfDescriptor(uint32_t id) {
  for (const auto& row : kKdfRows) {
    if (row.id == id) {
      return row.desc;
    }
  }
  return nullptr;
}

WQCC_Status WQCC_SetExternalCipher(uint32_t id, const WQCC_CipherDesc* desc) {
  if (id != WQCC_ALG_SYMEXT) {
    return WQCC_ARG;
  }
  g_externalCipher = desc;
  return WQCC_OK;
}

void WQCC_SetExternalGenerator(const WQCC_GeneratorDesc* desc) { g_externalGenerator = desc; }

const WQCC_GeneratorDesc* WQCC_GetExternalGenerator() { return g_externalGenerator; }

// There is no hardware AES implementation in the core.
int WQCC_HasAesInstructions() { return 0; }

int WQCC_EnableAesInstructions(int enable, int* state) {
  if (enable != 0) {
    return 3;
  }
  if (state != nullptr) {
    *state = 0;
  }
  return 0;
}

void WQCC_SetAesSoftwareRestriction() { g_aesRequirement = 1; }
