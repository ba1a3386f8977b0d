// Credential sources of new accesses: the certificates of a certificate file
// (one certificate, a certificate list or a PKCS #12 key file) or of a token
// become certificate accesses, chosen and given their roles here.
#include <cstdlib>
#include <cwchar>
#include <vector>

#include "access/wqaccadd.h"
#include "access/wqaccstatus.h"
#include "access/wqcertgrace.h"
#include "access/wqwrap.h"
#include "cryptoaccess/wqca.h"
#include "directory/wqldap.h"
#include "cryptoaccess/wqcatokens.h"
#include "foundation/wqcom.h"
#include "foundation/wqfailpath.h"
#include "foundation/wqresult.h"
#include "foundation/wqstring.h"
#include "foundation/wqtrace.h"
#include "pki/certapi.h"
#include "pki/p12api.h"
#include "pki/p7certlist.h"
#include "pki/pkiblob.h"
#include "policy/policies.h"
#include "tool/commandlog.h"
#include "tool/console.h"
#include "tool/mandatory.h"

namespace {

enum : uint32_t {
  kResKeyFilePasswordPrompt = 0x601BF,
  kResCertificateListTitle = 0x601CB,
  kResTraceKeyFile = 0x601E4,
  kResTraceKeyFileOpened = 0x601E5,
  kResPinPrompt = 0x601D8,
  kResTraceTokenLoggedIn = 0x601E6,
  kResTraceToken = 0x601FA,
  kResAddingCertificate = 0x60268,
  kResCertificatePrompt = 0x60269,
  kResSearchingDirectory = 0x6026A,
  kResDirectoryListCut = 0x602A4,
  kResPasswordNotChecked = 0x60288,
};

// The folders a certificate file is looked for in, as an environment
// reference that the path search expands.
constexpr const wchar_t* kCertificateFolders = L"${CERT_PATH}";

// The certificates of a file, freed with it.
struct BlobArray {
  WQBstr* items = nullptr;
  uint32_t count = 0;
  BlobArray() = default;
  BlobArray(const BlobArray&) = delete;
  BlobArray& operator=(const BlobArray&) = delete;
  ~BlobArray() { WQPKI_FreeBlobArray(items, count); }
};

// Whether the key file opens with a password that cannot be its own: then
// it has no integrity check and nothing encrypted that the certificates are
// read from, and no password given for it is ever checked.
bool OpensWithAnyPassword(iWQCALocalApi* local, iP12Api* reader) {
  WQBstr probe = WQBSTR_Alloc(L"\x1f-not-a-password-\x1f");
  if (probe == nullptr) {
    return false;
  }
  const bool opened = local->OpenKeyFile(reader, nullptr, probe) == S_OK;
  WQBSTR_Free(probe);
  return opened;
}

// Opens the key file with the password given or typed (up to
// PasswordsAttempts tries); *typed receives what was typed. A file that
// gives nothing to check a password against gets one warning line instead
// of passing for a right password.
HRESULT OpenKeyFileWithPassword(IWQCA* ca, iP12Api* reader, const wchar_t* path,
                                const wchar_t* password, bool quiet, WQBstr* typed) {
  WQComPtr<iWQCALocalApi> local;
  HRESULT hr = ca->QueryInterface(IID_iWQCALocalApi, local.PutVoid());
  if (FAILED(hr)) {
    return hr;
  }
  WQTRACE_PrintResLine(nullptr, WQTRACE_LEVEL_INFO, kResTraceKeyFile, path);
  if (OpensWithAnyPassword(local.Get(), reader)) {
    ConsolePrintResErrLine(kResPasswordNotChecked, path);
  }
  if (password != nullptr) {
    WQBstr given = WQBSTR_Alloc(password);
    if (given == nullptr) {
      return E_OUTOFMEMORY;
    }
    hr = local->OpenKeyFile(reader, nullptr, given);
    ConsoleFreeSecretBstr(given);
    return hr;
  }
  if (quiet) {
    return E_CMD_MISSING_ARG;
  }
  const int32_t attempts = WQPOL_GetInt(kWQPolicyPasswordsAttempts);
  for (int32_t attempt = 1; attempt <= attempts; ++attempt) {
    hr = ConsolePrintRes(kResKeyFilePasswordPrompt);
    if (FAILED(hr)) {
      return hr;
    }
    WQBstr secret = nullptr;
    hr = ReadSecretInput(0, 0, 0, nullptr, &secret, 0);
    if (FAILED(hr)) {
      return hr;
    }
    hr = local->OpenKeyFile(reader, nullptr, secret);
    if (SUCCEEDED(hr)) {
      WQTRACE_PrintResLine(nullptr, WQTRACE_LEVEL_INFO, kResTraceKeyFileOpened);
      ConsoleFreeSecretBstr(*typed);
      *typed = secret;
      return S_OK;
    }
    ConsoleFreeSecretBstr(secret);
    if (hr != E_WQ_WRONG_KEYFILE_PASSWORD) {
      return hr;
    }
    if (attempt < attempts) {
      HRESULT report = ConsolePrintErrorLine(hr);
      if (FAILED(report)) {
        return report;
      }
    }
  }
  return E_WQ_WRONG_KEYFILE_PASSWORD;
}

// Logs in at the token with the PIN given or typed (up to PasswordsAttempts
// tries); *typed receives what was typed.
HRESULT LoginWithPin(IWQCA* ca, const WQCATokenInfo& token, const wchar_t* pin, bool quiet,
                     WQBstr* typed) {
  if (pin != nullptr) {
    WQBstr given = WQBSTR_Alloc(pin);
    if (given == nullptr) {
      return E_OUTOFMEMORY;
    }
    HRESULT hr = ca->LoginToken(token.slot, given);
    ConsoleFreeSecretBstr(given);
    return hr;
  }
  if (quiet) {
    return E_CMD_MISSING_ARG;
  }
  const int32_t attempts = WQPOL_GetInt(kWQPolicyPasswordsAttempts);
  for (int32_t attempt = 1; attempt <= attempts; ++attempt) {
    HRESULT hr = ConsolePrintRes(kResPinPrompt);
    if (FAILED(hr)) {
      return hr;
    }
    WQBstr secret = nullptr;
    hr = ReadSecretInput(0, 0, 0, nullptr, &secret, 0);
    if (FAILED(hr)) {
      return hr;
    }
    hr = ca->LoginToken(token.slot, secret);
    if (SUCCEEDED(hr)) {
      WQTRACE_PrintResLine(nullptr, WQTRACE_LEVEL_INFO, kResTraceTokenLoggedIn);
      ConsoleFreeSecretBstr(*typed);
      *typed = secret;
      return S_OK;
    }
    ConsoleFreeSecretBstr(secret);
    if (attempt < attempts) {
      HRESULT report = ConsolePrintErrorLine(hr);
      if (FAILED(report)) {
        return report;
      }
    }
  }
  return E_WQ_WRONG_KEYFILE_PASSWORD;
}

// A key-file failure that carries a detail (a refused iteration count) is
// reported with the file it came from.
void NameKeyFileInSubject(HRESULT hr, const wchar_t* path) {
  if (SUCCEEDED(hr)) {
    return;
  }
  wchar_t* detail = WQERR_TakeFailureSubject(hr);
  if (detail != nullptr) {
    WQERR_SetFailureSubjectF(hr, L"%ls: %ls", path, detail);
    free(detail);
  }
}

// The certificates that the file at path holds.
HRESULT ReadCertificateFile(IWQCA* ca, const wchar_t* path, const wchar_t* password, bool quiet,
                            WQBstr* typed, BlobArray* certificates) {
  uint32_t type = WQPKI_BLOB_UNKNOWN;
  WQBstr content = nullptr;
  HRESULT hr = WQPKI_DetectPkiFile(path, &type, &content);
  if (FAILED(hr)) {
    return hr;
  }
  switch (type) {
    case WQPKI_BLOB_CERT_DER:
    case WQPKI_BLOB_CERT_BASE64:
      certificates->items = static_cast<WQBstr*>(calloc(1, sizeof(WQBstr)));
      if (certificates->items == nullptr) {
        hr = E_OUTOFMEMORY;
        break;
      }
      certificates->items[0] = content;
      certificates->count = 1;
      content = nullptr;
      break;
    case WQPKI_BLOB_P7_DER:
    case WQPKI_BLOB_P7_BASE64: {
      WQComPtr<iP7CertListApi> list;
      hr = CP7CertListApi::CreateInstance(list.Put());
      if (SUCCEEDED(hr)) {
        hr = list->Attach(&content);
      }
      if (SUCCEEDED(hr)) {
        hr = list->Decode();
      }
      if (SUCCEEDED(hr)) {
        hr = list->GetCertificates(&certificates->items, &certificates->count);
      }
      break;
    }
    case WQPKI_BLOB_P12_DER:
    case WQPKI_BLOB_P12_BASE64: {
      WQComPtr<iP12Api> reader;
      hr = CP12Api::CreateInstance(reader.Put());
      if (SUCCEEDED(hr)) {
        hr = reader->Attach(&content);
      }
      if (SUCCEEDED(hr)) {
        hr = OpenKeyFileWithPassword(ca, reader.Get(), path, password, quiet, typed);
        NameKeyFileInSubject(hr, path);
      }
      if (SUCCEEDED(hr)) {
        hr = reader->GetCertificates(&certificates->items, &certificates->count);
      }
      break;
    }
    default:
      hr = E_WQ_UNKNOWN_ASN_FILE_FORMAT;
      break;
  }
  WQBSTR_Free(content);
  return hr;
}

// The flags of the next certificate access.
HRESULT ChooseFlags(iCtlWrappings* wrappings, const WQAccessRole& role, uint32_t* flags) {
  if (role.flagsGiven) {
    *flags = (role.admin ? WQACCFLAG_ADMIN : 0) | (role.recovery ? WQACCFLAG_RECOVERY : 0);
    return S_OK;
  }
  if (role.mandatory && !WQACC_HasFlaggedAccess(wrappings)) {
    *flags = WQACCFLAG_ADMIN;
    return S_OK;
  }
  *flags = 0;
  if (role.quiet) {
    return S_OK;
  }
  int admin = 0;
  int recovery = 0;
  HRESULT hr = AskThreeWayChoice(&admin, &recovery);
  if (SUCCEEDED(hr)) {
    *flags = (admin ? WQACCFLAG_ADMIN : 0) | (recovery ? WQACCFLAG_RECOVERY : 0);
  }
  return hr;
}

struct UsableCertificate {
  WQComPtr<iCertApi> certificate;
  WQBstr blob = nullptr;  // borrowed from the caller's array
  WQBstr subject = nullptr;
};

// Adds the access of one certificate and its record.
HRESULT AddOneCertificate(IWQCA* ca, iCtlWrappings* wrappings, iEncryptionKey* key,
                          UsableCertificate& usable, const wchar_t* sourcePath,
                          const wchar_t* secret, const wchar_t* server, const wchar_t* entries,
                          const wchar_t* tokenLabel, uint32_t sourceKind, uint32_t index,
                          const WQAccessRole& role, WQAccessRecordList* records) {
  WQBstr modulus = nullptr;
  WQBstr exponent = nullptr;
  HRESULT hr = usable.certificate->GetRsaPublicKey(&modulus, &exponent);
  uint8_t id[16] = {};
  if (SUCCEEDED(hr)) {
    hr = ca->ComputeKeyId(modulus, exponent, id);
  }
  if (SUCCEEDED(hr)) {
    hr = WQACC_CheckAccessIdFree(wrappings, id);
  }
  uint32_t flags = 0;
  if (SUCCEEDED(hr)) {
    hr = ChooseFlags(wrappings, role, &flags);
  }
  if (SUCCEEDED(hr)) {
    hr = WQACC_AddCertificateAccess(ca, wrappings, key, modulus, exponent, usable.blob,
                                    usable.subject, flags, nullptr);
  }
  WQBSTR_Free(modulus);
  WQBSTR_Free(exponent);
  if (FAILED(hr)) {
    return hr;
  }
  WQAccessRecord* record = nullptr;
  switch (sourceKind) {
    case 0:
      NewAccessRecord(WQACCREC_CERTIFICATE_FILE, usable.subject, sourcePath, nullptr, nullptr,
                      nullptr, nullptr, secret, flags, index, &record);
      break;
    case 1:
      NewAccessRecord(WQACCREC_DIRECTORY, usable.subject, nullptr, nullptr, server, entries,
                      nullptr, nullptr, flags, 0, &record);
      break;
    default:
      NewAccessRecord(WQACCREC_TOKEN, usable.subject, nullptr, nullptr, nullptr, nullptr,
                      tokenLabel, secret, flags, index, &record);
      break;
  }
  if (record == nullptr) {
    return E_OUTOFMEMORY;
  }
  records->items.push_back(record);
  return S_OK;
}

}  // namespace

