// The control file: images read by an independent python reader and built
// from their fields by it, byte for byte; loads from memory and from the end
// of other files; the refusals of damaged images and bodies. Enciphering
// needs the record-protection key setting, so those cases run in a sandbox
// whose /etc holds a key of the test's own.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <random>
#include <sstream>

#include "access/wqaccadd.h"
#include "access/wqaccalg.h"
#include "container/wqencfile.h"
#include "controlfiles.h"
#include "cryptocore/tlvcipher.h"
#include "foundation/wqtlv.h"
#include "sandboxcases.h"
#include "tlvfields.h"
#include "yfshost.h"

namespace encfile_test {

using containertest::Hex;
using tlvfields::Bytes;
using tlvfields::Record;

namespace {

// Exercises control file objects in two settings. Checks that stop before any ciphering run
// directly, while the ControlFileInSandbox cases skip themselves unless an environment variable
// marks the sandboxed copy, which the ControlFileSandbox test starts. Inside it, a file is made,
// encoded and handed to the python script, and the deciphered body is compared with one assembled
// from the object's getters; the script also builds images that are then loaded. Every fixture
// holds a PolicyScope, because policies, overrides and registry paths are set through global calls
// and must be undone after each test.
bool InSandbox() { return getenv("VYR_CTL_SANDBOX") != nullptr; }

// The script is called in two ways: "read" takes the key and an image path, and "build" takes the
// key, the version, the IV and the body in hex.
std::string Script() { return vyrtest::SourceDir() + "/container/tests/peers/ctlfile.py"; }

// Converts pairs of digits and drops a lone last character, so "0aff" followed by a newline gives
// two bytes.
Bytes Unhex(const std::string& s) {
  Bytes b;
  for (size_t i = 0; i + 1 < s.size(); i += 2) {
    b.push_back(static_cast<uint8_t>(std::stoi(s.substr(i, 2), nullptr, 16)));
  }
  return b;
}

// Copies without freeing, so the caller still owns b. Null and a zero-length string both give an
// empty vector.
Bytes Vec(WQBstr b) {
  const auto* p = reinterpret_cast<const uint8_t*>(b);
  return b == nullptr ? Bytes() : Bytes(p, p + WQBSTR_ByteLen(b));
}

// The codec's buffer is copied and then freed. An object with nothing to store gives an empty
// result, which BodyFromFields uses to decide whether the content element is present.
Bytes EncodeOf(IUnknown* object) {
  WQComPtr<iCtlEncoderDecoder> codec;
  EXPECT_EQ(object->QueryInterface(IID_iCtlEncoderDecoder, codec.PutVoid()), S_OK);
  uint8_t* p = nullptr;
  uint32_t n = 0;
  EXPECT_EQ(codec->Encode(&p, &n), S_OK);
  Bytes out(p, p + n);
  free(p);
  return out;
}

// An image from its parts, without enciphering (enough for the checks made
// before the body is deciphered).
Bytes Image(uint8_t version, const Bytes& body) {
  // The head is 34 bytes: the magic at 0, the version at 16, one more byte at 17 and the IV from
  // 18 to 33. The body follows, and then a 36-byte tail made of a four-byte offset, the magic
  // again and the marker.
  Bytes image(WQYFS_CTL_MAGIC, WQYFS_CTL_MAGIC + 16);
  image.push_back(version);
  image.push_back(0);
  image.resize(34, 0x11);
  image.insert(image.end(), body.begin(), body.end());
  // The offset is the distance from the start of the image to its tail, stored highest byte first.
  // A 40-byte body gives 34 + 40 = 74, written as 00 00 00 4A, and an image of 110 bytes.
  const uint32_t offset = 34 + static_cast<uint32_t>(body.size());
  for (int s = 24; s >= 0; s -= 8) {
    image.push_back(static_cast<uint8_t>(offset >> s));
  }
  image.insert(image.end(), WQYFS_CTL_MAGIC, WQYFS_CTL_MAGIC + 16);
  image.insert(image.end(), WQYFS_CTL_MARKER, WQYFS_CTL_MARKER + 16);
  return image;
}

// The product's policies with the digest policy made settable; registry
// files in a folder of the test's own.
class PolicyScope {
 public:
  PolicyScope() {
    // The rows are copied so that the flag change below stays out of the product's table. The copy
    // is a member, so it remains valid until WQPOL_Term has run in the destructor.
    rows_.assign(WQPOL_ProductValueRows(), WQPOL_ProductValueRows() + kWQPolicyRowCount);
    // With the fixed flag cleared, the tests can override the digest policy through
    // WQPOL_SetOverrideInt.
    rows_[kWQPolicyHashAlgorithm].flags &= ~kWQPolicyFixed;
    EXPECT_EQ(WQPOL_Init(L"/nonexistent/p.xml", L"/nonexistent/u.xml", L"vyr_pro", WQPOL_ProductDefinitions(),
                         rows_.data(), kWQPolicyRowCount, WQPOL_ProductTechnicalNames()),
              S_OK);
    EXPECT_EQ(WQPOL_BeginOverrides(), S_OK);
    // Widens the path one char at a time, which is right only for ASCII paths.
    std::wstring d(dir_.path().begin(), dir_.path().end());
    EXPECT_EQ(WQREG_SetFilePaths((d + L"/m.registry").c_str(), (d + L"/u.registry").c_str(),
                                 (d + L"/s.registry").c_str()),
              S_OK);
  }
  // Undoes the constructor's steps, with WQPOL_Term last. The members are destroyed after this
  // body, so the registry paths are detached before dir_ goes away.
  ~PolicyScope() {
    WQREG_SetFilePaths(nullptr, nullptr, nullptr);
    WQPOL_ClearOverrides();
    WQPOL_EndOverrides();
    WQPOL_Term();
  }
  // A copy would run the teardown twice on the same global state.
  PolicyScope(const PolicyScope&) = delete;
  PolicyScope& operator=(const PolicyScope&) = delete;

