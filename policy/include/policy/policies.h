// The policy layer: the policy tables, the effective value of each policy
// (alias and fixed rows, the machine file, the user file, the default) and
// the XML policy files behind iWQXmlPolicies.
//
// Every operation that touches a policy file holds the process-wide policy
// mutex; the files themselves are read under a shared and changed under an
// exclusive flock.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "foundation/wqcom.h"
#include "foundation/wqprop.h"
#include "foundation/wqtypes.h"

enum eWQPolicyType : uint32_t {
  eWQPolicyType_Bool = 0,
  eWQPolicyType_Int = 1,
  eWQPolicyType_List = 2,
  eWQPolicyType_String = 3,
  eWQPolicyType_ExpandString = 4,
};

// Flags of a value row.
inline constexpr uint32_t kWQPolicyHidden = 0x01;
inline constexpr uint32_t kWQPolicyFixed = 0x02;
inline constexpr uint32_t kWQPolicyTechnical = 0x04;
inline constexpr uint32_t kWQPolicyUserFile = 0x08;
inline constexpr uint32_t kWQPolicyLinked = 0x20;
inline constexpr uint32_t kWQPolicyAlias = 0x40;

inline constexpr uint32_t kWQPolicyRowCount = 256;
inline constexpr uint32_t kWQTechnicalSettingCount = 56;
inline constexpr uint32_t kWQPolicyReserved = 3;  // the list of technical settings

// One row per defined policy, ordered by index; ends with an all-zero row.
struct WQPolicyDefinition {
  uint32_t index;
  uint32_t number;     // P-number shown to administrators
  const wchar_t* id;   // XML id in the policy files
  uint32_t type;       // eWQPolicyType
  uint32_t name;       // catalogue id of the display name
};

// Exactly one row per index, at the position of its index.
struct WQPolicyValueRow {
  uint32_t index;
  uint32_t flags;
  uint32_t group;  // listing group 1 to 4
  uint32_t defaultNumber;
  const wchar_t* defaultText;            // NULL: no default text
  const wchar_t* const* defaultNames;    // list defaults, ended by NULL
  const wchar_t* const* defaultValues;   // at the positions of the names
  uint32_t aliasIndex;                   // aliased (0x40) or linked (0x20) row
};

struct WQTechnicalSettingRow {
  uint32_t index;
  const wchar_t* name;
};

struct WQPolicyInfo {
  uint32_t index;
  uint32_t number;
  uint32_t type;
  uint32_t visible;
  uint32_t technical;
  uint32_t fixed;
  uint32_t userFile;
  uint32_t group;
  uint32_t name;
};

struct WQPolicyListItem {
  wchar_t* name;
  wchar_t* value;
  uint32_t flag;  // 1: machine file, default or override; 0: user file
};

// The product's tables with WQPOL_Init and WQPOL_Term, as the runtime
// layer's start-up (WQSYS_InitLayer) takes them.
struct WQSysPolicyArgs;
const WQSysPolicyArgs* WQPOL_GetLayerArgs();

// The product's own tables (static data).
const WQPolicyDefinition* WQPOL_ProductDefinitions();
const WQPolicyValueRow* WQPOL_ProductValueRows();
const WQTechnicalSettingRow* WQPOL_ProductTechnicalNames();

// ---------------------------------------------------------------------------
// Table readers.

uint32_t WQPOL_GetRowCount();
const WQPolicyDefinition* WQPOL_GetDefinitionTable();
const WQPolicyValueRow* WQPOL_GetValueRowTable();
const WQTechnicalSettingRow* WQPOL_GetTechnicalNameTable();
// The definition row of an index, NULL when the index has none.
const WQPolicyDefinition* WQPOL_FindDefinition(uint32_t index);
HRESULT WQPOL_FindById(const wchar_t* id, uint32_t* index);
HRESULT WQPOL_FindByNumber(uint32_t number, uint32_t* index);
HRESULT WQPOL_GetInfo(uint32_t index, WQPolicyInfo* info);
// info: room for WQPOL_GetRowCount() records.
HRESULT WQPOL_GetAllInfo(WQPolicyInfo* info, uint32_t sort);
// Credentials in policy values, found as the value's readers parse it (a
// list policy: in each item's value): whether the policy's values may hold
// one, the ranges of a value that do, and the value with those ranges
// written as eight asterisks (all of it when it cannot be read).
bool WQPOL_ValueHoldsSecrets(uint32_t index);
HRESULT WQPOL_SecretRanges(uint32_t index, const wchar_t* value, std::vector<WQTextRange>* ranges);
std::wstring WQPOL_MaskSecrets(uint32_t index, const std::wstring& value);
HRESULT WQPOL_ExpandSubFolder(const wchar_t* text, wchar_t** out);
const wchar_t* WQPOL_GetSubFolderName();

// ---------------------------------------------------------------------------
// The XML policy store: one policy file.

inline constexpr uint32_t kWQPolStandalone = 0x01;  // parse anew, no lock, no stamp
inline constexpr uint32_t kWQPolNoSave = 0x02;      // the caller saves once
inline constexpr uint32_t kWQPolNoLock = 0x04;      // the caller holds the file's lock

