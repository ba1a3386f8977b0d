// XML document objects: loading, saving, XPath selections, removal, DTD
// validation and the parser's guards.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "foundation/wqconv.h"
#include "foundation/wqstring.h"
#include "foundation/wqxml.h"
#include "testenv.h"

namespace xml_doc_test {

namespace {

// Converts UTF-8 to a std::wstring, so the buffer from the conversion is freed here and callers
// own nothing. It uses EXPECT because the ASSERT macros cannot be used in a function that returns
// a value.
std::wstring Wide(const std::string& s) {
  wchar_t* w = nullptr;
  EXPECT_EQ(WQUTF8_ToWide(s.c_str(), &w), S_OK);
  std::wstring out = w;
  free(w);
  return out;
}

// The text goes in as a counted string of raw bytes, not wide characters, so the parser sees the
// UTF-8 as written. The bytes are freed right after the load, so the document must not depend on
// them.
HRESULT LoadText(iWQXmlDoc* doc, const std::string& text) {
  WQBstr bytes = WQBSTR_AllocBytes(text.data(), static_cast<uint32_t>(text.size()));
  HRESULT hr = doc->LoadMemory(bytes);
  WQBSTR_Free(bytes);
  return hr;
}

// Turns a failed read into the text "<failed>", so that a comparison reports it. The pointer is
// then still null, or holds the text just copied; free takes either.
std::wstring Text(iWQXmlNode* node) {
  wchar_t* text = nullptr;
  HRESULT hr = node->GetText(&text);
  std::wstring result = SUCCEEDED(hr) ? text : L"<failed>";
  free(text);
  return result;
}

// Gives each test a new document object with nothing loaded. A failed creation is fatal in SetUp,
// so the test body does not run with a null document.
class XmlDocTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(WQXML_CreateDocument(doc_.Put()), S_OK); }
  WQComPtr<iWQXmlDoc> doc_;
};

TEST_F(XmlDocTest, SelectionsComeInReverseDocumentOrder) {
  ASSERT_EQ(LoadText(doc_.Get(), "<r><x>a</x><x>b</x><y><x>c</x></y></r>"), S_OK);
  iWQXmlNode** nodes = nullptr;
  uint32_t count = 0;
  ASSERT_EQ(doc_->SelectNodes(L"//x", &nodes, &count), S_OK);
  ASSERT_EQ(count, 3u);
  EXPECT_EQ(Text(nodes[0]), L"c");
  EXPECT_EQ(Text(nodes[1]), L"b");
  EXPECT_EQ(Text(nodes[2]), L"a");
  // Each selected node carries a reference of its own and the array is a separate allocation, so
  // the nodes are released first and the array freed afterwards.
  for (uint32_t i = 0; i < count; ++i) {
    nodes[i]->Release();
  }
  free(nodes);
  WQComPtr<iWQXmlNode> first;
  // The single selection gives the first match in document order, which is the last entry of the
  // array above.
  ASSERT_EQ(doc_->SelectNode(L"//x", first.Put()), S_OK);
  EXPECT_EQ(Text(first.Get()), L"a");

  count = 0;
  // Without an array the call just counts, and with neither result it tells by its return code
  // whether something matches.
  EXPECT_EQ(doc_->SelectNodes(L"//x", nullptr, &count), S_OK);
  EXPECT_EQ(count, 3u);
  EXPECT_EQ(doc_->SelectNodes(L"//x", nullptr, nullptr), S_OK);
  EXPECT_EQ(doc_->SelectNode(L"/r/y", nullptr), S_OK);

  struct Case {
    const wchar_t* xpath;
    HRESULT result;
  };
  // An expression that yields a number or a string is treated like one that matches nothing,
  // E_NOTFOUND. An expression that cannot be parsed is E_FAIL.
  const Case failures[] = {
      {L"count(//x)", E_NOTFOUND}, {L"string(/r)", E_NOTFOUND}, {L"//nothing", E_NOTFOUND},
      {L"//x[", E_FAIL},          {L"/r/@missing", E_NOTFOUND},
      // Namespace entries are copies that die with the result; the document
      // node is no tree node.
      {L"/r/namespace::*", E_FAIL}, {L"/", E_FAIL},
  };
  for (const Case& c : failures) {
    WQComPtr<iWQXmlNode> node;
    EXPECT_EQ(doc_->SelectNode(c.xpath, node.Put()), c.result) << static_cast<const void*>(c.xpath);
    EXPECT_FALSE(node);
    // A value that is no real pointer, to show that a failed selection leaves the caller's array
    // pointer untouched. It must be neither read nor freed.
    nodes = reinterpret_cast<iWQXmlNode**>(0x1);
    EXPECT_EQ(doc_->SelectNodes(c.xpath, &nodes, &count), c.result);
    EXPECT_EQ(nodes, reinterpret_cast<iWQXmlNode**>(0x1));
  }
}

