// The password-failure tracker: failure times of every process of the
// machine, kept enciphered in the machine registry file, and the lock they
// cause.
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>

#include "cryptoaccess/wqca.h"
#include "cryptoaccess/wqcalockout.h"
#include "cryptocore/wqcc.h"
#include "foundation/rtc.h"
#include "foundation/wqreg.h"
#include "foundation/wqtext.h"
#include "foundation/wqtime.h"
#include "foundation/wqtlv.h"
#include "policy/policies.h"

namespace {

constexpr const wchar_t* kKey = L"(Common)";
// Holds the time of the newest stored failure, or of the last setup or reset. Trackers compare it
// to learn whether the list has changed.
constexpr const wchar_t* kStamp = L"CheckUser";
// The list itself: 16 bytes of IV, then the enciphered times, 8 bytes each and oldest first.
constexpr const wchar_t* kTimes = L"CheckUserName";
constexpr uint32_t kIv = 16;
constexpr uint32_t kMaxFailureCap = 1000;
// File times count units of 100 ns, so one minute is 600,000,000.
constexpr int64_t kMinute = 60LL * 10000000LL;

std::atomic<uint32_t> g_switchIndex{0};
std::atomic<uint32_t> g_settingsIndex{0};
std::atomic<WQCAClock> g_clock{nullptr};

// The effective period last seen by this process, for the reset when the
// switch changes (-1: not seen yet).
std::atomic<int64_t> g_seenPeriod{-1};

WQFileTime SystemNow() {
  WQFileTime now = 0;
  (void)WQTIME_GetSystemTimeAsFileTime(&now);
  return now;
}

struct Times {
  uint8_t* buffer = nullptr;  // IV, then the times
  uint32_t count = 0;
  int64_t stamp = 0;
  ~Times() { free(buffer); }
  int64_t At(uint32_t i) const {
    int64_t t;
    // Copied bytewise because the buffer is raw registry data, not an array of int64_t objects.
    memcpy(&t, buffer + kIv + 8 * i, 8);
    return t;
  }
};

// Reads the stored failures. 1 when the stamp equals known (nothing read).
HRESULT Load(const WQRegKey* key, int64_t now, int64_t known, Times* out) {
  uint64_t stamp = 0;
  const HRESULT stampResult = WQREG_QueryQword(key, kStamp, &stamp);
  // A known stamp of 0 forces a read; StoreFailure relies on this to get the list even when
  // nothing changed.
  if (known != 0 && SUCCEEDED(stampResult) && static_cast<int64_t>(stamp) == known) {
    return S_FALSE;
  }
  out->stamp = FAILED(stampResult) || stamp == 0 ? known : static_cast<int64_t>(stamp);
  uint32_t type = 0;
  uint8_t* data = nullptr;
  uint32_t size = 0;
  HRESULT hr = WQREG_QueryValue(key, kTimes, &type, &data, &size);
  if (FAILED(hr)) {
    return hr;
  }
  // There must be a whole IV and whole 8-byte times. A size of 16 is valid and means no failures.
  if (type != REG_BINARY || size < kIv || size % 8 != 0) {
    free(data);
    return E_INVALID_DATA;
  }
  hr = WQPROT_DecryptInPlace(data, kIv, data + kIv, size - kIv);
  if (FAILED(hr)) {
    free(data);
    return hr;
  }
  uint32_t first = 0;
  uint32_t count = 0;
  hr = WQCA_ParseFailureTimes(data + kIv, size - kIv, now, &first, &count);
  if (FAILED(hr)) {
    free(data);
    return hr;
  }
  // Closes the gap left by skipped times so that At(0) is the oldest valid one. With first 2 and
  // count 3, 24 bytes move from offset 32 to offset 16. The buffer then belongs to out, whose
  // destructor frees it.
  memmove(data + kIv, data + kIv + 8 * first, 8 * count);
  out->buffer = data;
  out->count = count;
  return S_OK;
}

}  // namespace

