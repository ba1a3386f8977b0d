// The access file: files we write are read by an independent reader
// (yaf_reader.py) and opened with python cryptography through their
// password and certificate accesses; files it writes from fields load and
// save back to the same record; damaged files are refused.
//
// Saving and loading need the record-protection key setting, so these
// tests run as a second copy of this program inside the sandbox, where a
// folder of the test is /etc/korvo.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "access/wqaccadd.h"
#include "access/wqaccfile.h"
#include "access/wqenckey.h"
#include "access/wqsos.h"
#include "access/wqwrap.h"
#include "cryptoaccess/wqca.h"
#include "cryptocore/tlvcipher.h"
#include "foundation/wqresult.h"
#include "foundation/wqstring.h"
#include "foundation/wqtlv.h"
#include "pki/certapi.h"
#include "policy_env.h"
#include "access_test_util.h"
#include "sandboxcases.h"
#include "testenv.h"

namespace access_file_test {

namespace {

using acctest::Bstr;
using acctest::CertPath;
using acctest::ReadBytes;
using acctest::Vec;

using Bytes = std::vector<uint8_t>;

// Checks how access files are saved, loaded, compared and digested, with a separate Python reader
// as the second opinion. RunsInTheSandbox starts the program again with the AccessFileInSandbox
// cases and passes the record key through the environment; outside the sandbox those cases skip
// themselves. Inside, the fixture sets the record cipher and creates the crypto object, its
// helpers build files with accesses, and Decode turns the reader's output into elements whose tags
// and bytes are compared. The AccessFileObject case needs none of this setup.
std::string Hex(const Bytes& b) {
  static const char* digits = "0123456789abcdef";
  std::string s;
  for (uint8_t v : b) {
    s += digits[v >> 4];
    s += digits[v & 15];
  }
  return s;
}

// Works on whole pairs, so a last single digit is dropped: "7fa" gives the one byte 0x7f.
Bytes FromHex(const std::string& s) {
  Bytes out;
  for (size_t i = 0; i + 1 < s.size(); i += 2) {
    out.push_back(static_cast<uint8_t>(std::stoul(s.substr(i, 2), nullptr, 16)));
  }
  return out;
}


// Widens byte by byte, which is right for ASCII such as the paths here. Labels with other
// characters are written as wide literals instead.
std::wstring W(const std::string& s) { return std::wstring(s.begin(), s.end()); }

// Just the presence of the variable counts, not its value.
bool InSandbox() { return getenv("VYR_YAF_SANDBOX") != nullptr; }

// --- the independent reader ---------------------------------------------------

struct Element {
  uint32_t tag, type;
  Bytes value;
};

// The vectors keep the order of the reader's output. Outer and Inner return the first element with
// the tag, or null, as a pointer into these vectors, so it must not outlive the Decoded object.
struct Decoded {
  bool headOk = false;
  Bytes iv, record;
  std::vector<Element> outer, inner;
  std::vector<std::pair<uint32_t, Element>> wrappings;

  const Element* Outer(uint32_t tag) const { return Find(outer, tag); }
  const Element* Inner(uint32_t tag) const { return Find(inner, tag); }
  // Keeps order and repeats, so comparing the result also checks the sequence of the elements and
  // that none occurs twice.
  static std::vector<uint32_t> Tags(const std::vector<Element>& elements) {
    std::vector<uint32_t> tags;
    for (const Element& e : elements) {
      tags.push_back(e.tag);
    }
    return tags;
  }

 private:
  static const Element* Find(const std::vector<Element>& elements, uint32_t tag) {
    for (const Element& e : elements) {
      if (e.tag == tag) {
        return &e;
      }
    }
    return nullptr;
  }
};

// The first argument is the reader's command. The exit status is left to the caller, since some
// cases expect the reader to fail.
vyrtest::ProcessResult Reader(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"/usr/bin/python3", vyrtest::SourceDir() + "/access/tests/yaf_reader.py"};
  argv.insert(argv.end(), args.begin(), args.end());
  return vyrtest::RunProcess(argv);
}

// Callable in the sandboxed run, where the variable is set; a std::string cannot be made from a
// null pointer.
std::string KeyHex() { return getenv("VYR_YAF_KEY"); }

Decoded Decode(const std::string& path) {
  const vyrtest::ProcessResult r = Reader({"decode", path, KeyHex()});
  // EXPECT and not ASSERT, because a function that returns a value cannot use ASSERT. If the
  // reader fails, the failure is recorded and the result may be empty.
  EXPECT_EQ(r.status, 0) << r.err;
  Decoded d;
  std::istringstream lines(r.out);
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream f(line);
    std::string what;
    f >> what;
    if (what == "head_ok") {
      int ok = 0;
      f >> ok;
      d.headOk = ok == 1;
    } else if (what == "iv" || what == "record") {
      std::string hex;
      f >> hex;
      (what == "iv" ? d.iv : d.record) = FromHex(hex);
    } else {
      // A wrapping line carries one number more than the others, the kind, ahead of tag, type and
      // value. If the value is empty, reading hex fails and leaves an empty string, which becomes
      // an empty value.
      uint32_t kind = 0;
      if (what == "wrapping") {
        f >> kind;
      }
      Element e;
      std::string hex;
      f >> e.tag >> e.type >> hex;
      e.value = FromHex(hex);
      if (what == "outer") {
        d.outer.push_back(e);
      } else if (what == "inner") {
        d.inner.push_back(e);
      } else {
        d.wrappings.emplace_back(kind, e);
      }
    }
  }
  return d;
}

