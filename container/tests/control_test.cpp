// The container's control object over a control file in a container that
// the test plays: the write guard, password accesses added, listed,
// relabelled and removed (ids checked against python3's MD5 of the label),
// links, and the seal check with and without acknowledging a broken seal.
// Control files are enciphered, so the cases run in a sandbox whose /etc
// holds a record-protection key of the test's own.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <random>

#include "access/wqaccadd.h"
#include "access/wqaccfile.h"
#include "container/wqkimand.h"
#include "container/wqyfs.h"
#include "controlfiles.h"
#include "foundation/wqsys.h"
#include "policy/producthooks.h"
#include "cryptocore/tlvcipher.h"
#include "foundation/wqtlv.h"
#include "pki/certapi.h"
#include "fakecontainer.h"
#include "mandatoryscope.h"
#include "sandboxcases.h"
#include "yfshost.h"

namespace control_test {

using containertest::Hex;

namespace {

using containertest::FakeContainer;

// The variable is set for the copy started by RunsInTheSandbox, which is how one test program
// tells the outer run from the sandboxed one.
bool InSandbox() { return getenv("VYR_YCTL_SANDBOX") != nullptr; }

// The outer run prepares an etc with a record key and an empty home, then has the ControlObject
// cases run against them. The filter's dot follows the fixture's name directly, so this launcher
// does not match its own filter.
TEST(ControlObjectSandbox, RunsInTheSandbox) {
  // Stops the sandboxed copy from starting another sandbox should this case be selected there.
  if (InSandbox()) {
    GTEST_SKIP() << "the sandboxed copy runs the cases";
  }
  vyrtest::TempDir dir;
  const std::string etc = dir / "etc";
  const std::string home = dir / "home";
  ASSERT_EQ(mkdir(etc.c_str(), 0755), 0);
  ASSERT_EQ(mkdir(home.c_str(), 0755), 0);
  vyrtest::WriteRecordKey(etc);
  vyrtest::ExpectSandboxedCasesPass(etc, "", home, "ControlObject.*", {"VYR_YCTL_SANDBOX=1"});
}

// Each case starts from a control file that was made with a live key, encoded, and loaded into a
// fresh control object. The fixture thus holds two key objects of equal identity: the one in
// file_, which can encipher, and loaded_, which has no handle until an unwrap gives it one.
class ControlObject : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!InSandbox()) {
      GTEST_SKIP() << "runs inside the sandbox only";
    }
    // The record cipher has to be in place before Encode and the later load, because control files
    // are enciphered.
    ASSERT_EQ(WQTLV_SetRecordCipher(WQCC_GetTlvRecordCipher()), S_OK);
    ASSERT_NO_FATAL_FAILURE(containertest::NewSoftwareCryptoAccess(&ca_));
    // A control file with its key and one password access, as an image.
    WQComPtr<iCtlWrappings> w;
    ASSERT_NO_FATAL_FAILURE(containertest::NewControlFile(ca_, &file_, &w));
    // Wraps the file's key for the owner and stores the access id in ownerId_, against which the
    // cases compare their listings.
    ASSERT_NO_FATAL_FAILURE(containertest::AddOwnerAccess(ca_, w.Get(), file_->PeekKey(), ownerId_));
    WQBstr image = nullptr;
    ASSERT_EQ(file_->Encode(&image), S_OK);
    container_ = WQComPtr<FakeContainer>(new FakeContainer());
    container_->AddRef();
    // The fake container first gets the original key, not the loaded one; cases that unwrap
    // replace it with loaded_.
    container_->key = file_->PeekKey();
    ASSERT_EQ(WQYFS_CreateControl(container_.Get(), ca_, L"/box/c.vyr", ctl_.Put()), S_OK);
    container_->ca = ca_;
    ASSERT_EQ(WQYFS_LoadControlFile(ctl_.Get(), reinterpret_cast<uint8_t*>(image), WQBSTR_ByteLen(image),
                                    loaded_.Put()),
              S_OK);
    WQBSTR_Free(image);
    // Loading recovers which key the file belongs to, but not a usable handle. That missing handle
    // is what the unwrap cases start from.
    EXPECT_TRUE(loaded_->Equals(file_->PeekKey()));
    EXPECT_FALSE(loaded_->HasHandle());
  }
  // Runs after a skipped SetUp too, when the members are still empty, hence the checks. Key
  // handles are released through ca_, so this must happen before ca_ is uninitialized and
  // released.
  void TearDown() override {
    if (loaded_) {
      loaded_->ReleaseHandle(ca_);
    }
    loaded_.Reset();
    ctl_.Reset();
    if (file_) {
      file_->PeekKey()->ReleaseHandle(ca_);
    }
    file_.Reset();
    if (ca_ != nullptr) {
      ca_->Uninitialize();
      ca_->Release();
    }
  }

  std::vector<std::string> Ids() {
    uint8_t* ids = nullptr;
    uint32_t n = 0;
    EXPECT_EQ(ctl_->ListAccesses(&ids, &n), S_OK);
    std::vector<std::string> out;
    for (uint32_t i = 0; i < n; ++i) {
      // The ids come as one block of 16 bytes each without separators: the third id starts at byte
      // 32.
      out.push_back(Hex(ids + 16 * i, 16));
    }
    // The block belongs to the caller and was allocated for free().
    free(ids);
    return out;
  }

  // Hashes the label as UTF-16 little-endian without a terminator, computed outside the tested
  // code so that both sides cannot share an error. The cut to 32 hex digits, which are 16 bytes,
  // drops the newline print adds.
  static std::string Md5OfLabel(const std::string& label) {
    vyrtest::ProcessResult r = vyrtest::RunProcess(
        {"/usr/bin/python3", "-c", "import hashlib,sys; print(hashlib.md5(sys.argv[1].encode('utf-16-le')).hexdigest())",
         label});
    EXPECT_EQ(r.status, 0);
    return r.out.substr(0, 32);
  }

  containertest::MandatoryScope scope_;
  IWQCA* ca_ = nullptr;
  WQComPtr<iEncryptedFile> file_;
  WQComPtr<FakeContainer> container_;
  WQComPtr<iYFSCtl> ctl_;
  WQComPtr<iEncryptionKey> loaded_;  // the control object's container key
  uint8_t ownerId_[16] = {};
};

