// The process-wide random source of the core: a main generator of a chosen
// kind, a HASH_SHA256 seed generator, and the generator state the host
// persists through its callback.
#include <atomic>
#include <cstring>
#include <mutex>

#include "cryptocore/selftest.h"
#include "random/random_internal.h"

namespace wqcc {
namespace {

struct Layer {
  std::atomic<int32_t> starts{0};
  std::atomic<const WQCC_RandomOps*> ops{nullptr};
  std::atomic<uint32_t> ready{0};
  std::atomic<uint32_t> poolCounter{19};
  std::atomic<uint64_t> addedTotal{0};
  // Written by the first start before anything else runs, then only read.
  uint32_t flags = 0;
  WQCC_RngPersistCallback callback = nullptr;
  uint8_t additional[WQCC_RNG_MAX_ADDITIONAL] = {};
  uint32_t additionalLength = 0;
  uint32_t seedLength = WQCC_RNG_STATE_SIZE;
  // Guarded by the seed lock.
  uint8_t state[WQCC_RNG_STATE_SIZE] = {};
  WQCC_Generator* seed = nullptr;
  uint64_t renewals = 0;  // numbers each renewed state, never reset
  // Guarded by the persist lock, which only the callback runs under: a state
  // renewed earlier must never overwrite a later one in the host's store.
  uint64_t persisted = 0;
  // Guarded by the main lock.
  WQCC_Generator* main = nullptr;
  std::mutex mainLock;
  std::mutex seedLock;
  std::mutex persistLock;
};

Layer g_layer;

const WQCC_RandomOps kOps = {WQCC_RngDraw, WQCC_RngAddEntropy, WQCC_RngMixTime, WQCC_RngPoolStep};

const WQCC_GeneratorDesc* DescriptorFor(int32_t code) {
  switch (code) {
    case WQCC_RNG_HASH_SHA256:
      return &WQCC_HashDrbgSha256Descriptor;
    case WQCC_RNG_HASH_SHA512:
      return &WQCC_HashDrbgSha512Descriptor;
    case WQCC_RNG_HMAC_SHA256:
      return &WQCC_HmacDrbgSha256Descriptor;
    case WQCC_RNG_HMAC_SHA512:
      return &WQCC_HmacDrbgSha512Descriptor;
    case WQCC_RNG_CTR_AES256_DF:
      return &WQCC_CtrDrbgAes256DfDescriptor;
    default:
      return nullptr;
  }
}

uint32_t ContinuousFlag() { return (g_layer.flags & WQCC_RNG_FLAG_CONTINUOUS) != 0 ? 1u : 0u; }

// A generator seeded from the persisted state followed by fresh bytes of
// the system's random source, so nothing is ever drawn from a state that
// held no entropy.
HRESULT CreateSeeded(const WQCC_GeneratorDesc* desc, uint32_t flags, WQCC_Generator** out) {
  uint8_t entropy[WQCC_RNG_STATE_SIZE + 32];
  memcpy(entropy, g_layer.state, g_layer.seedLength);
  HRESULT hr = WQCC_ReadUrandom(32, entropy + g_layer.seedLength);
  if (hr >= 0) {
    hr = WQCC_GeneratorCreate(desc, &WQCC_CoreAllocator, flags, entropy, g_layer.seedLength + 32,
                              g_layer.additional, g_layer.additionalLength, out) == WQCC_OK
             ? S_OK
             : E_FAIL;
  }
  WQCC_Wipe(entropy, sizeof(entropy));
  return hr;
}

void ReleaseGenerators() {
  {
    std::lock_guard<std::mutex> lock(g_layer.mainLock);
    WQCC_GeneratorFree(g_layer.main);
    g_layer.main = nullptr;
  }
  std::lock_guard<std::mutex> lock(g_layer.seedLock);
  WQCC_GeneratorFree(g_layer.seed);
  g_layer.seed = nullptr;
  WQCC_Wipe(g_layer.state, sizeof(g_layer.state));
}

HRESULT FailStart(HRESULT hr) {
  ReleaseGenerators();
  g_layer.ready.store(0);
  WQCC_Wipe(g_layer.additional, sizeof(g_layer.additional));
  g_layer.additionalLength = 0;
  g_layer.starts.store(0);
  return hr;
}

// Replaces the interim main generator by the registered external one.
HRESULT SwitchToExternal() {
  const WQCC_GeneratorDesc* external = WQCC_GetExternalGenerator();
  if (external == nullptr) {
    return E_WQCC_NO_EXTERNAL_GENERATOR;
  }
  WQCC_Generator* fresh = nullptr;
  uint8_t seed[WQCC_RNG_STATE_SIZE];
  {
    std::lock_guard<std::mutex> lock(g_layer.seedLock);
    memcpy(seed, g_layer.state, g_layer.seedLength);
  }
  const WQCC_Status st = WQCC_GeneratorCreate(external, &WQCC_CoreAllocator, ContinuousFlag(), seed,
                                              g_layer.seedLength, g_layer.additional, g_layer.additionalLength,
                                              &fresh);
  WQCC_Wipe(seed, sizeof(seed));
  if (st != WQCC_OK) {
    return E_FAIL;
  }
  uint8_t carry[256];
  HRESULT hr = S_OK;
  {
    std::lock_guard<std::mutex> lock(g_layer.mainLock);
    if (g_layer.ready.load() != 0 || g_layer.main == nullptr) {
      // Another thread switched first, or the layer stopped meanwhile.
      hr = g_layer.main == nullptr ? E_NOT_INITIALIZED : S_OK;
    } else if (WQCC_GeneratorGenerate(g_layer.main, g_layer.additional, g_layer.additionalLength, sizeof(carry),
                                      carry) != WQCC_OK ||
               WQCC_GeneratorReseed(fresh, carry, sizeof(carry), g_layer.additional, g_layer.additionalLength) !=
                   WQCC_OK) {
      hr = E_FAIL;
    } else {
      WQCC_GeneratorFree(g_layer.main);
      g_layer.main = fresh;
      fresh = nullptr;
      g_layer.ready.store(1);
    }
  }
  WQCC_Wipe(carry, sizeof(carry));
  WQCC_GeneratorFree(fresh);
  return hr;
}

bool Running() { return g_layer.ops.load() != nullptr; }

}  // namespace

void GetRngStateForTests(uint8_t out[WQCC_RNG_STATE_SIZE]) {
  std::lock_guard<std::mutex> lock(g_layer.seedLock);
  memcpy(out, g_layer.state, WQCC_RNG_STATE_SIZE);
}
uint32_t GetRngSeedLengthForTests() { return g_layer.seedLength; }
uint32_t GetRngAdditionalForTests(uint8_t out[WQCC_RNG_MAX_ADDITIONAL]) {
  memcpy(out, g_layer.additional, WQCC_RNG_MAX_ADDITIONAL);
  return g_layer.additionalLength;
}
uint32_t GetRngPoolCounterForTests() { return g_layer.poolCounter.load(); }
uint64_t GetRngRenewalsForTests() {
  std::lock_guard<std::mutex> lock(g_layer.seedLock);
  return g_layer.renewals;
}
uint32_t GetRngReadyForTests() { return g_layer.ready.load(); }
const WQCC_Generator* GetRngMainForTests() { return g_layer.main; }

}  // namespace wqcc

