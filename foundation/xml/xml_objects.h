// The classes behind iWQXmlDoc and iWQXmlNode, and the libxml2 set-up they
// share.
#pragma once

#include <libxml/tree.h>

#include "foundation/wqxml.h"

// Parser options for every document read from a file or a buffer: no
// network, no external DTD, no entity substitution, libxml2's size limits
// kept, and no messages on the process's standard error. Blank text
// between elements is not kept, so that a document saved again is indented
// anew, one element a line, however often it was read and changed.
constexpr int WQXML_PARSE_OPTIONS = XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING | XML_PARSE_NOBLANKS;

// Initialises libxml2 once per process and silences its error output on the
// calling thread, then resets its last error. Called at the entry of every
// operation that calls into libxml2.
void WQXML_EnterLibrary();
// Keeps the parser's reason after a failed load (parsed false) for
// WQXML_TakeParseError, or clears it after a good one.
void WQXML_NoteParseResult(bool parsed);

class CWQXmlNode : public CWQInternalComRootTpl<CWQXmlNode>,
                   public virtual iWQNodeInternal,
                   public virtual iWQXmlNode {
 public:
  using Interfaces = WQInterfaces<CWQXmlNode, iWQNodeInternal, iWQXmlNode>;

  ~CWQXmlNode() override;

  // iWQNodeInternal
  HRESULT AttachNode(xmlNode* node) override;
  HRESULT CreateElement(const wchar_t* name, const wchar_t* text) override;
  void SetAttached(int32_t attached) override { m_attached = attached; }
  xmlNode* GetNode() override { return m_node; }

  // iWQXmlNode
  HRESULT GetName(wchar_t** out) override;
  HRESULT SetText(const wchar_t* text) override;
  HRESULT GetText(wchar_t** out) override;
  HRESULT SetInt(int32_t value) override;
  HRESULT GetInt(int32_t* value) override;
  HRESULT SetUInt64(uint64_t value) override;
  HRESULT GetUInt64(uint64_t* value) override;
  HRESULT SetBinary(WQBstr bytes) override;
  HRESULT GetBinary(WQBstr* out) override;
  HRESULT SetAttribute(const wchar_t* name, const wchar_t* value) override;
  HRESULT GetAttribute(const wchar_t* name, wchar_t** out) override;
  HRESULT FindChildren(const wchar_t* name, iWQXmlNode*** nodes, uint32_t* count) override;
  HRESULT FindChild(const wchar_t* name, iWQXmlNode** out) override;
  HRESULT Unlink() override;
  HRESULT AddChild(const wchar_t* name, const wchar_t* text, iWQXmlNode** out) override;
  HRESULT AddChildInt(const wchar_t* name, int32_t value, iWQXmlNode** out) override;
  HRESULT AddChildHex32(const wchar_t* name, uint32_t value, iWQXmlNode** out) override;
  HRESULT AddChildHex64(const wchar_t* name, uint64_t value, iWQXmlNode** out) override;
  HRESULT AppendChild(IUnknown* other) override;

 private:
  xmlNode* m_node = nullptr;
  int32_t m_attached = 0;  // 1: the tree owns m_node
};

class CWQXmlDoc : public CWQInternalComRootTpl<CWQXmlDoc>, public virtual iWQXmlDoc {
 public:
  using Interfaces = WQInterfaces<CWQXmlDoc, iWQXmlDoc>;

  ~CWQXmlDoc() override;

  HRESULT New() override;
  HRESULT LoadFile(const wchar_t* path) override;
  HRESULT LoadMemory(WQBstr bytes) override;
  HRESULT SaveFile(const wchar_t* path) override;
  HRESULT SaveToMemory(WQBstr* out) override;
  HRESULT SetRoot(IUnknown* node) override;
  HRESULT GetRoot(iWQXmlNode** out) override;
  HRESULT SelectNodes(const wchar_t* xpath, iWQXmlNode*** nodes, uint32_t* count) override;
  HRESULT SelectNode(const wchar_t* xpath, iWQXmlNode** out) override;
  HRESULT RemoveNodes(const wchar_t* xpath) override;
  HRESULT ValidateDtdFile(const wchar_t* path, uint32_t* valid) override;
  HRESULT ValidateDtdMemory(const void* bytes, uint32_t size, uint32_t* valid) override;

  // Parses count bytes into the object (the document held before is freed
  // first).
  HRESULT LoadBytes(const void* bytes, uint32_t count);
  // The whole document indented, as SaveFile writes it, in a new malloc
  // block.
  HRESULT SaveFormattedToMemory(uint8_t** bytes, uint32_t* count);
  xmlDoc* Document() const { return m_doc; }
  // SaveFile's work; with replace false an existing file is left alone and
  // the result is E_EXISTS.
  // mode 0: a replaced file's bits, else the default.
  HRESULT SaveWhole(const wchar_t* path, bool replace, mode_t mode = 0);

 private:
  void FreeDocument();

  xmlDoc* m_doc = nullptr;
};

// The document object behind an iWQXmlDoc of this library; NULL for any
// other object.
CWQXmlDoc* WQXML_DocObject(iWQXmlDoc* doc);

// A node object attached to node, with one reference. Namespace entries of
// XPath results and document nodes are not wrapped (E_FAIL): the first are
// copies freed with the result, the second no tree node.
HRESULT WQXML_WrapNode(xmlNode* node, iWQXmlNode** out);

// Wide text to UTF-8 (free with free()).
HRESULT WQXML_ToUtf8(const wchar_t* text, char** out);
// libxml2 text to a new wide string.
HRESULT WQXML_FromUtf8(const xmlChar* text, wchar_t** out);