TEST_F(ControlObject, PasswordAccessesAddedRelabelledAndRemoved) {
  EXPECT_EQ(Ids(), std::vector<std::string>{Hex(ownerId_, 16)});
  EXPECT_EQ(Hex(ownerId_, 16), Md5OfLabel("owner"));
  uint8_t id[16];
  // The weak password is refused with its own error. The count of 2 further down, owner and
  // "second", also shows that the refused access left nothing behind.
  EXPECT_EQ(ctl_->AddPasswordAccess(L"weak", L"abc", id), static_cast<HRESULT>(0x807A005Au));
  ASSERT_EQ(ctl_->AddPasswordAccess(L"second", L"Second-Strong-99!q", id), S_OK);
  EXPECT_EQ(Hex(id, 16), Md5OfLabel("second"));
  EXPECT_EQ(Ids().size(), 2u);

  uint8_t renamed[16];
  // A password access takes its id from its label, so relabelling changes the id and hands the new
  // one back. Callers must go on with renamed; the old id finds nothing.
  ASSERT_EQ(ctl_->SetAccessLabel(id, L"renamed", renamed), S_OK);
  EXPECT_EQ(Hex(renamed, 16), Md5OfLabel("renamed"));
  WQAccessDescription d{};
  ASSERT_EQ(ctl_->GetAccessDescription(renamed, &d), S_OK);
  // The description holds allocated data, so it is cleared before d is passed in again.
  WQACC_ClearAccessRecord(&d);
  EXPECT_EQ(ctl_->GetAccessDescription(id, &d), E_NOTFOUND) << "the old id is gone";

  // What the control object changed is in the image it writes.
  WQBstr image = nullptr;
  ASSERT_EQ(WQYFS_EncodeControlFile(ctl_.Get(), &image), S_OK);
  WQComPtr<iEncryptedFile> back;
  ASSERT_EQ(WQYFS_CreateEncryptedFile(back.Put()), S_OK);
  ASSERT_EQ(back->LoadFromBuffer(reinterpret_cast<uint8_t*>(image), WQBSTR_ByteLen(image)), S_OK);
  WQBSTR_Free(image);
  WQComPtr<iCtlWrappings> w;
  ASSERT_EQ(back->GetWrappings(w.Put()), S_OK);
  // Looking the access up in a second, separately loaded file shows that the new id reached the
  // encoded bytes and not merely the object in memory.
  EXPECT_EQ(w->FindById(renamed, nullptr, nullptr), S_OK);

  // A clone is independent of the control file's accesses.
  WQComPtr<iCtlWrappings> clone;
  ASSERT_EQ(ctl_->CloneWrappings(clone.Put()), S_OK);
  // Items count from 1, so this takes the first access out of the clone, leaving one of two. The
  // control object still lists both.
  ASSERT_EQ(clone->Remove(1), S_OK);
  EXPECT_EQ(Ids().size(), 2u);

  ASSERT_EQ(ctl_->RemoveAccess(renamed), S_OK);
  EXPECT_EQ(Ids(), std::vector<std::string>{Hex(ownerId_, 16)});
  // Removing the same id twice is reported as an error, not passed over as done.
  EXPECT_EQ(ctl_->RemoveAccess(renamed), E_NOTFOUND);

  // Replacing the accesses with the (smaller) clone.
  ASSERT_EQ(ctl_->SetWrappings(clone.Get()), S_OK);
  EXPECT_EQ(Ids().size(), 1u);
}

TEST_F(ControlObject, ChangesNeedAnUnlockedWritableContainer) {
  WQComPtr<iCtlWrappings> clone;
  ASSERT_EQ(ctl_->CloneWrappings(clone.Put()), S_OK);
  const uint8_t linkId[16] = {7};
  // These are the three combinations in which a change must be refused: locked, unlocked but
  // read-only, and both locked and read-only. The remaining pair, {1, 0}, is the one that permits
  // changes.
  for (auto [unlocked, readOnly] : {std::pair{0, 0}, std::pair{1, 1}, std::pair{0, 1}}) {
    container_->unlocked = unlocked;
    container_->readOnly = readOnly;
    uint8_t id[16];
    EXPECT_EQ(ctl_->AddPasswordAccess(L"x", L"Another-Strong-77!z", id), E_DENIED);
    EXPECT_EQ(ctl_->RemoveAccess(ownerId_), E_DENIED);
    EXPECT_EQ(ctl_->SetAccessLabel(ownerId_, L"y", id), E_DENIED);
    EXPECT_EQ(ctl_->SetLink(L"t", linkId), E_DENIED);
    // Even a null argument gives E_DENIED here, so callers learn of the missing permission rather
    // than of the bad argument.
    EXPECT_EQ(ctl_->SetWrappings(nullptr), E_DENIED);
    EXPECT_EQ(Ids(), std::vector<std::string>{Hex(ownerId_, 16)}) << "listing needs no unlock";
    // The seal check depends on the unlocked state alone, not on readOnly: {1, 1} gives S_OK,
    // while the two locked pairs give S_FALSE, meaning nothing was checked.
    EXPECT_EQ(ctl_->CheckSeals(nullptr, 0), unlocked != 0 ? S_OK : S_FALSE);
  }
}

