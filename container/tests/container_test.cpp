// The container object over real files: created, saved, reopened locked and
// unlocked by password, key file and loaded keys; read-only opens that
// write nothing; compound files without control data; the control property
// set as olefile reads it, catalogues stored in parts and malformed sets.
#include <fcntl.h>
#include <linux/capability.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <filesystem>
#include <functional>

#include "access/wqaccadd.h"
#include "cfstorage/cfapi.h"
#include "cfstorage/cfobjects.h"
#include "cryptoaccess/wqca.h"
#include "containertest.h"
#include "container/wqencfile.h"
#include "container/wqvyr.h"
#include "handle/handle_util.h"
#include "cryptocore/wqcc.h"
#include "syncedbytes.h"
#include "tlvfields.h"
#include "policy/producthooks.h"
#include "yfs_test.h"

namespace container_test {

using namespace yfstest;
using containertest::Pattern;

namespace {

TEST(ContainerSandbox, RunsInTheSandbox) {
  if (InSandbox()) {
    GTEST_SKIP() << "the sandboxed copy runs the cases";
  }
  RunSuitesInSandbox("ContainerObject.*");
}

class ContainerObject : public ContainerTest {
 protected:
  // The control property set's blobs as stored, by name or id.
  struct Stored {
    std::string control, catalog, seals;
  };
  // The control property set of the file, opened with these modes.
  static WQComPtr<IPropertyStorage> ControlSet(const std::wstring& path, uint32_t fileMode = 0x83,
                                               uint32_t setMode = 0x10) {
    WQComPtr<IStorage> root;
    WQComPtr<IPropertySetStorage> sets;
    WQComPtr<IPropertyStorage> set;
    EXPECT_EQ(WQSTG_OpenStorageFile(path.c_str(), fileMode, IID_IStorage, root.Put()), S_OK);
    if (root) {
      EXPECT_EQ(root.As(&sets), S_OK);
    }
    if (sets) {
      EXPECT_EQ(sets->Open(WQYFS_FMTID_CONTROL, setMode, set.Put()), S_OK);
    }
    return set;
  }
  static Stored ReadSet(const std::wstring& path) {
    Stored s;
    WQComPtr<IPropertyStorage> set = ControlSet(path);
    const wchar_t* names[3] = {L"_ctlfile", L"_catalog", L"_seals"};
    std::string* out[3] = {&s.control, &s.catalog, &s.seals};
    for (int i = 0; i < 3; ++i) {
      PROPSPEC spec{};
      spec.ulKind = PRSPEC_LPWSTR;
      spec.lpwstr = names[i];
      PROPVARIANT v{};
      if (set->ReadMultiple(1, &spec, &v) == S_OK && v.vt == VT_BLOB) {
        out[i]->assign(reinterpret_cast<char*>(v.blob.pBlobData), v.blob.cbSize);
        free(v.blob.pBlobData);
      }
    }
    return s;
  }
  // The directory entry the changes stream has in the file as last committed
  // (the owner the sector map gives its first sector), or 0 without one.
  static uint32_t ChangesEntryId(const std::wstring& path) {
    StorageHandle* root = nullptr;
    if (WQCFB_OpenFile(path.c_str(), 0x10, &root) != S_OK) {
      ADD_FAILURE() << "the file does not open";
      return 0;
    }
    SectorMap* m = nullptr;
    uint32_t id = 0;
    if (WQCFB_MapSectors(root, 2 | 4, &m) == S_OK) {
      for (uint32_t e = 0; e < m->elementCount; ++e) {
        const ElementInfo& info = m->elements[e];
        if (wcscmp(info.name, WQYFS_CHANGES_STREAM) == 0 && info.startSector + 1 < m->slotCount) {
          id = m->owner[info.startSector + 1];
        }
      }
      WQCFB_FreeSectorMap(m);
    }
    EXPECT_EQ(WQCFB_CloseStorage(root), S_OK);
    return id;
  }

  // Replaces the control property set by the given properties.
  struct Prop {
    const wchar_t* name;  // or NULL for an id
    uint32_t id;
    uint32_t vt;  // VT_BLOB or VT_UI4
    std::string bytes;
  };
  static void WriteSet(const std::wstring& path, const std::vector<Prop>& props) {
    WQComPtr<IPropertyStorage> set = ControlSet(path, 0x82, 0x12);
    ASSERT_TRUE(set);
    std::vector<PROPSPEC> specs(props.size());
    std::vector<PROPVARIANT> values(props.size());
    for (size_t i = 0; i < props.size(); ++i) {
      specs[i].ulKind = props[i].name != nullptr ? PRSPEC_LPWSTR : PRSPEC_PROPID;
      if (props[i].name != nullptr) {
        specs[i].lpwstr = props[i].name;
      } else {
        specs[i].propid = props[i].id;
      }
      values[i] = PROPVARIANT{};
      values[i].vt = static_cast<uint16_t>(props[i].vt);
      if (props[i].vt == VT_BLOB) {
        values[i].blob.cbSize = static_cast<uint32_t>(props[i].bytes.size());
        values[i].blob.pBlobData = reinterpret_cast<uint8_t*>(const_cast<char*>(props[i].bytes.data()));
      } else {
        values[i].ulVal = 7;
      }
    }
    ASSERT_EQ(set->WriteMultiple(static_cast<uint32_t>(props.size()), specs.data(), values.data(), 2), S_OK);
  }

  // A new kind-2 container holding one entry, saved and let go.
  void MakeWithEntry(const std::wstring& path, bool wholeFileSeal) {
    WQComPtr<iYFS> yfs = Create(path, 2, wholeFileSeal);
    ASSERT_TRUE(yfs);
    uint8_t id[16];
    ASSERT_EQ(WriteEntry(yfs.Get(), L"e", "entry data", id), S_OK);
    ASSERT_EQ(Save(yfs.Get()), S_OK);
  }

  // The control property set made anew with only the given properties.
  static void ReplaceSet(const std::wstring& path, const std::vector<Prop>& props) {
    {
      WQComPtr<IStorage> root;
      WQComPtr<IPropertySetStorage> sets;
      WQComPtr<IPropertyStorage> set;
      ASSERT_EQ(WQSTG_OpenStorageFile(path.c_str(), 0x82, IID_IStorage, root.Put()), S_OK);
      ASSERT_EQ(root.As(&sets), S_OK);
      ASSERT_EQ(sets->Delete(WQYFS_FMTID_CONTROL), S_OK);
      ASSERT_EQ(sets->Create(WQYFS_FMTID_CONTROL, &WQYFS_CLSID_CONTROL, 0, 0x12, set.Put()), S_OK);
      set.Reset();
      ASSERT_EQ(root->Commit(0), S_OK);
    }
    WriteSet(path, props);
  }

  static std::vector<uint32_t> SetIds(const std::wstring& path) {
    WQComPtr<IPropertyStorage> set = ControlSet(path);
    WQComPtr<IEnumSTATPROPSTG> e;
    EXPECT_EQ(set->Enum(e.Put()), S_OK);
    std::vector<uint32_t> ids;
    STATPROPSTG r{};
    uint32_t got = 0;
    while (e->Next(1, &r, &got) == S_OK && got == 1) {
      ids.push_back(r.propid);
      free(r.lpwstrName);
    }
    return ids;
  }

