// JSON: an in-memory tree of nodes, a parser from UTF-8 text, a printer to
// formatted or compact text, and the operations that build, search and edit
// trees. Plain records, no locking: a tree is used by one thread at a time.
//
// Texts are NUL-terminated byte strings; bytes above 0x7F pass through
// unchanged and only \u escapes are turned into UTF-8. Texts handed out are
// malloc'd and freed with free(); trees are freed with WQJNODE_Delete.
#pragma once

#include <cstdint>

#include "foundation/wqcom.h"
#include "foundation/wqtypes.h"

// Node types (low byte of WQJSONNode::type).
enum : int32_t {
  eWQJSON_False = 0,
  eWQJSON_True = 1,
  eWQJSON_Null = 2,
  eWQJSON_Number = 3,
  eWQJSON_String = 4,
  eWQJSON_Array = 5,
  eWQJSON_Object = 6,
};
// Flags above the type: the node's child list and string belong to another
// node; the node's name is not its own.
constexpr int32_t WQJSON_REFERENCE = 0x100;
constexpr int32_t WQJSON_CONST_NAME = 0x200;

// Deepest nesting of arrays and objects that parsing accepts.
constexpr uint32_t WQJSON_MAX_DEPTH = 1000;

// One node; one heap allocation each, zero-filled when made.
struct WQJSONNode {
  WQJSONNode* next;   // next sibling
  WQJSONNode* prev;   // previous sibling
  WQJSONNode* child;  // first element or member; NULL when empty
  int32_t type;       // node type and flags
  char* string;       // value of a string node
  double number;      // value of a number node
  int64_t integer;    // the number truncated toward zero; 1 for a parsed true
  char* name;         // member name inside an object, else NULL
};

// Why the last parse on this thread failed.
enum WQJSONParseError : int32_t {
  eWQJSONError_None = 0,
  eWQJSONError_Syntax = 1,       // the error position names the byte
  eWQJSONError_OutOfMemory = 2,  // the error position is NULL
  eWQJSONError_TooDeep = 3,      // nesting beyond WQJSON_MAX_DEPTH; the position is the bracket
};

// --- parsing and printing -------------------------------------------------

// The root of a new tree, or NULL. *end (when given) receives the byte after
// the value, after trailing blanks when requireEnd is set; with requireEnd any
// other byte before the NUL is an error.
WQJSONNode* WQJNODE_ParseEx(const char* text, const char** end, int requireEnd);
// Text after the first value is ignored.
WQJSONNode* WQJNODE_Parse(const char* text);
// The byte where the last parse on this thread failed; NULL after success and
// after a memory shortage.
const char* WQJNODE_GetErrorPosition();
WQJSONParseError WQJNODE_GetErrorKind();

// NULL when memory runs out. Numbers print with a decimal point whatever the
// locale; a number that is not finite prints as null.
char* WQJNODE_Print(const WQJSONNode* node);
char* WQJNODE_PrintUnformatted(const WQJSONNode* node);
// The same text built in one buffer that starts at initialSize bytes and
// grows to the next power of two whenever it is too small.
char* WQJNODE_PrintInto(const WQJSONNode* node, uint32_t initialSize, int formatted);
// Removes blanks and // and /* */ comments outside strings, in place.
void WQJNODE_Minify(char* text);

// --- navigation and editing ------------------------------------------------

int WQJNODE_Count(const WQJSONNode* node);
// A negative index gives the first child; NULL past the end.
WQJSONNode* WQJNODE_GetAt(const WQJSONNode* node, int index);
// First child whose name equals name ignoring case (tolower per byte); a
// child without a name matches only a NULL name.
WQJSONNode* WQJNODE_FindMember(const WQJSONNode* node, const char* name);
// As WQJNODE_FindMember, then the same search in each child in turn.
WQJSONNode* WQJNODE_FindMemberDeep(const WQJSONNode* node, const char* name);

