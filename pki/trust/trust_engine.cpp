/*
 * Judges whether a certificate can be trusted: it gathers a chain of issuers from attached stores
 * and added certificates, checks the chain, and reports error and info bits with a status.
 * Evaluate drives the work. BuildChain and BuildFrom call each other to lay the chain out with the
 * topmost issuer first and the evaluated certificate last, and CheckCertificate and CheckChain
 * rely on that order. Roots, usages, extra certificates, stores and default options are members
 * that must be set before Evaluate runs. Evaluate keeps its working options in m_current, which
 * BuildChain reads, so evaluations on one engine must not overlap.
 */
#include "trust/trust_engine.h"

#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <iterator>

#include "cryptocore/keys.h"
#include "cryptocore/rsa.h"
#include "cryptocore/wqcc.h"
#include "foundation/wqresult.h"
#include "foundation/wqstring.h"
#include "foundation/wqtime.h"
#include "pki/certapi.h"
#include "pki/wqcertstores.h"

namespace pki {
namespace {

// 86,400 seconds times 10,000,000 units per second gives 864,000,000,000.
constexpr uint64_t kDay = 864000000000ull;  // 100-ns units

// Relaxable bits of the certificate checks and the chain checks.
constexpr uint32_t kRelaxableCertificateErrors = WQTRUST_ERR_CRITICAL_EXTENSION | WQTRUST_ERR_USAGE;
// This mask works the other way round from the one above: it lists what stays an error. A new
// chain error bit is therefore relaxable until it is added here, while a new certificate error bit
// stays fixed until it is added above.
constexpr uint32_t kFixedChainErrors = WQTRUST_ERR_TIME | WQTRUST_ERR_SIGNATURE | WQTRUST_ERR_DISTRUSTED;

struct HashRow {
  int32_t hashId;       // of GetSignatureScheme
  uint32_t coreId;      // crypto-core hash id
  uint32_t digestSize;
  uint8_t prefix[19];   // DER DigestInfo before the digest
  // The array has room for the longest prefix, so this count says how much of it is real; the
  // first row uses 15 of the 19 bytes.
  uint32_t prefixLength;
};

constexpr HashRow kHashes[] = {
    {2, 2, 20, {0x30, 0x21, 0x30, 0x09, 0x06, 0x05, 0x2b, 0x0e, 0x03, 0x02, 0x1a, 0x05, 0x00, 0x04, 0x14}, 15},
    {3, 9, 32, {0x30, 0x31, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x01, 0x05,
                0x00, 0x04, 0x20}, 19},
    {4, 11, 64, {0x30, 0x51, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x03, 0x05,
                 0x00, 0x04, 0x40}, 19},
};

// Root digest kinds: {kind, crypto-core hash id, digest size}.
constexpr struct {
  uint32_t kind;
  uint32_t coreId;
  // AddTrustedRootDigest accepts a digest only at exactly this length, and DigestRegistered has 64
  // bytes for each kind, so a larger size needs a larger buffer there.
  uint32_t size;
} kRootKinds[] = {
    {WQTRUST_DIGEST_SHA1, 2, 20},
    {WQTRUST_DIGEST_SHA256, 9, 32},
    {WQTRUST_DIGEST_SHA512, 11, 64},
};

const uint8_t* Bytes(WQBstr blob) { return reinterpret_cast<const uint8_t*>(blob); }

// Two empty blobs count as equal, and memcmp is skipped for them so that it never sees a null
// pointer.
bool SameBlob(WQBstr a, WQBstr b) {
  uint32_t n = WQBSTR_ByteLen(a);
  return n == WQBSTR_ByteLen(b) && (n == 0 || memcmp(a, b, n) == 0);
}

// Owns a counted buffer.
struct Blob {
  WQBstr b = nullptr;
  // Runs on early returns too. A Blob must not be copied, since both copies would free the same
  // buffer.
  ~Blob() { WQBSTR_Free(b); }
};

// Compares the encoded bytes, because one certificate may be loaded as two objects. If either
// encoding can't be read the answer is false.
bool SameCertificate(iAsnObject* a, iAsnObject* b) {
  if (a == b) {
    return true;
  }
  Blob x, y;
  return SUCCEEDED(a->GetData(&x.b)) && SUCCEEDED(b->GetData(&y.b)) && SameBlob(x.b, y.b);
}

// Callers here do not release the returned pointer and use it only while the object is alive.
HRESULT CertOf(iAsnObject* object, iCertApi** cert) { return object->GetCertApi(cert); }

// An unsigned sum that wraps is smaller than its first operand. Without the clamp, an expiry near
// the top of the range plus some grace would become a tiny end time and the grace would be lost.
uint64_t AddSaturated(uint64_t a, uint64_t b) { return a + b < a ? UINT64_MAX : a + b; }

// Walks a table of getters that share one signature, so another extension needs just another
// entry. Key usage and basic constraints are not in it because CheckLink reads those itself.
bool AnyCritical(iCertApi* cert) {
  HRESULT (iCertApi::*const kGetters[])(uint32_t*) = {
      &iCertApi::GetOtherExtensionCritical,   &iCertApi::GetNameConstraintsCritical,
      &iCertApi::GetCertificatePoliciesCritical, &iCertApi::GetPolicyConstraintsCritical,
      &iCertApi::GetPolicyMappingsCritical,   &iCertApi::GetInhibitAnyPolicyCritical,
  };
  for (auto getter : kGetters) {
    uint32_t critical = 0;
    if (SUCCEEDED((cert->*getter)(&critical)) && critical != 0) {
      return true;
    }
  }
  return false;
}

}  // namespace

// Rebuilds the padded block that a correct signature must yield and compares it with the result of
// the RSA operation. An unknown hash id gives E_INVALIDARG, which WQPKI_CheckSelfSignature turns
// into S_FALSE; a mismatch gives E_WQ_CRYPTO_VERIFY_SIGN_FAILED, which CheckLink turns into an
// error bit.
HRESULT VerifyRsaSignature(int32_t hashId, WQBstr modulus, WQBstr exponent, WQBstr signature, WQBstr signedBytes) {
  const HashRow* row = nullptr;
  for (const auto& r : kHashes) {
    row = r.hashId == hashId ? &r : row;
  }
  const WQCC_HashDesc* hash = row != nullptr ? WQCC_GetHashDescriptor(row->coreId) : nullptr;
  if (hash == nullptr) {
    return E_INVALIDARG;
  }
  const uint32_t k = WQBSTR_ByteLen(modulus);
  const uint32_t e = WQBSTR_ByteLen(exponent);
  const uint32_t s = WQBSTR_ByteLen(signature);
  // The signature is a number below the modulus written in exactly k bytes.
  if (k < row->prefixLength + row->digestSize + 11 || e == 0 || s != k ||
      memcmp(Bytes(signature), Bytes(modulus), k) >= 0) {
    return E_WQ_CRYPTO_VERIFY_SIGN_FAILED;
  }
  // 64 bytes hold the largest digestSize in kHashes; a row with a longer digest would overrun
  // this.
  uint8_t digest[64];
  if (hash->digest(Bytes(signedBytes), WQBSTR_ByteLen(signedBytes), digest) != WQCC_OK) {
    return E_FAIL;
  }
  // One allocation serves two blocks of k bytes: the computed one first, the expected one behind
  // it, so a single free is enough.
  auto* block = static_cast<uint8_t*>(malloc(2 * static_cast<size_t>(k)));
  if (block == nullptr) {
    return E_OUTOFMEMORY;
  }
  uint8_t* expected = block + k;
  HRESULT hr = S_OK;
  const WQCC_Status st =
      WQCC_RsaModExpBytes(&WQCC_ApiAllocator, Bytes(signature), s, Bytes(exponent), e, Bytes(modulus), k, block, k);
  if (st == WQCC_MEM) {
    hr = E_OUTOFMEMORY;
  } else if (st != WQCC_OK) {
    hr = E_WQ_CRYPTO_VERIFY_SIGN_FAILED;
  } else {
    // With a 256-byte modulus and the 32-byte digest, tail is 19 + 32 = 51. The 0xFF run is 256 -
    // 51 - 3 = 202 bytes at offsets 2 to 203, the zero sits at 204, the prefix at 205 and the
    // digest at 224. The length check above demands tail + 11 bytes, which keeps at least 8 bytes
    // of 0xFF and stops the subtraction from wrapping.
    const uint32_t tail = row->prefixLength + row->digestSize;
    expected[0] = 0x00;
    expected[1] = 0x01;
    memset(expected + 2, 0xFF, k - tail - 3);
    expected[k - tail - 1] = 0x00;
    memcpy(expected + k - tail, row->prefix, row->prefixLength);
    memcpy(expected + k - row->digestSize, digest, row->digestSize);
    // The whole block is compared instead of being parsed, so no stray byte in the padding or
    // behind the digest can go unnoticed.
    hr = memcmp(block, expected, k) == 0 ? S_OK : E_WQ_CRYPTO_VERIFY_SIGN_FAILED;
  }
  free(block);
  return hr;
}

// A null pointer puts the defaults back instead of leaving the earlier options.
void CWQTrustEngine::SetOptions(const WQTrustOptions* options) {
  m_options = options != nullptr ? *options : WQTrustOptions{};
}

void CWQTrustEngine::GetOptions(WQTrustOptions* options) const {
  if (options != nullptr) {
    *options = m_options;
  }
}

HRESULT CWQTrustEngine::AddTrustedRootDigest(uint32_t kind, const uint8_t* bytes, uint32_t length) {
  // Set before the arguments are checked, so a rejected digest still leaves roots restricted.
  // Otherwise a caller that ignored the error would go on with any root accepted.
  m_restrictRoots = 1;
  bool known = false;
  for (const auto& k : kRootKinds) {
    known = known || (k.kind == kind && k.size == length);
  }
  if (!known || bytes == nullptr) {
    return E_INVALIDARG;
  }
  try {
    m_roots.push_back(RootDigest{kind, std::vector<uint8_t>(bytes, bytes + length)});
  } catch (...) {
    return E_OUTOFMEMORY;
  }
  return S_OK;
}

HRESULT CWQTrustEngine::AddAcceptedExtendedKeyUsage(const wchar_t* oid) {
  // As with the root digests, the restriction holds even if this call fails; with an empty list,
  // no purpose is then accepted.
  m_restrictEku = 1;
  if (oid == nullptr) {
    return E_INVALIDARG;
  }
  try {
    m_ekus.emplace_back(oid);
  } catch (...) {
    return E_OUTOFMEMORY;
  }
  return S_OK;
}

// Parses at once, so bad data is refused here and not during an evaluation. Added certificates
// only help to find issuers; they give no trust by themselves.
HRESULT CWQTrustEngine::AddCertificate(const WQBstr certificate) {
  WQComPtr<iAsnObject> object;
  HRESULT hr = WQPKI_CreateAsnObject(object.Put());
  if (SUCCEEDED(hr)) {
    hr = object->SetData(certificate, WQASNOBJ_CERTIFICATE, 1);
  }
  if (FAILED(hr)) {
    return hr;
  }
  try {
    m_extra.push_back(object);
  } catch (...) {
    return E_OUTOFMEMORY;
  }
  return S_OK;
}

// Either set may be absent: StoreMembership and SingleIssuer treat an empty pointer as stores that
// hold nothing. Only the evaluation set decides trust and distrust, while the cache is a last
// place to look for issuers.
void CWQTrustEngine::AttachStores(iCertStoreResources* cache, iCertStoreResources* evaluation) {
  m_cache = WQComPtr<iCertStoreResources>::Share(cache);
  m_evaluation = WQComPtr<iCertStoreResources>::Share(evaluation);
}

HRESULT CWQTrustEngine::StoreMembership(iAsnObject* object, bool* trusted, bool* distrusted) {
  *trusted = false;
  *distrusted = false;
  if (!m_evaluation) {
    return S_OK;
  }
  WQBstr* names = nullptr;
  uint32_t count = 0;
  HRESULT hr = m_evaluation->GetCertificateStores(object, &names, &count);
  // Being in no store is an ordinary answer, not a failure, and both outputs stay false.
  if (hr == E_NOTFOUND) {
    return S_OK;
  }
  if (FAILED(hr)) {
    return hr;
  }
  // The loop has no early exit: a certificate can be in trusted and untrusted stores at once, and
  // the names still have to be freed.
  for (uint32_t i = 0; i < count; i++) {
    const wchar_t* name = reinterpret_cast<const wchar_t*>(names[i]);
    if (name != nullptr) {
      *trusted = *trusted || wcscmp(name, WQPKI_GetTrustedStoreName()) == 0 ||
                 wcscmp(name, WQPKI_GetTrustedPolicyStoreName()) == 0;
      *distrusted = *distrusted || wcscmp(name, WQPKI_GetUntrustedStoreName()) == 0 ||
                    wcscmp(name, WQPKI_GetUntrustedPolicyStoreName()) == 0;
    }
    WQBSTR_Free(names[i]);
  }
  free(names);
  return S_OK;
}

bool CWQTrustEngine::DigestRegistered(iAsnObject* object) {
  Blob der;
  if (FAILED(object->GetData(&der.b))) {
    return false;
  }
  // One hash per kind, however many digests of that kind are registered.
  uint8_t sums[std::size(kRootKinds)][64];
  // A kind whose hash failed is marked -1 and not tried again. With five registered digests of one
  // kind, the certificate is hashed once and compared up to five times.
  int8_t state[std::size(kRootKinds)] = {};  // 0 not yet, 1 done, -1 failed
  for (const RootDigest& root : m_roots) {
    size_t k = 0;
    while (k < std::size(kRootKinds) && kRootKinds[k].kind != root.kind) {
      k++;
    }
    if (k == std::size(kRootKinds)) {
      continue;
    }
    if (state[k] == 0) {
      const WQCC_HashDesc* hash = WQCC_GetHashDescriptor(kRootKinds[k].coreId);
      state[k] = hash != nullptr && hash->digest(Bytes(der.b), WQBSTR_ByteLen(der.b), sums[k]) == WQCC_OK ? 1 : -1;
    }
    // The stored length equals the size of its kind, as AddTrustedRootDigest checked, so this
    // reads only bytes that the hash wrote.
    if (state[k] == 1 && memcmp(sums[k], root.bytes.data(), root.bytes.size()) == 0) {
      return true;
    }
  }
  return false;
}

// Tells whether the root restriction lets this certificate pass, not whether it is in a trusted
// store; CheckChain tests that first. Without registered digests or a failed attempt to add one,
// everything passes.
bool CWQTrustEngine::CountsAsRoot(iAsnObject* object, const WQTrustOptions& options) {
  return m_restrictRoots == 0 || (options.flags & WQTRUST_OPT_TRUSTED_STORE_ANCHORS) != 0 ||
         DigestRegistered(object);
}

// The one issuer a store set offers for x: none, or E_WQTRUST_AMBIGUOUS_ISSUER
// for more than one.
HRESULT CWQTrustEngine::SingleIssuer(iCertStoreResources* stores, iAsnObject* x, WQComPtr<iAsnObject>* issuer) {
  if (stores == nullptr) {
    return S_OK;
  }
  iAsnObject** found = nullptr;
  uint32_t count = 0;
  HRESULT hr = stores->FindIssuerCertificates(x, nullptr, 0, &found, &count);
  if (hr == E_NOTFOUND) {
    return S_OK;
  }
  if (SUCCEEDED(hr)) {
    // Several candidates are an error instead of a choice, so the chain can't depend on the order
    // in which the stores list them.
    hr = count > 1 ? E_WQTRUST_AMBIGUOUS_ISSUER : S_OK;
    if (count == 1) {
      *issuer = WQComPtr<iAsnObject>::Share(found[0]);
    }
  }
  // The array and its references are released here, so *issuer must hold a reference of its own by
  // now.
  for (uint32_t i = 0; i < count; i++) {
    found[i]->Release();
  }
  free(found);
  return hr;
}

// Matches by encoded name, and also by key id if x names one. No match is S_OK with issuer left
// empty.
HRESULT CWQTrustEngine::ExtraIssuer(iAsnObject* x, WQComPtr<iAsnObject>* issuer) {
  iCertApi* cert = nullptr;
  HRESULT hr = CertOf(x, &cert);
  Blob issuerName, keyId;
  if (SUCCEEDED(hr)) {
    hr = cert->GetIssuerDer(&issuerName.b);
  }
  if (SUCCEEDED(hr)) {
    hr = cert->GetAuthorityKeyId(&keyId.b);
  }
  if (FAILED(hr)) {
    return hr;
  }
  // Searched from the back, so of several matches the certificate added last wins.
  for (auto it = m_extra.rbegin(); it != m_extra.rend(); ++it) {
    iCertApi* candidate = nullptr;
    Blob subject, subjectKeyId;
    if (FAILED(CertOf(it->Get(), &candidate)) || FAILED(candidate->GetSubjectDer(&subject.b)) ||
        !SameBlob(subject.b, issuerName.b)) {
      continue;
    }
    if (keyId.b != nullptr &&
        (FAILED(candidate->GetSubjectKeyId(&subjectKeyId.b)) || !SameBlob(subjectKeyId.b, keyId.b))) {
      continue;
    }
    *issuer = *it;
    return S_OK;
  }
  return S_OK;
}

// Builds the chain of x's issuer, then puts x behind it. Only a loop
// among the issuers ends the whole building; other failures of the issuer's
// part leave what it gathered.
HRESULT CWQTrustEngine::BuildFrom(iAsnObject* issuer, iAsnObject* x, std::vector<iAsnObject*>& path, Chain& chain) {
  bool seen = false;
  for (iAsnObject* p : path) {
    seen = seen || SameCertificate(p, issuer);
  }
  // The depth limit also ends chains in which SameCertificate can't recognise a repeat because an
  // encoding could not be read.
  if (seen || path.size() >= WQTRUST_MAX_CHAIN_DEPTH) {
    return E_WQTRUST_ISSUER_LOOP;
  }
  HRESULT hr = BuildChain(issuer, path, chain);
  if (hr == E_WQTRUST_ISSUER_LOOP || hr == E_OUTOFMEMORY) {
    return hr;
  }
  // If the issuer's part failed before adding anything, x becomes the head of the chain. Building
  // did not stop at x as trusted, so CheckChain then reports the missing anchor.
  chain.push_back(WQComPtr<iAsnObject>::Share(x));
  return S_OK;
}

// Tries the evaluation stores, then the added certificates, then the cache, and the first usable
// issuer wins. Take leaf L, whose issuer M was added, and M's issuer R in the evaluation stores,
// passing CountsAsRoot: the call for M puts M and then R in front, giving R, M, and BuildFrom
// appends L for R, M, L.
HRESULT CWQTrustEngine::BuildChain(iAsnObject* x, std::vector<iAsnObject*>& path, Chain& chain) {
  try {
    path.push_back(x);
  } catch (...) {
    return E_OUTOFMEMORY;
  }
  // Takes x off the path on whatever return follows. It is declared after the push so that a
  // failed push is not popped. The raw pointers stay valid because the callers hold their objects
  // until the recursion returns.
  struct Pop {
    std::vector<iAsnObject*>& p;
    ~Pop() { p.pop_back(); }
  } pop{path};

  bool trusted = false, distrusted = false;
  HRESULT hr = StoreMembership(x, &trusted, &distrusted);
  if (FAILED(hr)) {
    return hr;
  }
  if (trusted) {
    chain.push_front(WQComPtr<iAsnObject>::Share(x));
    return S_OK;
  }
  WQComPtr<iAsnObject> issuer;
  hr = SingleIssuer(m_evaluation.Get(), x, &issuer);
  if (FAILED(hr)) {
    return hr;
  }
  if (issuer) {
    // Ends the building only; whether this issuer is really an anchor is decided in CheckChain
    // from its store membership.
    if (CountsAsRoot(issuer.Get(), m_current)) {
      chain.push_front(WQComPtr<iAsnObject>::Share(x));
      chain.push_front(issuer);
      return S_OK;
    }
    // A certificate found as its own issuer must not recurse, or BuildFrom would report a loop for
    // it.
    if (!SameCertificate(issuer.Get(), x)) {
      return BuildFrom(issuer.Get(), x, path, chain);
    }
  }
  issuer.Reset();
  hr = ExtraIssuer(x, &issuer);
  if (FAILED(hr)) {
    return hr;
  }
  if (issuer && !SameCertificate(issuer.Get(), x)) {
    return BuildFrom(issuer.Get(), x, path, chain);
  }
  issuer.Reset();
  hr = SingleIssuer(m_cache.Get(), x, &issuer);
  if (FAILED(hr)) {
    return hr;
  }
  if (issuer && !SameCertificate(issuer.Get(), x)) {
    return BuildFrom(issuer.Get(), x, path, chain);
  }
  // No issuer was found, so x heads the chain. This is not a failure here; CheckChain flags the
  // missing anchor.
  chain.push_front(WQComPtr<iAsnObject>::Share(x));
  return S_OK;
}

// Adds its findings to flags, which Evaluate shares across the whole chain. Grace and purposes
// matter only for the last certificate, the one being evaluated.
HRESULT CWQTrustEngine::CheckCertificate(iAsnObject* object, bool last, const WQTrustOptions& options,
                                         Flags* flags) {
  iCertApi* cert = nullptr;
  HRESULT hr = CertOf(object, &cert);
  WQFileTime notBefore = 0, notAfter = 0;
  if (SUCCEEDED(hr)) {
    hr = cert->GetValidity(&notBefore, &notAfter);
  }
  if (FAILED(hr)) {
    return hr;
  }
  const WQFileTime t = options.evaluationTime;
  uint32_t errors = 0;
  // Both ends of the period are inclusive, and a period that is empty or reversed is an error at
  // any time.
  if (t < notBefore || t > notAfter || notBefore >= notAfter) {
    errors |= WQTRUST_ERR_TIME;
    // With graceDays at 7, the end lies 7 * 864,000,000,000 = 6,048,000,000,000 units after
    // notAfter. That moment itself is already too late, and a certificate that is not yet valid
    // gets no grace.
    const uint64_t graceEnd = AddSaturated(notAfter, static_cast<uint64_t>(options.graceDays) * kDay);
    if (last && options.graceDays != 0 && notBefore < notAfter && t >= notBefore && t < graceEnd) {
      flags->info |= WQTRUST_INFO_GRACE;
      errors &= ~WQTRUST_ERR_TIME;
    }
  }
  if (AnyCritical(cert)) {
    errors |= WQTRUST_ERR_CRITICAL_EXTENSION;
  }
  flags->info |= WQTRUST_INFO_CHECKED;
  if (last && m_restrictEku != 0 && (options.flags & WQTRUST_OPT_NO_EKU_RESTRICTION) == 0) {
    wchar_t** purposes = nullptr;
    uint32_t count = 0;
    hr = cert->GetExtendedKeyUsages(&purposes, &count);
    if (FAILED(hr)) {
      return hr;
    }
    // A certificate that lists no purposes stays unaccepted under a restriction. The loops run to
    // the end even after a match because they also free the strings.
    bool accepted = false;
    for (uint32_t i = 0; i < count; i++) {
      for (const std::wstring& eku : m_ekus) {
        accepted = accepted || eku == purposes[i];
      }
      free(purposes[i]);
    }
    free(purposes);
    if (!accepted) {
      errors |= WQTRUST_ERR_USAGE;
    }
  }
  flags->errors |= errors;
  return S_OK;
}

// Checks that issuer may sign certificates and that its key made the subject's signature. A wrong
// signature is recorded as a bit and returns S_OK; other failures go back to the caller and end
// the evaluation.
HRESULT CWQTrustEngine::CheckLink(iAsnObject* subject, iAsnObject* issuer, Flags* flags) {
  iCertApi* s = nullptr;
  iCertApi* i = nullptr;
  HRESULT hr = CertOf(subject, &s);
  if (SUCCEEDED(hr)) {
    hr = CertOf(issuer, &i);
  }
  if (FAILED(hr)) {
    return hr;
  }
  uint32_t usages = 0;
  // Only a key usage that was read and lacks the signing bit is an error; any other return from
  // the getter sets nothing.
  if (i->GetKeyUsage(&usages) == S_OK && (usages & WQCERT_KU_KEY_CERT_SIGN) == 0) {
    flags->errors |= WQTRUST_ERR_USAGE;
  }
  int32_t cA = 0, pathLength = 0, version = 0;
  hr = i->GetBasicConstraints(&cA, &pathLength);
  if (hr == S_OK && cA == 0) {
    // When the getter answers S_FALSE, the version decides: version 3 or later is flagged as not a
    // CA, while an older one is let through.
    flags->errors |= WQTRUST_ERR_NOT_CA;
  } else if (hr == S_FALSE && SUCCEEDED(i->GetVersion(&version)) && version >= 3) {
    flags->errors |= WQTRUST_ERR_NOT_CA;
  }
  WQFileTime sBefore = 0, sAfter = 0, iBefore = 0, iAfter = 0;
  hr = s->GetValidity(&sBefore, &sAfter);
  if (SUCCEEDED(hr)) {
    hr = i->GetValidity(&iBefore, &iAfter);
  }
  if (FAILED(hr)) {
    return hr;
  }
  // The subject's period should lie within the issuer's. If not, this is only information, since
  // CheckCertificate has already tested both periods against the evaluation time.
  if (sBefore < iBefore || sBefore > iAfter || sAfter < iBefore || sAfter > iAfter) {
    flags->info |= WQTRUST_INFO_VALIDITY_NESTING;
  }
  Blob modulus, exponent, signature, tbs;
  int32_t kind = 0, hashId = 0;
  hr = i->GetRsaPublicKey(&modulus.b, &exponent.b);
  if (FAILED(hr)) {
    return hr;  // E_WQASN_UNSUPPORTED_KEY_TYPE for a key that is not RSA
  }
  hr = s->GetSignature(&signature.b);
  if (SUCCEEDED(hr)) {
    hr = s->GetSignedPart(&tbs.b);
  }
  if (SUCCEEDED(hr)) {
    hr = s->GetSignatureScheme(&kind, &hashId);
  }
  if (SUCCEEDED(hr)) {
    hr = VerifyRsaSignature(hashId, modulus.b, exponent.b, signature.b, tbs.b);
  }
  if (hr == E_WQ_CRYPTO_VERIFY_SIGN_FAILED) {
    flags->errors |= WQTRUST_ERR_SIGNATURE;
    return S_OK;
  }
  return hr;
}

// Looks for an anchor anywhere in the chain, then checks the links between neighbours. The head's
// own signature is not checked here; its standing comes from the stores.
HRESULT CWQTrustEngine::CheckChain(const Chain& chain, const WQTrustOptions& options, Flags* flags) {
  bool anchored = false;
  for (const auto& object : chain) {
    bool trusted = false, distrusted = false;
    HRESULT hr = StoreMembership(object.Get(), &trusted, &distrusted);
    if (FAILED(hr)) {
      return hr;
    }
    if (distrusted) {
      // Distrust of any member counts, even beside a valid anchor. The distrusted bit is among the
      // fixed ones, so relaxing can't remove it, whereas the missing-anchor bit alone can be
      // relaxed.
      flags->errors |= WQTRUST_ERR_DISTRUSTED | WQTRUST_ERR_NO_ANCHOR;
    }
    if (trusted && !anchored) {
      anchored = CountsAsRoot(object.Get(), options);
    }
  }
  if (!anchored) {
    flags->errors |= WQTRUST_ERR_NO_ANCHOR;
  }
  // chain[k] is the issuer of chain[k + 1]. Writing the test as k + 1 < size avoids the wrap that
  // size - 1 would give for an empty chain.
  for (size_t k = 0; k + 1 < chain.size(); k++) {
    Flags link;
    HRESULT hr = CheckLink(chain[k + 1].Get(), chain[k].Get(), &link);
    if (FAILED(hr)) {
      return hr;
    }
    flags->errors |= link.errors;
    flags->info |= link.info;
  }
  return S_OK;
}

// Failures reach the caller in two ways. If building the chain or checking a single certificate
// fails, the call returns S_OK and the result carries the code; if setup or a link check fails,
// the code is returned and *out stays null.
HRESULT CWQTrustEngine::Evaluate(const WQBstr certificate, const WQTrustOptions* options, iWQTrustResult** out) {
  if (out == nullptr) {
    return E_INVALIDARG;
  }
  *out = nullptr;
  m_current = options != nullptr ? *options : m_options;
  // Zero means now. The time goes into the working copy, so stored options with a zero time take a
  // fresh one at the next call.
  if (m_current.evaluationTime == 0) {
    HRESULT hr = WQTIME_GetSystemTimeAsFileTime(&m_current.evaluationTime);
    if (FAILED(hr)) {
      return hr;
    }
  }
  WQComPtr<iAsnObject> object;
  HRESULT hr = WQPKI_CreateAsnObject(object.Put());
  if (SUCCEEDED(hr)) {
    hr = object->SetData(certificate, WQASNOBJ_CERTIFICATE, 1);
  }
  WQComPtr<iWQTrustResult> result;
  if (SUCCEEDED(hr)) {
    hr = WQPKI_CreateTrustResult(result.Put());
  }
  WQComPtr<iWQTrustResultInternal> writer;
  if (SUCCEEDED(hr)) {
    hr = result.As(&writer);
  }
  if (FAILED(hr)) {
    return hr;
  }
  writer->Reset();

  Chain chain;
  std::vector<iAsnObject*> path;
  hr = BuildChain(object.Get(), path, chain);
  Flags certificates;
  for (size_t k = 0; k < chain.size() && SUCCEEDED(hr); k++) {
    hr = CheckCertificate(chain[k].Get(), k + 1 == chain.size(), m_current, &certificates);
  }
  if (FAILED(hr)) {
    writer->SetResult(hr);
    *out = result.Detach();
    return S_OK;
  }
  if ((m_current.flags & WQTRUST_OPT_RELAX_CHAIN_ERRORS) != 0) {
    // A relaxed bit moves to info instead of vanishing, so the caller still sees it. Time errors
    // are not in this mask and remain errors.
    certificates.info |= certificates.errors & kRelaxableCertificateErrors;
    certificates.errors &= ~kRelaxableCertificateErrors;
  }
  writer->SetErrorFlags(certificates.errors);
  writer->SetInfoFlags(certificates.info);

  Flags links;
  hr = CheckChain(chain, m_current, &links);
  if (FAILED(hr)) {
    return hr;
  }
  if ((m_current.flags & WQTRUST_OPT_RELAX_CHAIN_ERRORS) != 0) {
    links.info |= links.errors & ~kFixedChainErrors;
    links.errors &= kFixedChainErrors;
  }
  writer->SetErrorFlags(links.errors);
  writer->SetInfoFlags(links.info);
  writer->SetResult(S_OK);
  uint32_t errors = 0, info = 0;
  result->GetErrorFlags(&errors);
  result->GetInfoFlags(&info);
  // Errors outweigh information: one remaining error bit means not trusted, and info bits alone
  // still mean trusted.
  writer->SetStatus(errors != 0 ? WQTRUST_STATUS_NOT_TRUSTED
                                : info != 0 ? WQTRUST_STATUS_TRUSTED_WITH_INFO : WQTRUST_STATUS_TRUSTED);
  *out = result.Detach();
  return S_OK;
}

}  // namespace pki
