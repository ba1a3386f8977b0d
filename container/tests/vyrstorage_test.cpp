// Certificate stores kept inside containers: the container view of the safe
// storage over real container files (stores opened with loaded keys, folders,
// items and the index surviving a close, what is refused and reported), the
// replacement of a store's access, and the certificate-store resources
// listing the same certificates from a container as from the directory
// storage.
#include <cstdlib>
#include <set>
#include <string>
#include <vector>

#include "cfstorage/cfobjects.h"
#include "container/wqvyr.h"
#include "container/wqvyrstorage.h"
#include "container/wqyfsservices.h"
#include "cryptoaccess/wqca.h"
#include "pki/asnobject.h"
#include "pki/certstorexml.h"
#include "pki/csresources.h"
#include "pki/safestorage.h"
#include "pki/wqcertstores.h"
#include "mandatoryscope.h"
#include "policy/producthooks.h"
#include "yfs_test.h"

namespace vyrstorage_test {

using namespace yfstest;

namespace {

// Starts the VyrStorage cases again inside the sandbox. The copy running there skips this case, so
// it does not start another sandbox from within one.
TEST(VyrStorageSandbox, RunsInTheSandbox) {
  if (InSandbox()) {
    GTEST_SKIP() << "the sandboxed copy runs the cases";
  }
  RunSuitesInSandbox("VyrStorage.*");
}

// Takes the length from the string's byte count, so zero bytes and odd lengths in DER data
// survive. Null gives an empty string, and the caller still owns b.
std::string Bytes(WQBstr b) {
  return b == nullptr ? std::string() : std::string(reinterpret_cast<const char*>(b), WQBSTR_ByteLen(b));
}

// Owns one WQBstr holding the raw bytes of s. The destructor frees it, so a Blob must outlive the
// calls that are given p, and two objects must not share one p.
struct Blob {
  WQBstr p;
  explicit Blob(const std::string& s) : p(WQBSTR_AllocBytes(s.data(), static_cast<uint32_t>(s.size()))) {}
  ~Blob() { WQBSTR_Free(p); }
};

// As the container object's tests, with the mandatory-members list
// settable: a new store gets its access from there.
class VyrStorage : public ::testing::Test {
 protected:
  // Outside the sandbox the skip leaves before anything is set up. GoogleTest still calls TearDown
  // then, which is why that method has to cope with a null storage_ and an empty keys_. The record
  // cipher and the crypto access come first, because the containers made later depend on both.
  void SetUp() override {
    if (!InSandbox()) {
      GTEST_SKIP() << "runs inside the sandbox only";
    }
    ASSERT_EQ(WQTLV_SetRecordCipher(WQCC_GetTlvRecordCipher()), S_OK);
    ASSERT_EQ(WQYFS_StartCryptoAccess(), S_OK);
    location_ = W(dir_ / "stores");
    ASSERT_EQ(mkdir((dir_ / "stores").c_str(), 0700), 0);
    WQComPtr<IUnknown> unknown;
    ASSERT_EQ(WQYFS_GetCryptoAccess(unknown.Put()), S_OK);
    ASSERT_EQ(unknown.As(&ca_), S_OK);
    ASSERT_EQ(WQYFS_CreateContainerSafeStorage(storage_.Put()), S_OK);
    ASSERT_EQ(storage_->SetRoot(location_.c_str()), S_OK);
  }
  // Undoes SetUp in reverse: the store is closed and its object dropped while the loaded keys
  // still exist, then the keys are released through ca_, and the crypto access stops last. The
  // result of CloseStore is not checked, since a test may already have closed its store or left it
  // in a failed state.
  void TearDown() override {
    if (storage_) {
      storage_->CloseStore();
      storage_.Reset();
    }
    for (uint64_t h : keys_) {
      ca_->ReleaseKey(h);
    }
    ca_.Reset();
    if (InSandbox()) {
      WQYFS_StopCryptoAccess();
    }
  }

