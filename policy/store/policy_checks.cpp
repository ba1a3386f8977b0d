// The bounds of policy values beyond their type, shared by every writer
// that takes a value from outside (a change and an import).
#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cwchar>
#include <iterator>

#include "foundation/wqdiag.h"
#include "foundation/wqfailpath.h"
#include "foundation/wqmsgtext.h"
#include "foundation/wqresult.h"
#include "foundation/wqxml.h"
#include "policy/policies.h"
#include "policy_internal.h"

namespace {

// The password rules rate a password's quality from 0 to 100, so a higher
// minimal quality would refuse every password. The mandatory-members lists
// are read by the access library, which refuses the whole list for one bad
// item, so that no container gets a mandatory access.
constexpr int32_t kAnyLowest = 0;
constexpr int32_t kAnyHighest = 2147483646;
constexpr WQPolicyValueCheck kChecks[] = {
    {98, 0, 100, 0},                                  // P730 minimal password quality
    {28, 0, 0, kWQPolicyMandatoryItems},              // P131 mandatory members
    {121, 0, 0, kWQPolicyMandatoryItems},             // P139 mandatory members
};

constexpr uint32_t kSlots = 2;
// "FILE is not a policy file: its root element is <ROOT>, not <export> or <root>".
constexpr uint32_t kResNotPolicyFileText = 0x603F8;
// "FILE (SIZE bytes; a policy or response file has at most BOUND bytes)".
constexpr uint32_t kResFileTooLargeText = 0x60408;
std::atomic<WQPolicyItemCheckFn> g_itemChecks[kSlots] = {};

const WQPolicyValueCheck* Find(uint32_t index) {
  for (const WQPolicyValueCheck& row : kChecks) {
    if (row.index == index) {
      return &row;
    }
  }
  return nullptr;
}

}  // namespace

const WQPolicyValueCheck* WQPOL_GetValueChecks(uint32_t* count) {
  if (count != nullptr) {
    *count = static_cast<uint32_t>(std::size(kChecks));
  }
  return kChecks;
}

void WQPOL_GetIntRange(uint32_t index, int32_t* lowest, int32_t* highest) {
  const WQPolicyValueCheck* row = Find(index);
  const bool bounded = row != nullptr && row->itemCheck == 0;
  *lowest = bounded ? row->lowest : kAnyLowest;
  *highest = bounded ? row->highest : kAnyHighest;
}

bool WQPOL_ParseBoolText(const wchar_t* text, uint32_t* value) {
  // What a change writes, and the only texts the reader tells apart: it
  // reads "True" in any case as true and every other text as false, so
  // that "1" or "yes" would store false.
  auto is = [](const wchar_t* a, const wchar_t* b) {
    for (; *a != L'\0' && *b != L'\0'; ++a, ++b) {
      const wchar_t folded = *a >= L'A' && *a <= L'Z' ? static_cast<wchar_t>(*a + 32) : *a;
      if (folded != *b) {
        return false;
      }
    }
    return *a == *b;
  };
  if (text == nullptr || value == nullptr) {
    return false;
  }
  if (is(text, L"true") || is(text, L"false")) {
    *value = is(text, L"true") ? 1 : 0;
    return true;
  }
  return false;
}

void WQPOL_SetItemCheck(uint32_t slot, WQPolicyItemCheckFn check) {
  if (slot > 0 && slot < kSlots) {
    g_itemChecks[slot].store(check);
  }
}

uint32_t WQPOL_ItemCheckOf(uint32_t index) {
  const WQPolicyValueCheck* row = Find(index);
  return row != nullptr ? row->itemCheck : 0;
}

HRESULT WQPOL_CheckListItem(uint32_t index, const wchar_t* name, const wchar_t* value) {
  const uint32_t slot = WQPOL_ItemCheckOf(index);
  const WQPolicyItemCheckFn check = slot > 0 && slot < kSlots ? g_itemChecks[slot].load() : nullptr;
  return check != nullptr ? check(name != nullptr ? name : L"", value != nullptr ? value : L"") : S_OK;
}

HRESULT PolCheckPolicyDocument(iWQXmlDoc* doc, const wchar_t* path) {
  if (doc == nullptr) {
    return E_NOT_INITIALIZED;
  }
  WQComPtr<iWQXmlNode> root;
  wchar_t* name = nullptr;
  if (SUCCEEDED(doc->GetRoot(root.Put())) && root.Get() != nullptr) {
    (void)root->GetName(&name);
  }
  const bool known = name != nullptr && (wcscmp(name, L"export") == 0 || wcscmp(name, L"root") == 0);
  HRESULT hr = S_OK;
  if (!known && doc->SelectNode(L"//policies", nullptr) != S_OK) {
    hr = E_INVALID_DATA;
    wchar_t* subject = WQRES_FormatString(kResNotPolicyFileText, path != nullptr ? path : L"",
                                          name != nullptr ? name : L"");
    if (subject != nullptr) {
      WQERR_SetFailureSubject(hr, subject);
      WQRES_FreeString(subject);
    }
  }
  free(name);
  return hr;
}

HRESULT WQPOL_CheckInputFileSize(int fd, const wchar_t* path) {
  struct stat st;
  if (fstat(fd, &st) != 0) {
    return WQHR_FromErrno(errno);
  }
  if (!S_ISREG(st.st_mode) || static_cast<uint64_t>(st.st_size) <= kWQInputFileMaxBytes) {
    return S_OK;
  }
  const HRESULT hr = WQHR_FromErrno(EFBIG);
  wchar_t* subject = WQRES_FormatString(kResFileTooLargeText, path != nullptr ? path : L"",
                                        static_cast<unsigned long long>(st.st_size),
                                        static_cast<unsigned long long>(kWQInputFileMaxBytes));
  if (subject != nullptr) {
    WQERR_SetFailureSubject(hr, subject);
    WQRES_FreeString(subject);
  }
  return hr;
}
