// Certificate indexes read from untrusted bytes, as a store's index blob:
// every query over every store, the objects they hand out, and the index
// written and read again.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "foundation/wqstring.h"
#include "pki/asnobject.h"
#include "pki/certstorexml.h"
#include "pki/safestorage.h"

namespace {

void Use(iAsnObject** objects, uint32_t count) {
  for (uint32_t i = 0; i < count; i++) {
    WQCertIndexInfo* info = nullptr;
    if (SUCCEEDED(objects[i]->GetIndexInfo(&info))) {
      WQPKI_FreeIndexInfo(info);
    }
    wchar_t* name = nullptr;
    if (SUCCEEDED(objects[i]->GetFileName(&name))) {
      free(name);
    }
    int32_t size = 0;
    objects[i]->GetSize(&size);
  }
}

void UseAndFree(iAsnObject** objects, uint32_t count) {
  Use(objects, count);
  WQPKI_FreeObjects(objects, count);
}

void Query(iCertStoreXML* index) {
  WQBstr* stores = nullptr;
  uint32_t storeCount = 0;
  if (FAILED(index->ListStores(&stores, &storeCount))) {
    return;
  }
  for (uint32_t s = 0; s < storeCount; s++) {
    iAsnObject** objects = nullptr;
    uint32_t count = 0;
    if (SUCCEEDED(index->GetCertificates(stores[s], &objects, &count))) {
      for (uint32_t i = 0; i < count; i++) {
        wchar_t* name = nullptr;
        WQBstr* holders = nullptr;
        uint32_t holderCount = 0;
        if (SUCCEEDED(objects[i]->GetFileName(&name)) && SUCCEEDED(index->StoresOfFile(name, &holders, &holderCount))) {
          WQPKI_FreeItemNames(holders, holderCount);
        }
        free(name);
      }
      UseAndFree(objects, count);
    }
    if (SUCCEEDED(index->GetCACertificates(stores[s], &objects, &count))) {
      UseAndFree(objects, count);
    }
    if (SUCCEEDED(index->Search(stores[s], L"a\"'", 0, &objects, &count))) {
      UseAndFree(objects, count);
    }
    if (SUCCEEDED(index->FindIssuerCertificates(stores[s], L"AAAAAAAAAAAAAAAAAAAAAA==", nullptr, &objects, &count))) {
      UseAndFree(objects, count);
    }
    iAsnObject* one = nullptr;
    if (SUCCEEDED(index->FindByFileName(stores[s], L".cer", &one)) && one != nullptr) {
      Use(&one, 1);
      one->Release();
    }
  }
  if (storeCount != 0) {
    index->DeleteStore(stores[0]);
  }
  WQPKI_FreeItemNames(stores, storeCount);
  index->AddStore(L"added", 1);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > (1u << 20)) {
    return 0;
  }
  WQBstr blob = WQBSTR_AllocBytes(data, static_cast<uint32_t>(size));
  iCertStoreXML* index = nullptr;
  if (blob == nullptr || FAILED(WQPKI_CreateCertStoreXML(&index))) {
    WQBSTR_Free(blob);
    return 0;
  }
  if (SUCCEEDED(index->Create(L"fuzz", blob))) {
    Query(index);
    WQBstr saved = nullptr;
    if (SUCCEEDED(index->SaveToMemory(&saved))) {
      iCertStoreXML* again = nullptr;
      if (SUCCEEDED(WQPKI_CreateCertStoreXML(&again))) {
        // What the index writes must load again.
        if (FAILED(again->Create(L"fuzz", saved))) {
          abort();
        }
        again->Release();
      }
      WQBSTR_Free(saved);
    }
  }
  index->Release();
  WQBSTR_Free(blob);
  return 0;
}
