// Policy-file loading: any bytes as a machine policy file, read through a
// store and through the effective-value readers.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "policy/policies.h"

namespace {

std::string FilePath() {
  static std::string path = "/tmp/fuzz_policy_file_" + std::to_string(getpid()) + ".xml";
  return path;
}

std::wstring WidePath() {
  std::string p = FilePath();
  return std::wstring(p.begin(), p.end());
}

void InitOnce() {
  static bool done = [] {
    WQPOL_Init(WidePath().c_str(), nullptr, L"vyr_pro", WQPOL_ProductDefinitions(), WQPOL_ProductValueRows(),
               kWQPolicyRowCount, WQPOL_ProductTechnicalNames());
    atexit([] { unlink(FilePath().c_str()); });
    return true;
  }();
  (void)done;
}

// One policy of each type and row kind: plain, technical, alias, fixed.
constexpr uint32_t kIndices[] = {3, 9, 10, 24, 31, 32, 33, 47, 99, 112, 200, 255};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  InitOnce();
  FILE* file = fopen(FilePath().c_str(), "wb");
  if (file == nullptr) {
    return 0;
  }
  fwrite(data, 1, size, file);
  fclose(file);

  iWQXmlPolicies* store = nullptr;
  if (SUCCEEDED(WQPOL_CreateXmlPolicies(&store))) {
    if (SUCCEEDED(store->SetFileName(WidePath().c_str(), 0)) && SUCCEEDED(store->Load())) {
      for (uint32_t index : kIndices) {
        store->Exists(index);
        uint32_t b = 0;
        int32_t n = 0;
        wchar_t* text = nullptr;
        store->GetBool(index, &b);
        store->GetInt(index, &n);
        if (SUCCEEDED(store->GetString(index, &text))) {
          free(text);
        }
        WQPolicyListItem* items = nullptr;
        uint32_t count = 0;
        if (SUCCEEDED(store->GetList(index, &items, &count))) {
          WQPOL_FreeList(items, count);
        }
        text = nullptr;
        if (SUCCEEDED(store->GetListItem(index, L"Technicals", &text))) {
          free(text);
        }
      }
    }
    store->Release();
  }

  // The layer's own store, reloaded because the file changed.
  WQPOL_CheckMachineFile();
  WQPOL_GetBool(32);
  WQPOL_GetInt(33);
  free(WQPOL_GetString(200, 1));
  free(WQPOL_GetTechnicalSetting(0));
  WQPolicyListItem* items = nullptr;
  uint32_t count = 0;
  if (SUCCEEDED(WQPOL_GetList(31, &items, &count))) {
    WQPOL_FreeList(items, count);
  }
  return 0;
}
