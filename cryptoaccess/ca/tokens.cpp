// The token side of the crypto access object: the configured PKCS#11
// libraries in one collection, the tokens in their slots, login, and the
// RSA private keys of a token that carry a usable certificate as token key
// records of the registry.
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <new>
#include <vector>

#include "ca/wqca_object.h"
#include "cryptoaccess/wqcacertchecks.h"
#include "cryptoaccess/wqcatokens.h"
#include "cryptoaccess/wqp11.h"
#include "cryptocore/algids.h"
#include "cryptocore/wqcc.h"
#include "foundation/rtc.h"
#include "foundation/wqconv.h"
#include "foundation/wqprop.h"
#include "foundation/wqreg.h"
#include "foundation/wqstring.h"
#include "foundation/wqtime.h"
#include "foundation/wqtrace.h"
#include "pki/certapi.h"
#include "policy/policies.h"

namespace {

// Loads PKCS#11 libraries into one collection, lists and logs in to the tokens behind them, and
// turns their RSA private keys into registry records. The collection is created on first use and
// dropped by reload or refresh. A key load reads the token's certificates and private keys, pairs
// them by CKA_ID and key hash, checks usage, grace period and trust, then registers what is left.
// A registered record takes over the key's open session, which unwrapping and signing use later.
// Public methods hold the object lock and call each other, so that lock must be re-entrant.
constexpr uint32_t kPolicyDisableTokenAccess = 12;
constexpr uint32_t kPolicyTokens = 62;
constexpr uint32_t kRelease_Refresh = 9;

// Tried in this order, and only when the policy yields no accepted entry. A path that cannot be
// loaded is skipped, so the list may name libraries that are not installed.
const wchar_t* const kDefaultLibraries[] = {
    L"/usr/lib64/libeTPkcs11.so",
    L"/usr/lib/pkcs11/libgclib.so",
    L"/usr/local/lib/libiaspkcs11.so",
    L"/usr/lib/x86_64-linux-gnu/opensc-pkcs11.so",
};

// Folds every positive success code into S_OK and leaves failures alone: S_FALSE, which is 1,
// becomes 0, while E_FAIL is negative and passes through.
HRESULT Clamp(HRESULT hr) { return hr > 0 ? S_OK : hr; }

void Trace(const wchar_t* format, ...) {
  WQTraceFile* trace = WQTRACE_GetDiagnosticTrace();
  if (trace == nullptr) {
    return;
  }
  va_list args;
  va_start(args, format);
  WQTRACE_VPrintfLine(trace, WQTRACE_LEVEL_PLAIN, format, args);
  va_end(args);
}

void Dump(const void* bytes, size_t length) {
  WQTraceFile* trace = WQTRACE_GetDiagnosticTrace();
  if (trace != nullptr) {
    WQTRACE_DumpBytesLine(trace, WQTRACE_LEVEL_PLAIN, static_cast<const uint8_t*>(bytes),
                          static_cast<uint32_t>(length));
  }
}

const wchar_t* Word(uint32_t flag) { return flag != 0 ? L"true" : L"false"; }

WQFileTime Now() {
  WQFileTime now = 0;
  (void)WQTIME_GetSystemTimeAsFileTime(&now);
  return now;
}

// Copies by stored byte length and not up to a terminator, so binary data such as a certificate
// survives embedded zeros. A null result means either a null source or no memory; callers that
// care must test the source themselves.
WQBstr CopyBytes(const WQBstr source) {
  return source != nullptr ? WQBSTR_AllocBytes(source, WQBSTR_ByteLen(source)) : nullptr;
}

// A blank-padded text field of a PKCS#11 structure: trailing bytes of 0x20
// and below dropped, the rest read as UTF-8.
HRESULT TokenText(const CK_UTF8CHAR* field, size_t size, WQBstr* out) {
  // One byte more than the longest field of 64, so the text stays terminated. A 32-byte label
  // holding CARD and 28 blanks shrinks from length 32 to 4. Callers must not pass a field longer
  // than 64 bytes.
  char text[65] = {};
  memcpy(text, field, size);
  size_t length = size;
  while (length > 0 && static_cast<unsigned char>(text[length - 1]) <= 0x20) {
    text[--length] = '\0';
  }
  *out = WQSTR_Utf8ToBstr(text);
  return *out != nullptr ? S_OK : E_OUTOFMEMORY;
}

CK_ATTRIBUTE Attr(CK_ATTRIBUTE_TYPE type, void* value, CK_ULONG length) { return CK_ATTRIBUTE{type, value, length}; }

// PKCS#11 reports an attribute that is missing or may not be revealed with the length
// CK_UNAVAILABLE_INFORMATION. Without this test that huge value would be taken for a buffer size.
bool Unusable(CK_ULONG length) { return length == 0 || length == CK_UNAVAILABLE_INFORMATION; }

// Overwrites the record without freeing what it held, so it must come in empty. On failure the
// strings made so far are freed and the record is zeroed again, which lets a caller pass the same
// record for the next slot.
HRESULT FillTokenInfo(iP11Collection* collection, uint64_t slot, WQCATokenInfo* info) {
  memset(info, 0, sizeof(*info));
  CK_TOKEN_INFO token{};
  CK_SESSION_INFO session{};
  HRESULT hr = collection->GetTokenInfo(slot, &token);
  if (SUCCEEDED(hr)) {
    hr = collection->GetSlotSessionInfo(slot, &session);
  }
  if (SUCCEEDED(hr)) {
    info->slot = slot;
    hr = TokenText(token.label, sizeof token.label, &info->label);
  }
  if (SUCCEEDED(hr)) {
    hr = TokenText(token.manufacturerID, sizeof token.manufacturerID, &info->manufacturer);
  }
  if (SUCCEEDED(hr)) {
    hr = TokenText(token.serialNumber, sizeof token.serialNumber, &info->serialNumber);
  }
  if (FAILED(hr)) {
    WQCA_ClearTokenInfo(info);
    return hr;
  }
  // These flags are the token's own report. CWQCA::GetTokenInfo may afterwards replace pinPad with
  // the value from the policy.
  info->pinFinalTry = (token.flags & CKF_USER_PIN_FINAL_TRY) != 0 ? 1 : 0;
  info->pinCountLow = (token.flags & CKF_USER_PIN_COUNT_LOW) != 0 ? 1 : 0;
  info->pinPad = (token.flags & CKF_PROTECTED_AUTHENTICATION_PATH) != 0 ? 1 : 0;
  info->pinFlags = (token.flags & CKF_USER_PIN_LOCKED) != 0 ? 1 : 0;
  info->loggedIn = (session.state & 3) != 0 ? 1 : 0;
  return S_OK;
}

// Asks for the number of slots with a token present, then for their ids. The caller gets a malloc
// block to release with free, or null when there is no token. With slots null only the count is
// delivered.
HRESULT ListTokenSlots(iP11Collection* collection, uint64_t** slots, uint32_t* count) {
  CK_ULONG n = 0;
  HRESULT hr = collection->GetSlotList(CK_TRUE, nullptr, &n);
  if (FAILED(hr)) {
    return hr;
  }
  std::vector<CK_SLOT_ID> found;
  if (n != 0) {
    try {
      found.resize(n);
    } catch (...) {
      return E_OUTOFMEMORY;
    }
    // The call updates n, and everything after it uses the new value. If the first call reported 3
    // tokens and one was pulled out since, n becomes 2 and only two ids are copied.
    if (FAILED(hr = collection->GetSlotList(CK_TRUE, found.data(), &n))) {
      return hr;
    }
  }
  uint64_t* array = nullptr;
  if (n != 0) {
    array = static_cast<uint64_t*>(malloc(n * sizeof(uint64_t)));
    if (array == nullptr) {
      return E_OUTOFMEMORY;
    }
    for (CK_ULONG i = 0; i < n; ++i) {
      array[i] = found[i];
    }
  }
  if (slots != nullptr) {
    *slots = array;
  } else {
    free(array);
  }
  *count = static_cast<uint32_t>(n);
  return S_OK;
}

// Logs in through a short-lived session. PKCS#11 shares the login among all sessions the
// application has on a token and ends it with the last of them, so the login outlasts this
// function only while another session on the slot is open.
HRESULT LoginTokenWith(iP11Collection* collection, uint64_t slot, const WQBstr pin) {
  char* utf8 = nullptr;
  uint32_t length = 0;
  // An empty PIN is treated like a null one: the token then gets a null pointer with length 0,
  // which is how PKCS#11 asks for PIN entry on the reader's own keypad.
  if (pin != nullptr && pin[0] != L'\0') {
    HRESULT hr = WQUTF8_FromWide(pin, &utf8, &length);
    if (FAILED(hr)) {
      return hr;
    }
  }
  CK_SESSION_HANDLE session = 0;
  HRESULT hr = collection->OpenSession(slot, CKF_SERIAL_SESSION, nullptr, nullptr, &session);
  if (SUCCEEDED(hr)) {
    hr = collection->Login2(session, CKU_USER, reinterpret_cast<CK_UTF8CHAR*>(utf8), length);
    const HRESULT closed = collection->CloseSession(session);
    // A failed login is reported in preference to a failed close, because the caller needs the PIN
    // error.
    hr = FAILED(hr) ? hr : closed;
  }
  if (utf8 != nullptr) {
    // The converted PIN is wiped before its memory goes back to the heap. This runs on the failure
    // paths after the conversion as well.
    WQCC_Wipe(utf8, length);
    free(utf8);
  }
  return Clamp(hr);
}

// One usable RSA private key of a token.
struct TokenKeyItem {
  // Set before the item gets a public key, since the destructor destroys that key through this
  // table. It is read only when publicKey is not 0.
  const WQCryptoProviderTable* provider = nullptr;
  iP11Collection* collection = nullptr;  // not held: the loader holds it
  // Each key has a session of its own, because PKCS#11 runs one search and one decrypt or sign
  // operation at a time per session. Zero means that the item does not own one, either not yet or
  // no longer.
  CK_SESSION_HANDLE session = 0;
  CK_OBJECT_HANDLE privateKey = 0;
  uint64_t publicKey = 0;
  WQBstr certificate = nullptr;
  WQBstr subjectName = nullptr;
  WQFileTime notBefore = 0;
  WQFileTime notAfter = 0;
  uint8_t keyId[16] = {};
  // Result of the usage check of the chosen certificate. It stays a failure for a key without one.
  HRESULT status = E_FAIL;

