// Commands whose work is not part of this build yet. Each still parses its
// options, so that help pages and bad options behave as they will, and then
// answers E_NOTIMPL. A command's real handler replaces its function here.
#include "tool/commands.h"
#include "tool/options.h"

namespace {

HRESULT NotAvailable(int argc, wchar_t** argv, const WQOptionTable* table) {
  WQParsedOptions* options = nullptr;
  HRESULT hr = ParseOptions(argc, argv, table, &options);
  if (hr != S_OK) {
    return hr;
  }
  FreeParsedOptions(options);
  return E_NOTIMPL;
}

}  // namespace

HRESULT ShowInfoCommand(int argc, wchar_t** argv) {
  return NotAvailable(argc, argv, &g_ShowInfoOptions);
}