uint32_t BigEndian32(const Bytes& b) {
  // A value that is not four bytes long gives 0xFFFFFFFF, so a wrong length shows up as a failed
  // comparison and no byte past the end is read. The bytes 0, 0, 0, 102 give 102.
  return b.size() == 4 ? (uint32_t{b[0]} << 24) | (uint32_t{b[1]} << 16) | (uint32_t{b[2]} << 8) | b[3] : 0xFFFFFFFF;
}

uint64_t LittleEndian64(const Bytes& b) {
  uint64_t v = 0;
  // Starts at the last byte, the most significant one: for the bytes 1, 2 v is first 2, then
  // 0x0201.
  for (size_t i = b.size(); i > 0; --i) {
    v = (v << 8) | b[i - 1];
  }
  return v;
}

// --- fixtures -------------------------------------------------------------------

TEST(AccessFileFormat, RunsInTheSandbox) {
  // Keeps a sandboxed copy from starting a sandbox of its own.
  if (InSandbox()) {
    GTEST_SKIP() << "the sandboxed copy runs the cases";
  }
  vyrtest::TempDir dir;
  const std::string etc = dir / "etc";
  ASSERT_EQ(mkdir(etc.c_str(), 0755), 0);
  const std::string key = vyrtest::WriteRecordKey(etc);
  // The key goes along in the environment because the reader takes it as an argument, while the
  // library finds it in the folder prepared above.
  vyrtest::ExpectSandboxedCasesPass(etc, "", "", "AccessFileInSandbox.*", {"VYR_YAF_SANDBOX=1", "VYR_YAF_KEY=" + key});
}

class AccessFileInSandbox : public accesstest::PolicyTest {
 protected:
  void SetUp() override {
    // The skip returns before the base class is set up, so TearDown has to make the same test and
    // leave the base class alone too.
    if (!InSandbox()) {
      GTEST_SKIP() << "runs inside the sandbox only";
    }
    PolicyTest::SetUp();
    // Saving and loading go through this cipher, so it has to be in place before a case runs.
    ASSERT_EQ(WQTLV_SetRecordCipher(WQCC_GetTlvRecordCipher()), S_OK);
    ASSERT_EQ(WQCA_CreateCryptoAccess(&ca_), S_OK);
    ASSERT_EQ(ca_->Initialize(), S_OK);
  }
  void TearDown() override {
    if (!InSandbox()) {
      return;
    }
    // Null when SetUp stopped before the object was created.
    if (ca_ != nullptr) {
      ca_->Uninitialize();
      ca_->Release();
    }
    PolicyTest::TearDown();
  }

  // A null label leaves the file unlabelled, which WhatCannotBeEncodedIsNotWritten relies on.
  WQComPtr<iAccessFile> NewFile(const wchar_t* label) {
    WQComPtr<iAccessFile> file;
    EXPECT_EQ(WQACC_CreateAccessFile(file.Put()), S_OK);
    EXPECT_EQ(file->InitNew(nullptr), S_OK);
    EXPECT_EQ(file->GenerateKeys(ca_), S_OK);
    if (label != nullptr) {
      EXPECT_EQ(file->SetLabel(label), S_OK);
    }
    return file;
  }

  // A failing ASSERT in here ends the helper, not the test that called it; the test goes on with a
  // file that lacks the access.
  void AddPassword(iAccessFile* file, const std::wstring& label, const std::wstring& password) {
    WQComPtr<iCtlWrappings> wrappings;
    ASSERT_EQ(file->GetWrappings(wrappings.Put()), S_OK);
    Bstr l(label), p(password);
    ASSERT_EQ(WQACC_AddPasswordAccess(ca_, wrappings.Get(), file->GetEncKeyPtr(), l.get(), 0, p.get(), 0, 0, nullptr),
              S_OK);
  }

  // Modulus, exponent and subject come from the decoded certificate, so the access belongs to the
  // key in certFile. The same limit on ASSERT holds as in AddPassword.
  void AddCertificate(iAccessFile* file, const std::string& certFile) {
    Bstr der(ReadBytes(CertPath(certFile)));
    WQComPtr<iCertApi> cert;
    ASSERT_EQ(CCertApi::CreateInstance(cert.Put()), S_OK);
    WQBstr attached = der.get();
    ASSERT_EQ(cert->Attach(&attached), S_OK);
    ASSERT_EQ(cert->Decode(), S_OK);
    Bstr modulus, exponent, subject;
    ASSERT_EQ(cert->GetRsaPublicKey(modulus.put(), exponent.put()), S_OK);
    ASSERT_EQ(cert->GetSubjectName(subject.put()), S_OK);
    WQComPtr<iCtlWrappings> wrappings;
    ASSERT_EQ(file->GetWrappings(wrappings.Put()), S_OK);
    ASSERT_EQ(WQACC_AddCertificateAccess(ca_, wrappings.Get(), file->GetEncKeyPtr(), modulus.get(), exponent.get(),
                                         der.get(), subject.get(), 0, nullptr),
              S_OK);
  }