// Threads that load and select in documents of their own at once, with
// failed loads and selections between, each find their own text: the
// parser and evaluation state kept between calls is never shared.
TEST(XmlDocThreads, LoadsAndSelectionsInManyThreadsFindTheirOwnText) {
  constexpr int kThreads = 4;
  constexpr int kRounds = 300;
  // The threads just count what went wrong; the number is checked once, after all of them have
  // been joined.
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t, &wrong] {
      for (int round = 0; round < kRounds; ++round) {
        WQComPtr<iWQXmlDoc> doc;
        // A text that no other thread or round uses, such as "2-17", so a result that came from
        // another document cannot pass. The first x element holds "no", so the name test of the
        // expression has to be applied as well.
        const std::string mine = std::to_string(t) + "-" + std::to_string(round);
        if (WQXML_CreateDocument(doc.Put()) != S_OK ||
            LoadText(doc.Get(), "<r><x>no</x><x name=\"" + mine + "\">" + mine + "</x></r>") != S_OK) {
          ++wrong;
          continue;
        }
        WQComPtr<iWQXmlNode> node;
        const std::wstring xpath = L"/r/x[@name='" + Wide(mine) + L"']";
        if (doc->SelectNode(xpath.c_str(), node.Put()) != S_OK || Text(node.Get()) != Wide(mine)) {
          ++wrong;
        }
        // Each tenth round makes a load and a selection fail on this same thread, 30 times in 300
        // rounds. Whatever the failures leave behind must not disturb the rounds that follow.
        if (round % 10 == 0) {
          WQComPtr<iWQXmlDoc> broken;
          if (WQXML_CreateDocument(broken.Put()) != S_OK || LoadText(broken.Get(), "<r><x>") == S_OK ||
              doc->SelectNode(L"//x[", nullptr) != E_FAIL) {
            ++wrong;
          }
        }
      }
    });
  }
  for (std::thread& thread : threads) {
    thread.join();
  }
  EXPECT_EQ(wrong.load(), 0);
}

TEST_F(XmlDocTest, RemoveNodesFreesEachNodeOnce) {
  ASSERT_EQ(LoadText(doc_.Get(), "<r><k name=\"a\"><k name=\"b\"/></k><v/></r>"), S_OK);
  EXPECT_EQ(doc_->RemoveNodes(L"//nothing"), E_NOTFOUND);
  // Matches an element and its descendant.
  ASSERT_EQ(doc_->RemoveNodes(L"//k"), S_OK);
  EXPECT_EQ(doc_->SelectNode(L"//k", nullptr), E_NOTFOUND);
  EXPECT_EQ(doc_->SelectNode(L"/r/v", nullptr), S_OK);
  // Again a child and its ancestor in one set, here with the root itself. The document remains but
  // has no root, hence E_NOTFOUND and not E_NOT_INITIALIZED.
  ASSERT_EQ(doc_->RemoveNodes(L"/r/v | /r"), S_OK);
  WQComPtr<iWQXmlNode> root;
  EXPECT_EQ(doc_->GetRoot(root.Put()), E_NOTFOUND);
}

