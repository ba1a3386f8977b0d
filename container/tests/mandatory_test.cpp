// The mandatory-accesses manager over a control file's accesses: the access
// file that the built program's cm wrote (digests by python3's hashlib),
// a certificate file of three certificates, digests that differ, files
// that are nowhere, the list-wide options, the filter, and a container
// unlocked through the access the manager added. Access files are
// enciphered, so the cases run in a sandbox whose /etc holds a
// record-protection key of the test's own.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "access/wqaccadd.h"
#include "container/wqkimand.h"
#include "container/wqyfs.h"
#include "controlfiles.h"
#include "cryptocore/tlvcipher.h"
#include "fakecontainer.h"
#include "foundation/wqresult.h"
#include "foundation/wqtlv.h"
#include "mandatoryscope.h"
#include "msgcatalog.h"
#include "pki/certapi.h"
#include "sandboxcases.h"
#include "testenv.h"
#include "yfshost.h"

namespace mandatory_test {

namespace {

// The cases run in two stages: one plain test makes a private /etc, an access file and a
// certificate bundle, then starts the MandatoryManager cases again in a sandbox and passes them
// the folder through the environment. There the fixture builds a control file holding one owner
// access. A case writes the mandatory list as a policy override, lets a manager or a plain
// function check or apply it, and compares the accesses as short text lines. A manager keeps the
// list it loaded, so a changed list counts only after SetPolicy or with a new manager.
constexpr const char* kAdminPassword = "Mandatory-Admin#2026";
// Index 28, the first of the scope's lists. MandatoryScope takes the fixed flag off its row, which
// lets the cases set overrides on it.
constexpr uint32_t kList = containertest::MandatoryScope::kMandatoryLists[0];

// Only the presence of the variable counts, not its value; the outer test sets it to 1 for the
// inner run.
bool InSandbox() { return getenv("VYR_MAND_SANDBOX") != nullptr; }
// Gives an empty string when the variable is unset, so the paths built from it would then start at
// the root folder.
std::string Files() {
  const char* d = getenv("VYR_MAND_FILES");
  return d != nullptr ? d : "";
}

// Widens char by char without decoding, so it holds for ASCII text only. The paths, hex digests
// and password used here must stay within that.
std::wstring W(const std::string& s) { return std::wstring(s.begin(), s.end()); }

// The files the cases use, made outside the sandbox of the cases: an access
// file written by cm with one administrator password access, and a PKCS #7
// file of three certificates.
TEST(MandatoryManagerSandbox, RunsInTheSandbox) {
  // Keeps a run that already has the variable from starting a further sandbox.
  if (InSandbox()) {
    GTEST_SKIP() << "the sandboxed copy runs the cases";
  }
  vyrtest::TempDir dir;
  const std::string etc = dir / "etc", share = dir / "share", home = dir / "home", files = dir / "files";
  // mkdir makes one level at a time, so share has to come before share/vyr_pro in this list.
  for (const std::string& d : {etc, share, share + "/vyr_pro", home, files}) {
    ASSERT_EQ(mkdir(d.c_str(), 0755), 0) << d;
  }
  // The key must be in place before cm runs. The inner cases get the same etc folder, so they read
  // mand.yaf with the key it was enciphered under.
  vyrtest::WriteRecordKey(etc);
  vyrtest::WriteFile(share + "/vyr_pro/wqml0409.mdb", vyrtest::ReadFile(vyrtest::BuiltEnglishCatalogue()));
  // The label Admin and kAdminPassword given here are the pair with which the first case later
  // opens its container, so both places must change together.
  const vyrtest::ProcessResult cm = vyrtest::RunSandboxed(
      etc, share, home,
      {vyrtest::VyrcmdPath(), "cm", "-q", "-f", files + "/mand.yaf", "-l", "Mandatory", "-p",
       std::string("Admin;a;") + kAdminPassword + ";N"},
      "", {"LANG=C.UTF-8", "LC_ALL=C.UTF-8"});
  ASSERT_EQ(cm.status, 0) << cm.out << cm.err;
  // Alice's and Bob's certificates and a third made here, in one PKCS #7
  // file made by OpenSSL.
  const std::string certs = vyrtest::SourceDir() + "/access/tests/data/certs/";
  // With prompt=no OpenSSL takes the subject from the file instead of asking for it, which would
  // stall or fail a run without a terminal.
  vyrtest::WriteFile(dir / "cert.cnf",
                     "[req]\ndistinguished_name=dn\nprompt=no\n[dn]\nCN=Carol\n"
                     "[v3]\nbasicConstraints=critical,CA:FALSE\nkeyUsage=critical,keyEncipherment\n");
  // Because of set -e the first failing command ends the script with its status. Without it only
  // the status of the last command would reach the check below. The cd makes the relative names
  // land in the temporary folder, and so files/three.p7b in the folder handed to the cases.
  const std::string script =
      "set -e\ncd " + vyrtest::Quote(dir.path()) +
      "\nopenssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out carol.key 2>/dev/null"
      "\nopenssl req -x509 -new -key carol.key -config cert.cnf -extensions v3 -days 30 -out carol.pem"
      "\nopenssl x509 -inform DER -in " + vyrtest::Quote(certs + "alice.der") + " -out alice.pem" +
      "\nopenssl x509 -inform DER -in " + vyrtest::Quote(certs + "bob.der") + " -out bob.pem" +
      "\nopenssl crl2pkcs7 -nocrl -certfile alice.pem -certfile bob.pem -certfile carol.pem -outform DER"
      " -out files/three.p7b\n";
  const vyrtest::ProcessResult bundle = vyrtest::RunProcess({"/bin/sh", "-c", script});
  ASSERT_EQ(bundle.status, 0) << bundle.err;

  // The dot in the pattern matters: it leaves out MandatoryManagerSandbox, the suite this test
  // itself belongs to.
  vyrtest::ExpectSandboxedCasesPass(etc, share, home, "MandatoryManager.*",
                                    {"VYR_MAND_SANDBOX=1", "VYR_MAND_FILES=" + files});
}

// One line of the mandatory list. The name is a file path or the word GlobalOptions; the value
// holds options parted by semicolons, such as target=keep;sha256= and a digest.
struct Item {
  std::wstring name;
  std::wstring value;
};

// Holds copies of the strings, so the calls can be compared after the function that made them has
// returned.
struct FilterCall {
  std::wstring target, text, id;
  uint32_t flags;
};

// Stores each call in the vector passed as context and turns down only the target "skip". An item
// without a target arrives as null and is accepted. Null strings are stored as "(none)", which
// keeps them apart from empty ones.
uint32_t RecordingFilter(void* context, const wchar_t* target, const wchar_t* text, const wchar_t* id,
                         uint32_t flags) {
  auto* calls = static_cast<std::vector<FilterCall>*>(context);
  auto s = [](const wchar_t* t) { return t != nullptr ? std::wstring(t) : std::wstring(L"(none)"); };
  calls->push_back({s(target), s(text), s(id), flags});
  return target == nullptr || wcscmp(target, L"skip") != 0 ? 1 : 0;
}

// Gives each case a new control file with the owner access as its only entry, which is the "1 00"
// at the head of the expected lists. scope_ is declared first and is therefore destroyed last, so
// the policies and registry paths stay in force until the other members are gone.
class MandatoryManager : public ::testing::Test {
 protected:
  // The skip leaves ca_ null and file_ empty, and gtest still calls TearDown afterwards. The
  // helpers contain fatal assertions that return only from the helper, so the
  // ASSERT_NO_FATAL_FAILURE wrappers are what stops the setup here.
  void SetUp() override {
    if (!InSandbox()) {
      GTEST_SKIP() << "runs inside the sandbox only";
    }
    ASSERT_EQ(WQTLV_SetRecordCipher(WQCC_GetTlvRecordCipher()), S_OK);
    ASSERT_NO_FATAL_FAILURE(containertest::NewSoftwareCryptoAccess(&ca_));
    ASSERT_NO_FATAL_FAILURE(containertest::NewControlFile(ca_, &file_, &w_));
    ASSERT_NO_FATAL_FAILURE(containertest::AddOwnerAccess(ca_, w_.Get(), file_->PeekKey(), ownerId_));
  }
  // The order counts: the key's handle is released through ca_, so this has to happen while file_
  // still holds the key and before ca_ is uninitialized. Both checks are needed for a skipped or
  // half-finished SetUp.
  void TearDown() override {
    w_.Reset();
    if (file_) {
      file_->PeekKey()->ReleaseHandle(ca_);
    }
    file_.Reset();
    if (ca_ != nullptr) {
      ca_->Uninitialize();
      ca_->Release();
    }
  }