  // Frees only what the item still owns. LoadKeysFromToken sets session and publicKey to 0 once a
  // registered record has taken them over; without that, the record would be left with a closed
  // session and a destroyed key.
  ~TokenKeyItem() {
    if (session != 0 && collection != nullptr) {
      (void)collection->CloseSession(session);
    }
    if (publicKey != 0 && provider->DestroyKey != nullptr) {
      (void)provider->DestroyKey(publicKey);
    }
    WQBSTR_Free(certificate);
    WQBSTR_Free(subjectName);
  }
};

// Loads the keys and certificates of one token, for one load.
class CWQTokenKeyLoader {
 public:
  CWQTokenKeyLoader(uint32_t signatureMode, const WQCryptoProviderTable* provider)
      : provider_(provider), signatureMode_(signatureMode) {}
  ~CWQTokenKeyLoader() {
    // The items go first: their destructors close sessions through the collection, which therefore
    // must not be released before them.
    for (TokenKeyItem* item : items_) {
      delete item;
    }
    FreeCertificates();
    if (collection_ != nullptr) {
      collection_->Release();
    }
  }
  CWQTokenKeyLoader(const CWQTokenKeyLoader&) = delete;
  CWQTokenKeyLoader& operator=(const CWQTokenKeyLoader&) = delete;

  HRESULT LoadKeys(iP11Collection* collection, uint64_t slot);
  HRESULT LoadCertificates(iP11Collection* collection, uint64_t slot);
  const std::vector<TokenKeyItem*>& Keys() const { return items_; }
  const std::vector<WQBstr>& Certificates() const { return certificates_; }
  bool CertificatesRead() const { return certificatesRead_; }

 private:
  // Takes a reference to the first collection only; a later call with another one changes nothing.
  // The methods work through collection_ and not their parameter, so a loader serves one
  // collection for its whole life.
  void Hold(iP11Collection* collection) {
    if (collection_ == nullptr) {
      collection->AddRef();
      collection_ = collection;
    }
  }
  void FreeCertificates() {
    for (WQBstr c : certificates_) {
      WQBSTR_Free(c);
    }
    certificates_.clear();
  }
  HRESULT ReadCertificates(CK_SESSION_HANDLE session);
  HRESULT KeyUsable(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE key, bool* taken);
  HRESULT LoadKeyInfo(TokenKeyItem* item);
  HRESULT ReadValue(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object, WQBstr* value);

