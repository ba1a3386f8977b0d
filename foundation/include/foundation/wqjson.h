// JSON: an in-memory tree of nodes, a parser from UTF-8 text, a printer to
// formatted or compact text, and the operations that build, search and edit
// trees. Plain records, no locking: a tree is used by one thread at a time.
//
// Texts are NUL-terminated byte strings; bytes above 0x7F pass through
// unchanged and only \u escapes are turned into UTF-8. Texts handed out are
// malloc'd and freed with free(); trees are freed with WQJNODE_Delete.
#pragma once

#include <cstdint>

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
