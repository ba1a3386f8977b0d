// createmandatory (cm): a new access file whose accesses come from the
// options (-c certificate files, -p passwords, -a access files, -d directory
// entries, -t tokens) or from a dialogue, checked against the policies; at least one
// access must be able to administer the file. Nothing is written before the
// whole file is ready, so a failed command leaves no file behind.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cwchar>
#include <string>
#include <utility>
#include <vector>

#include "access/wqaccadd.h"
#include "access/wqaccfile.h"
#include "access/wqaccfolders.h"
#include "access/wqaccresolve.h"
#include "access/wqaccwalk.h"
#include "access/wqaccstatus.h"
#include "access/wqenckey.h"
#include "access/wqpwdquality.h"
#include "access/wqwrap.h"
#include "cryptoaccess/wqca.h"
#include "cryptoaccess/wqcatokens.h"
#include "foundation/wqcom.h"
#include "foundation/wqconv.h"
#include "foundation/wqdiag.h"
#include "foundation/wqfailpath.h"
#include "foundation/wqfile.h"
#include "foundation/wqmsgtext.h"
#include "foundation/wqresult.h"
#include "foundation/wqsavepath.h"
#include "foundation/wqstring.h"
#include "foundation/wqtrace.h"
#include "policy/policies.h"
#include "tool/commandlog.h"
#include "tool/commands.h"
#include "tool/console.h"
#include "tool/mandatory.h"
#include "tool/options.h"

// Builds the access collection of a new file and writes that file as the last step. The command
// first checks the output path, the options and the certificate files, then generates the keys,
// and then runs the engine, which adds accesses from the options or the dialogue through one
// shared Engine state. Accesses go into the wrappings collection, and records of them into a list
// that serves the trace and the roles shown there. An access that exists already is reported and
// skipped. Rows of a source table stand in the order of the record kinds, which
// FormatAccessRecordOptions uses as an index.
const WQAccessSourceRow g_MandatoryAccessOptionTable[5] = {
    {L'p', L"password"}, {L'c', L"certificate"}, {L'd', L"LDAP"},
    {L'a', L"accessfile"}, {L't', L"token"},
};