  // New containers get a certificate access for alice, whose key file is
  // kf_3des.p12; the digest is python3's.
  void RequireAliceAccess() {
    const std::string cert = vyrtest::SourceDir() + "/cryptoaccess/tests/data/alice.der";
    vyrtest::ProcessResult r = vyrtest::RunProcess(
        {"/usr/bin/python3", "-c",
         "import hashlib,sys; print(hashlib.sha256(open(sys.argv[1],'rb').read()).hexdigest())", cert});
    ASSERT_EQ(r.status, 0);
    // The script prints 64 hex digits and a newline. substr(0, 64) keeps the digits alone, so the
    // list value reads "sha256=" followed by exactly the digest.
    ASSERT_EQ(WQPOL_AddOverrideListItem(WQAPP_GetMandatoryMembersPolicy(), W(cert).c_str(),
                                        (L"sha256=" + W(r.out.substr(0, 64))).c_str()),
              S_OK);
  }

  // The store opened with alice's key file through the handle API.
  static WQVyrHandle OpenAsAlice(const std::wstring& path) {
    const std::wstring keyFile = W(vyrtest::SourceDir() + "/cryptoaccess/tests/data/kf_3des.p12");
    WQVyrHandle h = nullptr;
    // EXPECT rather than ASSERT, because a fatal assertion cannot be used in a function that
    // returns a value. If the open fails the test goes on with whatever h holds, which starts as
    // null.
    EXPECT_EQ(WQVYR_Open(path.c_str(), WQVYR_OPEN_KEYFILE, keyFile.c_str(), L"vyr-secret", nullptr, nullptr, &h),
              S_OK);
    return h;
  }

  std::wstring Path(const std::string& name) const { return W(dir_ / name); }

  // A store container with one password access; its id comes back.
  std::vector<uint8_t> MakeStore(const std::wstring& name, const wchar_t* label, const wchar_t* password) {
    // The file goes under location_ as it is at the time of the call, so a test can point
    // location_ at another folder first. The storage object is not involved and keeps its own
    // root.
    WQVyrHandle h = nullptr;
    // Access ids are 16 bytes. ReplaceAccess later uses this one to pick the access to replace.
    std::vector<uint8_t> id(16);
    EXPECT_EQ(WQVYR_Create((location_ + L"/" + name).c_str(), 0, nullptr, &h), S_OK);
    EXPECT_EQ(WQVYR_AddPasswordAccess(h, label, password, id.data()), S_OK);
    EXPECT_EQ(WQVYR_Close(h, nullptr, nullptr), S_OK);
    return id;
  }

  // The password's key loaded into the container code's crypto access.
  uint64_t LoadKey(const wchar_t* label, const wchar_t* password) {
    // OpenStore takes no password, so a store can be opened only after a matching key has been
    // loaded here. Label and password must be the ones given to MakeStore. The key's id is the
    // digest of the label.
    Bstr l(label), p(password);
    uint8_t id[16];
    EXPECT_EQ(ca_->DigestText(l.p, id), S_OK);
    uint64_t handle = 0;
    EXPECT_EQ(ca_->AddPasswordKey(l.p, p.p, 1, 0, nullptr, nullptr, 0, id, &handle), S_OK);
    // Remembered so that TearDown releases the key; tests must not release it themselves.
    keys_.push_back(handle);
    return handle;
  }

  // Collects the names in a set, so the order in which the storage lists them does not matter. A
  // name listed twice would not show. The array and its strings are freed together, using the
  // count that came with them.
  std::set<std::wstring> Folders() {
    wchar_t** names = nullptr;
    uint32_t count = 0;
    EXPECT_EQ(storage_->ListFolders(&names, &count), S_OK);
    std::set<std::wstring> out;
    for (uint32_t i = 0; i < count; ++i) {
      out.insert(names[i]);
    }
    WQPKI_FreeFolderNames(names, count);
    return out;
  }

  // Also expects S_OK for a folder that does not exist; callers tell that case only by the empty
  // set.
  std::set<std::wstring> Items(const wchar_t* folder) {
    WQBstr* names = nullptr;
    uint32_t count = 0;
    EXPECT_EQ(storage_->ListItems(folder, &names, &count), S_OK);
    std::set<std::wstring> out;
    for (uint32_t i = 0; i < count; ++i) {
      out.insert(reinterpret_cast<const wchar_t*>(names[i]));
    }
    WQPKI_FreeItemNames(names, count);
    return out;
  }

