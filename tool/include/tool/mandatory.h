// The mandatory-access file command (cm) and the credential sources whose
// certificates become its accesses: certificate files, tokens and directory
// entries.
#pragma once

#include <cstdint>
#include <functional>

#include "foundation/wqtypes.h"
#include "tool/accesstools.h"

struct IWQCA;
struct iCtlWrappings;
struct iEncryptionKey;
struct WQParsedOptions;
struct WQCATokenInfo;
class WQUI_CExpandedString;

// Access flags chosen for an access.
inline constexpr uint32_t WQACCFLAG_RECOVERY = 0x01;
inline constexpr uint32_t WQACCFLAG_ADMIN = 0x02;
inline constexpr uint32_t WQACCFLAG_F_MARK = 0x20;
inline constexpr uint32_t WQACCFLAG_I_MARK = 0x80;

// Policies read while accesses are added.
inline constexpr uint32_t kWQPolicyDisablePasswordAccess = 9;
inline constexpr uint32_t kWQPolicyDisableKeyFileAccess = 11;
inline constexpr uint32_t kWQPolicyDisableTokenAccess = 12;
inline constexpr uint32_t kWQPolicyDisableCspAccess = 13;
inline constexpr uint32_t kWQPolicyLDAPServers = 46;
inline constexpr uint32_t kWQPolicyPasswordsAttempts = 53;
inline constexpr uint32_t kWQPolicyPasswordRules = 84;

// Refusals and outcomes of the command.
inline constexpr HRESULT E_WQ_PASSWORD_ACCESS_REFUSED = static_cast<HRESULT>(0x807A0266u);
inline constexpr HRESULT E_WQ_CERTIFICATE_ACCESS_REFUSED = static_cast<HRESULT>(0x807A0267u);
inline constexpr HRESULT E_WQ_TOKEN_ACCESS_REFUSED = static_cast<HRESULT>(0x807A027Cu);
inline constexpr HRESULT E_WQ_DIRECTORY_NO_CERTIFICATE = static_cast<HRESULT>(0x807A0308u);
inline constexpr HRESULT E_WQ_DIRECTORY_NO_ENTRY = static_cast<HRESULT>(0x807A0309u);
// The credential dialogue: a collection without usable access, and an
// access that opened it but may not be used here.
inline constexpr HRESULT E_WQ_NO_USABLE_ACCESS = static_cast<HRESULT>(0x807A0277u);
inline constexpr HRESULT E_WQ_ACCESS_NOT_ALLOWED_HERE = static_cast<HRESULT>(0x807A0279u);

// One of the five source letters of the engine and its long name.
struct WQAccessSourceRow {
  wchar_t letter;
  const wchar_t* longName;
};
extern const WQAccessSourceRow g_MandatoryAccessOptionTable[5];

// What a source needs to choose the flags of the accesses it adds.
struct WQAccessRole {
  int quiet;
  int flagsGiven;
  int mandatory;
  int admin;
  int recovery;
};

// ---------------------------------------------------------------------------
// Credential sources.

// Tells on standard error (and in the command log) that no certificate of
// source may be used, for reason (the verdict of the wrapping check), with
// the remedy where one is known; the command fails with result.
HRESULT TellCertificateRefused(HRESULT reason, HRESULT result, const wchar_t* source);

// path: as given (found as it is, else in a CERT_PATH folder); index from 1,
// 0 to ask; keyFilePassword NULL to ask (never in quiet mode).
// The access file the accesses go into, named when a certificate's access
// is already there (NULL: none named).
void SetCredentialTargetFile(const wchar_t* path);
HRESULT AddCertificateFileAccess(IWQCA* ca, iCtlWrappings* wrappings, iEncryptionKey* key,
                                 const wchar_t* path, uint32_t index,
                                 const wchar_t* keyFilePassword, const WQAccessRole& role,
                                 int console, WQAccessRecordList* records);
