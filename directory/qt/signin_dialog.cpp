// The sign-in dialog, its proxy for callers on other threads, and the run
// function the directory's AskCredentials reaches through wqsignin.h.
#include <QtCore/QMetaType>
#include <QtWidgets/QCheckBox>
#include <QtWidgets/QLabel>
#include <QtWidgets/QLineEdit>
#include <QtWidgets/QPushButton>

#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <mutex>

#include "directory/wqqt.h"
#include "directory/wqqt_dialog.h"
#include "foundation/wqmsgtext.h"
#include "qt/qt_internal.h"

using wqqt::FindChild;
using wqqt::Text;

namespace {

// Runs a modal sign-in dialog and hands the typed name and password back to a caller that may be
// on another thread. WQQT_RunSimpleAuthenticationDialog drives the proxy through InitDialog,
// SetInfos, Exec and GetInfos in that order and stops at the first failure. The proxy methods take
// m_calls and pass a lambda to OnDialog, which leads to the matching on_...Asked slot; the result
// travels back through an HRESULT pointer. Until Init has completed, the later slots answer
// E_NOT_INITIALIZED.
constexpr stWQQtSimpleAuthDlgParams kDefaults = {0x6000A, 0x6000C, 0x6000D, 0x6000E, 0};
constexpr uint32_t kResRemember = 0x6000F;
constexpr uint32_t kResAccept = 0x60010;
constexpr uint32_t kResReject = 0x60011;
constexpr uint32_t kResErrorFallback = 0xC0010;
constexpr int kWidth = 450;
constexpr int kHeight = 200;
constexpr uint32_t kIconSide = 60;

uint32_t Or(uint32_t value, uint32_t fallback) { return value != 0 ? value : fallback; }

// Takes a NUL-terminated malloc string or null. explicit_bzero is used because a plain memset
// right before free may be optimised away; the terminator itself is not overwritten.
void FreePassword(wchar_t* password) {
  if (password != nullptr) {
    explicit_bzero(password, wcslen(password) * sizeof(wchar_t));
    free(password);
  }
}

// Without a parent, Init falls back to the active window; the remember box stays hidden and its
// state is not reported.
HRESULT SignInForDirectory(wchar_t** userName, wchar_t** password, const stWQQtSimpleAuthDlgParams* params) {
  return WQQT_RunSimpleAuthenticationDialog(userName, password, nullptr, 0, nullptr, params);
}

}  // namespace

// Qt finds the argument types of a queued call by name, so the names must be spelled as in the
// slot signatures. call_once lets several threads get here together.
void WQQT_RegisterDialogMetaTypes() {
  static std::once_flag once;
  std::call_once(once, [] {
    qRegisterMetaType<QWidget*>("QWidget*");
    qRegisterMetaType<BOOL>("BOOL");
    qRegisterMetaType<const stWQQtSimpleAuthDlgParams*>("const stWQQtSimpleAuthDlgParams*");
    qRegisterMetaType<HRESULT*>("HRESULT*");
    qRegisterMetaType<WCHAR*>("WCHAR*");
    qRegisterMetaType<WCHAR**>("WCHAR**");
    qRegisterMetaType<BOOL*>("BOOL*");
  });
}

CSimpleAuthenticationDialog::CSimpleAuthenticationDialog() : QDialog(nullptr) {}

// text() shares its buffer with the field, so wiping the copy overwrites the characters the field
// holds. This must happen here, while the child widgets still exist; the base destructor deletes
// them.
CSimpleAuthenticationDialog::~CSimpleAuthenticationDialog() {
  if (m_lePassword != nullptr) {
    QString typed = m_lePassword->text();
    WQQT_WipeString(typed);
    m_lePassword->clear();
  }
}

