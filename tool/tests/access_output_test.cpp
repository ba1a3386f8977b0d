// Text output of accesses over control files and access files made in
// memory by our own code: the access line with its padded label, kind and
// role; the detail lines of password, certificate and access-file accesses
// (times left out for the unset time, extensions, algorithms by id); the
// control data at each level; the walk into access files that name each
// other, each shown once; the role texts. Expected lines are put together
// from the built English catalogue, times from the C library in UTC.
#include <gtest/gtest.h>

#include <clocale>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "access/wqaccalg.h"
#include "access/wqaccfile.h"
#include "access/wqaccfolders.h"
#include "access/wqaccwalk.h"
#include "access/wqenckey.h"
#include "access/wqextrec.h"
#include "access/wqidentity.h"
#include "access/wqwrap.h"
#include "container/wqctlcontent.h"
#include "container/wqencfile.h"
#include "foundation/wqcom.h"
#include "foundation/wqmsgtext.h"
#include "foundation/wqproduct.h"
#include "foundation/wqreg.h"
#include "foundation/wqresult.h"
#include "foundation/wqstring.h"
#include "msgcatalog.h"
#include "policy/policies.h"
#include "policy/policyoverrides.h"
#include "testenv.h"
#include "tool/showinfo.h"
#include "tooltest.h"

namespace access_output_test {

namespace {

using tooltest::F;
using tooltest::Narrow;
using tooltest::T;
using tooltest::Wide;
// The lookup gives the low part of a message id; or-ing in 0xB0000 makes the full id, in the same
// block as the RSA scheme texts 0xB008B and 0xB008E.
std::string Algorithm(uint32_t id) { return T(0xB0000 | WQALG_AlgorithmNameMessage(id)); }

// 100-ns units since 1601 to the C library's "%c" in UTC.
std::string TimeText(WQFileTime t) {
  // 11644473600 is the number of seconds from 1601 to 1970. The division drops fractions of a
  // second, which "%c" does not show anyway.
  const time_t seconds = static_cast<time_t>(t / 10000000ull - 11644473600ull);
  struct tm broken;
  gmtime_r(&seconds, &broken);
  char buf[128];
  strftime(buf, sizeof buf, "%c", &broken);
  return buf;
}
// The inverse of TimeText for whole seconds: 1700000000 becomes 13344473600 seconds since 1601,
// that is 133444736000000000 units.
WQFileTime FileTime(time_t seconds) { return (static_cast<WQFileTime>(seconds) + 11644473600ull) * 10000000ull; }

// The first three groups are little-endian numbers, so their bytes are printed in reverse; the
// last eight bytes keep their order. The bytes 1 to 16 give
// {04030201-0605-0807-090A-0B0C0D0E0F10}.
std::string GuidOf(const uint8_t* id) {
  char buf[64];
  snprintf(buf, sizeof buf, "{%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X}", id[3], id[2],
           id[1], id[0], id[5], id[4], id[7], id[6], id[8], id[9], id[10], id[11], id[12], id[13], id[14], id[15]);
  return buf;
}

// A new counted string of n equal bytes. The listings show lengths and not contents, so n is what
// an expected line can check. The caller, or the record it is stored in, has to free it.
WQBstr Bytes(uint32_t n, uint8_t fill) {
  std::vector<uint8_t> b(n, fill);
  return WQBSTR_AllocBytes(b.data(), n);
}

// Distinct algorithm ids per field, so that a field shown in another's
// place is seen.
constexpr uint32_t kWrapKdf = 31, kVerifierKdf = 41, kKeyType = 103, kProof = 160;
// RSA schemes are no algorithm ids: 3 is OAEP with SHA-256 (algorithm 3 is
// something else), 9 no scheme at all.
constexpr uint32_t kRsaScheme = 3, kNoScheme = 9;
// The name expected for kRsaScheme; kNoScheme has no name and is expected as message 0xB008E with
// its number.
std::string Scheme() { return T(0xB008B); }
// Two different times, neither of them the unset one. An access that gets kCreated for both is
// expected to show no line for the change.
constexpr WQFileTime kCreated = 0x01D9A0B0C0D0E000ull;
constexpr WQFileTime kChanged = 0x01DA11223344E000ull;

// The message catalogue is opened once for the suite, while HOME, the policy layer and the
// registry files are set up anew for each test. The static helpers build accesses and access files
// from records with known values, and the tests derive their expected lines from the same values.
class AccessOutput : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // "%c" depends on the locale, so a fixed one is needed for times to read the same in the
    // printed lines and in TimeText.
    setlocale(LC_ALL, "C");
    // TimeText converts with gmtime_r and ignores TZ; with TZ at UTC a conversion to local time
    // gives the same result. tzset makes the new value take effect in the running process.
    setenv("TZ", "UTC", 1);
    tzset();
    const std::string catalogue = vyrtest::BuiltEnglishCatalogue();
    ASSERT_EQ(WQRES_OpenCatalog(L"/tmp", Wide(catalogue).c_str(), g_WQSystemErrorTexts, nullptr), S_OK);
  }
  static void TearDownTestSuite() { WQRES_CloseCatalog(); }

