// Building, searching and editing JSON trees.
#include <cctype>
#include <cstdlib>
#include <cstring>

#include "foundation/wqjson.h"
#include "foundation/wqjsontext.h"
#include "json/json_internal.h"

WQJSONNode* WQJSON_NewNode() { return static_cast<WQJSONNode*>(calloc(1, sizeof(WQJSONNode))); }

char* WQJSON_CopyText(const char* text) {
  if (text == nullptr) {
    return nullptr;
  }
  size_t length = strlen(text) + 1;
  char* copy = static_cast<char*>(malloc(length));
  if (copy != nullptr) {
    memcpy(copy, text, length);
  }
  return copy;
}

int64_t WQJNODE_TruncateToInt64(double value) {
  if (!(value >= -9223372036854775808.0 && value < 9223372036854775808.0)) {
    return INT64_MIN;
  }
  return static_cast<int64_t>(value);
}

namespace {

void SetOwnedName(WQJSONNode* item, char* name) {
  if ((item->type & WQJSON_CONST_NAME) == 0) {
    free(item->name);
  }
  item->name = name;
  item->type &= ~WQJSON_CONST_NAME;
}

// Unlinks child from parent's list.
void Unlink(WQJSONNode* parent, WQJSONNode* child) {
  if (child->prev != nullptr) {
    child->prev->next = child->next;
  }
  if (child->next != nullptr) {
    child->next->prev = child->prev;
  }
  if (child == parent->child) {
    parent->child = child->next;
  }
  child->prev = child->next = nullptr;
}

WQJSONNode* NewWithType(int32_t type) {
  WQJSONNode* node = WQJSON_NewNode();
  if (node != nullptr) {
    node->type = type;
  }
  return node;
}

// An array whose elements make(i) creates; NULL (and nothing left) when one
// cannot be made.
template <class Make>
WQJSONNode* NewArrayOf(int count, Make make) {
  WQJSONNode* array = NewWithType(eWQJSON_Array);
  if (array == nullptr) {
    return nullptr;
  }
  WQJSONNode* last = nullptr;
  for (int i = 0; i < count; ++i) {
    WQJSONNode* element = make(i);
    if (element == nullptr) {
      WQJNODE_Delete(array);
      return nullptr;
    }
    if (last == nullptr) {
      array->child = element;
    } else {
      last->next = element;
      element->prev = last;
    }
    last = element;
  }
  return array;
}

}  // namespace

// --- navigation ---------------------------------------------------------------

int WQJNODE_Count(const WQJSONNode* node) {
  int count = 0;
  if (node != nullptr) {
    for (const WQJSONNode* c = node->child; c != nullptr; c = c->next) {
      ++count;
    }
  }
  return count;
}

WQJSONNode* WQJNODE_GetAt(const WQJSONNode* node, int index) {
  if (node == nullptr) {
    return nullptr;
  }
  WQJSONNode* c = node->child;
  while (c != nullptr && index > 0) {
    --index;
    c = c->next;
  }
  return c;
}

WQJSONNode* WQJNODE_FindMember(const WQJSONNode* node, const char* name) {
  if (node == nullptr) {
    return nullptr;
  }
  for (WQJSONNode* c = node->child; c != nullptr; c = c->next) {
    if (WQJSON_NamesEqualNoCase(c->name, name)) {
      return c;
    }
  }
  return nullptr;
}

WQJSONNode* WQJNODE_FindMemberDeep(const WQJSONNode* node, const char* name) {
  WQJSONNode* found = WQJNODE_FindMember(node, name);
  if (found != nullptr || node == nullptr) {
    return found;
  }
  for (const WQJSONNode* c = node->child; c != nullptr; c = c->next) {
    found = WQJNODE_FindMemberDeep(c, name);
    if (found != nullptr) {
      return found;
    }
  }
  return nullptr;
}

// --- editing ------------------------------------------------------------------

void WQJNODE_Append(WQJSONNode* node, WQJSONNode* item) {
  if (node == nullptr || item == nullptr) {
    return;
  }
  WQJSONNode* c = node->child;
  if (c == nullptr) {
    node->child = item;
    item->prev = nullptr;
    return;
  }
  while (c->next != nullptr) {
    c = c->next;
  }
  c->next = item;
  item->prev = c;
}

int WQJNODE_AddMember(WQJSONNode* node, const char* name, WQJSONNode* item) {
  if (node == nullptr || item == nullptr) {
    return 0;
  }
  char* copy = WQJSON_CopyText(name);
  if (copy == nullptr && name != nullptr) {
    return 0;
  }
  SetOwnedName(item, copy);
  WQJNODE_Append(node, item);
  return 1;
}

