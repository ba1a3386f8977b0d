// The extension map: id order, first value wins, objects, and its record
// against bytes written by an independent script.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "access/wqctl.h"
#include "fixtures.h"
#include "foundation/wqresult.h"
#include "foundation/wqstring.h"

namespace extension_map_test {

namespace {

// Exercises the extension map through an owner object that exposes encoding and decoding. Map
// wraps that owner and turns its strings and buffers into standard containers, so the cases set
// values, read them back and compare the encoded record with a stored one. Probe is attached to an
// entry to see when the map takes and drops a reference. Ids come from MakeId as 16 ascending
// bytes, so the first byte decides their order.
struct Id {
  uint8_t b[16];
};

Id MakeId(uint8_t first) {
  Id id;
  for (int i = 0; i < 16; ++i) {
    id.b[i] = static_cast<uint8_t>(first + i);
  }
  return id;
}

// Copies by byte length, so values may hold zero bytes, and a null string stays distinct from an
// empty one.
std::string Text(const WQBstr b) {
  return b == nullptr ? "<null>" : std::string(reinterpret_cast<const char*>(b), WQBSTR_ByteLen(b));
}

// The map as the owners see it, to reach encode and decode.
class Owner : public CWQInternalComRootTpl<Owner>, public CWQCtlExtensionsBase {
 public:
  using Interfaces = WQInterfaces<Owner, iCtlExtensions>;
};

// Holds one reference to the owner for its whole life; the destructor gives it back, so a case
// must not release owner itself.
struct Map {
  Map() : owner(new Owner) { owner->AddRef(); }
  ~Map() { owner->Release(); }
  // The string is freed as soon as SetValue returns, so a later Get relies on the map keeping its
  // own hold on the value.
  HRESULT Set(const Id& id, const std::string& value) {
    WQBstr v = WQBSTR_AllocBytes(value.data(), static_cast<uint32_t>(value.size()));
    HRESULT hr = owner->SetValue(id.b, v);
    WQBSTR_Free(v);
    return hr;
  }
  // A failed lookup reads as <missing>, while an entry whose value is null reads as <null>.
  std::string Get(const Id& id) {
    WQBstr v = nullptr;
    HRESULT hr = owner->GetValue(id.b, &v);
    std::string s = FAILED(hr) ? "<missing>" : Text(v);
    WQBSTR_Free(v);
    return s;
  }
  // The encoder hands over a malloc buffer, which is copied and freed here; a map with nothing to
  // write gives size 0 and an empty vector.
  std::vector<uint8_t> Encode() {
    uint8_t* bytes = nullptr;
    uint32_t size = 0;
    EXPECT_EQ(owner->EncodeExtensions(&bytes, &size), S_OK);
    std::vector<uint8_t> out(bytes, bytes + size);
    free(bytes);
    return out;
  }
  Owner* owner;
};

// A live object that counts its references.
struct Probe : public CWQInternalComRootTpl<Probe>, public virtual IUnknown {
  using Interfaces = WQInterfaces<Probe>;
  // Release returns the references left after undoing the AddRef, so the count is read without
  // changing it. The caller must hold a reference, or this Release would be the last one.
  uint32_t Count() {
    AddRef();
    return Release();
  }
};

TEST(ExtensionMap, KeepsIdOrderAndTheFirstValue) {
  Map m;
  const Id a = MakeId(0x10), b = MakeId(0xF0);
  // The larger id goes in first, so finding a at index 0 shows that order follows the id and not
  // the time of insertion.
  ASSERT_EQ(m.Set(b, "value-b"), S_OK);
  ASSERT_EQ(m.Set(a, "\x01\x02\x03"), S_OK);
  // Setting an id again succeeds but changes nothing, so S_OK does not mean that the new value was
  // stored.
  EXPECT_EQ(m.Set(a, "other"), S_OK);
  EXPECT_EQ(m.Get(a), "\x01\x02\x03");
  ASSERT_EQ(m.owner->GetCount(), 2u);
  uint8_t first[16];
  ASSERT_EQ(m.owner->GetAt(0, first, nullptr), S_OK);
  EXPECT_EQ(memcmp(first, a.b, 16), 0);
  EXPECT_EQ(m.owner->GetAt(2, first, nullptr), E_NOTFOUND);
  EXPECT_EQ(m.Encode(), accesstest::Fixture("extension_map"));
}

TEST(ExtensionMap, EmptyValuesAreNotWritten) {
  Map m;
  ASSERT_EQ(m.Set(MakeId(1), ""), S_OK);
  ASSERT_EQ(m.owner->SetValue(MakeId(2).b, nullptr), S_OK);
  // Both entries count in the map although neither reaches the record, so the count and the number
  // of encoded items can differ.
  EXPECT_EQ(m.owner->GetCount(), 2u);
  EXPECT_TRUE(m.Encode().empty());
}

TEST(ExtensionMap, DecodeAddsAndKeepsWhatIsThere) {
  const std::vector<uint8_t> record = accesstest::Fixture("extension_map");
  Map m;
  const Id a = MakeId(0x10), b = MakeId(0xF0);
  ASSERT_EQ(m.Set(a, "mine"), S_OK);
  ASSERT_EQ(m.owner->DecodeExtensions(record.data(), static_cast<uint32_t>(record.size())), S_OK);
  EXPECT_EQ(m.Get(a), "mine");
  EXPECT_EQ(m.Get(b), "value-b");
  // Two items of one id: the first stays.
  std::vector<uint8_t> twice = record;
  // The doubled input holds four items for two ids. The repeats neither fail the decode nor grow
  // the map, and encoding gives the single record again.
  twice.insert(twice.end(), record.begin(), record.end());
  Map n;
  ASSERT_EQ(n.owner->DecodeExtensions(twice.data(), static_cast<uint32_t>(twice.size())), S_OK);
  EXPECT_EQ(n.owner->GetCount(), 2u);
  EXPECT_EQ(n.Encode(), record);
  // A map record that does not load is refused.
  const uint8_t broken[] = {0x00, 0xC2, 0x06, 0x00, 0x00, 0x00, 0x00, 0x40};
  EXPECT_EQ(n.owner->DecodeExtensions(broken, sizeof broken), E_INVALID_DATA);
}

TEST(ExtensionMap, ObjectsNeedAnEntryAndAreReleasedWithIt) {
  Map m;
  Probe* probe = new Probe;
  probe->AddRef();
  const Id a = MakeId(3);
  // An object can only be attached to an id that already has a value, so SetValue must come first.
  EXPECT_EQ(m.owner->SetObject(a.b, probe), E_NOTFOUND);
  ASSERT_EQ(m.Set(a, "x"), S_OK);
  ASSERT_EQ(m.owner->SetObject(a.b, probe), S_OK);
  // One reference is the test's own and the other belongs to the map.
  EXPECT_EQ(probe->Count(), 2u);
  IUnknown* got = nullptr;
  ASSERT_EQ(m.owner->GetObject(a.b, &got), S_OK);
  EXPECT_EQ(got, static_cast<IUnknown*>(probe));
  // GetObject returned a reference of its own; it must go before Remove, or the count below would
  // be 2 and not 1.
  got->Release();
  ASSERT_EQ(m.owner->Remove(a.b), S_OK);
  EXPECT_EQ(probe->Count(), 1u);
  EXPECT_EQ(m.owner->Remove(a.b), E_NOTFOUND);
  probe->Release();
}

TEST(ExtensionMap, CopyToUsesSetValue) {
  Map from, to;
  ASSERT_EQ(from.Set(MakeId(1), "one"), S_OK);
  ASSERT_EQ(from.Set(MakeId(2), "two"), S_OK);
  // This id is in both maps: the copy must succeed and leave the target's value, following the
  // same rule as a repeated SetValue.
  ASSERT_EQ(to.Set(MakeId(2), "kept"), S_OK);
  ASSERT_EQ(from.owner->CopyTo(to.owner), S_OK);
  EXPECT_EQ(to.Get(MakeId(1)), "one");
  EXPECT_EQ(to.Get(MakeId(2)), "kept");
  from.owner->Clear();
  EXPECT_EQ(from.owner->GetCount(), 0u);
}

TEST(ExtensionMap, StandAloneContainerAnswersOnlyItsInterface) {
  iCtlExtensions* map = nullptr;
  ASSERT_EQ(WQACC_CreateExtensionsContainer(&map), S_OK);
  void* other = nullptr;
  EXPECT_EQ(map->QueryInterface(IID_iCtlObject, &other), E_NOINTERFACE);
  EXPECT_EQ(other, nullptr);
  // Zero shows that the creator held the only reference and that the failed query above added
  // none.
  EXPECT_EQ(map->Release(), 0u);
  EXPECT_EQ(WQACC_CreateExtensionsContainer(nullptr), E_INVALIDARG);
}

}  // namespace

}  // namespace extension_map_test
