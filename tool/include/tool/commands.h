// The tool's commands: the command table, the handlers and their option
// tables.
#pragma once

#include "foundation/wqtypes.h"
#include "tool/driver.h"
#include "tool/options.h"

extern const WQCommandRow g_ToolCommands[];

extern const WQOptionTable g_ExportPoliciesOptions;
extern const WQOptionTable g_ImportPoliciesOptions;
extern const WQOptionTable g_ShowPoliciesOptions;
extern const WQOptionTable g_ModifyPoliciesOptions;
extern const WQOptionTable g_ShowHashOptions;
extern const WQOptionTable g_PauseOptions;
extern const WQOptionTable g_CreateMandatoryOptions;
extern const WQOptionTable g_ShowInfoOptions;

HRESULT ExportPoliciesCommand(int argc, wchar_t** argv);
HRESULT ImportPoliciesCommand(int argc, wchar_t** argv);
HRESULT ShowPoliciesCommand(int argc, wchar_t** argv);
HRESULT ModifyPoliciesCommand(int argc, wchar_t** argv);
HRESULT ShowHashCommand(int argc, wchar_t** argv);
HRESULT CreateMandatoryCommand(int argc, wchar_t** argv);
HRESULT ShowInfoCommand(int argc, wchar_t** argv);