int WQJNODE_AddMemberConstName(WQJSONNode* node, const char* name, WQJSONNode* item) {
  if (node == nullptr || item == nullptr) {
    return 0;
  }
  if ((item->type & WQJSON_CONST_NAME) == 0) {
    free(item->name);
  }
  item->name = const_cast<char*>(name);
  item->type |= WQJSON_CONST_NAME;
  WQJNODE_Append(node, item);
  return 1;
}

namespace {

WQJSONNode* NewReference(const WQJSONNode* item) {
  WQJSONNode* ref = WQJSON_NewNode();
  if (ref == nullptr) {
    return nullptr;
  }
  *ref = *item;
  ref->type = (item->type | WQJSON_REFERENCE) & ~WQJSON_CONST_NAME;
  ref->name = nullptr;
  ref->next = ref->prev = nullptr;
  return ref;
}

}  // namespace

int WQJNODE_AppendReference(WQJSONNode* node, const WQJSONNode* item) {
  if (node == nullptr || item == nullptr) {
    return 0;
  }
  WQJSONNode* ref = NewReference(item);
  if (ref == nullptr) {
    return 0;
  }
  WQJNODE_Append(node, ref);
  return 1;
}

int WQJNODE_AddMemberReference(WQJSONNode* node, const char* name, const WQJSONNode* item) {
  if (node == nullptr || item == nullptr) {
    return 0;
  }
  WQJSONNode* ref = NewReference(item);
  if (ref == nullptr) {
    return 0;
  }
  if (!WQJNODE_AddMember(node, name, ref)) {
    free(ref);
    return 0;
  }
  return 1;
}

WQJSONNode* WQJNODE_DetachAt(WQJSONNode* node, int index) {
  WQJSONNode* c = WQJNODE_GetAt(node, index);
  if (c != nullptr) {
    Unlink(node, c);
  }
  return c;
}

void WQJNODE_DeleteAt(WQJSONNode* node, int index) { WQJNODE_Delete(WQJNODE_DetachAt(node, index)); }

WQJSONNode* WQJNODE_DetachMember(WQJSONNode* node, const char* name) {
  WQJSONNode* c = WQJNODE_FindMember(node, name);
  if (c != nullptr) {
    Unlink(node, c);
  }
  return c;
}

void WQJNODE_DeleteMember(WQJSONNode* node, const char* name) { WQJNODE_Delete(WQJNODE_DetachMember(node, name)); }

void WQJNODE_InsertAt(WQJSONNode* node, int index, WQJSONNode* item) {
  if (node == nullptr || item == nullptr) {
    return;
  }
  WQJSONNode* c = WQJNODE_GetAt(node, index);
  if (c == nullptr) {
    WQJNODE_Append(node, item);
    return;
  }
  item->next = c;
  item->prev = c->prev;
  c->prev = item;
  if (c == node->child) {
    node->child = item;
  } else {
    item->prev->next = item;
  }
}

namespace {

void PutInPlace(WQJSONNode* node, WQJSONNode* old, WQJSONNode* item) {
  item->next = old->next;
  item->prev = old->prev;
  if (item->next != nullptr) {
    item->next->prev = item;
  }
  if (old == node->child) {
    node->child = item;
  } else {
    item->prev->next = item;
  }
  old->next = old->prev = nullptr;
  WQJNODE_Delete(old);
}

}  // namespace

int WQJNODE_ReplaceAt(WQJSONNode* node, int index, WQJSONNode* item) {
  if (node == nullptr || item == nullptr) {
    return 0;
  }
  WQJSONNode* old = WQJNODE_GetAt(node, index);
  if (old == nullptr) {
    return 0;
  }
  PutInPlace(node, old, item);
  return 1;
}

int WQJNODE_ReplaceMember(WQJSONNode* node, const char* name, WQJSONNode* item) {
  if (node == nullptr || item == nullptr) {
    return 0;
  }
  WQJSONNode* old = WQJNODE_FindMember(node, name);
  if (old == nullptr) {
    return 0;
  }
  char* copy = WQJSON_CopyText(name);
  if (copy == nullptr && name != nullptr) {
    return 0;
  }
  SetOwnedName(item, copy);
  PutInPlace(node, old, item);
  return 1;
}

