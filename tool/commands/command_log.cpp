// The command log, the expanded command line and the search of a file in a
// list of folders.
#include <sys/stat.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <string>

#include "foundation/rtc.h"
#include "foundation/wqconv.h"
#include "foundation/wqdiag.h"
#include "foundation/wqfailpath.h"
#include "foundation/wqfile.h"
#include "foundation/wqfs.h"
#include "foundation/wqguid.h"
#include "foundation/wqmsgtext.h"
#include "foundation/wqresult.h"
#include "foundation/wqstring.h"
#include "foundation/wqsys.h"
#include "foundation/wqproc.h"
#include "foundation/wqtext.h"
#include "foundation/wqtime.h"
#include "foundation/wqtrace.h"
#include "tool/commandlog.h"
#include "tool/console.h"
#include "tool/options.h"
#include "policy/policies.h"
#include "tool/wqapp.h"

namespace {

// Counts the terminator, so a log path has at most 259 characters. Buffers passed to LogFileName
// must hold this many.
constexpr uint32_t kPathChars = 260;

// Owned copy, or null when there is no prefix. SetCommandPrefix replaces it, FreeCommandPrefix
// drops it and WQUI_CExpandedString::Init puts it in front of the command text.
wchar_t* g_commandPrefix = nullptr;

enum : uint32_t {
  kResPolicyOverridesOption = 0x601A6,
  kResLogFolderMissing = 0x601A7,
  kResLogCannotOpen = 0x601A8,
  kResLogHeader = 0x601A9,
  kResLogContinued = 0x601AA,
  kResLogCommandLine = 0x601AB,
  kResLogQuiet = 0x601AC,
  kResOutcomeText = 0x601B0,
  kResOutcomeHeading = 0x601B1,
  kResLogNotWritten = 0x60406,
  kResLogIsOutput = 0x60407,
};

// Host and login names and the local time for the log's header and file
// name; empty texts when they cannot be had.
std::wstring HostName() {
  wchar_t* host = nullptr;
  std::wstring out;
  // Success alone is not enough: a null name would break the assignment, so it leaves the result
  // empty.
  if (SUCCEEDED(WQSYS_GetHostName(&host)) && host != nullptr) {
    out = host;
  }
  free(host);
  return out;
}

// The login name says who ran the command (not root under sudo); the
// effective user only when there is no login name.
std::wstring LoginName() {
  // An empty login name is the signal to fall back to the effective user below.
  std::wstring out = WQSYS_GetLoginNameStatic();
  if (!out.empty()) {
    return out;
  }
  WQBstr name = nullptr;
  if (SUCCEEDED(WQSYS_GetUserName(&name)) && name != nullptr) {
    out = name;
  }
  WQBSTR_Free(name);
  return out;
}

std::wstring LocalTimeText(const char* format) {
  time_t now = time(nullptr);
  struct tm local;
  wchar_t* text = nullptr;
  std::wstring out;
  // The text is used only when both the conversion and the formatting succeed; otherwise text is
  // still released and the caller gets an empty string.
  if (localtime_r(&now, &local) != nullptr && SUCCEEDED(WQTIME_FormatTime(format, &local, &text))) {
    out = text;
  }
  free(text);
  return out;
}

// A false result has two meanings that statError tells apart: a failure code when the path could
// not be examined, or success when it exists but is something other than a folder. Callers that
// don't care pass null.
bool IsFolder(const wchar_t* path, HRESULT* statError) {
  struct stat64 st;
  HRESULT hr = WQFILE_Stat(path, &st);
  if (statError != nullptr) {
    *statError = hr;
  }
  // st holds usable data only after a successful stat, so the mode is tested second.
  return SUCCEEDED(hr) && S_ISDIR(st.st_mode);
}

// The log file from the chosen target; S_FALSE when a problem was reported
// and there is no log. inFolder tells that the name was made for a folder.
HRESULT LogFileName(const wchar_t* target, wchar_t* file, bool* inFolder) {
  *inFolder = false;
  // With no target the log is named after the program, so a program called "tool" gives
  // "tool.log", and a null ProgramName gives just ".log". The folder checks below are not made for
  // this name.
  if (target == nullptr || *target == L'\0') {
    std::wstring name = std::wstring(ProgramName != nullptr ? ProgramName : L"") + L".log";
    return WQENV_ExpandToBuffer(file, name.c_str(), kPathChars, 1);
  }
  wchar_t expanded[kPathChars];
  HRESULT hr = ConsoleExpandPath(expanded, target, kPathChars);
  if (FAILED(hr)) {
    return hr;
  }
  HRESULT statError = S_OK;
  // An existing folder gets a file name built from host, local time and program, such as
  // "host_20240131_090500_tool.log". inFolder later lets OpenLogFile try other names, which it
  // doesn't do for a name the user chose.
  if (IsFolder(expanded, &statError)) {
    *inFolder = true;
    std::wstring stamp = LocalTimeText("%Y%m%d_%H%M%S");
    wchar_t* name = nullptr;
    hr = WQSTR_FormatAlloc(&name, L"%ls_%ls_%ls.log", HostName().c_str(), stamp.c_str(),
                           ProgramName != nullptr ? ProgramName : L"");
    wchar_t* joined = nullptr;
    if (SUCCEEDED(hr)) {
      hr = WQPATH_Combine(expanded, name, &joined);
    }
    free(name);
    if (SUCCEEDED(hr)) {
      hr = WQSTR_FormatInto(file, kPathChars, L"%ls", joined);
      // The length of the joined path decides the result, not the copy above: 259 characters still
      // fit with the terminator, while 260 are reported as too long with 259 as the limit.
      hr = wcslen(joined) < kPathChars ? S_OK : ConsoleNotePathTooLong(joined, kPathChars - 1);
    }
    free(joined);
    return hr;
  }
  // The target is taken as a file name, so its parent must already be a folder. "/var/log/a.log"
  // checks "/var/log"; a name with no slash has no parent to check.
  const wchar_t* slash = wcsrchr(expanded, L'/');
  if (slash != nullptr) {
    std::wstring folder(expanded, static_cast<size_t>(slash - expanded));
    // For "/a.log" the part before the slash is empty, which stands for the root.
    if (folder.empty()) {
      folder = L"/";
    }
    // Stays a success code when the parent exists but is not a folder. That case and a missing
    // parent are both told as E_PATH_NOT_FOUND; other failures, such as denied access, keep their
    // own code.
    HRESULT folderError = S_OK;
    if (!IsFolder(folder.c_str(), &folderError)) {
      // One line naming the folder, with why it cannot be had.
      const HRESULT told = FAILED(folderError) && folderError != E_FILE_NOT_FOUND ? folderError : E_PATH_NOT_FOUND;
      WQERR_SetFailureSubjectRes(told, kResLogFolderMissing, folder.c_str());
      ConsolePrintErrorErrLine(told);
      return S_FALSE;
    }
  }
  // Fits because expanded and the caller's buffer both hold kPathChars characters.
  wcscpy(file, expanded);
  return S_OK;
}

// Opens the log as the default trace. A name in a folder that holds
// something the log may not go into (another user's file, a link, a folder,
// a FIFO or socket, made there in advance, or no log at all) gives way to a
// fresh name with a random part, created new.
HRESULT OpenLogFile(wchar_t* file, bool inFolder, int* opened) {
  HRESULT hr = WQTRACE_OpenDefault(file, 0, opened);
  // The codes that mean the name itself is unusable, so another name may help. A full disk is not
  // among them, because a new name would meet the same failure.
  const auto refused = [](HRESULT code) {
    return code == E_DENIED || code == E_INVALID_DATA || code == E_BAD_PATHNAME || code == E_SHARING_VIOLATION ||
           code == WQHR_FromErrno(ELOOP) || code == WQHR_FromErrno(EISDIR) || code == WQHR_FromErrno(ENXIO) ||
           code == WQHR_FromErrno(EEXIST) || code == E_FAIL;
  };
  // A name the user gave outright is never replaced; its failure goes straight back, as does a
  // success.
  if (!inFolder || !refused(hr)) {
    return hr;
  }
  // The stem is copied before the loop because file is overwritten on each attempt. Every new name
  // starts from the first one, so random parts don't pile up: "h_tool.log" may become
  // "h_tool_12345.log" and then "h_tool_678.log".
  const std::wstring taken = file;
  const size_t dot = taken.rfind(L'.');
  const std::wstring stem = dot == std::wstring::npos ? taken : taken.substr(0, dot);
  // At most eight new names are tried, and the loop ends early on success or on a failure that a
  // new name can't cure. Leaving by break keeps the last open's code, so the caller still sees why
  // it failed.
  for (int attempt = 0; attempt < 8 && refused(hr); ++attempt) {
    GUID random{};
    if (FAILED(WQGUID_CreateRandom(&random))) {
      break;
    }
    const std::wstring fresh = stem + L"_" + std::to_wstring(random.Data1) + L".log";
    // The terminator needs a place too, so 260 characters are already too many for the copy below.
    if (fresh.size() >= kPathChars) {
      break;
    }
    // The caller's buffer is updated so that later messages name the file that was really tried.
    wcscpy(file, fresh.c_str());
    hr = WQTRACE_OpenDefault(file, 0, opened);
  }
  return hr;
}

// A log that cannot be had is one line, naming it; the command goes on.
void TellLogFailure(HRESULT hr, const wchar_t* file, uint32_t id = kResLogCannotOpen) {
  // The subject is recorded under the same code that is then printed, so both calls must receive
  // the same hr.
  WQERR_SetFailureSubjectRes(hr, id, file);
  ConsolePrintErrorErrLine(hr);
}

// The line of a log failure: the open writes the file's mark, so a full
// disk is a write that failed, at the open or later; a lock held by
// another process keeps the log from being had at all.
uint32_t LogFailureText(HRESULT hr) {
  return hr == WQHR_FromErrno(ENOSPC) || hr == WQHR_FromErrno(EDQUOT) || hr == WQHR_FromErrno(EFBIG) ||
                 hr == WQHR_FromErrno(EIO)
             ? kResLogNotWritten
             : kResLogCannotOpen;
}

// The log's target as OpenCommandLog chooses it: the option's value, or
// the policy's when the machine policy file sets it or the option is
// absent. NULL when there is no log.
const wchar_t* LogTarget(const WQParsedOptions* options, wchar_t letter, const wchar_t* policy, bool* fromPolicy) {
  // An empty policy value counts as no policy. The result may point into policy or into the
  // options, so the caller must keep policy allocated while it uses the target.
  const bool policySet = policy != nullptr && *policy != L'\0';
  const bool optionGiven = options != nullptr && HasOption(options, letter);
  const wchar_t* optionValue = nullptr;
  if (optionGiven) {
    GetOptionText(options, letter, 0, &optionValue);
  }
  *fromPolicy = false;
  if (!policySet) {
    // An option given without a value yields an empty text, which asks for the default name; null
    // is kept for no log at all.
    return optionGiven ? (optionValue != nullptr ? optionValue : L"") : nullptr;
  }
  // The option beats the policy only when the machine policy file doesn't define the setting. With
  // the setting defined there, the policy is returned even if the option is given.
  if (optionGiven && !WQPOL_IsDefined(kWQPolicyCommandLogFile)) {
    return optionValue != nullptr ? optionValue : L"";
  }
  *fromPolicy = true;
  return policy;
}

// The file a name stands for: the file itself when it exists, else its
// folder's real path and its last part.
std::string ResolvedName(const wchar_t* name, struct stat64* st, bool* exists) {
  char* narrow = nullptr;
  std::string out;
  *exists = false;
  // An empty result means the name could not be resolved; the caller must not treat two empty
  // results as the same file.
  if (FAILED(WQSTR_WideToLocale(name, &narrow)) || narrow == nullptr) {
    return out;
  }
  std::string path = narrow;
  // st has meaning only when exists is true. stat64 follows links, so a link reports the device
  // and inode of its target.
  free(narrow);
  *exists = stat64(path.c_str(), st) == 0;
  const size_t slash = path.rfind('/');
  // "a.log" uses the folder ".", "/a.log" uses "/" and "d/a.log" uses "d". Only the folder goes
  // through realpath, so the file itself need not exist yet.
  const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  const std::string last = slash == std::string::npos ? path : path.substr(slash + 1);
  char* real = realpath(folder.c_str(), nullptr);
  if (real != nullptr) {
    // For a file in the root this gives "//a.log". That does no harm in a comparison, since both
    // names are built the same way.
    out = std::string(real) + "/" + last;
    free(real);
  }
  return out;
}

}  // namespace