  static uint32_t EntryCount(iYFS* yfs) {
    uint32_t n = 0;
    EXPECT_EQ(Cat(yfs)->GetEntryCount(&n), S_OK);
    return n;
  }
};

TEST_F(ContainerObject, CreatedSavedReopenedAndUnlockedByPassword) {
  for (int32_t kind : {1, 2}) {
    SCOPED_TRACE(kind);
    const std::wstring path = Path("c" + std::to_string(kind) + ".vyr");
    {
      WQComPtr<iYFS> yfs = Create(path, kind);
      ASSERT_TRUE(yfs);
      EXPECT_TRUE(yfs->IsUnlocked());
      EXPECT_TRUE(yfs->NeedsSave());
      EXPECT_EQ(yfs->GetControlKind(), static_cast<uint32_t>(kind));
      EXPECT_EQ(yfs->IsSealed(), kind == 2 ? 1 : 0);
      EXPECT_STREQ(yfs->GetPath(), path.c_str());
      uint8_t folder[16];
      ASSERT_EQ(Cat(yfs.Get())->AddEntry(L"docs", kRootId, 1, nullptr, nullptr, nullptr, nullptr, 0, folder, nullptr),
                S_OK);
      ASSERT_EQ(Save(yfs.Get()), S_OK);
      EXPECT_EQ(yfs->VerifyControlSeals(), kind == 2 ? S_OK : E_YFS_CTL_KIND);
    }
    WQComPtr<iYFS> yfs = Open(path, 0);
    ASSERT_TRUE(yfs);
    EXPECT_FALSE(yfs->IsUnlocked());
    EXPECT_FALSE(yfs->NeedsSave());
    WQComPtr<iYFSCat> none;
    EXPECT_EQ(yfs->GetCatalog(none.Put()), E_NOTFOUND);
    uint8_t id[16] = {1};
    WQComPtr<IStream> s;
    EXPECT_EQ(yfs->OpenEntryStream(id, s.Put()), E_DENIED);
    EXPECT_EQ(yfs->CreateEntryStream(id, s.Put()), E_DENIED);
    // The accesses are listed while the container is locked.
    WQComPtr<iYFSCtl> ctl;
    ASSERT_EQ(yfs->GetControl(ctl.Put()), S_OK);
    EXPECT_EQ(yfs->HasContainerSeal(), kind == 2 ? 1 : 0);
    uint8_t* ids = nullptr;
    uint32_t count = 0;
    ASSERT_EQ(ctl->ListAccesses(&ids, &count), S_OK);
    EXPECT_EQ(count, 1u);
    free(ids);

    EXPECT_EQ(Unlock(yfs.Get(), L"stranger"), E_WQ_ACCESSKEY_NOTFOUND);
    EXPECT_TRUE(FAILED(Unlock(yfs.Get(), kOwner, L"Owner-Pass-2024!y")));
    EXPECT_FALSE(yfs->IsUnlocked());
    ASSERT_EQ(Unlock(yfs.Get()), S_OK);
    EXPECT_TRUE(yfs->IsUnlocked());
    EXPECT_EQ(Unlock(yfs.Get()), S_FALSE);
    EXPECT_EQ(EntryCount(yfs.Get()), 1u) << "the saved catalogue";
    EXPECT_EQ(yfs->HasContainerSeal(), kind == 2 ? 1 : 0);
    EXPECT_FALSE(yfs->IsSealBroken());
    EXPECT_EQ(yfs->VerifyControlSeals(), kind == 2 ? S_OK : E_YFS_CTL_KIND);
  }
}

// A container opened to be unlocked keeps the directory its open read for
// the whole-file seal's read; whatever seals it has, once the unlock checked
// them a raw read sees the file again (a byte changed behind it here).
TEST_F(ContainerObject, AnUnlockEndsWhatTheOpenKeptForTheSealsRead) {
  struct Row {
    const char* what;
    int32_t kind;
    bool wholeFileSeal;
  };
  const Row rows[] = {{"no seals", 1, true}, {"control seals", 2, false}, {"the whole-file seal", 2, true}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    const std::string name = "kept" + std::to_string(&row - rows) + ".vyr";
    const std::wstring path = Path(name);
    ASSERT_TRUE(Create(path, row.kind, row.wholeFileSeal));
    WQComPtr<iYFS> yfs = Open(path, WQYFS_OPEN_UNLOCK_FOLLOWS);
    ASSERT_TRUE(yfs);
    ASSERT_EQ(Unlock(yfs.Get()), S_OK);
    EXPECT_TRUE(RawReadSeesTheFile(yfs.Get(), path));
  }
}

TEST_F(ContainerObject, UnlockedByKeyFileAndByLoadedKeys) {
  const std::wstring path = Path("k.vyr");
  const std::string data = vyrtest::SourceDir() + "/cryptoaccess/tests/data/";
  uint8_t certId[16] = {};
  {
    WQComPtr<iYFS> yfs = Create(path, 2);
    ASSERT_TRUE(yfs);
    WQComPtr<iYFSCtl> ctl;
    ASSERT_EQ(yfs->GetControl(ctl.Put()), S_OK);
    const std::string der = vyrtest::ReadFile(data + "alice.der");
    WQBstr cert = WQBSTR_AllocBytes(der.data(), static_cast<uint32_t>(der.size()));
    ASSERT_EQ(ctl->AddCertificateAccess(cert, certId), S_OK);
    WQBSTR_Free(cert);
    ASSERT_EQ(Save(yfs.Get()), S_OK);
  }
  const std::wstring keyFile = W(data + "kf_3des.p12");
  struct Case {
    const wchar_t* password;
    bool opens;
  } cases[] = {{L"wrong", false}, {L"vyr-secret", true}};
  for (const Case& c : cases) {
    WQComPtr<iYFS> yfs = Open(path, 0);
    ASSERT_TRUE(yfs);
    Bstr file(keyFile.c_str()), password(c.password);
    const HRESULT hr = yfs->UnlockWithKeyFile(file.p, password.p);
    EXPECT_EQ(SUCCEEDED(hr), c.opens) << std::hex << hr;
    EXPECT_EQ(yfs->IsUnlocked(), c.opens ? 1 : 0);
    if (c.opens) {
      WQComPtr<iYFSCtl> ctl;
      ASSERT_EQ(yfs->GetControl(ctl.Put()), S_OK);
      uint8_t by[16] = {};
      ASSERT_EQ(ctl->GetUnlockInfo(by, nullptr), S_OK);
      EXPECT_EQ(memcmp(by, certId, 16), 0) << "the certificate access opened it";
      EXPECT_EQ(EntryCount(yfs.Get()), 0u);
    }
  }

  // Keys loaded beforehand into the container code's crypto access object.
  WQComPtr<iYFS> yfs = Open(path, 0);
  ASSERT_TRUE(yfs);
  EXPECT_EQ(yfs->UnlockWithLoadedKeys(0), E_WQ_ACCESSKEY_NOTFOUND);
  WQComPtr<IUnknown> unknown;
  ASSERT_EQ(yfs->GetCryptoAccess(unknown.Put()), S_OK);
  WQComPtr<IWQCA> ca;
  ASSERT_EQ(unknown.As(&ca), S_OK);
  uint64_t handle = 0;
  ASSERT_NO_FATAL_FAILURE(LoadOwnerKey(ca.Get(), &handle));
  EXPECT_EQ(yfs->UnlockWithLoadedKeys(0x10000000u), S_OK) << "bit 28 is not passed on";
  EXPECT_TRUE(yfs->IsUnlocked());
  EXPECT_EQ(yfs->UnlockWithLoadedKeys(0), S_FALSE) << "already unlocked";
  EXPECT_TRUE(yfs->IsUnlocked());
  ca->ReleaseKey(handle);
}

TEST_F(ContainerObject, ReadOnlyOpensWriteNothing) {
  const std::wstring path = Path("r.vyr");
  Create(path, 2);
  const std::string before = vyrtest::ReadFile(dir_ / "r.vyr");
  {
    WQComPtr<iYFS> yfs = Open(path, 1);
    ASSERT_TRUE(yfs);
    EXPECT_TRUE(yfs->IsReadOnly());
    ASSERT_EQ(Unlock(yfs.Get()), S_OK);
    uint8_t id[16] = {};
    WQComPtr<IStream> s;
    EXPECT_EQ(yfs->CreateEntryStream(id, s.Put()), E_DENIED);
    EXPECT_EQ(yfs->DeleteEntryStream(id), E_DENIED);
    EXPECT_EQ(yfs->Flush(1), E_DENIED);
    EXPECT_EQ(yfs->SaveControlData(), S_OK);
    EXPECT_EQ(yfs->VerifyControlSeals(), S_OK);
    WQComPtr<iYFSCtl> ctl;
    ASSERT_EQ(yfs->GetControl(ctl.Put()), S_OK);
    EXPECT_EQ(ctl->AddPasswordAccess(L"second", L"Second-Strong-99!q", id), E_DENIED);
  }
  EXPECT_TRUE(vyrtest::ReadFile(dir_ / "r.vyr") == before);
}

TEST_F(ContainerObject, CompoundFilesWithoutControlData) {
  const std::wstring path = Path("plain.cf");
  {
    WQComPtr<IStorage> root;
    ASSERT_EQ(WQSTG_CreateStorageFile(path.c_str(), WQCFB_CREATE_NEW | 0x02, IID_IStorage, root.Put()), S_OK);
    WQComPtr<IStream> s;
    ASSERT_EQ(root->CreateStream(L"other", 0x12, 0, 0, s.Put()), S_OK);
    ASSERT_EQ(s->Write("data", 4, nullptr), S_OK);
  }
  const std::string before = vyrtest::ReadFile(dir_ / "plain.cf");
  // Read-only, as a listing opens it, it is no container.
  Open(path, 1, E_YFS_CTL_FORMAT);
  {
    WQComPtr<iYFS> yfs = Open(path, 0);
    ASSERT_TRUE(yfs);
    EXPECT_TRUE(yfs->IsUnlocked()) << "a new container";
    EXPECT_TRUE(yfs->NeedsSave());
    EXPECT_EQ(Unlock(yfs.Get()), S_FALSE);
    WQComPtr<iYFSCat> cat;
    EXPECT_EQ(yfs->GetCatalog(cat.Put()), E_NOTFOUND);
  }
  EXPECT_TRUE(vyrtest::ReadFile(dir_ / "plain.cf") == before) << "opening wrote nothing";
  // Through the handle functions no password opens it: there is no access
  // to check one against, and nothing to close.
  for (uint32_t flags : {0u, WQVYR_OPEN_ACCEPT_BROKEN_SEAL, WQVYR_OPEN_LOADEDKEYS}) {
    WQVyrHandle h = nullptr;
    EXPECT_EQ(WQVYR_Open(path.c_str(), WQVYR_OPEN_PASSWORD | flags, kOwner, L"any password", nullptr, nullptr, &h),
              E_YFS_CTL_FORMAT)
        << flags;
    EXPECT_EQ(h, nullptr);
  }
  EXPECT_TRUE(vyrtest::ReadFile(dir_ / "plain.cf") == before);

  vyrtest::WriteFile(dir_ / "text.vyr", "not a compound file at all");
  struct Case {
    std::string name;
    uint32_t readOnly;
    HRESULT want;
  } cases[] = {{"missing.vyr", 0, E_FILE_NOT_FOUND}, {"missing.vyr", 1, E_FILE_NOT_FOUND}};
  for (const Case& c : cases) {
    Open(Path(c.name), c.readOnly, c.want);
  }
  WQComPtr<iYFS> yfs;
  EXPECT_TRUE(FAILED(WQYFS_OpenContainer(Path("text.vyr").c_str(), 1, nullptr, nullptr, yfs.Put())));
  EXPECT_FALSE(yfs);
  EXPECT_TRUE(FAILED(WQYFS_CreateContainer(Path("text.vyr").c_str(), nullptr, yfs.Put())));
  EXPECT_EQ(vyrtest::ReadFile(dir_ / "text.vyr"), "not a compound file at all") << "an existing file is kept";
}

TEST_F(ContainerObject, CreationThatFailsRemovesTheNewFile) {
  // A mandatory access that cannot be applied fails the new control file.
  const uint32_t list = WQAPP_GetMandatoryMembersPolicy();
  const std::string cert = vyrtest::SourceDir() + "/access/tests/data/certs/alice.der";
  ASSERT_EQ(WQPOL_AddOverrideListItem(list, W(cert).c_str(), L"target=x"), S_OK);
  const std::wstring path = Path("f.vyr");
  WQComPtr<iYFS> yfs;
  EXPECT_EQ(WQYFS_CreateContainer(path.c_str(), nullptr, yfs.Put()), E_WQ_WQKI_MANDATORY_HASH_MISSING);
  EXPECT_FALSE(yfs);
  EXPECT_NE(access((dir_ / "f.vyr").c_str(), F_OK), 0);
  ASSERT_EQ(WQPOL_RemoveOverride(list), S_OK);
  ASSERT_EQ(WQYFS_CreateContainer(path.c_str(), nullptr, yfs.Put()), S_OK);
  EXPECT_EQ(access((dir_ / "f.vyr").c_str(), F_OK), 0);
}

TEST_F(ContainerObject, CatalogueStoredInParts) {
  const std::wstring path = Path("p.vyr");
  {
    WQComPtr<iYFS> yfs = Create(path, 2, false);
    ASSERT_TRUE(yfs);
    for (int i = 0; i < 12; ++i) {
      uint8_t id[16];
      const std::wstring name = L"folder " + std::to_wstring(i);
      ASSERT_EQ(Cat(yfs.Get())->AddEntry(name.c_str(), kRootId, 1, nullptr, nullptr, nullptr, nullptr, 0, id, nullptr),
                S_OK);
    }
    ASSERT_EQ(Save(yfs.Get()), S_OK);
  }
  const Stored s = ReadSet(path);
  ASSERT_GT(s.catalog.size(), 30u);
  const size_t third = s.catalog.size() / 3;
  const std::string a = s.catalog.substr(0, third), b = s.catalog.substr(third, third), c = s.catalog.substr(2 * third);
  struct Case {
    const char* what;
    std::vector<Prop> props;
    HRESULT unlock;
  } cases[] = {
      {"three parts", {{L"_ctlfile", 0, VT_BLOB, s.control}, {L"_catalog", 0, VT_BLOB, a},
                       {L"_seals", 0, VT_BLOB, s.seals}, {nullptr, 1366, VT_BLOB, b}, {nullptr, 1367, VT_BLOB, c}},
       S_OK},
      // A gap ends the catalogue after its first part: what is left no
      // longer matches its seal.
      {"a gap", {{L"_ctlfile", 0, VT_BLOB, s.control}, {L"_catalog", 0, VT_BLOB, a},
                 {L"_seals", 0, VT_BLOB, s.seals}, {nullptr, 1367, VT_BLOB, b + c}},
       E_YFS_SEAL_MISMATCH},
      {"no seals", {{L"_ctlfile", 0, VT_BLOB, s.control}, {L"_catalog", 0, VT_BLOB, s.catalog}},
       E_YFS_SEAL_MISMATCH},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    WriteSet(path, k.props);
    WQComPtr<iYFS> yfs = Open(path, 0);
    ASSERT_TRUE(yfs);
    EXPECT_EQ(Unlock(yfs.Get()), k.unlock);
    EXPECT_EQ(yfs->IsUnlocked(), k.unlock == S_OK ? 1 : 0);
    EXPECT_EQ(yfs->IsSealBroken(), k.unlock == S_OK ? 0 : 1);
    if (k.unlock != S_OK) {
      continue;
    }
    EXPECT_EQ(EntryCount(yfs.Get()), 12u);
    // Saving writes the catalogue whole: the parts do not stay behind to be
    // appended to it at the next open.
    ASSERT_EQ(Save(yfs.Get()), S_OK);
    yfs.Reset();
    EXPECT_EQ(SetIds(path).size(), 3u);
    EXPECT_TRUE(ReadSet(path).catalog == s.catalog);
    yfs = OpenUnlocked(path, 0);
    ASSERT_TRUE(yfs);
    EXPECT_EQ(EntryCount(yfs.Get()), 12u);
  }

  // Values of another type than a blob.
  const std::vector<Prop> good = {{L"_ctlfile", 0, VT_BLOB, s.control}, {L"_catalog", 0, VT_BLOB, s.catalog},
                                  {L"_seals", 0, VT_BLOB, s.seals}};
  for (size_t wrong = 0; wrong < 4; ++wrong) {
    std::vector<Prop> props = good;
    if (wrong < 3) {
      props[wrong].vt = VT_UI4;
    } else {
      props.push_back({nullptr, 1366, VT_UI4, ""});
    }
    WriteSet(path, props);
    Open(path, 0, E_INVALID_DATA);
  }
}

// A catalogue record several times longer than a piece of its reader, its
// head after its entries and stored in parts, as another writer may store
// it: the same entries. Cut short or damaged, it is refused at the unlock
// with nothing loaded and no stream removed.
TEST_F(ContainerObject, CatalogueReadFromTheFileInPieces) {
  const std::wstring path = Path("r.vyr");
  uint8_t fileId[16];
  {
    WQComPtr<iYFS> yfs = Create(path, 1, false);  // no seals: the record may be rewritten here
    ASSERT_TRUE(yfs);
    for (int i = 0; i < 1500; ++i) {
      const std::wstring name = L"a folder of a long enough name " + std::to_wstring(i);
      ASSERT_EQ(Cat(yfs.Get())->AddEntry(name.c_str(), kRootId, 1, nullptr, nullptr, nullptr, nullptr, 0, nullptr,
                                         nullptr),
                S_OK);
    }
    ASSERT_EQ(WriteEntry(yfs.Get(), L"e", "entry data", fileId), S_OK);
    ASSERT_EQ(Save(yfs.Get()), S_OK);
  }
  const Stored s = ReadSet(path);
  ASSERT_GT(s.catalog.size(), 3u * 64 * 1024);
  // The head's elements moved behind the entries.
  std::string head, entries;
  size_t lastEntry = 0;
  for (size_t at = 0; at + 8 <= s.catalog.size();) {
    const auto* h = reinterpret_cast<const uint8_t*>(s.catalog.data() + at);
    const size_t length = 8 + (uint32_t{h[4]} << 24 | uint32_t{h[5]} << 16 | uint32_t{h[6]} << 8 | h[7]);
    if ((h[0] << 8 | h[1]) == 0x8011) {
      lastEntry = entries.size();
      entries += s.catalog.substr(at, length);
    } else {
      head += s.catalog.substr(at, length);
    }
    at += length;
  }
  ASSERT_EQ(head.size() + entries.size(), s.catalog.size());
  const std::string moved = entries + head;
  const size_t third = moved.size() / 3;
  auto write = [&](const std::string& record) {
    WriteSet(path, {{L"_ctlfile", 0, VT_BLOB, s.control},
                    {L"_catalog", 0, VT_BLOB, record.substr(0, third)},
                    {nullptr, 1366, VT_BLOB, record.substr(third, third)},
                    {nullptr, 1367, VT_BLOB, record.substr(2 * third)}});
  };
  std::string lengthened = moved;
  // The last entry's length reaches one byte into the head, so the walk
  // reads the head out of step. (Out of step among the entries, what it
  // meets depends on their random identifiers and may even fall in step
  // again: the format has no way to tell, only the seal does.)
  {
    uint32_t length = 0;
    for (size_t i = lastEntry + 4; i < lastEntry + 8; ++i) {
      length = length << 8 | static_cast<uint8_t>(lengthened[i]);
    }
    ++length;
    for (size_t i = lastEntry + 8; i-- > lastEntry + 4; length >>= 8) {
      lengthened[i] = static_cast<char>(length & 0xFF);
    }
  }
  std::string longer = moved;
  longer[4] = '\x7F';  // the first entry's length far past the end
  const std::string critical = std::string("\x80\x77\x02\0\0\0\0\x04\0\0\0\x01", 12);
  struct Case {
    const char* what;
    std::string record;
    HRESULT unlock;
  } cases[] = {
      {"head after the entries", moved, S_OK},
      {"cut short", moved.substr(0, moved.size() - 5), E_INVALID_DATA},
      {"an entry longer than the record", longer, E_INVALID_DATA},
      {"an entry's length one too long", lengthened, E_INVALID_DATA},
      {"an element to understand at the end", moved + critical, E_WQTLV_UNKNOWN_CRITICAL},
      {"as it was written", s.catalog, S_OK},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    write(k.record);
    WQComPtr<iYFS> yfs = Open(path, 0);
    ASSERT_TRUE(yfs);
    EXPECT_EQ(Unlock(yfs.Get()), k.unlock);
    if (k.unlock != S_OK) {
      EXPECT_EQ(yfs->IsUnlocked(), 0);
      WQComPtr<iYFSCat> none;
      EXPECT_EQ(yfs->GetCatalog(none.Put()), E_NOTFOUND);
      continue;
    }
    EXPECT_EQ(EntryCount(yfs.Get()), 1501u);
    uint8_t found[16];
    EXPECT_EQ(Cat(yfs.Get())->FindEntryByPathEx(L"a folder of a long enough name 1234", found), S_OK);
    std::string data;
    EXPECT_EQ(ReadEntry(yfs.Get(), fileId, &data), S_OK) << "the entry's stream stayed";
    EXPECT_EQ(data, "entry data");
  }
}

// Entry operations write the catalogue's changes, not the catalogue: what
// they wrote is there when the writer dies before any whole save, a change
// record that was tampered with breaks the seal, and changes that name
// another catalogue are left out. A whole save takes the changes in.
TEST_F(ContainerObject, CatalogueChangesReachTheFileAsTheyHappen) {
  for (int32_t kind : {1, 2}) {
    SCOPED_TRACE("kind " + std::to_string(kind));
    const std::wstring path = Path("c.vyr");
    const std::string file = dir_ / "c.vyr";
    unlink(file.c_str());
    WQComPtr<iYFS> yfs = Create(path, kind, false);
    ASSERT_TRUE(yfs);
    const std::string catalogBefore = ReadSet(path).catalog;
    uint8_t ids[10][16];
    for (int i = 0; i < 10; ++i) {
      const std::wstring name = L"f" + std::to_wstring(i);
      ASSERT_EQ(Cat(yfs.Get())->AddEntry(name.c_str(), kRootId, 1, nullptr, nullptr, nullptr, nullptr, 1, ids[i],
                                         nullptr),
                S_OK);
      ASSERT_EQ(yfs->SaveEntryChanges(), S_OK);
    }
    ASSERT_EQ(Cat(yfs.Get())->RemoveEntry(ids[3]), S_OK);
    ASSERT_EQ(Cat(yfs.Get())->MoveEntry(ids[4], ids[5], L"g4"), S_OK);
    ASSERT_EQ(yfs->SaveEntryChanges(), S_OK);
    EXPECT_TRUE(ReadSet(path).catalog == catalogBefore) << "the catalogue itself is not written again";
    // The writer dies here: the file as it is now.
    const std::string crashed = vyrtest::ReadFile(file);
    yfs.Reset();

    auto expectEntries = [&](iYFS* opened) {
      EXPECT_EQ(EntryCount(opened), 9u);
      uint8_t found[16];
      EXPECT_EQ(Cat(opened)->FindEntryByPathEx(L"f5/g4", found), S_OK);
      EXPECT_EQ(memcmp(found, ids[4], 16), 0);
      EXPECT_EQ(Cat(opened)->FindEntryByPathEx(L"f3", found), E_FILE_NOT_FOUND);
      EXPECT_EQ(Cat(opened)->FindEntryByPathEx(L"f9", found), S_OK);
    };
    WQComPtr<iYFS> again = OpenUnlocked(path, 0);
    ASSERT_TRUE(again);
    expectEntries(again.Get());
    // Taken in when the catalogue is written whole (here at the unlock).
    again.Reset();
    WQComPtr<IStorage> root;
    ASSERT_EQ(WQSTG_OpenStorageFile(path.c_str(), 0x10, IID_IStorage, root.Put()), S_OK);
    WQComPtr<IStream> changes;
    EXPECT_EQ(root->OpenStream(WQYFS_CHANGES_STREAM, nullptr, 0x10, 0, changes.Put()), STG_E_FILENOTFOUND);
    root.Reset();
    again = OpenUnlocked(path, 0);
    ASSERT_TRUE(again);
    expectEntries(again.Get());
    again.Reset();

    // The changes stream of the crashed file, one byte changed at offset at.
    auto changed = [&](size_t at) {
      vyrtest::WriteFile(file, crashed);
      WQComPtr<IStorage> r;
      WQComPtr<IStream> st;
      EXPECT_EQ(WQSTG_OpenStorageFile(path.c_str(), 0x12, IID_IStorage, r.Put()), S_OK);
      EXPECT_EQ(r->OpenStream(WQYFS_CHANGES_STREAM, nullptr, 0x12, 0, st.Put()), S_OK);
      uint8_t b = 0;
      uint32_t n = 0;
      EXPECT_EQ(st->Seek(static_cast<int64_t>(at), STREAM_SEEK_SET, nullptr), S_OK);
      EXPECT_EQ(st->Read(&b, 1, &n), S_OK);
      b ^= 0x40;
      EXPECT_EQ(st->Seek(static_cast<int64_t>(at), STREAM_SEEK_SET, nullptr), S_OK);
      EXPECT_EQ(st->Write(&b, 1, &n), S_OK);
    };
    // Past the head and the first record's length.
    changed(4097 + 4 + 8);
    WQComPtr<iYFS> tampered = Open(path, 1);
    ASSERT_TRUE(tampered);
    if (kind >= 2) {
      EXPECT_EQ(Unlock(tampered.Get()), E_YFS_SEAL_MISMATCH);
      EXPECT_EQ(tampered->IsSealBroken(), 1);
    }
    tampered.Reset();
    // A digest that names another catalogue: the changes are not this one's.
    changed(8 + 5);
    WQComPtr<iYFS> stale = Open(path, 1);
    ASSERT_TRUE(stale);
    ASSERT_EQ(Unlock(stale.Get()), S_OK);
    EXPECT_EQ(EntryCount(stale.Get()), 0u);
  }
}

// The file's bytes as each sync of a test left them.
std::vector<std::string> g_synced;

int KeepEverySync(int fd) {
  const int rc = syncedbytes::KeepAndSync(fd);
  g_synced.push_back(syncedbytes::g_atLastSync);
  return rc;
}

// Once the changes have grown as large as the catalogue, the catalogue is
// written whole and the changes stream starts again where it is: it keeps
// its directory entry (and so the directory sector later commits write for
// it), and its records go before its head names the new catalogue, so the
// file as any sync of that step left it holds each entry once.
TEST_F(ContainerObject, ChangesThatOutgrowTheCatalogueStartAgainInTheirOwnStream) {
  for (int32_t kind : {1, 2}) {
    SCOPED_TRACE("kind " + std::to_string(kind));
    const std::wstring path = Path("g.vyr");
    const std::string file = dir_ / "g.vyr";
    unlink(file.c_str());
    WQComPtr<iYFS> yfs = Create(path, kind, false);
    ASSERT_TRUE(yfs);
    uint32_t count = 0;
    // As a store adds an entry: in one batch of the file's changes.
    auto add = [&]() {
      WQComPtr<IWQCFBATCH> batch;
      HRESULT hr = yfs->GetRootStorage()->QueryInterface(IWQCFBATCH::kIid, batch.PutVoid());
      if (SUCCEEDED(hr)) {
        hr = batch->BeginBatch();
      }
      // Long names: fewer records reach the catalogue's size.
      const std::wstring name = std::to_wstring(count) + L" " + std::wstring(200, L'n');
      uint8_t id[16];
      if (SUCCEEDED(hr) && SUCCEEDED(hr = Cat(yfs.Get())->AddEntry(name.c_str(), kRootId, 1, nullptr, nullptr, nullptr,
                                                                   nullptr, 1, id, nullptr))) {
        ++count;
        hr = yfs->SaveEntryChanges();
      }
      const HRESULT ended = batch ? batch->EndBatch() : S_OK;
      return FAILED(hr) ? hr : ended;
    };
    ASSERT_EQ(add(), S_OK);
    const uint32_t entry = ChangesEntryId(path);
    ASSERT_NE(entry, 0u);
    std::string catalog = ReadSet(path).catalog;
    bool grew = false;
    while (!grew && count < 3000) {
      g_synced.clear();
      cfengine::g_commitSync = KeepEverySync;
      const HRESULT added = add();
      cfengine::g_commitSync = fdatasync;
      ASSERT_EQ(added, S_OK);
      grew = ReadSet(path).catalog != catalog;
    }
    ASSERT_TRUE(grew) << "the catalogue was never written whole";
    const uint32_t before = count - 1;
    for (int i = 0; i < 40; ++i) {
      ASSERT_EQ(add(), S_OK);
    }
    EXPECT_EQ(ChangesEntryId(path), entry) << "the changes stream was made anew";
    yfs.Reset();
    const std::string last = vyrtest::ReadFile(file);
    for (size_t i = 0; i < g_synced.size(); ++i) {
      SCOPED_TRACE("state " + std::to_string(i) + " of the step that wrote the catalogue whole");
      vyrtest::WriteFile(file, g_synced[i]);
      WQComPtr<iYFS> opened = Open(path, 1);
      ASSERT_TRUE(opened);
      ASSERT_EQ(Unlock(opened.Get()), S_OK);
      const uint32_t held = EntryCount(opened.Get());
      EXPECT_TRUE(held == before || held == before + 1) << held << " entries";
    }
    vyrtest::WriteFile(file, last);
    WQComPtr<iYFS> opened = OpenUnlocked(path, 1);
    ASSERT_TRUE(opened);
    EXPECT_EQ(EntryCount(opened.Get()), count);
  }
}

// What a local user with the shared record key can do to the control
// image: set its kind and format kind, all else kept.
std::string RewrittenControl(const std::string& image, uint32_t kind, uint32_t formatKind) {
  const auto* bytes = reinterpret_cast<const uint8_t*>(image.data());
  const auto size = static_cast<uint32_t>(image.size());
  WQComPtr<iEncryptedFile> file;
  EXPECT_EQ(WQYFS_CreateEncryptedFile(file.Put()), S_OK);
  EXPECT_EQ(file->LoadFromBuffer(bytes, size), S_OK);
  file->SetFormatKind(formatKind);
  uint8_t* body = nullptr;
  uint32_t length = 0;
  EXPECT_EQ(WQYFS_EncodeControlFileBody(file.Get(), &body, &length), S_OK);
  if (body == nullptr || length < 12 || body[0] != 0x80 || body[1] != 0x10) {
    ADD_FAILURE() << "the body does not begin with its kind";
    free(body);
    return image;
  }
  body[11] = static_cast<uint8_t>(kind);  // big-endian u32 of the first element
  WQComPtr<iEncryptedFile> changed;
  EXPECT_EQ(WQYFS_CreateEncryptedFile(changed.Put()), S_OK);
  EXPECT_EQ(WQYFS_LoadControlFileBody(changed.Get(), body, length, kind), S_OK);  // the plain head says it too
  explicit_bzero(body, length);
  free(body);
  EXPECT_EQ(changed->GetKind(), kind);
  Bstr out;
  EXPECT_EQ(changed->Encode(&out.p), S_OK);
  return out.bytes();
}

// Control data that claims less than the file's own streams show (seals,
// the whole-file seal, MAC'd entries, MAC'd changes) was lowered by someone
// without the key: it is refused as tampered rather than read unchecked.
TEST_F(ContainerObject, ControlDataClaimingLessThanTheFileShowsIsTampered) {
  struct Case {
    const char* what;
    bool wholeFileSeal;
    uint32_t kind, formatKind;
    bool keepSeals;
    HRESULT open, unlock;
  };
  const Case cases[] = {
      {"kind 1 beside the seals", false, 1, 2, true, E_YFS_SEAL_MISMATCH, S_OK},
      {"kind 1 beside the whole-file seal", true, 1, 3, false, E_YFS_SEAL_MISMATCH, S_OK},
      {"format kind 2 beside the whole-file seal", true, 2, 2, true, E_YFS_SEAL_MISMATCH, S_OK},
      {"kind 1 over MAC'd entries", false, 1, 2, false, S_OK, E_YFS_SEAL_MISMATCH},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::wstring path = Path("k" + std::to_string(n++) + ".vyr");
    ASSERT_NO_FATAL_FAILURE(MakeWithEntry(path, c.wholeFileSeal));
    ASSERT_TRUE(OpenUnlocked(path, 1)) << "untouched, it opens";
    const Stored s = ReadSet(path);
    std::vector<Prop> props = {{L"_ctlfile", 0, VT_BLOB, RewrittenControl(s.control, c.kind, c.formatKind)},
                               {L"_catalog", 0, VT_BLOB, s.catalog}};
    if (c.keepSeals) {
      props.push_back({L"_seals", 0, VT_BLOB, s.seals});
    }
    ReplaceSet(path, props);
    WQComPtr<iYFS> yfs = Open(path, 0, c.open);
    if (c.open != S_OK) {
      continue;
    }
    ASSERT_TRUE(yfs);
    EXPECT_EQ(Unlock(yfs.Get()), c.unlock);
    EXPECT_EQ(Unlock(yfs.Get()), c.unlock) << "nor at a second try";
    EXPECT_EQ(yfs->IsSealBroken(), 1);
  }

  // Changes written with MACs, under a kind-1 control, beside a plain
  // catalogue they were pointed at.
  const std::wstring path = Path("changes.vyr");
  {
    WQComPtr<iYFS> yfs = Create(path, 2, false);
    ASSERT_TRUE(yfs);
    uint8_t id[16];
    ASSERT_EQ(Cat(yfs.Get())->AddEntry(L"f", kRootId, 1, nullptr, nullptr, nullptr, nullptr, 1, id, nullptr), S_OK);
    ASSERT_EQ(yfs->SaveEntryChanges(), S_OK);
    const std::string crashed = vyrtest::ReadFile(dir_ / "changes.vyr");
    yfs.Reset();
    vyrtest::WriteFile(dir_ / "changes.vyr", crashed);
  }
  const Stored s = ReadSet(path);
  const tlvfields::Bytes plain = tlvfields::Record().U32(0x8010, 1).bytes();
  ReplaceSet(path, {{L"_ctlfile", 0, VT_BLOB, RewrittenControl(s.control, 1, 0)},
                    {L"_catalog", 0, VT_BLOB, std::string(plain.begin(), plain.end())}});
  {
    const WQCC_HashDesc* sha256 = WQCC_GetHashDescriptor(9);
    ASSERT_NE(sha256, nullptr);
    uint8_t anchor[32];
    ASSERT_EQ(sha256->digest(plain.data(), static_cast<uint32_t>(plain.size()), anchor), 0);
    WQComPtr<IStorage> root;
    WQComPtr<IStream> changes;
    ASSERT_EQ(WQSTG_OpenStorageFile(path.c_str(), 0x12, IID_IStorage, root.Put()), S_OK);
    ASSERT_EQ(root->OpenStream(WQYFS_CHANGES_STREAM, nullptr, 0x12, 0, changes.Put()), S_OK);
    ASSERT_EQ(changes->Seek(sizeof WQYFS_CHANGES_MAGIC, STREAM_SEEK_SET, nullptr), S_OK);
    uint32_t put = 0;
    ASSERT_EQ(changes->Write(anchor, sizeof anchor, &put), S_OK);
  }
  WQComPtr<iYFS> yfs = Open(path, 1);
  ASSERT_TRUE(yfs);
  EXPECT_EQ(Unlock(yfs.Get()), E_YFS_SEAL_MISMATCH);
}

// A catalogue forged behind the control data's seals (of the same kind, or
// with fewer entry MACs than the control data recorded) is refused even
// once a broken seal was acknowledged: the container stays locked, its
// format kind as it was, and the repair never ran over the forgery.
TEST_F(ContainerObject, AnAcknowledgedBrokenSealStillRefusesAForgedCatalogue) {
  const std::wstring path = Path("lowered.vyr");
  ASSERT_NO_FATAL_FAILURE(MakeWithEntry(path, false));
  const Stored s = ReadSet(path);
  for (uint32_t version : {2u, 1u}) {
    SCOPED_TRACE("catalogue version " + std::to_string(version));
    tlvfields::Record forged;
    forged.U32(0x8010, version);
    if (version == 2) {
      forged.U32(20, 3).Bool(21, true);
    }
    WriteSet(path, {{L"_ctlfile", 0, VT_BLOB, s.control},
                    {L"_catalog", 0, VT_BLOB, std::string(forged.bytes().begin(), forged.bytes().end())},
                    {L"_seals", 0, VT_BLOB, s.seals}});
    const std::string file = vyrtest::ReadFile(dir_ / "lowered.vyr");
    WQComPtr<iYFS> yfs = Open(path, 0);
    ASSERT_TRUE(yfs);
    WQComPtr<iYFSCtl> ctl;
    ASSERT_EQ(yfs->GetControl(ctl.Put()), S_OK);
    ASSERT_EQ(WQYFS_AcknowledgeSealOnUnlock(ctl.Get(), 1), S_OK);
    EXPECT_EQ(Unlock(yfs.Get()), E_YFS_SEAL_MISMATCH) << "the acknowledging unlock";
    EXPECT_EQ(Unlock(yfs.Get()), E_YFS_SEAL_MISMATCH);
    EXPECT_EQ(yfs->IsUnlocked(), 0);
    uint32_t kind = 0;
    ASSERT_EQ(yfs->GetFormatKind(&kind), S_OK);
    EXPECT_EQ(kind, 2u);
    yfs.Reset();
    EXPECT_TRUE(vyrtest::ReadFile(dir_ / "lowered.vyr") == file) << "the entry's stream is still there";
  }
}

// A catalogue with fewer entry MACs than the control data recorded, saved
// with valid seals by the container's own save (what a writer holding the
// MAC key could store), is refused at the next unlock: the control data's
// format kind is never lowered to what the catalogue claims.
TEST_F(ContainerObject, ACatalogueWithFewerEntryMacsThanRecordedIsRefused) {
  const tlvfields::Bytes withFirstMacs = tlvfields::Record().U32(0x8010, 2).U32(20, 3).Bool(21, false).bytes();
  const tlvfields::Bytes withoutMacs = tlvfields::Record().U32(0x8010, 1).bytes();
  int n = 0;
  for (const tlvfields::Bytes* lower : {&withFirstMacs, &withoutMacs}) {
    SCOPED_TRACE(n);
    const std::wstring path = Path("fewer" + std::to_string(n++) + ".vyr");
    ASSERT_NO_FATAL_FAILURE(MakeWithEntry(path, false));
    {
      WQComPtr<iYFS> yfs = OpenUnlocked(path, 0);
      ASSERT_TRUE(yfs);
      Bstr record;
      record.p = WQBSTR_AllocBytes(lower->data(), static_cast<uint32_t>(lower->size()));
      uint32_t writeBack = 0;
      ASSERT_EQ(Cat(yfs.Get())->LoadRecord(record.p, nullptr, 0, &writeBack), S_OK);
      ASSERT_LT(Cat(yfs.Get())->GetEntryMacVersion(), 2u);
      ASSERT_EQ(yfs->SaveControlData(), S_OK);
      EXPECT_EQ(yfs->VerifyControlSeals(), S_OK) << "sealed as stored";
    }
    WQComPtr<iYFS> yfs = Open(path, 1);
    ASSERT_TRUE(yfs);
    EXPECT_EQ(Unlock(yfs.Get()), E_YFS_SEAL_MISMATCH);
    EXPECT_EQ(yfs->IsSealBroken(), 1);
    EXPECT_EQ(yfs->IsUnlocked(), 0);
    uint32_t kind = 0;
    ASSERT_EQ(yfs->GetFormatKind(&kind), S_OK);
    EXPECT_EQ(kind, 2u);
    // Writable, a second try reads the record the refused load parsed
    // again: it is never taken for a container without a catalogue, and
    // nothing is written.
    yfs.Reset();
    const std::string file = vyrtest::ReadFile(dir_ / ("fewer" + std::to_string(n - 1) + ".vyr"));
    WQComPtr<iYFS> writable = Open(path, 0);
    ASSERT_TRUE(writable);
    EXPECT_EQ(Unlock(writable.Get()), E_YFS_SEAL_MISMATCH);
    EXPECT_EQ(Unlock(writable.Get()), E_YFS_SEAL_MISMATCH) << "nor at a second try";
    EXPECT_EQ(writable->IsUnlocked(), 0);
    writable.Reset();
    EXPECT_TRUE(vyrtest::ReadFile(dir_ / ("fewer" + std::to_string(n - 1) + ".vyr")) == file) << "nothing written";
  }
}

// A writer without the key lowers the format kind, takes the whole-file
// seal away and forges the catalogue: accepting the broken seal still
// checks the control seals, and the forgery is neither taken nor sealed.
TEST_F(ContainerObject, AnAcceptedBrokenSealStillChecksTheControlSeals) {
  const std::wstring path = Path("forged.vyr");
  ASSERT_NO_FATAL_FAILURE(MakeWithEntry(path, true));
  const Stored s = ReadSet(path);
  const tlvfields::Bytes empty = tlvfields::Record().U32(0x8010, 2).U32(20, 3).Bool(21, true).bytes();
  WriteSet(path, {{L"_ctlfile", 0, VT_BLOB, RewrittenControl(s.control, 2, 2)},
                  {L"_catalog", 0, VT_BLOB, std::string(empty.begin(), empty.end())},
                  {L"_seals", 0, VT_BLOB, s.seals}});
  {
    WQComPtr<IStorage> root;
    ASSERT_EQ(WQSTG_OpenStorageFile(path.c_str(), 0x12, IID_IStorage, root.Put()), S_OK);
    ASSERT_EQ(root->DestroyElement(WQYFS_SEAL_STREAM), S_OK);
    ASSERT_EQ(root->Commit(0), S_OK);
  }
  const std::string file = dir_ / "forged.vyr";
  const std::string forged = vyrtest::ReadFile(file);
  WQVyrHandle h = nullptr;
  EXPECT_EQ(WQVYR_Open(path.c_str(), WQVYR_OPEN_PASSWORD | WQVYR_OPEN_ACCEPT_BROKEN_SEAL, kOwner, kOwnerPassword,
                       nullptr, nullptr, &h),
            E_YFS_SEAL_MISMATCH);
  if (h != nullptr) {
    WQVYR_Close(h, nullptr, nullptr);
  }
  EXPECT_TRUE(vyrtest::ReadFile(file) == forged) << "nothing sealed again";
}

// The records of a changes stream are chained by their MACs: one swapped,
// removed, damaged or claiming a huge length breaks the seal. Accepting the
// broken seal opens the container with the changes before it, says so in
// the command log, and the close seals what was kept.
TEST_F(ContainerObject, ChangesOutOfTheirChainBreakTheSealAndAreLeftOutWhenAccepted) {
  const std::wstring path = Path("chain.vyr");
  const std::string file = dir_ / "chain.vyr";
  {
    WQComPtr<iYFS> yfs = Create(path, 2, false);
    ASSERT_TRUE(yfs);
    for (int i = 0; i < 5; ++i) {
      const std::wstring name = L"f" + std::to_wstring(i);
      uint8_t id[16];
      ASSERT_EQ(Cat(yfs.Get())->AddEntry(name.c_str(), kRootId, 1, nullptr, nullptr, nullptr, nullptr, 1, id, nullptr),
                S_OK);
      ASSERT_EQ(yfs->SaveEntryChanges(), S_OK);
    }
  }
  const std::string crashed = vyrtest::ReadFile(file);
  // The stream cut into its head and records.
  auto streamOf = [&]() {
    WQComPtr<IStorage> root;
    WQComPtr<IStream> st;
    EXPECT_EQ(WQSTG_OpenStorageFile(path.c_str(), 0x10, IID_IStorage, root.Put()), S_OK);
    EXPECT_EQ(root->OpenStream(WQYFS_CHANGES_STREAM, nullptr, 0x10, 0, st.Put()), S_OK);
    std::string all;
    char buffer[4096];
    for (uint32_t got = 0; st && SUCCEEDED(st->Read(buffer, sizeof buffer, &got)) && got != 0;) {
      all.append(buffer, got);
    }
    return all;
  };
  vyrtest::WriteFile(file, crashed);
  const std::string stream = streamOf();
  const std::string head = stream.substr(0, 4097);
  std::vector<std::string> records;
  for (size_t at = head.size(); at + 4 <= stream.size();) {
    auto le = [&](size_t p) {
      return static_cast<uint32_t>(static_cast<uint8_t>(stream[p])) |
             static_cast<uint32_t>(static_cast<uint8_t>(stream[p + 1])) << 8 |
             static_cast<uint32_t>(static_cast<uint8_t>(stream[p + 2])) << 16 |
             static_cast<uint32_t>(static_cast<uint8_t>(stream[p + 3])) << 24;
    };
    const size_t macAt = at + 4 + le(at);
    const size_t end = macAt + 4 + le(macAt);
    ASSERT_LE(end, stream.size());
    records.push_back(stream.substr(at, end - at));
    at = end;
  }
  ASSERT_EQ(records.size(), 5u);
  ASSERT_EQ(static_cast<uint8_t>(records[2][records[2].size() - 36]), 32u) << "a SHA-256 MAC";

  struct Case {
    const char* what;
    std::function<std::vector<std::string>(std::vector<std::string>)> change;
    uint32_t kept;  // folders of the records before the first damaged one
  };
  const Case cases[] = {
      {"two swapped", [](std::vector<std::string> r) { std::swap(r[1], r[2]); return r; }, 1},
      {"one removed", [](std::vector<std::string> r) { r.erase(r.begin() + 2); return r; }, 2},
      {"one byte changed", [](std::vector<std::string> r) { r[2][6] ^= 0x20; return r; }, 2},
      {"a length of 2 GB", [](std::vector<std::string> r) { r[2][3] = 0x7F; return r; }, 2},
      {"a MAC of 4 GB", [](std::vector<std::string> r) { r[2][r[2].size() - 33] = '\xFF'; return r; }, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    vyrtest::WriteFile(file, crashed);
    {
      std::string changed = head;
      for (const std::string& r : c.change(records)) {
        changed += r;
      }
      WQComPtr<IStorage> root;
      WQComPtr<IStream> st;
      ASSERT_EQ(WQSTG_OpenStorageFile(path.c_str(), 0x12, IID_IStorage, root.Put()), S_OK);
      ASSERT_EQ(root->DestroyElement(WQYFS_CHANGES_STREAM), S_OK);
      ASSERT_EQ(root->CreateStream(WQYFS_CHANGES_STREAM, 0x12, 0, 0, st.Put()), S_OK);
      uint32_t put = 0;
      ASSERT_EQ(st->Write(changed.data(), static_cast<uint32_t>(changed.size()), &put), S_OK);
      st.Reset();
      ASSERT_EQ(root->Commit(0), S_OK);
    }
    {
      WQComPtr<iYFS> yfs = Open(path, 1);
      ASSERT_TRUE(yfs);
      EXPECT_EQ(Unlock(yfs.Get()), E_YFS_SEAL_MISMATCH);
    }
    CommandLog log;
    WQVyrHandle h = nullptr;
    ASSERT_EQ(WQVYR_Open(path.c_str(), WQVYR_OPEN_PASSWORD | WQVYR_OPEN_ACCEPT_BROKEN_SEAL, kOwner, kOwnerPassword,
                         nullptr, nullptr, &h),
              S_VYR_NOT_CLOSED_CLEANLY);
    EXPECT_EQ(EntryCount(vyrhandle::Container(h)), c.kept);
    EXPECT_EQ(WQVYR_Close(h, nullptr, nullptr), S_OK);
    EXPECT_NE(log.Text().find("are damaged and were left out"), std::string::npos);
    WQComPtr<iYFS> again = OpenUnlocked(path, 1);
    ASSERT_TRUE(again) << "sealed again";
    EXPECT_EQ(EntryCount(again.Get()), c.kept);
  }
}

TEST_F(ContainerObject, OlefileListsTheControlSet) {
  const std::wstring path = Path("o.vyr");
  Create(path, 2);
  const Stored s = ReadSet(path);
  const vyrtest::ProcessResult r = vyrtest::RunProcess(
      {"/usr/bin/python3", vyrtest::SourceDir() + "/container/tests/peers/yfs_list.py", dir_ / "o.vyr"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("root 00000FE0-8804-4CA8-8868-7E3B9A0C41D5"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("  set 000000FF-8804-4CA8-8868-7E3B9A0C41D5 000000FA-8804-4CA8-8868-7E3B9A0C41D5"),
            std::string::npos)
      << r.out;
  for (const auto& [name, bytes] : {std::pair{"_ctlfile", &s.control}, std::pair{"_catalog", &s.catalog},
                                    std::pair{"_seals", &s.seals}}) {
    EXPECT_NE(r.out.find(std::string("  property ") + name + " 65 " + std::to_string(bytes->size()) + "\n"),
              std::string::npos)
        << name << "\n"
        << r.out;
  }
}

}  // namespace

namespace {

class ContainerEntries : public ContainerTest {};

TEST(ContainerEntriesSandbox, RunsInTheSandbox) {
  if (InSandbox()) {
    GTEST_SKIP() << "the sandboxed copy runs the cases";
  }
  RunSuitesInSandbox("ContainerEntries.*");
}

TEST_F(ContainerEntries, WrittenAndReadBackAfterReopening) {
  struct Entry {
    const wchar_t* name;
    std::string data;
    uint8_t id[16];
  };
  std::string text;
  while (text.size() < 150000) {
    text += "alpha beta gamma delta " + std::to_string(text.size()) + "\n";
  }
  for (int32_t kind : {1, 2}) {
    SCOPED_TRACE(kind);
    Entry entries[] = {{L"empty", "", {}}, {L"one", "x", {}}, {L"unit", Pattern(512, 1), {}},
                       {L"text", text, {}}, {L"random", Pattern(300001, 2), {}}};
    const std::wstring path = Path("e" + std::to_string(kind) + ".vyr");
    {
      WQComPtr<iYFS> yfs = Create(path, kind);
      ASSERT_TRUE(yfs);
      for (Entry& e : entries) {
        ASSERT_EQ(WriteEntry(yfs.Get(), e.name, e.data, e.id), S_OK) << e.name;
      }
      ASSERT_EQ(Save(yfs.Get()), S_OK);
    }
    // olefile finds one stream per entry, named by its id, and the seal.
    const vyrtest::ProcessResult r = vyrtest::RunProcess(
        {"/usr/bin/python3", vyrtest::SourceDir() + "/container/tests/peers/yfs_list.py",
         dir_ / ("e" + std::to_string(kind) + ".vyr")});
    ASSERT_EQ(r.status, 0) << r.err;
    for (const Entry& e : entries) {
      wchar_t* name = nullptr;
      ASSERT_EQ(WQYFS_GetEntryStreamName(e.id, &name), S_OK);
      EXPECT_NE(r.out.find("stream '" + std::string(name, name + wcslen(name)) + "' "), std::string::npos)
          << r.out;
      free(name);
    }
    EXPECT_EQ(r.out.find("stream '~vyrCFSTG_PGI_SEAL_STREAM'") != std::string::npos, kind == 2) << r.out;
    WQComPtr<iYFS> yfs = OpenUnlocked(path, 0);
    ASSERT_TRUE(yfs);
    for (const Entry& e : entries) {
      std::string back;
      EXPECT_EQ(ReadEntry(yfs.Get(), e.id, &back), S_OK) << e.name;
      EXPECT_TRUE(back == e.data) << e.name << " " << back.size();
      EXPECT_EQ(yfs->VerifyEntry(nullptr, e.name), kind == 2 ? S_OK : E_YFS_CTL_KIND) << e.name;
    }
    // The raw stream is what is stored: not the plain data.
    WQComPtr<IStream> raw;
    ASSERT_EQ(yfs->OpenRawEntryStream(entries[3].id, raw.Put()), S_OK);
    std::string stored(4096, '\0');
    uint32_t got = 0;
    ASSERT_EQ(raw->Read(stored.data(), 4096, &got), S_OK);
    EXPECT_EQ(stored.find("alpha beta"), std::string::npos);
    raw.Reset();

    ASSERT_EQ(yfs->DeleteEntryStream(entries[1].id), S_OK);
    WQComPtr<IStream> gone;
    EXPECT_EQ(yfs->OpenEntryStream(entries[1].id, gone.Put()), STG_E_FILENOTFOUND);
    EXPECT_EQ(yfs->DeleteEntryStream(entries[1].id), STG_E_FILENOTFOUND);
  }
}

TEST_F(ContainerEntries, VerifyEntryFindsFilesInFolders) {
  const std::wstring path = Path("v.vyr");
  WQComPtr<iYFS> yfs = Create(path, 2);
  ASSERT_TRUE(yfs);
  WQComPtr<iYFSCat> cat = Cat(yfs.Get());
  uint8_t folder[16], id[16];
  ASSERT_EQ(cat->AddEntry(L"docs", kRootId, 1, nullptr, nullptr, nullptr, nullptr, 0, folder, nullptr), S_OK);
  uint64_t size = 5;
  ASSERT_EQ(cat->AddEntry(L"inner", folder, 0, &size, nullptr, nullptr, nullptr, 0, id, nullptr), S_OK);
  WQComPtr<IStream> s;
  ASSERT_EQ(yfs->CreateEntryStream(id, s.Put()), S_OK);
  ASSERT_EQ(s->Write("hello", 5, nullptr), S_OK);
  ASSERT_EQ(s->Seek(0, STREAM_SEEK_SET, nullptr), S_OK);
  ASSERT_EQ(s->Commit(0), S_OK);
  WQComPtr<iYFSStreamInfo> info;
  ASSERT_EQ(s.As(&info), S_OK);
  Bstr plain, stored;
  ASSERT_EQ(info->GetStreamInfo(&plain.p, &stored.p, nullptr), S_OK);
  uint64_t macKey = 0;
  ASSERT_EQ(yfs->GetMacKey(&macKey), S_OK);
  ASSERT_EQ(cat->SetEntryBlobs(id, macKey, plain.p, stored.p), S_OK);
  struct Case {
    const wchar_t* folder;
    const wchar_t* name;
    HRESULT want;
  } cases[] = {{L"docs", L"inner", S_OK}, {L"", L"docs", STG_E_FILENOTFOUND}, {nullptr, L"docs", STG_E_FILENOTFOUND}};
  for (const Case& c : cases) {
    EXPECT_EQ(yfs->VerifyEntry(c.folder, c.name), c.want) << c.name;
  }
  EXPECT_TRUE(FAILED(yfs->VerifyEntry(L"docs", L"missing")));
  EXPECT_TRUE(FAILED(yfs->VerifyEntry(nullptr, L"inner"))) << "not at the root";
}

TEST_F(ContainerEntries, ChangedEntryDataBreaksTheSealOnce) {
  const std::wstring path = Path("b.vyr");
  const std::string data = Pattern(70000, 3);
  uint8_t id[16];
  // Stored uncompressed, so a changed byte is caught by the MACs alone.
  ASSERT_EQ(WQREG_WriteDwordAt(WQREG_HKEY_USER_PRODUCT, L"Specials", L"SpecialCompressLevel", 0), S_OK);
  {
    WQComPtr<iYFS> yfs = Create(path, 2);
    ASSERT_TRUE(yfs);
    ASSERT_EQ(WriteEntry(yfs.Get(), L"data", data, id), S_OK);
    ASSERT_EQ(Save(yfs.Get()), S_OK);
  }
  WQComPtr<iYFS> yfs = OpenUnlocked(path, 0);
  ASSERT_TRUE(yfs);
  {
    // One stored byte changed behind the entry stream's back.
    WQComPtr<IStream> raw;
    ASSERT_EQ(yfs->OpenRawEntryStream(id, raw.Put()), S_OK);
    ASSERT_EQ(raw->Seek(40000, STREAM_SEEK_SET, nullptr), S_OK);
    uint8_t b = 0;
    uint32_t n = 0;
    ASSERT_EQ(raw->Read(&b, 1, &n), S_OK);
    b ^= 0x40;
    ASSERT_EQ(raw->Seek(40000, STREAM_SEEK_SET, nullptr), S_OK);
    ASSERT_EQ(raw->Write(&b, 1, &n), S_OK);
  }
  EXPECT_EQ(yfs->VerifyEntry(nullptr, L"data"), E_YFS_SEAL_MISMATCH);
  EXPECT_TRUE(yfs->IsSealBroken());
  // Once the seal is known broken the entry is still checked: its changed
  // data is never handed out as sound.
  std::string back;
  EXPECT_EQ(ReadEntry(yfs.Get(), id, &back), E_YFS_SEAL_MISMATCH);
}

TEST_F(ContainerEntries, WatermarkStoredSealedAndRemoved) {
  const std::wstring path = Path("w.vyr");
  const std::string image = "\x89PNG\r\n\x1a\n" + Pattern(3000, 4);
  auto Image = [](const std::string& bytes) { return WQBSTR_AllocBytes(bytes.data(), static_cast<uint32_t>(bytes.size())); };
  {
    WQComPtr<iYFS> yfs = Create(path, 2, false);
    ASSERT_TRUE(yfs);
    Bstr none;
    EXPECT_EQ(yfs->GetWatermark(&none.p), E_FILE_NOT_FOUND);
    WQBstr b = Image(image);
    ASSERT_EQ(yfs->SetWatermark(b, L"png"), S_OK);
    WQBSTR_Free(b);
    EXPECT_TRUE(yfs->IsWatermarkVerified());
    Bstr back;
    ASSERT_EQ(yfs->GetWatermark(&back.p), S_OK);
    EXPECT_TRUE(back.bytes() == image);
    ASSERT_EQ(Save(yfs.Get()), S_OK);
  }
  const vyrtest::ProcessResult r = vyrtest::RunProcess(
      {"/usr/bin/python3", vyrtest::SourceDir() + "/container/tests/peers/yfs_list.py", dir_ / "w.vyr"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("  set 00000F11-8804-4CA8-8868-7E3B9A0C41D5 00000F12-8804-4CA8-8868-7E3B9A0C41D5\n"
                       "  property _watermark 66 -1\n"),
            std::string::npos)
      << r.out;
  {
    WQComPtr<iYFS> yfs = Open(path, 1);
    ASSERT_TRUE(yfs);
    EXPECT_FALSE(yfs->IsWatermarkVerified());
    ASSERT_EQ(Unlock(yfs.Get()), S_OK);
    EXPECT_EQ(yfs->VerifyControlSeals(), S_OK);
    EXPECT_TRUE(yfs->IsWatermarkVerified());
  }
  {
    // Another image under the stored seal.
    WQComPtr<iYFS> yfs = OpenUnlocked(path, 0);
    ASSERT_TRUE(yfs);
    WQComPtr<IPropertyStorage> set;
    ASSERT_EQ(yfs->OpenPropertySet(&WQYFS_FMTID_WATERMARK, set.Put()), S_OK);
    WQComPtr<IStream> other;
    std::string changed = image;
    changed[100] ^= 1;
    ASSERT_EQ(WQSTG_CreateStreamOnMemory(changed.data(), changed.size(), 0, other.Put()), S_OK);
    PROPSPEC spec{};
    spec.ulKind = PRSPEC_LPWSTR;
    spec.lpwstr = L"_watermark";
    PROPVARIANT v{};
    v.vt = VT_STREAM;
    v.pStream = other.Get();
    ASSERT_EQ(set->WriteMultiple(1, &spec, &v, 3), S_OK);
    set.Reset();
    EXPECT_EQ(yfs->VerifyControlSeals(), E_YFS_SEAL_MISMATCH);
    EXPECT_TRUE(yfs->IsSealBroken());
    // No watermark at all under the stored seal is no mismatch.
    ASSERT_EQ(yfs->DeletePropertySet(&WQYFS_FMTID_WATERMARK), S_OK);
  }
  {
    WQComPtr<iYFS> yfs = OpenUnlocked(path, 0);
    ASSERT_TRUE(yfs);
    EXPECT_EQ(yfs->VerifyControlSeals(), S_OK);
    EXPECT_FALSE(yfs->IsWatermarkVerified());
  }
  {
    // Removing the watermark does not save the control data.
    WQComPtr<iYFS> yfs = OpenUnlocked(path, 0);
    ASSERT_TRUE(yfs);
    WQBstr b = Image(image);
    ASSERT_EQ(yfs->SetWatermark(b, L"jpeg"), S_OK);
    WQBSTR_Free(b);
    yfs.Reset();
    const std::string before = vyrtest::ReadFile(dir_ / "w.vyr");
    yfs = OpenUnlocked(path, 0);
    ASSERT_TRUE(yfs);
    Bstr old;
    ASSERT_EQ(yfs->GetWatermark(&old.p), S_OK);
    EXPECT_TRUE(old.bytes() == image);
    ASSERT_EQ(yfs->SetWatermark(nullptr, nullptr), S_OK);
    Bstr none;
    EXPECT_EQ(yfs->GetWatermark(&none.p), E_FILE_NOT_FOUND);
    EXPECT_EQ(yfs->VerifyControlSeals(), S_OK);
  }
}

}  // namespace

namespace {

bool Exists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

class ContainerSeal : public ContainerTest {
 protected:
  // What the handle interface hands the sealed rewrite: a key holding a
  // copy of the container's MAC key and a seal set up from the control file.
  struct SealParts {
    WQComPtr<iWQCFSTGSeal> seal;
    WQComPtr<iEncryptionKey> key;
    WQComPtr<IUnknown> ca;
  };
  static void PrepareSeal(iYFS* yfs, SealParts* out) {
    ASSERT_EQ(yfs->GetCryptoAccess(out->ca.Put()), S_OK);
    WQComPtr<IWQCA> ca;
    ASSERT_EQ(out->ca.As(&ca), S_OK);
    uint64_t macKey = 0, copy = 0;
    ASSERT_EQ(yfs->GetMacKey(&macKey), S_OK);
    ASSERT_EQ(ca->DuplicateCoreKey(macKey, &copy), S_OK);
    ASSERT_EQ(WQACC_CreateEncKey(out->key.Put()), S_OK);
    out->key->SetHandle(copy);
    WQComPtr<iYFSCtl> ctl;
    ASSERT_EQ(yfs->GetControl(ctl.Put()), S_OK);
    WQComPtr<iEncryptedFile> file;
    ASSERT_EQ(ctl->GetControlFile(file.Put()), S_OK);
    ASSERT_EQ(WQYFS_CreateCFSTGSeal(out->seal.Put()), S_OK);
    ASSERT_EQ(out->seal->Init(0, WQYFS_SEAL_STREAM), S_OK);
    ASSERT_EQ(out->seal->SetDigestKind(file->GetDigestKind()), S_OK);
    ASSERT_EQ(out->seal->SetMacAlgorithm(file->GetMacAlgorithm()), S_OK);
  }

  void ExpectOpens(const std::wstring& path, const uint8_t id[16], const std::string& data) {
    WQComPtr<iYFS> yfs = OpenUnlocked(path, 1);
    ASSERT_TRUE(yfs);
    EXPECT_EQ(yfs->VerifyContainerSeal(), S_FALSE) << "checked once, by the unlock";
    std::string back;
    EXPECT_EQ(ReadEntry(yfs.Get(), id, &back), S_OK);
    EXPECT_TRUE(back == data);
  }
};

TEST(ContainerSealSandbox, RunsInTheSandbox) {
  if (InSandbox()) {
    GTEST_SKIP() << "the sandboxed copy runs the cases";
  }
  RunSuitesInSandbox("ContainerSeal.*");
}

TEST_F(ContainerSeal, WrittenCheckedOnceAndBrokenByAnyChange) {
  const std::wstring path = Path("s.vyr");
  const std::string data = Pattern(200000, 5);
  uint8_t id[16];
  {
    WQComPtr<iYFS> yfs = Create(path, 2);
    ASSERT_TRUE(yfs);
    EXPECT_TRUE(yfs->HasContainerSeal());
    EXPECT_EQ(yfs->VerifyContainerSeal(), S_FALSE) << "a new container";
    ASSERT_EQ(WriteEntry(yfs.Get(), L"data", data, id), S_OK);
    ASSERT_EQ(Save(yfs.Get()), S_OK);
  }
  ExpectOpens(path, id, data);
  {
    WQComPtr<iYFS> yfs = OpenUnlocked(path, 0);
    ASSERT_TRUE(yfs);
    EXPECT_FALSE(yfs->NeedsSave());
    ASSERT_EQ(yfs->SaveControlData(), S_OK);
    EXPECT_TRUE(yfs->NeedsSave()) << "the seal is stale";
    ASSERT_EQ(yfs->Flush(1), S_OK);
    ASSERT_EQ(yfs->WriteContainerSeal(nullptr, nullptr), S_OK);
    EXPECT_FALSE(yfs->NeedsSave());
  }
  // One byte of the file changed: the unlock finds the seal broken.
  const std::string bytes = vyrtest::ReadFile(dir_ / "s.vyr");
  std::string changed = bytes;
  changed[changed.size() / 2] ^= 0x08;
  vyrtest::WriteFile(dir_ / "s.vyr", changed);
  WQComPtr<iYFS> yfs = Open(path, 1);
  ASSERT_TRUE(yfs);
  EXPECT_EQ(Unlock(yfs.Get()), E_YFS_SEAL_MISMATCH);
  EXPECT_FALSE(yfs->IsUnlocked());
  EXPECT_TRUE(yfs->IsSealBroken());
}

// The seal is the last thing written: neither the flush before it nor the
// release after it may move what it covers.
TEST_F(ContainerSeal, SurvivesTheReleaseAfterShrinkingAndGrowing) {
  const std::wstring path = Path("g.vyr");
  const std::string big = Pattern(900000, 6), small = "small";
  uint8_t bigId[16], smallId[16];
  {
    WQComPtr<iYFS> yfs = Create(path, 2);
    ASSERT_TRUE(yfs);
    ASSERT_EQ(WriteEntry(yfs.Get(), L"small", small, smallId), S_OK);
    ASSERT_EQ(Save(yfs.Get()), S_OK);
  }
  ExpectOpens(path, smallId, small);
  {
    WQComPtr<iYFS> yfs = OpenUnlocked(path, 0);
    ASSERT_TRUE(yfs);
    ASSERT_EQ(WriteEntry(yfs.Get(), L"big", big, bigId), S_OK);
    ASSERT_EQ(Save(yfs.Get()), S_OK);
  }
  ExpectOpens(path, bigId, big);
  {
    WQComPtr<iYFS> yfs = OpenUnlocked(path, 0);
    ASSERT_TRUE(yfs);
    ASSERT_EQ(Cat(yfs.Get())->RemoveEntry(bigId), S_OK);
    yfs->DeleteEntryStream(bigId);
    ASSERT_EQ(Save(yfs.Get()), S_OK);
  }
  ExpectOpens(path, smallId, small);
  // Sealed by a caller that did not flush first: the space the removed
  // entry leaves is given back before the seal, not by the release.
  {
    WQComPtr<iYFS> yfs = OpenUnlocked(path, 0);
    ASSERT_TRUE(yfs);
    ASSERT_EQ(WriteEntry(yfs.Get(), L"big", big, bigId), S_OK);
    ASSERT_EQ(yfs->SaveControlData(), S_OK);
    ASSERT_EQ(yfs->WriteContainerSeal(nullptr, nullptr), S_OK);
  }
  ExpectOpens(path, bigId, big);
  {
    WQComPtr<iYFS> yfs = OpenUnlocked(path, 0);
    ASSERT_TRUE(yfs);
    ASSERT_EQ(Cat(yfs.Get())->RemoveEntry(bigId), S_OK);
    ASSERT_EQ(yfs->DeleteEntryStream(bigId), S_OK);
    ASSERT_EQ(yfs->SaveControlData(), S_OK);
    ASSERT_EQ(yfs->WriteContainerSeal(nullptr, nullptr), S_OK);
  }
  ExpectOpens(path, smallId, small);
  EXPECT_LT(vyrtest::ReadFile(dir_ / "g.vyr").size(), big.size());
}

// A folder the closing user cannot write to holds no compaction copy: the
// close saves and seals the change in place and says so.
// The writer that test starts: without its capabilities it changes the
// container the environment names, sends the added entry's id on the
// descriptor it was given and closes; its exit status says how far it got.
using ContainerSealWriter = ContainerSeal;

TEST_F(ContainerSealWriter, ClosesWithoutItsCapabilities) {
  const char* file = getenv("VYR_SEAL_WRITER_FILE");
  if (file == nullptr) {
    GTEST_SKIP() << "a writer that another test starts";
  }
  const int report = atoi(getenv("VYR_SEAL_WRITER_REPORT"));
  WQPOL_RemoveOverride(kPolicyVyrFormatVersion);
  if (WQPOL_SetOverrideInt(kPolicyVyrFormatVersion, 2) != S_OK) {
    _exit(16);
  }
  // Without its capabilities the owner is held to the folder's mode too.
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct none[2]{};
  if (syscall(SYS_capset, &header, none) != 0) {
    _exit(10);
  }
  WQComPtr<iYFS> yfs = OpenUnlocked(W(file), 0);
  if (!yfs) {
    _exit(11);
  }
  // A large entry that went again leaves room the close would give back
  // through a copy.
  uint8_t goneId[16], addedId[16];
  if (WriteEntry(yfs.Get(), L"gone", Pattern(3 << 20, 10), goneId) != S_OK ||
      WriteEntry(yfs.Get(), L"added", Pattern(20000, 9), addedId) != S_OK || Cat(yfs.Get())->RemoveEntry(goneId) != S_OK ||
      yfs->DeleteEntryStream(goneId) != S_OK || write(report, addedId, 16) != 16) {
    _exit(12);
  }
  WQVyrHandle handle = nullptr;
  yfs->AddRef();  // the handle's
  if (vyrhandle::NewHandle(yfs.Get(), &handle) != S_OK) {
    _exit(13);
  }
  yfs.Reset();
  const HRESULT closed = WQVYR_Close(handle, nullptr, nullptr);
  _exit(closed == S_OK ? 0 : closed == STG_E_ACCESSDENIED ? 14 : 15);
}

TEST_F(ContainerSeal, ACloseInAFolderWithoutRoomForTheCopySavesAndSeals) {
  const std::string folder = dir_ / "ro";
  const std::wstring path = W(folder + "/r.vyr");
  const std::string kept = Pattern(50000, 8), added = Pattern(20000, 9);
  ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
  uint8_t keptId[16], addedId[16];
  {
    WQComPtr<iYFS> yfs = Create(path, 2);
    ASSERT_TRUE(yfs);
    ASSERT_EQ(WriteEntry(yfs.Get(), L"kept", kept, keptId), S_OK);
    ASSERT_EQ(Save(yfs.Get()), S_OK);
  }
  ASSERT_EQ(chmod(folder.c_str(), 0555), 0);
  int ids[2];
  ASSERT_EQ(pipe(ids), 0);  // the added entry's id, from the child
  ASSERT_EQ(fcntl(ids[0], F_SETFD, FD_CLOEXEC), 0);
  // The closing writer runs in this program started again (see
  // ContainerSealWriter), never in a fork of it.
  const std::string folders = dir_ / "writer";
  ASSERT_EQ(mkdir(folders.c_str(), 0700), 0);
  const std::string log = dir_ / "writer.log";
  const pid_t child = vyrtest::StartSelf(
      "ContainerSealWriter.ClosesWithoutItsCapabilities",
      {"VYR_SEAL_WRITER_FILE=" + folder + "/r.vyr", "VYR_SEAL_WRITER_REPORT=" + std::to_string(ids[1]),
       "VYR_TEST_TMPDIR=" + folders},
      log);
  ASSERT_GT(child, 0);
  close(ids[1]);
  const ssize_t got = read(ids[0], addedId, 16);
  close(ids[0]);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_EQ(chmod(folder.c_str(), 0755), 0);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 0) << "10 capabilities, 11 open, 12 change, 13 handle, 14 access denied, 15 other close failure, 16 policy"
                                    << vyrtest::ReadFile(log);
  ASSERT_EQ(got, 16);
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder), {}), 1) << "no copy left behind";
  ExpectOpens(path, keptId, kept);
  ExpectOpens(path, addedId, added);
}

TEST_F(ContainerSeal, RewrittenThroughATemporaryCopy) {
  const std::wstring path = Path("x.vyr");
  const std::string temporary = dir_ / "x.~v";
  const std::string data = Pattern(100000, 7);
  uint8_t id[16];
  SealParts parts;
  {
    WQComPtr<iYFS> yfs = Create(path, 2);
    ASSERT_TRUE(yfs);
    ASSERT_EQ(WriteEntry(yfs.Get(), L"data", data, id), S_OK);
    ASSERT_EQ(yfs->SaveControlData(), S_OK);
    PrepareSeal(yfs.Get(), &parts);
  }
  EXPECT_EQ(WQYFS_RewriteContainerFile(nullptr), E_INVALIDARG);
  EXPECT_EQ(WQYFS_RewriteSealedContainerFile(path.c_str(), nullptr, parts.key.Get(), parts.ca.Get(), nullptr, nullptr),
            E_INVALIDARG);
  // Sealed in the copy that replaces the file.
  ASSERT_EQ(WQYFS_RewriteSealedContainerFile(path.c_str(), parts.seal.Get(), parts.key.Get(), parts.ca.Get(), nullptr,
                                             nullptr),
            S_OK);
  EXPECT_FALSE(Exists(temporary));
  ExpectOpens(path, id, data);
  // A plain copy would carry the old seal and never open again.
  const std::string before = vyrtest::ReadFile(dir_ / "x.vyr");
  EXPECT_EQ(WQYFS_RewriteContainerFile(path.c_str()), E_YFS_CTL_KIND);
  EXPECT_FALSE(Exists(temporary));
  EXPECT_TRUE(vyrtest::ReadFile(dir_ / "x.vyr") == before);
  ExpectOpens(path, id, data);

  // A file under a fixed copy name (left over, or made there in advance)
  // neither stops the rewrite nor is touched by it.
  vyrtest::WriteFile(temporary, "left over");
  EXPECT_EQ(WQYFS_RewriteSealedContainerFile(path.c_str(), parts.seal.Get(), parts.key.Get(), parts.ca.Get(),
                                             nullptr, nullptr),
            S_OK);
  EXPECT_EQ(vyrtest::ReadFile(temporary), "left over");
  ExpectOpens(path, id, data);
  ASSERT_EQ(unlink(temporary.c_str()), 0);

  // A copy the failing rewrite made is removed, so the next one can run.
  const auto entries = [&] { return std::distance(std::filesystem::directory_iterator(dir_.path()), {}); };
  const auto count = entries();
  const std::string unsealed = vyrtest::ReadFile(dir_ / "x.vyr");
  WQComPtr<iEncryptionKey> noHandle;
  ASSERT_EQ(WQACC_CreateEncKey(noHandle.Put()), S_OK);
  EXPECT_EQ(WQYFS_RewriteSealedContainerFile(path.c_str(), parts.seal.Get(), noHandle.Get(), parts.ca.Get(), nullptr,
                                             nullptr),
            E_YFS_SEAL_MISMATCH);
  EXPECT_EQ(entries(), count);
  EXPECT_TRUE(vyrtest::ReadFile(dir_ / "x.vyr") == unsealed);
  ASSERT_EQ(WQYFS_RewriteSealedContainerFile(path.c_str(), parts.seal.Get(), parts.key.Get(), parts.ca.Get(), nullptr,
                                             nullptr),
            S_OK);
  ExpectOpens(path, id, data);
  WQComPtr<IWQCA> ca;
  ASSERT_EQ(parts.ca.As(&ca), S_OK);
  parts.key->ReleaseHandle(ca.Get());
}

}  // namespace

namespace {

class ContainerDamage : public ContainerTest {
 protected:
  // Where each stream of the file begins in it, by path.
  static void Streams(IStorage* storage, const std::wstring& prefix, std::vector<std::pair<std::wstring, uint64_t>>* out) {
    WQComPtr<IEnumSTATSTG> e;
    ASSERT_EQ(storage->EnumElements(0, nullptr, 0, e.Put()), S_OK);
    STATSTG st{};
    uint32_t got = 0;
    while (e->Next(1, &st, &got) == S_OK && got == 1) {
      const std::wstring name = st.pwcsName;
      free(st.pwcsName);
      if (st.type == STGTY_STORAGE) {
        WQComPtr<IStorage> sub;
        ASSERT_EQ(storage->OpenStorage(name.c_str(), nullptr, 0x10, nullptr, 0, sub.Put()), S_OK);
        Streams(sub.Get(), prefix + name + L"/", out);
        continue;
      }
      WQComPtr<IStream> s;
      ASSERT_EQ(storage->OpenStream(name.c_str(), nullptr, 0x10, 0, s.Put()), S_OK);
      WQComPtr<IWQCFSTREAMMAPPING> map;
      uint64_t at = 0, length = 0;
      // Streams kept in the mini stream have no range of their own.
      if (st.cbSize >= 4096 && SUCCEEDED(s.As(&map)) && SUCCEEDED(map->GetContiguousRange(0, &at, &length))) {
        out->push_back({prefix + name, at + std::min<uint64_t>(length, st.cbSize) / 2});
      }
    }
  }

