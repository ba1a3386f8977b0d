// Helpers of the tool's tests: texts of the open message catalogue as the
// program shows them, and a batch of runs of the built program in one
// sandbox, each with its own input, outputs and exit status.
#pragma once

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cstdlib>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "foundation/wqmsgtext.h"
#include "foundation/wqresult.h"
#include "msgcatalog.h"
#include "policy/policies.h"
#include "policy/policyoverrides.h"
#include "testenv.h"

namespace tooltest {

// Texts here are ASCII.
inline std::string Narrow(const wchar_t* w) {
  std::string out;
  for (; w != nullptr && *w != L'\0'; ++w) {
    out.push_back(static_cast<char>(*w));
  }
  return out;
}
inline std::wstring Wide(const std::string& s) { return std::wstring(s.begin(), s.end()); }

// A catalogue text, formatted with the arguments.
template <typename... Args>
std::string F(uint32_t id, Args... args) {
  wchar_t* text = WQRES_FormatString(id, args...);
  std::string out = Narrow(text);
  WQRES_FreeString(text);
  return out;
}
inline std::string T(uint32_t id) {
  wchar_t* text = WQRES_LoadString(id);
  std::string out = Narrow(text);
  WQRES_FreeString(text);
  return out;
}

// The one line the program writes for a failure with this code.
inline std::string ErrorLine(HRESULT code) {
  wchar_t* text = WQRES_FormatErrorMessage(code, L"Error 0x%08X");
  std::string narrow = Narrow(text);
  WQRES_FreeErrorMessage(text);
  return narrow + "\n";
}

// The open message catalogue is the built English one.
inline void OpenEnglishCatalogue() {
  const std::string catalogue = vyrtest::BuiltEnglishCatalogue();
  ASSERT_EQ(WQRES_OpenCatalog(L"/tmp", Wide(catalogue).c_str(), g_WQSystemErrorTexts, nullptr), S_OK);
}

// The folders the sandbox lays over /etc/korvo, /usr/share and HOME, made
// below root, with the built English catalogue in place.
inline void MakeSandboxFolders(const std::string& root, std::string* etc, std::string* share, std::string* home) {
  *etc = root + "/etc";
  *share = root + "/share";
  *home = root + "/home";
  for (const std::string& d : {*etc, *share, *share + "/vyr_pro", *home}) {
    ASSERT_EQ(mkdir(d.c_str(), 0755), 0) << d;
  }
  vyrtest::WriteFile(*share + "/vyr_pro/wqml0409.mdb", vyrtest::ReadFile(vyrtest::BuiltEnglishCatalogue()));
}

// The product's policy rows in rows, with no policy files, and overrides
// begun. unfix makes the rows the product fixes settable, as an
// administrator of another edition could set them.
inline void StartProductPolicies(std::vector<WQPolicyValueRow>* rows, bool unfix = false) {
  const WQPolicyValueRow* product = WQPOL_ProductValueRows();
  rows->assign(product, product + kWQPolicyRowCount);
  if (unfix) {
    for (WQPolicyValueRow& row : *rows) {
      row.flags &= ~kWQPolicyFixed;
    }
  }
  ASSERT_EQ(WQPOL_Init(L"/nonexistent/p.xml", L"/nonexistent/u.xml", L"vyr_pro", WQPOL_ProductDefinitions(),
                       rows->data(), kWQPolicyRowCount, WQPOL_ProductTechnicalNames()),
            S_OK);
  ASSERT_EQ(WQPOL_BeginOverrides(), S_OK);
}

// Undoes StartProductPolicies, overrides and all.
inline void StopProductPolicies() {
  WQPOL_ClearOverrides();
  WQPOL_EndOverrides();
  WQPOL_Term();
}

// Tokens of a SoftHSM2 store of the test's own.
constexpr const wchar_t* kSoftHsm = L"/usr/lib/softhsm/libsofthsm2.so";

// Makes store a token store (its configuration and tokens folder) and
// points SOFTHSM2_CONF of this process and its children at it.
inline void UseTokenStore(const vyrtest::TempDir& store) {
  const std::string conf = store / "softhsm2.conf";
  vyrtest::WriteFile(conf,
                     "directories.tokendir = " + (store / "tokens") +
                         "\nobjectstore.backend = file\nlog.level = ERROR\n",
                     0600);
  ASSERT_EQ(mkdir((store / "tokens").c_str(), 0700), 0);
  setenv("SOFTHSM2_CONF", conf.c_str(), 1);
}

// Shell commands run in the store's folder. A new token with this label
// and user PIN.
inline std::string InitTokenCommand(const std::string& label, const std::string& pin) {
  return "softhsm2-util --init-token --free --label " + label + " --so-pin 12345678 --pin " + pin +
         " >/dev/null";
}

// An RSA key name.key with a self-signed encipherment certificate name.der
// (CN=name), the key imported into the token under name and id.
inline std::string TokenKeyCommand(const std::string& token, const std::string& name, const std::string& id,
                                   const std::string& pin) {
  return "openssl req -x509 -newkey rsa:2048 -nodes -keyout " + name + ".key -outform DER -out " + name +
         ".der -days 30 -subj /CN=" + name +
         " -addext keyUsage=critical,keyEncipherment"
         " -addext basicConstraints=critical,CA:FALSE 2>/dev/null"
         " && softhsm2-util --import " + name + ".key --token " + token + " --label " + name + " --id " + id +
         " --pin " + pin + " >/dev/null";
}

// The certificate name.der written into the token beside its key.
inline std::string TokenCertificateCommand(const std::string& token, const std::string& name,
                                           const std::string& id, const std::string& pin) {
  return "pkcs11-tool --module " + Narrow(kSoftHsm) + " --token-label " + token + " --login --pin " + pin +
         " --write-object " + name + ".der --type cert --id " + id + " --label " + name + " >/dev/null 2>&1";
}

struct Run {
  std::string name;
  std::vector<std::string> args;
  std::string input = "";
  std::string settings = "";  // after the script's own, for this run alone
};

struct Result {
  int status = -1;
  std::string out, err;
};

// Script lines that run the program once per run in the script's folder
// (root), under env with the given settings: standard input from in.<n>,
// the outputs into out.<n> and err.<n>, the exit status into rc.<n>.
inline std::string RunLines(const vyrtest::TempDir& root, const std::vector<Run>& runs,
                            const std::string& settings) {
  std::string script;
  for (size_t i = 0; i < runs.size(); ++i) {
    const std::string n = std::to_string(i);
    vyrtest::WriteFile(root / ("in." + n), runs[i].input);
    script += "env " + settings + (runs[i].settings.empty() ? "" : " " + runs[i].settings) + " " +
              vyrtest::Quote(vyrtest::VyrcmdPath());
    for (const auto& a : runs[i].args) {
      script += " " + vyrtest::Quote(a);
    }
    script += " <in." + n + " >out." + n + " 2>err." + n + "\necho $? >rc." + n + "\n";
  }
  return script;
}

// What the runs left (as RunLines has them leave it), by run name.
template <class Spec>
std::map<std::string, Result> ReadResults(const vyrtest::TempDir& root, const std::vector<Spec>& runs) {
  std::map<std::string, Result> results;
  for (size_t i = 0; i < runs.size(); ++i) {
    const std::string n = std::to_string(i);
    Result result;
    result.status = std::stoi(vyrtest::ReadFile(root / ("rc." + n)));
    result.out = vyrtest::ReadFile(root / ("out." + n));
    result.err = vyrtest::ReadFile(root / ("err." + n));
    results[runs[i].name] = result;
  }
  return results;
}

// Runs the script in the sandbox (etc, share and home as RunSandboxed takes
// them), then reads back what the runs left.
template <class Spec>
void RunScript(const vyrtest::TempDir& root, const std::string& etc, const std::string& share,
               const std::string& home, const std::string& script, const std::vector<Spec>& runs,
               std::map<std::string, Result>* results) {
  vyrtest::WriteFile(root / "runner.sh", script);
  const vyrtest::ProcessResult r = vyrtest::RunSandboxed(etc, share, home, {"/bin/sh", root / "runner.sh"});
  ASSERT_EQ(r.status, 0) << r.err;
  *results = ReadResults(root, runs);
}

// The result of the named run; a name no run had fails the test.
inline const Result& Find(const std::map<std::string, Result>& results, const std::string& name) {
  static Result none;
  auto it = results.find(name);
  EXPECT_NE(it, results.end()) << name;
  return it == results.end() ? none : it->second;
}

}  // namespace tooltest
