// The three kinds of access: their stored forms against bytes written by an
// independent script, what their readers accept and refuse, the records
// they hand out, and the rules for stored access-file names.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "access/wqwrap.h"
#include "fixtures.h"
#include "foundation/wqresult.h"
#include "foundation/wqtlv.h"
#include "wrap_helpers.h"

namespace wrapping_test {

namespace {

using namespace accesstest;
using accesstest::Fixture;

// Holds one reference and releases it at the end of the scope. The pointer is open to the tests
// because the create functions write straight into it and the helpers take it as a plain IUnknown.
template <class I>
struct Ptr {
  I* p = nullptr;
  ~Ptr() {
    if (p != nullptr) {
      p->Release();
    }
  }
  I* operator->() const { return p; }
};

// The three creators check with EXPECT because gtest's ASSERT can only be used in functions that
// return void.
Ptr<iCtlWrappingPwd> NewPassword() {
  Ptr<iCtlWrappingPwd> w;
  EXPECT_EQ(WQACC_CreateWrappingPwd(&w.p), S_OK);
  return w;
}
Ptr<iCtlWrappingRSA> NewCertificate() {
  Ptr<iCtlWrappingRSA> w;
  EXPECT_EQ(WQACC_CreateWrappingRSA(&w.p), S_OK);
  return w;
}
Ptr<iCtlWrappingInd> NewIndirect() {
  Ptr<iCtlWrappingInd> w;
  EXPECT_EQ(WQACC_CreateWrappingInd(&w.p), S_OK);
  return w;
}

// Returns a borrowed pointer to the common interface. It is valid only while the caller keeps its
// own reference to the object, and must not be released again.
iCtlWrapping* Common(IUnknown* object) {
  iCtlWrapping* w = nullptr;
  EXPECT_EQ(object->QueryInterface(IID_iCtlWrapping, reinterpret_cast<void**>(&w)), S_OK);
  w->Release();  // the object lives on through its other reference
  return w;
}

// Stores the bytes "ext" under kIdC. The fixture wrapping_password holds one extension value that
// PasswordRecord leaves out, so a test that compares against that fixture has to add it with this
// call.
void AddExtension(IUnknown* object) {
  iCtlExtensions* map = nullptr;
  ASSERT_EQ(object->QueryInterface(IID_iCtlExtensions, reinterpret_cast<void**>(&map)), S_OK);
  Bstr value(Bytes{'e', 'x', 't'});
  EXPECT_EQ(map->SetValue(kIdC.data(), value.get()), S_OK);
  map->Release();
}

// Counts through the object's own extension map, so it shows both what a read brought in and what
// a failed read cleared away.
uint32_t ExtensionCount(IUnknown* object) {
  iCtlExtensions* map = nullptr;
  EXPECT_EQ(object->QueryInterface(IID_iCtlExtensions, reinterpret_cast<void**>(&map)), S_OK);
  const uint32_t n = map->GetCount();
  map->Release();
  return n;
}

// --- stored forms ------------------------------------------------------------------------

TEST(Wrappings, EncodeWritesTheStoredFormsOfTheIndependentWriter) {
  auto pwd = NewPassword();
  WQPwdAccessRecord p = PasswordRecord();
  ASSERT_EQ(pwd->SetFromRecord(&p), S_OK);
  // The record is freed before the object is encoded. The comparison further down can therefore
  // only succeed if SetFromRecord took copies of the strings.
  WQACC_FreePwdAccessRecord(&p);
  AddExtension(pwd.p);

  auto cert = NewCertificate();
  WQRsaAccessRecord c = CertificateRecord();
  ASSERT_EQ(cert->SetFromRecord(&c), S_OK);
  WQACC_FreeRsaAccessRecord(&c);

  auto ind = NewIndirect();
  WQIndAccessRecord i = IndirectRecord();
  ASSERT_EQ(ind->SetFromRecord(&i), S_OK);
  WQACC_FreeIndAccessRecord(&i);

  // Flags 0, an unrecorded creation time and an equal modification time.
  auto plain = NewPassword();
  WQPwdAccessRecord q;
  memset(&q, 0, sizeof q);
  // A letter outside ASCII, so the comparison also covers how label characters are written.
  q.label = WQBSTR_Alloc(L"B\u00f6b");
  memcpy(q.id, kIdB.data(), 16);
  // Single-byte values are the shortest that are not empty; the writer refuses an empty salt, as a
  // later test shows.
  q.wrappedKey = NewBytes({1});
  q.wrapMechanism = 13;
  q.wrapSalt = NewBytes({2});
  q.wrapIterations = 1000;
  q.verifierMechanism = 23;
  q.verifier = NewBytes({3});
  q.verifierSalt = NewBytes({4});
  q.verifierIterations = 2000;
  q.keyType = 272;
  q.creationTime = q.modificationTime = WQACC_UNRECORDED_TIME;
  ASSERT_EQ(plain->SetFromRecord(&q), S_OK);
  WQACC_FreePwdAccessRecord(&q);

  // Each object is paired with the fixture its bytes must equal. The objects are borrowed from the
  // holders above, which outlive the loop.
  struct Case {
    const char* fixture;
    IUnknown* object;
  } cases[] = {{"wrapping_password", pwd.p},
               {"wrapping_password_plain", plain.p},
               {"wrapping_certificate", cert.p},
               {"wrapping_indirect", ind.p}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.fixture);
    Bytes encoded;
    // ASSERT stops here on a failed encode, since comparing the bytes would then say nothing
    // useful.
    ASSERT_EQ(EncodeOf(k.object, &encoded), S_OK);
    EXPECT_EQ(encoded, Fixture(k.fixture));
  }
}

// The opposite direction: the stored bytes are read first, and the records handed out are compared
// with the values the helpers use to build them.
TEST(Wrappings, StoredFormsReadBackToTheirRecords) {
  auto pwd = NewPassword();
  ASSERT_EQ(DecodeInto(pwd.p, Fixture("wrapping_password")), S_OK);
  WQPwdAccessRecord p;
  ASSERT_EQ(pwd->GetRecord(&p), S_OK);
  // Supplies the byte strings to compare with. The numbers are written out again below, so a slip
  // in the helper does not cancel itself out.
  WQPwdAccessRecord expected = PasswordRecord();
  EXPECT_EQ(std::wstring(p.label), L"Alice");
  EXPECT_EQ(Bytes(p.id, p.id + 16), kIdA);
  EXPECT_EQ(p.flags, 0x45u);
  EXPECT_EQ(BytesOf(p.wrappedKey), BytesOf(expected.wrappedKey));
  EXPECT_EQ(BytesOf(p.wrapSalt), BytesOf(expected.wrapSalt));
  EXPECT_EQ(BytesOf(p.verifier), BytesOf(expected.verifier));
  EXPECT_EQ(BytesOf(p.verifierSalt), BytesOf(expected.verifierSalt));
  EXPECT_EQ(p.wrapMechanism, 12u);
  EXPECT_EQ(p.wrapIterations, 100000u);
  EXPECT_EQ(p.verifierMechanism, 22u);
  EXPECT_EQ(p.verifierIterations, 200000u);
  EXPECT_EQ(p.keyType, 102u);
  EXPECT_EQ(p.creationTime, kCreated);
  EXPECT_EQ(p.modificationTime, kModified);
  EXPECT_EQ(p.hasLinkedId, 1u);
  EXPECT_EQ(Bytes(p.linkedId, p.linkedId + 16), kIdB);
  // The extension is not part of the record, so it has to be counted on the object itself.
  EXPECT_EQ(ExtensionCount(pwd.p), 1u);
  // GetRecord hands out strings the caller owns, so both records are freed the same way.
  WQACC_FreePwdAccessRecord(&p);
  WQACC_FreePwdAccessRecord(&expected);

  auto cert = NewCertificate();
  ASSERT_EQ(DecodeInto(cert.p, Fixture("wrapping_certificate")), S_OK);
  // The proof kind, challenge and value are read through their own getter here, not through a
  // whole record.
  uint32_t kind = 0;
  Bstr challenge, value, certificate;
  ASSERT_EQ(cert->GetKeyParams(&kind, challenge.put(), value.put()), S_OK);
  EXPECT_EQ(kind, 160u);
  EXPECT_EQ(challenge.bytes(), Fill(16, 0x88));
  EXPECT_EQ(value.bytes(), Fill(20, 0x77));
  ASSERT_EQ(cert->GetCertificate(certificate.put()), S_OK);
  EXPECT_EQ(certificate.bytes(), Cert());
  WQFileTime modified = 0;
  EXPECT_EQ(cert->GetModificationTime(&modified), S_OK);
  EXPECT_EQ(modified, kCreated);  // absent: the creation time

  // Every stored form written by the independent script reads and writes
  // back byte for byte.
  for (const char* name : {"wrapping_password", "wrapping_password_plain", "wrapping_certificate",
                           "wrapping_indirect"}) {
    SCOPED_TRACE(name);
    const std::string kind(name);
    // Takes over the single reference from the create function and gives it back with Release at
    // the end of the pass.
    IUnknown* object = nullptr;
    // The fixture's name picks the class to read it with: both password names contain "password",
    // one contains "certificate", and what remains is the indirect one.
    if (kind.find("password") != std::string::npos) {
      iCtlWrappingPwd* w = nullptr;
      ASSERT_EQ(WQACC_CreateWrappingPwd(&w), S_OK);
      object = w;
    } else if (kind.find("certificate") != std::string::npos) {
      iCtlWrappingRSA* w = nullptr;
      ASSERT_EQ(WQACC_CreateWrappingRSA(&w), S_OK);
      object = w;
    } else {
      iCtlWrappingInd* w = nullptr;
      ASSERT_EQ(WQACC_CreateWrappingInd(&w), S_OK);
      object = w;
    }
    ASSERT_EQ(DecodeInto(object, Fixture(name)), S_OK);
    Bytes again;
    EXPECT_EQ(EncodeOf(object, &again), S_OK);
    // Reading and writing again must lose nothing, including parts no getter above looks at.
    EXPECT_EQ(again, Fixture(name));
    object->Release();
  }
}

TEST(Wrappings, OlderRecordsReadAsTheirFlagsAndOldTagsAreDropped) {
  // Only bools: 0x01 counts, the SOS-only bool is not read without 131.
  auto pwd = NewPassword();
  ASSERT_EQ(DecodeInto(pwd.p, Fixture("wrapping_password_old_flags")), S_OK);
  EXPECT_EQ(pwd->GetFlags(), 0x01u);
  WQFileTime created = 0;
  EXPECT_EQ(pwd->GetCreationTime(&created), S_OK);
  EXPECT_EQ(created, WQACC_UNRECORDED_TIME);

  // The old verifier tags are admitted and not written again; proof strings
  // without a kind are ignored.
  auto cert = NewCertificate();
  ASSERT_EQ(DecodeInto(cert.p, Fixture("wrapping_certificate_old")), S_OK);
  // Starts at a value the getter must overwrite, so the 0 expected below proves that it was
  // written.
  uint32_t kind = 99;
  Bstr challenge, value;
  ASSERT_EQ(cert->GetKeyParams(&kind, challenge.put(), value.put()), S_OK);
  EXPECT_EQ(kind, 0u);
  EXPECT_EQ(challenge.get(), nullptr);
  EXPECT_EQ(value.get(), nullptr);
  Bytes again;
  ASSERT_EQ(EncodeOf(cert.p, &again), S_OK);
  const Bytes old = Fixture("wrapping_certificate_old");
  // The second writing is shorter because the old tags were left out, so this form, unlike those
  // above, does not come back byte for byte.
  EXPECT_LT(again.size(), old.size());
  for (uint16_t tag : {32888, 32889, 136, 137}) {
    // The tag as two bytes, high byte first: 32888 is 0x8078 and is searched for as 80 78, while
    // 136 is searched for as 00 88. The search covers the whole encoding, so the same pair inside
    // a value would fail the test too.
    const uint8_t pattern[] = {static_cast<uint8_t>(tag >> 8), static_cast<uint8_t>(tag)};
    EXPECT_EQ(std::search(again.begin(), again.end(), pattern, pattern + 2), again.end()) << tag;
  }
}

TEST(Wrappings, IndirectReadersKeepOnlyAFileName) {
  struct Case {
    const char* fixture;
    HRESULT result;
    const wchar_t* name;
  } cases[] = {
      {"indirect_folder_name", S_OK, L"mandatory.yaf"},
      {"indirect_backslash_name", S_OK, L"team.yaf"},
      {"indirect_folder_only", E_INVALIDARG, nullptr},
      {"indirect_folder_device", E_INVALID_DATA, nullptr},
      {"indirect_dot_dot", E_INVALID_DATA, nullptr},
      {"indirect_short_time", E_INVALID_DATA, nullptr},
  };
  // A folder in front of a usable name is cut off and the name kept. When nothing follows the
  // folder the result is E_INVALIDARG, the same code an empty name gets, while a device name or
  // dot-dot gives E_INVALID_DATA.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fixture);
    // A new object for each case, so no name from an earlier successful read can be mistaken for
    // this one's.
    auto ind = NewIndirect();
    EXPECT_EQ(DecodeInto(ind.p, Fixture(c.fixture)), c.result);
    Bstr name;
    if (c.name != nullptr) {
      ASSERT_EQ(ind->GetAccessFileName(name.put()), S_OK);
      EXPECT_EQ(name.text(), c.name);
    } else {
      // A failed read leaves an empty access.
      EXPECT_EQ(Common(ind.p)->GetLabelPtr(), nullptr);
      EXPECT_EQ(ind->GetAccessFileName(name.put()), S_OK);
      EXPECT_EQ(name.get(), nullptr);
    }
  }
  // One object is read into twice: its flags go from 0 to 0x83, so the second read replaces the
  // state of the first.
  auto ind = NewIndirect();
  ASSERT_EQ(DecodeInto(ind.p, Fixture("indirect_flag80_cleared")), S_OK);
  EXPECT_EQ(ind->GetFlags(), 0u);

