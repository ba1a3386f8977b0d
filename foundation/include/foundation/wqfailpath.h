// The file a failure is about, kept beside its result code so that the one
// message that reports the failure can name the file. One record per thread;
// the latest failure wins.
#pragma once

#include "foundation/wqtypes.h"

// Remembers the subject (a path, or a path followed by ": " and a detail)
// for this failure code. A success code or a NULL subject clears the record.
void WQERR_SetFailureSubject(HRESULT code, const wchar_t* subject);
// The same with a printf-style wide format.
void WQERR_SetFailureSubjectF(HRESULT code, const wchar_t* format, ...);
// The same with a catalogue text (resource id) as the format: a subject
// that says more than a path is read in the user's language.
void WQERR_SetFailureSubjectRes(HRESULT code, uint32_t id, ...);
// A new copy of the subject remembered for exactly this code, or NULL; the
// record is cleared in both cases. The caller frees the copy.
wchar_t* WQERR_TakeFailureSubject(HRESULT code);
// Forgets the record (a new command starts).
void WQERR_ClearFailureSubject();
// The subject remembered for this code without clearing it (valid until the
// next call on this thread), or NULL.
const wchar_t* WQERR_PeekFailureSubject(HRESULT code);
