/*
 * Converts RSA keys between DER and their separate integers, for plain public and private keys
 * and, reading only, for private keys in a PKCS #8 wrapper. A key enters by decoding or by setting
 * its integers and stays in the object until it is replaced; getters hand out copies without
 * leading zeros, and encoding works on a normalised copy. The private key parts are reached by
 * index, which ties several arrays to one order. Temporary buffers that may hold private values
 * are wiped before they are freed.
 */
#include <cstdlib>
#include <cstring>

#include "cryptocore/wqcc.h"
#include "foundation/rtc.h"
#include "foundation/wqstring.h"
#include "objects/pki_util.h"
#include "pki/rsakeyapi.h"

namespace {

// Copies of the integers whose outs are given, all or nothing; copies are
// wiped when a later one fails, as they may be private.
HRESULT HandOutIntegers(const WQAsnBytes* const* parts, WQBstr* const* outs, size_t n) {
  // Starts out all null, so parts that were not asked for can go through the wiping loop below. n
  // must not exceed WQRSA_PARTS.
  WQBstr copies[WQRSA_PARTS] = {};
  for (size_t i = 0; i < n; i++) {
    if (outs[i] == nullptr) {
      continue;
    }
    copies[i] = pki::CopyMagnitude(*parts[i]);
    if (copies[i] == nullptr) {
      for (size_t j = 0; j < i; j++) {
        pki::WipeFree(copies[j]);
      }
      return E_OUTOFMEMORY;
    }
  }
  // The caller's variables are written only once all copies exist, so a failure leaves them
  // untouched.
  for (size_t i = 0; i < n; i++) {
    if (outs[i] != nullptr) {
      *outs[i] = copies[i];
    }
  }
  return S_OK;
}

// The DER content of the positive integer the bytes spell: no leading
// zeros but one in front of a set top bit; zero is one zero byte.
HRESULT Normalised(const WQAsnBytes& in, WQAsnBytes* out) {
  uint64_t skip = 0;
  while (skip < in.length && in.bytes[skip] == 0) {
    skip++;
  }
  uint64_t n = in.length - skip;
  // A set top bit would make the DER integer negative, so a zero goes in front: 00 00 80 01
  // becomes 00 80 01, while 00 7F becomes 7F. With no bytes left, pad alone makes total 1, which
  // gives the single zero byte.
  bool pad = n == 0 || (in.bytes[skip] & 0x80) != 0;
  uint64_t total = n + (pad ? 1 : 0);
  auto* made = static_cast<unsigned char*>(malloc(total));
  if (made == nullptr) {
    return E_OUTOFMEMORY;
  }
  made[0] = 0;
  if (n != 0) {
    memcpy(made + (pad ? 1 : 0), in.bytes + skip, n);
  }
  HRESULT hr = out->Assign(made, total);
  // The temporary may hold part of a private key, so it is wiped whether or not Assign succeeded.
  WQCC_Wipe(made, total);
  free(made);
  return hr;
}

HRESULT AssignBlob(WQAsnBytes* to, WQBstr from) {
  return to->Assign(pki::BlobBytes(from), WQBSTR_ByteLen(from));
}

// The index is the link between the key and the outs and from arrays of the getters and setters.
// All of them must list the integers in this same order, or values would land under the wrong name
// without any error.
WQAsnBytes* PrivateParts(CP1RSAPrivateKey& k, size_t i) {
  WQAsnBytes* parts[WQRSA_PARTS] = {&k.modulus,   &k.publicExponent, &k.privateExponent,
                                    &k.prime1,    &k.prime2,         &k.exponent1,
                                    &k.exponent2, &k.coefficient};
  return parts[i];
}

// Encoding copy with normalised integers.
HRESULT NormalisedCopy(CP1RSAPublicKey& key, CP1RSAPublicKey* copy) {
  HRESULT hr = Normalised(key.modulus, &copy->modulus);
  return SUCCEEDED(hr) ? Normalised(key.publicExponent, &copy->publicExponent) : hr;
}

HRESULT NormalisedCopy(CP1RSAPrivateKey& key, CP1RSAPrivateKey* copy) {
  copy->version = 1;  // stored as version + 1: version 0
  for (size_t i = 0; i < WQRSA_PARTS; i++) {
    HRESULT hr = Normalised(*PrivateParts(key, i), PrivateParts(*copy, i));
    if (FAILED(hr)) {
      return hr;
    }
  }
  return S_OK;
}

}  // namespace

// ---- CP1RsaKeyApi ----------------------------------------------------------------

HRESULT CP1RsaKeyApi::CreateInstance(iP1RsaKeyApi** out) {
  if (out == nullptr) {
    return E_INVALIDARG;
  }
  return CWQInternalComRootTpl<CP1RsaKeyApi>::CreateInstance(IID_iP1RsaKeyApi,
                                                             reinterpret_cast<void**>(out));
}

CP1RsaKeyApi::CP1RsaKeyApi() : m_privateKey(&m_trace), m_publicKey(&m_trace) {}