namespace {

enum : uint32_t {
  kResGeneratingKeys = 0x601B6,
  kResLabelPrompt = 0x601B9,
  kResNewPassword = 0x601C0,
  kResConfirmPassword = 0x601C1,
  kResAccessFilePrompt = 0x601C2,
  kResAccessLabelPrompt = 0x601C3,
  kResChoicePassword = 0x601C7,
  kResChoiceCertificate = 0x601C8,
  kResChoiceAccessFile = 0x601C9,
  kResChoiceDirectory = 0x601CA,
  kResTokenListTitle = 0x601CD,
  kResTokenPrompt = 0x601CE,
  kResChoiceToken = 0x601DA,
  kResNoToken = 0x601E2,
  kResTokenNotFound = 0x601E3,
  kResTracePassword = 0x601E7,
  kResTraceRecovery = 0x601E8,
  kResTraceAdmin = 0x601E9,
  kResTraceOutput = 0x601EA,
  kResTraceLabel = 0x601EB,
  kResTraceNoLabel = 0x601EC,
  kResTraceTitle = 0x601ED,
  kResNothingAdded = 0x60267,
  kResQuestionFirst = 0x6026B,
  kResQuestionNext = 0x6026C,
  kResChoicePrompt = 0x6026D,
  kResChoiceLetters = 0x6026E,
  kResBecomesAdmin = 0x6026F,
  kResCertificateFilePrompt = 0x60270,
  kResIMarkQuestion = 0x60271,
  kResServerPrompt = 0x60272,
  kResEntriesPrompt = 0x60273,
  kResAnotherAccess = 0x60274,
  kResAdminChoiceTitle = 0x60275,
  kResEmptyPassword = 0x60276,
  kResCreated = 0x60277,
  // Takes the joined text of MissedRules as its one argument.
  kResWeakPasswordText = 0x60317,
  kResOneOfOptions = 0x603F3,
  // Takes two numbers: the minimal quality the rules ask for and kHighestQuality.
  kResQualityOutOfReach = 0x603F5,
  kResAccessOfLabel = 0x603ED,
};

// A password rates strong at 3.
constexpr int32_t kStrongPassword = 3;
// Flags that keep an access out of the administrator choice.
constexpr uint32_t kRoleOrHiddenFlags = 0x01 | 0x02 | 0x04 | 0x10;
// Access kinds of the collection.
constexpr uint32_t kKindAccessFile = 4;

// Position is the one GetFieldChar gives for the role letter: 1 makes an administrator, 2 a
// recovery access. Any other value, including the starting -1 of the callers, gives no role.
uint32_t FlagsOfPosition(int32_t position) {
  return position == 1 ? WQACCFLAG_ADMIN : position == 2 ? WQACCFLAG_RECOVERY : 0;
}

// Both policies must be set before tokens are refused; one of them alone leaves the source open.
bool TokenSourceRefused() {
  return WQPOL_GetBool(kWQPolicyDisableTokenAccess) != 0 &&
         WQPOL_GetBool(kWQPolicyDisableCspAccess) != 0;
}

// Needs all three policies, so whenever this holds TokenSourceRefused holds too. The reverse is
// not true: with only the token and CSP policies set, tokens are refused while certificate files
// and directory entries are still taken.
bool CertificateSourcesRefused() {
  return WQPOL_GetBool(kWQPolicyDisableKeyFileAccess) != 0 &&
         WQPOL_GetBool(kWQPolicyDisableTokenAccess) != 0 &&
         WQPOL_GetBool(kWQPolicyDisableCspAccess) != 0;
}

// A failure that the engine reports and goes on after; a failed report is
// returned.
HRESULT Report(HRESULT code) { return ConsolePrintErrorLine(code); }
// The same for a failure whose cause has already been written.
HRESULT ReportUnlessTold(HRESULT code) { return ConsoleTakeToldFailure(code) ? S_OK : Report(code); }

constexpr uint32_t kHighestQuality = 100;

// Owns the loaded rules for one scope and frees them on every return path. Copying is deleted
// because two owners would free the same rules twice. The pointer may be NULL after a failed load,
// so test it before use.
struct PasswordRules {
  WQPasswordRules* rules;
  explicit PasswordRules(uint32_t policy) : rules(WQPWD_LoadRules(policy, 0)) {}
  ~PasswordRules() { WQPWD_FreeRules(rules); }
  PasswordRules(const PasswordRules&) = delete;
  PasswordRules& operator=(const PasswordRules&) = delete;
};

// Loads the rules afresh for each call and treats a failed load as lack of memory. Success only
// means that a rating was made: the caller still has to compare it with kStrongPassword.
HRESULT RatePassword(const wchar_t* password, uint32_t rulePolicy, int32_t* rating) {
  PasswordRules loaded(rulePolicy);
  if (loaded.rules == nullptr) {
    return E_OUTOFMEMORY;
  }
  return WQPWD_RatePassword(password, static_cast<uint32_t>(wcslen(password)), loaded.rules,
                            rating);
}

// The rules of the policy set that the password misses, as the rules text
// words them ("at least 2 upper-case letters and at least one digit"); empty when none is
// missed (the password then only falls short of the rating asked).
std::wstring MissedRules(const wchar_t* password, uint32_t rulePolicy) {
  PasswordRules loaded(rulePolicy);
  // In entropy mode there are no counted targets to compare with, so the caller falls back to the
  // plain weak-password message.
  if (loaded.rules == nullptr || loaded.rules->mode == WQPWD_MODE_ENTROPY) {
    return L"";
  }
  // Distinct characters, by class: lower, upper, digit, non-ASCII, other.
  uint32_t classes[5] = {};
  uint32_t distinct = 0;
  const size_t length = wcslen(password);
  for (size_t i = 0; i < length; ++i) {
    // Looks for the character among the i characters before it, so only its first occurrence
    // counts. For "aab1" the second a is found at index 0 and skipped, which leaves distinct at 3
    // although the length is 4.
    if (wmemchr(password, password[i], i) == nullptr) {
      const uint32_t c = WQPWD_CharacterClass(password[i]);
      // A class outside 0 to 4 is counted as other, which keeps the index inside the array.
      ++classes[c < 5 ? c : 4];
      ++distinct;
    }
  }
  const WQPasswordRules& r = *loaded.rules;
  // Each row pairs a count with its target and the texts for many and for one. The length target
  // is held against the distinct characters, so "aaaa" counts as 1 there. Non-ASCII and other
  // characters together meet the symbol target.
  const struct {
    uint32_t have, target, many, one;
  } checks[] = {
      {distinct, r.lengthTarget, WQPWD_MSG_LONG_LENGTH, WQPWD_MSG_LONG_LENGTH_ONE},
      {classes[1], r.upperTarget, WQPWD_MSG_LONG_UPPER, WQPWD_MSG_LONG_UPPER_ONE},
      {classes[0], r.lowerTarget, WQPWD_MSG_LONG_LOWER, WQPWD_MSG_LONG_LOWER_ONE},
      {classes[2], r.digitTarget, WQPWD_MSG_LONG_DIGITS, WQPWD_MSG_LONG_DIGITS_ONE},
      {classes[3] + classes[4], r.symbolTarget, WQPWD_MSG_LONG_SYMBOLS, WQPWD_MSG_LONG_SYMBOLS_ONE},
  };
  std::vector<std::wstring> missed;
  for (const auto& c : checks) {
    // A target of 0 is never missed, since the counts are unsigned.
    if (c.have < c.target) {
      // The singular text has no number to fill in, so it is loaded as it is; the plural one is
      // formatted with the target.
      wchar_t* text = c.target == 1 ? WQRES_LoadString(c.one) : WQRES_FormatString(c.many, static_cast<int>(c.target));
      if (text != nullptr) {
        missed.emplace_back(text);
        WQRES_FreeString(text);
      }
    }
  }
  // The rules rate a quality of at most 100; a minimal quality above it is
  // a rule no password meets.
  if (r.minimalQuality > kHighestQuality) {
    wchar_t* text = WQRES_FormatString(kResQualityOutOfReach, r.minimalQuality, kHighestQuality);
    if (text != nullptr) {
      missed.emplace_back(text);
      WQRES_FreeString(text);
    }
  }
  std::wstring joined;
  for (size_t i = 0; i < missed.size(); ++i) {
    if (i > 0) {
      // The word for "and" goes before the last item only. With three missed rules, i = 1 takes
      // the separator (2 is not 3) and i = 2 takes "and" (3 is 3); with two rules the single link
      // is "and".
      wchar_t* link = WQRES_LoadString(i + 1 == missed.size() ? WQPWD_MSG_AND : WQPWD_MSG_SEPARATOR);
      // A link text that cannot be loaded is replaced by a comma, so the rules never run together.
      joined += link != nullptr ? link : L", ";
      WQRES_FreeString(link);
    }
    joined += missed[i];
  }
  return joined;
}

// The code of the errno (EACCES: access denied), naming path, when this user may not
// make a file in folder.
HRESULT CheckFolderWritable(const wchar_t* folder, const wchar_t* path) {
  char* narrow = nullptr;
  HRESULT hr = WQSTR_WideToLocale(folder, &narrow);
  if (FAILED(hr)) {
    return hr;
  }
  // Making a name in a folder takes both write and search permission. AT_EACCESS tests the
  // effective user and group, which are the ones a later open is judged by; without it the real
  // ids would be used.
  if (faccessat(AT_FDCWD, narrow, W_OK | X_OK, AT_EACCESS) != 0) {
    // errno is read before any other call can change it.
    hr = WQHR_FromErrno(errno);
    WQERR_SetFailureSubject(hr, path);
  }
  free(narrow);
  return hr;
}

// The output walked as its save will walk it: another user's link on the
// way, or a folder in which another user may rename names, costs no key
// generation.
HRESULT CheckSavePath(const wchar_t* path) {
  char* narrow = nullptr;
  HRESULT hr = WQSTR_WideToLocale(path, &narrow);
  if (FAILED(hr)) {
    return hr;
  }
  // A subject left by an earlier failure would otherwise be taken below for one set by this check.
  WQERR_ClearFailureSubject();
  hr = WQSaveTarget::Check(narrow, false);
  free(narrow);
  // The final write in CreateMandatoryCommand makes the same change of code, so an existing file
  // gives the same failure whether it is found early or late.
  if (hr == E_EXISTS) {
    hr = E_FILE_EXISTS;
  }
  if (FAILED(hr) && hr != E_OUTOFMEMORY && WQERR_PeekFailureSubject(hr) == nullptr) {
    WQERR_SetFailureSubject(hr, path);
  }
  return hr;
}

// The first field (from 1) of a -p value that quiet mode lacks.
uint32_t MissingPasswordField(const wchar_t* label, bool hasLetter, const wchar_t* given, const wchar_t* mark) {
  auto empty = [](const wchar_t* t) { return t == nullptr || *t == L'\0'; };
  return empty(label) ? 1 : !hasLetter ? 2 : empty(given) ? 3 : empty(mark) ? 4 : 0;
}

// Refuses a weak password saying which rules it misses: as the command's
// failure (told once, naming the access by its label) when fatal, else as a
// line before it is asked again.
HRESULT RefuseWeakPassword(const wchar_t* password, uint32_t rulePolicy, bool fatal, const wchar_t* label) {
  const std::wstring missed = MissedRules(password, rulePolicy);
  // Stays NULL unless the refusal is fatal and has a label, which is why the returns for a
  // non-fatal refusal have nothing to free.
  wchar_t* access = fatal && label != nullptr ? WQRES_FormatString(kResAccessOfLabel, label) : nullptr;
  if (missed.empty()) {
    // Without a list of missed rules no line is written here; the label travels as the subject of
    // the failure code, for whoever prints it.
    if (access != nullptr) {
      WQERR_SetFailureSubject(E_WQ_WEAK_PASSWORD, access);
      WQRES_FreeString(access);
    }
    return fatal ? E_WQ_WEAK_PASSWORD : Report(E_WQ_WEAK_PASSWORD);
  }
  if (fatal) {
    // This path writes the failure itself, with the rules, and still returns the code so that the
    // command stops.
    ConsoleTellFailureAboutRes(E_WQ_WEAK_PASSWORD, access, kResWeakPasswordText, missed.c_str());
    if (access != nullptr) {
      WQRES_FreeString(access);
    }
    return E_WQ_WEAK_PASSWORD;
  }
  return ConsolePrintResLine(kResWeakPasswordText, missed.c_str());
}

// The state the engine shares between the sources.
struct Engine {
  const WQParsedOptions* options;
  IWQCA* ca;
  iCtlWrappings* wrappings;
  iEncryptionKey* key;
  // Handed to WQACC_CheckRequiredAccessCount when the administrator accesses are counted.
  uint32_t requiredPolicy;
  // Non-zero makes a password access without a role letter an administrator while none exists yet,
  // and makes RunEngine end with the check for an administrator access.
  int mandatory;
  int console;
  uint32_t rulePolicy;
  // Grows beside the wrappings: a source adds its access first and then the record of it.
  WQAccessRecordList* records;
  // Nothing may be asked: a missing value is a failure instead of a prompt.
  bool quiet;
  // The -c files, read before the keys were made (NULL: read here).
  const std::vector<WQCertificateFile>* certificateFiles;
};

// The tokens of the crypto access object, taken once.
struct TokenList {
  WQCATokenInfo* items = nullptr;
  uint32_t count = 0;
  bool taken = false;
  TokenList() = default;
  TokenList(const TokenList&) = delete;
  TokenList& operator=(const TokenList&) = delete;
  ~TokenList() { WQCA_FreeTokenInfoArray(items, count); }
  // Calls after a successful one return at once with the same array, so pointers into it stay good
  // across several -t values.
  HRESULT Take(IWQCA* ca) {
    if (taken) {
      return S_OK;
    }
    HRESULT hr = ca->GetTokens(&items, &count);
    // Whatever the failed call left in the two fields is dropped, so the destructor gets an empty
    // array. As taken stays false, a later call tries again.
    if (FAILED(hr)) {
      items = nullptr;
      count = 0;
      return hr;
    }
    taken = true;
    return S_OK;
  }
};

// The id is a digest of the label, so the same label leads to the same id. That is how the callers
// find a label already in use, by passing the id to WQACC_CheckAccessIdFree before they ask for a
// password.
HRESULT AccessIdOfLabel(IWQCA* ca, const wchar_t* label, uint8_t id[16]) {
  WQBstr text = WQBSTR_Alloc(label);
  if (text == nullptr) {
    return E_OUTOFMEMORY;
  }
  HRESULT hr = ca->DigestText(text, id);
  WQBSTR_Free(text);
  return hr;
}

// Adds the password access and its record.
HRESULT AddPassword(Engine& e, const wchar_t* label, const WQBstr password, uint32_t flags) {
  WQBstr labelCopy = WQBSTR_Alloc(label);
  if (labelCopy == nullptr) {
    return E_OUTOFMEMORY;
  }
  HRESULT hr = WQACC_AddPasswordAccess(e.ca, e.wrappings, e.key, labelCopy, 0, password, 0, flags,
                                       nullptr);
  WQBSTR_Free(labelCopy);
  if (FAILED(hr)) {
    return hr;
  }
  WQAccessRecord* record = nullptr;
  NewAccessRecord(WQACCREC_PASSWORD, label, nullptr, nullptr, nullptr, nullptr, nullptr, password,
                  flags, 0, &record);
  if (record == nullptr) {
    return E_OUTOFMEMORY;
  }
  // From here the list holds the record, and ReleaseAccessRecordList lets it go at the end.
  e.records->items.push_back(record);
  return S_OK;
}

// Occurrence n of -p.
HRESULT PasswordOption(Engine& e, uint32_t n) {
  const wchar_t* label = nullptr;
  const wchar_t* given = nullptr;
  const wchar_t* mark = nullptr;
  wchar_t letter = 0;
  int32_t position = -1;
  GetFieldText(e.options, L'p', n, 0, &label);
  const bool hasLetter = GetFieldChar(e.options, L'p', n, 1, &letter, &position);
  GetFieldText(e.options, L'p', n, 2, &given);
  GetFieldText(e.options, L'p', n, 3, &mark);
  auto empty = [](const wchar_t* t) { return t == nullptr || *t == L'\0'; };
  // Quiet mode needs all four fields. Otherwise only the label must be there: a missing password
  // or role is asked for or derived below, and a missing mark means none.
  if ((e.quiet && (empty(label) || !hasLetter || empty(given) || empty(mark))) || empty(label)) {
    return NoteOptionFailure(E_CMD_MISSING_SWITCH, L'p', MissingPasswordField(label, hasLetter, given, mark),
                             nullptr);
  }
  uint8_t id[16] = {};
  HRESULT hr = AccessIdOfLabel(e.ca, label, id);
  if (FAILED(hr)) {
    return hr;
  }
  hr = WQACC_CheckAccessIdFree(e.wrappings, id);
  if (FAILED(hr)) {
    // When the report succeeds this returns S_OK, so a label in use skips this occurrence and
    // OptionMode goes on with the next.
    return Report(hr);
  }

  WQBstr password = nullptr;
  if (given != nullptr) {
    int32_t rating = 0;
    hr = RatePassword(given, e.rulePolicy, &rating);
    if (FAILED(hr)) {
      return hr;
    }
    // Only a password with the top rating is copied. In all other cases password stays NULL, which
    // is the sign below that one has to be asked for.
    if (rating == kStrongPassword) {
      password = WQBSTR_Alloc(given);
      if (password == nullptr) {
        return E_OUTOFMEMORY;
      }
    } else {
      // In quiet mode this is a failure and the command ends. Otherwise the missed rules are
      // printed, hr is a success and the prompt below follows.
      hr = RefuseWeakPassword(given, e.rulePolicy, e.quiet, label);
      if (FAILED(hr)) {
        return hr;
      }
    }
  }
  if (SUCCEEDED(hr) && password == nullptr) {
    hr = AskNewPassword(kResNewPassword, kResConfirmPassword, label, e.console, &password,
                        e.rulePolicy);
  }

  uint32_t flags = 0;
  if (SUCCEEDED(hr)) {
    // A typed letter wins, even when it gives no role. Without one, the first access of a
    // mandatory file becomes administrator, and later ones are asked about. Quiet mode does not
    // reach the last two cases with a missing letter, as that was refused above.
    if (hasLetter) {
      flags = FlagsOfPosition(position);
    } else if (e.mandatory && !WQACC_HasFlaggedAccess(e.wrappings)) {
      flags = WQACCFLAG_ADMIN;
    } else if (!e.quiet) {
      int admin = 0;
      int recovery = 0;
      hr = AskThreeWayChoice(&admin, &recovery);
      flags = (admin ? WQACCFLAG_ADMIN : 0) | (recovery ? WQACCFLAG_RECOVERY : 0);
    }
  }
  if (SUCCEEDED(hr) && !empty(mark)) {
    // F adds its flag to the role and N adds nothing; anything else is refused as field 4 of the
    // option.
    if (wcscmp(mark, L"F") == 0 || wcscmp(mark, L"f") == 0) {
      flags |= WQACCFLAG_F_MARK;
    } else if (wcscmp(mark, L"N") != 0 && wcscmp(mark, L"n") != 0) {
      hr = NoteOptionFailure(E_CMD_BAD_FORMAT_ARG, L'p', 4, mark);
    }
  }
  if (SUCCEEDED(hr)) {
    hr = AddPassword(e, label, password, flags);
  }
  // Reached by every path after the password was copied or asked for; the earlier returns leave
  // while it is still NULL.
  ConsoleFreeSecretBstr(password);
  return hr;
}

// Occurrence n of -c.
HRESULT CertificateOption(Engine& e, uint32_t n) {
  if (CertificateSourcesRefused()) {
    return E_WQ_CERTIFICATE_ACCESS_REFUSED;
  }
  const wchar_t* path = nullptr;
  const wchar_t* password = nullptr;
  wchar_t letter = 0;
  int32_t position = -1;
  // Starts at 1 in quiet mode and at 0 otherwise; the third field replaces it when it is given,
  // and a negative number is then taken as 0.
  int32_t index = e.quiet ? 1 : 0;
  GetFieldText(e.options, L'c', n, 0, &path);
  WQAccessRole role{e.quiet ? 1 : 0, 0, e.mandatory, 0, 0};
  // flagsGiven tells a letter that gives no role apart from no letter at all. In both cases admin
  // and recovery are 0.
  if (GetFieldChar(e.options, L'c', n, 1, &letter, &position)) {
    role.flagsGiven = 1;
    role.admin = position == 1;
    role.recovery = position == 2;
  }
  GetFieldInt(e.options, L'c', n, 2, &index);
  GetFieldText(e.options, L'c', n, 3, &password);
  const uint32_t from = static_cast<uint32_t>(index < 0 ? 0 : index);
  // Entry n belongs to occurrence n, because ReadCertificateFiles adds one entry per -c and stops
  // at the first failure. Without such a list the file is read here, with the console setting
  // passed along.
  HRESULT hr = e.certificateFiles != nullptr && n < e.certificateFiles->size()
                   ? AddReadCertificateFileAccess(e.ca, e.wrappings, e.key, path, (*e.certificateFiles)[n], from,
                                                  password, role, e.records)
                   : AddCertificateFileAccess(e.ca, e.wrappings, e.key, path, from, password, role, e.console,
                                              e.records);
  // An access that exists already is only reported, so the next occurrence is still handled. Other
  // failures go back and end the adding.
  return hr == E_WQ_WQKI_RSA_ACCESS_ALREADY_EXISTS ? Report(hr) : hr;
}

// An access file named by the administrator is taken as named: a path only
// as that path, a bare name first from the working folder; a file there
// that cannot be loaded is refused with its reason, never replaced by a
// file of the same name found elsewhere. A bare name missing from the
// working folder is looked for in the access-file places. A failure names
// the file.
HRESULT ResolveGivenAccessFile(const wchar_t* given, iAccessFile** file) {
  constexpr uint32_t kAsGiven = static_cast<uint32_t>(eWQResolve_PathOnly) | eWQResolve_NoCache;
  std::wstring path = given;
  HRESULT hr = S_OK;
  // Only a name without a slash may be searched for. If "team" exists in the working folder, path
  // becomes "./team" and is loaded as that path only. If it does not, path becomes empty, which
  // selects the search below.
  if (wcschr(given, L'/') == nullptr) {
    WQFileInfo info;
    hr = WQFILE_GetInfo(given, &info);
    path = SUCCEEDED(hr) ? L"./" + path : L"";
  }
  hr = !path.empty() ? WQACC_ResolveAccessFile(path.c_str(), nullptr, kAsGiven, nullptr, nullptr, 0, file, nullptr)
                     : WQACC_ResolveAccessFile(given, nullptr, 0, nullptr, nullptr, 0, file, nullptr);
  if (FAILED(hr)) {
    WQFileInfo info;
    // The size is read again only for the message, which gives the actual size beside the limit.
    // If it cannot be read, the general naming below is used.
    if (hr == E_FILE_TOO_LARGE && !path.empty() && SUCCEEDED(WQFILE_GetInfo(path.c_str(), &info))) {
      WQERR_SetFailureSubjectRes(hr, 0x60321, given,
                               static_cast<unsigned long long>(info.size), WQACCFILE_MAX_READ_SIZE);
    } else if (WQERR_PeekFailureSubject(hr) == nullptr) {
      WQERR_SetFailureSubject(hr, given);
    }
  }
  return hr;
}

// Adds the access to an access file found by its name (or path); the access
// keeps the file name alone.
HRESULT AddAccessFile(Engine& e, const wchar_t* given, uint32_t flags) {
  WQComPtr<iAccessFile> file;
  HRESULT hr = ResolveGivenAccessFile(given, file.Put());
  if (FAILED(hr)) {
    if (hr != E_OUTOFMEMORY && WQERR_PeekFailureSubject(hr) == nullptr) {
      WQERR_SetFailureSubject(hr, given);
    }
    return hr;
  }
  // Both the access and its record get the last component: "/srv/keys/team" is stored as "team".
  // The folder typed here is therefore not kept in them.
  const wchar_t* name = WQPATH_FindLastComponent(given);
  uint8_t id[16] = {};
  // The id comes from the file and not from the name, so the same file under two paths is still
  // found as a duplicate.
  hr = file->GetId(id);
  if (FAILED(hr)) {
    return hr;
  }
  hr = WQACC_CheckAccessIdFree(e.wrappings, id);
  if (FAILED(hr)) {
    return Report(hr);
  }
  WQBstr nameCopy = WQBSTR_Alloc(name);
  if (nameCopy == nullptr) {
    return E_OUTOFMEMORY;
  }
  hr = WQACC_AddAccessFileAccess(e.ca, e.wrappings, e.key, file.Get(), nameCopy, flags, nullptr, nullptr);
  WQBSTR_Free(nameCopy);
  if (FAILED(hr)) {
    return hr;
  }
  WQAccessRecord* record = nullptr;
  NewAccessRecord(WQACCREC_ACCESS_FILE, nullptr, nullptr, name, nullptr, nullptr, nullptr, nullptr, flags, 0,
                  &record);
  if (record == nullptr) {
    return E_OUTOFMEMORY;
  }
  e.records->items.push_back(record);
  return S_OK;
}

// Occurrence n of -a: name; I mark.
HRESULT AccessFileOption(Engine& e, uint32_t n) {
  const wchar_t* name = nullptr;
  const wchar_t* mark = nullptr;
  GetFieldText(e.options, L'a', n, 0, &name);
  GetFieldText(e.options, L'a', n, 1, &mark);
  if (name == nullptr || *name == L'\0') {
    return NoteOptionFailure(E_CMD_MISSING_SWITCH, L'a', 1, nullptr);
  }
  uint32_t flags = 0;
  if (mark != nullptr && *mark != L'\0') {
    if (mark[0] != L'I' && mark[0] != L'i') {
      return NoteOptionFailure(E_CMD_BAD_FORMAT_ARG, L'a', 2, mark);
    }
    flags = WQACCFLAG_I_MARK;
  }
  return AddAccessFile(e, name, flags);
}

// Occurrence n of -d: server; entries; flag letter.
HRESULT DirectoryOption(Engine& e, uint32_t n) {
  if (CertificateSourcesRefused()) {
    return E_WQ_CERTIFICATE_ACCESS_REFUSED;
  }
  const wchar_t* server = nullptr;
  const wchar_t* entries = nullptr;
  wchar_t letter = 0;
  int32_t position = -1;
  GetFieldText(e.options, L'd', n, 0, &server);
  GetFieldText(e.options, L'd', n, 1, &entries);
  WQAccessRole role{e.quiet ? 1 : 0, 0, e.mandatory, 0, 0};
  if (GetFieldChar(e.options, L'd', n, 2, &letter, &position)) {
    role.flagsGiven = 1;
    role.admin = position == 1;
    role.recovery = position == 2;
  }
  // As for certificate files, an access that exists already is reported and does not stop the
  // remaining occurrences.
  HRESULT hr = AddDirectoryAccesses(e.ca, e.wrappings, e.key, server, entries, role, e.records);
  return hr == E_WQ_WQKI_RSA_ACCESS_ALREADY_EXISTS ? Report(hr) : hr;
}

// Occurrence n of -t; S_FALSE when no token carries the label.
HRESULT TokenOption(Engine& e, uint32_t n, TokenList& tokens) {
  if (TokenSourceRefused()) {
    return E_WQ_TOKEN_ACCESS_REFUSED;
  }
  HRESULT hr = tokens.Take(e.ca);
  if (FAILED(hr)) {
    return hr;
  }
  const wchar_t* label = nullptr;
  const wchar_t* pin = nullptr;
  wchar_t letter = 0;
  int32_t position = -1;
  int32_t index = e.quiet ? 1 : 0;
  GetFieldText(e.options, L't', n, 0, &label);
  const WQCATokenInfo* token = nullptr;
  for (uint32_t i = 0; i < tokens.count && label != nullptr; ++i) {
    const wchar_t* candidate = tokens.items[i].label;
    // Equal lengths turn the prefix test into a match of the whole label: "card" does not pick a
    // token called "card2". The first match is taken.
    if (candidate != nullptr && wcslen(candidate) == wcslen(label) &&
        WQSTR_StartsWith(candidate, label, false)) {
      token = &tokens.items[i];
      break;
    }
  }
  if (token == nullptr) {
    hr = ConsolePrintResErrLine(kResTokenNotFound, label != nullptr ? label : L"");
    // S_FALSE is a success code, so accesses added earlier in the run are kept; only a failed
    // print is returned as a failure.
    return FAILED(hr) ? hr : S_FALSE;
  }
  WQAccessRole role{e.quiet ? 1 : 0, 0, e.mandatory, 0, 0};
  if (GetFieldChar(e.options, L't', n, 1, &letter, &position)) {
    role.flagsGiven = 1;
    role.admin = position == 1;
    role.recovery = position == 2;
  }
  GetFieldInt(e.options, L't', n, 2, &index);
  GetFieldText(e.options, L't', n, 3, &pin);
  hr = AddTokenAccesses(e.ca, e.wrappings, e.key, token,
                        static_cast<uint32_t>(index < 0 ? 0 : index), pin, role, e.console,
                        e.records);
  return hr == E_WQ_WQKI_RSA_ACCESS_ALREADY_EXISTS ? Report(hr) : hr;
}

// Adds the sources in the order c, p, a, d, t, whatever their order on the command line, and
// CheckBeforeKeys tests its sources in the same order. The first failure stops all later loops
// through the SUCCEEDED tests.
HRESULT OptionMode(Engine& e) {
  HRESULT hr = S_OK;
  for (uint32_t n = 0; n < CountOptionValues(e.options, L'c') && SUCCEEDED(hr); ++n) {
    hr = CertificateOption(e, n);
  }
  const uint32_t passwords = CountOptionValues(e.options, L'p');
  // Tested once and only when a -p is present, so the policy does not disturb a command that uses
  // other sources.
  if (SUCCEEDED(hr) && passwords > 0 && WQPOL_GetBool(kWQPolicyDisablePasswordAccess) != 0) {
    hr = E_WQ_PASSWORD_ACCESS_REFUSED;
  }
  for (uint32_t n = 0; n < passwords && SUCCEEDED(hr); ++n) {
    hr = PasswordOption(e, n);
  }
  for (uint32_t n = 0; n < CountOptionValues(e.options, L'a') && SUCCEEDED(hr); ++n) {
    hr = AccessFileOption(e, n);
  }
  for (uint32_t n = 0; n < CountOptionValues(e.options, L'd') && SUCCEEDED(hr); ++n) {
    hr = DirectoryOption(e, n);
  }
  TokenList tokens;
  for (uint32_t n = 0; n < CountOptionValues(e.options, L't') && SUCCEEDED(hr); ++n) {
    hr = TokenOption(e, n, tokens);
    // The loop condition alone would not stop here, since SUCCEEDED accepts S_FALSE.
    if (hr == S_FALSE) {
      break;  // an unknown token ends the adding; the final checks decide
    }
  }
  return hr;
}

// ---------------------------------------------------------------------------
// Dialogue.

HRESULT DialoguePassword(Engine& e, bool firstAdmin) {
  if (WQPOL_GetBool(kWQPolicyDisablePasswordAccess) != 0) {
    return Report(E_WQ_PASSWORD_ACCESS_REFUSED);
  }
  WQBstr label = nullptr;
  HRESULT hr = PromptStringBstr(0, kResAccessLabelPrompt, &label, 0);
  if (FAILED(hr)) {
    return hr;
  }
  uint8_t id[16] = {};
  hr = AccessIdOfLabel(e.ca, label, id);
  if (SUCCEEDED(hr)) {
    // Checked before the password is asked for, so the user does not type one twice for a label
    // that cannot be used.
    hr = WQACC_CheckAccessIdFree(e.wrappings, id);
    if (FAILED(hr)) {
      hr = Report(hr);
      WQBSTR_Free(label);
      return hr;
    }
  }
  WQBstr password = nullptr;
  if (SUCCEEDED(hr)) {
    hr = AskNewPassword(kResNewPassword, kResConfirmPassword, label, e.console, &password,
                        e.rulePolicy);
  }
  uint32_t flags = 0;
  if (SUCCEEDED(hr)) {
    if (firstAdmin) {
      flags = WQACCFLAG_ADMIN;
      hr = ConsolePrintResLine(kResBecomesAdmin);
    } else {
      int admin = 0;
      int recovery = 0;
      hr = AskThreeWayChoice(&admin, &recovery);
      flags = (admin ? WQACCFLAG_ADMIN : 0) | (recovery ? WQACCFLAG_RECOVERY : 0);
    }
  }
  if (SUCCEEDED(hr)) {
    hr = AddPassword(e, label, password, flags);
  }
  // Failed prompts and a failed add also come here, so the secret is released in each case;
  // password is still NULL if it was never read.
  ConsoleFreeSecretBstr(password);
  WQBSTR_Free(label);
  return hr;
}

// Gives three tries for a path that resolves, then adds the access. A failed add is reported and
// turned into S_OK, since DialogueMode ends on any other value.
HRESULT DialogueCertificate(Engine& e) {
  if (CertificateSourcesRefused()) {
    return Report(E_WQ_CERTIFICATE_ACCESS_REFUSED);
  }
  WQBstr path = nullptr;
  HRESULT hr = S_OK;
  for (int attempt = 1;; ++attempt) {
    hr = PromptStringBstr(0, kResCertificateFilePrompt, &path, 0);
    if (FAILED(hr)) {
      return hr;
    }
    WQBstr resolved = nullptr;
    // Serves as a test only: the resolved path is thrown away and the typed one is passed on.
    hr = ResolveCertificatePath(path, &resolved);
    WQBSTR_Free(resolved);
    if (SUCCEEDED(hr)) {
      break;
    }
    WQBSTR_Free(path);
    path = nullptr;
    // The first two failures are reported and asked again; the third is returned unreported, for
    // the caller to handle, and ends the dialogue.
    if (attempt == 3) {
      return hr;
    }
    hr = Report(hr);
    if (FAILED(hr)) {
      return hr;
    }
  }
  const WQAccessRole role{0, 0, e.mandatory, 0, 0};
  hr = AddCertificateFileAccess(e.ca, e.wrappings, e.key, path, 0, nullptr, role, e.console,
                                e.records);
  WQBSTR_Free(path);
  // ReportUnlessTold keeps a failure from being written twice when its cause is on the screen
  // already.
  return FAILED(hr) ? ReportUnlessTold(hr) : S_OK;
}

// Loads the file and drops it again, so only the result and its failure subject remain.
// AddAccessFile resolves the name a second time when the access is made.
HRESULT ProbeGivenAccessFile(const wchar_t* given) {
  WQComPtr<iAccessFile> file;
  return ResolveGivenAccessFile(given, file.Put());
}

HRESULT DialogueAccessFile(Engine& e) {
  WQBstr name = nullptr;
  HRESULT hr = S_OK;
  for (int attempt = 1;; ++attempt) {
    hr = PromptStringBstr(0, kResAccessFilePrompt, &name, 0);
    if (FAILED(hr)) {
      return hr;
    }
    // An empty answer counts as a missing file and uses up one of the three tries.
    hr = name != nullptr && *name != L'\0'
             ? ProbeGivenAccessFile(name)
             : E_FILE_NOT_FOUND;
    if (SUCCEEDED(hr)) {
      break;
    }
    WQBSTR_Free(name);
    name = nullptr;
    if (attempt == 3) {
      return hr;
    }
    hr = Report(hr);
    if (FAILED(hr)) {
      return hr;
    }
  }
  int mark = 0;
  hr = PromptYesNo(0, kResIMarkQuestion, &mark);
  if (SUCCEEDED(hr)) {
    hr = AddAccessFile(e, name, mark ? WQACCFLAG_I_MARK : 0);
  }
  WQBSTR_Free(name);
  return hr;
}

// The entries are asked for only after the server was read. A failed prompt is returned, while a
// failed add is reported and the dialogue goes on.
HRESULT DialogueDirectory(Engine& e) {
  if (CertificateSourcesRefused()) {
    return Report(E_WQ_CERTIFICATE_ACCESS_REFUSED);
  }
  WQBstr server = nullptr;
  WQBstr entries = nullptr;
  HRESULT hr = PromptStringBstr(0, kResServerPrompt, &server, 0);
  if (SUCCEEDED(hr)) {
    hr = PromptStringBstr(0, kResEntriesPrompt, &entries, 0);
  }
  if (SUCCEEDED(hr)) {
    WQAccessRole role{0, 0, e.mandatory, 0, 0};
    hr = AddDirectoryAccesses(e.ca, e.wrappings, e.key, server, entries, role, e.records);
    hr = FAILED(hr) ? ReportUnlessTold(hr) : S_OK;
  }
  WQBSTR_Free(server);
  WQBSTR_Free(entries);
  return hr;
}

// The tokens are listed again for each visit, as the list is local to the call. The labels shown
// are borrowed from it and must not outlive it.
HRESULT DialogueToken(Engine& e) {
  if (CertificateSourcesRefused()) {
    return Report(E_WQ_TOKEN_ACCESS_REFUSED);
  }
  TokenList tokens;
  HRESULT hr = tokens.Take(e.ca);
  if (FAILED(hr)) {
    return Report(hr);
  }
  if (tokens.count == 0) {
    hr = ConsolePrintResLine(kResNoToken);
    // S_FALSE ends the whole dialogue without a failure; RunEngine then decides by what was added
    // before.
    return FAILED(hr) ? hr : S_FALSE;
  }
  std::vector<const wchar_t*> labels;
  for (uint32_t i = 0; i < tokens.count; ++i) {
    // A token without a label keeps its place as an empty line. Leaving it out would shift the
    // later labels against tokens.items, and the choice would pick the wrong token.
    labels.push_back(tokens.items[i].label != nullptr ? tokens.items[i].label : L"");
  }
  uint32_t chosen = 0;
  for (int attempt = 1;; ++attempt) {
    hr = PromptChoiceFromList(0, kResTokenListTitle, kResTokenPrompt, 0, labels.data(), nullptr,
                              tokens.count, &chosen, nullptr);
    if (SUCCEEDED(hr)) {
      break;
    }
    if (attempt == 3) {
      return hr;
    }
    hr = Report(hr);
    if (FAILED(hr)) {
      return hr;
    }
  }
  const WQAccessRole role{0, 0, e.mandatory, 0, 0};
  // The list prompt counts from 1, so choice 1 is items[0].
  hr = AddTokenAccesses(e.ca, e.wrappings, e.key, &tokens.items[chosen - 1], 0, nullptr, role,
                        e.console, e.records);
  return FAILED(hr) ? ReportUnlessTold(hr) : S_OK;
}

// Adds one access per round until the user wants no more, a step fails or a step returns S_FALSE.
// The sources report what the user can put right and return S_OK for it, so a mistake there does
// not lose earlier accesses.
HRESULT DialogueMode(Engine& e) {
  // The order must match the cases of the switch below: index 0 is the password, index 4 the
  // token.
  static const uint32_t kChoices[] = {kResChoicePassword, kResChoiceCertificate,
                                      kResChoiceAccessFile, kResChoiceDirectory, kResChoiceToken};
  for (;;) {
    // Worked out anew in each round, because an access added in the last one may already hold the
    // administrator role; the question changes with it.
    const bool firstAdmin = e.mandatory && !WQACC_HasFlaggedAccess(e.wrappings);
    uint32_t index = 0;
    HRESULT hr = PromptChoiceInline(0, firstAdmin ? kResQuestionFirst : kResQuestionNext,
                                    kResChoicePrompt, 0, 0, kResChoiceLetters, kChoices, 5, &index,
                                    nullptr, nullptr);
    if (FAILED(hr)) {
      return hr;
    }
    switch (index) {
      case 0:
        hr = DialoguePassword(e, firstAdmin);
        break;
      case 1:
        hr = DialogueCertificate(e);
        break;
      case 2:
        hr = DialogueAccessFile(e);
        break;
      case 3:
        hr = DialogueDirectory(e);
        break;
      case 4:
        hr = DialogueToken(e);
        break;
      default:
        return E_INTERNAL;
    }
    // Also catches S_FALSE, which FAILED would let through to the question for another access.
    if (hr != S_OK) {
      return hr;
    }
    int more = 0;
    hr = PromptYesNo(0, kResAnotherAccess, &more);
    if (FAILED(hr)) {
      return hr;
    }
    if (!more) {
      return S_OK;
    }
  }
}

// A failure for want of administrator accesses names the accesses made.
HRESULT NameAccessesMade(HRESULT hr, iCtlWrappings* wrappings) {
  std::wstring named;
  const uint32_t count = wrappings->GetCount();
  // The collection counts its items from 1.
  for (uint32_t i = 1; i <= count; ++i) {
    WQComPtr<iCtlWrapping> wrapping;
    WQBstr label = nullptr;
    if (FAILED(wrappings->GetItem(i, wrapping.Put())) || FAILED(wrapping->GetLabel(&label))) {
      continue;
    }
    wchar_t* access = WQRES_FormatString(kResAccessOfLabel, label != nullptr ? label : L"");
    WQBSTR_Free(label);
    if (access != nullptr) {
      named += named.empty() ? L"" : L", ";
      named += access;
      WQRES_FreeString(access);
    }
  }
  if (!named.empty()) {
    WQERR_SetFailureSubject(hr, named.c_str());
  }
  return hr;
}

// Until enough accesses may administer the file: quiet mode fails, otherwise
// the user names an administrator access among those without a role.
HRESULT EnsureAdministratorAccess(Engine& e) {
  for (;;) {
    HRESULT hr = WQACC_CheckRequiredAccessCount(e.wrappings, e.requiredPolicy);
    // That count takes a recovery access as privileged too; this command
    // wants an access that can administer the file.
    if (SUCCEEDED(hr) && !WQACC_HasFlaggedAccess(e.wrappings)) {
      hr = E_WQ_WQKI_ADMIN_ACCESS_REQUIRED;
    }
    // Only the two codes for missing administrators can be put right here. Any other failure goes
    // back as it is, and success codes become S_OK.
    if (hr != E_WQ_WQKI_ADMIN_ACCESS_REQUIRED && hr != E_WQ_WQKI_ADMIN_ACCESSES_REQUIRED) {
      return FAILED(hr) ? hr : S_OK;
    }
    if (e.quiet) {
      return NameAccessesMade(hr, e.wrappings);
    }
    std::vector<WQComPtr<iCtlWrapping>> candidates;
    std::vector<WQBstr> labels;
    const uint32_t count = e.wrappings->GetCount();
    for (uint32_t i = 1; i <= count; ++i) {
      WQComPtr<iCtlWrapping> wrapping;
      if (FAILED(e.wrappings->GetItem(i, wrapping.Put()))) {
        continue;
      }
      // Access files cannot be chosen, nor can an access that has one of the listed flags already.
      if (wrapping->GetType() == kKindAccessFile ||
          (wrapping->GetFlags() & kRoleOrHiddenFlags) != 0) {
        continue;
      }
      WQBstr label = nullptr;
      if (FAILED(wrapping->GetLabel(&label))) {
        continue;
      }
      // The two lists grow together, so the position of a label is also the position of its
      // access.
      labels.push_back(label);
      candidates.push_back(wrapping);
    }
    // With nobody left to choose, a prompt would have an empty list and the loop no way to end.
    if (candidates.empty()) {
      return NameAccessesMade(E_WQ_WQKI_ADMIN_ACCESS_REQUIRED, e.wrappings);
    }
    uint32_t chosen = 0;
    hr = PromptChoiceFromList(0, kResAdminChoiceTitle, kResAccessLabelPrompt, 0, labels.data(),
                              nullptr, static_cast<uint32_t>(labels.size()), &chosen, nullptr);
    // The labels were needed for the prompt only and are freed before its result is looked at, so
    // a cancelled choice leaks none.
    for (WQBstr label : labels) {
      WQBSTR_Free(label);
    }
    if (FAILED(hr)) {
      return hr;
    }
    iCtlWrapping* wrapping = candidates[chosen - 1].Get();
    // The new role replaces recovery and leaves the other flags as they were.
    const uint32_t flags = (wrapping->GetFlags() & ~static_cast<uint32_t>(WQACCFLAG_RECOVERY)) |
                           WQACCFLAG_ADMIN;
    wrapping->SetFlags(flags);
    // The record of that access tells the new role in the trace.
    WQBstr label = nullptr;
    if (SUCCEEDED(wrapping->GetLabel(&label))) {
      // The record carries no link to its access, so the label connects them; records without a
      // label, such as those of access files, are passed over.
      for (WQAccessRecord* record : e.records->items) {
        if (record->label != nullptr && wcscmp(record->label, label) == 0) {
          record->accessFlags = flags;
        }
      }
      WQBSTR_Free(label);
    }
  }
}

// Writes a title and one line per record with its label, its source and its roles. For a password
// the source is a fixed word, so the password does not reach the trace. Texts that could not be
// loaded are shown as empty.
void TraceRecords(uint32_t titleId, const WQAccessRecordList& records) {
  wchar_t* password = ConsoleLoadResText(kResTracePassword);
  wchar_t* admin = ConsoleLoadResText(kResTraceAdmin);
  wchar_t* recovery = ConsoleLoadResText(kResTraceRecovery);
  auto text = [](const wchar_t* t) { return t != nullptr ? t : L""; };
  WQTRACE_PrintResLine(nullptr, WQTRACE_LEVEL_INFO, titleId);
  for (const WQAccessRecord* r : records.items) {
    const wchar_t* adminText = (r->accessFlags & WQACCFLAG_ADMIN) != 0 ? text(admin) : L"";
    const wchar_t* recoveryText =
        (r->accessFlags & WQACCFLAG_RECOVERY) != 0 ? text(recovery) : L"";
    switch (r->kind) {
      case WQACCREC_PASSWORD:
        WQTRACE_PrintfLine(nullptr, WQTRACE_LEVEL_INFO, L"  %ls (%ls) %ls %ls", text(r->label),
                           text(password), adminText, recoveryText);
        break;
      case WQACCREC_CERTIFICATE_FILE:
      case WQACCREC_DIRECTORY:
      case WQACCREC_TOKEN: {
        // Names where the certificate came from: the file path, the directory server or the token
        // label, depending on the kind.
        const wchar_t* source = r->kind == WQACCREC_CERTIFICATE_FILE ? r->certificatePath
                                : r->kind == WQACCREC_DIRECTORY     ? r->directoryServer
                                                                    : r->tokenLabel;
        WQTRACE_PrintfLine(nullptr, WQTRACE_LEVEL_INFO, L"  %ls (%ls) %ls %ls", text(r->label),
                           text(source), adminText, recoveryText);
        break;
      }
      case WQACCREC_ACCESS_FILE:
        WQTRACE_PrintfLine(nullptr, WQTRACE_LEVEL_INFO, L"  %ls", text(r->accessFileName));
        break;
      default:
        break;
    }
  }
  ConsoleFreeResText(password);
  ConsoleFreeResText(admin);
  ConsoleFreeResText(recovery);
}

// The label of the new file: -l, else asked (may be empty) unless quiet.
HRESULT TakeLabel(const WQParsedOptions* options, WQBstr* label) {
  const wchar_t* given = nullptr;
  if (GetOptionText(options, L'l', 0, &given) && given != nullptr) {
    *label = WQBSTR_Alloc(given);
    return *label != nullptr ? S_OK : E_OUTOFMEMORY;
  }
  if (IsQuiet(options)) {
    return NoteOptionFailure(E_CMD_MISSING_SWITCH, L'l', 0, nullptr);
  }
  return PromptStringBstr(0, kResLabelPrompt, label, 1);
}

// A field of a composite option as the option parser reads it back: a
// semicolon or backslash of the value is escaped, and so is a quote, which
// would end the quoted word.
std::wstring EscapedField(const wchar_t* value) {
  std::wstring out;
  for (const wchar_t* p = value != nullptr ? value : L""; *p != L'\0'; ++p) {
    if (*p == L';' || *p == L'\\' || *p == L'"') {
      out.push_back(L'\\');
    }
    out.push_back(*p);
  }
  return out;
}

// The flag letter of a role, as the composite options take it.
const wchar_t* RoleLetter(uint32_t flags) {
  return (flags & WQACCFLAG_RECOVERY) != 0 ? L"r" : (flags & WQACCFLAG_ADMIN) != 0 ? L"a" : L"n";
}

// Reads the file of each -c occurrence, in order, and checks that it gives
// an access; the engine then adds the accesses from what was read.
HRESULT ReadCertificateFiles(const WQParsedOptions* options, IWQCA* ca, std::vector<WQCertificateFile>* files) {
  const uint32_t count = CountOptionValues(options, L'c');
  if (count > 0 && CertificateSourcesRefused()) {
    return E_WQ_CERTIFICATE_ACCESS_REFUSED;
  }
  HRESULT hr = S_OK;
  for (uint32_t n = 0; n < count && SUCCEEDED(hr); ++n) {
    const wchar_t* path = nullptr;
    const wchar_t* password = nullptr;
    GetFieldText(options, L'c', n, 0, &path);
    GetFieldText(options, L'c', n, 3, &password);
    WQCertificateFile file;
    hr = ReadCertificateFileForAccess(ca, path != nullptr ? path : L"", password, IsQuiet(options), &file);
    if (SUCCEEDED(hr)) {
      files->push_back(std::move(file));
    }
  }
  return hr;
}

// What can be checked in the options before the keys are generated, so
// that a mistake costs no key generation and nothing is announced for it:
// the output folder, the sources the policies refuse, the -c files (read
// here, once), the -p fields (all of them in quiet mode, the mark letter,
// a given password's strength in quiet mode), the -a files and the -d
// entries. They run in the order the engine adds the sources.
HRESULT CheckBeforeKeys(const WQParsedOptions* options, const wchar_t* path, IWQCA* ca,
                        std::vector<WQCertificateFile>* files) {
  wchar_t* folder = nullptr;
  HRESULT hr = WQPATH_GetParent(path, &folder);
  // A path without a folder part means the working folder, which needs no test for existence and
  // is checked as "." below.
  if (SUCCEEDED(hr) && folder != nullptr && *folder != L'\0' && !WQFILE_DirectoryExists(folder)) {
    hr = ExplainUnopenablePath(path, E_PATH_NOT_FOUND);
  } else if (SUCCEEDED(hr)) {
    // A folder this user may not write into costs no key generation: the
    // file is named now. The write itself still decides.
    hr = CheckFolderWritable(folder != nullptr && *folder != L'\0' ? folder : L".", path);
  }
  free(folder);
  if (SUCCEEDED(hr)) {
    hr = CheckSavePath(path);
  }
  if (SUCCEEDED(hr)) {
    hr = ReadCertificateFiles(options, ca, files);
  }
  const bool quiet = IsQuiet(options);
  auto empty = [](const wchar_t* t) { return t == nullptr || *t == L'\0'; };
  if (SUCCEEDED(hr) && CountOptionValues(options, L'p') > 0 && WQPOL_GetBool(kWQPolicyDisablePasswordAccess) != 0) {
    hr = E_WQ_PASSWORD_ACCESS_REFUSED;
  }
  for (uint32_t n = 0; n < CountOptionValues(options, L'p') && SUCCEEDED(hr); ++n) {
    const wchar_t* label = nullptr;
    const wchar_t* given = nullptr;
    const wchar_t* mark = nullptr;
    wchar_t letter = 0;
    int32_t position = -1;
    GetFieldText(options, L'p', n, 0, &label);
    const bool hasLetter = GetFieldChar(options, L'p', n, 1, &letter, &position);
    GetFieldText(options, L'p', n, 2, &given);
    GetFieldText(options, L'p', n, 3, &mark);
    // The same condition as in PasswordOption, so a value that passes here is not refused there
    // for a missing field.
    if (empty(label) || (quiet && (!hasLetter || empty(given) || empty(mark)))) {
      hr = NoteOptionFailure(E_CMD_MISSING_SWITCH, L'p', MissingPasswordField(label, hasLetter, given, mark), nullptr);
    } else if (!empty(mark) && wcscmp(mark, L"F") != 0 && wcscmp(mark, L"f") != 0 && wcscmp(mark, L"N") != 0 &&
               wcscmp(mark, L"n") != 0) {
      hr = NoteOptionFailure(E_CMD_BAD_FORMAT_ARG, L'p', 4, mark);
    } else if (quiet && !empty(given)) {
      int32_t rating = 0;
      // Must be the rule set that CreateMandatoryCommand gives the engine, or a password could
      // pass here and fail after the keys were made.
      hr = RatePassword(given, kWQPolicyPasswordRules, &rating);
      if (SUCCEEDED(hr) && rating != kStrongPassword) {
        hr = RefuseWeakPassword(given, kWQPolicyPasswordRules, true, label);
      }
    }
  }
  for (uint32_t n = 0; n < CountOptionValues(options, L'a') && SUCCEEDED(hr); ++n) {
    const wchar_t* name = nullptr;
    GetFieldText(options, L'a', n, 0, &name);
    // A missing name is left to AccessFileOption, which notes it as field 1 of the option.
    if (!empty(name)) {
      hr = ProbeGivenAccessFile(name);
    }
  }
  const uint32_t directories = CountOptionValues(options, L'd');
  if (SUCCEEDED(hr) && directories > 0 && CertificateSourcesRefused()) {
    hr = E_WQ_CERTIFICATE_ACCESS_REFUSED;
  }
  for (uint32_t n = 0; n < directories && SUCCEEDED(hr); ++n) {
    const wchar_t* entries = nullptr;
    GetFieldText(options, L'd', n, 1, &entries);
    hr = CheckDirectoryEntries(entries);
  }
  return hr;
}

}  // namespace