// Trims non-positive times at both ends and times at or after now at the end; what remains must be
// strictly increasing. With now 100, {0, 10, 40, 120} gives first 1 and count 2, while {30, 20}
// gives E_INVALID_DATA. As the last kept time lies before now, the order proves the same for the
// others.
HRESULT WQCA_ParseFailureTimes(const uint8_t* times, uint32_t length, int64_t now, uint32_t* first,
                               uint32_t* count) {
  if ((times == nullptr && length != 0) || first == nullptr || count == nullptr) {
    return E_INVALIDARG;
  }
  if (length % 8 != 0) {
    return E_INVALID_DATA;
  }
  const uint32_t n = length / 8;
  auto at = [&](uint32_t i) {
    int64_t t;
    memcpy(&t, times + 8 * i, 8);
    return t;
  };
  uint32_t start = 0;
  while (start < n && at(start) <= 0) {
    ++start;
  }
  uint32_t end = n;
  while (end > start && (at(end - 1) <= 0 || at(end - 1) >= now)) {
    --end;
  }
  for (uint32_t i = start + 1; i < end; ++i) {
    if (at(i) <= at(i - 1)) {
      return E_INVALID_DATA;
    }
  }
  *first = start;
  *count = end - start;
  return S_OK;
}

// A tracker copies both indexes and the clock when it is constructed, so these setters affect only
// trackers made later. Index 0 means that the policy isn't consulted.
void WQCA_SetLockoutPolicies(uint32_t switchIndex, uint32_t settingsIndex) {
  g_switchIndex.store(switchIndex);
  g_settingsIndex.store(settingsIndex);
}

void WQCA_SetLockoutClock(WQCAClock clock) { g_clock.store(clock); }

CWQPasswordFailureTracker::CWQPasswordFailureTracker()
    : m_switchIndex(g_switchIndex.load()),
      m_settingsIndex(g_settingsIndex.load()),
      m_clock(g_clock.load() != nullptr ? g_clock.load() : SystemNow) {}

CWQPasswordFailureTracker::~CWQPasswordFailureTracker() { free(m_failures); }

CWQPasswordFailureTracker::Settings CWQPasswordFailureTracker::ReadSettings() const {
  Settings s;
  if (m_switchIndex != 0) {
    s.on = WQPOL_GetBool(m_switchIndex);
  }
  if (m_settingsIndex != 0 && WQPOL_IsDefined(m_settingsIndex)) {
    WQPropertyList* list = WQPOL_GetPropertyList(m_settingsIndex, 0, 0);
    struct Item {
      const wchar_t* name;
      uint32_t* value;
    } items[] = {{L"MaxFailure", &s.maxFailure}, {L"Period", &s.period}, {L"MinLock", &s.minLock}};
    for (const Item& item : items) {
      const wchar_t* text = list != nullptr ? WQPOL_FindProperty(list, item.name) : nullptr;
      int parsed = 0;
      // Missing, unreadable or negative text leaves the default in place.
      if (text != nullptr && SUCCEEDED(WQSTR_ParseInt(text, &parsed)) && parsed >= 0) {
        *item.value = static_cast<uint32_t>(parsed);
      }
    }
    WQPOL_FreePropertyList(list);
  }
  // Bounds the list, and keeps maxFailure + 1, used as a capacity elsewhere, from wrapping to 0.
  if (s.maxFailure > kMaxFailureCap) {
    s.maxFailure = kMaxFailureCap;
  }
  return s;
}

// Locks when maxFailures + 1 failures fall within the period. With a limit of 2, a period of 30
// minutes, a minimum lock of 10 and failures at minutes 0, 5 and 8, the lock counts from 8 and
// holds through minute 30. At 31 the oldest has left the period and 8 + 10 has passed, so it ends.
void CWQPasswordFailureTracker::ComputeLock(WQFileTime now) {
  const int64_t t = static_cast<int64_t>(now);
  WQRTC_CHECK(m_count <= m_maxFailures + 1);
  const bool full = m_count >= m_maxFailures + 1;
  if (full && m_failures[0] >= t - m_period) {
    int64_t since = m_failures[m_count - 1];
    // The start of a running lock never moves back to an older failure, which would shorten its
    // minimum duration.
    if (m_locked != 0 && m_lockedSince > since) {
      since = m_lockedSince;
    }
    m_locked = 1;
    m_lockedSince = since;
  } else if (m_locked != 0 && t <= m_lockedSince + m_minLock) {
    // still within the lock's minimum duration
  } else {
    m_locked = 0;
    m_lockedSince = 0;
  }
}