using namespace wqcc;

HRESULT WQCC_RngInitialize(int32_t code, uint32_t flags, uint32_t seedLength, const uint8_t* additional,
                           uint32_t additionalLength, const uint8_t* persistedState, uint32_t stateLength,
                           WQCC_RngPersistCallback callback) {
  if (g_layer.starts.fetch_add(1) != 0) {
    return S_FALSE;
  }
  if (code < WQCC_RNG_HASH_SHA256 || code > WQCC_RNG_EXTERNAL || (additional == nullptr && additionalLength != 0) ||
      (persistedState == nullptr && stateLength != 0)) {
    return FailStart(E_INVALIDARG);
  }
  const WQCC_GeneratorDesc* desc = code == WQCC_RNG_EXTERNAL ? WQCC_GetExternalGenerator() : DescriptorFor(code);
  g_layer.flags = flags;
  g_layer.callback = callback;
  g_layer.poolCounter.store(19);
  if ((flags & WQCC_RNG_FLAG_SELFTEST) != 0) {
    const HRESULT hr = WQCC_RunGeneratorSelfTests();
    if (hr != S_OK) {
      return FailStart(hr);
    }
  }
  g_layer.additionalLength = additionalLength < WQCC_RNG_MAX_ADDITIONAL ? additionalLength : WQCC_RNG_MAX_ADDITIONAL;
  memset(g_layer.additional, 0, sizeof(g_layer.additional));
  if (g_layer.additionalLength != 0) {
    memcpy(g_layer.additional, additional, g_layer.additionalLength);
  }
  if (seedLength == 0) {
    g_layer.seedLength = WQCC_RNG_STATE_SIZE;
  } else {
    g_layer.seedLength = seedLength < 128 ? 128 : (seedLength > WQCC_RNG_STATE_SIZE ? WQCC_RNG_STATE_SIZE : seedLength);
  }
  memset(g_layer.state, 0, sizeof(g_layer.state));
  if (stateLength != 0) {
    memcpy(g_layer.state, persistedState, stateLength < WQCC_RNG_STATE_SIZE ? stateLength : WQCC_RNG_STATE_SIZE);
  }

  HRESULT hr = CreateSeeded(&WQCC_HashDrbgSha256Descriptor, 0, &g_layer.seed);
  if (hr < 0) {
    return FailStart(hr);
  }
  g_layer.ready.store(desc != nullptr ? 1 : 0);
  hr = CreateSeeded(desc != nullptr ? desc : &WQCC_HashDrbgSha512Descriptor, ContinuousFlag(), &g_layer.main);
  if (hr < 0) {
    return FailStart(hr);
  }
  WQCC_MixTimeSample(g_layer.main, nullptr, 0);
  WQCC_MixTimeSample(g_layer.seed, nullptr, 0);
  WQCC_RngPoolStep();  // the counter stands at 19: this renews and persists the state

  uint8_t fresh[16];
  hr = WQCC_ReadUrandom(sizeof(fresh), fresh);
  if (hr >= 0) {
    std::lock_guard<std::mutex> lock(g_layer.mainLock);
    WQCC_GeneratorReseed(g_layer.main, fresh, sizeof(fresh), g_layer.additional, g_layer.additionalLength);
  }
  WQCC_Wipe(fresh, sizeof(fresh));
  if (hr < 0) {
    return FailStart(hr);
  }
  g_layer.ops.store(&kOps);
  return S_OK;
}

