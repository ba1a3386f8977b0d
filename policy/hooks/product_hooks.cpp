/*
 * Answers the product's questions about mandatory members, recovery access and administrator count
 * from the policy layer, keeping no state of its own.
 */
#include "policy/producthooks.h"

#include "policy/policies.h"

// Returns the index of the policy to read, not its value.
uint32_t WQAPP_GetMandatoryMembersPolicy() {
  return WQPOL_IsDefined(kWQPolMandatoryMembersForVyr) ? kWQPolMandatoryMembersForVyr
                                                       : kWQPolMandatoryMembers;
}

int32_t WQAPP_IsRecoveryAccessAllowed(const wchar_t* user) {
  return WQPOL_IsUserListed(user, kWQPolRestrictAllowRecoveryAccess);
}

int32_t WQAPP_IsRecoveryAccessShown(const wchar_t* user) {
  return WQPOL_IsUserListed(user, kWQPolRestrictShowRecoveryAccess);
}

int32_t WQAPP_IsMandatoryShown(const wchar_t* user) {
  return WQPOL_IsUserListed(user, kWQPolRestrictShowMandatory);
}

int32_t WQAPP_GetMinimalAdminCount(uint32_t flag) {
  if (flag == 0) {
    return 1;
  }
  int32_t count = WQPOL_GetInt(kWQPolMinimalAdminCount);
  // A policy value of 0 counts as 1.
  return count == 0 ? 1 : count;
}
