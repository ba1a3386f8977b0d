/*
 * Hands callbacks and a settings path from a test to the library by storing each one in a wqseam
 * global. A setter replaces the earlier value without returning it, and the value outlives the
 * test that set it, so a test that sets a hook has to store null again when it is done.
 */
#include "foundation_test_seams.h"

#include <list>
#include <string>

#include "seams.h"

void WQFILE_SetSaveTargetHookForTests(void (*hook)(const char* path)) { wqseam::g_targetHook.store(hook); }
void WQFILE_SetInPlaceOpenHookForTests(void (*hook)(const char* path)) { wqseam::g_inPlaceOpenHook.store(hook); }
void WQFILE_SetSaveBeginHookForTests(void (*hook)(const char* target)) { wqseam::g_beginHook.store(hook); }
void WQFILE_SetSaveFolderHookForTests(void (*hook)(const char* folder)) { wqseam::g_folderHook.store(hook); }
void WQFILE_SetOwnerSwitchHookForTests(void (*hook)(const char* folder)) { wqseam::g_ownerSwitchHook.store(hook); }
void WQFILE_SetBeforeRenameHookForTests(void (*hook)(const char* temp, const char* target)) {
  wqseam::g_renameHook.store(hook);
}
void WQFILE_SetInPlaceSyncForTests(int (*sync)(int fd)) { wqseam::g_inPlaceSync.store(sync); }
void WQFILE_SetFolderSyncForTests(int (*sync)(int fd)) { wqseam::g_folderSync.store(sync); }
void WQFILE_SetLockWaitHookForTests(void (*hook)(int fd)) { wqseam::g_waitHook.store(hook); }
void WQFILE_SetWriteForTests(ssize_t (*write)(int fd, const void* data, size_t length)) {
  wqseam::g_write.store(write);
}
void WQXML_SetSaveTextHookForTests(void (*hook)(size_t pending)) { wqseam::g_sinkHook.store(hook); }

HRESULT WQRTC_SetConfigFileForTests(const char* path) {
  // Null and empty are refused before anything is stored, so the path set earlier stays in force.
  if (path == nullptr || *path == '\0') {
    return E_INVALIDARG;
  }
  // Every path stays for the program's life: the reporter may still read
  // an earlier one on another thread.
  static std::list<std::string> held;
  // A list never moves its elements as it grows, so the c_str() pointers stored by earlier calls
  // stay valid; a vector could move short strings and leave those pointers dangling.
  held.emplace_back(path);
  wqseam::g_rtcConfigFile.store(held.back().c_str());
  return S_OK;
}