  static std::wstring Label(iAccessFile* file) {
    Bstr label;
    EXPECT_EQ(file->GetLabel(label.put()), S_OK);
    // A missing label becomes "(none)", which sets it apart from an empty one; the cases on
    // damaged files use this to recognise an object that was reset.
    return label.get() != nullptr ? std::wstring(label.get()) : L"(none)";
  }

  static Bytes Id(iAccessFile* file) {
    Bytes id(16);
    EXPECT_EQ(file->GetId(id.data()), S_OK);
    return id;
  }

  // A plain pointer owned by the fixture: created in SetUp, uninitialized and released in
  // TearDown.
  IWQCA* ca_ = nullptr;
};

TEST_F(AccessFileInSandbox, NewFileReadsBackThroughTheIndependentReader) {
  auto file = NewFile(L"Mandatory \u00e9");
  AddPassword(file.Get(), L"helpdesk", L"Correct Horse 9!");
  AddCertificate(file.Get(), "alice.der");
  Bstr digest;
  // Before the first save there is no file on disk the digest could belong to.
  EXPECT_EQ(file->GetMandatoryDigest(WQACCFILE_DIGEST_SHA256, digest.put()), E_WQ_WQKI_HASH_NOT_COMPUTED_YET);
  const std::string path = dir_ / "new.yaf";
  ASSERT_EQ(file->SaveToFile(W(path).c_str()), S_OK);

  const Decoded d = Decode(path);
  EXPECT_TRUE(d.headOk);
  const Bytes image = ReadBytes(path);
  // The head takes 274 bytes and the IV 16, which makes 290; enciphering does not change the
  // length of the record.
  ASSERT_EQ(image.size(), 290 + d.record.size());
  EXPECT_EQ(Bytes(image.begin() + 274, image.begin() + 290), d.iv);

  // Format version, then the inner record whose first element is the id.
  const Bytes start = {0x80, 0x10, 0x02, 0x00, 0x00, 0x00, 0x00, 0x04, 0x00, 0x00, 0x00, 0x01, 0x80, 0x11, 0x06, 0x00};
  ASSERT_GE(d.record.size(), 36u);
  // An element has an 8-byte header: two bytes of tag, one of type, a zero, then a big-endian
  // length. The version element thus fills bytes 0 to 11 and the inner record starts at 12. Its
  // length in bytes 16 to 19 varies and is not compared. The id's header follows at 20 and the id
  // itself at 28.
  EXPECT_EQ(Bytes(d.record.begin(), d.record.begin() + 16), start);
  const Bytes idHeader = {0x80, 0x25, 0x03, 0x00, 0x00, 0x00, 0x00, 0x10};
  EXPECT_EQ(Bytes(d.record.begin() + 20, d.record.begin() + 28), idHeader);
  EXPECT_EQ(Bytes(d.record.begin() + 28, d.record.begin() + 44), Id(file.Get()));

  // No product code runs here, so 23 and 24 are left out; the empty SOS
  // list too.
  EXPECT_EQ(Decoded::Tags(d.outer), (std::vector<uint32_t>{32784, 32785, 32788, 21, 22}));
  // The tags are decimal here: 32805 is the 0x8025 of the id header compared above.
  EXPECT_EQ(Decoded::Tags(d.inner), (std::vector<uint32_t>{32805, 35, 46, 32807, 32806, 32808, 32815}));
  EXPECT_EQ(BigEndian32(d.Inner(32807)->value), 102u);
  EXPECT_EQ(BigEndian32(d.Inner(32806)->value), 32u);
  EXPECT_EQ(d.Inner(32808)->value.size(), 16u);
  const std::wstring label = L"Mandatory \u00e9";
  const Bytes utf16 = {'M', 0, 'a', 0, 'n', 0, 'd', 0, 'a', 0, 't', 0, 'o', 0, 'r', 0, 'y', 0, ' ', 0, 0xE9, 0};
  // Labels are stored as UTF-16 with the low byte first and no terminator: 11 characters make 22
  // bytes, the last pair being E9 00.
  EXPECT_EQ(d.Inner(35)->value, utf16);
  Bstr publicKey;
  ASSERT_EQ(file->GetPublicKey(publicKey.put()), S_OK);
  EXPECT_EQ(d.Inner(46)->value, Vec(publicKey.get()));
  // The times have their low byte first, unlike the big-endian numbers of the inner record checked
  // above.
  EXPECT_EQ(LittleEndian64(d.Outer(21)->value), file->GetCreationTime());
  EXPECT_EQ(LittleEndian64(d.Outer(22)->value), file->GetSaveTime());
  uint32_t bits = 0;
  ASSERT_EQ(file->GetPublicKeyBits(&bits), S_OK);
  EXPECT_EQ(bits, 2048u);

  // Both accesses open the content key, and the key opens the private key.
  const vyrtest::ProcessResult byPassword = Reader({"unwrap-password", path, KeyHex(), "Correct Horse 9!"});
  EXPECT_EQ(byPassword.status, 0) << byPassword.err;
  const vyrtest::ProcessResult byCertificate = Reader({"unwrap-cert", path, KeyHex(), CertPath("alice_pkcs8.der")});
  EXPECT_EQ(byCertificate.status, 0) << byCertificate.err;
  // Equal output means that both accesses lead to the same content key.
  EXPECT_EQ(byPassword.out, byCertificate.out);
  EXPECT_EQ(byPassword.out.size(), 65u);
  // A password that differs in one character and the key of another certificate must both fail;
  // otherwise the successes above would prove nothing.
  EXPECT_NE(Reader({"unwrap-password", path, KeyHex(), "Correct Horse 9?"}).status, 0);
  EXPECT_NE(Reader({"unwrap-cert", path, KeyHex(), CertPath("bob_pkcs8.der")}).status, 0);

  // The mandatory digests are those of the file on disk.
  const std::string sum = vyrtest::RunProcess({"sha256sum", path}).out.substr(0, 64);
  ASSERT_EQ(file->GetMandatoryDigest(WQACCFILE_DIGEST_SHA256, digest.put()), S_OK);
  EXPECT_EQ(Hex(Vec(digest.get())), sum);
  const std::string sum512 = vyrtest::RunProcess({"sha512sum", path}).out.substr(0, 128);
  ASSERT_EQ(file->GetMandatoryDigest(WQACCFILE_DIGEST_SHA512, digest.put()), S_OK);
  EXPECT_EQ(Hex(Vec(digest.get())), sum512);
  EXPECT_EQ(file->GetMandatoryDigest(2, digest.put()), E_INVALIDARG);

  // After the save the object names the file as its explicit source.
  Bstr source;
  uint32_t origin = 0;
  ASSERT_EQ(file->GetSource(source.put(), &origin), S_OK);
  EXPECT_EQ(std::wstring(source.get()), W(path));
  EXPECT_EQ(origin, static_cast<uint32_t>(eWQAFOrigin_ExplicitPath));
}

