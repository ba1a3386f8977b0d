// The key registry: handles, records, listing, lookup with the fallback to
// the parent object, release and trust status; and the record services the
// registry shares with the key loaders.
#include <cstdlib>
#include <cstring>

#include "ca/wqca_object.h"
#include "cryptoaccess/wqp11.h"
#include "foundation/rtc.h"
#include "foundation/wqstring.h"
#include "foundation/wqtime.h"
#include "policy/policies.h"

namespace {

// Folds success codes above zero, such as S_FALSE (1), into S_OK, so answers from the parent or
// the provider reach the caller as plain success. Failures are negative and pass unchanged.
HRESULT Clamp(HRESULT hr) { return hr > 0 ? S_OK : hr; }

WQFileTime Now() {
  WQFileTime now = 0;
  (void)WQTIME_GetSystemTimeAsFileTime(&now);
  return now;
}

// Copy of a counted string or buffer; NULL stays NULL.
HRESULT CopyBstr(const WQBstr source, WQBstr* copy) {
  *copy = nullptr;
  if (source == nullptr) {
    return S_OK;
  }
  *copy = WQBSTR_AllocBytes(source, WQBSTR_ByteLen(source));
  // The source was not null here, so a null copy can only mean that the allocation failed.
  return *copy != nullptr ? S_OK : E_OUTOFMEMORY;
}

// Either policy is enough to switch evaluation off. Nothing is remembered here, so GetKeyTrust can
// notice that a key marked while evaluation was off now needs a real check.
bool TrustEvaluationOff() {
  return WQPOL_GetBool(kWQCAPolicyDisableCertChainControl) != 0 || WQPOL_GetInt(kWQCAPolicyUserKeyTrustControl) == 0;
}

// File times count in steps of 100 ns: 24 * 3600 s * 10,000,000 = 864,000,000,000.
constexpr WQFileTime kOneDay = 864000000000ull;

}  // namespace

// Frees the strings the info owns but not the struct itself. The zeroing leaves null pointers
// behind, so the same info can be cleared again or refilled without freeing a string twice.
void WQCA_ClearKeyInfo(WQCAKeyInfo* info) {
  if (info == nullptr) {
    return;
  }
  WQBSTR_Free(info->label);
  WQBSTR_Free(info->sourceName);
  WQBSTR_Free(info->certificate);
  memset(info, 0, sizeof(*info));
}

// The count must cover filled or zeroed entries, since the strings of each one are freed. The
// block itself goes back with free, so it has to come from malloc or calloc, as in EnumKeys.
void WQCA_FreeKeyInfoArray(WQCAKeyInfo* array, uint32_t count) {
  if (array == nullptr) {
    return;
  }
  for (uint32_t i = 0; i < count; ++i) {
    WQCA_ClearKeyInfo(&array[i]);
  }
  free(array);
}

// Searches this object's own map and takes no lock itself; the caller must hold Locker() for as
// long as it uses the pointer. A record under release is still found until it is erased, so
// callers test releasing themselves.
WQCAKeyRecord* CWQCA::FindRecord(uint64_t handle) {
  auto found = m_keys.find(static_cast<int64_t>(handle));
  return found != m_keys.end() ? found->second : nullptr;
}

// On success the map holds the record until ReleaseKeyWithReason destroys it. On failure the
// record stays with the caller, who must still dispose of it.
HRESULT CWQCA::RegisterKeyRecord(WQCAKeyRecord* record, uint64_t series, uint64_t* handle) {
  if (record == nullptr) {
    return E_INVALIDARG;
  }
  WQLockGuard guard(Locker());
  // The object number stays within its 16 bits so the series stays intact.
  const uint64_t made = series | (static_cast<uint64_t>(m_objectNumber & 0xFFFFu) << 32) | (m_handleCounter + 1u);
  // With object number 0x12 and a counter of 4, the handle is the series combined with
  // 0x0000001200000005. The insertion may throw when memory runs out, and that must not leave this
  // method as an exception.
  try {
    m_keys.emplace(static_cast<int64_t>(made), record);
  } catch (...) {
    return E_OUTOFMEMORY;
  }
  // Advanced only after the insertion, so a failed registration uses up no number.
  ++m_handleCounter;
  record->handle = made;
  // A loader may have set its own creation time; zero alone is replaced by the present time.
  if (record->created == 0) {
    record->created = Now();
  }
  record->lastUse = record->created;
  // Unlisted keys are announced neither here nor on removal. Results of the event source and the
  // timer are ignored, because the key is already registered at this point.
  if (record->listed != 0 && m_eventSource != nullptr) {
    (void)WQCA_EventSourceKeyAdded(m_eventSource, made);
  }
  (void)WQCA_KeyTimerAddKey(m_keyTimer, made);
  if (handle != nullptr) {
    *handle = made;
  }
  return S_OK;
}