  // 0x83: the whole flags keep recovery and administrator, the access
  // never answers as one.
  ASSERT_EQ(DecodeInto(ind.p, Fixture("wrapping_indirect")), S_OK);
  EXPECT_EQ(ind->GetFlags(), 0x83u);
  // 0x83 is 0x80 + 0x02 + 0x01, so the 0x80 bit is set and this answers 1. The two checks below
  // answer 0 although the whole flags are kept.
  EXPECT_EQ(ind->IsFlag80(), 1);
  EXPECT_EQ(Common(ind.p)->IsRecovery(), 0);
  EXPECT_EQ(Common(ind.p)->IsAdmin(), 0);
  uint8_t linked[16];
  // The record of this fixture sets no linked id, and the getter reports that as not found.
  EXPECT_EQ(Common(ind.p)->GetLinkedId(linked), E_NOTFOUND);
}

// The setters accept incomplete records, and the check comes when the object is encoded. Each case
// therefore expects S_OK from SetFromRecord and E_INVALID_DATA from EncodeOf.
TEST(Wrappings, WritersRefuseWhatTheirReadersReject) {
  auto pwd = NewPassword();
  auto cert = NewCertificate();
  auto ind = NewIndirect();
  Bytes out;
  // Empty objects.
  EXPECT_EQ(EncodeOf(pwd.p, &out), E_INVALID_DATA);
  EXPECT_EQ(EncodeOf(cert.p, &out), E_INVALID_DATA);
  EXPECT_EQ(EncodeOf(ind.p, &out), E_INVALID_DATA);

  // Each spoil function changes one string of an otherwise complete record, so the refusal can
  // only come from that string. It frees the old string before replacing it, and the loop frees
  // whatever is left.
  struct PwdCase {
    const char* what;
    void (*spoil)(WQPwdAccessRecord*);
  } pwdCases[] = {
      {"empty label", [](WQPwdAccessRecord* r) { WQBSTR_Free(r->label), r->label = WQBSTR_Alloc(L""); }},
      {"empty salt", [](WQPwdAccessRecord* r) { WQBSTR_Free(r->wrapSalt), r->wrapSalt = NewBytes({}); }},
      {"no verifier", [](WQPwdAccessRecord* r) { WQBSTR_Free(r->verifier), r->verifier = nullptr; }},
      {"no wrapped key", [](WQPwdAccessRecord* r) { WQBSTR_Free(r->wrappedKey), r->wrappedKey = nullptr; }},
  };
  for (const PwdCase& c : pwdCases) {
    SCOPED_TRACE(c.what);
    // Built anew for each case, because the spoiled record is freed at the end of the pass.
    WQPwdAccessRecord r = PasswordRecord();
    c.spoil(&r);
    // The same object is used again; each call replaces the state the previous case left in it.
    ASSERT_EQ(pwd->SetFromRecord(&r), S_OK);
    EXPECT_EQ(EncodeOf(pwd.p, &out), E_INVALID_DATA);
    WQACC_FreePwdAccessRecord(&r);
  }
  WQRsaAccessRecord c = CertificateRecord();
  WQBSTR_Free(c.proofValue);
  c.proofValue = nullptr;  // a proof kind without its value
  ASSERT_EQ(cert->SetFromRecord(&c), S_OK);
  EXPECT_EQ(EncodeOf(cert.p, &out), E_INVALID_DATA);
  WQBSTR_Free(c.certificate);
  c.certificate = nullptr;
  // With kind 0 no proof is expected, so the missing proof value from the step before is no longer
  // a reason to refuse. What remains is the missing certificate.
  c.proofKind = 0;
  ASSERT_EQ(cert->SetFromRecord(&c), S_OK);
  EXPECT_EQ(EncodeOf(cert.p, &out), E_INVALID_DATA);
  WQACC_FreeRsaAccessRecord(&c);
}

