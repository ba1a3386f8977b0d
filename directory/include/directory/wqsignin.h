// The sign-in dialog as the directory sees it. The dialog itself is Qt code
// (directory_qt), which only programs with a GUI link; it installs its entry
// here, so this library and the programs that never show a window (vyrcmd)
// do not load Qt.
#pragma once

#include <cstdint>

#include "foundation/wqtypes.h"

// What the dialog shows; a 0 text id takes the dialog's default text, an
// error of 0 or above shows no error line.
struct stWQQtSimpleAuthDlgParams {
  uint32_t title;
  uint32_t subtitle;
  uint32_t userNamePlaceholder;
  uint32_t passwordPlaceholder;
  int32_t error;
};

// No Qt application object runs in this process, or no dialog is installed:
// nothing can be shown, so nobody can be asked.
inline constexpr HRESULT E_QT_NO_APPLICATION = static_cast<HRESULT>(0x80620001u);

// Runs the dialog: *userName in (may be NULL) and out; *password out (the
// caller wipes and frees it). Both are malloc'd wide strings.
typedef HRESULT (*WQLDAP_SignInDialog)(wchar_t** userName, wchar_t** password,
                                      const stWQQtSimpleAuthDlgParams* params);

// Installs the dialog (NULL removes it); AskCredentials answers
// E_QT_NO_APPLICATION while none is installed.
void WQLDAP_SetSignInDialog(WQLDAP_SignInDialog dialog);