// Builds the info in a local and hands it over only when all three strings are copied, so a
// failure leaves the target untouched and frees the partial copies. The strings are new and belong
// to the caller, who frees them with WQCA_ClearKeyInfo.
HRESULT CWQCA::FillKeyInfo(const WQCAKeyRecord& record, WQCAKeyInfo* info) {
  WQCAKeyInfo local{};
  local.handle = record.handle;
  // Form 0 is reported as class 1 and every other form as class 2.
  local.keyClass = record.form == 0 ? 1 : 2;
  local.kind = record.kind;
  local.origin = record.origin;
  local.fromSingleSignOn = record.fromSingleSignOn;
  memcpy(local.keyId, record.keyId, sizeof(local.keyId));
  local.created = record.created;
  local.lastUse = record.lastUse;
  HRESULT hr = CopyBstr(record.label, &local.label);
  if (SUCCEEDED(hr)) {
    hr = CopyBstr(record.sourceName, &local.sourceName);
  }
  if (SUCCEEDED(hr)) {
    hr = CopyBstr(record.certificate, &local.certificate);
  }
  if (FAILED(hr)) {
    WQCA_ClearKeyInfo(&local);
    return hr;
  }
  // Without a certificate the status and both dates stay zero instead of showing whatever the
  // record holds.
  if (record.certificate != nullptr) {
    local.certStatus = record.certStatus;
    local.notBefore = record.notBefore;
    local.notAfter = record.notAfter;
  }
  *info = local;
  return S_OK;
}

// Puts the parent's keys first and this object's listed keys after them. Passing null for keys
// asks for the count alone; a full call can return fewer entries, because it leaves out keys whose
// info cannot be built. The array belongs to the caller and is freed with WQCA_FreeKeyInfoArray.
HRESULT CWQCA::EnumKeys(WQCAKeyInfo** keys, uint32_t* count) {
  WQLockGuard guard(Locker());
  if (count == nullptr) {
    return E_INVALIDARG;
  }
  WQCAKeyInfo* inherited = nullptr;
  uint32_t inheritedCount = 0;
  // A parent that fails is treated as having no keys, so this object's own keys are still listed.
  // In a count request the parent gets null too and builds no array.
  if (m_parent != nullptr && FAILED(m_parent->EnumKeys(keys != nullptr ? &inherited : nullptr, &inheritedCount))) {
    inherited = nullptr;
    inheritedCount = 0;
  }
  uint32_t own = 0;
  for (const auto& entry : m_keys) {
    if (entry.second->form <= 1 && entry.second->listed != 0) {
      ++own;
    }
  }
  const uint32_t total = inheritedCount + own;
  if (keys != nullptr) {
    *keys = nullptr;
  }
  *count = 0;
  // Both outputs are already null and zero here, so an empty registry is a success and not an
  // error.
  if (total == 0) {
    WQCA_FreeKeyInfoArray(inherited, inheritedCount);
    return S_OK;
  }
  if (keys == nullptr) {
    *count = total;
    return S_OK;
  }
  auto* array = static_cast<WQCAKeyInfo*>(calloc(total, sizeof(WQCAKeyInfo)));
  if (array == nullptr) {
    WQCA_FreeKeyInfoArray(inherited, inheritedCount);
    return E_OUTOFMEMORY;
  }
  if (inheritedCount != 0) {
    memcpy(array, inherited, inheritedCount * sizeof(WQCAKeyInfo));
    free(inherited);  // the strings now belong to the new array
  }
  uint32_t filled = inheritedCount;
  for (const auto& entry : m_keys) {
    // GetKeyInfo takes the lock again on the same thread, so Locker() must allow re-entry. When it
    // fails, filled does not move and the next key uses the same slot.
    if (entry.second->form <= 1 && entry.second->listed != 0 &&
        SUCCEEDED(GetKeyInfo(entry.second->handle, &array[filled]))) {
      ++filled;
    }
  }
  // Trims the block to the entries really present: with a total of 5 and one key skipped, 4
  // entries move to a block of 4. The strings move with them, so only the old block is freed.
  if (filled < total) {
    if (filled == 0) {
      free(array);
      return S_OK;
    }
    auto* exact = static_cast<WQCAKeyInfo*>(malloc(filled * sizeof(WQCAKeyInfo)));
    // The array is still the sole owner of the copied strings, so it is freed together with them,
    // counting filled entries and not total.
    if (exact == nullptr) {
      WQCA_FreeKeyInfoArray(array, filled);
      return E_OUTOFMEMORY;
    }
    memcpy(exact, array, filled * sizeof(WQCAKeyInfo));
    free(array);
    array = exact;
  }
  *keys = array;
  *count = filled;
  return S_OK;
}