TEST_F(AccessFileInSandbox, FileWrittenFromFieldsLoadsAndSavesToTheSameRecord) {
  auto file = NewFile(L"original");
  AddPassword(file.Get(), L"pw", L"Another Secret 7#");
  const std::string ours = dir_ / "ours.yaf";
  ASSERT_EQ(file->SaveToFile(W(ours).c_str()), S_OK);

  const std::string theirs = dir_ / "theirs.yaf";
  // After the paths come the new label, the creation and save times and the creator and writer
  // product codes. They are recognisable values, so the checks below show that loading takes them
  // from the file.
  const vyrtest::ProcessResult r =
      Reader({"rewrite", ours, KeyHex(), theirs, "Rewritten \u00c4", "130000000000000001", "130000000000000002",
              "{11111111-2222-3333-4444-555555555555}", "{66666666-7777-8888-9999-000000000000}"});
  ASSERT_EQ(r.status, 0) << r.err;

  WQComPtr<iAccessFile> loaded;
  ASSERT_EQ(WQACC_CreateAccessFile(loaded.Put()), S_OK);
  ASSERT_EQ(loaded->LoadFromPath(W(theirs).c_str(), eWQAFOrigin_AccessFileFolder), S_OK);
  EXPECT_EQ(Label(loaded.Get()), L"Rewritten \u00c4");
  // Starts at 9 so that an out parameter left unwritten cannot pass for version 0.
  uint32_t flag = 0, version = 9;
  ASSERT_EQ(loaded->GetFileFlag(&flag), S_OK);
  EXPECT_EQ(flag, 1u);
  EXPECT_EQ(loaded->GetKeyVersion(&version), S_OK);
  EXPECT_EQ(version, 0u);
  EXPECT_EQ(loaded->GetEncKeyPtr()->GetVersion(&version), S_OK);  // the tag overrides the IV
  EXPECT_EQ(version, 0u);
  EXPECT_EQ(loaded->GetCreationTime(), 130000000000000001ull);
  EXPECT_EQ(loaded->GetSaveTime(), 130000000000000002ull);
  EXPECT_EQ(std::wstring(loaded->GetCreatorProductCode()), L"{11111111-2222-3333-4444-555555555555}");
  EXPECT_EQ(std::wstring(loaded->GetWriterProductCode()), L"{66666666-7777-8888-9999-000000000000}");
  // The id is not among the rewritten fields, so the loaded file and its content key must both
  // still carry the original one.
  EXPECT_EQ(Id(loaded.Get()), Id(file.Get()));
  Bstr digest;
  ASSERT_EQ(loaded->GetMandatoryDigest(WQACCFILE_DIGEST_SHA256, digest.put()), S_OK);
  EXPECT_EQ(Hex(Vec(digest.get())), vyrtest::RunProcess({"sha256sum", theirs}).out.substr(0, 64));
  EXPECT_EQ(Bytes(loaded->GetEncKeyPtr()->GetIdPtr(), loaded->GetEncKeyPtr()->GetIdPtr() + 16), Id(file.Get()));
  Bstr source;
  uint32_t origin = 0;
  ASSERT_EQ(loaded->GetSource(source.put(), &origin), S_OK);
  EXPECT_EQ(std::wstring(source.get()), W(theirs));
  EXPECT_EQ(origin, static_cast<uint32_t>(eWQAFOrigin_AccessFileFolder));
  WQComPtr<iCtlWrappings> wrappings;
  ASSERT_EQ(loaded->GetWrappings(wrappings.Put()), S_OK);
  ASSERT_EQ(wrappings->GetCount(), 1u);
  WQComPtr<iCtlWrapping> wrapping;
  ASSERT_EQ(wrappings->GetItem(1, wrapping.Put()), S_OK);
  Bstr wrappingSource;
  // The accesses of a loaded file name that file as their source too.
  ASSERT_EQ(wrapping->GetSource(wrappingSource.put(), &origin), S_OK);
  EXPECT_EQ(std::wstring(wrappingSource.get()), W(theirs));

  // Saved again: the same record but for the save time and the writer.
  const std::string again = dir_ / "again.yaf";
  ASSERT_EQ(loaded->SaveToFile(W(again).c_str()), S_OK);
  const vyrtest::ProcessResult same = Reader({"same-record", theirs, again, KeyHex()});
  EXPECT_EQ(same.out, "same\n") << same.err;

  // S_FALSE is a success code, so the exact value has to be compared; SUCCEEDED could not tell
  // equal files from different ones.
  EXPECT_EQ(WQACC_CompareAccessFiles(loaded.Get(), file.Get()), S_FALSE);  // labels differ
  WQComPtr<iAccessFile> reloaded;
  ASSERT_EQ(WQACC_CreateAccessFile(reloaded.Put()), S_OK);
  Bstr image;
  // The way through memory: the exported image has no path, so null is given as the source name.
  ASSERT_EQ(loaded->ExportToBuffer(image.put()), S_OK);
  ASSERT_EQ(reloaded->LoadFromMemory(reinterpret_cast<uint8_t*>(image.get()), WQBSTR_ByteLen(image.get()), nullptr,
                                     eWQAFOrigin_OtherPlace),
            S_OK);
  EXPECT_EQ(WQACC_CompareAccessFiles(reloaded.Get(), loaded.Get()), S_OK);
}

