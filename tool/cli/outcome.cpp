// main's closing trace lines, written to the default trace (the command log
// a command may have opened); without one they write nothing.
#include "cli/outcome.h"

#include "foundation/wqtrace.h"
#include "tool/commandlog.h"

void TraceCommandSuccess() { WQTRACE_PrintResLine(nullptr, WQTRACE_LEVEL_INFO, 0x601B5); }

void TraceCommandFailureHeading() {
  WQTRACE_PrintResLine(nullptr, WQTRACE_LEVEL_ERROR, 0x601B4);
  WQTRACE_SetIndent(nullptr, 3);
}

void TraceCommandFailureCode(HRESULT code) {
  WQTRACE_PrintErrorLine(nullptr, WQTRACE_LEVEL_ERROR, code);
  WQTRACE_SetIndent(nullptr, 0);
}

void CloseCommandTrace() {
  TellLostCommandLog();
  WQTRACE_CloseDefault();
}