// Compares with the old m_period and m_maxFailures, so Refresh must call it before assigning the
// new ones. The new list is allocated first; if that fails, the old one is untouched.
HRESULT CWQPasswordFailureTracker::ResizeTo(uint32_t maxFailures) {
  const uint32_t capacity = maxFailures + 1;
  if (m_period != 0 && m_failures != nullptr && maxFailures == m_maxFailures) {
    return S_OK;
  }
  auto* fresh = static_cast<int64_t*>(calloc(capacity, sizeof(int64_t)));
  if (fresh == nullptr) {
    return E_OUTOFMEMORY;
  }
  uint32_t keep = 0;
  if (m_period != 0 && m_failures != nullptr) {
    keep = m_count < capacity ? m_count : capacity;
    // Keeps the newest entries: shrinking from 6 to 4 copies from index 2.
    memcpy(fresh, m_failures + (m_count - keep), keep * sizeof(int64_t));
  }
  free(m_failures);
  m_failures = fresh;
  m_count = keep;
  return S_OK;
}

void CWQPasswordFailureTracker::ResetOnSwitchChange(WQFileTime now) {
  const Settings s = ReadSettings();
  const int64_t effective = s.on != 0 ? static_cast<int64_t>(s.period) * kMinute : 0;
  int64_t seen = g_seenPeriod.exchange(effective);
  // Only a change between off and on resets the store. Going from 30 to 60 minutes doesn't, and
  // the first call just records the period.
  if (seen < 0 || (seen == 0) == (effective == 0)) {
    return;
  }
  WQRegKey key;
  WQREG_KeyInit(&key);
  if (SUCCEEDED(WQREG_OpenKey(&key, WQREG_HKEY_MACHINE_PRODUCT, kKey, KEY_WRITE))) {
    const uint8_t zeros[kIv] = {};
    (void)WQREG_SetBinary(&key, kTimes, zeros, kIv);
    (void)WQREG_SetQword(&key, kStamp, now);
  }
  WQREG_KeyRelease(&key);
}

// Brings settings, list and lock up to date; callers hold the tracker's lock.
HRESULT CWQPasswordFailureTracker::Refresh(WQFileTime now) {
  const Settings s = ReadSettings();
  if (s.on == 0 || s.period == 0) {
    if (m_period != 0) {
      free(m_failures);
      m_failures = nullptr;
      m_count = 0;
      m_locked = 0;
      m_lockedSince = 0;
      m_period = 0;
    }
    m_maxFailures = s.maxFailure;
    m_minLock = static_cast<int64_t>(s.minLock) * kMinute;
    return S_OK;
  }
  HRESULT hr = ResizeTo(s.maxFailure);
  if (FAILED(hr)) {
    return hr;
  }
  m_maxFailures = s.maxFailure;
  m_period = static_cast<int64_t>(s.period) * kMinute;
  m_minLock = static_cast<int64_t>(s.minLock) * kMinute;
  // Computed before the store is read, since an unchanged or unreadable store returns early and
  // the lock must still follow the time.
  ComputeLock(now);

  WQRegKey key;
  WQREG_KeyInit(&key);
  hr = WQREG_OpenKey(&key, WQREG_HKEY_MACHINE_PRODUCT, kKey, KEY_READ);
  if (FAILED(hr)) {
    return hr;
  }
  Times stored;
  hr = Load(&key, static_cast<int64_t>(now), m_storedStamp, &stored);
  WQREG_KeyRelease(&key);
  if (FAILED(hr) || hr == S_FALSE) {
    return hr;
  }
  m_storedStamp = stored.stamp;
  const uint32_t capacity = m_maxFailures + 1;
  const uint32_t keep = stored.count < capacity ? stored.count : capacity;
  for (uint32_t i = 0; i < keep; ++i) {
    m_failures[i] = stored.At(stored.count - keep + i);
  }
  m_count = keep;
  ComputeLock(now);
  return S_OK;
}

// If the store can't be read, the answer rests on the failures already in memory.
HRESULT CWQPasswordFailureTracker::IsLockedOut() {
  const WQFileTime now = m_clock();
  WQLockGuard guard(*this);
  (void)Refresh(now);
  return m_locked != 0 ? E_WQCA_PASSWORD_LOCKED_OUT : S_OK;
}