TEST_F(AccessFileInSandbox, SavesDifferOnlyWhereTheyMust) {
  auto file = NewFile(L"twice");
  AddPassword(file.Get(), L"pw", L"Twice Saved 5%");
  Bstr first, second, digest1, digest2;
  ASSERT_EQ(file->ComputeDigest(digest1.put()), S_OK);
  ASSERT_EQ(file->ExportToBuffer(first.put()), S_OK);
  // Lets the clock move on between the exports, so that their save times can differ while the
  // digests must still agree.
  usleep(2000);
  ASSERT_EQ(file->ExportToBuffer(second.put()), S_OK);
  ASSERT_EQ(file->ComputeDigest(digest2.put()), S_OK);
  EXPECT_EQ(Vec(digest1.get()).size(), 20u);
  EXPECT_EQ(Vec(digest1.get()), Vec(digest2.get()));
  const Bytes a = Vec(first.get()), b = Vec(second.get());
  ASSERT_EQ(a.size(), b.size());
  // The first 274 bytes are the same in both exports, while the 16 bytes of the IV after them are
  // new each time.
  EXPECT_EQ(Bytes(a.begin(), a.begin() + 274), Bytes(b.begin(), b.begin() + 274));
  EXPECT_NE(Bytes(a.begin() + 274, a.begin() + 290), Bytes(b.begin() + 274, b.begin() + 290));
  // An export leaves the source and the digests alone.
  Bstr digest;
  EXPECT_EQ(file->GetMandatoryDigest(WQACCFILE_DIGEST_SHA256, digest.put()), E_WQ_WQKI_HASH_NOT_COMPUTED_YET);
  uint32_t origin = 7;
  // An origin of 0 means that no source is set; the starting value 7 shows that the call really
  // wrote it.
  ASSERT_EQ(file->GetSource(nullptr, &origin), S_OK);
  EXPECT_EQ(origin, 0u);
}

