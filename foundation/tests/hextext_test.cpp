// Hexadecimal text to bytes, wide and narrow, into a caller buffer, a new
// block or a counted string.
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/wqguid.h"
#include "foundation/wqresult.h"
#include "foundation/wqstring.h"

namespace hextext_test {

namespace {

// Writes two upper-case digits per byte, high half first, so the bytes 0A 1B give "0A1B". It reads
// n bytes unchecked: a count passed in has to stay within the buffer.
std::string Hex(const uint8_t* b, size_t n) {
  static const char digits[] = "0123456789ABCDEF";
  std::string s;
  for (size_t i = 0; i < n; ++i) {
    s += digits[b[i] >> 4];
    s += digits[b[i] & 15];
  }
  return s;
}

// One row serves both the wide and the narrow test. A null bytes field marks a row that must fail,
// and there the output is not compared.
struct Case {
  std::wstring text;
  HRESULT hr;
  const char* bytes;  // the bytes on success, upper-case hexadecimal
};

// Built on the first call and shared afterwards. The texts hold ASCII characters only, which
// NarrowText relies on when it cuts each one down to a char.
const std::vector<Case>& Cases() {
  static const std::vector<Case> cases = {
      {L"0A1b 2C", S_OK, "0A1B2C"},
      {L"0x0a 0x1B 0x2c", S_OK, "0A1B2C"},
      {L"0X0a0x1B", S_OK, "0A1B"},
      {L"\t0a\r\n0b  ", S_OK, "0A0B"},
      {L"", S_OK, ""},
      {L"   ", S_OK, ""},
      {L"00", S_OK, "00"},
      {L"ff00FF", S_OK, "FF00FF"},
      {L"0A1", E_INVALID_DATA, nullptr},     // a lone last digit
      {L"0A1 ", E_INVALID_DATA, nullptr},
      {L"0 A", E_INVALID_DATA, nullptr},     // no blank inside a byte
      {L"0x", E_INVALID_DATA, nullptr},      // a prefix without its digits
      {L"0x1", E_INVALID_DATA, nullptr},
      {L"0x 1a", E_INVALID_DATA, nullptr},
      {L"0xg1", E_INVALID_DATA, nullptr},
      {L"000x", E_INVALID_DATA, nullptr},
      {L"zz", E_INVALID_DATA, nullptr},
      {L"0-", E_INVALID_DATA, nullptr},
      {L"+1", E_INVALID_DATA, nullptr},
      {L"0A\x7F" L"0B", E_INVALID_DATA, nullptr},  // DEL is no separator
  };
  return cases;
}

TEST(HexToBytes, WideText) {
  for (const Case& c : Cases()) {
    uint8_t out[16];
    // A wrong count to start with, so that a call which succeeds without storing the count cannot
    // pass unnoticed, even on the rows that expect no bytes.
    size_t count = 999;
    EXPECT_EQ(WQSTR_HexToBytes(c.text.data(), c.text.size(), out, sizeof out, &count), c.hr);
    if (c.bytes != nullptr) {
      EXPECT_EQ(Hex(out, count), c.bytes);
    }
  }
}

TEST(HexToBytes, NarrowText) {
  for (const Case& c : Cases()) {
    // Converts character by character without any encoding step; this keeps the value only because
    // the rows stay below 0x80.
    std::string narrow(c.text.begin(), c.text.end());
    uint8_t out[16];
    size_t count = 999;
    EXPECT_EQ(WQSTR_HexToBytesNarrow(narrow.data(), narrow.size(), out, sizeof out, &count), c.hr);
    if (c.bytes != nullptr) {
      EXPECT_EQ(Hex(out, count), c.bytes);
    }
  }
  uint8_t out[4];
  size_t count = 0;
  // Two bytes above 0x7F, the UTF-8 form of one accented letter, are neither digits nor
  // separators.
  EXPECT_EQ(WQSTR_HexToBytesNarrow("\xC3\xA9", 2, out, sizeof out, &count), E_INVALID_DATA);
  // Control characters separate bytes just as blanks do. The literal is split after \x01 because
  // the escape would otherwise take the digits 0a into itself. Of the four characters two are
  // separators, which leaves one byte.
  EXPECT_EQ(WQSTR_HexToBytesNarrow("\x01" "0a\x1F", 4, out, sizeof out, &count), S_OK);
  EXPECT_EQ(count, 1u);
}

TEST(HexToBytes, WideCharactersAreNotDigitsByTheirLowBits) {
  uint8_t out[4];
  size_t count = 0;
  // U+10020 has the low 16 bits of a blank and separates bytes; U+10030 has
  // those of '0' but is no digit; nor are the full-width digits.
  std::wstring separated = L"0A" L"\x10020" L"0B";
  EXPECT_EQ(WQSTR_HexToBytes(separated.data(), separated.size(), out, sizeof out, &count), S_OK);
  EXPECT_EQ(Hex(out, count), "0A0B");
  // The second text is the full-width forms of 0 and 1, which a locale-aware digit test might let
  // through.
  for (std::wstring text : {std::wstring(L"\x10030" L"A"), std::wstring(L"\xFF10\xFF11")}) {
    EXPECT_EQ(WQSTR_HexToBytes(text.data(), text.size(), out, sizeof out, &count), E_INVALID_DATA);
  }
}

// The count is the size the whole text needs, not the number of bytes stored, so a caller can
// measure first and convert afterwards.
TEST(HexToBytes, CapacityStopsStoringButCountsEveryByte) {
  uint8_t out[4] = {0xEE, 0xEE, 0xEE, 0xEE};
  size_t count = 0;
  const wchar_t text[] = L"01 02 03 04";
  // Room for two of four bytes: 01 and 02 are stored, the count still reaches 4, and the 0xEE
  // filling shows that nothing is written past the capacity.
  EXPECT_EQ(WQSTR_HexToBytes(text, wcslen(text), out, 2, &count), E_TOO_SMALL);
  EXPECT_EQ(count, 4u);
  EXPECT_EQ(Hex(out, 4), "0102EEEE");
  // Measuring without a buffer.
  EXPECT_EQ(WQSTR_HexToBytes(text, wcslen(text), nullptr, 0, &count), E_TOO_SMALL);
  EXPECT_EQ(count, 4u);
  // No bytes needed and no room given is a fit, not E_TOO_SMALL.
  EXPECT_EQ(WQSTR_HexToBytes(L"", 0, nullptr, 0, &count), S_OK);
  EXPECT_EQ(count, 0u);
  // A fault after the capacity is still a fault.
  EXPECT_EQ(WQSTR_HexToBytes(L"0102x", 5, out, 1, &count), E_INVALID_DATA);
  // Bad arguments.
  EXPECT_EQ(WQSTR_HexToBytes(text, wcslen(text), out, 4, nullptr), E_INVALIDARG);
  // A null buffer is accepted above with capacity 0; with a capacity of 4 it is an argument error.
  EXPECT_EQ(WQSTR_HexToBytes(text, wcslen(text), nullptr, 4, &count), E_INVALIDARG);
  EXPECT_EQ(WQSTR_HexToBytes(nullptr, 3, out, 4, &count), E_INVALIDARG);
  // The length, not the NUL, ends the text.
  EXPECT_EQ(WQSTR_HexToBytes(L"0a0b", 2, out, 4, &count), S_OK);
  EXPECT_EQ(Hex(out, count), "0A");
}

TEST(HexToBytesAlloc, SkipsTheDirectionMarkAndAllocates) {
  struct AllocCase {
    const wchar_t* text;
    HRESULT hr;
    const char* bytes;
  } cases[] = {
      {L"\x200E" L"0A0B", S_OK, "0A0B"},
      {L"0x0a 0x0b 0x0c", S_OK, "0A0B0C"},
      {L"", S_OK, ""},
      {L"\x200E\x200E" L"0A", E_INVALID_DATA, nullptr},  // only one mark is skipped
      {L"0A0", E_INVALID_DATA, nullptr},
  };
  for (const AllocCase& c : cases) {
    // A marker address that is never read. On failure it must come back unchanged, so there is no
    // block to free and the loop moves on.
    uint8_t* out = reinterpret_cast<uint8_t*>(0x1);
    size_t count = 999;
    ASSERT_EQ(WQSTR_HexToBytesAlloc(c.text, &out, &count), c.hr) << c.text;
    if (c.bytes == nullptr) {
      EXPECT_EQ(out, reinterpret_cast<uint8_t*>(0x1));
      continue;
    }
    EXPECT_EQ(Hex(out, count), c.bytes);
    // The block belongs to the caller and is released with free, also for the empty text.
    free(out);
  }
  uint8_t* out = reinterpret_cast<uint8_t*>(0x1);
  size_t count = 999;
  // A null text counts as empty here: success, a null block and a count of 0, both overwriting the
  // markers.
  EXPECT_EQ(WQSTR_HexToBytesAlloc(nullptr, &out, &count), S_OK);
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(count, 0u);
}

TEST(HexToBstr, CountedBytes) {
  WQBstr b = nullptr;
  ASSERT_EQ(WQBSTR_FromHex(L"\x200E" L"de ad BE EF", &b), S_OK);
  // The length is in bytes, not in wide characters: four pairs of digits give 4.
  EXPECT_EQ(WQBSTR_ByteLen(b), 4u);
  EXPECT_EQ(Hex(reinterpret_cast<const uint8_t*>(b), 4), "DEADBEEF");
  WQBSTR_Free(b);
  // Stricter than the allocating call, which accepts null and empty text: here both are invalid
  // data. The cast gives the list one element type, since a bare nullptr would not match the
  // literals.
  for (const wchar_t* bad : {static_cast<const wchar_t*>(nullptr), L"", L"0G"}) {
    WQBstr out = nullptr;
    EXPECT_EQ(WQBSTR_FromHex(bad, &out), E_INVALID_DATA);
    EXPECT_EQ(out, nullptr);
  }
  EXPECT_EQ(WQBSTR_FromHex(L"00", nullptr), E_INVALIDARG);
}

}  // namespace

}  // namespace hextext_test