HRESULT ResolveCertificatePath(const wchar_t* path, WQBstr* resolved) {
  if (path == nullptr || resolved == nullptr) {
    return E_INVALIDARG;
  }
  WQBstr name = WQBSTR_Alloc(path);
  if (name == nullptr) {
    return E_OUTOFMEMORY;
  }
  HRESULT hr = FindFileInPathList(&name, kCertificateFolders);
  if (FAILED(hr)) {
    WQBSTR_Free(name);
    WQERR_SetFailureSubject(hr, path);
    return hr;
  }
  *resolved = name;
  return S_OK;
}

HRESULT AddCertificateFileAccess(IWQCA* ca, iCtlWrappings* wrappings, iEncryptionKey* key,
                                 const wchar_t* path, uint32_t index,
                                 const wchar_t* keyFilePassword, const WQAccessRole& role,
                                 int, WQAccessRecordList* records) {
  WQBstr resolved = nullptr;
  HRESULT hr = ResolveCertificatePath(path, &resolved);
  if (FAILED(hr)) {
    return hr;
  }
  BlobArray certificates;
  WQBstr typed = nullptr;
  hr = ReadCertificateFile(ca, resolved, keyFilePassword, role.quiet != 0, &typed,
                           &certificates);
  if (SUCCEEDED(hr) && certificates.count == 0) {
    hr = E_WQ_NO_CERTIFICATES_IN_FILE;
  }
  // A file that cannot be read or holds nothing usable is named, unless
  // the failure already names a file of its own.
  if (FAILED(hr) && WQERR_PeekFailureSubject(hr) == nullptr) {
    WQERR_SetFailureSubject(hr, path);
  }
  if (SUCCEEDED(hr)) {
    const wchar_t* secret = keyFilePassword != nullptr ? keyFilePassword : typed;
    hr = AddCertificateAccesses(ca, wrappings, key, path, secret, nullptr, nullptr, nullptr, 0,
                                index, certificates.items, certificates.count, role, records);
    if (hr > 0) {
      hr = S_OK;
    }
  }
  if (hr == E_WQ_CRYPTO_VERIFY_SIGN_FAILED) {
    WQERR_SetFailureSubjectRes(hr, 0x60322, path);
  }
  ConsoleFreeSecretBstr(typed);
  WQBSTR_Free(resolved);
  return hr;
}

