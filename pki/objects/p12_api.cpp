/*
 * Reads a PKCS#12 file, checks its MAC, decrypts its contents and hands out certificates and RSA
 * keys. Decode drives the work: it parses the outer structure, asks a callback to verify the MAC,
 * has the callback decrypt each encrypted SafeContents and then the shrouded key bags, and stores
 * the decoded results inside m_pfx. GetCertificates and GetPrivateKeys later walk that same tree
 * and copy out what was decrypted, so they need a successful Decode first. Verification and
 * decryption lie with the callback; this class handles structure, parameters and buffers, wiping
 * plaintext before freeing it.
 */
#include <cstdlib>
#include <cwchar>

#include "asn1/asnpkcs8.h"
#include "asn1/asnstrings.h"
#include "cryptocore/wqcc.h"
#include "foundation/rtc.h"
#include "foundation/wqfailpath.h"
#include "foundation/wqmsgtext.h"
#include "foundation/wqstring.h"
#include "foundation/wqtrace.h"
#include "objects/p12_pbe.h"
#include "objects/pki_util.h"
#include "pki/p12api.h"
#include "pki/rsakeyapi.h"

namespace {

constexpr uint32_t kFriendlyName = 517;
constexpr uint32_t kLocalKeyId = 518;
// Certificate bags: certBag, and the X509 certificate bag of older tables.
constexpr uint32_t kX509CertificateBag = 406;

// PBES2 (1.2.840.113549.1.5.13), the default of current OpenSSL.
constexpr const wchar_t* kPbes2 = L"1.2.840.113549.1.5.13";

// "<scheme> is not a scheme of key files (export the file again with ...)"
constexpr uint32_t kResSchemeRemedyText = 0x60311;
// "the file's MAC uses <digest>, which key files do not support (...)"
constexpr uint32_t kResMacRemedyText = 0x603F0;

// The names of the digests a MAC of current tools uses.
struct DigestName {
  const wchar_t* oid;
  const wchar_t* name;
};
// Used for wording messages only; a digest listed here is still refused as a MAC.
constexpr DigestName kDigestNames[] = {
    {L"2.16.840.1.101.3.4.2.1", L"SHA-256"}, {L"2.16.840.1.101.3.4.2.2", L"SHA-384"},
    {L"2.16.840.1.101.3.4.2.3", L"SHA-512"}, {L"2.16.840.1.101.3.4.2.4", L"SHA-224"},
    {L"1.2.840.113549.2.5", L"MD5"},
};

// An unknown digest comes back as its own OID text, so the message can still name it; the result
// then lives only as long as the argument.
const wchar_t* DigestNameOf(const wchar_t* oid) {
  for (const DigestName& d : kDigestNames) {
    if (wcscmp(d.oid, oid) == 0) {
      return d.name;
    }
  }
  return oid;
}

// Replaces null by an empty string, since the result goes to wcscmp and %ls.
const wchar_t* OidText(const WQAsnOid& oid) { return oid.text != nullptr ? oid.text : L""; }

// A refused scheme says why and what to do, also in the command log (the
// object's own sink keeps nothing).
void TraceRefusedScheme(CWQOut* sink, const wchar_t* what, const wchar_t* oid, bool mac = false) {
  const wchar_t* cause = wcscmp(oid, kPbes2) == 0 ? L"PBES2 (PBKDF2 with AES), the default of current OpenSSL"
                         : mac                    ? DigestNameOf(oid)
                                                  : oid;
  static constexpr const wchar_t* kFormat =
      L"P12 file %ls uses %ls, which key files do not support: key files must use the PKCS#12 PBE "
      L"schemes with a SHA-1 MAC; export the file again, for example with \"openssl pkcs12 "
      L"-export -legacy\"";
  WQASN_Trace(sink, kFormat, what, cause);
  // The console names the remedy too, not only the log.
  wchar_t* remedy = mac ? WQRES_FormatString(kResMacRemedyText, DigestNameOf(oid))
                        : WQRES_FormatString(kResSchemeRemedyText, wcscmp(oid, kPbes2) == 0 ? L"PBES2" : oid);
  // A file read twice (a probe, then the open) is told once in the log.
  const wchar_t* noted = WQERR_PeekFailureSubject(E_WQASN_UNSUPPORTED_ALGORITHM);
  if (remedy == nullptr || noted == nullptr || wcscmp(noted, remedy) != 0) {
    WQTRACE_PrintfLine(nullptr, WQTRACE_LEVEL_ERROR, kFormat, what, cause);
  }
  if (remedy != nullptr) {
    WQERR_SetFailureSubject(E_WQASN_UNSUPPORTED_ALGORITHM, remedy);
    WQRES_FreeString(remedy);
  }
}

void FreeParams(WQP12PbeParams* params) {
  if (params != nullptr) {
    WQBSTR_Free(params->iv);
    WQBSTR_Free(params->salt);
    free(params);
  }
}

// The record for DecryptContent or DecryptKey from a PBE algorithm
// identifier; traces and fails as the reader does for what it refuses.
HRESULT MakeParams(CWQOut* sink, const CP1AlgorithmIdentifier& algorithm, const wchar_t* what,
                   WQP12PbeParams** out) {
  // The two failures carry different codes: DecryptKeyBag adds its advice to the user only for an
  // unsupported algorithm, not for bad parameters.
  const pki::P12Pbe* pbe = pki::FindP12Pbe(algorithm.algorithmId);
  if (pbe == nullptr) {
    WQASN_Trace(sink, L"Unsupported algorithm for encrypted %ls in P12 file [%ls]", what,
                OidText(algorithm.algorithm));
    return E_WQASN_UNSUPPORTED_ALGORITHM;
  }
  auto* pbeParameters = dynamic_cast<CP5PbeParameters*>(algorithm.parameters);
  if (algorithm.parametersType != WQASN_PARAMS_PBE || pbeParameters == nullptr) {
    WQASN_Trace(sink, L"Invalid or missing algorithm parameters for encrypted SafeContent in P12 file");
    return E_WQASN_INVALID_ALGORITHM_PARAMS;
  }
  // Zeroed memory leaves iv null, as no IV is set here, and salt null when the file gives an empty
  // one.
  auto* params = static_cast<WQP12PbeParams*>(calloc(1, sizeof(WQP12PbeParams)));
  if (params == nullptr) {
    return E_OUTOFMEMORY;
  }
  params->kdfMechanism = WQP12_MECH_SHA1_PBE;
  params->cipherMechanism = pbe->cipherMechanism;
  params->keyLength = pbe->keyLength;
  params->iterations = static_cast<uint32_t>(pbeParameters->iterations);
  if (pbeParameters->salt.length != 0 &&
      (params->salt = pki::CopyBytes(pbeParameters->salt)) == nullptr) {
    FreeParams(params);
    return E_OUTOFMEMORY;
  }
  *out = params;
  return S_OK;
}

// The length is signed, and a negative value cast to size_t would become a huge wipe, so only
// positive lengths are wiped; the buffer is freed in either case.
void WipeFreePlain(uint8_t* plain, int32_t length) {
  if (plain != nullptr) {
    if (length > 0) {
      WQCC_Wipe(plain, static_cast<size_t>(length));
    }
    free(plain);
  }
}

// First value of the bag attribute of the given type, or NULL.
iWQPdu* FirstAttributeValue(CP12SafeBag* bag, uint32_t type) {
  // An attribute of the right type with an empty value set is passed over and the search goes on
  // to the next one.
  for (uint32_t i = 0; i < bag->bagAttributes.Count(); i++) {
    CP12Attribute* attribute = bag->bagAttributes.At(i);
    if (attribute->attrAppType == type && attribute->attrValues.Count() != 0) {
      return attribute->attrValues.At(0);
    }
  }
  return nullptr;
}

// Absent attributes leave their fields null, which is not an error. After a failure the first
// field may already be filled; DecryptKeyBag frees both either way.
HRESULT FillAttributes(CP12SafeBag* bag, WQP12BagAttributes* attributes) {
  if (auto* name = dynamic_cast<CP9FriendlyName*>(FirstAttributeValue(bag, kFriendlyName))) {
    if (name->text != nullptr &&
        (attributes->friendlyName = WQBSTR_Alloc(name->text)) == nullptr) {
      return E_OUTOFMEMORY;
    }
  }
  if (auto* id = dynamic_cast<CP9LocalKeyId*>(FirstAttributeValue(bag, kLocalKeyId))) {
    if ((attributes->localKeyId = pki::CopyBytes(id->data)) == nullptr) {
      return E_OUTOFMEMORY;
    }
  }
  return S_OK;
}

HRESULT AppendRsaKey(CP1RSAPrivateKey& key, WQP12RsaKey** array, uint32_t* count) {
  // If realloc fails, *array still owns the old block, so the caller can free it with the count
  // unchanged.
  auto* grown = static_cast<WQP12RsaKey*>(realloc(*array, sizeof(WQP12RsaKey) * (*count + 1)));
  if (grown == nullptr) {
    return E_OUTOFMEMORY;
  }
  *array = grown;
  // The record is zeroed and counted before its parts are copied. If the fourth copy fails, the
  // count already includes this key and WQP12_FreeRsaKeys wipes the three finished parts with the
  // rest.
  WQP12RsaKey* record = &grown[*count];
  *record = WQP12RsaKey{};
  (*count)++;
  const WQAsnBytes* parts[] = {&key.modulus, &key.publicExponent, &key.privateExponent,
                               &key.prime1,  &key.prime2,         &key.exponent1,
                               &key.exponent2, &key.coefficient};
  WQBstr* outs[] = {&record->modulus, &record->publicExponent, &record->privateExponent,
                    &record->prime1,  &record->prime2,         &record->exponent1,
                    &record->exponent2, &record->coefficient};
  for (size_t i = 0; i < 8; i++) {
    if ((*outs[i] = pki::CopyMagnitude(*parts[i])) == nullptr) {
      return E_OUTOFMEMORY;
    }
  }
  return S_OK;
}

}  // namespace

