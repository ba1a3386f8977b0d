// Deep copies of the places a caller hands to the resolver: texts copied,
// lists copied element by element (also inside lists), container storages
// holding a reference for as long as the copy lives, other values kept.
#include <gtest/gtest.h>

#include <string>

#include "access/wqacccache.h"
#include "access/wqaccresolve.h"
#include "foundation/wqresult.h"

namespace sources_copy_test {

namespace {

int g_references = 0;
void AddRef(void*) { ++g_references; }
void Release(void*) { --g_references; }

void* Callback(void*) { return nullptr; }

TEST(SourceCopies, DeepWhereTheyOwnAndSharedWhereTheyNeedNot) {
  WQACCStorageServices services = {};
  services.addRef = &AddRef;
  services.release = &Release;
  WQACC_SetStorageServices(&services);
  g_references = 0;
  int storage = 0;
  std::wstring folder = L"/srv/af", unsupported = L"x";
  const WQAccessFileSource inner[] = {{eWQAFSource_ContainerStorage, &storage, 0, nullptr, nullptr},
                                      {eWQAFSource_None, nullptr, 0, nullptr, nullptr}};
  int user = 0;
  const WQAccessFileSource items[] = {
      {eWQAFSource_Folder, folder.c_str(), eWQResolve_NoCacheUpdate, nullptr, nullptr},
      {eWQAFSource_Unsupported, unsupported.c_str(), 0, nullptr, nullptr},
      {eWQAFSource_ContainerStorage, &storage, 0, nullptr, nullptr},
      {eWQAFSource_StorageCallback, reinterpret_cast<const void*>(&Callback), 0, &user, nullptr},
      {eWQAFSource_List, inner, 0, nullptr, nullptr},
      {eWQAFSource_None, nullptr, 0, nullptr, nullptr}};
  const WQAccessFileSource top = {eWQAFSource_List, items, 0, nullptr, nullptr};
  WQAccessFileSource copy = {};
  ASSERT_EQ(WQACC_CopySource(&top, &copy), S_OK);
  EXPECT_EQ(g_references, 2);  // both storages, one of them inside the inner list
  folder = L"changed";
  unsupported = L"y";
  const auto* copied = static_cast<const WQAccessFileSource*>(copy.value);
  ASSERT_NE(copied, items);
  EXPECT_EQ(std::wstring(static_cast<const wchar_t*>(copied[0].value)), L"/srv/af");
  EXPECT_EQ(copied[0].flags, static_cast<uint32_t>(eWQResolve_NoCacheUpdate));
  EXPECT_EQ(std::wstring(static_cast<const wchar_t*>(copied[1].value)), L"x");
  EXPECT_EQ(copied[2].value, &storage);
  EXPECT_EQ(copied[3].value, reinterpret_cast<const void*>(&Callback));
  EXPECT_EQ(copied[3].user, &user);
  EXPECT_NE(copied[4].value, inner);
  EXPECT_EQ(static_cast<const WQAccessFileSource*>(copied[4].value)[0].value, &storage);
  EXPECT_EQ(copied[5].kind, static_cast<uint32_t>(eWQAFSource_None));
  WQACC_FreeSource(&copy);
  EXPECT_EQ(g_references, 0);
  EXPECT_EQ(copy.value, nullptr);
  WQACC_FreeSource(&copy);  // an emptied copy frees nothing twice

  // A single source and an empty one.
  const WQAccessFileSource single = {eWQAFSource_Folder, L"/one", 0, nullptr, nullptr};
  ASSERT_EQ(WQACC_CopySource(&single, &copy), S_OK);
  EXPECT_NE(copy.value, single.value);
  WQACC_FreeSource(&copy);
  const WQAccessFileSource empty = {eWQAFSource_Folder, nullptr, 0, nullptr, nullptr};
  ASSERT_EQ(WQACC_CopySource(&empty, &copy), S_OK);
  EXPECT_EQ(copy.value, nullptr);
  EXPECT_EQ(WQACC_CopySource(nullptr, &copy), E_INVALIDARG);
  WQACC_SetStorageServices(nullptr);
}

}  // namespace

}  // namespace sources_copy_test