TEST_F(AccessFileInSandbox, DamagedFilesAreRefusedAndLeaveTheObjectReset) {
  auto file = NewFile(L"victim");
  AddPassword(file.Get(), L"pw", L"Victim Pass 3$");
  const std::string path = dir_ / "victim.yaf";
  ASSERT_EQ(file->SaveToFile(W(path).c_str()), S_OK);
  const Bytes good = ReadBytes(path);
  Bytes tail(40);
  // The fixed seed gives the same bytes in each run, so a failure can be repeated.
  std::mt19937 rng(7);
  for (uint8_t& b : tail) {
    b = static_cast<uint8_t>(rng());
  }

  struct Case {
    const char* what;
    Bytes image;
    HRESULT result;
  };
  std::vector<Case> cases;
  // Works on a copy, so good stays whole for the next case.
  auto with = [&](size_t offset, uint8_t value) {
    Bytes b = good;
    b[offset] = value;
    return b;
  };
  // 290 bytes are a complete head with an empty record, which is refused as an argument, like the
  // empty record further down. One byte less is already an invalid file.
  cases.push_back({"head only", Bytes(good.begin(), good.begin() + 290), E_INVALIDARG});
  cases.push_back({"short head", Bytes(good.begin(), good.begin() + 289), E_WQ_WQKI_ACCFILE_INVALID});
  cases.push_back({"empty", Bytes(), E_WQ_WQKI_ACCFILE_INVALID});
  // Flipping a bit changes the byte whatever its value, which a fixed replacement could not
  // promise.
  cases.push_back({"magic", with(260, good[260] ^ 1), E_WQ_WQKI_ACCFILE_INVALID});
  cases.push_back({"format 2", with(272, 2), E_WQ_WQKI_ACCFILE_VERSION});
  cases.push_back({"format 01 01", with(273, 1), E_WQ_WQKI_ACCFILE_VERSION});
  // Bytes 3 and 200 lie in the part of the head that is text for people; a change there must not
  // keep the file from loading.
  cases.push_back({"caution text", with(3, 'X'), S_OK});
  cases.push_back({"blanks", with(200, 'Y'), S_OK});
  Bytes appended = good;
  appended.insert(appended.end(), tail.begin(), tail.end());
  cases.push_back({"appended bytes", appended, S_OK});
  // Whatever a copying tool adds is ignored: a line end, a few bytes, a
  // block of zeros, or random bytes of any length up to two blocks.
  const std::string lineEnds[] = {"\n", "\r\n"};
  for (const std::string& end : lineEnds) {
    Bytes b = good;
    b.insert(b.end(), end.begin(), end.end());
    cases.push_back({"line end appended", b, S_OK});
  }
  {
    Bytes b = good;
    b.insert(b.end(), 16, 0);
    cases.push_back({"zeros appended", b, S_OK});
  }
  // The lengths 1 to 32 meet each remainder modulo the 16-byte block twice.
  for (size_t k = 1; k <= 32; ++k) {
    Bytes b = good;
    b.insert(b.end(), tail.begin(), tail.begin() + static_cast<std::ptrdiff_t>(k));
    cases.push_back({"random bytes appended", b, S_OK});
  }
  // A file id that is not the id of its key: the id or the key changed.
  {
    auto other = NewFile(L"victim");
    AddPassword(other.Get(), L"pw", L"Victim Pass 3$");
    const std::string otherPath = dir_ / "other.yaf";
    uint8_t fileId[16];
    ASSERT_EQ(file->GetId(fileId), S_OK);
    // Gives the other file the id of the first while its own key stays, so id and key no longer
    // belong together.
    ASSERT_EQ(other->SetId(fileId), S_OK);
    ASSERT_EQ(other->SaveToFile(W(otherPath).c_str()), S_OK);
    cases.push_back({"another key under the file's id", ReadBytes(otherPath), E_WQ_WQKI_ACCFILE_INVALID});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.what << ", " << c.image.size() << " bytes");
    WQComPtr<iAccessFile> loaded;
    ASSERT_EQ(WQACC_CreateAccessFile(loaded.Put()), S_OK);
    Bytes copy = c.image;
    // The source name and origin 5 are passed in to show that a failed load keeps neither: the
    // label is gone and the origin is 0 again below.
    EXPECT_EQ(loaded->LoadFromMemory(copy.data(), static_cast<uint32_t>(copy.size()), L"/x", 5), c.result);
    if (c.result == S_OK) {
      EXPECT_EQ(Id(loaded.Get()), Id(file.Get()));
      EXPECT_EQ(WQACC_CompareAccessFiles(loaded.Get(), file.Get()), S_OK);
    } else {
      EXPECT_EQ(Label(loaded.Get()), L"(none)");
      uint32_t origin = 9;
      ASSERT_EQ(loaded->GetSource(nullptr, &origin), S_OK);
      EXPECT_EQ(origin, 0u);
    }
  }

  // With the whole-body reading mode, appended bytes become part of the
  // record; a text beginning with Y keeps the default mode.
  struct Mode {
    const wchar_t* setting;
    HRESULT whole, withTail;
  };
  const Mode modes[] = {{L"no", S_OK, E_WQ_WQKI_ACCFILE_INVALID}, {L"Yes", S_OK, S_OK}};
  for (const Mode& m : modes) {
    // The trace prints the length, 2 or 3, which is enough to tell the two settings apart.
    SCOPED_TRACE(std::wstring(m.setting).size());
    // Removes what an earlier round set, so that each round sees just its own setting.
    WQPOL_RemoveOverride(kWQPolicyReserved);
    ASSERT_EQ(WQPOL_AddOverrideListItem(kWQPolicyReserved, L"PgiFileReadEx", m.setting), S_OK);
    WQComPtr<iAccessFile> loaded;
    ASSERT_EQ(WQACC_CreateAccessFile(loaded.Put()), S_OK);
    Bytes copy = good;
    EXPECT_EQ(loaded->LoadFromMemory(copy.data(), static_cast<uint32_t>(copy.size()), nullptr, 5), m.whole);
    copy = appended;
    EXPECT_EQ(loaded->LoadFromMemory(copy.data(), static_cast<uint32_t>(copy.size()), nullptr, 5), m.withTail);
  }
  // The loads after this point have to run in the default mode again.
  WQPOL_RemoveOverride(kWQPolicyReserved);

  // A body cut inside an element is refused, never read up to the cut. (A
  // cut that takes whole optional elements off the end leaves a record
  // that is whole in form.)
  std::vector<size_t> boundaries;
  size_t fromEnd = 0;
  const Decoded d = Decode(path);
  for (auto e = d.outer.rbegin(); e != d.outer.rend(); ++e) {
    // Collects the distance from the end of the record to the start of each outer element, header
    // included. The two times at the end take 8 + 8 bytes each, so the list begins 16, 32. It
    // rises by construction, which lower_bound below requires.
    fromEnd += 8 + e->value.size();
    boundaries.push_back(fromEnd);
  }
  // The same rules on the deciphered record itself.
  const Bytes record = d.record;
  const size_t timeAt = record.size() - 32;  // tag 21, then tag 22, each 16 bytes
  // Confirms the offset before bytes are changed by position: the low byte of the tag is at +1 and
  // the type at +2.
  ASSERT_EQ(record[timeAt + 1], 21);
  struct RecordCase {
    const char* what;
    Bytes body;
    HRESULT result;
  };
  std::vector<RecordCase> records = {{"whole", record, S_OK}};
  Bytes retyped = record;
  retyped[timeAt + 2] = 4;  // tag 21 as a string
  records.push_back({"element of another type", retyped, E_INVALID_DATA});
  Bytes twice = record;
  // The version element is 12 bytes long, 8 of header and 4 of value.
  twice.insert(twice.end(), record.begin(), record.begin() + 12);  // a second format version
  records.push_back({"element once too often", twice, E_INVALID_DATA});
  // The last element is 16 bytes long. Taking off 3 cuts into its value; taking off 11 leaves 5
  // bytes of its 8-byte header.
  records.push_back({"cut in a value", Bytes(record.begin(), record.end() - 3), E_INVALID_DATA});
  records.push_back({"cut in a header", Bytes(record.begin(), record.end() - 11), E_INVALID_DATA});
  Bytes junk = record;
  junk.insert(junk.end(), tail.begin(), tail.end());
  junk[record.size()] = 0xFF;  // no element type
  records.push_back({"junk after the record", junk, S_OK});
  records.push_back({"nothing", Bytes(), E_INVALIDARG});
  for (const RecordCase& c : records) {
    SCOPED_TRACE(c.what);
    WQComPtr<iAccessFile> loaded;
    ASSERT_EQ(WQACC_CreateAccessFile(loaded.Put()), S_OK);
    // Loads the record without head and cipher, so a cut takes effect at the exact byte and not in
    // whole blocks.
    EXPECT_EQ(WQACC_LoadAccessFileRecord(loaded.Get(), c.body.data(), static_cast<uint32_t>(c.body.size())),
              c.result);
    EXPECT_EQ(Label(loaded.Get()), c.result == S_OK ? L"victim" : L"(none)");
  }

  // A cut whose element header still lies in whole blocks is seen; one whose
  // header falls into the file's final partial block cannot be told from
  // appended bytes (that block was enciphered as a whole one, so it reads
  // back as noise) and loads without that element.
  const size_t recordLength = good.size() - 290;
  for (size_t cut = 1; cut + 290 < good.size(); ++cut) {
    if (std::find(boundaries.begin(), boundaries.end(), cut) != boundaries.end()) {
      continue;
    }
    // The smallest boundary not below the cut belongs to the element that was cut. With boundaries
    // 16 and 32, a cut of 20 gives 32: the element starts 32 bytes before the end and keeps 12 of
    // its 16 bytes.
    const size_t elementEnd = *std::lower_bound(boundaries.begin(), boundaries.end(), cut);
    const size_t elementStart = recordLength - elementEnd;
    const size_t body = recordLength - cut;
    // The 3 bytes are tag and type. In a record of 100 bytes, a cut of 20 leaves 80, all whole
    // blocks, and the element at 68 is tested since 71 is within 80. A cut of 30 leaves 70, of
    // which 64 are whole blocks, so it is skipped.
    if (elementStart + 3 > body - body % 16) {
      continue;
    }
    SCOPED_TRACE(cut);
    Bytes copy(good.begin(), good.end() - static_cast<std::ptrdiff_t>(cut));
    WQComPtr<iAccessFile> loaded;
    ASSERT_EQ(WQACC_CreateAccessFile(loaded.Put()), S_OK);
    const HRESULT hr = loaded->LoadFromMemory(copy.data(), static_cast<uint32_t>(copy.size()), nullptr, 5);
    // Which error is returned depends on where the cut falls, so any failure is accepted.
    EXPECT_TRUE(FAILED(hr)) << std::hex << hr;
    EXPECT_EQ(Label(loaded.Get()), L"(none)");
  }
}

