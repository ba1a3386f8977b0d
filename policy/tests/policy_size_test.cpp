// Policies of many items: export and import do a bounded work per item (the
// nodes their XPath searches visit, counted by the XML layer), an export
// is the file that setting its items one by one gives, an import never
// holds the source's list and its own at once, and what an import frees of
// its source early is only what nothing later reads.
#include <gtest/gtest.h>
#include <malloc.h>
#include <sys/wait.h>
#include <unistd.h>

#include <libxml/parser.h>
#include <libxml/tree.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <regex>
#include <string>
#include <vector>

#include "foundation/wqxml.h"
#include "testenv.h"
#include "policy/policies.h"

namespace policy_size_test {

namespace {

std::wstring Wide(const std::string& s) { return std::wstring(s.begin(), s.end()); }
std::string Narrow(const std::wstring& s) { return std::string(s.begin(), s.end()); }

constexpr uint32_t kList = 31;     // a list policy
constexpr uint32_t kBool = 32;     // a bool policy
constexpr uint32_t kInt = 99;      // an int policy
constexpr uint32_t kString = 200;  // a string policy

std::string Id(uint32_t index) { return Narrow(WQPOL_FindDefinition(index)->id); }

// An export file: a bool, an int, a string and the list with n items.
std::string ExportText(uint32_t n) {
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

class PolicySize : public ::testing::Test {
 protected:
  void SetUp() override { Start(dir_ / "unused.xml"); }
  void TearDown() override { WQPOL_Term(); }
  void Start(const std::string& machine) {
    WQPOL_Term();
    ASSERT_EQ(WQPOL_Init(Wide(machine).c_str(), nullptr, L"vyr_pro", WQPOL_ProductDefinitions(),
                         WQPOL_ProductValueRows(), kWQPolicyRowCount, WQPOL_ProductTechnicalNames()),
              S_OK);
  }
  // The nodes that XPath searches visit while op runs.
  static uint64_t Visits(const std::function<void()>& op) {
    const uint64_t before = WQXML_XPathVisits();
    op();
    return WQXML_XPathVisits() - before;
  }

  vyrtest::TempDir dir_;
};

// Each operation on a machine file (or source) with one item, N and 4N
// items: what 3N more items add is at most 3.3 times what the first N add.
// Searching the growing list again for each item made it about 15 times.
TEST_F(PolicySize, WorkPerItemStaysTheSameAsTheListGrows) {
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
TEST_F(PolicySize, ExportIsTheFileOfItemByItemSets) {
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

// ip of a large list into an empty machine file holds at most 1.5 times what
// reading the file and writing it back indented takes (xmllint --format's
// work); holding the parsed source and the new file whole at once took
// twice that and more.
TEST_F(PolicySize, ImportHoldsOneListAtATime) {
  const std::string source = dir_ / "source.xml";
  vyrtest::WriteFile(source, ExportText(20000));
  const std::string copy = dir_ / "copy.xml";
  const int64_t peer = PeakIn([&] {
    xmlDoc* doc = xmlReadFile(source.c_str(), nullptr, XML_PARSE_NONET);
    const bool ok = doc != nullptr && xmlSaveFormatFile(copy.c_str(), doc, 1) > 0;
    xmlFreeDoc(doc);
    return ok;
  });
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

// What the import frees of its source as it goes is only what nothing
// later reads: a policy written inside a list item, or a list inside
// another policy's text, is still read as before.
TEST_F(PolicySize, ImportFreesOnlyWhatNothingElseReads) {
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

}  // namespace

}  // namespace policy_size_test
