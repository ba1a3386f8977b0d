// MKV128 internals shared with its tests: the constants it is built from,
// the ten lookup tables and the key object.
#pragma once

#include <cstdint>

namespace wqcc {

// The field is GF(2^8) modulo x^8 + x^4 + x^3 + x + 1; the substitution is
// the AES S-box; L is the circulant matrix below and kMkvLInv its inverse.
inline constexpr uint16_t kMkvPolynomial = 0x11B;
inline constexpr uint8_t kMkvL[4][4] = {{0x02, 0x03, 0x01, 0x01},
                                        {0x01, 0x02, 0x03, 0x01},
                                        {0x01, 0x01, 0x02, 0x03},
                                        {0x03, 0x01, 0x01, 0x02}};
inline constexpr uint8_t kMkvLInv[4][4] = {{0x0E, 0x0B, 0x0D, 0x09},
                                           {0x09, 0x0E, 0x0B, 0x0D},
                                           {0x0D, 0x09, 0x0E, 0x0B},
                                           {0x0B, 0x0D, 0x09, 0x0E}};

// T0..T3: M by input byte; T4: S; T5..T8: IM by input byte; T9: S^-1.
extern const uint32_t kMkvTables[10][256];

}  // namespace wqcc

struct WQCC_Mkv128Key {
  uint32_t enc[17][4];  // RK_0 .. RK_2n
  uint32_t dec[17][4];  // Kd_0 .. Kd_2n
  uint32_t rounds;      // n: 6, 7 or 8
  uint32_t keyLength;   // 16, 24 or 32
};