  // Python computes the digest, so the expected value does not come from the hashing code under
  // test. Algorithm and path travel as arguments and need no quoting; Trim drops the newline that
  // print adds.
  static std::string Digest(const std::string& algorithm, const std::string& path) {
    const vyrtest::ProcessResult r = vyrtest::RunProcess(
        {"/usr/bin/python3", "-c",
         "import hashlib,sys; print(hashlib.new(sys.argv[1], open(sys.argv[2],'rb').read()).hexdigest())", algorithm,
         path});
    EXPECT_EQ(r.status, 0) << r.err;
    return vyrtest::Trim(r.out);
  }

  // Replaces the whole list; an empty vector leaves no override at all, which is the "no list"
  // case. A failed assertion returns only from this helper, and the calling case goes on.
  static void SetList(const std::vector<Item>& items) {
    // Without this the items of the previous table row would stay and the lists would grow from
    // row to row.
    WQPOL_RemoveOverride(kList);
    for (const Item& item : items) {
      ASSERT_EQ(WQPOL_AddOverrideListItem(kList, item.name.c_str(), item.value.c_str()), S_OK);
    }
  }

  // The manager comes back with its policy already chosen, so it is of no use for testing the
  // state before SetPolicy.
  static WQComPtr<iWQKI_MAND_Manager> NewManager() {
    WQComPtr<iWQKI_MAND_Manager> m;
    EXPECT_EQ(WQKI_MAND_CreateManager(IID_iWQKI_MAND_Manager, m.PutVoid()), S_OK);
    EXPECT_EQ(m->SetPolicy(static_cast<int32_t>(kList)), S_OK);
    return m;
  }