// A record of this object answers directly, and the parent is asked only when the handle is not in
// the map. The info is zeroed first, so after a failure it holds no strings to free.
HRESULT CWQCA::GetKeyInfo(uint64_t handle, WQCAKeyInfo* info) {
  WQLockGuard guard(Locker());
  if (info == nullptr) {
    return E_INVALIDARG;
  }
  memset(info, 0, sizeof(*info));
  WQCAKeyRecord* record = FindRecord(handle);
  if (record != nullptr) {
    // A record under release stays in the map until it is erased, while its strings are being
    // freed, so its handle is already treated as invalid.
    return record->releasing != 0 ? E_WQ_INVALID_KEY_HANDLE : FillKeyInfo(*record, info);
  }
  if (m_parent == nullptr) {
    return E_WQ_INVALID_KEY_HANDLE;
  }
  // The parent writes into a local, which keeps the caller's info zeroed if the parent fails
  // halfway.
  WQCAKeyInfo local{};
  const HRESULT hr = m_parent->GetKeyInfo(handle, &local);
  if (FAILED(hr)) {
    WQCA_ClearKeyInfo(&local);
    return hr;
  }
  *info = local;
  return S_OK;
}

// Compares the 16-byte ids one by one; the first match in map order wins, and this object's keys
// take precedence over the parent's.
HRESULT CWQCA::RegistryFindKeyById(const uint8_t* keyId, uint64_t* handle) {
  WQLockGuard guard(Locker());
  if (keyId == nullptr || handle == nullptr) {
    return E_INVALIDARG;
  }
  for (const auto& entry : m_keys) {
    if (memcmp(entry.second->keyId, keyId, 16) == 0) {
      *handle = entry.second->handle;
      return S_OK;
    }
  }
  if (m_parent != nullptr) {
    return Clamp(m_parent->FindKeyById(keyId, handle));
  }
  return E_WQ_ACCESSKEY_NOTFOUND;
}

HRESULT CWQCA::RegistryGetKeyId(uint64_t handle, uint8_t keyId[16]) {
  WQLockGuard guard(Locker());
  if (keyId == nullptr) {
    return E_INVALIDARG;
  }
  // Runs before the lookup, so a handle that is refused here is not passed on to the parent
  // either.
  if (!PassesAcceptance(handle)) {
    return E_WQ_INVALID_KEY_HANDLE;
  }
  WQCAKeyRecord* record = FindRecord(handle);
  if (record == nullptr) {
    return m_parent != nullptr ? Clamp(m_parent->GetKeyId(handle, keyId)) : E_WQ_INVALID_KEY_HANDLE;
  }
  if (record->releasing != 0) {
    return E_WQ_INVALID_KEY_HANDLE;
  }
  memcpy(keyId, record->keyId, 16);
  return S_OK;
}

// The label is a fresh copy that the caller must free. A key without a label gives S_OK and a null
// label, not an error.
HRESULT CWQCA::GetKeyLabel(uint64_t handle, WQBstr* label) {
  WQLockGuard guard(Locker());
  if (label == nullptr) {
    return E_INVALIDARG;
  }
  if (!PassesAcceptance(handle)) {
    return E_WQ_INVALID_KEY_HANDLE;
  }
  WQCAKeyRecord* record = FindRecord(handle);
  if (record == nullptr) {
    return m_parent != nullptr ? Clamp(m_parent->GetKeyLabel(handle, label)) : E_WQ_INVALID_KEY_HANDLE;
  }
  if (record->releasing != 0) {
    return E_WQ_INVALID_KEY_HANDLE;
  }
  return CopyBstr(record->label, label);
}