CP1RsaKeyApi::~CP1RsaKeyApi() {
  m_privateKey.Clear();
  m_privateKey.DropRaw();
  m_publicKey.Clear();
  m_codec.Term();
}

// The codec is set up on first use and then shared by decoding and encoding. The table is the
// empty one, unlike the PKCS #7 table that the certificate list needs.
HRESULT CP1RsaKeyApi::EnsureCodec() {
  return m_codec.IsInitialised() ? S_OK : pki::InitCodec(&m_codec, g_WQASN_EmptyTable);
}

template <class Key>
HRESULT CP1RsaKeyApi::DecodeKey(Key* key, uint32_t* flag, WQBstr der) {
  // The old key and its flag go first, so a failed decode cannot leave the previous key looking
  // current.
  key->Clear();
  key->DropRaw();
  *flag = 0;
  HRESULT hr = EnsureCodec();
  if (SUCCEEDED(hr)) {
    // The final 1 asks for the values to be filled in; ProbeAs passes 0 to check only.
    hr = pki::MapAsnResult(key->DecodeBytes(&m_codec, pki::BlobBytes(der), WQBSTR_ByteLen(der), 1));
  }
  if (FAILED(hr)) {
    key->Clear();
    key->DropRaw();
    return hr;
  }
  *flag = 1;
  return S_OK;
}

template <class Key>
HRESULT CP1RsaKeyApi::EncodeKey(Key* key, WQBstr* der) {
  WQRTC_CHECK(der != nullptr);
  if (der == nullptr) {
    return E_POINTER;
  }
  HRESULT hr = EnsureCodec();
  if (FAILED(hr)) {
    return hr;
  }
  // Encoding a copy keeps the stored integers as they were decoded or set. The type of Key picks
  // the matching NormalisedCopy overload.
  Key copy(&m_trace);
  hr = NormalisedCopy(*key, &copy);
  unsigned char* bytes = nullptr;
  int32_t length = 0;
  if (SUCCEEDED(hr)) {
    hr = pki::MapAsnResult(copy.EncodeToBuffer(&m_codec, &bytes, &length));
  }
  if (SUCCEEDED(hr)) {
    // The encoded bytes belong to the codec, so the caller gets a counted copy instead. *der is
    // written only on success.
    WQBstr made = pki::CopyBytes(bytes, static_cast<uint64_t>(length));
    hr = made != nullptr ? S_OK : E_OUTOFMEMORY;
    if (made != nullptr) {
      *der = made;
    }
  }
  if (bytes != nullptr) {
    // The encoding may be a private key, so it is wiped first, and it goes back through the codec
    // that allocated it, not through free.
    WQCC_Wipe(bytes, static_cast<size_t>(length));
    m_codec.FreeBuffer(bytes);
  }
  copy.Clear();
  return hr;
}

HRESULT CP1RsaKeyApi::DecodePublicKey(WQBstr der) {
  return DecodeKey(&m_publicKey, &m_publicKeySet, der);
}

HRESULT CP1RsaKeyApi::GetPublicKey(WQBstr* modulus, WQBstr* publicExponent) {
  WQRTC_CHECK(m_publicKeySet != 0);
  const WQAsnBytes* parts[] = {&m_publicKey.modulus, &m_publicKey.publicExponent};
  WQBstr* outs[] = {modulus, publicExponent};
  return HandOutIntegers(parts, outs, 2);
}

HRESULT CP1RsaKeyApi::SetPublicKey(WQBstr modulus, WQBstr publicExponent) {
  m_publicKey.Clear();
  HRESULT hr = AssignBlob(&m_publicKey.modulus, modulus);
  if (SUCCEEDED(hr)) {
    hr = AssignBlob(&m_publicKey.publicExponent, publicExponent);
  }
  if (FAILED(hr)) {
    // A half-set key is dropped as a whole, so a modulus never stays behind with a missing
    // exponent.
    m_publicKey.Clear();
    m_publicKeySet = 0;
    return hr;
  }
  m_publicKeySet = 1;
  return S_OK;
}

HRESULT CP1RsaKeyApi::EncodePublicKey(WQBstr* der) { return EncodeKey(&m_publicKey, der); }

HRESULT CP1RsaKeyApi::DecodePrivateKey(WQBstr der) {
  return DecodeKey(&m_privateKey, &m_privateKeySet, der);
}

// Any out may be null when the caller does not need that integer; HandOutIntegers skips it and
// makes no copy.
HRESULT CP1RsaKeyApi::GetPrivateKey(WQBstr* modulus, WQBstr* publicExponent,
                                    WQBstr* privateExponent, WQBstr* prime1, WQBstr* prime2,
                                    WQBstr* exponent1, WQBstr* exponent2, WQBstr* coefficient) {
  WQRTC_CHECK(m_privateKeySet != 0);
  const WQAsnBytes* parts[WQRSA_PARTS];
  for (size_t i = 0; i < WQRSA_PARTS; i++) {
    parts[i] = PrivateParts(m_privateKey, i);
  }
  WQBstr* outs[] = {modulus, publicExponent, privateExponent, prime1,
                    prime2,  exponent1,      exponent2,       coefficient};
  return HandOutIntegers(parts, outs, WQRSA_PARTS);
}

