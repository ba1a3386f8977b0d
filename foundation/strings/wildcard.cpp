#include "foundation/wqwild.h"

#include <cstdlib>
#include <cstring>

namespace {

enum NodeKind : uint32_t {
  kStar = 1,         // run without '/'
  kNoExtension = 2,  // final "*.": rest without '/' and '.'
  kOne = 3,          // '?'
  kStarAny = 4,      // run, '/' included
};

struct Node {
  Node* next;
  uint32_t kind;
  uint32_t remainingMin;  // this node's literal (and '?') plus all later nodes'
  uint32_t literalLength;
  wchar_t literal[1];  // literalLength characters follow in the same block
};

}  // namespace

struct WQWildPattern {
  uint32_t minLength;
  uint32_t suffixLength;
  const wchar_t* suffix;  // the last node's literal
  Node* nodes;
  uint32_t nodeCount;
  uint32_t prefixLength;
  wchar_t prefix[1];  // prefixLength characters follow in the same block
};

namespace {

void FreeAll(WQFreeFunc freeFn, WQWildPattern* pattern) {
  Node* node = pattern->nodes;
  while (node != nullptr) {
    Node* next = node->next;
    freeFn(node);
    node = next;
  }
  freeFn(pattern);
}

bool IsWildcard(wchar_t ch) { return ch == L'*' || ch == L'?'; }

bool LiteralAt(const wchar_t* text, const wchar_t* literal, uint32_t length) {
  return length == 0 || wmemcmp(text, literal, length) == 0;
}

bool HasChar(const wchar_t* text, uint32_t n, wchar_t ch) { return n != 0 && wmemchr(text, ch, n) != nullptr; }

struct Matcher {
  const WQWildPattern* pattern;
  const wchar_t* text;  // text after the prefix
  uint32_t length;
  // Failed (star node, position) pairs, so that patterns with many stars
  // stay polynomial; null when it could not be allocated.
  uint8_t* failed;
  uint32_t stride;

  bool Match(const Node* node, uint32_t ordinal, uint32_t pos) {
    for (;;) {
      uint32_t rest = length - pos;
      const wchar_t* at = text + pos;
      if (node->next == nullptr) {
        if (rest < node->literalLength) {
          return false;
        }
        // The suffix (this node's literal) was checked at the text's end.
        switch (node->kind) {
          case kStar:
            return !HasChar(at, rest - node->literalLength, L'/');
          case kNoExtension:
            return !HasChar(at, rest, L'/') && !HasChar(at, rest, L'.');
          case kOne:
            return rest == 1 + node->literalLength && at[0] != L'/';
          default:
            return true;
        }
      }
      if (node->kind == kOne) {
        if (rest < 1 + node->literalLength || at[0] == L'/' ||
            !LiteralAt(at + 1, node->literal, node->literalLength)) {
          return false;
        }
        pos += 1 + node->literalLength;
        node = node->next;
        ++ordinal;
        continue;
      }
      size_t memo = static_cast<size_t>(ordinal) * stride + pos;
      if (failed != nullptr && failed[memo]) {
        return false;
      }
      if (rest >= node->remainingMin) {
        for (uint32_t j = 0; j <= rest - node->remainingMin; ++j) {
          if (LiteralAt(at + j, node->literal, node->literalLength) &&
              Match(node->next, ordinal + 1, pos + j + node->literalLength)) {
            return true;
          }
          if (node->kind == kStar && at[j] == L'/') {
            break;
          }
        }
      }
      if (failed != nullptr) {
        failed[memo] = 1;
      }
      return false;
    }
  }
};

}  // namespace

int WQWILD_Compile(WQAllocFunc allocFn, WQFreeFunc freeFn, const wchar_t* pattern, uint32_t n,
                   WQWildPattern** out) {
  return WQWILD_CompileEx(allocFn, freeFn, pattern, n, 0, out);
}

