// The chain engine inside each trust object: builds the chain of issuers of
// one certificate from the certificate stores and the extra certificates,
// checks every certificate and every link, and fills a trust result.
// One thread at a time; no lock.
#pragma once

#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "foundation/wqcom.h"
#include "pki/asnobject.h"
#include "pki/csresources.h"
#include "pki/wqtrust.h"

namespace pki {

class CWQTrustEngine {
 public:
  CWQTrustEngine() = default;
  CWQTrustEngine(const CWQTrustEngine&) = delete;
  CWQTrustEngine& operator=(const CWQTrustEngine&) = delete;

  void SetOptions(const WQTrustOptions* options);
  void GetOptions(WQTrustOptions* options) const;
  HRESULT AddTrustedRootDigest(uint32_t kind, const uint8_t* bytes, uint32_t length);
  HRESULT AddAcceptedExtendedKeyUsage(const wchar_t* oid);
  HRESULT AddCertificate(const WQBstr certificate);
  void AttachStores(iCertStoreResources* cache, iCertStoreResources* evaluation);
  HRESULT Evaluate(const WQBstr certificate, const WQTrustOptions* options, iWQTrustResult** result);

 private:
  using Chain = std::deque<WQComPtr<iAsnObject>>;
  struct RootDigest {
    uint32_t kind;
    std::vector<uint8_t> bytes;
  };
  struct Flags {
    uint32_t errors = 0;
    uint32_t info = 0;
  };

  HRESULT BuildChain(iAsnObject* x, std::vector<iAsnObject*>& path, Chain& chain);
  HRESULT BuildFrom(iAsnObject* issuer, iAsnObject* x, std::vector<iAsnObject*>& path, Chain& chain);
  HRESULT SingleIssuer(iCertStoreResources* stores, iAsnObject* x, WQComPtr<iAsnObject>* issuer);
  HRESULT ExtraIssuer(iAsnObject* x, WQComPtr<iAsnObject>* issuer);
  HRESULT StoreMembership(iAsnObject* object, bool* trusted, bool* distrusted);
  bool CountsAsRoot(iAsnObject* object, const WQTrustOptions& options);
  bool DigestRegistered(iAsnObject* object);

  HRESULT CheckCertificate(iAsnObject* object, bool last, const WQTrustOptions& options, Flags* flags);
  HRESULT CheckChain(const Chain& chain, const WQTrustOptions& options, Flags* flags);
  HRESULT CheckLink(iAsnObject* subject, iAsnObject* issuer, Flags* flags);

  WQTrustOptions m_options = {};
  WQTrustOptions m_current = {};  // of the evaluation under way
  std::vector<WQComPtr<iAsnObject>> m_extra;  // most recently added last
  std::vector<std::wstring> m_ekus;
  std::vector<RootDigest> m_roots;
  WQComPtr<iCertStoreResources> m_evaluation;
  WQComPtr<iCertStoreResources> m_cache;
  uint32_t m_restrictRoots = 0;
  uint32_t m_restrictEku = 0;
};

// RSA PKCS #1 v1.5 signature check of signed bytes with an issuer's public
// key: S_OK when it verifies, E_WQ_CRYPTO_VERIFY_SIGN_FAILED when not,
// E_INVALIDARG for a hash other than SHA-1, SHA-256 and SHA-512 (hash ids
// 2, 3, 4).
HRESULT VerifyRsaSignature(int32_t hashId, WQBstr modulus, WQBstr exponent, WQBstr signature, WQBstr signedBytes);

}  // namespace pki