// Copies console output into the default trace once OpenCommandLog has installed it.
void CommandLogHook(int kind, const wchar_t* format, va_list* args) {
  if (format == nullptr) {
    return;
  }
  // Here format is finished text, not a pattern. Printing it through "%ls" keeps a percent sign in
  // it from being read as a conversion.
  if (kind == 0 || args == nullptr) {
    WQTRACE_PrintText(nullptr, WQTRACE_LEVEL_INFO, L"%ls", format);
    return;
  }
  va_list copy;
  // Formatting uses up a va_list, so a copy is taken and the caller can still print from its own.
  va_copy(copy, *args);
  WQTRACE_VPrintText(nullptr, WQTRACE_LEVEL_INFO, format, copy);
  va_end(copy);
}

// Settles the target with LogTarget, turns it into a file name, opens it, writes the opening lines
// and only then hooks the console output. Nothing is returned: a failure is told on the console
// and the command continues without a log.
void OpenCommandLog(const WQParsedOptions* options, wchar_t letter, int argc, wchar_t** argv,
                    const WQOptionTable* table) {
  // Owned here and possibly the storage behind target, so it is freed on each way out, after the
  // last use of target.
  wchar_t* policy = WQPOL_GetString(kWQPolicyCommandLogFile, 1);
  bool fromPolicy = false;
  const wchar_t* target = LogTarget(options, letter, policy, &fromPolicy);
  if (target == nullptr) {
    free(policy);
    return;
  }
  if (fromPolicy) {
    if (!WQPOL_IsDefined(kWQPolicyCommandLogFile) && !WQFILE_DirectoryExists(policy)) {
      // The user's own setting: a private folder, never a world-writable one.
      WQFILE_CreateDirectoryTree(policy, 0700);
    }
    // Reached with the option present only when the machine policy file defines the setting;
    // otherwise LogTarget would have picked the option. The user is told that the option had no
    // effect.
    if (options != nullptr && HasOption(options, letter)) {
      ConsolePrintResLine(kResPolicyOverridesOption, policy);
    }
  } else if (*target == L'\0') {
    target = nullptr;
  }

  wchar_t file[kPathChars] = {};
  bool inFolder = false;
  HRESULT hr = LogFileName(target, file, &inFolder);
  // S_FALSE enters neither branch: LogFileName has already told the problem, and a second message
  // would repeat it.
  if (hr == S_OK) {
    int opened = 0;
    hr = OpenLogFile(file, inFolder, &opened);
    if (FAILED(hr)) {
      TellLogFailure(hr, file, LogFailureText(hr));
      free(policy);
      return;
    }
    // opened selects between the full header, with program, time, host and login name, and the
    // short line for a log that is continued.
    if (opened != 0) {
      WQTRACE_PrintResLine(nullptr, WQTRACE_LEVEL_PLAIN, kResLogHeader,
                           ProgramName != nullptr ? ProgramName : L"", LocalTimeText("%c").c_str(),
                           HostName().c_str(), LoginName().c_str());
    } else {
      WQTRACE_PrintResLine(nullptr, WQTRACE_LEVEL_PLAIN, kResLogContinued);
    }
    if (argc > 0 && argv != nullptr) {
      wchar_t** shown = nullptr;
      // The log gets the masked copy, not argv. If masking fails the command line is left out, so
      // secrets are not written in the clear.
      if (SUCCEEDED(MaskSecretWords(argc, argv, table, &shown))) {
        wchar_t* heading = WQRES_LoadString(kResLogCommandLine);
        WQTRACE_Printf(nullptr, WQTRACE_LEVEL_INFO, L"%ls <", heading != nullptr ? heading : L"");
        WQRES_FreeString(heading);
        // Each word is followed by a space, so the words "tool" and "-v" appear as "<tool -v >"
        // after the heading.
        for (int i = 0; i < argc; ++i) {
          WQTRACE_Printf(nullptr, WQTRACE_LEVEL_INFO, L"%ls ", shown[i]);
        }
        WQTRACE_PrintfLine(nullptr, WQTRACE_LEVEL_INFO, L">");
        FreeWordList(shown, argc);
      }
    }
    // Another process that holds the log's lock past the wait keeps the
    // command's lines out; the command runs on without its log.
    if (FAILED(hr = WQTRACE_GetWriteError(nullptr))) {
      TellLogFailure(hr, file, LogFailureText(hr));
      WQTRACE_CloseDefault();
      free(policy);
      return;
    }
    // Installed after the opening lines, so those come first in the log and the command's output
    // follows.
    SetOutputHook(CommandLogHook);
    SetOutputMirror(false);
    SetInputMirror(false);
    if (options != nullptr && IsQuiet(options)) {
      WQTRACE_PrintResLine(nullptr, WQTRACE_LEVEL_INFO, kResLogQuiet);
    }
  } else if (FAILED(hr)) {
    // A name too long is told with its length and the limit.
    wchar_t* named = WQERR_TakeFailureSubject(hr);
    TellLogFailure(hr, named != nullptr ? named : target);
    free(named);
  }
  free(policy);
}