  // When want is a failure, b is expected to stay null, which Bytes turns into an empty string.
  // The content is then of no interest and the HRESULT is the check.
  std::string Item(const wchar_t* item, const wchar_t* folder, HRESULT want = S_OK) {
    WQBstr b = nullptr;
    EXPECT_EQ(storage_->ReadItem(item, folder, &b), want);
    std::string s = Bytes(b);
    WQBSTR_Free(b);
    return s;
  }

  // Members are destroyed in reverse order, so the policy scope declared first outlives the
  // temporary folder and the interface pointers.
  containertest::MandatoryScope scope_;
  vyrtest::TempDir dir_;
  std::wstring location_;
  WQComPtr<IWQCA> ca_;
  WQComPtr<iSafeStorage> storage_;
  std::vector<uint64_t> keys_;
};

// Folders are folder entries, items file entries inside them and the index
// the root entry "index.xml"; all of it is enciphered in the container file
// and comes back after the store is closed and opened again.
TEST_F(VyrStorage, FoldersItemsAndIndexLiveInTheContainer) {
  MakeStore(L"safe", kOwner, kOwnerPassword);
  LoadKey(kOwner, kOwnerPassword);
  {
    // A folder holding only a folder, made through the handle API.
    WQVyrHandle h = nullptr;
    // The handle is closed again before the storage opens the same file, so the folders are read
    // back from what was saved.
    ASSERT_EQ(WQVYR_Open((location_ + L"/safe").c_str(), WQVYR_OPEN_PASSWORD, kOwner, kOwnerPassword, nullptr,
                         nullptr, &h),
              S_OK);
    ASSERT_EQ(WQVYR_CreateFolder(h, L"nested"), S_OK);
    ASSERT_EQ(WQVYR_CreateFolder(h, L"nested/inner"), S_OK);
    ASSERT_EQ(WQVYR_Close(h, nullptr, nullptr), S_OK);
  }
  ASSERT_EQ(storage_->OpenStore(L"safe"), S_OK);
  WQBstr index = nullptr;
  // A new container has no index entry, and that is reported as not found rather than as an empty
  // index.
  EXPECT_EQ(storage_->ReadIndex(&index), E_NOTFOUND);
  EXPECT_EQ(Folders(), std::set<std::wstring>{L"nested"});
  EXPECT_TRUE(Items(L"nested").empty()) << "its folder is no item";

  const std::string indexXml = "<certstore name=\"safe\">plain index text</certstore>";
  const std::string cert = "CERTIFICATE-BYTES-THAT-MUST-NOT-BE-SEEN-IN-CLEAR";
  // The 3000-byte block differs from certBlob in both length and content, so a refused or
  // incomplete overwrite of b.cer can be recognised.
  Blob indexBlob(indexXml), certBlob(cert), other(std::string(3000, 'x'));
  ASSERT_EQ(storage_->WriteIndex(indexBlob.p), S_OK);
  ASSERT_EQ(storage_->CreateFolder(L"trusted", 0), S_OK);
  ASSERT_EQ(storage_->CreateFolder(L"empty", 0), S_OK);
  EXPECT_EQ(storage_->CreateFolder(L"trusted", 0), E_EXISTS);
  ASSERT_EQ(storage_->WriteItem(L"a.cer", certBlob.p, L"trusted", 0), S_OK);
  ASSERT_EQ(storage_->WriteItem(L"b.cer", other.p, L"trusted", 0), S_OK);
  EXPECT_TRUE(FAILED(storage_->WriteItem(L"b.cer", certBlob.p, L"trusted", 0))) << "kept without replace";
  EXPECT_EQ(Item(L"b.cer", L"trusted"), std::string(3000, 'x'));

  int32_t exists = -1;
  // A missing name is an answer, not an error: the call succeeds and sets 0. "index.xml" also
  // gives 0 although the root holds an entry of that name, because that entry is a file.
  const std::pair<const wchar_t*, int32_t> kExists[] = {{L"trusted", 1}, {L"empty", 1}, {L"index.xml", 0},
                                                        {L"missing", 0}};
  for (auto [name, want] : kExists) {
    EXPECT_EQ(storage_->FolderExists(name, &exists), S_OK);
    EXPECT_EQ(exists, want) << "folder " << name;
  }
  EXPECT_EQ(storage_->DeleteFolder(L"trusted", 0), E_DIR_NOT_EMPTY);
  ASSERT_EQ(storage_->CloseStore(), S_OK);
  // The raw file is searched only after the close, when everything written has been saved. Neither
  // the item's bytes nor the index text may appear in it.
  EXPECT_EQ(vyrtest::ReadFile(dir_ / "stores/safe").find(cert), std::string::npos);
  EXPECT_EQ(vyrtest::ReadFile(dir_ / "stores/safe").find("plain index text"), std::string::npos);

  ASSERT_EQ(storage_->OpenStore(L"safe"), S_OK);
  ASSERT_EQ(storage_->ReadIndex(&index), S_OK);
  EXPECT_EQ(Bytes(index), indexXml);
  WQBSTR_Free(index);
  EXPECT_EQ(Folders(), (std::set<std::wstring>{L"trusted", L"empty", L"nested"}));
  EXPECT_EQ(Items(L"trusted"), (std::set<std::wstring>{L"a.cer", L"b.cer"}));
  EXPECT_TRUE(Items(L"empty").empty());
  // Listing a missing folder succeeds with nothing in it, while reading a missing item from an
  // existing folder fails with E_FILE_NOT_FOUND.
  EXPECT_TRUE(Items(L"missing").empty());
  EXPECT_EQ(Item(L"a.cer", L"trusted"), cert);
  Item(L"c.cer", L"trusted", E_FILE_NOT_FOUND);

  // The new content is 48 bytes where the old was 3000. Comparing the whole item afterwards would
  // show any old bytes left behind the new end.
  ASSERT_EQ(storage_->WriteItem(L"b.cer", certBlob.p, L"trusted", WQSAFE_REPLACE), S_OK);
  EXPECT_EQ(Item(L"b.cer", L"trusted"), cert);
  ASSERT_EQ(storage_->DeleteItem(L"a.cer", L"trusted"), S_OK);
  EXPECT_EQ(Items(L"trusted"), std::set<std::wstring>{L"b.cer"});
  // Replacing a folder leaves an empty one of that name.
  ASSERT_EQ(storage_->CreateFolder(L"trusted", WQSAFE_REPLACE), S_OK);
  EXPECT_TRUE(Items(L"trusted").empty());
  ASSERT_EQ(storage_->DeleteFolder(L"empty", 0), S_OK);
  EXPECT_EQ(storage_->DeleteFolder(L"nested", 0), E_DIR_NOT_EMPTY) << "a folder inside counts";
  ASSERT_EQ(storage_->DeleteFolder(L"nested", WQSAFE_DELETE_NOT_EMPTY), S_OK);
  EXPECT_EQ(Folders(), std::set<std::wstring>{L"trusted"});
  // "nested" was deleted with a folder inside; this one holds an item, so the flag is tried on
  // both kinds of content.
  ASSERT_EQ(storage_->CreateFolder(L"gone", 0), S_OK);
  ASSERT_EQ(storage_->WriteItem(L"x.cer", certBlob.p, L"gone", 0), S_OK);
  ASSERT_EQ(storage_->DeleteFolder(L"gone", WQSAFE_DELETE_NOT_EMPTY), S_OK);
  EXPECT_EQ(Folders(), std::set<std::wstring>{L"trusted"});
  EXPECT_EQ(storage_->CloseStore(), S_OK);
  EXPECT_EQ(storage_->CloseStore(), S_OK) << "nothing current";
}

TEST_F(VyrStorage, StoresAreCreatedOpenedAndDeletedAsContainerFiles) {
  EXPECT_EQ(storage_->OpenStore(L"missing"), E_NOTFOUND);
  // The stranger's password is never loaded with LoadKey, so the container exists but none of the
  // test's keys fits it.
  MakeStore(L"foreign", L"stranger", L"Stranger-Pass-77!z");
  EXPECT_EQ(storage_->OpenStore(L"foreign"), E_WQ_ACCESSKEY_NOTFOUND) << "no loaded key opens it";

  // A new store has the accesses the policies make mandatory; without any,
  // nothing can be saved, and closing says so.
  ASSERT_EQ(storage_->CreateStore(L"bare", 0), S_OK);
  // Creating the store without an access succeeded; the error appears at the first change that has
  // to be saved, and again at the close.
  EXPECT_EQ(storage_->CreateFolder(L"f", 0), E_WQ_WQKI_WRAPPINGS_EMPTY);
  EXPECT_EQ(storage_->CloseStore(), E_WQ_WQKI_WRAPPINGS_EMPTY);
  EXPECT_EQ(storage_->CreateFolder(L"f", 0), E_NOT_INITIALIZED) << "no store is current after the close";
  // The policy has to be in place before CreateStore, since the new container gets its accesses
  // there. "bare" was created without it and "fresh" is created with it.
  RequireAliceAccess();
  ASSERT_EQ(storage_->CreateStore(L"fresh", 0), S_OK);
  ASSERT_EQ(storage_->CreateFolder(L"f", 0), S_OK);
  ASSERT_EQ(storage_->CloseStore(), S_OK);
  // Opening with alice's key file through the handle API checks the saved file independently of
  // the storage object: her access is there, and a storage folder is an entry whose attributes are
  // exactly WQVYR_ATTR_FOLDER.
  WQVyrHandle h = OpenAsAlice(location_ + L"/fresh");
  uint32_t attributes = 0;
  EXPECT_EQ(WQVYR_GetEntryAttributes(h, L"f", &attributes), S_OK);
  EXPECT_EQ(attributes, WQVYR_ATTR_FOLDER);
  EXPECT_EQ(WQVYR_Close(h, nullptr, nullptr), S_OK);
  EXPECT_EQ(storage_->CreateStore(L"fresh", 0), E_FILE_EXISTS);
  ASSERT_EQ(storage_->CreateStore(L"fresh", WQSAFE_REPLACE), S_OK);
  EXPECT_TRUE(Folders().empty()) << "a new container";
  ASSERT_EQ(storage_->CloseStore(), S_OK);

  // A store with entries stays unless its deletion may take them.
  MakeStore(L"full", kOwner, kOwnerPassword);
  LoadKey(kOwner, kOwnerPassword);
  ASSERT_EQ(storage_->OpenStore(L"full"), S_OK);
  ASSERT_EQ(storage_->CreateFolder(L"f", 0), S_OK);
  ASSERT_EQ(storage_->CloseStore(), S_OK);
  // Without the flag the deletion depends on whether the container has entries. The refusal must
  // leave the file in place, and the same call succeeds below once the folder "f" is gone.
  EXPECT_EQ(storage_->DeleteStore(L"full", 0), E_DIR_NOT_EMPTY);
  EXPECT_TRUE(vyrtest::ReadFile(dir_ / "stores/full").size() > 0);
  ASSERT_EQ(storage_->OpenStore(L"full"), S_OK);
  ASSERT_EQ(storage_->DeleteFolder(L"f", 0), S_OK);
  ASSERT_EQ(storage_->CloseStore(), S_OK);
  EXPECT_EQ(storage_->DeleteStore(L"full", 0), S_OK);
  EXPECT_NE(access((dir_ / "stores/full").c_str(), F_OK), 0);
  // The flag decides how a missing store is reported: E_FILE_NOT_FOUND with 0, but success with
  // WQSAFE_DELETE_NOT_EMPTY, as the second deletion of "fresh" shows.
  EXPECT_EQ(storage_->DeleteStore(L"missing", 0), E_FILE_NOT_FOUND);
  EXPECT_EQ(storage_->DeleteStore(L"fresh", WQSAFE_DELETE_NOT_EMPTY), S_OK);
  EXPECT_NE(access((dir_ / "stores/fresh").c_str(), F_OK), 0);
  EXPECT_EQ(storage_->DeleteStore(L"fresh", WQSAFE_DELETE_NOT_EMPTY), S_OK) << "already gone";
}

// Names that are not one plain component never reach a file or an entry.
TEST_F(VyrStorage, NamesWithSeparatorsOrDotsAreRefused) {
  // The file lies beside the "stores" folder, so "../victim" taken from the storage's root would
  // lead exactly to it.
  vyrtest::WriteFile(dir_ / "victim", "outside the location");
  RequireAliceAccess();
  // A store must be current during the loop. Otherwise the folder and item calls could fail for
  // lack of a store instead of for the name.
  ASSERT_EQ(storage_->CreateStore(L"store", 0), S_OK);
  Blob blob("bytes");
  const wchar_t* const kBad[] = {L"../victim", L"a/b", L"a\\b", L"..", L".", L""};
  for (const wchar_t* bad : kBad) {
    SCOPED_TRACE(testing::PrintToString(std::wstring(bad)));
    // With this flag a store that is merely missing counts as deleted, so E_INVALIDARG shows that
    // the name itself was refused.
    EXPECT_EQ(storage_->DeleteStore(bad, WQSAFE_DELETE_NOT_EMPTY), E_INVALIDARG);
    EXPECT_EQ(storage_->OpenStore(bad), E_INVALIDARG);
    EXPECT_EQ(storage_->CreateFolder(bad, 0), E_INVALIDARG);
    EXPECT_EQ(storage_->DeleteFolder(bad, WQSAFE_DELETE_NOT_EMPTY), E_INVALIDARG);
    // Item and folder name are each tried bad while the other is good. The folder "f" was never
    // created, yet the bad item name is what gets reported.
    EXPECT_EQ(storage_->WriteItem(bad, blob.p, L"f", 0), E_INVALIDARG);
    EXPECT_EQ(storage_->WriteItem(L"i", blob.p, bad, 0), E_INVALIDARG);
  }
  EXPECT_EQ(vyrtest::ReadFile(dir_ / "victim"), "outside the location");
  EXPECT_EQ(storage_->CloseStore(), S_OK);
  // Without a current store the store's operations fail cleanly.
  WQBstr out = nullptr;
  EXPECT_EQ(storage_->ReadIndex(&out), E_NOT_INITIALIZED);
  EXPECT_EQ(storage_->WriteItem(L"i", blob.p, L"f", 0), E_NOT_INITIALIZED);
  wchar_t** names = nullptr;
  uint32_t count = 0;
  EXPECT_EQ(storage_->ListFolders(&names, &count), E_NOT_INITIALIZED);
  // A storage that never got SetRoot has no folder to create stores in, and says so with the same
  // code as a missing current store.
  WQComPtr<iSafeStorage> unrooted;
  ASSERT_EQ(WQYFS_CreateContainerSafeStorage(unrooted.Put()), S_OK);
  EXPECT_EQ(unrooted->CreateStore(L"s", 0), E_NOT_INITIALIZED);
  WQComPtr<IUnknown> unknown;
  EXPECT_EQ(unrooted->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(unknown.Put())), S_OK);
  WQComPtr<IWQCA> none;
  EXPECT_EQ(unrooted->QueryInterface(IWQCA::kIid, reinterpret_cast<void**>(none.Put())), E_NOINTERFACE);
}

// A store's password or certificate access is replaced by one for another
// password key; only the new password opens the container afterwards.
TEST_F(VyrStorage, ReplaceAccessSwapsPasswordAndCertificateAccesses) {
  std::vector<uint8_t> ownerId = MakeStore(L"safe", kOwner, kOwnerPassword);
  LoadKey(kOwner, kOwnerPassword);
  // The handle names a key already loaded into the crypto access; ReplaceAccess takes this handle,
  // not a label or password. It serves for both replacements in this test.
  uint64_t newKey = LoadKey(L"successor", L"Successor-Pass-31!k");
  uint64_t unused = 0;
  EXPECT_EQ(storage_->ReplaceAccess(nullptr, ownerId.data(), 0, &newKey), E_NOT_INITIALIZED);
  ASSERT_EQ(storage_->OpenStore(L"safe"), S_OK);
  // An id that belongs to no access is reported as E_NOTFOUND, even though the key handle passed
  // with it is 0.
  const uint8_t unknownId[16] = {9, 9, 9};
  EXPECT_EQ(storage_->ReplaceAccess(nullptr, unknownId, 0, &unused), E_NOTFOUND);
  WQComPtr<IUnknown> caUnknown;
  ASSERT_EQ(ca_->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(caUnknown.Put())), S_OK);
  // The crypto access is handed over explicitly here, while the certificate case below passes
  // null. Both forms must work with the same key handle.
  ASSERT_EQ(storage_->ReplaceAccess(caUnknown.Get(), ownerId.data(), 0, &newKey), S_OK);
  ASSERT_EQ(storage_->CloseStore(), S_OK);

