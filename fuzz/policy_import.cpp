// Import of any bytes into a machine policy file that already holds values:
// a successful import saves a file that loads again with the values the
// store holds; a refused one leaves the file byte for byte.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "policy/policies.h"
#include "policy_compare.h"

namespace {

std::string Path(const char* what) {
  return fuzzpol::Folder() + "/fuzz_policy_import_" + std::to_string(getpid()) + "_" + what + ".xml";
}

std::wstring Wide(const std::string& s) { return std::wstring(s.begin(), s.end()); }

std::string ReadAll(const std::string& path) {
  std::string out;
  if (FILE* f = fopen(path.c_str(), "rb")) {
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, f)) > 0) {
      out.append(buffer, n);
    }
    fclose(f);
  }
  return out;
}

void WriteAll(const std::string& path, const void* data, size_t size) {
  if (FILE* f = fopen(path.c_str(), "wb")) {
    fwrite(data, 1, size, f);
    fclose(f);
  }
}

const std::string kStart =
    "<?xml version=\"1.0\"?>\n<root><policies>"
    "<policy id=\"RestrictCertRoots\"><number>141</number><list><name>a</name><val>1</val></list></policy>"
    "<policy id=\"OutOfDateCertificatesDelay\"><number>143</number><int>7</int></policy>"
    "<policy id=\"VyrPwdHelpTextLong\"><number>743</number><sz>help</sz></policy>"
    "</policies></root>\n";

void InitOnce() {
  static bool done = [] {
    WQPOL_Init(Wide(Path("machine")).c_str(), nullptr, L"vyr_pro", WQPOL_ProductDefinitions(),
               WQPOL_ProductValueRows(), kWQPolicyRowCount, WQPOL_ProductTechnicalNames());
    atexit([] {
      unlink(Path("machine").c_str());
      unlink(Path("source").c_str());
    });
    return true;
  }();
  (void)done;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  InitOnce();
  const std::string machine = Path("machine");
  const std::string source = Path("source");
  WriteAll(machine, kStart.data(), kStart.size());
  WriteAll(source, data, size);
  // A fresh start each time: the layer must not keep the last run's file.
  WQPOL_Term();
  WQPOL_Init(Wide(machine).c_str(), nullptr, L"vyr_pro", WQPOL_ProductDefinitions(), WQPOL_ProductValueRows(),
             kWQPolicyRowCount, WQPOL_ProductTechnicalNames());

  HRESULT hr = WQPOL_Import(Wide(source).c_str());
  if (FAILED(hr)) {
    if (ReadAll(machine) != kStart) {
      abort();
    }
    return 0;
  }
  iWQXmlPolicies* store = nullptr;
  if (SUCCEEDED(WQPOL_GetMachineStore(&store))) {
    fuzzpol::ExpectSameAsFile(store, Wide(machine));
    store->Release();
  }
  return 0;
}
