// Test hook of the timed file operations: called on the worker thread before
// the operation runs, so a test can hold the worker back.
#pragma once

void WQFILE_SetTimedWorkerHook(void (*hook)());
