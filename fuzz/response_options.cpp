// Response-file lines with variable binding, then the option parser and the
// echo masking over the words of each line, against the tool's option tables.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cwchar>

#include "tool/commands.h"
#include "tool/console.h"
#include "tool/driver.h"
#include "tool/options.h"

namespace {

const WQOptionTable* const kTables[] = {
    &g_ExportPoliciesOptions, &g_ImportPoliciesOptions, &g_ShowPoliciesOptions,
    &g_ModifyPoliciesOptions, &g_ShowHashOptions,       &g_PauseOptions,
    &g_CreateMandatoryOptions, &g_ShowInfoOptions,
};

const wchar_t* const kTexts[] = {L"", L"nar", L"yes", nullptr};

// The parser asks for the flag letters and the word of type 5; map every id
// onto the small table.
wchar_t* Text(uint32_t id) {
  switch (id) {
    case 0x601B7:
      return const_cast<wchar_t*>(kTexts[1]);
    case 0x30008:
      return const_cast<wchar_t*>(kTexts[2]);
    default:
      return const_cast<wchar_t*>(kTexts[0]);
  }
}

void FreeText(wchar_t*) {}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // Help pages and echoes are printed; nothing of it matters here.
  if (freopen("/dev/null", "w", stdout) == nullptr) {
    abort();
  }
  ConsoleSetTextProvider(Text);
  ConsoleSetTextFree(FreeText);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) {
    return 0;
  }
  const WQOptionTable* table = kTables[data[0] % (sizeof kTables / sizeof kTables[0])];
  FILE* stream = fmemopen(const_cast<uint8_t*>(data + 1), size - 1, "r");
  if (stream == nullptr) {
    return 0;
  }
  WQCommandLineList list{};
  for (;;) {
    uint32_t count = 0;
    wchar_t** words = nullptr;
    bool more = false;
    if (FAILED(ReadResponseLine(stream, &count, &words, 0, &more)) || !more) {
      break;
    }
    // Included files and values read from files would reach the disk or
    // standard input: the at sign is taken out of the words.
    for (uint32_t i = 0; i < count; ++i) {
      for (wchar_t* p = words[i]; *p != L'\0'; ++p) {
        if (*p == L'@') {
          *p = L'a';
        }
      }
    }
    if (count > 0 && list.count < 64) {
      auto* lines = static_cast<WQCommandLine*>(
          realloc(list.lines, (list.count + 1) * sizeof(WQCommandLine)));
      if (lines == nullptr) {
        break;
      }
      list.lines = lines;
      list.lines[list.count++] = WQCommandLine{count, words};
      list.capacity = list.count;
      continue;
    }
    for (uint32_t i = 0; i < count; ++i) {
      free(words[i]);
    }
    free(words);
  }
  fclose(stream);

  wchar_t first[] = L"one";
  wchar_t second[] = L"two;2";
  wchar_t* bound[] = {first, second};
  BindResponseVariables(&list, 2, bound);

  for (uint32_t l = 0; l < list.count; ++l) {
    WQCommandLine& line = list.lines[l];
    WQParsedOptions* options = nullptr;
    if (ParseOptions(static_cast<int>(line.count), line.words, table, &options) == S_OK) {
      FreeParsedOptions(options);
    }
    wchar_t** masked = nullptr;
    if (SUCCEEDED(MaskSecretWords(static_cast<int>(line.count), line.words, table, &masked))) {
      FreeWordList(masked, static_cast<int>(line.count));
    }
  }
  ClearCommandLines(&list);
  return 0;
}