void TellLostCommandLog() {
  // Finds write errors that came after OpenCommandLog made its own check. It needs the trace still
  // open to ask for the path, so call it before the log is closed.
  const HRESULT lost = WQTRACE_GetWriteError(nullptr);
  wchar_t* path = nullptr;
  if (FAILED(lost) && SUCCEEDED(WQTRACE_GetPath(nullptr, &path))) {
    TellLogFailure(lost, path, kResLogNotWritten);
  }
  free(path);
}

// Finds out beforehand whether the log and the command's output would be one file, without opening
// either. It must choose the log as OpenCommandLog does, so a change to the default name or the
// order of choice has to be made in both.
HRESULT RefuseLogAsOutput(const WQParsedOptions* options, wchar_t logLetter, wchar_t outputLetter) {
  const wchar_t* output = nullptr;
  if (options == nullptr || !HasOption(options, outputLetter) || !GetOptionText(options, outputLetter, 0, &output) ||
      output == nullptr || *output == L'\0') {
    return S_OK;
  }
  wchar_t* policy = WQPOL_GetString(kWQPolicyCommandLogFile, 1);
  bool fromPolicy = false;
  const wchar_t* target = LogTarget(options, logLetter, policy, &fromPolicy);
  std::wstring log;
  if (target != nullptr) {
    // The text is copied into a string here because target may point into policy, which is freed
    // next.
    log = *target != L'\0' ? target : std::wstring(ProgramName != nullptr ? ProgramName : L"") + L".log";
  }
  free(policy);
  wchar_t logPath[kPathChars];
  wchar_t outputPath[520];
  if (log.empty() || FAILED(ConsoleExpandPath(logPath, log.c_str(), kPathChars)) ||
      FAILED(ConsoleExpandPath(outputPath, output, 520)) || IsFolder(logPath, nullptr)) {
    return S_OK;  // a folder gets a name of its own; other problems are told where they arise
  }
  struct stat64 logStat = {};
  struct stat64 outputStat = {};
  bool logExists = false;
  bool outputExists = false;
  const std::string logName = ResolvedName(logPath, &logStat, &logExists);
  const std::string outputName = ResolvedName(outputPath, &outputStat, &outputExists);
  // When both files exist, device and inode decide, which also catches hard and symbolic links.
  // Otherwise the resolved names are compared, so "a.log" and "./a.log" match before either file
  // is created.
  const bool same = logExists && outputExists
                        ? logStat.st_dev == outputStat.st_dev && logStat.st_ino == outputStat.st_ino
                        : !logName.empty() && logName == outputName;
  if (!same) {
    return S_OK;
  }
  const HRESULT hr = E_INVALIDARG;
  wchar_t* detail = WQRES_FormatString(kResLogIsOutput, static_cast<wint_t>(outputLetter));
  // The message shows the expanded path when the policy chose the log, and the text as given when
  // the option did.
  NoteOptionFailure(hr, logLetter, 0, fromPolicy ? logPath : log.c_str(), detail);
  WQRES_FreeString(detail);
  return hr;
}

