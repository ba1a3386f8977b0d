// Digests of buffers and files by hash id, against OpenSSL: block
// boundaries, pieces larger than the read buffer, and a sparse file larger
// than 4 GiB.
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "foundation/wqresult.h"
#include "testenv.h"
#include "tool/digests.h"

namespace cmd_digest_test {

namespace {

// Hashes the same bytes through WQACC_HashBuffer or WQACC_HashFile and through OpenSSL, and
// expects equal digests. Pattern makes the contents, Expected hashes them with the algorithm that
// Oracle picks for the id, and Wide turns a path into the form the file call takes. Oracle answers
// SHA-512 for an id it does not list, so its callers must pass supported ids. Refused ids and
// files get a test of their own, which also expects the output pointer to stay null. The large
// file has its own oracle loop, since its contents are never held in memory as a whole.
const EVP_MD* Oracle(uint32_t id) {
  switch (id) {
    case WQACC_HASH_MD5:
      return EVP_md5();
    case WQACC_HASH_SHA1:
      return EVP_sha1();
    case WQACC_HASH_SHA256:
      return EVP_sha256();
    default:
      return EVP_sha512();
  }
}

// The buffer starts at the largest digest size and is cut to the length OpenSSL reports, so
// comparing with this vector also checks the length of the tested digest.
std::vector<uint8_t> Expected(uint32_t id, const std::vector<uint8_t>& data) {
  std::vector<uint8_t> out(EVP_MAX_MD_SIZE);
  unsigned int n = 0;
  EXPECT_EQ(EVP_Digest(data.data(), data.size(), out.data(), &n, Oracle(id), nullptr), 1);
  out.resize(n);
  return out;
}

// The seed depends on n alone, so a given size yields the same bytes in each run. The top byte of
// x is taken because the low bits of such a generator repeat after a few steps.
std::vector<uint8_t> Pattern(size_t n) {
  std::vector<uint8_t> data(n);
  uint32_t x = 0x12345678u + static_cast<uint32_t>(n);
  for (auto& b : data) {
    x = x * 1103515245u + 12345u;
    b = static_cast<uint8_t>(x >> 24);
  }
  return data;
}

std::wstring Wide(const std::string& s) { return std::wstring(s.begin(), s.end()); }

// With 64-byte blocks, 55 bytes plus one padding byte and an 8-byte length fill a block exactly,
// and 56 need a second one. With the 128-byte blocks of SHA-512 and its 16-byte length, the same
// step lies between 111 and 112.
const size_t kSizes[] = {0,   1,   55,  56,  63,          64,          65,
                         111, 112, 127, 128, 129,         1000,        (1u << 20) - 1,
                         1u << 20,   (1u << 20) + 1,      3 * (1u << 20) + 17};

TEST(Digests, BuffersAndFilesMatchOpenSsl) {
  vyrtest::TempDir dir;
  for (size_t n : kSizes) {
    std::vector<uint8_t> data = Pattern(n);
    std::string path = dir / ("f" + std::to_string(n));
    vyrtest::WriteFile(path, std::string(data.begin(), data.end()));
    // The loop counts from MD5 to SHA-512, so it relies on the ids being consecutive.
    for (uint32_t id = WQACC_HASH_MD5; id <= WQACC_HASH_SHA512; ++id) {
      std::vector<uint8_t> expected = Expected(id, data);
      uint8_t* digest = nullptr;
      uint32_t size = 0;
      ASSERT_EQ(WQACC_HashBuffer(id, data.data(), static_cast<uint32_t>(n), &digest, &size), S_OK);
      EXPECT_EQ(std::vector<uint8_t>(digest, digest + size), expected) << "buffer " << n << " id " << id;
      // The caller owns the digest and releases it with free, once for the buffer call and once
      // for the file call.
      free(digest);
      digest = nullptr;
      ASSERT_EQ(WQACC_HashFile(id, Wide(path).c_str(), &digest, &size), S_OK);
      EXPECT_EQ(std::vector<uint8_t>(digest, digest + size), expected) << "file " << n << " id " << id;
      free(digest);
    }
  }
}

TEST(Digests, RefusedIdsAndFiles) {
  vyrtest::TempDir dir;
  uint8_t* digest = nullptr;
  uint32_t size = 0;
  const uint8_t byte = 0;
  for (uint32_t id : {0u, 5u, 9u, 0xFFFFFFFFu}) {
    EXPECT_EQ(WQACC_HashBuffer(id, &byte, 1, &digest, &size), E_WQ_CRYPTO_MECH_INVALID) << id;
  }
  // Null data is refused here with a length of 1.
  EXPECT_EQ(WQACC_HashBuffer(WQACC_HASH_SHA256, nullptr, 1, &digest, &size), E_INVALIDARG);
  EXPECT_EQ(WQACC_HashFile(WQACC_HASH_SHA256, Wide(dir / "missing").c_str(), &digest, &size),
            E_FILE_NOT_FOUND);
  EXPECT_LT(WQACC_HashFile(WQACC_HASH_SHA256, Wide(dir.path()).c_str(), &digest, &size), 0);
  // Files that never end, or wait for a writer, are refused before reading.
  const std::string fifo = dir / "fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  for (const std::string& special : {fifo, std::string("/dev/zero")}) {
    EXPECT_EQ(WQACC_HashFile(WQACC_HASH_SHA256, Wide(special).c_str(), &digest, &size), E_BAD_PATHNAME) << special;
  }
  std::string locked = dir / "locked";
  vyrtest::WriteFile(locked, "x", 0000);
  // Root may read a file whatever its mode, so mode 0000 proves nothing there and the check is
  // left out.
  if (geteuid() != 0) {
    EXPECT_LT(WQACC_HashFile(WQACC_HASH_SHA256, Wide(locked).c_str(), &digest, &size), 0);
  }
  EXPECT_EQ(digest, nullptr);
}

// Past 4 GiB a counted length would wrap; the file is hashed in pieces. The
// file is sparse, so it costs no disk, and the oracle feeds OpenSSL the same
// bytes piece by piece. The release tree's entry sets VYR_LARGE_FILE_TESTS=1;
// under the sanitizers it takes tens of seconds and runs on request.
TEST(Digests, FileLargerThanFourGiB) {
  const char* large = getenv("VYR_LARGE_FILE_TESTS");
  if (large == nullptr || std::string(large) != "1") {
    GTEST_SKIP() << "the release tree hashes the sparse file of 4 GiB and more (here: VYR_LARGE_FILE_TESTS=1)";
  }
  vyrtest::TempDir dir;
  std::string path = dir / "sparse";
  // A length kept in 32 bits would wrap to 4099 for this size.
  const off_t size = (off_t{1} << 32) + 4099;
  const char tail[] = "tail bytes after four gigabytes";
  int fd = open(path.c_str(), O_CREAT | O_WRONLY, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(pwrite(fd, "head", 4, 0), 4);
  // The tail is 32 bytes with its terminating zero and is written so that it ends exactly at size.
  // That sets the file's length, and the gap after "head" reads as zeros.
  ASSERT_EQ(pwrite(fd, tail, sizeof(tail), size - static_cast<off_t>(sizeof(tail))),
            static_cast<ssize_t>(sizeof(tail)));
  close(fd);

  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  ASSERT_EQ(EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr), 1);
  std::vector<uint8_t> zeros(1u << 20, 0);
  EVP_DigestUpdate(ctx, "head", 4);
  // What is left is the gap alone: 4294971395 - 4 - 32 = 4294971359 zeros, fed as 4096 pieces of 1
  // MiB and a last one of 4063 bytes.
  off_t left = size - 4 - static_cast<off_t>(sizeof(tail));
  while (left > 0) {
    size_t piece = left < static_cast<off_t>(zeros.size()) ? static_cast<size_t>(left) : zeros.size();
    EVP_DigestUpdate(ctx, zeros.data(), piece);
    left -= static_cast<off_t>(piece);
  }
  EVP_DigestUpdate(ctx, tail, sizeof(tail));
  std::vector<uint8_t> expected(32);
  unsigned int n = 0;
  EVP_DigestFinal_ex(ctx, expected.data(), &n);
  EVP_MD_CTX_free(ctx);

  uint8_t* digest = nullptr;
  uint32_t got = 0;
  ASSERT_EQ(WQACC_HashFile(WQACC_HASH_SHA256, Wide(path).c_str(), &digest, &got), S_OK);
  EXPECT_EQ(std::vector<uint8_t>(digest, digest + got), expected);
  free(digest);
}

}  // namespace

}  // namespace cmd_digest_test