  void SetUp() override {
    // The resolver looks in folders under HOME and keeps stamps in the
    // registry: both private to the test.
    const char* home = getenv("HOME");
    // Copied into a string, because the pointer from getenv need not stay valid once setenv
    // replaces the variable.
    savedHome_ = home != nullptr ? home : "";
    setenv("HOME", home_.path().c_str(), 1);
    const WQPolicyValueRow* product = WQPOL_ProductValueRows();
    // A copy of the product's rows, so that the changed cache folder stays within this test and
    // the product's own table is left alone.
    rows_.assign(product, product + kWQPolicyRowCount);
    // The shared cache folder would be the machine's /var/tmp/korvo/cache,
    // which root may create.
    cacheFolders_ = Wide(home_ / "shared-cache") + L";$HOME$/.korvo/cache";
    // The row keeps a bare pointer into cacheFolders_. The text is therefore a member and must not
    // be changed while the policy layer runs.
    rows_[kWQPolicyAccessFilesCacheLocation].defaultText = cacheFolders_.c_str();
    // Neither policy file exists, and the start is still expected to succeed, so the rows handed
    // over here supply the values.
    ASSERT_EQ(WQPOL_Init(L"/nonexistent/p.xml", L"/nonexistent/u.xml", L"vyr_pro", WQPOL_ProductDefinitions(),
                         rows_.data(), kWQPolicyRowCount, WQPOL_ProductTechnicalNames()),
              S_OK);
    const std::string registry = home_ / "r";
    ASSERT_EQ(WQREG_SetFilePaths(Wide(registry + ".m").c_str(), Wide(registry + ".u").c_str(),
                                 Wide(registry + ".s").c_str()),
              S_OK);
  }
  void TearDown() override {
    // Undone in reverse order of SetUp, and while home_, rows_ and cacheFolders_ still exist:
    // members are destroyed only after TearDown has returned.
    WQREG_SetFilePaths(nullptr, nullptr, nullptr);
    WQPOL_Term();
    setenv("HOME", savedHome_.c_str(), 1);
  }

  // Returns what fn prints and passes its result out through hr, so that one call can be checked
  // for both. Captures cannot be nested, so fn must not start one itself.
  template <typename Fn>
  static std::string Captured(HRESULT* hr, Fn fn) {
    testing::internal::CaptureStdout();
    *hr = fn();
    // Text still waiting in the stdio buffer has to reach the redirected stream before the capture
    // ends, or it would be missing from the result.
    fflush(stdout);
    return testing::internal::GetCapturedStdout();
  }

  // Fills a record with fixed key data, sets a new password access from it and appends that to w.
  // Label, flags and times are the caller's; the fixed numbers come back in the derivation lines
  // of the detailed listing.
  static WQComPtr<iCtlWrapping> AddPassword(iCtlWrappings* w, const wchar_t* label, uint32_t flags, WQFileTime created,
                                            WQFileTime changed) {
    WQComPtr<iCtlWrappingPwd> pwd;
    EXPECT_EQ(WQACC_CreateWrappingPwd(pwd.Put()), S_OK);
    WQPwdAccessRecord r = {};
    r.label = WQBSTR_Alloc(label);
    memset(r.id, 0x11, sizeof r.id);
    // The first id byte is the length of the label, so a test can work out the id: "owner" gives 5
    // and "same-times" gives 10, each followed by fifteen bytes 0x11. Labels of equal length share
    // an id.
    r.id[0] = static_cast<uint8_t>(wcslen(label));
    r.flags = flags;
    r.wrappedKey = Bytes(40, 1);
    r.wrapMechanism = kWrapKdf;
    // The two salts differ in length (16 and 8) and the two iteration counts in value, so wrap and
    // verifier data printed in each other's place would be noticed.
    r.wrapSalt = Bytes(16, 2);
    r.wrapIterations = 100000;
    r.verifierMechanism = kVerifierKdf;
    r.verifier = Bytes(32, 3);
    r.verifierSalt = Bytes(8, 4);
    r.verifierIterations = 200000;
    r.keyType = kKeyType;
    r.creationTime = created;
    r.modificationTime = changed;
    EXPECT_EQ(pwd->SetFromRecord(&r), S_OK);
    // Releases the label and the byte strings that were allocated for the record above.
    WQACC_FreePwdAccessRecord(&r);
    return Append(w, pwd.Get());
  }

  // Appends a certificate access. With proof 0 it has no proof data, and without a certificate the
  // field stays NULL; the listing has a different line for that case.
  static WQComPtr<iCtlWrapping> AddCertificate(iCtlWrappings* w, const wchar_t* label, uint32_t flags,
                                               bool withCertificate, uint32_t proof, uint32_t scheme = kRsaScheme) {
    WQComPtr<iCtlWrappingRSA> rsa;
    EXPECT_EQ(WQACC_CreateWrappingRSA(rsa.Put()), S_OK);
    WQRsaAccessRecord r = {};
    r.label = WQBSTR_Alloc(label);
    // The same id for every access made here, so the tests expect "bare" to show the id of the
    // recovery officer's access.
    memset(r.id, 0xC2, sizeof r.id);
    r.flags = flags;
    r.wrappedKey = Bytes(256, 5);
    r.rsaScheme = scheme;
    r.certificate = withCertificate ? Bytes(700, 6) : nullptr;
    // With the creation time unset the listing is expected to show neither time, although the
    // change time below is a real one.
    r.creationTime = kWQUnsetAccessTime;
    r.modificationTime = kChanged;
    r.proofKind = proof;
    // The lengths 32 and 256 are what the detailed listing shows as "[32:256]".
    r.proofChallenge = proof != 0 ? Bytes(32, 7) : nullptr;
    r.proofValue = proof != 0 ? Bytes(256, 8) : nullptr;
    EXPECT_EQ(rsa->SetFromRecord(&r), S_OK);
    WQACC_FreeRsaAccessRecord(&r);
    return Append(w, rsa.Get());
  }

