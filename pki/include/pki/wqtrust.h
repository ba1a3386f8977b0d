// Trust evaluation of certificates: the options record, the trust object,
// its result and the receiver of answers that arrive later.
#pragma once

#include <cstdint>

#include "foundation/wqcom.h"
#include "foundation/wqtypes.h"

// Option bits of WQTrustOptions::flags.
inline constexpr uint32_t WQTRUST_OPT_MARKED = 0x01;  // not read by the evaluation
inline constexpr uint32_t WQTRUST_OPT_RELAX_CHAIN_ERRORS = 0x04;
inline constexpr uint32_t WQTRUST_OPT_TRUSTED_STORE_ANCHORS = 0x08;
inline constexpr uint32_t WQTRUST_OPT_NO_EKU_RESTRICTION = 0x10;
inline constexpr uint32_t WQTRUST_OPT_PRIVATE_USE = 0x20;

// Flags of WQPKI_CreateTrust.
inline constexpr uint32_t WQTRUST_CREATE_TRUSTED_STORE_ANCHORS = 0x001;
inline constexpr uint32_t WQTRUST_CREATE_NO_EKU_RESTRICTION = 0x002;
inline constexpr uint32_t WQTRUST_CREATE_RELAX = 0x004;
inline constexpr uint32_t WQTRUST_CREATE_STRICT = 0x008;  // ignore RelaxCertChainErrors
inline constexpr uint32_t WQTRUST_CREATE_EXTRA_SWITCH = 0x010;
inline constexpr uint32_t WQTRUST_CREATE_MARKED = 0x100;
inline constexpr uint32_t WQTRUST_CREATE_PRIVATE_USE = 0x200;

// Error flags of a result.
inline constexpr uint32_t WQTRUST_ERR_TIME = 0x00000001;
inline constexpr uint32_t WQTRUST_ERR_SIGNATURE = 0x00000008;
inline constexpr uint32_t WQTRUST_ERR_USAGE = 0x00000010;
inline constexpr uint32_t WQTRUST_ERR_NO_ANCHOR = 0x00000020;
inline constexpr uint32_t WQTRUST_ERR_NOT_CA = 0x00000400;
inline constexpr uint32_t WQTRUST_ERR_DISTRUSTED = 0x04000000;
inline constexpr uint32_t WQTRUST_ERR_CRITICAL_EXTENSION = 0x08000000;
// Information flags of a result.
inline constexpr uint32_t WQTRUST_INFO_GRACE = 0x00000001;
inline constexpr uint32_t WQTRUST_INFO_VALIDITY_NESTING = 0x00000002;
inline constexpr uint32_t WQTRUST_INFO_CHECKED = 0x00000040;

// Root digest kinds of AddTrustedRootDigest.
inline constexpr uint32_t WQTRUST_DIGEST_SHA1 = 1;
inline constexpr uint32_t WQTRUST_DIGEST_SHA256 = 2;
inline constexpr uint32_t WQTRUST_DIGEST_SHA512 = 3;

// More than one candidate issuer in one store set.
inline constexpr HRESULT E_WQTRUST_AMBIGUOUS_ISSUER = static_cast<HRESULT>(0x807A0008u);
// Issuers that issue each other, or a chain deeper than any real one
// (ERROR_CIRCULAR_DEPENDENCY).
inline constexpr HRESULT E_WQTRUST_ISSUER_LOOP = static_cast<HRESULT>(0x80070423u);
inline constexpr uint32_t WQTRUST_MAX_CHAIN_DEPTH = 16;

struct iCertApi;
// The signature of a decoded certificate whose issuer is its own subject
// (and whose authority key id, when present, is its own key id), checked
// with its own RSA key: S_OK when it verifies, S_FALSE when the certificate
// is not self-signed or its key or signature is of a kind not checked here,
// E_WQ_CRYPTO_VERIFY_SIGN_FAILED when it does not verify.
HRESULT WQPKI_CheckSelfSignature(iCertApi* certificate);

// Trust status of a result.
inline constexpr uint32_t WQTRUST_STATUS_TRUSTED = 1;
inline constexpr uint32_t WQTRUST_STATUS_TRUSTED_WITH_INFO = 2;
inline constexpr uint32_t WQTRUST_STATUS_NOT_TRUSTED = 3;

struct WQTrustOptions {
  uint32_t flags;
  uint32_t extraSwitch;
  WQFileTime evaluationTime;  // 0: the moment an evaluation starts
  uint32_t graceDays;
  uint32_t crlRefreshSeconds;
};

