// What the commands that build accesses need around the shared access code:
// the tool's one crypto access object, the deferred release of key handles,
// the record of each access a command adds, and the hooks through which
// secrets are read (from the console, without echo).
#pragma once

#include <cstdint>
#include <vector>

#include "foundation/wqtypes.h"

struct IWQCA;

// Policies read by the secret input.
inline constexpr uint32_t kWQPolicyDisableKeyboardDriver = 69;

// Kinds of an added access.
enum : uint32_t {
  WQACCREC_PASSWORD = 1,
  WQACCREC_CERTIFICATE_FILE = 2,
  WQACCREC_DIRECTORY = 3,
  WQACCREC_ACCESS_FILE = 4,
  WQACCREC_TOKEN = 5,
};

// One access a command added. Every text is the record's own counted copy
// (NULL when absent); the secret is wiped when the record is freed.
struct WQAccessRecord {
  uint32_t kind;
  WQBstr label;             // label or subject name
  WQBstr certificatePath;
  WQBstr accessFileName;
  WQBstr directoryServer;
  WQBstr directoryEntries;
  WQBstr tokenLabel;
  WQBstr secret;            // password, key-file password or PIN as typed
  uint32_t certificateIndex;
  uint32_t accessFlags;
};

// The records of one command, in the order the accesses were added.
struct WQAccessRecordList {
  std::vector<WQAccessRecord*> items;
};

// ---------------------------------------------------------------------------
// The crypto access object.

// The process-wide object, made and initialised on first use. The caller
// holds no reference of its own. A failed initialisation is returned, but
// the object is kept (a later call hands it out uninitialised).
HRESULT GetToolCryptoAccess(IWQCA** out, uint32_t flags);
HRESULT NewToolCryptoAccess(IWQCA** out);
// Releases key group 10, uninitialises and releases the object.
void ReleaseToolCryptoAccess();
void SetCryptoAccessInitValue(uint32_t value);

// Deferred release of key handles (under the tool's recursive mutex).
struct iEncryptionKey;
void DeferKeyRelease(uint64_t handle);
void DeferKeyHandleRelease(iEncryptionKey* key);
void ReleaseDeferredKey(uint64_t handle);
void DetachAndReleaseKeyHandle(iEncryptionKey* key);
void ReleaseDeferredKeys();
// The handles waiting for release, in order (for tests).
std::vector<uint64_t> DeferredKeyHandles();

// ---------------------------------------------------------------------------
// Added-access records.

// On success *out is the new record; when memory runs out everything made is
// freed and *out stays as it was.
void NewAccessRecord(uint32_t kind, const wchar_t* label, const wchar_t* certificatePath,
                     const wchar_t* accessFileName, const wchar_t* directoryServer,
                     const wchar_t* directoryEntries, const wchar_t* tokenLabel,
                     const wchar_t* secret, uint32_t accessFlags, uint32_t certificateIndex,
                     WQAccessRecord** out);
// Frees the texts (the secret wiped first) and the record; NULL is ignored.
void FreeAccessRecord(WQAccessRecord* record);
void FreeAccessRecordIfAny(WQAccessRecord* record);
void ReleaseAccessRecordList(WQAccessRecordList* list);

// ---------------------------------------------------------------------------
// Access files named by the user.

struct iAccessFile;
struct WQParsedOptions;

// Finds and loads the access file by name, with the files its indirect
// accesses name (looked for beside it). A file that cannot be found or
// loaded is no failure of the call: its code goes to *status and the result
// is S_OK. path (the resolved path) and file (one reference) are optional.
HRESULT LoadAccessFileForTool(const wchar_t* name, WQBstr* path, iAccessFile** file,
                              HRESULT* status);
// The access file named by the text value of the option letter, else asked
// for (promptId); a name that does not load is shown and asked again, up to
// three prompts. Quiet: E_CMD_MISSING_SWITCH without the option, the load
// status when it fails.
HRESULT PromptAccessFile(uint32_t promptId, const WQParsedOptions* options, wchar_t letter,
                         WQBstr* path, iAccessFile** file);

// ---------------------------------------------------------------------------
// Secret input.

// Reads a secret from the console without echo when console is non-zero or
// the DisableKeyboardDriver policy is set; E_NOTIMPL otherwise. On success
// *handle is 0 and *secret a counted copy the caller frees with
// ConsoleFreeSecretBstr.
HRESULT ReadSecretInput(uint32_t first, uint32_t unused1, uint32_t unused2, uint64_t* handle,
                        WQBstr* secret, int console);
bool IsConsoleSecretAllowed();
// Secrets held by handle are not available in this tool.
bool IsSecureInputAvailable();
int BeginSecureInput();
void EndSecureInput();
void PrepareSecureInput();
HRESULT ReleaseSecretHandle();
HRESULT CompareSecretHandles();
HRESULT IsSecretHandleEmpty();
HRESULT RateSecretHandle();
HRESULT GetSecretHandleText();
HRESULT StartSecureInputMode(uint32_t, uint32_t, uint32_t, const wchar_t* first,
                             const wchar_t* second, const wchar_t* third);
bool StopSecureInputMode();