 private:
  vyrtest::TempDir dir_;
  std::vector<WQPolicyValueRow> rows_;
};

// New hands out a file that has not been initialised; each test calls Init or a load itself. The
// scope_ member is built before SetUp and destroyed after TearDown, so the policies are in place
// for the whole test, including the release of its local objects.
class ControlFileBase : public ::testing::Test {
 protected:
  WQComPtr<iEncryptedFile> New() {
    WQComPtr<iEncryptedFile> f;
    EXPECT_EQ(WQYFS_CreateEncryptedFile(f.Put()), S_OK);
    return f;
  }
  PolicyScope scope_;
};

// Checks made before anything is enciphered or deciphered.
using ControlFileChecks = ControlFileBase;

TEST_F(ControlFileChecks, InitRefusesKindsNoReaderAccepts) {
  auto f = New();
  // A failed Init does not leave the refused kind behind: the object reports kind 2 again and has
  // no key.
  for (uint32_t kind : {0u, 3u, 0xFFFFFFFFu}) {
    EXPECT_EQ(f->Init(kind), E_INVALIDARG) << kind;
    EXPECT_EQ(f->GetKind(), 2u) << kind;
    EXPECT_EQ(f->PeekKey(), nullptr) << "reset after the failure";
  }
  // The override stays in force for both calls that follow. Digest 5 makes Init fail for kind 2,
  // while kind 1 succeeds under the same setting.
  ASSERT_EQ(WQPOL_SetOverrideInt(kWQPolicyHashAlgorithm, 5), S_OK);
  EXPECT_EQ(f->Init(2), E_WQ_CRYPTO_MECH_INVALID);
  EXPECT_EQ(f->PeekKey(), nullptr);
  ASSERT_EQ(f->Init(1), S_OK) << "kind 1 has no seals";
  EXPECT_EQ(WQYFS_CreateEncryptedFile(nullptr), E_INVALIDARG);
}

TEST_F(ControlFileChecks, NewFileHasItsPartsAndNeedsAnAccessToEncode) {
  auto f = New();
  // The override has to come before Init, which is where a new file picks up its digest kind.
  ASSERT_EQ(WQPOL_SetOverrideInt(kWQPolicyHashAlgorithm, 4), S_OK);
  ASSERT_EQ(f->Init(2), S_OK);
  EXPECT_EQ(f->GetFormatKind(), 3u);
  EXPECT_EQ(f->GetDigestKind(), 4u);
  EXPECT_EQ(f->GetMacAlgorithm(), 53u);
  EXPECT_EQ(f->GetCompressionLevel(), 6u);
  WQComPtr<iEncryptedFileProperties> props;
  ASSERT_EQ(f->GetProperties(props.Put()), S_OK);
  uint64_t created = 0;
  EXPECT_EQ(props->GetCreationTime(&created), S_OK);
  EXPECT_NE(created, 0u);
  WQComPtr<iCtlSos> sos;
  ASSERT_EQ(f->GetSos(sos.Put()), S_OK);
  EXPECT_EQ(sos.Get(), nullptr) << "a new control file has no SOS list";
  uint8_t id[16];
  ASSERT_EQ(f->GetId(id), S_OK);
  EXPECT_NE(Bytes(id, id + 16), Bytes(16, 0));
  EXPECT_NE(memcmp(id, f->PeekKey()->GetIdPtr(), 16), 0) << "the key has an id of its own";
  const GUID fixed = WQIID_Main(0x12345678);
  // A given id is applied to the file and to its key, so the two ids that differed a moment ago
  // are now equal.
  ASSERT_EQ(f->RenewId(&fixed), S_OK);
  ASSERT_EQ(f->GetId(id), S_OK);
  EXPECT_EQ(memcmp(id, &fixed, 16), 0);
  EXPECT_EQ(memcmp(f->PeekKey()->GetIdPtr(), &fixed, 16), 0);

  WQBstr image = nullptr;
  // An empty access list and no list at all give the same error, and in both cases the output
  // pointer stays null.
  EXPECT_EQ(f->Encode(&image), E_WQ_WQKI_WRAPPINGS_EMPTY);
  ASSERT_EQ(f->SetWrappings(nullptr), S_OK);
  EXPECT_EQ(f->Encode(&image), E_WQ_WQKI_WRAPPINGS_EMPTY);
  EXPECT_EQ(image, nullptr);

  // Every output of GetMacKeyInfo may be null. For kind 2 the call succeeds even before a content
  // key is generated, while kind 1 has no such information. CreateMacKey on kind 1 reports the
  // wrong kind although the crypto access object is null too.
  uint32_t mechanism = 1;
  EXPECT_EQ(f->GetMacKeyInfo(nullptr, &mechanism, nullptr, nullptr, nullptr), S_OK);
  ASSERT_EQ(f->Init(1), S_OK);
  EXPECT_EQ(f->GetMacKeyInfo(nullptr, &mechanism, nullptr, nullptr, nullptr), E_NOTFOUND);
  EXPECT_EQ(f->CreateMacKey(nullptr), E_YFS_CTL_KIND);
}

TEST_F(ControlFileChecks, CompressionLevelFromTheRegistryWhenReadersAcceptIt) {
  struct Case {
    uint32_t stored;
    uint32_t want;
  };
  // Levels 0 to 9 are taken as stored; anything higher falls back to 6, so 10 and 200 both give 6.
  for (const Case& c : {Case{0, 0}, Case{3, 3}, Case{9, 9}, Case{10, 6}, Case{200, 6}}) {
    // The value goes to the registry files set up by PolicyScope. It is written before Init, and
    // each round uses a new object, so no level carries over from the previous case.
    ASSERT_EQ(WQREG_WriteDwordAt(WQREG_HKEY_USER_PRODUCT, L"Specials", L"SpecialCompressLevel", c.stored), S_OK);
    auto f = New();
    ASSERT_EQ(f->Init(1), S_OK);
    EXPECT_EQ(f->GetCompressionLevel(), c.want) << c.stored;
  }
}

TEST_F(ControlFileChecks, DamagedImagesAreRefusedBeforeDeciphering) {
  // This image is 110 bytes long and its tail starts at 74. Counting from the end, size - 30 is
  // byte 80 in the tail's magic, while size - 10 and size - 1 are bytes 100 and 109 in the marker.
  const Bytes good = Image(2, Bytes(40, 0x5A));
  auto with = [&](size_t at, uint8_t value) {
    Bytes b = good;
    b[at] = value;
    return b;
  };
  Bytes longer = good;
  // The extra byte moves the tail to 75 while the stored offset still says 74, so the length no
  // longer agrees with the tail.
  longer.insert(longer.begin(), 0x00);
  Bytes shortOffset = Image(2, Bytes());
  // An image without a body has 70 bytes, and byte 37 is the low byte of its offset. Setting it to
  // 10 and cutting 24 bytes from the front leaves 46 = 10 + 36, so offset and length agree and
  // only the check against the size of the head can refuse it.
  shortOffset[shortOffset.size() - 33] = 10;  // offset 10, below the head
  shortOffset.erase(shortOffset.begin(), shortOffset.begin() + 24);
  struct Case {
    const char* what;
    Bytes image;
    HRESULT want;
  } cases[] = {
      {"36 bytes", Bytes(good.end() - 36, good.end()), E_YFS_CTL_FORMAT},
      {"tail magic", with(good.size() - 30, 0), E_YFS_CTL_FORMAT},
      {"maker text", with(good.size() - 10, 'x'), E_YFS_CTL_FORMAT},
      {"maker text without its NUL", with(good.size() - 1, ' '), E_YFS_CTL_FORMAT},
      {"head magic", with(3, 0), E_YFS_CTL_FORMAT},
      {"one byte before the head", longer, E_YFS_CTL_FORMAT},
      {"offset inside the head", shortOffset, E_YFS_CTL_FORMAT},
      {"version 3", with(16, 3), E_YFS_CTL_VERSION},
  };
  for (const Case& c : cases) {
    auto f = New();
    ASSERT_EQ(f->Init(1), S_OK);
    // The copy shows that a refused load does not write into the caller's buffer.
    const Bytes before = c.image;
    EXPECT_EQ(f->LoadFromBuffer(c.image.data(), static_cast<uint32_t>(c.image.size())), c.want) << c.what;
    EXPECT_EQ(f->PeekKey(), nullptr) << c.what;
    EXPECT_EQ(c.image, before) << c.what;
    uint32_t version = 0;
    // ReadVersion must refuse an image with the same code as a full load, including the
    // unsupported version.
    EXPECT_EQ(f->ReadVersion(c.image.data(), static_cast<uint32_t>(c.image.size()), &version), c.want) << c.what;
  }
}

// Creates a folder with a record key, uses it as the sandbox's /etc and runs only the
// ControlFileInSandbox cases there. The two variables carry the marker that InSandbox looks for
// and the key that SetUp reads.
TEST(ControlFileSandbox, RunsInTheSandbox) {
  if (InSandbox()) {
    GTEST_SKIP() << "the sandboxed copy runs the cases";
  }
  vyrtest::TempDir dir;
  const std::string etc = dir / "etc";
  ASSERT_EQ(mkdir(etc.c_str(), 0755), 0);
  const std::string key = vyrtest::WriteRecordKey(etc);
  vyrtest::ExpectSandboxedCasesPass(etc, "", "", "ControlFileInSandbox.*", {"VYR_CTL_SANDBOX=1", "VYR_CTL_KEY=" + key});
}

class ControlFileInSandbox : public ControlFileBase {
 protected:
  void SetUp() override {
    if (!InSandbox()) {
      GTEST_SKIP() << "runs inside the sandbox only";
    }
    // VYR_CTL_KEY must be set whenever VYR_CTL_SANDBOX is, because a null pointer cannot be
    // assigned to a string.
    key_ = getenv("VYR_CTL_KEY");
    // The record cipher has to be installed before any case encodes or loads an image.
    ASSERT_EQ(WQTLV_SetRecordCipher(WQCC_GetTlvRecordCipher()), S_OK);
    // The helper's own ASSERT only returns from the helper. This wrapper makes SetUp stop as well,
    // so no case runs with a half-made object.
    ASSERT_NO_FATAL_FAILURE(containertest::NewSoftwareCryptoAccess(&ca_));
  }
  void TearDown() override {
    // TearDown also runs after a skipped or failed SetUp, when ca_ may still be null.
    if (ca_ != nullptr) {
      ca_->Uninitialize();
      ca_->Release();
    }
  }

