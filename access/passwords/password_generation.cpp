// Random passwords for a rules record.
#include <algorithm>
#include <cstring>

#include "access/wqpwdgen.h"
#include "cryptocore/wqcc.h"
#include "foundation/wqguid.h"
#include "foundation/wqresult.h"

namespace {

// The printable ASCII characters from 0x20 to 0x7E: 26 + 26 + 33 + 10.
constexpr uint32_t kAlphabetSize = 95;

// Lower case, upper case, the blank and the ASCII punctuation in code
// order, digits.
struct Alphabet {
  // The pick functions set a slot to 0 once its character is used, so each password starts from a
  // fresh Alphabet.
  wchar_t c[kAlphabetSize];
  Alphabet() {
    uint32_t n = 0;
    for (wchar_t ch = L'a'; ch <= L'z'; ++ch) {
      c[n++] = ch;
    }
    for (wchar_t ch = L'A'; ch <= L'Z'; ++ch) {
      c[n++] = ch;
    }
    for (wchar_t ch = 0x20; ch <= 0x7E; ++ch) {
      if (!((ch >= L'0' && ch <= L'9') || (ch >= L'a' && ch <= L'z') || (ch >= L'A' && ch <= L'Z'))) {
        c[n++] = ch;
      }
    }
    for (wchar_t ch = L'0'; ch <= L'9'; ++ch) {
      c[n++] = ch;
    }
  }
};

struct ClassRange {
  uint32_t first;
  uint32_t size;
};
// Each range starts where the one before it ends: 26, then 26 + 26 = 52, then 52 + 33 = 85, and 85
// + 10 = 95 is kAlphabetSize. A change to the order in Alphabet must be carried over here.
constexpr ClassRange kLower = {0, 26};
constexpr ClassRange kUpper = {26, 26};
constexpr ClassRange kSymbols = {52, 33};
constexpr ClassRange kDigits = {85, 10};

// Takes an unused character of the range, probing upwards from the byte's
// choice; the caller never asks for more than the range holds.
wchar_t PickFrom(wchar_t* alphabet, ClassRange range, uint8_t byte) {
  // For the digits, byte 47 gives 47 % 10 = 7 and so '7' at index 92. If that is used, '8' is
  // next, and after '9' the search wraps to '0'. With no unused character left the loop would not
  // end.
  uint32_t j = byte % range.size;
  while (alphabet[range.first + j] == 0) {
    j = (j + 1) % range.size;
  }
  const wchar_t picked = alphabet[range.first + j];
  alphabet[range.first + j] = 0;
  return picked;
}

// The k-th still unused character of the whole alphabet (k below the count
// of unused ones).
wchar_t PickAny(wchar_t* alphabet, uint32_t k) {
  for (uint32_t i = 0; i < kAlphabetSize; ++i) {
    // k counts down only on unused slots, because the first test cuts the second short: with 'a'
    // used, k = 1 passes 'b' and takes 'c'.
    if (alphabet[i] != 0 && k-- == 0) {
      const wchar_t picked = alphabet[i];
      alphabet[i] = 0;
      return picked;
    }
  }
  return 0;
}

HRESULT GenerateByClasses(WQPwdRandomFunc random, const WQPasswordRules& rules, wchar_t* buffer, uint32_t capacity,
                          uint32_t* count) {
  // Added in 64 bits, as four 32-bit targets could wrap. Eight lower case, two digits and a length
  // target of 12 give a sum of 10 and, if the cap allows it, n = 12; the two extra characters then
  // come from the whole alphabet.
  const uint64_t sum = uint64_t{rules.lowerTarget} + rules.upperTarget + rules.symbolTarget + rules.digitTarget;
  const uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(std::max<uint64_t>(sum, rules.lengthTarget),
                                                              WQPWD_GENERATED_MAX));
  // Characters are never repeated: a longer password cannot be made.
  if (n > kAlphabetSize) {
    return E_INVALIDARG;
  }
  // This path writes no terminator, so capacity is compared with n itself and *count alone tells
  // the length.
  if (n > capacity) {
    return E_TOO_SMALL;
  }
  Alphabet alphabet;
  uint8_t bytes[2 * kAlphabetSize];
  wchar_t picks[kAlphabetSize];
  wchar_t placed[kAlphabetSize] = {};
  // A request for no characters skips the random source and succeeds with a count of 0.
  HRESULT hr = n != 0 ? random(bytes, 2 * n) : S_OK;
  if (SUCCEEDED(hr)) {
    // Bytes 0 to n - 1 choose the characters, bytes n to 2n - 1 their places.
    uint32_t c = 0;
    const struct {
      ClassRange range;
      uint32_t target;
    } classes[] = {{kLower, rules.lowerTarget},
                   {kUpper, rules.upperTarget},
                   {kSymbols, rules.symbolTarget},
                   {kDigits, rules.digitTarget}};
    for (const auto& k : classes) {
      // PickFrom cannot repeat a character, so a target above the class size is cut to it: 12
      // digits become 10.
      for (uint32_t i = 0; i < std::min(k.target, k.range.size); ++i, ++c) {
        picks[c] = PickFrom(alphabet.c, k.range, bytes[c]);
      }
    }
    for (; c < n; ++c) {
      // c characters are gone and 95 - c are left, so the remainder is always a valid k for
      // PickAny.
      picks[c] = PickAny(alphabet.c, bytes[c] % (kAlphabetSize - c));
    }
    for (c = 0; c < n; ++c) {
      // Without this step the classes would stand in a fixed order, lower case first. A zero in
      // placed marks a free place, and fewer than n are taken at this point, so the probing ends.
      uint32_t p = bytes[n + c] % n;
      while (placed[p] != 0) {
        p = (p + 1) % n;
      }
      placed[p] = picks[c];
    }
    memcpy(buffer, placed, n * sizeof(wchar_t));
    *count = n;
  }
  // Reached after a failed random call as well; the early returns above come before any password
  // material exists.
  WQCC_Wipe(bytes, sizeof bytes);
  WQCC_Wipe(picks, sizeof picks);
  WQCC_Wipe(placed, sizeof placed);
  WQCC_Wipe(alphabet.c, sizeof alphabet.c);
  return FAILED(hr) ? hr : S_OK;
}

