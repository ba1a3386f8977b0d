// Generator instances: a descriptor, its state and the allocator context
// the instance came from.
#include "cryptocore/wqcc.h"
#include "foundation/rtc.h"

WQCC_Status WQCC_GeneratorCreate(const WQCC_GeneratorDesc* desc, const WQCC_Allocator* allocator,
                                 uint32_t flags, const uint8_t* entropy, uint32_t entropyLength,
                                 const uint8_t* personalization, uint32_t personalizationLength,
                                 WQCC_Generator** instance) {
  WQRTC_CHECK(desc != nullptr && instance != nullptr);
  if (desc == nullptr || desc->instantiate == nullptr || instance == nullptr) {
    return WQCC_ARG;
  }
  auto* g = static_cast<WQCC_Generator*>(WQCC_Alloc(allocator, sizeof(WQCC_Generator)));
  if (g == nullptr) {
    return WQCC_MEM;
  }
  g->allocator = allocator;
  g->desc = desc;
  g->state = nullptr;
  WQCC_Status status = desc->instantiate(allocator, flags, entropy, entropyLength, nullptr, 0,
                                         personalization, personalizationLength, &g->state);
  if (status != WQCC_OK) {
    WQCC_Free(allocator, g);
    return status;
  }
  *instance = g;
  return WQCC_OK;
}

void WQCC_GeneratorFree(WQCC_Generator* instance) {
  if (instance == nullptr) {
    return;
  }
  if (instance->desc != nullptr && instance->desc->uninstantiate != nullptr && instance->state != nullptr) {
    instance->desc->uninstantiate(instance->state);
  }
  const WQCC_Allocator* allocator = instance->allocator;
  WQCC_Wipe(instance, sizeof(*instance));
  WQCC_Free(allocator, instance);
}

WQCC_Status WQCC_GeneratorReseed(WQCC_Generator* instance, const uint8_t* entropy, uint32_t entropyLength,
                                 const uint8_t* additional, uint32_t additionalLength) {
  WQRTC_CHECK(instance != nullptr);
  if (instance == nullptr || instance->desc == nullptr || instance->desc->reseed == nullptr) {
    return WQCC_ARG;
  }
  return instance->desc->reseed(instance->state, entropy, entropyLength, additional, additionalLength);
}

WQCC_Status WQCC_GeneratorGenerate(WQCC_Generator* instance, const uint8_t* additional,
                                   uint32_t additionalLength, uint32_t count, uint8_t* out) {
  WQRTC_CHECK(instance != nullptr);
  if (instance == nullptr || instance->desc == nullptr || instance->desc->generate == nullptr) {
    return WQCC_ARG;
  }
  return instance->desc->generate(instance->state, additional, additionalLength, count, out);
}

const WQCC_GeneratorDesc* WQCC_GeneratorGetDescriptor(const WQCC_Generator* instance) {
  return instance != nullptr ? instance->desc : nullptr;
}

const char* WQCC_GeneratorGetName(const WQCC_Generator* instance) {
  return instance != nullptr && instance->desc != nullptr ? instance->desc->name : nullptr;
}

const WQCC_Allocator* WQCC_GeneratorGetAllocator(const WQCC_Generator* instance) {
  return instance != nullptr ? instance->allocator : nullptr;
}
