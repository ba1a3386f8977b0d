// A trace sink that keeps what it is sent, for tests.
#pragma once

#include <cstdarg>
#include <cwchar>
#include <string>
#include <vector>

#include "foundation/wqout.h"

namespace asn1test {

class CaptureOut : public CWQOut {
 public:
  void Message(const wchar_t* format, ...) override {
    wchar_t buffer[512];
    va_list args;
    va_start(args, format);
    vswprintf(buffer, 512, format, args);
    va_end(args);
    lines.push_back(buffer);
  }
  std::vector<std::wstring> lines;
};

}  // namespace asn1test