// On success *name may be replaced by a newly allocated string that the caller owns; on failure it
// keeps its old value. The name is tried by itself first, then in each folder of the list in
// order, and the first hit wins.
HRESULT FindFileInPathList(WQBstr* name, const wchar_t* list) {
  if (name == nullptr || *name == nullptr) {
    return E_INVALIDARG;
  }
  wchar_t expanded[520];
  HRESULT hr = ConsoleExpandPath(expanded, *name, 520);
  if (FAILED(hr)) {
    return hr;
  }
  if (WQFILE_Exists(expanded)) {
    // The copy is made before the old string is freed, so running out of memory leaves the
    // caller's name intact.
    WQBstr copy = WQBSTR_Alloc(expanded);
    if (copy == nullptr) {
      return E_OUTOFMEMORY;
    }
    WQBSTR_Free(*name);
    *name = copy;
    return S_OK;
  }
  if (list == nullptr) {
    return E_FILE_NOT_FOUND;
  }
  wchar_t* folders = nullptr;
  hr = WQENV_ExpandVariables(list, &folders);
  if (FAILED(hr)) {
    return hr;
  }
  // Unchanged text means that no variable was replaced, and the search ends here. A list of plain
  // folders such as "/a;/b" is therefore not searched either.
  if (wcscmp(folders, list) == 0) {
    free(folders);
    return E_FILE_NOT_FOUND;
  }
  hr = E_FILE_NOT_FOUND;
  const size_t nameLength = wcslen(*name);
  wchar_t* state = nullptr;
  for (wchar_t* folder = wcstok(folders, L";", &state); folder != nullptr;
       folder = wcstok(nullptr, L";", &state)) {
    size_t len = wcslen(folder);
    // Leaves room for the folder, a slash and the name within 259 characters: a 200-character name
    // allows a folder of 58 but skips one of 59. Quotes still count at this point.
    if (nameLength + 1 + len > 259) {
      continue;
    }
    // Quotes around a folder are removed from the end first and then from the start. The length is
    // tested each time, so an entry that is a single quote is handled once.
    if (len > 0 && folder[len - 1] == L'"') {
      folder[--len] = L'\0';
    }
    if (len > 0 && folder[0] == L'"') {
      ++folder;
      --len;
    }
    wchar_t candidate[262];
    // A slash is added only when the folder doesn't already end in one, so "/opt/" and "/opt" give
    // the same candidate.
    WQSTR_FormatInto(candidate, 262, len > 0 && folder[len - 1] == L'/' ? L"%ls%ls" : L"%ls/%ls",
                     folder, static_cast<const wchar_t*>(*name));
    if (WQFILE_Exists(candidate)) {
      WQBstr copy = WQBSTR_Alloc(candidate);
      if (copy == nullptr) {
        hr = E_OUTOFMEMORY;
      } else {
        WQBSTR_Free(*name);
        *name = copy;
        hr = S_OK;
      }
      break;
    }
  }
  free(folders);
  return hr;
}

