// Shared by the policy writer targets: two stores hold the same values when
// every policy reads the same from both.
#pragma once

#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cwchar>
#include <string>

#include "policy/policies.h"

namespace fuzzpol {

// Saves are flushed to disk; a memory file system keeps that cheap.
inline std::string Folder() { return access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp"; }

inline std::string Values(iWQXmlPolicies* store, uint32_t index) {
  std::string out = store->Exists(index) ? "1" : "0";
  uint32_t b = 0;
  int32_t n = 0;
  out += SUCCEEDED(store->GetBool(index, &b)) ? "b" + std::to_string(b) : "-";
  out += SUCCEEDED(store->GetInt(index, &n)) ? "i" + std::to_string(n) : "-";
  wchar_t* text = nullptr;
  if (SUCCEEDED(store->GetString(index, &text))) {
    out += "s" + std::to_string(text != nullptr ? wcslen(text) : 0) + ":";
    for (const wchar_t* c = text; c != nullptr && *c != L'\0'; ++c) {
      out += std::to_string(static_cast<uint32_t>(*c)) + ",";
    }
    free(text);
  }
  WQPolicyListItem* items = nullptr;
  uint32_t count = 0;
  if (SUCCEEDED(store->GetList(index, &items, &count))) {
    out += "l" + std::to_string(count);
    for (uint32_t i = 0; i < count; ++i) {
      for (const wchar_t* c = items[i].name; c != nullptr && *c != L'\0'; ++c) {
        out += std::to_string(static_cast<uint32_t>(*c)) + ",";
      }
      out += "=";
      for (const wchar_t* c = items[i].value; c != nullptr && *c != L'\0'; ++c) {
        out += std::to_string(static_cast<uint32_t>(*c)) + ",";
      }
      out += ";";
    }
    WQPOL_FreeList(items, count);
  }
  return out;
}

// Aborts (a finding) when the file at path, read by a new store, differs in
// any policy from store.
inline void ExpectSameAsFile(iWQXmlPolicies* store, const std::wstring& path) {
  iWQXmlPolicies* fresh = nullptr;
  if (FAILED(WQPOL_CreateXmlPolicies(&fresh))) {
    return;
  }
  if (FAILED(fresh->SetFileName(path.c_str(), kWQPolStandalone)) || FAILED(fresh->Load())) {
    abort();  // what was saved must load again
  }
  for (uint32_t index = 0; index < WQPOL_GetRowCount(); ++index) {
    if (WQPOL_FindDefinition(index) != nullptr && Values(store, index) != Values(fresh, index)) {
      abort();
    }
  }
  fresh->Release();
}

}  // namespace fuzzpol
