// The seeds of the container-opening fuzz target: made here with the fuzz
// programs' own record key and owner password (the disabled case, run with
// VYR_WRITE_FUZZ_SEEDS naming the folder to write them to), and checked as
// committed: each container seed lists its accesses and, unlocked, its
// catalogue, so the fuzzing reaches past the control file's decipherment.
#include <dirent.h>

#include <cstdlib>

#include "access/wqaccadd.h"
#include "access/wqwrap.h"
#include "container/wqvyr.h"
#include "foundation/wqtlv.h"
#include "handle/handle_util.h"
#include "pwdrounds.h"
#include "yfs_test.h"
#include "../../fuzz/fuzz_record_key.h"

namespace fuzz_seeds_test {

using namespace yfstest;

namespace {

// Key-derivation rounds of the seeds' password access: the fewest the
// stored form takes, so that each fuzz run unlocks at once and the fuzzer
// spends its time on the parsers instead of hashing.
constexpr uint32_t kSeedIterations = 1;

// The password access of an open container, its rounds as the stored form
// holds them (wrap, verifier).
std::pair<uint32_t, uint32_t> Rounds(WQVyrHandle h) {
  WQComPtr<iCtlWrappings> accesses;
  EXPECT_EQ(WQVYR_CloneWrappings(h, accesses.Put()), S_OK);
  for (uint32_t i = 1; accesses && i <= accesses->GetCount(); ++i) {
    WQComPtr<iCtlWrapping> access;
    WQComPtr<iCtlWrappingPwd> pwd;
    WQPwdAccessRecord record{};
    if (SUCCEEDED(accesses->GetItem(i, access.Put())) &&
        SUCCEEDED(access->QueryInterface(IID_iCtlWrappingPwd, pwd.PutVoid())) && SUCCEEDED(pwd->GetRecord(&record))) {
      const std::pair<uint32_t, uint32_t> rounds{record.wrapIterations, record.verifierIterations};
      WQACC_FreePwdAccessRecord(&record);
      return rounds;
    }
  }
  ADD_FAILURE() << "no password access";
  return {0, 0};
}

TEST(FuzzSeedsSandbox, RunsInTheSandbox) {
  if (InSandbox()) {
    GTEST_SKIP() << "the sandboxed copy runs the cases";
  }
  RunSuitesInSandbox("FuzzSeeds.*");
}

class FuzzSeeds : public ContainerTest {
 protected:
  void SetUp() override {
    ContainerTest::SetUp();
    ASSERT_EQ(WQPROT_SetRecordKeyOverride(kFuzzRecordKey, sizeof kFuzzRecordKey), S_OK);
  }
  void TearDown() override {
    WQPROT_SetRecordKeyOverride(nullptr, 0);
    ContainerTest::TearDown();
  }
  void UseKind(int32_t kind) {
    WQPOL_RemoveOverride(kPolicyVyrFormatVersion);
    ASSERT_EQ(WQPOL_SetOverrideInt(kPolicyVyrFormatVersion, kind), S_OK);
  }
  static std::string Corpus() { return vyrtest::SourceDir() + "/fuzz/corpus/container_open"; }
};

TEST_F(FuzzSeeds, DISABLED_Write) {
  const char* folder = getenv("VYR_WRITE_FUZZ_SEEDS");
  if (folder == nullptr) {
    GTEST_SKIP() << "VYR_WRITE_FUZZ_SEEDS names no folder";
  }
  for (int32_t kind : {1, 2}) {
    UseKind(kind);
    const std::wstring path = W(std::string(folder) + (kind == 1 ? "/plain_kind.vyr" : "/sealed.vyr"));
    WQVyrHandle h = nullptr;
    ASSERT_EQ(WQVYR_Create(path.c_str(), WQVYR_CREATE_REPLACE, nullptr, &h), S_OK);
    uint8_t id[16];
    ASSERT_EQ(WQVYR_AddPasswordAccess(h, kFuzzOwner, kFuzzOwnerPassword, id), S_OK);
    ASSERT_NO_FATAL_FAILURE(SetPasswordRounds(h, id, kFuzzOwner, kFuzzOwnerPassword, kSeedIterations));
    EXPECT_EQ(Rounds(h), std::make_pair(kSeedIterations, kSeedIterations));
    ASSERT_EQ(WQVYR_CreateFolder(h, L"docs"), S_OK);
    for (const auto& [name, size] : {std::pair<const wchar_t*, size_t>{L"docs/a.txt", 40},
                                     {L"b.bin", 5000},
                                     {L"empty", 0}}) {
      std::string data(size, '\0');
      for (size_t i = 0; i < size; ++i) {
        data[i] = static_cast<char>(i * 7 + size);
      }
      Bstr b;
      b.p = WQBSTR_AllocBytes(data.data(), static_cast<uint32_t>(size));
      ASSERT_EQ(WQVYR_WriteEntry(h, b.p, name, 0, nullptr, nullptr), S_OK);
    }
    if (kind == 1) {
      // As a writer that died here leaves it: the entries are in the
      // catalogue's changes, not yet in the catalogue.
      const std::string file(path.begin(), path.end());
      vyrtest::WriteFile(std::string(folder) + "/plain_changes.vyr", vyrtest::ReadFile(file));
    }
    ASSERT_EQ(WQVYR_Close(h, nullptr, nullptr), S_OK);
  }
}

TEST_F(FuzzSeeds, CommittedContainersOpenWithTheFuzzKeyAndList) {
  DIR* dir = opendir(Corpus().c_str());
  ASSERT_NE(dir, nullptr);
  int containers = 0;
  for (dirent* e = readdir(dir); e != nullptr; e = readdir(dir)) {
    const std::string name = e->d_name;
    if (name.size() < 4 || name.substr(name.size() - 4) != ".vyr") {
      continue;
    }
    SCOPED_TRACE(name);
    ++containers;
    const std::wstring path = W(Corpus() + "/" + name);
    WQVyrHandle h = nullptr;
    ASSERT_EQ(WQVYR_Open(path.c_str(), WQVYR_OPEN_PASSWORD | WQVYR_OPEN_READONLY, kFuzzOwner, kFuzzOwnerPassword,
                         nullptr, nullptr, &h),
              S_OK);
    uint8_t* ids = nullptr;
    uint32_t count = 0;
    EXPECT_EQ(WQVYR_ListAccesses(h, &ids, &count), S_OK);
    EXPECT_EQ(count, 1u);
    free(ids);
    EXPECT_EQ(Rounds(h), std::make_pair(kSeedIterations, kSeedIterations)) << "a fuzz run would spend itself hashing";
    EXPECT_TRUE(vyrhandle::Container(h)->IsUnlocked());
    uint32_t entries = 0;
    EXPECT_EQ(WQVYR_GetEntryCount(h, &entries), S_OK);
    EXPECT_EQ(entries, 4u);
    Bstr data;
    EXPECT_EQ(WQVYR_ReadEntry(h, L"b.bin", &data.p, nullptr, nullptr, nullptr), S_OK);
    EXPECT_EQ(data.bytes().size(), 5000u);
    EXPECT_EQ(WQVYR_Close(h, nullptr, nullptr), S_OK);
  }
  closedir(dir);
  EXPECT_EQ(containers, 3);
}

}  // namespace

}  // namespace fuzz_seeds_test