  // A new control file with its key and one password access.
  WQComPtr<iEncryptedFile> Made(uint32_t kind) {
    auto f = New();
    EXPECT_EQ(f->Init(kind), S_OK);
    // The key may hold a handle in ca_, so tests that use Made call ReleaseHandle on it before
    // TearDown uninitialises ca_.
    EXPECT_EQ(f->GenerateContentKey(ca_, 1), S_OK);
    WQComPtr<iCtlWrappings> w;
    EXPECT_EQ(f->GetWrappings(w.Put()), S_OK);
    WQBstr label = WQBSTR_Alloc(L"owner");
    WQBstr password = WQBSTR_Alloc(L"Correct-Horse-7");
    // Encode refuses a file without accesses, so one is added here. The last argument is null
    // because no test needs the access id.
    EXPECT_EQ(WQACC_AddPasswordAccess(ca_, w.Get(), f->PeekKey(), label, 0, password, 0, 0, nullptr), S_OK);
    WQBSTR_Free(label);
    WQBSTR_Free(password);
    return f;
  }

  // The image is copied into a vector and the string freed, so callers have nothing to release.
  // Each call enciphers anew, so two results for the same file differ.
  Bytes Encoded(iEncryptedFile* f) {
    WQBstr image = nullptr;
    EXPECT_EQ(f->Encode(&image), S_OK);
    Bytes b = Vec(image);
    WQBSTR_Free(image);
    return b;
  }

