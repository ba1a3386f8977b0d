// The password-based encryptions a key file may use: the PKCS #12 PBE
// identifiers with SHA-1 (application types 101 to 106). Nothing else is
// decrypted.
#pragma once

#include <cstdint>

#include "pki/p12api.h"

namespace pki {

struct P12Pbe {
  uint32_t appType;
  uint8_t keyLength;         // bytes
  uint32_t cipherMechanism;  // crypto core: variant << 16 | algorithm
};

inline constexpr P12Pbe kP12PbeTable[] = {
    {101, 16, WQP12_MECH_RC4_STREAM},    // pbeWithSHAAnd128BitRC4
    {102, 5, WQP12_MECH_RC4_STREAM},     // pbeWithSHAAnd40BitRC4
    {103, 24, WQP12_MECH_DES_CBC_PAD},   // pbeWithSHAAnd3-KeyTripleDES-CBC
    {104, 16, WQP12_MECH_DES_CBC_PAD},   // pbeWithSHAAnd2-KeyTripleDES-CBC
    {105, 16, WQP12_MECH_RC2_CBC_PAD},   // pbeWithSHAAnd128BitRC2-CBC
    {106, 5, WQP12_MECH_RC2_CBC_PAD},    // pbewithSHAAnd40BitRC2-CBC
};

inline const P12Pbe* FindP12Pbe(uint32_t appType) {
  for (const P12Pbe& pbe : kP12PbeTable) {
    if (pbe.appType == appType) {
      return &pbe;
    }
  }
  return nullptr;
}

}  // namespace pki