// Label, flags, an extension and a source are all set first, so that the checks after the failed
// read show each of them being cleared and not merely never set.
TEST(Wrappings, AFailedReadLeavesAnEmptyAccess) {
  auto pwd = NewPassword();
  WQPwdAccessRecord r = PasswordRecord();
  ASSERT_EQ(pwd->SetFromRecord(&r), S_OK);
  WQACC_FreePwdAccessRecord(&r);
  AddExtension(pwd.p);
  // The source is set on the object and is not part of the record, yet a failed read must clear it
  // as well.
  ASSERT_EQ(Common(pwd.p)->SetSource(L"/some/file.yaf", 6), S_OK);
  // The certificate's record is not a password record: it holds a tag the
  // password reader must know and does not.
  EXPECT_EQ(DecodeInto(pwd.p, Fixture("wrapping_certificate")), E_WQTLV_UNKNOWN_CRITICAL);
  EXPECT_EQ(Common(pwd.p)->GetLabelPtr(), nullptr);
  EXPECT_EQ(pwd->GetFlags(), 0u);
  EXPECT_EQ(ExtensionCount(pwd.p), 0u);
  Bstr path;
  // Not 0 at the start, so the 0 expected below has to come from GetSource.
  uint32_t kind = 9;
  EXPECT_EQ(Common(pwd.p)->GetSource(path.put(), &kind), S_OK);
  EXPECT_EQ(path.get(), nullptr);
  EXPECT_EQ(kind, 0u);
  // Zero bytes: the reader refuses an empty buffer.
  EXPECT_EQ(DecodeInto(pwd.p, Bytes{}), E_INVALIDARG);
}