TEST_F(ControlObject, LinksOfOurTypeOnly) {
  // Starts at 9 so that the 0 expected below must have been written by the call. Having no link is
  // a success with present at 0, not an error.
  uint32_t present = 9;
  ASSERT_EQ(ctl_->GetLink(&present, nullptr, nullptr), S_OK);
  EXPECT_EQ(present, 0u);
  const uint8_t linkId[16] = {1, 2, 3, 4};
  ASSERT_EQ(ctl_->SetLink(L"to the other", linkId), S_OK);
  wchar_t* text = nullptr;
  uint8_t id[16] = {};
  ASSERT_EQ(ctl_->GetLink(&present, &text, id), S_OK);
  EXPECT_EQ(present, 1u);
  EXPECT_STREQ(text, L"to the other");
  // The link text is handed over to the caller, who frees it.
  free(text);
  EXPECT_EQ(memcmp(id, linkId, 16), 0);
  WQComPtr<iEncryptedFile> f;
  ASSERT_EQ(ctl_->GetControlFile(f.Put()), S_OK);
  WQComPtr<iEncryptedFileProperties> props;
  ASSERT_EQ(f->GetProperties(props.Put()), S_OK);
  const uint8_t other[16] = {9};
  // The file obtained here is the one the control object itself uses, so changing the type through
  // its properties takes effect at once. The link data remains, but under a foreign type GetLink
  // reports no link.
  ASSERT_EQ(props->SetLinkType(other), S_OK);
  ASSERT_EQ(ctl_->GetLink(&present, nullptr, nullptr), S_OK);
  EXPECT_EQ(present, 0u);
}

TEST_F(ControlObject, BrokenSealsAcknowledgedOnceUnderFlag8) {
  // A container without seals gives S_FALSE, which keeps "nothing to check" apart from "checked
  // and good".
  container_->sealed = 0;
  EXPECT_EQ(ctl_->CheckSeals(nullptr, 0), S_FALSE);
  container_->sealed = 1;
  // An internal error says nothing about the seal, so it is not remembered: the next call checks
  // again and returns the new result.
  container_->sealResult = E_INTERNAL;
  EXPECT_EQ(ctl_->CheckSeals(nullptr, 0), E_INTERNAL);
  container_->sealResult = E_YFS_SEAL_MISMATCH;
  EXPECT_EQ(ctl_->CheckSeals(nullptr, 0), E_YFS_SEAL_MISMATCH);
  EXPECT_EQ(ctl_->CheckSeals(nullptr, 0), E_YFS_SEAL_MISMATCH) << "no acknowledgement without flag 8";
  // Four calls were made up to here, but just two reached the verification: the one ending in
  // E_INTERNAL and the first mismatch. The unsealed call and the repeated mismatch did not.
  EXPECT_EQ(container_->verifications, 2) << "a seal known broken is not checked again";
  // The acknowledging call itself still returns the mismatch; its effect shows in later calls,
  // which can succeed again.
  EXPECT_EQ(ctl_->CheckSeals(nullptr, WQYFS_SEAL_ACKNOWLEDGE), E_YFS_SEAL_MISMATCH);
  // Acknowledged, the control data's own seals still have to hold.
  EXPECT_EQ(ctl_->CheckSeals(nullptr, 0), E_YFS_SEAL_MISMATCH);
  container_->sealResult = S_OK;
  // Without the acknowledgement the remembered mismatch would be returned here, although the
  // verification now gives S_OK.
  EXPECT_EQ(ctl_->CheckSeals(nullptr, 0), S_OK);
  EXPECT_EQ(container_->verifications, 4);
}