void WQJNODE_Append(WQJSONNode* node, WQJSONNode* item);
// The item gets a copy of name and is appended. 0 (item untouched and still
// the caller's) when the copy cannot be made or item is NULL, else 1.
int WQJNODE_AddMember(WQJSONNode* node, const char* name, WQJSONNode* item);
// The item keeps the name pointer, which must outlive it.
int WQJNODE_AddMemberConstName(WQJSONNode* node, const char* name, WQJSONNode* item);
// Appends a new node that refers to item's value: 1, or 0 when out of memory.
int WQJNODE_AppendReference(WQJSONNode* node, const WQJSONNode* item);
int WQJNODE_AddMemberReference(WQJSONNode* node, const char* name, const WQJSONNode* item);

WQJSONNode* WQJNODE_DetachAt(WQJSONNode* node, int index);
void WQJNODE_DeleteAt(WQJSONNode* node, int index);
WQJSONNode* WQJNODE_DetachMember(WQJSONNode* node, const char* name);
void WQJNODE_DeleteMember(WQJSONNode* node, const char* name);
// Before the child at index (a negative index: before the first); past the
// end it appends.
void WQJNODE_InsertAt(WQJSONNode* node, int index, WQJSONNode* item);
// 1 when item took the place of the child (which is deleted); 0 past the end,
// the item staying the caller's.
int WQJNODE_ReplaceAt(WQJSONNode* node, int index, WQJSONNode* item);
// The item gets a copy of name and replaces the first member of that name.
// 0 (item still the caller's) when none matches or out of memory.
int WQJNODE_ReplaceMember(WQJSONNode* node, const char* name, WQJSONNode* item);

// Copy of the node (not its siblings), with all children when recurse is set.
WQJSONNode* WQJNODE_Duplicate(const WQJSONNode* node, int recurse);
// Frees the node and every sibling after it, with their children.
void WQJNODE_Delete(WQJSONNode* node);

// --- creators (NULL when memory runs out) -----------------------------------

WQJSONNode* WQJNODE_NewNull();
WQJSONNode* WQJNODE_NewTrue();
WQJSONNode* WQJNODE_NewFalse();
WQJSONNode* WQJNODE_NewBool(int value);
WQJSONNode* WQJNODE_NewNumber(double value);
// NULL also for a NULL text.
WQJSONNode* WQJNODE_NewString(const char* text);
WQJSONNode* WQJNODE_NewArray();
WQJSONNode* WQJNODE_NewObject();
// A count of 0 or below gives an empty array.
WQJSONNode* WQJNODE_NewBoolArray(const int32_t* values, int count);
WQJSONNode* WQJNODE_NewIntArray(const int32_t* values, int count);
WQJSONNode* WQJNODE_NewInt64Array(const int64_t* values, int count);
WQJSONNode* WQJNODE_NewFloatArray(const float* values, int count);
WQJSONNode* WQJNODE_NewDoubleArray(const double* values, int count);
WQJSONNode* WQJNODE_NewStringArray(const char* const* values, int count);

// The double truncated toward zero; values outside the 64-bit range (and
// NaN) give INT64_MIN, as the processor's conversion does.
int64_t WQJNODE_TruncateToInt64(double value);

// ---------------------------------------------------------------------------
// JSON items: the COM-like object through which the rest of the system uses
// JSON. An item stands for one node: the root of a tree it parsed or
// created (and owns), or a member or element inside another item's tree,
// which may be used only while that item lives and does not parse again.
// Names and string values cross as wide strings (UTF-8 inside).

// Kind codes of GetKind.
enum : int32_t {
  eWQJSONKind_Null = 0,  // also any node carrying a flag
  eWQJSONKind_Bool = 1,
  eWQJSONKind_Number = 2,
  eWQJSONKind_String = 3,
  eWQJSONKind_Array = 4,
  eWQJSONKind_Object = 5,
};

// Parsing nests arrays and objects no deeper than WQJSON_MAX_DEPTH.
constexpr HRESULT E_JSON_TOO_DEEP = static_cast<HRESULT>(0x800703E9u);

struct iWQJSONItem : public virtual IUnknown {
  static constexpr IID kIid = WQIID_Second(0xF0000053);

