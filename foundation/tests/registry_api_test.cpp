// The key API: opening and creating with access rules, typed values,
// enumeration, deletion and the one-shot operations.
#include <atomic>
#include <cstring>
#include <thread>
#include <random>
#include <vector>

#include "registry_fixture.h"

namespace registry_api_test {

namespace {

using regtest::Key;
using regtest::QueryString;
using regtest::RegistryTest;

// A fresh user file has no product key yet. A read open must leave the disk alone, while a write
// open may create the product key itself but not the key asked for below it.
TEST_F(RegistryTest, OpeningUnderTheProductKeyOfAFreshFile) {
  Key key;
  EXPECT_EQ(WQREG_OpenKey(key.get(), WQREG_HKEY_USER_PRODUCT, L"WebAuth", KEY_READ), E_FILE_NOT_FOUND);
  EXPECT_FALSE(regtest::Exists(user_)) << "reading creates nothing";
  // The result is the same as for reading, but the side effect differs: write access makes the
  // store create the file and the product key, then the lookup of WebAuth still fails.
  EXPECT_EQ(WQREG_OpenKey(key.get(), WQREG_HKEY_USER_PRODUCT, L"WebAuth", KEY_READ_WRITE), E_FILE_NOT_FOUND);
  ASSERT_TRUE(regtest::Exists(user_));
  // A failed open leaves the key object empty, with handle 0.
  EXPECT_EQ(key.handle(), 0u);
  std::string text = vyrtest::ReadFile(user_);
  // The self-closing form shows that the product key was written with nothing inside it.
  EXPECT_NE(text.find("<regkey name=\"vyr_pro\"/>"), std::string::npos) << text;
  EXPECT_EQ(text.find("WebAuth"), std::string::npos);
}

TEST_F(RegistryTest, CreatingWritesOncePerLevel) {
  regtest::WriteCounter writes(dir_.path());
  Key key;
  ASSERT_EQ(WQREG_CreateKey(key.get(), WQREG_HKEY_USER_PRODUCT, L"WebAuth/Cache", KEY_READ_WRITE), S_OK);
  // The levels are vyr_pro, WebAuth and Cache. None exists yet, so three levels give three writes.
  EXPECT_EQ(writes.Count("user.registry"), 3);
  // Levels that are there already are not written again: the file keeps
  // the form it was given by hand.
  const std::string byHand =
      "<registry><regkey name=\"vyr_pro\"><regkey name=\"WebAuth\"><regkey name=\"Cache\"/>"
      "</regkey></regkey></registry>";
  vyrtest::WriteFile(user_, byHand);
  Key same;
  ASSERT_EQ(WQREG_CreateKey(same.get(), WQREG_HKEY_USER_PRODUCT, L"WebAuth/Cache", KEY_READ_WRITE), S_OK);
  EXPECT_EQ(vyrtest::ReadFile(user_), byHand);
  // This handle was opened before the file was replaced by hand. The write through it has to land
  // in the new contents, which the second object then confirms.
  ASSERT_EQ(WQREG_SetString(key.get(), L"Token", L"t"), S_OK);
  Key again;
  // The same key is reached from the plain user root by spelling out the product key, so the
  // product root is a shortcut to vyr_pro below that root.
  ASSERT_EQ(WQREG_OpenKey(again.get(), WQREG_HKEY_USER, L"vyr_pro/WebAuth/Cache", KEY_READ), S_OK);
  EXPECT_EQ(QueryString(again.get(), L"Token"), L"t");
  // A leading '/' and repeated '/' are skipped when creating.
  Key other;
  ASSERT_EQ(WQREG_CreateKey(other.get(), WQREG_HKEY_MACHINE, L"/a//b", KEY_READ_WRITE), S_OK);
  EXPECT_EQ(WQREG_OpenKey(other.get(), WQREG_HKEY_MACHINE, L"a/b", KEY_READ), S_OK);
}

// Opening is stricter than creating: an empty segment in the middle is refused here, though
// creation skips it. A trailing '/' is refused by both.
TEST_F(RegistryTest, BadPaths) {
  Key key;
  ASSERT_EQ(WQREG_CreateKey(key.get(), WQREG_HKEY_MACHINE, L"a/b", KEY_READ_WRITE), S_OK);
  for (const wchar_t* path : {L"a//b", L"a/", L"a/b/"}) {
    Key opened;
    EXPECT_EQ(WQREG_OpenKey(opened.get(), WQREG_HKEY_MACHINE, path, KEY_READ), E_BAD_PATHNAME)
        << static_cast<const void*>(path);
  }
  Key created;
  EXPECT_EQ(WQREG_CreateKey(created.get(), WQREG_HKEY_MACHINE, L"c/d/", KEY_READ_WRITE), E_BAD_PATHNAME);
  EXPECT_EQ(created.handle(), 0u);
  // Levels made before the failure stay.
  EXPECT_EQ(WQREG_OpenKey(created.get(), WQREG_HKEY_MACHINE, L"c/d", KEY_READ), S_OK);
  // '\' is an ordinary character of a name.
  ASSERT_EQ(WQREG_CreateKey(created.get(), WQREG_HKEY_MACHINE, L"back\\slash", KEY_READ_WRITE), S_OK);
  // The C++ literal holds a single backslash, and the name is stored with it unchanged, as one key
  // and not as two levels.
  EXPECT_NE(vyrtest::ReadFile(machine_).find("name=\"back\\slash\""), std::string::npos);
}

// Runs the same operations on the key k under five access masks. Opening k succeeds for each mask;
// the denials appear when the handle is used.
TEST_F(RegistryTest, AccessRules) {
  Key setup;
  ASSERT_EQ(WQREG_CreateKey(setup.get(), WQREG_HKEY_MACHINE, L"k/sub", KEY_READ_WRITE), S_OK);
  // Creating a level that exists simply opens it, so setup now holds k instead of k/sub and the
  // value v goes on k.
  ASSERT_EQ(WQREG_CreateKey(setup.get(), WQREG_HKEY_MACHINE, L"k", KEY_READ_WRITE), S_OK);
  ASSERT_EQ(WQREG_SetDword(setup.get(), L"v", 7), S_OK);

  // One expected result per operation, in the order the loop runs them. openWrite serves both for
  // opening a child with write access and for creating one.
  struct Case {
    uint32_t access;
    HRESULT query, set, remove, enumerate, openWrite, openRead;
  };
  // The narrow masks show the limits. KEY_SET_VALUE also allows querying and enumerating but no
  // writable child; KEY_QUERY_VALUE allows the query and nothing else in the table; WQREG_DELETE
  // allows none of these.
  const Case cases[] = {
      {KEY_READ, S_OK, E_DENIED, E_DENIED, S_OK, E_DENIED, S_OK},
      {KEY_WRITE, S_OK, S_OK, S_OK, S_OK, S_OK, S_OK},  // write rights count as read rights too
      {KEY_SET_VALUE, S_OK, S_OK, S_OK, S_OK, E_DENIED, S_OK},
      {KEY_QUERY_VALUE, S_OK, E_DENIED, E_DENIED, E_DENIED, E_DENIED, E_DENIED},
      {WQREG_DELETE, E_DENIED, E_DENIED, E_DENIED, E_DENIED, E_DENIED, E_DENIED},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "access 0x" << std::hex << c.access);
    Key key;
    ASSERT_EQ(WQREG_OpenKey(key.get(), WQREG_HKEY_MACHINE, L"k", c.access), S_OK);
    uint32_t value = 0;
    EXPECT_EQ(WQREG_QueryDword(key.get(), L"v", &value), c.query);
    // The scratch value w is set and then deleted, so v stays as it was for the next row. Where
    // the set is denied, the delete is denied too.
    EXPECT_EQ(WQREG_SetDword(key.get(), L"w", 1), c.set);
    EXPECT_EQ(WQREG_DeleteValue(key.get(), L"w"), c.remove);
    // free accepts null, so the initial null covers the rows where enumeration is denied and no
    // name is returned.
    wchar_t* name = nullptr;
    EXPECT_EQ(WQREG_EnumSubKey(key.get(), 0, &name), c.enumerate);
    free(name);
    Key child;
    EXPECT_EQ(WQREG_OpenKeyUnder(child.get(), key.get(), L"sub", KEY_WRITE), c.openWrite);
    EXPECT_EQ(WQREG_OpenKeyUnder(child.get(), key.get(), L"sub", KEY_READ), c.openRead);
    EXPECT_EQ(WQREG_CreateKeyUnder(child.get(), key.get(), L"new", KEY_WRITE), c.openWrite);
  }
  // Deleting a sub-key checks nothing on the parent.
  Key weak;
  // In the table this same mask was refused for each operation, yet it is enough here to remove
  // the child.
  ASSERT_EQ(WQREG_OpenKey(weak.get(), WQREG_HKEY_MACHINE, L"k", WQREG_DELETE), S_OK);
  EXPECT_EQ(WQREG_DeleteSubKey(weak.get(), L"sub"), S_OK);
}

// Writes each value type, checks the stored text of some of them, then makes the store load the
// file again and compares what comes back with the input.
TEST_F(RegistryTest, TypedValuesRoundTrip) {
  Key key;
  ASSERT_EQ(WQREG_CreateKey(key.get(), WQREG_HKEY_USERS_PRODUCT, L"Values", KEY_READ_WRITE), S_OK);
  ASSERT_EQ(WQREG_SetDword(key.get(), L"AllOnes", 0xFFFFFFFFu), S_OK);
  ASSERT_EQ(WQREG_SetQword(key.get(), L"Big", 0xFFFFFFFFFFFFFFFFull), S_OK);
  // Mixes markup characters, both quote kinds, control whitespace and a character outside the
  // basic plane. The "\r\n" matters most: an XML parser turns a raw CR LF into a single LF, so the
  // CR survives only if it is written in escaped form.
  const wchar_t* text = L"a<b>&c\"d'e\r\nf\t\u00e9\u4e2d\U0001F600";
  ASSERT_EQ(WQREG_SetString(key.get(), L"Text", text), S_OK);
  ASSERT_EQ(WQREG_SetString(key.get(), L"Empty", L""), S_OK);
  // A fixed seed makes the 300 bytes the same on each run, so a failure can be repeated.
  std::mt19937 rng(11);
  std::vector<uint8_t> bytes(300);
  for (auto& b : bytes) {
    b = static_cast<uint8_t>(rng());
  }
  ASSERT_EQ(WQREG_SetBinary(key.get(), L"Blob", bytes.data(), static_cast<uint32_t>(bytes.size())), S_OK);
  // A null pointer is accepted when the length is 0, and stores a binary value that exists but is
  // empty.
  ASSERT_EQ(WQREG_SetBinary(key.get(), L"NoBytes", nullptr, 0), S_OK);
  const GUID guid = {0x12345678, 0x9ABC, 0xDEF0, {1, 2, 3, 4, 5, 6, 7, 8}};
  ASSERT_EQ(WQREG_SetGuid(key.get(), L"Id", &guid), S_OK);

  std::string file = vyrtest::ReadFile(users_);
  // The 32-bit value is written as signed decimal, so 0xFFFFFFFF becomes -1. The 64-bit value
  // below is written unsigned. The reader has to turn -1 back into the same bits.
  EXPECT_NE(file.find("<regdword name=\"AllOnes\">-1</regdword>"), std::string::npos) << file;
  EXPECT_NE(file.find("<regqword name=\"Big\">18446744073709551615</regqword>"), std::string::npos);
  // A GUID has no element type of its own: it is stored as a string in braces, with the last eight
  // bytes split into two and six.
  EXPECT_NE(file.find("<regsz name=\"Id\">{12345678-9ABC-DEF0-0102-030405060708}</regsz>"), std::string::npos);

  // Read back through a fresh load of the file.
  ASSERT_EQ(WQREG_SetFilePaths(wideMachine_.c_str(), wideUser_.c_str(), nullptr), S_OK);
  ASSERT_EQ(WQREG_SetFilePaths(wideMachine_.c_str(), wideUser_.c_str(), wideUsers_.c_str()), S_OK);
  Key read;
  // Uses a newly opened key, not the handle that was made before the file paths were changed.
  ASSERT_EQ(WQREG_OpenKey(read.get(), WQREG_HKEY_USERS_PRODUCT, L"Values", KEY_READ), S_OK);
  uint32_t dword = 0;
  ASSERT_EQ(WQREG_QueryDword(read.get(), L"AllOnes", &dword), S_OK);
  EXPECT_EQ(dword, 0xFFFFFFFFu);
  uint64_t qword = 0;
  ASSERT_EQ(WQREG_QueryQword(read.get(), L"Big", &qword), S_OK);
  EXPECT_EQ(qword, 0xFFFFFFFFFFFFFFFFull);
  EXPECT_EQ(QueryString(read.get(), L"Text"), text);
  EXPECT_EQ(QueryString(read.get(), L"Empty"), L"");
  uint32_t size = 0;
  // With a null buffer the call reports the size needed, here 300, and succeeds even though size
  // came in as 0. The second call then fetches the data.
  ASSERT_EQ(WQREG_QueryBinary(read.get(), L"Blob", nullptr, &size), S_OK);
  ASSERT_EQ(size, bytes.size());
  std::vector<uint8_t> back(size);
  ASSERT_EQ(WQREG_QueryBinary(read.get(), L"Blob", back.data(), &size), S_OK);
  EXPECT_EQ(back, bytes);
  // The wrong starting value proves that the call writes 0 into size, instead of leaving it
  // untouched for an empty value.
  size = 99;
  ASSERT_EQ(WQREG_QueryBinary(read.get(), L"NoBytes", back.data(), &size), S_OK);
  EXPECT_EQ(size, 0u);
  GUID id{};
  ASSERT_EQ(WQREG_QueryGuid(read.get(), L"Id", &id), S_OK);
  EXPECT_EQ(id, guid);

  uint32_t type = 0;
  uint8_t* data = nullptr;
  // The untyped query allocates the data itself, and the caller releases it with free.
  ASSERT_EQ(WQREG_QueryValue(read.get(), L"Text", &type, &data, &size), S_OK);
  EXPECT_EQ(type, REG_SZ);
  // The size is in bytes and counts the terminating null, so it depends on the width of wchar_t.
  // The comparison below covers the terminator as well.
  EXPECT_EQ(size, (wcslen(text) + 1) * sizeof(wchar_t));
  EXPECT_EQ(wmemcmp(reinterpret_cast<wchar_t*>(data), text, wcslen(text) + 1), 0);
  free(data);
}

// A typed query can fail on size or on type, and the code returned depends on which one is hit
// first. Callers can tell a missing value, a wrong type and a value that is too large apart.
TEST_F(RegistryTest, TypedQueriesCheckTypeAndSize) {
  Key key;
  ASSERT_EQ(WQREG_CreateKey(key.get(), WQREG_HKEY_MACHINE, L"k", KEY_READ_WRITE), S_OK);
  ASSERT_EQ(WQREG_SetString(key.get(), L"Long", L"longer than four bytes"), S_OK);
  ASSERT_EQ(WQREG_SetString(key.get(), L"Empty", L""), S_OK);
  ASSERT_EQ(WQREG_SetDword(key.get(), L"Number", 5), S_OK);
  ASSERT_EQ(WQREG_SetBinary(key.get(), L"Four", "\x01\x02\x03\x04", 4), S_OK);
  ASSERT_EQ(WQREG_SetString(key.get(), L"NotGuid", L"{nope}"), S_OK);

  // A marker value: the three failing queries below must leave the output as it was.
  uint32_t dword = 77;
  // The value is too large for four bytes, and that is reported ahead of the type mismatch. The
  // empty string is only a terminator, which fits, so there the wrong type is reported instead.
  EXPECT_EQ(WQREG_QueryDword(key.get(), L"Long", &dword), E_MORE_DATA);
  EXPECT_EQ(WQREG_QueryDword(key.get(), L"Empty", &dword), E_INVALID_DATA);
  EXPECT_EQ(WQREG_QueryDword(key.get(), L"Missing", &dword), E_FILE_NOT_FOUND);
  EXPECT_EQ(dword, 77u);
  uint64_t qword = 0;
  // Four stored bytes fit into eight, so this is a type error and not a size error. A shorter
  // value is not widened.
  EXPECT_EQ(WQREG_QueryQword(key.get(), L"Number", &qword), E_INVALID_DATA);
  HRESULT hr = S_OK;
  QueryString(key.get(), L"Number", &hr);
  EXPECT_EQ(hr, E_INVALID_DATA);
  QueryString(key.get(), L"Missing", &hr);
  EXPECT_EQ(hr, E_FILE_NOT_FOUND);
  uint32_t size = 4;
  uint8_t buffer[4];
  EXPECT_EQ(WQREG_QueryBinary(key.get(), L"Number", buffer, &size), E_INVALID_DATA);
  // When the buffer is too small, size changes from the capacity passed in, 2, to the size needed,
  // 4, so the caller can allocate and try again.
  size = 2;
  EXPECT_EQ(WQREG_QueryBinary(key.get(), L"Four", buffer, &size), E_MORE_DATA);
  EXPECT_EQ(size, 4u);
  GUID guid;
  // The value is an ordinary string to the store; it is the conversion to a GUID that fails.
  EXPECT_EQ(WQREG_QueryGuid(key.get(), L"NotGuid", &guid), E_INVALID_DATA);

  // The store's own size rules.
  uint32_t type = 0;
  // Without a data buffer the incoming size is not treated as a capacity, so 1 is no error and is
  // replaced by 4.
  size = 1;
  EXPECT_EQ(RegStoreQueryValue(key.handle(), L"Number", &type, nullptr, &size), S_OK);
  EXPECT_EQ(size, 4u);
  EXPECT_EQ(type, REG_DWORD);
  // A buffer without a size pointer is refused, as the store could not know how much fits.
  EXPECT_EQ(RegStoreQueryValue(key.handle(), L"Number", nullptr, buffer, nullptr), E_INVALIDARG);

  uint64_t int64 = 0;
  // Four is binary, as this read expects, but holds 4 bytes where a 64-bit number needs 8.
  EXPECT_EQ(WQREG_ReadInt64At(WQREG_HKEY_MACHINE, L"k", L"Four", &int64), E_INVALID_DATA);
  ASSERT_EQ(WQREG_WriteInt64At(WQREG_HKEY_MACHINE, L"k", L"Stamp", 0x0102030405060708ull), S_OK);
  ASSERT_EQ(WQREG_ReadInt64At(WQREG_HKEY_MACHINE, L"k", L"Stamp", &int64), S_OK);
  EXPECT_EQ(int64, 0x0102030405060708ull);
  // This pair of calls keeps the number in a regbinary element, not in the regqword element that
  // WQREG_SetQword writes.
  EXPECT_NE(vyrtest::ReadFile(machine_).find("<regbinary name=\"Stamp\">CAcGBQQDAgE=</regbinary>"),
            std::string::npos);
}

// An element is identified by name and type together when writing, but by name alone when reading.
// Setting a second type therefore adds an element beside the first, without replacing it.
TEST_F(RegistryTest, SameNameWithTwoTypes) {
  Key key;
  ASSERT_EQ(WQREG_CreateKey(key.get(), WQREG_HKEY_MACHINE, L"k", KEY_READ_WRITE), S_OK);
  ASSERT_EQ(WQREG_SetString(key.get(), L"X", L"first"), S_OK);
  ASSERT_EQ(WQREG_SetString(key.get(), L"X", L"second"), S_OK);
  ASSERT_EQ(WQREG_SetDword(key.get(), L"X", 3), S_OK);
  std::string file = vyrtest::ReadFile(machine_);
  EXPECT_EQ(file.find("first"), std::string::npos) << "one element per name and type";
  EXPECT_NE(file.find("<regsz name=\"X\">second</regsz>"), std::string::npos);
  EXPECT_NE(file.find("<regdword name=\"X\">3</regdword>"), std::string::npos);
  EXPECT_EQ(QueryString(key.get(), L"X"), L"second");  // the first element wins
  uint32_t dword = 0;
  // The lookup stops at the string, which comes first. "second" does not fit into four bytes, so
  // the caller gets a size error and never sees the 3.
  EXPECT_EQ(WQREG_QueryDword(key.get(), L"X", &dword), E_MORE_DATA);
}

// Covers removal of a value stored under several types, of a key with children, and the results
// when the target is missing.
TEST_F(RegistryTest, DeletingValuesAndKeys) {
  Key key;
  ASSERT_EQ(WQREG_CreateKey(key.get(), WQREG_HKEY_MACHINE, L"k/child/grandchild", KEY_READ_WRITE), S_OK);
  // The object held the grandchild after creation; from here on it holds k.
  ASSERT_EQ(WQREG_OpenKey(key.get(), WQREG_HKEY_MACHINE, L"k", KEY_READ_WRITE), S_OK);
  ASSERT_EQ(WQREG_SetString(key.get(), L"v", L"s"), S_OK);
  ASSERT_EQ(WQREG_SetDword(key.get(), L"v", 1), S_OK);
  ASSERT_EQ(WQREG_SetQword(key.get(), L"v", 2), S_OK);
  ASSERT_EQ(WQREG_SetBinary(key.get(), L"v", "b", 1), S_OK);
  ASSERT_EQ(WQREG_SetQword(key.get(), L"keep", 9), S_OK);
  // Deleting a missing value counts as success, unlike deleting a missing sub-key further down,
  // which returns E_NOTFOUND.
  EXPECT_EQ(WQREG_DeleteValue(key.get(), L"missing"), S_OK);
  ASSERT_EQ(WQREG_DeleteValue(key.get(), L"v"), S_OK);
  std::string file = vyrtest::ReadFile(machine_);
  EXPECT_EQ(file.find("name=\"v\""), std::string::npos) << "every type goes, 64-bit values too: " << file;
  uint64_t keep = 0;
  EXPECT_EQ(WQREG_QueryQword(key.get(), L"keep", &keep), S_OK);
  ASSERT_EQ(WQREG_DeleteValueAt(WQREG_HKEY_MACHINE, L"k", L"keep"), S_OK);
  EXPECT_EQ(WQREG_QueryQword(key.get(), L"keep", &keep), E_FILE_NOT_FOUND);

  EXPECT_EQ(WQREG_DeleteSubKey(key.get(), L"missing"), E_NOTFOUND);
  // Deletion takes the whole subtree: child goes together with grandchild, with no need to empty
  // it first.
  ASSERT_EQ(WQREG_DeleteSubKey(key.get(), L"child"), S_OK);
  Key gone;
  EXPECT_EQ(WQREG_OpenKey(gone.get(), WQREG_HKEY_MACHINE, L"k/child/grandchild", KEY_READ), E_FILE_NOT_FOUND);
  // A root cannot be deleted as a key.
  EXPECT_EQ(RegStoreDeleteKey(WQREG_HKEY_MACHINE, nullptr), E_INVALIDARG);
  EXPECT_NE(vyrtest::ReadFile(machine_).find("<registry>"), std::string::npos);
}

// Lists sub-keys and values by index, first on an empty key, then with entries, then through a
// root handle and with a very long name.
TEST_F(RegistryTest, Enumeration) {
  Key key;
  ASSERT_EQ(WQREG_CreateKey(key.get(), WQREG_HKEY_USER, L"k", KEY_READ_WRITE), S_OK);
  wchar_t* name = nullptr;
  uint32_t type = 0;
  // On a key without children the code depends on the index: 1 is an invalid argument, while 0 is
  // not found. Past the end of a filled list it is E_NO_MORE_ITEMS, so the loops below stop on
  // anything but S_OK.
  EXPECT_EQ(WQREG_EnumSubKey(key.get(), 1, &name), E_INVALIDARG);
  EXPECT_EQ(WQREG_EnumSubKey(key.get(), 0, &name), E_FILE_NOT_FOUND);
  EXPECT_EQ(WQREG_EnumValue(key.get(), 0, &name, &type), E_NO_MORE_ITEMS);
  // These names are out of alphabetical order, so a store that sorted them would fail the
  // comparison below.
  for (const wchar_t* child : {L"zeta", L"alpha", L"mid"}) {
    Key c;
    ASSERT_EQ(WQREG_CreateKeyUnder(c.get(), key.get(), child, KEY_READ_WRITE), S_OK);
  }
  ASSERT_EQ(WQREG_SetQword(key.get(), L"q", 1), S_OK);
  ASSERT_EQ(WQREG_SetString(key.get(), L"s", L"x"), S_OK);
  ASSERT_EQ(WQREG_SetBinary(key.get(), L"empty", nullptr, 0), S_OK);
  ASSERT_EQ(WQREG_SetDword(key.get(), L"d", 1), S_OK);

  std::vector<std::wstring> keys;
  // Each successful call returns a newly allocated name that has to be freed before the pointer is
  // reused.
  for (uint32_t i = 0; WQREG_EnumSubKey(key.get(), i, &name) == S_OK; ++i) {
    keys.push_back(name);
    free(name);
  }
  EXPECT_EQ(keys, (std::vector<std::wstring>{L"zeta", L"alpha", L"mid"})) << "in stored order";
  EXPECT_EQ(WQREG_EnumSubKey(key.get(), 3, &name), E_NO_MORE_ITEMS);

  std::vector<std::pair<std::wstring, uint32_t>> values;
  // Values of different types share one index sequence, in the order they were set. The empty
  // binary value is listed like the others.
  for (uint32_t i = 0; WQREG_EnumValue(key.get(), i, &name, &type) == S_OK; ++i) {
    values.emplace_back(name, type);
    free(name);
  }
  const std::vector<std::pair<std::wstring, uint32_t>> expected = {
      {L"q", REG_QWORD}, {L"s", REG_SZ}, {L"empty", REG_BINARY}, {L"d", REG_DWORD}};
  EXPECT_EQ(values, expected);

  // Values directly under a root, through the root handle.
  Key root;
  WQREG_KeyAttach(root.get(), WQREG_HKEY_USER);
  ASSERT_EQ(WQREG_SetString(root.get(), L"top", L"level"), S_OK);
  // Values and sub-keys are counted separately: index 0 is top among the values and k among the
  // keys of the same root.
  ASSERT_EQ(WQREG_EnumValue(root.get(), 0, &name, &type), S_OK);
  EXPECT_STREQ(name, L"top");
  free(name);
  ASSERT_EQ(WQREG_EnumSubKey(root.get(), 0, &name), S_OK);
  EXPECT_STREQ(name, L"k");
  free(name);

  // A name longer than the key object's buffer.
  std::wstring longName(300, L'n');
  Key c;
  ASSERT_EQ(WQREG_CreateKeyUnder(c.get(), key.get(), longName.c_str(), KEY_READ_WRITE), S_OK);
  // The long name sits at index 3, after zeta, alpha and mid, and does not disturb the entries
  // before it.
  EXPECT_EQ(WQREG_EnumSubKey(key.get(), 0, &name), S_OK);
  free(name);
  EXPECT_EQ(WQREG_EnumSubKey(key.get(), 3, &name), E_MORE_DATA);
  wchar_t buffer[400];
  // The store-level call takes the caller's buffer. Too small a length is replaced by the length
  // needed in characters, 300 plus the terminator, which gives 301; a buffer of 400 then succeeds.
  uint32_t length = 10;
  EXPECT_EQ(RegStoreEnumKey(key.handle(), 3, buffer, &length), E_MORE_DATA);
  EXPECT_EQ(length, 301u);
  length = 400;
  EXPECT_EQ(RegStoreEnumKey(key.handle(), 3, buffer, &length), S_OK);
  EXPECT_EQ(buffer, longName);
}

// Names that could break markup or a path-style query must work as value names and, where
// possible, as key names.
TEST_F(RegistryTest, QuotesAndOddCharactersInNames) {
  const wchar_t* names[] = {L"it's", L"say \"hi\"", L"both ' and \"", L"'", L"\"", L"]/[@x=1", L"\u00e9\u4e2d"};
  Key key;
  ASSERT_EQ(WQREG_CreateKey(key.get(), WQREG_HKEY_MACHINE, L"k", KEY_READ_WRITE), S_OK);
  for (const wchar_t* name : names) {
    // A '/' separates levels in a key path, so a name containing one is tested only as a value
    // name.
    if (wcschr(name, L'/') == nullptr) {
      Key child;
      ASSERT_EQ(WQREG_CreateKeyUnder(child.get(), key.get(), name, KEY_READ_WRITE), S_OK);
      ASSERT_EQ(WQREG_SetString(child.get(), name, name), S_OK);
    }
    ASSERT_EQ(WQREG_SetString(key.get(), name, name), S_OK);
  }
  // Reading starts after the last write, so a name that had been confused with another would show
  // the wrong text here.
  for (const wchar_t* name : names) {
    EXPECT_EQ(QueryString(key.get(), name), name);
    if (wcschr(name, L'/') == nullptr) {
      Key child;
      ASSERT_EQ(WQREG_OpenKeyUnder(child.get(), key.get(), name, KEY_READ), S_OK);
      EXPECT_EQ(QueryString(child.get(), name), name);
    }
  }
  // Characters XML cannot hold are refused; the file stays readable.
  const std::wstring bad = std::wstring(L"x") + wchar_t(1);
  EXPECT_EQ(WQREG_SetString(key.get(), bad.c_str(), L"v"), E_INVALIDARG);
  EXPECT_EQ(WQREG_SetString(key.get(), L"v", bad.c_str()), E_INVALIDARG);
  Key child;
  EXPECT_EQ(WQREG_CreateKeyUnder(child.get(), key.get(), bad.c_str(), KEY_READ_WRITE), E_INVALIDARG);
}

// Covers what a key object does with the handle it holds: closing, releasing, moving, detaching
// and swapping it.
TEST_F(RegistryTest, KeyObjects) {
  Key key;
  WQREG_KeyAttach(key.get(), WQREG_HKEY_MACHINE);
  // Closing a root returns S_FALSE, as there is nothing to close, but still empties the object.
  // Closing the empty object then returns S_OK.
  EXPECT_EQ(WQREG_CloseKey(key.get()), S_FALSE);
  EXPECT_EQ(key.handle(), 0u);
  EXPECT_EQ(WQREG_CloseKey(key.get()), S_OK);
  WQREG_KeyAttach(key.get(), WQREG_HKEY_USER);
  WQREG_KeyRelease(key.get());
  EXPECT_EQ(key.handle(), WQREG_HKEY_USER) << "release leaves the roots";

  Key a;
  Key b;
  ASSERT_EQ(WQREG_CreateKey(a.get(), WQREG_HKEY_MACHINE, L"a", KEY_READ_WRITE), S_OK);
  ASSERT_EQ(WQREG_CreateKey(b.get(), WQREG_HKEY_MACHINE, L"b", KEY_READ_WRITE), S_OK);
  uint64_t oldA = a.handle();
  uint64_t oldB = b.handle();
  // The first argument receives the key and the second is left empty, so b's handle changes owner
  // without being closed.
  WQREG_KeyMove(a.get(), b.get());
  EXPECT_EQ(a.handle(), oldB);
  EXPECT_EQ(b.handle(), 0u);
  uint32_t value = 0;
  // The key a held before is closed: its handle is dead.
  EXPECT_EQ(RegStoreQueryValue(oldA, L"x", nullptr, nullptr, nullptr), E_INVALIDARG);
  // Detaching hands the handle to the caller, who now has to close it. The second close below
  // fails because a handle is dead after the first.
  uint64_t detached = WQREG_KeyDetach(a.get());
  EXPECT_EQ(detached, oldB);
  EXPECT_EQ(a.handle(), 0u);
  EXPECT_EQ(RegStoreCloseKey(detached), S_OK);
  EXPECT_EQ(RegStoreCloseKey(detached), E_INVALIDARG);
  // Product-key handles are only parents.
  Key weird;
  WQREG_KeyAttach(weird.get(), WQREG_HKEY_MACHINE_PRODUCT);
  EXPECT_EQ(WQREG_QueryDword(weird.get(), L"x", &value), E_INVALIDARG);
  // Empties the object, so it no longer holds the product-key handle when it goes out of scope.
  WQREG_KeyDetach(weird.get());

  // Opening in place swaps the key the object holds.
  ASSERT_EQ(WQREG_CreateKey(a.get(), WQREG_HKEY_MACHINE, L"p/q", KEY_READ_WRITE), S_OK);
  ASSERT_EQ(WQREG_OpenKey(a.get(), WQREG_HKEY_MACHINE, L"p", KEY_READ_WRITE), S_OK);
  uint64_t p = a.handle();
  // The path is relative to the key held, so q is found under p. The new key is opened before the
  // parent is given up, which is why a failed open further down can keep the old one.
  ASSERT_EQ(WQREG_OpenKeyInPlace(a.get(), L"q", KEY_READ), S_OK);
  EXPECT_NE(a.handle(), p);
  EXPECT_EQ(RegStoreCloseKey(p), E_INVALIDARG) << "the parent was closed";
  // A failed open keeps the key held.
  uint64_t q = a.handle();
  EXPECT_EQ(WQREG_OpenKeyInPlace(a.get(), L"none", KEY_READ), E_FILE_NOT_FOUND);
  EXPECT_EQ(a.handle(), q);
}

// A null user path stands for a user without a file. Reads answer not found, even directly on the
// root handle, while creation is an invalid argument because there is nowhere to write.
TEST_F(RegistryTest, UserRootWithoutHome) {
  ASSERT_EQ(WQREG_SetFilePaths(wideMachine_.c_str(), nullptr, wideUsers_.c_str()), S_OK);
  Key key;
  EXPECT_EQ(WQREG_OpenKey(key.get(), WQREG_HKEY_USER, L"k", KEY_READ), E_FILE_NOT_FOUND);
  EXPECT_EQ(WQREG_OpenUserProductKey(key.get(), KEY_READ, 0), E_FILE_NOT_FOUND);
  EXPECT_EQ(RegStoreQueryValue(WQREG_HKEY_USER, L"v", nullptr, nullptr, nullptr), E_FILE_NOT_FOUND);
  wchar_t buffer[8];
  uint32_t length = 8;
  EXPECT_EQ(RegStoreEnumKey(WQREG_HKEY_USER, 0, buffer, &length), E_FILE_NOT_FOUND);
  EXPECT_EQ(WQREG_CreateKey(key.get(), WQREG_HKEY_USER, L"k", KEY_READ_WRITE), E_INVALIDARG);
}

// Checks how the user product key is opened and how predefined handles are turned into ones the
// store can query.
TEST_F(RegistryTest, UserProductKeyAndResolvedHandles) {
  Key key;
  EXPECT_EQ(WQREG_OpenUserProductKey(key.get(), KEY_READ, 0), E_FILE_NOT_FOUND);
  // As with opening below the product root, write access creates the missing product key, while
  // the read-only attempt above does not.
  ASSERT_EQ(WQREG_OpenUserProductKey(key.get(), KEY_ALL_ACCESS, 0), S_OK);
  ASSERT_EQ(WQREG_SetDword(key.get(), L"in", 1), S_OK);
  Key root;
  // With 1 as the last argument the call opens the user root instead of the product key, which is
  // why vyr_pro can be opened below it.
  ASSERT_EQ(WQREG_OpenUserProductKey(root.get(), KEY_READ, 1), S_OK);
  ASSERT_EQ(WQREG_OpenKeyUnder(key.get(), root.get(), L"vyr_pro", KEY_READ), S_OK);
  uint32_t value = 0;
  EXPECT_EQ(WQREG_QueryDword(key.get(), L"in", &value), S_OK);

  uint64_t handle = 0;
  // A product-key handle cannot be queried itself, so it is resolved to a real one above the
  // predefined range, which the caller must close.
  ASSERT_EQ(WQREG_ResolveHandle(&handle, WQREG_HKEY_USER_PRODUCT, 0, KEY_READ), S_OK);
  EXPECT_GT(handle, WQREG_HKEY_LAST_PREDEFINED);
  EXPECT_EQ(RegStoreQueryValue(handle, L"in", nullptr, nullptr, nullptr), S_OK);
  RegStoreCloseKey(handle);
  // Handle 0 with the third argument set to 1 also leads to the user product key: the value set
  // earlier is found there.
  ASSERT_EQ(WQREG_ResolveHandle(&handle, 0, 1, KEY_READ), S_OK);
  EXPECT_EQ(RegStoreQueryValue(handle, L"in", nullptr, nullptr, nullptr), S_OK);
  RegStoreCloseKey(handle);
  // A plain root comes back unchanged, so no new handle exists and none is closed here.
  ASSERT_EQ(WQREG_ResolveHandle(&handle, WQREG_HKEY_MACHINE, 0, KEY_READ), S_OK);
  EXPECT_EQ(handle, WQREG_HKEY_MACHINE);

  // The product key path before start-up.
  ASSERT_EQ(WQREG_SetProductKeyPath(nullptr), S_OK);
  // With no product path set, the product key falls back to the name "unknown", so the value is
  // found at unknown/x below the machine root.
  ASSERT_EQ(WQREG_WriteDwordAt(WQREG_HKEY_MACHINE_PRODUCT, L"x", L"v", 1), S_OK);
  EXPECT_EQ(WQREG_ReadDwordAt(WQREG_HKEY_MACHINE, L"unknown/x", L"v", &value), S_OK);
}

// The one-shot calls take a root, a path and a value name, so no key object is needed. Writing
// creates the missing key first.
TEST_F(RegistryTest, OneShotOperations) {
  uint32_t dword = 42;
  EXPECT_EQ(WQREG_ReadDwordAt(WQREG_HKEY_USER_PRODUCT, L"Misc", L"n", &dword), E_FILE_NOT_FOUND);
  EXPECT_EQ(dword, 42u);
  ASSERT_EQ(WQREG_WriteDwordAt(WQREG_HKEY_USER_PRODUCT, L"Misc", L"n", 7), S_OK);
  ASSERT_EQ(WQREG_ReadDwordAt(WQREG_HKEY_USER_PRODUCT, L"Misc", L"n", &dword), S_OK);
  EXPECT_EQ(dword, 7u);
  ASSERT_EQ(WQREG_WriteStringAt(WQREG_HKEY_USER_PRODUCT, L"LDAPUsers", L"server", L"alice"), S_OK);
  wchar_t* text = nullptr;
  ASSERT_EQ(WQREG_ReadStringAt(WQREG_HKEY_USER_PRODUCT, L"LDAPUsers", L"server", &text), S_OK);
  EXPECT_STREQ(text, L"alice");
  free(text);
  // A non-null marker shows that a failed binary read resets the output to null, whereas the
  // failed dword read above left its output alone.
  WQBstr blob = reinterpret_cast<WQBstr>(0x1);
  // A null path addresses the product key itself, not a key below it.
  EXPECT_EQ(WQREG_ReadBinaryAt(WQREG_HKEY_USER_PRODUCT, nullptr, L"Rizezez", &blob), E_FILE_NOT_FOUND);
  EXPECT_EQ(blob, nullptr);
  ASSERT_EQ(WQREG_WriteBinaryAt(WQREG_HKEY_USER_PRODUCT, nullptr, L"Rizezez", "\x00\x01\x02", 3), S_OK);
  ASSERT_EQ(WQREG_ReadBinaryAt(WQREG_HKEY_USER_PRODUCT, nullptr, L"Rizezez", &blob), S_OK);
  // The data starts with a zero byte, so its length must come from the string object and not from
  // a search for a terminator.
  ASSERT_EQ(WQBSTR_ByteLen(blob), 3u);
  EXPECT_EQ(memcmp(blob, "\x00\x01\x02", 3), 0);
  WQBSTR_Free(blob);
  ASSERT_EQ(WQREG_DeleteValueAt(WQREG_HKEY_USER_PRODUCT, L"Misc", L"n"), S_OK);
  EXPECT_EQ(WQREG_ReadDwordAt(WQREG_HKEY_USER_PRODUCT, L"Misc", L"n", &dword), E_FILE_NOT_FOUND);
}

// Copies a tree between two roots, and so between two files, then deletes the original.
TEST_F(RegistryTest, KeyTrees) {
  Key source;
  ASSERT_EQ(WQREG_CreateKey(source.get(), WQREG_HKEY_MACHINE, L"src/a/deep", KEY_READ_WRITE), S_OK);
  ASSERT_EQ(WQREG_SetString(source.get(), L"leaf", L"x"), S_OK);
  ASSERT_EQ(WQREG_CreateKey(source.get(), WQREG_HKEY_MACHINE, L"src/b", KEY_READ_WRITE), S_OK);
  ASSERT_EQ(WQREG_OpenKey(source.get(), WQREG_HKEY_MACHINE, L"src", KEY_READ_WRITE), S_OK);
  ASSERT_EQ(WQREG_SetDword(source.get(), L"d", 5), S_OK);
  ASSERT_EQ(WQREG_SetBinary(source.get(), L"none", nullptr, 0), S_OK);

  Key target;
  ASSERT_EQ(WQREG_CreateKey(target.get(), WQREG_HKEY_USERS, L"dst", KEY_READ_WRITE), S_OK);
  // The contents of src go directly into dst, without a level named src: src/a/deep becomes
  // dst/a/deep.
  EXPECT_EQ(WQREG_CopyKeyTree(target.get(), source.get()), S_OK);
  uint32_t value = 0;
  EXPECT_EQ(WQREG_ReadDwordAt(WQREG_HKEY_USERS, L"dst", L"d", &value), S_OK);
  EXPECT_EQ(value, 5u);
  wchar_t* text = nullptr;
  ASSERT_EQ(WQREG_ReadStringAt(WQREG_HKEY_USERS, L"dst/a/deep", L"leaf", &text), S_OK);
  EXPECT_STREQ(text, L"x");
  free(text);
  WQBstr none = nullptr;
  ASSERT_EQ(WQREG_ReadBinaryAt(WQREG_HKEY_USERS, L"dst", L"none", &none), S_OK);
  // The empty binary value is copied too: it exists in the target with length 0 and is not
  // dropped.
  EXPECT_EQ(WQBSTR_ByteLen(none), 0u);
  WQBSTR_Free(none);

  Key root;
  WQREG_KeyAttach(root.get(), WQREG_HKEY_MACHINE);
  ASSERT_EQ(WQREG_DeleteKeyTree(root.get(), L"src"), S_OK);
  Key gone;
  EXPECT_EQ(WQREG_OpenKey(gone.get(), WQREG_HKEY_MACHINE, L"src", KEY_READ), E_FILE_NOT_FOUND);
  // A missing tree gives E_FILE_NOT_FOUND, not the E_NOTFOUND that WQREG_DeleteSubKey returns for
  // a missing key.
  EXPECT_EQ(WQREG_DeleteKeyTree(root.get(), L"src"), E_FILE_NOT_FOUND);
}

// Four threads add values to the same key in one file. If two updates overlapped and one overwrote
// the other, values would be lost.
TEST_F(RegistryTest, ThreadsShareTheStore) {
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < 4; ++t) {
    // The thread number is captured by value because the loop variable changes. The counter is
    // shared by reference and outlives the threads, as they are joined before it is read.
    threads.emplace_back([t, &failures] {
      for (int n = 0; n < 15; ++n) {
        // Names run from t0_0 to t3_14, so no two threads write the same value.
        std::wstring name = L"t" + std::to_wstring(t) + L"_" + std::to_wstring(n);
        Key key;
        if (FAILED(WQREG_CreateKey(key.get(), WQREG_HKEY_USER_PRODUCT, L"Threads", KEY_READ_WRITE)) ||
            FAILED(WQREG_SetDword(key.get(), name.c_str(), static_cast<uint32_t>(n)))) {
          ++failures;
        }
        uint32_t value = 99;
        if (FAILED(WQREG_QueryDword(key.get(), name.c_str(), &value)) || value != static_cast<uint32_t>(n)) {
          ++failures;
        }
      }
    });
  }
  for (auto& thread : threads) {
    thread.join();
  }
  EXPECT_EQ(failures.load(), 0);
  Key key;
  ASSERT_EQ(WQREG_OpenKey(key.get(), WQREG_HKEY_USER_PRODUCT, L"Threads", KEY_READ), S_OK);
  uint32_t count = 0;
  wchar_t* name = nullptr;
  uint32_t type = 0;
  while (WQREG_EnumValue(key.get(), count, &name, &type) == S_OK) {
    free(name);
    ++count;
  }
  // Four threads with 15 values each make 60. The count also catches a value that its writer could
  // still read but that a later write lost.
  EXPECT_EQ(count, 60u);
}