void WQP12_FreeRsaKeys(WQP12RsaKey* keys, uint32_t count) {
  if (keys == nullptr) {
    return;
  }
  for (uint32_t i = 0; i < count; i++) {
    WQP12RsaKey& k = keys[i];
    // Each part is a buffer of its own, so wiping the array afterwards clears just the pointers
    // and not the key.
    for (WQBstr b : {k.modulus, k.publicExponent, k.privateExponent, k.prime1, k.prime2,
                     k.exponent1, k.exponent2, k.coefficient}) {
      pki::WipeFree(b);
    }
  }
  WQCC_Wipe(keys, sizeof(WQP12RsaKey) * count);
  free(keys);
}

HRESULT CP12Api::CreateInstance(iP12Api** out) {
  if (out == nullptr) {
    return E_INVALIDARG;
  }
  return CWQInternalComRootTpl<CP12Api>::CreateInstance(IID_iP12Api, reinterpret_cast<void**>(out));
}

CP12Api::CP12Api() : m_pfx(&m_trace) {}

CP12Api::~CP12Api() {
  ClearPfx();
  m_codec.Term();
}

void CP12Api::ClearPfx() {
  m_pfx.Clear();
  m_pfx.DropRaw();
  m_decoded = 0;
}

// Keeps the address of the caller's variable, not the blob; Decode reads through it, so it must
// stay valid until then. Results of an earlier Decode are dropped at once.
HRESULT CP12Api::Attach(WQBstr* blob) {
  ClearPfx();
  m_attached = blob;
  return S_OK;
}