  // An access to the file under the name; the file is attached as the
  // preload attaches it, unless it is NULL.
  static WQComPtr<iCtlWrapping> AddIndirect(iCtlWrappings* w, iAccessFile* file, const uint8_t* id,
                                            const wchar_t* label, const wchar_t* name, uint32_t flags) {
    WQComPtr<iCtlWrappingInd> ind;
    EXPECT_EQ(WQACC_CreateWrappingInd(ind.Put()), S_OK);
    WQIndAccessRecord r = {};
    r.label = WQBSTR_Alloc(label);
    // The access carries the id of the access file it names, and the detailed listing prints it as
    // the id of the access.
    memcpy(r.id, id, sizeof r.id);
    r.flags = flags;
    r.wrappedKey = Bytes(256, 9);
    r.rsaScheme = kRsaScheme;
    r.accessFileKey = Bytes(270, 10);
    r.accessFileName = WQBSTR_Alloc(name);
    r.creationTime = kCreated;
    r.modificationTime = kCreated;
    EXPECT_EQ(ind->SetFromRecord(&r), S_OK);
    WQACC_FreeIndAccessRecord(&r);
    WQComPtr<iCtlWrapping> added = Append(w, ind.Get());
    // Without an attachment the access still has its name and id, as when the named file could not
    // be loaded.
    if (file != nullptr) {
      WQComPtr<iCtlObject> object;
      EXPECT_EQ(added->QueryInterface(IID_iCtlObject, object.PutVoid()), S_OK);
      object->SetAttached(WQACC_ATTACHED_ACCESS_FILE, file);
    }
    return added;
  }

  // Takes any of the concrete access interfaces, asks it for the common one and adds that to the
  // collection. The returned pointer holds a reference of its own, so it stays usable for setting
  // extensions or attachments later.
  template <typename I>
  static WQComPtr<iCtlWrapping> Append(iCtlWrappings* w, I* object) {
    WQComPtr<iCtlWrapping> wrapping;
    EXPECT_EQ(object->QueryInterface(IID_iCtlWrapping, wrapping.PutVoid()), S_OK);
    EXPECT_EQ(w->Add(wrapping.Get()), S_OK);
    return wrapping;
  }

  // fileFlag 1 makes the kind of file for which the listings add the text 0x6024E; 0 makes a plain
  // one.
  static WQComPtr<iAccessFile> NewAccessFile(const wchar_t* label, uint32_t fileFlag) {
    WQComPtr<iAccessFile> file;
    EXPECT_EQ(WQACC_CreateAccessFile(file.Put()), S_OK);
    EXPECT_EQ(file->InitNew(nullptr), S_OK);
    EXPECT_EQ(file->SetLabel(label), S_OK);
    EXPECT_EQ(file->SetFileFlag(fileFlag), S_OK);
    return file;
  }
  // This is the file's own collection: accesses added to it later are found when the file is
  // printed or reached through an indirect access.
  static WQComPtr<iCtlWrappings> WrappingsOf(iAccessFile* file) {
    WQComPtr<iCtlWrappings> w;
    EXPECT_EQ(file->GetWrappings(w.Put()), S_OK);
    return w;
  }
  static std::vector<uint8_t> IdOf(iAccessFile* file) {
    std::vector<uint8_t> id(16);
    EXPECT_EQ(file->GetId(id.data()), S_OK);
    return id;
  }

  // The expected main line of an access. In the prefix "  " with width 6, the label "B" is
  // followed by five blanks of padding. Without a role the line still ends in the blank after the
  // bracket.
  static std::string Line(const std::string& prefix, int width, const std::string& label, uint32_t kind,
                          const std::string& role) {
    // The comparison keeps the subtraction from wrapping around to a huge count when the label is
    // longer than the column.
    std::string padded = label + std::string(label.size() < static_cast<size_t>(width) ? width - label.size() : 0, ' ');
    return prefix + "  " + padded + " (" + T(kind) + ") " + role + "\n";
  }

  std::string savedHome_;
  std::wstring cacheFolders_;
  vyrtest::TempDir home_;
  std::vector<WQPolicyValueRow> rows_;
};

// The number of roles picks the message, from 0x60246 for one to 0x60249 for four, and the role
// words fill it in the fixed order admin, recovery, mandatory, SOS, however the flags were
// combined.
TEST_F(AccessOutput, RoleTextsJoinTheFlagsInTheirOrder) {
  const std::string admin = T(0x6024A), recovery = T(0x6024B), mandatory = T(0x6024C), sos = T(0x6024D);
  struct Case {
    uint32_t flags;
    std::string expected;  // empty: no role
  };
  // The second case has flags set, but none that stands for a role, and must give no text just
  // like 0. The last one, 0x47, is expected to hold the four role bits at once.
  const Case cases[] = {
      {0, ""},
      {WQACC_FLAG_10 | WQACC_FLAG_MARKED | WQACC_FLAG_NO_ADMIN_INSIDE | WQACC_FLAG_08, ""},
      {WQACC_FLAG_ADMIN, F(0x60246, Wide(admin).c_str())},
      {WQACC_FLAG_SOS_ONLY | WQACC_FLAG_ADMIN, F(0x60247, Wide(admin).c_str(), Wide(sos).c_str())},
      {WQACC_FLAG_MANDATORY | WQACC_FLAG_RECOVERY, F(0x60247, Wide(recovery).c_str(), Wide(mandatory).c_str())},
      {WQACC_FLAG_SOS_ONLY | WQACC_FLAG_MANDATORY | WQACC_FLAG_RECOVERY,
       F(0x60248, Wide(recovery).c_str(), Wide(mandatory).c_str(), Wide(sos).c_str())},
      {0x47, F(0x60249, Wide(admin).c_str(), Wide(recovery).c_str(), Wide(mandatory).c_str(), Wide(sos).c_str())},
  };
  for (const Case& c : cases) {
    // Starts as a pointer that is not NULL, so the cases without a role prove that the function
    // wrote NULL and did not just leave the variable alone. The ASSERT below leaves the test
    // before this value could reach free.
    wchar_t* text = reinterpret_cast<wchar_t*>(1);
    ASSERT_EQ(FormatAccessFlags(c.flags, &text), S_OK) << c.flags;
    if (c.expected.empty()) {
      EXPECT_EQ(text, nullptr) << c.flags;
    } else {
      EXPECT_EQ(Narrow(text), c.expected) << c.flags;
    }
    free(text);
  }
  EXPECT_EQ(FormatAccessFlags(1, nullptr), E_INVALIDARG);
  // The role words are distinct texts, so a swapped bit shows.
  EXPECT_NE(admin, recovery);
  EXPECT_NE(mandatory, sos);
}

