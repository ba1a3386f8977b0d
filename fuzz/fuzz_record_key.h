// The fuzz programs' own record-protection key and the password of the
// seeds' owner access: fixed, so that seeds made with them open in every
// run. They are test data, never a setting of the product.
#pragma once

#include <cstdint>

inline constexpr uint8_t kFuzzRecordKey[16] = {0x6b, 0x1e, 0x93, 0x2c, 0x04, 0xd7, 0x58, 0xa1,
                                               0x3f, 0x80, 0xe6, 0x19, 0xcb, 0x72, 0x45, 0x0d};
inline constexpr wchar_t kFuzzOwner[] = L"owner";
inline constexpr wchar_t kFuzzOwnerPassword[] = L"fuzz-seed-password-1";
