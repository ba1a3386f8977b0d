// Document objects over libxml2 documents.
#include <libxml/parser.h>
#include <libxml/tree.h>
#include <libxml/valid.h>
#include <libxml/xmlsave.h>
#include <libxml/xpath.h>

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "files/replace_writer.h"
#include "foundation/rtc.h"
#include "foundation/wqconv.h"
#include "foundation/wqfailpath.h"
#include "foundation/wqfile.h"
#include "foundation/wqsavepath.h"
#include "foundation/wqstring.h"
#include "seams.h"
#include "system/errno_result.h"
#include "xml/xml_objects.h"

namespace {

std::atomic<uint64_t> g_xpathVisits{0};
using wqseam::g_sinkHook;

// One evaluation context kept between selections: a new one registers
// every XPath function in a new table, several times the cost of a small
// selection. A thread takes it for one evaluation; threads that find it
// taken make their own.
std::atomic<xmlXPathContext*> g_spareContext{nullptr};

xmlXPathContext* TakeContext(xmlDoc* doc) {
  xmlXPathContext* context = g_spareContext.exchange(nullptr, std::memory_order_acquire);
  if (context == nullptr) {
    return xmlXPathNewContext(doc);
  }
  // What an evaluation may leave behind goes; the rest is as a new context
  // has it.
  context->doc = doc;
  context->node = nullptr;
  context->contextSize = -1;
  context->proximityPosition = -1;
  context->opCount = 0;
  context->depth = 0;
  xmlResetError(&context->lastError);
  return context;
}

void GiveBackContext(xmlXPathContext* context) {
  if (context == nullptr) {
    return;
  }
  context->doc = nullptr;
  context->node = nullptr;
  xmlXPathContext* empty = nullptr;
  if (!g_spareContext.compare_exchange_strong(empty, context, std::memory_order_release)) {
    xmlXPathFreeContext(context);
  }
}

// One parser context kept between loads of documents from memory, for the
// same reason (each load resets it). Documents parsed with it take no
// strings from its dictionary, so no document shares it with a parse in
// another thread; a context whose dictionary grew past kParserNames names
// goes.
constexpr size_t kParserNames = 4096;
std::atomic<xmlParserCtxt*> g_spareParser{nullptr};

xmlParserCtxt* TakeParser() {
  xmlParserCtxt* parser = g_spareParser.exchange(nullptr, std::memory_order_acquire);
  return parser != nullptr ? parser : xmlNewParserCtxt();
}

void GiveBackParser(xmlParserCtxt* parser) {
  if (parser == nullptr) {
    return;
  }
  xmlParserCtxt* empty = nullptr;
  if (parser->dict != nullptr && static_cast<size_t>(xmlDictSize(parser->dict)) > kParserNames) {
    xmlFreeParserCtxt(parser);
    return;
  }
  if (!g_spareParser.compare_exchange_strong(empty, parser, std::memory_order_release)) {
    xmlFreeParserCtxt(parser);
  }
}

// The nodes an XPath expression selects, with everything libxml2 allocated
// for them.
class XPathSelection {
 public:
  ~XPathSelection() {
    xmlXPathFreeObject(m_result);
    GiveBackContext(m_context);
  }

  HRESULT Evaluate(xmlDoc* doc, const wchar_t* xpath) {
    char* expression = nullptr;
    HRESULT hr = WQXML_ToUtf8(xpath, &expression);
    if (FAILED(hr)) {
      return hr;
    }
    WQXML_EnterLibrary();
    m_context = TakeContext(doc);
    if (m_context != nullptr) {
      // A limit that is never reached makes libxml2 count the nodes it
      // visits.
      m_context->opLimit = ULONG_MAX;
      m_result = xmlXPathEvalExpression(reinterpret_cast<const xmlChar*>(expression), m_context);
      g_xpathVisits.fetch_add(m_context->opCount, std::memory_order_relaxed);
    }
    free(expression);
    if (m_result == nullptr) {
      return E_FAIL;
    }
    xmlNodeSet* set = m_result->nodesetval;
    if (m_result->type != XPATH_NODESET || set == nullptr || set->nodeNr <= 0 || set->nodeTab == nullptr) {
      return E_NOTFOUND;
    }
    return S_OK;
  }