HRESULT AddCertificateAccesses(IWQCA* ca, iCtlWrappings* wrappings, iEncryptionKey* key,
                               const wchar_t* sourcePath, const wchar_t* secret,
                               const wchar_t* server, const wchar_t* entries,
                               const wchar_t* tokenLabel, uint32_t sourceKind, uint32_t index,
                               WQBstr* certificates, uint32_t count, const WQAccessRole& role,
                               WQAccessRecordList* records) {
  std::vector<UsableCertificate> usable;
  HRESULT warning = S_OK;
  HRESULT hr = S_OK;
  for (uint32_t i = 0; i < count && SUCCEEDED(hr); ++i) {
    UsableCertificate candidate;
    hr = CCertApi::CreateInstance(candidate.certificate.Put());
    if (SUCCEEDED(hr)) {
      hr = candidate.certificate->Attach(&certificates[i]);
    }
    if (SUCCEEDED(hr)) {
      hr = candidate.certificate->Decode();
    }
    uint32_t ok = 0;
    if (SUCCEEDED(hr)) {
      hr = WQACC_CheckCertForWrapping(candidate.certificate.Get(), 0, &ok);
    }
    if (FAILED(hr)) {
      break;
    }
    if (hr != S_OK) {
      warning = hr;
    }
    hr = S_OK;
    if (ok != 0) {
      candidate.blob = certificates[i];
      hr = candidate.certificate->GetSubjectName(&candidate.subject);
      usable.push_back(std::move(candidate));
    }
  }
  if (SUCCEEDED(hr) && usable.empty()) {
    hr = warning != S_OK ? E_WQ_KEY_CANNOT_WRAP : E_UNEXPECTED;
    if (warning != S_OK) {
      // The warning says why no certificate may be used; it is the last
      // line, not followed by the text of the bare failure.
      const wchar_t* source = sourcePath != nullptr ? sourcePath : server != nullptr ? server : tokenLabel;
      TellCertificateRefused(warning, hr, source);
    }
  }
  if (SUCCEEDED(hr)) {
    if (role.quiet || usable.size() == 1) {
      // Every usable certificate, an existing access skipped.
      for (UsableCertificate& one : usable) {
        hr = ConsolePrintResLine(kResAddingCertificate, one.subject);
        if (SUCCEEDED(hr)) {
          hr = AddOneCertificate(ca, wrappings, key, one, sourcePath, secret, server, entries,
                                 tokenLabel, sourceKind, index, role, records);
        }
        if (hr == E_WQ_WQKI_RSA_ACCESS_ALREADY_EXISTS) {
          hr = ConsolePrintErrorLine(hr);
        }
        if (FAILED(hr)) {
          break;
        }
      }
    } else {
      uint32_t chosen = index;
      if (chosen == 0) {
        std::vector<const wchar_t*> names;
        for (const UsableCertificate& one : usable) {
          names.push_back(one.subject);
        }
        hr = PromptChoiceFromList(0, kResCertificateListTitle, kResCertificatePrompt, 0,
                                  names.data(), nullptr, static_cast<uint32_t>(names.size()),
                                  &chosen, nullptr);
      } else if (chosen > usable.size()) {
        chosen = static_cast<uint32_t>(usable.size());
      }
      if (SUCCEEDED(hr)) {
        hr = AddOneCertificate(ca, wrappings, key, usable[chosen - 1], sourcePath, secret, server,
                               entries, tokenLabel, sourceKind, index, role, records);
      }
    }
  }
  for (UsableCertificate& one : usable) {
    WQBSTR_Free(one.subject);
  }
  return hr;
}

