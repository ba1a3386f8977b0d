// The content key's algorithm from the policies, checked by the crypto
// access object.
#include "access/wqaccalg.h"
#include "cryptoaccess/wqca.h"
#include "foundation/wqresult.h"
#include "policy/policies.h"

namespace {

// One cipher family, indexed by the EncryptionAlgorithm policy.
struct Family {
  // Matched by value, not by position, and not the same as the key algorithm: policy value 10
  // selects key algorithm 16.
  int32_t policyValue;
  uint32_t keyAlgorithm;
  // Goes with xts only; the other modes use keyAlgorithm.
  uint32_t doubleKeyAlgorithm;
  uint32_t paddedCbc;
  uint32_t cbcStream;
  uint32_t stealing;
  uint32_t stealingPerUnit;
  uint32_t xts;
  uint32_t keyWrap;
  uint32_t gcm;
};

constexpr Family kFamilies[] = {
    {1, 1, 10, 102, 103, 104, 107, 109, 108, 114},
    {5, 5, 11, 142, 143, 144, 147, 149, 148, 150},
    {10, 16, 18, 272, 273, 274, 275, 277, 276, 278},
    {11, 17, 19, 282, 283, 284, 285, 287, 286, 288},
    {12, 20, 21, 292, 293, 294, 295, 297, 296, 298},
};

// The result points into the static table and needs no release. Null means that the policy holds a
// value without a row, which both selectors refuse.
const Family* FamilyOfPolicy() {
  const int32_t value = WQPOL_GetInt(kWQPolicyEncryptionAlgorithm);
  for (const Family& f : kFamilies) {
    if (f.policyValue == value) {
      return &f;
    }
  }
  return nullptr;
}

// What a selector has settled on. The key algorithm and bits are put to the crypto access object;
// the algorithm id is only passed on to the caller.
struct Choice {
  uint32_t algorithmId;
  uint32_t keyAlgorithm;
  uint32_t bits;
};

// Asks the crypto access object which length it takes, then writes the
// outputs that were asked for.
HRESULT Finish(IUnknown* cryptoAccess, const Choice& choice, uint32_t* algorithmId, uint32_t* keySize,
               uint32_t* keyAlgorithm, uint32_t* ivLength) {
  if (cryptoAccess == nullptr) {
    return E_INVALIDARG;
  }
  WQComPtr<IWQCA2> ca2;
  HRESULT hr = cryptoAccess->QueryInterface(IWQCA2::kIid, ca2.PutVoid());
  if (FAILED(hr)) {
    return hr;
  }
  uint32_t usableBits = 0;
  uint32_t iv = 0;
  // The size reported is the one this call gives back, not the one asked for. 256 usable bits are
  // returned as 32 bytes.
  hr = ca2->CheckKeyLength(choice.keyAlgorithm, choice.bits, &usableBits, &iv);
  if (FAILED(hr)) {
    return hr;
  }
  // Nothing is written until the length has been accepted, so a failed call leaves the caller's
  // variables alone. Null outputs are skipped.
  if (algorithmId != nullptr) {
    *algorithmId = choice.algorithmId;
  }
  if (keySize != nullptr) {
    *keySize = usableBits / 8;
  }
  if (keyAlgorithm != nullptr) {
    *keyAlgorithm = choice.keyAlgorithm;
  }
  if (ivLength != nullptr) {
    *ivLength = iv;
  }
  return S_OK;
}

// Not checked against a range here; CheckKeyLength has to accept the number.
uint32_t PolicyBits() { return static_cast<uint32_t>(WQPOL_GetInt(kWQPolicyEncryptionKeySize)); }

}  // namespace