HRESULT SetCommandPrefix(const wchar_t* text) {
  wchar_t* copy = nullptr;
  // Duplicated before the old prefix is freed, so a failure keeps the old prefix and text may even
  // be the old prefix itself.
  HRESULT hr = WQSTR_Duplicate(text, &copy);
  if (FAILED(hr)) {
    return hr;
  }
  free(g_commandPrefix);
  g_commandPrefix = copy;
  return S_OK;
}

void FreeCommandPrefix() {
  free(g_commandPrefix);
  // Cleared so that a second call frees nothing and a later Init sees no prefix.
  g_commandPrefix = nullptr;
}

// --- WQUI_CExpandedString ----------------------------------------------------------

WQUI_CExpandedString::~WQUI_CExpandedString() { free(buffer_); }

// Starts the command text afresh, and may be called again on the same object. options is kept as a
// pointer, not copied, so it must outlive the calls that ask whether an option was given. A
// nonzero letters makes the append methods write option letters instead of long names.
HRESULT WQUI_CExpandedString::Init(const wchar_t* text, const WQParsedOptions* options,
                                   uint32_t letters) {
  WQRTC_CHECK(text != nullptr);
  if (options == nullptr) {
    return E_INVALIDARG;
  }
  options_ = options;
  letters_ = letters;
  free(buffer_);
  // One place more than capacity_, which counts characters without the terminator.
  buffer_ = static_cast<wchar_t*>(malloc(1025 * sizeof(wchar_t)));
  length_ = 0;
  capacity_ = 0;
  if (buffer_ == nullptr) {
    return E_OUTOFMEMORY;
  }
  buffer_[0] = L'\0';
  capacity_ = 1024;
  HRESULT hr = S_OK;
  if (g_commandPrefix != nullptr) {
    // The prefix brings its own trailing space, so it stands apart from the text that follows.
    hr = AppendFormat(L"%ls ", g_commandPrefix);
  }
  if (SUCCEEDED(hr)) {
    hr = AppendFormat(L"%ls", text != nullptr ? text : L"");
  }
  return hr;
}