TEST_F(AccessFileInSandbox, WhatCannotBeEncodedIsNotWritten) {
  const std::string path = dir_ / "kept.yaf";
  // The target already exists, so the check at the end shows that a save which fails while
  // encoding leaves the old content in place.
  vyrtest::WriteFile(path, "old content");
  auto unlabeled = NewFile(nullptr);
  AddPassword(unlabeled.Get(), L"pw", L"Unlabeled 1!x");
  EXPECT_EQ(unlabeled->SaveToFile(W(path).c_str()), E_WQTLV_TOO_FEW);
  auto empty = NewFile(L"no accesses");
  EXPECT_EQ(empty->SaveToFile(W(path).c_str()), E_WQ_WQKI_WRAPPINGS_EMPTY);
  EXPECT_EQ(vyrtest::ReadFile(path), "old content");
}

TEST_F(AccessFileInSandbox, KeySizeFromThePolicies) {
  struct Case {
    int32_t policy;
    const wchar_t* technicals;
    uint32_t bits;
  };
  // A policy of 2500 ends up at 2048 bits, while 3072 is taken as given. Yaf4K=1 wins over the
  // size policy and gives 4096; Yaf4K=0 leaves the policy's size in force.
  const Case cases[] = {
      {2500, nullptr, 2048},
      {3072, nullptr, 3072},
      {3072, L"Yaf4K=0", 3072},
      {2048, L"Yaf4K=1", 4096},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.policy);
    SetInt(kWQPolicyYafRSAKeySize, c.policy);
    WQPOL_RemoveOverride(kWQPolicyReserved);
    if (c.technicals != nullptr) {
      ASSERT_EQ(WQPOL_AddOverrideListItem(kWQPolicyReserved, L"Technicals", c.technicals), S_OK);
    }
    auto file = NewFile(L"sized");
    uint32_t bits = 0;
    ASSERT_EQ(file->GetPublicKeyBits(&bits), S_OK);
    EXPECT_EQ(bits, c.bits);
  }
}