HRESULT WQCC_RngFinalize() {
  const int32_t before = g_layer.starts.fetch_sub(1);
  if (before > 1) {
    return S_FALSE;
  }
  if (before <= 0) {
    g_layer.starts.store(0);
    return S_OK;
  }
  g_layer.ops.store(nullptr);
  g_layer.poolCounter.store(19);
  WQCC_RngPoolStep();  // renews and persists the state one last time
  ReleaseGenerators();
  g_layer.ready.store(0);
  WQCC_Wipe(g_layer.additional, sizeof(g_layer.additional));
  g_layer.additionalLength = 0;
  return S_OK;
}

const WQCC_RandomOps* WQCC_RngGetOperations() { return g_layer.ops.load(); }

HRESULT WQCC_RngDraw(uint32_t count, uint8_t* out) {
  if (!Running()) {
    return E_NOT_INITIALIZED;
  }
  if (out == nullptr && count != 0) {
    return E_INVALIDARG;
  }
  if (g_layer.ready.load() == 0) {
    const HRESULT hr = SwitchToExternal();
    if (hr < 0) {
      return hr;
    }
  }
  std::lock_guard<std::mutex> lock(g_layer.mainLock);
  if (g_layer.main == nullptr) {
    return E_NOT_INITIALIZED;
  }
  return WQCC_GeneratorGenerate(g_layer.main, nullptr, 0, count, out) == WQCC_OK ? S_OK : E_OUTOFMEMORY;
}

