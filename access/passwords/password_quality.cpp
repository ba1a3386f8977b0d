// Password quality ratings and the help texts of the password rules.
#include <cstdlib>

#include "access/wqpwdquality.h"
#include "foundation/wqresult.h"
#include "foundation/wqstring.h"
#include "policy/policies.h"

namespace {

// ---------------------------------------------------------------------------
// 16.16 fixed point, unsigned, wrapping like the 32-bit values they are.

uint32_t FixMul(uint32_t a, uint32_t b) { return static_cast<uint32_t>((static_cast<uint64_t>(a) * b) >> 16); }

// Only the low 16 bits of n fit into the integer half: 26 becomes 0x001A0000.
uint32_t FixFromInt(uint32_t n) { return (n & 0xFFFF) << 16; }

// A class gives about 5 per distinct character, up to its cap.
uint32_t ClassContribution(uint32_t n, uint32_t cap) {
  // 13107 is about 65536 / 5, so the test asks whether n has reached a fifth of the cap. With a
  // cap of 26, five characters give 5 * 65536 / 26 = 12603 and contribute just over 25; six give
  // 15123 and contribute the full 26.
  const uint64_t scaled = static_cast<uint64_t>(n) << 32;
  if (scaled / (static_cast<uint64_t>(cap) << 16) > 13106) {
    return FixFromInt(cap);
  }
  return static_cast<uint32_t>(scaled / 13107);
}

// 16384 * (floor(log2 V) - 32) with V = (S*S >> 16)^2: the base-2 log of S
// cut down to whole quarter bits.
uint32_t QuarterLog(uint32_t s) {
  // Squaring twice multiplies the log by four, which is where the quarter bits come from. For S =
  // 26.0, V is 26^4 * 2^32 with a floored log of 50, and 16384 * 18 is 4.5 in 16.16, against an
  // exact 4.70.
  const uint64_t t = (static_cast<uint64_t>(s) * s) >> 16;
  const uint64_t v = t * t;
  // __builtin_clzll is undefined for 0, so a sum of 0, as for an empty text, gets a fixed value
  // instead.
  if (v == 0) {
    return 0x3FFC0000u;
  }
  const uint32_t log2 = 63u - static_cast<uint32_t>(__builtin_clzll(v));
  return 16384u * (log2 - 32u);
}

// WQPWD_CharacterClass returns these values and CountDistinct uses them as array indexes, so they
// must run from 0 without gaps, with kClasses last.
enum : uint32_t { kLower = 0, kUpper = 1, kDigit = 2, kNonAscii = 3, kOther = 4, kClasses = 5 };

bool SeenBefore(const wchar_t* chars, uint32_t i) {
  for (uint32_t j = 0; j < i; ++j) {
    if (chars[j] == chars[i]) {
      return true;
    }
  }
  return false;
}

// Distinct characters of each class; the total when asked for.
void CountDistinct(const wchar_t* chars, uint32_t count, uint32_t classes[kClasses], uint32_t* distinct) {
  for (uint32_t c = 0; c < kClasses; ++c) {
    classes[c] = 0;
  }
  uint32_t total = 0;
  for (uint32_t i = 0; i < count; ++i) {
    // Only the first occurrence counts: aab1 gives two lower case characters, one digit and a
    // total of 3.
    if (!SeenBefore(chars, i)) {
      ++classes[WQPWD_CharacterClass(chars[i])];
      ++total;
    }
  }
  if (distinct != nullptr) {
    *distinct = total;
  }
}

// Offsets into the rules record from its minimal quality on.
enum : uint32_t {
  // The record's fields from minimalQuality on and the policies from firstPolicy on follow this
  // same order, because WQPWD_LoadRules copies one to the other by index. Changing one order means
  // changing all three.
  kQuality = 0,
  kLengthTarget,
  kLengthMalus,
  kLowerTarget,
  kLowerMalus,
  kUpperTarget,
  kUpperMalus,
  kSymbolTarget,
  kSymbolMalus,
  kDigitTarget,
  kDigitMalus,
  // The number of values, 11. The two help texts follow at policy offsets 11 and 12.
  kValues,
};

int32_t RatingOfQuality(uint32_t quality, uint32_t minimal) {
  // With a minimal quality of 80, anything below 60 is weak, 60 to 79 is acceptable and 80 or more
  // is strong. Floating point keeps the fraction: for 50 the limit is 37.5, so 37 is weak and 38
  // acceptable.
  if (0.75 * static_cast<double>(minimal) > static_cast<double>(quality)) {
    return WQPWD_WEAK;
  }
  return quality >= minimal ? WQPWD_STRONG : WQPWD_ACCEPTABLE;
}

// ---------------------------------------------------------------------------
// Help texts.

struct TextPolicies {
  // Zero means that a rule is not set. None() leaves quality out, so a quality requirement alone
  // still gets the text for no rules.
  uint32_t quality, length, lower, upper, symbols, digits;
  bool AnyClass() const { return lower != 0 || upper != 0 || symbols != 0 || digits != 0; }
  bool None() const { return length == 0 && !AnyClass(); }
};

uint32_t PolicyCount(uint32_t index) { return static_cast<uint32_t>(WQPOL_GetInt(index)); }

HRESULT ComposeShort(const TextPolicies& p, WQStringBuffer* text) {
  if (p.None()) {
    return WQSTRBUF_AppendResource(text, WQPWD_MSG_SHORT_NO_RULES);
  }
  HRESULT hr = S_OK;
  if (p.length != 0) {
    hr = WQSTRBUF_AppendResourceFormat(text, WQPWD_MSG_SHORT_LENGTH, p.length);
    // The joining word is needed only when a class item follows the length.
    if (SUCCEEDED(hr) && p.AnyClass()) {
      hr = WQSTRBUF_AppendResource(text, WQPWD_MSG_AND);
    }
  }
  const struct {
    uint32_t value, message;
  } items[] = {{p.upper, WQPWD_MSG_SHORT_UPPER},
               {p.lower, WQPWD_MSG_SHORT_LOWER},
               {p.symbols, WQPWD_MSG_SHORT_SYMBOLS},
               {p.digits, WQPWD_MSG_SHORT_DIGITS}};
  for (const auto& item : items) {
    // After a failed append the remaining items are passed over, so the first error is the one
    // returned.
    if (SUCCEEDED(hr) && item.value != 0) {
      hr = WQSTRBUF_AppendResourceFormat(text, item.message, item.value);
    }
  }
  return hr;
}

// A count of one has its own wording without a number.
HRESULT AppendCount(WQStringBuffer* text, uint32_t value, uint32_t many, uint32_t one) {
  return value == 1 ? WQSTRBUF_AppendResource(text, one) : WQSTRBUF_AppendResourceFormat(text, many, value);
}

HRESULT ComposeLong(const TextPolicies& p, WQStringBuffer* text) {
  if (p.None()) {
    return WQSTRBUF_AppendResource(text, WQPWD_MSG_LONG_NO_RULES);
  }
  HRESULT hr = WQSTRBUF_AppendResourceFormat(text, WQPWD_MSG_LONG_QUALITY, p.quality);
  if (SUCCEEDED(hr) && p.length != 0) {
    hr = AppendCount(text, p.length, WQPWD_MSG_LONG_LENGTH, WQPWD_MSG_LONG_LENGTH_ONE);
    if (SUCCEEDED(hr) && p.AnyClass()) {
      hr = WQSTRBUF_AppendResource(text, WQPWD_MSG_AND);
    }
  }
  const struct {
    uint32_t value, many, one;
  } items[] = {{p.upper, WQPWD_MSG_LONG_UPPER, WQPWD_MSG_LONG_UPPER_ONE},
               {p.lower, WQPWD_MSG_LONG_LOWER, WQPWD_MSG_LONG_LOWER_ONE},
               {p.symbols, WQPWD_MSG_LONG_SYMBOLS, WQPWD_MSG_LONG_SYMBOLS_ONE},
               {p.digits, WQPWD_MSG_LONG_DIGITS, WQPWD_MSG_LONG_DIGITS_ONE}};
  uint32_t classItems = 0;
  for (const auto& item : items) {
    if (FAILED(hr) || item.value == 0) {
      continue;
    }
    // The separator stands between class items only; the length is joined to them by
    // WQPWD_MSG_AND.
    if (classItems != 0) {
      hr = WQSTRBUF_AppendResource(text, WQPWD_MSG_SEPARATOR);
    }
    if (SUCCEEDED(hr)) {
      hr = AppendCount(text, item.value, item.many, item.one);
    }
    ++classItems;
  }
  if (FAILED(hr)) {
    return hr;
  }
  // Each item says "at least" itself, where its language puts it: a word
  // after the whole list would read as part of its last item.
  if (classItems >= 2) {
    return WQSTRBUF_AppendResource(text, WQPWD_MSG_LONG_END);
  }
  // There is at least one item, as None() has been ruled out. Digits alone take the single ending,
  // while a length with digits makes two items and takes the common one.
  const uint32_t items_in_all = classItems + (p.length != 0 ? 1 : 0);
  return WQSTRBUF_AppendResource(text, items_in_all == 1 ? WQPWD_MSG_LONG_SINGLE_END : WQPWD_MSG_LONG_END);
}

// Both outcomes leave through the same exit, so the buffer is freed either way. The text in *out
// is a separate copy, which WQPWD_BuildRulesText releases with free when it fails.
HRESULT Compose(const TextPolicies& p, bool isShort, wchar_t** out) {
  WQStringBuffer text;
  WQSTRBUF_Init(&text);
  HRESULT hr = isShort ? ComposeShort(p, &text) : ComposeLong(p, &text);
  if (SUCCEEDED(hr)) {
    hr = WQSTRBUF_CopyText(&text, out);
  }
  WQSTRBUF_Free(&text);
  return hr;
}

}  // namespace

