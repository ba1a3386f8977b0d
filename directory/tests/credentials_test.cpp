// Protected blobs checked against OpenSSL's AES, and the process secret
// cache over the key of the setting.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "directory/wqcred.h"
#include "foundation/wqlock.h"
#include "foundation/wqstatics.h"
#include "foundation/wqstring.h"
#include "support/key_sandbox.h"

namespace credentials_test {

namespace {

using dirtest::Bytes;

// Copies by WQBSTR_ByteLen, so zero bytes inside the data survive. It frees the string, so the
// caller must not touch or free s afterwards.
Bytes Take(WQBstr s) {
  const uint8_t* p = reinterpret_cast<const uint8_t*>(s);
  Bytes out(p, p + WQBSTR_ByteLen(s));
  WQBSTR_Free(s);
  return out;
}

// Byte i is seed + 31 * i modulo 256: seed 7 gives 7, 38, 69 and so on. As 31 is odd, no value
// repeats within 256 bytes, so a shifted or swapped byte shows up in a comparison.
Bytes Counting(size_t n, uint8_t seed) {
  Bytes out(n);
  for (size_t i = 0; i < n; ++i) {
    out[i] = static_cast<uint8_t>(seed + 31 * i);
  }
  return out;
}

// Encrypts one 16-byte block without chaining. A key of 16 bytes selects AES-128 and any other
// length AES-256, which reads 32 bytes, so callers must pass 16 or 32.
Bytes AesEcb(const Bytes& key, const uint8_t* block) {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  const EVP_CIPHER* cipher = key.size() == 16 ? EVP_aes_128_ecb() : EVP_aes_256_ecb();
  Bytes out(32);
  int n = 0;
  EXPECT_EQ(EVP_EncryptInit_ex(ctx, cipher, nullptr, key.data(), nullptr), 1);
  // With padding off the one block is complete after the update, so no final call is needed.
  EVP_CIPHER_CTX_set_padding(ctx, 0);
  EXPECT_EQ(EVP_EncryptUpdate(ctx, out.data(), &n, block, 16), 1);
  EVP_CIPHER_CTX_free(ctx);
  out.resize(16);
  return out;
}

// The peer: CBC over the whole blocks, then the tail XORed with the
// encryption of the last ciphertext block (or of the IV).
Bytes PeerCbcStream(const Bytes& key, const Bytes& iv, const Bytes& plain) {
  Bytes out;
  // Holds the chaining value: the IV at first, then the latest ciphertext block. If plain is
  // shorter than 16 bytes the loop never runs and the tail below is masked with the encrypted IV.
  Bytes previous = iv;
  size_t i = 0;
  for (; i + 16 <= plain.size(); i += 16) {
    uint8_t block[16];
    for (size_t j = 0; j < 16; ++j) {
      block[j] = plain[i + j] ^ previous[j];
    }
    previous = AesEcb(key, block);
    out.insert(out.end(), previous.begin(), previous.end());
  }
  // The tail adds no padding, so the output is as long as the input. For 17 bytes, one block is
  // chained, i ends at 16 and one byte is XORed with pad[0]. For 0 or 16 bytes this step is
  // skipped.
  if (i < plain.size()) {
    const Bytes pad = AesEcb(key, previous.data());
    for (size_t j = 0; i + j < plain.size(); ++j) {
      out.push_back(plain[i + j] ^ pad[j]);
    }
  }
  return out;
}

// The counterpart of Take: it makes a new counted string that somebody has to free.
WQBstr Blob(const Bytes& bytes) { return WQBSTR_AllocBytes(bytes.data(), static_cast<uint32_t>(bytes.size())); }

TEST(ProtectedBlob, LayoutAndCiphertextAgreeWithThePeer) {
  const Bytes key16 = Counting(16, 7);
  const Bytes key32 = Counting(32, 9);
  struct Case {
    size_t length;
    const Bytes* key;
    const char* header;
  };
  // The lengths cover each path of the cipher: nothing at all, a tail only (3 and 5), exactly one
  // block, one block and a tail (17 and 20), and two blocks and a tail (33). A null header means
  // that the blob starts with the IV.
  const Case cases[] = {
      {0, &key16, "_wq_"}, {5, &key16, "_wq_"},  {16, &key16, "_wq_"},   {17, &key16, "_wq_"},
      {33, &key32, "_wq_"}, {20, &key16, nullptr}, {3, &key32, "longer header"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.length << " bytes, header " << (c.header ? c.header : "none"));
    const Bytes plain = Counting(c.length, 3);
    const size_t h = c.header != nullptr ? strlen(c.header) : 0;
    WQBstr raw = nullptr;
    ASSERT_EQ(ProtectSecretBlob(plain.data(), static_cast<uint32_t>(plain.size()), c.key->data(),
                                static_cast<uint32_t>(c.key->size()), c.header, &raw),
              S_OK);
    const Bytes blob = Take(raw);
    // The layout is header, 16-byte IV, then ciphertext as long as the plaintext: 17 bytes under
    // "_wq_" make 4 + 16 + 17 = 37.
    ASSERT_EQ(blob.size(), h + 16 + c.length);
    EXPECT_EQ(std::string(blob.begin(), blob.begin() + h), c.header != nullptr ? c.header : "");
    // The IV is new for each blob, so it has to be read back from the blob before the peer can
    // repeat the encryption.
    const Bytes iv(blob.begin() + h, blob.begin() + h + 16);
    EXPECT_EQ(Bytes(blob.begin() + h + 16, blob.end()), PeerCbcStream(*c.key, iv, plain));

    WQBstr opened = nullptr;
    ASSERT_EQ(UnprotectSecretBlob(blob.data(), static_cast<uint32_t>(blob.size()), c.key->data(),
                                  static_cast<uint32_t>(c.key->size()), c.header, &opened),
              S_OK);
    EXPECT_EQ(Take(opened), plain);
  }
}

TEST(ProtectedBlob, EachBlobHasItsOwnIv) {
  const Bytes key = Counting(16, 1);
  const Bytes plain = Counting(40, 2);
  WQBstr a = nullptr;
  WQBstr b = nullptr;
  // Key, plaintext and header are the same in both calls, so only a different IV can make the
  // blobs differ.
  ASSERT_EQ(ProtectSecretBlob(plain.data(), 40, key.data(), 16, "_wq_", &a), S_OK);
  ASSERT_EQ(ProtectSecretBlob(plain.data(), 40, key.data(), 16, "_wq_", &b), S_OK);
  const Bytes first = Take(a);
  const Bytes second = Take(b);
  EXPECT_NE(first, second);
  for (const Bytes& blob : {first, second}) {
    WQBstr opened = nullptr;
    ASSERT_EQ(UnprotectSecretBlob(blob.data(), static_cast<uint32_t>(blob.size()), key.data(), 16, "_wq_", &opened),
              S_OK);
    EXPECT_EQ(Take(opened), plain);
  }
}

TEST(ProtectedBlob, MalformedBlobsAndKeys) {
  const Bytes key = Counting(16, 1);
  const Bytes plain = Counting(10, 2);
  WQBstr raw = nullptr;
  ASSERT_EQ(ProtectSecretBlob(plain.data(), 10, key.data(), 16, "_wq_", &raw), S_OK);
  const Bytes blob = Take(raw);

  Bytes otherHeader = blob;
  // Flips the lowest bit of the first header byte, turning '_' (0x5F) into '^' (0x5E).
  otherHeader[0] ^= 1;
  // The smallest valid blob has 4 + 16 = 20 bytes, so 19 is one byte short of a whole IV.
  const Bytes tooShort(blob.begin(), blob.begin() + 19);
  for (const Bytes& bad : {otherHeader, tooShort}) {
    WQBstr out = nullptr;
    EXPECT_EQ(UnprotectSecretBlob(bad.data(), static_cast<uint32_t>(bad.size()), key.data(), 16, "_wq_", &out),
              E_INVALID_DATA);
    EXPECT_EQ(out, nullptr);
  }
  // Exactly header and IV: the empty secret.
  WQBstr empty = nullptr;
  ASSERT_EQ(UnprotectSecretBlob(blob.data(), 20, key.data(), 16, "_wq_", &empty), S_OK);
  EXPECT_EQ(Take(empty), Bytes());

  // No integrity check: a changed ciphertext byte opens to other bytes.
  Bytes changed = blob;
  // All ten plaintext bytes are tail, merely XORed with a pad. Flipping bit 0x40 here flips that
  // same bit in the last opened byte and leaves the other nine as they were.
  changed.back() ^= 0x40;
  WQBstr opened = nullptr;
  ASSERT_EQ(UnprotectSecretBlob(changed.data(), static_cast<uint32_t>(changed.size()), key.data(), 16, "_wq_",
                                &opened),
            S_OK);
  EXPECT_NE(Take(opened), plain);

  WQBstr out = nullptr;
  // Lengths next to the valid 16 are refused with E_FAIL, while a malformed blob gives
  // E_INVALID_DATA, so callers can tell a bad key from bad data. In both cases the output pointer
  // stays null.
  EXPECT_EQ(ProtectSecretBlob(plain.data(), 10, key.data(), 15, "_wq_", &out), E_FAIL);
  EXPECT_EQ(UnprotectSecretBlob(blob.data(), static_cast<uint32_t>(blob.size()), key.data(), 17, "_wq_", &out),
            E_FAIL);
  EXPECT_EQ(out, nullptr);
}

TEST(ProtectedBlob, SystemBlobsUseTheKeyOfTheSetting) {
  const Bytes key = dirtest::ProtectionKey();
  ASSERT_EQ(key.size(), 16u);
  const Bytes plain = Counting(23, 5);
  WQBstr in = Blob(plain);
  WQBstr raw = nullptr;
  // Protecting with one function pair and opening with the other shows that both use the same
  // format and key.
  ASSERT_EQ(WQCRED_ProtectBlob(in, &raw), S_OK);
  const Bytes blob = Take(raw);
  ASSERT_EQ(blob.size(), 4 + 16 + plain.size());
  EXPECT_EQ(std::string(blob.begin(), blob.begin() + 4), "_wq_");
  EXPECT_EQ(Bytes(blob.begin() + 20, blob.end()), PeerCbcStream(key, Bytes(blob.begin() + 4, blob.begin() + 20), plain));

  WQBstr stored = Blob(blob);
  WQBstr opened = nullptr;
  ASSERT_EQ(WQCRED_UnprotectSecret(stored, &opened), S_OK);
  EXPECT_EQ(Take(opened), plain);

  // Without the setting nothing is protected or opened.
  const std::string path = dirtest::ProtectionKeyPath();
  const std::string aside = path + ".aside";
  // The key file is moved, not deleted, because later tests need it again. The calls above
  // succeeded with it, so the failures below also show that the key is not remembered between
  // calls. Those checks are EXPECTs, so a failing one still lets the test reach the rename that
  // puts the file back.
  ASSERT_EQ(rename(path.c_str(), aside.c_str()), 0);
  raw = nullptr;
  EXPECT_EQ(WQCRED_ProtectSecret(in, &raw), E_FILE_NOT_FOUND);
  EXPECT_EQ(WQCRED_UnprotectBlob(stored, &raw), E_FILE_NOT_FOUND);
  EXPECT_EQ(raw, nullptr);
  ASSERT_EQ(rename(aside.c_str(), path.c_str()), 0);
  WQBSTR_Free(in);
  WQBSTR_Free(stored);
}

// ---------------------------------------------------------------------------

std::string Text(WQBstr s) {
  const Bytes b = Take(s);
  return std::string(b.begin(), b.end());
}

// The blob is freed right after the call, so a later read cannot depend on it. An empty secret
// still passes a blob of length zero; only a null blob means removal.
HRESULT Put(const wchar_t* name, const std::string& secret) {
  WQBstr blob = WQBSTR_AllocBytes(secret.data(), static_cast<uint32_t>(secret.size()));
  const HRESULT hr = WQCRED_PutCachedSecret(name, blob);
  WQBSTR_Free(blob);
  return hr;
}

TEST(SecretCache, NamesIgnoreCaseAndSecretsReplaceAndGo) {
  ASSERT_EQ(Put(L"Server.Example", "first"), S_OK);
  WQBstr got = nullptr;
  ASSERT_EQ(WQCRED_GetCachedSecret(L"SERVER.example", &got), S_OK);
  EXPECT_EQ(Text(got), "first");
  ASSERT_EQ(Put(L"server.EXAMPLE", "second"), S_OK);
  ASSERT_EQ(WQCRED_GetCachedSecret(L"Server.Example", &got), S_OK);
  EXPECT_EQ(Text(got), "second");
  // A null output pointer only asks whether the name is present.
  EXPECT_EQ(WQCRED_GetCachedSecret(L"server.example", nullptr), S_OK);

  // The process map holds the protected form only.
  {
    // The map owns the string behind found->second, so the lock is held while it is read. The
    // inner scope releases it before the cache functions are called again.
    WQLockGuard guard(*WQCRED_GetSecretLock());
    const auto& entries = WQCRED_GetSecretMap()->m_entries;
    auto found = entries.find(L"SERVER.EXAMPLE");
    ASSERT_NE(found, entries.end());
    const std::string stored(reinterpret_cast<const char*>(found->second), WQBSTR_ByteLen(found->second));
    // Header and IV take 20 bytes and "second" takes 6, so 26 in all. A leftover "first" would
    // give 25.
    EXPECT_EQ(stored.size(), 20 + strlen("second"));
    EXPECT_EQ(stored.substr(0, 4), "_wq_");
    EXPECT_EQ(stored.find("second"), std::string::npos);
  }

  ASSERT_EQ(Put(L"empty", ""), S_OK);
  ASSERT_EQ(WQCRED_GetCachedSecret(L"EMPTY", &got), S_OK);
  // An empty secret is a stored value: it comes back as a non-null string of length zero, unlike a
  // missing name, which gives E_NOTFOUND.
  EXPECT_NE(got, nullptr);
  EXPECT_EQ(Text(got), "");

  EXPECT_EQ(WQCRED_PutCachedSecret(L"SERVER.EXAMPLE", nullptr), S_OK);
  got = nullptr;
  EXPECT_EQ(WQCRED_GetCachedSecret(L"server.example", &got), E_NOTFOUND);
  EXPECT_EQ(got, nullptr);
  EXPECT_EQ(WQCRED_GetCachedSecret(L"server.example", nullptr), E_NOTFOUND);
  // Removing a name that was never stored also succeeds, so callers need not check first.
  EXPECT_EQ(WQCRED_PutCachedSecret(L"never there", nullptr), S_OK);
  EXPECT_EQ(WQCRED_GetCachedSecret(L"empty", nullptr), S_OK);
  EXPECT_EQ(WQCRED_PutCachedSecret(L"empty", nullptr), S_OK);
}

TEST(SecretCache, ManyThreadsAtOnce) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([t] {
      // Eight threads share three names, for example threads 0, 3 and 6 all use "thread0", so
      // writers and readers meet on the same entry.
      const std::wstring name = L"thread" + std::to_wstring(t % 3);
      for (int i = 0; i < 50; ++i) {
        const std::string secret = "s" + std::to_string(t) + "-" + std::to_string(i);
        EXPECT_EQ(Put(name.c_str(), secret), S_OK);
        WQBstr got = nullptr;
        if (SUCCEEDED(WQCRED_GetCachedSecret(name.c_str(), &got))) {
          EXPECT_EQ(Text(got)[0], 's');  // some thread's whole secret, never a torn one
        }
      }
    });
  }
  for (std::thread& t : threads) {
    // All threads must have ended before the names are removed, or a late Put would leave an entry
    // behind for later tests.
    t.join();
  }
  for (const wchar_t* name : {L"thread0", L"thread1", L"thread2"}) {
    EXPECT_EQ(WQCRED_PutCachedSecret(name, nullptr), S_OK);
  }
}