TEST(RegistryMultiString, Helpers) {
  wchar_t* one = nullptr;
  // A null list counts as empty, so this makes a new list with one string.
  ASSERT_EQ(WQREG_MultiStringAppend(nullptr, L"ab", &one), S_OK);
  wchar_t* two = nullptr;
  // The result is a separate allocation and the input list stays valid, so both are freed at the
  // end.
  ASSERT_EQ(WQREG_MultiStringAppend(one, L"c", &two), S_OK);
  // Counted in characters: "ab" and its null make 3, "c" and its null make 2, and the closing null
  // makes 6.
  EXPECT_EQ(WQREG_MultiStringSize(two), 6 * sizeof(wchar_t));  // "ab\0c\0\0"
  EXPECT_EQ(WQREG_MultiStringSize(nullptr), 0u);
  const wchar_t* at = nullptr;
  ASSERT_EQ(WQREG_MultiStringAt(two, 1, &at), S_OK);
  EXPECT_STREQ(at, L"c");
  EXPECT_EQ(WQREG_MultiStringAt(two, 2, &at), E_FILE_NOT_FOUND);
  EXPECT_EQ(at, nullptr);
  // Index 0 of a null list succeeds with a null string, whereas an index past the end of a real
  // list is an error.
  EXPECT_EQ(WQREG_MultiStringAt(nullptr, 0, &at), S_OK);
  EXPECT_EQ(at, nullptr);
  WQMEM_FreeAndNull(&one);
  EXPECT_EQ(one, nullptr);
  free(two);
}

}  // namespace

}  // namespace registry_api_test