// All appended text ends up here. Keeps length_ no greater than capacity_ and the buffer
// terminated; Init or Reserve must have supplied a buffer first.
HRESULT WQUI_CExpandedString::AppendPiece(const wchar_t* piece) {
  WQRTC_CHECK(buffer_ != nullptr);
  if (buffer_ == nullptr) {
    return E_UNEXPECTED;
  }
  size_t add = wcslen(piece);
  // Grows with 128 characters to spare. With 1000 characters held and 100 to add, 1229 places are
  // allocated and capacity_ becomes 1228. If realloc fails the old buffer and its text remain
  // valid.
  if (length_ + add > capacity_) {
    uint32_t need = static_cast<uint32_t>(length_ + add);
    wchar_t* grown =
        static_cast<wchar_t*>(realloc(buffer_, (static_cast<size_t>(need) + 129) * sizeof(wchar_t)));
    if (grown == nullptr) {
      return E_OUTOFMEMORY;
    }
    buffer_ = grown;
    capacity_ = need + 128;
  }
  // The extra character is the terminator of piece, which takes over from the old one.
  wmemcpy(buffer_ + length_, piece, add + 1);
  length_ += static_cast<uint32_t>(add);
  return S_OK;
}

HRESULT WQUI_CExpandedString::AppendFormat(const wchar_t* format, ...) {
  va_list args;
  va_start(args, format);
  wchar_t* piece = nullptr;
  HRESULT hr = WQSTR_FormatAllocV(&piece, format, args);
  va_end(args);
  if (SUCCEEDED(hr)) {
    // The piece is formatted into its own memory first, so a formatting failure leaves the buffer
    // unchanged.
    hr = AppendPiece(piece);
  }
  free(piece);
  return hr;
}

