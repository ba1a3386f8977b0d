// main of the Qt test programs: gtest with a QApplication on the main thread
// (offscreen, headless) unless the program defines
// vyr_qt_test_without_application.
#include "support/qt_harness.h"

#include <QtCore/QEventLoop>
#include <QtCore/QTimer>
#include <QtWidgets/QApplication>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <thread>

#include "foundation/wqmsgtext.h"
#include "msgcatalog.h"
#include "testenv.h"

// Runs the tests under an application-wide event filter, the one Watcher object. A test arms it
// with a class name and an answer; the next matching show event uses the answer up and queues it
// for the dialog. RunOnWorker lets a call come from another thread while this one keeps serving
// events. The watcher exists only while main's application is up, so OnNextShown needs a program
// that has one.
extern "C" __attribute__((weak)) int vyr_qt_test_without_application;

// Qt 5's offscreen platform never frees the screen it adds. Full stacks (Qt
// has no frame pointers) let the suppression name that platform alone.
extern "C" const char* __asan_default_options() { return "fast_unwind_on_malloc=0"; }
extern "C" const char* __lsan_default_suppressions() { return "leak:libqoffscreen.so\n"; }

namespace qttest {

namespace {

std::atomic<int> g_creationEvents{0};

class Watcher : public QObject {
 public:
  bool eventFilter(QObject* target, QEvent* event) override {
    if (event->type() == static_cast<QEvent::Type>(1000)) {
      ++g_creationEvents;
    }
    if (event->type() == QEvent::Show && pending_ && target->inherits(className_.c_str())) {
      auto answer = std::move(answer_);
      pending_ = false;
      QDialog* dialog = static_cast<QDialog*>(target);
      // The show event is still being delivered, so the answer waits for the next turn of the
      // event loop. With the dialog as context, Qt drops the call if the dialog is destroyed
      // first.
      QTimer::singleShot(0, dialog, [answer, dialog]() { answer(dialog); });
    }
    return false;
  }

  void Arm(const char* className, std::function<void(QDialog*)> answer) {
    className_ = className;
    answer_ = std::move(answer);
    pending_ = true;
  }

 private:
  std::string className_;
  std::function<void(QDialog*)> answer_;
  bool pending_ = false;
};

Watcher* g_watcher = nullptr;

}  // namespace

std::wstring ResourceFolder() {
  const std::string folder = vyrtest::SourceDir() + "/directory/qt/resources";
  return std::wstring(folder.begin(), folder.end());
}

void OpenCatalogue(const std::wstring& resourceFolder) {
  const std::string path = vyrtest::BuiltEnglishCatalogue();
  ASSERT_FALSE(path.empty());
  WQRES_CloseCatalog();
  ASSERT_EQ(WQRES_OpenCatalog(resourceFolder.c_str(), std::wstring(path.begin(), path.end()).c_str(),
                              g_WQSystemErrorTexts, nullptr),
            S_OK);
}

void OnNextShown(const char* className, std::function<void(QDialog*)> answer) {
  g_watcher->Arm(className, std::move(answer));
}

HRESULT RunOnWorker(const std::function<HRESULT()>& work) {
  QEventLoop loop;
  std::atomic<HRESULT> result{E_PENDING};
  std::thread worker([&]() {
    result = work();
    // Queued, so that the loop's own thread handles it. If work ends before exec starts, the event
    // waits in the queue; a direct quit at that moment would be lost and exec would not return.
    QMetaObject::invokeMethod(&loop, "quit", Qt::QueuedConnection);
  });
  QTimer guard;
  guard.setSingleShot(true);
  QObject::connect(&guard, &QTimer::timeout, [&]() {
    ADD_FAILURE() << "the worker did not finish";
    std::abort();
  });
  guard.start(300000);
  loop.exec();
  worker.join();
  return result;
}

int CreationEventsSeen() { return g_creationEvents; }

}  // namespace qttest

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  // A weak symbol that nothing defines has the address 0, so the address is tested and the value
  // is not read.
  if (&vyr_qt_test_without_application != nullptr) {
    return RUN_ALL_TESTS();
  }
  setenv("QT_QPA_PLATFORM", "offscreen", 0);
  // Qt sees the program name alone, not the test arguments. QApplication keeps a reference to this
  // variable, so it must outlive app.
  int qtArgc = 1;
  QApplication app(qtArgc, argv);
  qttest::g_watcher = new qttest::Watcher();
  app.installEventFilter(qttest::g_watcher);
  qttest::OpenCatalogue(qttest::ResourceFolder());
  const int status = RUN_ALL_TESTS();
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  app.removeEventFilter(qttest::g_watcher);
  delete qttest::g_watcher;
  WQRES_CloseCatalog();
  return status;
}