// m_initialised is set only at the very end, so an Init that fails halfway leaves the dialog
// unusable for the other slots. A second call after success changes nothing.
HRESULT CSimpleAuthenticationDialog::Init(QWidget* parent, BOOL showRemember,
                                          const stWQQtSimpleAuthDlgParams* params) {
  if (m_initialised) {
    return E_ALREADY_INITIALIZED;
  }
  if (parent == nullptr) {
    parent = QApplication::activeWindow();
  }
  if (parent != nullptr) {
    // The Dialog flag keeps this a window of its own; a plain setParent would embed it in the
    // parent. It also replaces the window flags, so the help button is removed after it.
    setParent(parent, Qt::Dialog);
  }
  // Defaults apply per field: a caller that sets only the title still gets the default subtitle
  // and hints.
  const stWQQtSimpleAuthDlgParams given = params != nullptr ? *params : kDefaults;
  const uint32_t title = Or(given.title, kDefaults.title);
  const uint32_t subtitle = Or(given.subtitle, kDefaults.subtitle);
  const uint32_t userHint = Or(given.userNamePlaceholder, kDefaults.userNamePlaceholder);
  const uint32_t passwordHint = Or(given.passwordPlaceholder, kDefaults.passwordPlaceholder);
  // Success codes count as no error: 1 becomes 0 and hides the error line, while a negative code
  // is kept and shown.
  const HRESULT error = given.error > 0 ? 0 : given.error;

  HRESULT hr = WQQT_LoadFormLayout(WQQT_RES_SIGNIN_FORM, this);
  if (FAILED(hr)) {
    return hr;
  }
  setWindowFlags(windowFlags() & ~Qt::WindowContextHelpButtonHint);
  m_leUserName = FindChild<QLineEdit>(this, QStringLiteral("_leUserName_"));
  m_lePassword = FindChild<QLineEdit>(this, QStringLiteral("_lePassword_"));
  m_acceptButton = FindChild<QPushButton>(this, QStringLiteral("_AcceptBtn_"));
  m_rejectButton = FindChild<QPushButton>(this, QStringLiteral("_RejectBtn_"));
  m_rememberBox = FindChild<QCheckBox>(this, QStringLiteral("_cbRememberPwd_"));
  QLabel* icon = FindChild<QLabel>(this, QStringLiteral("_IconProductLbl_"));
  QLabel* errorLine = FindChild<QLabel>(this, QStringLiteral("_ErrorLbl_"));
  if (m_leUserName == nullptr || m_lePassword == nullptr || m_acceptButton == nullptr ||
      m_rejectButton == nullptr || m_rememberBox == nullptr || icon == nullptr || errorLine == nullptr) {
    m_lePassword = nullptr;
    return E_QT_OBJECT_NOT_FOUND;
  }
  // Whatever the form says, a typed password is never shown.
  m_lePassword->setEchoMode(QLineEdit::Password);

  WQQT_SetWindowTitle(title, this);
  hr = WQQT_SetChildLabelResource(subtitle, this, QStringLiteral("_SubTitleLbl_"), QString(), Qt::ElideNone);
  if (FAILED(hr)) {
    return hr;
  }
  if (showRemember != 0) {
    m_rememberBox->setText(Text(kResRemember));
  } else {
    m_rememberBox->hide();
  }
  m_acceptButton->setText(Text(kResAccept));
  // Nothing is typed yet. A password prefilled later by on_SetInfosAsked raises textChanged, which
  // enables the button again.
  m_acceptButton->setEnabled(false);
  m_rejectButton->setText(Text(kResReject));
  m_leUserName->setPlaceholderText(Text(userHint));
  m_lePassword->setPlaceholderText(Text(passwordHint));

  hr = WQQT_SetLabelIcon(WQQT_RES_PRODUCT_ICON, icon, WQQT_ScaleToScreen(kIconSide));
  if (FAILED(hr)) {
    return hr;
  }
  // The label receives its own QString copy, so both wide strings can be freed at once.
  if (error < 0) {
    wchar_t* fallback = WQRES_LoadString(kResErrorFallback);
    wchar_t* message = WQRES_FormatErrorMessage(error, fallback);
    WQQT_SetElidedLabelText(QString::fromWCharArray(message), errorLine, QString(), Qt::ElideNone);
    WQRES_FreeErrorMessage(message);
    WQRES_FreeString(fallback);
  } else {
    errorLine->hide();
  }

  connect(m_acceptButton, &QPushButton::clicked, this, &QDialog::accept);
  connect(m_rejectButton, &QPushButton::clicked, this, &QDialog::reject);
  connect(m_leUserName, &QLineEdit::textChanged, this, &CSimpleAuthenticationDialog::_on_actionValueChange);
  connect(m_lePassword, &QLineEdit::textChanged, this, &CSimpleAuthenticationDialog::_on_actionValueChange);

  setFixedSize(kWidth, kHeight);
  raise();
  setModal(true);
  QIcon windowIcon;
  // A missing window icon is tolerated, whereas a failure to set the product label above ends
  // Init.
  if (SUCCEEDED(WQQT_LoadIcon(WQQT_RES_PRODUCT_ICON, windowIcon))) {
    setWindowIcon(windowIcon);
  }
  m_initialised = true;
  return S_OK;
}

