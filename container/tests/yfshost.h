// A container in miniature for the catalogue and entry-stream tests: the
// product's policies and registry in private places, a crypto access object
// on the software provider, a content key and a MAC key with values the test
// knows (so python3 can recompute what we wrote), and the container services
// the catalogue and entry streams ask for.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "container/wqseal.h"
#include "container/wqyfscat.h"
#include "containertest.h"
#include "cryptoaccess/wqca.h"
#include "cryptoaccess/wqcaprovider.h"
#include "cryptocore/provider.h"
#include "foundation/wqreg.h"
#include "foundation/wqstring.h"
#include "policy/policies.h"
#include "policy/policyoverrides.h"
#include "testenv.h"

namespace containertest {

using Bytes = std::vector<uint8_t>;

inline std::string Hex(const uint8_t* p, size_t n) {
  // The high nibble comes first, so the byte 0x5A gives "5a"; n of 0 gives an empty string.
  static const char* digits = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < n; ++i) {
    s += digits[p[i] >> 4];
    s += digits[p[i] & 15];
  }
  return s;
}
inline std::string Hex(const Bytes& b) { return Hex(b.data(), b.size()); }
// Copies by the stored byte length, not up to a terminator, so zero bytes inside a key or MAC are
// kept. A null string gives an empty vector; the caller still owns b.
inline Bytes Vec(const WQBstr b) {
  const auto* p = reinterpret_cast<const uint8_t*>(b);
  return b == nullptr ? Bytes() : Bytes(p, p + WQBSTR_ByteLen(b));
}

// The product's policy tables over files that do not exist, in override
// mode; registry files in a folder of the test's own.
class ProductScope {
 public:
  ProductScope() {
    const WQPolicyValueRow* product = WQPOL_ProductValueRows();
    // A private copy of the product's rows with their flags as they stand. It is a member so that
    // the pointer given to WQPOL_Init stays valid until the destructor has called WQPOL_Term.
    rows_.assign(product, product + kWQPolicyRowCount);
    EXPECT_EQ(WQPOL_Init(L"/nonexistent/p.xml", L"/nonexistent/u.xml", L"vyr_pro", WQPOL_ProductDefinitions(),
                         rows_.data(), kWQPolicyRowCount, WQPOL_ProductTechnicalNames()),
              S_OK);
    EXPECT_EQ(WQPOL_BeginOverrides(), S_OK);
    std::wstring d(dir_.path().begin(), dir_.path().end());
    EXPECT_EQ(WQREG_SetFilePaths((d + L"/m.registry").c_str(), (d + L"/u.registry").c_str(),
                                 (d + L"/s.registry").c_str()),
              S_OK);
  }
  ~ProductScope() {
    // Undone while dir_ and rows_ still exist, since members are destroyed only after this body:
    // the registry lets go of its paths before the folder object goes, and the policies end before
    // their rows do.
    WQREG_SetFilePaths(nullptr, nullptr, nullptr);
    WQPOL_ClearOverrides();
    WQPOL_EndOverrides();
    WQPOL_Term();
  }
  ProductScope(const ProductScope&) = delete;
  ProductScope& operator=(const ProductScope&) = delete;

 private:
  vyrtest::TempDir dir_;
  std::vector<WQPolicyValueRow> rows_;
};

// Key values the tests and the python peer share.
inline Bytes ContentKeyValue() {
  Bytes k(32);
  for (size_t i = 0; i < k.size(); ++i) {
    // Runs 0x10, 0x17, 0x1E up to 0x10 + 7 * 31 = 0xE9, so no byte wraps. The python peer must use
    // the same formula, or its results no longer match.
    k[i] = static_cast<uint8_t>(0x10 + 7 * i);
  }
  return k;
}
inline Bytes ContentKeyIv() {
  Bytes v(16);
  for (size_t i = 0; i < v.size(); ++i) {
    // Starts 0xA0, then 0xA0 ^ 0x0D = 0xAD, and ends at 0xA0 ^ 0xC3 = 0x63; 13 * 15 = 195 still
    // fits a byte.
    v[i] = static_cast<uint8_t>(0xA0 ^ (13 * i));
  }
  return v;
}
inline Bytes MacKeyValue() { return Bytes(32, 0x6B); }

// AES in CBC-stream mode, as content keys of containers use it.
inline constexpr uint32_t kContentAlgorithm = 103;
// The key algorithm of AES keys.
inline constexpr uint32_t kAesKeyAlgorithm = 1;

