// State shared by the files of the policy layer.
#pragma once

#include "foundation/wqlock.h"
#include "policy/policies.h"

struct WQPolicyStore {
  wchar_t* path;
  iWQXmlPolicies* store;  // NULL until first use
};

struct WQPolicyState {
  WQPolicyStore* machine = nullptr;
  WQPolicyStore* user = nullptr;
  wchar_t* subFolder = nullptr;  // NULL: "<unknown>"
  const WQPolicyDefinition* definitions = nullptr;
  const WQPolicyValueRow* valueRows = nullptr;
  uint32_t rowCount = 0;
  const WQTechnicalSettingRow* technicalNames = nullptr;
  HRESULT machineError = S_OK;  // last load failure of the machine file
};

WQPolicyState& PolState();
CLocker& PolMutex();

// The value row of an index, NULL outside the table.
const WQPolicyValueRow* PolRow(uint32_t index);
// Follows alias rows to the final index (bounded, so a cycle cannot hang).
uint32_t PolResolveAlias(uint32_t index);
// The XML id of an index, NULL without definition.
const wchar_t* PolXmlId(uint32_t index);

// Where the import running under the policy mutex tells the ids it skips
// (function NULL: nowhere).
struct WQPolicySkipSink {
  WQPolicySkippedFn function = nullptr;
  void* context = nullptr;
};
WQPolicySkipSink& PolImportSkipSink();

// Drops a store's document and parses its file anew, without lock or stamp.
HRESULT PolReloadDocument(iWQXmlPolicies* store);

// S_OK when the document can be a policy file (its root is "export" or
// "root", or it holds a "policies" element); else E_INVALID_DATA, its
// subject naming the file and the root it has.
struct iWQXmlDoc;
HRESULT PolCheckPolicyDocument(iWQXmlDoc* doc, const wchar_t* path);
