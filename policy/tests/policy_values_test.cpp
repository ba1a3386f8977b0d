// Effective policy values over real policy files in a private folder: row
// rules, file order, writers and their refusals, concurrent writers under
// flock, unreadable files, export and import, and the policy digest.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cwchar>
#include <regex>
#include <string>
#include <vector>

#include "cryptocore/wqcc.h"
#include "foundation/wqresult.h"
#include "foundation/wqstring.h"
#include "testenv.h"
#include "policy/policies.h"

namespace policy_values_test {

namespace {

// Runs the policy API against real XML files and compares what the readers return with what a
// writer or a hand-written file put there. Each fixture test opens the policy layer on a machine
// file that does not exist yet and closes it at the end. In between, a test either writes through
// the API or replaces the file as text. Take and List turn returned C memory into value types and
// free it, so expectations can compare whole values. Where nothing may change, the file's bytes
// are compared before and after.
std::wstring Wide(const std::string& s) { return std::wstring(s.begin(), s.end()); }

// Takes ownership of a returned string. A null pointer becomes the text "<null>", so an
// expectation can tell an unset policy from one set to the empty string.
std::wstring Take(wchar_t* text) {
  std::wstring out = text != nullptr ? text : L"<null>";
  free(text);
  return out;
}

// A copy of one list entry that owns its strings, so it outlives WQPOL_FreeList. Equality includes
// the flag.
struct Item {
  std::wstring name, value;
  uint32_t flag;
  bool operator==(const Item& o) const { return name == o.name && value == o.value && flag == o.flag; }
};

// Copies the list in the order the API gives it, which the callers compare. EXPECT is used because
// gtest's ASSERT macros need a function that returns void.
std::vector<Item> List(uint32_t index, HRESULT expect = S_OK) {
  WQPolicyListItem* items = nullptr;
  uint32_t count = 0;
  EXPECT_EQ(WQPOL_GetList(index, &items, &count), expect);
  std::vector<Item> out;
  for (uint32_t i = 0; i < count; ++i) {
    // A std::wstring must not be built from a null pointer, so an entry without a value is shown
    // as "<null>".
    out.push_back({items[i].name, items[i].value != nullptr ? items[i].value : L"<null>", items[i].flag});
  }
  WQPOL_FreeList(items, count);
  return out;
}

// Checks that the file is well-formed XML, not which policies it holds; 0 means xmllint accepted
// it.
int XmlLint(const std::string& path) { return vyrtest::RunProcess({"xmllint", "--noout", path}).status; }

class PolicyValues : public ::testing::Test {
 protected:
  void SetUp() override {
    // Only the path is chosen here. No file is created, and the tests of the defaults depend on
    // that.
    machine_ = dir_ / "vyr_pro-policies.xml";
    ASSERT_EQ(WQPOL_Init(Wide(machine_).c_str(), Wide(dir_ / "user.xml").c_str(), L"vyr_pro",
                         WQPOL_ProductDefinitions(), WQPOL_ProductValueRows(), kWQPolicyRowCount,
                         WQPOL_ProductTechnicalNames()),
              S_OK);
  }
  void TearDown() override { WQPOL_Term(); }

  // Writes the machine file as an administrator would by hand.
  void WriteMachine(const std::string& policies) {
    // The fragment is inserted without escaping, so callers pass finished XML elements.
    vyrtest::WriteFile(machine_, "<?xml version=\"1.0\"?>\n<root><policies>" + policies + "</policies></root>\n");
    // A later second than any earlier load, whatever the file system's grain.
    struct timespec later[2] = {{0, UTIME_OMIT}, {time(nullptr) + 5 + bump_++, 0}};
    // UTIME_OMIT leaves the access time alone. bump_ separates calls made within one second: the
    // first sets the time to now + 5, the next to now + 6.
    utimensat(AT_FDCWD, machine_.c_str(), later, 0);
  }