uint32_t WQPWD_CharacterClass(wchar_t c) {
  // The signed 32-bit value makes the comparisons work the same whether wchar_t is signed or
  // unsigned on the platform.
  const int32_t v = static_cast<int32_t>(c);
  if (v >= 'a' && v <= 'z') {
    return kLower;
  }
  if (v >= 'A' && v <= 'Z') {
    return kUpper;
  }
  if (v >= '0' && v <= '9') {
    return kDigit;
  }
  // kOther takes in the blank, the ASCII punctuation and control characters.
  return v >= 128 ? kNonAscii : kOther;
}

uint32_t EstimatePasswordStrength(const wchar_t* chars, uint32_t count) {
  uint32_t classes[kClasses];
  // A null text counts as empty. For abc1 the classes add up to about 15 + 5 = 20, and the result
  // is 4.25 in 16.16, the base-2 log of 20 cut down to quarters. This is a value per character,
  // which ScorePassword adds up over the text.
  CountDistinct(chars, chars == nullptr ? 0 : count, classes, nullptr);
  // The caps add up to 116, and 116^4 * 2^32 stays below 2^60, so the squares in QuarterLog fit
  // into 64 bits. A higher cap has to respect that limit.
  const uint32_t s = ClassContribution(classes[kLower], 26) + ClassContribution(classes[kUpper], 26) +
                     ClassContribution(classes[kDigit], 10) + ClassContribution(classes[kOther], 34) +
                     ClassContribution(classes[kNonAscii], 20);
  return QuarterLog(s);
}