  const WQCryptoProviderTable* provider_;
  uint32_t signatureMode_;
  iP11Collection* collection_ = nullptr;
  std::vector<TokenKeyItem*> items_;
  std::vector<WQBstr> certificates_;
  bool certificatesRead_ = false;
};

// CKA_VALUE of an object into a new counted buffer; S_FALSE when it has no
// usable length.
HRESULT CWQTokenKeyLoader::ReadValue(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object, WQBstr* value) {
  *value = nullptr;
  // The first query passes no buffer and only learns the length. Its result can be ignored because
  // a failure leaves the length at 0 or marks it unavailable, and the next test catches both.
  CK_ATTRIBUTE query = Attr(CKA_VALUE, nullptr, 0);
  (void)collection_->GetAttributeValue(session, object, &query, 1);
  if (Unusable(query.ulValueLen) || query.ulValueLen > UINT32_MAX) {
    return S_FALSE;
  }
  WQBstr buffer = WQBSTR_AllocBytes(nullptr, static_cast<uint32_t>(query.ulValueLen));
  if (buffer == nullptr) {
    return E_OUTOFMEMORY;
  }
  query.pValue = buffer;
  const HRESULT hr = collection_->GetAttributeValue(session, object, &query, 1);
  if (FAILED(hr)) {
    WQBSTR_Free(buffer);
    return hr;
  }
  *value = buffer;
  return S_OK;
}

// Gathers the certificates in a local list and replaces certificates_ only after the whole search
// has succeeded, so a failure halfway leaves the earlier list as it was.
HRESULT CWQTokenKeyLoader::ReadCertificates(CK_SESSION_HANDLE session) {
  Trace(L"[P11] Loading certificates");
  CK_OBJECT_CLASS cls = CKO_CERTIFICATE;
  CK_BBOOL yes = CK_TRUE;
  CK_ATTRIBUTE templ[] = {Attr(CKA_CLASS, &cls, sizeof cls), Attr(CKA_TOKEN, &yes, 1)};
  HRESULT hr = collection_->FindObjectsInit(session, templ, 2);
  if (FAILED(hr)) {
    return hr;
  }
  std::vector<WQBstr> read;
  for (;;) {
    CK_OBJECT_HANDLE object = 0;
    CK_ULONG found = 0;
    if (FAILED(hr = collection_->FindObjects(session, &object, 1, &found)) || found == 0) {
      break;
    }
    Trace(L"[P11] Certificate found");
    WQBstr value = nullptr;
    hr = ReadValue(session, object, &value);
    // A certificate object without a readable value is passed over. hr has to go back to S_OK, or
    // S_FALSE would remain as the result of this step.
    if (hr == S_FALSE) {
      Trace(L"[P11] Certificate error: invalid length");
      hr = S_OK;
      continue;
    }
    if (SUCCEEDED(hr)) {
      try {
        // From here the list owns the buffer; only when the list cannot grow is it freed on the
        // spot.
        read.push_back(value);
      } catch (...) {
        WQBSTR_Free(value);
        hr = E_OUTOFMEMORY;
      }
    }
    if (FAILED(hr)) {
      break;
    }
    Trace(L"[P11] Certificate stored (%u bytes)", WQBSTR_ByteLen(value));
  }
  (void)collection_->FindObjectsFinal(session);
  if (FAILED(hr)) {
    for (WQBstr c : read) {
      WQBSTR_Free(c);
    }
    return hr;
  }
  FreeCertificates();
  certificates_ = std::move(read);
  certificatesRead_ = true;
  Trace(L"[P11] Certificates count stored: %u", static_cast<uint32_t>(certificates_.size()));
  return S_OK;
}

// Used when just the certificates are wanted. It must be the loader's first call, since it insists
// that no collection is held yet.
HRESULT CWQTokenKeyLoader::LoadCertificates(iP11Collection* collection, uint64_t slot) {
  WQRTC_CHECK(collection_ == nullptr);
  Hold(collection);
  CK_SESSION_HANDLE session = 0;
  HRESULT hr = collection_->OpenSession(slot, CKF_SERIAL_SESSION, nullptr, nullptr, &session);
  if (FAILED(hr)) {
    return hr;
  }
  hr = ReadCertificates(session);
  Trace(L"[P11] %u certificat found in token", static_cast<uint32_t>(certificates_.size()));
  const HRESULT closed = collection_->CloseSession(session);
  return FAILED(hr) ? hr : Clamp(closed);
}

// Whether a private key may be used in the object's mode. In wrapping mode
// a key without CKA_DECRYPT is taken only when the machine's "Special1"
// setting allows the attribute to be set on the token.
HRESULT CWQTokenKeyLoader::KeyUsable(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE key, bool* taken) {
  // The function itself returns S_OK on every path; a refused key is reported through taken alone,
  // so the caller goes on with the next key.
  CK_BBOOL value = CK_FALSE;
  if (signatureMode_ != 0) {
    CK_ATTRIBUTE query = Attr(CKA_SIGN, &value, 1);
    *taken = SUCCEEDED(collection_->GetAttributeValue(session, key, &query, 1)) && query.ulValueLen == 1 &&
             value == CK_TRUE;
    if (!*taken) {
      Trace(L"[P11] Private key cannot be used due to CKA_SIGN");
    }
    return S_OK;
  }
  CK_ATTRIBUTE query = Attr(CKA_DECRYPT, &value, 1);
  *taken = SUCCEEDED(collection_->GetAttributeValue(session, key, &query, 1)) && query.ulValueLen == 1 && value != 0;
  if (*taken) {
    return S_OK;
  }
  Trace(L"[P11] Private key warning: CKA_DECRYPT not set or FALSE");
  WQRegKey specials;
  WQREG_KeyInit(&specials);
  if (SUCCEEDED(WQREG_OpenKey(&specials, 258, L"Specials", 0x20019))) {
    uint32_t special = 0;
    if (SUCCEEDED(WQREG_QueryDword(&specials, L"Special1", &special))) {
      Trace(L"[P11] Private key Special1 set: %d", static_cast<int32_t>(special));
      if (special != 0) {
        CK_BBOOL yes = CK_TRUE;
        CK_ATTRIBUTE patch = Attr(CKA_DECRYPT, &yes, 1);
        // The key is taken only if the token accepts the change. A missing or zero setting leaves
        // it refused.
        const HRESULT hr = collection_->SetAttributeValue(session, key, &patch, 1);
        Trace(L"[P11] Private key patch CKA_DECRYPT set");
        *taken = SUCCEEDED(hr);
      }
    }
  }
  WQREG_KeyRelease(&specials);
  if (!*taken) {
    Trace(L"[P11] Private key cannot be used due to CKA_DECRYPT");
  }
  return S_OK;
}

// Works in two passes: the first collects the handles of the private keys usable in this mode, the
// second opens a session for each and loads its details. A failure that concerns one key drops
// that key, while a failed search, a failed session or lack of memory ends the load.
HRESULT CWQTokenKeyLoader::LoadKeys(iP11Collection* collection, uint64_t slot) {
  Trace(L"[P11] Loading object keys");
  Hold(collection);
  CK_SESSION_HANDLE listing = 0;
  std::vector<CK_OBJECT_HANDLE> taken;
  TokenKeyItem* building = nullptr;
  HRESULT hr = collection_->OpenSession(slot, CKF_SERIAL_SESSION, nullptr, nullptr, &listing);
  if (SUCCEEDED(hr)) {
    // The certificates come first because the caller later hands the whole list to the trust check
    // of each key.
    hr = ReadCertificates(listing);
  }
  if (SUCCEEDED(hr)) {
    Trace(L"[P11] Loading private keys");
    CK_OBJECT_CLASS cls = CKO_PRIVATE_KEY;
    CK_BBOOL yes = CK_TRUE;
    CK_KEY_TYPE type = CKK_RSA;
    CK_ATTRIBUTE templ[] = {Attr(CKA_CLASS, &cls, sizeof cls), Attr(CKA_TOKEN, &yes, 1),
                            Attr(CKA_KEY_TYPE, &type, sizeof type)};
    hr = collection_->FindObjectsInit(listing, templ, 3);
    for (; SUCCEEDED(hr);) {
      CK_OBJECT_HANDLE key = 0;
      CK_ULONG found = 0;
      if (FAILED(hr = collection_->FindObjects(listing, &key, 1, &found)) || found == 0) {
        break;
      }
      Trace(L"[P11] Private key found");
      bool usable = false;
      // Attribute queries do not disturb the search that is active on the same session, so the
      // check can run between two FindObjects calls.
      hr = KeyUsable(listing, key, &usable);
      if (SUCCEEDED(hr) && usable) {
        try {
          taken.push_back(key);
          Trace(L"[P11] Private key stored");
        } catch (...) {
          hr = E_OUTOFMEMORY;
        }
      }
    }
    (void)collection_->FindObjectsFinal(listing);
  }
  if (SUCCEEDED(hr)) {
    Trace(L"[P11] Private keys count stored: %u", static_cast<uint32_t>(taken.size()));
    Trace(L"[P11] Loading object keys info (count: %u)", static_cast<uint32_t>(taken.size()));
  }
  for (size_t j = 0; SUCCEEDED(hr) && j < taken.size(); ++j) {
    Trace(L"[P11] Loading object key info (index %u)", static_cast<uint32_t>(j));
    building = new (std::nothrow) TokenKeyItem();
    if (building == nullptr) {
      hr = E_OUTOFMEMORY;
      break;
    }
    building->provider = provider_;
    building->collection = collection_;
    if (FAILED(hr = collection_->OpenSession(slot, CKF_SERIAL_SESSION, nullptr, nullptr, &building->session))) {
      break;
    }
    building->privateKey = taken[j];
    // A key whose details cannot be read is left out and the others still load. The failure is not
    // copied into hr, which would stop the loop.
    if (FAILED(LoadKeyInfo(building))) {
      delete building;  // closes its session
      building = nullptr;
      continue;
    }
    try {
      items_.push_back(building);
    } catch (...) {
      hr = E_OUTOFMEMORY;
      break;
    }
    // items_ owns the entry now. Clearing the pointer keeps the delete after the loop from freeing
    // it a second time; that delete is there for the exits by break.
    building = nullptr;
    Trace(L"[P11] Object key stored");
  }
  delete building;
  if (listing != 0) {
    (void)collection_->CloseSession(listing);
  }
  if (FAILED(hr)) {
    Trace(L"[P11] Loading object keys failed: 0x%08X", static_cast<uint32_t>(hr));
    return hr;
  }
  Trace(L"[P11] Object keys count stored: %u", static_cast<uint32_t>(items_.size()));
  return S_OK;
}

// Finds the certificate that belongs to a private key. CKA_ID narrows the search, but it is only a
// label, so the MD5 over modulus and exponent decides. The item is filled at the very end, and a
// key with no matching certificate still succeeds, with certificate null and status E_FAIL.
HRESULT CWQTokenKeyLoader::LoadKeyInfo(TokenKeyItem* item) {
  Trace(L"[P11] Loading object key info");
  CK_ATTRIBUTE lengths[] = {Attr(CKA_ID, nullptr, 0), Attr(CKA_MODULUS, nullptr, 0),
                            Attr(CKA_PUBLIC_EXPONENT, nullptr, 0)};
  (void)collection_->GetAttributeValue(item->session, item->privateKey, lengths, 3);
  for (const CK_ATTRIBUTE& a : lengths) {
    // The lengths come from the token and size the buffers below, so each must lie between 1 and
    // 65536 bytes.
    if (Unusable(a.ulValueLen) || a.ulValueLen > 0x10000) {
      return E_CKR_ATTRIBUTE_TYPE_INVALID;
    }
  }
  std::vector<uint8_t> id(lengths[0].ulValueLen);
  std::vector<uint8_t> modulus(lengths[1].ulValueLen);
  std::vector<uint8_t> exponent(lengths[2].ulValueLen);
  CK_ATTRIBUTE values[] = {Attr(CKA_ID, id.data(), id.size()), Attr(CKA_MODULUS, modulus.data(), modulus.size()),
                           Attr(CKA_PUBLIC_EXPONENT, exponent.data(), exponent.size())};
  HRESULT hr = collection_->GetAttributeValue(item->session, item->privateKey, values, 3);
  if (FAILED(hr)) {
    return hr;
  }
  // This hash identifies the key from here on: it is compared with each certificate and later with
  // the records in the registry.
  uint8_t keyId[16] = {};
  WQACC_Md5OfTwoBuffers(modulus.data(), static_cast<uint32_t>(modulus.size()), exponent.data(),
                        static_cast<uint32_t>(exponent.size()), keyId);
  Trace(L"[P11] Object key, public key GUID (%u bytes)", 16u);
  Dump(keyId, 16);
  Trace(L"[P11] Object key, searching CKA_ID (%u bytes)", static_cast<uint32_t>(id.size()));
  Dump(id.data(), id.size());

  WQComPtr<iCertApi> cert;
  if (FAILED(hr = CCertApi::CreateInstance(cert.Put()))) {
    return hr;
  }
  CK_OBJECT_CLASS cls = CKO_CERTIFICATE;
  CK_BBOOL yes = CK_TRUE;
  CK_ATTRIBUTE templ[] = {Attr(CKA_CLASS, &cls, sizeof cls), Attr(CKA_TOKEN, &yes, 1),
                          Attr(CKA_ID, id.data(), id.size())};
  if (FAILED(hr = collection_->FindObjectsInit(item->session, templ, 3))) {
    return hr;
  }
  const WQCACertChecks* checks = WQCA_GetCertChecks();
  WQBstr chosen = nullptr;
  WQBstr chosenName = nullptr;
  HRESULT chosenStatus = E_FAIL;
  WQFileTime notBefore = 0;
  WQFileTime notAfter = 0;
  for (;;) {
    CK_OBJECT_HANDLE object = 0;
    CK_ULONG found = 0;
    if (FAILED(hr = collection_->FindObjects(item->session, &object, 1, &found)) || found == 0) {
      break;
    }
    Trace(L"[P11] Object key, certificate found");
    WQBstr value = nullptr;
    hr = ReadValue(item->session, object, &value);
    if (hr == S_FALSE) {
      Trace(L"[P11] Object key, error: invalid length");
      hr = S_OK;
      continue;
    }
    if (FAILED(hr)) {
      break;
    }
    Trace(L"[P11] Object key, certificate buffer (%u bytes)", WQBSTR_ByteLen(value));
    Dump(value, WQBSTR_ByteLen(value));
    // The two failures are treated differently: a failing Attach ends the search with an error,
    // while a certificate that merely fails to decode is skipped and the next one tried.
    if (FAILED(hr = cert->Attach(&value)) || FAILED(cert->Decode())) {
      WQBSTR_Free(value);
      if (FAILED(hr)) {
        break;
      }
      Trace(L"[P11] Object key, error: cannot decode certificate");
      continue;
    }
    WQBstr certModulus = nullptr;
    WQBstr certExponent = nullptr;
    if (FAILED(hr = cert->GetRsaPublicKey(&certModulus, &certExponent))) {
      WQBSTR_Free(value);
      break;
    }
    uint8_t certId[16] = {};
    WQACC_Md5OfTwoBlobs(certModulus, certExponent, certId);
    Trace(L"[P11] Object key, certificate modulus (%u bytes)", WQBSTR_ByteLen(certModulus));
    Dump(certModulus, WQBSTR_ByteLen(certModulus));
    Trace(L"[P11] Object key, certificate public exponent (%u bytes)", WQBSTR_ByteLen(certExponent));
    Dump(certExponent, WQBSTR_ByteLen(certExponent));
    Trace(L"[P11] Object key, certificate GUID (%u bytes)", 16u);
    Dump(certId, 16);
    WQBSTR_Free(certModulus);
    WQBSTR_Free(certExponent);
    if (memcmp(certId, keyId, 16) != 0) {
      // Tokens that hand the modulus out least significant byte first.
      std::vector<uint8_t> reversed(modulus.rbegin(), modulus.rend());
      uint8_t reversedId[16] = {};
      WQACC_Md5OfTwoBuffers(reversed.data(), static_cast<uint32_t>(reversed.size()), exponent.data(),
                            static_cast<uint32_t>(exponent.size()), reversedId);
      // For a modulus delivered as 03 02 01 the reversed bytes 01 02 03 are hashed, with the
      // exponent left as delivered. If that does not match either, the certificate belongs to
      // another key that shares the CKA_ID.
      if (memcmp(certId, reversedId, 16) != 0) {
        Trace(L"[P11] Object key, error: wrong GUID");
        WQBSTR_Free(value);
        continue;
      }
      // Keeps the corrected byte order for the public key created below and for comparing the
      // remaining certificates; keyId has to change along with it.
      modulus.swap(reversed);
      memcpy(keyId, reversedId, 16);
    }
    uint32_t usable = 0;
    const HRESULT u = signatureMode_ != 0 ? checks->checkForSignature(cert.Get(), 0, &usable)
                                          : checks->checkForWrapping(cert.Get(), 0, &usable);
    Trace(signatureMode_ != 0 ? L"[P11] Object key, check can sign" : L"[P11] Object key, check can wrap");
    // A failing check gives up the whole key, not just this certificate. A success code other than
    // S_OK, by contrast, keeps the certificate as a candidate.
    if (FAILED(u)) {
      WQBSTR_Free(value);
      hr = u;
      break;
    }
    // The first match is taken, and only one with status S_OK can displace it. If the first check
    // returns another success code and the second S_OK, the second wins; two results that are both
    // not S_OK keep the first.
    const bool take = chosen == nullptr || (u == S_OK && chosenStatus != S_OK);
    if (!take) {
      WQBSTR_Free(value);
      continue;
    }
    WQBSTR_Free(chosen);
    WQBSTR_Free(chosenName);
    chosen = value;
    // Cleared before GetSubjectName, because the old name was just freed and a failure there leads
    // to the cleanup that frees chosenName again.
    chosenName = nullptr;
    chosenStatus = u;
    if (FAILED(hr = cert->GetSubjectName(&chosenName))) {
      break;
    }
    Trace(L"[P11] Object key, certificate found: %ls", chosenName != nullptr ? chosenName : L"");
    if (FAILED(hr = cert->GetValidity(&notBefore, &notAfter))) {
      break;
    }
    // Nothing can displace a certificate with a clean S_OK, so the rest need not be read.
    if (chosenStatus == S_OK) {
      break;
    }
  }
  (void)collection_->FindObjectsFinal(item->session);
  if (SUCCEEDED(hr) && provider_->CreateRsaKey != nullptr) {
    WQCC_KeyHandle made = 0;
    hr = provider_->CreateRsaKey(0x41000007u, modulus.data(), static_cast<uint32_t>(modulus.size()), exponent.data(),
                                 static_cast<uint32_t>(exponent.size()), &made);
    if (SUCCEEDED(hr)) {
      item->publicKey = made;
    }
  } else if (SUCCEEDED(hr)) {
    hr = E_NOT_INITIALIZED;
  }
  // The item has received neither certificate nor name yet, so they must be freed here; its
  // destructor would not know of them.
  if (FAILED(hr)) {
    WQBSTR_Free(chosen);
    WQBSTR_Free(chosenName);
    return hr;
  }
  memcpy(item->keyId, keyId, 16);
  item->certificate = chosen;
  item->subjectName = chosenName;
  // Without a certificate the loop leaves hr at success, so the missing certificate is recorded in
  // the item and LoadKeysFromToken rejects the key.
  item->status = chosen != nullptr ? chosenStatus : E_FAIL;
  item->notBefore = notBefore;
  item->notAfter = notAfter;
  return S_OK;
}

}  // namespace