// Checks the structure only, without password or callback, and leaves m_pfx as it is.
HRESULT CP12Api::Probe() {
  WQRTC_CHECK(m_attached != nullptr);
  if (m_attached == nullptr) {
    return E_UNEXPECTED;
  }
  return pki::ProbeAs<CP12Pfx>(g_WQASN_Pkcs12Table, *m_attached);
}

// Without a callback a default one is created, and a given one is shared for the duration of the
// call. A null password means SetPassword is not called, so the callback keeps whatever it has.
HRESULT CP12Api::Decode(iP12ApiCallback* callback, const wchar_t* password) {
  WQComPtr<iP12ApiCallback> holder;
  if (callback == nullptr) {
    HRESULT hr = _CP12ApiCallback::CreateInstance(holder.Put());
    if (FAILED(hr)) {
      return hr;
    }
  } else {
    holder = WQComPtr<iP12ApiCallback>::Share(callback);
  }
  HRESULT hr = password != nullptr ? holder->SetPassword(password) : S_OK;
  if (SUCCEEDED(hr) && !m_codec.IsInitialised()) {
    hr = pki::InitCodec(&m_codec, g_WQASN_Pkcs12Table);
  }
  if (SUCCEEDED(hr)) {
    hr = DecodeAndDecrypt(holder.Get());
  }
  // OnComplete has the last word, since its return value replaces hr. If it fails after a good
  // decryption, m_decoded goes back to 0 and the tree is cleared, so nothing is left to fetch.
  if (SUCCEEDED(hr)) {
    m_decoded = 1;
    hr = holder->OnComplete(S_OK);
  } else {
    hr = holder->OnComplete(pki::MapAsnResult(hr));
  }
  if (FAILED(hr)) {
    ClearPfx();
  }
  return hr;
}

