// The per-user certificate-store folder made at start-up, the store names,
// the policy certificate lists and the preparation of the store "safe".
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <set>
#include <string>

#include "foundation/wqfailpath.h"
#include "foundation/wqfilelock.h"
#include "foundation/wqresult.h"
#include "foundation/wqguid.h"
#include "foundation/wqstring.h"
#include "pki/asnobject.h"
#include "pki/certstorexml.h"
#include "pki/csresources.h"
#include "pki/safestorage.h"
#include "pki/wqcertstores.h"
#include "policy/policies.h"
#include "policy/policyoverrides.h"
#include "other_user_lock.h"
#include "support/pkicorpus.h"
#include "testenv.h"
#include "foundation_test_seams.h"

namespace certstores_test {

namespace {

using pkitest::Bytes;

// Checks the start-up of the certificate-store folder, the store name table, the policy
// certificate lists and the "safe" store built from them. Each fixture points HOME at a fresh
// temporary folder before anything is initialised and frees the stores path afterwards. In the
// policy tests Add puts items into policies 49 and 50, Loaded reads a list directly, and
// StoreContent reads back the stores that were filled from it: 49 ends up in trusted_pol and 50 in
// untrusted_pol. Certificates are compared as hex strings.
std::wstring Wide(const std::string& s) { return std::wstring(s.begin(), s.end()); }

// Uses lstat, so a symbolic link reports itself and not its target. A result of 0 means the path
// could not be examined, which the tests below read as "was not made".
mode_t ModeOf(const std::string& path) {
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) {
    return 0;
  }
  return st.st_mode;
}

// The temporary folder outlives TearDown, so the path is freed while the folder still exists. The
// stores path is process-wide state and would otherwise carry over into the next test.
class CertStores : public ::testing::Test {
 protected:
  void SetUp() override { setenv("HOME", home_.path().c_str(), 1); }
  void TearDown() override { WQPKI_FreeCertStoresPath(); }
  vyrtest::TempDir home_;
};

TEST_F(CertStores, CreatesPrivateFoldersAndTheCacheStoreOnce) {
  // With an empty umask nothing is stripped from the creation modes, so 0700 and 0600 below must
  // be what the start itself asked for.
  mode_t old = umask(0);
  ASSERT_EQ(WQPKI_InitCertStores(L"$HOME/.korvo", L"vyr_pro"), S_OK);
  umask(old);
  std::string stores = home_ / ".korvo/certstores";
  EXPECT_EQ(pkitest::Narrow(WQPKI_GetCertStoresPath()), stores);
  for (const std::string& folder : {home_ / ".korvo", stores, stores + "/cache", stores + "/cache/untrusted_pol"}) {
    EXPECT_TRUE(S_ISDIR(ModeOf(folder))) << folder;
    EXPECT_EQ(ModeOf(folder) & 0777, 0700u) << folder;
  }
  std::string index = stores + "/cache/cache.xml";
  EXPECT_EQ(ModeOf(index) & 0777, 0600u);
  std::string first = vyrtest::ReadFile(index);
  EXPECT_NE(first.find("<store name=\"untrusted_pol\"/>"), std::string::npos) << first;

  // A second start finds everything and only rewrites the same index; a
  // base ending in '/' names the same folder.
  vyrtest::WriteFile(stores + "/keep", "x");
  ASSERT_EQ(WQPKI_InitCertStores(L"${HOME}/.korvo/", nullptr), S_OK);
  EXPECT_EQ(pkitest::Narrow(WQPKI_GetCertStoresPath()), stores);
  // The extra file survives, so a second start does not empty or recreate the folder.
  EXPECT_EQ(vyrtest::ReadFile(stores + "/keep"), "x");
  EXPECT_EQ(vyrtest::ReadFile(index), first);
  // An existing base folder keeps its mode.
  chmod((home_ / ".korvo").c_str(), 0755);
  ASSERT_EQ(WQPKI_InitCertStores(L"$HOME/.korvo", nullptr), S_OK);
  EXPECT_EQ(ModeOf(home_ / ".korvo") & 0777, 0755u);
}

TEST_F(CertStores, ModesHoldUnderAnyUmaskAndMissingParentsAreMade) {
  // This mask strips every permission bit from newly made files and folders: one created with 0700
  // would end up with mode 0. The expected modes therefore hold only if the start does not leave
  // them to the umask.
  mode_t old = umask(0777);
  HRESULT hr = WQPKI_InitCertStores(L"$HOME/a/b/.korvo", nullptr);
  // The result is kept in hr so that the umask is restored before an assertion can leave the test.
  umask(old);
  ASSERT_EQ(hr, S_OK);
  for (const char* folder : {"a", "a/b", "a/b/.korvo", "a/b/.korvo/certstores", "a/b/.korvo/certstores/cache"}) {
    EXPECT_EQ(ModeOf(home_ / folder) & 0777, 0700u) << folder;
  }
  EXPECT_EQ(ModeOf(home_ / "a/b/.korvo/certstores/cache/cache.xml") & 0777, 0600u);
}

TEST_F(CertStores, PlantedLinksAreNotFollowed) {
  vyrtest::TempDir elsewhere;
  ASSERT_EQ(symlink(elsewhere.path().c_str(), (home_ / ".korvo").c_str()), 0);
  EXPECT_TRUE(FAILED(WQPKI_InitCertStores(L"$HOME/.korvo", nullptr)));
  // Mode 0 here means nothing was created behind the link.
  EXPECT_EQ(ModeOf(elsewhere / "certstores"), 0u);

  // unlink removes the link and leaves its target alone. The second round uses a real base folder
  // and plants the link one level deeper, at certstores.
  unlink((home_ / ".korvo").c_str());
  ASSERT_EQ(mkdir((home_ / ".korvo").c_str(), 0700), 0);
  ASSERT_EQ(symlink(elsewhere.path().c_str(), (home_ / ".korvo/certstores").c_str()), 0);
  EXPECT_TRUE(FAILED(WQPKI_InitCertStores(L"$HOME/.korvo", nullptr)));
  // The link must still be a link: the start fails and does not replace it with a folder of its
  // own.
  EXPECT_TRUE(S_ISLNK(ModeOf(home_ / ".korvo/certstores")));
  EXPECT_EQ(ModeOf(elsewhere / "cache"), 0u);
}

TEST_F(CertStores, AFolderThatCannotBeMadeIsReported) {
  ASSERT_EQ(mkdir((home_ / ".korvo").c_str(), 0700), 0);
  // A regular file sits where the store folder should go; below, one sits where a parent folder
  // should go. Both must be reported as failures.
  vyrtest::WriteFile(home_ / ".korvo/certstores", "file");
  EXPECT_TRUE(FAILED(WQPKI_InitCertStores(L"$HOME/.korvo", nullptr)));
  vyrtest::WriteFile(home_ / "plain", "file");
  EXPECT_TRUE(FAILED(WQPKI_InitCertStores(L"$HOME/plain/.korvo", nullptr)));
  EXPECT_EQ(WQPKI_InitCertStores(nullptr, nullptr), E_INVALIDARG);
}

TEST(CertStoreNames, TableOfStoresAndDisplayIds) {
  // Names match by exact case, so "Trusted" is unknown. "safe" and "cache" are real store names,
  // yet they have no display id and do not count as known.
  const struct {
    const wchar_t* name;
    HRESULT hr;
    uint32_t id;
  } kCases[] = {
      {L"trusted", S_OK, 0x80010},        {L"untrusted", S_OK, 0x8000F},  {L"trusted_pol", S_OK, 0x80011},
      {L"untrusted_pol", S_OK, 0x80012},  {L"safe", E_NOTFOUND, 0},      {L"Trusted", E_NOTFOUND, 0},
      {L"cache", E_NOTFOUND, 0},
  };
  for (const auto& c : kCases) {
    uint32_t id = 0;
    EXPECT_EQ(WQPKI_GetStoreDisplayId(c.name, &id), c.hr);
    EXPECT_EQ(id, c.id);
    // The question itself succeeds for unknown names too; only the answer differs. Starting from
    // -1 shows that an answer was written.
    int32_t known = -1;
    EXPECT_EQ(WQPKI_IsKnownStoreName(c.name, &known), S_OK);
    EXPECT_EQ(known, c.hr == S_OK ? 1 : 0);
  }
  EXPECT_STREQ(WQPKI_GetSafeStoreName(), L"safe");
  EXPECT_STREQ(WQPKI_GetCacheStoreName(), L"cache");
  EXPECT_STREQ(WQPKI_GetInternalCacheStoreName(), L"internal_cache");
  wchar_t* text = nullptr;
  EXPECT_EQ(WQPKI_GetStoreDisplayName(L"safe", &text), E_NOTFOUND);
  ASSERT_EQ(WQPKI_GetStoreDisplayName(L"trusted", &text), S_OK);
  ASSERT_NE(text, nullptr);
  // The caller owns the display name and releases it with free.
  free(text);
}

// Policy lists through the policy layer's override mode.
class PolicyLists : public ::testing::Test {
 protected:
  // The two policy files are only named here and not written, so the list items come from the
  // overrides that Add makes. Override mode can begin only once the policy layer has been
  // initialised.
  void SetUp() override {
    setenv("HOME", dir_.path().c_str(), 1);
    ASSERT_EQ(WQPOL_Init(Wide(dir_ / "machine.xml").c_str(), Wide(dir_ / "user.xml").c_str(), L"vyr_pro",
                         WQPOL_ProductDefinitions(), WQPOL_ProductValueRows(), kWQPolicyRowCount,
                         WQPOL_ProductTechnicalNames()),
              S_OK);
    ASSERT_EQ(WQPOL_BeginOverrides(), S_OK);
  }
  // Undoes SetUp in reverse: overrides end while the policy layer is still up.
  void TearDown() override {
    WQPOL_EndOverrides();
    WQPOL_Term();
    WQPKI_FreeCertStoresPath();
  }
  // A failed ASSERT in a helper leaves only the helper, so the calling test would go on without
  // the item.
  void Add(uint32_t policy, const std::string& name, const std::string& value) {
    ASSERT_EQ(WQPOL_AddOverrideListItem(policy, Wide(name).c_str(), Wide(value).c_str()), S_OK);
  }
  static std::string Base64(const Bytes& bytes) {
    pkitest::Blob blob(bytes);
    WQBstr text = nullptr;
    EXPECT_EQ(WQB64_EncodeBstr(blob.Get(), &text), S_OK);
    std::string out = pkitest::Narrow(text);
    WQBSTR_Free(text);
    return out;
  }
  // A SHA-256 is 32 bytes, so the first 64 characters are the digest. They stay in lower case,
  // which the policy items accept.
  static std::string Sha256Hex(const std::string& path) {
    vyrtest::ProcessResult r = vyrtest::RunProcess({"openssl", "dgst", "-sha256", "-r", path}, "");
    return r.out.substr(0, 64);
  }
  // Loads the list of one policy and checks the result code. The blobs are released one by one and
  // then the array that held them.
  std::vector<std::string> Loaded(uint32_t policy, HRESULT expected = S_OK) {
    WQBstr* blobs = nullptr;
    uint32_t count = 0;
    EXPECT_EQ(LoadPolicyCertificates(policy, &blobs, &count), expected);
    std::vector<std::string> out;
    for (uint32_t i = 0; i < count; i++) {
      out.push_back(pkitest::Hex(blobs[i]));
      WQBSTR_Free(blobs[i]);
    }
    free(blobs);
    return out;
  }
  vyrtest::TempDir dir_;
};

TEST_F(PolicyLists, ItemFormsAndTheirRefusals) {
  Bytes ca = pkitest::File("ca.der");
  Bytes leaf = pkitest::File("ca_leaf.der");
  std::string caFile = dir_ / "ca.pem";
  vyrtest::WriteFile(caFile, vyrtest::ReadFile(pkitest::Path("ca.pem")));
  std::string p7File = dir_ / "three.p7";
  vyrtest::WriteFile(p7File, vyrtest::ReadFile(pkitest::Path("p7_three.der")));

  // An item named NONE adds no certificate, and its unusable value is not an error.
  Add(49, "NONE", "content=garbage;");
  // Inline content may stand in braces, and its hash is not compared: 00 could never match, yet
  // the certificate loads.
  Add(49, "inline", "content={" + Base64(ca) + "};sha256=00;");
  Add(49, caFile, "sha256=" + Sha256Hex(caFile) + ";");
  // A plain "hash=" is accepted when it holds a SHA-256 of 64 digits. A list file is hashed as a
  // whole and gives all of its certificates.
  Add(49, p7File, "hash=" + Sha256Hex(p7File) + ";");
  std::vector<std::string> loaded = Loaded(49);
  // NONE gives 0, the inline item 1, the PEM file 1 and the list 3, which makes 5.
  ASSERT_EQ(loaded.size(), 5u);  // content, the PEM file and three of the list
  EXPECT_EQ(loaded[0], pkitest::Hex(ca));
  EXPECT_EQ(loaded[1], pkitest::Hex(ca));

  // The refusals are graded. A sha1 item, or a "hash=" of only 40 digits, lacks the mandatory
  // hash. An unknown key or a value that is not hex counts as no hash at all. 64 zeros are well
  // formed and fail only when compared with the file.
  const struct {
    std::string value;
    HRESULT hr;
  } kRefused[] = {
      {"sha1=00112233;", E_WQ_WQKI_MANDATORY_HASH_MISSING},
      {"hash=00112233445566778899AABBCCDDEEFF00112233;", E_WQ_WQKI_MANDATORY_HASH_MISSING},
      {"other=1;", E_WQ_WQCS_CERTIFICATE_HASH_MISSING},
      {"sha256=xyz;", E_WQ_WQCS_CERTIFICATE_HASH_MISSING},
      {"content=!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!AAAA;", E_WQ_WQCS_CERTIFICATE_BAD_B64_CONTENT},
      {"sha256=" + std::string(64, '0') + ";", E_WQ_WQCS_CERTIFICATE_HASH_CHECK_FAILED},
  };
  for (const auto& c : kRefused) {
    // Clears the list so that each case is judged alone and not by an item left over from the case
    // before.
    ASSERT_EQ(WQPOL_RemoveOverride(50), S_OK);
    Add(50, caFile, c.value);
    EXPECT_TRUE(Loaded(50, c.hr).empty()) << c.value;
  }
  ASSERT_EQ(WQPOL_RemoveOverride(50), S_OK);
  // The absent file decides the result; the hash of zeros is never reported as a mismatch.
  Add(50, dir_ / "missing.pem", "sha256=" + std::string(64, '0') + ";");
  Loaded(50, E_WQ_WQCS_CERTIFICATE_NOT_FOUND);
  ASSERT_EQ(WQPOL_RemoveOverride(50), S_OK);
  std::string notCert = dir_ / "text";
  vyrtest::WriteFile(notCert, "plain text, no certificate\n");
  // The hash is right this time, so the refusal can only come from the content.
  Add(50, notCert, "sha256=" + Sha256Hex(notCert) + ";");
  Loaded(50, E_WQ_WQCS_CERTIFICATE_BAD);
  (void)leaf;
}

// Lists a store, loads each listed object and only then reads its data. The result is a set, so
// the order of the store does not matter, but a certificate stored twice would not show either.
std::set<std::string> StoreContent(iCertStoreResources* resources, const wchar_t* store) {
  iAsnObject** objects = nullptr;
  uint32_t count = 0;
  EXPECT_EQ(resources->GetCertificates(store, &objects, &count), S_OK);
  std::set<std::string> out;
  for (uint32_t i = 0; i < count; i++) {
    EXPECT_EQ(resources->LoadCertificate(objects[i], store), S_OK);
    WQBstr data = nullptr;
    EXPECT_EQ(objects[i]->GetData(&data), S_OK);
    out.insert(pkitest::Hex(data));
    WQBSTR_Free(data);
  }
  WQPKI_FreeObjects(objects, count);
  return out;
}

TEST_F(PolicyLists, SafeStoreFollowsThePolicies) {
  ASSERT_EQ(WQPKI_InitCertStores(L"$HOME/.korvo", nullptr), S_OK);
  Bytes ca = pkitest::File("ca.der"), leaf = pkitest::File("ca_leaf.der"), plain = pkitest::File("plain.der");
  // Inline items need no hash, unlike items that name a file.
  Add(49, "ca", "content=" + Base64(ca) + ";");
  Add(49, "leaf", "content=" + Base64(leaf) + ";");
  Add(50, "plain", "content=" + Base64(plain) + ";");

  // The directory and memory kinds are prepared by different calls but must end with the same
  // content. The directory round also leaves files under HOME, which the second half of the test
  // relies on.
  for (int32_t kind : {WQCSR_KIND_DIRECTORY, WQCSR_KIND_MEMORY}) {
    iCertStoreResources* resources = nullptr;
    ASSERT_EQ(WQPKI_CreateCertStoreResources(&resources), S_OK);
    ASSERT_EQ(resources->Open(kind), S_OK);
    ASSERT_EQ(kind == WQCSR_KIND_MEMORY ? WQPKI_CreatePolicySafeStore(resources)
                                        : WQPKI_OpenLocalSafeStore(resources),
              S_OK);
    EXPECT_EQ(StoreContent(resources, L"trusted_pol"), (std::set<std::string>{pkitest::Hex(ca), pkitest::Hex(leaf)}));
    EXPECT_EQ(StoreContent(resources, L"untrusted_pol"), std::set<std::string>{pkitest::Hex(plain)});
    // Policy certificates must not leak into the plain trusted store.
    EXPECT_TRUE(StoreContent(resources, L"trusted").empty());
    EXPECT_EQ(resources->CloseCertStore(), S_OK);
    resources->Release();
  }

  // The leaf leaves the policy and the distrusted list becomes "none": both
  // policy stores follow at the next preparation of the directory "safe".
  ASSERT_EQ(WQPOL_RemoveOverride(49), S_OK);
  ASSERT_EQ(WQPOL_RemoveOverride(50), S_OK);
  Add(49, "ca", "content=" + Base64(ca) + ";");
  Add(50, "None", "");
  iCertStoreResources* resources = nullptr;
  ASSERT_EQ(WQPKI_CreateCertStoreResources(&resources), S_OK);
  ASSERT_EQ(resources->Open(WQCSR_KIND_DIRECTORY), S_OK);
  // This opens the directory the first round left behind, so the leaf and plain certificates must
  // be actively removed, not merely left out.
  ASSERT_EQ(WQPKI_OpenLocalSafeStore(resources), S_OK);
  EXPECT_EQ(StoreContent(resources, L"trusted_pol"), std::set<std::string>{pkitest::Hex(ca)});
  EXPECT_TRUE(StoreContent(resources, L"untrusted_pol").empty());
  EXPECT_EQ(resources->CloseCertStore(), S_OK);
  resources->Release();
  std::string policyStore = dir_ / ".korvo/certstores/safe/untrusted_pol";
  // Looks at the disk as well, since a leftover file could go unseen through the interface.
  EXPECT_EQ(vyrtest::RunProcess({"find", policyStore, "-type", "f"}, "").out, "");

  // One bad item keeps the preparation from succeeding.
  Add(49, "bad", "sha1=00;");
  ASSERT_EQ(WQPKI_CreateCertStoreResources(&resources), S_OK);
  ASSERT_EQ(resources->Open(WQCSR_KIND_MEMORY), S_OK);
  EXPECT_EQ(WQPKI_CreatePolicySafeStore(resources), E_WQ_WQKI_MANDATORY_HASH_MISSING);
  resources->Release();
  EXPECT_EQ(WQPKI_ReplaceSafeStoreAccess(nullptr, nullptr, 0, nullptr), E_NOTIMPL);
}


// Counted in the forked child's copy of memory, so the child has to judge it; the parent's value
// stays 0.
int g_waits = 0;

void CountWait(int) { ++g_waits; }

// Root starts with another user's HOME while that user keeps the store
// folder locked and never lets go: the start waits once, within the lock
// wait, and fails naming the folder. Once the lock is gone it starts as
// ever. Run in a child with an alarm, so that a wait without end fails the
// test instead of stopping the run.
TEST_F(CertStores, AnotherUsersLockOnTheStoreFolderEndsTheStartNamingIt) {
  if (geteuid() != 0) {
    GTEST_SKIP() << "needs root to act as a second user";
  }
  // The folder must exist before it can change hands and be locked. The path is then freed so that
  // the child makes a fresh start.
  ASSERT_EQ(WQPKI_InitCertStores(L"$HOME/.korvo", nullptr), S_OK);
  WQPKI_FreeCertStoresPath();
  const vyrtest::ProcessResult given = vyrtest::RunProcess({"chown", "-R", "65534:65534", home_.path()});
  ASSERT_EQ(given.status, 0) << given.err;
  const std::string stores = home_ / ".korvo/certstores";
  {
    vyrtest::OtherUsersLock held(stores, "-x");
    ASSERT_TRUE(held.held());
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      // An unhandled alarm kills the child with a signal, which makes WIFEXITED false in the
      // parent.
      alarm(60);
      // The lock wait and the hook are set after the fork, so the parent keeps its own settings
      // for the final start.
      WQFILE_SetLockWait(50);
      WQFILE_SetLockWaitHookForTests(CountWait);
      const HRESULT hr = WQPKI_InitCertStores(L"$HOME/.korvo", nullptr);
      const wchar_t* subject = WQERR_PeekFailureSubject(hr);
      // Each check owns one bit of the exit status: 1 for a wrong result, 2 for a wrong or absent
      // subject, 4 for a wait count other than one. A status of 6 means the result was right but
      // the other two were not.
      int failed = hr == E_SHARING_VIOLATION ? 0 : 1;
      failed |= subject != nullptr && std::wstring(subject) == Wide(stores) ? 0 : 2;
      failed |= g_waits == 1 ? 0 : 4;
      // Leaves without running destructors, which in the child would act on the parent's temporary
      // folder and lock.
      _exit(failed);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status)) << "killed by its alarm: the start waited without end";
    EXPECT_EQ(WIFEXITED(status) ? WEXITSTATUS(status) : -1, 0);
  }
  // The lock object went out of scope with the block above, so the same start now has to succeed.
  EXPECT_EQ(WQPKI_InitCertStores(L"$HOME/.korvo", nullptr), S_OK);
}

}  // namespace

}  // namespace certstores_test