// --- records ---------------------------------------------------------------------------------

void WQCA_ClearTokenInfo(WQCATokenInfo* info) {
  if (info == nullptr) {
    return;
  }
  WQBSTR_Free(info->label);
  WQBSTR_Free(info->manufacturer);
  WQBSTR_Free(info->serialNumber);
  memset(info, 0, sizeof(*info));
}

// Returns at once for a count of 0, even if the array exists. A caller holding an allocated array
// with no filled entries must free the block itself, as WQCA_ListTokens does.
void WQCA_FreeTokenInfoArray(WQCATokenInfo* array, uint32_t count) {
  if (array == nullptr || count == 0) {
    return;
  }
  for (uint32_t i = 0; i < count; ++i) {
    WQCA_ClearTokenInfo(&array[i]);
  }
  free(array);
}

// The record ends up zeroed, so it may be cleared again or filled anew.
void WQCA_ClearTokenLibraryInfo(WQCATokenLibraryInfo* info) {
  if (info == nullptr) {
    return;
  }
  WQBSTR_Free(info->path);
  WQBSTR_Free(info->manufacturer);
  WQBSTR_Free(info->description);
  WQBSTR_Free(info->version);
  memset(info, 0, sizeof(*info));
}

void WQCA_FreeTokenDescArray(WQCATokenLibraryInfo* array, uint32_t count) {
  if (array == nullptr || count == 0) {
    return;
  }
  for (uint32_t i = 0; i < count; ++i) {
    WQCA_ClearTokenLibraryInfo(&array[i]);
  }
  free(array);
}

void WQCA_FreeTokenSlotArray(WQCATokenLibraryInfo* array, uint32_t count) { WQCA_FreeTokenDescArray(array, count); }

// --- token operations over a collection -------------------------------------------------------

HRESULT WQCA_FillTokenInfo(iP11Collection* collection, uint64_t slot, WQCATokenInfo* info) {
  if (collection == nullptr || info == nullptr) {
    return E_INVALIDARG;
  }
  return FillTokenInfo(collection, slot, info);
}

// Checked entry to ListTokenSlots: count is required, while slots may be null to ask for the
// number alone.
HRESULT WQCA_ListTokenSlots(iP11Collection* collection, uint64_t** slots, uint32_t* count) {
  if (collection == nullptr || count == nullptr) {
    return E_INVALIDARG;
  }
  return ListTokenSlots(collection, slots, count);
}

// Takes its source from exactly one of ca and collection. Through ca the records also get the
// pinpad policy applied; through a collection they show the flags as the token reports them.
HRESULT WQCA_ListTokens(IWQCA* ca, iP11Collection* collection, WQCATokenInfo** records, uint32_t* count) {
  if ((ca == nullptr) == (collection == nullptr)) {
    return E_INVALIDARG;
  }
  uint64_t* slots = nullptr;
  uint32_t n = 0;
  HRESULT hr = ca != nullptr ? ca->GetTokenSlots(&slots, &n) : ListTokenSlots(collection, &slots, &n);
  if (FAILED(hr)) {
    return hr;
  }
  WQCATokenInfo* array = n != 0 ? static_cast<WQCATokenInfo*>(calloc(n, sizeof(WQCATokenInfo))) : nullptr;
  if (n != 0 && array == nullptr) {
    free(slots);
    return E_OUTOFMEMORY;
  }
  uint32_t k = 0;
  for (uint32_t i = 0; i < n; ++i) {
    // A failed slot leaves entry k empty for the next one. With slots 1, 2 and 3 where 2 fails,
    // entries 0 and 1 describe slots 1 and 3 and the count is 2.
    hr = ca != nullptr ? ca->GetTokenInfo(slots[i], &array[k]) : FillTokenInfo(collection, slots[i], &array[k]);
    if (SUCCEEDED(hr)) {
      ++k;  // a token whose listing fails is left out
    }
  }
  free(slots);
  if (records != nullptr && k != 0) {
    *records = array;
  } else {
    if (records != nullptr) {
      *records = nullptr;
    }
    WQCA_FreeTokenInfoArray(array, k);
    // WQCA_FreeTokenInfoArray does nothing for a count of 0, so the block is freed here. This is
    // the case where slots were found but none could be described.
    if (k == 0) {
      free(array);
    }
  }
  if (count != nullptr) {
    *count = k;
  }
  // Tokens that could not be read do not make the listing fail; even if that was all of them, the
  // result is S_OK with a count of 0.
  return S_OK;
}