HRESULT WQALG_SelectContentKeyAlgorithm(IUnknown* cryptoAccess, uint32_t options, uint32_t* algorithmId,
                                        uint32_t* keySize, uint32_t* keyAlgorithm, uint32_t* ivLength) {
  if ((options & ~(WQALG_SELECT_FOR_VYR | WQALG_SELECT_GCM)) != 0) {
    return E_INVALIDARG;
  }
  // The GCM option overrides the policy and uses the same number, 6, that the policy uses for GCM.
  const int32_t mode = (options & WQALG_SELECT_GCM) != 0
                           ? 6
                           : WQPOL_GetInt((options & WQALG_SELECT_FOR_VYR) != 0 ? kWQPolicyEnableCTSModeForVyr
                                                                                 : kWQPolicyEnableCTSMode);
  const Family* f = FamilyOfPolicy();
  if (f == nullptr) {
    return E_WQ_CRYPTO_MECH_INVALID;
  }
  // The id 0 is a placeholder: each accepted mode below replaces it, and the others return.
  Choice choice{0, f->keyAlgorithm, PolicyBits()};
  switch (mode) {
    case 0:
      choice.algorithmId = f->cbcStream;
      break;
    case 1:
      choice.algorithmId = f->stealing;
      break;
    case 4:
      choice.algorithmId = f->stealingPerUnit;
      break;
    case 5:
      // XTS takes two keys of the policy's size.
      choice.algorithmId = f->xts;
      choice.keyAlgorithm = f->doubleKeyAlgorithm;
      // A policy size of 256 asks for a 512-bit key, which is returned as 64 bytes if the whole
      // length is usable.
      choice.bits *= 2;
      break;
    case 6:
      choice.algorithmId = f->gcm;
      break;
    default:
      return E_WQ_CRYPTO_MECH_INVALID;
  }
  return Finish(cryptoAccess, choice, algorithmId, keySize, keyAlgorithm, ivLength);
}

// Unlike the content key's selector, this one knows padded CBC and takes GCM only from the option,
// never from the policy's mode. Either option settles the algorithm without reading the mode
// policy.
HRESULT WQALG_SelectAccessFileKeyAlgorithm(IUnknown* cryptoAccess, uint32_t options, uint32_t* algorithmId,
                                           uint32_t* keySize, uint32_t* keyAlgorithm, uint32_t* ivLength) {
  // Bits above the lowest three are refused, and so is asking for GCM and padded CBC together.
  if (options > 7 || ((options & WQALG_SELECT_GCM) != 0 && (options & WQALG_SELECT_PADDED_CBC) != 0)) {
    return E_INVALIDARG;
  }
  const Family* f = FamilyOfPolicy();
  if (f == nullptr) {
    return E_WQ_CRYPTO_MECH_INVALID;
  }
  Choice choice{0, f->keyAlgorithm, PolicyBits()};
  if ((options & WQALG_SELECT_GCM) != 0) {
    choice.algorithmId = f->gcm;
  } else if ((options & WQALG_SELECT_PADDED_CBC) != 0) {
    choice.algorithmId = f->paddedCbc;
  } else {
    int32_t mode = WQPOL_GetInt((options & WQALG_SELECT_FOR_VYR) != 0 ? kWQPolicyEnableCTSModeForVyr
                                                                       : kWQPolicyEnableCTSMode);
    // Modes 4 to 6 fall back to plain stealing. With policy family 5 and mode 5, a content key
    // gets algorithm 149 with key algorithm 11, while an access file gets 144 with key algorithm
    // 5.
    if (mode >= 4 && mode <= 6) {
      mode = 1;
    }
    if (mode == 0) {
      choice.algorithmId = f->cbcStream;
    } else if (mode == 1) {
      choice.algorithmId = f->stealing;
    } else {
      return E_WQ_CRYPTO_MECH_INVALID;
    }
  }
  return Finish(cryptoAccess, choice, algorithmId, keySize, keyAlgorithm, ivLength);
}

HRESULT WQALG_GetSignatureScheme(uint32_t* kind) {
  if (kind == nullptr) {
    return E_INVALIDARG;
  }
  // The policy's number is not the scheme's number: 1 stays 1, but 2 becomes 5. For other values
  // *kind is not written.
  switch (WQPOL_GetInt(kWQPolicySignatureMechanism)) {
    case 1:
      *kind = 1;
      return S_OK;
    case 2:
      *kind = 5;
      return S_OK;
    default:
      return E_WQ_CRYPTO_MECH_INVALID;
  }
}
