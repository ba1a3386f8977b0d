// LDAP server definitions read from arbitrary property text (one character
// per byte), then everything made from them: the stored text, URLs,
// attribute lists and filters with the first item's value as typed name.
#include <cstdint>
#include <string>

#include "directory/wqldap.h"
#include "foundation/wqstring.h"

namespace {

void Free(WQBstr* text) {
  WQBSTR_Free(*text);
  *text = nullptr;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::wstring text;
  for (size_t i = 0; i < size; ++i) {
    text.push_back(data[i] == 0 ? L'\x80' : static_cast<wchar_t>(data[i]));
  }
  WQComPtr<iWQLDAPServer> server;
  if (WQLDAP_CreateServer(server.Put()) != S_OK || FAILED(server->LoadFromText(text.c_str(), 0))) {
    return 0;
  }
  WQBstr out = nullptr;
  // Without the protection-key setting a password is not written: that
  // failure is fine, a crash is not.
  server->ToText(7, &out);
  Free(&out);
  server->GetUrl(&out);
  Free(&out);
  WQBstr name = nullptr;
  server->GetName(&name);
  const wchar_t* names[] = {name != nullptr ? name : L"", L"*)(x=*"};
  for (uint32_t kind = 1; kind <= 8; ++kind) {
    WQBstr* list = nullptr;
    uint32_t count = 0;
    if (SUCCEEDED(server->GetAttributeList(kind, &list, &count))) {
      WQLDAP_FreeBstrArray(list, count);
    }
    server->BuildFilter(kind, names, 2, 0, &out);
    Free(&out);
    server->BuildSearchUrl(kind, &out);
    Free(&out);
  }
  server->BuildMailFilter(7, names[0], names[1], &out);
  Free(&out);
  WQBSTR_Free(name);
  return 0;
}
