// Random passwords that meet a rules record: in rules mode the class
// targets are met with characters never repeated, in entropy mode a Base64
// text is cut to the shortest length that still rates strong.
#pragma once

#include <cstdint>

#include "access/wqpwdquality.h"
#include "foundation/wqtypes.h"

// Fills buffer with length random bytes; a failure code ends the
// generation with it.
typedef HRESULT (*WQPwdRandomFunc)(uint8_t* buffer, uint32_t length);

// Longest password of each generator (the entropy one adds a NUL).
inline constexpr uint32_t WQPWD_GENERATED_MAX = 256;
inline constexpr uint32_t WQPWD_ENTROPY_MAX = 88;

// capacity: wide characters the buffer holds. Rules mode writes count
// characters without a NUL; entropy mode writes count characters and a NUL.
// E_INVALIDARG for a NULL argument or a length the distinct characters of
// the alphabet cannot reach; E_TOO_SMALL when the password
// would not fit; E_WQ_WEAK_PASSWORD when even the whole Base64 text does
// not rate strong. Nothing is written on failure.
HRESULT GeneratePassword(WQPwdRandomFunc random, const WQPasswordRules* rules, wchar_t* buffer, uint32_t capacity,
                         uint32_t* count);
