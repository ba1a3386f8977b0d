// The sign-in dialog: a modal user-name and password dialog that lives on
// the Qt GUI thread, and the proxy through which any thread drives it.
#pragma once

#include <QtCore/QCoreApplication>
#include <QtCore/QEvent>
#include <QtCore/QMutex>
#include <QtCore/QObject>
#include <QtCore/QPointer>
#include <QtCore/QThread>
#include <QtCore/QWaitCondition>
#include <QtWidgets/QApplication>
#include <QtWidgets/QDialog>

#include <cstdint>

#include "directory/wqsignin.h"
#include "foundation/wqtypes.h"

class QCheckBox;
class QLineEdit;
class QPushButton;

// The names the dialog's slots use, as its meta-object and queued calls see
// them.
typedef int32_t BOOL;
typedef wchar_t WCHAR;

class CSimpleAuthenticationDialog : public QDialog {
  Q_OBJECT

 public:
  CSimpleAuthenticationDialog();
  // The password field's buffer is wiped.
  ~CSimpleAuthenticationDialog() override;

 public slots:
  void on_InitAsked(QWidget* pParent, BOOL bShowRememberPwd, const stWQQtSimpleAuthDlgParams* pcstParams,
                    HRESULT* phrOut);
  void on_ExecAsked(HRESULT* phrOut);
  void on_SetInfosAsked(WCHAR* pwzUserName, WCHAR* pwzPassword, BOOL bRememberPwd, HRESULT* phrOut);
  void on_GetInfosAsked(WCHAR** ppwzUserName, WCHAR** ppwzPassword, BOOL* pbRememberPwd, HRESULT* phrOut);
  void _on_actionValueChange(QString qsText);

 private:
  HRESULT Init(QWidget* parent, BOOL showRemember, const stWQQtSimpleAuthDlgParams* params);

  QLineEdit* m_leUserName = nullptr;
  QLineEdit* m_lePassword = nullptr;
  QPushButton* m_acceptButton = nullptr;
  QPushButton* m_rejectButton = nullptr;
  QCheckBox* m_rememberBox = nullptr;
  bool m_initialised = false;
};

// Makes the slot argument types known for queued calls; idempotent.
void WQQT_RegisterDialogMetaTypes();

// Creates a dialog of class TDialog on the application's GUI thread: at once
// when the caller is that thread, else through a posted event the caller
// waits for. The dialog may go with the window it was given to as a child:
// the proxy only ever reaches it through a guarded pointer, on the GUI
// thread.
template <class TDialog>
class CWQQtGuiThreadSafeTpl : public QObject {
 public:
  static constexpr QEvent::Type kCreateEvent = static_cast<QEvent::Type>(1000);

  ~CWQQtGuiThreadSafeTpl() override {
    if (!m_dialog.isNull()) {
      m_dialog->deleteLater();
    }
  }

  bool event(QEvent* e) override {
    if (e->type() != kCreateEvent) {
      return QObject::event(e);
    }
    HRESULT hr = Create();
    QMutexLocker lock(&m_mutex);
    m_created = hr;
    m_done = true;
    m_wait.wakeAll();
    return true;
  }

 protected:
  HRESULT CreateInGuiThread() {
    QCoreApplication* app = QCoreApplication::instance();
    if (qobject_cast<QApplication*>(app) == nullptr) {
      return E_QT_NO_APPLICATION;  // widgets need a QApplication
    }
    if (app->thread() == thread()) {
      m_direct = true;
      m_created = Create();
      return m_created;
    }
    m_direct = false;
    moveToThread(app->thread());
    QMutexLocker lock(&m_mutex);
    QCoreApplication::postEvent(this, new QEvent(kCreateEvent));
    while (!m_done) {
      m_wait.wait(&m_mutex);
    }
    return m_created;
  }

  HRESULT Create() {
    m_dialog = new TDialog();
    m_made = true;
    return S_OK;
  }

  // Runs call(dialog, &result) on the GUI thread and gives its result: the
  // creation's failure before a dialog was made, E_CANCEL once it is gone.
  template <class Call>
  HRESULT OnDialog(Call call) {
    if (!m_made) {
      return m_created;
    }
    HRESULT hr = E_CANCEL;
    auto run = [this, &call, &hr]() {
      if (!m_dialog.isNull()) {
        call(m_dialog.data(), &hr);
      }
    };
    if (m_direct) {
      run();
    } else {
      QMetaObject::invokeMethod(this, run, Qt::BlockingQueuedConnection);
    }
    return hr;
  }

  HRESULT m_created = E_NOT_INITIALIZED;
  QPointer<TDialog> m_dialog;
  bool m_made = false;
  bool m_direct = false;
  QMutex m_mutex;
  QWaitCondition m_wait;
  bool m_done = false;
};

class CThreadSafeSimpleAuthenticationDialog : public CWQQtGuiThreadSafeTpl<CSimpleAuthenticationDialog> {
 public:
  HRESULT InitDialog(QWidget* parent, BOOL showRemember, const stWQQtSimpleAuthDlgParams* params);
  HRESULT SetInfos(WCHAR* userName, WCHAR* password, BOOL remember);
  HRESULT Exec();
  HRESULT GetInfos(WCHAR** userName, WCHAR** password, BOOL* remember);

 private:
  // Serialises the operations; the creation wait has its own mutex.
  QMutex m_calls;
};

// The whole exchange. On success *userName and *password are replaced by
// new texts the caller frees (wiping the password); on failure they are
// left as they were. remember may be NULL. E_QT_NO_APPLICATION when the
// process runs no QApplication; E_CANCEL when the user rejects.
HRESULT WQQT_RunSimpleAuthenticationDialog(WCHAR** userName, WCHAR** password, BOOL* remember, BOOL showRemember,
                                           QWidget* parent, const stWQQtSimpleAuthDlgParams* params);

// Makes the directory's AskCredentials use this dialog.
void WQQT_InstallDirectorySignIn();