  // A mandatory access left from an earlier list: bob's certificate.
  void AddStaleMandatory(iCtlWrappings* w) {
    // Bob's certificate is also in three.p7b. Where that file is applied, the leftover and a
    // wanted access concern the same certificate, and the result must still hold three certificate
    // accesses, not four.
    containertest::AddTestCertificateAccess(ca_, w, file_->PeekKey(), "bob", WQACC_FLAG_MANDATORY, bobId_);
  }

  // "kind flags [file name]" per access, in collection order.
  static std::vector<std::string> Accesses(iCtlWrappings* w) {
    // The collection counts from 1, so the last index is GetCount itself. An indirect access to
    // mand.yaf with flags 4 reads "4 04 mand.yaf".
    std::vector<std::string> out;
    for (uint32_t i = 1; i <= w->GetCount(); ++i) {
      WQComPtr<iCtlWrapping> item;
      EXPECT_EQ(w->GetItem(i, item.Put()), S_OK);
      char text[64];
      snprintf(text, sizeof(text), "%u %02x", item->GetType(), item->GetFlags());
      std::string line = text;
      WQComPtr<iCtlWrappingInd> ind;
      // A failure here is normal: password and certificate accesses do not offer this interface,
      // and their lines end after the flags.
      if (SUCCEEDED(item->QueryInterface(IID_iCtlWrappingInd, ind.PutVoid()))) {
        WQBstr name = nullptr;
        EXPECT_EQ(ind->GetAccessFileName(&name), S_OK);
        const std::wstring n = name != nullptr ? std::wstring(name) : L"";
        line += " " + std::string(n.begin(), n.end());
        WQBSTR_Free(name);
      }
      out.push_back(line);
    }
    return out;
  }

