// The directory sign-in: the user name and password of a definition with
// LoginMode=1, asked in the dialog a GUI host installs.
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <cwchar>

#include "directory/wqsignin.h"
#include "foundation/wqreg.h"
#include "foundation/wqtext.h"
#include "ldap/server_imp.h"

namespace {

std::atomic<WQLDAP_SignInDialog> g_dialog{nullptr};

constexpr const wchar_t* kUsersKey = L"LDAPUsers";

void FreePassword(wchar_t* password) {
  if (password != nullptr) {
    explicit_bzero(password, wcslen(password) * sizeof(wchar_t));
    free(password);
  }
}

}  // namespace

void WQLDAP_SetSignInDialog(WQLDAP_SignInDialog dialog) { g_dialog.store(dialog); }

HRESULT CWQLDAPServerImp::AskCredentials(HRESULT shown) {
  const wchar_t* name = m_items[wqldap::kName];
  const bool named = name != nullptr && name[0] != L'\0';
  // The name last accepted for this server, else the definition's proposal.
  wchar_t* user = nullptr;
  if (named && FAILED(WQREG_ReadStringAt(WQREG_HKEY_USER_PRODUCT, kUsersKey, name, &user))) {
    user = nullptr;
  }
  const wchar_t* proposal = m_items[wqldap::kDefaultLogin];
  if (user == nullptr && proposal != nullptr && proposal[0] != L'\0' &&
      FAILED(WQENV_ExpandVariables(proposal, &user))) {
    user = nullptr;
  }
  const stWQQtSimpleAuthDlgParams params = {0xC001E, 0xC001F, 0xC0020, 0xC0021, shown};
  wchar_t* password = nullptr;
  WQLDAP_SignInDialog dialog = g_dialog.load();
  HRESULT hr = dialog != nullptr ? dialog(&user, &password, &params) : E_QT_NO_APPLICATION;
  if (SUCCEEDED(hr)) {
    hr = CacheCredentials(user, password);
  }
  if (SUCCEEDED(hr)) {
    if (named && user != nullptr) {
      WQREG_WriteStringAt(WQREG_HKEY_USER_PRODUCT, kUsersKey, name, user);
    }
    hr = S_OK;
  }
  free(user);
  FreePassword(password);
  return hr;
}