HRESULT WQCA_LoginToken(iP11Collection* collection, uint64_t slot, const WQBstr pin) {
  if (collection == nullptr || slot == 0) {
    return E_INVALIDARG;
  }
  return LoginTokenWith(collection, slot, pin);
}

// Needs a session only to issue the logout. In PKCS#11 a logout covers all sessions the
// application has on the token, so it also ends the access of key records already loaded from this
// slot.
HRESULT WQCA_LogoutToken(iP11Collection* collection, uint64_t slot) {
  if (collection == nullptr || slot == 0) {
    return E_INVALIDARG;
  }
  CK_SESSION_HANDLE session = 0;
  HRESULT hr = collection->OpenSession(slot, CKF_SERIAL_SESSION, nullptr, nullptr, &session);
  if (SUCCEEDED(hr)) {
    hr = collection->Logout2(session);
    const HRESULT closed = collection->CloseSession(session);
    hr = FAILED(hr) ? hr : closed;
  }
  return Clamp(hr);
}

// --- libraries -------------------------------------------------------------------------------

HRESULT CWQCA::GetTokensPolicyList(WQPolicyListItem** items, uint32_t* count) {
  *items = nullptr;
  *count = 0;
  WQPolicyListItem* list = nullptr;
  uint32_t n = 0;
  // Reads the configured list and keeps the entries AcceptTokenPolicyEntry approves. The caller
  // releases the result with WQPOL_FreeList and the returned count; if nothing is approved it gets
  // null and 0 with S_OK.
  HRESULT hr = WQPOL_GetList(kPolicyTokens, &list, &n);
  if (FAILED(hr)) {
    return hr;
  }
  auto* kept = n != 0 ? static_cast<WQPolicyListItem*>(calloc(n, sizeof(WQPolicyListItem))) : nullptr;
  if (n != 0 && kept == nullptr) {
    WQPOL_FreeList(list, n);
    return E_OUTOFMEMORY;
  }
  uint32_t k = 0;
  for (uint32_t i = 0; i < n; ++i) {
    if (AcceptTokenPolicyEntry(list[i].name, list[i].value) != 0) {
      kept[k++] = list[i];
      // The strings move to the kept list. Emptying the source entry stops WQPOL_FreeList from
      // freeing them while the kept copy still points to them.
      list[i] = WQPolicyListItem{};
    }
  }
  WQPOL_FreeList(list, n);
  if (k == 0) {
    free(kept);
    kept = nullptr;
  }
  *items = kept;
  *count = k;
  return S_OK;
}

// Creates the collection and fills it with the configured libraries. The caller holds the lock and
// must have cleared m_tokenCollection before, as the check demands.
HRESULT CWQCA::LoadTokenLibraries() {
  WQRTC_CHECK(m_tokenCollection == nullptr);
  iP11Collection* collection = nullptr;
  HRESULT hr = WQP11_CreateCollection(&collection);
  if (FAILED(hr)) {
    return hr;
  }
  if (m_tokenCollection != nullptr) {
    m_tokenCollection->Release();
  }
  // Stored before any library is added, because the GetTokens call at the end comes back into this
  // object. With the member still null it would start another load from inside this one.
  m_tokenCollection = collection;
  // With token access switched off by the flag or the policy the collection stays empty. The load
  // still succeeds, so no library is opened and later listings work on an empty collection.
  if ((m_initFlags & WQCA_INIT_TOKEN_OPTION) == 0 && WQPOL_GetBool(kPolicyDisableTokenAccess) == 0) {
    WQPolicyListItem* items = nullptr;
    uint32_t count = 0;
    if (FAILED(GetTokensPolicyList(&items, &count))) {
      // A policy that cannot be read counts as an empty one, which leads to the default libraries
      // below.
      count = 0;
    }
    std::vector<const wchar_t*> paths;
    for (uint32_t i = 0; i < count; ++i) {
      paths.push_back(items[i].name);
    }
    // The policy replaces the defaults and does not add to them: with one accepted entry only that
    // path is tried and none of the four built-in ones.
    if (paths.empty()) {
      paths.assign(std::begin(kDefaultLibraries), std::end(kDefaultLibraries));
    }
    for (const wchar_t* path : paths) {
      iP11Wrapper* wrapper = nullptr;
      if (path == nullptr || FAILED(WQP11_CreateWrapper(&wrapper, path, 1))) {
        continue;  // not there, not allowed or no PKCS#11 library
      }
      hr = m_tokenCollection->AddLibrary(wrapper, path);
      // Gives back the local reference whether or not the library was added; from here on the
      // wrapper lives by the collection's own reference.
      wrapper->Release();
      if (FAILED(hr)) {
        break;
      }
    }
    // Freed only after the loop, because paths borrows the name pointers from these items.
    WQPOL_FreeList(items, count);
    if (FAILED(hr)) {
      return hr;
    }
  }
  (void)m_tokenCollection->Initialize(nullptr);
  IWQCA* self = nullptr;
  // Lists the tokens once with no outputs wanted. The result is ignored, so a token that cannot be
  // read does not fail the load.
  if (SUCCEEDED(QueryOwnInterface(IID_IWQCA, reinterpret_cast<void**>(&self)))) {
    (void)self->GetTokens(nullptr, nullptr);
    self->Release();
  }
  return S_OK;
}

// Returns from the enclosing function when the load fails, so it fits only functions that return
// HRESULT and have nothing to clean up at that point. The object lock must be held already, since
// it tests and sets m_tokenCollection.
#define WQCA_LOAD_ON_FIRST_USE()                  \
  if (m_tokenCollection == nullptr) {             \
    const HRESULT loaded = LoadTokenLibraries();  \
    if (FAILED(loaded)) {                         \
      return loaded;                              \
    }                                             \
  }

// Describes every loaded library. Unlike the token listing it is all or nothing: one library that
// fails to answer makes the whole call fail. Either output may be null, and records nobody asked
// for are freed again.
HRESULT CWQCA::GetTokenLibraries(WQCATokenLibraryInfo** libraries, uint32_t* count) {
  WQLockGuard guard(Locker());
  WQCA_LOAD_ON_FIRST_USE()
  wchar_t** paths = nullptr;
  iP11Wrapper** wrappers = nullptr;
  uint32_t n = 0;
  HRESULT hr = m_tokenCollection->GetLibraries(&paths, &wrappers, &n);
  if (FAILED(hr)) {
    return hr;
  }
  WQCATokenLibraryInfo* records = n != 0 ? static_cast<WQCATokenLibraryInfo*>(calloc(n, sizeof(*records))) : nullptr;
  if (n != 0 && records == nullptr) {
    hr = E_OUTOFMEMORY;
  }
  for (uint32_t i = 0; SUCCEEDED(hr) && i < n; ++i) {
    CK_INFO info{};
    if (FAILED(hr = wrappers[i]->GetInfo(&info))) {
      break;
    }
    records[i].path = WQBSTR_Alloc(paths[i]);
    hr = records[i].path != nullptr ? S_OK : E_OUTOFMEMORY;
    if (SUCCEEDED(hr)) {
      hr = TokenText(info.manufacturerID, sizeof info.manufacturerID, &records[i].manufacturer);
    }
    if (SUCCEEDED(hr)) {
      hr = TokenText(info.libraryDescription, sizeof info.libraryDescription, &records[i].description);
    }
    if (SUCCEEDED(hr)) {
      hr = WQBSTR_Format(&records[i].version, L"%u.%u", info.libraryVersion.major, info.libraryVersion.minor);
    }
  }
  // The paths and the wrapper references belong to this function and are given back on success and
  // failure alike, which is why the loop above ends through hr and does not return.
  for (uint32_t i = 0; i < n; ++i) {
    free(paths[i]);
    wrappers[i]->Release();
  }
  free(paths);
  free(wrappers);
  if (FAILED(hr)) {
    // Works for a partly filled array because calloc left the untouched entries zeroed.
    WQCA_FreeTokenDescArray(records, n);
    return hr;
  }
  if (libraries != nullptr) {
    *libraries = records;
  } else {
    WQCA_FreeTokenDescArray(records, n);
  }
  if (count != nullptr) {
    *count = n;
  }
  return S_OK;
}

