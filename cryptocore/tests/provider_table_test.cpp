// The provider function table: its slots, the counted start and release of
// the provider, and handles used from several threads at once.
#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "cryptocore/asymops.h"
#include "cryptocore/keywrap.h"
#include "cryptocore/password.h"
#include "cryptocore/symmetric.h"
#include "provider_test_util.h"

namespace provider_table_test {

namespace {

using cctest::Bytes;
using cctest::Pattern;
using cctest::ProviderTest;

TEST(ProviderTableTest, EverySlotHoldsItsEntry) {
  EXPECT_EQ(WQCC_InitProviderTable(nullptr), E_INVALIDARG);
  WQCryptoProviderTable t;
  memset(&t, 0xA5, sizeof(t));
  ASSERT_EQ(WQCC_InitProviderTable(&t), S_OK);
  const void* const expected[WQCC_PROVIDER_SLOTS] = {
      reinterpret_cast<const void*>(WQCC_Unsupported),
      reinterpret_cast<const void*>(WQCC_ReleaseProvider),
      reinterpret_cast<const void*>(WQCC_GetBlockSize),
      reinterpret_cast<const void*>(WQCC_GetOutputLength),
      reinterpret_cast<const void*>(WQCC_AddEntropy),
      reinterpret_cast<const void*>(WQCC_GenerateRandom),
      reinterpret_cast<const void*>(WQCC_CreatePasswordKey),
      reinterpret_cast<const void*>(WQCC_DeriveBytesFromPassword),
      reinterpret_cast<const void*>(WQCC_PasswordMac),
      reinterpret_cast<const void*>(WQCC_DeriveKeyFromPassword),
      reinterpret_cast<const void*>(WQCC_UnwrapKey),
      reinterpret_cast<const void*>(WQCC_WrapKey),
      reinterpret_cast<const void*>(WQCC_Encrypt),
      reinterpret_cast<const void*>(WQCC_Decrypt),
      reinterpret_cast<const void*>(WQCC_EncryptGcm),
      reinterpret_cast<const void*>(WQCC_DecryptGcm),
      reinterpret_cast<const void*>(WQCC_EncryptDataUnits),
      reinterpret_cast<const void*>(WQCC_DecryptDataUnits),
      reinterpret_cast<const void*>(WQCC_ImportSecretKey),
      reinterpret_cast<const void*>(WQCC_GenerateKey),
      reinterpret_cast<const void*>(WQCC_CreateRsaKey),
      reinterpret_cast<const void*>(WQCC_RsaUnwrapKey),
      reinterpret_cast<const void*>(WQCC_RsaWrapKey),
      reinterpret_cast<const void*>(WQCC_RsaEncrypt),
      reinterpret_cast<const void*>(WQCC_DestroyKey),
      reinterpret_cast<const void*>(WQCC_DuplicateKey),
      reinterpret_cast<const void*>(WQCC_GetKeyLength),
      reinterpret_cast<const void*>(WQCC_GetKeyType),
      reinterpret_cast<const void*>(WQCC_GetObjectCount),
      reinterpret_cast<const void*>(WQCC_RsaDecrypt),
      reinterpret_cast<const void*>(WQCC_HashInit),
      reinterpret_cast<const void*>(WQCC_HashUpdate),
      reinterpret_cast<const void*>(WQCC_HashFinal),
      reinterpret_cast<const void*>(WQCC_SignInit),
      reinterpret_cast<const void*>(WQCC_SignUpdate),
      reinterpret_cast<const void*>(WQCC_SignFinal),
      reinterpret_cast<const void*>(WQCC_VerifyInit),
      reinterpret_cast<const void*>(WQCC_VerifyUpdate),
      reinterpret_cast<const void*>(WQCC_VerifyFinal),
      reinterpret_cast<const void*>(WQCC_AbortSession),
      reinterpret_cast<const void*>(WQCC_CheckKeyLength),
      nullptr,
      reinterpret_cast<const void*>(WQCC_GenerateKeyIv),
      reinterpret_cast<const void*>(WQCC_SetKeyId),
      reinterpret_cast<const void*>(WQCC_FindKeyById),
      reinterpret_cast<const void*>(WQCC_GetKeyId),
      reinterpret_cast<const void*>(WQCC_GenerateKeyIvValue),
      reinterpret_cast<const void*>(WQCC_EncryptDataUnitsEiv),
      reinterpret_cast<const void*>(WQCC_DecryptDataUnitsEiv),
      reinterpret_cast<const void*>(WQCC_HmacCompute),
      reinterpret_cast<const void*>(WQCC_GenerateKeyIvValueNoFlag),
      reinterpret_cast<const void*>(WQCC_GenerateKeyEx),
  };
  const auto* slots = reinterpret_cast<const void* const*>(&t);
  for (size_t i = 0; i < WQCC_PROVIDER_SLOTS; ++i) {
    EXPECT_EQ(slots[i], expected[i]) << "slot " << i;
  }
}

TEST(ProviderTableTest, StartAndReleaseAreCounted) {
  WQCryptoProviderTable t;
  ASSERT_EQ(WQCC_InitProviderTable(&t), S_OK);
  EXPECT_EQ(t.Unsupported(), E_FAIL);  // whatever the state
  EXPECT_EQ(WQCA_StartProvider(nullptr), E_INVALIDARG);
  WQCryptoProviderTable foreign = t;
  foreign.GetBlockSize = [](uint32_t) -> uint32_t { return 16; };
  EXPECT_EQ(WQCA_StartProvider(&foreign), E_UNEXPECTED);

  ASSERT_EQ(WQCA_StartProvider(&t), S_OK);
  EXPECT_EQ(WQCA_StartProvider(&t), S_FALSE);
  EXPECT_EQ(t.Unsupported(), E_FAIL);
  WQCC_KeyHandle h = 0;
  ASSERT_EQ(t.GenerateKey(WQCC_KEYTYPE_AES, 16, &h), S_OK);
  t.ReleaseProvider();  // one start remains: the key lives on
  uint32_t type = 0;
  EXPECT_EQ(t.GetKeyType(h, &type), S_OK);
  uint8_t random[8];
  EXPECT_EQ(t.GenerateRandom(random, 8), S_OK);
  t.ReleaseProvider();
  // Stopped: handle slots answer E_NOT_INITIALIZED, key generation has no
  // generator.
  EXPECT_EQ(t.GetKeyType(h, &type), E_NOT_INITIALIZED);
  EXPECT_EQ(t.DestroyKey(h), E_NOT_INITIALIZED);
  uint32_t count = 0;
  EXPECT_EQ(t.GetObjectCount(&count), E_NOT_INITIALIZED);
  Bytes out(32);
  uint32_t length = 32;
  EXPECT_EQ(t.Encrypt(WQCC_Mechanism(WQCC_VAR_ECB, WQCC_ALG_AES), h, 0, nullptr, 0, out.data(), 16, out.data(),
                      &length),
            E_NOT_INITIALIZED);
  EXPECT_EQ(t.GenerateKey(WQCC_KEYTYPE_AES, 16, &h), E_WQCC_NO_GENERATOR);
  EXPECT_EQ(t.GenerateKeyIvValueNoFlag(WQCC_KEYTYPE_AES, 16, &h, nullptr, 0, nullptr), E_WQCC_NO_GENERATOR);
  EXPECT_EQ(t.GenerateRandom(random, 8), E_WQCC_NO_GENERATOR);
  EXPECT_EQ(t.Unsupported(), E_FAIL);
  t.ReleaseProvider();  // one too many: nothing happens
  ASSERT_EQ(WQCA_StartProvider(&t), S_OK);
  EXPECT_EQ(t.GetObjectCount(&count), S_OK);
  EXPECT_EQ(count, 0u);
  t.ReleaseProvider();
}

// ---------------------------------------------------------------------------
// Handles shared by threads (run this program under ThreadSanitizer too).

class ConcurrencyTest : public ProviderTest {};

TEST_F(ConcurrencyTest, SharedHandlesFromSeveralThreads) {
  constexpr int kThreads = 8;
  constexpr int kRounds = 60;
  const Bytes keyBytes = Pattern(32, 1);
  const WQCC_KeyHandle shared = Import(WQCC_KEYTYPE_AES, keyBytes);
  const WQCC_KeyHandle twin = Import(WQCC_KEYTYPE_AES_DOUBLE, Pattern(64, 2));
  const WQCC_KeyHandle pwd = Password(u"shared password");
  const Bytes iv = Pattern(16, 3);
  const Bytes plain = Pattern(512 * 8, 4);
  const uint32_t stream = WQCC_Mechanism(WQCC_VAR_CBC_STREAM, WQCC_ALG_AES);
  const uint32_t xts = WQCC_Mechanism(WQCC_VAR_XTS, WQCC_ALG_AES);
  Bytes reference(plain.size());
  ASSERT_EQ(t.EncryptDataUnits(stream, shared, 0, 512, iv.data(), 16, plain.data(), 4096, reference.data(), 4096),
            S_OK);
  // A key that one thread destroys while the others use it.
  const WQCC_KeyHandle doomed = Import(WQCC_KEYTYPE_HMAC, Pattern(20, 5));

  std::atomic<int> failures{0};
  std::atomic<int> doomedUses{0};
  auto worker = [&](int id) {
    Bytes out(4096);
    Bytes back(4096);
    uint8_t myId[16] = {};
    myId[0] = static_cast<uint8_t>(id + 1);
    for (int round = 0; round < kRounds; ++round) {
      // The shared keys in every kind of operation.
      if (t.EncryptDataUnits(stream, shared, 0, 512, iv.data(), 16, plain.data(), 4096, out.data(), 4096) != S_OK ||
          out != reference) {
        ++failures;
      }
      if (t.EncryptDataUnits(xts, twin, round, 512, nullptr, 0, plain.data(), 4096, out.data(), 4096) != S_OK ||
          t.DecryptDataUnits(xts, twin, round, 512, nullptr, 0, out.data(), 4096, back.data(), 4096) != S_OK ||
          back != plain) {
        ++failures;
      }
      uint8_t derived[16];
      if (t.DeriveBytesFromPassword(WQCC_Mechanism(WQCC_VAR_PBKDF2, WQCC_ALG_SHA256), pwd, iv.data(), 16, 2, derived,
                                    16) != S_OK) {
        ++failures;
      }
      // Keys of its own: made, named, found, copied, wrapped, destroyed.
      WQCC_KeyHandle mine = 0;
      WQCC_KeyHandle copy = 0;
      WQCC_KeyHandle found = 0;
      if (t.GenerateKey(WQCC_KEYTYPE_AES, 32, &mine) != S_OK || t.SetKeyId(mine, myId) != S_OK ||
          t.FindKeyById(myId, &found) != S_OK || found != mine || t.DuplicateKey(mine, &copy) != S_OK) {
        ++failures;
      }
      Bytes wrapped(40);
      uint32_t length = 40;
      WQCC_KeyHandle unwrapped = 0;
      if (t.WrapKey(WQCC_Mechanism(WQCC_VAR_KWP, WQCC_ALG_AES), shared, mine, 0, nullptr, 0, wrapped.data(),
                    &length) != S_OK ||
          t.UnwrapKey(WQCC_Mechanism(WQCC_VAR_KWP, WQCC_ALG_AES), shared, wrapped.data(), length, nullptr, 0,
                      WQCC_KEYTYPE_AES, 32, &unwrapped) != S_OK) {
        ++failures;
      }
      if (t.DestroyKey(mine) != S_OK || t.DestroyKey(copy) != S_OK || t.DestroyKey(unwrapped) != S_OK) {
        ++failures;
      }
      // A session of its own.
      WQCC_SessionId s = 0;
      uint8_t digest[32];
      if (t.HashInit(WQCC_ALG_SHA256, &s) != S_OK || t.HashUpdate(s, plain.data(), 512) != S_OK ||
          t.HashFinal(s, digest, 32) != S_OK) {
        ++failures;
      }
      // The doomed key: it works until it is gone, then its handle is unknown.
      uint8_t mac[32];
      const HRESULT hr =
          t.HmacCompute(doomed, WQCC_Mechanism(WQCC_VAR_HMAC, WQCC_ALG_SHA256), plain.data(), 100, mac);
      if (hr == S_OK) {
        ++doomedUses;
      } else if (hr != E_WQ_CRYPTO_KEY_INVALID) {
        ++failures;
      }
      if (id == 0 && round == kRounds / 2) {
        if (t.DestroyKey(doomed) != S_OK) {
          ++failures;
        }
      }
    }
  };
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back(worker, i);
  }
  for (std::thread& th : threads) {
    th.join();
  }
  EXPECT_EQ(failures.load(), 0);
  EXPECT_GT(doomedUses.load(), 0);
  EXPECT_EQ(Count(), 3u);  // the shared AES, XTS and password keys
  uint32_t type = 0;
  EXPECT_EQ(t.GetKeyType(doomed, &type), E_WQ_CRYPTO_KEY_INVALID);
}

// Two threads destroy one key at once: one of them does it, the other
// finds it gone.
TEST_F(ConcurrencyTest, RacingDestroys) {
  for (int round = 0; round < 200; ++round) {
    const WQCC_KeyHandle h = Import(WQCC_KEYTYPE_AES, Pattern(16, static_cast<uint8_t>(round)));
    std::atomic<int> ok{0};
    std::atomic<int> gone{0};
    auto destroy = [&] {
      const HRESULT hr = t.DestroyKey(h);
      if (hr == S_OK) {
        ++ok;
      } else if (hr == E_WQ_CRYPTO_KEY_INVALID) {
        ++gone;
      }
    };
    std::thread a(destroy);
    std::thread b(destroy);
    a.join();
    b.join();
    ASSERT_EQ(ok.load(), 1);
    ASSERT_EQ(gone.load(), 1);
  }
  EXPECT_EQ(Count(), 0u);
}

}  // namespace

}  // namespace provider_table_test