  int Count() const { return m_result->nodesetval->nodeNr; }
  xmlNode* At(int index) const { return m_result->nodesetval->nodeTab[index]; }

 private:
  xmlXPathContext* m_context = nullptr;
  xmlXPathObject* m_result = nullptr;
};

void SilentValidity(void*, const char*, ...) {}

// Where a save's text goes while libxml2 writes it: whole blocks to the
// file, so that no copy of the whole text is ever held. Keeps the first
// error.
class SaveSink {
 public:
  explicit SaveSink(ReplacingWriter* writer) : m_writer(writer) {}

  // Called by libxml2: nothing may be thrown through its C frames.
  static int Write(void* context, const char* data, int length) {
    auto* sink = static_cast<SaveSink*>(context);
    if (length < 0 || FAILED(sink->m_hr)) {
      return -1;
    }
    try {
      if (void (*hook)(size_t) = g_sinkHook.load()) {
        hook(sink->m_pending.size());
      }
      sink->m_pending.reserve(kBlock);
      sink->m_pending.insert(sink->m_pending.end(), data, data + length);
      if (sink->m_pending.size() >= kBlock) {
        sink->Flush();
      }
    } catch (const std::bad_alloc&) {
      sink->Fail(E_OUTOFMEMORY);
    } catch (...) {
      sink->Fail(E_UNEXPECTED);
    }
    return SUCCEEDED(sink->m_hr) ? length : -1;
  }
  static int Close(void*) { return 0; }

  void Flush() {
    if (SUCCEEDED(m_hr) && !m_pending.empty()) {
      m_hr = m_writer->Write(m_pending.data(), m_pending.size());
    }
    m_pending.clear();
  }
  HRESULT Result() const { return m_hr; }

 private:
  void Fail(HRESULT hr) {
    if (SUCCEEDED(m_hr)) {
      m_hr = hr;
    }
  }

  static constexpr size_t kBlock = 64 * 1024;
  ReplacingWriter* m_writer;
  std::vector<uint8_t> m_pending;
  HRESULT m_hr = S_OK;
};

// The document indented, as SaveFormattedToMemory gives it, into writer.
HRESULT WriteFormatted(xmlDoc* doc, ReplacingWriter* writer) {
  SaveSink sink(writer);
  WQXML_EnterLibrary();
  xmlSaveCtxt* save = xmlSaveToIO(&SaveSink::Write, &SaveSink::Close, &sink, nullptr, XML_SAVE_FORMAT);
  if (save == nullptr) {
    return E_OUTOFMEMORY;
  }
  const long written = xmlSaveDoc(save, doc);
  const int closed = xmlSaveClose(save);
  sink.Flush();
  if (FAILED(sink.Result())) {
    return sink.Result();
  }
  return written < 0 || closed < 0 ? E_FAIL : S_OK;
}

}  // namespace

uint64_t WQXML_XPathVisits() { return g_xpathVisits.load(std::memory_order_relaxed); }


CWQXmlDoc* WQXML_DocObject(iWQXmlDoc* doc) { return dynamic_cast<CWQXmlDoc*>(doc); }

HRESULT WQXML_CreateDocument(iWQXmlDoc** out) {
  if (out == nullptr) {
    return E_INVALIDARG;
  }
  return CWQXmlDoc::CreateInstance(IID_iWQXmlDoc, reinterpret_cast<void**>(out));
}

CWQXmlDoc::~CWQXmlDoc() { FreeDocument(); }

void CWQXmlDoc::FreeDocument() {
  if (m_doc != nullptr) {
    xmlFreeDoc(m_doc);
    m_doc = nullptr;
  }
}

HRESULT CWQXmlDoc::New() {
  FreeDocument();
  WQXML_EnterLibrary();
  m_doc = xmlNewDoc(reinterpret_cast<const xmlChar*>("1.0"));
  return m_doc != nullptr ? S_OK : E_FAIL;
}

HRESULT CWQXmlDoc::LoadFile(const wchar_t* path) {
  WQRTC_CHECK(path != nullptr);
  FreeDocument();
  if (path == nullptr) {
    return E_INVALIDARG;
  }
  char* utf8 = nullptr;
  HRESULT hr = WQXML_ToUtf8(path, &utf8);
  if (FAILED(hr)) {
    return hr;
  }
  WQXML_EnterLibrary();
  m_doc = xmlReadFile(utf8, nullptr, WQXML_PARSE_OPTIONS);
  free(utf8);
  WQXML_NoteParseResult(m_doc != nullptr);
  return m_doc != nullptr ? S_OK : E_FAIL;
}

