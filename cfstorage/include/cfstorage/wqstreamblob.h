// A stream's whole content as one counted buffer, and a counted buffer as a
// stream's whole content.
#pragma once

#include "cfstorage/stginterfaces.h"
#include "foundation/wqtypes.h"

// Reads the stream from its start in pieces of 16 KB until a short piece or
// a read that does not answer S_OK; an empty stream gives NULL and S_OK.
HRESULT WQSTREAM_ReadBlob(IStream* stream, WQBstr* out);
// Replaces the stream's content with the buffer (from its start, size 0,
// then the bytes); E_FAIL when fewer bytes were written.
HRESULT WQSTREAM_WriteBlob(const WQBstr blob, IStream* stream);