  // Opened, unlocked and read wholly; the first failure.
  HRESULT Use(const std::wstring& path, const std::vector<std::array<uint8_t, 16>>& ids) {
    WQComPtr<iYFS> yfs;
    HRESULT hr = WQYFS_OpenContainer(path.c_str(), 1, nullptr, nullptr, yfs.Put());
    if (SUCCEEDED(hr)) {
      hr = Unlock(yfs.Get());
    }
    for (size_t i = 0; SUCCEEDED(hr) && i < ids.size(); ++i) {
      std::string back;
      hr = ReadEntry(yfs.Get(), ids[i].data(), &back);
    }
    Bstr image;
    if (SUCCEEDED(hr)) {
      hr = yfs->GetWatermark(&image.p);
    }
    return hr;
  }
};

TEST(ContainerDamageSandbox, RunsInTheSandbox) {
  if (InSandbox()) {
    GTEST_SKIP() << "the sandboxed copy runs the cases";
  }
  RunSuitesInSandbox("ContainerDamage.*");
}

TEST_F(ContainerDamage, EveryChangedRegionAndCutFileIsRefused) {
  const std::wstring path = Path("d.vyr");
  std::vector<std::array<uint8_t, 16>> ids(3);
  {
    WQComPtr<iYFS> yfs = Create(path, 2);
    ASSERT_TRUE(yfs);
    ASSERT_EQ(WriteEntry(yfs.Get(), L"a", Pattern(50000, 8), ids[0].data()), S_OK);
    ASSERT_EQ(WriteEntry(yfs.Get(), L"b", "tiny", ids[1].data()), S_OK);
    ASSERT_EQ(WriteEntry(yfs.Get(), L"c", Pattern(9000, 9), ids[2].data()), S_OK);
    const std::string image = Pattern(6000, 10);
    WQBstr b = WQBSTR_AllocBytes(image.data(), static_cast<uint32_t>(image.size()));
    ASSERT_EQ(yfs->SetWatermark(b, L"png"), S_OK);
    WQBSTR_Free(b);
    ASSERT_EQ(Save(yfs.Get()), S_OK);
  }
  ASSERT_EQ(Use(path, ids), S_OK);
  const std::string good = vyrtest::ReadFile(dir_ / "d.vyr");
  std::vector<std::pair<std::wstring, uint64_t>> regions = {{L"header", 0x2C}, {L"last byte", good.size() - 1}};
  {
    WQComPtr<IStorage> root;
    ASSERT_EQ(WQSTG_OpenStorageFile(path.c_str(), 0x83, IID_IStorage, root.Put()), S_OK);
    Streams(root.Get(), L"", &regions);
  }
  ASSERT_GE(regions.size(), 6u) << "header, end, control set, watermark, entries, seal";
  const std::wstring damaged = Path("damaged.vyr");
  for (const auto& [where, at] : regions) {
    std::string bytes = good;
    bytes[at] ^= 0x10;
    vyrtest::WriteFile(dir_ / "damaged.vyr", bytes);
    const HRESULT hr = Use(damaged, ids);
    EXPECT_TRUE(FAILED(hr)) << std::string(where.begin(), where.end()) << " at " << at;
  }
  for (size_t length : {size_t{0}, size_t{100}, size_t{512}, good.size() / 2, good.size() - 4096, good.size() - 1}) {
    vyrtest::WriteFile(dir_ / "damaged.vyr", good.substr(0, length));
    EXPECT_TRUE(FAILED(Use(damaged, ids))) << length;
  }
}

}  // namespace

}  // namespace container_test