HRESULT CWQXmlDoc::LoadBytes(const void* bytes, uint32_t count) {
  FreeDocument();
  if (count > INT_MAX) {
    return E_FAIL;
  }
  WQXML_EnterLibrary();
  xmlParserCtxt* parser = TakeParser();
  if (parser != nullptr) {
    m_doc = xmlCtxtReadMemory(parser, bytes != nullptr ? static_cast<const char*>(bytes) : "",
                              static_cast<int>(count), "WQXML", nullptr, WQXML_PARSE_OPTIONS | XML_PARSE_NODICT);
  }
  WQXML_NoteParseResult(m_doc != nullptr);
  GiveBackParser(parser);
  return m_doc != nullptr ? S_OK : E_FAIL;
}

HRESULT CWQXmlDoc::LoadMemory(WQBstr bytes) { return LoadBytes(bytes, WQBSTR_ByteLen(bytes)); }

// A whole-file save never writes over the old file in place: the new text
// goes to a temporary file beside it, is flushed, and is then renamed over
// it, so a full disk or a crash leaves the old file byte for byte. A
// replaced file keeps its owner and permission bits (another user's file
// is refused where others may write in its folder); a path that is a
// symbolic link of that user (or root) is saved at the link's target, so
// the link stays, and another user's link is refused.
HRESULT CWQXmlDoc::SaveFile(const wchar_t* path) {
  WQRTC_CHECK(path != nullptr);
  return SaveWhole(path, true);
}

HRESULT WQXML_SaveNewFile(iWQXmlDoc* doc, const wchar_t* path) {
  CWQXmlDoc* object = doc != nullptr ? WQXML_DocObject(doc) : nullptr;
  if (object == nullptr || path == nullptr) {
    return E_INVALIDARG;
  }
  return object->SaveWhole(path, false);
}

HRESULT WQXML_SavePrivateFile(iWQXmlDoc* doc, const wchar_t* path) {
  CWQXmlDoc* object = doc != nullptr ? WQXML_DocObject(doc) : nullptr;
  if (object == nullptr || path == nullptr) {
    return E_INVALIDARG;
  }
  return object->SaveWhole(path, true, 0600);
}

HRESULT CWQXmlDoc::SaveWhole(const wchar_t* path, bool replace, mode_t mode) {
  if (path == nullptr) {
    return E_INVALIDARG;
  }
  if (m_doc == nullptr || xmlDocGetRootElement(m_doc) == nullptr) {
    return E_NOT_INITIALIZED;
  }
  char* narrow = nullptr;
  HRESULT hr = WQSTR_WideToLocale(path, &narrow);
  if (FAILED(hr)) {
    return hr;
  }
  WQERR_ClearFailureSubject();
  // Ends the switch of a new file's save on every way out, a throw included.
  struct OwnerSwitchEnd {
    ~OwnerSwitchEnd() { WQFILE_EndOwnerForNewFile(); }
  } ownerSwitchEnd;
  // A link at the target is followed by the rule of links on the way; a new
  // file belongs to the owner of the folder it lands in. What lies at the
  // target (a folder, a file that must not be replaced, the owner to keep)
  // is judged in the folder the writer holds.
  ReplacingWriter writer;
  writer.NewFileAsFolderOwner();
  if (mode != 0) {
    writer.SetMode(mode);
  }
  hr = writer.Begin(narrow, replace, true);
  free(narrow);
  if (SUCCEEDED(hr)) {
    hr = WriteFormatted(m_doc, &writer);
  }
  const struct stat* old = writer.Replaced();
  if (SUCCEEDED(hr) && old != nullptr && (old->st_uid != geteuid() || old->st_gid != getegid())) {
    if (fchown(writer.fd(), old->st_uid, old->st_gid) != 0) {
      // Only root may give the file away; anyone else saves it as their own.
    }
  }
  if (SUCCEEDED(hr)) {
    hr = writer.Commit();
  }
  if (FAILED(hr) && hr != E_EXISTS && WQERR_PeekFailureSubject(hr) == nullptr) {
    WQERR_SetFailureSubject(hr, path);
  }
  return hr;
}

