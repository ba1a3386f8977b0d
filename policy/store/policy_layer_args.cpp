// The policy layer as the runtime layer's start-up sees it: its start and
// stop functions and the product's tables.
#include "foundation/wqsys.h"
#include "policy/policies.h"

namespace {

HRESULT InitFromLayer(const wchar_t* machinePath, const wchar_t* userPath, const wchar_t* subFolder,
                      const void* definitions, const void* valueRows, uint32_t valueRowCount,
                      const void* technicalNames) {
  return WQPOL_Init(machinePath, userPath, subFolder, static_cast<const WQPolicyDefinition*>(definitions),
                    static_cast<const WQPolicyValueRow*>(valueRows), valueRowCount,
                    static_cast<const WQTechnicalSettingRow*>(technicalNames));
}

}  // namespace

const WQSysPolicyArgs* WQPOL_GetLayerArgs() {
  static const WQSysPolicyArgs args = {InitFromLayer,          WQPOL_Term,         WQPOL_ProductDefinitions(),
                                       WQPOL_ProductValueRows(), kWQPolicyRowCount, WQPOL_ProductTechnicalNames()};
  return &args;
}
