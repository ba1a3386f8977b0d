// A process without a QApplication (as vyrcmd): the dialog cannot run, and
// the directory's sign-in says so instead of waiting for a GUI thread.
#include <gtest/gtest.h>

#include <cstdlib>

#include "directory/wqldap.h"
#include "directory/wqqt.h"
#include "directory/wqqt_dialog.h"

extern "C" {
int vyr_qt_test_without_application = 1;
}

namespace {

TEST(SignInWithoutApplication, FailsAtOnceAndLeavesThePair) {
  wchar_t* user = wcsdup(L"kept");
  wchar_t* password = nullptr;
  EXPECT_EQ(WQQT_RunSimpleAuthenticationDialog(&user, &password, nullptr, 0, nullptr, nullptr), E_QT_NO_APPLICATION);
  EXPECT_STREQ(user, L"kept");
  EXPECT_EQ(password, nullptr);
  free(user);

  WQQT_InstallDirectorySignIn();
  WQComPtr<iWQLDAPServer> server;
  ASSERT_EQ(WQLDAP_CreateServer(server.Put()), S_OK);
  ASSERT_EQ(server->LoadFromText(L"Label=x;Name=ldap.example.test;LoginMode=1", 1), S_OK);
  EXPECT_EQ(server->AskCredentials(0), E_QT_NO_APPLICATION);
  WQBstr login = nullptr;
  WQBstr secret = nullptr;
  EXPECT_EQ(server->GetBindCredentials(&login, &secret), E_WQ_LDAP_CREDENTIALS_REQUIRED);
  WQLDAP_SetSignInDialog(nullptr);
}

}  // namespace
