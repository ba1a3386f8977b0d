// showinfo (si): the control data and the accesses of an existing container,
// optionally followed into the access files its indirect accesses name. The
// container is opened read-only and never unlocked: listing it changes
// nothing in the file.
#include <cstdlib>

#include "access/wqaccresolve.h"
#include "access/wqaccwalk.h"
#include "access/wqwrap.h"
#include "container/wqencfile.h"
#include "container/wqyfs.h"
#include "foundation/wqcom.h"
#include "foundation/wqfailpath.h"
#include "foundation/wqfile.h"
#include "foundation/wqresult.h"
#include "foundation/wqstring.h"
#include "foundation/wqtlv.h"
#include "foundation/wqtrace.h"
#include "tool/commandlog.h"
#include "tool/commands.h"
#include "tool/console.h"
#include "tool/options.h"
#include "tool/showinfo.h"

namespace {

enum : uint32_t {
  kResExpandedTitle = 0x601AE,
  kResTraceContainer = 0x110004,
  kResContainerPrompt = 0x110005,
  kResFirstLine = 0x603D4,
  kResHeldElsewhere = 0x603D5,
};

}  // namespace

HRESULT OpenContainerControl(const wchar_t* path, WQBstr* expandedPath, iEncryptedFile** control,
                             uint32_t* status) {
  if (path == nullptr || expandedPath == nullptr || control == nullptr) {
    return E_INVALIDARG;
  }
  *expandedPath = nullptr;
  *control = nullptr;
  if (status != nullptr) {
    *status = 1;
  }
  WQBstr expanded = nullptr, folder = nullptr;
  WQComPtr<iYFS> container;
  WQComPtr<iYFSCtl> ctl;
  WQComPtr<iEncryptedFile> file;
  WQComPtr<iCtlWrappings> wrappings;
  HRESULT hr = WQENV_ExpandOrCopyBstr(path, 1, &expanded);
  if (SUCCEEDED(hr)) {
    hr = WQYFS_OpenContainer(expanded, 1, nullptr, nullptr, container.Put());
  }
  if (SUCCEEDED(hr)) {
    hr = container->GetControl(ctl.Put());
  }
  if (SUCCEEDED(hr)) {
    hr = ctl->GetControlFile(file.Put());
  }
  // Access files kept beside the container are found there.
  if (SUCCEEDED(hr)) {
    hr = WQPATH_GetParentBstr(expanded, &folder);
  }
  if (SUCCEEDED(hr)) {
    hr = file->GetWrappings(wrappings.Put());
  }
  if (SUCCEEDED(hr)) {
    hr = WQACC_PreloadIndirectAccessFiles(wrappings.Get(), nullptr, 0, folder, eWQAFSource_Folder);
  }
  WQBSTR_Free(folder);
  if (FAILED(hr)) {
    if (wrappings) {
      WQACC_DetachIndirectAccessFiles(wrappings.Get());
    }
    // The failure names the container; control data that does not read
    // also names the key it was deciphered with, as another installation's
    // container needs that installation's key.
    if (WQERR_PeekFailureSubject(hr) == nullptr) {
      if (hr == E_YFS_CTL_FORMAT) {
        WQERR_SetFailureSubjectRes(hr, 0x6031E, path,
                                 WQPROT_RECORD_KEY_FILE);
      } else if (hr == E_SHARING_VIOLATION) {
        // Any process that can read the file can hold its lock.
        WQERR_SetFailureSubjectRes(hr, kResHeldElsewhere, path);
      } else {
        WQERR_SetFailureSubject(hr, path);
      }
    }
    WQBSTR_Free(expanded);
    return hr;
  }
  *expandedPath = expanded;
  *control = file.Detach();
  if (status != nullptr) {
    *status = 0;
  }
  return S_OK;
}

HRESULT AddShowInfoOptions(WQUI_CExpandedString* text, const wchar_t* path) {
  if (text == nullptr) {
    return E_INVALIDARG;
  }
  HRESULT hr = text->AppendOptionIfGiven(L'd', L"detail");
  if (SUCCEEDED(hr)) {
    hr = text->AppendOptionIfGiven(L't', L"technical");
  }
  if (SUCCEEDED(hr)) {
    hr = text->AppendOptionIfGiven(L'q', L"quiet");
  }
  if (SUCCEEDED(hr)) {
    hr = text->AppendOptionValue(L'z', L"vyr", path);
  }
  return FAILED(hr) ? hr : S_OK;
}

HRESULT ShowInfoCommand(int argc, wchar_t** argv) {
  WQUI_CExpandedString expandedCommand;
  WQParsedOptions* options = nullptr;
  HRESULT hr = ParseOptions(argc, argv, &g_ShowInfoOptions, &options);
  if (hr != S_OK) {
    SetOutputMirror(false);
    return hr;
  }
  OpenCommandLog(options, L'g', argc, argv, &g_ShowInfoOptions);
  const int technical = HasOption(options, L't') ? 1 : 0;
  const int detail = HasOption(options, L'd') ? 1 : 0;
  const int recurse = HasOption(options, L'r') ? 1 : 0;

  const wchar_t* given = nullptr;
  wchar_t* asked = nullptr;
  if (!GetOptionText(options, L'z', 0, &given) || given == nullptr) {
    given = nullptr;
    if (IsQuiet(options)) {
      hr = NoteOptionFailure(E_CMD_MISSING_SWITCH, L'z', 0, nullptr);
    } else {
      hr = PromptString(0, kResContainerPrompt, &asked, 0);
      given = asked;
    }
  }
  WQBstr path = nullptr;
  WQComPtr<iEncryptedFile> control;
  if (SUCCEEDED(hr)) {
    uint32_t status = 0;
    hr = OpenContainerControl(given, &path, control.Put(), &status);
    hr = ExplainUnopenablePath(given, hr);
  }
  if (SUCCEEDED(hr)) {
    WQTRACE_PrintResLine(nullptr, WQTRACE_LEVEL_INFO, kResTraceContainer, path);
    if (HasOption(options, L'e')) {
      hr = ConsolePrintResLine(kResExpandedTitle);
      if (SUCCEEDED(hr)) {
        hr = expandedCommand.Init(argv[0], options, 1);
      }
      if (SUCCEEDED(hr)) {
        hr = AddShowInfoOptions(&expandedCommand, given);
      }
      if (SUCCEEDED(hr)) {
        hr = ConsolePrintLine(L"%ls", expandedCommand.Text());
      }
      if (SUCCEEDED(hr)) {
        hr = S_WQ_WQUI_COMMAND_EXPANDED;
      }
    } else {
      SetOutputMirror(true);
      // The kind first: control data that a writer lowered to kind 1 is
      // protected by nothing, and shows it here.
      hr = ConsolePrintResLine(kResFirstLine, path, control->GetKind());
      if (SUCCEEDED(hr)) {
        hr = PrintControlFileInfo(control.Get(), 1, (detail != 0 || technical != 0) ? 1 : 0, technical, recurse);
      }
      if (hr > 0) {
        hr = S_OK;
      }
    }
  }
  SetOutputMirror(false);
  // The preload ties access files that name each other together.
  if (control) {
    WQComPtr<iCtlWrappings> wrappings;
    if (SUCCEEDED(control->GetWrappings(wrappings.Put()))) {
      WQACC_DetachIndirectAccessFiles(wrappings.Get());
    }
  }
  control.Reset();
  WQBSTR_Free(path);
  ConsoleFreeText(asked);
  FreeParsedOptions(options);
  return hr;
}
