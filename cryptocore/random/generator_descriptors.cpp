// The generator descriptors of the core and the hooks over the common head
// of the Hash, HMAC and CTR states.
#include "random/generator_vectors.h"
#include "random/random_internal.h"

const WQCC_GeneratorDesc WQCC_HashDrbgSha256Descriptor = {
    "HASH_SHA256",         WQCC_HashDrbgSha256Instantiate, WQCC_HashDrbgUninstantiate, WQCC_HashDrbgReseed,
    WQCC_HashDrbgGenerate, wqcc::kHashSha256Kats,
};
const WQCC_GeneratorDesc WQCC_HashDrbgSha512Descriptor = {
    "HASH_SHA512",         WQCC_HashDrbgSha512Instantiate, WQCC_HashDrbgUninstantiate, WQCC_HashDrbgReseed,
    WQCC_HashDrbgGenerate, wqcc::kHashSha512Kats,
};
const WQCC_GeneratorDesc WQCC_HmacDrbgSha256Descriptor = {
    "HMAC_SHA256",         WQCC_HmacDrbgSha256Instantiate, WQCC_HmacDrbgUninstantiate, WQCC_HmacDrbgReseed,
    WQCC_HmacDrbgGenerate, wqcc::kHmacSha256Kats,
};
const WQCC_GeneratorDesc WQCC_HmacDrbgSha512Descriptor = {
    "HMAC_SHA512",         WQCC_HmacDrbgSha512Instantiate, WQCC_HmacDrbgUninstantiate, WQCC_HmacDrbgReseed,
    WQCC_HmacDrbgGenerate, wqcc::kHmacSha512Kats,
};
const WQCC_GeneratorDesc WQCC_CtrDrbgAes256DfDescriptor = {
    "CTR_AES256_DF",      WQCC_CtrDrbgAes256DfInstantiate, WQCC_CtrDrbgUninstantiate, WQCC_CtrDrbgReseed,
    WQCC_CtrDrbgGenerate, wqcc::kCtrAes256DfKats,
};
const WQCC_GeneratorDesc WQCC_LightDescriptor = {
    "Light", WQCC_LightInstantiate, WQCC_LightUninstantiate, WQCC_LightMix, WQCC_LightGenerate, nullptr,
};

namespace wqcc {

void SetReseedCounterForTests(void* state, int32_t value) { static_cast<DrbgCommon*>(state)->reseedCounter = value; }

int32_t GetReseedCounterForTests(const void* state) { return static_cast<const DrbgCommon*>(state)->reseedCounter; }

}  // namespace wqcc
