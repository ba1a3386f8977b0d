// Credential sources of new accesses: the certificates of a certificate file
// (one certificate, a certificate list or a PKCS #12 key file) or of a token
// become certificate accesses, chosen and given their roles here.
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <cwctype>
#include <functional>
#include <vector>

#include "access/wqaccadd.h"
#include "access/wqaccstatus.h"
#include "access/wqaccwalk.h"
#include "access/wqenckey.h"
#include "access/wqcertgrace.h"
#include "access/wqunwrap.h"
#include "access/wqwrap.h"
#include "cryptoaccess/wqcaaccess.h"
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
#include "policy/producthooks.h"
#include "tool/commandlog.h"
#include "tool/console.h"
#include "tool/mandatory.h"
#include "tool/options.h"

namespace {

// Turns certificates from a file, a directory or a token into accesses of a collection, and runs
// the dialogue that opens a collection with a password, key file or token. For new accesses, an
// entry point per source loads the blobs, SelectUsable filters them, and AddCertificateAccesses
// adds accesses and records for those taken. For opening, RunCredentialDialogue settles the kind,
// the matching dialogue tries secrets through TryDialogueSecrets, Describe hands the result out,
// and CheckOpeningAccess can still refuse it. The name set by SetCredentialTargetFile is shared
// state that changes just how an existing access is reported.
enum : uint32_t {
  kResKeyFilePasswordPrompt = 0x601BF,
  kResCertificateListTitle = 0x601CB,
  kResTraceKeyFile = 0x601E4,
  kResTraceKeyFileOpened = 0x601E5,
  kResPinPrompt = 0x601D8,
  kResTraceTokenLoggedIn = 0x601E6,
  kResTraceToken = 0x601FA,
  kResAddingCertificate = 0x60268,
  kResCertificateAccessExists = 0x603FF,
  kResCertificatePrompt = 0x60269,
  kResSearchingDirectory = 0x6026A,
  kResDirectoryListCut = 0x602A4,
  kResPasswordNotChecked = 0x60288,
  kResPemCertificatesLeftOut = 0x60387,
};

// The access file being made, as SetCredentialTargetFile gives it.
const wchar_t* g_targetFile = nullptr;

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
  // Also runs with null and 0, once ReadCertificateFileForAccess has moved the array out; whoever
  // takes the items must clear both fields, or the array is freed twice.
  ~BlobArray() { WQPKI_FreeBlobArray(items, count); }
};

// Whether the key file opens with a password that cannot be its own: then
// it has no integrity check and nothing encrypted that the certificates are
// read from, and no password given for it is ever checked.
bool OpensWithAnyPassword(iWQCALocalApi* local, iP12Api* reader) {
  WQBstr probe = WQBSTR_Alloc(L"\x1f-not-a-password-\x1f");
  if (probe == nullptr) {
    // Without memory for the probe the answer is no, which costs the warning line but does not
    // stop the file from being opened.
    return false;
  }
  // The probe uses the same reader as the real password, so it has to come before the real open:
  // what the reader yields afterwards then stems from the password given or typed.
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
  // A password passed in gets a single try and leaves *typed untouched, so the caller can tell a
  // typed secret from a given one.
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
  // The policy sets the number of prompts; with 0 or less the loop never runs and the file counts
  // as opened with a wrong password.
  const int32_t attempts = WQPOL_GetInt(kWQPolicyPasswordsAttempts);
  for (int32_t attempt = 1; attempt <= attempts; ++attempt) {
    hr = ConsolePrintRes(kResKeyFilePasswordPrompt, path);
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
      // An earlier secret in *typed is released before the pointer is overwritten. From here the
      // caller owns the new one.
      ConsoleFreeSecretBstr(*typed);
      *typed = secret;
      return S_OK;
    }
    ConsoleFreeSecretBstr(secret);
    // Another prompt helps only against a wrong password; a damaged file or a lack of memory ends
    // the loop with its own code.
    if (hr != E_WQ_WRONG_KEYFILE_PASSWORD) {
      return hr;
    }
    // The last wrong try is not printed here but returned for the caller to report. With 3
    // attempts, the error line follows tries 1 and 2, and the third leaves the loop.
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
  // As with a key file, a PIN passed in is tried once and *typed stays as it was, so a wrong one
  // does not lead to a prompt.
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
      // The accepted PIN goes to the caller, who needs it for the access record and frees it with
      // ConsoleFreeSecretBstr.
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
  // Taking the subject hands its memory to this function, hence the free below. Without a detail
  // nothing is set here, and NameCertificateFileFailure later adds the bare path.
  wchar_t* detail = WQERR_TakeFailureSubject(hr);
  if (detail != nullptr) {
    // A detail "x" of the file keys.p12 becomes "keys.p12: x". As a subject is then present,
    // NameCertificateFileFailure leaves it alone instead of replacing it with the path.
    WQERR_SetFailureSubjectF(hr, L"%ls: %ls", path, detail);
    free(detail);
  }
}

