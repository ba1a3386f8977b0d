// The policy store's file handling: a failed save releases its lock and
// keeps the file, files that are not regular never block, an import refuses
// integers it cannot hold exactly, and an imported list ends as adding its
// items one by one would leave it. Lists of many items: export and import
// do a bounded work per item (the nodes their XPath searches visit), an
// export is the file that setting its items one by one gives, and an import
// never holds the source's list and its own at once, freeing early only
// what nothing later reads; an export never holds the machine file's tree
// and its own at once.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <grp.h>
#include <malloc.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <libxml/parser.h>
#include <libxml/tree.h>

#include <algorithm>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <functional>
#include <regex>
#include <string>
#include <vector>

#include "foundation/wqdiag.h"
#include "foundation/wqfailpath.h"
#include "foundation/wqfilelock.h"
#include "foundation/wqmsgtext.h"
#include "foundation/wqresult.h"
#include "foundation/wqxml.h"
#include "msgcatalog.h"
#include "other_user_lock.h"
#include "testenv.h"
#include "policy/policies.h"
#include "foundation_test_seams.h"

namespace policy_store_test {

namespace {

std::wstring Wide(const std::string& s) { return std::wstring(s.begin(), s.end()); }
std::string Narrow(const std::wstring& s) { return std::string(s.begin(), s.end()); }

constexpr uint32_t kList = 31;   // a list policy
constexpr uint32_t kInt = 99;    // an int policy
constexpr uint32_t kBool = 32;   // a bool policy
constexpr uint32_t kString = 200;  // a string policy

// Runs body in a child process that must end within the time limit: a
// hang fails the test instead of stopping the run. Gives the child's exit
// status, or -1 when it hung or died.
int InChild(const std::function<int()>& body, unsigned seconds = 120) {
  pid_t pid = fork();
  if (pid == 0) {
    alarm(seconds);
    _exit(body());
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The English catalogue while it lives: the subjects of failures take
// their words from it.
struct EnglishCatalogue {
  EnglishCatalogue() {
    EXPECT_EQ(WQRES_OpenCatalog(L"/tmp", Wide(vyrtest::BuiltEnglishCatalogue()).c_str(), g_WQSystemErrorTexts, nullptr),
              S_OK);
  }
  ~EnglishCatalogue() { WQRES_CloseCatalog(); }
  EnglishCatalogue(const EnglishCatalogue&) = delete;
  EnglishCatalogue& operator=(const EnglishCatalogue&) = delete;
};

class PolicyStore : public ::testing::Test {
 protected:
  void SetUp() override {
    machine_ = dir_ / "vyr_pro-policies.xml";
    Start(machine_);
  }
  void TearDown() override { WQPOL_Term(); }
  void Start(const std::string& machine) {
    WQPOL_Term();
    ASSERT_EQ(WQPOL_Init(Wide(machine).c_str(), nullptr, L"vyr_pro", WQPOL_ProductDefinitions(),
                         WQPOL_ProductValueRows(), kWQPolicyRowCount, WQPOL_ProductTechnicalNames()),
              S_OK);
  }
  static std::string Id(uint32_t index) { return Narrow(WQPOL_FindDefinition(index)->id); }
  static uint32_t Number(uint32_t index) { return WQPOL_FindDefinition(index)->number; }

  vyrtest::TempDir dir_;
  std::string machine_;
};

// The save fails part-way (a file-size limit stands in for a full disk). The
// writer returns the write's error instead of waiting for its own lock, the
// file keeps its content, and another process can lock it at once.
TEST_F(PolicyStore, FailedSaveReturnsItsErrorAndReleasesTheLock) {
  ASSERT_EQ(WQPOL_SetMachineInt(kInt, 20), S_OK);
  const std::string before = vyrtest::ReadFile(machine_);
  const std::wstring big(64 * 1024, L'x');
  int status = InChild([&] {
    struct rlimit small = {4096, 4096};
    signal(SIGXFSZ, SIG_IGN);
    setrlimit(RLIMIT_FSIZE, &small);
    HRESULT hr = WQPOL_SetMachineListItem(kList, L"big", big.c_str());
    if (hr != WQHR_FromErrno(EFBIG)) {
      return 1;
    }
    // The store still answers with the file's values.
    if (WQPOL_GetInt(kInt) != 20 || WQPOL_IsDefined(kList) != 0) {
      return 2;
    }
    return WQERR_PeekFailureSubject(hr) != nullptr ? 0 : 3;
  });
  EXPECT_EQ(status, 0);
  EXPECT_EQ(vyrtest::ReadFile(machine_), before);
  int fd = open(machine_.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(flock(fd, LOCK_EX | LOCK_NB), 0);
  close(fd);
  ASSERT_EQ(WQPOL_SetMachineInt(kInt, 21), S_OK);
  EXPECT_EQ(WQPOL_GetInt(kInt), 21);
}

// One change a run, as separate mp runs make them: the file stays indented
// with one element a line (no blank lines, no line holding the rest of the
// document), and holds every change.
TEST_F(PolicyStore, SavedFileStaysIndentedOneElementALine) {
  for (int round = 0; round < 6; ++round) {
    Start(machine_);
    ASSERT_EQ(WQPOL_SetMachineInt(kInt, 20 + round), S_OK);
    Start(machine_);
    const std::wstring item = L"item" + std::to_wstring(round);
    ASSERT_EQ(WQPOL_SetMachineListItem(kList, item.c_str(), L"value"), S_OK);
  }
  const std::string text = vyrtest::ReadFile(machine_);
  size_t lines = 0;
  for (size_t start = 0, end; start < text.size(); start = end + 1) {
    end = text.find('\n', start);
    if (end == std::string::npos) {
      end = text.size();
    }
    const std::string line = text.substr(start, end - start);
    ++lines;
    EXPECT_NE(line.find_first_not_of(" \t\r"), std::string::npos) << "blank line " << lines << "\n" << text;
    size_t starts = 0;
    for (size_t lt = line.find('<'); lt != std::string::npos; lt = line.find('<', lt + 1)) {
      starts += lt + 1 < line.size() && line[lt + 1] != '/' && line[lt + 1] != '?' ? 1 : 0;
    }
    EXPECT_LE(starts, 1u) << line;
  }
  EXPECT_GT(lines, 12u) << text;
  Start(machine_);
  EXPECT_EQ(WQPOL_GetInt(kInt), 25);
  WQPolicyListItem* items = nullptr;
  uint32_t count = 0;
  ASSERT_EQ(WQPOL_GetList(kList, &items, &count), S_OK);
  EXPECT_EQ(count, 6u);
  WQPOL_FreeList(items, count);
}

// Writers in several processes start together while no machine file exists
// yet: the first one to save creates it, and none overwrites another's
// change. Each waits behind every save before its own, which on a loaded
// machine takes long; the alarm only ends a writer that hangs.
TEST_F(PolicyStore, FirstCreationLosesNoChange) {
  constexpr unsigned kHangGuard = 600;
  for (int writers : {8, 32}) {
    for (int round = 0; round < 4; ++round) {
      SCOPED_TRACE(std::to_string(writers) + " writers, round " + std::to_string(round));
      unlink(machine_.c_str());
      Start(machine_);
      int go[2];
      ASSERT_EQ(pipe(go), 0);
      std::vector<pid_t> pids;
      for (int w = 0; w < writers; ++w) {
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
          close(go[1]);
          char c;
          if (read(go[0], &c, 1) != 0) {  // all start when the pipe closes
            _exit(2);
          }
          alarm(kHangGuard);
          std::wstring name = L"w" + std::to_wstring(w);
          _exit(WQPOL_SetMachineListItem(kList, name.c_str(), L"v") == S_OK ? 0 : 1);
        }
        pids.push_back(pid);
      }
      close(go[0]);
      close(go[1]);
      for (pid_t pid : pids) {
        int status = 0;
        waitpid(pid, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
      }
      Start(machine_);
      WQPolicyListItem* items = nullptr;
      uint32_t count = 0;
      ASSERT_EQ(WQPOL_GetList(kList, &items, &count), S_OK);
      WQPOL_FreeList(items, count);
      EXPECT_EQ(count, static_cast<uint32_t>(writers));
    }
  }
}

// A FIFO as the machine file or as an import source is refused at once,
// naming its path; so is a folder.
TEST_F(PolicyStore, FilesThatAreNotRegularAreRefusedWithoutBlocking) {
  ASSERT_EQ(mkfifo(machine_.c_str(), 0644), 0);
  EXPECT_EQ(InChild([&] {
              HRESULT check = WQPOL_CheckMachineFile();
              HRESULT write = WQPOL_SetMachineInt(kInt, 1);
              const wchar_t* subject = WQERR_PeekFailureSubject(write);
              return check == E_BAD_PATHNAME && write == E_BAD_PATHNAME && subject != nullptr &&
                             Narrow(subject) == machine_
                         ? 0
                         : 1;
            }),
            0);

  const std::string other = dir_ / "other.xml";
  Start(other);
  const std::string fifo = dir_ / "source.xml";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
  EXPECT_EQ(InChild([&] {
              HRESULT hr = WQPOL_Import(Wide(fifo).c_str());
              const wchar_t* subject = WQERR_PeekFailureSubject(hr);
              return hr == E_BAD_PATHNAME && subject != nullptr && Narrow(subject) == fifo ? 0 : 1;
            }),
            0);
  EXPECT_EQ(WQPOL_Import(Wide(dir_.path()).c_str()), WQHR_FromErrno(EISDIR));
  EXPECT_NE(access(other.c_str(), F_OK), 0);
}

TEST_F(PolicyStore, ImportRefusesIntegersItCannotHoldExactly) {
  const EnglishCatalogue catalogue;
  ASSERT_EQ(WQPOL_SetMachineInt(kInt, 20), S_OK);
  const std::string before = vyrtest::ReadFile(machine_);
  const std::string source = dir_ / "source.xml";
  auto write = [&](const std::string& text) {
    vyrtest::WriteFile(source, "<export><policies><policy id='" + Id(kInt) + "'><int>" + text +
                                   "</int></policy><policy id='" + Id(kBool) +
                                   "'><bool>False</bool></policy></policies></export>");
  };
  // Beyond the whole numbers, what a change would refuse too: a sign, and
  // the largest int32.
  for (const char* bad : {"99999999999999999999", "-2147483649", "2147483648", "12abc", "", " ", "1 2",
                          "0x10", "+-1", "4294967297", "-2147483648", "2147483647", "-1"}) {
    SCOPED_TRACE(bad);
    write(bad);
    HRESULT hr = WQPOL_Import(Wide(source).c_str());
    EXPECT_EQ(hr, E_INVALID_DATA);
    const wchar_t* subject = WQERR_PeekFailureSubject(hr);
    ASSERT_NE(subject, nullptr);
    EXPECT_NE(Narrow(subject).find(source + ": policy " + std::to_string(Number(kInt))), std::string::npos)
        << Narrow(subject);
    EXPECT_EQ(vyrtest::ReadFile(machine_), before);
    EXPECT_EQ(WQPOL_GetInt(kInt), 20);
  }
  const std::pair<const char*, int32_t> good[] = {
      {"0", 0}, {"2147483646", INT32_MAX - 1}, {" 7\n ", 7}, {"+5", 5}, {"-0", 0}};
  for (const auto& [text, value] : good) {
    SCOPED_TRACE(text);
    write(text);
    ASSERT_EQ(WQPOL_Import(Wide(source).c_str()), S_OK);
    EXPECT_EQ(WQPOL_GetInt(kInt), value);
    EXPECT_EQ(WQPOL_GetBool(kBool), 0u);
  }
}

// The import asks the table of value checks that a change asks: a bounded
// number, a list item the list's check refuses, and a file that is no
// policy file are refused before anything is saved.
TEST_F(PolicyStore, ImportRefusesWhatTheValueChecksRefuse) {
  constexpr uint32_t kQuality = 98;    // bounded 0 to 100
  constexpr uint32_t kMandatory = 121;  // items checked by the mandatory-items slot
  const EnglishCatalogue catalogue;
  ASSERT_EQ(WQPOL_SetMachineInt(kInt, 20), S_OK);
  const std::string before = vyrtest::ReadFile(machine_);
  const std::string source = dir_ / "source.xml";
  WQPOL_SetItemCheck(kWQPolicyMandatoryItems, [](const wchar_t*, const wchar_t* value) {
    return wcscmp(value, L"bad") == 0 ? E_WQ_WQKI_MANDATORY_HASH_MISSING : S_OK;
  });
  const struct {
    std::string text;
    HRESULT result;
  } cases[] = {
      {"<export><policies><policy id='" + Id(kQuality) + "'><int>101</int></policy></policies></export>",
       E_INVALID_DATA},
      {"<export><policies><policy id='" + Id(kQuality) + "'><int>-1</int></policy></policies></export>",
       E_INVALID_DATA},
      {"<export><policies><policy id='" + Id(kMandatory) +
           "'><list><name>a</name><val>good</val></list><list><name>b</name><val>bad</val></list></policy>"
           "</policies></export>",
       E_WQ_WQKI_MANDATORY_HASH_MISSING},
      {"<foo/>", E_INVALID_DATA},
      {"<foo><policy id='" + Id(kInt) + "'><int>5</int></policy></foo>", E_INVALID_DATA},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    vyrtest::WriteFile(source, c.text);
    const HRESULT hr = WQPOL_Import(Wide(source).c_str());
    EXPECT_EQ(hr, c.result);
    const wchar_t* subject = WQERR_PeekFailureSubject(hr);
    ASSERT_NE(subject, nullptr);
    EXPECT_EQ(Narrow(subject).rfind(source, 0), 0u) << Narrow(subject);
    EXPECT_EQ(vyrtest::ReadFile(machine_), before);
  }
  // At the bounds, and in files of every root a policy file has.
  for (const std::string root : {"export", "root", "x"}) {
    SCOPED_TRACE(root);
    vyrtest::WriteFile(source, "<" + root + "><policies><policy id='" + Id(kQuality) + "'><int>100</int></policy>"
                               "<policy id='" + Id(kMandatory) + "'><list><name>a</name><val>good</val></list>"
                               "</policy></policies></" + root + ">");
    EXPECT_EQ(WQPOL_Import(Wide(source).c_str()), S_OK);
    EXPECT_EQ(WQPOL_GetInt(kQuality), 100);
  }
  WQPOL_SetItemCheck(kWQPolicyMandatoryItems, nullptr);
}

// The import builds a list in one pass; the file must be the one that
// adding the same items one at a time gives, empty values and names that
// differ beyond ASCII case included (names given twice are refused).
TEST_F(PolicyStore, ImportedListIsTheListOfItemByItemAdds) {
  struct Entry {
    std::string name, value;
  };
  const std::vector<Entry> entries = {{"a", "1"}, {"B", "2"}, {"c", ""}, {"d", "5"}, {"é", "6"}, {"É", "7"}, {"e", "9"}};
  std::string source = "<export><policies><policy id='" + Id(kBool) + "'><bool>True</bool></policy>"
                       "<policy id='" + Id(kList) + "'>";
  for (const Entry& e : entries) {
    source += "<list><name>" + e.name + "</name><val>" + e.value + "</val></list>";
  }
  source += "</policy></policies></export>";
  const std::string sourcePath = dir_ / "source.xml";
  vyrtest::WriteFile(sourcePath, source);

  // The same start in both files: a stale list item and another policy.
  auto prepare = [&]() {
    ASSERT_EQ(WQPOL_SetMachineListItem(kList, L"stale", L"x"), S_OK);
    ASSERT_EQ(WQPOL_SetMachineInt(kInt, 3), S_OK);
  };
  prepare();
  ASSERT_EQ(WQPOL_Import(Wide(sourcePath).c_str()), S_OK);
  const std::string imported = vyrtest::ReadFile(machine_);

  // By hand: what the import does, one item at a time, in the order the
  // source's list is read.
  const std::string byHand = dir_ / "by-hand.xml";
  Start(byHand);
  prepare();
  iWQXmlPolicies* from = nullptr;
  ASSERT_EQ(WQPOL_CreateXmlPolicies(&from), S_OK);
  ASSERT_EQ(from->SetFileName(Wide(sourcePath).c_str(), kWQPolStandalone), S_OK);
  ASSERT_EQ(from->Load(), S_OK);
  WQPolicyListItem* items = nullptr;
  uint32_t count = 0;
  ASSERT_EQ(from->GetList(kList, &items, &count), S_OK);
  from->Release();
  // Policies in index order, as the import takes them.
  ASSERT_LT(kList, kBool);
  ASSERT_EQ(WQPOL_RemoveMachinePolicy(kList), S_OK);
  for (uint32_t i = 0; i < count; ++i) {
    ASSERT_EQ(WQPOL_SetMachineListItem(kList, items[i].name, items[i].value), S_OK);
  }
  WQPOL_FreeList(items, count);
  ASSERT_EQ(WQPOL_SetMachineBool(kBool, 1), S_OK);
  EXPECT_EQ(imported, vyrtest::ReadFile(byHand));
}

// An export file: a bool, an int, a string and the list with n items.
std::string ExportText(uint32_t n) {
  auto Id = [](uint32_t index) { return Narrow(WQPOL_FindDefinition(index)->id); };
  std::string text = "<?xml version=\"1.0\"?>\n<export><host>h</host><date>d</date><policies>"
                     "<policy id='" + Id(kBool) + "'><bool>False</bool></policy>"
                     "<policy id='" + Id(kInt) + "'><int>12</int></policy>"
                     "<policy id='" + Id(kString) + "'><sz>a &amp; b</sz></policy>"
                     "<policy id='" + Id(kList) + "'>";
  for (uint32_t i = 0; i < n; ++i) {
    text += "<list><name>root" + std::to_string(i) + "</name><val>CN=Root " + std::to_string(i) + ",O=Example</val></list>";
  }
  return text + "</policy></policies></export>\n";
}


// The nodes that XPath searches visit while op runs.
uint64_t Visits(const std::function<void()>& op) {
  const uint64_t before = WQXML_XPathVisits();
  op();
  return WQXML_XPathVisits() - before;
}

// Each operation on a machine file (or source) with one item, N and 4N
// items: what 3N more items add is at most 3.3 times what the first N add.
// Searching the growing list again for each item made it about 15 times.
TEST_F(PolicyStore, WorkPerItemStaysTheSameAsTheListGrows) {
  constexpr uint32_t kN = 400;
  struct Case {
    const char* what;
    std::function<void(const std::string& file)> run;
  };
  const std::string out = dir_ / "out.xml";
  const std::vector<Case> cases = {
      {"ep", [&](const std::string& file) {
         Start(file);
         ASSERT_EQ(WQPOL_Export(Wide(out).c_str(), 0), S_OK);
       }},
      {"ep -a", [&](const std::string& file) {
         Start(file);
         ASSERT_EQ(WQPOL_Export(Wide(out).c_str(), 1), S_OK);
       }},
      {"ip", [&](const std::string& file) {
         Start(dir_ / "empty.xml");
         ASSERT_EQ(WQPOL_Import(Wide(file).c_str()), S_OK);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    uint64_t visits[3] = {};
    const uint32_t sizes[3] = {1, kN, 4 * kN};
    for (int i = 0; i < 3; ++i) {
      const std::string file = dir_ / ("policies" + std::to_string(sizes[i]) + ".xml");
      vyrtest::WriteFile(file, ExportText(sizes[i]));
      unlink((dir_ / "empty.xml").c_str());
      visits[i] = Visits([&] { c.run(file); });
    }
    ASSERT_GT(visits[1], visits[0]);
    const double first = static_cast<double>(visits[1] - visits[0]);
    const double next = static_cast<double>(visits[2] - visits[1]);
    EXPECT_LE(next / first, 3.3) << visits[0] << " " << visits[1] << " " << visits[2];
  }
}

// The reference: the export the program made by setting every item of a
// list one at a time, in a standalone file.
void ExportItemByItem(const std::string& path, uint32_t all) {
  iWQXmlPolicies* to = nullptr;
  ASSERT_EQ(WQPOL_CreateXmlPolicies(&to), S_OK);
  ASSERT_EQ(to->SetFileName(Wide(path).c_str(), kWQPolStandalone | kWQPolNoSave), S_OK);
  ASSERT_EQ(to->NewExportDocument(), S_OK);
  std::vector<uint32_t> order;
  const WQPolicyValueRow* rows = WQPOL_ProductValueRows();
  for (uint32_t r = 0; r < kWQPolicyRowCount; ++r) {
    const uint32_t index = rows[r].index;
    if (WQPOL_FindDefinition(index) != nullptr &&
        (rows[r].flags & (kWQPolicyAlias | kWQPolicyFixed | kWQPolicyHidden)) == 0) {
      order.push_back(index);
    }
  }
  std::sort(order.begin(), order.end(), [](uint32_t a, uint32_t b) {
    return WQPOL_FindDefinition(a)->number < WQPOL_FindDefinition(b)->number;
  });
  for (uint32_t index : order) {
    if (all == 0 && WQPOL_IsDefined(index) == 0) {
      continue;
    }
    switch (WQPOL_FindDefinition(index)->type) {
      case eWQPolicyType_Bool:
        ASSERT_EQ(to->SetBool(index, WQPOL_GetBool(index)), S_OK);
        break;
      case eWQPolicyType_Int:
        ASSERT_EQ(to->SetInt(index, WQPOL_GetInt(index)), S_OK);
        break;
      case eWQPolicyType_List: {
        WQPolicyListItem* items = nullptr;
        uint32_t count = 0;
        ASSERT_EQ(WQPOL_GetList(index, &items, &count), S_OK);
        for (uint32_t i = 0; i < count; ++i) {
          ASSERT_EQ(to->SetListItem(index, items[i].name, items[i].value), S_OK);
        }
        WQPOL_FreeList(items, count);
        break;
      }
      default: {
        wchar_t* text = WQPOL_GetString(index, 0);
        ASSERT_EQ(to->SetString(index, text), S_OK);
        free(text);
      }
    }
  }
  ASSERT_EQ(to->Save(), S_OK);
  to->Release();
}

std::string WithoutDate(const std::string& text) { return std::regex_replace(text, std::regex("<date>[^<]*</date>"), ""); }

// A machine file of every kind of value, the list with repeated names in
// any ASCII case, empty values and text that needs escaping: the export,
// with and without every policy, is byte for byte the reference's.
TEST_F(PolicyStore, ExportIsTheFileOfItemByItemSets) {
  const std::string machine = dir_ / "machine.xml";
  std::string text = "<?xml version=\"1.0\"?>\n<root><policies>"
                     "<policy id='" + Id(kBool) + "'><bool>True</bool></policy>"
                     "<policy id='" + Id(kList) + "'>";
  const char* items[][2] = {{"a", "1"}, {"B", "2"},        {"c", ""},   {"b", "3 &lt;&amp;&gt; \"q\""},
                            {"A", "4"}, {"d", "tab\there"}, {"é", "6"}, {"É", "7"},
                            {"c", "8"}, {"e", "line\nbreak"}};
  for (const auto& item : items) {
    text += std::string("<list><name>") + item[0] + "</name><val>" + item[1] + "</val></list>";
  }
  text += "</policy><policy id='" + Id(kInt) + "'><int>-7</int></policy>"
          "<policy id='" + Id(kString) + "'><sz> x=1 ; y=&amp;2 </sz></policy></policies></root>\n";
  vyrtest::WriteFile(machine, text);
  for (uint32_t all : {0u, 1u}) {
    SCOPED_TRACE(all);
    Start(machine);
    const std::string ours = dir_ / "ours.xml";
    const std::string reference = dir_ / "reference.xml";
    ASSERT_EQ(WQPOL_Export(Wide(ours).c_str(), all), S_OK);
    ExportItemByItem(reference, all);
    const std::string exported = vyrtest::ReadFile(ours);
    EXPECT_NE(exported.find("<name>e</name>"), std::string::npos);
    EXPECT_EQ(WithoutDate(exported), WithoutDate(vyrtest::ReadFile(reference)));
  }
}

// libxml2's memory, counted through its allocation hooks.
int64_t g_live = 0;
int64_t g_peak = 0;

void Count(void* block, int sign) {
  if (block != nullptr) {
    g_live += sign * static_cast<int64_t>(malloc_usable_size(block));
    g_peak = std::max(g_peak, g_live);
  }
}
void* CountedMalloc(size_t size) {
  void* block = malloc(size);
  Count(block, 1);
  return block;
}
void CountedFree(void* block) {
  Count(block, -1);
  free(block);
}
void* CountedRealloc(void* block, size_t size) {
  Count(block, -1);
  void* grown = realloc(block, size);
  Count(grown != nullptr ? grown : block, 1);
  return grown;
}
char* CountedStrdup(const char* text) {
  char* copy = strdup(text);
  Count(copy, 1);
  return copy;
}

// The most memory libxml2 held above its start while op ran, in a child
// process; -1 when op failed.
int64_t PeakIn(const std::function<bool()>& op) {
  int pipes[2];
  if (pipe(pipes) != 0) {
    return -1;
  }
  const pid_t pid = fork();
  if (pid == 0) {
    close(pipes[0]);
    xmlMemSetup(CountedFree, CountedMalloc, CountedRealloc, CountedStrdup);
    g_live = g_peak = 0;
    const int64_t peak = op() ? g_peak : -1;
    _exit(write(pipes[1], &peak, sizeof peak) == sizeof peak ? 0 : 1);
  }
  close(pipes[1]);
  int64_t peak = -1;
  if (read(pipes[0], &peak, sizeof peak) != sizeof peak) {
    peak = -1;
  }
  close(pipes[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  return peak;
}

// The peer's peak: the file read and written back indented (xmllint
// --format's work).
int64_t FormatCopyPeak(const std::string& from, const std::string& to) {
  return PeakIn([&] {
    xmlDoc* doc = xmlReadFile(from.c_str(), nullptr, XML_PARSE_NONET);
    const bool ok = doc != nullptr && xmlSaveFormatFile(to.c_str(), doc, 1) > 0;
    xmlFreeDoc(doc);
    return ok;
  });
}

// ip of a large list into an empty machine file holds at most 1.5 times what
// reading the file and writing it back indented takes (xmllint --format's
// work); holding the parsed source and the new file whole at once took
// twice that and more.
TEST_F(PolicyStore, ImportHoldsOneListAtATime) {
  const std::string source = dir_ / "source.xml";
  vyrtest::WriteFile(source, ExportText(20000));
  const int64_t peer = FormatCopyPeak(source, dir_ / "copy.xml");
  const std::string machine = dir_ / "machine.xml";
  const int64_t ours = PeakIn([&] {
    Start(machine);
    return WQPOL_Import(Wide(source).c_str()) == S_OK;
  });
  ASSERT_GT(peer, 0);
  ASSERT_GT(ours, 0);
  EXPECT_LE(static_cast<double>(ours) / static_cast<double>(peer), 1.5) << ours << " " << peer;
  // And the import is whole.
  Start(machine);
  WQPolicyListItem* items = nullptr;
  uint32_t count = 0;
  ASSERT_EQ(WQPOL_GetList(kList, &items, &count), S_OK);
  EXPECT_EQ(count, 20000u);
  WQPOL_FreeList(items, count);
  EXPECT_EQ(WQPOL_GetInt(kInt), 12);
}

// ep of a large list from the indented machine file ip wrote holds no more
// of libxml2's memory than reading that file and writing it back indented
// takes: the machine file's tree, with the layout it was read with, beside
// the export's took a third more (about 0.7 of it when one tree at a time). The export is still the whole list,
// and the machine file is read again afterwards.
TEST_F(PolicyStore, ExportHoldsOneDocumentAtATime) {
  const std::string source = dir_ / "source.xml";
  vyrtest::WriteFile(source, ExportText(20000));
  const std::string machine = dir_ / "machine.xml";
  Start(machine);
  ASSERT_EQ(WQPOL_Import(Wide(source).c_str()), S_OK);
  // The child counts from nothing: no tree of this process is freed there.
  WQPOL_Term();
  const int64_t peer = FormatCopyPeak(machine, dir_ / "copy.xml");
  const std::string exported = dir_ / "exported.xml";
  const int64_t ours = PeakIn([&] {
    Start(machine);
    return WQPOL_Export(Wide(exported).c_str(), 0) == S_OK;
  });
  ASSERT_GT(peer, 0);
  ASSERT_GT(ours, 0);
  EXPECT_LE(static_cast<double>(ours) / static_cast<double>(peer), 1.0) << ours << " " << peer;
  const std::string text = vyrtest::ReadFile(exported);
  EXPECT_NE(text.find("<name>root19999</name>"), std::string::npos);
  Start(machine);
  ASSERT_EQ(WQPOL_Export(Wide(exported).c_str(), 0), S_OK);
  EXPECT_EQ(WQPOL_GetInt(kInt), 12);
  EXPECT_EQ(WQPOL_GetListItem(kList, L"root7", nullptr, nullptr), S_OK);
}

// What the import frees of its source as it goes is only what nothing
// later reads: a policy written inside a list item, or a list inside
// another policy's text, is still read as before.
TEST_F(PolicyStore, ImportFreesOnlyWhatNothingElseReads) {
  struct Case {
    const char* what;
    std::string source;
    int32_t intValue;            // of kInt after the import
    std::wstring stringValue;    // of kString after the import
  };
  const std::string list = "<policy id='" + Id(kList) + "'>";
  const std::vector<Case> cases = {
      {"a policy inside an item",
       "<export><policies>" + list + "<list><name>a</name><val>1</val><policy id='" + Id(kInt) +
           "'><int>5</int></policy></list></policy></policies></export>",
       5, L""},
      {"a policy inside an item's value",
       "<export><policies>" + list + "<list><name>a</name><val>1<policy id='" + Id(kInt) +
           "'><int>6</int></policy></val></list></policy></policies></export>",
       6, L""},
      {"the list inside another policy's text",
       "<export><policies><policy id='" + Id(kString) + "'><sz>x" + list +
           "<list><name>n</name><val>v</val></list></policy></sz></policy></policies></export>",
       0, L"xnv"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string source = dir_ / "source.xml";
    vyrtest::WriteFile(source, c.source);
    const std::string machine = dir_ / "machine.xml";
    unlink(machine.c_str());
    Start(machine);
    ASSERT_EQ(WQPOL_Import(Wide(source).c_str()), S_OK);
    EXPECT_EQ(WQPOL_GetListItem(kList, c.stringValue.empty() ? L"a" : L"n", nullptr, nullptr), S_OK);
    if (c.intValue != 0) {
      EXPECT_EQ(WQPOL_GetInt(kInt), c.intValue);
    } else {
      wchar_t* text = WQPOL_GetString(kString, 0);
      EXPECT_EQ(std::wstring(text != nullptr ? text : L""), c.stringValue);
      free(text);
    }
  }
}

bool NamesFile(HRESULT hr, const std::string& path) {
  const wchar_t* subject = WQERR_PeekFailureSubject(hr);
  return subject != nullptr && Narrow(subject) == path;
}

int g_waits = 0;

void CountWait(int) { ++g_waits; }

// Another user keeps a lock on the machine file (0644, as mp makes it) and
// never lets go. Since every save replaces the file whole, a reader reads
// its last content once the wait is over; a writer fails naming the file
// and changes nothing. The read and the write wait once between them. The
// lock outlasts any wait, so nothing here depends on time; each failed
// check sets its own bit of the status.
TEST_F(PolicyStore, AnotherUsersLockNeverStopsAReader) {
  ASSERT_EQ(WQPOL_SetMachineInt(kInt, 7), S_OK);
  ASSERT_EQ(chmod(dir_.path().c_str(), 0755), 0);
  ASSERT_EQ(chmod(machine_.c_str(), 0644), 0);
  const std::string before = vyrtest::ReadFile(machine_);
  for (const char* how : {"-x", "-s"}) {
    SCOPED_TRACE(how);
    vyrtest::OtherUsersLock held(machine_, how);
    ASSERT_TRUE(held.held());
    Start(machine_);  // a fresh layer reads the file anew
    EXPECT_EQ(InChild([&] {
                WQFILE_SetLockWait(50);
                WQFILE_SetLockWaitHookForTests(CountWait);
                int failed = 0;
                failed |= WQPOL_CheckMachineFile() == S_OK ? 0 : 1;
                failed |= WQPOL_GetInt(kInt) == 7 ? 0 : 2;
                const HRESULT hr = WQPOL_SetMachineInt(kInt, 8);
                failed |= hr == E_SHARING_VIOLATION && NamesFile(hr, machine_) ? 0 : 4;
                failed |= WQPOL_GetInt(kInt) == 7 ? 0 : 8;
                failed |= g_waits == 1 ? 0 : 16;
                return failed;
              }, 30),
              0);
    EXPECT_EQ(vyrtest::ReadFile(machine_), before);
  }
}

// A machine file that another user cannot reach, because of its own mode or
// a folder on its path, is the same error naming the file for that user;
// only a file that does not exist means the defaults. With the folder shut
// the user cannot tell whether a file is there, so that is the error too.
TEST_F(PolicyStore, UnreachableFileIsAnErrorAndOnlyAMissingOneMeansDefaults) {
  const int32_t builtIn = WQPOL_GetInt(kInt);
  ASSERT_NE(builtIn, 7);
  ASSERT_EQ(chmod(dir_.path().c_str(), 0755), 0);
  const std::string folder = dir_ / "etc";
  const std::string file = folder + "/vyr_pro-policies.xml";
  struct Case {
    const char* name;
    mode_t folderMode;
    int fileMode;  // -1: no file
    HRESULT check;
  };
  const Case cases[] = {
      {"folder shut", 0700, 0644, E_DENIED},
      {"file shut", 0755, 0600, E_DENIED},
      {"no file", 0755, -1, S_OK},
      {"no file in a shut folder", 0700, -1, E_DENIED},
      {"readable", 0755, 0644, S_OK},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
    if (c.fileMode >= 0) {
      Start(file);
      ASSERT_EQ(WQPOL_SetMachineInt(kInt, 7), S_OK);
      ASSERT_EQ(chmod(file.c_str(), static_cast<mode_t>(c.fileMode)), 0);
    }
    ASSERT_EQ(chmod(folder.c_str(), c.folderMode), 0);
    EXPECT_EQ(InChild([&] {
                // What setpriv does for the second user.
                if (setgroups(0, nullptr) != 0 || setresgid(65534, 65534, 65534) != 0 ||
                    setresuid(65534, 65534, 65534) != 0) {
                  return 99;
                }
                Start(file);
                int failed = 0;
                const HRESULT hr = WQPOL_CheckMachineFile();
                failed |= hr == c.check ? 0 : 1;
                failed |= SUCCEEDED(hr) || NamesFile(hr, file) ? 0 : 2;
                const int32_t expected = c.check == S_OK && c.fileMode >= 0 ? 7 : builtIn;
                failed |= WQPOL_GetInt(kInt) == expected ? 0 : 4;
                return failed;
              }),
              0);
    ASSERT_EQ(chmod(folder.c_str(), 0755), 0);
    unlink(file.c_str());
    ASSERT_EQ(rmdir(folder.c_str()), 0);
  }
}

}  // namespace

}  // namespace policy_store_test
