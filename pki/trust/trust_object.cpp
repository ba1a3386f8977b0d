// The trust object: options, anchors and usages from the policies, the
// certificate stores an evaluation reads, and the three ways of asking.
#include <atomic>
#include <cstdlib>
#include <cwchar>
#include <string>

#include "foundation/wqguid.h"
#include "foundation/wqprop.h"
#include "foundation/wqresult.h"
#include "pki/csresources.h"
#include "pki/wqcertstores.h"
#include "pki/wqtrust.h"
#include "policy/policies.h"
#include "trust/trust_engine.h"

namespace {

// These indices go to the WQPOL readers. The two PrivUse rows stand in for 32 and 33 when the
// trust object has the private-use option.
constexpr uint32_t kPolicyRelaxCertChainErrors = 30;
constexpr uint32_t kPolicyRestrictCertRoots = 31;
constexpr uint32_t kPolicyCanUseOutOfDate = 32;
constexpr uint32_t kPolicyOutOfDateDelay = 33;
constexpr uint32_t kPolicyForceCrlRefresh = 34;
constexpr uint32_t kPolicyCanUseOutOfDatePrivUse = 44;
constexpr uint32_t kPolicyOutOfDateDelayPrivUse = 45;
constexpr uint32_t kPolicyDisableLocalCertStore = 51;
// 1193046 * 3600 = 4294965600 still fits; one hour more would wrap round to 1904 seconds.
constexpr uint32_t kMaxRefreshHours = 1193046;  // hours whose seconds fit 32 bits

// {CreateTrust flag, option bit}
constexpr struct {
  uint32_t flag;
  uint32_t option;
} kFlagOptions[] = {
    {WQTRUST_CREATE_TRUSTED_STORE_ANCHORS, WQTRUST_OPT_TRUSTED_STORE_ANCHORS},
    {WQTRUST_CREATE_NO_EKU_RESTRICTION, WQTRUST_OPT_NO_EKU_RESTRICTION},
    {WQTRUST_CREATE_MARKED, WQTRUST_OPT_MARKED},
    {WQTRUST_CREATE_PRIVATE_USE, WQTRUST_OPT_PRIVATE_USE},
};

// Shared by all trust objects of the process, hence atomic: objects on different threads draw
// different numbers. The first number handed out is 1.
std::atomic<uint32_t> g_requests{0};

// Owns the engine and the two store sets it reads. Each evaluation takes the same path:
// PrepareStoreSets opens or reuses the sets and attaches them, PrepareSafe fills the evaluation
// set, then the engine runs. The members have no lock, so one object serves one thread at a time.
class CWQTrust : public CWQInternalComRootTpl<CWQTrust>, public virtual iWQTrust {
 public:
  using Interfaces = WQInterfaces<CWQTrust, iWQTrust>;

  ~CWQTrust() override {
    // Either pointer is null when no evaluation got as far as opening that set. The closing
    // happens here because the members are still alive in the destructor's body.
    for (iCertStoreResources* stores : {m_evaluation.Get(), m_cache.Get()}) {
      if (stores != nullptr) {
        (void)stores->CloseCertStore();
      }
    }
  }

  HRESULT Init() override {
    // Read once: a policy changed later does not reach this object. Without Init the field stays 0
    // and local stores are allowed.
    m_disableLocal = WQPOL_GetBool(kPolicyDisableLocalCertStore);
    return S_OK;
  }
  HRESULT NoOperation() override { return S_OK; }
  HRESULT SetOptions(const WQTrustOptions* options) override {
    m_engine.SetOptions(options);
    return S_OK;
  }
  HRESULT GetOptions(WQTrustOptions* options) override {
    if (options == nullptr) {
      return E_POINTER;
    }
    m_engine.GetOptions(options);
    return S_OK;
  }
  HRESULT AddTrustedRootDigest(uint32_t kind, const uint8_t* bytes, uint32_t length) override {
    return m_engine.AddTrustedRootDigest(kind, bytes, length);
  }
  HRESULT AddAcceptedExtendedKeyUsage(const wchar_t* oid) override { return m_engine.AddAcceptedExtendedKeyUsage(oid); }
  HRESULT AddCertificate(const WQBstr certificate) override { return m_engine.AddCertificate(certificate); }