inline constexpr IID IID_iWQXmlPolicies = WQIID_Main(0x00000B29);

struct iWQXmlPolicies : public virtual IUnknown {
  static constexpr IID kIid = IID_iWQXmlPolicies;

  virtual HRESULT SetFileName(const wchar_t* path, uint32_t flags) = 0;
  virtual HRESULT Load() = 0;
  virtual HRESULT NewExportDocument() = 0;
  virtual HRESULT Save() = 0;
  virtual int32_t Exists(uint32_t index) = 0;
  virtual HRESULT GetBool(uint32_t index, uint32_t* value) = 0;
  virtual HRESULT GetInt(uint32_t index, int32_t* value) = 0;
  virtual HRESULT GetString(uint32_t index, wchar_t** value) = 0;
  virtual HRESULT GetList(uint32_t index, WQPolicyListItem** items, uint32_t* count) = 0;
  virtual HRESULT GetListItem(uint32_t index, const wchar_t* name, wchar_t** value) = 0;
  virtual HRESULT SetBool(uint32_t index, uint32_t value) = 0;
  virtual HRESULT SetInt(uint32_t index, int32_t value) = 0;
  virtual HRESULT SetString(uint32_t index, const wchar_t* text) = 0;
  virtual HRESULT SetListItem(uint32_t index, const wchar_t* name, const wchar_t* value) = 0;
  virtual HRESULT Remove(uint32_t index) = 0;
  virtual HRESULT RemoveListItem(uint32_t index, const wchar_t* name) = 0;
  virtual HRESULT RemoveAll() = 0;
  virtual HRESULT Import(const wchar_t* path) = 0;
  virtual HRESULT Export(const wchar_t* path, uint32_t all) = 0;
  virtual void SetFlags(uint32_t flags) = 0;
  virtual uint32_t GetFlags() = 0;
};

HRESULT WQPOL_CreateXmlPolicies(iWQXmlPolicies** out);
// Process-wide switch of the stores' file locks (on at start).
void WQPOL_SetFileLocking(int32_t on);

// ---------------------------------------------------------------------------
// Start and stop.

HRESULT WQPOL_Init(const wchar_t* machinePath, const wchar_t* userPath, const wchar_t* subFolder,
                   const WQPolicyDefinition* definitions, const WQPolicyValueRow* valueRows,
                   uint32_t valueRowCount, const WQTechnicalSettingRow* technicalNames);
void WQPOL_Term();

struct WQPolicyStore;
HRESULT WQPOL_OpenStore(WQPolicyStore* store, iWQXmlPolicies** out);
HRESULT WQPOL_GetMachineStore(iWQXmlPolicies** out);
HRESULT WQPOL_GetUserStore(iWQXmlPolicies** out);

// S_OK when the machine policy file is missing or loads; otherwise the load
// failure (a file that exists but is unreadable or not well-formed). The
// readers then fall back to defaults, so commands that show or rely on
// policy values ask this first and report the failure.
HRESULT WQPOL_CheckMachineFile();
// The machine policy file's last load failure, S_OK when none; set by every
// open of the machine store (the point where the failure is traced).
HRESULT WQPOL_GetMachineFileError();

// ---------------------------------------------------------------------------
// Readers.

uint32_t WQPOL_GetBool(uint32_t index);
int32_t WQPOL_GetInt(uint32_t index);
wchar_t* WQPOL_GetString(uint32_t index, uint32_t expand);
HRESULT WQPOL_GetList(uint32_t index, WQPolicyListItem** items, uint32_t* count);
HRESULT WQPOL_GetListItem(uint32_t index, const wchar_t* name, wchar_t** value, uint32_t* flag);
int32_t WQPOL_IsDefined(uint32_t index);
int32_t WQPOL_IsFixed(uint32_t index);
int32_t WQPOL_IsAlias(uint32_t index);
int32_t WQPOL_GetDefault(uint32_t index);
uint32_t WQPOL_GetDefaultBool(uint32_t index);
wchar_t* WQPOL_GetDefaultString(uint32_t index, uint32_t expand);
HRESULT WQPOL_GetDefaultList(uint32_t index, WQPolicyListItem** items, uint32_t* count);
wchar_t* WQPOL_GetTechnicalSetting(uint32_t technicalIndex);
void WQPOL_FreeList(WQPolicyListItem* items, uint32_t count);

// ---------------------------------------------------------------------------
// Writers.