int WQWILD_CompileEx(WQAllocFunc allocFn, WQFreeFunc freeFn, const wchar_t* pattern, uint32_t n,
                     uint32_t flags, WQWildPattern** out) {
  if (allocFn == nullptr) {
    allocFn = malloc;
  }
  if (freeFn == nullptr) {
    freeFn = free;
  }
  if (pattern == nullptr || n == 0 || out == nullptr) {
    return WQWILD_REFUSED;
  }
  uint32_t prefixLength = 0;
  while (prefixLength < n && !IsWildcard(pattern[prefixLength])) {
    ++prefixLength;
  }
  auto* compiled = static_cast<WQWildPattern*>(
      allocFn(offsetof(WQWildPattern, prefix) + (static_cast<size_t>(prefixLength) + 1) * sizeof(wchar_t)));
  if (compiled == nullptr) {
    return WQWILD_NO_MEMORY;
  }
  compiled->nodes = nullptr;
  compiled->nodeCount = 0;
  compiled->prefixLength = prefixLength;
  wmemcpy(compiled->prefix, pattern, prefixLength);
  compiled->prefix[prefixLength] = L'\0';
  compiled->minLength = prefixLength;
  compiled->suffix = compiled->prefix + prefixLength;  // empty until a node exists
  compiled->suffixLength = 0;

  Node* last = nullptr;
  uint32_t i = prefixLength;
  while (i < n) {
    uint32_t kind;
    uint32_t literalStart;
    bool emptyLiteral = false;
    if (pattern[i] == L'?') {
      kind = kOne;
      literalStart = i + 1;
    } else if (i + 1 < n && pattern[i + 1] == L'*') {
      FreeAll(freeFn, compiled);
      return WQWILD_REFUSED;
    } else if (i + 2 == n && pattern[i + 1] == L'.') {
      kind = kNoExtension;
      literalStart = n;
      emptyLiteral = true;
    } else if (i + 3 == n && pattern[i + 1] == L'.' && pattern[i + 2] == L'*') {
      kind = kStar;
      literalStart = n;
      emptyLiteral = true;
    } else {
      kind = (flags & WQWILD_STAR_CROSSES_SLASH) ? kStarAny : kStar;
      literalStart = i + 1;
    }
    uint32_t literalEnd = literalStart;
    if (!emptyLiteral) {
      while (literalEnd < n && !IsWildcard(pattern[literalEnd])) {
        ++literalEnd;
      }
    }
    uint32_t literalLength = literalEnd - literalStart;
    auto* node = static_cast<Node*>(
        allocFn(offsetof(Node, literal) + (static_cast<size_t>(literalLength) + 1) * sizeof(wchar_t)));
    if (node == nullptr) {
      FreeAll(freeFn, compiled);
      return WQWILD_NO_MEMORY;
    }
    node->next = nullptr;
    node->kind = kind;
    node->literalLength = literalLength;
    wmemcpy(node->literal, pattern + literalStart, literalLength);
    node->literal[literalLength] = L'\0';
    uint32_t own = literalLength + (kind == kOne ? 1 : 0);
    node->remainingMin = own;
    for (Node* earlier = compiled->nodes; earlier != nullptr; earlier = earlier->next) {
      earlier->remainingMin += own;
    }
    compiled->minLength += own;
    if (last == nullptr) {
      compiled->nodes = node;
    } else {
      last->next = node;
    }
    last = node;
    ++compiled->nodeCount;
    i = emptyLiteral ? n : literalEnd;
  }
  if (last != nullptr) {
    compiled->suffix = last->literal;
    compiled->suffixLength = last->literalLength;
  }
  *out = compiled;
  return WQWILD_OK;
}

int WQWILD_Match(const WQWildPattern* pattern, const wchar_t* text, uint32_t n) {
  if (pattern == nullptr || (text == nullptr && n != 0)) {
    return WQWILD_NO_MATCH;
  }
  if (n < pattern->minLength ||
      !LiteralAt(text + n - pattern->suffixLength, pattern->suffix, pattern->suffixLength) ||
      !LiteralAt(text, pattern->prefix, pattern->prefixLength)) {
    return WQWILD_NO_MATCH;
  }
  if (pattern->nodes == nullptr) {
    return n == pattern->prefixLength ? WQWILD_OK : WQWILD_NO_MATCH;
  }
  Matcher matcher;
  matcher.pattern = pattern;
  matcher.text = text + pattern->prefixLength;
  matcher.length = n - pattern->prefixLength;
  matcher.stride = matcher.length + 1;
  size_t cells = static_cast<size_t>(pattern->nodeCount) * matcher.stride;
  matcher.failed = static_cast<uint8_t*>(calloc(cells, 1));
  bool matched = matcher.Match(pattern->nodes, 0, 0);
  free(matcher.failed);
  return matched ? WQWILD_OK : WQWILD_NO_MATCH;
}

void WQWILD_Free(WQFreeFunc freeFn, WQWildPattern* pattern) {
  if (pattern != nullptr) {
    FreeAll(freeFn != nullptr ? freeFn : free, pattern);
  }
}

namespace {

const wchar_t* NodeMark(uint32_t kind) {
  switch (kind) {
    case kNoExtension:
      return L"*.";
    case kOne:
      return L"?";
    default:
      return L"*";
  }
}

}  // namespace

uint32_t WQWILD_TextLength(const WQWildPattern* pattern) {
  if (pattern == nullptr) {
    return 0;
  }
  uint32_t length = pattern->prefixLength;
  for (const Node* node = pattern->nodes; node != nullptr; node = node->next) {
    length += static_cast<uint32_t>(wcslen(NodeMark(node->kind))) + node->literalLength;
  }
  return length;
}

HRESULT WQWILD_ToText(const WQWildPattern* pattern, wchar_t* buffer, uint32_t capacity) {
  if (pattern == nullptr || buffer == nullptr) {
    return E_INVALIDARG;
  }
  if (capacity <= WQWILD_TextLength(pattern)) {
    return E_TOO_SMALL;
  }
  wchar_t* at = wmempcpy(buffer, pattern->prefix, pattern->prefixLength);
  for (const Node* node = pattern->nodes; node != nullptr; node = node->next) {
    const wchar_t* mark = NodeMark(node->kind);
    at = wmempcpy(at, mark, wcslen(mark));
    at = wmempcpy(at, node->literal, node->literalLength);
  }
  *at = L'\0';
  return S_OK;
}
