// The directory sign-in end to end: a LoginMode=1 definition against a real
// slapd asks its pair in the dialog (answered here from the GUI thread while
// the definition's owner waits on a worker thread), binds with what was
// typed, remembers the user name under LDAPUsers, and shows the refused
// bind's error on the next ask.
#include <QtTest/QTest>
#include <QtWidgets/QLabel>
#include <QtWidgets/QLineEdit>
#include <QtWidgets/QPushButton>
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "directory/wqldap.h"
#include "directory/wqqt.h"
#include "directory/wqqt_dialog.h"
#include "foundation/wqmsgtext.h"
#include "foundation/wqreg.h"
#include "foundation/wqstring.h"
#include "slapd_server.h"
#include "support/qt_harness.h"
#include "testenv.h"

namespace {

using dirtest::SlapdServer;

std::wstring Wide(const std::string& s) { return std::wstring(s.begin(), s.end()); }

QString Q(const std::string& s) { return QString::fromStdString(s); }

class DirectorySignIn : public ::testing::Test {
 protected:
  void SetUp() override {
    server_.Start();
    ASSERT_TRUE(server_.Running());
    const std::wstring registry = Wide(folder_ / "korvo.registry");
    ASSERT_EQ(WQREG_SetFilePaths(nullptr, registry.c_str(), nullptr), S_OK);
    WQQT_InstallDirectorySignIn();
    setenv("VYR_SIGNIN_PROPOSAL", SlapdServer::kBindDn, 1);
  }
  void TearDown() override {
    WQLDAP_SetSignInDialog(nullptr);
    WQREG_SetFilePaths(nullptr, nullptr, nullptr);
  }

  // The definition as the LDAPServers policy would hold it.
  WQComPtr<iWQLDAPServer> Definition() {
    WQComPtr<iWQLDAPServer> server;
    EXPECT_EQ(WQLDAP_CreateServer(server.Put()), S_OK);
    const std::wstring text = L"Label=corp;Name=127.0.0.1;Port=" + std::to_wstring(server_.port()) +
                              L";BaseDN=dc\\=example\\,dc\\=test;LoginMode=1;DefaultLogin=$VYR_SIGNIN_PROPOSAL";
    EXPECT_EQ(server->LoadFromText(text.c_str(), 1), S_OK);
    return server;
  }

  // Binds with the definition's credentials; the bind's result.
  HRESULT Bind(iWQLDAPServer* server) {
    WQBstr login = nullptr;
    WQBstr password = nullptr;
    HRESULT hr = server->GetBindCredentials(&login, &password);
    if (hr != S_OK) {
      return hr;
    }
    WQComPtr<iWQOpenLDAPSearch> search;
    WQBstr url = nullptr;
    EXPECT_EQ(server->GetUrl(&url), S_OK);
    EXPECT_EQ(WQLDAP_CreateSearch(search.Put()), S_OK);
    hr = search->Connect(url, login, password, 10);
    if (SUCCEEDED(hr)) {
      hr = search->WaitBind(10);
    }
    search->Close();
    WQBSTR_Free(url);
    WQBSTR_Free(login);
    WQBSTR_Free(password);
    return hr;
  }

  std::wstring Remembered() {
    wchar_t* value = nullptr;
    if (FAILED(WQREG_ReadStringAt(WQREG_HKEY_USER_PRODUCT, L"LDAPUsers", L"127.0.0.1", &value))) {
      return L"<none>";
    }
    std::wstring copy = value;
    free(value);
    return copy;
  }