// The libraryId is looked up as a slot number: the record describes the library that serves this
// slot. It is a single block that the caller frees as an array of one.
HRESULT CWQCA::GetTokenLibraryInfo(uint32_t libraryId, WQCATokenLibraryInfo** info) {
  WQLockGuard guard(Locker());
  WQCA_LOAD_ON_FIRST_USE()
  iP11Wrapper* wrapper = nullptr;
  HRESULT hr = m_tokenCollection->GetSlotWrapper(libraryId, &wrapper);
  if (FAILED(hr)) {
    return hr;
  }
  auto* record = static_cast<WQCATokenLibraryInfo*>(calloc(1, sizeof(WQCATokenLibraryInfo)));
  wchar_t* path = nullptr;
  CK_INFO library{};
  hr = record != nullptr ? wrapper->GetLibraryPath(&path) : E_OUTOFMEMORY;
  if (SUCCEEDED(hr)) {
    hr = wrapper->GetInfo(&library);
  }
  if (SUCCEEDED(hr)) {
    record->path = path != nullptr ? WQBSTR_Alloc(path) : nullptr;
    hr = TokenText(library.manufacturerID, sizeof library.manufacturerID, &record->manufacturer);
  }
  if (SUCCEEDED(hr)) {
    hr = TokenText(library.libraryDescription, sizeof library.libraryDescription, &record->description);
  }
  if (SUCCEEDED(hr)) {
    hr = WQBSTR_Format(&record->version, L"%u.%u", library.libraryVersion.major, library.libraryVersion.minor);
  }
  free(path);
  wrapper->Release();
  // With info null the call only tests whether the library can be described, and the record is
  // thrown away.
  if (FAILED(hr) || info == nullptr) {
    WQCA_FreeTokenSlotArray(record, 1);
    return FAILED(hr) ? hr : S_OK;
  }
  *info = record;
  return S_OK;
}

// Drops the collection without touching the registered token keys, which is the difference to
// RefreshTokens. With loading deferred, the next call that needs the collection creates it.
HRESULT CWQCA::ReloadTokenLibraries() {
  WQLockGuard guard(Locker());
  if (m_tokenCollection != nullptr) {
    iP11Collection* held = m_tokenCollection;
    // Cleared before the release so that the member never points to a released collection, and
    // because LoadTokenLibraries requires it to be null.
    m_tokenCollection = nullptr;
    held->Release();
  }
  if (m_tokensDeferred == 0) {
    return Clamp(LoadTokenLibraries());
  }
  return S_OK;
}

// Releases all token keys, then drops the collection and, unless deferred or disabled, loads it
// afresh. The order matters: the records hold sessions of the old collection, which have to be
// closed while it still exists.
HRESULT CWQCA::RefreshTokens() {
  WQLockGuard guard(Locker());
  for (auto it = m_keys.begin(); it != m_keys.end();) {
    if (it->second->kind == 2 && it->second->releasing == 0) {
      (void)ReleaseKeyWithReason(it->second->handle, kRelease_Refresh);
      // Releasing a key can change the map and invalidate the iterator, so the search starts over.
      // The loop ends because a released record must be either gone from the map or marked as
      // releasing; a release that did neither would be found again forever.
      it = m_keys.begin();
    } else {
      ++it;
    }
  }
  if (m_tokenCollection != nullptr) {
    iP11Collection* held = m_tokenCollection;
    m_tokenCollection = nullptr;
    held->Release();
  }
  if (m_tokensDeferred == 0 && m_tokenReloadDisabled == 0) {
    return Clamp(LoadTokenLibraries());
  }
  return S_OK;
}

// --- tokens ----------------------------------------------------------------------------------

HRESULT CWQCA::GetTokenSlots(uint64_t** slots, uint32_t* count) {
  WQLockGuard guard(Locker());
  if (count == nullptr) {
    return E_INVALIDARG;
  }
  WQCA_LOAD_ON_FIRST_USE()
  return ListTokenSlots(m_tokenCollection, slots, count);
}

// Goes back through this object's own GetTokenSlots and GetTokenInfo, each of which takes the lock
// again on the same thread. Both outputs may be null.
HRESULT CWQCA::GetTokens(WQCATokenInfo** tokens, uint32_t* count) {
  WQLockGuard guard(Locker());
  WQCA_LOAD_ON_FIRST_USE()
  return WQCA_ListTokens(this, nullptr, tokens, count);
}

// The record must come in zeroed: a failed load frees the strings it finds there, and the filling
// step overwrites them without freeing.
HRESULT CWQCA::GetTokenInfo(uint64_t slot, WQCATokenInfo* info) {
  WQLockGuard guard(Locker());
  if (info == nullptr) {
    return E_INVALIDARG;
  }
  if (m_tokenCollection == nullptr) {
    const HRESULT loaded = LoadTokenLibraries();
    if (FAILED(loaded)) {
      WQCA_ClearTokenInfo(info);
      return loaded;
    }
  }
  const HRESULT hr = FillTokenInfo(m_tokenCollection, slot, info);
  if (FAILED(hr)) {
    return hr;
  }
  return ApplyPinpadPolicy(slot, info);
}

// Lets the policy override the token's own pinpad flag, for the entry whose name equals the path
// of the library behind the slot, ignoring case. A policy or path that cannot be read leaves the
// flag as it was, and the result is S_OK in any case.
HRESULT CWQCA::ApplyPinpadPolicy(uint64_t slot, WQCATokenInfo* info) {
  WQPolicyListItem* items = nullptr;
  uint32_t count = 0;
  if (FAILED(GetTokensPolicyList(&items, &count))) {
    return S_OK;
  }
  iP11Wrapper* wrapper = nullptr;
  wchar_t* path = nullptr;
  if (SUCCEEDED(m_tokenCollection->GetSlotWrapper(slot, &wrapper))) {
    (void)wrapper->GetLibraryPath(&path);
    wrapper->Release();
  }
  // Here -1 means no decision, so the flag of the token stands.
  int decision = -1;
  for (uint32_t i = 0; path != nullptr && i < count; ++i) {
    if (items[i].name == nullptr || wcscasecmp(items[i].name, path) != 0) {
      continue;
    }
    WQProperty** properties = nullptr;
    uint32_t propertyCount = 0;
    if (items[i].value != nullptr &&
        FAILED(WQPROP_Parse(items[i].value, &properties, &propertyCount, 0, L'\0', L'\0'))) {
      break;
    }
    const wchar_t* value = WQPROP_FindValue(L"pinpad", properties, propertyCount);
    if (WQPROP_HasName(L"pinpad", properties, propertyCount)) {
      // The loop does not stop at a match, so the last matching entry with a pinpad property
      // decides: 1 followed by 0 gives 0. Only the first character counts, and a value starting
      // with anything else sets the decision back to -1.
      decision = value != nullptr && value[0] == L'1' ? 1 : (value != nullptr && value[0] == L'0' ? 0 : -1);
    }
    WQPROP_FreeItems(properties, propertyCount);
  }
  if (decision >= 0) {
    info->pinPad = static_cast<uint32_t>(decision);
  }
  free(path);
  WQPOL_FreeList(items, count);
  return S_OK;
}

HRESULT CWQCA::LoginToken(uint64_t slot, const WQBstr pin) {
  WQLockGuard guard(Locker());
  if (slot == 0) {
    return E_INVALIDARG;
  }
  WQCA_LOAD_ON_FIRST_USE()
  return WQCA_LoginToken(m_tokenCollection, slot, pin);
}

// With certificates null it only counts. Otherwise the caller gets an array of copies and frees
// each string and the array; with no certificates on the token the array is null and the count 0.
HRESULT CWQCA::GetTokenCertificates(uint64_t slot, WQBstr** certificates, uint32_t* count) {
  WQLockGuard guard(Locker());
  if (slot == 0 || count == nullptr) {
    return E_INVALIDARG;
  }
  WQCA_LOAD_ON_FIRST_USE()
  CWQTokenKeyLoader loader(m_signOnly, &m_provider);
  HRESULT hr = loader.LoadCertificates(m_tokenCollection, slot);
  if (FAILED(hr)) {
    return hr;
  }
  const auto& read = loader.Certificates();
  const auto n = static_cast<uint32_t>(read.size());
  WQBstr* copies = nullptr;
  if (certificates != nullptr && n != 0) {
    copies = static_cast<WQBstr*>(calloc(n, sizeof(WQBstr)));
    if (copies == nullptr) {
      return E_OUTOFMEMORY;
    }
    for (uint32_t i = 0; i < n; ++i) {
      // Copied because the loader frees its own buffers when this function returns. If one copy
      // fails, the earlier ones are undone and the outputs stay untouched.
      if ((copies[i] = CopyBytes(read[i])) == nullptr) {
        for (uint32_t j = 0; j < i; ++j) {
          WQBSTR_Free(copies[j]);
        }
        free(copies);
        return E_OUTOFMEMORY;
      }
    }
  }
  if (certificates != nullptr) {
    *certificates = copies;
  }
  *count = n;
  return S_OK;
}

// --- token keys ------------------------------------------------------------------------------

HRESULT CWQCA::LoadTokenKeysForPrivateUse(uint64_t slot, uint64_t** handles, uint32_t* count) {
  // The flag 1 is passed on to the grace period and trust checks, which may judge a certificate
  // differently for the key's owner. No certificates or names are returned on this path.
  return LoadKeysFromToken(slot, 1, handles, count, nullptr, nullptr);
}

