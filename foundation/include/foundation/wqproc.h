// The running process: users, sessions, program path, the processes that
// hold a file, the effective-identity switch used while creating files,
// callbacks on a worker thread with a time-out, and the suspend permission
// file.
#pragma once

#include <sys/types.h>

#include <cstdint>

#include "foundation/wqtypes.h"

// --- users, host and process ---------------------------------------------

// Password-database name of the effective user (a name that does not convert
// hands out NULL with S_OK); E_NOTFOUND without an entry.
HRESULT WQSYS_GetEffectiveUserName(WQBstr* name);
HRESULT WQSYS_GetUserName(WQBstr* name);
// The host name converted from the locale's code set into a new wide string:
// E_OUTOFMEMORY when it does not fit 256 characters, the conversion's or the
// errno's failure otherwise (the out value untouched). Two entries, one
// contract.
HRESULT WQSYS_GetHostName(wchar_t** name);
HRESULT WQSYS_GetMachineName(wchar_t** name);
uint32_t WQPROC_GetProcessId();
// 1 when the real user id is 0. Always S_OK.
HRESULT WQPROC_IsRootUser(int* isRoot);
// The process's command name as the system's process lister reports it, or
// NULL.
wchar_t* WQPROC_GetProcessName(uint32_t pid);
// The effective user's name in the requested forms (each optional).
HRESULT WQPROC_GetProcessUserName(uint32_t pid, wchar_t** name, WQBstr* nameBstr);
// Session id of the calling process; 0 when unknown.
uint32_t WQPROC_GetSessionId();
// User name of the real owner of the process; NULL for root or unknown.
WQBstr WQPROC_GetProcessOwner(uint32_t pid);
// Program path of the process (0 = this one); an unreadable link gives an
// empty path.
HRESULT WQPROC_GetImagePath(uint32_t pid, wchar_t** path);
// E_NOTIMPL for any module but NULL (the program itself).
HRESULT WQPROC_GetModuleFileName(const void* module, wchar_t** path);
// Path of the running program in the locale's code set.
HRESULT WQPROC_GetSelfExePath(char** path);
HRESULT WQPATH_GetCurrentDirectoryLocale(char** path);
HRESULT WQPATH_GetCurrentDirectory(wchar_t** path);
// Processes that hold the file open (each out optional; the id array is a
// new buffer for the caller).
HRESULT WQPROC_GetFileUsers(const wchar_t* path, int32_t* inUse, uint32_t** pids, uint32_t* count);
// 1 when "<folder>/<name>0" opens for reading and writing without blocking
// (it is closed at once); the folder is /dev unless set otherwise.
int WQSYS_DeviceExists(const char* name);
// The folder WQSYS_DeviceExists looks in: an absolute path, or NULL for /dev.
HRESULT WQSYS_SetDeviceFolder(const char* absoluteFolder);
// The 38-character text of a GUID as a new wide string / counted string;
// NULL for a NULL GUID or when out of memory.
wchar_t* WQGUID_ToNewText(const GUID* guid);
WQBstr WQGUID_ToNewBstr(const GUID* guid);
HRESULT WQPROC_ImpersonateUser(void* token);
HRESULT WQPROC_RevertToSelf();
int WQSYS_IsNotInDomain();

// --- effective identity ---------------------------------------------------
// The switch changes the ids of the whole process. One switch is active at a
// time: a thread that switches holds the switch until it restores, and
// switches from other threads wait.

HRESULT WQPROC_SetEffectiveIds(uid_t uid, gid_t gid);
// Switches to the owner user and group of the path.
HRESULT WQPROC_BecomeOwnerOf(const wchar_t* path);
// Back to the ids saved by the last switch of this thread; failures are
// ignored.
void WQPROC_RestoreIds();

// --- callback with a time-out ---------------------------------------------

typedef HRESULT (*WQTimedCallback)(void* input, void* output);
typedef void (*WQTimedRelease)(void* data);

struct WQTimedCall {
  WQTimedCallback callback;
  WQTimedRelease releaseInput;   // optional
  WQTimedRelease releaseOutput;  // optional
  void* input;                   // ownership passes to the call
  void* output;                  // comes back to the caller only on S_OK
  uint32_t timeoutMs;            // 0xFFFFFFFF: no limit
  const wchar_t* stampName;      // optional back-off value name
  uint32_t backoffMs;            // at most 429,496
};

// Runs the callback on a worker thread. S_OK (the output stays in
// call->output for the caller), E_TIMEOUT, the callback's failure or a
// set-up failure; input and output are always disposed of otherwise.
HRESULT WQTHR_RunWithTimeout(WQTimedCall* call);

// Where timed calls keep their back-off stamps: the registry layer installs
// this at start-up (the current user's product key, sub-key "Misc"). Until
// one is installed no stamp is read or written and every call runs.
struct WQTimedCallStamps {
  // Opens (creating it) the key of the stamps; a failure stops the call
  // before its callback runs.
  HRESULT (*openKey)();
  // S_OK and the 8-byte stamp of that name; any failure means none.
  HRESULT (*read)(const wchar_t* name, WQFileTime* stamp);
  // Stores the stamp; failures are ignored.
  void (*write)(const wchar_t* name, WQFileTime stamp);
};
// NULL removes the hook. Not synchronised with running calls: set it at
// start-up.
void WQTHR_SetTimedCallStamps(const WQTimedCallStamps* stamps);

// --- suspend permission ---------------------------------------------------

HRESULT WQSYS_EnsureSuspendPermissionFile(int overwrite);
HRESULT WQSYS_SetSuspendPermission(int deny);