HRESULT CP12Api::DecodeAndDecrypt(iP12ApiCallback* callback) {
  ClearPfx();
  WQRTC_CHECK(m_attached != nullptr);
  WQBstr blob = m_attached != nullptr ? *m_attached : nullptr;
  uint32_t length = WQBSTR_ByteLen(blob);
  if (length != 0) {
    HRESULT hr = m_pfx.DecodeBytes(&m_codec, pki::BlobBytes(blob), length, 1);
    if (FAILED(hr)) {
      return hr;
    }
  }
  // The MAC is checked before anything is decrypted, so when the check fails no plaintext is
  // produced.
  HRESULT hr = CheckMac(callback);
  if (FAILED(hr)) {
    return hr;
  }
  auto* data = dynamic_cast<CP7Data*>(m_pfx.authSafe.content);
  auto* safe = m_pfx.authSafe.contentAppType == WQASN_CONTENT_DATA && data != nullptr
                   ? dynamic_cast<CP12AuthenticatedSafe*>(data->innerObject)
                   : nullptr;
  // The safe holds a list of parts. An encrypted part is decrypted first and then its key bags,
  // which carry a second layer of encryption; a plain part goes straight to its key bags. A
  // typical file has the certificates in an encrypted part and the key in a plain one.
  for (uint32_t i = 0; safe != nullptr && i < safe->contentInfos.Count(); i++) {
    CP7ContentInfo* info = safe->contentInfos.At(i);
    if (info->contentAppType == WQASN_CONTENT_ENCRYPTED_DATA) {
      auto* encrypted = dynamic_cast<CP7EncryptedData*>(info->content);
      if (encrypted == nullptr) {
        continue;
      }
      CP7EncryptedContentInfo& content = encrypted->encryptedContentInfo;
      // What cannot be decrypted is only missing from the results.
      if (FAILED(DecryptSafeContents(callback, &content)) || content.contentDecrypted == 0) {
        continue;
      }
      // Unlike a SafeContents that fails above, a key bag that fails ends the whole Decode. Null
      // contents simply have no bags to visit.
      hr = DecryptKeyBags(callback, dynamic_cast<CP12SafeContents*>(content.decryptedObject));
    } else if (info->contentAppType == WQASN_CONTENT_DATA) {
      auto* plain = dynamic_cast<CP7Data*>(info->content);
      hr = DecryptKeyBags(callback, plain != nullptr && plain->innerDecoded != 0
                                        ? dynamic_cast<CP12SafeContents*>(plain->innerObject)
                                        : nullptr);
    }
    if (FAILED(hr)) {
      return hr;
    }
  }
  return S_OK;
}