uint32_t ScorePassword(const wchar_t* chars, uint32_t count, uint32_t* estimate) {
  if (chars == nullptr) {
    count = 0;
  }
  const uint32_t e = EstimatePasswordStrength(chars, count);
  if (estimate != nullptr) {
    *estimate = e;
  }
  uint32_t score = 0;
  for (uint32_t i = 0; i < count; ++i) {
    // The penalty is a percentage of the estimate: 20 for each earlier occurrence of the character
    // and 20 for following one of the same class. For aab the penalties are 0, 40 and 20, so the
    // score is 2.4 times the estimate.
    uint32_t penalty = 0;
    if (i > 0) {
      for (uint32_t j = 0; j < i; ++j) {
        penalty += chars[j] == chars[i] ? 20 : 0;
      }
      if (WQPWD_CharacterClass(chars[i]) == WQPWD_CharacterClass(chars[i - 1])) {
        penalty += 20;
      }
    }
    // Beyond 100 the unsigned subtraction below would wrap, so such a character adds nothing.
    if (penalty > 100) {
      continue;
    }
    score += static_cast<uint32_t>(static_cast<uint64_t>(100 - penalty) * e / 100);
  }
  return score;
}

HRESULT RatePasswordEntropy(const wchar_t* chars, uint32_t count, const uint32_t* values, int32_t* rating) {
  if (values == nullptr || rating == nullptr) {
    return E_INVALIDARG;
  }
  if (chars == nullptr || count == 0) {
    *rating = WQPWD_WEAK;
    return S_OK;
  }
  const uint32_t minimal = values[kQuality];
  uint32_t e = 0;
  const uint32_t score = ScorePassword(chars, count, &e);
  int32_t candidate = WQPWD_ACCEPTABLE;
  // score >> 16 is the whole part of the score and score >> 15 is twice the score. With a minimal
  // quality of 60, a score from 60 is strong, from 30 to below 60 acceptable, and below 30 weak.
  if ((score >> 16) >= minimal) {
    candidate = WQPWD_STRONG;
  } else if (minimal > (score >> 15)) {
    *rating = WQPWD_WEAK;
    return S_OK;
  }
  // The score as a share of its largest value E * count.
  const uint32_t best = FixMul(e, count << 16);
  // A best value of 0 cannot be divided by; the largest share then passes any threshold.
  const uint32_t share =
      best == 0 ? UINT32_MAX : static_cast<uint32_t>((static_cast<uint64_t>(score) << 16) / best);
  // In this mode the length target is a grade and not a length: 1 asks for nothing, 2 for a third
  // of the best score, 3 for two thirds and 4 for all of it. Missing the threshold costs one step,
  // which relies on the rating constants being consecutive.
  const uint32_t threshold = ((values[kLengthTarget] - 1u) << 16) / 3u;
  *rating = threshold <= share ? candidate : candidate - 1;
  return S_OK;
}