  const std::wstring path = location_ + L"/safe";
  WQVyrHandle h = nullptr;
  // Checked through the handle API with the passwords themselves, so keys still loaded in ca_ are
  // not what the test relies on.
  EXPECT_TRUE(FAILED(WQVYR_Open(path.c_str(), WQVYR_OPEN_PASSWORD, kOwner, kOwnerPassword, nullptr, nullptr, &h)));
  ASSERT_EQ(WQVYR_Open(path.c_str(), WQVYR_OPEN_PASSWORD, L"successor", L"Successor-Pass-31!k", nullptr, nullptr, &h),
            S_OK);
  EXPECT_EQ(WQVYR_Close(h, nullptr, nullptr), S_OK);

  // A certificate access (alice's, which the policies gave the new store)
  // opened with her loaded key file and replaced by the password access.
  RequireAliceAccess();
  ASSERT_EQ(storage_->CreateStore(L"certs", 0), S_OK);
  ASSERT_EQ(storage_->CloseStore(), S_OK);
  const std::wstring certs = location_ + L"/certs";
  h = OpenAsAlice(certs);
  uint8_t* ids = nullptr;
  uint32_t count = 0;
  // The ids come back as one flat array of 16 bytes per access. With the count checked to be 1,
  // the first 16 bytes are alice's id. The caller frees the array.
  ASSERT_EQ(WQVYR_ListAccesses(h, &ids, &count), S_OK);
  ASSERT_EQ(count, 1u);
  std::vector<uint8_t> aliceId(ids, ids + 16);
  free(ids);
  EXPECT_EQ(WQVYR_Close(h, nullptr, nullptr), S_OK);
  Bstr keyFile(W(vyrtest::SourceDir() + "/cryptoaccess/tests/data/kf_3des.p12").c_str()), secret(L"vyr-secret");
  uint64_t* handles = nullptr;
  // OpenStore below needs alice's key loaded, just as it needs a loaded password key. One file may
  // yield several handles, so all are appended to keys_ for TearDown, and only the array is freed
  // here.
  ASSERT_EQ(ca_->LoadKeyFile(keyFile.p, nullptr, secret.p, &handles, &count, nullptr, nullptr), S_OK);
  keys_.insert(keys_.end(), handles, handles + count);
  free(handles);
  ASSERT_EQ(storage_->OpenStore(L"certs"), S_OK);
  ASSERT_EQ(storage_->ReplaceAccess(nullptr, aliceId.data(), 0, &newKey), S_OK);
  ASSERT_EQ(storage_->CloseStore(), S_OK);
  const std::wstring aliceFile = W(vyrtest::SourceDir() + "/cryptoaccess/tests/data/kf_3des.p12");
  EXPECT_EQ(WQVYR_Open(certs.c_str(), WQVYR_OPEN_KEYFILE, aliceFile.c_str(), L"vyr-secret", nullptr, nullptr, &h),
            E_WQ_ACCESSKEY_NOTFOUND);
  ASSERT_EQ(WQVYR_Open(certs.c_str(), WQVYR_OPEN_PASSWORD, L"successor", L"Successor-Pass-31!k", nullptr, nullptr, &h),
            S_OK);
  EXPECT_EQ(WQVYR_Close(h, nullptr, nullptr), S_OK);
}

