// Response files read from real files with includes: the input holds up to
// four files separated by a 0x1E byte; a word "@fN" includes file N. The read
// lists are checked, bound to two variables and freed.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "tool/console.h"
#include "tool/driver.h"

namespace {

constexpr int kFiles = 4;
constexpr char kSeparator = '\x1e';

std::string g_folder;

std::string FilePath(int n) { return g_folder + "/f" + std::to_string(n); }

// The messages of the reader name a file and a line; any text will do, as
// long as it takes the arguments.
wchar_t* Text(uint32_t) { return const_cast<wchar_t*>(L"%ls:%u:%d"); }
void FreeText(wchar_t*) {}

// "@f" in the input stands for "@" and the folder of the files.
std::string WithFolder(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '@' && i + 1 < text.size() && text[i + 1] == 'f') {
      out += "@" + g_folder + "/";
    } else {
      out += text[i];
    }
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // Echoed lines go to standard output; an include of "@" alone reads
  // standard input, which must not wait for a terminal.
  if (freopen("/dev/null", "w", stdout) == nullptr || freopen("/dev/null", "r", stdin) == nullptr) {
    abort();
  }
  char folder[] = "/tmp/fuzz_response_stream_XXXXXX";
  if (mkdtemp(folder) == nullptr) {
    abort();
  }
  g_folder = folder;
  atexit([] {
    for (int n = 0; n < kFiles; ++n) {
      unlink(FilePath(n).c_str());
    }
    rmdir(g_folder.c_str());
  });
  ConsoleSetTextProvider(Text);
  ConsoleSetTextFree(FreeText);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  int echo = size > 0 && data[0] == '!' ? 1 : 0;
  size_t start = 0;
  for (int n = 0; n < kFiles; ++n) {
    unlink(FilePath(n).c_str());
    if (start > size) {
      continue;
    }
    const uint8_t* end = static_cast<const uint8_t*>(memchr(data + start, kSeparator, size - start));
    size_t length = end != nullptr && n + 1 < kFiles ? static_cast<size_t>(end - data) - start : size - start;
    std::string content = WithFolder(data + start, length);
    FILE* file = fopen(FilePath(n).c_str(), "wb");
    if (file == nullptr) {
      abort();
    }
    fwrite(content.data(), 1, content.size(), file);
    fclose(file);
    start += length + 1;
  }

  WQCommandLineList list{};
  const std::string path = FilePath(0);
  const std::wstring first(path.begin(), path.end());
  HRESULT hr = ReadResponseFileOrClear(first.c_str(), &list, echo);
  if (FAILED(hr) && (list.count != 0 || list.lines != nullptr)) {
    abort();  // a failed read leaves nothing behind
  }
  for (uint32_t l = 0; l < list.count; ++l) {
    const WQCommandLine& line = list.lines[l];
    if (line.count == 0 || line.words == nullptr) {
      abort();  // empty lines are never kept
    }
    for (uint32_t w = 0; w < line.count; ++w) {
      if (line.words[w] == nullptr || line.words[w][0] == L'@') {
        abort();  // include words are never kept
      }
    }
  }
  wchar_t one[] = L"one";
  wchar_t two[] = L"two words";
  wchar_t* bound[] = {one, two};
  BindResponseVariables(&list, 2, bound);
  ClearCommandLines(&list);
  return 0;
}