// Replaces the whole mask instead of adding to it. Bit n stands for group n in ReleaseKeyGroup:
// mask 0x5 lets groups 0 and 2 release the key.
HRESULT CWQCA::SetKeyReleaseMask(uint64_t handle, uint32_t mask) {
  WQLockGuard guard(Locker());
  if (!PassesAcceptance(handle)) {
    return E_WQ_INVALID_KEY_HANDLE;
  }
  WQCAKeyRecord* record = FindRecord(handle);
  if (record == nullptr) {
    return m_parent != nullptr ? Clamp(m_parent->SetKeyReleaseMask(handle, mask)) : E_WQ_INVALID_KEY_HANDLE;
  }
  if (record->releasing != 0) {
    return E_WQ_INVALID_KEY_HANDLE;
  }
  record->releaseMask = mask;
  return S_OK;
}

HRESULT CWQCA::ReleaseKey(uint64_t handle) { return ReleaseKeyWithReason(handle, WQCA_RELEASE_ORDINARY); }

// Destroys an own record, then erases it, then tells the listeners and the timer. A handle that is
// not in the map goes to the parent or, when there is none, to the provider as a plain core key.
HRESULT CWQCA::ReleaseKeyWithReason(uint64_t handle, uint32_t reason) {
  WQLockGuard guard(Locker());
  auto found = m_keys.find(static_cast<int64_t>(handle));
  if (found == m_keys.end()) {
    if (m_parent != nullptr) {
      // The parent's ReleaseKey takes no reason, so the one given here is not passed up.
      return Clamp(m_parent->ReleaseKey(handle));
    }
    // Not a registry handle: a crypto-core key of the caller's.
    if (m_provider.DestroyKey == nullptr) {
      return E_WQ_CRYPTO_KEY_INVALID;
    }
    return Clamp(m_provider.DestroyKey(handle));
  }
  WQCAKeyRecord* record = found->second;
  // Stops a second release of the same record from within the calls that the first one makes,
  // which would free its contents twice.
  if (record->releasing != 0) {
    return E_WQ_INVALID_KEY_HANDLE;
  }
  // Saved now because DestroyKeyRecord deletes the record, and the events below still need both
  // values.
  const uint32_t listed = record->listed;
  const uint32_t kind = record->kind;
  DestroyKeyRecord(record, reason);
  // Follows the destruction because DestroyKeyRecord walks the map itself. Between the two steps
  // the entry points to a deleted record, so nothing that reads the map may be placed there.
  m_keys.erase(found);
  if (listed != 0) {
    if (m_eventSource != nullptr) {
      (void)WQCA_EventSourceKeyRemoved(m_eventSource, handle, reason);
    }
    if (kind == 2 && m_tokenEvents != nullptr) {
      (void)WQCA_TokenEventsKeyRemoved(m_tokenEvents, handle);
    }
  }
  // A release with the timer reason leaves the timer's entry alone; any other reason removes it.
  if (reason != WQCA_RELEASE_TIMER) {
    (void)WQCA_KeyTimerRemoveKey(m_keyTimer, handle);
  }
  return S_OK;
}

// The group number is reduced modulo 32 to select a mask bit: group 34 gives bit 2, value 0x4. The
// unreduced number is also passed on as the release reason. Single failures are ignored and the
// result is S_OK.
HRESULT CWQCA::ReleaseKeyGroup(uint32_t group) {
  WQLockGuard guard(Locker());
  const uint32_t bit = 1u << (group % 32);
  for (auto it = m_keys.begin(); it != m_keys.end();) {
    WQCAKeyRecord* record = it->second;
    // Leaving out records already under release matters for the restart below: without that test
    // the loop could keep choosing a record that cannot be released.
    if (record->releasing == 0 && (record->releaseMask & bit) != 0) {
      (void)ReleaseKeyWithReason(record->handle, group);
      it = m_keys.begin();  // the release changed the map
    } else {
      ++it;
    }
  }
  if (m_parent != nullptr) {
    (void)m_parent->ReleaseKeyGroup(group);
  }
  return S_OK;
}