// Writes the records back as the command options that would describe them. On failure the text
// keeps the options appended so far, so the caller should not use it then.
HRESULT FormatAccessRecordOptions(WQUI_CExpandedString* text, const WQAccessRecordList* records,
                                  const WQAccessSourceRow* sources) {
  if (text == nullptr || records == nullptr || sources == nullptr) {
    return E_INVALIDARG;
  }
  // A secret is never written: its presence is.
  auto hidden = [](const wchar_t* secret) { return secret != nullptr ? L"********" : L""; };
  HRESULT hr = S_OK;
  for (const WQAccessRecord* r : records->items) {
    // The range test also protects the table: kind minus one is used as an index into sources,
    // which needs a row for each kind up to the token.
    if (r == nullptr || r->kind < WQACCREC_PASSWORD || r->kind > WQACCREC_TOKEN) {
      return E_INVALIDARG;
    }
    // The source table lists the kinds in order.
    const WQAccessSourceRow& row = sources[r->kind - 1];
    hr = text->AppendOption(row.letter, row.longName);
    if (FAILED(hr)) {
      return hr;
    }
    const wchar_t* letter = RoleLetter(r->accessFlags);
    switch (r->kind) {
      case WQACCREC_PASSWORD:
        // An administrator access Ann with a password and the F mark gives "Ann;a;********;F";
        // without the mark the last field is left out.
        hr = text->AppendFormat(L" \"%ls;%ls;%ls%ls\"", EscapedField(r->label).c_str(), letter,
                                hidden(r->secret),
                                (r->accessFlags & WQACCFLAG_F_MARK) != 0 ? L";F" : L"");
        break;
      case WQACCREC_CERTIFICATE_FILE:
        hr = text->AppendFormat(L" \"%ls;%ls\"", EscapedField(r->certificatePath).c_str(), letter);
        break;
      case WQACCREC_DIRECTORY:
        hr = text->AppendFormat(L" \"%ls;%ls;%ls\"", EscapedField(r->directoryServer).c_str(),
                                EscapedField(r->directoryEntries).c_str(), letter);
        break;
      case WQACCREC_ACCESS_FILE:
        hr = text->AppendFormat(L" \"%ls%ls\"", EscapedField(r->accessFileName).c_str(),
                                (r->accessFlags & WQACCFLAG_I_MARK) != 0 ? L";I" : L"");
        break;
      // After the range test above, what is left here is written as a token, with the certificate
      // index as the third field.
      default:
        hr = text->AppendFormat(L" \"%ls;%ls;%u;%ls\"", EscapedField(r->tokenLabel).c_str(),
                                letter, r->certificateIndex, hidden(r->secret));
        break;
    }
    if (FAILED(hr)) {
      return hr;
    }
  }
  return S_OK;
}