// Kinds 1 and 2 have names of their own; 4 and 0 must both end in the fallback text 0x601DE.
TEST_F(AccessOutput, KindNames) {
  struct Case {
    uint32_t kind;
    uint32_t id;
  };
  for (const Case& c : {Case{1, 0xB0087}, Case{2, 0xB0088}, Case{4, 0x601DE}, Case{0, 0x601DE}}) {
    WQBstr name = nullptr;
    ASSERT_EQ(GetAccessKindName(c.kind, &name), S_OK);
    EXPECT_EQ(Narrow(name), T(c.id)) << c.kind;
    // An id missing from the catalogue could give an empty text on both sides and let the
    // comparison above pass.
    EXPECT_FALSE(T(c.id).empty());
    WQBSTR_Free(name);
  }
}

// Six accesses are added and five are expected: the one with WQACC_FLAG_10 is left out. The same
// collection is printed in short and in full, and each access brings a different set of detail
// lines.
TEST_F(AccessOutput, CollectionLinesAndDetails) {
  WQComPtr<iCtlWrappings> w;
  ASSERT_EQ(WQACC_CreateWrappings(w.Put()), S_OK);
  WQComPtr<iAccessFile> sosFile = NewAccessFile(L"SOS", 1);
  const std::vector<uint8_t> sosId = IdOf(sosFile.Get());
  WQComPtr<iCtlWrapping> owner =
      AddPassword(w.Get(), L"owner", WQACC_FLAG_ADMIN | WQACC_FLAG_MARKED, kCreated, kChanged);
  WQComPtr<iCtlWrapping> cert = AddCertificate(w.Get(), L"CN=Recovery Officer", WQACC_FLAG_ADMIN | WQACC_FLAG_SOS_ONLY,
                                               true, kProof);
  AddPassword(w.Get(), L"hidden access with the longest label", WQACC_FLAG_10, kCreated, kCreated);
  AddIndirect(w.Get(), sosFile.Get(), sosId.data(), L"SOS", L"sos.yaf", WQACC_FLAG_NO_ADMIN_INSIDE);
  // The opposite of the recovery officer's access: no certificate, no proof line, and a scheme
  // number without a name, which is expected to be printed as the number 9.
  AddCertificate(w.Get(), L"bare", 0, false, 0, kNoScheme);
  AddPassword(w.Get(), L"same-times", WQACC_FLAG_RECOVERY, kCreated, kCreated);

  // Extensions on the first two accesses: a linked item with and without
  // its text, and a titled entry list.
  const uint8_t linked[16] = {0xAB, 1, 2, 3};
  ASSERT_EQ(WQACC_SetGuidTextExtension(owner.Get(), linked, L"Finance"), S_OK);
  // A linked item without a text must leave no line, so the expected details of this access say
  // nothing of it.
  ASSERT_EQ(WQACC_SetGuidTextExtension(cert.Get(), linked, nullptr), S_OK);
  WQTitledEntryList list;
  WQACC_InitTitledEntryList(&list);
  WQBstr t1 = WQBSTR_Alloc(L"e1"), t2 = WQBSTR_Alloc(L"e2"), title = WQBSTR_Alloc(L"Team");
  // Only the names Alpha and Beta and the title Team appear in the expected lines; the keys e1 and
  // e2 and the second texts do not.
  ASSERT_EQ(WQACC_AddTitledEntry(&list, t1, L"second-a", nullptr, L"Alpha", nullptr, nullptr), S_OK);
  ASSERT_EQ(WQACC_AddTitledEntry(&list, t2, L"second-b", nullptr, L"Beta", nullptr, nullptr), S_OK);
  ASSERT_EQ(WQACC_SetTitledEntryListText(&list, title), S_OK);
  WQBstr encoded = nullptr;
  ASSERT_EQ(WQACC_EncodeTitledEntryList(&list, &encoded), S_OK);
  WQComPtr<iCtlExtensions> extensions;
  ASSERT_EQ(owner->QueryInterface(IID_iCtlExtensions, extensions.PutVoid()), S_OK);
  ASSERT_EQ(extensions->SetValue(reinterpret_cast<const uint8_t*>(&EXTID_TitledEntryList), encoded), S_OK);
  // The strings and the list are gone before anything is printed, so the listing has to read the
  // entries back from the extension stored in the access.
  for (WQBstr s : {t1, t2, title, encoded}) {
    WQBSTR_Free(s);
  }
  WQACC_FreeTitledEntryList(&list);

  // The left-out access has the longest label; only listed labels set the column.
  const int width = static_cast<int>(wcslen(L"CN=Recovery Officer"));
  // p is the prefix given to the listing. Detail lines stand four blanks deeper, so d is six
  // blanks.
  const std::string p = "  ", d = "      ";
  // Rebuilds the ids that AddPassword and AddCertificate assign, including the label length in the
  // first byte.
  uint8_t ownerId[16], certId[16], bareId[16], sameId[16];
  memset(ownerId, 0x11, 16);
  ownerId[0] = 5;
  memset(certId, 0xC2, 16);
  memcpy(bareId, certId, 16);
  memset(sameId, 0x11, 16);
  sameId[0] = 10;
  const std::string admin = T(0x6024A);
  const std::string roleAdmin = F(0x60246, Wide(admin).c_str());
  const std::string roleAdminSos = F(0x60247, Wide(admin).c_str(), Wide(T(0x6024D)).c_str());
  const std::string roleRecovery = F(0x60246, Wide(T(0x6024B)).c_str());
  // The three key lines of a password access: wrapping, verifier and key type. Salts appear by
  // their length in bytes, iterations by their count.
  auto derivations = [&](const std::string& prefix) {
    return prefix + "    " + T(0x6021C) + " " + Algorithm(kWrapKdf) + ", " + T(0x60221) + ": 16, " + T(0x60222) +
           ": 100000\n" + prefix + "    " + T(0x6021D) + " " + Algorithm(kVerifierKdf) + ", " + T(0x60221) +
           ": 8, " + T(0x60222) + ": 200000\n" + prefix + "    " + T(0x6021E) + " " + Algorithm(kKeyType) + "\n";
  };
  // The accesses come in the order they were added. The indirect one is listed with its own kind
  // text and without a role, since its flag stands for none.
  const std::string plain = Line(p, width, "owner", 0x601E0, roleAdmin) +
                            Line(p, width, "CN=Recovery Officer", 0x601E1, roleAdminSos) +
                            Line(p, width, "SOS", 0x6023D, "") + Line(p, width, "bare", 0x601E1, "") +
                            Line(p, width, "same-times", 0x601E0, roleRecovery);
  // The change time is expected for "owner" alone: in "SOS" and "same-times" it equals the
  // creation time, and the certificate accesses have no creation time. The marked flag of "owner"
  // shows here as a line of its own, not as a role.
  const std::string detailed =
      Line(p, width, "owner", 0x601E0, roleAdmin) + d + T(0x6022C) + "\n" + d +
      F(0x6022A, Wide(TimeText(kCreated)).c_str()) + "\n" + d + F(0x6022B, Wide(TimeText(kChanged)).c_str()) + "\n" +
      d + F(0x60324, L"Finance") + "\n" + derivations(p) + d + T(0x60223) + ": " +
      GuidOf(ownerId) + "\n" + d + T(0x60244) + ": Alpha, Beta\n" + d + T(0x60245) + ": Team\n" +
      // The certificate access was never given a time.
      Line(p, width, "CN=Recovery Officer", 0x601E1, roleAdminSos) + d + T(0x60225) + "\n" + d + T(0x60227) +
      "\n" + d + T(0x6021E) + " " + Scheme() + "\n" + d + T(0x6021D) + " " + Algorithm(kProof) +
      " [32:256]\n" + d + T(0x60223) + ": " + GuidOf(certId) + "\n" +
      Line(p, width, "SOS", 0x6023D, "") + d + T(0x6024E) + "\n" + d + F(0x6022A, Wide(TimeText(kCreated)).c_str()) +
      "\n" + d + T(0x6023E) + " sos.yaf\n" + d + T(0x6021E) + " " + Scheme() + "\n" + d + T(0x60251) +
      "\n" + d + T(0x60223) + ": " + GuidOf(sosId.data()) + "\n" +
      Line(p, width, "bare", 0x601E1, "") + d + T(0x60226) + "\n" + d + T(0x6021E) + " " + F(0xB008E, kNoScheme) +
      "\n" + d + T(0x60223) + ": " + GuidOf(bareId) + "\n" +
      Line(p, width, "same-times", 0x601E0, roleRecovery) + d + F(0x6022A, Wide(TimeText(kCreated)).c_str()) +
      "\n" + derivations(p) + d + T(0x60223) + ": " + GuidOf(sameId) + "\n";

  // Number 3 has to read differently as a scheme and as an algorithm, otherwise a lookup in the
  // wrong table would go unnoticed.
  ASSERT_NE(Scheme(), Algorithm(kRsaScheme));
  HRESULT hr = E_FAIL;
  EXPECT_EQ(Captured(&hr, [&] { return PrintAccessCollection(L"  ", w.Get(), 0, 0); }), plain);
  EXPECT_EQ(hr, S_OK);
  EXPECT_EQ(Captured(&hr, [&] { return PrintAccessCollection(L"  ", w.Get(), 1, 1); }), detailed);
  EXPECT_EQ(hr, S_OK);

  WQComPtr<iCtlWrappings> empty;
  ASSERT_EQ(WQACC_CreateWrappings(empty.Put()), S_OK);
  // An empty collection prints nothing at all, even with both detail levels on, and still counts
  // as success.
  EXPECT_EQ(Captured(&hr, [&] { return PrintAccessCollection(L"  ", empty.Get(), 1, 1); }), "");
  EXPECT_EQ(hr, S_OK);
}