// Lists this object's own keys without the parent's, unlike EnumKeys. It counts first and fills
// afterwards, so both loops must apply the same test and the caller must hold the lock across
// them, or the array could overflow. The caller frees the array with free.
HRESULT CWQCA::EnumKeyHandlesWorker(uint32_t* count, uint64_t** handles) {
  if (count == nullptr || handles == nullptr) {
    return E_INVALIDARG;
  }
  *count = 0;
  *handles = nullptr;
  uint32_t n = 0;
  for (const auto& entry : m_keys) {
    // The && binds tighter than the conditional, so 1 is added only when the key is listed and not
    // under release.
    n += entry.second->listed != 0 && entry.second->releasing == 0 ? 1 : 0;
  }
  if (n == 0) {
    return S_OK;
  }
  auto* array = static_cast<uint64_t*>(malloc(n * sizeof(uint64_t)));
  if (array == nullptr) {
    return E_OUTOFMEMORY;
  }
  uint32_t i = 0;
  for (const auto& entry : m_keys) {
    if (entry.second->listed != 0 && entry.second->releasing == 0) {
      array[i++] = entry.second->handle;
    }
  }
  *handles = array;
  *count = n;
  return S_OK;
}

HRESULT CWQCA::EnumKeyHandles(uint32_t* count, uint64_t** handles) {
  WQLockGuard guard(Locker());
  if (handles == nullptr) {
    return E_INVALIDARG;
  }
  // The worker insists on a count pointer while the caller may leave it out, so a local stands in
  // between.
  uint32_t n = 0;
  const HRESULT hr = EnumKeyHandlesWorker(&n, handles);
  if (count != nullptr) {
    *count = n;
  }
  return hr;
}

// Returns E_PENDING while a request is running, a stored failure, or S_OK with the status. In
// trustState, 0 means not evaluated, 1 a request under way, 2 a stored result, and 3 that
// evaluation was off or not needed.
HRESULT CWQCA::GetKeyTrust(uint64_t handle, uint32_t* status, WQBstr* text) {
  WQLockGuard guard(Locker());
  if (!PassesAcceptance(handle)) {
    return E_WQ_INVALID_KEY_HANDLE;
  }
  WQCAKeyRecord* record = FindRecord(handle);
  if (record == nullptr) {
    return m_parent != nullptr ? Clamp(m_parent->GetKeyTrust(handle, status, text)) : E_WQ_INVALID_KEY_HANDLE;
  }
  if (record->releasing != 0) {
    return E_WQ_INVALID_KEY_HANDLE;
  }
  if (text != nullptr) {
    *text = nullptr;
  }
  // Records of form 0 are reported as trusted without any evaluation.
  if (record->form == 0) {
    if (status != nullptr) {
      *status = WQTRUST_STATUS_TRUSTED;
    }
    return S_OK;
  }
  bool evaluate = false;
  switch (record->trustState) {
    case 1:
      return E_PENDING;
    case 3:
      // State 3 holds only while the policies still switch evaluation off. Once they no longer do,
      // the key is evaluated now.
      if (TrustEvaluationOff()) {
        if (status != nullptr) {
          *status = WQTRUST_STATUS_TRUSTED;
        }
        return S_OK;
      }
      evaluate = true;
      break;
    case 0:
      evaluate = true;
      break;
    default: {
      const WQFileTime now = Now();
      // Holds the limit at 0 when the clock value is less than a day, so the subtraction cannot go
      // below zero.
      const WQFileTime dayAgo = now > kOneDay ? now - kOneDay : 0;
      // A stored result is used for one day: one from 23 hours ago is reported again, one from 25
      // hours ago is older than the limit and is evaluated anew.
      evaluate = WQTIME_CompareFileTime(&record->trustTime, &dayAgo) < 0;
      break;
    }
  }
  if (evaluate) {
    // Needed because StartKeyTrust returns at once for a record whose state is not 0.
    record->trustState = 0;
    // State 1 means the answer will come through OnTrustResult, so the caller has to ask again
    // later. If the evaluation ended at once, the code goes on with what was stored.
    if (SUCCEEDED(StartKeyTrust(record)) && record->trustState == 1) {
      return E_PENDING;
    }
    if (record->trustState == 3) {
      if (status != nullptr) {
        *status = WQTRUST_STATUS_TRUSTED;
      }
      return S_OK;
    }
  }
  if (record->trustResult < 0) {
    return record->trustResult;
  }
  if (record->trustResultObject == nullptr) {
    return E_FAIL;
  }
  uint32_t value = 0;
  HRESULT hr = record->trustResultObject->GetStatus(&value);
  if (FAILED(hr)) {
    return hr;
  }
  if (text != nullptr && value != WQTRUST_STATUS_TRUSTED) {
    wchar_t* message = nullptr;
    const HRESULT got = record->trustResultObject->GetMessage(&message, 1);
    // Running out of memory is the one message failure that ends the call. After any other, text
    // stays null and the status is still reported.
    if (got == E_OUTOFMEMORY) {
      return got;
    }
    if (SUCCEEDED(got) && message != nullptr) {
      *text = WQBSTR_Alloc(message);
      free(message);
      if (*text == nullptr) {
        return E_OUTOFMEMORY;
      }
    }
  }
  if (status != nullptr) {
    *status = value;
  }
  return S_OK;
}

