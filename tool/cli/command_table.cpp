// The tool's command table.
#include "tool/commands.h"
#include "tool/driver.h"

const WQCommandRow g_ToolCommands[] = {
    {L"ep", L"exportpolicies", 0x60192, 0x60193, ExportPoliciesCommand, 0, &g_ExportPoliciesOptions},
    {L"ip", L"importpolicies", 0x60194, 0x60195, ImportPoliciesCommand, 0, &g_ImportPoliciesOptions},
    {L"sp", L"showpolicies", 0x60196, 0x60197, ShowPoliciesCommand, 0, &g_ShowPoliciesOptions},
    {L"mp", L"modifypolicies", 0x60198, 0x60199, ModifyPoliciesCommand, 0, &g_ModifyPoliciesOptions},
    {L"sh", L"showhash", 0x6027F, 0x60280, ShowHashCommand, 0, &g_ShowHashOptions},
    {L"out", L"out", 0, 0, OutCommand, WQCMD_HIDDEN, nullptr},
    {L"pause", L"pause", 0, 0, PauseCommand, WQCMD_HIDDEN, &g_PauseOptions},
    {L"cm", L"createmandatory", 0x6019A, 0x6019B, CreateMandatoryCommand, 0,
     &g_CreateMandatoryOptions},
    {L"si", L"showinfo", 0x110002, 0x110003, ShowInfoCommand, 0, &g_ShowInfoOptions},
    {nullptr, nullptr, 0, 0, nullptr, 0, nullptr},
};
