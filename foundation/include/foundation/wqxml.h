// XML documents and nodes over libxml2, as COM-like objects.
//
// Texts cross these interfaces as wide strings and reach libxml2 as UTF-8.
// Nodes handed out by a document or a node refer to a node inside the tree
// without owning it and stay valid only while the tree holds that node.
// Parsing never reaches the network, never loads external DTDs or entities
// and keeps libxml2's limits against entity expansion.
#pragma once

#include <cstddef>
#include <cstdint>

#include "foundation/wqcom.h"
#include "foundation/wqtypes.h"

struct _xmlNode;

struct iWQXmlNode;

// iWQXmlDoc and iWQXmlNode share one id; a document answers it with its
// document interface, a node with its node interface.
inline constexpr IID IID_iWQXmlDoc = WQIID_Main(0x00000B24);
inline constexpr IID IID_iWQXmlNode = WQIID_Main(0x00000B24);
inline constexpr IID IID_iWQNodeInternal = WQIID_Main(0x00000B25);

struct iWQXmlDoc : public virtual IUnknown {
  static constexpr IID kIid = IID_iWQXmlDoc;

  // An empty document, version 1.0, without root element.
  virtual HRESULT New() = 0;
  // Replace the document; after a failed load the object holds none.
  virtual HRESULT LoadFile(const wchar_t* path) = 0;
  virtual HRESULT LoadMemory(WQBstr bytes) = 0;
  // Indented, in the document's own encoding (UTF-8 when it has none). A new
  // file is created as the owner of its folder.
  virtual HRESULT SaveFile(const wchar_t* path) = 0;
  // ISO-8859-1 bytes, not indented, as a new counted buffer.
  virtual HRESULT SaveToMemory(WQBstr* out) = 0;
  // node: any interface of a node object that is in no tree.
  virtual HRESULT SetRoot(IUnknown* node) = 0;
  virtual HRESULT GetRoot(iWQXmlNode** out) = 0;
  // Every selected node, element 0 the last in document order. Either out
  // may be NULL; the caller releases each element and frees the array.
  virtual HRESULT SelectNodes(const wchar_t* xpath, iWQXmlNode*** nodes, uint32_t* count) = 0;
  // The first selected node; NULL out only tests for a match.
  virtual HRESULT SelectNode(const wchar_t* xpath, iWQXmlNode** out) = 0;
  // Takes every selected node out of the tree and frees it.
  virtual HRESULT RemoveNodes(const wchar_t* xpath) = 0;
  // Validates against the DTD inside another document's DOCTYPE; *valid 1 or
  // 0 with S_OK.
  virtual HRESULT ValidateDtdFile(const wchar_t* path, uint32_t* valid) = 0;
  virtual HRESULT ValidateDtdMemory(const void* bytes, uint32_t size, uint32_t* valid) = 0;
};

struct iWQNodeInternal : public virtual IUnknown {
  static constexpr IID kIid = IID_iWQNodeInternal;

  // Refers to the node without owning it.
  virtual HRESULT AttachNode(_xmlNode* node) = 0;
  // A new element (with a text node when text is given) owned by the
  // object.
  virtual HRESULT CreateElement(const wchar_t* name, const wchar_t* text) = 0;
  // 1: the tree owns the node; 0: the object frees it at its last release.
  virtual void SetAttached(int32_t attached) = 0;
  virtual _xmlNode* GetNode() = 0;
};

struct iWQXmlNode : public virtual IUnknown {
  static constexpr IID kIid = IID_iWQXmlNode;

