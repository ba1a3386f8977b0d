// Unsigned multi-precision integers of RSA and Diffie-Hellman.
//
// A number is one allocation: its significant length in 32-bit words, its
// capacity in words, then the words, least significant first. Results are
// always normalised (the top significant word is non-zero; zero has length
// 0). Numbers never grow: an operation whose result does not fit returns
// WQCC_OVER. Every operation returns a core status word.
#pragma once

#include <cstddef>
#include <cstdint>

#include "cryptocore/wqcc.h"

struct WQCC_BigNum {
  uint32_t length;    // significant words
  uint32_t capacity;  // words that follow
  uint32_t words[];   // least significant first
};

// Creation and release. Numbers, scratch and bit buffers come from and go
// back to the allocator context (null: the process heap).
WQCC_BigNum* WQCC_BnCreate(const WQCC_Allocator* ctx, uint32_t bits);
// Zeroes the capacity words, then releases; for public values.
void WQCC_BnFree(const WQCC_Allocator* ctx, WQCC_BigNum* x);
// Wipes and verifies the capacity words, then releases; for secrets.
void WQCC_BnFreeSecret(const WQCC_Allocator* ctx, WQCC_BigNum* x);
// Division scratch of 2*len(m) + 1 words, enough for a product of residues.
uint32_t* WQCC_BnCreateScratch(const WQCC_Allocator* ctx, const WQCC_BigNum* m);
void WQCC_BnFreeScratch(const WQCC_Allocator* ctx, uint32_t* scratch, const WQCC_BigNum* m);
uint32_t* WQCC_BnCreateBitBuffer(const WQCC_Allocator* ctx, uint32_t bits);
void WQCC_BnFreeBitBuffer(const WQCC_Allocator* ctx, uint32_t* buffer, uint32_t bits);
WQCC_Status WQCC_BnDuplicate(const WQCC_Allocator* ctx, const WQCC_BigNum* x, WQCC_BigNum** out);
// Big-endian bytes; leading zero bytes do not count towards the capacity.
WQCC_BigNum* WQCC_BnFromBytes(const WQCC_Allocator* ctx, const uint8_t* bytes, uint32_t n);

// Assignment, conversion and queries.
WQCC_Status WQCC_BnSetWord(WQCC_BigNum* x, uint32_t w);
WQCC_Status WQCC_BnGetWord(const WQCC_BigNum* x, uint32_t* w);
void WQCC_BnSetZero(WQCC_BigNum* x);
void WQCC_BnClear(WQCC_BigNum* x);
WQCC_Status WQCC_BnCopy(WQCC_BigNum* dst, const WQCC_BigNum* src);
WQCC_Status WQCC_BnLoadBytes(WQCC_BigNum* x, const uint8_t* bytes, uint32_t n);
// Exactly n bytes, big-endian, left-padded with zeros.
WQCC_Status WQCC_BnStoreBytes(const WQCC_BigNum* x, uint8_t* out, uint32_t n);
uint32_t WQCC_BnCapacityBits(const WQCC_BigNum* x);
uint32_t WQCC_BnBitLength(const WQCC_BigNum* x);
uint32_t WQCC_BnUsedBits(const WQCC_BigNum* x);
int WQCC_BnCompare(const WQCC_BigNum* a, const WQCC_BigNum* b);
int WQCC_BnCompareWord(const WQCC_BigNum* x, uint32_t w);
int WQCC_BnIsZero(const WQCC_BigNum* x);
int WQCC_BnTestBit(const WQCC_BigNum* x, uint32_t i);

// Arithmetic. Where a destination may be a source it says so; otherwise the
// destination must be a distinct number.
WQCC_Status WQCC_BnShiftLeft1(WQCC_BigNum* x, uint32_t bit);
WQCC_Status WQCC_BnShiftLeft(const WQCC_BigNum* src, uint32_t n, WQCC_BigNum* dst);   // dst may be src
WQCC_Status WQCC_BnShiftRight(const WQCC_BigNum* src, uint32_t n, WQCC_BigNum* dst);  // dst may be src
WQCC_Status WQCC_BnAddWord(WQCC_BigNum* x, uint32_t w);  // w <= 0xFFFF
WQCC_Status WQCC_BnSubWord(WQCC_BigNum* x, uint32_t w);  // w <= 0xFFFF
WQCC_Status WQCC_BnAdd(const WQCC_BigNum* a, const WQCC_BigNum* b, WQCC_BigNum* r);  // r may be a or b
WQCC_Status WQCC_BnSub(WQCC_BigNum* x, const WQCC_BigNum* y);
WQCC_Status WQCC_BnMul(const WQCC_BigNum* a, const WQCC_BigNum* b, WQCC_BigNum* r);
WQCC_Status WQCC_BnSquare(const WQCC_BigNum* a, WQCC_BigNum* r);
// q and r optional; r may be a; scratch of len(a) + 1 words.
WQCC_Status WQCC_BnDivMod(const WQCC_BigNum* a, const WQCC_BigNum* d, uint32_t* scratch, WQCC_BigNum* q,
                          WQCC_BigNum* r);
WQCC_Status WQCC_BnDivModAlloc(const WQCC_Allocator* ctx, const WQCC_BigNum* a, const WQCC_BigNum* d,
                               WQCC_BigNum* q, WQCC_BigNum* r);
WQCC_Status WQCC_BnMod(const WQCC_BigNum* a, const WQCC_BigNum* d, uint32_t* scratch, WQCC_BigNum* r);
WQCC_Status WQCC_BnModAlloc(const WQCC_Allocator* ctx, const WQCC_BigNum* a, const WQCC_BigNum* d,
                            WQCC_BigNum* r);
WQCC_Status WQCC_BnGcd(const WQCC_Allocator* ctx, const WQCC_BigNum* a, const WQCC_BigNum* b, WQCC_BigNum* g);
// r = a / b mod m; k (optional) = floor(b * r / m). The inverse is a = 1.
WQCC_Status WQCC_BnModDiv(const WQCC_Allocator* ctx, const WQCC_BigNum* a, const WQCC_BigNum* b,
                          const WQCC_BigNum* m, WQCC_BigNum* r, WQCC_BigNum* k);
// r = x^e mod m with x < m and e > 0. product (2*bitlen(m) bits) and
// scratch (2*len(m) + 1 words) serve the even-modulus path; r may be x.
WQCC_Status WQCC_BnModExp(const WQCC_Allocator* ctx, const WQCC_BigNum* x, const WQCC_BigNum* e,
                          const WQCC_BigNum* m, WQCC_BigNum* product, uint32_t* scratch, WQCC_BigNum* r);
// As WQCC_BnModExp; the result (bitlen(m) bits) is handed out only on success.
WQCC_Status WQCC_BnModExpAlloc(const WQCC_Allocator* ctx, const WQCC_BigNum* x, const WQCC_BigNum* e,
                               const WQCC_BigNum* m, WQCC_BigNum** out);
