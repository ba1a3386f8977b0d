// vyrcmd: starts the product layer, runs one command line and reports its
// outcome. The exit status is 0 after success (help included), 255 after a
// failure.
#include <cerrno>
#include <clocale>
#include <cstdlib>

#include "foundation/wqdiag.h"
#include "foundation/wqfailpath.h"
#include "tool/commands.h"
#include "tool/console.h"
#include "tool/driver.h"
#include "tool/wqapp.h"
#include "cli/outcome.h"
#include "cli/startup_report.h"

namespace {
constexpr uint32_t kResStandardOutput = 0x60310;
}  // namespace

int main(int argc, char** argv) {
  HRESULT hr = S_OK;
  wchar_t* editionId = nullptr;
  wchar_t* productName = nullptr;
  wchar_t** wideArgs = nullptr;
  // A start-up failure told in a plain line needs no second, rawer line.
  bool reported = false;

  errno = 0;
  if (std::setlocale(LC_ALL, "") == nullptr && errno != 0) {
    hr = WQHR_FromErrno(errno);
    if (hr == S_OK) {
      hr = E_FAIL;
    }
    ReportLocaleFailure(argv[0], hr);
    reported = true;
  }
  if (SUCCEEDED(hr)) {
    hr = WQAPP_GetProductId(&editionId);
  }
  if (SUCCEEDED(hr)) {
    hr = WQAPP_GetProductName(&productName);
  }
  if (SUCCEEDED(hr)) {
    uint32_t minor = WQAPP_GetVersionMinor();
    uint32_t major = WQAPP_GetVersionMajor();
    hr = WQAPP_Initialize(1, 0, editionId, productName, 0, 0, major, minor);
    if (FAILED(hr)) {
      reported = ReportCatalogueFailure(argv[0], hr);
    }
  }
  if (SUCCEEDED(hr)) {
    hr = ConvertArguments(argc, argv, &wideArgs);
    if (FAILED(hr) && hr != E_OUTOFMEMORY) {
      NoteUnconvertibleArgument(hr, argc, argv, g_ToolCommands);
    }
  }
  if (SUCCEEDED(hr)) {
    SetProgramName(wideArgs[0]);
    hr = RunCommandLine(argc, wideArgs, g_ToolCommands);
  }
  // Output that never reached its file (a full disk, a closed pipe) is a
  // failure even when the command itself succeeded; a command that its
  // output stopped (EPIPE) is told the same way.
  const HRESULT output = ConsoleFinishOutput();
  if ((SUCCEEDED(hr) || hr == output) && FAILED(output)) {
    hr = output;
    wchar_t* subject = ConsoleLoadResText(kResStandardOutput);
    ConsoleTellFailure(output, output, subject);
    ConsoleFreeResText(subject);
  }

  if (SUCCEEDED(hr)) {
    TraceCommandSuccess();
  } else {
    TraceCommandFailureHeading();
    // A question left without an answer, or answered with a cancel, is
    // what the failure is about.
    if (hr == E_CANCEL && WQERR_PeekFailureSubject(hr) == nullptr && *ConsoleLastPrompt() != L'\0') {
      WQERR_SetFailureSubject(hr, ConsoleLastPrompt());
    }
    if (!reported && !ConsoleTakeToldFailure(hr)) {
      // A failure about something names it on the console and in the log
      // alike.
      if (WQERR_PeekFailureSubject(hr) != nullptr) {
        ConsoleTellFailure(hr, hr, nullptr);
      } else {
        ConsolePrintErrorErrLine(hr);
      }
    }
    TraceCommandFailureCode(hr);
  }
  CloseCommandTrace();
  WQAPP_Terminate();
  FreeArguments(argc, wideArgs);
  free(editionId);
  free(productName);
  return FAILED(hr) ? -1 : 0;
}