WQJSONNode* WQJNODE_Duplicate(const WQJSONNode* node, int recurse) {
  if (node == nullptr) {
    return nullptr;
  }
  WQJSONNode* copy = WQJSON_NewNode();
  if (copy == nullptr) {
    return nullptr;
  }
  copy->type = node->type & ~(WQJSON_REFERENCE | WQJSON_CONST_NAME);
  copy->number = node->number;
  copy->integer = node->integer;
  if ((node->string != nullptr && (copy->string = WQJSON_CopyText(node->string)) == nullptr) ||
      (node->name != nullptr && (copy->name = WQJSON_CopyText(node->name)) == nullptr)) {
    WQJNODE_Delete(copy);
    return nullptr;
  }
  if (recurse == 0) {
    return copy;
  }
  WQJSONNode* last = nullptr;
  for (const WQJSONNode* c = node->child; c != nullptr; c = c->next) {
    WQJSONNode* element = WQJNODE_Duplicate(c, 1);
    if (element == nullptr) {
      WQJNODE_Delete(copy);
      return nullptr;
    }
    if (last == nullptr) {
      copy->child = element;
    } else {
      last->next = element;
      element->prev = last;
    }
    last = element;
  }
  return copy;
}

void WQJNODE_Delete(WQJSONNode* node) {
  while (node != nullptr) {
    WQJSONNode* next = node->next;
    // Replies carry tokens: no text leaves the tree unwiped.
    if ((node->type & WQJSON_REFERENCE) == 0) {
      WQJNODE_Delete(node->child);
      WipeAndFreeText(node->string);
    }
    if ((node->type & WQJSON_CONST_NAME) == 0) {
      WipeAndFreeText(node->name);
    }
    free(node);
    node = next;
  }
}

// --- creators -------------------------------------------------------------------

WQJSONNode* WQJNODE_NewNull() { return NewWithType(eWQJSON_Null); }
WQJSONNode* WQJNODE_NewTrue() { return NewWithType(eWQJSON_True); }
WQJSONNode* WQJNODE_NewFalse() { return NewWithType(eWQJSON_False); }
WQJSONNode* WQJNODE_NewBool(int value) { return NewWithType(value != 0 ? eWQJSON_True : eWQJSON_False); }
WQJSONNode* WQJNODE_NewArray() { return NewWithType(eWQJSON_Array); }
WQJSONNode* WQJNODE_NewObject() { return NewWithType(eWQJSON_Object); }

WQJSONNode* WQJNODE_NewNumber(double value) {
  WQJSONNode* node = NewWithType(eWQJSON_Number);
  if (node != nullptr) {
    node->number = value;
    node->integer = WQJNODE_TruncateToInt64(value);
  }
  return node;
}

WQJSONNode* WQJNODE_NewString(const char* text) {
  if (text == nullptr) {
    return nullptr;
  }
  WQJSONNode* node = NewWithType(eWQJSON_String);
  if (node != nullptr && (node->string = WQJSON_CopyText(text)) == nullptr) {
    free(node);
    node = nullptr;
  }
  return node;
}

WQJSONNode* WQJNODE_NewBoolArray(const int32_t* values, int count) {
  return NewArrayOf(values != nullptr ? count : 0, [&](int i) { return WQJNODE_NewBool(values[i]); });
}

WQJSONNode* WQJNODE_NewIntArray(const int32_t* values, int count) {
  return NewArrayOf(values != nullptr ? count : 0, [&](int i) {
    WQJSONNode* node = NewWithType(eWQJSON_Number);
    if (node != nullptr) {
      node->number = values[i];
      node->integer = values[i];
    }
    return node;
  });
}

WQJSONNode* WQJNODE_NewInt64Array(const int64_t* values, int count) {
  return NewArrayOf(values != nullptr ? count : 0,
                    [&](int i) { return WQJNODE_NewNumber(static_cast<double>(values[i])); });
}

WQJSONNode* WQJNODE_NewFloatArray(const float* values, int count) {
  return NewArrayOf(values != nullptr ? count : 0, [&](int i) { return WQJNODE_NewNumber(values[i]); });
}

WQJSONNode* WQJNODE_NewDoubleArray(const double* values, int count) {
  return NewArrayOf(values != nullptr ? count : 0, [&](int i) { return WQJNODE_NewNumber(values[i]); });
}

WQJSONNode* WQJNODE_NewStringArray(const char* const* values, int count) {
  return NewArrayOf(values != nullptr ? count : 0, [&](int i) { return WQJNODE_NewString(values[i]); });
}