HRESULT CWQXmlDoc::SaveFormattedToMemory(uint8_t** bytes, uint32_t* count) {
  if (bytes == nullptr || count == nullptr) {
    return E_INVALIDARG;
  }
  if (m_doc == nullptr || xmlDocGetRootElement(m_doc) == nullptr) {
    return E_NOT_INITIALIZED;
  }
  WQXML_EnterLibrary();
  xmlChar* memory = nullptr;
  int size = 0;
  xmlDocDumpFormatMemoryEnc(m_doc, &memory, &size, nullptr, 1);
  if (memory == nullptr || size < 0) {
    xmlFree(memory);
    return E_FAIL;
  }
  auto* copy = static_cast<uint8_t*>(malloc(size > 0 ? static_cast<size_t>(size) : 1));
  if (copy == nullptr) {
    xmlFree(memory);
    return E_OUTOFMEMORY;
  }
  memcpy(copy, memory, static_cast<size_t>(size));
  xmlFree(memory);
  *bytes = copy;
  *count = static_cast<uint32_t>(size);
  return S_OK;
}

HRESULT CWQXmlDoc::SaveToMemory(WQBstr* out) {
  WQRTC_CHECK(out != nullptr);
  if (out == nullptr) {
    return E_INVALIDARG;
  }
  if (m_doc == nullptr) {
    return E_NOT_INITIALIZED;
  }
  WQXML_EnterLibrary();
  xmlChar* memory = nullptr;
  int size = 0;
  xmlDocDumpMemoryEnc(m_doc, &memory, &size, "ISO-8859-1");
  if (memory == nullptr || size < 0) {
    xmlFree(memory);
    return E_FAIL;
  }
  WQBstr copy = WQBSTR_AllocBytes(memory, static_cast<uint32_t>(size));
  xmlFree(memory);
  if (copy == nullptr) {
    return E_OUTOFMEMORY;
  }
  *out = copy;
  return S_OK;
}

HRESULT CWQXmlDoc::SetRoot(IUnknown* node) {
  WQRTC_CHECK(node != nullptr);
  if (node == nullptr) {
    return E_INVALIDARG;
  }
  if (m_doc == nullptr) {
    return E_NOT_INITIALIZED;
  }
  WQComPtr<iWQNodeInternal> internal;
  HRESULT hr = node->QueryInterface(IID_iWQNodeInternal, internal.PutVoid());
  if (FAILED(hr)) {
    return hr;
  }
  xmlNode* element = internal->GetNode();
  if (element == nullptr || element->type != XML_ELEMENT_NODE) {
    return E_INVALIDARG;
  }
  WQXML_EnterLibrary();
  xmlNode* previous = xmlDocSetRootElement(m_doc, element);
  internal->SetAttached(1);
  // The replaced root belongs to nobody any more.
  if (previous != nullptr && previous != element) {
    xmlFreeNode(previous);
  }
  return S_OK;
}

HRESULT CWQXmlDoc::GetRoot(iWQXmlNode** out) {
  WQRTC_CHECK(out != nullptr);
  if (out == nullptr) {
    return E_INVALIDARG;
  }
  if (m_doc == nullptr) {
    return E_NOT_INITIALIZED;
  }
  xmlNode* root = xmlDocGetRootElement(m_doc);
  if (root == nullptr) {
    return E_NOTFOUND;
  }
  return WQXML_WrapNode(root, out);
}