HRESULT CWQPasswordFailureTracker::RecordFailure(uint32_t kind, const WQBstr name) {
  (void)name;
  WQRTC_CHECK(kind == 1 || kind == 2);
  const WQFileTime now = m_clock();
  WQLockGuard guard(*this);
  (void)Refresh(now);
  if (m_period == 0 || m_failures == nullptr) {
    return S_OK;
  }
  // Drops the oldest so that the list never exceeds its capacity.
  if (m_count >= m_maxFailures + 1) {
    memmove(m_failures, m_failures + 1, (m_count - 1) * sizeof(int64_t));
    --m_count;
  }
  int64_t t = static_cast<int64_t>(now);
  if (m_count > 0 && t <= m_failures[m_count - 1]) {
    t = m_failures[m_count - 1] + 1;  // the list stays strictly increasing
  }
  m_failures[m_count++] = t;
  if (m_locked == 0 && m_count >= m_maxFailures + 1 && m_failures[0] >= static_cast<int64_t>(now) - m_period) {
    m_locked = 1;
    m_lockedSince = static_cast<int64_t>(now);
  }
  // The remembered stamp isn't updated here, so the next Refresh finds a different one and reloads
  // the combined list.
  const HRESULT hr = StoreFailure(now);
  return hr > 0 ? S_OK : hr;
}

// Rebuilds the whole stored list from a fresh read, so failures recorded by other processes are
// kept. A list that can't be read is replaced by one holding this failure alone.
HRESULT CWQPasswordFailureTracker::StoreFailure(WQFileTime time) {
  const Settings s = ReadSettings();
  WQRegKey key;
  WQREG_KeyInit(&key);
  HRESULT hr = WQREG_OpenKey(&key, WQREG_HKEY_MACHINE_PRODUCT, kKey, KEY_READ_WRITE);
  if (FAILED(hr)) {
    return hr;
  }
  const WQFileTime now = m_clock();
  Times stored;
  if (FAILED(Load(&key, static_cast<int64_t>(now), 0, &stored))) {
    stored.count = 0;
  }
  int64_t t = static_cast<int64_t>(time < now ? time : now);
  if (stored.count > 0 && t <= stored.At(stored.count - 1)) {
    t = stored.At(stored.count - 1) + 1;
  }
  // Leaves room for the new time. With a limit of 5 and 9 stored, entries 4 to 8 stay and the
  // value takes 16 + 8 * 6 = 64 bytes.
  const uint32_t keep = stored.count < s.maxFailure ? stored.count : s.maxFailure;
  const uint32_t size = kIv + 8 * (keep + 1);
  auto* value = static_cast<uint8_t*>(calloc(1, size));
  if (value == nullptr) {
    WQREG_KeyRelease(&key);
    return E_OUTOFMEMORY;
  }
  for (uint32_t i = 0; i < keep; ++i) {
    const int64_t old = stored.At(stored.count - keep + i);
    memcpy(value + kIv + 8 * i, &old, 8);
  }
  memcpy(value + kIv + 8 * keep, &t, 8);
  hr = WQPROT_EncryptInPlace(value, kIv, value + kIv, size - kIv);
  if (SUCCEEDED(hr)) {
    hr = WQREG_SetBinary(&key, kTimes, value, size);
  }
  if (SUCCEEDED(hr)) {
    // Written after the list, so a process that notices the new stamp finds the new list in place.
    hr = WQREG_SetQword(&key, kStamp, static_cast<uint64_t>(t));
  }
  free(value);
  WQREG_KeyRelease(&key);
  return hr > 0 ? S_OK : hr;
}

// Creates the key and whichever of the two values is missing; existing values are kept unless the
// switch has changed.
HRESULT CWQPasswordFailureTracker::PrepareStore() {
  const WQFileTime now = m_clock();
  WQLockGuard guard(*this);
  ResetOnSwitchChange(now);
  WQRegKey key;
  WQREG_KeyInit(&key);
  HRESULT hr = WQREG_CreateKey(&key, WQREG_HKEY_MACHINE_PRODUCT, kKey, KEY_READ_WRITE);
  if (FAILED(hr)) {
    return hr;
  }
  uint64_t stamp = 0;
  if (FAILED(WQREG_QueryQword(&key, kStamp, &stamp))) {
    hr = WQREG_SetQword(&key, kStamp, now);
  }
  uint32_t size = 0;
  if (SUCCEEDED(hr) && FAILED(WQREG_QueryBinary(&key, kTimes, nullptr, &size))) {
    const uint8_t zeros[kIv] = {};
    hr = WQREG_SetBinary(&key, kTimes, zeros, kIv);
  }
  WQREG_KeyRelease(&key);
  return hr > 0 ? S_OK : hr;
}