  // The text ends at size bytes or at a NUL among them; text after the
  // first value is ignored. E_INVALID_DATA for text that is no JSON,
  // E_JSON_TOO_DEEP beyond the nesting limit; the item keeps what it had.
  virtual HRESULT ParseUtf8(const char* text, uint32_t size) = 0;
  virtual HRESULT ParseText(const wchar_t* text) = 0;
  virtual HRESULT PrintUtf8(char** out, int32_t formatted) = 0;
  virtual HRESULT PrintText(wchar_t** out, int32_t formatted) = 0;
  // Elements or members; 0 without a node and for scalar values.
  virtual uint32_t GetCount() = 0;
  // Items handed out point into this item's tree (they own nothing).
  virtual HRESULT GetMember(const wchar_t* name, iWQJSONItem** out, int32_t deep) = 0;
  virtual HRESULT GetElement(int32_t index, iWQJSONItem** out) = 0;
  // S_OK with NULL when the node has no name / no string.
  virtual HRESULT GetName(wchar_t** out) = 0;
  virtual HRESULT GetString(wchar_t** out) = 0;
  virtual HRESULT GetDouble(double* out) = 0;
  virtual HRESULT GetInt(int32_t* out) = 0;
  virtual HRESULT GetInt64(int64_t* out) = 0;
  virtual HRESULT GetBool(int32_t* out) = 0;
  virtual HRESULT GetKind(int32_t* out) = 0;
  // Members appended under name (integers go through a double).
  virtual HRESULT AddItem(const wchar_t* name, iWQJSONItem* other) = 0;
  virtual HRESULT AddNull(const wchar_t* name) = 0;
  virtual HRESULT AddString(const wchar_t* name, const wchar_t* value) = 0;
  virtual HRESULT AddInt(const wchar_t* name, int32_t value) = 0;
  virtual HRESULT AddInt64(const wchar_t* name, int64_t value) = 0;
  virtual HRESULT AddDouble(const wchar_t* name, double value) = 0;
  virtual HRESULT AddBool(const wchar_t* name, int32_t value) = 0;
  virtual HRESULT AddStringArray(const wchar_t* name, const wchar_t* const* values, uint32_t count) = 0;
  virtual HRESULT AddIntArray(const wchar_t* name, const int32_t* values, int32_t count) = 0;
  virtual HRESULT AddInt64Array(const wchar_t* name, const int64_t* values, int32_t count) = 0;
  virtual HRESULT AddDoubleArray(const wchar_t* name, const double* values, int32_t count) = 0;
  virtual HRESULT AddBoolArray(const wchar_t* name, const int32_t* values, int32_t count) = 0;
  virtual HRESULT AddArray(const wchar_t* name) = 0;
  // Elements appended to the first direct member of that name; E_NOTFOUND
  // when there is none.
  virtual HRESULT AppendNull(const wchar_t* arrayName) = 0;
  virtual HRESULT AppendString(const wchar_t* arrayName, const wchar_t* value) = 0;
  virtual HRESULT AppendInt(const wchar_t* arrayName, int32_t value) = 0;
  virtual HRESULT AppendInt64(const wchar_t* arrayName, int64_t value) = 0;
  virtual HRESULT AppendDouble(const wchar_t* arrayName, double value) = 0;
  virtual HRESULT AppendBool(const wchar_t* arrayName, int32_t value) = 0;
  virtual HRESULT AppendItem(const wchar_t* arrayName, iWQJSONItem* other) = 0;
};

HRESULT WQJSON_CreateEmpty(iWQJSONItem** out);
HRESULT WQJSON_CreateObject(iWQJSONItem** out);
HRESULT WQJSON_Parse(const char* text, uint32_t size, iWQJSONItem** out);
HRESULT WQJSON_ParseWide(const wchar_t* text, iWQJSONItem** out);
// An item that owns the tree at root from now on, so that a value parsed
// once with WQJNODE_ParseEx is read through an item without a second parse;
// root is deleted when the item cannot be made.
HRESULT WQJSON_Adopt(WQJSONNode* root, iWQJSONItem** out);
