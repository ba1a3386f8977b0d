// Safe storages, stored certificate objects, the XML certificate index and
// the certificate-store resources, over the openssl corpus. Written indexes
// are checked with xmllint; digests with openssl.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/sysmacros.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <cstdlib>
#include <functional>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "foundation/wqdiag.h"
#include "foundation/wqfailpath.h"
#include "foundation/wqguid.h"
#include "foundation/wqresult.h"
#include "foundation/wqstring.h"
#include "foundation/wqxml.h"
#include "pki/asnobject.h"
#include "pki/certapi.h"
#include "pki/certstorexml.h"
#include "pki/crlapi.h"
#include "pki/csresources.h"
#include "pki/safestorage.h"
#include "pki/wqcertstores.h"
#include "signalled_save.h"
#include "support/pkicorpus.h"
#include "testenv.h"

namespace store_index_test {

namespace {

using pkitest::Blob;
using pkitest::Bytes;

// Makes one wide character from each byte, which is right only for ASCII such as the paths and
// Base64 used here. A two-byte UTF-8 letter would become two characters.
std::wstring Wide(const std::string& s) { return std::wstring(s.begin(), s.end()); }

// A non-zero exit is recorded together with openssl's error text, but the output so far is still
// returned, so callers go on with what may be an empty string.
std::string Openssl(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"openssl"};
  argv.insert(argv.end(), args.begin(), args.end());
  vyrtest::ProcessResult r = vyrtest::RunProcess(argv);
  EXPECT_EQ(r.status, 0) << r.err;
  return r.out;
}

// The last argument 0 leaves the certificate undecoded. The caller owns the object and must
// release it. It has no file name yet; tests that need one call SetFileName.
iAsnObject* CertObject(const std::string& corpusName) {
  Blob blob(pkitest::File(corpusName + ".der"));
  iAsnObject* object = nullptr;
  EXPECT_EQ(WQPKI_CreateAsnObject(&object), S_OK);
  EXPECT_EQ(object->SetData(blob.Get(), WQASNOBJ_CERTIFICATE, 0), S_OK);
  return object;
}

// Takes over the array: the objects are freed here and must not be used afterwards. The names keep
// the order of the array, so callers can check document order.
std::vector<std::string> FileNames(iAsnObject** objects, uint32_t count) {
  std::vector<std::string> names;
  for (uint32_t i = 0; i < count; i++) {
    wchar_t* name = nullptr;
    EXPECT_EQ(objects[i]->GetFileName(&name), S_OK);
    names.push_back(pkitest::Narrow(name));
    free(name);
  }
  WQPKI_FreeObjects(objects, count);
  return names;
}

// Builds the expected item name from the MD5 of the file, laid out as a GUID: the first three
// fields are byte-swapped, the rest is in order. A digest 00112233445566778899AABBCCDDEEFF gives
// {33221100-5544-7766-8899-AABBCCDDEEFF}.cer.
std::string ItemNameOf(const std::string& corpusName) {
  // With -r openssl prints the digest first and the file name after it, so the first 32 characters
  // are the 16 bytes in hex.
  std::string hex = Openssl({"dgst", "-md5", "-r", pkitest::Path(corpusName + ".der")}).substr(0, 32);
  for (char& c : hex) {
    c = static_cast<char>(toupper(c));
  }
  // Returns byte i of the digest as its two hex digits.
  auto pair = [&](int i) { return hex.substr(2 * i, 2); };
  return "{" + pair(3) + pair(2) + pair(1) + pair(0) + "-" + pair(5) + pair(4) + "-" + pair(7) + pair(6) + "-" +
         pair(8) + pair(9) + "-" + hex.substr(20) + "}.cer";
}

// ---------------------------------------------------------------------------

TEST(SafeStorage, ContractOfBothKinds) {
  vyrtest::TempDir root;
  // Both kinds run through the same steps; they part only at the end, where deleting differs.
  for (bool directory : {true, false}) {
    SCOPED_TRACE(directory ? "directory" : "memory");
    iSafeStorage* s = nullptr;
    ASSERT_EQ(directory ? WQPKI_NewDirectorySafeStorage(&s) : WQPKI_NewMemorySafeStorage(&s), S_OK);
    // Nothing works before SetRoot, not even for the memory kind, which is then given a null root.
    EXPECT_EQ(s->CreateStore(L"one", 0), E_NOT_INITIALIZED);
    ASSERT_EQ(s->SetRoot(directory ? Wide(root.path()).c_str() : nullptr), S_OK);
    EXPECT_EQ(s->OpenStore(L"one"), E_NOTFOUND);
    int32_t exists = -1;
    // A root alone is not enough for folder calls: the failed OpenStore above left no current
    // store.
    EXPECT_EQ(s->FolderExists(L"f", &exists), E_NOT_INITIALIZED);
    ASSERT_EQ(s->CreateStore(L"one", 0), S_OK);
    EXPECT_EQ(s->CreateStore(L"one", 0), E_EXISTS);
    // Creating a store is allowed while another is current and switches to the new one, so folder
    // "f" lands in "two" and "one" stays empty until it is deleted at the end.
    ASSERT_EQ(s->CreateStore(L"two", 0), S_OK);  // becomes current
    ASSERT_EQ(s->CreateFolder(L"f", 0), S_OK);
    EXPECT_EQ(s->CreateFolder(L"f", 0), E_EXISTS);
    ASSERT_EQ(s->FolderExists(L"f", &exists), S_OK);
    EXPECT_EQ(exists, 1);
    // Folder names are told apart by case, and so are item names below, where "i" and "I" live
    // side by side.
    ASSERT_EQ(s->FolderExists(L"F", &exists), S_OK);
    EXPECT_EQ(exists, 0);
    Blob a(Bytes{1, 2, 3}), b(Bytes{4, 5});
    // Writing into a missing folder fails and does not create it, which the FolderExists call
    // after it confirms.
    EXPECT_EQ(s->WriteItem(L"i", a.Get(), L"missing", 0), E_NOTFOUND);
    EXPECT_EQ(s->FolderExists(L"missing", &exists), S_OK);
    EXPECT_EQ(exists, 0);
    ASSERT_EQ(s->WriteItem(L"i", a.Get(), L"f", 0), S_OK);
    // An existing item is kept unless WQSAFE_REPLACE is given. Reading back 0405 shows that the
    // replacing write took effect and that the later "I" did not touch "i".
    EXPECT_EQ(s->WriteItem(L"i", b.Get(), L"f", 0), E_EXISTS);
    ASSERT_EQ(s->WriteItem(L"i", b.Get(), L"f", WQSAFE_REPLACE), S_OK);
    ASSERT_EQ(s->WriteItem(L"I", a.Get(), L"f", 0), S_OK);
    WQBstr content = nullptr;
    ASSERT_EQ(s->ReadItem(L"i", L"f", &content), S_OK);
    EXPECT_EQ(pkitest::Hex(content), "0405");
    WQBSTR_Free(content);
    EXPECT_EQ(s->ReadItem(L"x", L"f", &content), E_NOTFOUND);
    WQBstr* items = nullptr;
    uint32_t count = 0;
    ASSERT_EQ(s->ListItems(L"f", &items, &count), S_OK);
    // Collected in a set because the order of a listing is not part of the contract.
    std::set<std::string> names;
    for (uint32_t i = 0; i < count; i++) {
      names.insert(pkitest::Narrow(items[i]));
    }
    WQPKI_FreeItemNames(items, count);
    EXPECT_EQ(names, (std::set<std::string>{"I", "i"}));
    EXPECT_EQ(s->ListItems(L"nope", &items, &count), E_NOTFOUND);
    ASSERT_EQ(s->CreateFolder(L"empty", 0), S_OK);
    // An empty folder is a success with count 0, to be told from the missing folder above, which
    // is E_NOTFOUND.
    ASSERT_EQ(s->ListItems(L"empty", &items, &count), S_OK);
    EXPECT_EQ(count, 0u);
    wchar_t** folders = nullptr;
    ASSERT_EQ(s->ListFolders(&folders, &count), S_OK);
    std::set<std::string> folderNames;
    for (uint32_t i = 0; i < count; i++) {
      folderNames.insert(pkitest::Narrow(folders[i]));
    }
    WQPKI_FreeFolderNames(folders, count);
    EXPECT_EQ(folderNames, (std::set<std::string>{"empty", "f"}));
    EXPECT_EQ(s->ReplaceAccess(nullptr, nullptr, 0, nullptr), S_FALSE);
    // Opening needs the current store closed first, even if another store is asked for;
    // CreateStore has no such rule.
    EXPECT_EQ(s->OpenStore(L"one"), E_ALREADY_INITIALIZED);
    Blob index(Bytes{'<', 'x', '/', '>'});
    ASSERT_EQ(s->WriteIndex(index.Get()), S_OK);
    ASSERT_EQ(s->ReadIndex(&content), S_OK);
    EXPECT_EQ(pkitest::Hex(content), pkitest::Hex(index.Get()));
    WQBSTR_Free(content);
    EXPECT_EQ(s->DeleteItem(L"I", L"f"), S_OK);
    EXPECT_EQ(s->ReadItem(L"I", L"f", &content), E_NOTFOUND);
    ASSERT_EQ(s->CloseStore(), S_OK);
    EXPECT_EQ(s->CreateFolder(L"g", 0), E_NOT_INITIALIZED);
    // Deleting a store needs the root but no current store, so a missing name is E_NOTFOUND here
    // and not E_NOT_INITIALIZED.
    EXPECT_EQ(s->DeleteStore(L"missing", 0), E_NOTFOUND);
    if (directory) {
      EXPECT_EQ(s->DeleteFolder(L"f", 0), E_NOT_INITIALIZED);
      ASSERT_EQ(s->OpenStore(L"two"), S_OK);
      // "f" still holds "i", since only "I" was deleted, so it goes only with the flag.
      EXPECT_EQ(s->DeleteFolder(L"f", 0), E_DIR_NOT_EMPTY);
      EXPECT_EQ(s->DeleteFolder(L"f", WQSAFE_DELETE_NOT_EMPTY), S_OK);
      EXPECT_EQ(s->DeleteItem(L"i", L"f"), E_NOTFOUND);
      // The current store is compared without regard to case.
      ASSERT_EQ(mkdir((root / "TWO").c_str(), 0700), 0);
      EXPECT_EQ(s->DeleteStore(L"TWO", 0), E_BUSY);
      EXPECT_EQ(s->DeleteStore(L"two", 0), E_BUSY);
      ASSERT_EQ(s->CloseStore(), S_OK);
      // Closing ended the E_BUSY state, but the folder "empty" and the index are still in the
      // store, so the flag is needed again.
      EXPECT_EQ(s->DeleteStore(L"two", 0), E_DIR_NOT_EMPTY);
      EXPECT_EQ(s->DeleteStore(L"two", WQSAFE_DELETE_NOT_EMPTY), S_OK);
      EXPECT_EQ(s->DeleteStore(L"one", 0), S_OK);
      EXPECT_EQ(s->OpenStore(L"two"), E_NOTFOUND);
    } else {
      ASSERT_EQ(s->OpenStore(L"two"), S_OK);
      // The memory kind has no folder deletion, whatever the flags.
      EXPECT_EQ(s->DeleteFolder(L"f", WQSAFE_DELETE_NOT_EMPTY), E_NOTIMPL);
      // Unlike a directory store, a memory store can be deleted while it is current and still
      // holds folders, without a flag.
      EXPECT_EQ(s->DeleteStore(L"two", 0), S_OK);  // forgets the current store
      EXPECT_EQ(s->CreateFolder(L"g", 0), E_NOT_INITIALIZED);
      EXPECT_EQ(s->OpenStore(L"two"), E_NOTFOUND);
    }
    s->Release();
  }
}

TEST(SafeStorage, DirectoryLayoutModesAndNames) {
  vyrtest::TempDir root;
  iSafeStorage* s = nullptr;
  ASSERT_EQ(WQPKI_NewDirectorySafeStorage(&s), S_OK);
  ASSERT_EQ(s->SetRoot(Wide(root.path()).c_str()), S_OK);
  // With no umask the modes checked below are the ones the storage itself asks for. Under a usual
  // mask, a file made with 0666 could pass unnoticed with fewer bits.
  mode_t old = umask(0);
  ASSERT_EQ(s->CreateStore(L"st", 0), S_OK);
  ASSERT_EQ(s->CreateFolder(L"fo", 0), S_OK);
  Blob a(Bytes{7});
  ASSERT_EQ(s->WriteItem(L"it", a.Get(), L"fo", 0), S_OK);
  ASSERT_EQ(s->WriteIndex(a.Get()), S_OK);
  umask(old);
  struct stat st;
  for (const char* path : {"st", "st/fo"}) {
    ASSERT_EQ(stat((root / path).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u) << path;
  }
  // The index is a file in the store's own folder, named after the store: "st" has st/st.xml.
  for (const char* path : {"st/fo/it", "st/st.xml"}) {
    ASSERT_EQ(stat((root / path).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u) << path;
  }
  // A name never leaves its level, whatever an index or caller hands in.
  vyrtest::WriteFile(root / "outside", "keep");
  // Each name is tried as an item name and as a folder name, because both become a step of a path.
  // The empty name and "." are refused as well, since they would mean the folder itself.
  for (const wchar_t* bad : {L"../outside", L"..", L".", L"", L"a/b"}) {
    WQBstr content = nullptr;
    EXPECT_EQ(s->ReadItem(bad, L"fo", &content), E_INVALIDARG);
    EXPECT_EQ(s->DeleteItem(bad, L"fo"), E_INVALIDARG);
    EXPECT_EQ(s->WriteItem(L"x", a.Get(), bad, 0), E_INVALIDARG);
    EXPECT_EQ(s->CreateFolder(bad, 0), E_INVALIDARG);
  }
  // With this flag a ".." let through would empty the directory above the root.
  EXPECT_EQ(s->DeleteStore(L"..", WQSAFE_DELETE_NOT_EMPTY), E_INVALIDARG);
  EXPECT_EQ(vyrtest::ReadFile(root / "outside"), "keep");
  // An empty index file is an index without bytes; none at all is E_NOTFOUND.
  vyrtest::WriteFile(root / "st/st.xml", "");
  // The odd start value shows that ReadIndex writes the out parameter itself: an empty file must
  // turn it into null, not leave it as it was.
  WQBstr index = reinterpret_cast<WQBstr>(1);
  EXPECT_EQ(s->ReadIndex(&index), S_OK);
  EXPECT_EQ(index, nullptr);
  unlink((root / "st/st.xml").c_str());
  EXPECT_EQ(s->ReadIndex(&index), E_NOTFOUND);
  s->Release();
  // A fresh memory storage has an empty index without any store.
  ASSERT_EQ(WQPKI_CreateMemorySafeStorage(&s), S_OK);
  ASSERT_EQ(s->ReadIndex(&index), S_OK);
  EXPECT_EQ(WQBSTR_ByteLen(index), 0u);
  WQBSTR_Free(index);
  s->Release();
}

// A directory storage at root whose current store "st" holds the folder
// "fo"; NULL where that cannot be made.
iSafeStorage* StoreWithFolder(const std::string& root) {
  iSafeStorage* s = nullptr;
  if (WQPKI_NewDirectorySafeStorage(&s) != S_OK) {
    return nullptr;
  }
  // The calls depend on their order, since CreateStore makes "st" current and CreateFolder works
  // in the current store. A failure releases the storage, so the caller then owes nothing.
  if (s->SetRoot(Wide(root).c_str()) != S_OK || s->CreateStore(L"st", 0) != S_OK || s->CreateFolder(L"fo", 0) != S_OK) {
    s->Release();
    return nullptr;
  }
  return s;
}

// A rewrite that cannot finish (the file size limit stops it part-way, or a
// signal ends the process just before the rename) leaves the old file whole
// and nothing beside it; the failure names the file.
TEST(SafeStorage, DirectoryRewriteThatFailsKeepsTheOldFile) {
  vyrtest::TempDir root;
  iSafeStorage* s = StoreWithFolder(root.path());
  ASSERT_NE(s, nullptr);
  Blob old(Bytes{'<', 'o', '/', '>'});
  ASSERT_EQ(s->WriteItem(L"it", old.Get(), L"fo", 0), S_OK);
  ASSERT_EQ(s->WriteIndex(old.Get()), S_OK);
  // 64 bytes against a file size limit of 16 below, so the write is sure to stop part-way, while
  // the old content of four bytes would fit.
  Blob longer(Bytes(64, 'n'));
  struct Case {
    const char* target;
    // The save is a closure so that the same call can run in a limited child, in a process ended
    // by a signal, and unhindered in the test itself.
    std::function<HRESULT()> save;
  };
  const Case cases[] = {
      {"st/st.xml", [&] { return s->WriteIndex(longer.Get()); }},
      {"st/fo/it", [&] { return s->WriteItem(L"it", longer.Get(), L"fo", WQSAFE_REPLACE); }},
  };
  // Both folders are recorded, because a file left over from a save could lie in the store folder
  // as well as beside the item.
  const auto asItIs = [&] {
    return std::make_pair(vyrtest::FolderAsItIs(root / "st"), vyrtest::FolderAsItIs(root / "st/fo"));
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    // Taken anew for each case, as the case before it has changed its target.
    const auto before = asItIs();
    const std::wstring target = Wide(root / c.target);
    // The limit is set in a child because it lasts for the life of a process: once the hard limit
    // is lowered, an ordinary user cannot raise it again.
    const pid_t child = vyrtest::ForkAlone();
    ASSERT_GE(child, 0);
    if (child == 0) {
      // The default action of SIGXFSZ ends the process. Ignored, it lets the write fail with
      // EFBIG, which is the error the save has to report.
      signal(SIGXFSZ, SIG_IGN);
      const struct rlimit limit = {16, 16};
      if (setrlimit(RLIMIT_FSIZE, &limit) != 0) {
        // Code 2 means the limit could not be set, to keep that apart from code 1, a save with the
        // wrong result.
        _exit(2);
      }
      const HRESULT hr = c.save();
      const wchar_t* subject = WQERR_PeekFailureSubject(hr);
      // The child passes only if the error is EFBIG and the recorded subject is the full path of
      // the target, not of some file made on the way. _exit keeps the child from running the test
      // program's exit handlers.
      _exit(hr == WQHR_FromErrno(EFBIG) && subject != nullptr && target == subject ? 0 : 1);
    }
    int status = -1;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(asItIs(), before);
    // The second way to fail: the save runs until just before its rename and is then ended by
    // SIGTERM, so none of its own cleanup can be relied on.
    status = vyrtest::StatusOfASaveEndedBy(SIGTERM, [&] { c.save(); });
    EXPECT_TRUE(vyrtest::EndedBy(status, SIGTERM)) << status;
    EXPECT_EQ(asItIs(), before);
    // Unhindered, the rewrite replaces the file with its own mode.
    const mode_t mask = umask(0);
    EXPECT_EQ(c.save(), S_OK);
    umask(mask);
    EXPECT_EQ(vyrtest::ReadFile(root / c.target), std::string(64, 'n'));
    struct stat st;
    ASSERT_EQ(stat((root / c.target).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // Contents differ now, so only the number of entries is compared; one more would be a file
    // left behind by the save.
    const auto after = asItIs();
    EXPECT_EQ(after.first.size(), before.first.size());
    EXPECT_EQ(after.second.size(), before.second.size());
  }
  s->Release();
}

// Lists through the storage, as another user of the store would see the folder. Entries below
// reads the directory itself and so also shows what the storage might leave out.
std::set<std::string> ItemNames(iSafeStorage* s, const wchar_t* folder) {
  WQBstr* items = nullptr;
  uint32_t count = 0;
  std::set<std::string> names;
  EXPECT_EQ(s->ListItems(folder, &items, &count), S_OK);
  for (uint32_t i = 0; i < count; i++) {
    names.insert(pkitest::Narrow(items[i]));
  }
  WQPKI_FreeItemNames(items, count);
  return names;
}

// What the rename hook runs. The hook is a lambda without captures, so the closure of the current
// case reaches it through this global.
std::function<void()> g_atRename;

// The names in a folder, none of them opened.
std::set<std::string> Entries(const std::string& folder) {
  std::set<std::string> names;
  DIR* dir = opendir(folder.c_str());
  // A folder that cannot be opened ends the loop at once and gives an empty set, the same answer
  // as an empty folder.
  while (const dirent* entry = dir != nullptr ? readdir(dir) : nullptr) {
    if (strcmp(entry->d_name, ".") != 0 && strcmp(entry->d_name, "..") != 0) {
      names.insert(entry->d_name);
    }
  }
  if (dir != nullptr) {
    closedir(dir);
  }
  return names;
}

// Another process at work in the folder while an item's save is about to
// rename its new file into place: the other's listing never shows that
// file (item names may start with a dot), and an item the other makes at
// the name, free when the save began, stays and is reported.
TEST(SafeStorage, DirectoryItemSaveBesideAnotherProcess) {
  vyrtest::TempDir root;
  iSafeStorage* s = StoreWithFolder(root.path());
  ASSERT_NE(s, nullptr);
  // A second storage object on the same root plays the other process; it shares no state with s
  // but the files.
  iSafeStorage* other = nullptr;
  ASSERT_EQ(WQPKI_NewDirectorySafeStorage(&other), S_OK);
  ASSERT_EQ(other->SetRoot(Wide(root.path()).c_str()), S_OK);
  ASSERT_EQ(other->OpenStore(L"st"), S_OK);
  Blob ours(Bytes{'o', 'u', 'r', 's'});
  ASSERT_EQ(s->WriteItem(L"kept", ours.Get(), L"fo", 0), S_OK);
  // Installed only after "kept" is written: the hook calls g_atRename without a check, and calling
  // an empty std::function throws. At the end the hook is removed before g_atRename is cleared,
  // for the same reason.
  WQFILE_SetBeforeRenameHookForTests([](const char*, const char*) { g_atRename(); });
  struct Case {
    const char* item;
    uint32_t flags;
    // Whether the other process creates a file at the target name in the moment before the rename.
    bool otherMakesIt;
    HRESULT result;
    // The content expected at the name once the save has returned, whether it succeeded or not.
    const char* left;
  };
  const Case cases[] = {
      {"new", 0, true, E_EXISTS, "theirs"},
      // Replacing covers the item the save found, not one made since.
      {"raced", WQSAFE_REPLACE, true, E_EXISTS, "theirs"},
      {".dotted", 0, false, S_OK, "ours"},
      {"kept", WQSAFE_REPLACE, false, S_OK, "ours"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.item);
    const std::string target = root / (std::string("st/fo/") + c.item);
    const std::set<std::string> before = ItemNames(other, L"fo");
    std::set<std::string> listed;
    g_atRename = [&] {
      // Listed before the other's file is made, so the result must equal the listing from before
      // the save; a further name could only be the save's own file.
      listed = ItemNames(other, L"fo");
      if (c.otherMakesIt) {
        // O_EXCL makes this fail if anything already stands at the name, so it also shows that the
        // save has not taken the name before its rename.
        const int fd = open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(write(fd, "theirs", 6), 6);
        close(fd);
      }
    };
    EXPECT_EQ(s->WriteItem(Wide(c.item).c_str(), ours.Get(), L"fo", c.flags), c.result);
    EXPECT_EQ(listed, before);
    EXPECT_EQ(vyrtest::ReadFile(target), c.left);
    // Nothing of the save is left anywhere.
    std::set<std::string> after = before;
    // A set, so for "kept", which was there before, nothing changes, and for the others exactly
    // one name is added.
    after.insert(c.item);
    EXPECT_EQ(ItemNames(other, L"fo"), after);
    // This test writes no index, so the item folder is the only thing that belongs in the store
    // folder.
    EXPECT_EQ(Entries(root / "st"), std::set<std::string>{"fo"});
  }
  WQFILE_SetBeforeRenameHookForTests(nullptr);
  g_atRename = nullptr;
  other->Release();
  s->Release();
}

// Root saving into a folder of another user, in a store folder of its own:
// a new item is that user's with mode 0600, and its file on the way is
// made where that user may make it, though the store folder is not theirs.
TEST(SafeStorage, DirectoryNewItemOfRootBelongsToTheFolderOwner) {
  if (geteuid() != 0) {
    GTEST_SKIP() << "needs root to act as a second user";
  }
  vyrtest::TempDir root;
  iSafeStorage* s = StoreWithFolder(root.path());
  ASSERT_NE(s, nullptr);
  // Only the item folder changes hands. The store folder stays root's, so the new owner of "fo"
  // cannot create files in it.
  ASSERT_EQ(chown((root / "st/fo").c_str(), 65534, 65534), 0);
  Blob bytes(Bytes{1, 2});
  const mode_t mask = umask(022);
  EXPECT_EQ(s->WriteItem(L"it", bytes.Get(), L"fo", 0), S_OK);
  umask(mask);
  struct stat st;
  ASSERT_EQ(lstat((root / "st/fo/it").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 65534u);
  EXPECT_EQ(st.st_gid, 65534u);
  // The mask 07777 also covers the set-id and sticky bits, which 0777 would let pass.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(Entries(root / "st"), std::set<std::string>{"fo"});
  // If the save acts as the folder's owner for a while, it must be root again when it returns.
  EXPECT_EQ(geteuid(), 0u);
  s->Release();
}

// An item folder on a mount of its own (here a tmpfs in a mount namespace of
// a child process): a file made in the store folder could not be renamed
// across, so the save makes its file beside the item, and a new item and a
// rewrite both land, with nothing left in either folder.
TEST(SafeStorage, DirectoryItemFolderOnAnotherMountIsSavedBesideTheItem) {
  vyrtest::TempDir root;
  iSafeStorage* s = StoreWithFolder(root.path());
  ASSERT_NE(s, nullptr);
  const std::string folder = root / "st/fo";
  // The mount namespace is changed in a child only, so the test process never sees the tmpfs and
  // nothing has to be unmounted.
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Codes: 77 no namespace here; 1.. the first check that failed.
    if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount("tmpfs", folder.c_str(), "tmpfs", 0, "mode=0700") != 0) {
      _exit(77);
    }
    Blob first(Bytes{'<', '1', '/', '>'});
    Blob second(Bytes{'<', '2', '/', '>'});
    WQBstr got = nullptr;
    // The checks below run in order and stop at the first that fails, whose number becomes the
    // exit code; 0 means that all held. The child reports this way because a failed expectation
    // there would not reach the parent's results.
    int code = 0;
    if (s->WriteItem(L"it", first.Get(), L"fo", 0) != S_OK) {
      code = 1;
    } else if (s->WriteItem(L"it", second.Get(), L"fo", WQSAFE_REPLACE) != S_OK) {
      code = 2;
    } else if (s->ReadItem(L"it", L"fo", &got) != S_OK || pkitest::Hex(got) != "3C322F3E") {
      // 3C322F3E is "<2/>" in hex, the content of the second write.
      code = 3;
    } else if (Entries(folder) != std::set<std::string>{"it"} || Entries(root / "st") != std::set<std::string>{"fo"}) {
      code = 4;
    }
    WQBSTR_Free(got);
    _exit(code);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  // 77 is the child's sign that it may not make a namespace or mount, which says nothing about the
  // storage, so the test is skipped. GTEST_SKIP returns from the test, hence the release before
  // it.
  if (WEXITSTATUS(status) == 77) {
    s->Release();
    GTEST_SKIP() << "no mount namespace for this process";
  }
  EXPECT_EQ(WEXITSTATUS(status), 0) << "1 new item, 2 rewrite, 3 read back, 4 what the folders hold";
  // The mount went with the child: the folder here holds nothing.
  EXPECT_EQ(Entries(folder), std::set<std::string>{});
  s->Release();
}

// A FIFO or a character device at an item's or the index's name is written
// into, within the process's wait, or refused; it is never renamed over.
TEST(SafeStorage, DirectoryNodeAtANameIsNeverReplaced) {
  vyrtest::TempDir root;
  iSafeStorage* s = StoreWithFolder(root.path());
  ASSERT_NE(s, nullptr);
  Blob bytes(Bytes{'<', 'x', '/', '>'});
  // Opening a FIFO for writing without waiting gives ENXIO while nobody has it open for reading.
  const HRESULT noReader = WQHR_FromErrno(ENXIO);
  struct Case {
    const char* name;
    mode_t kind;
    bool reader;
    std::function<HRESULT()> save;
    HRESULT result;
  };
  // The first row lacks the replace flag, so the FIFO counts as an existing item. The next two
  // differ only in the reader, which decides between ENXIO and success. The index has no such flag
  // and is written directly.
  const Case cases[] = {
      {"st/fo/it", S_IFIFO, false, [&] { return s->WriteItem(L"it", bytes.Get(), L"fo", 0); }, E_EXISTS},
      {"st/fo/it", S_IFIFO, false, [&] { return s->WriteItem(L"it", bytes.Get(), L"fo", WQSAFE_REPLACE); }, noReader},
      {"st/fo/it", S_IFIFO, true, [&] { return s->WriteItem(L"it", bytes.Get(), L"fo", WQSAFE_REPLACE); }, S_OK},
      {"st/st.xml", S_IFIFO, false, [&] { return s->WriteIndex(bytes.Get()); }, noReader},
      {"st/st.xml", S_IFIFO, true, [&] { return s->WriteIndex(bytes.Get()); }, S_OK},
      {"st/fo/it", S_IFCHR, false, [&] { return s->WriteItem(L"it", bytes.Get(), L"fo", WQSAFE_REPLACE); }, S_OK},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + (c.kind == S_IFIFO ? " fifo" : " device") + (c.reader ? " read" : ""));
    const std::string path = root / c.name;
    // Clears the node of the case before, as several cases share a name. For the first use of a
    // name there is none, so the result is not checked.
    unlink(path.c_str());
    // A node like the null device, where the system lets a test make one.
    if (mknod(path.c_str(), c.kind | 0600, c.kind == S_IFCHR ? makedev(1, 3) : 0) != 0) {
      // Making a device node needs privileges, so a refusal there just skips the case; a FIFO that
      // cannot be made is a real failure.
      ASSERT_EQ(c.kind, S_IFCHR) << strerror(errno);
      continue;
    }
    // The read end must be open before the save starts. O_NONBLOCK lets this open return at once,
    // though there is no writer yet.
    const int reader = c.reader ? open(path.c_str(), O_RDONLY | O_NONBLOCK) : -1;
    EXPECT_EQ(c.save(), c.result);
    if (reader >= 0) {
      // Zeroed and longer than the four bytes expected, so the text is terminated for the string
      // comparison.
      char got[16] = {};
      EXPECT_EQ(read(reader, got, sizeof got), 4);
      EXPECT_STREQ(got, "<x/>");
      close(reader);
    }
    struct stat st;
    ASSERT_EQ(lstat(path.c_str(), &st), 0);
    // The type of the node is the proof: a save that renamed its file over the name would have
    // left a regular file here.
    EXPECT_EQ(st.st_mode & S_IFMT, c.kind);
    // Nothing left beside either.
    for (const char* folder : {"st", "st/fo"}) {
      for (const std::string& name : Entries(root / folder)) {
        // Names from earlier cases may still be there, because only the current case's own path is
        // unlinked; anything else would be left from a save.
        EXPECT_TRUE(name == "fo" || name == "st.xml" || name == "it") << name;
      }
    }
  }
  s->Release();
}

// ---------------------------------------------------------------------------

TEST(AsnObject, DataIndexInformationAndKinds) {
  iAsnObject* object = CertObject("ca_leaf");
  WQCertIndexInfo* info = nullptr;
  ASSERT_EQ(object->GetIndexInfo(&info), S_OK);
  // openssl's old subject hash is the first four bytes of the MD5 of the
  // DER subject Name, read little-endian.
  std::string oldHash = Openssl({"x509", "-inform", "DER", "-in", pkitest::Path("ca_leaf.der"), "-noout",
                                 "-subject_hash_old", "-issuer_hash_old"});
  Bytes s = pkitest::ToBytes(info->subjectDigest), i = pkitest::ToBytes(info->issuerDigest);
  ASSERT_EQ(s.size(), 16u);
  ASSERT_EQ(i.size(), 16u);
  char hashes[32];
  // Prints the first four bytes in reverse: a digest starting 01 02 03 04 gives 04030201. The
  // subject comes before the issuer, in the order openssl was asked, each on its own line.
  snprintf(hashes, sizeof(hashes), "%02x%02x%02x%02x\n%02x%02x%02x%02x\n", s[3], s[2], s[1], s[0], i[3], i[2], i[1],
           i[0]);
  EXPECT_EQ(oldHash, hashes);
  EXPECT_STREQ(info->subjectName, L"Sub CA");
  EXPECT_STREQ(info->issuerName, L"Vyr Test CA");
  EXPECT_EQ(pkitest::Hex(info->authorityKeyId), "3C603F62B75960D6A35BAC3DCE33ACDBCA5FA729");
  EXPECT_EQ(pkitest::Hex(info->subjectKeyId), "6124275DBF94046BDDE935DCF8148FB641DA9EDC");
  EXPECT_EQ(WQBSTR_ByteLen(info->notBefore), 8u);
  WQPKI_FreeIndexInfo(info);
  int32_t size = 0;
  ASSERT_EQ(object->GetSize(&size), S_OK);
  EXPECT_EQ(size, static_cast<int32_t>(pkitest::File("ca_leaf.der").size()));
  iCrlApi* crl = nullptr;
  // An object holding a certificate has no CRL interface; the CRL object at the end of this test
  // refuses GetCertApi in the same way.
  EXPECT_EQ(object->GetCrlApi(&crl), E_NOT_INITIALIZED);
  Blob again(pkitest::File("ca.der"));
  // Data can be set only once while the object holds some. After the failed decode further down
  // the object is empty again and takes new data.
  EXPECT_EQ(object->SetData(again.Get(), 1, 0), E_ALREADY_INITIALIZED);
  object->Release();

  // Built from an index: size and information without data.
  ASSERT_EQ(WQPKI_CreateAsnObject(&object), S_OK);
  // A new object answers with two different codes: E_NOTFOUND for the size and E_NOT_INITIALIZED
  // for the index information.
  EXPECT_EQ(object->GetSize(&size), E_NOTFOUND);
  EXPECT_EQ(object->GetIndexInfo(&info), E_NOT_INITIALIZED);
  WQCertIndexInfo given = {};
  // These are string literals, which can be neither written nor freed, so SetIndexInfo must not
  // take over the strings it is given.
  given.subjectName = const_cast<wchar_t*>(L"s");
  given.issuerName = const_cast<wchar_t*>(L"i");
  ASSERT_EQ(object->SetIndexInfo(given), S_OK);
  object->SetSize(1234);
  ASSERT_EQ(object->GetSize(&size), S_OK);
  EXPECT_EQ(size, 1234);
  wchar_t* name = nullptr;
  EXPECT_EQ(object->GetFileName(&name), E_NOTFOUND);
  // Bytes that are not a certificate fail a decode-now and leave no data.
  Blob junk(Bytes{0x30, 0x00});
  // 30 00 is an empty SEQUENCE: valid DER, but no certificate. The last argument 1 asks for
  // decoding at once, so the error shows here and not at a later Decode.
  EXPECT_EQ(object->SetData(junk.Get(), 1, 1), E_WQASN_INVALID_FILE);
  EXPECT_EQ(object->Decode(), E_NOT_INITIALIZED);
  ASSERT_EQ(object->SetData(again.Get(), 1, 1), S_OK);
  // S_FALSE because SetData has already decoded the certificate; a second call is harmless but
  // tells the caller so.
  EXPECT_EQ(object->Decode(), S_FALSE);
  object->Release();

  // A text file is no PKI object; a CRL file decodes as a CRL.
  vyrtest::TempDir dir;
  vyrtest::WriteFile(dir / "text", "hello\n");
  ASSERT_EQ(WQPKI_CreateAsnObject(&object), S_OK);
  // S_FALSE is a success code, so SUCCEEDED would accept the text file. A caller has to compare
  // with S_OK to know that the object was loaded.
  EXPECT_EQ(object->LoadFile(Wide(dir / "text").c_str(), 1, 1), S_FALSE);
  EXPECT_EQ(object->GetData(nullptr), E_NOT_INITIALIZED);
  Blob crlBytes(pkitest::File("crl/crl_ca.der"));
  ASSERT_EQ(object->SetData(crlBytes.Get(), WQASNOBJ_CRL, 1), S_OK);
  ASSERT_EQ(object->GetCrlApi(&crl), S_OK);
  int32_t indirect = 0;
  EXPECT_EQ(crl->IsIndirectCrl(&indirect), S_OK);
  EXPECT_EQ(indirect, 1);
  iCertApi* cert = nullptr;
  EXPECT_EQ(object->GetCertApi(&cert), E_NOT_INITIALIZED);
  object->Release();
}

// ---------------------------------------------------------------------------

class Stores : public ::testing::Test {
 protected:
  void SetUp() override {
    // HOME has to point to the temporary folder before the stores path is set, because that path
    // is given with $HOME in it. The certificate stores then lie under home_, while indexes opened
    // by name alone lie in index_.
    setenv("HOME", home_.path().c_str(), 1);
    ASSERT_EQ(WQPKI_InitCertStores(L"$HOME/.korvo", nullptr), S_OK);
    ASSERT_EQ(WQPKI_SetCertIndexLocations(Wide(index_.path()).c_str(),
                                          Wide(pkitest::Path("index/index.dtd.xml")).c_str()),
              S_OK);
  }
  void TearDown() override {
    // Both settings belong to the process, not to a test, so they are undone here to keep the next
    // test from using folders that are about to go.
    WQPKI_SetCertIndexLocations(nullptr, nullptr);
    WQPKI_FreeCertStoresPath();
  }
  // The caller owns the result and must release it. Open only chooses the kind; a certificate
  // store still has to be created or opened on it.
  iCertStoreResources* Open(int32_t kind) {
    iCertStoreResources* r = nullptr;
    EXPECT_EQ(WQPKI_CreateCertStoreResources(&r), S_OK);
    EXPECT_EQ(r->Open(kind), S_OK);
    return r;
  }
  void Add(iCertStoreResources* r, const std::string& corpusName, const wchar_t* store, HRESULT hr = S_OK) {
    // The object has no file name here, yet the tests later find the items under ItemNameOf, so
    // AddCertificate derives the name from the content.
    iAsnObject* object = CertObject(corpusName);
    EXPECT_EQ(r->AddCertificate(object, store), hr) << corpusName;
    object->Release();
  }
  std::string StoresDir() { return home_ / ".korvo/certstores"; }
  // Sorted, because the order depends on whether the index grew by adding or was rebuilt from a
  // directory listing.
  static std::vector<std::string> Certificates(iCertStoreResources* r, const wchar_t* store) {
    iAsnObject** objects = nullptr;
    uint32_t count = 0;
    EXPECT_EQ(r->GetCertificates(store, &objects, &count), S_OK);
    std::vector<std::string> names = FileNames(objects, count);
    std::sort(names.begin(), names.end());
    return names;
  }
  // The certificate elements of each store, sorted: equal for two indexes
  // of the same content whatever order the directory listing gave.
  static std::set<std::string> Canonical(const std::string& xml) {
    std::set<std::string> out;
    // Matches a store written as an empty element or one with content. The dot does not match line
    // breaks in std::regex, so a store spread over several lines would be missed.
    std::regex store("<store name=\"([^\"]*)\"(/>|>(.*?)</store>)");
    std::regex certificate("<certificate .*?</certificate>");
    for (auto it = std::sregex_iterator(xml.begin(), xml.end(), store); it != std::sregex_iterator(); ++it) {
      // Group 3 takes part only in the form with content; for an empty store it gives an empty
      // string, and just the name is kept.
      std::string name = (*it)[1], body = (*it)[3];
      out.insert(name);
      for (auto c = std::sregex_iterator(body.begin(), body.end(), certificate); c != std::sregex_iterator(); ++c) {
        // The store name in front keeps a certificate that lies in two stores as two entries;
        // without it the set would merge them.
        out.insert(name + ":" + c->str());
      }
    }
    return out;
  }
  void XmlLint(const std::string& path) {
    // The first run checks that the file is well-formed, the second that it fits the DTD, so a
    // failure shows which of the two broke.
    vyrtest::ProcessResult r = vyrtest::RunProcess({"xmllint", "--noout", path});
    EXPECT_EQ(r.status, 0) << r.err;
    r = vyrtest::RunProcess({"xmllint", "--noout", "--dtdvalid", pkitest::Path("index/certindex.dtd"), path});
    EXPECT_EQ(r.status, 0) << r.err;
  }
  vyrtest::TempDir home_;
  vyrtest::TempDir index_;
};

TEST_F(Stores, FillCloseReopenQueryAndRebuild) {
  iCertStoreResources* r = Open(WQCSR_KIND_DIRECTORY);
  ASSERT_EQ(r->CreateCertStore(L"safe", 0), S_OK);
  r->Release();
  r = Open(WQCSR_KIND_DIRECTORY);
  ASSERT_EQ(r->OpenCertStore(nullptr), S_OK);  // "safe", rebuilt: it had no index
  EXPECT_EQ(r->OpenCertStore(L"safe"), E_ALREADY_INITIALIZED);
  for (const wchar_t* store : {L"trusted", L"trusted_pol"}) {
    ASSERT_EQ(r->CreateStore(store, 0), S_OK);
  }
  EXPECT_EQ(r->CreateStore(L"trusted", 0), E_EXISTS);
  for (const char* name : {"ca", "ca_leaf", "plain", "v1", "name_utf8", "name_sn_gn"}) {
    Add(r, name, L"trusted");
  }
  // A certificate may be in a store once only; the next line puts the same one into another store,
  // which is allowed.
  Add(r, "ca", L"trusted", E_EXISTS);
  Add(r, "ca", L"trusted_pol");
  ASSERT_EQ(r->CloseCertStore(), S_OK);
  // The closed state is reported before the null out parameters are looked at.
  EXPECT_EQ(r->GetCertificates(L"trusted", nullptr, nullptr), E_NOT_INITIALIZED);
  std::string indexPath = StoresDir() + "/safe/safe.xml";
  XmlLint(indexPath);
  std::string written = vyrtest::ReadFile(indexPath);
  EXPECT_NE(written.find("encoding=\"ISO-8859-1\""), std::string::npos);

  ASSERT_EQ(r->OpenCertStore(L"safe"), S_OK);
  std::vector<std::string> expected;
  for (const char* name : {"ca", "ca_leaf", "plain", "v1", "name_utf8", "name_sn_gn"}) {
    expected.push_back(ItemNameOf(name));
  }
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(Certificates(r, L"trusted"), expected);
  // An unknown store gives success and an empty list, as the helper expects S_OK.
  EXPECT_TRUE(Certificates(r, L"unknown").empty());

  // Issuers of the leaf: the CA of both stores, once, with its content.
  iAsnObject* leaf = CertObject("plain");
  iAsnObject** found = nullptr;
  uint32_t count = 0;
  // No list of stores means a search of all of them. The CA lies in "trusted" and in
  // "trusted_pol", but comes back once.
  ASSERT_EQ(r->FindIssuerCertificates(leaf, nullptr, 0, &found, &count), S_OK);
  ASSERT_EQ(count, 1u);
  WQBstr data = nullptr;
  ASSERT_EQ(found[0]->GetData(&data), S_OK);
  EXPECT_EQ(pkitest::Hex(data), pkitest::Hex(pkitest::File("ca.der")));
  WQBSTR_Free(data);
  WQPKI_FreeObjects(found, count);
  WQBstr* stores = nullptr;
  ASSERT_EQ(r->GetCertificateStores(leaf, &stores, &count), S_OK);
  ASSERT_EQ(count, 1u);
  EXPECT_EQ(pkitest::Narrow(stores[0]), "trusted");
  WQPKI_FreeItemNames(stores, count);
  leaf->Release();
  // The self-issued CA finds itself.
  iAsnObject* ca = CertObject("ca");
  const wchar_t* onlyPolicy[] = {L"trusted_pol"};
  // A list of stores limits the search: only the copy in "trusted_pol" may be found.
  ASSERT_EQ(r->FindIssuerCertificates(ca, onlyPolicy, 1, &found, &count), S_OK);
  EXPECT_EQ(FileNames(found, count), std::vector<std::string>{ItemNameOf("ca")});
  ca->Release();

  // Queries of the index.
  const struct {
    const wchar_t* text;
    // 1 compares letters exactly, 0 ignores the case of plain ASCII letters only.
    int32_t matchCase;
    std::vector<std::string> names;
  } kSearches[] = {
      {L"VYR TEST CA", 0, {ItemNameOf("ca")}},
      {L"VYR TEST CA", 1, {}},
      {L"j\u00fcrgen", 0, {ItemNameOf("name_utf8")}},
      {L"J\u00dcRGEN", 0, {}},  // accented capitals are not folded
      {L"Doe Jane", 1, {ItemNameOf("name_sn_gn")}},
      {L"\") or (\"", 0, {}},
      {L"'\"]|//*[\"", 0, {}},
  };
  // The first row finds just the CA, though ca_leaf names "Vyr Test CA" as its issuer, so issuer
  // names are not searched. The last two rows hold quotes and brackets that would end a string
  // inside an XPath query; they must count as plain text and find nothing.
  for (const auto& c : kSearches) {
    iAsnObject** objects = nullptr;
    ASSERT_EQ(r->Search(L"trusted", c.text, c.matchCase, &objects, &count), S_OK) << pkitest::Narrow(c.text);
    EXPECT_EQ(FileNames(objects, count), c.names) << pkitest::Narrow(c.text);
  }
  iAsnObject* one = nullptr;
  std::string caItem = ItemNameOf("ca");
  // Part of a file name is enough: the eight characters after the brace are the first GUID field.
  // With a null store all stores are searched.
  ASSERT_EQ(r->FindByFileName(nullptr, Wide(caItem.substr(1, 8)).c_str(), &one), S_OK);
  ASSERT_NE(one, nullptr);
  wchar_t* name = nullptr;
  ASSERT_EQ(one->GetFileName(&name), S_OK);
  EXPECT_EQ(pkitest::Narrow(name), caItem);  // the first in document order
  free(name);
  one->Release();
  // No match is not an error here: the call succeeds and gives a null object, so callers must test
  // the pointer.
  ASSERT_EQ(r->FindByFileName(L"trusted", L"no such", &one), S_OK);
  EXPECT_EQ(one, nullptr);

  // Removing keeps item and index in step.
  iAsnObject* v1 = CertObject("v1");
  EXPECT_EQ(r->RemoveCertificate(v1, L"trusted"), E_INVALIDARG);  // no file name yet
  // Removal goes by file name, and an object made from bare data has none, so it is set by hand.
  ASSERT_EQ(v1->SetFileName(Wide(ItemNameOf("v1")).c_str()), S_OK);
  ASSERT_EQ(r->RemoveCertificate(v1, L"trusted"), S_OK);
  v1->Release();
  EXPECT_EQ(access((StoresDir() + "/safe/trusted/" + ItemNameOf("v1")).c_str(), F_OK), -1);
  EXPECT_EQ(Certificates(r, L"trusted").size(), expected.size() - 1);
  // Rebuilding and validating work on the index file, so both are refused while the store is open
  // and its index may be changing.
  EXPECT_EQ(r->RebuildIndex(L"safe"), E_BUSY);
  EXPECT_EQ(r->ValidateIndexFile(L"safe", 1, nullptr), E_BUSY);
  ASSERT_EQ(r->CloseCertStore(), S_OK);
  std::string before = vyrtest::ReadFile(indexPath);
  XmlLint(indexPath);

  // A CRL item and a foreign file are not indexed by a rebuild; the rebuilt
  // index equals the one kept up to date.
  vyrtest::WriteFile(StoresDir() + "/safe/trusted/x.crl", vyrtest::ReadFile(pkitest::Path("crl/crl_ca.der")));
  vyrtest::WriteFile(StoresDir() + "/safe/trusted/notes.txt", "x");
  ASSERT_EQ(r->RebuildIndex(L"safe"), S_OK);
  std::string rebuilt = vyrtest::ReadFile(indexPath);
  XmlLint(indexPath);
  EXPECT_EQ(Canonical(rebuilt), Canonical(before));
  // Traced: two store names, five certificates left in "trusted" (six less v1) and one in
  // "trusted_pol" make 8 entries.
  EXPECT_EQ(Canonical(before).size(), 2u + expected.size() - 1 + 1);
  unlink(indexPath.c_str());
  ASSERT_EQ(r->OpenCertStore(L"safe"), S_OK);  // rebuilds and writes at once
  // Read while the store is still open, so the file must come from opening it and not from the
  // close.
  EXPECT_EQ(Canonical(vyrtest::ReadFile(indexPath)), Canonical(before));
  ASSERT_EQ(r->CloseCertStore(), S_OK);
  EXPECT_EQ(r->DeleteCertStore(L"safe", 0), E_DIR_NOT_EMPTY);
  EXPECT_EQ(r->DeleteCertStore(L"safe", WQSAFE_DELETE_NOT_EMPTY), E_NOTFOUND);  // no own index file
  // The folder is gone even though the call above returned an error, so E_NOTFOUND there does not
  // mean that nothing was deleted.
  EXPECT_EQ(access((StoresDir() + "/safe").c_str(), F_OK), -1);
  r->Release();
}

TEST_F(Stores, IndexOwnFileValidationAndQuotedNames) {
  iCertStoreXML* x = nullptr;
  ASSERT_EQ(WQPKI_CreateCertStoreXML(&x), S_OK);
  EXPECT_EQ(x->AddStore(L"s", 0), E_NOT_INITIALIZED);
  // The name becomes a file name in the index folder, so a name that leads out of it is refused
  // for opening and for deleting.
  EXPECT_EQ(x->Open(L"../escape", 0), E_INVALIDARG);
  EXPECT_EQ(x->DeleteFile(L"../escape"), E_INVALIDARG);
  ASSERT_EQ(x->Open(L"own", 0), S_OK);
  // Holds both kinds of quote and a bracket. An XPath 1.0 string can be quoted in only one of the
  // two ways, so such a name cannot simply be put between quotes.
  const wchar_t* odd = L"a\"b'c]";
  ASSERT_EQ(x->AddStore(odd, 0), S_OK);
  EXPECT_EQ(x->AddStore(odd, 0), E_EXISTS);
  iAsnObject* ca = CertObject("ca");
  // At this level the file name comes from the object, so it has to be set before adding.
  ASSERT_EQ(ca->SetFileName(L"ca.cer"), S_OK);
  iAsnObject* leaf = CertObject("ca_leaf");
  ASSERT_EQ(leaf->SetFileName(L"leaf\".cer"), S_OK);
  ASSERT_EQ(x->AddCertificate(ca, odd, WQCSX_ALL), S_OK);
  ASSERT_EQ(x->AddCertificate(leaf, L"new", 0), S_OK);  // makes the store
  iAsnObject** objects = nullptr;
  uint32_t count = 0;
  ASSERT_EQ(x->GetCertificates(odd, &objects, &count), S_OK);
  EXPECT_EQ(FileNames(objects, count), std::vector<std::string>{"ca.cer"});
  // Without validity the element cannot be read back.
  EXPECT_EQ(x->GetCertificates(L"new", &objects, &count), E_NOTFOUND);
  // The element that could not be read back can still be deleted by its file name; the second call
  // shows that it is really gone.
  EXPECT_EQ(x->DeleteCertificate(L"new", L"leaf\".cer"), S_OK);
  EXPECT_EQ(x->DeleteCertificate(L"new", L"leaf\".cer"), E_NOTFOUND);
  ASSERT_EQ(x->AddCertificate(leaf, L"new", WQCSX_WITH_VALIDITY), S_OK);
  ASSERT_EQ(x->GetCertificates(L"new", &objects, &count), S_OK);
  ASSERT_EQ(count, 1u);
  WQCertIndexInfo* info = nullptr;
  ASSERT_EQ(objects[0]->GetIndexInfo(&info), S_OK);
  EXPECT_EQ(info->authorityKeyId, nullptr);  // not written without option 4
  WQPKI_FreeIndexInfo(info);
  WQPKI_FreeObjects(objects, count);
  ASSERT_EQ(x->GetCACertificates(odd, &objects, &count), S_OK);
  EXPECT_EQ(count, 1u);
  WQPKI_FreeObjects(objects, count);
  ASSERT_EQ(x->FindIssuerCertificates(odd, L"nothing", nullptr, &objects, &count), E_NOTFOUND);
  WQBstr* names = nullptr;
  // Answers with the stores that list the file, here only the odd one, and its name comes back
  // without any escaping.
  ASSERT_EQ(x->StoresOfFile(L"ca.cer", &names, &count), S_OK);
  ASSERT_EQ(count, 1u);
  EXPECT_STREQ(names[0], odd);
  WQPKI_FreeItemNames(names, count);
  ASSERT_EQ(x->ListStores(&names, &count), S_OK);
  ASSERT_EQ(count, 2u);
  // Stores are listed in the order they were added, not sorted by name.
  EXPECT_STREQ(names[0], odd);
  EXPECT_STREQ(names[1], L"new");
  WQPKI_FreeItemNames(names, count);

  // An index opened by name is saved in the index folder as <name>.xml, apart from the certificate
  // stores under HOME.
  ASSERT_EQ(x->Save(), S_OK);
  std::string own = index_ / "own.xml";
  XmlLint(own);
  uint32_t valid = 0;
  ASSERT_EQ(x->Validate(&valid), S_OK);
  EXPECT_EQ(valid, 1u);
  // A round trip through memory keeps stores and certificates.
  WQBstr blob = nullptr;
  ASSERT_EQ(x->SaveToMemory(&blob), S_OK);
  iCertStoreXML* copy = nullptr;
  ASSERT_EQ(WQPKI_CreateCertStoreXML(&copy), S_OK);
  // The copy is built from the saved bytes and not from a file. Saving it again must give the same
  // bytes, so loading and saving lose and reorder nothing.
  ASSERT_EQ(copy->Create(L"own", blob), S_OK);
  WQBstr again = nullptr;
  ASSERT_EQ(copy->SaveToMemory(&again), S_OK);
  EXPECT_EQ(pkitest::Hex(again), pkitest::Hex(blob));
  WQBSTR_Free(again);
  WQBSTR_Free(blob);
  // A store replaced comes back empty; an index out of the DTD is invalid.
  ASSERT_EQ(copy->AddStore(odd, WQCSX_STORE_REPLACE), S_OK);
  ASSERT_EQ(copy->GetCertificates(odd, &objects, &count), S_OK);
  EXPECT_EQ(count, 0u);
  EXPECT_EQ(copy->DeleteStore(L"none"), E_NOTFOUND);
  copy->Release();
  ASSERT_EQ(WQPKI_SetCertIndexLocations(Wide(index_.path()).c_str(), Wide(index_ / "missing.dtd").c_str()), S_OK);
  // x was opened before the DTD location was changed, so the location is looked up at each
  // validation. A missing DTD is an error of the call, not an answer of "invalid".
  EXPECT_EQ(x->Validate(&valid), E_FAIL);
  x->Release();

  ASSERT_EQ(WQPKI_CreateCertStoreXML(&x), S_OK);
  ASSERT_EQ(x->Open(L"own", 0), S_OK);  // loads the file
  ASSERT_EQ(x->GetCertificates(odd, &objects, &count), S_OK);
  EXPECT_EQ(count, 1u);
  WQPKI_FreeObjects(objects, count);
  // Deletes the file while x still has that index open; the second call finds nothing.
  EXPECT_EQ(x->DeleteFile(L"own"), S_OK);
  EXPECT_EQ(x->DeleteFile(L"own"), E_NOTFOUND);
  x->Release();
  ca->Release();
  leaf->Release();
}

// A certificate element that reads back, with its CA, subject and ski
// elements as given.
std::string CertificateElement(const std::string& file, const std::string& marks,
                               const std::string& tag = "certificate", const std::string& more = "") {
  // The fixed children are there because an element without its validity is not read back at all.
  // The tag and extra attributes can be changed to give elements that look alike but have another
  // case or namespace.
  return "<" + tag + more + " filename=\"" + file + "\" size=\"1\">" + marks +
         "<subject_name>n</subject_name><issuer_name>i</issuer_name><serialnumber>AQ==</serialnumber>"
         "<keyusages>0</keyusages><issuer>AQ==</issuer><validity><notbefore>AQ==</notbefore>"
         "<notafter>AQ==</notafter></validity></" + tag + ">";
}

// File names of the certificates the issuer query of the index selects in
// the document as saved, in document order.
std::vector<std::string> IssuersByQuery(iCertStoreXML* x, const std::string& store, const std::string& digest,
                                        const char* keyId) {
  // For store a, digest AAEC and key id AQID this asks for
  // /certstore/store[@name='a']/certificate[subject='AAEC' and ski='AQID']/CA[@value="true"]/..
  // and so gives certificates. Values stand between apostrophes and must not contain one
  // themselves.
  std::string xpath = "/certstore/store[@name='" + store + "']/certificate[subject='" + digest + "'" +
                      (keyId != nullptr ? " and ski='" + std::string(keyId) + "'" : std::string()) +
                      "]/CA[@value=\"true\"]/..";
  WQBstr saved = nullptr;
  // The query runs on a fresh document loaded from the saved bytes, so it cannot share a mistake
  // with whatever state the lookup in x keeps.
  EXPECT_EQ(x->SaveToMemory(&saved), S_OK);
  iWQXmlDoc* doc = nullptr;
  EXPECT_EQ(WQXML_CreateDocument(&doc), S_OK);
  EXPECT_EQ(doc->LoadMemory(saved), S_OK);
  WQBSTR_Free(saved);
  iWQXmlNode** nodes = nullptr;
  uint32_t count = 0;
  std::vector<std::string> names;
  if (doc->SelectNodes(Wide(xpath).c_str(), &nodes, &count) == S_OK) {
    // Walks the array from its end, which gives document order here. Testing before the decrement
    // keeps the unsigned counter right for a count of 0.
    for (uint32_t i = count; i-- > 0;) {
      wchar_t* name = nullptr;
      EXPECT_EQ(nodes[i]->GetAttribute(L"filename", &name), S_OK);
      names.push_back(pkitest::Narrow(name));
      free(name);
      nodes[i]->Release();
    }
    free(nodes);
  }
  doc->Release();
  return names;
}

std::vector<std::string> Issuers(iCertStoreXML* x, const std::string& store, const std::string& digest,
                                 const char* keyId) {
  iAsnObject** objects = nullptr;
  uint32_t count = 0;
  // Kept in a variable so that the pointer passed below stays valid for the whole call.
  std::wstring id = keyId != nullptr ? Wide(keyId) : L"";
  HRESULT hr = x->FindIssuerCertificates(Wide(store).c_str(), Wide(digest).c_str(),
                                         keyId != nullptr ? id.c_str() : nullptr, &objects, &count);
  // The lookup reports no match as E_NOTFOUND, while the query gives an empty list. Turning one
  // into the other lets the two be compared, and a success with count 0 is a failure below.
  if (hr == E_NOTFOUND) {
    EXPECT_EQ(count, 0u);
    return {};
  }
  EXPECT_EQ(hr, S_OK);
  EXPECT_NE(count, 0u);
  return FileNames(objects, count);
}

// The issuer lookup gives what the index's query selects, in the same order,
// however the elements are written and after every kind of change.
TEST_F(Stores, IssuerLookupEqualsIndexQuery) {
  // The shared case that must be found: a CA, with AAEC as the Base64 of 00 01 02 and AQID as that
  // of 01 02 03.
  const std::string kIssuerRules = "<CA value=\"true\"/><subject>AAEC</subject><ski>AQID</ski>";
  // The variants follow XPath's rules. Text counts as a whole, so CDATA (c6), nested elements
  // (c10) and comments (c12) still match. One matching child among several is enough (c7, c9), and
  // two matching ones give the certificate once (c19).
  std::string xml =
      "<?xml version=\"1.0\"?>\n<certstore name=\"q\">"
      "<store name=\"a\">" +
      CertificateElement("c1", kIssuerRules) +
      CertificateElement("c2", "<CA value=\"true\"/><subject>AAEC</subject><ski>AQIE</ski>") +
      CertificateElement("c3", "<CA value=\"false\"/><subject>AAEC</subject><ski>AQID</ski>") +
      CertificateElement("c4", "<CA value=\"true\"/><subject>AAEC</subject>") + CertificateElement("c5", kIssuerRules) +
      CertificateElement("c6", "<CA value=\"true\"/><subject>AA<![CDATA[EC]]></subject><ski>AQID</ski>") +
      CertificateElement("c7", "<CA value=\"true\"/><subject>AAED</subject><subject>AAEC</subject><ski>AQID</ski>") +
      CertificateElement("c8", "<CA value=\"TRUE\"/><subject>AAEC</subject><ski>AQID</ski>") +
      CertificateElement("c9", "<CA value=\"false\"/><CA value=\"true\"/><subject>AAEC</subject><ski>AQID</ski>") +
      CertificateElement("c10", "<CA value=\"true\"/><subject><b>AA</b>EC</subject><ski>AQID</ski>") +
      CertificateElement("c11", "<CA value=\"true\"/><Subject>AAEC</Subject><ski>AQID</ski>") +
      CertificateElement("c12", "<CA value=\"true\"/><subject><!--x-->AAEC</subject><ski>AQ<!--x-->ID</ski>") +
      CertificateElement("c19", "<CA value=\"true\"/><subject>AAEC</subject><subject>AA<![CDATA[EC]]></subject>"
                                "<ski>AQID</ski>") +
      "<other>" + CertificateElement("c13", kIssuerRules) + "</other></store><store name=\"b\">" +
      CertificateElement("c1", kIssuerRules) + "</store><x:store xmlns:x=\"urn:x\" name=\"a\">" +
      CertificateElement("c14", kIssuerRules) + "</x:store><store name=\"A\">" +
      CertificateElement("c15", kIssuerRules) + "</store><store name=\"a\">" + CertificateElement("c16", kIssuerRules) +
      CertificateElement("c17", kIssuerRules, "x:certificate", " xmlns:x=\"urn:x\"") +
      CertificateElement("c18", kIssuerRules, "Certificate") + "</store></certstore>\n";
  Blob blob(Bytes(xml.begin(), xml.end()));
  iCertStoreXML* x = nullptr;
  ASSERT_EQ(WQPKI_CreateCertStoreXML(&x), S_OK);
  ASSERT_EQ(x->Create(L"q", blob.Get()), S_OK);
  // Left out are another or no key id (c2, c4), no true CA (c3, c8), names of another case or
  // namespace (c11, c14, c15, c17, c18) and a certificate not directly under its store (c13). c16
  // comes last, from the second store named "a".
  EXPECT_EQ(Issuers(x, "a", "AAEC", "AQID"),
            (std::vector<std::string>{"c1", "c5", "c6", "c7", "c9", "c10", "c12", "c19", "c16"}));

  // A real certificate, found by its own subject digest and key id once
  // added, and no more once removed.
  iAsnObject* ca = CertObject("ca");
  ASSERT_EQ(ca->SetFileName(L"ca.cer"), S_OK);
  WQCertIndexInfo* info = nullptr;
  ASSERT_EQ(ca->GetIndexInfo(&info), S_OK);
  ASSERT_NE(info->subjectKeyId, nullptr);
  WQBstr digest = nullptr, keyId = nullptr;
  // The index holds digests and key ids as Base64, so the queries need them in that form.
  ASSERT_EQ(WQB64_EncodeBstr(info->subjectDigest, &digest), S_OK);
  ASSERT_EQ(WQB64_EncodeBstr(info->subjectKeyId, &keyId), S_OK);
  const std::string caDigest = pkitest::Narrow(digest), caKeyId = pkitest::Narrow(keyId);
  WQBSTR_Free(digest);
  WQBSTR_Free(keyId);
  WQPKI_FreeIndexInfo(info);

  // The changes build on each other, and the first does nothing so that the loaded state is
  // checked too. Create in the middle brings back the original content, which must also drop
  // anything the lookup remembered from before.
  const std::function<void()> kChanges[] = {
      [] {},
      [&] { EXPECT_EQ(x->AddCertificate(ca, L"a", WQCSX_ALL), S_OK); },
      [&] { EXPECT_EQ(x->AddCertificate(ca, L"b", WQCSX_ALL), S_OK); },
      [&] { EXPECT_EQ(x->DeleteCertificate(L"a", L"c1"), S_OK); },
      [&] { EXPECT_EQ(x->DeleteCertificate(L"a", L"ca.cer"), S_OK); },
      [&] { EXPECT_EQ(x->Create(L"q", blob.Get()), S_OK); },
      [&] { EXPECT_EQ(x->AddCertificate(ca, L"a", WQCSX_ALL), S_OK); },
      [&] { EXPECT_EQ(x->DeleteCertificate(L"a", L"c1"), S_OK); },
      [&] { EXPECT_EQ(x->AddStore(L"a", WQCSX_STORE_REPLACE), S_OK); },  // the first "a" only
      [&] { EXPECT_EQ(x->DeleteStore(L"b"), S_OK); },
      [&] { EXPECT_EQ(x->AddCertificate(ca, L"a", WQCSX_ALL), S_OK); },
  };
  const struct {
    std::string digest;
    // Null means a search by subject alone. In the queries below, "AQ" is just the beginning of
    // AQID and must not match, and AAED finds c7 by the first of its two subjects.
    const char* keyId;
  } kQueries[] = {{"AAEC", "AQID"}, {"AAEC", nullptr}, {"AAEC", "AQIE"}, {"AAED", nullptr},
                  {"AAEC", "AQ"},   {caDigest, caKeyId.c_str()}, {caDigest, nullptr}};
  size_t step = 0;
  for (const auto& change : kChanges) {
    change();
    for (const char* store : {"a", "b", "A", "none"}) {
      for (const auto& q : kQueries) {
        // With 11 changes, 4 stores and 7 queries this makes 308 comparisons, including a store
        // that does not exist and one that differs from "a" only in case.
        EXPECT_EQ(Issuers(x, store, q.digest, q.keyId), IssuersByQuery(x, store, q.digest, q.keyId))
            << "change " << step << ", store " << store << ", subject " << q.digest << ", ski "
            << (q.keyId != nullptr ? q.keyId : "none");
      }
    }
    step++;
  }
  // Fixed answers for the end state, in case lookup and query were wrong together. Replacing
  // emptied only the first "a", so c16 in the second is still found; the CA was added once more
  // after that, and "b" is deleted.
  EXPECT_EQ(Issuers(x, "a", caDigest, caKeyId.c_str()), (std::vector<std::string>{"ca.cer"}));
  EXPECT_EQ(Issuers(x, "a", "AAEC", "AQID"), (std::vector<std::string>{"c16"}));
  EXPECT_TRUE(Issuers(x, "b", "AAEC", nullptr).empty());
  ca->Release();
  x->Release();

  // Entity references: the query counts one at the start of a value out of
  // its equality test, and one after it in.
  xml = "<?xml version=\"1.0\"?>\n<!DOCTYPE certstore [<!ENTITY head \"AA\"><!ENTITY tail \"EC\">]>\n"
        "<certstore name=\"q\"><store name=\"a\">" +
        CertificateElement("e1", "<CA value=\"true\"/><subject>&head;EC</subject><ski>AQID</ski>") +
        CertificateElement("e2", "<CA value=\"true\"/><subject>AA&tail;</subject><ski>AQID</ski>") +
        CertificateElement("e3", kIssuerRules) + "</store></certstore>\n";
  Blob entities(Bytes(xml.begin(), xml.end()));
  ASSERT_EQ(WQPKI_CreateCertStoreXML(&x), S_OK);
  ASSERT_EQ(x->Create(L"q", entities.Get()), S_OK);
  // Pins the query's own answer first: e1 begins with the reference and is not selected, e2 has it
  // after "AA" and is. The lookup is then held to the same result.
  EXPECT_EQ(IssuersByQuery(x, "a", "AAEC", "AQID"), (std::vector<std::string>{"e2", "e3"}));
  EXPECT_EQ(Issuers(x, "a", "AAEC", "AQID"), IssuersByQuery(x, "a", "AAEC", "AQID"));
  x->Release();
}

TEST_F(Stores, IndexBytesNeverReachOtherFiles) {
  // The document below names this file as an external entity inside a subject name, so its text
  // would show up in the index if the parser loaded it.
  vyrtest::WriteFile(index_ / "secret", "SECRET-TEXT");
  std::string xml = "<?xml version=\"1.0\"?>\n<!DOCTYPE certstore [<!ENTITY ext SYSTEM \"file://" +
                    (index_ / "secret") +
                    "\">]>\n<certstore name=\"e\"><store name=\"s\"><certificate filename=\"a.cer\" size=\"1\">"
                    "<CA value=\"true\"/><subject_name>x&ext;</subject_name><issuer_name>i</issuer_name>"
                    "<serialnumber>AQ==</serialnumber><keyusages>0</keyusages><subject>AQ==</subject>"
                    "<issuer>AQ==</issuer><validity><notbefore>AQ==</notbefore><notafter>AQ==</notafter></validity>"
                    "</certificate></store></certstore>\n";
  Blob blob(Bytes(xml.begin(), xml.end()));
  iCertStoreXML* x = nullptr;
  ASSERT_EQ(WQPKI_CreateCertStoreXML(&x), S_OK);
  // Refusing the document and accepting it are both allowed. If it is accepted, the file's text
  // may appear neither in the saved index nor through a search.
  if (SUCCEEDED(x->Create(L"e", blob.Get()))) {
    WQBstr saved = nullptr;
    ASSERT_EQ(x->SaveToMemory(&saved), S_OK);
    // Built with an explicit length, since the saved bytes are data and need not end in a zero.
    std::string text(reinterpret_cast<const char*>(saved), WQBSTR_ByteLen(saved));
    WQBSTR_Free(saved);
    EXPECT_EQ(text.find("SECRET-TEXT"), std::string::npos) << text;
    iAsnObject** objects = nullptr;
    uint32_t count = 0;
    if (SUCCEEDED(x->Search(nullptr, L"SECRET", 1, &objects, &count))) {
      EXPECT_EQ(count, 0u);
      WQPKI_FreeObjects(objects, count);
    }
  }
  x->Release();
}

TEST_F(Stores, MemoryStoresAndItemNames) {
  iCertStoreResources* r = Open(WQCSR_KIND_MEMORY);
  EXPECT_EQ(r->OpenCertStore(L"safe"), E_NOTFOUND);
  ASSERT_EQ(r->CreateCertStore(L"m", 0), S_OK);
  ASSERT_EQ(r->CreateStore(L"trusted", 0), S_OK);
  Add(r, "ca", L"trusted");
  EXPECT_EQ(Certificates(r, L"trusted"), std::vector<std::string>{ItemNameOf("ca")});
  // The memory storage cannot delete folders, and that answer comes through the resources
  // unchanged.
  EXPECT_EQ(r->DeleteStore(L"trusted", WQSAFE_DELETE_NOT_EMPTY), E_NOTIMPL);
  ASSERT_EQ(r->CloseCertStore(), S_OK);
  // Memory content outlives closing as long as the same object is kept; closing also wrote the
  // index that this open needs.
  ASSERT_EQ(r->OpenCertStore(L"m"), S_OK);
  EXPECT_EQ(Certificates(r, L"trusted").size(), 1u);
  ASSERT_EQ(r->CloseCertStore(), S_OK);
  r->Release();
  // A memory store whose index was never written cannot be opened.
  r = Open(WQCSR_KIND_MEMORY);
  EXPECT_EQ(WQPKI_CreateCertStoreResources(nullptr), E_INVALIDARG);
  // A kind nobody defined is E_INTERNAL, while the container kind is known but answers E_NOTIMPL.
  EXPECT_EQ(r->Open(7), E_INTERNAL);
  EXPECT_EQ(r->Open(WQCSR_KIND_CONTAINER), E_NOTIMPL);
  r->Release();

  const struct {
    const wchar_t* name;
    HRESULT hr;
    int32_t kind;
  } kKinds[] = {{L"a.cer", S_OK, 1}, {L"a.crl", S_OK, 2}, {L".cer", S_OK, 1}, {L"a.CER", E_NOTFOUND, 0},
                {L"cer", E_NOTFOUND, 0}, {L"a.der", E_NOTFOUND, 0}};
  r = Open(WQCSR_KIND_MEMORY);
  for (const auto& c : kKinds) {
    // Reset for each row, so that a failed call is seen to give 0 and not the kind of the row
    // before.
    int32_t kind = 0;
    // The ending decides, compared with case and including its dot: ".cer" alone is a certificate
    // name, "cer" and "a.CER" are not.
    EXPECT_EQ(r->FileKind(c.name, &kind), c.hr);
    EXPECT_EQ(kind, c.kind);
  }
  r->Release();
  Blob content(pkitest::File("plain.der"));
  wchar_t* item = nullptr;
  // The kind passed in chooses the ending and the bytes choose the rest: this certificate, passed
  // as kind 2, gets the same GUID but ends in .crl.
  ASSERT_EQ(WQPKI_MakeItemName(content.Get(), 2, &item), S_OK);
  std::string cer = ItemNameOf("plain");
  EXPECT_EQ(pkitest::Narrow(item), cer.substr(0, cer.size() - 4) + ".crl");
  free(item);
}

}  // namespace

}  // namespace store_index_test