void CSimpleAuthenticationDialog::on_InitAsked(QWidget* pParent, BOOL bShowRememberPwd,
                                               const stWQQtSimpleAuthDlgParams* pcstParams, HRESULT* phrOut) {
  const HRESULT hr = Init(pParent, bShowRememberPwd, pcstParams);
  if (phrOut != nullptr) {
    *phrOut = hr;
  }
}

void CSimpleAuthenticationDialog::on_ExecAsked(HRESULT* phrOut) {
  HRESULT hr = E_NOT_INITIALIZED;
  if (m_initialised) {
    // exec() runs its own event loop and returns once the dialog is closed; any result but
    // Accepted becomes E_CANCEL.
    hr = exec() == QDialog::Accepted ? S_OK : E_CANCEL;
  }
  if (phrOut != nullptr) {
    *phrOut = hr;
  }
}

void CSimpleAuthenticationDialog::on_SetInfosAsked(WCHAR* pwzUserName, WCHAR* pwzPassword, BOOL bRememberPwd,
                                                   HRESULT* phrOut) {
  HRESULT hr = E_NOT_INITIALIZED;
  if (m_initialised) {
    if (pwzUserName != nullptr) {
      m_leUserName->setText(QString::fromWCharArray(pwzUserName));
    }
    if (pwzPassword != nullptr) {
      // The field shares this buffer from now on; the destructor wipes it.
      m_lePassword->setText(QString::fromWCharArray(pwzPassword));
    }
    m_rememberBox->setChecked(bRememberPwd != 0);
    hr = S_OK;
  }
  if (phrOut != nullptr) {
    *phrOut = hr;
  }
}

// Both conversions finish before the caller's strings are touched, so a failure leaves the old
// ones in place. On success the old strings are freed, hence must come from malloc, and the new
// ones belong to the caller. Locals are nulled on handover, so the cleanup below frees only what
// was not passed on.
void CSimpleAuthenticationDialog::on_GetInfosAsked(WCHAR** ppwzUserName, WCHAR** ppwzPassword,
                                                   BOOL* pbRememberPwd, HRESULT* phrOut) {
  HRESULT hr = E_NOT_INITIALIZED;
  if (m_initialised) {
    wchar_t* user = nullptr;
    wchar_t* password = nullptr;
    hr = WQQT_ToWideString(m_leUserName->text(), &user);
    if (SUCCEEDED(hr)) {
      hr = WQQT_ToWideString(m_lePassword->text(), &password);
    }
    if (SUCCEEDED(hr)) {
      if (ppwzUserName != nullptr) {
        free(*ppwzUserName);
        *ppwzUserName = user;
        user = nullptr;
      }
      if (ppwzPassword != nullptr) {
        FreePassword(*ppwzPassword);
        *ppwzPassword = password;
        password = nullptr;
      }
      // By now the dialog is closed, so isVisible() would be false for the box in any case;
      // isVisibleTo ignores that and tells whether Init hid the box. A hidden box reports 1.
      if (pbRememberPwd != nullptr) {
        *pbRememberPwd = m_rememberBox->isVisibleTo(this) ? (m_rememberBox->isChecked() ? 1 : 0) : 1;
      }
    }
    free(user);
    FreePassword(password);
  }
  if (phrOut != nullptr) {
    *phrOut = hr;
  }
}