// --- records, descriptions and clones ------------------------------------------------------

TEST(Wrappings, DescriptionsCarryWhatEachKindChecksWith) {
  auto pwd = NewPassword();
  ASSERT_EQ(DecodeInto(pwd.p, Fixture("wrapping_password")), S_OK);
  auto cert = NewCertificate();
  ASSERT_EQ(DecodeInto(cert.p, Fixture("wrapping_certificate")), S_OK);
  auto ind = NewIndirect();
  ASSERT_EQ(DecodeInto(ind.p, Fixture("wrapping_indirect")), S_OK);
  // Only the certificate gets a source, so the password's description can show the case without
  // one.
  ASSERT_EQ(Common(cert.p)->SetSource(L"/a/b.yaf", 4), S_OK);

  // Left uninitialised: the null and zero checks below rely on GetDescription writing those fields
  // itself.
  WQAccessDescription d[3];
  ASSERT_EQ(Common(pwd.p)->GetDescription(&d[0]), S_OK);
  ASSERT_EQ(Common(cert.p)->GetDescription(&d[1]), S_OK);
  ASSERT_EQ(Common(ind.p)->GetDescription(&d[2]), S_OK);

  EXPECT_EQ(d[0].kind, 1u);
  // For a password the check fields carry the verifier: its mechanism, value, salt and iteration
  // count, and not the values used for wrapping the key.
  EXPECT_EQ(d[0].checkKind, 22u);
  EXPECT_EQ(BytesOf(d[0].checkValue), Fill(4, 0x33));
  EXPECT_EQ(BytesOf(d[0].checkSalt), Fill(8, 0x44));
  EXPECT_EQ(d[0].checkIterations, 200000u);
  EXPECT_EQ(d[0].certificate, nullptr);
  EXPECT_EQ(d[0].sourcePath, nullptr);

  EXPECT_EQ(d[1].kind, 2u);
  // For a certificate the same fields carry the proof: kind, value, and the challenge in the place
  // of the salt. There is no iteration count, so it reads 0.
  EXPECT_EQ(d[1].checkKind, 160u);
  EXPECT_EQ(BytesOf(d[1].checkValue), Fill(20, 0x77));
  EXPECT_EQ(BytesOf(d[1].checkSalt), Fill(16, 0x88));
  EXPECT_EQ(d[1].checkIterations, 0u);
  EXPECT_EQ(BytesOf(d[1].certificate), Cert());
  EXPECT_EQ(std::wstring(d[1].sourcePath), L"/a/b.yaf");
  EXPECT_EQ(d[1].sourceKind, 4u);

  // The kinds are 1, 2 and 4, so they cannot be used as a running index.
  EXPECT_EQ(d[2].kind, 4u);
  EXPECT_EQ(std::wstring(d[2].accessFileName), L"team.yaf");
  EXPECT_EQ(WQBSTR_ByteLen(d[2].accessFileKey), 12u);
  EXPECT_EQ(std::wstring(d[2].label), L"Team file");
  EXPECT_EQ(d[2].modificationTime, kModified);

  // A copy owns its strings.
  WQAccessDescription copy;
  ASSERT_EQ(WQACC_CopyAccessRecord(&copy, &d[1]), S_OK);
  // Different pointers alone do not prove ownership. The originals are cleared next, and the
  // copy's certificate must still read the same afterwards.
  EXPECT_NE(copy.certificate, d[1].certificate);
  for (WQAccessDescription& one : d) {
    WQACC_ClearAccessRecord(&one);
  }
  EXPECT_EQ(BytesOf(copy.certificate), Cert());
  WQACC_ClearAccessRecord(&copy);
  // Clearing also nulls the pointers, so a cleared record holds no dangling strings.
  EXPECT_EQ(copy.label, nullptr);
  EXPECT_EQ(WQACC_CopyAccessRecord(nullptr, &copy), E_POINTER);
}