HRESULT CWQCA::LoadTokenKeys(uint64_t slot, uint64_t** handles, uint32_t* count, WQBstr** certificates,
                             WQBstr** names) {
  return LoadKeysFromToken(slot, 0, handles, count, certificates, names);
}

// Loads a token's keys and registers those that pass, reusing records that exist already. Rejected
// keys are left out and do not fail the call. The result may be a success code with a warning, so
// callers must test with SUCCEEDED.
HRESULT CWQCA::LoadKeysFromToken(uint64_t slot, uint32_t forPrivateUse, uint64_t** handles, uint32_t* count,
                                 WQBstr** certificates, WQBstr** names) {
  Trace(L"[WQCA Token] >>> Keys loading from token started (sign only: %ls, for private key use: %ls)",
        Word(m_signOnly), Word(forPrivateUse));
  WQLockGuard guard(Locker());
  if (slot == 0 || count == nullptr || handles == nullptr) {
    return E_INVALIDARG;
  }
  WQCATokenInfo token{};
  // Besides the texts for the source name, this call makes sure the collection exists; LoadKeys
  // below uses m_tokenCollection without testing it.
  HRESULT hr = GetTokenInfo(slot, &token);
  // Declared after the lock guard and so destroyed before it: sessions and public keys that no
  // record took over are released while the lock is still held.
  CWQTokenKeyLoader loader(m_signOnly, &m_provider);
  if (SUCCEEDED(hr)) {
    hr = loader.LoadKeys(m_tokenCollection, slot);
  }
  const auto& items = loader.Keys();
  const size_t n = items.size();
  uint64_t* handleArray = nullptr;
  WQBstr* certificateArray = nullptr;
  WQBstr* nameArray = nullptr;
  if (SUCCEEDED(hr)) {
    Trace(L"[WQCA Token] Keys count get: %u", static_cast<uint32_t>(n));
    // At least one element is allocated, because calloc may return null for a size of 0, which
    // would look like lack of memory. A token without usable keys thus yields a valid array and a
    // count of 0.
    const size_t slots = n != 0 ? n : 1;
    handleArray = static_cast<uint64_t*>(calloc(slots, sizeof(uint64_t)));
    certificateArray = certificates != nullptr ? static_cast<WQBstr*>(calloc(slots, sizeof(WQBstr))) : nullptr;
    nameArray = names != nullptr ? static_cast<WQBstr*>(calloc(slots, sizeof(WQBstr))) : nullptr;
    if (handleArray == nullptr || (certificates != nullptr && certificateArray == nullptr) ||
        (names != nullptr && nameArray == nullptr)) {
      hr = E_OUTOFMEMORY;
    }
  }
  const std::vector<WQBstr>& tokenCertificates = loader.Certificates();
  Trace(L"[WQCA Token] Certificates count get: %u", static_cast<uint32_t>(tokenCertificates.size()));
  const WQCACertChecks* checks = WQCA_GetCertChecks();
  HRESULT status = S_OK;
  uint32_t k = 0;
  for (size_t i = 0; SUCCEEDED(hr) && i < n; ++i) {
    TokenKeyItem* item = items[i];
    const auto index = static_cast<uint32_t>(i);
    if (item->certificate == nullptr) {
      Trace(L"[WQCA Token] Token %p: key[%u] without cert: rejected", reinterpret_cast<void*>(slot), index);
      continue;
    }
    uint64_t handle = 0;
    for (const auto& entry : m_keys) {
      // A key is the same if slot and key hash agree. Its existing handle is returned again, and
      // the session and public key just opened stay with the item, which closes them.
      const WQCAKeyRecord* record = entry.second;
      if (record->releasing == 0 && record->kind == 2 && record->token == slot &&
          memcmp(record->keyId, item->keyId, 16) == 0) {
        handle = record->handle;
        break;
      }
    }
    if (handle == 0) {
      uint32_t usable = 0;
      // Builds on the status from LoadKeyInfo, so expiry is judged here and not while reading the
      // token. The end date is passed by address, and the record takes it over only after this
      // call.
      const HRESULT r = m_signOnly != 0 ? checks->applyGracePeriodForSignature(item->status, forPrivateUse, nullptr,
                                                                               &item->notAfter, &usable)
                                        : checks->applyGracePeriod(item->status, forPrivateUse, nullptr,
                                                                   &item->notAfter, &usable);
      if (FAILED(r)) {
        hr = r;
        break;
      }
      item->status = r;
      if (r == S_WQASN_CERT_NOT_VALID_ANYMORE) {
        // Remembered as the overall result. Later keys may overwrite it: an expired certificate on
        // key 0 and a trust error on key 1 give S_WQTRUST_CERT_WARNING, still together with the
        // accepted handles.
        status = r;
      }
      if (usable == 0) {
        Trace(L"[WQCA Token] Token %p: key[%u] <%ls> with bad cert (0x%08X): rejected",
              reinterpret_cast<void*>(slot), index, item->subjectName, static_cast<uint32_t>(item->status));
        continue;
      }
      const WQBstr* more = tokenCertificates.empty() ? nullptr : tokenCertificates.data();
      // The other certificates of the token go along, so that the check has them at hand beside
      // the one being judged.
      const HRESULT t = CheckCertificateTrust(item->certificate, more,
                                              static_cast<uint32_t>(tokenCertificates.size()), 0, forPrivateUse);
      if (FAILED(t)) {
        item->status = t;
        if (t == E_WQTRUST_CERT_ERROR) {
          status = S_WQTRUST_CERT_WARNING;
        }
        Trace(L"[WQCA Token] Token %p: key[%u] <%ls> with bad cert trust (0x%08X): rejected",
              reinterpret_cast<void*>(slot), index, item->subjectName, static_cast<uint32_t>(t));
        continue;
      }
      auto* record = new (std::nothrow) WQCAKeyRecord();
      if (record == nullptr) {
        hr = E_OUTOFMEMORY;
        break;
      }
      record->trustResult = E_FAIL;
      memcpy(record->keyId, item->keyId, 16);
      record->label = CopyBytes(item->subjectName);
      record->certificate = CopyBytes(item->certificate);
      record->created = record->lastUse = Now();
      wchar_t* source = nullptr;
      hr = WQSTR_FormatAlloc(&source, L"%ls (%ls #%ls)", token.label, token.manufacturer, token.serialNumber);
      if (SUCCEEDED(hr)) {
        record->sourceName = WQBSTR_Alloc(source);
        free(source);
      }
      record->form = 1;
      record->kind = 2;
      record->origin = 3;
      record->token = slot;
      record->certStatus = item->status;
      record->notAfter = item->notAfter;
      record->notBefore = item->notBefore;
      record->listed = 1;
      record->releaseMask = 0xFFFFFFFFu;
      // The name may be missing if the certificate gave none, but a name that existed and could
      // not be copied is a lack of memory.
      if (SUCCEEDED(hr) && (record->sourceName == nullptr || record->certificate == nullptr ||
                            (item->subjectName != nullptr && record->label == nullptr))) {
        hr = E_OUTOFMEMORY;
      }
      if (SUCCEEDED(hr)) {
        // The record holds the public key and the session before it is registered, so it is
        // complete as soon as it can be found in the registry.
        record->publicKey = item->publicKey;
        record->tokenSession = item->session;
        record->tokenPrivateKey = item->privateKey;
        hr = RegisterKeyRecord(record, WQCA_SERIES_TOKEN, &handle);
        if (FAILED(hr)) {
          // On failure the item remains the owner. Both fields are cleared so that
          // DestroyKeyRecord does not release what the item's destructor will release; on success
          // the item is cleared instead, so exactly one side owns them.
          record->publicKey = 0;
          record->tokenSession = 0;
        } else {
          item->publicKey = 0;
          item->session = 0;
        }
      }
      if (FAILED(hr)) {
        DestroyKeyRecord(record, WQCA_RELEASE_ORDINARY);
        break;
      }
      (void)StartKeyTrust(record);
    } else {
      (void)WQCA_KeyTimerAddKey(m_keyTimer, handle);
    }
    // Written at position k, not i, to keep the three arrays in step. If key 1 of keys 0, 1 and 2
    // is rejected, key 2 goes to position 1 and the final count is 2.
    if (certificateArray != nullptr && (certificateArray[k] = CopyBytes(item->certificate)) == nullptr) {
      hr = E_OUTOFMEMORY;
    }
    if (nameArray != nullptr && item->subjectName != nullptr &&
        (nameArray[k] = CopyBytes(item->subjectName)) == nullptr) {
      hr = E_OUTOFMEMORY;
    }
    if (SUCCEEDED(hr)) {
      handleArray[k++] = handle;
    }
  }
  if (SUCCEEDED(hr)) {
    Trace(L"[WQCA Token] %u usable keys found in token (label <%ls>)", k, token.label);
    *handles = handleArray;
    *count = k;
    if (certificates != nullptr) {
      *certificates = certificateArray;
    }
    if (names != nullptr) {
      *names = nameArray;
    }
    hr = status;
  } else {
    // Only the arrays are undone. Records registered earlier in the loop stay in m_keys, where a
    // later load finds them by slot and key hash.
    free(handleArray);
    // Every slot, not only the k handed out: a failure while copying into
    // slot k leaves that slot's first copy behind (the arrays start zeroed).
    for (size_t i = 0; i < n; ++i) {
      WQBSTR_Free(certificateArray != nullptr ? certificateArray[i] : nullptr);
      WQBSTR_Free(nameArray != nullptr ? nameArray[i] : nullptr);
    }
    free(certificateArray);
    free(nameArray);
  }
  Trace(L"[WQCA Token] <<< Keys loading from token finished (result 0x%X)", static_cast<uint32_t>(hr));
  WQCA_ClearTokenInfo(&token);
  return hr;
}

