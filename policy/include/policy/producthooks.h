// Product hooks over the policy layer: what the other subsystems ask about
// mandatory accesses, recovery accesses and administrators.
#pragma once

#include <cstdint>

// Policy indexes the hooks read.
enum : uint32_t {
  kWQPolMandatoryMembers = 28,
  kWQPolRestrictShowRecoveryAccess = 47,
  kWQPolRestrictShowMandatory = 48,
  kWQPolRestrictAllowRecoveryAccess = 55,
  kWQPolMandatoryMembersForVyr = 121,
  kWQPolMinimalAdminCount = 166,
};

// The policy listing this product's mandatory accesses: its own list when the
// policy files define it, else the general one.
uint32_t WQAPP_GetMandatoryMembersPolicy();
// Whether the user (NULL: the current user) may use, or is shown, recovery
// accesses, and whether mandatory accesses are shown to the user.
int32_t WQAPP_IsRecoveryAccessAllowed(const wchar_t* user);
int32_t WQAPP_IsRecoveryAccessShown(const wchar_t* user);
int32_t WQAPP_IsMandatoryShown(const wchar_t* user);
// 1 when flag is 0; else the MinimalAdminCount policy, 1 when that is 0.
int32_t WQAPP_GetMinimalAdminCount(uint32_t flag);
