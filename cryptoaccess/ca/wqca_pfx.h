// The crypto access object's side of the PKCS #12 reader: CWQCA_Pfx checks
// the MAC and decrypts with a crypto-core password key through the object's
// provider table, so the reader never sees the password, and collects the
// RSA keys it decrypts, each paired with the certificate of its public key.
#pragma once

#include <cstdint>

#include "cryptocore/kdf.h"
#include "cryptocore/provider.h"
#include "foundation/wqcom.h"
#include "foundation/wqtypes.h"
#include "pki/p12api.h"

// Key files are opened before their password is known to be right, so an
// iteration count is work anyone who hands over a file can make us do.
// Counts above a tenth of the shared cap are refused (tools write 2048 to
// some hundred thousand), and one file may ask for no more hash rounds over
// all its derivations than a usual layout at that count (MAC, certificates
// under RC2, key under 3DES: six rounds per iteration), so that the slowest
// file accepted opens in well under a second whatever number of bags it
// holds. A round is one iteration producing one digest-sized block.
inline constexpr uint32_t WQPFX_MAX_ITERATIONS = WQCC_MAX_ITERATION_COUNT / 10;
inline constexpr uint64_t WQPFX_MAX_FILE_ROUNDS = 6ull * WQPFX_MAX_ITERATIONS;

// One RSA key of a key file.
struct WQPfxKey {
  const WQCryptoProviderTable* provider = nullptr;
  WQBstr modulus = nullptr;
  WQBstr publicExponent = nullptr;
  WQBstr privateExponent = nullptr;  // wiped before it is freed
  uint64_t privateKey = 0;           // core key handles, 0 once taken over
  uint64_t publicKey = 0;
  WQBstr certificate = nullptr;  // NULL while no certificate matched
  WQBstr subjectName = nullptr;
  WQFileTime notBefore = 0;
  WQFileTime notAfter = 0;
  uint8_t keyId[16] = {};
  HRESULT usageResult = S_OK;
};

// Frees the key's buffers and destroys the core keys it still holds.
void WQPfx_DestroyKey(WQPfxKey* key);

class CWQCA_Pfx : public CWQInternalComRootTpl<CWQCA_Pfx>, public virtual iP12ApiCallback {
 public:
  using Interfaces = WQInterfaces<CWQCA_Pfx, iP12ApiCallback>;

  // A new object with one reference.
  static HRESULT Create(const WQCryptoProviderTable* provider, uint32_t signOnly, CWQCA_Pfx** out);

  CWQCA_Pfx() = default;
  ~CWQCA_Pfx() override;

  // --- iP12ApiCallback ---
  HRESULT SetPassword(const wchar_t* password) override;
  HRESULT VerifyMac(uint32_t mechanism, WQBstr salt, int32_t iterations, WQBstr expected, const uint8_t* data,
                    int32_t length) override;
  HRESULT DecryptContent(const WQP12PbeParams* params, const uint8_t* encrypted, int32_t length, uint8_t** plain,
                         int32_t* plainLength) override;
  HRESULT DecryptKey(const WQP12PbeParams* params, const WQP12BagAttributes* attributes, WQBstr encrypted,
                     int32_t length, uint8_t** plain, int32_t* plainLength) override;
  HRESULT OnComplete(HRESULT result) override;

  // Decodes the key file at path, collecting its keys and certificates.
  HRESULT LoadKeys(const wchar_t* path, uint64_t passwordKey);
  // Decodes the caller's reader without collecting keys.
  HRESULT VerifyPassword(iP12Api* reader, uint64_t passwordKey);
  // Decodes the key file at path and hands out copies of its certificates.
  HRESULT ReadCertificates(const wchar_t* path, uint64_t passwordKey, WQBstr** certificates, uint32_t* count);
  // Borrowed pointers in list order (malloc'd array; NULL when empty).
  HRESULT GetKeys(WQPfxKey*** keys, uint64_t* count);
  // Copies of the certificates read by LoadKeys.
  HRESULT GetCertificates(WQBstr** certificates, uint32_t* count);

  HRESULT DecryptPbe(const WQP12PbeParams* params, const uint8_t* data, uint32_t length, uint8_t** plain,
                     uint32_t* plainLength);

 private:
  HRESULT Decode(const wchar_t* path);
  HRESULT ChargeIterations(int64_t iterations, uint32_t blocks);
  HRESULT AppendKey(WQPfxKey* key);
  HRESULT MatchCertificates(const wchar_t* path);
  void EndDecode();

  const WQCryptoProviderTable* m_provider = nullptr;
  uint32_t m_signOnly = 0;
  WQPfxKey** m_keys = nullptr;
  uint64_t m_keyCount = 0;
  WQBstr* m_certificates = nullptr;
  uint32_t m_certificateCount = 0;
  uint32_t m_certificatesRead = 0;
  iP12Api* m_reader = nullptr;
  WQBstr m_content = nullptr;  // the file's DER while m_reader decodes it
  uint32_t m_collectKeys = 1;
  uint64_t m_passwordKey = 0;
  uint64_t m_roundsSpent = 0;  // hash rounds the file's derivations asked for so far
};