  // Works synchronously: the callback runs on the calling thread before this method returns. After
  // any failure it is not called at all, and the return code is the only answer.
  HRESULT EvaluateWithCallback(const WQBstr certificate, const WQTrustOptions* options, WQTrustCallback callback,
                               uint64_t value1, uint64_t value2, uint32_t* requestNumber,
                               uint32_t useLocal) override {
    if (callback == nullptr) {
      return E_INVALIDARG;
    }
    const bool local = UsesLocal(useLocal);
    HRESULT hr = PrepareStoreSets(local);
    if (SUCCEEDED(hr)) {
      hr = PrepareSafe(local);
    }
    if (FAILED(hr)) {
      return hr;
    }
    // Drawn only once the stores are ready, so a failed preparation uses up no number. It is
    // stored before the evaluation, so the caller's variable is already set when the callback
    // runs.
    const uint32_t number = ++g_requests;
    if (requestNumber != nullptr) {
      *requestNumber = number;
    }
    iWQTrustResult* result = nullptr;
    hr = m_engine.Evaluate(certificate, options, &result);
    if (FAILED(hr)) {
      return hr;
    }
    callback(value1, value2, number, result);  // the callback owns the reference
    return S_OK;
  }

  // Differs from EvaluateWithCallback in one failure: when PrepareSafe fails, the receiver still
  // gets a result, which carries the code, and the call returns S_OK. Failures of the store sets
  // or of the engine are returned without calling the receiver.
  HRESULT EvaluateAndRespond(const WQBstr certificate, const WQTrustOptions* options, iWQTrustResponse* receiver,
                             uint64_t callerValue, uint32_t* requestNumber, uint32_t useLocal) override {
    if (receiver == nullptr) {
      return E_INVALIDARG;
    }
    // Drawn before any preparation, so the caller has a number even when the call then fails.
    const uint32_t number = ++g_requests;
    if (requestNumber != nullptr) {
      *requestNumber = number;
    }
    const bool local = UsesLocal(useLocal);
    HRESULT hr = PrepareStoreSets(local);
    if (FAILED(hr)) {
      return hr;
    }
    WQComPtr<iWQTrustResult> result;
    hr = PrepareSafe(local);
    if (FAILED(hr)) {
      // The receiver learns why "safe" could not be prepared.
      WQComPtr<iWQTrustResultInternal> writer;
      HRESULT made = WQPKI_CreateTrustResult(result.Put());
      if (SUCCEEDED(made)) {
        made = result.As(&writer);
      }
      if (FAILED(made)) {
        return made;
      }
      // With a failed code set, GetStatus answers "not trusted" and the result's other getters
      // return this code.
      writer->SetResult(hr);
    } else {
      hr = m_engine.Evaluate(certificate, options, result.Put());
      if (FAILED(hr)) {
        return hr;
      }
    }
    // The receiver only borrows the result: the local pointer drops its reference on return, so a
    // receiver that keeps the result must add its own.
    receiver->OnTrustResult(callerValue, number, result.Get());
    return S_OK;
  }

  HRESULT Reserved14() override { return S_OK; }
  HRESULT CancelRequest(uint32_t requestNumber) override {
    (void)requestNumber;  // answers are given before the call returns
    return S_OK;
  }
  void Reserved16() override {}

  HRESULT Evaluate(const WQBstr certificate, const WQTrustOptions* options, iWQTrustResult** result,
                   uint32_t useLocal) override {
    if (result == nullptr) {
      return E_INVALIDARG;
    }
    *result = nullptr;
    const bool local = UsesLocal(useLocal);
    HRESULT hr = PrepareStoreSets(local);
    if (SUCCEEDED(hr)) {
      hr = PrepareSafe(local);
    }
    return SUCCEEDED(hr) ? m_engine.Evaluate(certificate, options, result) : hr;
  }

  // Grace days and CRL refresh period from the policies.
  void ApplyCertificatePolicies() {
    // Starts from the engine's present options so that the flags set earlier survive. The
    // private-use bit must already be among them, because it selects which pair of policies is
    // read.
    WQTrustOptions options = {};
    m_engine.GetOptions(&options);
    const bool privateUse = (options.flags & WQTRUST_OPT_PRIVATE_USE) != 0;
    const uint32_t allowed = WQPOL_GetBool(privateUse ? kPolicyCanUseOutOfDatePrivUse : kPolicyCanUseOutOfDate);
    const int32_t days = WQPOL_GetInt(privateUse ? kPolicyOutOfDateDelayPrivUse : kPolicyOutOfDateDelay);
    // A negative delay grants no grace (as a count of days it would be
    // read as some eleven million years).
    options.graceDays = allowed != 0 && days > 0 ? static_cast<uint32_t>(days) : 0;
    uint32_t hours = static_cast<uint32_t>(WQPOL_GetInt(kPolicyForceCrlRefresh));
    // The cap is applied before the multiplication so that the product cannot overflow. A negative
    // policy number, read as unsigned, also ends at the cap.
    options.crlRefreshSeconds = (hours < kMaxRefreshHours ? hours : kMaxRefreshHours) * 3600u;
    m_engine.SetOptions(&options);
  }

 private:
  // The policy overrules the caller: it can turn local stores off, but never on for a caller who
  // passed 0.
  bool UsesLocal(uint32_t useLocal) const { return useLocal != 0 && m_disableLocal == 0; }

