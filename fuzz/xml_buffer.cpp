// XML documents parsed from untrusted bytes, walked and written again.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "foundation/wqstring.h"
#include "foundation/wqxml.h"

namespace {

void Walk(iWQXmlNode* node, int depth) {
  wchar_t* text = nullptr;
  if (SUCCEEDED(node->GetName(&text))) {
    free(text);
  }
  if (SUCCEEDED(node->GetText(&text))) {
    free(text);
  }
  if (SUCCEEDED(node->GetAttribute(L"name", &text))) {
    free(text);
  }
  int32_t number = 0;
  node->GetInt(&number);
  WQBstr bytes = nullptr;
  if (SUCCEEDED(node->GetBinary(&bytes))) {
    WQBSTR_Free(bytes);
  }
  if (depth > 8) {
    return;
  }
  iWQXmlNode** children = nullptr;
  uint32_t count = 0;
  if (SUCCEEDED(node->FindChildren(L"regkey", &children, &count))) {
    for (uint32_t i = 0; i < count; ++i) {
      Walk(children[i], depth + 1);
      children[i]->Release();
    }
    free(children);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 1 << 16) {
    return 0;
  }
  iWQXmlDoc* doc = nullptr;
  if (FAILED(WQXML_CreateDocument(&doc))) {
    return 0;
  }
  WQBstr bytes = WQBSTR_AllocBytes(data, static_cast<uint32_t>(size));
  if (bytes != nullptr && SUCCEEDED(doc->LoadMemory(bytes))) {
    iWQXmlNode* root = nullptr;
    if (SUCCEEDED(doc->GetRoot(&root))) {
      Walk(root, 0);
      root->Release();
    }
    iWQXmlNode** nodes = nullptr;
    uint32_t count = 0;
    if (SUCCEEDED(doc->SelectNodes(L"//*[@name]", &nodes, &count))) {
      for (uint32_t i = 0; i < count; ++i) {
        nodes[i]->Release();
      }
      free(nodes);
    }
    WQBstr saved = nullptr;
    if (SUCCEEDED(doc->SaveToMemory(&saved))) {
      WQBSTR_Free(saved);
    }
    doc->RemoveNodes(L"//regsz");
  }
  WQBSTR_Free(bytes);
  doc->Release();
  return 0;
}