HRESULT WQPOL_SetMachineBool(uint32_t index, uint32_t value);
HRESULT WQPOL_SetMachineInt(uint32_t index, int32_t value);
HRESULT WQPOL_SetMachineString(uint32_t index, const wchar_t* text);
HRESULT WQPOL_SetMachineListItem(uint32_t index, const wchar_t* name, const wchar_t* value);
HRESULT WQPOL_RemoveMachinePolicy(uint32_t index);
HRESULT WQPOL_RemoveMachineListItem(uint32_t index, const wchar_t* name);
HRESULT WQPOL_RemoveAllMachinePolicies();
HRESULT WQPOL_SetUserBool(uint32_t index, uint32_t value);
HRESULT WQPOL_SetUserInt(uint32_t index, int32_t value);
HRESULT WQPOL_SetUserString(uint32_t index, const wchar_t* text);
HRESULT WQPOL_SetUserListItem(uint32_t index, const wchar_t* name, const wchar_t* value);
HRESULT WQPOL_RemoveUserPolicy(uint32_t index);
HRESULT WQPOL_RemoveUserListItem(uint32_t index, const wchar_t* name);
HRESULT WQPOL_Import(const wchar_t* path);
// The same, telling skipped(id, context) once for each policy id of the
// source that no policy carries, in ascending order, before the import is
// saved; such a policy is left out and the import goes on.
typedef void (*WQPolicySkippedFn)(const wchar_t* id, void* context);
HRESULT WQPOL_ImportTellingSkipped(const wchar_t* path, WQPolicySkippedFn skipped, void* context);
HRESULT WQPOL_Export(const wchar_t* path, uint32_t all);

// ---------------------------------------------------------------------------
// What a policy takes beyond its type. Every command that stores a value (a
// change as well as an import) asks these, so that none stores a value the
// policy's reader cannot use.

// One row per policy whose values are bounded beyond their type. A number
// policy without a row takes 0 to 2147483646 (what a change reads: no sign,
// below the largest int32); itemCheck names the slot of the list items'
// check, filled at start-up by the library that reads the list (0: none).
struct WQPolicyValueCheck {
  uint32_t index;
  int32_t lowest;
  int32_t highest;
  uint32_t itemCheck;
};
inline constexpr uint32_t kWQPolicyMandatoryItems = 1;  // mandatory-access items
const WQPolicyValueCheck* WQPOL_GetValueChecks(uint32_t* count);
// The numbers the int policy at index takes.
void WQPOL_GetIntRange(uint32_t index, int32_t* lowest, int32_t* highest);
// The value a bool policy's text stands for: "True" or "False" in any case
// (false for every other text, which a bool policy does not take).
bool WQPOL_ParseBoolText(const wchar_t* text, uint32_t* value);
// S_OK when the list policy's reader takes the item, else the check's code.
typedef HRESULT (*WQPolicyItemCheckFn)(const wchar_t* name, const wchar_t* value);
void WQPOL_SetItemCheck(uint32_t slot, WQPolicyItemCheckFn check);
HRESULT WQPOL_CheckListItem(uint32_t index, const wchar_t* name, const wchar_t* value);
// The largest policy file an import reads, and response file the tool
// reads: room for lists of about a million items, while parsing (which
// takes several times the file's size) stays far from exhausting memory.
inline constexpr uint64_t kWQInputFileMaxBytes = uint64_t{64} << 20;
// The file of descriptor fd when it is larger than kWQInputFileMaxBytes:
// 0x8061001B (file too large) naming it, its size and the bound; else S_OK.
HRESULT WQPOL_CheckInputFileSize(int fd, const wchar_t* path);
// The check slot of a list policy's items, 0 for none.
uint32_t WQPOL_ItemCheckOf(uint32_t index);

// ---------------------------------------------------------------------------
// Derived readers.

WQPropertyList* WQPOL_GetPropertyList(uint32_t index, uint32_t expand, uint32_t quoted);
WQPropertyList* WQPOL_GetBracedPropertyList(uint32_t index, uint32_t expand);
WQPropertyList* WQPOL_GetTechnicalPropertyList(uint32_t technicalIndex);
void WQPOL_FreePropertyList(WQPropertyList* list);
const wchar_t* WQPOL_FindProperty(const WQPropertyList* list, const wchar_t* name);
int32_t WQPOL_GetPropertyFlag(const WQPropertyList* list, const wchar_t* name);
void WQPOL_GetPropertyItems(const WQPropertyList* list, WQProperty*** items, uint32_t* count);
int32_t WQPOL_HasProperties(const WQPropertyList* list);
HRESULT WQPOL_GetPathList(uint32_t index, wchar_t*** paths, uint32_t* count);
HRESULT WQPOL_GetPathListBstr(uint32_t index, WQBstr** paths, uint32_t* count);
HRESULT WQPOL_GetIntList(uint32_t index, int32_t** values, uint32_t* count);
// A user list is a text of entries separated by ',' or ';' (blanks and tabs
// around an entry are ignored). The user is listed when an entry is "*" or
// "all" (any case), or equals the user name exactly (Linux user names are
// case-sensitive). A NULL user stands for the current user (USERNAME, else
// LOGNAME, else the name of the effective user id).
int32_t WQPOL_IsUserListed(const wchar_t* user, uint32_t index);
int32_t WQPOL_HasNonBlankEntry(const wchar_t* text);
int32_t WQPOL_IsStringListed(uint32_t index);
int32_t WQPOL_IsFeatureEnabled(uint32_t index);
// Digest (malloc'd, caller frees) over the values of the given policies, or
// of every defined policy when indices is NULL.
HRESULT HashPolicies(const uint32_t* indices, uint32_t count, uint8_t** digest, uint32_t* length,
                     uint32_t hashAlgorithm);