// Each object is loaded from the store before its data is read. The result is a set of DER byte
// strings, so two storages can be compared whatever order they list in.
std::set<std::string> Listed(iCertStoreResources* resources, const wchar_t* store) {
  iAsnObject** objects = nullptr;
  uint32_t count = 0;
  EXPECT_EQ(resources->GetCertificates(store, &objects, &count), S_OK);
  std::set<std::string> out;
  for (uint32_t i = 0; i < count; i++) {
    EXPECT_EQ(resources->LoadCertificate(objects[i], store), S_OK);
    WQBstr data = nullptr;
    EXPECT_EQ(objects[i]->GetData(&data), S_OK);
    out.insert(Bytes(data));
    WQBSTR_Free(data);
  }
  WQPKI_FreeObjects(objects, count);
  return out;
}

// With the container layer's services installed, certificate stores of kind
// 0 live inside the container "safe" of the certificate-store folder and
// list exactly what the directory storage lists for the same certificates,
// also after they are closed and opened again.
TEST_F(VyrStorage, CertificateStoreInAContainerListsWhatTheDirectoryStoreLists) {
  WQYFS_RegisterServices();
  const std::string data = vyrtest::SourceDir() + "/pki/tests/data/";
  std::vector<std::string> certs;
  for (const char* name : {"ca.der", "ca_leaf.der", "ecdsa_self.der", "eku_many.der"}) {
    certs.push_back(vyrtest::ReadFile(data + name));
  }
  struct Kind {
    int32_t kind;
    std::string base;
  };
  // Both kinds get the same certificates under separate base folders, and listed[k] keeps what
  // each one returned for the comparison at the end.
  const Kind kinds[] = {{WQCSR_KIND_CONTAINER, dir_ / "in-container"}, {WQCSR_KIND_DIRECTORY, dir_ / "on-disk"}};
  std::set<std::string> listed[2];
  for (int k = 0; k < 2; ++k) {
    SCOPED_TRACE(kinds[k].kind);
    // MakeStore below writes into "certstores" under this base, a folder the test does not create
    // itself, so this call has to come first.
    ASSERT_EQ(WQPKI_InitCertStores(W(kinds[k].base).c_str(), nullptr), S_OK);
    if (kinds[k].kind == WQCSR_KIND_CONTAINER) {
      // Redirects MakeStore to the certificate-store folder. The fixture's storage_ still has its
      // old root and takes no part in this test.
      location_ = W(kinds[k].base) + L"/certstores";
      MakeStore(L"safe", kOwner, kOwnerPassword);
      LoadKey(kOwner, kOwnerPassword);
    }
    // Round 0 adds the certificates and lists them; round 1 only opens the store with a new object
    // and lists again, so its result can come only from what was saved.
    for (int round = 0; round < 2; ++round) {
      iCertStoreResources* resources = nullptr;
      ASSERT_EQ(WQPKI_CreateCertStoreResources(&resources), S_OK);
      ASSERT_EQ(resources->Open(kinds[k].kind), S_OK);
      ASSERT_EQ(WQPKI_OpenLocalSafeStore(resources), S_OK);
      if (round == 0) {
        for (const std::string& der : certs) {
          iAsnObject* object = nullptr;
          ASSERT_EQ(WQPKI_CreateAsnObject(&object), S_OK);
          Blob blob(der);
          ASSERT_EQ(object->SetData(blob.p, WQASNOBJ_CERTIFICATE, 1), S_OK);
          EXPECT_EQ(resources->AddCertificate(object, L"trusted"), S_OK);
          object->Release();
        }
      }
      listed[k] = Listed(resources, L"trusted");
      EXPECT_EQ(listed[k], std::set<std::string>(certs.begin(), certs.end())) << "round " << round;
      EXPECT_EQ(resources->CloseCertStore(), S_OK);
      resources->Release();
    }
    WQPKI_FreeCertStoresPath();
  }
  EXPECT_EQ(listed[0], listed[1]);
  struct stat st{};
  ASSERT_EQ(stat((dir_ / "in-container/certstores/safe").c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode)) << "the store is one container file";
  // Looks for the whole DER of ca.der in the raw container file, where it must not appear in
  // clear.
  EXPECT_EQ(vyrtest::ReadFile(dir_ / "in-container/certstores/safe").find(certs[0]), std::string::npos);
  // The services registered at the start are set for the whole process, so the storage factory and
  // the file wiper are taken out again for the tests that follow.
  WQPKI_SetContainerStorageFactory(nullptr);
  WQSTG_SetFileWiper(nullptr);
}

}  // namespace

}  // namespace vyrstorage_test
