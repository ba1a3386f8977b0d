// main's closing trace lines. The trace files and the command log are not
// part of this build yet: no command can open a default trace, so there is
// nothing to write to and nothing to close. These are the call points where
// the trace calls go once the trace files exist.
#include "cli/outcome.h"

void TraceCommandSuccess() {}

void TraceCommandFailureHeading() {}

void TraceCommandFailureCode(HRESULT) {}

void CloseCommandTrace() {}