// Repeats without a limit until a password is accepted or a step fails. On success the caller owns
// the password and should release it with ConsoleFreeSecretBstr; on failure the out parameter is
// not written.
HRESULT AskNewPassword(uint32_t firstPromptId, uint32_t confirmPromptId, const wchar_t* label,
                       int console, WQBstr* password, uint32_t rulePolicy) {
  if (password == nullptr) {
    return E_INVALIDARG;
  }
  const wchar_t* shown = label != nullptr ? label : L"";
  for (;;) {
    wchar_t* rules = nullptr;
    // Rules without a text leave no blank line before the prompt.
    if (SUCCEEDED(WQPWD_BuildRulesText(rulePolicy, 0, nullptr, &rules)) && rules != nullptr) {
      HRESULT hr = *rules != L'\0' ? ConsolePrintLine(L"%ls", rules) : S_OK;
      free(rules);
      if (FAILED(hr)) {
        return hr;
      }
    }
    HRESULT hr = ConsolePrintRes(firstPromptId, shown);
    WQBstr first = nullptr;
    if (SUCCEEDED(hr)) {
      hr = ReadSecretInput(0, 0, 0, nullptr, &first, 1);
    }
    if (FAILED(hr)) {
      return hr;
    }
    int32_t rating = 0;
    hr = RatePassword(first, rulePolicy, &rating);
    if (FAILED(hr)) {
      ConsoleFreeSecretBstr(first);
      return hr;
    }
    // Rated before the confirmation is asked for, so a password that will be refused is typed only
    // once.
    if (rating != kStrongPassword) {
      hr = RefuseWeakPassword(first, rulePolicy, false, nullptr);
      ConsoleFreeSecretBstr(first);
      if (FAILED(hr)) {
        return hr;
      }
      continue;
    }
    // An empty password comes this far only when the rules rate it strong. It needs a yes instead
    // of a second input; a no starts a new round.
    if (*first == L'\0') {
      int yes = 0;
      hr = PromptYesNo(0, kResEmptyPassword, &yes);
      if (FAILED(hr) || yes) {
        if (SUCCEEDED(hr)) {
          *password = first;
        } else {
          ConsoleFreeSecretBstr(first);
        }
        return hr;
      }
      ConsoleFreeSecretBstr(first);
      continue;
    }
    hr = ConsolePrintRes(confirmPromptId, shown);
    WQBstr second = nullptr;
    if (SUCCEEDED(hr)) {
      hr = ReadSecretInput(0, 0, 0, nullptr, &second, 1);
    }
    if (FAILED(hr)) {
      ConsoleFreeSecretBstr(first);
      return hr;
    }
    const bool same = wcscmp(first, second) == 0;
    ConsoleFreeSecretBstr(second);
    if (same) {
      *password = first;
      return S_OK;
    }
    // On a mismatch both inputs are dropped and the next round starts with the first prompt, as
    // there is no telling which one was mistyped.
    ConsoleFreeSecretBstr(first);
    hr = Report(E_WQ_PASSWORD_DOUBLE_INPUT_ERROR);
    if (FAILED(hr)) {
      return hr;
    }
  }
}