uint32_t WQPWD_RulesQuality(const wchar_t* chars, uint32_t count, const uint32_t* values) {
  // An empty text has quality 0, which RatingOfQuality calls weak unless the minimal quality is 0
  // too.
  if (chars == nullptr || count == 0 || values == nullptr) {
    return 0;
  }
  uint32_t classes[kClasses];
  uint32_t distinct = 0;
  CountDistinct(chars, count, classes, &distinct);
  uint32_t quality = 100;
  // The length rule counts distinct characters, so aaaaaaaa has a length of 1 here. With a target
  // of 8 and a malus of 10, six distinct characters give 100 - 2 * 10 = 80.
  if (values[kLengthTarget] > distinct) {
    const uint32_t malus = (values[kLengthTarget] - distinct) * values[kLengthMalus];
    quality = 100 - (malus < 100 ? malus : 100);
  }
  // Non-ASCII characters count as symbols here, while EstimatePasswordStrength treats them as a
  // class of their own.
  const struct {
    uint32_t have, target, malus;
  } checks[] = {
      {classes[kLower], values[kLowerTarget], values[kLowerMalus]},
      {classes[kUpper], values[kUpperTarget], values[kUpperMalus]},
      {classes[kNonAscii] + classes[kOther], values[kSymbolTarget], values[kSymbolMalus]},
      {classes[kDigit], values[kDigitTarget], values[kDigitMalus]},
  };
  for (const auto& c : checks) {
    if (c.have < c.target) {
      const uint32_t malus = (c.target - c.have) * c.malus;
      // The deduction stops at 0, because an unsigned value below that would wrap to a very high
      // quality.
      quality -= malus < quality ? malus : quality;
    }
  }
  return quality;
}