HRESULT CP12Api::CheckMac(iP12ApiCallback* callback) {
  if (m_pfx.hasMacData == 0) {
    WQASN_Trace(&m_trace, L"P12 file is not protected with password integrity mode, continuing");
    return S_OK;
  }
  const CP1AlgorithmIdentifier& algorithm = m_pfx.mac.digestAlgorithm;
  if (algorithm.algorithmId != WQASN_ALG_SHA1) {
    WQASN_Trace(&m_trace, L"Unsupported algorithm for password mode integrity: [%ls] in P12 file",
                OidText(algorithm.algorithm));
    TraceRefusedScheme(&m_trace, L"integrity MAC", OidText(algorithm.algorithm), true);
    return E_WQASN_UNSUPPORTED_ALGORITHM;
  }
  if (m_pfx.mac.digest.length != 20) {
    WQASN_Trace(&m_trace, L"Invalid hash size for password integrity mode (%u instead of %u)",
                static_cast<uint32_t>(m_pfx.mac.digest.length), 20u);
  }
  auto* data = m_pfx.authSafe.contentAppType == WQASN_CONTENT_DATA
                   ? dynamic_cast<CP7Data*>(m_pfx.authSafe.content)
                   : nullptr;
  if (data == nullptr || data->data.length == 0) {
    WQASN_Trace(&m_trace, L"Unexpected empty data content for P12 file");
    return S_OK;
  }
  // An empty salt is passed on as null, so a null copy means failure only if the file does give a
  // salt.
  WQBstr salt = m_pfx.macSalt.length != 0 ? pki::CopyBytes(m_pfx.macSalt) : nullptr;
  WQBstr digest = pki::CopyBytes(m_pfx.mac.digest);
  // Starting from out of memory lets a failed copy fall through to the shared cleanup with the
  // right code.
  HRESULT hr = E_OUTOFMEMORY;
  if ((salt != nullptr || m_pfx.macSalt.length == 0) && digest != nullptr) {
    hr = callback->VerifyMac(WQP12_MECH_SHA1_PBA_HMAC, salt, m_pfx.iterations, digest,
                             data->data.bytes, static_cast<int32_t>(data->data.length));
  }
  WQBSTR_Free(salt);
  WQBSTR_Free(digest);
  return FAILED(hr) ? hr : S_OK;
}

HRESULT CP12Api::DecryptSafeContents(iP12ApiCallback* callback, CP7EncryptedContentInfo* content) {
  // Nothing to decrypt is not an error, but contentDecrypted stays 0 and DecodeAndDecrypt skips
  // the part.
  if (content->hasEncryptedContent == 0 || content->encryptedContent.length == 0) {
    WQASN_Trace(&m_trace, L"Unexpected empty encrypted SafeContent in P12 file");
    return S_OK;
  }
  WQP12PbeParams* params = nullptr;
  HRESULT hr = MakeParams(&m_trace, content->contentEncryptionAlgorithm, L"SafeContent", &params);
  if (FAILED(hr)) {
    return hr;
  }
  uint8_t* plain = nullptr;
  int32_t plainLength = 0;
  hr = callback->DecryptContent(params, content->encryptedContent.bytes,
                                static_cast<int32_t>(content->encryptedContent.length), &plain,
                                &plainLength);
  FreeParams(params);
  if (SUCCEEDED(hr) && plain != nullptr && plainLength > 0) {
    iWQPdu* contents = nullptr;
    hr = content->decryptedContent.Assign(plain, static_cast<uint64_t>(plainLength));
    if (SUCCEEDED(hr)) {
      // The tree is built in a separate object and attached to content only once it has decoded in
      // full, so later walks never meet a half-read one.
      hr = m_codec.CreateByPdu(CP12SafeContents::kPdu, &m_trace, &contents,
                               &content->decryptedAppType);
    }
    if (SUCCEEDED(hr)) {
      hr = contents->DecodeBytes(&m_codec, plain, static_cast<uint32_t>(plainLength), 1);
    }
    if (SUCCEEDED(hr)) {
      content->decryptedObject = contents;
      content->contentDecrypted = 1;
    } else {
      delete contents;
      content->decryptedContent.Clear();
      content->decryptedAppType = 0;
    }
  }
  // Runs on every path after the callback, so the plaintext is wiped even when decoding it failed.
  WipeFreePlain(plain, plainLength);
  return FAILED(hr) ? hr : S_OK;
}

HRESULT CP12Api::DecryptKeyBags(iP12ApiCallback* callback, CP12SafeContents* contents) {
  for (uint32_t i = 0; contents != nullptr && i < contents->safeBags.Count(); i++) {
    CP12SafeBag* bag = contents->safeBags.At(i);
    if (bag->bagAppType == WQASN_BAG_SHROUDED_KEY) {
      HRESULT hr = DecryptKeyBag(callback, bag);
      if (FAILED(hr)) {
        return hr;
      }
    }
  }
  return S_OK;
}