// Stands in for the container towards the catalogue and entry streams, answering their callbacks
// from its own keys and public settings. Start must succeed before the callbacks are used. Stop
// must be called before the last reference goes, because ca_ is a raw pointer that no destructor
// releases.
class Host : public CWQInternalComRootTpl<Host>, public virtual iYFSEntryHost {
 public:
  using Interfaces = WQInterfaces<Host>;

  // Builds in order of need: crypto access object, provider table, content key, MAC key,
  // catalogue. The first failure is returned at once with the earlier pieces left in place for
  // Stop to release.
  HRESULT Start() {
    HRESULT hr = WQCA_CreateCryptoAccess(&ca_);
    if (FAILED(hr)) {
      return hr;
    }
    WQComPtr<IWQCA2> ca2;
    if (FAILED(hr = ca_->QueryInterface(IWQCA2::kIid, ca2.PutVoid())) ||
        FAILED(hr = ca2->Initialize(WQCA_INIT_SOFTWARE))) {
      return hr;
    }
    if (FAILED(hr = WQCC_InitProviderTable(&provider_))) {
      return hr;
    }
    WQComPtr<IWQCA6> ca6;
    if (FAILED(hr = ca_->QueryInterface(IWQCA6::kIid, ca6.PutVoid()))) {
      return hr;
    }
    Bytes value = ContentKeyValue();
    WQBstr v = WQBSTR_AllocBytes(value.data(), static_cast<uint32_t>(value.size()));
    // The remaining bytes are zero. The same id goes to the import and to key_, and it differs
    // from macId below, which keeps the two keys apart.
    uint8_t id[16] = {1, 2, 3};
    uint64_t handle = 0;
    hr = ca6->ImportKey(kAesKeyAlgorithm, id, v, &handle);
    // Freed before the result is looked at, so a failed import does not leak the string.
    WQBSTR_Free(v);
    if (FAILED(hr)) {
      return hr;
    }
    if (FAILED(hr = WQACC_CreateEncKey(key_.Put()))) {
      return hr;
    }
    key_->SetId(id);
    key_->SetAlgorithm(kContentAlgorithm);
    key_->SetKeySize(32);
    Bytes iv = ContentKeyIv();
    key_->SetIvBytes(iv.data(), 16);
    // Ties key_ to the imported key: the block callbacks pass this handle to the provider, and
    // Stop gives it back through ReleaseHandle.
    key_->SetHandle(handle);
    Bytes mac = MacKeyValue();
    WQBstr m = WQBSTR_AllocBytes(mac.data(), static_cast<uint32_t>(mac.size()));
    uint8_t macId[16] = {9};
    hr = ca6->ImportKey(kAesKeyAlgorithm, macId, m, &macKey_);
    WQBSTR_Free(m);
    if (FAILED(hr)) {
      return hr;
    }
    // The catalogue gets its host and crypto access object first, and only then the content key.
    if (FAILED(hr = WQYFS_CreateCatalog(cat_.Put())) || FAILED(hr = cat_->Attach(this, ca_))) {
      return hr;
    }
    return cat_->SetContainerKey(key_.Get());
  }

  // Copes with a Start that failed halfway, as each piece is tested before its release. The
  // catalogue goes first, then the keys while ca_ can still release them, and ca_ last. With ca_
  // set to null, a second call does nothing.
  void Stop() {
    cat_.Reset();
    if (ca_ != nullptr) {
      if (macKey_ != 0) {
        ca_->ReleaseKey(macKey_);
      }
      if (key_) {
        key_->ReleaseHandle(ca_);
        key_.Reset();
      }
      ca_->Uninitialize();
      ca_->Release();
      ca_ = nullptr;
    }
  }

