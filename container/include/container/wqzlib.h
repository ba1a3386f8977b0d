// The compression stream: what is written to it goes deflated (a zlib
// stream) into an inner stream, what is read from it comes inflated out of
// the inner stream. One direction at a time; Seek(0, 0) finishes it.
#pragma once

#include <cstddef>
#include <cstdint>

#include "container/wqstreamlight.h"

// Level 0..9 (above 9: E_INVALIDARG). With holdInner the stream keeps a
// reference to the inner stream; without it the caller keeps the inner
// stream alive for as long as the compression stream is used.
HRESULT WQZLIB_CreateStream(iWQStreamLight* inner, uint32_t holdInner, uint32_t level, iWQStreamLight** out);

// zlib's result as a result code.
HRESULT WQZLIB_MapResult(int zresult);

// How many zlib compressors this process has set up. A thread keeps the
// compressor it finished last for its next compressed stream of the same
// level.
uint64_t WQZLIB_CompressorsSetUp();
// How many piece buffers the compressed streams of this process have
// allocated; a thread keeps the last stream's for its next one.
uint64_t WQZLIB_BuffersMade();

// zlib's Adler-32 of the bytes, continued from adler (1 to start).
uint32_t WQZLIB_Adler32(uint32_t adler, const uint8_t* data, size_t length);