HRESULT CP1RsaKeyApi::SetPrivateKey(WQBstr modulus, WQBstr publicExponent, WQBstr privateExponent,
                                    WQBstr prime1, WQBstr prime2, WQBstr exponent1,
                                    WQBstr exponent2, WQBstr coefficient) {
  m_privateKey.Clear();
  m_privateKey.DropRaw();
  WQBstr from[] = {modulus, publicExponent, privateExponent, prime1,
                   prime2,  exponent1,      exponent2,       coefficient};
  for (size_t i = 0; i < WQRSA_PARTS; i++) {
    // Whatever made the assignment fail, the caller sees E_OUTOFMEMORY, and the parts already set
    // are cleared.
    if (FAILED(AssignBlob(PrivateParts(m_privateKey, i), from[i]))) {
      m_privateKey.Clear();
      m_privateKeySet = 0;
      return E_OUTOFMEMORY;
    }
  }
  m_privateKeySet = 1;
  return S_OK;
}

HRESULT CP1RsaKeyApi::EncodePrivateKey(WQBstr* der) { return EncodeKey(&m_privateKey, der); }

// ---- CP8Api ----------------------------------------------------------------------

HRESULT CP8Api::CreateInstance(iP8Api** out) {
  if (out == nullptr) {
    return E_INVALIDARG;
  }
  return CWQInternalComRootTpl<CP8Api>::CreateInstance(IID_iP8Api, reinterpret_cast<void**>(out));
}

CP8Api::CP8Api() : m_keyInfo(&m_trace) {}

CP8Api::~CP8Api() {
  ClearKeyInfo();
  m_codec.Term();
}

// Drops the values, the raw bytes and the decoded mark together, so that m_decoded cannot outlive
// the key it speaks for.
void CP8Api::ClearKeyInfo() {
  m_keyInfo.Clear();
  m_keyInfo.DropRaw();
  m_decoded = 0;
}

// Only the address of the variable is kept. It must stay valid until Decode, which reads the blob
// it holds at that moment.
HRESULT CP8Api::Attach(WQBstr* blob) {
  ClearKeyInfo();
  m_attached = blob;
  return S_OK;
}

HRESULT CP8Api::Decode() {
  WQRTC_CHECK(m_attached != nullptr);
  if (!m_codec.IsInitialised()) {
    HRESULT hr = pki::InitCodec(&m_codec, g_WQASN_EmptyTable);
    if (FAILED(hr)) {
      return hr;
    }
  }
  ClearKeyInfo();
  WQBstr blob = m_attached != nullptr ? *m_attached : nullptr;
  uint32_t length = WQBSTR_ByteLen(blob);
  if (length != 0) {
    HRESULT hr =
        pki::MapAsnResult(m_keyInfo.DecodeBytes(&m_codec, pki::BlobBytes(blob), length, 1));
    if (FAILED(hr)) {
      ClearKeyInfo();
      return hr;
    }
  }
  // A wrapper that decodes well but holds no RSA key is still refused, and its contents are
  // dropped. m_decoded is therefore set only when there is an RSA key to hand out.
  if (m_keyInfo.rsaKeyDecoded == 0) {
    ClearKeyInfo();
    return E_WQASN_UNSUPPORTED_KEY_TYPE;
  }
  m_decoded = 1;
  return S_OK;
}

HRESULT CP8Api::GetRsaKey(WQBstr* modulus, WQBstr* publicExponent, WQBstr* privateExponent,
                          WQBstr* prime1, WQBstr* prime2, WQBstr* exponent1, WQBstr* exponent2,
                          WQBstr* coefficient) {
  // Unlike the getters of CP1RsaKeyApi, calling this before a successful Decode is an ordinary
  // error return.
  if (m_decoded == 0) {
    return E_UNEXPECTED;
  }
  if (m_keyInfo.rsaKeyDecoded == 0) {
    return E_WQASN_UNSUPPORTED_KEY_TYPE;
  }
  const WQAsnBytes* parts[WQRSA_PARTS];
  for (size_t i = 0; i < WQRSA_PARTS; i++) {
    parts[i] = PrivateParts(m_keyInfo.rsaPrivateKey, i);
  }
  WQBstr* outs[] = {modulus, publicExponent, privateExponent, prime1,
                    prime2,  exponent1,      exponent2,       coefficient};
  return HandOutIntegers(parts, outs, WQRSA_PARTS);
}

// Lends the object's own structure, not a copy: the caller must not free it, and the next Attach
// or Decode empties it. It is handed out even before a Decode.
HRESULT CP8Api::GetPrivateKeyInfo(CP8PrivateKeyInfo** info) {
  WQRTC_CHECK(info != nullptr);
  if (info == nullptr) {
    return E_POINTER;
  }
  *info = &m_keyInfo;
  return S_OK;
}
