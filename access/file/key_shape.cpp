// Plausibility of an RSA public key read from a file.
#include "access/wqkeyshape.h"

#include <array>
#include <cstring>

#include "cryptocore/algids.h"
#include "foundation/wqcom.h"
#include "foundation/wqresult.h"
#include "foundation/wqstring.h"
#include "pki/rsakeyapi.h"

namespace {

// The primes below the bound, sieved once.
struct SmallPrimes {
  // Only the first count entries hold primes; the rest stay 0 and must not be used as divisors.
  std::array<uint16_t, WQACC_SMALL_FACTOR_BOUND> values{};
  uint32_t count = 0;
  SmallPrimes() {
    std::array<bool, WQACC_SMALL_FACTOR_BOUND> composite{};
    for (uint32_t n = 2; n < WQACC_SMALL_FACTOR_BOUND; ++n) {
      if (composite[n]) {
        continue;
      }
      values[count++] = static_cast<uint16_t>(n);
      // Smaller multiples already have a smaller prime factor: for 5 the marking starts at 25,
      // since 10, 15 and 20 fell to 2 and 3.
      for (uint32_t m = n * n; m < WQACC_SMALL_FACTOR_BOUND; m += n) {
        composite[m] = true;
      }
    }
  }
};

// Moves the caller's pointer and length together; an all-zero number ends with length 0, and its
// pointer must then not be read.
void SkipZeros(const uint8_t** bytes, uint32_t* length) {
  while (*length != 0 && **bytes == 0) {
    ++*bytes;
    --*length;
  }
}

// Long division of a big-endian number, byte by byte: 01 05 by 7 gives 1, then 261 % 7 = 2.
uint32_t Remainder(const uint8_t* bytes, uint32_t length, uint32_t divisor) {
  uint32_t r = 0;
  for (uint32_t i = 0; i < length; ++i) {
    r = ((r << 8) | bytes[i]) % divisor;
  }
  return r;
}

// Owns its string, so a copy of a Blob would free it twice.
struct Blob {
  WQBstr b = nullptr;
  ~Blob() { WQBSTR_Free(b); }
};

// The modulus and exponent of a PKCS#1 RSAPublicKey; E_INVALID_DATA when it
// does not decode.
HRESULT DecodeNumbers(WQBstr der, Blob* modulus, Blob* exponent) {
  if (der == nullptr) {
    return E_INVALID_DATA;
  }
  WQComPtr<iP1RsaKeyApi> rsa;
  HRESULT hr = CP1RsaKeyApi::CreateInstance(rsa.Put());
  if (FAILED(hr)) {
    return hr;
  }
  // Both failures become one code, while a failure to create the decoder keeps its own.
  if (FAILED(rsa->DecodePublicKey(der)) || FAILED(rsa->GetPublicKey(&modulus->b, &exponent->b))) {
    return E_INVALID_DATA;
  }
  return S_OK;
}

}  // namespace

HRESULT WQACC_CheckRsaPublicKeyShape(const uint8_t* modulus, uint32_t modulusLength, const uint8_t* exponent,
                                     uint32_t exponentLength) {
  if (modulus == nullptr || exponent == nullptr) {
    return E_INVALID_DATA;
  }
  // A leading sign byte would upset the size and top-bit tests: 257 bytes starting with 00 become
  // 256, or 2048 bits.
  SkipZeros(&modulus, &modulusLength);
  SkipZeros(&exponent, &exponentLength);
  // Key generation gives a modulus of exactly the requested size (the top
  // bit set), and keys are made in steps of the size unit.
  const uint64_t bits = 8ull * modulusLength;
  // The lower bound must stay above zero, as it keeps an empty modulus from reaching the byte
  // reads.
  if (bits < WQACC_MIN_RSA_BITS || bits > WQACC_MAX_RSA_BITS || bits % WQACC_RSA_BITS_UNIT != 0 ||
      (modulus[0] & 0x80) == 0 || (modulus[modulusLength - 1] & 1) == 0) {
    return E_INVALID_DATA;
  }
  // Odd and at least 3, in at most 8 bytes; 65537 passes as 01 00 01.
  if (exponentLength == 0 || exponentLength > 8 || (exponent[exponentLength - 1] & 1) == 0 ||
      (exponentLength == 1 && exponent[0] < 3)) {
    return E_INVALID_DATA;
  }
  // Sieved on the first call that gets this far, then shared by later ones.
  static const SmallPrimes primes;
  for (uint32_t i = 0; i < primes.count; ++i) {
    if (Remainder(modulus, modulusLength, primes.values[i]) == 0) {
      return E_INVALID_DATA;
    }
  }
  return S_OK;
}

HRESULT WQACC_CheckRsaPublicKeyDer(WQBstr der) {
  Blob modulus, exponent;
  const HRESULT hr = DecodeNumbers(der, &modulus, &exponent);
  return FAILED(hr) ? hr
                    : WQACC_CheckRsaPublicKeyShape(reinterpret_cast<const uint8_t*>(modulus.b),
                                                   WQBSTR_ByteLen(modulus.b),
                                                   reinterpret_cast<const uint8_t*>(exponent.b),
                                                   WQBSTR_ByteLen(exponent.b));
}

HRESULT WQACC_RsaKeyIdOfDer(WQBstr der, uint8_t id[16]) {
  Blob modulus, exponent;
  // A key that decodes gets an id even if its shape would be refused; on failure id is left
  // untouched.
  const HRESULT hr = id != nullptr ? DecodeNumbers(der, &modulus, &exponent) : E_INVALID_DATA;
  if (SUCCEEDED(hr)) {
    WQACC_Md5OfTwoBlobs(modulus.b, exponent.b, id);
  }
  return hr;
}