  vyrtest::TempDir dir_;
  std::string machine_;
  int bump_ = 0;
};

// Every value here comes from the built-in rows; the last check proves that reading left no file
// behind.
TEST_F(PolicyValues, DefaultsWithoutFile) {
  EXPECT_EQ(WQPOL_GetBool(32), 1u);
  EXPECT_EQ(WQPOL_GetInt(33), 30);
  EXPECT_EQ(Take(WQPOL_GetString(47, 1)), L"*");
  EXPECT_EQ(Take(WQPOL_GetString(110, 1)), L"<null>");
  EXPECT_EQ(Take(WQPOL_GetString(95, 0)), L"<null>");  // alias of 110
  EXPECT_TRUE(List(31).empty());
  // A list policy can have default items, unlike list 31 above. The size is asserted first because
  // the next lines index into the vector.
  std::vector<Item> oids = List(112);
  ASSERT_EQ(oids.size(), 2u);
  EXPECT_EQ(oids[0], (Item{L"1.3.6.1.4.1.311.10.3.1", L"", 1}));
  EXPECT_EQ(oids[1].flag, 1u);
  // With 0 the placeholder comes back as stored; with 1 it is replaced from the environment as it
  // is at the call, here giving /home/u/.korvo/vyr_pro/backup.
  EXPECT_EQ(Take(WQPOL_GetString(24, 0)), L"$HOME$/.korvo/vyr_pro/backup");
  setenv("HOME", "/home/u", 1);
  EXPECT_EQ(Take(WQPOL_GetString(24, 1)), L"/home/u/.korvo/vyr_pro/backup");
  // Policy 32 reads as 1, yet it is not defined: a default does not count as a setting.
  EXPECT_FALSE(WQPOL_IsDefined(32));
  // A missing machine file is a normal state, not an error.
  EXPECT_EQ(WQPOL_CheckMachineFile(), S_OK);
  EXPECT_FALSE(access(machine_.c_str(), F_OK) == 0) << "a reader created the file";
}

// Removing what is not there succeeds and writes nothing.
TEST_F(PolicyValues, RemovalsWithoutFile) {
  EXPECT_EQ(WQPOL_RemoveMachinePolicy(33), S_OK);
  EXPECT_EQ(WQPOL_RemoveMachineListItem(31, L"x"), S_OK);
  EXPECT_EQ(WQPOL_RemoveAllMachinePolicies(), S_OK);
  EXPECT_NE(access(machine_.c_str(), F_OK), 0);
  // From here a file exists, holding a different item. Removing an absent item or policy must
  // leave its bytes as they are.
  ASSERT_EQ(WQPOL_SetMachineListItem(31, L"keep", L"1"), S_OK);
  std::string before = vyrtest::ReadFile(machine_);
  EXPECT_EQ(WQPOL_RemoveMachineListItem(31, L"other"), S_OK);
  EXPECT_EQ(WQPOL_RemoveMachinePolicy(33), S_OK);
  EXPECT_EQ(vyrtest::ReadFile(machine_), before);
  EXPECT_EQ(List(31), (std::vector<Item>{{L"keep", L"1", 1}}));
}

TEST_F(PolicyValues, FileValuesAndRowRules) {
  WriteMachine(
      "<policy id='CanUseOutOfDateCertificates'><number>142</number><bool>tRuE</bool></policy>"
      "<policy id='DisablePasswordAccessForVyr'><bool>True</bool></policy>"
      "<policy id='DisableTokenAccess'><bool>1</bool></policy>"
      "<policy id='DisableKeyFileAccess'><bool>yes</bool></policy>"
      "<policy id='OutOfDateCertificatesDelay'><int>abc</int></policy>"
      "<policy id='VyrPwdLengthTarget'><int>-17</int></policy>"
      "<policy id='PasswordsAttempts'><int>99</int></policy>"
      "<policy id='VyrOptions'><sz></sz></policy>"
      "<policy id='RestrictCertRoots'><list><name>a</name><val>1</val></list><list><name>b</name><val>2</val></list>"
      "<list><name>novalue</name></list></policy>"
      "<policy id='Reserved'><list><name>TECHNICALS</name><val>{x=1}</val></list></policy>");
  EXPECT_EQ(WQPOL_GetBool(32), 1u);
  EXPECT_EQ(WQPOL_GetBool(9), 1u);   // alias of 10
  EXPECT_EQ(WQPOL_GetBool(12), 0u);  // "1" is not "True"
  EXPECT_EQ(WQPOL_GetBool(11), 0u);
  EXPECT_EQ(WQPOL_GetInt(33), 0);    // no digits: 0, not the default
  EXPECT_EQ(WQPOL_GetInt(99), -17);
  EXPECT_EQ(WQPOL_GetInt(85), -17);  // alias of 99
  EXPECT_EQ(WQPOL_GetInt(53), 5);    // fixed: the file is not read
  EXPECT_EQ(Take(WQPOL_GetString(200, 0)), L"");
  // Items come back in reverse file order: a, b in the file is read as b, a. The third entry has
  // no val element and is left out.
  EXPECT_EQ(List(31), (std::vector<Item>{{L"b", L"2", 1}, {L"a", L"1", 1}}));
  wchar_t* value = nullptr;
  // Starts at 9 so that the 1 checked below must have been written by the call.
  uint32_t flag = 9;
  EXPECT_EQ(WQPOL_GetListItem(31, L"a", &value, &flag), S_OK);
  EXPECT_EQ(Take(value), L"1");
  EXPECT_EQ(flag, 1u);
  // This lookup is case-sensitive, while the list writers below treat Root and ROOT as one item.
  // The flag pointer may be null.
  EXPECT_EQ(WQPOL_GetListItem(31, L"A", &value, nullptr), E_NOTFOUND);
  // Technical settings are items of the list policy Reserved, addressed by number. Setting 0 is
  // found here as TECHNICALS and in the PropertyLists test as technicals, so its case does not
  // matter.
  EXPECT_EQ(Take(WQPOL_GetTechnicalSetting(0)), L"{x=1}");
  EXPECT_EQ(Take(WQPOL_GetTechnicalSetting(1)), L"<null>");
  EXPECT_TRUE(WQPOL_IsDefined(31));
  // An alias counts as defined when the policy it stands for is in the file.
  EXPECT_TRUE(WQPOL_IsDefined(9));
  EXPECT_FALSE(WQPOL_IsDefined(53));
  // An index outside the table gives false rather than an error.
  EXPECT_FALSE(WQPOL_IsDefined(33 + 1000));
}

TEST_F(PolicyValues, WritersAndRefusals) {
  // Written twice on purpose: the second write must replace the element, which the search for a
  // repeated id below verifies.
  ASSERT_EQ(WQPOL_SetMachineBool(32, 0), S_OK);
  ASSERT_EQ(WQPOL_SetMachineBool(32, 1), S_OK);
  ASSERT_EQ(WQPOL_SetMachineInt(33, 12), S_OK);
  // These characters need escaping in XML. The xmllint run and the read further down together
  // prove that they survive the round trip.
  ASSERT_EQ(WQPOL_SetMachineString(200, L"a=<1>&\"q\""), S_OK);
  ASSERT_EQ(WQPOL_SetMachineListItem(31, L"Root", L"one"), S_OK);
  ASSERT_EQ(WQPOL_SetMachineListItem(31, L"other", L"two"), S_OK);
  ASSERT_EQ(WQPOL_SetMachineListItem(31, L"ROOT", L"three"), S_OK);  // replaces Root, moves to the end
  EXPECT_EQ(XmlLint(machine_), 0);
  std::string file = vyrtest::ReadFile(machine_);
  // [^] matches any character including a line break, which a dot would not, so a second
  // occurrence is found anywhere in the file.
  EXPECT_EQ(std::regex_search(file, std::regex("CanUseOutOfDateCertificates[^]*CanUseOutOfDateCertificates")), false)
      << file;
  EXPECT_TRUE(std::regex_search(file, std::regex("<root>\\s*<policies>")));
  EXPECT_EQ(WQPOL_GetBool(32), 1u);
  EXPECT_EQ(WQPOL_GetInt(33), 12);
  EXPECT_EQ(Take(WQPOL_GetString(200, 0)), L"a=<1>&\"q\"");
  // The file now holds other, then ROOT; reading reverses that.
  EXPECT_EQ(List(31), (std::vector<Item>{{L"ROOT", L"three", 1}, {L"other", L"two", 1}}));

  std::string before = vyrtest::ReadFile(machine_);
  // The calls run while this array is being filled, so all of them are done before the loop
  // starts, and the one byte comparison after it covers every refusal. The \x01 text is refused
  // because XML 1.0 cannot hold that character, even escaped.
  struct {
    HRESULT got, want;
  } refusals[] = {
      {WQPOL_SetMachineBool(1, 0), E_UNEXPECTED},            // fixed
      {WQPOL_SetMachineBool(9, 1), E_UNEXPECTED},            // alias
      {WQPOL_SetMachineInt(85, 3), E_UNEXPECTED},            // alias
      {WQPOL_SetUserBool(32, 1), E_DENIED},                  // no user-file row
      {WQPOL_SetUserListItem(31, L"x", L"y"), E_DENIED},
      {WQPOL_RemoveMachineListItem(33, L"x"), E_INVALIDARG},  // not a list
      {WQPOL_SetMachineString(200, L"bad\x01text"), E_INVALIDARG},
  };
  for (const auto& r : refusals) {
    EXPECT_EQ(r.got, r.want);
  }
  EXPECT_EQ(vyrtest::ReadFile(machine_), before);

  // Removal ignores case too: root deletes the item stored as ROOT.
  ASSERT_EQ(WQPOL_RemoveMachineListItem(31, L"root"), S_OK);
  EXPECT_EQ(List(31), (std::vector<Item>{{L"other", L"two", 1}}));
  ASSERT_EQ(WQPOL_RemoveMachinePolicy(33), S_OK);
  // With the entry gone, the built-in default of 30 applies again.
  EXPECT_EQ(WQPOL_GetInt(33), 30);
  ASSERT_EQ(WQPOL_RemoveAllMachinePolicies(), S_OK);
  EXPECT_TRUE(List(31).empty());
  // A file emptied of all policies must still accept new ones.
  ASSERT_EQ(WQPOL_SetMachineInt(33, 7), S_OK);
  EXPECT_EQ(WQPOL_GetInt(33), 7);
  EXPECT_EQ(XmlLint(machine_), 0);
}

TEST_F(PolicyValues, DerivedReaders) {
  setenv("VYRTEST_DIR", "/data", 1);
  // Splitting at the semicolons gives six pieces, three of them blank. The blank ones are dropped,
  // spaces and tabs are trimmed at the ends only, and both $NAME and ${NAME} are expanded, which
  // leaves /data/a, "b c" and /data/z.
  ASSERT_EQ(WQPOL_SetMachineString(200, L" \t$VYRTEST_DIR/a ;;\tb c\t; ;${VYRTEST_DIR}/z;"), S_OK);
  wchar_t** paths = nullptr;
  uint32_t count = 0;
  ASSERT_EQ(WQPOL_GetPathList(200, &paths, &count), S_OK);
  std::vector<std::wstring> got;
  for (uint32_t i = 0; i < count; ++i) {
    // Each path is an allocation of its own, which Take frees; the array is freed separately after
    // the loop.
    got.push_back(Take(paths[i]));
  }
  free(paths);
  EXPECT_EQ(got, (std::vector<std::wstring>{L"/data/a", L"b c", L"/data/z"}));

  // Entries that are empty, not a number or zero are dropped: 3;x;0;-4;;12 gives 3, -4, 12. A zero
  // can therefore not be passed through such a list.
  ASSERT_EQ(WQPOL_SetMachineString(200, L"3;x;0;-4;;12"), S_OK);
  int32_t* ints = nullptr;
  ASSERT_EQ(WQPOL_GetIntList(200, &ints, &count), S_OK);
  ASSERT_EQ(count, 3u);
  EXPECT_EQ(ints[0], 3);
  EXPECT_EQ(ints[1], -4);
  EXPECT_EQ(ints[2], 12);
  free(ints);

  // User lists: entries at ',' or ';', trimmed; "*" or "all" for everyone,
  // otherwise the exact user name.
  struct {
    const wchar_t* list;
    const wchar_t* user;
    int32_t listed;
  } users[] = {
      {L"*", L"bob", 1},           {L"ALL", L"bob", 1},         {L" alice , bob ;carol", L"bob", 1},
      {L"alice;carol", L"bob", 0}, {L"Bob", L"bob", 0},         {L" \t,;, ", L"bob", 0},
      {L"", L"bob", 0},            {L"bobby", L"bob", 0},       {L"alice, all", L"x", 1},
  };
  // Whole entries are compared: " alice , bob ;carol" contains bob, but "bobby" does not match
  // him. The words for everyone work in any case and at any position, so "alice, all" lists x,
  // while user names are case-sensitive.
  for (const auto& u : users) {
    ASSERT_EQ(WQPOL_SetMachineString(200, u.list), S_OK);
    EXPECT_EQ(WQPOL_IsUserListed(u.user, 200), u.listed) << static_cast<const void*>(u.list);
  }
  ASSERT_EQ(WQPOL_RemoveMachinePolicy(200), S_OK);
  // With no value set, nobody is listed.
  EXPECT_EQ(WQPOL_IsUserListed(L"bob", 200), 0);
  setenv("USERNAME", "dora", 1);
  ASSERT_EQ(WQPOL_SetMachineString(200, L"x;dora"), S_OK);
  // A null user stands for the one named by the USERNAME variable.
  EXPECT_EQ(WQPOL_IsUserListed(nullptr, 200), 1);

  // Spaces, tabs, commas and semicolons count as blank; one other character anywhere gives 1, as
  // in " ;x".
  struct {
    const wchar_t* text;
    int32_t nonBlank;
  } blanks[] = {{nullptr, 0}, {L"", 0}, {L" \t", 0}, {L",;", 0}, {L" ;x", 1}, {L"a", 1}};
  for (const auto& b : blanks) {
    EXPECT_EQ(WQPOL_HasNonBlankEntry(b.text), b.nonBlank);
  }
  // Linked rows: the bool, cancelled when the linked user list is set.
  EXPECT_EQ(WQPOL_IsFeatureEnabled(41), 0);  // fixed default 0
  // Policy 32 is not in the file yet, so the 1 comes from its default; the write below turns the
  // feature off.
  EXPECT_EQ(WQPOL_IsFeatureEnabled(32), 1);
  ASSERT_EQ(WQPOL_SetMachineBool(32, 0), S_OK);
  EXPECT_EQ(WQPOL_IsFeatureEnabled(32), 0);
}

TEST_F(PolicyValues, PropertyLists) {
  // Read with braces, this is three properties, and the semicolon inside the braces belongs to the
  // value of srv. The braces themselves are removed and names are matched in any case.
  ASSERT_EQ(WQPOL_SetMachineString(200, L"srv={host;port=1}; Flag=yes ;off=0"), S_OK);
  WQPropertyList* braced = WQPOL_GetBracedPropertyList(200, 0);
  ASSERT_NE(braced, nullptr);
  EXPECT_STREQ(WQPOL_FindProperty(braced, L"SRV"), L"host;port=1");
  EXPECT_EQ(WQPOL_GetPropertyFlag(braced, L"flag"), 1);
  EXPECT_EQ(WQPOL_GetPropertyFlag(braced, L"off"), 0);
  // A missing property gives 0, the same as one that is switched off.
  EXPECT_EQ(WQPOL_GetPropertyFlag(braced, L"missing"), 0);
  EXPECT_TRUE(WQPOL_HasProperties(braced));
  WQPOL_FreePropertyList(braced);
  // Without enclosing characters the braces are plain text.
  WQPropertyList* plain = WQPOL_GetPropertyList(200, 0, 0);
  ASSERT_NE(plain, nullptr);
  // Now the text is cut at the first semicolon, so srv keeps only "{host".
  EXPECT_STREQ(WQPOL_FindProperty(plain, L"srv"), L"{host");
  WQPOL_FreePropertyList(plain);
  ASSERT_EQ(WQPOL_RemoveMachinePolicy(200), S_OK);
  WQPropertyList* empty = WQPOL_GetPropertyList(200, 0, 0);
  ASSERT_NE(empty, nullptr);  // an unset policy gives the empty list
  EXPECT_FALSE(WQPOL_HasProperties(empty));
  WQPOL_FreePropertyList(empty);
  // A null list is accepted and simply contains nothing.
  EXPECT_EQ(WQPOL_FindProperty(nullptr, L"x"), nullptr);

  ASSERT_EQ(WQPOL_SetMachineListItem(3, L"technicals", L"Mode=3;Other={a;b}"), S_OK);
  WQPropertyList* technical = WQPOL_GetTechnicalPropertyList(0);
  ASSERT_NE(technical, nullptr);
  EXPECT_STREQ(WQPOL_FindProperty(technical, L"mode"), L"3");
  // Technical settings are read with braces as enclosing characters, so the value keeps its
  // semicolon.
  EXPECT_STREQ(WQPOL_FindProperty(technical, L"other"), L"a;b");
  WQPOL_FreePropertyList(technical);

  ASSERT_EQ(WQPOL_SetMachineString(200, L"/a;  ;/b "), S_OK);
  WQBstr* paths = nullptr;
  uint32_t count = 0;
  ASSERT_EQ(WQPOL_GetPathListBstr(200, &paths, &count), S_OK);
  ASSERT_EQ(count, 2u);
  EXPECT_STREQ(paths[0], L"/a");
  EXPECT_STREQ(paths[1], L"/b");
  // Strings from this variant are released with WQBSTR_Free, those of WQPOL_GetPathList with free;
  // the array takes free in both.
  for (uint32_t i = 0; i < count; ++i) WQBSTR_Free(paths[i]);
  free(paths);
}

// Writers in several processes at once: each adds its own item under the
// exclusive lock, and none is lost.
TEST_F(PolicyValues, ConcurrentWritersLoseNothing) {
  // Creates the file before the fork and leaves a value in it that must survive all the list
  // writes.
  ASSERT_EQ(WQPOL_SetMachineInt(33, 1), S_OK);
  constexpr int kWriters = 8;
  constexpr int kItems = 5;
  std::vector<pid_t> pids;
  for (int w = 0; w < kWriters; ++w) {
    // Each child inherits the parent's state as of the fork. A save must start from the file's
    // present content, otherwise it would drop items that other children have added since.
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      int bad = 0;
      for (int i = 0; i < kItems; ++i) {
        std::wstring name = L"w" + std::to_wstring(w) + L"_" + std::to_wstring(i);
        // Remembers any failure; the comparison is evaluated before the |=.
        bad |= WQPOL_SetMachineListItem(31, name.c_str(), L"v") != S_OK;
      }
      // Leaves without unwinding. A normal return would run TearDown and destroy dir_ in the
      // child, while the parent and the other writers still use the folder.
      _exit(bad);
    }
    pids.push_back(pid);
  }
  for (pid_t pid : pids) {
    int status = 0;
    waitpid(pid, &status, 0);
    // A child killed by a signal fails here as well, not just one that reports a failed write.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  // The names w0_0 to w7_4 are all distinct, so 8 * 5 = 40 items are expected and each lost write
  // lowers the count.
  EXPECT_EQ(List(31).size(), static_cast<size_t>(kWriters * kItems));
  EXPECT_EQ(WQPOL_GetInt(33), 1);
  EXPECT_EQ(XmlLint(machine_), 0);
}

// Another store saves within the same second as this one's load: the next
// write of this one still keeps that change.
TEST_F(PolicyValues, SameSecondChangeIsNotOverwritten) {
  ASSERT_EQ(WQPOL_SetMachineInt(33, 1), S_OK);
  EXPECT_EQ(WQPOL_GetInt(33), 1);
  iWQXmlPolicies* other = nullptr;
  ASSERT_EQ(WQPOL_CreateXmlPolicies(&other), S_OK);
  ASSERT_EQ(other->SetFileName(Wide(machine_).c_str(), 0), S_OK);
  ASSERT_EQ(other->Load(), S_OK);
  // No separate save call follows: the 44 read below shows that the setter itself writes the file.
  ASSERT_EQ(other->SetInt(99, 44), S_OK);
  other->Release();
  // The first store loaded before 99 was written. It must notice the change although the file time
  // may show the same second, or this save would drop the 44.
  ASSERT_EQ(WQPOL_SetMachineBool(32, 0), S_OK);
  EXPECT_EQ(WQPOL_GetInt(99), 44);
  EXPECT_EQ(WQPOL_GetInt(33), 1);
  EXPECT_EQ(WQPOL_GetBool(32), 0u);
}

TEST_F(PolicyValues, UnreadableMachineFileIsReported) {
  // Cut off with root, policies and policy still open, so no parser can accept it.
  const std::string broken = "<?xml version=\"1.0\"?>\n<root><policies><policy id='PasswordsAttempts'>";
  vyrtest::WriteFile(machine_, broken);
  EXPECT_EQ(WQPOL_GetInt(33), 30);  // readers fall back to the default
  EXPECT_FALSE(WQPOL_IsDefined(33));
  EXPECT_EQ(WQPOL_CheckMachineFile(), E_INVALID_DATA);
  EXPECT_TRUE(FAILED(WQPOL_GetMachineFileError()));
  // Readers may hide the damage behind defaults, but a writer must fail: saving would replace the
  // file with a document that lacks whatever could not be parsed.
  EXPECT_TRUE(FAILED(WQPOL_SetMachineInt(33, 3)));
  EXPECT_TRUE(FAILED(WQPOL_Export(Wide(dir_ / "out.xml").c_str(), 1)));
  EXPECT_EQ(vyrtest::ReadFile(machine_), broken);  // never overwritten
  // The repaired file is picked up without a new WQPOL_Init, and the stored error is cleared.
  WriteMachine("<policy id='OutOfDateCertificatesDelay'><int>8</int></policy>");
  EXPECT_EQ(WQPOL_CheckMachineFile(), S_OK);
  EXPECT_EQ(WQPOL_GetMachineFileError(), S_OK);
  EXPECT_EQ(WQPOL_GetInt(33), 8);
}

TEST_F(PolicyValues, ExportEditImport) {
  ASSERT_EQ(WQPOL_SetMachineInt(99, 20), S_OK);
  ASSERT_EQ(WQPOL_SetMachineBool(32, 0), S_OK);
  ASSERT_EQ(WQPOL_SetMachineListItem(31, L"r1", L"a"), S_OK);
  ASSERT_EQ(WQPOL_SetMachineListItem(31, L"r2", L"b"), S_OK);
  ASSERT_EQ(WQPOL_SetMachineString(200, L"opt=1"), S_OK);
  const std::string exported = dir_ / "export.xml";
  ASSERT_EQ(WQPOL_Export(Wide(exported).c_str(), 0), S_OK);
  ASSERT_EQ(XmlLint(exported), 0);
  std::string text = vyrtest::ReadFile(exported);
  // The host may be empty, the date may not. The outer element is export here, not root.
  EXPECT_TRUE(std::regex_search(text, std::regex("<export>\\s*<host>[^<]*</host>\\s*<date>[^<]+</date>\\s*<policies>")))
      << text;
  // Only the policies of the file, in ascending P-number order.
  std::vector<int> numbers;
  std::regex number("<number>([0-9]+)</number>");
  for (std::sregex_iterator it(text.begin(), text.end(), number), end; it != end; ++it) {
    numbers.push_back(std::stoi((*it)[1]));
  }
  // P-numbers do not follow the index order. Index 99 has number 732 and index 200 has 289, so
  // sorting by index would have put 732 before 289.
  EXPECT_EQ(numbers, (std::vector<int>{141, 142, 289, 732}));

  // Edited by hand: a value changed, whitespace and order shuffled, the
  // numbers dropped (they are never read).
  std::string edited = std::regex_replace(text, std::regex("<int>20</int>"), "<int> 21</int>");
  edited = std::regex_replace(edited, std::regex("<number>[0-9]+</number>"), "");
  // Matches only whitespace that lies directly between two tags, so the text of the values,
  // including the space before 21, stays as it is.
  edited = std::regex_replace(edited, std::regex(">\\s+<"), ">\n   <");
  vyrtest::WriteFile(exported, edited);
  ASSERT_EQ(XmlLint(exported), 0);

  // Closes the first store so that the import goes into another machine file with contents of its
  // own. That store is opened without a user file.
  WQPOL_Term();
  const std::string second = dir_ / "second.xml";
  ASSERT_EQ(WQPOL_Init(Wide(second).c_str(), nullptr, L"vyr_pro", WQPOL_ProductDefinitions(),
                       WQPOL_ProductValueRows(), kWQPolicyRowCount, WQPOL_ProductTechnicalNames()),
            S_OK);
  ASSERT_EQ(WQPOL_SetMachineListItem(31, L"stale", L"x"), S_OK);  // replaced by the import's list
  ASSERT_EQ(WQPOL_SetMachineInt(33, 77), S_OK);                   // not in the source: stays
  ASSERT_EQ(WQPOL_Import(Wide(exported).c_str()), S_OK);
  EXPECT_EQ(XmlLint(second), 0);
  EXPECT_EQ(WQPOL_GetInt(99), 21);
  EXPECT_EQ(WQPOL_GetBool(32), 0u);
  EXPECT_EQ(WQPOL_GetInt(33), 77);
  EXPECT_EQ(Take(WQPOL_GetString(200, 0)), L"opt=1");
  // The order is the one the source file would give, and the stale item is gone: a list is
  // replaced as a whole, not merged.
  EXPECT_EQ(List(31), (std::vector<Item>{{L"r2", L"b", 1}, {L"r1", L"a", 1}}));

  // A source whose int policy holds a bool fails and changes nothing.
  std::string before = vyrtest::ReadFile(second);
  const std::string wrong = dir_ / "wrong.xml";
  // The valid string stands before the faulty int on purpose. That VyrOptions still reads opt=1
  // afterwards shows that an import applies everything or nothing.
  vyrtest::WriteFile(wrong,
                     "<export><policies><policy id='VyrOptions'><sz>new</sz></policy>"
                     "<policy id='VyrPwdLengthTarget'><bool>True</bool></policy></policies></export>");
  EXPECT_EQ(WQPOL_Import(Wide(wrong).c_str()), E_NOTFOUND);
  EXPECT_EQ(vyrtest::ReadFile(second), before);
  EXPECT_EQ(Take(WQPOL_GetString(200, 0)), L"opt=1");
  vyrtest::WriteFile(wrong, "<export><policies>");
  EXPECT_TRUE(FAILED(WQPOL_Import(Wide(wrong).c_str())));

  // With all: every policy that is neither fixed, alias nor hidden.
  ASSERT_EQ(WQPOL_Export(Wide(exported).c_str(), 1), S_OK);
  text = vyrtest::ReadFile(exported);
  EXPECT_EQ(XmlLint(exported), 0);
  size_t policies = 0;
  // The space after the word keeps the enclosing policies element out of the count.
  for (size_t p = text.find("<policy "); p != std::string::npos; p = text.find("<policy ", p + 1)) {
    ++policies;
  }
  // 43 writable policies, 9 of them lists; a list without item writes no
  // element and only list 31 has items here.
  EXPECT_EQ(policies, 43u - 8u);
}

// The digest against an independent hash of the documented byte stream.
TEST_F(PolicyValues, DigestOverValues) {
  // Added as b, then a; the stream expects a1b2, which is also the order in which the list is read
  // back.
  ASSERT_EQ(WQPOL_SetMachineListItem(31, L"b", L"2"), S_OK);
  ASSERT_EQ(WQPOL_SetMachineListItem(31, L"a", L"1"), S_OK);
  ASSERT_EQ(WQPOL_SetMachineInt(33, -5), S_OK);
  std::u32string stream;
  // Builds the expected stream, with a zero character after a text only where asked. The ####
  // mark, the bool text and NULL are terminated; the number in front, the list items and the int
  // are not.
  auto add = [&](const std::u32string& s, bool nul) {
    stream += s;
    if (nul) stream.push_back(0);
  };
  // Sorted indices: 31 (list), 32 (bool default TRUE), 33 (int), 200 (unset string).
  add(U"141", false); add(U"####", true); add(U"a1b2", false);
  add(U"142", false); add(U"####", true); add(U"TRUE", true);
  add(U"143", false); add(U"####", true); add(U"-5", false);
  add(U"289", false); add(U"####", true); add(U"NULL", true);
  std::string bytes;
  for (char32_t c : stream) {
    // Each character becomes four bytes, lowest first: '1' (0x31) gives 31 00 00 00.
    for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<char>((c >> (8 * i)) & 0xFF));
  }
  unsigned char want[32];
  unsigned int wantLength = 0;
  EVP_Digest(bytes.data(), bytes.size(), want, &wantLength, EVP_sha256(), nullptr);
  // Deliberately unsorted: the stream above is in ascending index order, so the function has to
  // sort.
  const uint32_t indices[] = {200, 33, 31, 32};
  uint8_t* digest = nullptr;
  uint32_t length = 0;
  ASSERT_EQ(HashPolicies(indices, 4, &digest, &length, WQCC_ALG_SHA256), S_OK);
  ASSERT_EQ(length, 32u);
  // Built with an explicit length because a digest may contain zero bytes.
  EXPECT_EQ(std::string(reinterpret_cast<char*>(digest), 32), std::string(reinterpret_cast<char*>(want), 32));
  free(digest);
  EXPECT_EQ(HashPolicies(indices, 4, &digest, &length, 0xFFFF), E_UNEXPECTED);
  // The pointer still held the buffer freed above; a failing call must reset it to null, so that a
  // caller cannot free it twice.
  EXPECT_EQ(digest, nullptr);
  // No policies at all is valid input and still yields a digest to free.
  ASSERT_EQ(HashPolicies(nullptr, 0, &digest, &length, WQCC_ALG_SHA256), S_OK);
  free(digest);
}

}  // namespace

