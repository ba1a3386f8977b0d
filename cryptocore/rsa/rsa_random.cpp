// Generator descriptors of key-pair generation and of the paddings.
#include "rsa/rsa_random.h"

#include <atomic>

namespace wqrsa {

namespace {

std::atomic<const WQCC_GeneratorDesc*> g_keyPairOverride{nullptr};
std::atomic<const WQCC_GeneratorDesc*> g_paddingOverride{nullptr};

// The built-in generators of the core.
const WQCC_GeneratorDesc* BuiltinKeyPairGenerator() { return nullptr; }
const WQCC_GeneratorDesc* BuiltinPaddingGenerator() { return nullptr; }

}  // namespace

const WQCC_GeneratorDesc* KeyPairGeneratorDesc() {
  const WQCC_GeneratorDesc* d = g_keyPairOverride.load();
  return d != nullptr ? d : BuiltinKeyPairGenerator();
}

const WQCC_GeneratorDesc* PaddingGeneratorDesc() {
  const WQCC_GeneratorDesc* d = g_paddingOverride.load();
  return d != nullptr ? d : BuiltinPaddingGenerator();
}

WQCC_Status CreatePaddingGenerator(const WQCC_Allocator* ctx, const uint8_t* personalization,
                                   uint32_t personalizationLength, WQCC_Generator** out) {
  const WQCC_GeneratorDesc* desc = PaddingGeneratorDesc();
  if (desc == nullptr) {
    return WQCC_ARG;
  }
  return WQCC_GeneratorCreate(desc, ctx, 0, nullptr, 0, personalization, personalizationLength, out);
}

void SetGeneratorsForTests(const WQCC_GeneratorDesc* keyPair, const WQCC_GeneratorDesc* padding) {
  g_keyPairOverride.store(keyPair);
  g_paddingOverride.store(padding);
}

}  // namespace wqrsa
