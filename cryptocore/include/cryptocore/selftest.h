// Power-up self tests: known-answer tests of the block ciphers, digests,
// HMAC and an RSA-PSS signature (run by the core's start), and of the five
// built-in deterministic generators (run by the random layer's start).
// They keep no state; a failure is reported through the result.
#pragma once

#include "cryptocore/wqcc.h"

// Ciphers, digests, HMAC, RSA-PSS in this order; 0 or the first failing
// group's result (E_FAIL).
HRESULT WQCC_RunSelfTests();
// HASH_SHA256, HASH_SHA512, HMAC_SHA256, HMAC_SHA512, CTR_AES256_DF; 0 or
// the first failure (E_FAIL, or E_OUTOFMEMORY for the output buffer).
HRESULT WQCC_RunGeneratorSelfTests();

// Label of the first failing test of the latest run in this process ("AES
// soft", "SHA256", "HMAC_SHA512", "RSA-PSS", "CTR_AES256_DF", ...), or null
// when that run passed.
const char* WQCC_SelfTestFirstFailure();

// The groups.
HRESULT WQCC_SelfTestCiphers();
HRESULT WQCC_SelfTestDigests();
HRESULT WQCC_SelfTestHmac();
HRESULT WQCC_SelfTestRsaSignature();

// One cipher: E_FAIL for any non-zero status of the known-answer test.
HRESULT WQCC_SelfTestCipher(const char* label, const WQCC_CipherDesc* desc);
// One digest over the three FIPS 180-4 messages.
HRESULT WQCC_SelfTestDigest(const char* label, const WQCC_HashDesc* desc, const uint8_t* const expected[3]);

// 0 when every vector of the descriptor passes (or it has none); 8 when the
// descriptor is unusable or a result differs; a failing key or block
// operation's own status otherwise.
WQCC_Status WQCC_CipherKnownAnswerTest(const WQCC_Allocator* allocator, const WQCC_CipherDesc* desc);

// Every vector of the generator descriptor (none: passes).
HRESULT WQCC_GeneratorKnownAnswerTest(const WQCC_GeneratorDesc* desc);