  // The python reader's lines for an image.
  std::vector<std::string> Read(const Bytes& image) {
    // Every call overwrites the same file in the test's own folder.
    const std::string path = dir_ / "image";
    vyrtest::WriteFile(path, std::string(image.begin(), image.end()));
    const vyrtest::ProcessResult r = vyrtest::RunProcess({"/usr/bin/python3", Script(), "read", key_, path});
    EXPECT_EQ(r.status, 0) << r.err;
    std::vector<std::string> lines;
    std::istringstream in(r.out);
    for (std::string line; std::getline(in, line);) {
      lines.push_back(line);
    }
    return lines;
  }

  // The counterpart of Read: the script enciphers the given body under the given IV and prints the
  // complete image in hex. It does not need a well-formed body, which lets tests wrap damaged
  // ones.
  Bytes Build(uint32_t version, const Bytes& iv, const Bytes& body) {
    const vyrtest::ProcessResult r = vyrtest::RunProcess(
        {"/usr/bin/python3", Script(), "build", key_, std::to_string(version), Hex(iv), Hex(body)});
    EXPECT_EQ(r.status, 0) << r.err;
    return Unhex(r.out);
  }

  // The body record this system must write for f, from its fields.
  Record BodyFromFields(iEncryptedFile* f, bool withLevel) {
    iEncryptionKey* key = f->PeekKey();
    uint8_t id[16];
    EXPECT_EQ(f->GetId(id), S_OK);
    Record header;
    // The order of the calls is the order of the bytes. The algorithm, 0x8027, comes before the
    // key size, 0x8026, so these fields must not be sorted by tag.
    header.Guid(34, Bytes(id, id + 16))
        .Text(35, "(none)")
        .Guid(0x8025, Bytes(key->GetIdPtr(), key->GetIdPtr() + 16))
        .U32(0x8027, key->GetAlgorithm())
        .U32(0x8026, key->GetKeySize())
        .Blob(0x8028, Vec(key->GetIvPtr()));
    // The caller decides, because the level is left out for kind 1 at its default.
    if (withLevel) {
      header.U32(0x8029, f->GetCompressionLevel());
    }
    WQComPtr<iCtlWrappings> w;
    EXPECT_EQ(f->GetWrappings(w.Put()), S_OK);
    WQComPtr<iCtlContent> content;
    EXPECT_EQ(f->GetContent(content.Put()), S_OK);
    WQComPtr<iEncryptedFileProperties> props;
    EXPECT_EQ(f->GetProperties(props.Put()), S_OK);
    Record body;
    body.U32(0x8010, f->GetKind()).Sub(0x8011, header);
    // The accesses, the content and the properties come from their own encoders. The comparison
    // therefore checks their place and framing in the body, not their inner fields.
    body.Raw(0x8014, tlvfields::kRecord, EncodeOf(w.Get()));
    const Bytes c = EncodeOf(content.Get());
    // Content without data encodes to nothing, and the body then has no element 24 at all rather
    // than an empty one.
    if (!c.empty()) {
      body.Raw(24, tlvfields::kRecord, c);
    }
    body.Raw(27, tlvfields::kRecord, EncodeOf(props.Get()));
    // Only kind 2 carries the MAC key element and the seal settings. The wrapped key and its IV
    // are handed out as strings that must be freed here.
    if (f->GetKind() == 2) {
      WQBstr wrapped = nullptr;
      WQBstr iv = nullptr;
      uint32_t mechanism = 0, length = 0;
      uint8_t macId[16];
      EXPECT_EQ(f->GetMacKeyInfo(&wrapped, &mechanism, &iv, macId, &length), S_OK);
      Record mac;
      mac.Blob(224, Vec(wrapped)).U32(225, mechanism).Blob(226, Vec(iv)).Guid(227, Bytes(macId, macId + 16)).U32(
          228, length);
      WQBSTR_Free(wrapped);
      WQBSTR_Free(iv);
      body.Sub(0x801C, mac);
      body.Sub(29, Record().U32(240, f->GetFormatKind()).U32(241, f->GetDigestKind()).U32(242,
                                                                                           f->GetMacAlgorithm()));
    }
    return body;
  }

