// Lock-out of password checks after too many failures within a period,
// counted over every process of the machine through the registry
// emulation's machine file. Two policies govern it: a switch (boolean) and
// settings (a property string of "MaxFailure", "Period" and "MinLock", in
// minutes). Policy index 0 means the policy does not exist; in this product
// neither is assigned, so the tracker stays inactive.
#pragma once

#include <cstdint>

#include "foundation/wqlock.h"
#include "foundation/wqtypes.h"

typedef WQFileTime (*WQCAClock)();

// Process-wide choices that trackers made afterwards take: the two policy
// indexes and the clock (NULL: the system time).
void WQCA_SetLockoutPolicies(uint32_t switchIndex, uint32_t settingsIndex);
void WQCA_SetLockoutClock(WQCAClock clock);

// The stored failure times as read back (length bytes of little-endian
// i64, after deciphering): leading times at or below 0 and trailing times at
// or below 0 or not before now are dropped; what stays must be strictly
// increasing. Hands out the first kept time's position and the count kept;
// E_INVALID_DATA for a length that is no multiple of 8 or times out of
// order.
HRESULT WQCA_ParseFailureTimes(const uint8_t* times, uint32_t length, int64_t now, uint32_t* first,
                               uint32_t* count);

class CWQPasswordFailureTracker : public CLockerPthreadMutex {
 public:
  CWQPasswordFailureTracker();
  ~CWQPasswordFailureTracker() override;

  // S_OK, or E_WQCA_PASSWORD_LOCKED_OUT (0x807A0159) while password checks
  // are locked out.
  HRESULT IsLockedOut();
  // kind: 1 password key, 2 key file; name is not used. The storing error,
  // which callers ignore.
  HRESULT RecordFailure(uint32_t kind, const WQBstr name);
  // Prepares the stored values ("CheckUser" now, "CheckUserName" without
  // failures) when they are missing, after a reset on a switch change.
  HRESULT PrepareStore();
  // Stores one failure time.
  HRESULT StoreFailure(WQFileTime time);

  // State, for tests.
  int32_t Locked() const { return m_locked; }
  uint32_t Count() const { return m_count; }
  int64_t Period() const { return m_period; }
  uint32_t MaxFailures() const { return m_maxFailures; }

 private:
  struct Settings {
    uint32_t on = 0;
    uint32_t maxFailure = 300;
    uint32_t period = 1440;
    uint32_t minLock = 60;
  };
  Settings ReadSettings() const;
  HRESULT Refresh(WQFileTime now);
  void ComputeLock(WQFileTime now);
  HRESULT ResizeTo(uint32_t maxFailures);
  void ResetOnSwitchChange(WQFileTime now);

  uint32_t m_switchIndex;
  uint32_t m_settingsIndex;
  WQCAClock m_clock;
  uint32_t m_maxFailures = 0;
  int64_t m_period = 0;
  int64_t m_minLock = 0;
  int32_t m_locked = 0;
  int64_t m_lockedSince = 0;
  uint32_t m_count = 0;
  int64_t* m_failures = nullptr;
  int64_t m_storedStamp = 0;
};