// Called with the answer to a request from StartKeyTrust. An answer that fits no waiting record is
// dropped with S_OK.
HRESULT CWQCA::OnTrustResult(uint64_t callerValue, uint32_t requestNumber, iWQTrustResult* result) {
  WQLockGuard guard(Locker());
  for (auto& entry : m_keys) {
    WQCAKeyRecord* record = entry.second;
    // The caller value is the record's address and is only compared with records in the map, so a
    // late answer for a deleted record is never followed as a pointer. The request number keeps an
    // answer to an earlier request from being taken for the current one.
    if (reinterpret_cast<uint64_t>(record) == callerValue && record->releasing == 0 && record->trustState == 1 &&
        record->trustCookie == requestNumber) {
      if (record->trustResultObject != nullptr) {
        record->trustResultObject->Release();
      }
      // The record holds its own reference, which is dropped when a new evaluation starts or the
      // record is destroyed.
      record->trustResultObject = result;
      if (result != nullptr) {
        result->AddRef();
      }
      record->trustResult = result != nullptr ? result->GetResult() : E_FAIL;
      // Together with trustTime this starts the one-day period that GetKeyTrust measures.
      record->trustState = 2;
      record->trustCookie = 0;
      record->trustTime = Now();
      return S_OK;
    }
  }
  return S_OK;
}

// --- record services --------------------------------------------------------------------

HRESULT CWQCA::StartKeyTrust(WQCAKeyRecord* record) {
  if (record == nullptr) {
    return E_INVALIDARG;
  }
  // S_FALSE says that nothing was started: a request is running or a result is stored. To force a
  // new evaluation the caller sets the state to 0 first.
  if (record->form != 0 && record->trustState != 0) {
    return S_FALSE;
  }
  if (record->trustResultObject != nullptr) {
    record->trustResultObject->Release();
    record->trustResultObject = nullptr;
  }
  if (record->form == 0 || TrustEvaluationOff()) {
    WQRTC_CHECK(record->form == 0 || record->certificate != nullptr);
    record->trustState = 3;
    record->trustResult = S_FALSE;
    record->trustCookie = 0;
    record->trustTime = Now();
    return S_FALSE;
  }
  WQRTC_CHECK(record->certificate != nullptr);
  if (m_trust == nullptr) {
    record->trustState = 2;
    record->trustResult = S_OK;
    record->trustTime = Now();
    return S_OK;
  }
  iWQTrustResponse* response = nullptr;
  HRESULT hr = QueryOwnInterface(IID_iWQTrustResponse, reinterpret_cast<void**>(&response));
  if (SUCCEEDED(hr)) {
    // A trust object that does not implement policies is still used; only other failures stop the
    // evaluation, leaving the state at 0.
    hr = ApplyTrustPolicies(m_trust, 0);
    if (hr == E_NOTIMPL) {
      hr = S_OK;
    }
  }
  if (FAILED(hr)) {
    if (response != nullptr) {
      response->Release();
    }
    return hr;
  }
  // Set before the request goes out, because OnTrustResult accepts answers only for records in
  // state 1.
  record->trustState = 1;
  record->trustResult = m_trust->EvaluateAndRespond(record->certificate, nullptr, response,
                                                    reinterpret_cast<uint64_t>(record), &record->trustCookie, 1);
  // A request that could not be sent counts as a finished evaluation. Its failure code is stored
  // with the time, so GetKeyTrust returns it for a day before trying again.
  if (FAILED(record->trustResult)) {
    record->trustState = 2;
    record->trustTime = Now();
  }
  response->Release();
  return S_OK;
}