// A clone must encode to the same bytes and carry the source kind, which is not in those bytes,
// while a later change to it must not reach the original.
TEST(Wrappings, ClonesEncodeAlikeAndLiveApart) {
  auto pwd = NewPassword();
  ASSERT_EQ(DecodeInto(pwd.p, Fixture("wrapping_password")), S_OK);
  auto ind = NewIndirect();
  ASSERT_EQ(DecodeInto(ind.p, Fixture("wrapping_indirect")), S_OK);
  // Set after the read, since a read starts from an empty access and would drop it.
  ASSERT_EQ(Common(pwd.p)->SetSource(L"/x.yaf", 3), S_OK);

  for (IUnknown* original : {static_cast<IUnknown*>(pwd.p), static_cast<IUnknown*>(ind.p)}) {
    iCtlObject* object = nullptr;
    ASSERT_EQ(original->QueryInterface(IID_iCtlObject, reinterpret_cast<void**>(&object)), S_OK);
    iCtlObject* clone = nullptr;
    ASSERT_EQ(object->Clone(&clone), S_OK);
    // Releasing this extra reference leaves the original alive through its holder, and the clone
    // has its own reference.
    object->Release();
    Bytes a, b;
    ASSERT_EQ(EncodeOf(original, &a), S_OK);
    ASSERT_EQ(EncodeOf(clone, &b), S_OK);
    EXPECT_EQ(a, b);
    uint32_t kindA = 0, kindB = 0;
    // The path may be null when only the kind is wanted.
    EXPECT_EQ(Common(original)->GetSource(nullptr, &kindA), S_OK);
    EXPECT_EQ(Common(clone)->GetSource(nullptr, &kindB), S_OK);
    EXPECT_EQ(kindA, kindB);
    // 0x100 is in neither original's flags (0x45 and 0x83), so finding it there would mean that
    // the two share their state.
    Common(clone)->SetFlags(0x100);
    EXPECT_NE(Common(original)->GetFlags(), 0x100u);
    clone->Release();
  }
}