// The expected text is written out here and not built with Line, so the padding rule is also
// checked apart from that helper: "a" gets five blanks to match "abcdef", then the separating one.
TEST_F(AccessOutput, ShortLabelsPadToTheLongest) {
  WQComPtr<iCtlWrappings> w;
  ASSERT_EQ(WQACC_CreateWrappings(w.Put()), S_OK);
  AddPassword(w.Get(), L"a", 0, kCreated, kCreated);
  AddPassword(w.Get(), L"abcdef", 0, kCreated, kCreated);
  AddPassword(w.Get(), L"abc", 0, kCreated, kCreated);
  HRESULT hr = E_FAIL;
  const std::string kind = T(0x601E0);
  EXPECT_EQ(Captured(&hr, [&] { return PrintAccessCollection(L">", w.Get(), 0, 0); }),
            ">  a      (" + kind + ") \n>  abcdef (" + kind + ") \n>  abc    (" + kind + ") \n");
  EXPECT_EQ(hr, S_OK);
}

// top -> a.yaf twice and missing.yaf; a.yaf -> b.yaf; b.yaf -> a.yaf.
TEST_F(AccessOutput, IndirectAccessesAreFollowedOncePerFile) {
  // The third file only lends its id to an access whose file was never attached. B is made with
  // file flag 1 to see the extra text in its heading.
  WQComPtr<iAccessFile> a = NewAccessFile(L"A", 0), b = NewAccessFile(L"B", 1), absent = NewAccessFile(L"C", 0);
  const std::vector<uint8_t> aId = IdOf(a.Get()), bId = IdOf(b.Get()), cId = IdOf(absent.Get());
  WQComPtr<iCtlWrappings> top, aw = WrappingsOf(a.Get()), bw = WrappingsOf(b.Get());
  ASSERT_EQ(WQACC_CreateWrappings(top.Put()), S_OK);
  AddIndirect(top.Get(), a.Get(), aId.data(), L"A", L"a.yaf", 0);
  AddIndirect(top.Get(), a.Get(), aId.data(), L"A", L"a.yaf", 0);
  AddIndirect(top.Get(), nullptr, cId.data(), L"C", L"missing.yaf", 0);
  AddPassword(aw.Get(), L"a-pass", WQACC_FLAG_ADMIN, kCreated, kCreated);
  AddIndirect(aw.Get(), b.Get(), bId.data(), L"B", L"b.yaf", 0);
  AddPassword(bw.Get(), L"b-pass", 0, kCreated, kCreated);
  // Closes the circle a, b, a. A walk that did not remember the files it has shown would never end
  // here.
  AddIndirect(bw.Get(), a.Get(), aId.data(), L"A", L"a.yaf", 0);

  const std::string p = "  ";
  // The top accesses themselves are not listed. Each file is one block with a blank line, a
  // heading and its accesses, and labels are padded per file. The second access to a.yaf and the
  // missing file add nothing.
  const std::string expected = "\n" + p + F(0x60243, L"a.yaf") + "\n" +
                               Line(p, 6, "a-pass", 0x601E0, F(0x60246, Wide(T(0x6024A)).c_str())) +
                               Line(p, 6, "B", 0x6023D, "") + "\n" + p + F(0x60243, L"b.yaf") + " " + T(0x6024E) +
                               "\n" + Line(p, 6, "b-pass", 0x601E0, "") + Line(p, 6, "A", 0x6023D, "");
  HRESULT hr = E_FAIL;
  EXPECT_EQ(Captured(&hr, [&] { return PrintIndirectAccesses(L"  ", top.Get(), 0, 0); }), expected);
  EXPECT_EQ(hr, S_OK);
  // Each call starts with nothing visited.
  EXPECT_EQ(Captured(&hr, [&] { return PrintIndirectAccesses(L"  ", top.Get(), 0, 0); }), expected);

  // A tree walk that prints its own level and has a.yaf visited already
  // shows only the top accesses.
  WQVisitedAccessFiles visited;
  // Marks a.yaf as shown by entering its 16 id bytes; the walk knows files by id, not by name.
  visited.push_back({});
  memcpy(visited[0].data(), aId.data(), 16);
  const std::string own = Line(p, 1, "A", 0x6023D, "") + Line(p, 1, "A", 0x6023D, "") + Line(p, 1, "C", 0x6023D, "");
  EXPECT_EQ(Captured(&hr, [&] { return PrintAccessFileTree(L"  ", top.Get(), 0, 0, 1, &visited); }), own);
  EXPECT_EQ(hr, S_OK);
  // Nothing was added: a.yaf was in the list already, the missing file has no attachment to visit,
  // and b.yaf can be reached only through a.yaf.
  EXPECT_EQ(visited.size(), 1u);

  // The files hold each other through their attachments.
  for (iCtlWrappings* w : {top.Get(), aw.Get(), bw.Get()}) {
    // Detaching breaks the circle of references. Without it the counts of the two files would
    // never reach zero and both would outlive the test.
    ASSERT_EQ(WQACC_DetachIndirectAccessFiles(w), S_OK);
  }
}