// Probes whether a key's session, object and token still answer. Asking for the modulus length is
// enough to show that the handle is valid, and no data is copied. Every failure is reported as
// E_NOTFOUND.
HRESULT CWQCA::IsTokenKeyUsable(uint64_t session, uint64_t privateKey, uint64_t token) {
  WQRTC_CHECK(session != 0 && privateKey != 0);
  if (m_tokenCollection == nullptr) {
    return E_NOTFOUND;
  }
  CK_ATTRIBUTE modulus = Attr(CKA_MODULUS, nullptr, 0);
  CK_SESSION_INFO info{};
  CK_TOKEN_INFO tokenInfo{};
  if (FAILED(m_tokenCollection->GetAttributeValue(session, privateKey, &modulus, 1)) ||
      FAILED(m_tokenCollection->GetSessionInfo(session, &info)) || (info.state & 3) == 0 ||
      FAILED(m_tokenCollection->GetTokenInfo(token, &tokenInfo))) {
    return E_NOTFOUND;
  }
  return S_OK;
}

// Tests whether a registered token key can still be reached, passing handles unknown here to the
// parent object. With release 0 it only reports; otherwise a key that has gone is released and
// S_FALSE tells the caller so.
HRESULT CWQCA::CheckTokenKeyPresent(uint64_t handle, uint32_t release) {
  WQLockGuard guard(Locker());
  // Requires at least one of bits 63, 61 and 60 in the handle. An upper half of 0x20000000 passes,
  // while 0x40000000 leaves 0 after the mask and is refused before any lookup.
  if (((handle >> 32) & 0xB0000000u) == 0) {
    return E_WQ_INVALID_KEY_HANDLE;
  }
  WQCAKeyRecord* record = FindRecord(handle);
  if (record == nullptr) {
    return m_parent != nullptr ? m_parent->CheckTokenKeyPresent(handle, release) : E_WQ_INVALID_KEY_HANDLE;
  }
  if (record->form != 1 || record->kind != 2 || record->releasing != 0) {
    return E_WQ_INVALID_KEY_HANDLE;
  }
  const HRESULT hr = IsTokenKeyUsable(record->tokenSession, record->tokenPrivateKey, record->token);
  if (SUCCEEDED(hr) || release == 0) {
    return hr;
  }
  return SUCCEEDED(ReleaseKey(handle)) ? S_FALSE : E_WQ_INVALID_KEY_HANDLE;
}

// Delivers the slot number stored with the record, not a PKCS#11 object handle. A handle unknown
// here is passed on to m_parent3, and slot is written only on success.
HRESULT CWQCA::GetTokenObjectHandle(uint64_t handle, uint64_t* slot) {
  WQLockGuard guard(Locker());
  if (slot == nullptr) {
    return E_INVALIDARG;
  }
  const WQCAKeyRecord* record = FindRecord(handle);
  if (record == nullptr) {
    if (m_parent3 == nullptr) {
      return E_WQ_INVALID_KEY_HANDLE;
    }
    uint64_t found = 0;
    const HRESULT hr = m_parent3->GetTokenObjectHandle(handle, &found);
    if (FAILED(hr)) {
      return hr;
    }
    *slot = found;
    return S_OK;
  }
  if (record->kind != 2) {
    return E_WQ_CRYPTO_KEYTYPE_INVALID;
  }
  if (record->releasing != 0) {
    return E_WQ_INVALID_KEY_HANDLE;
  }
  *slot = record->token;
  return S_OK;
}

// --- the token branches of unwrapping and signing -------------------------------------------

HRESULT CWQCA::TokenUnwrap(const WQCAKeyRecord* record, uint32_t rsaScheme, uint32_t keyType, const WQBstr wrapped,
                           uint32_t keyLength, WQCC_KeyHandle* key) {
  if (m_tokenCollection == nullptr) {
    return E_NOTFOUND;
  }
  uint32_t coreMechanism = 0;
  uint64_t mechanismType = 0;
  void* parameters = nullptr;
  uint32_t parameterLength = 0;
  HRESULT hr = WQALG_ToCryptoRsaEncScheme(rsaScheme, &coreMechanism, &mechanismType, &parameters, &parameterLength);
  if (FAILED(hr)) {
    return hr;
  }
  // The mechanism borrows parameters, which therefore may be freed only after the token has
  // finished with it.
  CK_MECHANISM mechanism{mechanismType, parameters, parameterLength};
  auto* in = reinterpret_cast<CK_BYTE*>(wrapped);
  const CK_ULONG inLength = WQBSTR_ByteLen(wrapped);
  uint8_t* buffer = nullptr;
  CK_ULONG size = 0;
  hr = m_tokenCollection->DecryptInit(record->tokenSession, &mechanism, record->tokenPrivateKey);
  if (SUCCEEDED(hr)) {
    // Calling Decrypt without a buffer asks for the output size and leaves the operation active.
    // If the token gives no size, the expected key length is used for the buffer.
    if (FAILED(m_tokenCollection->Decrypt(record->tokenSession, in, inLength, nullptr, &size)) || size == 0) {
      size = keyLength;
    }
    buffer = static_cast<uint8_t*>(calloc(1, size));
    hr = buffer != nullptr ? S_OK : E_OUTOFMEMORY;
  }
  // Goes in as the buffer size and comes back as the number of bytes written, so it must be set
  // before the call. The size is an upper bound, and only got tells the real length.
  CK_ULONG got = size;
  if (SUCCEEDED(hr)) {
    hr = m_tokenCollection->Decrypt(record->tokenSession, in, inLength, buffer, &got);
  }
  // A key of another length would be cut or padded into the wrong key.
  if (SUCCEEDED(hr) && got != keyLength) {
    hr = E_WQ_CRYPTO_KEY_INVALID;
  }
  if (SUCCEEDED(hr)) {
    hr = m_provider.ImportSecretKey != nullptr ? m_provider.ImportSecretKey(keyType, buffer, keyLength, key)
                                               : E_NOT_INITIALIZED;
  }
  if (buffer != nullptr) {
    // Wipes the whole buffer and not just got bytes, since it held the key in the clear. Failed
    // unwraps pass here too.
    WQCC_Wipe(buffer, size);
    free(buffer);
  }
  free(parameters);
  return Clamp(hr);
}

// Starts a signature on the record's own session. The operation stays open there until
// TokenSignFinal ends it, so no other signature may be started with the same record in between.
HRESULT CWQCA::TokenSignInit(const WQCAKeyRecord* record, uint32_t scheme, uint32_t hashId) {
  if (m_tokenCollection == nullptr) {
    return E_NOTFOUND;
  }
  uint64_t mechanismType = 0;
  void* parameters = nullptr;
  uint32_t parameterLength = 0;
  HRESULT hr = WQALG_ToPkcs11SignMechanism(scheme, hashId, &mechanismType, &parameters, &parameterLength);
  if (FAILED(hr)) {
    return hr;
  }
  CK_MECHANISM mechanism{mechanismType, parameters, parameterLength};
  hr = m_tokenCollection->SignInit(record->tokenSession, &mechanism, record->tokenPrivateKey);
  free(parameters);
  return Clamp(hr);
}

// Ends the operation begun by TokenSignInit. The first SignFinal has no buffer and only asks for
// the length, which in PKCS#11 leaves the operation active for the second call.
HRESULT CWQCA::TokenSignFinal(const WQCAKeyRecord* record, WQBstr* signature) {
  if (m_tokenCollection == nullptr) {
    return E_NOTFOUND;
  }
  CK_ULONG size = 0;
  HRESULT hr = m_tokenCollection->SignFinal(record->tokenSession, nullptr, &size);
  if (FAILED(hr)) {
    return hr;
  }
  if (size == 0 || size > UINT32_MAX) {
    return E_CKR_FUNCTION_FAILED;
  }
  WQBstr buffer = WQBSTR_AllocBytes(nullptr, static_cast<uint32_t>(size));
  if (buffer == nullptr) {
    return E_OUTOFMEMORY;
  }
  CK_ULONG got = size;
  hr = m_tokenCollection->SignFinal(record->tokenSession, reinterpret_cast<CK_BYTE*>(buffer), &got);
  // The buffer's stored length was fixed at allocation, so a shorter result would leave extra
  // bytes counted as part of the signature.
  WQRTC_CHECK(FAILED(hr) || got == size);
  if (FAILED(hr)) {
    WQBSTR_Free(buffer);
    return hr;
  }
  *signature = buffer;
  return S_OK;
}