// Only the password decides; an empty user name may be accepted.
void CSimpleAuthenticationDialog::_on_actionValueChange(QString) {
  if (m_acceptButton != nullptr && m_lePassword != nullptr) {
    m_acceptButton->setEnabled(!m_lePassword->text().isEmpty());
  }
}

HRESULT CThreadSafeSimpleAuthenticationDialog::InitDialog(QWidget* parent, BOOL showRemember,
                                                         const stWQQtSimpleAuthDlgParams* params) {
  QMutexLocker lock(&m_calls);
  WQQT_RegisterDialogMetaTypes();
  if (!m_made) {
    HRESULT hr = CreateInGuiThread();
    if (FAILED(hr)) {
      return hr;
    }
  }
  return OnDialog([&](CSimpleAuthenticationDialog* dialog, HRESULT* hr) {
    dialog->on_InitAsked(parent, showRemember, params, hr);
  });
}

HRESULT CThreadSafeSimpleAuthenticationDialog::SetInfos(WCHAR* userName, WCHAR* password, BOOL remember) {
  QMutexLocker lock(&m_calls);
  return OnDialog([&](CSimpleAuthenticationDialog* dialog, HRESULT* hr) {
    dialog->on_SetInfosAsked(userName, password, remember, hr);
  });
}

// The lock is held while the dialog is open, so another thread's call on this proxy waits until it
// closes.
HRESULT CThreadSafeSimpleAuthenticationDialog::Exec() {
  QMutexLocker lock(&m_calls);
  return OnDialog([](CSimpleAuthenticationDialog* dialog, HRESULT* hr) { dialog->on_ExecAsked(hr); });
}

HRESULT CThreadSafeSimpleAuthenticationDialog::GetInfos(WCHAR** userName, WCHAR** password, BOOL* remember) {
  QMutexLocker lock(&m_calls);
  return OnDialog([&](CSimpleAuthenticationDialog* dialog, HRESULT* hr) {
    dialog->on_GetInfosAsked(userName, password, remember, hr);
  });
}

// The strings are in and out: their old values prefill the fields, and they are replaced only when
// GetInfos succeeds. After a cancel they are unchanged. A null remember ticks the box.
HRESULT WQQT_RunSimpleAuthenticationDialog(WCHAR** userName, WCHAR** password, BOOL* remember, BOOL showRemember,
                                           QWidget* parent, const stWQQtSimpleAuthDlgParams* params) {
  if (userName == nullptr || password == nullptr) {
    return E_INVALIDARG;
  }
  if (qobject_cast<QApplication*>(QCoreApplication::instance()) == nullptr) {
    return E_QT_NO_APPLICATION;
  }
  CThreadSafeSimpleAuthenticationDialog* proxy = new CThreadSafeSimpleAuthenticationDialog();
  HRESULT hr = proxy->InitDialog(parent, showRemember, params);
  if (SUCCEEDED(hr)) {
    hr = proxy->SetInfos(*userName, *password, remember != nullptr ? *remember : 1);
  }
  if (SUCCEEDED(hr)) {
    hr = proxy->Exec();
  }
  if (SUCCEEDED(hr)) {
    hr = proxy->GetInfos(userName, password, remember);
  }
  delete proxy;
  // Other success codes are folded into S_OK.
  return SUCCEEDED(hr) ? S_OK : hr;
}

void WQQT_InstallDirectorySignIn() { WQLDAP_SetSignInDialog(&SignInForDirectory); }