// Follows the reference count of an attached object to show that a read lets go of it exactly
// once.
TEST(Wrappings, IndirectAttachedObjectsGoWithTheState) {
  auto ind = NewIndirect();
  auto other = NewPassword();  // any object
  iCtlObject* object = nullptr;
  ASSERT_EQ(ind->QueryInterface(IID_iCtlObject, reinterpret_cast<void**>(&object)), S_OK);
  object->SetAttached(1, other.p);
  IUnknown* back = object->GetAttached(1);
  EXPECT_EQ(back, static_cast<IUnknown*>(other.p));
  // GetAttached hands out a reference of its own, which has to be released or the counts below
  // would be one too high.
  back->Release();
  EXPECT_EQ(object->GetAttached(11), nullptr);
  // AddRef returns the raised count, so subtracting 1 gives the count before the call, and the
  // Release on the next line restores it. With the test's reference and the attached one this is
  // 2.
  const uint32_t before = other->AddRef() - 1;
  other->Release();
  // A read releases it first, whether or not it succeeds.
  EXPECT_EQ(DecodeInto(ind.p, Fixture("indirect_folder_device")), E_INVALID_DATA);
  EXPECT_EQ(object->GetAttached(1), nullptr);
  // After the read only the test's own reference is left: 2 has become 1. The Release below undoes
  // this AddRef.
  EXPECT_EQ(other->AddRef() - 1, before - 1);
  other->Release();
  object->Release();
}

