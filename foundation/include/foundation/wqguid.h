// GUIDs and their text form, and the texts that carry binary values:
// hexadecimal, and base64 (standard and URL alphabets) with a PEM-aware
// reader.
#pragma once

#include <cstddef>
#include <cstdint>

#include "foundation/wqtypes.h"

// Characters of the GUID text form, "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}".
constexpr size_t WQGUID_TEXT_LENGTH = 38;

// A random GUID from the kernel's generator (no version or variant bits
// set). A generator that cannot be read is a failure, never a weak GUID.
HRESULT WQGUID_CreateRandom(GUID* guid);

// Parses the text form (digits in either case). NULL gives the zero GUID;
// any other text that is not exactly the 38-character form gives
// CO_E_CLASSSTRING.
HRESULT WQGUID_FromText(const wchar_t* text, GUID* guid);

// Writes the text form (upper case) and its NUL; returns 39. A buffer of 38
// characters or fewer is left untouched and 0 is returned.
uint32_t WQGUID_ToText(const GUID* guid, wchar_t* buffer, size_t size);

// The text form in a text of the calling thread that its next call
// overwrites; NULL for a NULL GUID.
const wchar_t* WQGUID_ToStaticText(const GUID* guid);

// Hexadecimal text to bytes: pairs of digits in either case, each pair
// optionally written as 0x.., with characters of value 32 or less skipped
// between bytes (for wide text the low 16 bits of a character are tested).
// Bytes are stored while the capacity allows and the count of all bytes is
// handed out in any case: E_TOO_SMALL when it passes the capacity,
// E_INVALID_DATA for a stray character, a cut prefix or a lone last digit.
HRESULT WQSTR_HexToBytes(const wchar_t* text, size_t length, uint8_t* buffer, size_t capacity,
                         size_t* count);
HRESULT WQSTR_HexToBytesNarrow(const char* text, size_t length, uint8_t* buffer, size_t capacity,
                               size_t* count);
// The same into a new malloc block (freed with free); a leading U+200E
// (left-to-right mark) is skipped. NULL text gives a NULL buffer, count 0.
HRESULT WQSTR_HexToBytesAlloc(const wchar_t* text, uint8_t** buffer, size_t* count);
// The same into a counted byte string; a NULL or empty text gives
// E_INVALID_DATA.
HRESULT WQBSTR_FromHex(const wchar_t* text, WQBstr* out);

// Base64 alphabets.
enum WQB64Alphabet : int { eWQB64_Standard = 0, eWQB64_Url = 1 };

// Text length of count encoded bytes: 4 characters per started group of 3.
constexpr size_t WQB64_EncodedLength(size_t count) { return 4 * ((count + 2) / 3); }
// Room a decoder needs for the bytes of length characters fed in one go.
constexpr size_t WQB64_DecodedCapacity(size_t length) { return 3 * ((length + 3) / 4); }

// Writes WQB64_EncodedLength(count) characters, padded with '=', no NUL;
// returns that length.
size_t WQB64_EncodeEx(const uint8_t* bytes, size_t count, int alphabet, char* out);
size_t WQB64_Encode(const uint8_t* bytes, size_t count, char* out);
size_t WQB64_EncodeUrl(const uint8_t* bytes, size_t count, char* out);

// Streaming decoder: the caller owns the record. Characters outside the
// alphabet and misplaced padding are skipped and counted as errors; a group
// cut short at the end is flushed by the finish and counted as one error.
struct WQB64Decoder {
  uint32_t accumulator;
  uint32_t state;
  uint32_t errors;
};

void WQB64_DecoderInit(WQB64Decoder* decoder);
uint32_t WQB64_DecoderErrors(const WQB64Decoder* decoder);
// Feed a piece of text; returns the bytes written. A piece of n characters
// writes at most WQB64_DecodedCapacity(n) + 3 bytes (the group begun by an
// earlier piece may complete).
size_t WQB64_DecodeStep(WQB64Decoder* decoder, const char* text, size_t length, uint8_t* out);
size_t WQB64_DecodeStepUrl(WQB64Decoder* decoder, const char* text, size_t length, uint8_t* out);
// Flushes an incomplete group (0 to 2 bytes) and resets the state.
size_t WQB64_DecoderFinish(WQB64Decoder* decoder, uint8_t* out);

// Whole texts: out needs WQB64_DecodedCapacity(length) bytes. The error
// count is handed out when asked for. These never fail.
size_t WQB64_Decode(const char* text, size_t length, uint8_t* out, uint32_t* errors);
size_t WQB64_DecodeUrl(const char* text, size_t length, uint8_t* out, uint32_t* errors);
// Line-aware decoding: when the first lines that begin with '-' include one
// naming BEGIN, only the lines after it up to the next '-' line are decoded;
// otherwise every line not beginning with '-' is. Blanks around lines are
// ignored.
size_t WQB64_DecodePem(const char* text, size_t length, uint8_t* out, uint32_t* errors);
size_t WQB64_DecodePemUrl(const char* text, size_t length, uint8_t* out, uint32_t* errors);

// Standard base64 of a counted byte string as a new counted wide string.
HRESULT WQB64_EncodeBstr(WQBstr bytes, WQBstr* out);
// Base64 text to a new counted byte string; E_INVALID_DATA when no byte
// results or any error was counted. Temporary buffers are wiped.
HRESULT WQB64_DecodeToBstr(const wchar_t* text, WQBstr* out);
