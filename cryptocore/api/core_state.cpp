// The counted start and stop of the core, its kept flags, the pointer to
// the random-operations table, the API allocator and the conventions the
// entries share.
#include <atomic>
#include <cstring>
#include <ctime>

#include "api/api_internal.h"
#include "cryptocore/selftest.h"

namespace {

std::atomic<int32_t> g_starts{0};
std::atomic<uint32_t> g_flags{0};
std::atomic<const WQCC_RandomOps*> g_rngTable{nullptr};

void* ApiAlloc(size_t length) { return WQCC_DefaultAlloc(length); }
void ApiFree(void* block) { WQCC_DefaultFree(block); }

std::atomic<const WQCC_Allocator*> g_allocator{&WQCC_ApiAllocator};

constexpr uint32_t kKeptFlagMask = 0xD;

}  // namespace

const WQCC_Allocator WQCC_ApiAllocator = {ApiAlloc, ApiFree};

// ---------------------------------------------------------------------------
// Lists

void WQCC_ListInit(WQCC_ListNode* head) {
  head->next = head;
  head->prev = head;
}

bool WQCC_ListLinked(const WQCC_ListNode* node) { return node->next != node; }

void WQCC_ListPush(WQCC_ListNode* head, WQCC_ListNode* node) {
  node->prev = head->prev;
  node->next = head;
  head->prev->next = node;
  head->prev = node;
}

void WQCC_ListUnlink(WQCC_ListNode* node) {
  node->prev->next = node->next;
  node->next->prev = node->prev;
  node->next = node;
  node->prev = node;
}

WQCC_ListNode* WQCC_ListPop(WQCC_ListNode* head) {
  WQCC_ListNode* first = head->next;
  if (first == head) {
    return nullptr;
  }
  WQCC_ListUnlink(first);
  return first;
}

// ---------------------------------------------------------------------------
// Start and stop

HRESULT WQCC_Initialize(uint32_t flags) {
  if (g_starts.fetch_add(1) != 0) {
    return S_FALSE;
  }
  g_flags.store(flags);
  WQCC_SessionsReset();
  if ((flags & WQCC_INIT_REQUIRE_AES_INSTRUCTIONS) != 0) {
    WQCC_SetAesSoftwareRestriction();
  }
  if ((flags & WQCC_INIT_AES_INSTRUCTIONS) != 0 && WQCC_HasAesInstructions() != 0) {
    WQCC_EnableAesInstructions(1, nullptr);
  }
  WQCC_KeyStoreStart();
  HRESULT hr = S_OK;
  if ((flags & WQCC_INIT_SELFTESTS) != 0) {
    hr = WQCC_RunSelfTests();
  }
  if (hr < 0) {
    g_starts.fetch_sub(1);
    WQCC_KeyStoreStop();
    return hr;
  }
  return S_OK;
}

HRESULT WQCC_Finalize() {
  const int32_t before = g_starts.fetch_sub(1);
  if (before == 1) {
    WQCC_KeyStoreStop();
    return S_OK;
  }
  if (before <= 0) {
    g_starts.store(0);
    return E_NOT_INITIALIZED;
  }
  return S_FALSE;
}

void WQCC_AddFlags(uint32_t flags) {
  if (g_starts.load() <= 0) {
    return;
  }
  g_flags.fetch_or(flags & kKeptFlagMask);
  if ((flags & WQCC_INIT_AES_INSTRUCTIONS) != 0) {
    WQCC_EnableAesInstructions(1, nullptr);
  }
  if ((flags & WQCC_INIT_REQUIRE_AES_INSTRUCTIONS) != 0) {
    WQCC_SetAesSoftwareRestriction();
  }
}

void WQCC_RecheckAesInstructions() {
  if ((g_flags.load() & WQCC_INIT_REQUIRE_AES_INSTRUCTIONS) == 0) {
    WQCC_EnableAesInstructions(0, nullptr);
  }
}

void WQCC_SetRngTable(const WQCC_RandomOps* table) { g_rngTable.store(table); }

const WQCC_RandomOps* WQCC_GetRngTable() {
  const WQCC_RandomOps* table = g_rngTable.load();
  return table != nullptr ? table : WQCC_RngGetOperations();
}

// ---------------------------------------------------------------------------
// Conventions of the entries

namespace wqapi {

const WQCC_Allocator* Allocator() { return g_allocator.load(); }

void SetAllocatorForTesting(const WQCC_Allocator* allocator) {
  g_allocator.store(allocator != nullptr ? allocator : &WQCC_ApiAllocator);
}

uint8_t* AllocBytes(uint32_t length) { return static_cast<uint8_t*>(WQCC_Alloc(Allocator(), length)); }

void FreeSecret(uint8_t* bytes, uint32_t length) {
  if (bytes != nullptr) {
    WQCC_WipeAndVerify(bytes, length);
    WQCC_Free(Allocator(), bytes);
  }
}

void MixKey(const WQCC_KeyObject* key) {
  const WQCC_RandomOps* table = WQCC_GetRngTable();
  if (table == nullptr || key == nullptr) {
    return;
  }
  WQCC_KeyHeader header;
  WQCC_KeySnapshot(key, &header);
  table->mixTime(reinterpret_cast<const uint8_t*>(&header), sizeof(header));
  WQCC_Wipe(&header, sizeof(header));
}

void MixBytes(const uint8_t* data, uint32_t length) {
  const WQCC_RandomOps* table = WQCC_GetRngTable();
  if (table != nullptr) {
    table->mixTime(data, length);
  }
}

void PoolStep() {
  const WQCC_RandomOps* table = WQCC_GetRngTable();
  if (table != nullptr) {
    table->poolStep();
  }
}

HRESULT Draw(uint8_t* out, uint32_t count) {
  const WQCC_RandomOps* table = WQCC_GetRngTable();
  if (table == nullptr) {
    return E_WQCC_NO_GENERATOR;
  }
  return table->draw(count, out);
}

}  // namespace wqapi