// The certificates that the file at path holds. A PEM file of several
// certificates gives its first, and *leftOut the number of the others.
HRESULT ReadCertificateFile(IWQCA* ca, const wchar_t* path, const wchar_t* password, bool quiet,
                            WQBstr* typed, BlobArray* certificates, uint32_t* leftOut) {
  uint32_t type = WQPKI_BLOB_UNKNOWN;
  WQBstr content = nullptr;
  // The content belongs to this function until a case below passes it on; whatever remains in the
  // variable is freed once at the end.
  HRESULT hr = WQPKI_DetectPkiFileWithRest(path, &type, &content, leftOut);
  if (FAILED(hr)) {
    return hr;
  }
  switch (type) {
    case WQPKI_BLOB_CERT_DER:
    case WQPKI_BLOB_CERT_BASE64:
      // A single certificate is stored as an array of one, so that BlobArray frees it in the same
      // way as the arrays that the list and key file readers return.
      certificates->items = static_cast<WQBstr*>(calloc(1, sizeof(WQBstr)));
      if (certificates->items == nullptr) {
        hr = E_OUTOFMEMORY;
        break;
      }
      certificates->items[0] = content;
      certificates->count = 1;
      // The array owns the blob now. Without this the free at the end would release memory that
      // certificates still points to.
      content = nullptr;
      break;
    case WQPKI_BLOB_P7_DER:
    case WQPKI_BLOB_P7_BASE64: {
      WQComPtr<iP7CertListApi> list;
      hr = CP7CertListApi::CreateInstance(list.Put());
      if (SUCCEEDED(hr)) {
        // Attach receives the address of content, so the variable shows after the call what is
        // left to free, if anything.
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
        // This may prompt several times. The failure is given its file name right after it, while
        // its detail is still the current one, and the certificates are read only from an opened
        // reader.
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
  // The order of the cases decides: roles given on the command line win over the mandatory rule,
  // that wins over quiet mode, and only what is left is asked.
  if (role.flagsGiven) {
    *flags = (role.admin ? WQACCFLAG_ADMIN : 0) | (role.recovery ? WQACCFLAG_RECOVERY : 0);
    return S_OK;
  }
  // The first access of a collection that needs a flagged one becomes an administrator access
  // without a question. With two certificates in quiet mode, the first gets WQACCFLAG_ADMIN; the
  // second finds a flagged access present and gets 0.
  if (role.mandatory && !WQACC_HasFlaggedAccess(wrappings)) {
    *flags = WQACCFLAG_ADMIN;
    return S_OK;
  }
  *flags = 0;
  // Quiet mode cannot ask, so the access is added without a role.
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

// A certificate that passed the checks, with what AddOneCertificate needs of it. It has no
// destructor, so moving it within a vector never frees the subject; UsableCertificates does that
// at the end. The blob stays valid only as long as the caller's array.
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
  // Each step runs only if the one before succeeded, so that the two key parts can be freed in one
  // place below, whatever failed.
  HRESULT hr = usable.certificate->GetRsaPublicKey(&modulus, &exponent);
  uint8_t id[16] = {};
  if (SUCCEEDED(hr)) {
    hr = ca->ComputeKeyId(modulus, exponent, id);
  }
  if (SUCCEEDED(hr)) {
    // The key id, derived from modulus and exponent, identifies the access. Checking it before
    // ChooseFlags spares the user a question about the role of an access that cannot be added.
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
  // Freed before the result is looked at, so that the early return below leaks nothing.
  WQBSTR_Free(modulus);
  WQBSTR_Free(exponent);
  if (FAILED(hr)) {
    return hr;
  }
  WQAccessRecord* record = nullptr;
  // The kind decides which origin the record keeps: 0 the file path with secret and index, 1 the
  // server and its entries, any other value the token label with secret and index. Callers here
  // pass 0, 1 and 2.
  switch (sourceKind) {
    case 0:
      NewAccessRecord(WQACCREC_CERTIFICATE_FILE, usable.subject, sourcePath, nullptr, nullptr,
                      nullptr, nullptr, secret, flags, index, &record);
      break;
    case 1:
      // A directory lookup has no secret and no index of its own, so the record gets null and 0
      // for them.
      NewAccessRecord(WQACCREC_DIRECTORY, usable.subject, nullptr, nullptr, server, entries,
                      nullptr, nullptr, flags, 0, &record);
      break;
    default:
      NewAccessRecord(WQACCREC_TOKEN, usable.subject, nullptr, nullptr, nullptr, nullptr,
                      tokenLabel, secret, flags, index, &record);
      break;
  }
  // Success is judged by the record pointer alone. The access itself has been added by this point,
  // so this failure means an access without a record.
  if (record == nullptr) {
    return E_OUTOFMEMORY;
  }
  records->items.push_back(record);
  return S_OK;
}

// The usable certificates of a source, their subjects freed with them.
struct UsableCertificates {
  std::vector<UsableCertificate> items;
  UsableCertificates() = default;
  UsableCertificates(const UsableCertificates&) = delete;
  UsableCertificates& operator=(const UsableCertificates&) = delete;
  ~UsableCertificates() {
    for (UsableCertificate& one : items) {
      WQBSTR_Free(one.subject);
    }
  }
};

// The certificates that may wrap the content key, in order. None: the key
// kind refused, or E_UNEXPECTED after the warning that says why, naming
// source.
HRESULT SelectUsable(WQBstr* certificates, uint32_t count, const wchar_t* source, UsableCertificates* usable) {
  // Both variables remember the latest reason for a refusal and matter only if no certificate is
  // left at the end; one usable certificate is enough to make them irrelevant.
  HRESULT warning = S_OK;
  HRESULT keyRefused = S_OK;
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
    // A failure to create, decode or check a certificate ends the whole selection, even if earlier
    // ones were usable. Being refused is different: that shows in ok, and the loop goes on.
    if (FAILED(hr)) {
      break;
    }
    // A success code other than S_OK carries the reason why the check objects. It is kept for
    // TellCertificateRefused.
    if (hr != S_OK) {
      warning = hr;
    }
    // The warning must not survive in hr, or a selection that found usable certificates would
    // return it to callers as its result.
    hr = S_OK;
    // Only an RSA key can wrap the content key: another kind is refused
    // here, before any access is announced.
    if (ok != 0) {
      WQBstr modulus = nullptr;
      WQBstr exponent = nullptr;
      // The key parts are fetched only to see whether that works, and dropped at once;
      // AddOneCertificate reads them again for the certificates it really adds.
      const HRESULT rsa = candidate.certificate->GetRsaPublicKey(&modulus, &exponent);
      WQBSTR_Free(modulus);
      WQBSTR_Free(exponent);
      if (FAILED(rsa)) {
        ok = 0;
        keyRefused = rsa;
      }
    }
    if (ok != 0) {
      candidate.blob = certificates[i];
      // If the subject cannot be read, the entry is still stored and the loop condition stops the
      // search, so the caller gets the failure.
      hr = candidate.certificate->GetSubjectName(&candidate.subject);
      usable->items.push_back(std::move(candidate));
    }
  }
  // A refused key kind takes precedence over a warning. Of three certificates, one refused with a
  // warning, one without an RSA key and one usable, the result is S_OK with one item; without the
  // usable one it is the code of the key refusal.
  if (SUCCEEDED(hr) && usable->items.empty() && FAILED(keyRefused)) {
    hr = keyRefused;
  }
  if (SUCCEEDED(hr) && usable->items.empty()) {
    hr = E_UNEXPECTED;
    if (warning != S_OK) {
      // The warning says why no certificate may be used; it is the last
      // line, not followed by the text of the bare failure.
      TellCertificateRefused(warning, hr, source);
    }
  }
  return hr;
}

// A certificate file that cannot be read, holds nothing usable or whose
// certificate is refused for what it holds is named, unless the failure
// already names a file of its own.
HRESULT NameCertificateFileFailure(HRESULT hr, const wchar_t* path) {
  // A failed signature check gets a text of its own around the path, even if a subject was already
  // set. Running out of memory says nothing about the file and stays unnamed, and success codes
  // pass through unchanged.
  if (hr == E_WQ_CRYPTO_VERIFY_SIGN_FAILED) {
    WQERR_SetFailureSubjectRes(hr, 0x60322, path);
  } else if (FAILED(hr) && hr != E_OUTOFMEMORY && WQERR_PeekFailureSubject(hr) == nullptr) {
    WQERR_SetFailureSubject(hr, path);
  }
  return hr;
}

}  // namespace

// Finds a certificate or key file by the name given or in the certificate folders. *resolved is
// written only on success and then belongs to the caller; on failure it is untouched and the error
// carries the name as the user wrote it.
HRESULT ResolveCertificatePath(const wchar_t* path, WQBstr* resolved) {
  if (path == nullptr || resolved == nullptr) {
    return E_INVALIDARG;
  }
  WQBstr name = WQBSTR_Alloc(path);
  if (name == nullptr) {
    return E_OUTOFMEMORY;
  }
  // The search gets the address of the name because it may put the path it found in its place; a
  // private copy is passed so that the caller's text is not touched.
  HRESULT hr = FindFileInPathList(&name, kCertificateFolders);
  if (FAILED(hr)) {
    WQBSTR_Free(name);
    // A name too long is already named with its length and the limit.
    if (hr != E_TOO_SMALL || WQERR_PeekFailureSubject(hr) == nullptr) {
      WQERR_SetFailureSubject(hr, path);
    }
    // A folder, or a missing folder, is said as such rather than as a
    // missing file.
    return hr == E_FILE_NOT_FOUND ? ExplainUnopenablePath(path, hr) : hr;
  }
  *resolved = name;
  return S_OK;
}

// Only the pointer is kept, so the text must stay alive for as long as accesses are added. With
// null, an access that already exists is reported by its plain error line instead of the warning
// with both file names.
void SetCredentialTargetFile(const wchar_t* path) { g_targetFile = path; }

// Reads and checks a certificate file without adding anything, so that a caller can reject a bad
// file before creating the target. The file object must come in without certificates, since its
// pointer is overwritten; a typed password stays in it even on failure and is freed by its
// destructor.
HRESULT ReadCertificateFileForAccess(IWQCA* ca, const wchar_t* path, const wchar_t* keyFilePassword, bool quiet,
                                     WQCertificateFile* file) {
  WQBstr resolved = nullptr;
  HRESULT hr = ResolveCertificatePath(path, &resolved);
  if (FAILED(hr)) {
    return hr;
  }
  BlobArray certificates;
  uint32_t leftOut = 0;
  hr = ReadCertificateFile(ca, resolved, keyFilePassword, quiet, &file->typed, &certificates, &leftOut);
  // The resolved path serves only to read the file. Messages and errors from here on use the path
  // as it was given.
  WQBSTR_Free(resolved);
  // A list or key file can be well formed and still hold no certificates; that gets its own error
  // before SelectUsable would answer with a general one.
  if (SUCCEEDED(hr) && certificates.count == 0) {
    hr = E_WQ_NO_CERTIFICATES_IN_FILE;
  }
  if (SUCCEEDED(hr) && leftOut > 0) {
    // Only the first PEM block is read as the certificate; the user learns
    // that the others are not taken, rather than finding out later.
    hr = ConsolePrintResErrLine(kResPemCertificatesLeftOut, path, leftOut);
  }
  if (SUCCEEDED(hr)) {
    // A file none of whose certificates can make an access is refused now,
    // before anything is made for it.
    UsableCertificates usable;
    // Only the verdict counts here. The selection is dropped at the end of the block, and
    // AddCertificateAccesses makes it again from the same array.
    hr = SelectUsable(certificates.items, certificates.count, path, &usable);
  }
  if (SUCCEEDED(hr)) {
    file->certificates = certificates.items;
    file->count = certificates.count;
    // Clearing the local array completes the handover: both objects would otherwise free the same
    // blobs.
    certificates.items = nullptr;
    certificates.count = 0;
  }
  return NameCertificateFileFailure(hr, path);
}

// The source is emptied so that its destructor has nothing left to free. The typed secret moves
// along with the certificates, as it is needed later for the access record.
WQCertificateFile::WQCertificateFile(WQCertificateFile&& other) noexcept
    : certificates(other.certificates), count(other.count), typed(other.typed) {
  other.certificates = nullptr;
  other.count = 0;
  other.typed = nullptr;
}

WQCertificateFile::~WQCertificateFile() {
  WQPKI_FreeBlobArray(certificates, count);
  ConsoleFreeSecretBstr(typed);
}

// Second step after ReadCertificateFileForAccess: adds accesses from a file already read, which
// spares the user a second password prompt. The file object keeps its certificates and its secret.
HRESULT AddReadCertificateFileAccess(IWQCA* ca, iCtlWrappings* wrappings, iEncryptionKey* key, const wchar_t* path,
                                     const WQCertificateFile& file, uint32_t index, const wchar_t* keyFilePassword,
                                     const WQAccessRole& role, WQAccessRecordList* records) {
  // A password given by the caller comes first; the typed one is used when none was given, and
  // both may be null for a file that needs none.
  const wchar_t* secret = keyFilePassword != nullptr ? keyFilePassword : file.typed;
  HRESULT hr = AddCertificateAccesses(ca, wrappings, key, path, secret, nullptr, nullptr, nullptr, 0, index,
                                      file.certificates, file.count, role, records);
  // Positive codes are turned into S_OK, so callers see either plain success or a failure that
  // names the file.
  return NameCertificateFileFailure(hr > 0 ? S_OK : hr, path);
}

// Reads the file and adds its accesses in one go, for callers that have no work to do between the
// two steps. The local file object frees certificates and typed password on every way out.
HRESULT AddCertificateFileAccess(IWQCA* ca, iCtlWrappings* wrappings, iEncryptionKey* key,
                                 const wchar_t* path, uint32_t index,
                                 const wchar_t* keyFilePassword, const WQAccessRole& role,
                                 int, WQAccessRecordList* records) {
  WQCertificateFile file;
  HRESULT hr = ReadCertificateFileForAccess(ca, path, keyFilePassword, role.quiet != 0, &file);
  if (SUCCEEDED(hr)) {
    hr = AddReadCertificateFileAccess(ca, wrappings, key, path, file, index, keyFilePassword, role, records);
  }
  return hr;
}

// Common last stage for files, directories and tokens. The caller keeps the certificate array,
// which must outlive the call because the selected entries borrow their blobs from it. In quiet
// mode the index does not narrow the choice: three usable certificates give three accesses.
HRESULT AddCertificateAccesses(IWQCA* ca, iCtlWrappings* wrappings, iEncryptionKey* key,
                               const wchar_t* sourcePath, const wchar_t* secret,
                               const wchar_t* server, const wchar_t* entries,
                               const wchar_t* tokenLabel, uint32_t sourceKind, uint32_t index,
                               WQBstr* certificates, uint32_t count, const WQAccessRole& role,
                               WQAccessRecordList* records) {
  // The name for a refusal message is the first one known of path, server and token label.
  const wchar_t* source = sourcePath != nullptr ? sourcePath : server != nullptr ? server : tokenLabel;
  UsableCertificates selected;
  HRESULT hr = SelectUsable(certificates, count, source, &selected);
  std::vector<UsableCertificate>& usable = selected.items;
  if (SUCCEEDED(hr)) {
    if (role.quiet || usable.size() == 1) {
      // Every usable certificate, an existing access skipped.
      for (UsableCertificate& one : usable) {
        // Printed before the attempt, so the line also appears for a certificate that then turns
        // out to have an access already.
        hr = ConsolePrintResLine(kResAddingCertificate, one.subject);
        if (SUCCEEDED(hr)) {
          hr = AddOneCertificate(ca, wrappings, key, one, sourcePath, secret, server, entries,
                                 tokenLabel, sourceKind, index, role, records);
        }
        // The result of printing replaces the error, so the loop continues with the next
        // certificate unless the output itself fails. This leniency belongs to this branch; a
        // certificate picked from several returns the error to the caller.
        if (hr == E_WQ_WQKI_RSA_ACCESS_ALREADY_EXISTS) {
          // Reported, and the command goes on: a warning naming both files
          // where they are known.
          hr = sourcePath != nullptr && g_targetFile != nullptr
                   ? ConsolePrintResErrLine(kResCertificateAccessExists, sourcePath, g_targetFile)
                   : ConsolePrintErrorLine(hr);
        }
        if (FAILED(hr)) {
          break;
        }
      }
    } else {
      // The index counts from 1 among the usable certificates, not among those in the source, and
      // 0 means that the user is asked.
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
        // An index past the end picks the last one: 5 with three usable certificates becomes 3,
        // which selects usable[2].
        chosen = static_cast<uint32_t>(usable.size());
      }
      if (SUCCEEDED(hr)) {
        hr = AddOneCertificate(ca, wrappings, key, usable[chosen - 1], sourcePath, secret, server,
                               entries, tokenLabel, sourceKind, index, role, records);
      }
    }
  }
  return hr;
}

// Splits the semicolon-separated entries just to learn whether there is at least one, so that a
// useless search is refused early. The parts are freed before the result is formed; "a;b" passes,
// while a text without entries gives E_WQ_DIRECTORY_NO_ENTRY.
HRESULT CheckDirectoryEntries(const wchar_t* entries) {
  wchar_t** names = nullptr;
  uint32_t count = 0;
  HRESULT hr = WQSTR_Split(entries, L";", &names, &count);
  for (uint32_t i = 0; i < count; ++i) {
    free(names[i]);
  }
  free(names);
  return FAILED(hr) ? hr : count == 0 ? E_WQ_DIRECTORY_NO_ENTRY : S_OK;
}

// Looks the entries up in the directory and adds the certificates found. The entries are checked
// first, so the line announcing a search is not printed for a text that names none.
HRESULT AddDirectoryAccesses(IWQCA* ca, iCtlWrappings* wrappings, iEncryptionKey* key,
                             const wchar_t* server, const wchar_t* entries, const WQAccessRole& role,
                             WQAccessRecordList* records) {
  HRESULT hr = CheckDirectoryEntries(entries);
  if (FAILED(hr)) {
    return hr;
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
  // A list cut short is a success code, so it has to be tested apart from the failures above. The
  // print result then replaces it and the found certificates are used.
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
  // Other success codes, such as a warning from a print call, are reduced to S_OK.
  return SUCCEEDED(hr) ? S_OK : hr;
}

// Logs in at the token and adds accesses for its certificates. A null label is replaced by an
// empty text for messages and records. Everything after the login runs through one exit, where key
// handles, array and typed PIN are released.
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
    // The token reports one count for keys and certificates alike. It is copied to the certificate
    // array only if there is one, so a token with keys but no certificates counts as empty.
    certificates.count = certificates.items != nullptr ? count : 0;
    if (certificates.count == 0) {
      hr = E_WQ_NO_CERTIFICATES_IN_FILE;
    }
  }
  if (SUCCEEDED(hr)) {
    // The record gets the PIN that really opened the token. The typed text must therefore live
    // until AddCertificateAccesses has returned.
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

// ---------------------------------------------------------------------------
// The credential dialogue: a password, a key file or a token opens an access
// collection (or, without one, becomes keys of the crypto access object).

namespace {

enum : uint32_t {
  kResChoicePassword = 0x601C7,
  kResAccessLabelPrompt = 0x601C3,
  kResCredentialLetters = 0x601D1,
  kResPasswordListTitle = 0x601D2,
  kResCredentialPasswordPrompt = 0x601D5,
  kResKeyFilePathPrompt = 0x601D6,
  kResCredentialTokenPrompt = 0x601D7,
  kResChoiceKeyFile = 0x601D9,
  kResChoiceToken = 0x601DA,
  kResCredentialChoicePrompt = 0x601DB,
  kResCredentialTokenTitle = 0x601DC,
  kResCredentialQuestion = 0x601DD,
  kResTokenNotFound = 0x601E3,
  kResTraceOpenedByPassword = 0x601F6,
  kResTracePasswordKey = 0x601F7,
  kResTraceOpenedByKeyFile = 0x601F8,
  kResTraceKeyFileLoaded = 0x601F9,
  kResTraceTokenUsed = 0x601FB,
  kResTraceTokenKeys = 0x601FC,
  kResTraceInstalledKey = 0x601FD,
};

// Trace lines of the dialogue are indented while it runs.
constexpr uint32_t kDialogueTraceIndent = 3;
// Where this policy is on, CheckOpeningAccess accepts any access that opened the collection.
constexpr uint32_t kPolicyDisableSOCommandsMode = 165;
// The access kinds the dialogue lists: password, certificate, access file.
constexpr uint32_t kListedAccessKinds = 7;
constexpr uint32_t kAccessFlagSosOnly = 0x40;

// What the dialogue was given; NULL texts are asked for.
struct CredentialAsk {
  // In quiet mode a missing name or secret that would have to be asked for ends the dialogue with
  // an error.
  bool quiet = false;
  const wchar_t* name = nullptr;
  const wchar_t* secret = nullptr;
};

// Owns the descriptions of a collection's accesses. The labels offered by PasswordDialogue point
// into it, so it must outlive the prompt.
struct DescriptionList {
  WQAccessDescription* items = nullptr;
  uint32_t count = 0;
  DescriptionList() = default;
  DescriptionList(const DescriptionList&) = delete;
  DescriptionList& operator=(const DescriptionList&) = delete;
  ~DescriptionList() { WQACC_FreeAccessRecords(items, count); }
};

// Owns the token list. TokenDialogue keeps a pointer to one of its items while secrets are tried,
// so the array has to stay unchanged until the dialogue is over.
struct TokenArray {
  WQCATokenInfo* items = nullptr;
  uint32_t count = 0;
  TokenArray() = default;
  TokenArray(const TokenArray&) = delete;
  TokenArray& operator=(const TokenArray&) = delete;
  ~TokenArray() { WQCA_FreeTokenInfoArray(items, count); }
};

// Sets the trace indentation for the life of the object.
class DialogueIndent {
 public:
  DialogueIndent() { WQTRACE_SetIndent(nullptr, kDialogueTraceIndent); }
  // Sets the indentation to 0 rather than to an earlier value, so two such objects must not
  // overlap.
  ~DialogueIndent() { WQTRACE_SetIndent(nullptr, 0); }
  DialogueIndent(const DialogueIndent&) = delete;
  DialogueIndent& operator=(const DialogueIndent&) = delete;
};

// Reads a secret after its prompt; the console is used only where the
// DisableKeyboardDriver policy allows it.
HRESULT ReadPromptedSecret(uint32_t promptId, const wchar_t* argument, WQBstr* secret) {
  HRESULT hr = argument != nullptr ? ConsolePrintRes(promptId, argument) : ConsolePrintRes(promptId);
  if (SUCCEEDED(hr)) {
    hr = ReadSecretInput(0, 0, 0, nullptr, secret, 0);
  }
  return hr;
}

}  // namespace

// Runs attempt with one secret after another until it succeeds, fails for a reason other than
// retryOn, or the tries are used up. On success *used owns the secret, which the caller frees with
// ConsoleFreeSecretBstr; otherwise it is not written. The attempt must not keep its argument,
// which is freed after a failure.
HRESULT TryDialogueSecrets(const wchar_t* given, bool quiet, uint32_t promptId, const wchar_t* promptArgument,
                           HRESULT retryOn, bool padFirst, WQBstr* used,
                           const std::function<HRESULT(const WQBstr)>& attempt) {
  // A secret that was given wins over the PIN pad and has a single try, with no prompt after a
  // failure.
  if (given != nullptr) {
    WQBstr copy = WQBSTR_Alloc(given);
    if (copy == nullptr) {
      return E_OUTOFMEMORY;
    }
    HRESULT hr = attempt(copy);
    if (SUCCEEDED(hr)) {
      *used = copy;
    } else {
      ConsoleFreeSecretBstr(copy);
    }
    return hr;
  }
  const int32_t attempts = WQPOL_GetInt(kWQPolicyPasswordsAttempts);
  // Starting from retryOn means that a policy of 0 attempts ends as a wrong secret, not as a
  // success.
  HRESULT hr = retryOn;
  int32_t n = 1;
  if (padFirst && attempts > 0) {
    // Anything but a wrong PIN on the pad (success, a cancel, a locked
    // token) is the answer; a wrong one used up the first try.
    hr = attempt(nullptr);
    if (hr != retryOn || attempts == 1) {
      return hr;
    }
    // The pad has used one try: with 3 attempts, two typed ones remain, n running from 2 to 3.
    ++n;
  }
  // Tested after the pad, because a PIN entered there needs no console and so is possible in quiet
  // mode too.
  if (quiet) {
    return E_CMD_MISSING_SWITCH;
  }
  // The wrong PIN from the pad is reported before the first console prompt, so the user knows why
  // the question comes again.
  if (n > 1) {
    HRESULT report = ConsolePrintErrorLine(hr);
    if (FAILED(report)) {
      return report;
    }
  }
  for (; n <= attempts; ++n) {
    WQBstr typed = nullptr;
    hr = ReadPromptedSecret(promptId, promptArgument, &typed);
    if (FAILED(hr)) {
      return hr;
    }
    hr = attempt(typed);
    if (SUCCEEDED(hr)) {
      *used = typed;
      return hr;
    }
    ConsoleFreeSecretBstr(typed);
    // Only the expected wrong-secret code leads to another prompt. The last wrong try is not
    // printed but returned.
    if (hr != retryOn) {
      return hr;
    }
    if (n < attempts) {
      HRESULT report = ConsolePrintErrorLine(hr);
      if (FAILED(report)) {
        return report;
      }
    }
  }
  return hr;
}

namespace {

// Passes the given secret and quiet mode of the dialogue on, and lets each dialogue write its
// attempt as a lambda that fills its own handle variable.
template <typename Attempt>
HRESULT TrySecrets(const CredentialAsk& ask, uint32_t promptId, const wchar_t* promptArgument,
                   HRESULT retryOn, bool firstWithout, WQBstr* used, Attempt attempt) {
  return TryDialogueSecrets(ask.secret, ask.quiet, promptId, promptArgument, retryOn, firstWithout, used,
                            attempt);
}

// Hands the credential out (the texts copied, the secret taken over).
HRESULT Describe(uint32_t kind, const wchar_t* label, WQBstr* secret, uint64_t handle, IWQCA* ca,
                 WQChosenCredential* out) {
  // The label is copied before anything in out changes. If that fails, out keeps its old content
  // and the caller still owns the secret.
  WQBstr copy = WQBSTR_Alloc(label != nullptr ? label : L"");
  if (copy == nullptr) {
    return E_OUTOFMEMORY;
  }
  // This frees what out held, so it must have been initialised before the first call. It also puts
  // fields not set below, such as flagPosition, back to their defaults.
  FreeChosenCredential(out);
  out->kind = kind;
  out->label = copy;
  out->secret = *secret;
  *secret = nullptr;
  out->keyHandle = handle;
  // Failing to get the key id does not fail the call; the id is cleared so that no half-written
  // value remains.
  if (handle != 0 && FAILED(ca->GetKeyId(handle, out->accessId))) {
    memset(out->accessId, 0, sizeof out->accessId);
  }
  return S_OK;
}

// Maps flags to a position: 1 for an administrator, 2 for recovery, 0 for neither. With both flags
// set the administrator wins, so the result is 1.
uint32_t FlagPosition(uint32_t flags) {
  return (flags & WQACCFLAG_ADMIN) != 0 ? 1 : (flags & WQACCFLAG_RECOVERY) != 0 ? 2 : 0;
}

// Translates the caller's permission for SOS accesses into the flag that the unwrap functions
// expect; other option bits have no effect here.
uint32_t UnwrapFlags(uint32_t optionFlags) {
  return (optionFlags & WQCRED_ALLOW_SOS) != 0 ? static_cast<uint32_t>(WQACC_UNWRAP_SOS) : 0u;
}

// The access that opened the collection may administer it, or is a
// recovery access its user may use, or an SOS-only access asked for, or
// any access where the caller or the policies allow that.
HRESULT CheckOpeningAccess(const DescriptionList& accesses, uint32_t optionFlags,
                           WQChosenCredential* out) {
  // The access is found by the id of the key that opened it, and the flags of all entries with
  // that id are joined. If none matches, flags stays 0 and only the policy or WQCRED_ANY_ACCESS
  // can still permit the access.
  uint32_t flags = 0;
  for (uint32_t i = 0; i < accesses.count; ++i) {
    if (memcmp(accesses.items[i].id, out->accessId, sizeof out->accessId) == 0) {
      flags |= accesses.items[i].flags;
    }
  }
  // Set before the verdict, so it is filled in for a refused access as well, until the caller
  // clears out.
  out->flagPosition = FlagPosition(flags);
  const bool allowed = (flags & WQACCFLAG_ADMIN) != 0 ||
                       ((flags & WQACCFLAG_RECOVERY) != 0 && WQAPP_IsRecoveryAccessAllowed(nullptr) != 0) ||
                       ((flags & kAccessFlagSosOnly) != 0 && (optionFlags & WQCRED_ALLOW_SOS) != 0) ||
                       WQPOL_GetBool(kPolicyDisableSOCommandsMode) != 0 ||
                       (optionFlags & WQCRED_ANY_ACCESS) != 0;
  return allowed ? S_OK : E_WQ_ACCESS_NOT_ALLOWED_HERE;
}

// Opens the collection with a labelled password, or without one adds the password as a key to the
// crypto access object. wrappings and key are both set or both null, and accesses is needed only
// where a label must be chosen from a collection.
HRESULT PasswordDialogue(IWQCA* ca, iCtlWrappings* wrappings, iEncryptionKey* key,
                         const DescriptionList* accesses, const CredentialAsk& ask,
                         uint32_t unwrapFlags, WQChosenCredential* out) {
  WQBstr label = nullptr;
  HRESULT hr = S_OK;
  // A given name is used as it is, without looking it up in the list; a wrong one shows when the
  // unwrap fails. Otherwise the label is typed freely without a collection, or picked from its
  // password accesses.
  if (ask.name != nullptr) {
    label = WQBSTR_Alloc(ask.name);
    hr = label != nullptr ? S_OK : E_OUTOFMEMORY;
  } else if (ask.quiet) {
    hr = E_CMD_MISSING_SWITCH;
  } else if (accesses == nullptr) {
    hr = PromptStringBstr(0, kResAccessLabelPrompt, &label, 0);
  } else {
    std::vector<const wchar_t*> labels;
    for (uint32_t i = 0; i < accesses->count; ++i) {
      if (accesses->items[i].kind == WQACC_TYPE_PASSWORD && accesses->items[i].label != nullptr) {
        labels.push_back(accesses->items[i].label);
      }
    }
    uint32_t chosen = 0;
    // A collection without labelled password accesses cannot be opened this way, which is said at
    // once instead of showing an empty list.
    hr = labels.empty() ? E_WQ_NO_USABLE_ACCESS
                        : PromptChoiceFromList(0, kResPasswordListTitle, kResAccessLabelPrompt, 0,
                                               labels.data(), nullptr,
                                               static_cast<uint32_t>(labels.size()), &chosen, &label);
  }
  if (FAILED(hr)) {
    return hr;
  }
  uint64_t handle = 0;
  WQBstr password = nullptr;
  hr = TrySecrets(ask, kResCredentialPasswordPrompt, label, E_WQ_CHECK_VECTOR_FAILED, false,
                  &password, [&](const WQBstr secret) {
                    // Without a collection there is nothing to test a password against: the key id
                    // is the digest of the label, and the key is added under it.
                    if (wrappings == nullptr) {
                      uint8_t id[16];
                      HRESULT made = ca->DigestText(label, id);
                      return SUCCEEDED(made) ? ca->AddPasswordKey(label, secret, 1, 0, nullptr, nullptr,
                                                                  0, id, &handle)
                                             : made;
                    }
                    return WQACC_UnwrapWithPassword(ca, wrappings, key, label, secret, 0, unwrapFlags,
                                                    &handle);
                  });
  if (SUCCEEDED(hr)) {
    WQTRACE_PrintResLine(nullptr, WQTRACE_LEVEL_INFO,
                         wrappings != nullptr ? kResTraceOpenedByPassword : kResTracePasswordKey, label);
    hr = Describe(WQCRED_PASSWORD, label, &password, handle, ca, out);
  }
  // After a successful Describe the pointer is null; in the other cases this frees the secret that
  // was not handed over.
  ConsoleFreeSecretBstr(password);
  WQBSTR_Free(label);
  return hr;
}

// The key file's path: given or asked, found as named or in a CERT_PATH
// folder; a name not found is shown and asked again, three prompts in all.
HRESULT ChooseKeyFilePath(const CredentialAsk& ask, WQBstr* path) {
  WQBstr candidate = nullptr;
  int prompts = 0;
  HRESULT hr = S_OK;
  if (ask.name != nullptr) {
    candidate = WQBSTR_Alloc(ask.name);
    hr = candidate != nullptr ? S_OK : E_OUTOFMEMORY;
  } else if (ask.quiet) {
    return E_CMD_MISSING_SWITCH;
  } else {
    hr = PromptStringBstr(0, kResKeyFilePathPrompt, &candidate, 0);
    ++prompts;
  }
  // Each round frees the name it tried, so candidate is null unless a new one was entered. A wrong
  // name given at the start does not count as a prompt: it can be followed by three prompts, four
  // lookups in total, against three lookups without it.
  while (SUCCEEDED(hr)) {
    hr = ResolveCertificatePath(candidate, path);
    WQBSTR_Free(candidate);
    candidate = nullptr;
    // In quiet mode the first failure is final. After the third prompt the last error is returned
    // unprinted for the caller to report.
    if (SUCCEEDED(hr) || ask.quiet || prompts == 3) {
      break;
    }
    hr = ConsolePrintErrorLine(hr);
    if (SUCCEEDED(hr)) {
      hr = PromptStringBstr(0, kResKeyFilePathPrompt, &candidate, 0);
      ++prompts;
    }
  }
  WQBSTR_Free(candidate);
  return hr;
}

// Finds the key file first and asks for its password afterwards, so a wrong path never costs a
// password try. The resolved path becomes the credential's label, which lets it be opened again
// without another folder search.
HRESULT KeyFileDialogue(IWQCA* ca, iCtlWrappings* wrappings, iEncryptionKey* key,
                        const CredentialAsk& ask, uint32_t unwrapFlags, WQChosenCredential* out) {
  WQBstr path = nullptr;
  HRESULT hr = ChooseKeyFilePath(ask, &path);
  if (FAILED(hr)) {
    return hr;
  }
  WQTRACE_PrintResLine(nullptr, WQTRACE_LEVEL_INFO, kResTraceKeyFile, path);
  uint64_t handle = 0;
  WQBstr password = nullptr;
  hr = TrySecrets(ask, kResKeyFilePasswordPrompt, path, E_WQ_WRONG_KEYFILE_PASSWORD, false,
                  &password, [&](const WQBstr secret) {
                    if (wrappings != nullptr) {
                      return WQACC_UnwrapWithKeyFile(ca, wrappings, key, path, secret, 0, unwrapFlags,
                                                     &handle);
                    }
                    uint64_t* handles = nullptr;
                    uint32_t count = 0;
                    HRESULT loaded = ca->LoadKeyFile(path, nullptr, secret, &handles, &count, nullptr,
                                                     nullptr);
                    if (SUCCEEDED(loaded)) {
                      // The first key stands for the file in the result. Just the array of handles
                      // is freed below; the keys themselves stay loaded in the crypto access
                      // object.
                      handle = count > 0 ? handles[0] : 0;
                    }
                    free(handles);
                    return loaded;
                  });
  if (SUCCEEDED(hr)) {
    WQTRACE_PrintResLine(nullptr, WQTRACE_LEVEL_INFO,
                         wrappings != nullptr ? kResTraceOpenedByKeyFile : kResTraceKeyFileLoaded, path);
    hr = Describe(WQCRED_KEY_FILE, path, &password, handle, ca, out);
  }
  ConsoleFreeSecretBstr(password);
  WQBSTR_Free(path);
  return hr;
}

// Picks a token by label, by being the only one, or by asking, and then tries PINs on it. The
// token list belongs to the caller and must not change meanwhile.
HRESULT TokenDialogue(IWQCA* ca, iCtlWrappings* wrappings, iEncryptionKey* key,
                      const TokenArray& tokens, const CredentialAsk& ask, uint32_t unwrapFlags,
                      WQChosenCredential* out) {
  const WQCATokenInfo* token = nullptr;
  HRESULT hr = S_OK;
  if (ask.name != nullptr) {
    for (uint32_t i = 0; i < tokens.count && token == nullptr; ++i) {
      const wchar_t* candidate = tokens.items[i].label;
      // Equal length together with the prefix test makes this a comparison of whole labels: "card"
      // does not match "card2". The first match is taken.
      if (candidate != nullptr && wcslen(candidate) == wcslen(ask.name) &&
          WQSTR_StartsWith(candidate, ask.name, false)) {
        token = &tokens.items[i];
      }
    }
    if (token == nullptr) {
      hr = ConsolePrintResErrLine(kResTokenNotFound, ask.name);
      return FAILED(hr) ? hr : E_NOTFOUND;
    }
  } else if (tokens.count == 1) {
    token = &tokens.items[0];
  } else if (tokens.count == 0) {
    // No token comes before the quiet test, so quiet mode reports a missing token as such and a
    // missing switch only where several tokens leave a choice open.
    return E_NOTFOUND;
  } else if (ask.quiet) {
    return E_CMD_MISSING_SWITCH;
  } else {
    std::vector<const wchar_t*> labels;
    for (uint32_t i = 0; i < tokens.count; ++i) {
      // A token without a label still gets a line, so that positions in the list match those in
      // tokens.items.
      labels.push_back(tokens.items[i].label != nullptr ? tokens.items[i].label : L"");
    }
    uint32_t chosen = 0;
    hr = PromptChoiceFromList(0, kResCredentialTokenTitle, kResCredentialTokenPrompt, 0, labels.data(),
                              nullptr, tokens.count, &chosen, nullptr);
    if (FAILED(hr)) {
      return hr;
    }
    // The prompt counts from 1, the array from 0.
    token = &tokens.items[chosen - 1];
  }
  const wchar_t* label = token->label != nullptr ? token->label : L"";
  WQTRACE_PrintResLine(nullptr, WQTRACE_LEVEL_INFO, kResTraceToken, label);
  uint64_t handle = 0;
  uint32_t loaded = 0;
  WQBstr pin = nullptr;
  // Only a wrong PIN is tried again; a locked token ends the loop, so further prompts cannot
  // follow. A token with a PIN pad is first tried without a text.
  hr = TrySecrets(ask, kResPinPrompt, nullptr, E_CKR_PIN_INCORRECT, token->pinPad != 0, &pin,
                  [&](const WQBstr secret) {
                    if (wrappings != nullptr) {
                      return WQACC_UnwrapWithToken(ca, wrappings, key, token->slot, secret, unwrapFlags,
                                                   &handle);
                    }
                    HRESULT in = ca->LoginToken(token->slot, secret);
                    uint64_t* handles = nullptr;
                    if (SUCCEEDED(in)) {
                      in = ca->LoadTokenKeys(token->slot, &handles, &loaded, nullptr, nullptr);
                    }
                    if (SUCCEEDED(in)) {
                      // As with a key file, the first key represents the token, and a token
                      // without keys leaves the handle at 0.
                      handle = loaded > 0 ? handles[0] : 0;
                    }
                    free(handles);
                    return in;
                  });
  if (SUCCEEDED(hr)) {
    WQTRACE_PrintResLine(nullptr, WQTRACE_LEVEL_INFO, kResTraceTokenUsed, label);
    if (wrappings == nullptr) {
      WQTRACE_PrintResLine(nullptr, WQTRACE_LEVEL_INFO, kResTraceTokenKeys, loaded);
    }
    hr = Describe(WQCRED_TOKEN, label, &pin, handle, ca, out);
  }
  ConsoleFreeSecretBstr(pin);
  return hr;
}

// The dialogue with or without a collection to open.
HRESULT RunCredentialDialogue(const WQParsedOptions* options, wchar_t letter, IWQCA* ca,
                              iCtlWrappings* wrappings, iEncryptionKey* key, uint32_t optionFlags,
                              WQChosenCredential* out) {
  // A collection and its content key belong together: both are given to open one, or neither to
  // load keys only.
  if (ca == nullptr || out == nullptr || (wrappings == nullptr) != (key == nullptr)) {
    return E_INVALIDARG;
  }
  DialogueIndent indent;
  DescriptionList accesses;
  HRESULT hr = S_OK;
  if (wrappings != nullptr) {
    hr = WQACC_PreloadIndirectAccessFiles(wrappings, nullptr, 0, nullptr, 0);
    if (SUCCEEDED(hr)) {
      // Indirect access files are loaded before this so that the accesses they bring are in the
      // list, which CheckOpeningAccess later searches by id.
      hr = WQACC_EnumerateAccesses(wrappings, kListedAccessKinds, 1, &accesses.items, &accesses.count);
    }
    if (SUCCEEDED(hr) && accesses.count == 0) {
      hr = E_WQ_NO_USABLE_ACCESS;
    }
    if (FAILED(hr)) {
      return hr;
    }
  }
  TokenArray tokens;
  // A failed token query is no reason to stop, because a password or key file may still do; the
  // empty list simply takes the token off the offer.
  if (FAILED(ca->GetTokens(&tokens.items, &tokens.count))) {
    tokens.items = nullptr;
    tokens.count = 0;
  }
  const bool given = options != nullptr && HasOption(options, letter);
  const uint32_t unwrapFlags = UnwrapFlags(optionFlags);

  // A key already loaded may open the collection without a question.
  if (wrappings != nullptr && !given && (optionFlags & WQCRED_NO_INSTALLED_KEY) == 0) {
    uint64_t handle = 0;
    // Any failure here just means that no loaded key fits, and the dialogue goes on. This comes
    // before the quiet test, so a quiet run without the option can still open the collection.
    if (SUCCEEDED(WQACC_UnwrapWithInstalledKey(ca, wrappings, key, unwrapFlags, nullptr, &handle))) {
      WQTRACE_PrintResLine(nullptr, WQTRACE_LEVEL_INFO, kResTraceInstalledKey);
      WQBstr none = nullptr;
      hr = Describe(WQCRED_INSTALLED_KEY, L"", &none, handle, ca, out);
      if (SUCCEEDED(hr)) {
        hr = CheckOpeningAccess(accesses, optionFlags, out);
      }
      if (FAILED(hr)) {
        // The content key is closed again if the access is refused. The handle of the installed
        // key is not released, since the key was loaded before this dialogue and not by it.
        key->ReleaseHandle(ca);
        FreeChosenCredential(out);
      }
      return hr;
    }
  }

  // The kinds on offer, in the order of the letters text.
  const uint32_t ids[3] = {
      WQPOL_GetBool(kWQPolicyDisablePasswordAccess) == 0 ? static_cast<uint32_t>(kResChoicePassword) : 0u,
      WQPOL_GetBool(kWQPolicyDisableKeyFileAccess) == 0 ? static_cast<uint32_t>(kResChoiceKeyFile) : 0u,
      tokens.count > 0 && WQPOL_GetBool(kWQPolicyDisableTokenAccess) == 0 ? static_cast<uint32_t>(kResChoiceToken)
                                                                         : 0u};
  if (ids[0] == 0 && ids[1] == 0 && ids[2] == 0) {
    return E_WQ_NO_ACCESS_MODE_AVAILABLE;
  }
  CredentialAsk ask;
  ask.quiet = options != nullptr && IsQuiet(options);
  uint32_t kind = 0;
  const wchar_t* kindText = nullptr;
  if (given && GetFieldText(options, letter, 0, 0, &kindText) && kindText != nullptr && *kindText != L'\0') {
    wchar_t* letters = ConsoleLoadResText(kResCredentialLetters);
    // The letter is compared without regard to case and its place gives the kind: the second
    // letter of the text yields 1. The value 3 stands for no match and is refused below.
    const wchar_t* at = nullptr;
    for (const wchar_t* p = letters; p != nullptr && *p != L'\0' && at == nullptr; ++p) {
      if (towlower(*p) == towlower(kindText[0])) {
        at = p;
      }
    }
    // The place is computed while the text is still loaded, because at points into it.
    kind = at != nullptr ? static_cast<uint32_t>(at - letters) : 3;
    ConsoleFreeResText(letters);
    // The field must be exactly one character; a longer word is refused even if it begins with a
    // valid letter. A valid kind that is switched off gets a different error.
    if (kindText[1] != L'\0' || kind > 2) {
      return E_CMD_BAD_FORMAT_ARG;
    }
    if (ids[kind] == 0) {
      return E_WQ_NO_ACCESS_MODE_AVAILABLE;
    }
    const wchar_t* name = nullptr;
    const wchar_t* secret = nullptr;
    // An empty name counts as not given and is asked for, whereas an empty secret is taken as the
    // secret and tried.
    if (GetFieldText(options, letter, 0, 1, &name) && name != nullptr && *name != L'\0') {
      ask.name = name;
    }
    if (GetFieldText(options, letter, 0, 2, &secret) && secret != nullptr) {
      ask.secret = secret;
    }
  } else if (ask.quiet) {
    return E_CMD_MISSING_SWITCH;
  } else {
    uint32_t id = 0;
    wchar_t chosen = 0;
    hr = PromptChoiceInline(0, kResCredentialQuestion, kResCredentialChoicePrompt, 0, 0,
                            kResCredentialLetters, ids, 3, &kind, &id, &chosen);
    if (FAILED(hr)) {
      return hr;
    }
  }
  switch (kind) {
    case WQCRED_PASSWORD:
      hr = PasswordDialogue(ca, wrappings, key, wrappings != nullptr ? &accesses : nullptr, ask,
                            unwrapFlags, out);
      break;
    case WQCRED_KEY_FILE:
      hr = KeyFileDialogue(ca, wrappings, key, ask, unwrapFlags, out);
      break;
    case WQCRED_TOKEN:
      hr = TokenDialogue(ca, wrappings, key, tokens, ask, unwrapFlags, out);
      break;
    default:
      return E_INTERNAL;
  }
  if (SUCCEEDED(hr) && wrappings != nullptr) {
    hr = CheckOpeningAccess(accesses, optionFlags, out);
    if (FAILED(hr)) {
      // Nothing of a refused credential stays open.
      key->ReleaseHandle(ca);
      // The handle has to be released before FreeChosenCredential, which frees the texts and
      // resets the fields, so the handle would be lost.
      if (out->keyHandle != 0) {
        ca->ReleaseKey(out->keyHandle);
      }
      FreeChosenCredential(out);
    }
  }
  return hr;
}

}  // namespace

// Frees the label and secret and resets the structure, which makes a second call harmless. The key
// behind keyHandle is not released; whoever needs that must do it first.
void FreeChosenCredential(WQChosenCredential* credential) {
  if (credential == nullptr) {
    return;
  }
  WQBSTR_Free(credential->label);
  ConsoleFreeSecretBstr(credential->secret);
  *credential = WQChosenCredential{};
}

// Password dialogue with the label and password known to the caller or left null to be asked for.
// Unlike RunCredentialDialogue, this and its two siblings below do not call CheckOpeningAccess, so
// flagPosition keeps its default and the caller judges the role of the access.
HRESULT OpenWithPassword(IWQCA* ca, iCtlWrappings* wrappings, iEncryptionKey* key,
                         const wchar_t* label, const wchar_t* password, int quiet,
                         uint32_t unwrapFlags, WQChosenCredential* out) {
  if (ca == nullptr || out == nullptr || (wrappings == nullptr) != (key == nullptr)) {
    return E_INVALIDARG;
  }
  DescriptionList accesses;
  // The list serves only to offer labels, so it is not built when the label is known.
  if (wrappings != nullptr && label == nullptr) {
    HRESULT hr = WQACC_EnumerateAccesses(wrappings, kListedAccessKinds, 1, &accesses.items, &accesses.count);
    if (FAILED(hr)) {
      return hr;
    }
  }
  CredentialAsk ask{quiet != 0, label, password};
  return PasswordDialogue(ca, wrappings, key, wrappings != nullptr ? &accesses : nullptr, ask,
                          unwrapFlags, out);
}

// Key file dialogue without the choice of kind. The path may be a plain name, which is also looked
// for in the certificate folders, and a null password is prompted for unless quiet is set.
HRESULT OpenWithKeyFile(IWQCA* ca, iCtlWrappings* wrappings, iEncryptionKey* key,
                        const wchar_t* path, const wchar_t* password, int quiet,
                        uint32_t unwrapFlags, WQChosenCredential* out) {
  if (ca == nullptr || out == nullptr || (wrappings == nullptr) != (key == nullptr)) {
    return E_INVALIDARG;
  }
  CredentialAsk ask{quiet != 0, path, password};
  return KeyFileDialogue(ca, wrappings, key, ask, unwrapFlags, out);
}

HRESULT OpenWithToken(IWQCA* ca, iCtlWrappings* wrappings, iEncryptionKey* key,
                      const wchar_t* tokenLabel, const wchar_t* pin, int quiet,
                      uint32_t unwrapFlags, WQChosenCredential* out) {
  if (ca == nullptr || out == nullptr || (wrappings == nullptr) != (key == nullptr)) {
    return E_INVALIDARG;
  }
  TokenArray tokens;
  // Here a token was asked for explicitly, so a failed query is returned instead of being treated
  // as an empty list.
  HRESULT hr = ca->GetTokens(&tokens.items, &tokens.count);
  if (FAILED(hr)) {
    return hr;
  }
  CredentialAsk ask{quiet != 0, tokenLabel, pin};
  return TokenDialogue(ca, wrappings, key, tokens, ask, unwrapFlags, out);
}

// Opens a collection, so both objects are required here; a null pair would otherwise pass the
// shared check and only load keys.
HRESULT OpenWithChosenCredential(const WQParsedOptions* options, wchar_t letter, IWQCA* ca,
                                 iCtlWrappings* wrappings, iEncryptionKey* key,
                                 uint32_t optionFlags, WQChosenCredential* out) {
  if (wrappings == nullptr || key == nullptr) {
    return E_INVALIDARG;
  }
  return RunCredentialDialogue(options, letter, ca, wrappings, key, optionFlags, out);
}

// Loads the credential's keys without a collection. With null for both objects the dialogue skips
// the installed key and the role check, as there is nothing to unwrap and no access to judge.
HRESULT LoadChosenCredential(const WQParsedOptions* options, wchar_t letter, IWQCA* ca,
                             uint32_t optionFlags, WQChosenCredential* out) {
  return RunCredentialDialogue(options, letter, ca, nullptr, nullptr, optionFlags, out);
}
