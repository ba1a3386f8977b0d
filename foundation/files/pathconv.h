// A wide path converted to the locale's code set for one system call.
#pragma once

#include <cstdlib>

#include "foundation/wqconv.h"

class LocalePath {
 public:
  explicit LocalePath(const wchar_t* path) {
    hr_ = path == nullptr ? E_INVALIDARG : WQSTR_WideToLocale(path, &text_);
  }
  ~LocalePath() { free(text_); }
  LocalePath(const LocalePath&) = delete;
  LocalePath& operator=(const LocalePath&) = delete;

  bool ok() const { return SUCCEEDED(hr_); }
  HRESULT result() const { return hr_; }
  const char* c_str() const { return text_; }

 private:
  char* text_ = nullptr;
  HRESULT hr_;
};