  virtual HRESULT GetName(wchar_t** out) = 0;
  // Replaces the content; the text is stored exactly as given. Characters
  // that XML cannot carry at all give E_INVALIDARG.
  virtual HRESULT SetText(const wchar_t* text) = 0;
  // The text of the node and all its descendants.
  virtual HRESULT GetText(wchar_t** out) = 0;
  virtual HRESULT SetInt(int32_t value) = 0;
  // strtol in radix 10, cut to the low 32 bits; no digits give 0.
  virtual HRESULT GetInt(int32_t* value) = 0;
  virtual HRESULT SetUInt64(uint64_t value) = 0;
  // Saturates at 2^64 - 1; a minus sign negates modulo 2^64.
  virtual HRESULT GetUInt64(uint64_t* value) = 0;
  // Standard base64, padded.
  virtual HRESULT SetBinary(WQBstr bytes) = 0;
  // E_INVALID_DATA for text that is not base64 and for an empty text.
  virtual HRESULT GetBinary(WQBstr* out) = 0;
  // Replaces an attribute of that name, moving it to the end of the list.
  virtual HRESULT SetAttribute(const wchar_t* name, const wchar_t* value) = 0;
  // NULL out only tests for the attribute.
  virtual HRESULT GetAttribute(const wchar_t* name, wchar_t** out) = 0;
  // Children of any kind whose name matches ignoring ASCII case, in document
  // order; none is S_OK with count 0 and no array.
  virtual HRESULT FindChildren(const wchar_t* name, iWQXmlNode*** nodes, uint32_t* count) = 0;
  virtual HRESULT FindChild(const wchar_t* name, iWQXmlNode** out) = 0;
  // Takes the node out of its tree; the object then owns it.
  virtual HRESULT Unlink() = 0;
  // Appends a new element; its text must be clean UTF-8 without control
  // characters (E_INVALIDARG otherwise).
  virtual HRESULT AddChild(const wchar_t* name, const wchar_t* text, iWQXmlNode** out) = 0;
  virtual HRESULT AddChildInt(const wchar_t* name, int32_t value, iWQXmlNode** out) = 0;
  virtual HRESULT AddChildHex32(const wchar_t* name, uint32_t value, iWQXmlNode** out) = 0;
  // Text "0x" and lower-case digits without leading zeros.
  virtual HRESULT AddChildHex64(const wchar_t* name, uint64_t value, iWQXmlNode** out) = 0;
  // Appends the node of another node object that is in no tree.
  virtual HRESULT AppendChild(IUnknown* other) = 0;
};

// A new document object without a document.
HRESULT WQXML_CreateDocument(iWQXmlDoc** out);
// Why the last document load on this thread failed, as the parser said it
// ("line N: ..."), as a new string the caller frees; NULL when the last load
// succeeded or failed for another reason. The record is cleared.
wchar_t* WQXML_TakeParseError();
// Saves the document as SaveFile does, but only where no file is yet:
// E_EXISTS when one appeared (nothing is then written), so that two first
// writers never overwrite each other.
HRESULT WQXML_SaveNewFile(iWQXmlDoc* doc, const wchar_t* path);
// Saves the document as SaveFile does into a file only its owner may read:
// 0600 from its first byte, whatever the replaced file's bits were.
HRESULT WQXML_SavePrivateFile(iWQXmlDoc* doc, const wchar_t* path);
// A new node object without a node (the node class's factory).
HRESULT WQXML_CreateNodeObject(REFIID iid, void** out);
// A node object owning a new element of that name, in no tree yet.
HRESULT WQXML_CreateElement(const wchar_t* name, iWQXmlNode** out);
// A new element with an optional attribute and text (or binary, or integer)
// appended to parent; out may be NULL.
HRESULT WQXML_AddChildElement(iWQXmlNode* parent, const wchar_t* name, const wchar_t* attributeName,
                              const wchar_t* attributeValue, const wchar_t* text, iWQXmlNode** out);
HRESULT WQXML_AddBinaryChildElement(iWQXmlNode* parent, const wchar_t* name, const wchar_t* attributeName,
                                    const wchar_t* attributeValue, WQBstr bytes, iWQXmlNode** out);
HRESULT WQXML_AddIntChildElement(iWQXmlNode* parent, const wchar_t* name, const wchar_t* attributeName,
                                 const wchar_t* attributeValue, int32_t value, iWQXmlNode** out);

// Text with > < & " and carriage return replaced by references.
HRESULT WQXML_EscapeText(const wchar_t* text, wchar_t** out);
// An XPath 1.0 expression whose value is exactly value: 'value', or a
// concat() of pieces when it holds quote characters. Expressions that put
// outside text into XPath are always built with it.
HRESULT WQXML_QuoteXPathLiteral(const wchar_t* value, wchar_t** out);

// The nodes that XPath selections of this process have visited so far, a
// measure of their work for tests.
uint64_t WQXML_XPathVisits();

// True when every character may stand in an XML 1.0 document.
bool WQXML_IsXmlText(const wchar_t* text);