TEST_F(XmlDocTest, StatesWithoutDocumentAndWithoutRoot) {
  WQComPtr<iWQXmlNode> node;
  WQBstr out = nullptr;
  uint32_t flag = 0;
  vyrtest::TempDir dir;
  std::wstring path = Wide(dir / "out.xml");
  EXPECT_EQ(doc_->GetRoot(node.Put()), E_NOT_INITIALIZED);
  EXPECT_EQ(doc_->SelectNode(L"/", node.Put()), E_NOT_INITIALIZED);
  EXPECT_EQ(doc_->SelectNodes(L"/", nullptr, nullptr), E_NOT_INITIALIZED);
  EXPECT_EQ(doc_->RemoveNodes(L"/r"), E_NOT_INITIALIZED);
  EXPECT_EQ(doc_->SaveToMemory(&out), E_NOT_INITIALIZED);
  EXPECT_EQ(doc_->SaveFile(path.c_str()), E_NOT_INITIALIZED);
  // This text has no DOCTYPE, which on a loaded document gives E_FAIL. The other code shows that
  // the missing document is noticed first.
  EXPECT_EQ(doc_->ValidateDtdMemory("<r/>", 4, &flag), E_NOT_INITIALIZED);

  // Now there is a document, but it has no root: asking for the root changes to E_NOTFOUND, while
  // saving to a file is still refused with E_NOT_INITIALIZED.
  ASSERT_EQ(doc_->New(), S_OK);
  EXPECT_EQ(doc_->GetRoot(node.Put()), E_NOTFOUND);
  EXPECT_EQ(doc_->SaveFile(path.c_str()), E_NOT_INITIALIZED);
  EXPECT_NE(access((dir / "out.xml").c_str(), F_OK), 0) << "nothing may be written";
}

TEST_F(XmlDocTest, FileRoundTripAndFailedLoad) {
  vyrtest::TempDir dir;
  std::wstring path = Wide(dir / "doc.xml");
  ASSERT_EQ(doc_->New(), S_OK);
  WQComPtr<iWQXmlNode> root;
  ASSERT_EQ(WQXML_CreateElement(L"registry", root.Put()), S_OK);
  ASSERT_EQ(doc_->SetRoot(root.Get()), S_OK);
  // The attribute value and the text hold characters beyond ASCII as well as '&' and '<', so the
  // round trip covers both the encoding and the escaping.
  ASSERT_EQ(WQXML_AddChildElement(root.Get(), L"regsz", L"name", L"n\u00e9", L"v\u4e2d&<", nullptr), S_OK);
  ASSERT_EQ(doc_->SaveFile(path.c_str()), S_OK);
  // A separate parser judges the file, so a mistake that saving and loading have in common would
  // not go unnoticed.
  vyrtest::ProcessResult lint = vyrtest::RunProcess({"xmllint", "--noout", dir / "doc.xml"});
  EXPECT_EQ(lint.status, 0) << lint.err;
  EXPECT_NE(vyrtest::ReadFile(dir / "doc.xml").find("\n  <regsz"), std::string::npos) << "indented";

  WQComPtr<iWQXmlDoc> again;
  ASSERT_EQ(WQXML_CreateDocument(again.Put()), S_OK);
  ASSERT_EQ(again->LoadFile(path.c_str()), S_OK);
  WQComPtr<iWQXmlNode> value;
  ASSERT_EQ(again->SelectNode(L"/registry/regsz[@name='n\u00e9']", value.Put()), S_OK);
  EXPECT_EQ(Text(value.Get()), L"v\u4e2d&<");
  // Let go before the next load, which discards the tree this node belongs to.
  value.Reset();

  std::wstring missing = Wide(dir / "missing.xml");
  // A failed load does not bring back the earlier content: the object is then in the state of one
  // that was never loaded.
  EXPECT_EQ(again->LoadFile(missing.c_str()), E_FAIL);
  WQComPtr<iWQXmlNode> none;
  EXPECT_EQ(again->GetRoot(none.Put()), E_NOT_INITIALIZED);
}

