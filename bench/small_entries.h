// Stores n small numbered entries ("e0", "e1", ...) of 16 bytes each, the
// load the entry benches measure.
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "container/wqvyr.h"
#include "cryptocore/tlvcipher.h"
#include "foundation/wqreg.h"
#include "foundation/wqstring.h"
#include "foundation/wqtlv.h"
#include "policy/policies.h"
#include "policy/policyoverrides.h"

namespace small_entries {

// What a process needs before it opens containers: the record key, the
// product's policies and registry files in folder, and the handle layer.
inline bool SetUp(const std::string& folder) {
  static std::vector<WQPolicyValueRow> rows(WQPOL_ProductValueRows(), WQPOL_ProductValueRows() + kWQPolicyRowCount);
  const std::wstring d(folder.begin(), folder.end());
  uint8_t key[16];
  for (int i = 0; i < 16; ++i) {
    key[i] = static_cast<uint8_t>(0x5A ^ (i * 29));
  }
  return SUCCEEDED(WQTLV_SetRecordCipher(WQCC_GetTlvRecordCipher())) &&
         SUCCEEDED(WQPROT_SetRecordKeyOverride(key, sizeof key)) &&
         SUCCEEDED(WQPOL_Init(L"/nonexistent/p.xml", L"/nonexistent/u.xml", L"vyr_pro", WQPOL_ProductDefinitions(),
                              rows.data(), kWQPolicyRowCount, WQPOL_ProductTechnicalNames())) &&
         SUCCEEDED(WQPOL_BeginOverrides()) &&
         SUCCEEDED(WQREG_SetFilePaths((d + L"/m.registry").c_str(), (d + L"/u.registry").c_str(),
                                      (d + L"/s.registry").c_str())) &&
         SUCCEEDED(WQVYR_Initialize());
}

// Every entry of the root folder found, each handed to visit (false stops
// the walk); how many were found, or -1 when visit stopped it.
inline int64_t FindAll(WQVyrHandle h, const std::function<bool(const WQVyrFindData&)>& visit) {
  WQVyrFind find = nullptr;
  WQVyrFindData data{};
  int64_t seen = 0;
  bool ok = true;
  HRESULT hr = WQVYR_FindFirst(h, L"*", &find, &data);
  while (ok && SUCCEEDED(hr)) {
    ++seen;
    ok = visit(data);
    hr = WQVYR_FindNext(h, find, &data);
  }
  WQVYR_FindClose(h, find);
  return ok ? seen : -1;
}

inline bool Write(WQVyrHandle h, int64_t n) {
  bool ok = true;
  for (int64_t i = 0; ok && i < n; ++i) {
    char data[32];
    snprintf(data, sizeof data, "entry %010lld", static_cast<long long>(i));
    WQBstr b = WQBSTR_AllocBytes(data, 16);
    const std::wstring name = L"e" + std::to_wstring(i);
    ok = SUCCEEDED(WQVYR_WriteEntry(h, b, name.c_str(), 0, nullptr, nullptr));
    WQBSTR_Free(b);
  }
  return ok;
}

}  // namespace small_entries
