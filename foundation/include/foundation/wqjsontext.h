// How the JSON parser reads the text between values and compares member
// names, for readers that walk a reply's text between its parses: they then
// read it exactly as a parse of the whole reply would.
#pragma once

#include <cctype>

// Past the blanks at p: every byte from 0x01 to 0x20 is one.
inline const char* WQJSON_SkipBlanks(const char* p) {
  while (*p != '\0' && static_cast<unsigned char>(*p) <= 0x20) {
    ++p;
  }
  return p;
}

// Member names are equal when they differ only in case; NULL equals only NULL.
inline bool WQJSON_NamesEqualNoCase(const char* a, const char* b) {
  if (a == nullptr || b == nullptr) {
    return a == b;
  }
  for (;; ++a, ++b) {
    const int ca = tolower(static_cast<unsigned char>(*a));
    if (ca != tolower(static_cast<unsigned char>(*b))) {
      return false;
    }
    if (ca == 0) {
      return true;
    }
  }
}