inline constexpr IID IID_iWQTrust = WQIID_Main(0x00000106);
inline constexpr IID IID_iWQTrustResult = WQIID_Main(0x00000107);
inline constexpr IID IID_iWQTrustResponse = WQIID_Main(0x00000108);
inline constexpr IID IID_iWQTrustResultInternal = WQIID_Main(0x00000109);

struct iWQTrustResult : public virtual IUnknown {
  static constexpr IID kIid = IID_iWQTrustResult;
  virtual HRESULT GetResult() = 0;
  // A failed evaluation gives status 3 and returns its failure.
  virtual HRESULT GetStatus(uint32_t* status) = 0;
  // The text is freed with WQRES_FreeString.
  virtual HRESULT GetMessage(wchar_t** text, uint32_t longForm) = 0;
  virtual HRESULT GetErrorFlags(uint32_t* flags) = 0;
  virtual HRESULT GetInfoFlags(uint32_t* flags) = 0;
  virtual HRESULT GetDetail(uint32_t* detail) = 0;
};

// The writer of a result, used by the chain engine; every slot gives S_OK.
struct iWQTrustResultInternal : public virtual IUnknown {
  static constexpr IID kIid = IID_iWQTrustResultInternal;
  // Clears both flag words and the detail; result and status stay.
  virtual HRESULT Reset() = 0;
  virtual HRESULT SetErrorFlags(uint32_t bits) = 0;
  virtual HRESULT ClearErrorFlags(uint32_t bits) = 0;
  virtual HRESULT SetInfoFlags(uint32_t bits) = 0;
  virtual HRESULT ClearInfoFlags(uint32_t bits) = 0;
  virtual HRESULT SetResult(HRESULT result) = 0;
  virtual HRESULT SetStatus(uint32_t status) = 0;
};

// Receives the answer of EvaluateAndRespond; implemented by the crypto
// access object.
struct iWQTrustResponse : public virtual IUnknown {
  static constexpr IID kIid = IID_iWQTrustResponse;
  virtual HRESULT OnTrustResult(uint64_t callerValue, uint32_t requestNumber, iWQTrustResult* result) = 0;
};

typedef void (*WQTrustCallback)(uint64_t value1, uint64_t value2, uint32_t requestNumber, iWQTrustResult* result);

struct iWQTrust : public virtual IUnknown {
  static constexpr IID kIid = IID_iWQTrust;
  virtual HRESULT Init() = 0;                                                              // 5
  virtual HRESULT NoOperation() = 0;                                                       // 6
  virtual HRESULT SetOptions(const WQTrustOptions* options) = 0;                           // 7
  virtual HRESULT GetOptions(WQTrustOptions* options) = 0;                                 // 8
  virtual HRESULT AddTrustedRootDigest(uint32_t kind, const uint8_t* bytes, uint32_t length) = 0;  // 9
  virtual HRESULT AddAcceptedExtendedKeyUsage(const wchar_t* oid) = 0;                     // 10
  virtual HRESULT AddCertificate(const WQBstr certificate) = 0;                            // 11
  virtual HRESULT EvaluateWithCallback(const WQBstr certificate, const WQTrustOptions* options,
                                       WQTrustCallback callback, uint64_t value1, uint64_t value2,
                                       uint32_t* requestNumber, uint32_t useLocal) = 0;    // 12
  virtual HRESULT EvaluateAndRespond(const WQBstr certificate, const WQTrustOptions* options,
                                     iWQTrustResponse* receiver, uint64_t callerValue, uint32_t* requestNumber,
                                     uint32_t useLocal) = 0;                               // 13
  virtual HRESULT Reserved14() = 0;                                                        // 14
  virtual HRESULT CancelRequest(uint32_t requestNumber) = 0;                               // 15
  virtual void Reserved16() = 0;                                                           // 16
  virtual HRESULT Evaluate(const WQBstr certificate, const WQTrustOptions* options, iWQTrustResult** result,
                           uint32_t useLocal) = 0;                                         // 17
};

// A new result (result E_INTERNAL, status 0) with one reference.
HRESULT WQPKI_CreateTrustResult(iWQTrustResult** out);
// A bare trust object, not yet initialised, with one reference.
HRESULT WQPKI_CreateTrustObject(iWQTrust** out);

// A trust object configured from the flags and the policies, with one
// reference; ekuPolicyIndex names a list policy of accepted extended key
// usages, applied only when the machine policy file defines it.
HRESULT WQPKI_CreateTrust(iWQTrust** out, uint32_t flags, uint32_t ekuPolicyIndex);
// Grace days and CRL refresh period of a trust object from the policies,
// for its private-use option. E_NOINTERFACE for an object of another kind.
HRESULT WQPKI_ApplyTrustCertificatePolicies(iWQTrust* trust);