// Starts with a space, so options can be appended one after another. Long names get a single
// hyphen, just like letters.
HRESULT WQUI_CExpandedString::AppendOption(wchar_t letter, const wchar_t* longName) {
  if (letters_ != 0) {
    return AppendFormat(L" -%lc", static_cast<wint_t>(letter));
  }
  return AppendFormat(L" -%ls", longName != nullptr ? longName : L"");
}

HRESULT WQUI_CExpandedString::AppendOptionIfGiven(wchar_t letter, const wchar_t* longName) {
  if (options_ == nullptr || !HasOption(options_, letter)) {
    return S_OK;
  }
  return AppendOption(letter, longName);
}

HRESULT WQUI_CExpandedString::AppendOptionValue(wchar_t letter, const wchar_t* longName,
                                                const wchar_t* value) {
  if (value == nullptr) {
    return S_OK;
  }
  if (letters_ != 0) {
    return AppendFormat(L" -%lc \"%ls\"", static_cast<wint_t>(letter), value);
  }
  return AppendFormat(L" -%ls \"%ls\"", longName != nullptr ? longName : L"", value);
}

// The option's presence decides whether anything is added, but the text comes from value, which
// may differ from what the user typed.
HRESULT WQUI_CExpandedString::AppendOptionValueIfGiven(wchar_t letter, const wchar_t* longName,
                                                       const wchar_t* value) {
  if (options_ == nullptr || !HasOption(options_, letter)) {
    return S_OK;
  }
  return AppendOptionValue(letter, longName, value);
}