HRESULT WQCC_RngAddEntropy(const uint8_t* data, uint32_t length, uint32_t* enough) {
  if (!Running()) {
    return E_NOT_INITIALIZED;
  }
  if (data == nullptr && length != 0) {
    return E_INVALIDARG;
  }
  if (g_layer.ready.load() == 0) {
    (void)SwitchToExternal();
  }
  std::lock_guard<std::mutex> lock(g_layer.mainLock);
  if (g_layer.main == nullptr) {
    return E_NOT_INITIALIZED;
  }
  const uint64_t total = g_layer.addedTotal.fetch_add(length) + length;
  WQCC_MixTimeSample(g_layer.main, nullptr, 0);
  if (WQCC_GeneratorReseed(g_layer.main, data, length, g_layer.additional, g_layer.additionalLength) != WQCC_OK) {
    return E_OUTOFMEMORY;
  }
  if (enough != nullptr) {
    *enough = total >= 64 ? 1 : 0;
  }
  return S_OK;
}

HRESULT WQCC_RngMixTime(const uint8_t* data, uint32_t length) {
  if (data == nullptr && length != 0) {
    return S_OK;
  }
  std::lock_guard<std::mutex> lock(g_layer.mainLock);
  if (g_layer.main != nullptr) {
    WQCC_MixTimeSample(g_layer.main, data, length);
  }
  return S_OK;
}

HRESULT WQCC_RngPoolStep() {
  uint8_t fresh[16] = {};
  {
    std::lock_guard<std::mutex> lock(g_layer.mainLock);
    if (g_layer.main == nullptr) {
      return S_OK;
    }
    (void)WQCC_GeneratorGenerate(g_layer.main, nullptr, 0, sizeof(fresh), fresh);
  }
  uint8_t renewed[WQCC_RNG_STATE_SIZE];
  uint8_t snapshot[WQCC_RNG_STATE_SIZE];
  bool persist = false;
  uint32_t length = 0;
  uint64_t renewal = 0;
  {
    std::lock_guard<std::mutex> lock(g_layer.seedLock);
    if (g_layer.seed == nullptr) {
      WQCC_Wipe(fresh, sizeof(fresh));
      return S_OK;
    }
    WQCC_GeneratorReseed(g_layer.seed, fresh, sizeof(fresh), nullptr, 0);
    if (g_layer.poolCounter.fetch_add(1) + 1 >= 20) {
      g_layer.poolCounter.store(0);
      length = g_layer.seedLength;
      if (WQCC_GeneratorGenerate(g_layer.seed, nullptr, 0, length, renewed) == WQCC_OK) {
        for (uint32_t i = 0; i < length; ++i) {
          g_layer.state[i] ^= renewed[i];
        }
        memcpy(snapshot, g_layer.state, sizeof(snapshot));
        renewal = ++g_layer.renewals;
        persist = true;
      }
    }
  }
  WQCC_Wipe(fresh, sizeof(fresh));
  if (length != 0) {  // the other nineteen steps in twenty leave both buffers untouched
    WQCC_Wipe(renewed, sizeof(renewed));
  }
  // The callback runs with neither generator lock held, one call at a time;
  // a snapshot that a newer one overtook is not saved.
  if (persist && g_layer.callback != nullptr) {
    std::lock_guard<std::mutex> lock(g_layer.persistLock);
    if (renewal > g_layer.persisted) {
      g_layer.persisted = renewal;
      (void)g_layer.callback(snapshot, length);
    }
  }
  if (persist) {
    WQCC_Wipe(snapshot, sizeof(snapshot));
  }
  return S_OK;
}

HRESULT WQCC_AddEntropyEx(const uint8_t* data, uint32_t length, uint32_t* enough) {
  const WQCC_RandomOps* ops = WQCC_RngGetOperations();
  if (ops == nullptr) {
    return E_WQCC_NO_GENERATOR;
  }
  return ops->addEntropy(data, length, enough);
}

HRESULT WQCC_AddEntropy(const uint8_t* data, uint32_t length) { return WQCC_AddEntropyEx(data, length, nullptr); }

HRESULT WQCC_GenerateRandom(uint8_t* out, uint32_t count) {
  if (out == nullptr && count != 0) {
    return E_INVALIDARG;
  }
  const WQCC_RandomOps* ops = WQCC_RngGetOperations();
  if (ops == nullptr) {
    return E_WQCC_NO_GENERATOR;
  }
  uint8_t countBytes[sizeof(count)];
  memcpy(countBytes, &count, sizeof(count));
  ops->mixTime(countBytes, sizeof(countBytes));
  const HRESULT hr = ops->draw(count, out);
  ops->poolStep();
  return hr;
}
