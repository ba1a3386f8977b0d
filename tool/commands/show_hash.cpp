// showhash (sh): the SHA-256 and/or SHA-512 digest of a file, or the digest
// the HashAlgorithm policy names, as upper-case hexadecimal pairs.
#include <cstdlib>

#include "foundation/wqfailpath.h"
#include "foundation/wqresult.h"
#include "foundation/wqstring.h"
#include "foundation/wqtext.h"
#include "foundation/wqtrace.h"
#include "tool/commandlog.h"
#include "tool/commands.h"
#include "tool/console.h"
#include "tool/digests.h"
#include "tool/options.h"

namespace {

enum : uint32_t {
  kResDigestHeading = 0x60281,
  kResFilePrompt = 0x60282,
  kResTraceFile = 0x60283,
};

// Digests the file once with every hash asked for, then prints each
// heading and hex line in the order asked.
HRESULT PrintFileDigests(const uint32_t* hashIds, uint32_t count, const wchar_t* path) {
  uint8_t* digests[2] = {};
  uint32_t sizes[2] = {};
  HRESULT hr = WQACC_HashFileEach(hashIds, count, path, digests, sizes);
  if (FAILED(hr)) {
    // Whatever kept the file from being read (access, a pipe or device, a
    // file that changed size while read), the failure names it.
    if (hr != E_OUTOFMEMORY && WQERR_PeekFailureSubject(hr) == nullptr) {
      WQERR_SetFailureSubject(hr, path);
    }
    return hr;
  }
  for (uint32_t i = 0; i < count; ++i) {
    if (SUCCEEDED(hr)) {
      hr = PrintDigest(hashIds[i], digests[i], sizes[i]);
    }
    free(digests[i]);
  }
  return hr;
}

}  // namespace

HRESULT PrintDigest(uint32_t hashId, const uint8_t* digest, uint32_t length) {
  wchar_t* hex = nullptr;
  HRESULT hr = WQSTR_FormatHexDumpLf(digest, length, 0, 1, 0, &hex);
  if (FAILED(hr)) {
    return hr;
  }
  // A name the catalogue lacks is shown as an empty text.
  WQBstr name = nullptr;
  if (FAILED(WQALG_GetHashName(hashId, &name))) {
    name = nullptr;
  }
  SetOutputMirror(true);
  hr = ConsolePrintResLine(kResDigestHeading, name != nullptr ? name : L"");
  WQBSTR_Free(name);
  if (SUCCEEDED(hr)) {
    hr = ConsolePrintLine(L"%ls", hex != nullptr ? hex : L"");
  }
  free(hex);
  return hr;
}

HRESULT ShowHashCommand(int argc, wchar_t** argv) {
  WQParsedOptions* options = nullptr;
  HRESULT hr = ParseOptions(argc, argv, &g_ShowHashOptions, &options);
  if (hr != S_OK) {
    return hr;
  }
  OpenCommandLog(options, L'g', argc, argv, &g_ShowHashOptions);
  wchar_t* path = nullptr;
  hr = PromptExistingFile(kResFilePrompt, options, L'f', &path);
  if (SUCCEEDED(hr)) {
    WQTRACE_PrintResLine(nullptr, WQTRACE_LEVEL_INFO, kResTraceFile, path);
    const bool all = HasOption(options, L'a');
    const bool sha256 = HasOption(options, L'2');
    const bool sha512 = HasOption(options, L'3');
    uint32_t hashIds[2] = {};
    uint32_t count = 0;
    if (all || sha256) {
      hashIds[count++] = WQACC_HASH_SHA256;
    }
    if (all || sha512) {
      hashIds[count++] = WQACC_HASH_SHA512;
    }
    if (count == 0) {
      hr = WQACC_GetPolicyHashId(&hashIds[count++]);
    }
    if (SUCCEEDED(hr)) {
      hr = PrintFileDigests(hashIds, count, path);
    }
  }
  SetOutputMirror(false);
  free(path);
  FreeParsedOptions(options);
  return hr;
}