HRESULT AddDirectoryAccesses(IWQCA* ca, iCtlWrappings* wrappings, iEncryptionKey* key,
                             const wchar_t* server, const wchar_t* entries, const WQAccessRole& role,
                             WQAccessRecordList* records) {
  wchar_t** names = nullptr;
  uint32_t count = 0;
  HRESULT hr = WQSTR_Split(entries, L";", &names, &count);
  for (uint32_t i = 0; i < count; ++i) {
    free(names[i]);
  }
  free(names);
  if (FAILED(hr)) {
    return hr;
  }
  if (count == 0) {
    return E_WQ_DIRECTORY_NO_ENTRY;
  }
  hr = ConsolePrintResLine(kResSearchingDirectory);
  if (FAILED(hr)) {
    return hr;
  }
  // The lookup waits for the bind and checks the search's final result, so
  // a refused bind or a failed search fails here.
  BlobArray certificates;
  hr = WQLDAP_LookupCertificates(kWQPolicyLDAPServers, server != nullptr ? server : L"", entries,
                                 &certificates.items, &certificates.count);
  if (FAILED(hr)) {
    return hr;  // E_WQ_DIRECTORY_NO_CERTIFICATE when nothing was found
  }
  if (hr == S_WQ_LDAP_LIST_CUT) {
    // The server stopped at its size (or time) limit: the entries that came
    // are used, and the user learns that others may be missing.
    hr = ConsolePrintResErrLine(kResDirectoryListCut, server != nullptr ? server : L"");
    if (FAILED(hr)) {
      return hr;
    }
  }
  hr = AddCertificateAccesses(ca, wrappings, key, nullptr, nullptr, server, entries, nullptr, 1, 0,
                              certificates.items, certificates.count, role, records);
  return SUCCEEDED(hr) ? S_OK : hr;
}

