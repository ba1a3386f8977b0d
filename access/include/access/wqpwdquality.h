// Password quality: the rules record read from one set of password
// policies, a fixed-point strength estimate with a per-position score, the
// rules and entropy ratings (1 weak, 2 acceptable, 3 strong) and the help
// texts that describe the rules. Fixed-point values are unsigned 16.16.
#pragma once

#include <cstdint>

#include "foundation/wqtypes.h"

// First index of each policy set (fourteen consecutive policies: minimal
// quality, length target and malus, lower-case, upper-case, symbol and
// digit target and malus, short and long help text, forbidden key set).
inline constexpr uint32_t kWQPolicyTeskPwdFirst = 84;
inline constexpr uint32_t kWQPolicyVyrPwdFirst = 98;

enum : uint32_t {
  WQPWD_MODE_ENTROPY = 0,
  WQPWD_MODE_RULES = 1,
};

enum : int32_t {
  WQPWD_WEAK = 1,
  WQPWD_ACCEPTABLE = 2,
  WQPWD_STRONG = 3,
};

// Catalogue messages of the help texts (set 9).
enum : uint32_t {
  WQPWD_MSG_AND = 0x90001,
  WQPWD_MSG_SEPARATOR = 0x90002,
  WQPWD_MSG_SHORT_LENGTH = 0x90003,
  WQPWD_MSG_SHORT_UPPER = 0x90004,
  WQPWD_MSG_SHORT_LOWER = 0x90005,
  WQPWD_MSG_SHORT_DIGITS = 0x90006,
  WQPWD_MSG_SHORT_SYMBOLS = 0x90007,
  WQPWD_MSG_SHORT_NO_RULES = 0x90008,
  WQPWD_MSG_LONG_QUALITY = 0x90009,
  WQPWD_MSG_LONG_LENGTH = 0x9000A,
  WQPWD_MSG_LONG_LENGTH_ONE = 0x9000B,
  WQPWD_MSG_LONG_UPPER = 0x9000C,
  WQPWD_MSG_LONG_UPPER_ONE = 0x9000D,
  WQPWD_MSG_LONG_LOWER = 0x9000E,
  WQPWD_MSG_LONG_LOWER_ONE = 0x9000F,
  WQPWD_MSG_LONG_SYMBOLS = 0x90010,
  WQPWD_MSG_LONG_SYMBOLS_ONE = 0x90011,
  WQPWD_MSG_LONG_DIGITS = 0x90012,
  WQPWD_MSG_LONG_DIGITS_ONE = 0x90013,
  WQPWD_MSG_LONG_CLASSES_END = 0x90014,  // no longer appended: each item says "at least"
  WQPWD_MSG_LONG_END = 0x90015,
  WQPWD_MSG_LONG_SINGLE_END = 0x90016,
  WQPWD_MSG_LONG_NO_RULES = 0x90017,
};

// Twelve values in this order; RatePasswordRules and RatePasswordEntropy
// take the record from minimalQuality on.
struct WQPasswordRules {
  uint32_t mode;
  uint32_t minimalQuality;
  uint32_t lengthTarget;
  uint32_t lengthMalus;
  uint32_t lowerTarget;
  uint32_t lowerMalus;
  uint32_t upperTarget;
  uint32_t upperMalus;
  uint32_t symbolTarget;
  uint32_t symbolMalus;
  uint32_t digitTarget;
  uint32_t digitMalus;
};

// Mode 1 and the eleven integer policies from first on; NULL when out of
// memory. Freed with WQPWD_FreeRules.
WQPasswordRules* WQPWD_LoadRules(uint32_t firstPolicy, uint32_t reserved);
void WQPWD_FreeRules(WQPasswordRules* rules);
uint32_t WQPWD_GetRulesMode(uint32_t reserved);

// Always S_OK (E_INVALIDARG only for a NULL rules record or out pointer);
// mode 0 rates by entropy, any other mode by the rules.
HRESULT WQPWD_RatePassword(const wchar_t* chars, uint32_t count, const WQPasswordRules* rules, int32_t* rating);

// Character class: 0 lower, 1 upper, 2 digit, 3 non-ASCII, 4 other.
uint32_t WQPWD_CharacterClass(wchar_t c);
uint32_t EstimatePasswordStrength(const wchar_t* chars, uint32_t count);
uint32_t ScorePassword(const wchar_t* chars, uint32_t count, uint32_t* estimate);
// values: the rules record from minimalQuality on (eleven values).
HRESULT RatePasswordEntropy(const wchar_t* chars, uint32_t count, const uint32_t* values, int32_t* rating);
HRESULT RatePasswordRules(const wchar_t* chars, uint32_t count, const uint32_t* values, int32_t* rating);
// The quality (0 to 100) the rules rating compares.
uint32_t WQPWD_RulesQuality(const wchar_t* chars, uint32_t count, const uint32_t* values);

// The short and long help texts of a policy set (each out optional, freed
// with free): the help-text policies when set, else composed from the
// catalogue messages above.
HRESULT WQPWD_BuildRulesText(uint32_t firstPolicy, uint32_t reserved, wchar_t** shortText, wchar_t** longText);
