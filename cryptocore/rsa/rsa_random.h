// The random generators RSA runs: a HASH_SHA512 generator on the caller's
// seed for key pairs, and a fresh "Light" generator mixed with a time
// sample for padding bytes, OAEP seeds and PSS salts.
#pragma once

#include "cryptocore/wqcc.h"

namespace wqrsa {

const WQCC_GeneratorDesc* KeyPairGeneratorDesc();
const WQCC_GeneratorDesc* PaddingGeneratorDesc();

// A padding generator instance for one call, ready to draw from.
WQCC_Status CreatePaddingGenerator(const WQCC_Allocator* ctx, const uint8_t* personalization,
                                   uint32_t personalizationLength, WQCC_Generator** out);

// Test hook: runs RSA on other generator descriptors (null restores the
// built-in ones). A padding generator set here is used as it is, without
// the time sample and fresh entropy of the built-in one.
void SetGeneratorsForTests(const WQCC_GeneratorDesc* keyPair, const WQCC_GeneratorDesc* padding);

}  // namespace wqrsa