// Each property gets a value of its own, and the output is split into a basic, a detail, a
// technical and an access part. The cases then show which argument turns on which part and in what
// order the parts follow.
TEST_F(AccessOutput, ControlDataAtEachLevel) {
  WQComPtr<iEncryptedFile> file;
  ASSERT_EQ(WQYFS_CreateEncryptedFile(file.Put()), S_OK);
  ASSERT_EQ(file->Init(2), S_OK);
  // The format texts start at 0x60262 for kind 0, so kind 3 is expected as 0x60265.
  file->SetFormatKind(3);
  WQComPtr<iEncryptionKey> key;
  ASSERT_EQ(file->GetKey(key.Put()), S_OK);
  ASSERT_EQ(key->SetAlgorithm(kKeyType), S_OK);
  // The size is set in bytes and printed in bits: 32 becomes 256 here, and 16 becomes 128 for the
  // bare file below.
  ASSERT_EQ(key->SetKeySize(32), S_OK);
  ASSERT_EQ(key->SetVersion(3), S_OK);
  WQComPtr<iEncryptedFileProperties> props;
  ASSERT_EQ(file->GetProperties(props.Put()), S_OK);
  const wchar_t* code = L"{00000011-A810-2CA8-8868-7E3B9A0C41D5}";
  const WQFileTime created = FileTime(1700000000);
  const uint8_t linkType[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  const uint8_t linkId[16] = {0xF0, 0xE1};
  ASSERT_EQ(props->SetProductCode(code), S_OK);
  ASSERT_EQ(props->SetCreationTime(&created), S_OK);
  ASSERT_EQ(props->SetPoliciesId(L"corporate-7"), S_OK);
  ASSERT_EQ(props->SetLinkType(linkType), S_OK);
  ASSERT_EQ(props->SetLinkId(linkId), S_OK);
  ASSERT_EQ(props->SetLinkText(L"linked"), S_OK);
  ASSERT_EQ(props->SetWatermarkPath(L"/srv/mark.png"), S_OK);
  ASSERT_EQ(props->SetWatermarkForced(1), S_OK);
  WQComPtr<iCtlWrappings> w;
  ASSERT_EQ(file->GetWrappings(w.Put()), S_OK);
  AddPassword(w.Get(), L"owner", WQACC_FLAG_ADMIN, kCreated, kCreated);
  uint8_t id[16];
  ASSERT_EQ(file->GetId(id), S_OK);

  // The basic part shows the product's name and version looked up from the code; the code itself
  // appears only in the detail part.
  wchar_t* product = nullptr;
  ASSERT_EQ(WQPROD_GetNameAndVersion(code, &product), S_OK);
  const std::string p = "  ";
  const std::string basic = p + F(0x60253, 3u) + "\n" + p + F(0x60254, product) + "\n" + p +
                            F(0x60255, Wide(TimeText(created)).c_str()) + "\n";
  free(product);
  const std::string detail = p + F(0x60256, L"corporate-7") + "\n" + p + F(0x60257, 2u) + "\n" + p +
                             F(0x60261, Wide(T(0x60265)).c_str()) + "\n" + p + F(0x60258, code) + "\n" + p +
                             T(0x60220) + Algorithm(kKeyType) + ", " + T(0x60224) + ": 256\n";
  const std::string technical = p + T(0x60259) + GuidOf(id) + "\n" + p + T(0x6025A) + GuidOf(linkType) + "\n" + p +
                                T(0x6025B) + GuidOf(linkId) + "\n" + p + F(0x6025C, L"linked") + "\n" + p +
                                F(0x6025D, L"/srv/mark.png") + "\n" + p + T(0x6025E) + "\n";
  const std::string role = F(0x60246, Wide(T(0x6024A)).c_str());
  const std::string accesses = Line(p, 5, "owner", 0x601E0, role);

  struct Case {
    int show, detail, technical;
    std::string expected;
  };
  const Case cases[] = {
      {0, 0, 0, basic},
      {1, 0, 0, basic + accesses},
      {0, 1, 0, basic + detail},
      {0, 0, 1, basic + technical},
      {0, 1, 1, basic + detail + technical},
  };
  for (const Case& c : cases) {
    HRESULT hr = E_FAIL;
    EXPECT_EQ(Captured(&hr, [&] { return PrintControlFileInfo(file.Get(), c.show, c.detail, c.technical, 0); }),
              c.expected)
        << c.show << c.detail << c.technical;
    EXPECT_EQ(hr, S_OK);
  }

  // Absent properties print nothing; a key without a version (or version
  // 0) no version line; the watermark flag is always told.
  WQComPtr<iEncryptedFile> bare;
  ASSERT_EQ(WQYFS_CreateEncryptedFile(bare.Put()), S_OK);
  ASSERT_EQ(bare->Init(1), S_OK);
  WQComPtr<iEncryptionKey> bareKey;
  ASSERT_EQ(bare->GetKey(bareKey.Put()), S_OK);
  ASSERT_EQ(bareKey->SetAlgorithm(kKeyType), S_OK);
  ASSERT_EQ(bareKey->SetKeySize(16), S_OK);
  ASSERT_EQ(bareKey->ClearVersion(), S_OK);
  WQComPtr<iEncryptedFileProperties> bareProps;
  ASSERT_EQ(bare->GetProperties(bareProps.Put()), S_OK);
  // NULL leaves the file without a creation time, so no time line is expected.
  ASSERT_EQ(bareProps->SetCreationTime(nullptr), S_OK);
  ASSERT_EQ(bare->GetId(id), S_OK);
  HRESULT hr = E_FAIL;
  // Init chose the format kind of this file, so the expected text is worked out from the value it
  // reports.
  const std::string bareFormat = T(0x60262 + bare->GetFormatKind());
  // Accesses and recursion are asked for as well, but the file has no accesses, so they add
  // nothing.
  EXPECT_EQ(Captured(&hr, [&] { return PrintControlFileInfo(bare.Get(), 1, 1, 1, 1); }),
            p + F(0x60257, 1u) + "\n" + p + F(0x60261, Wide(bareFormat).c_str()) + "\n" + p + T(0x60220) +
                Algorithm(kKeyType) + ", " + T(0x60224) + ": 128\n" + p + T(0x60259) + GuidOf(id) + "\n" + p +
                T(0x6025F) + "\n");
  EXPECT_EQ(hr, S_OK);
  ASSERT_EQ(bareKey->SetVersion(0), S_OK);
  // The basic part has just the key version, the product and the creation time. With version 0 and
  // the other two absent, nothing is left to print.
  EXPECT_EQ(Captured(&hr, [&] { return PrintControlFileInfo(bare.Get(), 0, 0, 0, 0); }), "");
  EXPECT_EQ(PrintControlFileInfo(nullptr, 1, 1, 1, 1), E_INVALIDARG);
}

TEST_F(AccessOutput, AccessFileAndIdentity) {
  WQComPtr<iAccessFile> file = NewAccessFile(L"Desk", 0);
  ASSERT_EQ(file->SetKeyVersion(4), S_OK);
  WQComPtr<iCtlWrappings> w = WrappingsOf(file.Get());
  AddPassword(w.Get(), L"desk", 0, kCreated, kCreated);
  const std::vector<uint8_t> id = IdOf(file.Get());
  const std::string unknown = T(0x601DE);
  // The expected text of a product line: the code as the file reports it, or the unknown text when
  // it has none. Reading it from the file avoids fixing this program's own code in the test.
  auto product = [&](const wchar_t* code) { return code != nullptr ? Narrow(code) : unknown; };
  HRESULT hr = E_FAIL;
  // The id line is expected here with both detail levels off. The accesses are indented by two
  // blanks although the caller gives no prefix.
  EXPECT_EQ(Captured(&hr, [&] { return PrintAccessFileInfo(file.Get(), 1, 0, 0, 0); }),
            T(0x6023F) + "\n" + T(0x60240) + "Desk\n" + F(0x6024F, 4u) + "\n" + T(0x60242) + GuidOf(id.data()) +
                "\n" + F(0x60239, Wide(product(file->GetCreatorProductCode())).c_str()) + "\n" +
                F(0x6023A, Wide(product(file->GetWriterProductCode())).c_str()) + "\n" +
                Line("  ", 4, "desk", 0x601E0, ""));
  EXPECT_EQ(hr, S_OK);

  WQComPtr<iAccessFile> sos = NewAccessFile(L"", 1);
  const std::string out = Captured(&hr, [&] { return PrintAccessFileInfo(sos.Get(), 0, 1, 0, 0); });
  EXPECT_EQ(hr, S_OK);
  // rfind with position 0 finds a match only at the very start, so this checks the first three
  // lines and leaves the rest open. For the empty label the text 0x60241 takes the place of the
  // label line, and this kind of file must not show its id.
  EXPECT_EQ(out.rfind(T(0x6024E) + "\n" + T(0x60241) + "\n" + T(0x6022D) + "\n", 0), 0u) << out;
  EXPECT_EQ(out.find(T(0x60242)), std::string::npos) << out;

  WQComPtr<iWQUserIdentity> identity;
  ASSERT_EQ(WQACC_CreateUserIdentity(identity.Put()), S_OK);
  ASSERT_EQ(identity->SetText2(L"jdoe"), S_OK);
  ASSERT_EQ(identity->SetText4(L"four"), S_OK);
  ASSERT_EQ(identity->SetText6(L"six"), S_OK);
  // Given out of alphabetical order: the listing is expected to number alpha as 1 and zeta as 2.
  const wchar_t* values[] = {L"zeta", L"alpha"};
  ASSERT_EQ(identity->SetValues(values, 2), S_OK);
  // Kept apart from the heading, because the same lines must follow the approval lines further
  // down. Texts that were not set leave no line.
  const std::string texts = F(0x60232, L"six") + "\n" + F(0x60230, L"four") + "\n" + F(0x6022E, L"jdoe") + "\n" +
                            F(0x60234, 2u) + "\n" + F(0x60235, 1u, L"alpha") + "\n" + F(0x60235, 2u, L"zeta") + "\n";
  EXPECT_EQ(Captured(&hr, [&] { return PrintUserIdentity(identity.Get(), nullptr); }), T(0x60238) + "\n" + texts);
  EXPECT_EQ(hr, S_OK);

  // Approved with the sample's OpenSSL-made certificate: the approval's
  // time and the certificate holder come first.
  WQComPtr<iWQApprovedUserIdentity> approval;
  ASSERT_EQ(WQACC_CreateApprovedUserIdentity(approval.Put()), S_OK);
  ASSERT_EQ(approval->InitNew(), S_OK);
  // 1767225600 is 2026-01-01 00:00:00 UTC; the approval line shows it in angle brackets.
  const WQFileTime approved = FileTime(1767225600);
  approval->SetTime(&approved);
  const std::string der = vyrtest::ReadFile(vyrtest::DataDir() + "/sample/recovery.der");
  WQBstr certificate = WQBSTR_AllocBytes(der.data(), static_cast<uint32_t>(der.size()));
  ASSERT_EQ(approval->SetCertificate(certificate), S_OK);
  WQBSTR_Free(certificate);
  const std::string withApproval = Captured(&hr, [&] { return PrintUserIdentity(identity.Get(), approval.Get()); });
  EXPECT_EQ(hr, S_OK);
  const std::vector<std::string> lines = {T(0x60238), F(0x60236, Wide("<" + TimeText(approved) + ">").c_str())};
  EXPECT_EQ(withApproval.rfind(lines[0] + "\n" + lines[1] + "\n", 0), 0u) << withApproval;
  // The message filled with an empty name leaves its fixed words, which serve to find the signer
  // line. This works as long as the name comes last in the message.
  const std::string signer = F(0x60237, L"");
  const size_t at = withApproval.find(signer);
  ASSERT_NE(at, std::string::npos) << withApproval;
  const std::string holder = withApproval.substr(at, withApproval.find('\n', at) - at);
  // Only the holder's name is looked for, so the test does not depend on how the rest of the
  // certificate subject is laid out.
  EXPECT_NE(holder.find("Sample Recovery Officer"), std::string::npos) << holder;
  // Whatever follows the signer line must be exactly the identity lines of the listing without
  // approval, with no second heading.
  EXPECT_EQ(withApproval.substr(withApproval.find('\n', at) + 1), texts);
}

}  // namespace

}  // namespace access_output_test