int32_t Rate(const wchar_t* text, uint32_t length, const WQPasswordRules& rules) {
  // Starts at 0 so that a failed rating falls below the 3 that GenerateByEntropy demands.
  int32_t rating = 0;
  (void)WQPWD_RatePassword(text, length, &rules, &rating);
  return rating;
}

HRESULT GenerateByEntropy(WQPwdRandomFunc random, const WQPasswordRules& rules, wchar_t* buffer, uint32_t capacity,
                          uint32_t* count) {
  constexpr uint32_t kRandomBytes = 64;
  uint8_t bytes[kRandomBytes];
  char text[WQPWD_ENTROPY_MAX];
  wchar_t wide[WQPWD_ENTROPY_MAX + 1];
  HRESULT hr = random(bytes, kRandomBytes);
  uint32_t length = 0;
  if (SUCCEEDED(hr)) {
    // 64 bytes in Base64 make 22 groups of 4, which is 88 characters with padding.
    length = static_cast<uint32_t>(WQB64_Encode(bytes, kRandomBytes, text));
    hr = length == WQPWD_ENTROPY_MAX ? S_OK : E_FAIL;
  }
  if (SUCCEEDED(hr)) {
    for (uint32_t i = 0; i < length; ++i) {
      wide[i] = static_cast<wchar_t>(static_cast<unsigned char>(text[i]));
    }
    wide[length] = L'\0';
    // The text beyond its 88 characters cannot be longer.
    if (Rate(wide, length, rules) < 3) {
      hr = E_WQ_WEAK_PASSWORD;
    }
    // Cuts three characters at a time while the shorter text still rates at least 3: 88, 85, 82
    // and so on, never below 4. The first shorter text that fails ends the search.
    while (SUCCEEDED(hr) && length > 4) {
      if (Rate(wide, length - 3, rules) < 3) {
        break;
      }
      length -= 3;
    }
  }
  // On this path the terminator counts: 22 characters need a capacity of 23.
  if (SUCCEEDED(hr) && length + 1 > capacity) {
    hr = E_TOO_SMALL;
  }
  if (SUCCEEDED(hr)) {
    memcpy(buffer, wide, length * sizeof(wchar_t));
    // The terminator in wide stands behind the full text, so a shortened one needs its own.
    buffer[length] = L'\0';
    *count = length;
  }
  WQCC_Wipe(bytes, sizeof bytes);
  WQCC_Wipe(text, sizeof text);
  WQCC_Wipe(wide, sizeof wide);
  return hr;
}

}  // namespace

HRESULT GeneratePassword(WQPwdRandomFunc random, const WQPasswordRules* rules, wchar_t* buffer, uint32_t capacity,
                         uint32_t* count) {
  // Both generators use these pointers without testing them again.
  if (random == nullptr || rules == nullptr || buffer == nullptr || count == nullptr) {
    return E_INVALIDARG;
  }
  return rules->mode == 0 ? GenerateByEntropy(random, *rules, buffer, capacity, count)
                          : GenerateByClasses(random, *rules, buffer, capacity, count);
}
