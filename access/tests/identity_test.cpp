// User identities, approvals and the identity lists of an extension map,
// against records written by an independent script.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "access/wqidentity.h"
#include "fixtures.h"
#include "foundation/wqresult.h"
#include "foundation/wqtlv.h"
#include "wrap_helpers.h"

namespace identity_test {

namespace {

using namespace accesstest;

// Owns one reference and releases it on leaving scope, also when an ASSERT returns early. The
// tests pass &ref.p to the create functions, which write the pointer without releasing an old one,
// so p must still be null then. It moves but does not copy, as two owners of a single reference
// would release it twice.
template <class I>
struct Ref {
  I* p = nullptr;
  Ref() = default;
  explicit Ref(I* adopted) : p(adopted) {}
  // Emptying the source keeps its destructor from releasing the reference that has just moved.
  Ref(Ref&& other) noexcept : p(other.p) { other.p = nullptr; }
  Ref(const Ref&) = delete;
  ~Ref() {
    if (p != nullptr) {
      p->Release();
    }
  }
  I* operator->() const { return p; }
};

// With no name given, Text2 stays absent, which is not the same as an empty string: tests pass L""
// where they need a name that is present but empty.
Ref<iWQUserIdentity> NewIdentity(const wchar_t* name = nullptr) {
  Ref<iWQUserIdentity> id;
  EXPECT_EQ(WQACC_CreateUserIdentity(&id.p), S_OK);
  if (name != nullptr) {
    EXPECT_EQ(id->SetText2(name), S_OK);
  }
  return id;
}

// The encoded string belongs to the caller, so its bytes are copied out before it is freed.
Bytes Encoded(iWQUserIdentity* identity) {
  WQBstr out = nullptr;
  EXPECT_EQ(identity->Encode(&out), S_OK);
  Bytes b = BytesOf(out);
  WQBSTR_Free(out);
  return b;
}

// GetValues hands over both the array and each string in it. The strings are copied and freed one
// by one, then the array itself goes back through free.
std::vector<std::wstring> Values(iWQUserIdentity* identity) {
  WQBstr* values = nullptr;
  uint32_t count = 0;
  EXPECT_EQ(identity->GetValues(&values, &count), S_OK);
  std::vector<std::wstring> out;
  for (uint32_t i = 0; i < count; ++i) {
    out.emplace_back(values[i]);
    WQBSTR_Free(values[i]);
  }
  free(values);
  return out;
}

// Builds a record on the heap, zeroed so that whatever is not set here reads as null or 0. With
// neither name nor value the record gets no pair at all, while with just one of them the pair
// exists and holds a null for the other. The tests need both shapes.
WQIdentityRecord* Record(uint32_t kind, const wchar_t* name, const wchar_t* value) {
  auto* r = static_cast<WQIdentityRecord*>(calloc(1, sizeof(WQIdentityRecord)));
  r->kind = kind;
  if (name != nullptr || value != nullptr) {
    r->pair = static_cast<WQIdentityPair*>(calloc(1, sizeof(WQIdentityPair)));
    r->pair->name = name != nullptr ? WQBSTR_Alloc(name) : nullptr;
    r->pair->value = value != nullptr ? WQBSTR_Alloc(value) : nullptr;
  }
  return r;
}

// Frees records the test made.
void Free(WQIdentityRecord* const* records, uint32_t count) {
  // WQACC_FreeIdentityRecords frees the array along with the records, but the tests keep their
  // arrays on the stack. The pointers are therefore copied into a malloc block that can be given
  // away.
  auto* array = static_cast<WQIdentityRecord**>(malloc(count * sizeof(WQIdentityRecord*)));
  memcpy(array, records, count * sizeof(WQIdentityRecord*));
  WQACC_FreeIdentityRecords(array, count);
}

// --- user identity -----------------------------------------------------------------------

TEST(UserIdentity, EncodesAsTheIndependentWriterAndReadsBack) {
  auto id = NewIdentity(L"Alice Example");
  // Text1 is set so that the comparison with the fixture proves it is left out of the encoding.
  ASSERT_EQ(id->SetText1(L"never stored"), S_OK);
  ASSERT_EQ(id->SetText3(L"alice"), S_OK);
  ASSERT_EQ(id->SetText4(L"ACME"), S_OK);
  ASSERT_EQ(id->SetText5(L"alice@example.org"), S_OK);
  ASSERT_EQ(id->SetText6(L"Ms"), S_OK);
  ASSERT_EQ(id->SetText7(L"Engineering"), S_OK);
  ASSERT_EQ(id->SetText8(L"t8"), S_OK);
  ASSERT_EQ(id->SetText9(L"t9"), S_OK);
  const wchar_t* values[] = {L"alice2", L"Bob"};
  ASSERT_EQ(id->SetValues(values, 2), S_OK);
  WQIdentityRecord* records[] = {Record(2, nullptr, nullptr), Record(1, L"n", L"v")};
  ASSERT_EQ(id->SetRecords(records, 2), S_OK);
  // The records are freed before Encode runs, so this also relies on SetRecords having made its
  // own copies.
  Free(records, 2);
  EXPECT_EQ(Encoded(id.p), Fixture("identity_full"));

  auto back = NewIdentity();
  const Bytes stored = Fixture("identity_full");
  ASSERT_EQ(back->Decode(stored.data(), static_cast<uint32_t>(stored.size())), S_OK);
  EXPECT_EQ(back->GetText1(), nullptr);
  EXPECT_EQ(std::wstring(back->GetText5()), L"alice@example.org");
  EXPECT_EQ(std::wstring(back->GetText9()), L"t9");
  // "Bob" comes before "alice2" because B (0x42) is below a (0x61). The third value was never
  // passed to SetValues: it is the value of the kind-1 record.
  EXPECT_EQ(Values(back.p), (std::vector<std::wstring>{L"Bob", L"alice2", L"v"}));
  WQIdentityRecord** got = nullptr;
  uint32_t count = 0;
  ASSERT_EQ(back->GetRecords(&got, &count), S_OK);
  ASSERT_EQ(count, 1u);  // kind 2 is not read back
  EXPECT_EQ(std::wstring(got[0]->pair->value), L"v");
  WQACC_FreeIdentityRecords(got, count);
  // The two still compare equal although the decoded one lacks Text1 and the kind-2 record.
  EXPECT_EQ(back->Compare(id.p), 1);
  // Less the kind-2 item: its element header and its kind element.
  EXPECT_EQ(Encoded(back.p).size(), Fixture("identity_full").size() - 8 - 12);

  auto empty = NewIdentity();
  EXPECT_EQ(Encoded(empty.p), Fixture("identity_empty"));
  EXPECT_EQ(empty->Decode(nullptr, 0), E_INVALIDARG);

  // Stored values keep their order; records of unknown kinds are dropped.
  auto unsorted = NewIdentity();
  const Bytes u = Fixture("identity_unsorted");
  ASSERT_EQ(unsorted->Decode(u.data(), static_cast<uint32_t>(u.size())), S_OK);
  EXPECT_EQ(Values(unsorted.p), (std::vector<std::wstring>{L"zz", L"AA"}));
  // A null array asks for the count alone, so there is nothing to free afterwards.
  ASSERT_EQ(unsorted->GetRecords(nullptr, &count), S_OK);
  EXPECT_EQ(count, 1u);
}

TEST(UserIdentity, CompareIgnoresCaseButNotAbsence) {
  auto a = NewIdentity(L"Alice");
  auto b = NewIdentity(L"ALICE");
  const wchar_t* va[] = {L"one", L"Two"};
  // The same two values in other case and order. Sorted by code point, a holds {"Two", "one"} and
  // b holds {"ONE", "TWO"}, so Compare cannot simply match the stored lists position by position.
  const wchar_t* vb[] = {L"TWO", L"ONE"};
  ASSERT_EQ(a->SetValues(va, 2), S_OK);
  ASSERT_EQ(b->SetValues(vb, 2), S_OK);
  ASSERT_EQ(a->SetText1(L"x"), S_OK);  // Text1 and the integer take no part
  b->SetInt(7);
  EXPECT_EQ(a->Compare(b.p), 1);
  ASSERT_EQ(a->SetText3(L""), S_OK);  // empty differs from absent
  EXPECT_EQ(a->Compare(b.p), 0);
  ASSERT_EQ(b->SetText3(L""), S_OK);
  EXPECT_EQ(a->Compare(b.p), 1);
  // One value fewer is enough to differ, even though the one that remains has a match.
  const wchar_t* fewer[] = {L"one"};
  ASSERT_EQ(b->SetValues(fewer, 1), S_OK);
  EXPECT_EQ(a->Compare(b.p), 0);
  // SetValues sorts by code point: upper case first.
  EXPECT_EQ(Values(a.p), (std::vector<std::wstring>{L"Two", L"one"}));
}

TEST(UserIdentity, RecordsFeedTheValuesAndAMissingName) {
  auto id = NewIdentity();
  const wchar_t* values[] = {L"Existing"};
  ASSERT_EQ(id->SetValues(values, 1), S_OK);
  // The first value matches "Existing" when case is ignored, and "NEW" repeats "new", so just one
  // of the three kind-1 records adds a value. The kind-2 record adds none.
  WQIdentityRecord* records[] = {Record(1, nullptr, L"existing"), Record(1, L"First Name", L"new"),
                                 Record(1, L"Second", L"NEW"), Record(2, L"ignored", L"kind2")};
  ASSERT_EQ(id->SetRecords(records, 4), S_OK);
  EXPECT_EQ(Values(id.p), (std::vector<std::wstring>{L"Existing", L"new"}));
  // The missing name is filled from the first kind-1 record that has one, in the order given. In
  // the sorted order read back below, "Second" would have come first.
  EXPECT_EQ(std::wstring(id->GetText2()), L"First Name");
  WQIdentityRecord** got = nullptr;
  uint32_t count = 0;
  ASSERT_EQ(id->GetRecords(&got, &count), S_OK);
  ASSERT_EQ(count, 4u);
  EXPECT_EQ(got[3]->kind, 2u);  // lower kinds first
  // Greater values first, ignoring case; equal values by the greater name.
  EXPECT_EQ(std::wstring(got[0]->pair->name), L"Second");
  // "new" and "NEW" count as equal, so the names decide between them: "Second" is greater than
  // "First Name". "existing" is the smaller value and comes last of its kind.
  EXPECT_EQ(std::wstring(got[1]->pair->name), L"First Name");
  EXPECT_EQ(std::wstring(got[2]->pair->value), L"existing");
  WQACC_FreeIdentityRecords(got, count);
  EXPECT_EQ(id->GetRecords(&got, nullptr), E_INVALIDARG);

  // A name already present stays.
  auto named = NewIdentity(L"Kept");
  // The same array is used again here, so the earlier SetRecords must have left the caller's
  // records untouched. They are freed once, at the end of the test.
  ASSERT_EQ(named->SetRecords(records, 4), S_OK);
  EXPECT_EQ(std::wstring(named->GetText2()), L"Kept");

  // Clones drop Text1, the integer and records of other kinds.
  ASSERT_EQ(named->SetText1(L"thumb"), S_OK);
  named->SetInt(5);
  iWQUserIdentity* clone = nullptr;
  ASSERT_EQ(named->Clone(&clone), S_OK);
  EXPECT_EQ(clone->GetText1(), nullptr);
  // The source holds 5, so a 1 here shows that the integer was not carried over.
  EXPECT_EQ(clone->GetInt(), 1);
  ASSERT_EQ(clone->GetRecords(nullptr, &count), S_OK);
  // The four records less the one of kind 2.
  EXPECT_EQ(count, 3u);
  // What a clone drops plays no part in Compare, so the clone still equals its source.
  EXPECT_EQ(clone->Compare(named.p), 1);
  clone->Release();
  Free(records, 4);
}

TEST(UserIdentity, WritersRefuseWhatReadersWouldLose) {
  auto id = NewIdentity(L"");
  WQBstr out = nullptr;
  EXPECT_EQ(id->Encode(&out), E_INVALID_DATA);  // an empty name reads back as none
  EXPECT_EQ(out, nullptr);
  auto pairless = NewIdentity(L"x");
  WQIdentityRecord* records[] = {Record(1, nullptr, nullptr)};
  // SetRecords accepts a kind-1 record without a pair, and the refusal comes only from Encode. A
  // kind-2 record without a pair does encode, as the first test shows.
  ASSERT_EQ(pairless->SetRecords(records, 1), S_OK);
  EXPECT_EQ(pairless->Encode(&out), E_INVALID_DATA);
  Free(records, 1);
  // This identity would fail with E_INVALID_DATA for its empty name, so E_INVALIDARG shows that
  // the output pointer is checked before the content.
  EXPECT_EQ(id->Encode(nullptr), E_INVALIDARG);
}

// --- approvals ------------------------------------------------------------------------------

Bytes ApprovalCert() {
  // 42 bytes in all. They have to equal the certificate inside the approval fixture, which is
  // compared both as written and as read back.
  Bytes b = {0x30, 0x82};
  b.insert(b.end(), 40, 0x0C);
  return b;
}

TEST(ApprovedIdentity, EncodesAsTheIndependentWriterAndReadsBack) {
  Ref<iWQApprovedUserIdentity> a;
  ASSERT_EQ(WQACC_CreateApprovedUserIdentity(&a.p), S_OK);
  // InitNew supplies the identity that GetIdentity returns on the next line. An approval without
  // it has none, and Encode then gives E_INVALIDARG.
  ASSERT_EQ(a->InitNew(), S_OK);
  ASSERT_EQ(a->GetIdentity()->SetText2(L"Alice"), S_OK);
  Bstr cert(ApprovalCert());
  ASSERT_EQ(a->SetCertificate(cert.get()), S_OK);
  const WQFileTime time = kCreated;
  a->SetTime(&time);
  a->SetVersion(2);  // still written as 1
  ASSERT_EQ(a->AddSigner(reinterpret_cast<const uint8_t*>("sig1"), 4, 1, 2), S_OK);
  ASSERT_EQ(a->AddSigner(reinterpret_cast<const uint8_t*>("sig2"), 4, 3, 4), S_OK);
  WQBstr out = nullptr;
  ASSERT_EQ(a->Encode(&out), S_OK);
  EXPECT_EQ(BytesOf(out), Fixture("approval"));
  WQBSTR_Free(out);

  Ref<iWQApprovedUserIdentity> back;
  ASSERT_EQ(WQACC_CreateApprovedUserIdentity(&back.p), S_OK);
  const Bytes stored = Fixture("approval");
  ASSERT_EQ(back->Decode(stored.data(), static_cast<uint32_t>(stored.size())), S_OK);
  EXPECT_EQ(*back->GetTime(), kCreated);
  EXPECT_EQ(BytesOf(back->GetCertificate()), ApprovalCert());
  EXPECT_EQ(std::wstring(back->GetIdentity()->GetText2()), L"Alice");
  ASSERT_EQ(back->GetSignerCount(), 2u);
  uint32_t first = 0, second = 0;
  // The outputs come in the reverse order of AddSigner's last two arguments. Signer 1 was added
  // with 3 and 4, so first receives 3 and second receives 4.
  back->GetSignerValues(1, &second, &first);
  EXPECT_EQ(first, 3u);
  EXPECT_EQ(second, 4u);
  // Index 2 is one past the last signer. Both variables still hold 3 and 4 from the call before,
  // so a sum of 0 means the call cleared them.
  back->GetSignerValues(2, &second, &first);
  EXPECT_EQ(first + second, 0u);
  EXPECT_EQ(BytesOf(back->GetSignerData(0)), (Bytes{'s', 'i', 'g', '1'}));
  EXPECT_EQ(back->GetSignerData(2), nullptr);

  // Without a time element the time held stays.
  const WQFileTime other = 12345;
  // A value unlike the one in the approval fixture, so that a time kept can be told from a time
  // read.
  back->SetTime(&other);
  const Bytes noTime = Fixture("approval_no_time");
  ASSERT_EQ(back->Decode(noTime.data(), static_cast<uint32_t>(noTime.size())), S_OK);
  EXPECT_EQ(*back->GetTime(), other);

  EXPECT_EQ(back->RemoveSigner(2), E_NOTFOUND);
  EXPECT_EQ(back->RemoveSigner(0), S_OK);
  ASSERT_EQ(back->GetSignerCount(), 1u);
  // The later signer moves down: "sig2" was at index 1 and is now at index 0, so indexes taken
  // before a removal no longer hold.
  EXPECT_EQ(BytesOf(back->GetSignerData(0)), (Bytes{'s', 'i', 'g', '2'}));
}

TEST(ApprovedIdentity, RefusedRecordsAndRefusedWrites) {
  // The last row is a valid record of another type, a user identity, and is refused for an element
  // the approval reader does not know.
  struct Case {
    const char* fixture;
    HRESULT result;
  } cases[] = {
      {"approval_version_2", E_WQACC_APPROVAL_VERSION},
      {"approval_empty_certificate", E_INVALID_DATA},
      {"approval_empty_signer_data", E_INVALID_DATA},
      {"identity_full", E_WQTLV_UNKNOWN_CRITICAL},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fixture);
    // Each row gets a new object, so a refused record cannot influence the next one.
    Ref<iWQApprovedUserIdentity> a;
    ASSERT_EQ(WQACC_CreateApprovedUserIdentity(&a.p), S_OK);
    const Bytes b = Fixture(c.fixture);
    EXPECT_EQ(a->Decode(b.data(), static_cast<uint32_t>(b.size())), c.result);
  }
  Ref<iWQApprovedUserIdentity> a;
  ASSERT_EQ(WQACC_CreateApprovedUserIdentity(&a.p), S_OK);
  WQBstr out = nullptr;
  // From here each step supplies or removes a single part, and the result code tells which part
  // Encode misses. The order of the steps matters, since each one builds on the state left by the
  // last.
  EXPECT_EQ(a->Encode(&out), E_INVALIDARG);  // no identity
  ASSERT_EQ(a->InitNew(), S_OK);
  ASSERT_EQ(a->AddSigner(reinterpret_cast<const uint8_t*>("s"), 1, 1, 1), S_OK);
  EXPECT_EQ(a->Encode(&out), E_INVALID_DATA);  // no certificate
  Bstr cert(ApprovalCert());
  ASSERT_EQ(a->SetCertificate(cert.get()), S_OK);
  // The one complete state: identity, certificate and a signer with data. It shows that the
  // refusals around it come from the part missing there.
  ASSERT_EQ(a->Encode(&out), S_OK);
  WQBSTR_Free(out);
  ASSERT_EQ(a->RemoveSigner(0), S_OK);
  EXPECT_EQ(a->Encode(&out), E_WQTLV_TOO_FEW);  // no signer
  // AddSigner takes a signer without data, and only Encode turns it down.
  ASSERT_EQ(a->AddSigner(nullptr, 0, 1, 1), S_OK);
  EXPECT_EQ(a->Encode(&out), E_INVALID_DATA);  // a signer without data
}

// --- lists -----------------------------------------------------------------------------------

class Owner : public CWQInternalComRootTpl<Owner>, public CWQCtlExtensionsBase {
 public:
  using Interfaces = WQInterfaces<Owner, iCtlExtensions>;
};

// An object with nothing but an extension map, which is all the list functions get to see. It
// holds one reference for as long as it lives, and the functions reach it through unknown().
struct Object {
  Owner* p = new Owner;
  Object() { p->AddRef(); }
  ~Object() { p->Release(); }
  IUnknown* unknown() const { return static_cast<iCtlExtensions*>(p); }
  // Puts raw bytes under an id, going round the list writers, so that a test can present forms
  // those writers would refuse. An old value is removed first, and the result is ignored because
  // there may be none.
  void Store(const GUID& id, const Bytes& value) {
    Bstr v(value);
    (void)p->Remove(reinterpret_cast<const uint8_t*>(&id));
    ASSERT_EQ(p->SetValue(reinterpret_cast<const uint8_t*>(&id), v.get()), S_OK);
  }
  Bytes Stored(const GUID& id) {
    WQBstr v = nullptr;
    EXPECT_EQ(p->GetValue(reinterpret_cast<const uint8_t*>(&id), &v), S_OK);
    Bytes b = BytesOf(v);
    WQBSTR_Free(v);
    return b;
  }
};

// Reads the whole list and returns the names in the order delivered. Each identity comes with a
// reference to release and the array with memory to free. Every entry must have a name, since a
// null Text2 cannot become a string.
std::vector<std::wstring> Names(IUnknown* obj) {
  iWQUserIdentity** all = nullptr;
  uint32_t count = 0;
  EXPECT_EQ(WQACC_GetAccessUserIdentities(obj, &all, &count), S_OK);
  std::vector<std::wstring> names;
  for (uint32_t i = 0; i < count; ++i) {
    names.emplace_back(all[i]->GetText2());
    all[i]->Release();
  }
  free(all);
  return names;
}

TEST(IdentityLists, UserListsKeyByNameIgnoringCase) {
  Object o;
  iWQUserIdentity* one = nullptr;
  EXPECT_EQ(WQACC_GetAccessUserIdentity(o.unknown(), &one), E_NOTFOUND);  // no list
  auto bob = NewIdentity(L"bob");
  auto alice = NewIdentity(L"Alice");
  auto bobUpper = NewIdentity(L"BOB");
  ASSERT_EQ(WQACC_AddAccessUserIdentity(bob.p, o.unknown()), S_OK);
  ASSERT_EQ(WQACC_GetAccessUserIdentity(o.unknown(), &one), S_OK);
  EXPECT_EQ(std::wstring(one->GetText2()), L"bob");
  one->Release();
  ASSERT_EQ(WQACC_AddAccessUserIdentity(alice.p, o.unknown()), S_OK);
  // Adding a name already in the list succeeds without changing the entry: "BOB" meets "bob", and
  // the stored form compared next holds two identities, not three.
  ASSERT_EQ(WQACC_AddAccessUserIdentity(bobUpper.p, o.unknown()), S_OK);  // the first one stays
  EXPECT_EQ(o.Stored(EXTID_UserIdentityList), Fixture("user_list"));
  // The single getter answers only for a list of exactly one. Two entries give E_UNEXPECTED, and
  // none give E_NOTFOUND.
  EXPECT_EQ(WQACC_GetAccessUserIdentity(o.unknown(), &one), E_UNEXPECTED);
  EXPECT_EQ(Names(o.unknown()), (std::vector<std::wstring>{L"Alice", L"bob"}));

  // Removal compares exactly; the list is stored again either way.
  EXPECT_EQ(WQACC_RemoveAccessUserIdentity(bobUpper.p, o.unknown()), E_NOTFOUND);
  EXPECT_EQ(WQACC_RemoveAccessUserIdentity(bob.p, o.unknown()), S_OK);
  EXPECT_EQ(WQACC_RemoveAccessUserIdentity(alice.p, o.unknown()), S_OK);
  EXPECT_EQ(WQACC_GetAccessUserIdentity(o.unknown(), &one), E_NOTFOUND);  // a list of none
  EXPECT_TRUE(Names(o.unknown()).empty());

  auto nameless = NewIdentity();
  auto empty = NewIdentity(L"");
  // The name is the key of the list, so an identity whose name is absent or empty cannot be added.
  EXPECT_EQ(WQACC_AddAccessUserIdentity(nameless.p, o.unknown()), E_INVALIDARG);
  EXPECT_EQ(WQACC_AddAccessUserIdentity(empty.p, o.unknown()), E_INVALIDARG);
  EXPECT_EQ(WQACC_AddAccessUserIdentity(nullptr, o.unknown()), E_INVALIDARG);
}

TEST(IdentityLists, StoredListsAreReadByTheirCount) {
  struct Case {
    const char* fixture;
    HRESULT result;
    size_t names;
  } cases[] = {
      {"user_list", S_OK, 2},
      {"user_list_short", E_NOTFOUND, 0},
      {"user_list_long", S_OK, 1},
      {"user_list_version_2", E_VERSION, 0},
      {"user_list_nameless", E_INVALIDARG, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fixture);
    Object o;
    // The bytes are stored directly because the add function would not produce all of these forms:
    // it refuses a nameless identity, for one.
    o.Store(EXTID_UserIdentityList, Fixture(c.fixture));
    iWQUserIdentity** all = nullptr;
    uint32_t count = 0;
    EXPECT_EQ(WQACC_GetAccessUserIdentities(o.unknown(), &all, &count), c.result);
    // Only a successful call leaves identities and an array to give back.
    if (SUCCEEDED(c.result)) {
      EXPECT_EQ(count, c.names);
      for (uint32_t i = 0; i < count; ++i) {
        all[i]->Release();
      }
      free(all);
    }
  }
}

TEST(IdentityLists, ApprovalsAreKeyedByTheirThumbprint) {
  Object o;
  // Junk values that the call has to overwrite. An object without approvals is a success with a
  // null array and a count of 0, where the getter of a single user identity reports E_NOTFOUND.
  iWQApprovedUserIdentity** approvals = reinterpret_cast<iWQApprovedUserIdentity**>(1);
  uint32_t count = 9;
  ASSERT_EQ(WQACC_GetApprovedIdentities(o.unknown(), &approvals, &count), S_OK);
  EXPECT_EQ(approvals, nullptr);
  EXPECT_EQ(count, 0u);

  const Bytes stored = Fixture("approval");
  Ref<iWQApprovedUserIdentity> a, twin;
  // The loop goes over pointers because a Ref cannot be copied.
  for (auto* r : {&a, &twin}) {
    ASSERT_EQ(WQACC_CreateApprovedUserIdentity(&r->p), S_OK);
    ASSERT_EQ((*r)->Decode(stored.data(), static_cast<uint32_t>(stored.size())), S_OK);
  }
  // The twin now differs from the first approval in its name but not in its certificate, so the
  // name plays no part in telling approvals apart.
  ASSERT_EQ(twin->GetIdentity()->SetText2(L"Twin"), S_OK);
  iWQApprovedUserIdentity* given[] = {a.p, twin.p};
  ASSERT_EQ(WQACC_SetApprovedIdentities(o.unknown(), given, 2), S_OK);  // same certificate: the first stays
  EXPECT_EQ(o.Stored(EXTID_ApprovedIdentityList), Fixture("approved_list"));

  const Bytes thumb = Fixture("approval_thumbprint");
  // Widens the fixture byte by byte, one character for each byte, since Text1 is wide text.
  const std::wstring expected(thumb.begin(), thumb.end());
  ASSERT_EQ(WQACC_GetApprovedIdentities(o.unknown(), &approvals, &count), S_OK);
  ASSERT_EQ(count, 1u);
  EXPECT_EQ(std::wstring(approvals[0]->GetIdentity()->GetText1()), expected);  // set on reading
  approvals[0]->Release();
  free(approvals);

  // All identities: those of the approvals, then the object's own.
  auto own = NewIdentity(L"Owner");
  ASSERT_EQ(WQACC_AddAccessUserIdentity(own.p, o.unknown()), S_OK);
  iWQUserIdentity** all = nullptr;
  ASSERT_EQ(WQACC_GetAllUserIdentities(o.unknown(), &all, &count), S_OK);
  ASSERT_EQ(count, 2u);
  EXPECT_EQ(std::wstring(all[0]->GetText2()), L"Alice");
  EXPECT_EQ(std::wstring(all[1]->GetText2()), L"Owner");
  for (uint32_t i = 0; i < count; ++i) {
    all[i]->Release();
  }
  free(all);
}

}  // namespace

}  // namespace identity_test
