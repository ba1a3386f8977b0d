// The collection of accesses: stored order, grouped reading, look-ups,
// clones and comparisons; and the SOS list.
#include <gtest/gtest.h>

#include <string>

#include "access/wqsos.h"
#include "access/wqwrap.h"
#include "fixtures.h"
#include "foundation/wqresult.h"
#include "foundation/wqtlv.h"
#include "testenv.h"
#include "wrap_helpers.h"

namespace collection_test {

namespace {

using namespace accesstest;

// Runs access collections and SOS lists through adding, look-up, cloning, encoding and decoding,
// and checks the results against stored fixture bytes and hand-built records. The helpers make
// single accesses from a sample record or from raw item bytes. A typical test adds them to a
// collection, writes it with EncodeOf and reads the bytes into a second object with DecodeInto, so
// that order and content can be compared on both sides. Objects are reference-counted: the
// wrappers release the list they create, while raw pointers handed out by calls are released by
// the test itself.
struct Coll {
  iCtlWrappings* p = nullptr;
  Coll() { EXPECT_EQ(WQACC_CreateWrappings(&p), S_OK); }
  ~Coll() { p->Release(); }
  iCtlWrappings* operator->() const { return p; }
};

// A password access of the given id and creation time.
iCtlWrapping* Password(const Bytes& id, WQFileTime created, const wchar_t* label = L"p") {
  WQPwdAccessRecord r = PasswordRecord();
  // The sample record already owns a label, so that one is freed before the new one takes its
  // place. WQACC_FreePwdAccessRecord below frees the replacement with the rest of the record.
  WQBSTR_Free(r.label);
  r.label = WQBSTR_Alloc(label);
  memcpy(r.id, id.data(), 16);
  // Both times get the same value, so a test controls the age of the access with one number.
  r.creationTime = r.modificationTime = created;
  iCtlWrappingPwd* pwd = nullptr;
  EXPECT_EQ(WQACC_CreateWrappingPwd(&pwd), S_OK);
  EXPECT_EQ(pwd->SetFromRecord(&r), S_OK);
  WQACC_FreePwdAccessRecord(&r);
  iCtlWrapping* w = nullptr;
  // QueryInterface adds a reference of its own. Releasing pwd afterwards leaves exactly the one
  // that the caller receives and has to release.
  EXPECT_EQ(pwd->QueryInterface(IID_iCtlWrapping, reinterpret_cast<void**>(&w)), S_OK);
  pwd->Release();
  return w;
}

iCtlWrapping* Decoded(uint32_t type, const Bytes& bytes) {
  // A throwaway collection serves only as the factory for an empty access of the wanted type. The
  // access outlives it, because the caller holds its own reference.
  Coll helper;
  iCtlWrapping* w = nullptr;
  EXPECT_EQ(helper->CreateWrapping(type, &w), S_OK);
  EXPECT_EQ(DecodeInto(w, bytes), S_OK);
  return w;
}

Bytes IdOf(iCtlWrapping* w) {
  uint8_t id[16];
  EXPECT_EQ(w->GetId(id), S_OK);
  return Bytes(id, id + 16);
}

// The element value of the n-th item of a collection record.
Bytes Item(const Bytes& record, uint16_t tag) {
  // The rows cover the three item tags of the collection fixture. The first test pairs them with
  // access types: 32865 with type 1 (password), 32866 with type 2 (certificate) and 32867 with
  // type 4 (indirect).
  static constexpr WQTlvSchemaRow schema[] = {{32865, 0, WQTLV_TYPE_RECORD, 0, 65535},
                                              {32866, 0, WQTLV_TYPE_RECORD, 0, 65535},
                                              {32867, 0, WQTLV_TYPE_RECORD, 0, 65535},
                                              {0, 0, 0, 0, 0}};
  WQTlvContext* r = nullptr;
  EXPECT_EQ(WQTLV_Create(WQTLV_MODE_READER, schema, nullptr, nullptr, &r), S_OK);
  EXPECT_EQ(WQTLV_Load(r, record.data(), static_cast<uint32_t>(record.size())), S_OK);
  const uint8_t* bytes = nullptr;
  uint32_t length = 0;
  EXPECT_EQ(WQTLV_GetRecord(r, tag, 1, &bytes, &length), S_OK);
  // The value is copied before the reader is destroyed, so the result does not depend on a pointer
  // that the reader handed out.
  Bytes out(bytes, bytes + length);
  WQTLV_Destroy(r);
  return out;
}

TEST(Collection, StoresByAgeAndReadsBackGroupedByKind) {
  const Bytes stored = Fixture("collection");
  // Added as indirect (time 3), password (time 2), certificate (time 1).
  iCtlWrapping* ind = Decoded(4, Item(stored, 32867));
  iCtlWrapping* pwd = Decoded(1, Item(stored, 32865));
  iCtlWrapping* cert = Decoded(2, Item(stored, 32866));
  Coll c;
  // The collection keeps its own reference to an added access, so the test can give up its
  // reference at once and still fetch the item later.
  for (iCtlWrapping* w : {ind, pwd, cert}) {
    EXPECT_EQ(c->Add(w), S_OK);
    w->Release();
  }
  Bytes encoded;
  ASSERT_EQ(EncodeOf(c.p, &encoded), S_OK);
  // The items went in as types 4, 1, 2, yet the bytes must equal the fixture exactly: the encoder
  // sorts by creation time and does not write in list order.
  EXPECT_EQ(encoded, stored);
  // The list itself keeps insertion order.
  iCtlWrapping* first = nullptr;
  ASSERT_EQ(c->GetItem(1, &first), S_OK);
  EXPECT_EQ(first->GetType(), 4u);
  first->Release();

  Coll back;
  // The source has to be set before the read, because decoding hands it on to the items it
  // creates.
  ASSERT_EQ(back->SetSource(L"/files/team.yaf", 4), S_OK);
  ASSERT_EQ(DecodeInto(back.p, stored), S_OK);
  ASSERT_EQ(back->GetCount(), 3u);
  // After a read the list runs by kind, so positions 1, 2 and 3 hold password, certificate and
  // indirect, which is neither the order of adding (4, 1, 2) nor the order of age.
  const uint32_t kinds[] = {1, 2, 4};
  for (uint32_t i = 0; i < 3; ++i) {
    iCtlWrapping* w = nullptr;
    ASSERT_EQ(back->GetItem(i + 1, &w), S_OK);
    EXPECT_EQ(w->GetType(), kinds[i]);
    Bstr path;
    uint32_t kind = 0;
    EXPECT_EQ(w->GetSource(path.put(), &kind), S_OK);  // read items carry the collection's source
    EXPECT_EQ(path.text(), L"/files/team.yaf");
    EXPECT_EQ(kind, 4u);
    w->Release();
  }
}

TEST(Collection, EqualTimesGoInIdOrderAndEmptyItemsAreSkipped) {
  Coll c;
  for (const Bytes* id : {&kIdB, &kIdC, &kIdA}) {
    // All three are password accesses with creation time 5, so neither the kind nor the age can
    // decide their order and only the id is left.
    iCtlWrapping* w = Password(*id, 5);
    c->Add(w);
    w->Release();
  }
  Bytes encoded;
  ASSERT_EQ(EncodeOf(c.p, &encoded), S_OK);
  Coll back;
  ASSERT_EQ(DecodeInto(back.p, encoded), S_OK);
  // They were added as B, C, A. The order follows the id bytes and not the letters in the
  // constants' names, which is why C comes before B.
  const Bytes* order[] = {&kIdA, &kIdC, &kIdB};
  for (uint32_t i = 0; i < 3; ++i) {
    iCtlWrapping* w = nullptr;
    ASSERT_EQ(back->GetItem(i + 1, &w), S_OK);
    EXPECT_EQ(IdOf(w), *order[i]);
    w->Release();
  }

  Coll skipped;
  // An item without content does not fail the read. It is passed over and leaves no empty access
  // in the list.
  ASSERT_EQ(DecodeInto(skipped.p, Fixture("collection_empty_item")), S_OK);
  EXPECT_EQ(skipped->GetCount(), 1u);
}

TEST(Collection, EmptyCollectionsAndFailedReads) {
  Coll c;
  // Starts with a byte in it, so that the check for emptiness proves the encoder replaced the old
  // content. An empty collection encodes to no bytes at all, without an error.
  Bytes encoded = {1};
  ASSERT_EQ(EncodeOf(c.p, &encoded), S_OK);
  EXPECT_TRUE(encoded.empty());
  // The bogus pointer and the 9 show that GetDescriptions writes both outputs even when there is
  // nothing to describe.
  WQAccessDescription* records = reinterpret_cast<WQAccessDescription*>(1);
  uint32_t count = 9;
  EXPECT_EQ(c->GetDescriptions(&records, &count), S_OK);
  EXPECT_EQ(records, nullptr);
  EXPECT_EQ(count, 0u);

  iCtlWrapping* w = Password(kIdA, 1);
  c->Add(w);
  w->Release();
  // No input is an error here, although an empty collection is written as no bytes. The access
  // added before must survive the refused read.
  EXPECT_EQ(DecodeInto(c.p, Bytes{}), E_INVALIDARG);
  EXPECT_EQ(c->GetCount(), 1u);
  // A bad item ends the read; items before it stay.
  Bytes bad = Fixture("collection");
  // The first two bytes, 0x8063, are tag 32867, and the 2 before 0xAB is the length of the data.
  // The item is framed correctly, so the failure comes from its content.
  Bytes tail = {0x80, 0x63, 6, 0, 0, 0, 0, 2, 0xAB, 0xCD};  // an indirect item of two bytes
  // The bad item goes last, so the reader has already taken in the three good ones when it meets
  // it.
  bad.insert(bad.end(), tail.begin(), tail.end());
  EXPECT_EQ(DecodeInto(c.p, bad), E_INVALID_DATA);
  // A read adds to what the collection holds and does not roll back on failure: 1 + 3 = 4. The SOS
  // list behaves differently and empties itself first.
  EXPECT_EQ(c->GetCount(), 4u);  // the one before and the three good items
}

TEST(Collection, PositionsIdsAndKinds) {
  Coll c;
  // The first and third access share an id, which Add accepts. The test keeps its own references
  // to the end, so the pointer comparisons below stay valid even after Remove.
  iCtlWrapping* a = Password(kIdA, 1, L"first");
  iCtlWrapping* b = Password(kIdB, 1, L"second");
  iCtlWrapping* a2 = Password(kIdA, 1, L"third");
  for (iCtlWrapping* w : {a, b, a2}) {
    c->Add(w);
  }
  iCtlWrapping* found = nullptr;
  uint32_t position = 0;
  // Of the two accesses with this id the one at the lower position wins. The result is the very
  // object that was added, with a reference for the caller, and not a copy.
  ASSERT_EQ(c->FindById(kIdA.data(), &found, &position), S_OK);
  EXPECT_EQ(found, a);
  EXPECT_EQ(position, 1u);
  found->Release();
  EXPECT_EQ(c->FindById(kIdC.data(), nullptr, nullptr), E_NOTFOUND);
  // Positions run from 1 to the count, so with three items both 0 and 4 are out of range.
  EXPECT_EQ(c->GetItem(0, nullptr), E_NOTFOUND);
  EXPECT_EQ(c->GetItem(4, nullptr), E_NOTFOUND);
  EXPECT_EQ(c->Remove(0), E_NOTFOUND);
  // Position 3 is the second access with the first id. Removing the last item moves no other, so b
  // is still found at position 2.
  EXPECT_EQ(c->Remove(3), S_OK);  // the last one
  ASSERT_EQ(c->GetCount(), 2u);
  ASSERT_EQ(c->GetItem(2, &found), S_OK);
  EXPECT_EQ(found, b);
  found->Release();

  IEnumGUID* ids = nullptr;
  ASSERT_EQ(c->EnumIds(&ids), S_OK);
  GUID got[3];
  uint32_t fetched = 0;
  // Three ids are asked for and two exist: the enumerator delivers the two, reports their number
  // and returns S_FALSE to say it fell short.
  EXPECT_EQ(ids->Next(3, got, &fetched), S_FALSE);
  EXPECT_EQ(fetched, 2u);
  EXPECT_EQ(memcmp(&got[1], kIdB.data(), 16), 0);
  ids->Release();

  iCtlWrapping** all = nullptr;
  uint32_t count = 0;
  ASSERT_EQ(c->GetAll(&all, &count), S_OK);
  ASSERT_EQ(count, 2u);
  EXPECT_EQ(all[0], a);
  // GetAll gives the caller one reference for each element and the array itself, so both have to
  // be given back: first the elements, then the array with free.
  for (uint32_t i = 0; i < count; ++i) {
    all[i]->Release();
  }
  free(all);

  WQAccessDescription* records = nullptr;
  ASSERT_EQ(c->GetDescriptions(&records, &count), S_OK);
  ASSERT_EQ(count, 2u);
  EXPECT_EQ(std::wstring(records[0].label), L"first");
  EXPECT_EQ(std::wstring(records[1].label), L"second");
  WQACC_FreeAccessRecords(records, count);

  iCtlWrapping* made = reinterpret_cast<iCtlWrapping*>(1);
  // The types used in these tests are 1, 2 and 4. Type 3 is refused, and the count checked next
  // shows that the failed call added nothing.
  EXPECT_EQ(c->CreateWrapping(3, &made), E_INTERNAL);
  EXPECT_EQ(c->GetCount(), 2u);
  for (iCtlWrapping* w : {a, b, a2}) {
    w->Release();
  }
}

TEST(Collection, ClonesAreDeepAndComparisonsSeeDifferences) {
  Coll c;
  ASSERT_EQ(DecodeInto(c.p, Fixture("collection")), S_OK);
  iCtlObject* object = nullptr;
  // Clone belongs to the general object interface, so the test goes there and back by
  // QueryInterface. Each step yields a separate reference, and the intermediate ones are released
  // as soon as the next pointer is held.
  ASSERT_EQ(c->QueryInterface(IID_iCtlObject, reinterpret_cast<void**>(&object)), S_OK);
  iCtlObject* cloneObject = nullptr;
  ASSERT_EQ(object->Clone(&cloneObject), S_OK);
  object->Release();
  iCtlWrappings* clone = nullptr;
  ASSERT_EQ(cloneObject->QueryInterface(IID_iCtlWrappings, reinterpret_cast<void**>(&clone)), S_OK);
  cloneObject->Release();

  Bytes a, b;
  ASSERT_EQ(EncodeOf(c.p, &a), S_OK);
  ASSERT_EQ(EncodeOf(clone, &b), S_OK);
  EXPECT_EQ(a, b);
  // The 9s make sure that the zeros expected below were written by the comparison.
  uint32_t first = 9, second = 9, third = 9;
  ASSERT_EQ(WQACC_CompareWrappings(c.p, clone, &first, &second, &third), S_OK);
  EXPECT_EQ(first + second + third, 0u);

  // Changing a wrapping of the clone leaves the original as it was.
  iCtlWrapping* mine = nullptr;
  iCtlWrapping* theirs = nullptr;
  // Reading groups by kind, so position 1 is the password access. The query for the password
  // interface further down relies on this.
  ASSERT_EQ(clone->GetItem(1, &mine), S_OK);
  ASSERT_EQ(c->GetItem(1, &theirs), S_OK);
  // Different pointers at the same position show that the clone has accesses of its own and does
  // not share those of the original.
  EXPECT_NE(mine, theirs);
  WQPwdAccessRecord r;
  iCtlWrappingPwd* pwd = nullptr;
  ASSERT_EQ(mine->QueryInterface(IID_iCtlWrappingPwd, reinterpret_cast<void**>(&pwd)), S_OK);
  ASSERT_EQ(pwd->GetRecord(&r), S_OK);
  // Only the modification time changes and the id stays. The two sides therefore still hold the
  // same ids, and the comparison reports the difference through the third output alone.
  r.modificationTime += 1;
  ASSERT_EQ(pwd->SetFromRecord(&r), S_OK);
  WQACC_FreePwdAccessRecord(&r);
  pwd->Release();
  mine->Release();
  theirs->Release();
  ASSERT_EQ(WQACC_CompareWrappings(c.p, clone, &first, &second, &third), S_OK);
  EXPECT_EQ(first, 0u);
  EXPECT_EQ(second, 0u);
  EXPECT_EQ(third, 1u);

  // One side with ids the other lacks.
  Coll empty;
  ASSERT_EQ(WQACC_CompareWrappings(empty.p, c.p, &first, &second, &third), S_OK);
  // The first output tells that the second collection has ids the first one lacks, and swapping
  // the arguments moves the 1 to the second output. Three ids are missing but the value is 1, so
  // it is a flag and not a count.
  EXPECT_EQ(first, 1u);
  EXPECT_EQ(second, 0u);
  ASSERT_EQ(WQACC_CompareWrappings(c.p, empty.p, &first, &second, &third), S_OK);
  EXPECT_EQ(first, 0u);
  EXPECT_EQ(second, 1u);
  clone->Release();
}

TEST(Collection, AttachedObjectsAreHeldButNeverCloned) {
  Coll c;
  iCtlSos* sos = nullptr;
  ASSERT_EQ(WQACC_CreateCtlSos(&sos), S_OK);
  iCtlObject* object = nullptr;
  ASSERT_EQ(c->QueryInterface(IID_iCtlObject, reinterpret_cast<void**>(&object)), S_OK);
  object->SetAttached(WQACC_ATTACHED_SOS, sos);
  object->SetAttached(0, sos);  // out of range: nothing
  // GetAttached returns a counted reference, which is why it is released below. The ignored call
  // with index 0 has not disturbed the occupied slot.
  IUnknown* back = object->GetAttached(WQACC_ATTACHED_SOS);
  EXPECT_EQ(back, static_cast<IUnknown*>(sos));
  back->Release();
  iCtlObject* clone = nullptr;
  ASSERT_EQ(object->Clone(&clone), S_OK);
  EXPECT_EQ(clone->GetAttached(WQACC_ATTACHED_SOS), nullptr);
  clone->Release();
  object->Release();
  sos->Release();  // the collection still holds one
}

// --- SOS list ------------------------------------------------------------------------------

struct Sos {
  iCtlSos* p = nullptr;
  Sos() { EXPECT_EQ(WQACC_CreateCtlSos(&p), S_OK); }
  ~Sos() { p->Release(); }
  iCtlSos* operator->() const { return p; }
};

// Views the bytes as a GUID without copying. The vector must hold at least 16 bytes and outlive
// the use of the pointer.
const GUID* G(const Bytes& id) { return reinterpret_cast<const GUID*>(id.data()); }

TEST(SosList, OneEntryRoundTripsThroughTheIndependentForm) {
  Sos s;
  Bstr extra(Bytes{'e', 'x', 't', 'r', 'a'}), data(Bytes{'h', 'e', 'l', 'p', '-', 'd', 'e', 's', 'k'});
  ASSERT_EQ(s->Add(G(kIdA), extra.get(), data.get()), S_OK);
  Bytes encoded;
  ASSERT_EQ(EncodeOf(s.p, &encoded), S_OK);
  EXPECT_EQ(encoded, Fixture("sos"));

  Sos back;
  ASSERT_EQ(DecodeInto(back.p, encoded), S_OK);
  GUID id;
  Bstr e, d;
  ASSERT_EQ(back->GetAt(1, &id, e.put(), d.put()), S_OK);
  EXPECT_EQ(memcmp(&id, kIdA.data(), 16), 0);
  EXPECT_EQ(e.bytes(), extra.bytes());
  EXPECT_EQ(d.bytes(), data.bytes());

  // An empty extra stays in memory but is not written.
  Sos noExtra;
  Bstr empty(Bytes{});
  ASSERT_EQ(noExtra->Add(G(kIdB), empty.get(), data.get()), S_OK);
  ASSERT_EQ(EncodeOf(noExtra.p, &encoded), S_OK);
  // Decoding into the same list replaces its entry, so the entry read next comes from the bytes
  // and no longer from Add.
  ASSERT_EQ(DecodeInto(noExtra.p, encoded), S_OK);
  // Outputs that are not wanted may be null. The extra comes back as null and not as an empty
  // string, because the written form did not contain it.
  ASSERT_EQ(noExtra->GetAt(1, nullptr, e.put(), nullptr), S_OK);
  EXPECT_EQ(e.get(), nullptr);
}

TEST(SosList, WhatTheReaderRefusesIsNotWritten) {
  Sos s;
  Bstr data(Bytes{1}), empty(Bytes{});
  Bytes encoded = {1};
  ASSERT_EQ(EncodeOf(s.p, &encoded), S_OK);
  EXPECT_TRUE(encoded.empty());
  // Add takes an entry with empty data without complaint; the rule is enforced only when the list
  // is encoded.
  ASSERT_EQ(s->Add(G(kIdA), nullptr, empty.get()), S_OK);
  EXPECT_EQ(EncodeOf(s.p, &encoded), E_INVALID_DATA);
  ASSERT_EQ(s->Remove(1), S_OK);
  ASSERT_EQ(s->Add(G(kIdA), nullptr, data.get()), S_OK);
  ASSERT_EQ(s->Add(G(kIdB), nullptr, data.get()), S_OK);
  // The list holds several entries in memory, but its written form has room for one.
  EXPECT_EQ(EncodeOf(s.p, &encoded), E_WQTLV_TOO_MANY);
  EXPECT_EQ(s->Add(nullptr, nullptr, data.get()), E_INVALIDARG);
  EXPECT_EQ(s->GetCount(), 2u);

  // Without its last byte the record ends before the length it declares.
  Bytes cut = Fixture("sos");
  cut.pop_back();
  struct Case {
    const char* what;
    Bytes bytes;
    HRESULT result;
  } cases[] = {
      {"two entries", Fixture("sos_two_entries"), E_WQTLV_TOO_MANY},
      {"empty data", Fixture("sos_empty_data"), E_INVALID_DATA},
      {"no bytes", Bytes{}, E_INVALIDARG},
      {"cut", cut, E_INVALID_DATA},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(DecodeInto(s.p, c.bytes), c.result);
    EXPECT_EQ(s->GetCount(), 0u);  // emptied first, whatever follows
    // Puts one entry back, so that the next case again starts from a filled list and its count of
    // 0 proves the emptying.
    ASSERT_EQ(s->Add(G(kIdA), nullptr, data.get()), S_OK);
  }
}

TEST(SosList, FindGetAtRemoveAndClone) {
  Sos s;
  Bstr one(Bytes{1}), two(Bytes{2}), extra(Bytes{9});
  WQBstr e = reinterpret_cast<WQBstr>(1), d = reinterpret_cast<WQBstr>(1);
  // Positions start at 1, which leaves 0 free to mean not found. Both outputs are set to null in
  // that case, so a caller may free them without checking the result.
  EXPECT_EQ(s->Find(G(kIdA), &e, &d), 0u);
  EXPECT_EQ(e, nullptr);
  EXPECT_EQ(d, nullptr);
  ASSERT_EQ(s->Add(G(kIdB), nullptr, one.get()), S_OK);
  ASSERT_EQ(s->Add(G(kIdA), extra.get(), one.get()), S_OK);
  ASSERT_EQ(s->Add(G(kIdA), nullptr, two.get()), S_OK);
  EXPECT_EQ(s->Find(G(kIdA), &e, &d), 2u);  // the first with the id
  EXPECT_EQ(BytesOf(e), Bytes{9});
  EXPECT_EQ(BytesOf(d), Bytes{1});
  // Find hands out strings that the caller owns.
  WQBSTR_Free(e);
  WQBSTR_Free(d);
  EXPECT_EQ(s->GetAt(0, nullptr, nullptr, nullptr), E_NOTFOUND);
  EXPECT_EQ(s->GetAt(4, nullptr, nullptr, nullptr), E_NOTFOUND);
  EXPECT_EQ(s->Remove(0), E_NOTFOUND);
  EXPECT_EQ(s->GetCount(), 3u);

  iCtlObject* object = nullptr;
  ASSERT_EQ(s->QueryInterface(IID_iCtlObject, reinterpret_cast<void**>(&object)), S_OK);
  iCtlObject* cloneObject = nullptr;
  ASSERT_EQ(object->Clone(&cloneObject), S_OK);
  object->Release();
  iCtlSos* clone = nullptr;
  ASSERT_EQ(cloneObject->QueryInterface(IID_iCtlSos, reinterpret_cast<void**>(&clone)), S_OK);
  cloneObject->Release();
  // Removes the first entry with id A from the original only. The clone keeps all three, and its
  // third entry still carries the data byte 2.
  ASSERT_EQ(s->Remove(2), S_OK);
  EXPECT_EQ(clone->GetCount(), 3u);
  Bstr data;
  ASSERT_EQ(clone->GetAt(3, nullptr, nullptr, data.put()), S_OK);
  EXPECT_EQ(data.bytes(), Bytes{2});
  EXPECT_EQ(s->Find(G(kIdA), nullptr, nullptr), 2u);  // what was third is now second
  clone->Release();
}

}  // namespace

namespace {

using namespace accesstest;

Bytes ReadDer(const std::string& name) {
  const std::string text = vyrtest::ReadFile(vyrtest::SourceDir() + "/pki/tests/data/" + name);
  return Bytes(text.begin(), text.end());
}

TEST(Collection, RenewedCertificateSearchSkipsTheSameCertificate) {
  const Bytes held = ReadDer("wrap.der");
  const Bytes other = ReadDer("plain.der");
  // Stops here if the certificate could not be read, since the searches below would then compare
  // against nothing.
  ASSERT_FALSE(held.empty());
  Coll c;
  // An access of another kind comes first, so the search has to step over an item that holds no
  // certificate.
  iCtlWrapping* pwd = Password(kIdA, 1);
  c->Add(pwd);
  pwd->Release();
  WQRsaAccessRecord r = CertificateRecord();
  WQBSTR_Free(r.certificate);
  r.certificate = NewBytes(held);
  iCtlWrappingRSA* rsa = nullptr;
  ASSERT_EQ(WQACC_CreateWrappingRSA(&rsa), S_OK);
  ASSERT_EQ(rsa->SetFromRecord(&r), S_OK);
  WQACC_FreeRsaAccessRecord(&r);
  iCtlWrapping* cert = nullptr;
  ASSERT_EQ(rsa->QueryInterface(IID_iCtlWrapping, reinterpret_cast<void**>(&cert)), S_OK);
  c->Add(cert);
  cert->Release();
  rsa->Release();

  iCtlWrapping* found = reinterpret_cast<iCtlWrapping*>(1);
  // The garbage announces a DER sequence of three content bytes (0x30 0x03) but only two follow,
  // so it cannot be parsed as a certificate.
  Bstr same(held), different(other), garbage(Bytes{0x30, 0x03, 0x02, 0x01});
  // The byte-identical certificate is never its own renewal.
  EXPECT_EQ(WQACC_FindCertificateAccessBySubject(c.p, same.get(), &found), E_NOTFOUND);
  EXPECT_EQ(found, nullptr);
  // Certificates of this system carry no identity strings to match.
  EXPECT_EQ(WQACC_FindCertificateAccessBySubject(c.p, different.get(), &found), E_NOTFOUND);
  // The test asks for a failure code of some kind and leaves open which one.
  EXPECT_LT(WQACC_FindCertificateAccessBySubject(c.p, garbage.get(), &found), 0);
  Coll empty;
  EXPECT_EQ(WQACC_FindCertificateAccessBySubject(empty.p, different.get(), &found), E_NOTFOUND);
}

}  // namespace

}  // namespace collection_test