TEST_F(XmlDocTest, MemoryImageIsLatin1) {
  ASSERT_EQ(LoadText(doc_.Get(), "<r>\xc3\xa9</r>"), S_OK);
  WQBstr out = nullptr;
  ASSERT_EQ(doc_->SaveToMemory(&out), S_OK);
  // The counted string holds bytes and not wide characters, so its size comes from the byte
  // length. The two UTF-8 bytes of é have become the single byte E9, and the XML declaration has
  // to name the encoding that matches.
  std::string text(reinterpret_cast<const char*>(out), WQBSTR_ByteLen(out));
  WQBSTR_Free(out);
  EXPECT_NE(text.find("<r>\xe9</r>"), std::string::npos) << text;
  EXPECT_NE(text.find("ISO-8859-1"), std::string::npos);
}

TEST_F(XmlDocTest, SetRootReplacesAndFreesTheOldRoot) {
  ASSERT_EQ(LoadText(doc_.Get(), "<old><child/></old>"), S_OK);
  WQComPtr<iWQXmlNode> root;
  ASSERT_EQ(WQXML_CreateElement(L"new", root.Put()), S_OK);
  ASSERT_EQ(doc_->SetRoot(root.Get()), S_OK);
  root.Reset();  // now owned by the document
  WQComPtr<iWQXmlNode> got;
  // The element is fetched anew from the document, which shows that it outlives the object that
  // created it. The failed search for the child shows that the old tree is gone.
  ASSERT_EQ(doc_->GetRoot(got.Put()), S_OK);
  wchar_t* name = nullptr;
  ASSERT_EQ(got->GetName(&name), S_OK);
  EXPECT_STREQ(name, L"new");
  free(name);
  EXPECT_EQ(doc_->SelectNode(L"//child", nullptr), E_NOTFOUND);
}

TEST_F(XmlDocTest, DtdValidation) {
  ASSERT_EQ(LoadText(doc_.Get(), "<r><a/></r>"), S_OK);
  const std::string accepts = "<!DOCTYPE r [<!ELEMENT r (a)><!ELEMENT a EMPTY>]><r><a/></r>";
  // This text is valid under its own DTD, yet the expected answer is 0: the DTD is taken from the
  // buffer, but the document judged is the loaded one, whose r holds an a and not a b.
  const std::string refuses = "<!DOCTYPE r [<!ELEMENT r (b)><!ELEMENT b EMPTY>]><r><b/></r>";
  const std::string noDoctype = "<r><a/></r>";
  // Neither 0 nor 1, so an answer that was not written is noticed. S_OK says just that the
  // validation ran, and the verdict is in the flag.
  uint32_t flag = 7;
  EXPECT_EQ(doc_->ValidateDtdMemory(accepts.data(), static_cast<uint32_t>(accepts.size()), &flag), S_OK);
  EXPECT_EQ(flag, 1u);
  EXPECT_EQ(doc_->ValidateDtdMemory(refuses.data(), static_cast<uint32_t>(refuses.size()), &flag), S_OK);
  EXPECT_EQ(flag, 0u);
  EXPECT_EQ(doc_->ValidateDtdMemory(noDoctype.data(), static_cast<uint32_t>(noDoctype.size()), &flag), E_FAIL);
  EXPECT_EQ(doc_->ValidateDtdMemory("<r", 2, &flag), E_FAIL);

  vyrtest::TempDir dir;
  vyrtest::WriteFile(dir / "dtd.xml", refuses);
  flag = 7;
  EXPECT_EQ(doc_->ValidateDtdFile(Wide(dir / "dtd.xml").c_str(), &flag), S_OK);
  EXPECT_EQ(flag, 0u);
  EXPECT_EQ(doc_->ValidateDtdFile(Wide(dir / "none.xml").c_str(), &flag), E_FAIL);
}