  // Clones through iCtlObject and asks the copy for its wrappings, so a table row can change its
  // accesses while w_ keeps just the owner access for the next row.
  WQComPtr<iCtlWrappings> Clone() {
    WQComPtr<iCtlObject> object;
    EXPECT_EQ(w_->QueryInterface(IID_iCtlObject, object.PutVoid()), S_OK);
    WQComPtr<iCtlObject> copy;
    EXPECT_EQ(object->Clone(copy.Put()), S_OK);
    WQComPtr<iCtlWrappings> out;
    EXPECT_EQ(copy->QueryInterface(IID_iCtlWrappings, out.PutVoid()), S_OK);
    return out;
  }

  containertest::MandatoryScope scope_;
  IWQCA* ca_ = nullptr;
  WQComPtr<iEncryptedFile> file_;
  WQComPtr<iCtlWrappings> w_;
  uint8_t ownerId_[16] = {};
  uint8_t bobId_[16] = {};
};

// The access file cm wrote becomes the control file's mandatory access; its
// administrator password then opens the container through it.
TEST_F(MandatoryManager, AppliesTheAccessFileCmWroteAndTheContainerOpensThroughIt) {
  const std::string mand = Files() + "/mand.yaf";
  SetList({{W(mand), W("sha256=" + Digest("sha256", mand))}});
  WQComPtr<iWQKI_MAND_Manager> m;
  EXPECT_EQ(WQKI_MAND_CreateManager(IID_iWQKI_MAND_Manager, nullptr), E_INVALIDARG);
  ASSERT_EQ(WQKI_MAND_CreateManager(IID_iWQKI_MAND_Manager, m.PutVoid()), S_OK);
  void* self = nullptr;
  // The plain Release below gives back the reference this call adds; m keeps its own.
  ASSERT_EQ(m->QueryInterface(WQIID_NULL, &self), S_OK);
  EXPECT_NE(self, nullptr);
  m->Release();
  void* other = nullptr;
  EXPECT_EQ(m->QueryInterface(IID_iYFSCtl, &other), E_NOINTERFACE);
  EXPECT_TRUE(FAILED(m->Check(w_.Get(), nullptr))) << "no policy chosen yet";

  ASSERT_EQ(m->SetPolicy(static_cast<int32_t>(kList)), S_OK);
  // Starts at -1, a value no count can have, so a Check that leaves it unwritten shows up.
  int32_t expected = -1;
  EXPECT_EQ(m->Check(w_.Get(), &expected), E_WQ_WQKI_MANDATORY_NOT_MATCHING);
  EXPECT_EQ(expected, 1);
  ASSERT_EQ(m->Apply(ca_, w_.Get(), file_->PeekKey()), S_OK);
  // Recovery is the default role; an indirect access keeps neither role.
  EXPECT_EQ(Accesses(w_.Get()), (std::vector<std::string>{"1 00", "4 04 mand.yaf"}));
  EXPECT_EQ(m->Check(w_.Get(), &expected), S_OK);
  // S_FALSE means the accesses already fit the list and nothing was changed.
  EXPECT_EQ(m->Apply(ca_, w_.Get(), file_->PeekKey()), S_FALSE);

  // A mandatory access the list no longer names goes; other accesses stay.
  AddStaleMandatory(w_.Get());
  // The count stays 1 because it tells how many accesses the list asks for, not how many are
  // there; the surplus access alone causes the mismatch.
  EXPECT_EQ(m->Check(w_.Get(), &expected), E_WQ_WQKI_MANDATORY_NOT_MATCHING);
  EXPECT_EQ(expected, 1);
  ASSERT_EQ(m->Apply(ca_, w_.Get(), file_->PeekKey()), S_OK);
  EXPECT_EQ(Accesses(w_.Get()), (std::vector<std::string>{"1 00", "4 04 mand.yaf"}));
  // ... unless the list keeps existing accesses.
  AddStaleMandatory(w_.Get());
  SetList({{L"GlobalOptions", L"NeverRemoveExisting=1"}, {W(mand), W("sha256=" + Digest("sha256", mand))}});
  EXPECT_EQ(m->Check(w_.Get(), nullptr), E_WQ_WQKI_MANDATORY_NOT_MATCHING) << "the list loaded before is kept";
  ASSERT_EQ(m->SetPolicy(static_cast<int32_t>(kList)), S_OK);
  EXPECT_EQ(m->Check(w_.Get(), &expected), S_OK);
  EXPECT_EQ(expected, 1);
  // The three are the owner access, the access file and Bob's certificate.
  EXPECT_EQ(Accesses(w_.Get()).size(), 3u);

  // The container opens with the password inside the access file.
  WQBstr image = nullptr;
  ASSERT_EQ(file_->Encode(&image), S_OK);
  WQComPtr<containertest::FakeContainer> container(new containertest::FakeContainer());
  container->AddRef();
  container->ca = ca_;
  container->followKey = true;
  WQComPtr<iYFSCtl> ctl;
  ASSERT_EQ(WQYFS_CreateControl(container.Get(), ca_, W(Files() + "/c.vyr").c_str(), ctl.Put()), S_OK);
  WQComPtr<iEncryptionKey> key;
  // The image is binary data in a WQBstr, so its length is taken in bytes and not in characters.
  ASSERT_EQ(WQYFS_LoadControlFile(ctl.Get(), reinterpret_cast<uint8_t*>(image), WQBSTR_ByteLen(image), key.Put()),
            S_OK);
  WQBSTR_Free(image);
  container->key = key.Get();
  WQBstr label = WQBSTR_Alloc(L"Admin"), password = WQBSTR_Alloc(W(kAdminPassword).c_str());
  EXPECT_EQ(WQYFS_UnwrapWithPassword(ctl.Get(), label, password), S_OK);
  EXPECT_TRUE(key->HasHandle());
  uint32_t privileged = 9;
  ASSERT_EQ(ctl->GetUnlockInfo(nullptr, &privileged), S_OK);
  EXPECT_EQ(privileged, 1u) << "an administrator access inside the mandatory access file";
  // Must come before TearDown uninitializes ca_, through which the handle is released.
  key->ReleaseHandle(ca_);
  WQBSTR_Free(label);
  WQBSTR_Free(password);
}

// Each row starts with the owner access and a stale mandatory one, then runs Check and Apply on
// the same manager.
TEST_F(MandatoryManager, ChecksAndAppliesEachKindOfList) {
  const std::string mand = Files() + "/mand.yaf", three = Files() + "/three.p7b";
  const std::wstring mandSha = W(Digest("sha256", mand));
  std::wstring wrongSha = mandSha;
  // Changing one hex digit keeps the digest well formed, so only the comparison with the file can
  // fail.
  wrongSha[0] = wrongSha[0] == L'0' ? L'1' : L'0';
  // The after column shows when the stale access "2 04" goes. A missing file or missing digest
  // leaves it in place, but with a differing digest it is already gone when Apply fails. In the
  // row with the file that is nowhere, expected is 3, counting the certificates of the file that
  // was found.
  struct Case {
    const char* what;
    std::vector<Item> items;
    HRESULT check;
    int32_t expected;
    HRESULT apply;
    std::vector<std::string> after;  // the accesses after Apply
  } cases[] = {
      {"a certificate file of three certificates",
       {{W(three), W("sha256=" + Digest("sha256", three))}},
       E_WQ_WQKI_MANDATORY_NOT_MATCHING, 3, S_OK,
       {"1 00", "2 05", "2 05", "2 05"}},
      {"an access file by its SHA-512 digest",
       {{W(mand), W("sha512=" + Digest("sha512", mand))}},
       E_WQ_WQKI_MANDATORY_NOT_MATCHING, 1, S_OK,
       {"1 00", "4 04 mand.yaf"}},
      {"an administrator item", {{W(mand), L"admin=1;sha256=" + mandSha}}, E_WQ_WQKI_MANDATORY_NOT_MATCHING, 1, S_OK,
       {"1 00", "4 04 mand.yaf"}},
      {"an access file of another digest",
       {{W(mand), L"sha256=" + wrongSha}},
       E_WQ_WQKI_MANDATORY_NOT_MATCHING, 1, E_WQ_WQKI_MANDATORY_HASH_CHECK_FAILED,
       {"1 00"}},
      // A file that cannot be found now leaves the mandatory accesses alone.
      {"a file that is nowhere",
       {{W(three), W("sha256=" + Digest("sha256", three))}, {L"/nonexistent/gone.yaf", L"sha256=" + mandSha}},
       E_WQ_WQKI_MANDATORY_MISSING, 3, E_WQ_WQKI_MANDATORY_MISSING,
       {"1 00", "2 04"}},
      {"an item without a digest", {{W(mand), L"target=x"}}, E_WQ_WQKI_MANDATORY_HASH_MISSING, 0,
       E_WQ_WQKI_MANDATORY_HASH_MISSING, {"1 00", "2 04"}},
      {"only the list-wide options", {{L"GlobalOptions", L"NeverRemoveExisting=1"}}, S_OK, 0, S_FALSE,
       {"1 00", "2 04"}},
      {"no list", {}, S_OK, 0, S_FALSE, {"1 00", "2 04"}},
  };
  for (const Case& c : cases) {
    SetList(c.items);
    WQComPtr<iCtlWrappings> w = Clone();
    AddStaleMandatory(w.Get());
    WQComPtr<iWQKI_MAND_Manager> m = NewManager();
    int32_t expected = -1;
    EXPECT_EQ(m->Check(w.Get(), &expected), c.check) << c.what;
    EXPECT_EQ(expected, c.expected) << c.what;
    EXPECT_EQ(m->Apply(ca_, w.Get(), file_->PeekKey()), c.apply) << c.what;
    EXPECT_EQ(Accesses(w.Get()), c.after) << c.what;
    // The same manager and one that loads the list anew must both be content. The S_FALSE rows
    // need no second look, as their first Check already gave S_OK.
    if (c.apply == S_OK) {
      EXPECT_EQ(m->Check(w.Get(), nullptr), S_OK) << c.what;
      EXPECT_EQ(NewManager()->Check(w.Get(), nullptr), S_OK) << c.what << ", read afresh";
    }
  }
}

TEST_F(MandatoryManager, TheFilterDecidesOncePerLoadedList) {
  const std::string mand = Files() + "/mand.yaf", three = Files() + "/three.p7b";
  // An item left out is not looked for: its missing file stops nothing.
  SetList({{W(three), W("target=keep;text=Three certificates;id=7;sha256=" + Digest("sha256", three))},
           {W(mand), W("target=skip;sha256=" + Digest("sha256", mand))},
           {L"/nonexistent/gone.yaf", W("target=skip;sha256=" + Digest("sha256", mand))}});
  std::vector<FilterCall> calls;
  // Three items give three filter calls in all, although the list is used for checking and for
  // applying. If the filter's answer were ignored, the third item would end this with the
  // missing-file error.
  ASSERT_EQ(WQKI_MAND_ApplyPolicyWithManager(ca_, w_.Get(), file_->PeekKey(), static_cast<int32_t>(kList),
                                             RecordingFilter, &calls),
            S_OK);
  EXPECT_EQ(Accesses(w_.Get()), (std::vector<std::string>{"1 00", "2 05", "2 05", "2 05"}));
  ASSERT_EQ(calls.size(), 3u) << "Check and Apply share one filtered list";
  EXPECT_EQ(calls[0].target, L"keep");
  EXPECT_EQ(calls[0].text, L"Three certificates");
  EXPECT_EQ(calls[0].id, L"7");
  // These are the flags shown as 05 in the lines above: mandatory is 04 and recovery, the default
  // role, is 01.
  EXPECT_EQ(calls[0].flags, WQACC_FLAG_MANDATORY | WQACC_FLAG_RECOVERY);
  EXPECT_EQ(calls[1].target, L"skip");
  EXPECT_EQ(calls[1].text, L"(none)");

  // A new filter runs again over the loaded list; without one every item
  // counts.
  WQComPtr<iWQKI_MAND_Manager> m = NewManager();
  ASSERT_EQ(m->SetFilter(RecordingFilter, &calls), S_OK);
  int32_t expected = 0;
  EXPECT_EQ(m->Check(w_.Get(), &expected), S_OK);
  EXPECT_EQ(expected, 3);
  // The vector still holds the three earlier calls, and the new manager adds three of its own.
  EXPECT_EQ(calls.size(), 6u);
  ASSERT_EQ(m->SetFilter(nullptr, nullptr), S_OK);
  // Now gone.yaf counts too and cannot be found. The 4 is made up of three certificates and
  // mand.yaf.
  EXPECT_EQ(m->Check(w_.Get(), &expected), E_WQ_WQKI_MANDATORY_MISSING);
  EXPECT_EQ(expected, 4);
}

// The plain function applies item after item and stops at the first
// failure; new containers never take SOS-only items, other callers may.
TEST_F(MandatoryManager, PlainFunctionStopsAtTheFirstFailure) {
  const std::string mand = Files() + "/mand.yaf", three = Files() + "/three.p7b";
  const std::wstring mandSha = W(Digest("sha256", mand));
  std::wstring wrongSha = mandSha;
  wrongSha[0] = wrongSha[0] == L'0' ? L'1' : L'0';
  const Item threeItem = {W(three), W("sha256=" + Digest("sha256", three))};
  // S_FALSE stands for a list from which nothing was applied. In the second row the certificates
  // come after the failing item and so are not added. An allowed SOS-only item carries 40 on top
  // of the mandatory 04, which gives 44.
  struct Case {
    const char* what;
    std::vector<Item> items;
    uint32_t allowSosOnly;
    HRESULT want;
    std::vector<std::string> after;
  } cases[] = {
      {"three certificates", {threeItem}, 0, S_OK, {"1 00", "2 05", "2 05", "2 05"}},
      {"a digest that differs first", {{W(mand), L"sha256=" + wrongSha}, threeItem}, 0,
       E_WQ_WQKI_MANDATORY_HASH_CHECK_FAILED, {"1 00"}},
      {"an SOS-only item", {{W(mand), L"sosonly=1;sha256=" + mandSha}}, 0, S_FALSE, {"1 00"}},
      {"an SOS-only item allowed", {{W(mand), L"sosonly=1;sha256=" + mandSha}}, 1, S_OK, {"1 00", "4 44 mand.yaf"}},
  };
  for (const Case& c : cases) {
    SetList(c.items);
    WQComPtr<iCtlWrappings> w = Clone();
    // Takes the list's index directly, with no manager and no SetPolicy, so the list set just
    // before is the one used.
    EXPECT_EQ(WQKI_MAND_ApplyMandatoryPolicy(ca_, w.Get(), file_->PeekKey(), kList, c.allowSosOnly), c.want)
        << c.what;
    EXPECT_EQ(Accesses(w.Get()), c.after) << c.what;
  }
}

}  // namespace

}  // namespace mandatory_test