HRESULT CWQCA::CheckCertificateTrust(const WQBstr certificate, const WQBstr* more, uint32_t moreCount,
                                     uint32_t unused, uint32_t privateUse) {
  (void)unused;
  WQRTC_CHECK(certificate != nullptr);
  const int32_t control = WQPOL_GetInt(kWQCAPolicyUserKeyTrustControl);
  // The check runs only for control values 1 and 3; any other value accepts the certificate
  // unseen.
  if (WQPOL_GetBool(kWQCAPolicyDisableCertChainControl) != 0 || (control != 1 && control != 3)) {
    return S_OK;
  }
  iWQTrust* trust = nullptr;
  HRESULT hr = CreateTrustObject(&trust, privateUse);
  if (hr == E_NOTIMPL) {
    return S_OK;  // no trust evaluation available
  }
  if (FAILED(hr)) {
    return hr;
  }
  // Stops at the first certificate that cannot be added, and the evaluation is then skipped.
  for (uint32_t i = 0; i < moreCount && SUCCEEDED(hr); ++i) {
    hr = trust->AddCertificate(more[i]);
  }
  iWQTrustResult* result = nullptr;
  if (SUCCEEDED(hr)) {
    hr = trust->Evaluate(certificate, nullptr, &result, 1);
  }
  if (SUCCEEDED(hr)) {
    uint32_t status = 0;
    uint32_t errors = 0;
    (void)result->GetStatus(&status);
    (void)result->GetErrorFlags(&errors);
    if (status == WQTRUST_STATUS_NOT_TRUSTED) {
      // The mask ignores the two bits 0x01000000 and 0x40. With control 3, errors of 0x01000040
      // give a warning, while 0x41 leaves 0x1 and gives an error. With control 1 every untrusted
      // certificate is an error.
      hr = control == 3 && (errors & 0xFEFFFFBFu) == 0 ? S_WQTRUST_CERT_WARNING : E_WQTRUST_CERT_ERROR;
    } else if (status == WQTRUST_STATUS_TRUSTED_WITH_INFO) {
      hr = S_WQTRUST_CERT_WARNING;
    } else {
      hr = S_OK;
    }
  }
  if (result != nullptr) {
    result->Release();
  }
  trust->Release();
  return hr;
}