HRESULT CP12Api::DecryptKeyBag(iP12ApiCallback* callback, CP12SafeBag* bag) {
  auto* key = dynamic_cast<CP8EncryptedPrivateKeyInfo*>(bag->bagValue);
  if (key == nullptr || key->encryptedData.length == 0) {
    WQASN_Trace(&m_trace, L"Unexpected empty encrypted KeyContent in P12 file");
    return S_OK;
  }
  WQP12PbeParams* params = nullptr;
  HRESULT hr = MakeParams(&m_trace, key->encryptionAlgorithm, L"KeyContent", &params);
  // A refused key scheme stops the whole file, so the user is told the remedy here; a refused
  // SafeContents is only skipped and gets the plain trace.
  if (hr == E_WQASN_UNSUPPORTED_ALGORITHM) {
    TraceRefusedScheme(&m_trace, L"key encryption", OidText(key->encryptionAlgorithm.algorithm));
  }
  if (FAILED(hr)) {
    return hr;
  }
  // Attributes are gathered before decryption because the callback receives them together with the
  // encrypted key.
  WQP12BagAttributes attributes{};
  WQBstr encrypted = pki::CopyBytes(key->encryptedData);
  hr = encrypted != nullptr ? S_OK : E_OUTOFMEMORY;
  if (SUCCEEDED(hr) && bag->hasAttributes != 0) {
    hr = FillAttributes(bag, &attributes);
  }
  uint8_t* plain = nullptr;
  int32_t plainLength = 0;
  if (SUCCEEDED(hr)) {
    hr = callback->DecryptKey(params, &attributes, encrypted,
                              static_cast<int32_t>(key->encryptedData.length), &plain,
                              &plainLength);
  }
  // If the callback succeeds without returning plaintext, keyDecrypted stays 0 and GetPrivateKeys
  // leaves the key out; this is not reported as a failure.
  if (SUCCEEDED(hr) && plain != nullptr && plainLength > 0) {
    hr = key->privateKeyInfo.DecodeBytes(&m_codec, plain, static_cast<uint32_t>(plainLength), 1);
    if (SUCCEEDED(hr)) {
      key->keyDecrypted = 1;
    }
  }
  WipeFreePlain(plain, plainLength);
  FreeParams(params);
  WQBSTR_Free(encrypted);
  WQBSTR_Free(attributes.friendlyName);
  WQBSTR_Free(attributes.localKeyId);
  return FAILED(hr) ? hr : S_OK;
}

// Visits the bags of the readable parts: plain ones that were decoded and encrypted ones that
// Decode managed to decrypt. A visitor returns S_OK to pass over a bag; a failure stops the walk
// and becomes the result.
template <class Visit>
HRESULT CP12Api::ForEachSafeContents(Visit&& visit) {
  auto* data = m_pfx.authSafe.contentAppType == WQASN_CONTENT_DATA
                   ? dynamic_cast<CP7Data*>(m_pfx.authSafe.content)
                   : nullptr;
  auto* safe = data != nullptr ? dynamic_cast<CP12AuthenticatedSafe*>(data->innerObject) : nullptr;
  for (uint32_t i = 0; safe != nullptr && i < safe->contentInfos.Count(); i++) {
    CP7ContentInfo* info = safe->contentInfos.At(i);
    CP12SafeContents* contents = nullptr;
    if (info->contentAppType == WQASN_CONTENT_DATA) {
      auto* plain = dynamic_cast<CP7Data*>(info->content);
      if (plain != nullptr && plain->innerDecoded != 0) {
        contents = dynamic_cast<CP12SafeContents*>(plain->innerObject);
      }
    } else if (info->contentAppType == WQASN_CONTENT_ENCRYPTED_DATA) {
      auto* encrypted = dynamic_cast<CP7EncryptedData*>(info->content);
      if (encrypted != nullptr && encrypted->encryptedContentInfo.contentDecrypted != 0) {
        contents = dynamic_cast<CP12SafeContents*>(encrypted->encryptedContentInfo.decryptedObject);
      }
    }
    for (uint32_t b = 0; contents != nullptr && b < contents->safeBags.Count(); b++) {
      HRESULT hr = visit(contents->safeBags.At(b));
      if (FAILED(hr)) {
        return hr;
      }
    }
  }
  return S_OK;
}