HRESULT AddTokenAccesses(IWQCA* ca, iCtlWrappings* wrappings, iEncryptionKey* key,
                         const WQCATokenInfo* token, uint32_t index, const wchar_t* pin,
                         const WQAccessRole& role, int, WQAccessRecordList* records) {
  if (token == nullptr || ca == nullptr) {
    return E_INVALIDARG;
  }
  const wchar_t* label = token->label != nullptr ? token->label : L"";
  WQTRACE_PrintResLine(nullptr, WQTRACE_LEVEL_INFO, kResTraceToken, label);
  WQBstr typed = nullptr;
  HRESULT hr = LoginWithPin(ca, *token, pin, role.quiet != 0, &typed);
  uint64_t* handles = nullptr;
  uint32_t count = 0;
  BlobArray certificates;
  if (SUCCEEDED(hr)) {
    hr = ca->LoadTokenKeys(token->slot, &handles, &count, &certificates.items, nullptr);
  }
  if (SUCCEEDED(hr)) {
    certificates.count = certificates.items != nullptr ? count : 0;
    if (certificates.count == 0) {
      hr = E_WQ_NO_CERTIFICATES_IN_FILE;
    }
  }
  if (SUCCEEDED(hr)) {
    const wchar_t* secret = pin != nullptr ? pin : typed;
    hr = AddCertificateAccesses(ca, wrappings, key, nullptr, secret, nullptr, nullptr, label, 2,
                                index, certificates.items, certificates.count, role, records);
    if (hr > 0) {
      hr = S_OK;
    }
  }
  // Only the certificates were wanted: the accesses wrap with their public
  // keys, so the token keys are let go at once.
  for (uint32_t i = 0; handles != nullptr && i < count; ++i) {
    ca->ReleaseKey(handles[i]);
  }
  free(handles);
  ConsoleFreeSecretBstr(typed);
  return hr;
}