  // iYFSEntryHost
  int32_t IsReadOnly() override { return readOnly; }
  // The caller receives a reference of its own and must release it. Before Start has made the
  // catalogue, and after Stop, the answer is E_NOTFOUND.
  HRESULT GetCatalog(iYFSCat** out) override {
    if (!cat_) {
      return E_NOTFOUND;
    }
    cat_->AddRef();
    *out = cat_.Get();
    return S_OK;
  }
  HRESULT GetCompressionLevel(uint32_t* level) override {
    *level = compression;
    return S_OK;
  }
  uint32_t GetControlKind() override { return controlKind; }
  HRESULT GetContentKey(iEncryptionKey** out) override {
    key_->AddRef();
    *out = key_.Get();
    return S_OK;
  }
  HRESULT EncryptEntryBlock(uint64_t firstUnit, uint32_t unitSize, const uint8_t* iv, uint32_t ivLength,
                            const uint8_t* in, uint32_t inLength, uint8_t* out, uint32_t outLength) override {
    // Goes straight to the provider table with the content key's handle, not through ca_. Any
    // success code is flattened to S_OK, while failures pass through unchanged.
    HRESULT hr = provider_.EncryptDataUnits(key_->GetCoreMechanism(), key_->GetHandle(), firstUnit, unitSize, iv,
                                            ivLength, in, inLength, out, outLength);
    return SUCCEEDED(hr) ? S_OK : hr;
  }
  HRESULT DecryptEntryBlock(uint64_t firstUnit, uint32_t unitSize, const uint8_t* iv, uint32_t ivLength,
                            const uint8_t* in, uint32_t inLength, uint8_t* out, uint32_t outLength) override {
    HRESULT hr = provider_.DecryptDataUnits(key_->GetCoreMechanism(), key_->GetHandle(), firstUnit, unitSize, iv,
                                            ivLength, in, inLength, out, outLength);
    return SUCCEEDED(hr) ? S_OK : hr;
  }
  // Recomputes the MAC from the caller's checksum and compares it with the one the catalogue keeps
  // for the entry. Only a real difference sets sealBroken; a wrong checksum kind or a failed call
  // returns its error and leaves the flag alone.
  HRESULT VerifyEntryMac(const uint8_t id[16], uint32_t checksumKind, const uint8_t* checksum,
                         uint32_t length) override {
    uint32_t kind = 0;
    cat_->GetVersion(nullptr, &kind);
    if (checksumKind != kind) {
      return E_INTERNAL;
    }
    WQBstr stored = nullptr;
    // The MAC version picks which of the two blobs is compared: version 1 takes the first, any
    // other version the second.
    HRESULT hr = cat_->GetEntryMacVersion() == 1 ? cat_->GetEntryBlobs(id, &stored, nullptr)
                                                 : cat_->GetEntryBlobs(id, nullptr, &stored);
    if (FAILED(hr)) {
      return hr;
    }
    WQBstr mac = nullptr;
    hr = WQYFS_ComputeEntryMac(ca_, id, macKey_, checksumKind, checksum, length, &mac);
    // Compares length as well as content, so an entry with no stored blob does not match a
    // computed MAC.
    bool same = SUCCEEDED(hr) && Vec(mac) == Vec(stored);
    WQBSTR_Free(mac);
    WQBSTR_Free(stored);
    if (FAILED(hr)) {
      return hr;
    }
    if (!same) {
      sealBroken = true;
      return E_YFS_SEAL_MISMATCH;
    }
    return S_OK;
  }

  IWQCA* ca() const { return ca_; }
  iYFSCat* cat() const { return cat_.Get(); }
  iEncryptionKey* key() const { return key_.Get(); }
  uint64_t macKey() const { return macKey_; }
  const WQCryptoProviderTable& provider() const { return provider_; }

  // Tests may change these settings between calls, as the callbacks read them afresh each time.
  // Nothing in Host clears sealBroken once it is set.
  int32_t readOnly = 0;
  uint32_t compression = 6;
  uint32_t controlKind = 2;
  bool sealBroken = false;

 private:
  IWQCA* ca_ = nullptr;
  WQCryptoProviderTable provider_{};
  WQComPtr<iEncryptionKey> key_;
  uint64_t macKey_ = 0;
  WQComPtr<iYFSCat> cat_;
};

// A test fixture holding the scope and a started host.
class HostTest : public ::testing::Test {
 protected:
  void SetUp() override {
    host_ = WQComPtr<Host>(new Host());
    host_->AddRef();
    ASSERT_EQ(host_->Start(), S_OK);
  }
  // Also runs when the assertion in SetUp failed, so a partly started host is still taken down.
  void TearDown() override {
    if (host_) {
      host_->Stop();
    }
  }
  iYFSCat* Cat() { return host_->cat(); }

  // Declared before host_, so the policies and registry paths are in place before a host exists
  // and outlast the fixture's pointer to it.
  ProductScope scope_;
  WQComPtr<Host> host_;
};

}  // namespace containertest