TEST_F(ControlObject, NewControlFilesTakeTheirPropertiesAndMandatoryAccesses) {
  const uint32_t listPolicy = WQAPP_GetMandatoryMembersPolicy();
  // New control files take their watermark path from this product setting; the loop compares it
  // after each successful creation.
  ASSERT_EQ(WQREG_WriteStringAt(WQREG_HKEY_USER_PRODUCT, L"VYK", L"Watermark", L"/home/u/mark.png"), S_OK);
  const std::string cert = vyrtest::SourceDir() + "/access/tests/data/certs/alice.der";
  vyrtest::ProcessResult r = vyrtest::RunProcess(
      {"/usr/bin/python3", "-c", "import hashlib,sys; print(hashlib.sha256(open(sys.argv[1],'rb').read()).hexdigest())",
       cert});
  ASSERT_EQ(r.status, 0);
  const std::string sha = r.out.substr(0, 64);
  std::string wrong = sha;
  // Changes the first hex digit to one that surely differs, giving a well-formed digest that does
  // not match the file.
  wrong[0] = wrong[0] == '0' ? '1' : '0';
  const std::wstring wcert(cert.begin(), cert.end());
  // Each row is one mandatory list with at most one item: the name is the certificate's path, the
  // value its options. An unusable item makes the creation of the control file fail as a whole
  // instead of being left out.
  struct Case {
    const char* what;
    std::wstring name;
    std::string value;
    HRESULT want;
    uint32_t accesses;
  } cases[] = {
      {"no mandatory list", L"", "", S_OK, 0},
      {"a certificate file", wcert, "sha256=" + sha, S_OK, 1},
      {"a certificate file of another digest", wcert, "sha256=" + wrong, E_WQ_WQKI_MANDATORY_HASH_CHECK_FAILED, 0},
      {"a file that is nowhere", L"/nonexistent/none.der", "sha256=" + sha, E_WQ_WQKI_MANDATORY_MISSING, 0},
      {"an item without a digest", wcert, "target=x", E_WQ_WQKI_MANDATORY_HASH_MISSING, 0},
  };
  for (const Case& c : cases) {
    // Drops the previous row's item, so that each row is judged by its own list; the first row
    // adds none and runs with an empty one.
    WQPOL_RemoveOverride(listPolicy);
    if (!c.name.empty()) {
      ASSERT_EQ(WQPOL_AddOverrideListItem(listPolicy, c.name.c_str(), std::wstring(c.value.begin(), c.value.end()).c_str()),
                S_OK);
    }
    WQComPtr<iYFSCtl> ctl;
    ASSERT_EQ(WQYFS_CreateControl(container_.Get(), ca_, L"/box/new.vyr", ctl.Put()), S_OK);
    WQComPtr<iEncryptionKey> key;
    EXPECT_EQ(WQYFS_CreateControlFile(ctl.Get(), key.Put()), c.want) << c.what;
    if (c.want != S_OK) {
      continue;
    }
    // A newly created key can be used at once, unlike a loaded one, which first has to be
    // unwrapped.
    ASSERT_TRUE(key->HasHandle()) << c.what;
    WQComPtr<iEncryptedFile> f;
    ASSERT_EQ(ctl->GetControlFile(f.Put()), S_OK);
    WQComPtr<iCtlWrappings> w;
    ASSERT_EQ(f->GetWrappings(w.Put()), S_OK);
    EXPECT_EQ(w->GetCount(), c.accesses) << c.what;
    if (c.accesses == 1) {
      WQComPtr<iCtlWrapping> access;
      ASSERT_EQ(w->GetItem(1, access.Put()), S_OK);
      EXPECT_EQ(access->GetType(), WQACC_TYPE_CERTIFICATE);
      WQAccessDescription d{};
      ASSERT_EQ(access->GetDescription(&d), S_OK);
      // The access is marked as mandatory, which sets it apart from a certificate access added by
      // hand.
      EXPECT_NE(d.flags & WQACC_FLAG_MANDATORY, 0u);
      WQACC_ClearAccessRecord(&d);
    }
    EXPECT_EQ(ctl->GetControlKind(), f->GetKind());
    WQComPtr<iEncryptedFileProperties> props;
    ASSERT_EQ(f->GetProperties(props.Put()), S_OK);
    wchar_t* text = nullptr;
    // The running program's product code (none before the layer starts).
    const wchar_t* code = WQPROD_GetProductCode();
    EXPECT_EQ(props->GetProductCode(&text), code != nullptr ? S_OK : S_FALSE);
    // A string must not be built from a null pointer, so null is turned into an empty string on
    // both sides before comparing.
    EXPECT_EQ(text == nullptr ? std::wstring() : std::wstring(text), code == nullptr ? std::wstring() : code);
    free(text);
    ASSERT_EQ(props->GetWatermarkPath(&text), S_OK);
    EXPECT_STREQ(text, L"/home/u/mark.png");
    free(text);
    // For kind 2 the file also has a MAC key, whose length must equal the container key's size.
    // The other outputs are not wanted and passed as null.
    if (f->GetKind() == 2) {
      uint32_t length = 0;
      ASSERT_EQ(f->GetMacKeyInfo(nullptr, nullptr, nullptr, nullptr, &length), S_OK);
      EXPECT_EQ(length, key->GetKeySize());
    }
    // The crypto access outlives this turn of the loop, so the key's handle is given back here.
    key->ReleaseHandle(ca_);
  }
}