// A certificate file read for accesses: its certificates, and the key-file
// password typed for it (NULL when none was), wiped when it goes.
struct WQCertificateFile {
  WQBstr* certificates = nullptr;
  uint32_t count = 0;
  WQBstr typed = nullptr;
  WQCertificateFile() = default;
  WQCertificateFile(WQCertificateFile&& other) noexcept;
  WQCertificateFile& operator=(WQCertificateFile&&) = delete;
  ~WQCertificateFile();
};
// The first half of AddCertificateFileAccess: finds and reads the file,
// opens a key file (its password typed when none is given, never in quiet
// mode) and checks that a certificate of it can make an access. Nothing is
// added; a failure names the file.
HRESULT ReadCertificateFileForAccess(IWQCA* ca, const wchar_t* path, const wchar_t* keyFilePassword, bool quiet,
                                     WQCertificateFile* file);
// The second half: the accesses of the certificates of a file read above.
HRESULT AddReadCertificateFileAccess(IWQCA* ca, iCtlWrappings* wrappings, iEncryptionKey* key, const wchar_t* path,
                                     const WQCertificateFile& file, uint32_t index, const wchar_t* keyFilePassword,
                                     const WQAccessRole& role, WQAccessRecordList* records);
// sourceKind 0 certificate file, 1 directory, 2 token.
HRESULT AddCertificateAccesses(IWQCA* ca, iCtlWrappings* wrappings, iEncryptionKey* key,
                               const wchar_t* sourcePath, const wchar_t* secret,
                               const wchar_t* server, const wchar_t* entries,
                               const wchar_t* tokenLabel, uint32_t sourceKind, uint32_t index,
                               WQBstr* certificates, uint32_t count, const WQAccessRole& role,
                               WQAccessRecordList* records);
// The certificates the directory server holds for the ';'-separated
// entries (server: a definition of LDAPServers, else a host name with the
// DefaultServer values). E_WQ_DIRECTORY_NO_ENTRY without an entry,
// E_WQ_DIRECTORY_NO_CERTIFICATE when the search finds none.
HRESULT AddDirectoryAccesses(IWQCA* ca, iCtlWrappings* wrappings, iEncryptionKey* key,
                             const wchar_t* server, const wchar_t* entries, const WQAccessRole& role,
                             WQAccessRecordList* records);
// E_WQ_DIRECTORY_NO_ENTRY when the ';'-separated entries name none.
HRESULT CheckDirectoryEntries(const wchar_t* entries);
// The certificates of a token whose keys the crypto access object can load:
// logs in with pin, or with a PIN typed (PasswordsAttempts tries; never in
// quiet mode) when pin is NULL. index from 1, 0 to ask.
HRESULT AddTokenAccesses(IWQCA* ca, iCtlWrappings* wrappings, iEncryptionKey* key,
                         const WQCATokenInfo* token, uint32_t index, const wchar_t* pin,
                         const WQAccessRole& role, int console, WQAccessRecordList* records);
// The certificate file named by path: the name itself when it exists, else
// the first CERT_PATH folder that holds it. E_FILE_NOT_FOUND otherwise.
HRESULT ResolveCertificatePath(const wchar_t* path, WQBstr* resolved);

// ---------------------------------------------------------------------------
// The credential dialogue: a password, a key file or a token, given as the
// sub-fields of an option (kind letter; label, path or token label; secret)
// or asked for, opens an access collection, or becomes keys of the crypto
// access object alone. Secrets are typed only where the
// DisableKeyboardDriver policy allows the console; wrong ones are tried
// again up to PasswordsAttempts times.

// How the dialogue tries a secret: the one given, once; else up to
// PasswordsAttempts tries while attempt fails with retryOn, each typed after
// prompt promptId (never in quiet mode: E_CMD_MISSING_SWITCH). With padFirst
// (a token with a PIN pad of its own) the first try is attempt(NULL), the
// PIN taken on the pad. On success *used is the secret (NULL after the pad).
HRESULT TryDialogueSecrets(const wchar_t* given, bool quiet, uint32_t promptId, const wchar_t* promptArgument,
                           HRESULT retryOn, bool padFirst, WQBstr* used,
                           const std::function<HRESULT(const WQBstr)>& attempt);