// Documents from outside never expand entities without bound, never read
// other files through entities and never fetch a DTD.
TEST_F(XmlDocTest, ParserGuards) {
  std::string laughs = "<?xml version=\"1.0\"?><!DOCTYPE l [<!ENTITY a \"aaaaaaaaaa\">";
  char previous = 'a';
  // Each entity refers ten times to the one before. The first stands for 10 characters, b for 100,
  // and so on up to j with 10^10, all from a text of a few hundred bytes. The load has to fail
  // rather than expand it.
  for (char level = 'b'; level <= 'j'; ++level) {
    laughs += std::string("<!ENTITY ") + level + " \"";
    for (int i = 0; i < 10; ++i) {
      laughs += std::string("&") + previous + ";";
    }
    laughs += "\">";
    previous = level;
  }
  laughs += "]><l>&j;</l>";
  EXPECT_EQ(LoadText(doc_.Get(), laughs), E_FAIL);

  vyrtest::TempDir dir;
  vyrtest::WriteFile(dir / "secret.txt", "SECRET-CONTENT");
  vyrtest::WriteFile(dir / "ext.dtd", "<!ENTITY y \"FROM-DTD\">");
  const std::string external = "<!DOCTYPE l [<!ENTITY x SYSTEM \"" + dir / "secret.txt" + "\">]><l>&x;</l>";
  // The load succeeds and the entity simply stays without the file's content, so callers cannot
  // tell from the result that something was left out.
  ASSERT_EQ(LoadText(doc_.Get(), external), S_OK);
  {
    // The inner scope releases the root before the next load replaces the tree it belongs to.
    WQComPtr<iWQXmlNode> root;
    ASSERT_EQ(doc_->GetRoot(root.Put()), S_OK);
    EXPECT_EQ(Text(root.Get()).find(L"SECRET"), std::wstring::npos);
  }
  // Loaded from a file and not from memory, so that the relative name ext.dtd has a folder in
  // which it could be found.
  vyrtest::WriteFile(dir / "doc.xml", "<!DOCTYPE l SYSTEM \"ext.dtd\"><l>&y;</l>");
  ASSERT_EQ(doc_->LoadFile(Wide(dir / "doc.xml").c_str()), S_OK);
  {
    WQComPtr<iWQXmlNode> root;
    ASSERT_EQ(doc_->GetRoot(root.Put()), S_OK);
    EXPECT_EQ(Text(root.Get()).find(L"FROM-DTD"), std::wstring::npos);
  }
  const std::string remote = "<!DOCTYPE l SYSTEM \"http://127.0.0.1:9/x.dtd\"><l/>";
  // A DTD named by a remote address must not stop the load.
  EXPECT_EQ(LoadText(doc_.Get(), remote), S_OK);
}

TEST_F(XmlDocTest, NewFileBelongsToTheFolderOwner) {
  // Giving a folder to another user takes root rights, and so does creating a file in that user's
  // name.
  if (geteuid() != 0) {
    GTEST_SKIP() << "needs root to switch ids";
  }
  vyrtest::TempDir dir;
  ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);  // the new owner must reach it
  std::string folder = dir / "owned";
  ASSERT_EQ(mkdir(folder.c_str(), 0777), 0);
  ASSERT_EQ(chown(folder.c_str(), 65534, 65534), 0);
  ASSERT_EQ(LoadText(doc_.Get(), "<r/>"), S_OK);
  ASSERT_EQ(doc_->SaveFile(Wide(folder + "/new.xml").c_str()), S_OK);
  struct stat st;
  ASSERT_EQ(stat((folder + "/new.xml").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 65534u);
  EXPECT_EQ(st.st_gid, 65534u);
  // The effective ids have to be those of root again after the save; otherwise the rest of the
  // process would go on with the folder owner's rights.
  EXPECT_EQ(geteuid(), 0u);
  EXPECT_EQ(getegid(), 0u);
}

TEST_F(XmlDocTest, DocumentAnswersItsOwnIdOnly) {
  void* out = nullptr;
  // An interface that belongs to nodes is refused, and the result stays null. Asking for the
  // document's own interface gives the same pointer with a reference that the smart pointer
  // releases.
  EXPECT_EQ(doc_->QueryInterface(IID_iWQNodeInternal, &out), E_NOINTERFACE);
  EXPECT_EQ(out, nullptr);
  WQComPtr<iWQXmlDoc> same;
  ASSERT_EQ(doc_->QueryInterface(IID_iWQXmlDoc, same.PutVoid()), S_OK);
  EXPECT_EQ(same.Get(), doc_.Get());
  EXPECT_EQ(WQXML_CreateDocument(nullptr), E_INVALIDARG);
}

}  // namespace

}  // namespace xml_doc_test