TEST_F(ControlObject, MandatoryAccessesReplacedNotDoubled) {
  const uint32_t listPolicy = WQAPP_GetMandatoryMembersPolicy();
  const std::string cert = vyrtest::SourceDir() + "/access/tests/data/certs/bob.der";
  vyrtest::ProcessResult r = vyrtest::RunProcess(
      {"/usr/bin/python3", "-c", "import hashlib,sys; print(hashlib.sha256(open(sys.argv[1],'rb').read()).hexdigest())",
       cert});
  ASSERT_EQ(r.status, 0);
  // Takes the 64 hex digits of the SHA-256 and leaves out the newline.
  const std::wstring sha(r.out.begin(), r.out.begin() + 64);
  WQComPtr<iCtlWrappings> w;
  ASSERT_EQ(file_->GetWrappings(w.Put()), S_OK);
  // Later counts are relative to this one, so the case does not depend on how many accesses the
  // fixture made.
  const uint32_t before = w->GetCount();
  // Only the list-wide options: nothing to apply.
  ASSERT_EQ(WQPOL_AddOverrideListItem(listPolicy, L"GlobalOptions", L"NeverRemoveExisting=1"), S_OK);
  // S_FALSE tells that the list had no item to apply. The GlobalOptions entry is thus not mistaken
  // for a certificate file of that name.
  EXPECT_EQ(WQKI_MAND_ApplyMandatoryPolicy(ca_, w.Get(), file_->PeekKey(), listPolicy, 0), S_FALSE);
  EXPECT_EQ(w->GetCount(), before);
  const std::wstring name(cert.begin(), cert.end());
  ASSERT_EQ(WQPOL_AddOverrideListItem(listPolicy, name.c_str(), (L"sha256=" + sha).c_str()), S_OK);
  ASSERT_EQ(WQKI_MAND_ApplyMandatoryPolicy(ca_, w.Get(), file_->PeekKey(), listPolicy, 0), S_OK);
  EXPECT_EQ(w->GetCount(), before + 1);
  // The same policy is applied to the same wrappings again. An implementation that merely added
  // would reach before + 2.
  ASSERT_EQ(WQKI_MAND_ApplyMandatoryPolicy(ca_, w.Get(), file_->PeekKey(), listPolicy, 0), S_OK);
  EXPECT_EQ(w->GetCount(), before + 1) << "the second run replaces the access";
  // The override is registered by policy id and not tied to the fixture's objects, so it is
  // removed here.
  WQPOL_RemoveOverride(listPolicy);
}

// These helpers work on plain values, so the case uses no fixture and is not part of the sandboxed
// run.
TEST(MandatoryHelpers, DigestsAndAccessListOption) {
  auto B = [](const char* s, uint32_t n) { return WQBSTR_AllocBytes(s, n); };
  // The values cover equality, a difference in the last byte, a strict prefix and a length of
  // zero. A comparison stopping at the shorter length would wrongly accept c against a.
  WQBstr a = B("abcd", 4), b = B("abce", 4), c = B("abc", 3), e = B("", 0);
  EXPECT_EQ(WQKI_MAND_CompareDigests(3, a, a), S_OK);
  EXPECT_EQ(WQKI_MAND_CompareDigests(3, a, b), E_WQ_WQKI_MANDATORY_HASH_CHECK_FAILED);
  EXPECT_EQ(WQKI_MAND_CompareDigests(3, a, c), E_WQ_WQKI_MANDATORY_HASH_CHECK_FAILED);
  EXPECT_EQ(WQKI_MAND_CompareDigests(3, a, e), E_WQ_WQKI_MANDATORY_HASH_CHECK_FAILED);
  for (WQBstr x : {a, b, c, e}) {
    WQBSTR_Free(x);
  }
  // Options that are null give 0, but a present string gives 1 unless it sets noaccesslist. The
  // name is matched regardless of case, among several items too, and needs a value:
  // "noaccesslist=" leaves the result at 1.
  struct Case {
    const wchar_t* options;
    int32_t want;
  } cases[] = {{nullptr, 0}, {L"", 1}, {L"a=1", 1}, {L"noaccesslist=", 1}, {L"NoAccessList=1", 0},
               {L"x=1;noaccesslist=yes", 0}};
  for (const Case& k : cases) {
    EXPECT_EQ(WQKI_MAND_AllowsAccessList(k.options), k.want) << (k.options ? k.options : L"NULL");
  }
}

TEST_F(ControlObject, CertificateAccessesFromDerOrBase64) {
  const std::string der = vyrtest::ReadFile(vyrtest::SourceDir() + "/access/tests/data/certs/alice.der");
  vyrtest::ProcessResult r = vyrtest::RunProcess(
      {"/usr/bin/python3", "-c", "import base64,sys; sys.stdout.write(base64.b64encode(sys.stdin.buffer.read()).decode())"},
      der);
  ASSERT_EQ(r.status, 0);
  auto blob = [](const std::string& s) { return WQBSTR_AllocBytes(s.data(), static_cast<uint32_t>(s.size())); };
  WQBstr garbage = blob("certainly not a certificate");
  // Input that is neither DER nor base64 of a certificate is refused with a format error, and the
  // id output may be null.
  EXPECT_EQ(ctl_->AddCertificateAccess(garbage, nullptr), E_WQ_UNKNOWN_ASN_FILE_FORMAT);
  WQBSTR_Free(garbage);
  uint8_t first[16] = {};
  WQBstr d = blob(der);
  ASSERT_EQ(ctl_->AddCertificateAccess(d, first), S_OK);
  WQBSTR_Free(d);
  std::vector<std::string> ids = Ids();
  ASSERT_EQ(ids.size(), 2u);
  // The new access is listed after the owner's, and the returned id is the one the listing shows.
  EXPECT_EQ(ids[1], Hex(first, 16)) << "the key id names the new access";
  // The same certificate in base64 is the same access.
  WQBstr b64 = blob(r.out);
  uint8_t second[16] = {};
  // The input is brought to one form before the search for duplicates, so another encoding of the
  // same certificate cannot add a second access.
  EXPECT_EQ(ctl_->AddCertificateAccess(b64, second), E_WQ_WQKI_RSA_ACCESS_ALREADY_EXISTS);
  WQBSTR_Free(b64);
  // Relabelling a certificate access keeps its id.
  uint8_t after[16] = {};
  // Unlike a password access, whose id is the MD5 of its label, this one is named by its key, so
  // the id stays valid under the new label.
  ASSERT_EQ(ctl_->SetAccessLabel(first, L"Alice at work", after), S_OK);
  EXPECT_EQ(memcmp(first, after, 16), 0);
  WQAccessDescription desc{};
  ASSERT_EQ(ctl_->GetAccessDescription(first, &desc), S_OK);
  EXPECT_EQ(desc.kind, static_cast<uint32_t>(WQACC_TYPE_CERTIFICATE));
  // The label is read with its stored length instead of relying on a terminator.
  EXPECT_EQ(std::wstring(desc.label, WQBSTR_Len(desc.label)), L"Alice at work");
  WQACC_ClearAccessRecord(&desc);
  EXPECT_EQ(ctl_->AddAccessFileAccess(L"/nonexistent/team.yaf", nullptr), E_FILE_NOT_FOUND);
  // The owner and Alice remain: neither the duplicate certificate nor the missing access file left
  // an entry behind.
  EXPECT_EQ(Ids().size(), 2u);
}