TEST_F(AccessFileInSandbox, KeyVersionFollowsTheRecord) {
  auto file = NewFile(L"versions");
  AddPassword(file.Get(), L"pw", L"Version Pass 2&");
  uint32_t version = 9;
  EXPECT_EQ(file->GetKeyVersion(&version), E_NOTFOUND);  // a random IV
  // The call writes 0 over the 9 even though it reports E_NOTFOUND, so the result code has to be
  // checked to tell a missing version from version 0.
  EXPECT_EQ(version, 0u);
  ASSERT_EQ(file->SetKeyVersion(0), S_OK);
  const std::string path = dir_ / "v.yaf";
  ASSERT_EQ(file->SaveToFile(W(path).c_str()), S_OK);
  const Decoded d = Decode(path);
  ASSERT_NE(d.Inner(32811), nullptr);
  // A version of 0 is still written, as an element with one zero byte; leaving the element out
  // means that there is no version.
  EXPECT_EQ(d.Inner(32811)->value, Bytes{0});
  WQComPtr<iAccessFile> loaded;
  ASSERT_EQ(WQACC_CreateAccessFile(loaded.Put()), S_OK);
  ASSERT_EQ(loaded->LoadFromPath(W(path).c_str(), eWQAFOrigin_ExplicitPath), S_OK);
  EXPECT_EQ(loaded->GetKeyVersion(&version), S_OK);
  EXPECT_EQ(version, 0u);
  // Without the tag the content key has no version, even with an all-'Z' IV.
  ASSERT_EQ(file->ClearKeyVersion(), S_OK);
  Bstr iv(Bytes(16, 0x5A)), encrypted;
  // Fetches the enciphered private key so that it can be set again unchanged, with just the IV
  // replaced.
  ASSERT_EQ(file->GetEncryptedPrivateKey(nullptr, encrypted.put()), S_OK);
  ASSERT_EQ(file->SetEncryptedPrivateKey(iv.get(), encrypted.get()), S_OK);
  // Cleared once more after the new IV is set, so that the save below writes no version element.
  ASSERT_EQ(file->ClearKeyVersion(), S_OK);
  ASSERT_EQ(file->SaveToFile(W(path).c_str()), S_OK);
  // The same object is loaded a second time, so this also shows that version 0 from the first load
  // does not survive.
  ASSERT_EQ(loaded->LoadFromPath(W(path).c_str(), eWQAFOrigin_ExplicitPath), S_OK);
  EXPECT_EQ(loaded->GetEncKeyPtr()->GetVersion(&version), E_NOTFOUND);
  EXPECT_EQ(loaded->GetKeyVersion(&version), E_NOTFOUND);
}

TEST(AccessFileObject, FactoryAndInterfaces) {
  EXPECT_EQ(WQACC_CreateAccessFile(nullptr), E_INVALIDARG);
  WQComPtr<iAccessFile> file;
  ASSERT_EQ(WQACC_CreateAccessFile(file.Put()), S_OK);
  EXPECT_EQ(file->GetFormatVersion(), 1u);
  WQComPtr<iCtlEncoderDecoder> codec;
  EXPECT_EQ(file->QueryInterface(IID_iCtlEncoderDecoder, codec.PutVoid()), S_OK);
  WQComPtr<iCtlExtensions> extensions;
  EXPECT_EQ(file->QueryInterface(IID_iCtlExtensions, extensions.PutVoid()), S_OK);
  WQComPtr<iCtlWrappings> none;
  // The accesses are reached through GetWrappings; the file object does not offer their interface
  // itself.
  EXPECT_EQ(file->QueryInterface(IID_iCtlWrappings, none.PutVoid()), E_NOINTERFACE);
  uint32_t bits = 0;
  // Before InitNew and GenerateKeys there is no public key whose size could be given.
  EXPECT_EQ(file->GetPublicKeyBits(&bits), E_NOT_INITIALIZED);
  // A new file's content key carries the file id.
  const uint8_t id[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  ASSERT_EQ(file->InitNew(id), S_OK);
  EXPECT_EQ(memcmp(file->GetEncKeyPtr()->GetIdPtr(), id, 16), 0);
  WQComPtr<iCtlWrappings> wrappings;
  ASSERT_EQ(file->GetWrappings(wrappings.Put()), S_OK);
  // A new file starts with an empty collection of accesses, yet the collection and the SOS object
  // already exist.
  EXPECT_EQ(wrappings->GetCount(), 0u);
  WQComPtr<iCtlSos> sos;
  ASSERT_EQ(file->GetSos(sos.Put()), S_OK);
  EXPECT_NE(sos.Get(), nullptr);
  EXPECT_NE(file->GetCreationTime(), 0u);
}

}  // namespace

}  // namespace access_file_test