// Unlike a failed read, which empties the access, a refused setter must leave the earlier name in
// place. It is read back after the refusals to show this.
TEST(Wrappings, RecordsRefusedByTheNameRulesLeaveTheAccessAsItWas) {
  auto ind = NewIndirect();
  ASSERT_EQ(DecodeInto(ind.p, Fixture("wrapping_indirect")), S_OK);
  WQIndAccessRecord r = IndirectRecord();
  WQBSTR_Free(r.accessFileName);
  r.accessFileName = WQBSTR_Alloc(L"../../etc/passwd");
  EXPECT_EQ(ind->SetFromRecord(&r), E_INVALID_NAME);
  WQACC_FreeIndAccessRecord(&r);
  Bstr name;
  ASSERT_EQ(ind->GetAccessFileName(name.put()), S_OK);
  EXPECT_EQ(name.text(), L"team.yaf");

  // An empty name and a forbidden one are refused with different codes, E_INVALIDARG and
  // E_INVALID_NAME, so callers can tell them apart.
  Bstr empty(L""), bad(L"a/b"), good(L"other.yaf");
  EXPECT_EQ(ind->SetAccessFileName(empty.get()), E_INVALIDARG);
  EXPECT_EQ(ind->SetAccessFileName(bad.get()), E_INVALID_NAME);
  ASSERT_EQ(ind->GetAccessFileName(name.put()), S_OK);
  EXPECT_EQ(name.text(), L"team.yaf");
  EXPECT_EQ(ind->SetAccessFileName(good.get()), S_OK);
  ASSERT_EQ(ind->GetAccessFileName(name.put()), S_OK);
  EXPECT_EQ(name.text(), L"other.yaf");
}

// Fixes what the common getters answer before anything was set. Some results are surprising, such
// as E_OUTOFMEMORY for a missing label, and a change to them would show here.
TEST(Wrappings, CommonOperationsOfAnEmptyAccess) {
  auto pwd = NewPassword();
  iCtlWrapping* w = Common(pwd.p);
  Bstr label;
  EXPECT_EQ(w->GetLabel(label.put()), E_OUTOFMEMORY);  // no label
  uint8_t id[16];
  EXPECT_EQ(w->GetLinkedId(id), E_NOTFOUND);
  // Setting the sixteen bytes is enough for the getter to succeed; no separate call marks the id
  // as present.
  w->SetLinkedId(kIdC.data());
  EXPECT_EQ(w->GetLinkedId(id), S_OK);
  EXPECT_EQ(Bytes(id, id + 16), kIdC);
  // Without a source the caller's variable stays as it was.
  WQBstr untouched = reinterpret_cast<WQBstr>(0x1);
  // The kind is written even without a source, unlike the path variable. The path is a plain
  // pointer and not a Bstr because a Bstr would try to free the made-up address.
  uint32_t kind = 7;
  EXPECT_EQ(w->GetSource(&untouched, &kind), S_OK);
  EXPECT_EQ(untouched, reinterpret_cast<WQBstr>(0x1));
  EXPECT_EQ(kind, 0u);
  EXPECT_EQ(w->GetType(), 1u);
  Bstr certificate;
  auto cert = NewCertificate();
  EXPECT_EQ(cert->GetCertificate(certificate.put()), S_OK);
  EXPECT_EQ(certificate.get(), nullptr);
  EXPECT_EQ(WQACC_CreateWrappingPwd(nullptr), E_INVALIDARG);
  void* none = nullptr;
  // Each kind answers only for its own interface, so a password access cannot be taken for an
  // indirect one.
  EXPECT_EQ(pwd->QueryInterface(IID_iCtlWrappingInd, &none), E_NOINTERFACE);
}