HRESULT RatePasswordRules(const wchar_t* chars, uint32_t count, const uint32_t* values, int32_t* rating) {
  if (values == nullptr || rating == nullptr) {
    return E_INVALIDARG;
  }
  *rating = RatingOfQuality(WQPWD_RulesQuality(chars, count, values), values[kQuality]);
  return S_OK;
}

// Returns null when memory runs out; otherwise the caller releases the record with
// WQPWD_FreeRules.
WQPasswordRules* WQPWD_LoadRules(uint32_t firstPolicy, uint32_t /*reserved*/) {
  auto* rules = static_cast<WQPasswordRules*>(calloc(1, sizeof(WQPasswordRules)));
  if (rules == nullptr) {
    return nullptr;
  }
  rules->mode = WQPWD_MODE_RULES;
  // Fills the record as if it were an array, which requires kValues consecutive 32-bit fields from
  // minimalQuality on.
  uint32_t* values = &rules->minimalQuality;
  for (uint32_t i = 0; i < kValues; ++i) {
    values[i] = static_cast<uint32_t>(WQPOL_GetInt(firstPolicy + i));
  }
  return rules;
}

void WQPWD_FreeRules(WQPasswordRules* rules) { free(rules); }

uint32_t WQPWD_GetRulesMode(uint32_t /*reserved*/) { return WQPWD_MODE_RULES; }

// The mode decides how the values are read: the rules mode takes the targets as counts of
// characters, while the entropy mode uses only the minimal quality and the length target.
HRESULT WQPWD_RatePassword(const wchar_t* chars, uint32_t count, const WQPasswordRules* rules, int32_t* rating) {
  if (rules == nullptr || rating == nullptr) {
    return E_INVALIDARG;
  }
  const uint32_t* values = &rules->minimalQuality;
  return rules->mode == WQPWD_MODE_ENTROPY ? RatePasswordEntropy(chars, count, values, rating)
                                           : RatePasswordRules(chars, count, values, rating);
}

HRESULT WQPWD_BuildRulesText(uint32_t firstPolicy, uint32_t /*reserved*/, wchar_t** shortText, wchar_t** longText) {
  // A text set by policy wins, and only one that is absent is composed. A null output pointer
  // means that the text is not wanted, and its policy is not read.
  wchar_t* shortFound = shortText != nullptr ? WQPOL_GetString(firstPolicy + 11, 1) : nullptr;
  wchar_t* longFound = longText != nullptr ? WQPOL_GetString(firstPolicy + 12, 1) : nullptr;
  HRESULT hr = S_OK;
  if ((shortText != nullptr && shortFound == nullptr) || (longText != nullptr && longFound == nullptr)) {
    // The odd offsets are the targets. The malus values between them have no place in the help
    // texts.
    const TextPolicies p = {PolicyCount(firstPolicy),     PolicyCount(firstPolicy + 1),
                            PolicyCount(firstPolicy + 3), PolicyCount(firstPolicy + 5),
                            PolicyCount(firstPolicy + 7), PolicyCount(firstPolicy + 9)};
    if (shortText != nullptr && shortFound == nullptr) {
      hr = Compose(p, true, &shortFound);
    }
    if (SUCCEEDED(hr) && longText != nullptr && longFound == nullptr) {
      hr = Compose(p, false, &longFound);
    }
  }
  // On failure nothing is handed out, so a text that was already found is freed as well. The
  // outputs are written only once both texts are settled.
  if (FAILED(hr)) {
    free(shortFound);
    free(longFound);
    return hr;
  }
  if (shortText != nullptr) {
    *shortText = shortFound;
  }
  if (longText != nullptr) {
    *longText = longFound;
  }
  return S_OK;
}
