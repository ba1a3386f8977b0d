// Generator descriptors of key-pair generation and of the paddings.
#include "rsa/rsa_random.h"

#include <atomic>

#include "cryptocore/random.h"

namespace wqrsa {

namespace {

std::atomic<const WQCC_GeneratorDesc*> g_keyPairOverride{nullptr};
std::atomic<const WQCC_GeneratorDesc*> g_paddingOverride{nullptr};

const WQCC_GeneratorDesc* BuiltinKeyPairGenerator() { return &WQCC_HashDrbgSha512Descriptor; }
const WQCC_GeneratorDesc* BuiltinPaddingGenerator() { return &WQCC_LightDescriptor; }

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
  const WQCC_GeneratorDesc* test = g_paddingOverride.load();
  if (test != nullptr) {
    return WQCC_GeneratorCreate(test, ctx, 0, nullptr, 0, personalization, personalizationLength, out);
  }
  // A fresh "Light" instance, mixed with a time sample and fresh entropy.
  return WQCC_LightCreateSeeded(ctx, personalization, personalizationLength, out);
}

void SetGeneratorsForTests(const WQCC_GeneratorDesc* keyPair, const WQCC_GeneratorDesc* padding) {
  g_keyPairOverride.store(keyPair);
  g_paddingOverride.store(padding);
}

}  // namespace wqrsa