// --- names and iteration counts -------------------------------------------------------------

TEST(AccessFileNames, PortableNamesPassAndPathsNever) {
  // 255 characters is the longest name accepted and 256 the first one refused.
  const std::wstring longest(255, L'a');
  const std::wstring tooLong(256, L'a');
  struct Case {
    std::wstring name;
    HRESULT result;
  } cases[] = {
      {L"mandatory.yaf", S_OK},   {L"COM10", S_OK},          {L"CON.yaf", S_OK},
      {L"LPT", S_OK},             {L"LPTX", S_OK},           {L"a=b#c.yaf", S_OK},
      {longest, S_OK},            {L".hidden", S_OK},        {L"COM1", E_INVALID_NAME},
      {L"lpt3", E_INVALID_NAME},  {L"Con", E_INVALID_NAME},  {L"AUX", E_INVALID_NAME},
      {L"COM\u00b3", E_INVALID_NAME}, {L"lpt\u00b9", E_INVALID_NAME}, {L"name.", E_INVALID_NAME},
      {L"name ", E_INVALID_NAME}, {tooLong, E_INVALID_NAME}, {L"a$b", E_INVALID_NAME},
      {L"50%", E_INVALID_NAME},   {L"a/b", E_INVALID_NAME},  {L"a\\b", E_INVALID_NAME},
      {L"..", E_INVALID_NAME},    {L".", E_INVALID_NAME},    {L"tab\there", E_INVALID_NAME},
      {L"", E_INVALIDARG},
  };
  for (const Case& c : cases) {
    // Narrowing the name is only for the trace text; characters outside ASCII may print oddly
    // there, but the check below gets the full name.
    SCOPED_TRACE(testing::Message() << std::string(c.name.begin(), c.name.end()));
    EXPECT_EQ(WQACC_CheckAccessFileName(c.name.c_str(), static_cast<uint32_t>(c.name.size())), c.result);
  }
  // The length is passed separately, so the zero character lies inside the name. A check that
  // stopped at it would see just "a" and accept.
  const wchar_t withNul[] = {L'a', L'\0', L'b'};
  EXPECT_EQ(WQACC_CheckAccessFileName(withNul, 3), E_INVALID_NAME);
}

// A policy below 1000, including 0, falls back to 100000 rounds; from 1000 up to the maximum it is
// taken as it is. One above the maximum and negative numbers are refused.
TEST(PasswordIterations, BoundedAndDoubledWithoutOverflow) {
  struct Case {
    int32_t policy;
    HRESULT result;
    uint32_t wrap;
  } cases[] = {
      {999, S_OK, 100000},
      {0, S_OK, 100000},
      {1000, S_OK, 1000},
      {static_cast<int32_t>(WQACC_MAX_ITERATION_COUNT), S_OK, WQACC_MAX_ITERATION_COUNT},
      {static_cast<int32_t>(WQACC_MAX_ITERATION_COUNT) + 1, E_INVALIDARG, 0},
      {-1, E_INVALIDARG, 0},  // billions of rounds as an unsigned number
      {INT32_MAX, E_INVALIDARG, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.policy);
    // Both start at 0 and must still be 0 after a refusal, so no leftover count can be used by
    // mistake.
    uint32_t wrap = 0, verifier = 0;
    EXPECT_EQ(WQACC_PasswordIterationCounts(c.policy, &wrap, &verifier), c.result);
    EXPECT_EQ(wrap, c.wrap);
    // The verifier gets twice the rounds of the wrapping: 1000 gives 2000, and the default 100000
    // gives 200000, the pair PasswordRecord uses. For refused policies both sides are 0.
    EXPECT_EQ(verifier, 2 * c.wrap);
  }
}

}  // namespace

}  // namespace wrapping_test