HRESULT CWQXmlDoc::SelectNodes(const wchar_t* xpath, iWQXmlNode*** nodes, uint32_t* count) {
  WQRTC_CHECK(xpath != nullptr);
  if (xpath == nullptr) {
    return E_INVALIDARG;
  }
  if (m_doc == nullptr) {
    return E_NOT_INITIALIZED;
  }
  XPathSelection selection;
  HRESULT hr = selection.Evaluate(m_doc, xpath);
  if (FAILED(hr) || (nodes == nullptr && count == nullptr)) {
    return hr;
  }
  int n = selection.Count();
  auto** array = static_cast<iWQXmlNode**>(malloc(sizeof(iWQXmlNode*) * static_cast<size_t>(n)));
  if (array == nullptr) {
    return E_OUTOFMEMORY;
  }
  // Element 0 is the last node of the set.
  for (int i = 0; i < n; ++i) {
    hr = WQXML_WrapNode(selection.At(n - 1 - i), &array[i]);
    if (FAILED(hr)) {
      for (int j = 0; j < i; ++j) {
        array[j]->Release();
      }
      free(array);
      return hr;
    }
  }
  if (count != nullptr) {
    *count = static_cast<uint32_t>(n);
  }
  if (nodes != nullptr) {
    *nodes = array;
  } else {
    for (int i = 0; i < n; ++i) {
      array[i]->Release();
    }
    free(array);
  }
  return S_OK;
}

HRESULT CWQXmlDoc::SelectNode(const wchar_t* xpath, iWQXmlNode** out) {
  WQRTC_CHECK(xpath != nullptr);
  if (xpath == nullptr) {
    return E_INVALIDARG;
  }
  if (m_doc == nullptr) {
    return E_NOT_INITIALIZED;
  }
  XPathSelection selection;
  HRESULT hr = selection.Evaluate(m_doc, xpath);
  if (FAILED(hr) || out == nullptr) {
    return hr;
  }
  return WQXML_WrapNode(selection.At(0), out);
}

HRESULT CWQXmlDoc::RemoveNodes(const wchar_t* xpath) {
  iWQXmlNode** nodes = nullptr;
  uint32_t count = 0;
  HRESULT hr = SelectNodes(xpath, &nodes, &count);
  if (FAILED(hr)) {
    return hr;
  }
  for (uint32_t i = 0; i < count && SUCCEEDED(hr); ++i) {
    hr = nodes[i]->Unlink();
  }
  // Releasing the unlinked objects frees their nodes.
  for (uint32_t i = 0; i < count; ++i) {
    nodes[i]->Release();
  }
  free(nodes);
  return hr;
}

namespace {

HRESULT Validate(xmlDoc* doc, xmlDoc* dtdDoc, uint32_t* valid) {
  if (dtdDoc == nullptr) {
    return E_FAIL;
  }
  HRESULT hr = E_FAIL;
  xmlDtd* dtd = xmlGetIntSubset(dtdDoc);
  xmlValidCtxt* context = dtd != nullptr ? xmlNewValidCtxt() : nullptr;
  if (context != nullptr) {
    context->error = SilentValidity;
    context->warning = SilentValidity;
    *valid = xmlValidateDtd(context, doc, dtd) != 0 ? 1 : 0;
    xmlFreeValidCtxt(context);
    hr = S_OK;
  }
  xmlFreeDoc(dtdDoc);
  return hr;
}

}  // namespace

HRESULT CWQXmlDoc::ValidateDtdFile(const wchar_t* path, uint32_t* valid) {
  WQRTC_CHECK(path != nullptr && valid != nullptr);
  if (path == nullptr || valid == nullptr) {
    return E_INVALIDARG;
  }
  if (m_doc == nullptr) {
    return E_NOT_INITIALIZED;
  }
  char* utf8 = nullptr;
  HRESULT hr = WQXML_ToUtf8(path, &utf8);
  if (FAILED(hr)) {
    return hr;
  }
  WQXML_EnterLibrary();
  xmlDoc* dtdDoc = xmlReadFile(utf8, nullptr, WQXML_PARSE_OPTIONS);
  free(utf8);
  return Validate(m_doc, dtdDoc, valid);
}

HRESULT CWQXmlDoc::ValidateDtdMemory(const void* bytes, uint32_t size, uint32_t* valid) {
  WQRTC_CHECK(bytes != nullptr && valid != nullptr);
  if (bytes == nullptr || valid == nullptr) {
    return E_INVALIDARG;
  }
  if (m_doc == nullptr) {
    return E_NOT_INITIALIZED;
  }
  if (size > INT_MAX) {
    return E_FAIL;
  }
  WQXML_EnterLibrary();
  xmlDoc* dtdDoc = xmlReadMemory(static_cast<const char*>(bytes), static_cast<int>(size), "WQXML", nullptr,
                                 WQXML_PARSE_OPTIONS);
  return Validate(m_doc, dtdDoc, valid);
}