  // A raw pointer with one reference, given back in TearDown.
  IWQCA* ca_ = nullptr;
  std::string key_;
  vyrtest::TempDir dir_;
};

TEST_F(ControlFileInSandbox, ImagesMatchTheirFieldsThroughTheIndependentReader) {
  for (uint32_t kind : {1u, 2u}) {
    auto f = Made(kind);
    WQComPtr<iCtlContent> content;
    ASSERT_EQ(f->GetContent(content.Put()), S_OK);
    // Nine bytes of content make sure that the optional content element is present in the body.
    const Bytes data = tlvfields::Fill(9, 0x41);
    WQBstr d = WQBSTR_AllocBytes(data.data(), 9);
    ASSERT_EQ(content->SetData(d), S_OK);
    WQBSTR_Free(d);
    const Bytes image = Encoded(f.Get());
    const std::vector<std::string> lines = Read(image);
    ASSERT_GE(lines.size(), 2u);
    std::istringstream first(lines[0]);
    uint32_t version = 0, offset = 0;
    std::string bodyHex;
    // The reader's first line holds the version, the tail offset and the deciphered body in hex,
    // separated by spaces.
    first >> version >> offset >> bodyHex;
    EXPECT_EQ(version, kind);
    // The tail takes 36 bytes, so the offset plus 36 must be the whole length.
    EXPECT_EQ(offset + 36, image.size());
    // Kind 1 at the default level leaves the level out; kind 2 always has it.
    const Bytes want = BodyFromFields(f.Get(), kind == 2).bytes();
    EXPECT_EQ(bodyHex, Hex(want)) << kind;
    // The IV lies at bytes 18 to 33. Passing it to the script lets the script's image match
    // exactly, since a different IV would change the enciphered bytes.
    const Bytes iv(image.begin() + 18, image.begin() + 34);
    EXPECT_EQ(Build(kind, iv, want), image) << "byte for byte, kind " << kind;
    EXPECT_NE(Encoded(f.Get()), image) << "a fresh IV at each encoding";

    auto back = New();
    const Bytes before = image;
    ASSERT_EQ(back->LoadFromBuffer(image.data(), static_cast<uint32_t>(image.size())), S_OK);
    EXPECT_EQ(image, before) << "the caller's buffer is never deciphered";
    EXPECT_EQ(back->GetKind(), kind);
    EXPECT_STREQ(back->GetLabel(), L"(none)");
    EXPECT_EQ(back->GetCompressionLevel(), 6u);
    EXPECT_TRUE(back->PeekKey()->Equals(f->PeekKey()));
    EXPECT_EQ(back->PeekKey()->GetKeySize(), f->PeekKey()->GetKeySize());
    // Rebuilding the body from the loaded object covers the fields that have no check of their own
    // here, such as the MAC key information and the seal settings.
    EXPECT_EQ(Hex(BodyFromFields(back.Get(), kind == 2).bytes()), Hex(want)) << "loaded fields write the same body";
    uint32_t got = 0;
    EXPECT_EQ(back->ReadVersion(image.data(), static_cast<uint32_t>(image.size()), &got), S_OK);
    EXPECT_EQ(got, kind);
    WQComPtr<iCtlSos> sos;
    ASSERT_EQ(back->GetSos(sos.Put()), S_OK);
    ASSERT_NE(sos.Get(), nullptr) << "a loaded file always has a SOS list";
    WQComPtr<iCtlWrappings> w;
    ASSERT_EQ(back->GetWrappings(w.Put()), S_OK);
    EXPECT_EQ(w->GetCount(), 1u);
    // Loading attaches the SOS list to the access list under slot 2. It has to be the same object
    // that GetSos returns, so the pointers are compared, not the contents.
    WQComPtr<iCtlObject> parked;
    ASSERT_EQ(w->QueryInterface(IID_iCtlObject, parked.PutVoid()), S_OK);
    IUnknown* attached = parked->GetAttached(2);  // referenced
    EXPECT_EQ(attached, static_cast<IUnknown*>(sos.Get()));
    // GetAttached returned a reference of its own, which would leak without this release.
    if (attached != nullptr) {
      attached->Release();
    }
    f->PeekKey()->ReleaseHandle(ca_);
  }
}

TEST_F(ControlFileInSandbox, MacKeyUnwrapsUnderTheContentKey) {
  auto f = Made(2);
  WQBstr wrapped = nullptr;
  WQBstr iv = nullptr;
  uint32_t mechanism = 0, length = 0;
  uint8_t id[16];
  ASSERT_EQ(f->GetMacKeyInfo(&wrapped, &mechanism, &iv, id, &length), S_OK);
  EXPECT_EQ(length, f->PeekKey()->GetKeySize());
  EXPECT_GT(WQBSTR_ByteLen(wrapped), 0u);
  uint64_t mac = 0;
  // All inputs come from GetMacKeyInfo, which shows that the stored information together with the
  // content key is enough to recover the MAC key. The resulting handle belongs to the test and is
  // released below.
  ASSERT_EQ(WQSEAL_UnwrapMacKey(ca_, f->PeekKey(), wrapped, mechanism, iv, id, &mac), S_OK);
  EXPECT_NE(mac, 0u);
  ca_->ReleaseKey(mac);
  // A second MAC key replaces the first.
  ASSERT_EQ(f->CreateMacKey(ca_), S_OK);
  uint8_t id2[16];
  ASSERT_EQ(f->GetMacKeyInfo(nullptr, nullptr, nullptr, id2, nullptr), S_OK);
  // A new id shows that a new key was made. The strings from the first call are still the test's
  // to free.
  EXPECT_NE(memcmp(id, id2, 16), 0);
  WQBSTR_Free(wrapped);
  WQBSTR_Free(iv);
  f->PeekKey()->ReleaseHandle(ca_);
}

TEST_F(ControlFileInSandbox, DamagedBodiesAreRefused) {
  auto f = Made(2);
  // Only the bytes are needed from here on, so the key handle can be released at once. The script
  // enciphers the bodies in this test.
  const Record good = BodyFromFields(f.Get(), true);
  f->PeekKey()->ReleaseHandle(ca_);
  // The body without one element, by its tag.
  auto without = [&](uint16_t drop) {
    Bytes record = good.bytes();
    Record out;
    size_t pos = 0;
    // An element has an 8-byte head: the tag in two bytes, the type at 2 and the length in bytes 4
    // to 7, highest byte first. A four-byte number thus takes 12 bytes, and the next element
    // starts at 12. Only the top level is walked, so nested records are copied or dropped whole.
    while (pos + 8 <= record.size()) {
      const uint16_t tag = static_cast<uint16_t>(record[pos] << 8 | record[pos + 1]);
      const uint32_t n = static_cast<uint32_t>(record[pos + 4]) << 24 | record[pos + 5] << 16 | record[pos + 6] << 8 |
                         record[pos + 7];
      if (tag != drop) {
        out.Raw(tag, record[pos + 2], Bytes(record.begin() + pos + 8, record.begin() + pos + 8 + n));
      }
      pos += 8 + n;
    }
    return out.bytes();
  };
  const Bytes iv(16, 0x3C);
  Bytes kind3 = good.bytes();
  // The element starts the body, so its value fills bytes 8 to 11 with the lowest byte last, and
  // this turns kind 2 into kind 3.
  kind3[11] = 3;  // the value of 0x8010
  struct Case {
    const char* what;
    uint32_t version;
    Bytes body;
    HRESULT want;
  } cases[] = {
      {"as written", 2, good.bytes(), S_OK},
      {"head byte 17 set", 2, good.bytes(), S_OK},
      {"no seal settings", 2, without(29), S_OK},
      {"no MAC key", 2, without(0x801C), E_YFS_CTL_FORMAT},
      {"no wrappings", 2, without(0x8014), E_YFS_CTL_FORMAT},
      {"no header", 2, without(0x8011), E_YFS_CTL_FORMAT},
      {"head says kind 1", 1, good.bytes(), E_YFS_CTL_FORMAT},
      {"body says kind 3", 2, kind3, E_YFS_CTL_VERSION},
      {"empty body", 2, Bytes(), E_YFS_CTL_FORMAT},
      {"not a record", 2, Bytes(50, 0xEE), E_YFS_CTL_FORMAT},
  };
  for (const Case& c : cases) {
    // The damaged body is enciphered correctly, so a refusal comes from the checks on the body and
    // not from failed deciphering.
    Bytes image = Build(c.version, iv, c.body);
    if (std::string(c.what) == "head byte 17 set") {
      // Byte 17 lies in the head, outside the enciphered body, so it can be changed after
      // building. The load is expected to succeed whatever it holds.
      image[17] = 0x77;
    }
    auto back = New();
    // Settings a body without tag 29 leaves as they were.
    ASSERT_EQ(WQPOL_SetOverrideInt(kWQPolicyHashAlgorithm, 4), S_OK);
    // Init takes digest 4 from the override. A body with seal settings replaces it with the digest
    // of f, while one without them must leave the 4 in place.
    ASSERT_EQ(back->Init(2), S_OK);
    EXPECT_EQ(back->LoadFromBuffer(image.data(), static_cast<uint32_t>(image.size())), c.want) << c.what;
    if (c.want == S_OK) {
      EXPECT_EQ(back->GetDigestKind(), std::string(c.what) == "no seal settings" ? 4u : f->GetDigestKind())
          << c.what;
    } else {
      EXPECT_EQ(back->PeekKey(), nullptr) << c.what;
    }
  }
}

TEST_F(ControlFileInSandbox, ImagesAtTheEndOfFiles) {
  auto f = Made(1);
  const std::string path = dir_ / "carrier";
  const std::string prefix(1000, 'p');
  // The carrier holds no image yet, so the first save has to append one after these 1000 bytes.
  vyrtest::WriteFile(path, prefix);
  std::wstring wpath(path.begin(), path.end());
  ASSERT_EQ(f->SaveToFile(wpath.c_str()), S_OK);
  std::string stored = vyrtest::ReadFile(path);
  ASSERT_GT(stored.size(), prefix.size());
  EXPECT_EQ(stored.substr(0, prefix.size()), prefix) << "bytes before the image stay";
  const size_t firstSize = stored.size();

  // Saving again replaces only the image, even when it is shorter.
  WQComPtr<iCtlWrappings> w;
  ASSERT_EQ(f->GetWrappings(w.Put()), S_OK);
  WQBstr label = WQBSTR_Alloc(L"second");
  WQBstr password = WQBSTR_Alloc(L"Another-Pass-9");
  ASSERT_EQ(WQACC_AddPasswordAccess(ca_, w.Get(), f->PeekKey(), label, 0, password, 0, 0, nullptr), S_OK);
  WQBSTR_Free(label);
  WQBSTR_Free(password);
  // With a second access the image grows. Removing that access and saving once more makes it
  // shorter than the one on disk, so the file must also be cut to length.
  ASSERT_EQ(f->SaveToFile(wpath.c_str()), S_OK);
  ASSERT_EQ(w->Remove(2), S_OK);
  ASSERT_EQ(f->SaveToFile(wpath.c_str()), S_OK);
  stored = vyrtest::ReadFile(path);
  // Equal sizes show that nothing of the longer image is left behind at the end of the file.
  EXPECT_EQ(stored.size(), firstSize);
  EXPECT_EQ(stored.substr(0, prefix.size()), prefix);

  auto back = New();
  uint32_t length = 0;
  ASSERT_EQ(back->LoadFromFile(wpath.c_str(), 0, &length), S_OK);
  // The reported length is that of the image alone, without the 1000 bytes before it.
  EXPECT_EQ(length, firstSize - prefix.size());
  EXPECT_TRUE(back->PeekKey()->Equals(f->PeekKey()));
  // The whole file is no image: its length does not match the tail.
  const Bytes whole(stored.begin(), stored.end());
  // LoadFromFile finds the image from the end of the file, but LoadFromBuffer expects the buffer
  // to be exactly one image. Here 1000 extra bytes come before the head.
  EXPECT_EQ(back->LoadFromBuffer(whole.data(), static_cast<uint32_t>(whole.size())), E_YFS_CTL_FORMAT);

  struct Case {
    const char* what;
    std::string content;
    HRESULT want;
  } cases[] = {
      {"empty file", "", E_YFS_CTL_FORMAT},
      {"no tail", std::string(100, 'x'), E_YFS_CTL_FORMAT},
      {"tail pointing before the file", stored.substr(stored.size() - 36), E_YFS_CTL_FORMAT},
  };
  // The third case keeps just the 36-byte tail, so its offset asks for more bytes before the tail
  // than the file has. The same object is used throughout, which also shows that a refused load
  // does not block the next one.
  for (const Case& c : cases) {
    vyrtest::WriteFile(path, c.content);
    EXPECT_EQ(back->LoadFromFile(wpath.c_str(), 0, nullptr), c.want) << c.what;
  }
  const std::string missing = dir_ / "missing";
  // A file that does not exist has its own error, distinct from the format error for a file
  // without an image.
  EXPECT_EQ(back->LoadFromFile(std::wstring(missing.begin(), missing.end()).c_str(), 0, nullptr), E_FILE_NOT_FOUND);
  f->PeekKey()->ReleaseHandle(ca_);
}

}  // namespace

}  // namespace encfile_test
