// The sign-in dialog, driven as a user would: typed into with QTest,
// accepted and rejected, from a worker thread through the proxy and from
// the GUI thread directly.
#include <QtTest/QTest>
#include <QtWidgets/QCheckBox>
#include <QtWidgets/QLabel>
#include <QtWidgets/QLineEdit>
#include <QtWidgets/QPushButton>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <string>

#include "directory/wqqt.h"
#include "directory/wqqt_dialog.h"
#include "foundation/wqmsgtext.h"
#include "support/qt_harness.h"
#include "testenv.h"

namespace {

// Checks the dialog by what a caller gets back and by its child widgets, which are looked up by
// object name. In the tests that run it, an answer is armed first, then the blocking call shows
// the dialog, the answer acts on it from the GUI thread's event loop, and the values are compared
// once the call returns. Two tests call the slots directly on a dialog that is never shown. The
// catalogue is shared by the whole process, so the test that opens another folder has to restore
// the shipped one.
template <class T>
T* Child(QObject* dialog, const char* name) {
  T* child = dialog->findChild<T*>(QString::fromLatin1(name));
  EXPECT_NE(child, nullptr) << name;
  return child;
}

// Takes the expected text from the open catalogue by number, so the comparisons hold whatever
// wording it carries. The text is copied before it is given back.
std::wstring TextOf(uint32_t id) {
  wchar_t* text = WQRES_LoadString(id);
  std::wstring copy = text;
  WQRES_FreeString(text);
  return copy;
}

wchar_t* Dup(const wchar_t* text) { return text != nullptr ? wcsdup(text) : nullptr; }

// Holds the in and out values of one call and owns both texts, whether the test or the dialog
// allocated them. It must not be copied, as both copies would free the same pointers.
struct Exchange {
  HRESULT hr = E_FAIL;
  wchar_t* user = nullptr;
  wchar_t* password = nullptr;
  BOOL remember = 0;
  ~Exchange() {
    free(user);
    free(password);
  }
};

// From a worker the dialog has to be created by the GUI thread, which costs one posted creation
// event; a call from the GUI thread itself posts none. The results must be the same both ways.
TEST(SignInDialog, TypedPairComesBackFromEitherThread) {
  struct Case {
    const char* name;
    bool worker;
    int creationEvents;  // posted creations this run causes
  };
  for (const Case& c : {Case{"worker thread", true, 1}, Case{"GUI thread", false, 0}}) {
    SCOPED_TRACE(c.name);
    Exchange run;
    run.user = Dup(L"preset");
    bool checked = false;
    // Has to be armed before the call below, which blocks until the dialog closes. The captured
    // references stay valid for the same reason.
    qttest::OnNextShown("CSimpleAuthenticationDialog", [&](QDialog* dialog) {
      QLineEdit* user = Child<QLineEdit>(dialog, "_leUserName_");
      QLineEdit* password = Child<QLineEdit>(dialog, "_lePassword_");
      QPushButton* accept = Child<QPushButton>(dialog, "_AcceptBtn_");
      EXPECT_EQ(user->text(), QStringLiteral("preset"));
      EXPECT_FALSE(accept->isEnabled());
      // keyClicks adds to what is already there; without clearing, the field would hold the preset
      // name as well as the typed one.
      user->clear();
      QTest::keyClicks(user, QStringLiteral("alice@example.test"));
      EXPECT_FALSE(accept->isEnabled()) << "a user name alone does not enable accepting";
      QTest::keyClicks(password, QStringLiteral("p"));
      EXPECT_TRUE(accept->isEnabled());
      QTest::keyClicks(password, QStringLiteral("a55 w0rd"));
      EXPECT_EQ(password->echoMode(), QLineEdit::Password);
      // displayText is what the field paints, so this looks for the characters themselves and not
      // just at the echo mode; indexOf gives -1 when they are absent.
      EXPECT_EQ(password->displayText().indexOf(QStringLiteral("a55")), -1) << "the password is echoed";
      EXPECT_EQ(dialog->windowTitle().toStdWString(), TextOf(0x6000A));
      EXPECT_TRUE(dialog->isModal());
      EXPECT_EQ(dialog->size(), QSize(450, 200));
      checked = true;
      QTest::mouseClick(accept, Qt::LeftButton);
    });
    // The counter runs for the whole program, so the difference across this one call is compared.
    const int before = qttest::CreationEventsSeen();
    auto exchange = [&]() {
      return WQQT_RunSimpleAuthenticationDialog(&run.user, &run.password, &run.remember, 0, nullptr, nullptr);
    };
    run.hr = c.worker ? qttest::RunOnWorker(exchange) : exchange();
    EXPECT_EQ(run.hr, S_OK);
    EXPECT_TRUE(checked);
    EXPECT_EQ(qttest::CreationEventsSeen() - before, c.creationEvents);
    ASSERT_NE(run.user, nullptr);
    ASSERT_NE(run.password, nullptr);
    EXPECT_EQ(std::wstring(run.user), L"alice@example.test");
    EXPECT_EQ(std::wstring(run.password), L"pa55 w0rd");
    EXPECT_EQ(run.remember, 1) << "a hidden check box reads back as TRUE";
  }
}

TEST(SignInDialog, RejectingLeavesThePairAsItWas) {
  for (bool worker : {true, false}) {
    SCOPED_TRACE(worker ? "worker" : "GUI thread");
    Exchange run;
    run.user = Dup(L"keep");
    run.password = Dup(L"old secret");
    // The addresses are kept too: a cancelled call must leave the caller's allocations in place,
    // not swap them for equal copies.
    wchar_t* const userBefore = run.user;
    wchar_t* const passwordBefore = run.password;
    qttest::OnNextShown("CSimpleAuthenticationDialog", [&](QDialog* dialog) {
      QTest::keyClicks(Child<QLineEdit>(dialog, "_lePassword_"), QStringLiteral("more"));
      QTest::mouseClick(Child<QPushButton>(dialog, "_RejectBtn_"), Qt::LeftButton);
    });
    auto exchange = [&]() {
      return WQQT_RunSimpleAuthenticationDialog(&run.user, &run.password, nullptr, 0, nullptr, nullptr);
    };
    EXPECT_EQ(worker ? qttest::RunOnWorker(exchange) : exchange(), E_CANCEL);
    EXPECT_EQ(run.user, userBefore);
    EXPECT_EQ(run.password, passwordBefore);
    EXPECT_EQ(std::wstring(run.user), L"keep");
    EXPECT_EQ(std::wstring(run.password), L"old secret");
  }
}

// The host deletes the window the dialog was given to while it is open:
// the dialog goes with it, the sign-in counts as cancelled, and nothing
// touches the freed dialog afterwards (the sanitizer watches).
TEST(SignInDialog, ParentWindowDeletedWhileTheDialogIsOpen) {
  for (bool worker : {true, false}) {
    SCOPED_TRACE(worker ? "worker thread" : "GUI thread");
    auto* window = new QWidget();
    window->show();
    Exchange run;
    run.user = Dup(L"keep");
    run.password = Dup(L"old secret");
    bool deleted = false;
    qttest::OnNextShown("CSimpleAuthenticationDialog", [&](QDialog* dialog) {
      EXPECT_EQ(dialog->parentWidget(), window);
      QTest::keyClicks(Child<QLineEdit>(dialog, "_lePassword_"), QStringLiteral("typed"));
      // Deletes the dialog too, as a child of the window, while the call is still inside the
      // dialog's event loop. The dialog pointer is dead from here on, so just the local flag is
      // touched.
      delete window;
      deleted = true;
    });
    auto exchange = [&]() {
      return WQQT_RunSimpleAuthenticationDialog(&run.user, &run.password, nullptr, 0, window, nullptr);
    };
    EXPECT_EQ(worker ? qttest::RunOnWorker(exchange) : exchange(), E_CANCEL);
    EXPECT_TRUE(deleted);
    // No event loop runs at this point, so deletions still queued are delivered by hand and a late
    // access would happen inside this test.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_EQ(std::wstring(run.user), L"keep");
    EXPECT_EQ(std::wstring(run.password), L"old secret");
  }
}

// What was typed lives in the password field's buffer: once the dialog is
// gone, that buffer holds only zeros.
TEST(SignInDialog, TypedPasswordIsWipedWhenTheDialogCloses) {
  for (bool accepted : {true, false}) {
    SCOPED_TRACE(accepted ? "accepted" : "rejected");
    Exchange run;
    // Declared outside the answer so that its reference keeps the buffer alive, and readable,
    // after the dialog has gone.
    QString held;
    qttest::OnNextShown("CSimpleAuthenticationDialog", [&](QDialog* dialog) {
      QLineEdit* password = Child<QLineEdit>(dialog, "_lePassword_");
      QTest::keyClicks(password, QStringLiteral("s3cret typed"));
      held = password->text();  // shares the field's buffer
      QTest::mouseClick(Child<QPushButton>(dialog, accepted ? "_AcceptBtn_" : "_RejectBtn_"), Qt::LeftButton);
    });
    EXPECT_EQ(WQQT_RunSimpleAuthenticationDialog(&run.user, &run.password, nullptr, 0, nullptr, nullptr),
              accepted ? S_OK : E_CANCEL);
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    // Wiping in place keeps the length: 12 typed characters become 12 zero characters. A wipe that
    // detached first would leave the typed text in held.
    ASSERT_EQ(held.size(), 12);
    EXPECT_EQ(held, QString(12, QChar(0))) << "the field's buffer still holds the password";
    if (accepted) {
      ASSERT_NE(run.password, nullptr);
      EXPECT_EQ(std::wstring(run.password), L"s3cret typed");
    }
  }
}

TEST(SignInDialog, CallerTextsErrorLineAndRememberBox) {
  // The top bit is set, so as a signed HRESULT the value is negative and counts as a failure,
  // which the error line needs in order to appear.
  const HRESULT refused = static_cast<HRESULT>(0x807A0052u);
  const stWQQtSimpleAuthDlgParams params = {0xC001E, 0xC001F, 0xC0020, 0xC0021, refused};
  Exchange run;
  run.remember = 0;
  qttest::OnNextShown("CSimpleAuthenticationDialog", [&](QDialog* dialog) {
    EXPECT_EQ(dialog->windowTitle().toStdWString(), TextOf(0xC001E));
    EXPECT_EQ(Child<QLabel>(dialog, "_SubTitleLbl_")->text().toStdWString(), TextOf(0xC001F));
    EXPECT_EQ(Child<QLineEdit>(dialog, "_leUserName_")->placeholderText().toStdWString(), TextOf(0xC0020));
    EXPECT_EQ(Child<QLineEdit>(dialog, "_lePassword_")->placeholderText().toStdWString(), TextOf(0xC0021));
    QLabel* error = Child<QLabel>(dialog, "_ErrorLbl_");
    EXPECT_TRUE(error->isVisible());
    wchar_t* expected = WQRES_FormatErrorMessage(refused, nullptr);
    EXPECT_EQ(error->text().toStdWString(), std::wstring(expected));
    WQRES_FreeErrorMessage(expected);
    QCheckBox* remember = Child<QCheckBox>(dialog, "_cbRememberPwd_");
    EXPECT_TRUE(remember->isVisible());
    EXPECT_EQ(remember->text().toStdWString(), TextOf(0x6000F));
    EXPECT_FALSE(remember->isChecked());
    QTest::mouseClick(remember, Qt::LeftButton);
    // Accepting needs a password, so one character is typed before Return is pressed.
    QTest::keyClicks(Child<QLineEdit>(dialog, "_lePassword_"), QStringLiteral("x"));
    QTest::keyClick(dialog, Qt::Key_Return);  // the accept button is the default
  });
  EXPECT_EQ(qttest::RunOnWorker([&]() {
              return WQQT_RunSimpleAuthenticationDialog(&run.user, &run.password, &run.remember, 1, nullptr, &params);
            }),
            S_OK);
  EXPECT_EQ(run.remember, 1);
  EXPECT_EQ(std::wstring(run.password), L"x");
  EXPECT_EQ(std::wstring(run.user), L"");
}

TEST(SignInDialog, SlotsGuardTheirState) {
  CSimpleAuthenticationDialog dialog;
  HRESULT hr = S_OK;
  dialog.on_ExecAsked(&hr);
  EXPECT_EQ(hr, E_NOT_INITIALIZED);
  wchar_t* user = nullptr;
  dialog.on_GetInfosAsked(&user, nullptr, nullptr, &hr);
  EXPECT_EQ(hr, E_NOT_INITIALIZED);

  // A positive error field shows no error line; a record with zeros takes
  // the default texts.
  const stWQQtSimpleAuthDlgParams params = {0, 0, 0, 0, 5};
  dialog.on_InitAsked(nullptr, 0, &params, &hr);
  ASSERT_EQ(hr, S_OK);
  // The dialog itself is never shown, so isVisible would be false for every child; isVisibleTo
  // tells whether the child would show along with the dialog.
  EXPECT_FALSE(Child<QLabel>(&dialog, "_ErrorLbl_")->isVisibleTo(&dialog));
  EXPECT_FALSE(Child<QCheckBox>(&dialog, "_cbRememberPwd_")->isVisibleTo(&dialog));
  EXPECT_EQ(Child<QLineEdit>(&dialog, "_leUserName_")->placeholderText().toStdWString(), TextOf(0x6000D));
  EXPECT_EQ(Child<QPushButton>(&dialog, "_AcceptBtn_")->text().toStdWString(), TextOf(0x60010));
  EXPECT_EQ(Child<QPushButton>(&dialog, "_RejectBtn_")->text().toStdWString(), TextOf(0x60011));
  EXPECT_FALSE(dialog.windowIcon().isNull());
  dialog.on_InitAsked(nullptr, 0, &params, &hr);
  EXPECT_EQ(hr, E_ALREADY_INITIALIZED);

  // A given password enables accepting; reading back hands out copies and
  // frees what the pointers held.
  wchar_t name[] = L"bob";
  // The last character but one lies outside the 16-bit range: one wchar_t here, two QChars in a
  // QString. The 6 wide characters become 7 QChars and have to come back as 6.
  wchar_t secret[] = L"s\u00e9cr\U0001D11Et";
  dialog.on_SetInfosAsked(name, secret, 0, &hr);
  EXPECT_EQ(hr, S_OK);
  EXPECT_TRUE(Child<QPushButton>(&dialog, "_AcceptBtn_")->isEnabled());
  wchar_t* password = wcsdup(L"previous");
  user = wcsdup(L"previous");
  BOOL remember = 0;
  dialog.on_GetInfosAsked(&user, &password, &remember, &hr);
  EXPECT_EQ(hr, S_OK);
  EXPECT_EQ(std::wstring(user), L"bob");
  EXPECT_EQ(std::wstring(password), std::wstring(secret));
  // The box is hidden, so it reads 1 although 0 was set above.
  EXPECT_EQ(remember, 1);
  free(user);
  free(password);
  Child<QLineEdit>(&dialog, "_lePassword_")->clear();
  EXPECT_FALSE(Child<QPushButton>(&dialog, "_AcceptBtn_")->isEnabled());
}

TEST(SignInDialog, MissingFormChildFailsTheInitialisation) {
  vyrtest::TempDir folder;
  // The shipped form without the error line.
  std::string form = vyrtest::ReadFile(vyrtest::SourceDir() + "/directory/qt/resources/ui/SimpleAuthenticationDialog.ui");
  const size_t at = form.find("name=\"_ErrorLbl_\"");
  ASSERT_NE(at, std::string::npos);
  // 17 is the length of the text searched for: 5 for name=, 10 for the label's name and 2 for the
  // quotes.
  form.replace(at, 17, "name=\"_Other_\"");
  mkdir((folder / "ui").c_str(), 0755);
  mkdir((folder / "images").c_str(), 0755);
  vyrtest::WriteFile(folder / "ui/SimpleAuthenticationDialog.ui", form);
  qttest::OpenCatalogue(std::wstring(folder.path().begin(), folder.path().end()));
  CSimpleAuthenticationDialog dialog;
  HRESULT hr = S_OK;
  dialog.on_InitAsked(nullptr, 0, nullptr, &hr);
  // An EXPECT, because a failed ASSERT would return before the shipped folder is opened again for
  // the tests that follow.
  EXPECT_EQ(hr, E_QT_OBJECT_NOT_FOUND);
  qttest::OpenCatalogue(qttest::ResourceFolder());
}

}  // namespace