TEST_F(ControlObject, UnwrapsByPasswordAndLoadedKeys) {
  // From here on the container uses the key object that the unwrap fills, so its state can change
  // together with loaded_.
  container_->key = loaded_.Get();
  container_->followKey = true;
  auto B = [](const wchar_t* t) { return WQBSTR_Alloc(t); };
  WQBstr owner = B(L"owner");
  WQBstr right = B(L"Owner-Pass-2024!x");
  WQBstr wrong = B(L"Owner-Pass-2024!y");
  WQBstr stranger = B(L"stranger");
  // The label selects the access before the password matters: with the right password but an
  // unknown label no access is found.
  EXPECT_EQ(WQYFS_UnwrapWithPassword(ctl_.Get(), stranger, right), E_WQ_ACCESSKEY_NOTFOUND);
  // A wrong password for a known label must fail, but which error the decryption gives is left
  // open. Afterwards the key still has no handle.
  EXPECT_TRUE(FAILED(WQYFS_UnwrapWithPassword(ctl_.Get(), owner, wrong)));
  EXPECT_FALSE(loaded_->HasHandle());
  EXPECT_EQ(WQYFS_UnwrapWithLoadedKeys(ctl_.Get(), 0), E_WQ_ACCESSKEY_NOTFOUND) << "no password key stays loaded";

  ASSERT_EQ(WQYFS_UnwrapWithPassword(ctl_.Get(), owner, right), S_OK);
  EXPECT_TRUE(loaded_->HasHandle());
  uint8_t id[16] = {};
  uint32_t privileged = 9;
  // The object records which access opened it; the owner's id is expected, without the privileged
  // mark. That variable starts at 9 so that the 0 must have been written.
  ASSERT_EQ(ctl_->GetUnlockInfo(id, &privileged), S_OK);
  EXPECT_EQ(memcmp(id, ownerId_, 16), 0);
  EXPECT_EQ(privileged, 0u);
  // With the key already unwrapped there is nothing to do, which is S_FALSE and not an error.
  EXPECT_EQ(WQYFS_UnwrapWithPassword(ctl_.Get(), owner, right), S_FALSE);
  // The unwrapped key opens what the original key sealed: the same handle
  // value is not shared, the key is.
  EXPECT_TRUE(loaded_->Equals(file_->PeekKey()));

  // The password key was released after the unwrap.
  loaded_->ReleaseHandle(ca_);
  EXPECT_EQ(WQYFS_UnwrapWithLoadedKeys(ctl_.Get(), 0), E_WQ_ACCESSKEY_NOTFOUND);
  // The unknown flag is refused as an argument error; the same call without it reports a missing
  // key.
  EXPECT_EQ(WQYFS_UnwrapWithLoadedKeys(ctl_.Get(), 0x10000000u), E_INVALIDARG);

  // A key the caller loaded opens it; a broken seal afterwards locks it again.
  uint64_t handle = 0;
  // Loads the owner's password key under the id of the owner's access, which lets the unwrap match
  // the two without being given a label or password.
  ASSERT_EQ(ca_->AddPasswordKey(owner, right, 1, 0, nullptr, nullptr, 0, ownerId_, &handle), S_OK);
  container_->sealResult = E_YFS_SEAL_MISMATCH;
  // The seals are checked after the unwrap, and a mismatch undoes it: the container is dropped
  // once and the key loses its handle, although the credential was right.
  EXPECT_EQ(WQYFS_UnwrapWithLoadedKeys(ctl_.Get(), 0), E_YFS_SEAL_MISMATCH);
  EXPECT_EQ(container_->drops, 1);
  EXPECT_FALSE(loaded_->HasHandle());
  container_->sealResult = S_OK;
  // Both the seal result and the broken mark are put back before the retry, which then succeeds
  // with the same caller-loaded key.
  container_->broken = 0;
  ASSERT_EQ(WQYFS_UnwrapWithLoadedKeys(ctl_.Get(), 0), S_OK);
  EXPECT_TRUE(loaded_->HasHandle());
  EXPECT_EQ(WQYFS_UnwrapWithLoadedKeys(ctl_.Get(), 0), S_FALSE);
  // The caller's key survived the failed and the successful unwrap, so releasing it stays the
  // caller's duty.
  ca_->ReleaseKey(handle);
  for (WQBstr b : {owner, right, wrong, stranger}) {
    WQBSTR_Free(b);
  }
}