  // A non-local call always gets a new, empty memory set, so nothing carries over from the
  // evaluation before. A local call reuses the container set if the last set was local too.
  // Example: calls with local, local, non-local, local open container, nothing, memory, container.
  HRESULT PrepareStoreSets(bool local) {
    HRESULT hr = S_OK;
    if (!local || m_localMode == 0 || !m_cache) {
      if (!local || m_localMode == 0) {
        WQComPtr<iCertStoreResources> evaluation;
        hr = WQPKI_CreateCertStoreResources(evaluation.Put());
        if (SUCCEEDED(hr)) {
          hr = evaluation->Open(local ? WQCSR_KIND_CONTAINER : WQCSR_KIND_MEMORY);
        }
        if (FAILED(hr)) {
          // The old set and m_localMode are still untouched here, so a failed opening leaves the
          // object as it was.
          return hr;
        }
        if (m_evaluation) {
          (void)m_evaluation->CloseCertStore();
        }
        m_evaluation = evaluation;
        m_localMode = local ? 1 : 0;
      }
      // Opened once and kept for the object's life. It can be missing while m_localMode is 1, when
      // an earlier call opened the evaluation set but failed on the cache; then only the cache is
      // tried again.
      if (!m_cache) {
        WQComPtr<iCertStoreResources> cache;
        hr = WQPKI_CreateCertStoreResources(cache.Put());
        if (SUCCEEDED(hr)) {
          hr = cache->Open(WQCSR_KIND_DIRECTORY);
        }
        if (SUCCEEDED(hr)) {
          hr = cache->OpenCertStore(WQPKI_GetCacheStoreName());
        }
        if (FAILED(hr)) {
          return hr;
        }
        // Assigned only after all three steps succeeded, so a half-opened cache is never taken for
        // a ready one.
        m_cache = cache;
      }
    }
    // Repeated on every call, since the evaluation set may just have been replaced and the engine
    // must not go on reading the closed one.
    m_engine.AttachStores(m_cache.Get(), m_evaluation.Get());
    return S_OK;
  }

  // Needs the evaluation set from PrepareStoreSets with the same value of local. It runs for each
  // evaluation, even when the set is reused.
  HRESULT PrepareSafe(bool local) {
    return local ? WQPKI_OpenLocalSafeStore(m_evaluation.Get()) : WQPKI_CreatePolicySafeStore(m_evaluation.Get());
  }

  pki::CWQTrustEngine m_engine;
  WQComPtr<iCertStoreResources> m_evaluation;
  WQComPtr<iCertStoreResources> m_cache;
  // 1 when m_evaluation is a container set; 0 for a memory set and before the first evaluation.
  uint32_t m_localMode = 0;
  uint32_t m_disableLocal = 0;
};

// Hexadecimal property of an item as digest bytes of the given length.
bool DigestProperty(const wchar_t* text, uint32_t length, std::basic_string<uint8_t>* out) {
  uint8_t* bytes = nullptr;
  size_t count = 0;
  // A null text is a property the item does not have, so callers can pass the result of a lookup
  // directly.
  if (text == nullptr || FAILED(WQSTR_HexToBytesAlloc(text, &bytes, &count))) {
    return false;
  }
  // The length must match exactly: a SHA-256 digest is 64 hexadecimal digits for 32 bytes. On a
  // mismatch the output is left alone.
  const bool ok = count == length;
  if (ok) {
    out->assign(bytes, count);
  }
  free(bytes);
  return ok;
}

// Called when the restriction policy is defined. A list that cannot be read, or has no usable
// item, must not lift the restriction, which is why success is tracked in added.
void AddRootDigests(iWQTrust* trust) {
  WQPolicyListItem* items = nullptr;
  uint32_t count = 0;
  bool added = false;
  if (SUCCEEDED(WQPOL_GetList(kPolicyRestrictCertRoots, &items, &count))) {
    for (uint32_t i = 0; i < count; i++) {
      WQProperty** props = nullptr;
      uint32_t propCount = 0;
      // Flag 0 marks an item from the user file: users cannot add roots to the machine's
      // restriction.
      if (items[i].flag == 0 || items[i].value == nullptr ||
          FAILED(WQPROP_Parse(items[i].value, &props, &propCount, 0, 0, 0))) {
        continue;
      }
      std::basic_string<uint8_t> digest;
      const wchar_t* sha512 = WQPROP_FindValue(L"sha512", props, propCount);
      const wchar_t* sha256 = WQPROP_FindValue(L"sha256", props, propCount);
      uint32_t kind = 0;
      // A sha512 property decides alone. If it is malformed, the item is dropped even when its
      // sha256 is good.
      if (sha512 != nullptr) {
        kind = DigestProperty(sha512, 64, &digest) ? WQTRUST_DIGEST_SHA512 : 0;
      } else if (DigestProperty(sha256, 32, &digest)) {
        kind = WQTRUST_DIGEST_SHA256;
      }
      if (kind != 0 && SUCCEEDED(trust->AddTrustedRootDigest(kind, digest.data(), static_cast<uint32_t>(digest.size())))) {
        added = true;
      }
      WQPROP_FreeItems(props, propCount);
    }
    WQPOL_FreeList(items, count);
  }
  if (!added) {
    // Restriction stays on with a digest nothing has.
    const uint8_t zeros[32] = {};
    (void)trust->AddTrustedRootDigest(WQTRUST_DIGEST_SHA256, zeros, sizeof zeros);
  }
}

// Here the item's name holds the usage OID and its value is not read. User file items are skipped,
// as for the roots.
void AddAcceptedUsages(iWQTrust* trust, uint32_t policyIndex) {
  WQPolicyListItem* items = nullptr;
  uint32_t count = 0;
  bool added = false;
  if (SUCCEEDED(WQPOL_GetList(policyIndex, &items, &count))) {
    for (uint32_t i = 0; i < count; i++) {
      if (items[i].flag == 0 || items[i].name == nullptr) {
        continue;
      }
      std::wstring oid(items[i].name);
      // Trims the name: "  1.2.3. " becomes "1.2.3". A name of blanks only gives npos, is erased
      // whole and then skipped as empty.
      size_t first = oid.find_first_not_of(L' ');
      oid.erase(0, first == std::wstring::npos ? oid.size() : first);
      while (!oid.empty() && (oid.back() == L'.' || oid.back() == L' ')) {
        oid.pop_back();
      }
      if (!oid.empty() && SUCCEEDED(trust->AddAcceptedExtendedKeyUsage(oid.c_str()))) {
        added = true;
      }
    }
    WQPOL_FreeList(items, count);
  }
  if (!added) {
    // Restriction stays on with a usage no certificate has.
    (void)trust->AddAcceptedExtendedKeyUsage(L"0");
  }
}

}  // namespace