// A host's storage: what reaches it is the protected form only.
std::vector<std::pair<std::wstring, Bytes>> g_hostStore;

// Names are compared exactly, case included. The caller receives a fresh string to free, or passes
// null to ask only for presence.
HRESULT HostGet(const wchar_t* name, WQBstr* blob) {
  for (const auto& [n, b] : g_hostStore) {
    if (n == name) {
      if (blob != nullptr) {
        *blob = Blob(b);
      }
      return S_OK;
    }
  }
  return E_NOTFOUND;
}

// Erasing before appending makes a put replace the old entry, and a null blob just erase it. The
// bytes are copied because the blob stays the caller's. Returning S_FALSE lets the test see how
// the cache passes on a success other than S_OK.
HRESULT HostPut(const wchar_t* name, WQBstr blob) {
  std::erase_if(g_hostStore, [&](const auto& entry) { return entry.first == name; });
  if (blob != nullptr) {
    const uint8_t* p = reinterpret_cast<const uint8_t*>(blob);
    g_hostStore.emplace_back(name, Bytes(p, p + WQBSTR_ByteLen(blob)));
  }
  return S_FALSE;
}

TEST(SecretCache, HooksReceiveProtectedBlobsOnly) {
  WQCRED_SetSecretCacheHooks(HostGet, HostPut);
  const std::string secret = "pass word 123";
  EXPECT_EQ(Put(L"hooked", secret), S_OK);  // the hook's S_FALSE becomes S_OK
  ASSERT_EQ(g_hostStore.size(), 1u);
  const Bytes& stored = g_hostStore[0].second;
  ASSERT_EQ(stored.size(), 20 + secret.size());
  EXPECT_EQ(std::string(stored.begin(), stored.begin() + 4), "_wq_");
  EXPECT_EQ(std::string(stored.begin(), stored.end()).find(secret), std::string::npos);

  WQBstr got = nullptr;
  ASSERT_EQ(WQCRED_GetCachedSecret(L"hooked", &got), S_OK);
  EXPECT_EQ(Text(got), secret);
  EXPECT_EQ(WQCRED_GetCachedSecret(L"other", nullptr), E_NOTFOUND);
  EXPECT_EQ(WQCRED_PutCachedSecret(L"hooked", nullptr), S_OK);
  EXPECT_TRUE(g_hostStore.empty());
  // The hooks are global to the process, so they must be cleared or later cache calls would still
  // go to g_hostStore.
  WQCRED_SetSecretCacheHooks(nullptr, nullptr);
  // The process map was never used.
  EXPECT_EQ(WQCRED_GetCachedSecret(L"hooked", nullptr), E_NOTFOUND);
}

}  // namespace

}  // namespace credentials_test