  SlapdServer server_;
  vyrtest::TempDir folder_;
};

TEST_F(DirectorySignIn, TypedPairBindsAndAWrongOneIsShownNextTime) {
  WQComPtr<iWQLDAPServer> server = Definition();
  ASSERT_EQ(Bind(server.Get()), E_WQ_LDAP_CREDENTIALS_REQUIRED);

  // First ask: the definition's proposal is filled in, no error line; a
  // wrong password is typed.
  qttest::OnNextShown("CSimpleAuthenticationDialog", [](QDialog* dialog) {
    QLineEdit* user = dialog->findChild<QLineEdit*>(QStringLiteral("_leUserName_"));
    EXPECT_EQ(user->text(), Q(SlapdServer::kBindDn));
    EXPECT_FALSE(dialog->findChild<QLabel*>(QStringLiteral("_ErrorLbl_"))->isVisible());
    QTest::keyClicks(dialog->findChild<QLineEdit*>(QStringLiteral("_lePassword_")), QStringLiteral("not it"));
    QTest::mouseClick(dialog->findChild<QPushButton*>(QStringLiteral("_AcceptBtn_")), Qt::LeftButton);
  });
  ASSERT_EQ(qttest::RunOnWorker([&]() { return server->AskCredentials(0); }), S_OK);
  EXPECT_EQ(Remembered(), Wide(SlapdServer::kBindDn));
  const HRESULT refused = Bind(server.Get());
  ASSERT_TRUE(FAILED(refused));
  ASSERT_NE(refused, E_WQ_LDAP_CREDENTIALS_REQUIRED);

  // Second ask with the refusal: its text is on the error line and the
  // remembered name is proposed; the right pair is typed anew.
  wchar_t* refusal = WQRES_FormatErrorMessage(refused, nullptr);
  const QString refusalText = QString::fromWCharArray(refusal);
  WQRES_FreeErrorMessage(refusal);
  qttest::OnNextShown("CSimpleAuthenticationDialog", [&](QDialog* dialog) {
    QLabel* error = dialog->findChild<QLabel*>(QStringLiteral("_ErrorLbl_"));
    EXPECT_TRUE(error->isVisible());
    EXPECT_EQ(error->text(), refusalText);
    QLineEdit* user = dialog->findChild<QLineEdit*>(QStringLiteral("_leUserName_"));
    EXPECT_EQ(user->text(), Q(SlapdServer::kBindDn));
    user->clear();
    QTest::keyClicks(user, Q(SlapdServer::kBindDn));
    QTest::keyClicks(dialog->findChild<QLineEdit*>(QStringLiteral("_lePassword_")), Q(SlapdServer::kBindPassword));
    // The picture of the filled dialog, for people to look at.
    dialog->grab().save(QString::fromStdString(vyrtest::BinaryDir() + "/directory/signin_dialog.png"), "PNG");
    QTest::mouseClick(dialog->findChild<QPushButton*>(QStringLiteral("_AcceptBtn_")), Qt::LeftButton);
  });
  ASSERT_EQ(qttest::RunOnWorker([&]() { return server->AskCredentials(refused); }), S_OK);
  EXPECT_EQ(Bind(server.Get()), S_OK);

  // Rejecting keeps the pair that works.
  qttest::OnNextShown("CSimpleAuthenticationDialog", [](QDialog* dialog) {
    QTest::mouseClick(dialog->findChild<QPushButton*>(QStringLiteral("_RejectBtn_")), Qt::LeftButton);
  });
  EXPECT_EQ(qttest::RunOnWorker([&]() { return server->AskCredentials(0); }), E_CANCEL);
  EXPECT_EQ(Bind(server.Get()), S_OK);

  // A new object of the same server finds the pair in the process cache.
  WQComPtr<iWQLDAPServer> again = Definition();
  EXPECT_EQ(again->EnsureCachedCredentials(), S_OK);
  EXPECT_EQ(Bind(again.Get()), S_OK);
}

TEST_F(DirectorySignIn, WithoutAnInstalledDialogNobodyIsAsked) {
  WQLDAP_SetSignInDialog(nullptr);
  WQComPtr<iWQLDAPServer> server = Definition();
  EXPECT_EQ(server->AskCredentials(0), E_QT_NO_APPLICATION);
  EXPECT_EQ(Bind(server.Get()), E_WQ_LDAP_CREDENTIALS_REQUIRED);
  EXPECT_EQ(Remembered(), L"<none>");
}

}  // namespace
