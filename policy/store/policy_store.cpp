// One policy file (machine, user or export) as an XML document: typed reads
// of one policy, single edits under an exclusive flock, import and export.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <libxml/tree.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cwchar>
#include <functional>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "foundation/rtc.h"
#include "foundation/wqfailpath.h"
#include "foundation/wqmsgtext.h"
#include "foundation/wqfilelock.h"
#include "foundation/wqresult.h"
#include "foundation/wqstring.h"
#include "foundation/wqtime.h"
#include "foundation/wqxml.h"
#include "policy_internal.h"
#include "foundation/wqdiag.h"
#include "foundation/wqconv.h"
#include "foundation/wqsys.h"

namespace {

// Subjects of import failures: "FILE: policy N: "TEXT" is not a whole
// number from MIN to MAX" and "FILE: policy N (ID) is written with a <E>
// element".
constexpr uint32_t kResNotWholeNumberText = 0x6031B;
constexpr uint32_t kResNotBoolText = 0x60400;
constexpr uint32_t kResWrongElementText = 0x6031A;
// "FILE: policy N: ITEM TEXT", with the mandatory-access item text.
constexpr uint32_t kResRefusedItemText = 0x603F7;
constexpr uint32_t kResMandatoryItemText = 0x603F6;
// What "FILE: policy N: " is followed by for an item or a policy given
// twice, and for an item without a name (a change refuses each).
constexpr uint32_t kResItemTwiceInFileText = 0x60401;
constexpr uint32_t kResPolicyTwiceInFileText = 0x60402;
constexpr uint32_t kResNamelessItemText = 0x60403;

std::atomic<bool> g_fileLocking{true};

// Compares names folding only the letters A to Z.
bool EqualAsciiNoCase(const wchar_t* a, const wchar_t* b) {
  auto fold = [](wchar_t c) { return (c >= L'A' && c <= L'Z') ? static_cast<wchar_t>(c + 32) : c; };
  for (; *a != L'\0' && *b != L'\0'; ++a, ++b) {
    if (fold(*a) != fold(*b)) {
      return false;
    }
  }
  return *a == *b;
}

HRESULT Positive(HRESULT hr) { return SUCCEEDED(hr) ? S_OK : hr; }

// How often a first save starts again because another process created the
// file meanwhile.
constexpr int kCreateAttempts = 32;

// A name with the letters A to Z folded, as EqualAsciiNoCase compares.
// Records "FILE: policy N: DETAIL" as the subject of a refused import,
// DETAIL the resource detailId with the item name, if any.
HRESULT RefuseImportItem(HRESULT hr, const wchar_t* sourcePath, uint32_t number, uint32_t detailId,
                         const wchar_t* item) {
  wchar_t* detail = item != nullptr ? WQRES_FormatString(detailId, item) : WQRES_LoadString(detailId);
  wchar_t* subject = WQRES_FormatString(kResRefusedItemText, sourcePath, number, detail != nullptr ? detail : L"");
  if (subject != nullptr) {
    WQERR_SetFailureSubject(hr, subject);
  }
  WQRES_FreeString(subject);
  WQRES_FreeString(detail);
  return hr;
}

std::wstring FoldedName(const wchar_t* name) {
  std::wstring out = name;
  for (wchar_t& c : out) {
    if (c >= L'A' && c <= L'Z') {
      c = static_cast<wchar_t>(c + 32);
    }
  }
  return out;
}

// A list item's name as a hash of its folded form and its position.
using NameKey = std::pair<uint64_t, uint32_t>;

NameKey KeyOfName(const wchar_t* name, uint32_t position) {
  return {std::hash<std::wstring>{}(FoldedName(name)), position};
}

// Of items added one by one, where a later item replaces an earlier one of
// the same name, the one of each name that stands: the last. The names are
// held as hashes, a few bytes an item however long they are, and read again
// (foldedName of a position) only where hashes meet.
std::vector<bool> StandingItems(std::vector<NameKey>* keys, uint32_t count,
                                const std::function<std::wstring(uint32_t)>& foldedName) {
  std::sort(keys->begin(), keys->end());
  std::vector<bool> stands(count, false);
  std::vector<std::wstring> seen;
  for (size_t group = 0; group < keys->size();) {
    size_t end = group + 1;
    while (end < keys->size() && (*keys)[end].first == (*keys)[group].first) {
      ++end;
    }
    if (end - group == 1) {
      stands[(*keys)[group].second] = true;
    } else {
      // The last first: each name met for the first time stands.
      seen.clear();
      for (size_t k = end; k-- > group;) {
        std::wstring name = foldedName((*keys)[k].second);
        if (std::find(seen.begin(), seen.end(), name) == seen.end()) {
          stands[(*keys)[k].second] = true;
          seen.push_back(std::move(name));
        }
      }
    }
    group = end;
  }
  return stands;
}

// A whole decimal number of the int32 range, blanks around it allowed.
bool ParseWholeInt(const wchar_t* text, int32_t* out) {
  if (text == nullptr) {
    return false;
  }
  auto blank = [](wchar_t c) { return c == L' ' || c == L'\t' || c == L'\r' || c == L'\n'; };
  while (blank(*text)) {
    ++text;
  }
  bool negative = *text == L'-';
  if (*text == L'-' || *text == L'+') {
    ++text;
  }
  if (*text < L'0' || *text > L'9') {
    return false;
  }
  int64_t value = 0;
  for (; *text >= L'0' && *text <= L'9'; ++text) {
    value = value * 10 + (*text - L'0');
    if (value > static_cast<int64_t>(INT32_MAX) + 1) {
      return false;
    }
  }
  while (blank(*text)) {
    ++text;
  }
  if (*text != L'\0') {
    return false;
  }
  value = negative ? -value : value;
  if (value < INT32_MIN || value > INT32_MAX) {
    return false;
  }
  *out = static_cast<int32_t>(value);
  return true;
}

// Opens a file to read without ever blocking (a FIFO would wait for a
// writer) and refuses anything but a regular file.
HRESULT OpenRegularFile(const wchar_t* path, WQFileLock* lock) {
  char* narrow = nullptr;
  HRESULT hr = WQSTR_WideToLocale(path, &narrow);
  if (FAILED(hr)) {
    return hr;
  }
  int fd = open(narrow, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  hr = fd >= 0 ? S_OK : WQHR_FromErrno(errno);
  free(narrow);
  struct stat st;
  if (SUCCEEDED(hr) && fstat(fd, &st) != 0) {
    hr = WQHR_FromErrno(errno);
  } else if (SUCCEEDED(hr) && S_ISDIR(st.st_mode)) {
    hr = WQHR_FromErrno(EISDIR);
  } else if (SUCCEEDED(hr) && !S_ISREG(st.st_mode)) {
    hr = E_BAD_PATHNAME;
  }
  if (FAILED(hr)) {
    if (fd >= 0) {
      close(fd);
    }
    return hr;
  }
  lock->fd = fd;
  return S_OK;
}

// "//policy[@id='...']" plus an optional tail.
HRESULT PolicyXPath(uint32_t index, const wchar_t* tail, wchar_t** out) {
  const wchar_t* id = PolXmlId(index);
  if (id == nullptr) {
    return E_INVALIDARG;
  }
  wchar_t* literal = nullptr;
  HRESULT hr = WQXML_QuoteXPathLiteral(id, &literal);
  if (FAILED(hr)) {
    return hr;
  }
  hr = WQSTR_FormatAlloc(out, L"//policy[@id=%ls]%ls", literal, tail != nullptr ? tail : L"");
  free(literal);
  return hr;
}

HRESULT ChildText(iWQXmlNode* node, const wchar_t* name, wchar_t** out) {
  WQComPtr<iWQXmlNode> child;
  HRESULT hr = node->FindChild(name, child.Put());
  if (FAILED(hr)) {
    return hr;
  }
  return child->GetText(out);
}

// Appends an element holding text exactly as given (tabs and line breaks
// included).
HRESULT AddTextChild(iWQXmlNode* parent, const wchar_t* name, const wchar_t* text) {
  WQComPtr<iWQXmlNode> child;
  HRESULT hr = WQXML_CreateElement(name, child.Put());
  if (SUCCEEDED(hr) && text != nullptr && *text != L'\0') {
    hr = child->SetText(text);
  }
  if (SUCCEEDED(hr)) {
    hr = parent->AppendChild(child.Get());
  }
  return hr;
}

bool IsElement(const xmlNode* node, const char* name) {
  return node->type == XML_ELEMENT_NODE && xmlStrEqual(node->name, reinterpret_cast<const xmlChar*>(name)) != 0;
}

bool IsLayoutText(const xmlNode* node) {
  if (node->type != XML_TEXT_NODE || node->content == nullptr) {
    return false;
  }
  for (const xmlChar* c = node->content; *c != 0; ++c) {
    if (*c != ' ' && *c != '\t' && *c != '\r' && *c != '\n') {
      return false;
    }
  }
  return true;
}

xmlNode* FirstElementFrom(xmlNode* node) {
  while (node != nullptr && node->type != XML_ELEMENT_NODE) {
    node = node->next;
  }
  return node;
}

// Blank text between elements is only the file's layout (a save indents
// anew): a large list keeps several such nodes for each item, more than the
// item itself takes. Text of an element without child elements is a value
// and stays, blanks included.
void DropLayout(iWQXmlDoc* doc) {
  WQComPtr<iWQXmlNode> root;
  WQComPtr<iWQNodeInternal> internal;
  if (FAILED(doc->GetRoot(root.Put())) ||
      FAILED(root->QueryInterface(IID_iWQNodeInternal, internal.PutVoid())) || internal->GetNode() == nullptr) {
    return;
  }
  xmlNode* top = internal->GetNode();
  for (xmlNode* node = top; node != nullptr;) {
    bool holdsElements = false;
    for (const xmlNode* child = node->children; child != nullptr && !holdsElements; child = child->next) {
      holdsElements = child->type == XML_ELEMENT_NODE;
    }
    if (holdsElements) {
      for (xmlNode* child = node->children; child != nullptr;) {
        xmlNode* next = child->next;
        if (IsLayoutText(child)) {
          xmlUnlinkNode(child);
          xmlFreeNode(child);
        }
        child = next;
      }
    }
    // Depth first without recursion: into the first child element, else on
    // to the next element at this level or above.
    xmlNode* down = FirstElementFrom(node->children);
    if (down != nullptr) {
      node = down;
      continue;
    }
    while (node != nullptr && node != top) {
      xmlNode* next = FirstElementFrom(node->next);
      if (next != nullptr) {
        node = next;
        break;
      }
      node = node->parent;
    }
    if (node == top) {
      break;
    }
  }
}

// Whether a list item of a source may be freed once it is read: nothing
// else the import reads can see it. It holds no element below its name and
// val (so no policy), and no policy element encloses its own policy (whose
// text would include the item's).
bool ItemReadOnlyHere(iWQXmlNode* item) {
  WQComPtr<iWQNodeInternal> internal;
  if (FAILED(item->QueryInterface(IID_iWQNodeInternal, internal.PutVoid())) || internal->GetNode() == nullptr) {
    return false;
  }
  const xmlNode* node = internal->GetNode();
  for (const xmlNode* child = node->children; child != nullptr; child = child->next) {
    if (child->type == XML_ELEMENT_NODE && !IsElement(child, "name") && !IsElement(child, "val")) {
      return false;
    }
    for (const xmlNode* below = child->children; below != nullptr; below = below->next) {
      if (below->type == XML_ELEMENT_NODE) {
        return false;
      }
    }
  }
  const xmlNode* up = node->parent != nullptr ? node->parent->parent : nullptr;
  for (; up != nullptr; up = up->parent) {
    if (IsElement(up, "policy")) {
      return false;
    }
  }
  return true;
}

void FreeNodes(iWQXmlNode** nodes, uint32_t count) {
  for (uint32_t i = 0; i < count; ++i) {
    nodes[i]->Release();
  }
  free(nodes);
}

class CWQmlPolicies : public CWQInternalComRootTpl<CWQmlPolicies>, public virtual iWQXmlPolicies {
 public:
  using Interfaces = WQInterfaces<CWQmlPolicies, iWQXmlPolicies>;

  ~CWQmlPolicies() override {
    DropDocument();
    free(m_path);
  }

  HRESULT SetFileName(const wchar_t* path, uint32_t flags) override {
    WQRTC_CHECK(m_path == nullptr);
    if (path == nullptr) {
      return E_INVALIDARG;
    }
    wchar_t* copy = nullptr;
    HRESULT hr = WQSTR_Duplicate(path, &copy);
    if (FAILED(hr)) {
      return hr;
    }
    free(m_path);
    m_path = copy;
    m_flags = flags;
    return S_OK;
  }

  HRESULT Load() override {
    if (m_path == nullptr) {
      return E_NOT_INITIALIZED;
    }
    if ((m_flags & kWQPolStandalone) != 0) {
      // Read through a descriptor that cannot block; the document is only
      // replaced when the new one parses.
      WQFileLock file = WQFILELOCK_INIT;
      HRESULT hr = OpenRegularFile(m_path, &file);
      if (SUCCEEDED(hr)) {
        // Refused before a byte is read, with its own subject: parsing
        // takes memory several times the file's size.
        const HRESULT size = WQPOL_CheckInputFileSize(file.fd, m_path);
        if (FAILED(size)) {
          WQFILE_UnlockAndClose(&file);
          return size;
        }
        iWQXmlDoc* previous = m_doc;
        m_doc = nullptr;
        hr = ReadLockedFile(&file);
        if (FAILED(hr)) {
          m_doc = previous;
        } else if (previous != nullptr) {
          previous->Release();
        }
        m_hasStamp = false;
      }
      WQFILE_UnlockAndClose(&file);
      return Failed(hr);
    }
    WQFileStamp stamp;
    HRESULT hr = WQFILE_GetStamp(m_path, &stamp);
    if (m_doc != nullptr) {
      if (FAILED(hr) || (m_hasStamp && WQFILE_SameStamp(stamp, m_stamp))) {
        return S_OK;  // unchanged, or gone: keep what was read
      }
    } else if (hr == E_FILE_NOT_FOUND) {
      // No file yet: an empty document that the first write saves.
      iWQXmlDoc* doc = nullptr;
      hr = WQXML_CreateDocument(&doc);
      if (SUCCEEDED(hr)) {
        hr = doc->New();
      }
      if (FAILED(hr)) {
        if (doc != nullptr) {
          doc->Release();
        }
        return hr;
      }
      m_doc = doc;
      m_hasStamp = false;
      WQTIME_GetSystemTimeAsFileTime(&m_loadStamp);
      return S_OK;
    } else if (FAILED(hr)) {
      // A folder on the way that may not be entered hides a file that may
      // well be there: that is no missing file, and no defaults stand in.
      return Failed(hr);
    }
    WQFileLock lock = WQFILELOCK_INIT;
    // Every save replaces the file whole, so a version whose lock another
    // process keeps past the wait is read as it is.
    hr = UseLock() ? WQFILE_OpenForReading(m_path, &lock) : OpenPlain(&lock);
    if (SUCCEEDED(hr)) {
      hr = ReadLockedFile(&lock);
    }
    WQFILE_UnlockAndClose(&lock);
    return Failed(hr);
  }

  HRESULT NewExportDocument() override {
    WQRTC_CHECK((m_flags & kWQPolStandalone) != 0);
    iWQXmlDoc* doc = nullptr;
    HRESULT hr = WQXML_CreateDocument(&doc);
    if (SUCCEEDED(hr)) {
      hr = doc->New();
    }
    WQComPtr<iWQXmlNode> root;
    if (SUCCEEDED(hr)) {
      hr = WQXML_CreateElement(L"export", root.Put());
    }
    if (SUCCEEDED(hr)) {
      hr = doc->SetRoot(root.Get());
    }
    wchar_t* date = nullptr;
    if (SUCCEEDED(hr)) {
      hr = WQXML_AddChildElement(root.Get(), L"host", nullptr, nullptr, WQSYS_GetHostNameStatic(), nullptr);
    }
    if (SUCCEEDED(hr)) {
      hr = WQSTR_Duplicate(WQTIME_FormatNowStatic(), &date);
    }
    if (SUCCEEDED(hr)) {
      hr = WQXML_AddChildElement(root.Get(), L"date", nullptr, nullptr, date, nullptr);
    }
    free(date);
    if (SUCCEEDED(hr)) {
      hr = WQXML_AddChildElement(root.Get(), L"policies", nullptr, nullptr, nullptr, nullptr);
    }
    if (FAILED(hr)) {
      if (doc != nullptr) {
        doc->Release();
      }
      return hr;
    }
    DropDocument();
    m_doc = doc;
    return S_OK;
  }

  // The caller holds no lock of this store (Load takes one).
  HRESULT Save() override {
    if (m_doc == nullptr || m_path == nullptr) {
      return E_NOT_INITIALIZED;
    }
    HRESULT hr = SaveDocument(false);
    if (FAILED(hr) && (m_flags & kWQPolStandalone) == 0) {
      // What is in memory never reached the file: read the file again.
      DropDocument();
      Load();
    }
    return hr;
  }

  int32_t Exists(uint32_t index) override {
    wchar_t* xpath = nullptr;
    if (m_doc == nullptr || NotInIds(index) || FAILED(PolicyXPath(index, nullptr, &xpath))) {
      return 0;
    }
    HRESULT hr = m_doc->SelectNode(xpath, nullptr);
    free(xpath);
    return hr == S_OK ? 1 : 0;
  }

  HRESULT GetBool(uint32_t index, uint32_t* value) override {
    wchar_t* text = nullptr;
    HRESULT hr = ValueText(index, L"/bool", &text);
    if (SUCCEEDED(hr) && value != nullptr) {
      *value = EqualAsciiNoCase(text, L"true") ? 1 : 0;
    }
    free(text);
    return hr;
  }

  HRESULT GetInt(uint32_t index, int32_t* value) override {
    WQComPtr<iWQXmlNode> node;
    HRESULT hr = ValueNode(index, L"/int", node.Put());
    int32_t number = 0;
    if (SUCCEEDED(hr)) {
      hr = node->GetInt(&number);
    }
    if (SUCCEEDED(hr) && value != nullptr) {
      *value = number;
    }
    return hr;
  }

  HRESULT GetString(uint32_t index, wchar_t** value) override {
    if (value == nullptr) {
      return E_INVALIDARG;
    }
    *value = nullptr;
    return ValueText(index, L"/sz", value);
  }

  HRESULT GetList(uint32_t index, WQPolicyListItem** items, uint32_t* count) override {
    if (items != nullptr) {
      *items = nullptr;
    }
    if (count != nullptr) {
      *count = 0;
    }
    iWQXmlNode** nodes = nullptr;
    uint32_t nodeCount = 0;
    HRESULT hr = SelectList(index, &nodes, &nodeCount);
    if (FAILED(hr)) {
      return hr;
    }
    WQPolicyListItem* built = static_cast<WQPolicyListItem*>(calloc(nodeCount, sizeof(WQPolicyListItem)));
    uint32_t used = 0;
    if (built == nullptr) {
      hr = E_OUTOFMEMORY;
    }
    // The selection comes last-first; the items keep that order.
    for (uint32_t i = 0; i < nodeCount && SUCCEEDED(hr); ++i) {
      wchar_t* name = nullptr;
      wchar_t* value = nullptr;
      if (SUCCEEDED(ChildText(nodes[i], L"name", &name)) && SUCCEEDED(ChildText(nodes[i], L"val", &value))) {
        built[used++] = WQPolicyListItem{name, value, 0};
      } else {
        free(name);
        free(value);
      }
    }
    FreeNodes(nodes, nodeCount);
    if (FAILED(hr) || items == nullptr) {
      WQPOL_FreeList(built, used);
      if (SUCCEEDED(hr) && count != nullptr) {
        *count = used;
      }
      return hr;
    }
    if (used == 0) {
      free(built);
      built = nullptr;
    }
    *items = built;
    if (count != nullptr) {
      *count = used;
    }
    return S_OK;
  }

  HRESULT GetListItem(uint32_t index, const wchar_t* name, wchar_t** value) override {
    if (name == nullptr || value == nullptr) {
      return E_INVALIDARG;
    }
    *value = nullptr;
    iWQXmlNode** nodes = nullptr;
    uint32_t count = 0;
    HRESULT hr = SelectList(index, &nodes, &count);
    if (FAILED(hr)) {
      return hr;
    }
    hr = E_NOTFOUND;
    // Document order is the reverse of the selection's.
    for (uint32_t i = count; i-- > 0 && hr == E_NOTFOUND;) {
      wchar_t* itemName = nullptr;
      if (SUCCEEDED(ChildText(nodes[i], L"name", &itemName)) && EqualAsciiNoCase(itemName, name)) {
        hr = ChildText(nodes[i], L"val", value);
      }
      free(itemName);
    }
    FreeNodes(nodes, count);
    return hr;
  }

  HRESULT SetBool(uint32_t index, uint32_t value) override {
    return ReplacePolicy(index, L"bool", value != 0 ? L"True" : L"False");
  }

  HRESULT SetInt(uint32_t index, int32_t value) override {
    wchar_t text[16];
    swprintf(text, 16, L"%d", value);
    return ReplacePolicy(index, L"int", text);
  }

  HRESULT SetString(uint32_t index, const wchar_t* text) override {
    return ReplacePolicy(index, L"sz", text != nullptr ? text : L"");
  }

  HRESULT SetListItem(uint32_t index, const wchar_t* name, const wchar_t* value) override {
    if (name == nullptr) {
      return E_INVALIDARG;
    }
    if (value == nullptr) {
      value = L"";
    }
    if (PolXmlId(index) == nullptr) {
      return E_INVALIDARG;
    }
    if (!WQXML_IsXmlText(name) || !WQXML_IsXmlText(value)) {
      return E_INVALIDARG;
    }
    return Edit([&]() -> HRESULT { return AddListItem(index, name, value); });
  }

  HRESULT AddListItem(uint32_t index, const wchar_t* name, const wchar_t* value) {
    WQComPtr<iWQXmlNode> item;
    HRESULT hr = WQXML_CreateElement(L"list", item.Put());
    if (SUCCEEDED(hr)) {
      hr = AddTextChild(item.Get(), L"name", name);
    }
    if (SUCCEEDED(hr)) {
      hr = AddTextChild(item.Get(), L"val", value);
    }
    WQComPtr<iWQXmlNode> policies;
    if (SUCCEEDED(hr)) {
      hr = FindOrMakePolicies(policies.Put());
    }
    WQComPtr<iWQXmlNode> policy;
    wchar_t* xpath = nullptr;
    if (SUCCEEDED(hr)) {
      hr = PolicyXPath(index, nullptr, &xpath);
    }
    if (SUCCEEDED(hr)) {
      hr = m_doc->SelectNode(xpath, policy.Put());
      if (hr == E_NOTFOUND) {
        hr = NewPolicyElement(index, policy.Put());
        if (SUCCEEDED(hr)) {
          hr = policies->AppendChild(policy.Get());
        }
      }
    }
    free(xpath);
    if (SUCCEEDED(hr)) {
      hr = RemoveItems(index, name);
    }
    if (SUCCEEDED(hr)) {
      hr = policy->AppendChild(item.Get());
    }
    return hr;
  }

  HRESULT Remove(uint32_t index) override {
    wchar_t* xpath = nullptr;
    HRESULT hr = PolicyXPath(index, nullptr, &xpath);
    if (FAILED(hr)) {
      return hr;
    }
    hr = Edit([&]() { return RemoveSelected(xpath); });
    free(xpath);
    return hr;
  }

  HRESULT RemoveListItem(uint32_t index, const wchar_t* name) override {
    if (name == nullptr) {
      return E_INVALIDARG;
    }
    return Edit([&]() { return RemoveItems(index, name); });
  }

  HRESULT RemoveAll() override {
    return Edit([&]() { return RemoveSelected(L"//policies"); });
  }

  HRESULT Import(const wchar_t* path) override;
  HRESULT Export(const wchar_t* path, uint32_t all) override;
  HRESULT CopyPolicies(CWQmlPolicies* source, const wchar_t* sourcePath);
  HRESULT CopyFromStore(CWQmlPolicies* source, uint32_t all);
  // The id attributes of every policy element (a superset of the ids that
  // Exists finds).
  // The ids of the document's policy elements; with twice, also those of
  // more than one element.
  HRESULT PolicyIds(std::unordered_set<std::wstring>* ids, std::vector<std::wstring>* twice = nullptr) {
    if (m_doc == nullptr) {
      return E_NOT_INITIALIZED;
    }
    iWQXmlNode** nodes = nullptr;
    uint32_t count = 0;
    HRESULT hr = m_doc->SelectNodes(L"//policy", &nodes, &count);
    if (hr == E_NOTFOUND) {
      return S_OK;
    }
    for (uint32_t i = 0; i < count && SUCCEEDED(hr); ++i) {
      wchar_t* id = nullptr;
      if (SUCCEEDED(nodes[i]->GetAttribute(L"id", &id)) && id != nullptr && !ids->insert(id).second &&
          twice != nullptr) {
        twice->push_back(id);
      }
      free(id);
    }
    if (SUCCEEDED(hr)) {
      FreeNodes(nodes, count);
    }
    return hr;
  }
  HRESULT ReplaceList(uint32_t index, const WQPolicyListItem* items, uint32_t count);
  HRESULT TakeList(CWQmlPolicies* source, uint32_t index, const wchar_t* sourcePath, uint32_t number);
  // Set when an import freed items of this source document as it read them.
  bool m_consumed = false;

  void SetFlags(uint32_t flags) override { m_flags = flags; }
  uint32_t GetFlags() override { return m_flags; }

  // Drops the document and parses the file anew, without the lock and
  // without keeping the stamp (so the next Load reads again).
  HRESULT ReloadDocument() {
    if (m_path == nullptr) {
      return E_NOT_INITIALIZED;
    }
    DropDocument();
    WQFileLock lock = WQFILELOCK_INIT;
    HRESULT hr = OpenPlain(&lock);
    if (SUCCEEDED(hr)) {
      hr = ReadLockedFile(&lock);
    }
    WQFILE_UnlockAndClose(&lock);
    m_hasStamp = false;
    return hr;
  }

 private:
  bool UseLock() const {
    return (m_flags & (kWQPolStandalone | kWQPolNoLock)) == 0 && g_fileLocking.load();
  }

  static WQFileTime StampTime(const WQFileStamp& stamp) {
    return WQTIME_UNIX_EPOCH + static_cast<WQFileTime>(stamp.modifiedSeconds) * 10000000ull +
           static_cast<WQFileTime>(stamp.modifiedNanoseconds) / 100ull;
  }

  HRESULT OpenPlain(WQFileLock* lock) { return OpenRegularFile(m_path, lock); }

  // A failure on the store's file names the file.
  HRESULT Failed(HRESULT hr) const {
    if (FAILED(hr)) {
      WQERR_SetFailureSubject(hr, m_path);
    }
    return hr;
  }

  // Saves the document. creating: the file did not exist when the edit
  // began, so no lock could be held; the save then only creates the file,
  // and E_EXISTS tells that another process created it first.
  HRESULT SaveDocument(bool creating) {
    HRESULT hr = creating ? WQXML_SaveNewFile(m_doc, m_path) : m_doc->SaveFile(m_path);
    if (FAILED(hr)) {
      // A save that refused a name says what and whose it is.
      return (hr == E_EXISTS && creating) || WQERR_PeekFailureSubject(hr) != nullptr ? hr : Failed(hr);
    }
    WQFileStamp stamp;
    if ((m_flags & kWQPolStandalone) == 0 && SUCCEEDED(WQFILE_GetStamp(m_path, &stamp))) {
      m_stamp = stamp;
      m_hasStamp = true;
      m_loadStamp = StampTime(stamp);
    }
    return S_OK;
  }

  // After an edit that did not reach the file: the document goes and is read
  // again, through the held lock when there is one (a second descriptor
  // would wait for that lock for ever), else at the next Load.
  void ForgetEdit(const WQFileLock* lock) {
    if ((m_flags & kWQPolStandalone) != 0) {
      return;
    }
    DropDocument();
    if (lock->fd >= 0) {
      ReadLockedFile(lock);
    }
  }

  // One edit from lock to save. When the file did not exist, the save only
  // creates it; if another process created it meanwhile, the edit is made
  // again on that file under its lock, so neither change is lost.
  template <typename Change>
  HRESULT Edit(Change change) {
    m_ids = nullptr;
    HRESULT hr = S_OK;
    for (int attempt = 0; attempt < kCreateAttempts; ++attempt) {
      WQFileLock lock = WQFILELOCK_INIT;
      hr = BeginEdit(&lock);
      if (SUCCEEDED(hr)) {
        hr = change();
      }
      bool lostCreation = false;
      hr = EndEdit(&lock, hr, &lostCreation);
      if (!lostCreation) {
        return hr;
      }
    }
    return hr;
  }

  void DropDocument() {
    if (m_doc != nullptr) {
      m_doc->Release();
      m_doc = nullptr;
    }
    m_hasStamp = false;
    m_ids = nullptr;
  }

  // True when the ids of the document are known and lack the policy's, so
  // that no search of the whole document is needed to tell it is not there.
  bool NotInIds(uint32_t index) const {
    if (m_ids == nullptr) {
      return false;
    }
    const wchar_t* id = PolXmlId(index);
    return id == nullptr || m_ids->count(id) == 0;
  }

  // Parses the open file; on success its document replaces the object's and
  // its stamp is kept (the exact version read, so a change saved within the
  // same second is still seen).
  HRESULT ReadLockedFile(const WQFileLock* lock) {
    uint8_t* bytes = nullptr;
    uint32_t size = 0;
    WQFileStamp stamp;
    HRESULT hr = WQFILE_ReadLocked(lock, &bytes, &size, &stamp);
    if (FAILED(hr)) {
      return hr;
    }
    iWQXmlDoc* doc = nullptr;
    if (size == 0) {
      free(bytes);
      hr = E_FAIL;  // an empty file is no XML document
    } else {
      // One copy of the text at a time beside the tree being built.
      WQBstr buffer = WQBSTR_AllocBytes(bytes, size);
      free(bytes);
      hr = buffer != nullptr ? WQXML_CreateDocument(&doc) : E_OUTOFMEMORY;
      if (SUCCEEDED(hr)) {
        hr = doc->LoadMemory(buffer);
      }
      WQBSTR_Free(buffer);
    }
    if (SUCCEEDED(hr)) {
      DropLayout(doc);
    }
    if (FAILED(hr)) {
      if (doc != nullptr) {
        doc->Release();
      }
      return hr;
    }
    DropDocument();
    m_doc = doc;
    m_stamp = stamp;
    m_hasStamp = true;
    m_loadStamp = StampTime(stamp);
    return S_OK;
  }

  // Takes the exclusive lock of an existing file and brings the document up
  // to the file's current content, so the edit never overwrites what another
  // process saved meanwhile.
  HRESULT BeginEdit(WQFileLock* lock) {
    if (m_path == nullptr) {
      return E_NOT_INITIALIZED;
    }
    WQFileStamp stamp;
    if (UseLock() && SUCCEEDED(WQFILE_GetStamp(m_path, &stamp))) {
      HRESULT hr = WQFILE_OpenLockedExclusive(m_path, 0, lock, nullptr);
      if (hr == E_FILE_NOT_FOUND) {
        return m_doc != nullptr ? S_OK : Load();  // removed meanwhile: written anew
      }
      if (FAILED(hr)) {
        return Failed(hr);
      }
      // Always read again under the lock: a file replaced within the clock's
      // grain can reuse the inode and keep size and times, so an equal stamp
      // does not prove the document current.
      hr = ReadLockedFile(lock);
      if (FAILED(hr)) {
        WQFILE_UnlockAndClose(lock);
        return Failed(hr);
      }
      return S_OK;
    }
    return m_doc != nullptr ? S_OK : Load();
  }

  // hr S_FALSE: the edit found nothing to change, so nothing is saved (a
  // missing file stays missing). Every lock is released before returning.
  HRESULT EndEdit(WQFileLock* lock, HRESULT hr, bool* lostCreation) {
    *lostCreation = false;
    if (hr == S_FALSE) {
      hr = S_OK;
    } else if (SUCCEEDED(hr) && (m_flags & kWQPolNoSave) == 0) {
      const bool creating = UseLock() && lock->fd < 0;
      hr = SaveDocument(creating);
      if (FAILED(hr)) {
        *lostCreation = creating && hr == E_EXISTS;
        ForgetEdit(lock);
      }
    } else if (FAILED(hr) && (m_flags & kWQPolNoSave) == 0) {
      // A half-done edit must not stay in memory as if it were the file.
      ForgetEdit(lock);
    }
    WQFILE_UnlockAndClose(lock);
    return Positive(hr);
  }

  HRESULT ValueNode(uint32_t index, const wchar_t* tail, iWQXmlNode** out) {
    if (m_doc == nullptr) {
      return E_NOT_INITIALIZED;
    }
    if (NotInIds(index)) {
      return E_NOTFOUND;
    }
    wchar_t* xpath = nullptr;
    HRESULT hr = PolicyXPath(index, tail, &xpath);
    if (FAILED(hr)) {
      return hr;
    }
    iWQXmlNode** nodes = nullptr;
    uint32_t count = 0;
    hr = m_doc->SelectNodes(xpath, &nodes, &count);
    free(xpath);
    if (FAILED(hr)) {
      return hr;
    }
    if (count == 0) {
      free(nodes);
      return E_NOTFOUND;
    }
    // The first in document order is the last of the selection.
    *out = nodes[count - 1];
    nodes[count - 1] = nullptr;
    FreeNodes(nodes, count - 1);
    return S_OK;
  }

  HRESULT ValueText(uint32_t index, const wchar_t* tail, wchar_t** out) {
    WQComPtr<iWQXmlNode> node;
    HRESULT hr = ValueNode(index, tail, node.Put());
    if (FAILED(hr)) {
      return hr;
    }
    return node->GetText(out);
  }

  HRESULT SelectList(uint32_t index, iWQXmlNode*** nodes, uint32_t* count) {
    if (m_doc == nullptr) {
      return E_NOT_INITIALIZED;
    }
    if (NotInIds(index)) {
      return E_NOTFOUND;
    }
    wchar_t* xpath = nullptr;
    HRESULT hr = PolicyXPath(index, L"/list", &xpath);
    if (FAILED(hr)) {
      return hr;
    }
    hr = m_doc->SelectNodes(xpath, nodes, count);
    free(xpath);
    if (SUCCEEDED(hr) && *count == 0) {
      free(*nodes);
      *nodes = nullptr;
      hr = E_NOTFOUND;
    }
    return hr;
  }

  // S_FALSE when nothing was selected.
  HRESULT RemoveSelected(const wchar_t* xpath) {
    HRESULT hr = m_doc->RemoveNodes(xpath);
    return hr == E_NOTFOUND ? S_FALSE : hr;
  }

  // Removes the list items of the policy whose name matches.
  HRESULT RemoveItems(uint32_t index, const wchar_t* name) {
    iWQXmlNode** nodes = nullptr;
    uint32_t count = 0;
    HRESULT hr = SelectList(index, &nodes, &count);
    if (hr == E_NOTFOUND) {
      return S_FALSE;
    }
    bool removed = false;
    for (uint32_t i = 0; i < count && SUCCEEDED(hr); ++i) {
      wchar_t* itemName = nullptr;
      if (SUCCEEDED(ChildText(nodes[i], L"name", &itemName)) && EqualAsciiNoCase(itemName, name)) {
        hr = nodes[i]->Unlink();
        removed = true;
      }
      free(itemName);
    }
    FreeNodes(nodes, count);  // frees the unlinked items with their objects
    return SUCCEEDED(hr) && !removed ? S_FALSE : hr;
  }

  HRESULT FindOrMakePolicies(iWQXmlNode** out) {
    HRESULT hr = m_doc->SelectNode(L"//policies", out);
    if (hr != E_NOTFOUND) {
      return hr;
    }
    WQComPtr<iWQXmlNode> root;
    hr = m_doc->GetRoot(root.Put());
    if (FAILED(hr)) {
      hr = WQXML_CreateElement(L"root", root.Put());
      if (SUCCEEDED(hr)) {
        hr = m_doc->SetRoot(root.Get());
      }
    }
    if (SUCCEEDED(hr)) {
      hr = root->AddChild(L"policies", nullptr, out);
    }
    return hr;
  }

  HRESULT NewPolicyElement(uint32_t index, iWQXmlNode** out) {
    const WQPolicyDefinition* def = WQPOL_FindDefinition(index);
    if (def == nullptr) {
      return E_INVALIDARG;
    }
    WQComPtr<iWQXmlNode> policy;
    HRESULT hr = WQXML_CreateElement(L"policy", policy.Put());
    if (SUCCEEDED(hr)) {
      hr = policy->SetAttribute(L"id", def->id);
    }
    if (SUCCEEDED(hr)) {
      hr = policy->AddChildInt(L"number", static_cast<int32_t>(def->number), nullptr);
    }
    if (SUCCEEDED(hr)) {
      *out = policy.Detach();
    }
    return hr;
  }

  HRESULT ReplacePolicy(uint32_t index, const wchar_t* child, const wchar_t* text) {
    if (!WQXML_IsXmlText(text)) {
      return E_INVALIDARG;
    }
    wchar_t* xpath = nullptr;
    HRESULT hr = PolicyXPath(index, nullptr, &xpath);
    if (FAILED(hr)) {
      return hr;
    }
    hr = Edit([&]() -> HRESULT {
      WQComPtr<iWQXmlNode> policy;
      HRESULT result = NewPolicyElement(index, policy.Put());
      if (SUCCEEDED(result)) {
        result = AddTextChild(policy.Get(), child, text);
      }
      if (SUCCEEDED(result)) {
        result = RemoveSelected(xpath);
      }
      WQComPtr<iWQXmlNode> policies;
      if (SUCCEEDED(result)) {
        result = FindOrMakePolicies(policies.Put());
      }
      if (SUCCEEDED(result)) {
        result = policies->AppendChild(policy.Get());
      }
      return result;
    });
    free(xpath);
    return hr;
  }

  iWQXmlDoc* m_doc = nullptr;
  // While an export reads this document: the ids of all its policy
  // elements. Whatever replaces or changes the document clears it.
  const std::unordered_set<std::wstring>* m_ids = nullptr;
  wchar_t* m_path = nullptr;
  uint32_t m_flags = 0;
  WQFileTime m_loadStamp = 0;
  WQFileStamp m_stamp{};
  bool m_hasStamp = false;
};

bool SkippedInSets(uint32_t index) {
  const WQPolicyValueRow* row = PolRow(index);
  return row == nullptr || (row->flags & (kWQPolicyAlias | kWQPolicyFixed | kWQPolicyHidden)) != 0 ||
         WQPOL_FindDefinition(index) == nullptr;
}

HRESULT CWQmlPolicies::Export(const wchar_t* path, uint32_t all) {
  if (path == nullptr) {
    return E_INVALIDARG;
  }
  WQComPtr<iWQXmlPolicies> target;
  HRESULT hr = WQPOL_CreateXmlPolicies(target.Put());
  if (SUCCEEDED(hr)) {
    hr = target->SetFileName(path, kWQPolStandalone | kWQPolNoSave);
  }
  if (SUCCEEDED(hr)) {
    hr = target->NewExportDocument();
  }
  if (FAILED(hr)) {
    return hr;
  }
  void* object = nullptr;
  hr = target->QueryInterface(WQIID_NULL, &object);
  if (FAILED(hr)) {
    return hr;
  }
  WQComPtr<CWQmlPolicies> to(static_cast<CWQmlPolicies*>(object));
  // The policies of this document, found in one pass: every policy it does
  // not hold is then read without searching the whole document again.
  std::unordered_set<std::wstring> ids;
  hr = PolicyIds(&ids);
  if (FAILED(hr)) {
    return hr;
  }
  m_ids = &ids;
  hr = to->CopyFromStore(this, all);
  m_ids = nullptr;
  if (FAILED(hr)) {
    return hr;
  }
  return Positive(target->Save());
}

// The export's policies, in number order, read as the program reads them.
// Every value is read first; then the source's document, which a save or
// read left equal to its file, goes before the export's is built, so the two
// documents are never held at once (the next read reads the file again).
HRESULT CWQmlPolicies::CopyFromStore(CWQmlPolicies* source, uint32_t all) {
  std::vector<uint32_t> order;
  for (uint32_t i = 0; i < WQPOL_GetRowCount(); ++i) {
    if (WQPOL_FindDefinition(i) != nullptr) {
      order.push_back(i);
    }
  }
  std::sort(order.begin(), order.end(), [](uint32_t a, uint32_t b) {
    return WQPOL_FindDefinition(a)->number < WQPOL_FindDefinition(b)->number;
  });
  struct Value {
    uint32_t index = 0;
    int32_t number = 0;
    wchar_t* text = nullptr;
    WQPolicyListItem* items = nullptr;
    uint32_t count = 0;
  };
  std::vector<Value> values;
  auto freeFrom = [&values](size_t first) {
    for (size_t i = first; i < values.size(); ++i) {
      free(values[i].text);
      WQPOL_FreeList(values[i].items, values[i].count);
    }
  };
  HRESULT hr = S_OK;
  for (uint32_t index : order) {
    if (SkippedInSets(index) || (all == 0 && !source->Exists(index))) {
      continue;
    }
    Value v;
    v.index = index;
    switch (WQPOL_FindDefinition(index)->type) {
      case eWQPolicyType_Bool:
        v.number = static_cast<int32_t>(WQPOL_GetBool(index));
        break;
      case eWQPolicyType_Int:
        v.number = WQPOL_GetInt(index);
        break;
      case eWQPolicyType_String:
      case eWQPolicyType_ExpandString:
        v.text = WQPOL_GetString(index, 0);
        break;
      case eWQPolicyType_List:
        hr = WQPOL_GetList(index, &v.items, &v.count);
        break;
      default:
        hr = E_UNEXPECTED;
    }
    values.push_back(v);
    if (FAILED(hr)) {
      freeFrom(0);
      return hr;
    }
  }
  if (source->m_hasStamp && (source->m_flags & (kWQPolStandalone | kWQPolNoSave)) == 0) {
    source->DropDocument();
  }
  for (size_t i = 0; i < values.size() && SUCCEEDED(hr); ++i) {
    const Value& v = values[i];
    switch (WQPOL_FindDefinition(v.index)->type) {
      case eWQPolicyType_Bool:
        hr = SetBool(v.index, static_cast<uint32_t>(v.number));
        break;
      case eWQPolicyType_Int:
        hr = SetInt(v.index, v.number);
        break;
      case eWQPolicyType_List:
        // The list as adding its items one by one leaves it, in one pass.
        hr = ReplaceList(v.index, v.items, v.count);
        break;
      default:
        hr = SetString(v.index, v.text);
    }
    free(values[i].text);
    WQPOL_FreeList(values[i].items, values[i].count);
    values[i] = Value();
  }
  freeFrom(0);
  return hr;
}

HRESULT CWQmlPolicies::Import(const wchar_t* path) {
  if (path == nullptr) {
    return E_INVALIDARG;
  }
  WQComPtr<iWQXmlPolicies> source;
  HRESULT hr = WQPOL_CreateXmlPolicies(source.Put());
  if (SUCCEEDED(hr)) {
    hr = source->SetFileName(path, kWQPolStandalone);
  }
  if (SUCCEEDED(hr)) {
    hr = source->Load();
  }
  if (FAILED(hr)) {
    return hr;
  }
  void* self = nullptr;
  hr = source->QueryInterface(WQIID_NULL, &self);
  if (FAILED(hr)) {
    return hr;
  }
  CWQmlPolicies* from = static_cast<CWQmlPolicies*>(self);
  hr = PolCheckPolicyDocument(from->m_doc, path);
  if (FAILED(hr)) {
    from->Release();
    return hr;
  }
  for (int attempt = 0; attempt < kCreateAttempts; ++attempt) {
    if (from->m_consumed) {
      // A first attempt took items out of the source: read it again.
      from->m_consumed = false;
      hr = from->Load();
      if (FAILED(hr)) {
        break;
      }
    }
    WQFileLock lock = WQFILELOCK_INIT;
    hr = BeginEdit(&lock);
    if (FAILED(hr)) {
      break;
    }
    const bool creating = UseLock() && lock.fd < 0;
    uint32_t savedFlags = m_flags;
    m_flags |= kWQPolNoSave | kWQPolNoLock;
    hr = CopyPolicies(from, path);
    m_flags = savedFlags;
    if (SUCCEEDED(hr)) {
      hr = SaveDocument(creating);
    }
    if (FAILED(hr)) {
      // Nothing was saved: the half-imported document goes and the file is
      // read again.
      ForgetEdit(&lock);
    }
    WQFILE_UnlockAndClose(&lock);
    if (!(creating && hr == E_EXISTS)) {
      break;
    }
  }
  from->Release();
  return Positive(hr);
}

HRESULT CWQmlPolicies::CopyPolicies(CWQmlPolicies* source, const wchar_t* sourcePath) {
  WQComPtr<iWQXmlNode> policies;
  HRESULT hr = FindOrMakePolicies(policies.Put());
  // The ids that policy elements of the source carry, found in one pass, so
  // that a large source is searched again only for the policies it holds.
  std::unordered_set<std::wstring> ids;
  std::vector<std::wstring> twice;
  if (SUCCEEDED(hr)) {
    hr = source->PolicyIds(&ids, &twice);
  }
  // A policy given twice would take one of its values without a word.
  for (const std::wstring& id : twice) {
    uint32_t index = 0;
    if (SUCCEEDED(hr) && SUCCEEDED(WQPOL_FindById(id.c_str(), &index)) && !SkippedInSets(index)) {
      hr = RefuseImportItem(E_INVALID_DATA, sourcePath, WQPOL_FindDefinition(index)->number, kResPolicyTwiceInFileText,
                            nullptr);
    }
  }
  for (uint32_t index = 0; index < WQPOL_GetRowCount() && SUCCEEDED(hr); ++index) {
    if (SkippedInSets(index) || ids.count(WQPOL_FindDefinition(index)->id) == 0 || !source->Exists(index)) {
      continue;
    }
    const WQPolicyDefinition* def = WQPOL_FindDefinition(index);
    switch (def->type) {
      case eWQPolicyType_List: {
        hr = Remove(index);
        if (SUCCEEDED(hr)) {
          hr = TakeList(source, index, sourcePath, def->number);
        }
        break;
      }
      case eWQPolicyType_Int: {
        // Only a whole number the policy takes (as a change would) is
        // taken: a wrapped or cut number would change the policy without a
        // word, and one its reader cannot use would stop what it rules.
        wchar_t* text = nullptr;
        int32_t value = 0;
        int32_t lowest = 0;
        int32_t highest = 0;
        WQPOL_GetIntRange(index, &lowest, &highest);
        hr = source->ValueText(index, L"/int", &text);
        if (SUCCEEDED(hr) && (!ParseWholeInt(text, &value) || value < lowest || value > highest)) {
          hr = E_INVALID_DATA;
          wchar_t* subject = WQRES_FormatString(kResNotWholeNumberText, sourcePath, def->number, text, lowest,
                                                highest);
          if (subject != nullptr) {
            WQERR_SetFailureSubject(hr, subject);
            WQRES_FreeString(subject);
          }
        }
        free(text);
        if (SUCCEEDED(hr)) {
          hr = SetInt(index, value);
        }
        break;
      }
      case eWQPolicyType_Bool: {
        // Only "True" or "False": any other text would be stored as false.
        wchar_t* text = nullptr;
        uint32_t value = 0;
        hr = source->ValueText(index, L"/bool", &text);
        if (SUCCEEDED(hr) && !WQPOL_ParseBoolText(text, &value)) {
          hr = E_INVALID_DATA;
          wchar_t* subject = WQRES_FormatString(kResNotBoolText, sourcePath, def->number, text != nullptr ? text : L"");
          if (subject != nullptr) {
            WQERR_SetFailureSubject(hr, subject);
            WQRES_FreeString(subject);
          }
        }
        free(text);
        if (SUCCEEDED(hr)) {
          hr = SetBool(index, value);
        }
        break;
      }
      default: {
        wchar_t* text = nullptr;
        hr = source->GetString(index, &text);
        if (SUCCEEDED(hr)) {
          hr = SetString(index, text);
        }
        free(text);
      }
    }
    // A policy written with another type's element names what it needs.
    if (hr == E_NOTFOUND) {
      const wchar_t* element = def->type == eWQPolicyType_List   ? L"list"
                               : def->type == eWQPolicyType_Int  ? L"int"
                               : def->type == eWQPolicyType_Bool ? L"bool"
                                                                 : L"sz";
      wchar_t* subject = WQRES_FormatString(kResWrongElementText, sourcePath, def->number, def->id, element);
      if (subject != nullptr) {
        WQERR_SetFailureSubject(hr, subject);
        WQRES_FreeString(subject);
      }
    }
  }
  // Ids that name no policy of this version are told, not taken.
  const WQPolicySkipSink& sink = PolImportSkipSink();
  if (SUCCEEDED(hr) && sink.function != nullptr) {
    for (const WQPolicyDefinition* row = PolState().definitions; row != nullptr && row->id != nullptr; ++row) {
      ids.erase(row->id);
    }
    std::vector<std::wstring> unknown(ids.begin(), ids.end());
    std::sort(unknown.begin(), unknown.end());
    for (const std::wstring& id : unknown) {
      sink.function(id.c_str(), sink.context);
    }
  }
  return hr;
}

// The policy's list becomes the items in order, with the outcome of adding
// them one by one (a later item replaces an earlier one of the same name and
// moves to the end), built in one pass: one item at a time would search the
// whole list again for each.
// ReplaceList with the items of the source's list as GetList reads them,
// straight from node to node. Every item the rest of the import cannot see
// leaves the source as soon as it is copied, so that the two documents
// never both hold the whole list.
HRESULT CWQmlPolicies::TakeList(CWQmlPolicies* source, uint32_t index, const wchar_t* sourcePath,
                                 uint32_t number) {
  iWQXmlNode** nodes = nullptr;
  uint32_t count = 0;
  HRESULT hr = source->SelectList(index, &nodes, &count);
  if (FAILED(hr)) {
    return hr;
  }
  // First the checks and, for each name, the item that stands. A name
  // given twice (ASCII case ignored) or no name is refused, as a change
  // refuses them: one of the values would be dropped without a word.
  std::vector<NameKey> keys;
  keys.reserve(count);
  for (uint32_t i = 0; i < count && SUCCEEDED(hr); ++i) {
    wchar_t* name = nullptr;
    wchar_t* value = nullptr;
    const HRESULT named = ChildText(nodes[i], L"name", &name);
    if (named == E_NOTFOUND || (SUCCEEDED(named) && name != nullptr && *name == L'\0')) {
      hr = RefuseImportItem(E_INVALID_DATA, sourcePath, number, kResNamelessItemText, nullptr);
    } else if (SUCCEEDED(named) && SUCCEEDED(ChildText(nodes[i], L"val", &value))) {
      if (!WQXML_IsXmlText(name) || !WQXML_IsXmlText(value)) {
        hr = E_INVALIDARG;
      } else {
        hr = WQPOL_CheckListItem(index, name, value);
        if (FAILED(hr)) {
          RefuseImportItem(hr, sourcePath, number, kResMandatoryItemText, name);
        } else {
          keys.push_back(KeyOfName(name, i));
        }
      }
    }
    free(name);
    free(value);
  }
  std::vector<bool> stands;
  if (SUCCEEDED(hr)) {
    stands = StandingItems(&keys, count, [nodes](uint32_t i) {
      wchar_t* name = nullptr;
      std::wstring folded = SUCCEEDED(ChildText(nodes[i], L"name", &name)) ? FoldedName(name) : std::wstring();
      free(name);
      return folded;
    });
  }
  // An item that does not stand has its name given again later: the first
  // such repeat is named as it is written there.
  for (uint32_t i = 0; i < count && SUCCEEDED(hr); ++i) {
    if (stands[i]) {
      continue;
    }
    wchar_t* first = nullptr;
    hr = E_INVALID_DATA;
    if (SUCCEEDED(ChildText(nodes[i], L"name", &first))) {
      const std::wstring folded = FoldedName(first);
      for (uint32_t j = i + 1; j < count; ++j) {
        wchar_t* again = nullptr;
        const bool same = SUCCEEDED(ChildText(nodes[j], L"name", &again)) && FoldedName(again) == folded;
        if (same) {
          hr = RefuseImportItem(E_INVALID_DATA, sourcePath, number, kResItemTwiceInFileText, again);
        }
        free(again);
        if (same) {
          break;
        }
      }
    }
    free(first);
  }
  WQComPtr<iWQXmlNode> policy;
  if (SUCCEEDED(hr) && !keys.empty()) {
    hr = NewPolicyElement(index, policy.Put());
  }
  for (uint32_t i = 0; i < count && SUCCEEDED(hr) && policy.Get() != nullptr; ++i) {
    wchar_t* name = nullptr;
    wchar_t* value = nullptr;
    if (stands[i] && SUCCEEDED(ChildText(nodes[i], L"name", &name)) && SUCCEEDED(ChildText(nodes[i], L"val", &value))) {
      WQComPtr<iWQXmlNode> item;
      hr = WQXML_CreateElement(L"list", item.Put());
      if (SUCCEEDED(hr)) {
        hr = AddTextChild(item.Get(), L"name", name);
      }
      if (SUCCEEDED(hr)) {
        hr = AddTextChild(item.Get(), L"val", value);
      }
      if (SUCCEEDED(hr)) {
        hr = policy->AppendChild(item.Get());
      }
    }
    free(name);
    free(value);
    if (SUCCEEDED(hr) && ItemReadOnlyHere(nodes[i])) {
      hr = nodes[i]->Unlink();
      nodes[i]->Release();  // frees the unlinked item
      nodes[i] = nullptr;
      source->m_consumed = true;
    }
  }
  for (uint32_t i = 0; i < count; ++i) {
    if (nodes[i] != nullptr) {
      nodes[i]->Release();
    }
  }
  free(nodes);
  WQComPtr<iWQXmlNode> policies;
  if (SUCCEEDED(hr) && policy.Get() != nullptr) {
    hr = FindOrMakePolicies(policies.Put());
  }
  if (SUCCEEDED(hr) && policy.Get() != nullptr) {
    hr = policies->AppendChild(policy.Get());
  }
  return hr;
}

HRESULT CWQmlPolicies::ReplaceList(uint32_t index, const WQPolicyListItem* items, uint32_t count) {
  if (count == 0) {
    return S_OK;
  }
  std::vector<NameKey> keys;
  keys.reserve(count);
  for (uint32_t i = 0; i < count; ++i) {
    const wchar_t* value = items[i].value != nullptr ? items[i].value : L"";
    if (items[i].name == nullptr || !WQXML_IsXmlText(items[i].name) || !WQXML_IsXmlText(value)) {
      return E_INVALIDARG;
    }
    keys.push_back(KeyOfName(items[i].name, i));
  }
  const std::vector<bool> stands =
      StandingItems(&keys, count, [items](uint32_t i) { return FoldedName(items[i].name); });
  WQComPtr<iWQXmlNode> policy;
  HRESULT hr = NewPolicyElement(index, policy.Put());
  for (uint32_t i = 0; i < count && SUCCEEDED(hr); ++i) {
    if (!stands[i]) {
      continue;
    }
    WQComPtr<iWQXmlNode> item;
    hr = WQXML_CreateElement(L"list", item.Put());
    if (SUCCEEDED(hr)) {
      hr = AddTextChild(item.Get(), L"name", items[i].name);
    }
    if (SUCCEEDED(hr)) {
      hr = AddTextChild(item.Get(), L"val", items[i].value != nullptr ? items[i].value : L"");
    }
    if (SUCCEEDED(hr)) {
      hr = policy->AppendChild(item.Get());
    }
  }
  WQComPtr<iWQXmlNode> policies;
  if (SUCCEEDED(hr)) {
    hr = FindOrMakePolicies(policies.Put());
  }
  if (SUCCEEDED(hr)) {
    hr = policies->AppendChild(policy.Get());
  }
  return hr;
}

}  // namespace

HRESULT PolReloadDocument(iWQXmlPolicies* store) {
  void* self = nullptr;
  if (store == nullptr || FAILED(store->QueryInterface(WQIID_NULL, &self))) {
    return E_INVALIDARG;
  }
  HRESULT hr = static_cast<CWQmlPolicies*>(self)->ReloadDocument();
  static_cast<CWQmlPolicies*>(self)->Release();
  return hr;
}

HRESULT WQPOL_CreateXmlPolicies(iWQXmlPolicies** out) {
  return CWQmlPolicies::CreateInstance(IID_iWQXmlPolicies, reinterpret_cast<void**>(out));
}

void WQPOL_SetFileLocking(int32_t on) { g_fileLocking.store(on != 0); }