// No access option in quiet mode: the line names every option of the
// command that makes an access.
HRESULT NoteMissingSource(const WQAccessSourceRow* sources) {
  std::wstring letters;
  for (uint32_t i = 0; i < 5; ++i) {
    const wchar_t word[] = {L'-', sources[i].letter, L'\0'};
    // Rows without a letter, and letters the command does not know, are left out, so the message
    // offers only options that work.
    if (sources[i].letter != 0 && FindOption(&g_CreateMandatoryOptions, word) >= 0) {
      letters += letters.empty() ? L"-" : L", -";
      letters += sources[i].letter;
    }
  }
  wchar_t* subject = WQRES_FormatString(kResOneOfOptions, letters.c_str());
  // Without the text the same code is returned, only with no subject.
  if (subject != nullptr) {
    WQERR_SetFailureSubject(E_CMD_MISSING_SWITCH, subject);
    WQRES_FreeString(subject);
  }
  return E_CMD_MISSING_SWITCH;
}

namespace {

// Options win over the dialogue: a single access option is enough to skip it. The order matters
// after that, because the administrator check has to see all accesses, and the trace comes last to
// show roles changed by that check.
HRESULT RunEngine(Engine& e, int traceFlag, uint32_t traceTitleId, const WQAccessSourceRow* sources) {
  const WQParsedOptions* options = e.options;
  iCtlWrappings* wrappings = e.wrappings;
  WQAccessRecordList* records = e.records;
  const int mandatory = e.mandatory;
  // The collection may already hold accesses when it is passed in, so success is measured by
  // growth.
  const uint32_t before = wrappings->GetCount();
  uint32_t occurrences = 0;
  for (uint32_t i = 0; i < 5; ++i) {
    occurrences += CountOptionValues(options, sources[i].letter);
  }
  HRESULT hr;
  if (occurrences > 0) {
    hr = OptionMode(e);
  } else if (e.quiet) {
    hr = NoteMissingSource(sources);
  } else {
    hr = DialogueMode(e);
  }
  if (FAILED(hr)) {
    return hr;
  }
  // Catches runs in which each step succeeded and yet nothing was made, such as a single -t with
  // an unknown label or a label already in use: the count is still the one from before, and the
  // run is cancelled.
  if (wrappings->GetCount() <= before) {
    hr = ConsolePrintResLine(kResNothingAdded);
    return FAILED(hr) ? hr : E_CANCEL;
  }
  // The access files named by access-file accesses bring their own
  // accesses into the administrator count.
  hr = WQACC_PreloadIndirectAccessFiles(wrappings, nullptr, eWQResolve_NoFailureReport, nullptr, 0);
  if (FAILED(hr)) {
    return hr;
  }
  if (mandatory) {
    hr = EnsureAdministratorAccess(e);
    if (FAILED(hr)) {
      return hr;
    }
  }
  if (traceFlag) {
    TraceRecords(traceTitleId, *records);
  }
  return S_OK;
}

}  // namespace

