// Start-up failures before the catalogue is open, told in plain English:
// without the catalogue every text is a placeholder, so these lines are the
// only ones that can say what to fix.
#include "cli/startup_report.h"

#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "foundation/wqmsgtext.h"

namespace {

struct Category {
  int id;
  const char* variable;
};

// The categories that setlocale(LC_ALL, "") sets, in the C library's order.
constexpr Category kCategories[] = {
    {LC_CTYPE, "LC_CTYPE"},       {LC_NUMERIC, "LC_NUMERIC"},
    {LC_TIME, "LC_TIME"},         {LC_COLLATE, "LC_COLLATE"},
    {LC_MONETARY, "LC_MONETARY"}, {LC_MESSAGES, "LC_MESSAGES"},
    {LC_PAPER, "LC_PAPER"},       {LC_NAME, "LC_NAME"},
    {LC_ADDRESS, "LC_ADDRESS"},   {LC_TELEPHONE, "LC_TELEPHONE"},
    {LC_MEASUREMENT, "LC_MEASUREMENT"}, {LC_IDENTIFICATION, "LC_IDENTIFICATION"},
};

const char* ProgramName(const char* argv0) {
  if (argv0 == nullptr || *argv0 == '\0') {
    return "vyrcmd";
  }
  const char* slash = strrchr(argv0, '/');
  return slash != nullptr ? slash + 1 : argv0;
}

const char* Set(const char* variable) {
  const char* value = getenv(variable);
  return value != nullptr && *value != '\0' ? value : nullptr;
}

// The variable that names a category's locale: LC_ALL, then the category's
// own variable, then LANG.
const char* NamingVariable(const char* categoryVariable) {
  if (Set("LC_ALL") != nullptr) {
    return "LC_ALL";
  }
  if (Set(categoryVariable) != nullptr) {
    return categoryVariable;
  }
  return "LANG";
}

}  // namespace

void ReportLocaleFailure(const char* argv0, HRESULT code) {
  const char* program = ProgramName(argv0);
  for (const Category& category : kCategories) {
    if (setlocale(category.id, "") != nullptr) {
      continue;
    }
    const char* variable = NamingVariable(category.variable);
    const char* value = Set(variable);
    fprintf(stderr, "%s: the locale \"%s\" named by %s is not installed (0x%08X); install it or set %s=C.UTF-8\n",
            program, value != nullptr ? value : "", variable, static_cast<unsigned>(code), variable);
    return;
  }
  fprintf(stderr, "%s: the locale named by the environment cannot be set (0x%08X); set LANG=C.UTF-8\n", program,
          static_cast<unsigned>(code));
}

bool ReportCatalogueFailure(const char* argv0, HRESULT code) {
  const char* path = WQRES_GetUnopenedCatalogPath();
  if (WQRES_IsCatalogOpen() || path == nullptr) {
    return false;
  }
  // The language, and so the file, follows LANG alone: name the value that
  // chose it, so that a user who did not expect that language sees why.
  uint32_t language = 0;
  WQRES_GetLanguageId(&language);
  const char* lang = Set("LANG");
  if (lang != nullptr) {
    fprintf(stderr,
            "%s: cannot open the message catalogue %s (0x%08X) of language %u, chosen by LANG=%s; "
            "run ./run once to install it\n",
            ProgramName(argv0), path, static_cast<unsigned>(code), static_cast<unsigned>(language), lang);
  } else {
    fprintf(stderr,
            "%s: cannot open the message catalogue %s (0x%08X) of language %u, chosen because LANG is not "
            "set; run ./run once to install it\n",
            ProgramName(argv0), path, static_cast<unsigned>(code), static_cast<unsigned>(language));
  }
  return true;
}