// Gives a bare object: Init has not run and no policy is applied. WQPKI_CreateTrust does both.
HRESULT WQPKI_CreateTrustObject(iWQTrust** out) {
  if (out == nullptr) {
    return E_INVALIDARG;
  }
  return CWQInternalComRootTpl<CWQTrust>::CreateInstance(IID_iWQTrust, reinterpret_cast<void**>(out));
}

HRESULT WQPKI_ApplyTrustCertificatePolicies(iWQTrust* trust) {
  if (trust == nullptr) {
    return E_INVALIDARG;
  }
  // The method is not part of iWQTrust, so only this file's own class will do; another
  // implementation gets E_NOINTERFACE.
  auto* object = dynamic_cast<CWQTrust*>(trust);
  if (object == nullptr) {
    return E_NOINTERFACE;
  }
  object->ApplyCertificatePolicies();
  return S_OK;
}

// The order matters: Init, then the options from the flags, then the certificate policies that
// build on them, then the restrictions. The output stays null on failure.
HRESULT WQPKI_CreateTrust(iWQTrust** out, uint32_t flags, uint32_t ekuPolicyIndex) {
  if (out == nullptr) {
    return E_INVALIDARG;
  }
  *out = nullptr;
  WQComPtr<iWQTrust> trust;
  HRESULT hr = WQPKI_CreateTrustObject(trust.Put());
  if (SUCCEEDED(hr)) {
    hr = trust->Init();
  }
  if (FAILED(hr)) {
    return hr;
  }
  WQTrustOptions options = {};
  for (const auto& row : kFlagOptions) {
    options.flags |= (flags & row.flag) != 0 ? row.option : 0;
  }
  // RELAX wins even when STRICT is given too. The policy is asked only when the caller passed
  // neither.
  if ((flags & WQTRUST_CREATE_RELAX) != 0 ||
      ((flags & WQTRUST_CREATE_STRICT) == 0 && WQPOL_GetBool(kPolicyRelaxCertChainErrors) != 0)) {
    options.flags |= WQTRUST_OPT_RELAX_CHAIN_ERRORS;
  }
  options.extraSwitch = (flags & WQTRUST_CREATE_EXTRA_SWITCH) != 0 ? 1 : 0;
  trust->SetOptions(&options);
  (void)WQPKI_ApplyTrustCertificatePolicies(trust.Get());
  // An undefined policy adds nothing here; a defined one restricts, even with an empty list.
  if (WQPOL_IsDefined(kPolicyRestrictCertRoots) != 0) {
    AddRootDigests(trust.Get());
  }
  if (WQPOL_IsDefined(ekuPolicyIndex) != 0) {
    AddAcceptedUsages(trust.Get(), ekuPolicyIndex);
  }
  *out = trust.Detach();
  return S_OK;
}