// Lets a caller fill its own collection with the same engine. It makes no keys and writes no file,
// and the caller keeps all objects passed in. As no certificate files were read ahead, each -c
// file is read when its access is added.
HRESULT CreateMandatoryAccessFile(const WQParsedOptions* options, IWQCA* ca,
                                  iCtlWrappings* wrappings, iEncryptionKey* key,
                                  uint32_t requiredPolicy, int mandatory, int traceFlag,
                                  uint32_t traceTitleId, WQAccessRecordList* records,
                                  int console, uint32_t rulePolicy,
                                  const WQAccessSourceRow* sources) {
  Engine e{options, ca, wrappings, key, requiredPolicy, mandatory, console, rulePolicy, records,
           IsQuiet(options), nullptr};
  return RunEngine(e, traceFlag, traceTitleId, sources);
}

// Each step runs only while hr is a success, so after a failure control falls through to the one
// cleanup at the end. Checks come before the keys, and the file is written only after the engine
// has accepted the accesses.
HRESULT CreateMandatoryCommand(int argc, wchar_t** argv) {
  WQParsedOptions* options = nullptr;
  HRESULT hr = ParseOptions(argc, argv, &g_CreateMandatoryOptions, &options);
  // A success code other than S_OK ends the command here too, with that code as its result.
  if (hr != S_OK) {
    return hr;
  }
  // Neither file is made when the log would be the access file.
  hr = RefuseLogAsOutput(options, L'g', L'f');
  // The log is not open yet and only the options exist, so this return frees just those.
  if (FAILED(hr)) {
    FreeParsedOptions(options);
    return hr;
  }
  OpenCommandLog(options, L'g', argc, argv, &g_CreateMandatoryOptions);

  IWQCA* ca = nullptr;
  WQBstr path = nullptr;
  WQBstr label = nullptr;
  WQComPtr<iAccessFile> file;
  WQComPtr<iCtlWrappings> wrappings;
  WQComPtr<iEncryptionKey> key;
  WQAccessRecordList records;
  std::vector<WQCertificateFile> certificateFiles;
  hr = GetToolCryptoAccess(&ca, 2);
  if (SUCCEEDED(hr)) {
    hr = PromptNewOutputFile(options, &path);
  }
  // Needs the crypto object for reading the certificate files and the path for the folder checks,
  // so it follows both.
  if (SUCCEEDED(hr)) {
    hr = CheckBeforeKeys(options, path, ca, &certificateFiles);
  }
  // Without an access option in quiet mode there is nothing to make keys
  // for: refused before they are made.
  if (SUCCEEDED(hr) && IsQuiet(options)) {
    uint32_t given = 0;
    for (const WQAccessSourceRow& source : g_MandatoryAccessOptionTable) {
      given += source.letter != 0 ? CountOptionValues(options, source.letter) : 0;
    }
    if (given == 0) {
      hr = NoteMissingSource(g_MandatoryAccessOptionTable);
    }
  }
  // The label may be asked for, so it comes after the checks: a bad option is refused before the
  // user has to type anything for it.
  if (SUCCEEDED(hr)) {
    hr = TakeLabel(options, &label);
  }
  if (SUCCEEDED(hr)) {
    WQTRACE_PrintResLine(nullptr, WQTRACE_LEVEL_INFO, kResTraceOutput, path);
    hr = WQACC_CreateAccessFile(file.Put());
  }
  if (SUCCEEDED(hr)) {
    hr = file->InitNew(nullptr);
  }
  if (SUCCEEDED(hr)) {
    hr = ConsolePrintResLine(kResGeneratingKeys);
  }
  if (SUCCEEDED(hr)) {
    hr = file->GenerateKeys(ca);
  }
  if (SUCCEEDED(hr)) {
    // The engine needs both the collection and the encryption key; they are fetched only after the
    // keys were generated.
    hr = file->GetWrappings(wrappings.Put());
  }
  if (SUCCEEDED(hr)) {
    hr = file->GetEncKey(key.Put());
  }
  if (SUCCEEDED(hr)) {
    if (label != nullptr && *label != L'\0') {
      WQTRACE_PrintResLine(nullptr, WQTRACE_LEVEL_INFO, kResTraceLabel, label);
    } else {
      WQTRACE_PrintResLine(nullptr, WQTRACE_LEVEL_INFO, kResTraceNoLabel);
    }
    hr = file->SetLabel(label);
  }
  if (SUCCEEDED(hr)) {
    // Set only around the engine run and cleared whatever its result, so the path is not left
    // behind once it is freed below.
    SetCredentialTargetFile(path);
    // Mandatory is 1, so this command insists on an administrator access; the certificate files
    // read earlier are passed along and not read again.
    Engine e{options, ca, wrappings.Get(), key.Get(), 0, 1, 0, kWQPolicyPasswordRules, &records, IsQuiet(options),
             &certificateFiles};
    hr = RunEngine(e, WQTRACE_IsAvailable(nullptr) ? 1 : 0, kResTraceTitle, g_MandatoryAccessOptionTable);
    SetCredentialTargetFile(nullptr);
  }
  if (SUCCEEDED(hr)) {
    // Another process may have made the file since the name was checked:
    // it is kept, and this run fails, rather than one replacing the other.
    WQBstr image = nullptr;
    // The whole file is built in memory first, so a failed export leaves nothing on the disk.
    hr = file->ExportToBuffer(&image);
    if (SUCCEEDED(hr)) {
      hr = WQFILE_WriteNewBuffer(path, image, WQBSTR_ByteLen(image));
      if (hr == E_EXISTS) {
        hr = E_FILE_EXISTS;
      }
      if (FAILED(hr) && hr != E_OUTOFMEMORY && WQERR_PeekFailureSubject(hr) == nullptr) {
        WQERR_SetFailureSubject(hr, path);
      }
    }
    WQBSTR_Free(image);
  }
  if (SUCCEEDED(hr)) {
    hr = ConsolePrintResLine(kResCreated, path);
    // A positive success code from printing would become the result of the command, so it is
    // turned into S_OK.
    if (hr > 0) {
      hr = S_OK;
    }
  }

  // Runs after failures too, and needs the crypto object, so it must stay ahead of
  // ReleaseToolCryptoAccess.
  if (key && ca != nullptr) {
    key->ReleaseHandle(ca);
  }
  ReleaseAccessRecordList(&records);
  FreeParsedOptions(options);
  // The key and the collection were obtained from the file, so they are let go first, and all
  // three before the crypto access is released.
  key.Reset();
  wrappings.Reset();
  file.Reset();
  WQBSTR_Free(path);
  WQBSTR_Free(label);
  ReleaseToolCryptoAccess();
  return hr;
}