// A yes/no policy takes the two texts its reader tells apart, in any case;
// every other text (which the reader would take for false) is refused.
TEST(PolicyBoolText, OnlyTrueAndFalseInAnyCase) {
  const struct {
    const wchar_t* text;
    bool taken;
    uint32_t value;
  } cases[] = {
      {L"True", true, 1},   {L"true", true, 1},   {L"tRUE", true, 1},  {L"False", true, 0},
      {L"FALSE", true, 0},  {L"1", false, 0},     {L"0", false, 0},    {L"yes", false, 0},
      {L"", false, 0},      {L" True", false, 0}, {L"Tru", false, 0},  {L"Truee", false, 0},
      {L"maybe", false, 0}, {L"F", false, 0},     {L"Trues", false, 0}, {L"\u0130rue", false, 0},
  };
  for (const auto& c : cases) {
    // The 7 is neither result, so finding it afterwards proves that a refused text leaves the
    // output untouched. Nothing is trimmed: " True" is refused.
    uint32_t value = 7;
    EXPECT_EQ(WQPOL_ParseBoolText(c.text, &value), c.taken) << c.text;
    EXPECT_EQ(value, c.taken ? c.value : 7u) << c.text;
  }
  uint32_t value = 0;
  // A null text is refused like any other wrong text.
  EXPECT_FALSE(WQPOL_ParseBoolText(nullptr, &value));
}

}  // namespace policy_values_test