HRESULT CP12Api::GetCertificates(WQBstr** certificates, uint32_t* count) {
  WQRTC_CHECK(m_decoded != 0 && certificates != nullptr && count != nullptr);
  if (certificates == nullptr || count == nullptr) {
    return E_POINTER;
  }
  // A file without certificates gives null, 0 and S_OK.
  WQBstr* array = nullptr;
  uint32_t n = 0;
  // The lambda grows array by one per certificate. A failed copy or realloc frees just the new
  // copy, and array with its n entries stays intact for the cleanup below.
  HRESULT hr = ForEachSafeContents([&](CP12SafeBag* bag) -> HRESULT {
    if (bag->bagAppType != WQASN_BAG_CERTIFICATE && bag->bagAppType != kX509CertificateBag) {
      return S_OK;
    }
    auto* certBag = dynamic_cast<CP12CertBag*>(bag->bagValue);
    if (certBag == nullptr || certBag->certAppType != WQASN_CERT_X509) {
      return S_OK;
    }
    WQBstr copy = pki::CopyBytes(certBag->x509Certificate.data);
    auto* grown = copy != nullptr ? static_cast<WQBstr*>(realloc(array, sizeof(WQBstr) * (n + 1)))
                                  : nullptr;
    if (grown == nullptr) {
      WQBSTR_Free(copy);
      return E_OUTOFMEMORY;
    }
    array = grown;
    array[n++] = copy;
    return S_OK;
  });
  if (FAILED(hr)) {
    for (uint32_t i = 0; i < n; i++) {
      WQBSTR_Free(array[i]);
    }
    free(array);
    return hr;
  }
  *certificates = array;
  *count = n;
  return S_OK;
}

HRESULT CP12Api::GetPrivateKeys(WQP12RsaKey** keys, uint32_t* count) {
  WQRTC_CHECK(m_decoded != 0 && keys != nullptr && count != nullptr);
  if (keys == nullptr || count == nullptr) {
    return E_POINTER;
  }
  WQP12RsaKey* array = nullptr;
  uint32_t n = 0;
  HRESULT hr = ForEachSafeContents([&](CP12SafeBag* bag) -> HRESULT {
    // Only keys from shrouded bags are returned, and only once decrypted and recognised as RSA;
    // others are passed over without an error, so count may be 0.
    auto* key = bag->bagAppType == WQASN_BAG_SHROUDED_KEY
                    ? dynamic_cast<CP8EncryptedPrivateKeyInfo*>(bag->bagValue)
                    : nullptr;
    if (key == nullptr || key->keyDecrypted == 0 || key->privateKeyInfo.rsaKeyDecoded == 0) {
      return S_OK;
    }
    return AppendRsaKey(key->privateKeyInfo.rsaPrivateKey, &array, &n);
  });
  if (FAILED(hr)) {
    WQP12_FreeRsaKeys(array, n);
    return hr;
  }
  *keys = array;
  *count = n;
  return S_OK;
}

// Works on the given bytes alone and does not touch the decoded file. The five null arguments
// stand for the key parts not wanted.
HRESULT CP12Api::GetRsaKeyParts(const uint8_t* bytes, uint32_t length, WQBstr* modulus,
                                WQBstr* publicExponent, WQBstr* privateExponent) {
  WQBstr copy = pki::CopyBytes(bytes, bytes != nullptr ? length : 0);
  if (copy == nullptr) {
    return E_OUTOFMEMORY;
  }
  WQComPtr<iP8Api> key;
  HRESULT hr = CP8Api::CreateInstance(key.Put());
  if (SUCCEEDED(hr)) {
    key->Attach(&copy);
    hr = key->Decode();
  }
  if (SUCCEEDED(hr)) {
    hr = key->GetRsaKey(modulus, publicExponent, privateExponent, nullptr, nullptr, nullptr,
                        nullptr, nullptr);
  }
  // The key was given the address of copy, so it is let go before the buffer is wiped and freed.
  key.Reset();
  pki::WipeFree(copy);
  return FAILED(hr) ? hr : S_OK;
}

// The pointer leads into this object: it must not be freed or outlive the object, and the next
// Attach or Decode changes what it shows.
HRESULT CP12Api::GetPfx(CP12Pfx** pfx) {
  WQRTC_CHECK(pfx != nullptr);
  if (pfx == nullptr) {
    return E_POINTER;
  }
  *pfx = &m_pfx;
  return S_OK;
}