// Gives back what the record owns according to its kind and deletes it, but does not take it out
// of the map; that is the caller's task. The pointer is invalid afterwards.
void CWQCA::DestroyKeyRecord(WQCAKeyRecord* record, uint32_t reason) {
  if (record == nullptr) {
    return;
  }
  WQRTC_CHECK(record->releasing == 0);
  // Set before any call out, so lookups made meanwhile refuse the handle.
  record->releasing = 1;
  switch (record->kind) {
    case 1:
      if (m_provider.DestroyKey != nullptr) {
        if (record->form == 0 && record->secretKey != 0) {
          (void)m_provider.DestroyKey(record->secretKey);
        } else if (record->form == 1 && record->privateKey != 0) {
          (void)m_provider.DestroyKey(record->privateKey);
          if (record->publicKey != 0) {
            (void)m_provider.DestroyKey(record->publicKey);
          }
        }
      }
      break;
    case 2:
      if (m_tokenCollection != nullptr && record->tokenSession != 0) {
        // Releasing the last key of a token logs its user out.
        bool last = true;
        for (const auto& entry : m_keys) {
          // The record itself is still in the map and must not count as another key. With two keys
          // on one token, releasing the first finds the second and keeps the login; releasing the
          // second finds none and logs out.
          if (entry.second != record && entry.second->kind == 2 && entry.second->releasing == 0 &&
              entry.second->token == record->token) {
            last = false;
            break;
          }
        }
        if (last) {
          (void)m_tokenCollection->Logout2(record->tokenSession);
        }
        (void)m_tokenCollection->CloseSession(record->tokenSession);
      }
      // The public half of a token key is a separate core key, so closing the session does not
      // remove it.
      if (record->publicKey != 0 && m_provider.DestroyKey != nullptr) {
        (void)m_provider.DestroyKey(record->publicKey);
      }
      break;
    case 3:
      if (record->containerKey != nullptr) {
        WQCAContainerKey* key = record->containerKey;
        // An extra reference keeps the key usable in this block after the store or the release
        // below has taken the record's own reference.
        WQCA_ContainerKeyAddRef(key);
        if (m_containerKeyStore != nullptr) {
          // A release for the power reason always passes 1, whatever m_keepContainerKeys says; the
          // branch without a store likewise does not delete the key then.
          m_containerKeyStore->ReleaseContainerKey(key, reason == WQCA_RELEASE_POWER ? 1 : m_keepContainerKeys);
        } else {
          if (m_keepContainerKeys == 0 && reason != WQCA_RELEASE_POWER) {
            (void)WQCA_ContainerKeyDelete(key);
          }
          // Without a store nothing takes the record's reference over.
          WQCA_ContainerKeyRelease(key);
        }
        record->containerKey = nullptr;
        WQCA_ContainerKeyRelease(key);
      }
      break;
    default:
      break;
  }
  // A request still running is cancelled before the record goes, since it carries the record's
  // address as its caller value.
  if (m_trust != nullptr && record->form == 1 && record->trustState == 1) {
    (void)m_trust->CancelRequest(record->trustCookie);
  }
  WQBSTR_Free(record->label);
  WQBSTR_Free(record->sourceName);
  WQBSTR_Free(record->certificate);
  if (record->trustResultObject != nullptr) {
    record->trustResultObject->Release();
  }
  delete record;
}

// --- crypto-core keys and container listings ----------------------------------------------

HRESULT CWQCA::DuplicateCoreKey(uint64_t key, uint64_t* copy) {
  if (copy == nullptr) {
    return E_INVALIDARG;
  }
  // The provider is a table of function pointers whose entries may be missing, so each of these
  // wrappers tests its entry before the call.
  if (m_provider.DuplicateKey == nullptr) {
    return E_NOT_INITIALIZED;
  }
  return Clamp(m_provider.DuplicateKey(key, copy));
}

HRESULT CWQCA::SetKeyId(uint64_t key, const uint8_t* keyId) {
  if (m_provider.SetKeyId == nullptr) {
    return E_NOT_INITIALIZED;
  }
  return Clamp(m_provider.SetKeyId(key, keyId));
}

HRESULT CWQCA::CoreFindKeyById(const uint8_t* keyId, uint64_t* key) {
  if (key == nullptr) {
    return E_INVALIDARG;
  }
  if (m_provider.FindKeyById == nullptr) {
    return E_NOT_INITIALIZED;
  }
  return Clamp(m_provider.FindKeyById(keyId, key));
}

HRESULT CWQCA::CoreGetKeyId(uint64_t key, uint8_t keyId[16]) {
  if (keyId == nullptr) {
    return E_INVALIDARG;
  }
  if (m_provider.GetKeyId == nullptr) {
    return E_NOT_INITIALIZED;
  }
  uint8_t local[16] = {};
  const HRESULT hr = m_provider.GetKeyId(key, local);
  if (FAILED(hr)) {
    return hr;
  }
  static const uint8_t kZero[16] = {};
  // An id of sixteen zero bytes counts as no id. The caller's buffer is written only for a real
  // one.
  if (memcmp(local, kZero, 16) == 0) {
    return E_NOTFOUND;
  }
  memcpy(keyId, local, 16);
  return S_OK;
}

HRESULT CWQCA::GetContainerKeys(void** keys, uint32_t* count) {
  return WQCA_ContainerListKeys(m_keyContainer, keys, count, m_signOnly, 0);
}

// Only bit 0 of the flags is passed on: 0x3 becomes 1 and 0x2 becomes 0. GetContainerKeys is the
// same listing with that bit clear.
HRESULT CWQCA::GetContainerKeysEx(uint32_t flags, void** keys, uint32_t* count) {
  return WQCA_ContainerListKeys(m_keyContainer, keys, count, m_signOnly, flags & 1);
}