// Kinds of the credential that was used.
enum : uint32_t {
  WQCRED_PASSWORD = 0,
  WQCRED_KEY_FILE = 1,
  WQCRED_TOKEN = 2,
  WQCRED_INSTALLED_KEY = 3,  // a key the crypto access object already held
};

// Option flags of the dialogue.
enum : uint32_t {
  WQCRED_NO_INSTALLED_KEY = 0x01,  // do not try the keys already loaded
  WQCRED_ANY_ACCESS = 0x02,        // any access may open, whatever its role
  WQCRED_ALLOW_SOS = 0x08,         // an SOS-only access may open
};

// What opened the collection (or was loaded). Freed with
// FreeChosenCredential, which wipes the secret.
struct WQChosenCredential {
  uint32_t kind;
  uint32_t flagPosition;  // of the opening access: 0 none, 1 administrator, 2 recovery
  WQBstr label;           // password label, key-file path or token label
  WQBstr secret;          // as given or typed
  uint8_t accessId[16];
  uint64_t keyHandle;     // the credential's key in the crypto access object
};
void FreeChosenCredential(WQChosenCredential* credential);

// The dialogue over the option `letter` of options (or none): opens the
// collection's content key; the opening access must be an administrator
// access, a recovery access the user may use, an SOS-only access with
// WQCRED_ALLOW_SOS, or any with WQCRED_ANY_ACCESS or DisableSOCommandsMode.
HRESULT OpenWithChosenCredential(const WQParsedOptions* options, wchar_t letter, IWQCA* ca,
                                 iCtlWrappings* wrappings, iEncryptionKey* key,
                                 uint32_t optionFlags, WQChosenCredential* out);
// The same dialogue without a collection: a password key, the keys of a
// key file or of a token are loaded into the crypto access object.
HRESULT LoadChosenCredential(const WQParsedOptions* options, wchar_t letter, IWQCA* ca,
                             uint32_t optionFlags, WQChosenCredential* out);
// One kind each; NULL texts are asked for (a password label chosen among
// the password accesses), never in quiet mode. wrappings and key NULL:
// load only.
HRESULT OpenWithPassword(IWQCA* ca, iCtlWrappings* wrappings, iEncryptionKey* key,
                         const wchar_t* label, const wchar_t* password, int quiet,
                         uint32_t unwrapFlags, WQChosenCredential* out);
HRESULT OpenWithKeyFile(IWQCA* ca, iCtlWrappings* wrappings, iEncryptionKey* key,
                        const wchar_t* path, const wchar_t* password, int quiet,
                        uint32_t unwrapFlags, WQChosenCredential* out);
HRESULT OpenWithToken(IWQCA* ca, iCtlWrappings* wrappings, iEncryptionKey* key,
                      const wchar_t* tokenLabel, const wchar_t* pin, int quiet,
                      uint32_t unwrapFlags, WQChosenCredential* out);

// ---------------------------------------------------------------------------
// The command.

HRESULT CreateMandatoryAccessFile(const WQParsedOptions* options, IWQCA* ca,
                                  iCtlWrappings* wrappings, iEncryptionKey* key,
                                  uint32_t requiredPolicy, int mandatory, int traceFlag,
                                  uint32_t traceTitleId, WQAccessRecordList* records,
                                  int console, uint32_t rulePolicy,
                                  const WQAccessSourceRow* sources);
// Asks a new password twice until one rates strong and both entries agree.
// The caller frees *password with ConsoleFreeSecretBstr.
HRESULT AskNewPassword(uint32_t firstPromptId, uint32_t confirmPromptId, const wchar_t* label,
                       int console, WQBstr* password, uint32_t rulePolicy);

// Appends, for each record, its source's option with a quoted value that the
// option's parser reads back (secrets as eight asterisks, or empty when none
// was typed). E_INVALIDARG for a record of no known kind.
HRESULT FormatAccessRecordOptions(WQUI_CExpandedString* text, const WQAccessRecordList* records,
                                  const WQAccessSourceRow* sources);