HRESULT WQUI_CExpandedString::AppendOptionSecret(wchar_t letter, const wchar_t* longName,
                                                 const wchar_t* value) {
  if (value == nullptr) {
    return S_OK;
  }
  // The mask has a fixed length, so it gives away neither the secret nor its size. An empty value
  // is shown as empty quotes, which tells that no characters were given.
  return AppendOptionValue(letter, longName, *value == L'\0' ? L"" : L"********");
}

// Makes room for n characters in all, not n more, and never shrinks the buffer.
HRESULT WQUI_CExpandedString::Reserve(uint32_t n) {
  if (capacity_ >= n) {
    return S_OK;
  }
  wchar_t* grown =
      static_cast<wchar_t*>(realloc(buffer_, (static_cast<size_t>(n) + 129) * sizeof(wchar_t)));
  if (grown == nullptr) {
    return E_OUTOFMEMORY;
  }
  // realloc of a null buffer returns memory with undefined content, so it needs a terminator
  // before anything is appended.
  if (buffer_ == nullptr) {
    grown[0] = L'\0';
    length_ = 0;
  }
  buffer_ = grown;
  capacity_ = n + 128;
  return S_OK;
}

HRESULT WQUI_CExpandedString::LogOutcome(HRESULT code) {
  // The two policies work in opposite ways: a success is logged only when its policy is on, a
  // failure unless its policy is on.
  const bool wanted = code >= 0 ? WQPOL_GetBool(kWQPolicyEnableSuccessfulCommandLog) != 0
                                : WQPOL_GetBool(kWQPolicyDisableFailedCommandLog) == 0;
  // These codes leave no entry whatever the policies say. The last test covers a whole range of
  // command line errors, both ends included.
  const bool excluded = code == E_CANCEL || code == E_INVALID_DATA || code == S_HELP_SHOWN ||
                        code == E_CMD_UNKNOWN_COMMAND || code == S_WQ_WQUI_COMMAND_EXPANDED ||
                        (static_cast<uint32_t>(code) >= static_cast<uint32_t>(E_CMD_UNKNOWN_SWITCH) &&
                         static_cast<uint32_t>(code) <=
                             static_cast<uint32_t>(E_CMD_MISSING_MANDATORY_ITEM));
  if (wanted && !excluded) {
    wchar_t* message = WQRES_FormatErrorMessage(code, L"Error 0x%08X");
    wchar_t* text = WQRES_FormatString(kResOutcomeText, buffer_ != nullptr ? buffer_ : L"",
                                       message != nullptr ? message : L"");
    WQTRACE_PrintResLine(nullptr, WQTRACE_LEVEL_INFO, kResOutcomeHeading);
    WQTRACE_SetIndent(nullptr, 3);
    WQTRACE_PrintTextLine(nullptr, WQTRACE_LEVEL_INFO, L"%ls", text != nullptr ? text : L"");
    WQRES_FreeString(text);
    WQRES_FreeErrorMessage(message);
  }
  // Puts the indent back for later lines, and runs even when nothing was logged. The result is
  // S_OK in each case, so logging can't change the command's own outcome.
  WQTRACE_SetIndent(nullptr, 0);
  return S_OK;
}