// The same bytes enciphered under both key handles.
bool SameKeyValue(IWQCA* ca, iEncryptionKey* a, iEncryptionKey* b) {
  WQBstr data = WQBSTR_AllocBytes("0123456789abcdef0123456789abcdef", 32);
  WQBstr iv = WQBSTR_AllocBytes("iviviviviviviviv", 16);
  // Encrypt takes the IV by address, so each call gets a pointer variable of its own. Both start
  // from the same IV, as otherwise equal keys would give different ciphertexts.
  WQBstr ivA = iv, ivB = iv, outA = nullptr, outB = nullptr;
  // Handles cannot be compared for this purpose, since two handles may stand for one key; equal
  // output for equal input is compared instead. A failed encryption counts as not the same.
  const bool same = ca->Encrypt(a->GetHandle(), a->GetAlgorithm(), data, &ivA, &outA) == S_OK &&
                    ca->Encrypt(b->GetHandle(), b->GetAlgorithm(), data, &ivB, &outB) == S_OK &&
                    containertest::Vec(outA) == containertest::Vec(outB);
  for (WQBstr x : {data, iv, outA, outB}) {
    WQBSTR_Free(x);
  }
  return same;
}

// A control file whose only access names an access file; the access file,
// written by our access-file code and opened by the independent reader,
// holds a password access and a certificate access. Password, key file and
// loaded keys open the container through it once it is found beside the
// container.
TEST_F(ControlObject, UnwrapsThroughTheAccessFileOfAnIndirectAccess) {
  // This folder receives team.yaf. The container c.vyr itself is not written; its path just tells
  // the control object where to look for the access file.
  vyrtest::TempDir box;
  const std::wstring wbox(box.path().begin(), box.path().end());
  const wchar_t* kPassword = L"Member-Pass-2024!m";
  WQComPtr<iAccessFile> team;
  ASSERT_EQ(WQACC_CreateAccessFile(team.Put()), S_OK);
  ASSERT_EQ(team->InitNew(nullptr), S_OK);
  // The keys must exist before accesses are added, because each access wraps the access file's own
  // encryption key.
  ASSERT_EQ(team->GenerateKeys(ca_), S_OK);
  ASSERT_EQ(team->SetLabel(L"Team"), S_OK);
  WQComPtr<iCtlWrappings> inner;
  ASSERT_EQ(team->GetWrappings(inner.Put()), S_OK);
  WQBstr label = WQBSTR_Alloc(L"member"), password = WQBSTR_Alloc(kPassword);
  uint8_t memberId[16] = {};
  ASSERT_EQ(WQACC_AddPasswordAccess(ca_, inner.Get(), team->GetEncKeyPtr(), label, 0, password, 0, 0, memberId), S_OK);
  // Alice's certificate, whose key the OpenSSL-made key file holds.
  uint8_t aliceId[16] = {};
  ASSERT_NO_FATAL_FAILURE(
      containertest::AddTestCertificateAccess(ca_, inner.Get(), team->GetEncKeyPtr(), "alice", 0, aliceId));
  ASSERT_EQ(team->SaveToFile((wbox + L"/team.yaf").c_str()), S_OK);
  // With the handle released, the cases below can reach the access file's key through a credential
  // alone.
  team->GetEncKeyPtr()->ReleaseHandle(ca_);

  // The independent reader opens the file with the password, not without.
  const std::string recordKey = vyrtest::Trim(vyrtest::ReadFile("/etc/korvo/record-protection.key"));
  auto reader = [&](const std::string& secret) {
    return vyrtest::RunProcess({"/usr/bin/python3", vyrtest::SourceDir() + "/access/tests/yaf_reader.py",
                                "unwrap-password", box / "team.yaf", recordKey, secret});
  };
  const vyrtest::ProcessResult opened = reader("Member-Pass-2024!m");
  EXPECT_EQ(opened.status, 0) << opened.err;
  EXPECT_EQ(vyrtest::Trim(opened.out).size(), 64u) << opened.out;
  // The second password differs in its last letter only, so success of the first cannot come from
  // a reader that ignores it.
  EXPECT_NE(reader("Member-Pass-2024!n").status, 0);

  // The control file: one access, naming team.yaf.
  WQComPtr<iEncryptedFile> f;
  WQComPtr<iCtlWrappings> w;
  ASSERT_NO_FATAL_FAILURE(containertest::NewControlFile(ca_, &f, &w));
  WQBstr name = WQBSTR_Alloc(L"team.yaf");
  // The stored name is relative, without a folder, so the file is found through the container's
  // location and not by an absolute path.
  ASSERT_EQ(WQACC_AddAccessFileAccess(ca_, w.Get(), f->PeekKey(), team.Get(), name, 0, nullptr, nullptr), S_OK);
  WQBSTR_Free(name);
  WQBstr image = nullptr;
  ASSERT_EQ(f->Encode(&image), S_OK);
  // The encoded file is kept as plain bytes, because every case loads the same image into a new
  // control object.
  const containertest::Bytes bytes = containertest::Vec(image);
  WQBSTR_Free(image);

  const std::string keyFile = vyrtest::SourceDir() + "/cryptoaccess/tests/data/kf_3des.p12";
  WQBstr keyFilePath = WQBSTR_Alloc(std::wstring(keyFile.begin(), keyFile.end()).c_str());
  WQBstr keyFilePassword = WQBSTR_Alloc(L"vyr-secret");
  WQBstr wrong = WQBSTR_Alloc(L"Member-Pass-2024!n");
  enum Credential { kPasswordGiven, kWrongPassword, kKeyFile, kLoadedKey };
  // In this table E_FAIL stands for "some failure", while other values must match exactly.
  // unlockedBy is the id expected from the unlock record, null where nothing opens.
  struct Case {
    const char* what;
    std::wstring container;
    Credential credential;
    HRESULT want;
    const uint8_t* unlockedBy;
  } cases[] = {
      {"access file nowhere to be found", L"/nonexistent/c.vyr", kPasswordGiven, E_WQ_ACCESSKEY_NOTFOUND, nullptr},
      {"password", wbox + L"/c.vyr", kPasswordGiven, S_OK, memberId},
      {"wrong password", wbox + L"/c.vyr", kWrongPassword, E_FAIL, nullptr},
      {"key file", wbox + L"/c.vyr", kKeyFile, S_OK, aliceId},
      {"loaded password key", wbox + L"/c.vyr", kLoadedKey, S_OK, memberId},
  };
  for (const Case& c : cases) {
    // A new container and control object for each case keep an earlier unlock from helping a later
    // one.
    WQComPtr<FakeContainer> container(new FakeContainer());
    container->AddRef();
    container->ca = ca_;
    container->followKey = true;
    WQComPtr<iYFSCtl> ctl;
    ASSERT_EQ(WQYFS_CreateControl(container.Get(), ca_, c.container.c_str(), ctl.Put()), S_OK);
    WQComPtr<iEncryptionKey> key;
    ASSERT_EQ(WQYFS_LoadControlFile(ctl.Get(), bytes.data(), static_cast<uint32_t>(bytes.size()), key.Put()), S_OK);
    // The key object exists only after the load, so the container is given it here, before the
    // unwrap.
    container->key = key.Get();
    uint64_t loadedKey = 0;
    // Starts as an error that no row expects, so a credential without a branch would fail the
    // case.
    HRESULT hr = E_UNEXPECTED;
    switch (c.credential) {
      case kPasswordGiven:
        hr = WQYFS_UnwrapWithPassword(ctl.Get(), label, password);
        break;
      case kWrongPassword:
        hr = WQYFS_UnwrapWithPassword(ctl.Get(), label, wrong);
        break;
      case kKeyFile:
        hr = WQYFS_UnwrapWithKeyFile(ctl.Get(), keyFilePath, keyFilePassword);
        break;
      case kLoadedKey:
        // The key is loaded under the id of the member's access inside team.yaf, not under that of
        // the control file's single access, so matching has to look into the access file.
        ASSERT_EQ(ca_->AddPasswordKey(label, password, 1, 0, nullptr, nullptr, 0, memberId, &loadedKey), S_OK);
        hr = WQYFS_UnwrapWithLoadedKeys(ctl.Get(), 0);
        break;
    }
    if (c.want == E_FAIL) {
      EXPECT_TRUE(FAILED(hr)) << c.what;
    } else {
      EXPECT_EQ(hr, c.want) << c.what;
    }
    EXPECT_EQ(key->HasHandle() != 0, c.want == S_OK) << c.what;
    if (c.want == S_OK) {
      // Compares with the key the control file was made with, which proves that the chain from
      // credential through access file to container key gave the right value, not merely some
      // handle.
      EXPECT_TRUE(SameKeyValue(ca_, key.Get(), f->PeekKey())) << c.what;
      uint8_t id[16] = {};
      ASSERT_EQ(ctl->GetUnlockInfo(id, nullptr), S_OK);
      // The id recorded is that of the inner access, Alice's or the member's, not that of the
      // indirect access naming the file.
      EXPECT_EQ(Hex(id, 16), Hex(c.unlockedBy, 16)) << c.what;
      key->ReleaseHandle(ca_);
      // After locking again, a search among loaded keys finds nothing if the unwrap released its
      // own. The loaded-key case is left out, since there the caller's key is still loaded and
      // would open the container.
      if (c.credential != kLoadedKey) {
        EXPECT_EQ(WQYFS_UnwrapWithLoadedKeys(ctl.Get(), 0), E_WQ_ACCESSKEY_NOTFOUND)
            << c.what << ": the credential's keys are not kept";
      }
    }
    // Released at the end of the turn, so that it cannot open the container for another case.
    if (loadedKey != 0) {
      ca_->ReleaseKey(loadedKey);
    }
  }
  for (WQBstr x : {label, password, wrong, keyFilePath, keyFilePassword}) {
    WQBSTR_Free(x);
  }
  // TearDown knows the fixture's file_ but not this local control file, so its key handle is
  // released here while ca_ is still alive.
  f->PeekKey()->ReleaseHandle(ca_);
}

}  // namespace

}  // namespace control_test
