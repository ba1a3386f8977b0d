// showhash without -2, -3 and -a: the digest that the HashAlgorithm policy
// names, read through the policy layer, against the sum tools. The product
// fixes the policy at its default; a copy of its tables without that flag
// lets the machine file name the other hashes. Both digests of one run
// come from one reading of the file.
#include <sys/inotify.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cctype>
#include <clocale>
#include <string>
#include <vector>

#include "foundation/wqmsgtext.h"
#include "foundation/wqresult.h"
#include "msgcatalog.h"
#include "testenv.h"
#include "tool/commands.h"
#include "tool/digests.h"
#include "policy/policies.h"

namespace cmd_showhash_policy_test {

namespace {

std::wstring Wide(const std::string& s) { return std::wstring(s.begin(), s.end()); }

std::string Pairs(const std::string& sumLine) {
  std::string hex = sumLine.substr(0, sumLine.find(' '));
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    out += out.empty() ? "" : " ";
    out += static_cast<char>(std::toupper(static_cast<unsigned char>(hex[i])));
    out += static_cast<char>(std::toupper(static_cast<unsigned char>(hex[i + 1])));
  }
  return out;
}

std::string Heading(const wchar_t* name) {
  wchar_t* text = WQRES_FormatString(0x60281, name);
  std::wstring w = text != nullptr ? text : L"";
  WQRES_FreeString(text);
  return std::string(w.begin(), w.end()) + "\n";
}

class ShowHashPolicy : public ::testing::Test {
 protected:
  void SetUp() override {
    setlocale(LC_ALL, "C.UTF-8");
    std::string catalogue = vyrtest::BuiltEnglishCatalogue();
    ASSERT_EQ(WQRES_OpenCatalog(L"/tmp", Wide(catalogue).c_str(), g_WQSystemErrorTexts, nullptr), S_OK);
    Start(WQPOL_ProductValueRows());
    file_ = dir_ / "data.bin";
    vyrtest::WriteFile(file_, std::string(1000, 'q').append("end"));
  }
  void Start(const WQPolicyValueRow* rows) {
    ASSERT_EQ(WQPOL_Init(Wide(dir_ / "machine.xml").c_str(), Wide(dir_ / "user.xml").c_str(),
                         L"vyr_pro", WQPOL_ProductDefinitions(), rows, kWQPolicyRowCount,
                         WQPOL_ProductTechnicalNames()),
              S_OK);
  }
  void TearDown() override {
    WQPOL_Term();
    WQRES_CloseCatalog();
  }
  std::pair<HRESULT, std::string> Run(const std::vector<std::wstring>& asked = {}) {
    std::wstring f = Wide(file_);
    std::vector<std::wstring> words = {L"sh", L"-q", L"-f", f};
    words.insert(words.end(), asked.begin(), asked.end());
    std::vector<wchar_t*> argv;
    for (auto& w : words) {
      argv.push_back(w.data());
    }
    testing::internal::CaptureStdout();
    HRESULT hr = ShowHashCommand(static_cast<int>(argv.size()), argv.data());
    fflush(stdout);
    return {hr, testing::internal::GetCapturedStdout()};
  }
  std::string Sum(const char* tool) {
    vyrtest::ProcessResult r = vyrtest::RunProcess({tool, file_});
    EXPECT_EQ(r.status, 0);
    return Pairs(r.out);
  }

  vyrtest::TempDir dir_;
  std::string file_;
};

TEST_F(ShowHashPolicy, PolicyChoosesTheDigest) {
  auto plain = Run();
  EXPECT_EQ(plain.first, S_OK);
  EXPECT_EQ(plain.second, Heading(L"SHA-256") + Sum("sha256sum") + "\n");

  struct Case {
    int32_t id;
    HRESULT hr;
    std::string out;
  } cases[] = {
      {1, S_OK, Heading(L"MD5") + Sum("md5sum") + "\n"},
      {2, S_OK, Heading(L"SHA-1") + Sum("sha1sum") + "\n"},
      {4, S_OK, Heading(L"SHA-512") + Sum("sha512sum") + "\n"},
      {0, E_WQ_CRYPTO_MECH_INVALID, ""},
      {5, E_WQ_CRYPTO_MECH_INVALID, ""},
  };
  std::vector<WQPolicyValueRow> rows(WQPOL_ProductValueRows(),
                                     WQPOL_ProductValueRows() + kWQPolicyRowCount);
  ASSERT_EQ(rows[kWQPolicyHashAlgorithm].index, kWQPolicyHashAlgorithm);
  rows[kWQPolicyHashAlgorithm].flags &= ~kWQPolicyFixed;
  for (const Case& c : cases) {
    WQPOL_Term();
    vyrtest::WriteFile(dir_ / "machine.xml",
                       "<?xml version=\"1.0\"?>\n<root><policies><policy id='HashAlgorithm'><int>" +
                           std::to_string(c.id) + "</int></policy></policies></root>\n");
    Start(rows.data());
    ASSERT_EQ(WQPOL_GetInt(kWQPolicyHashAlgorithm), c.id);
    auto r = Run();
    EXPECT_EQ(r.first, c.hr) << c.id;
    EXPECT_EQ(r.second, c.out) << c.id;
    uint8_t* digest = nullptr;
    uint32_t size = 0, used = 0;
    const uint8_t bytes[] = {1, 2, 3};
    EXPECT_EQ(WQACC_HashWithPolicyAlgorithm(bytes, 3, &digest, &size, &used), c.hr) << c.id;
    if (c.hr == S_OK) {
      EXPECT_EQ(used, static_cast<uint32_t>(c.id));
    }
    free(digest);
  }
}

// The bytes this process has read so far, whatever it read them with.
uint64_t BytesRead() {
  std::string io = vyrtest::ReadFile("/proc/self/io");
  size_t at = io.find("rchar: ");
  return at == std::string::npos ? 0 : std::stoull(io.substr(at + 7));
}

// A file read once for each digest could change between the readings and
// give digests of two contents: every digest is fed from one opening, and
// the file's bytes are read once.
TEST_F(ShowHashPolicy, EveryDigestComesFromOneReading) {
  std::string data(8u << 20, '\0');
  for (size_t i = 0; i < data.size(); ++i) {
    data[i] = static_cast<char>((i * 7919) >> 5);
  }
  vyrtest::WriteFile(file_, data);
  const std::string both = Heading(L"SHA-256") + Sum("sha256sum") + "\n" + Heading(L"SHA-512") + Sum("sha512sum") + "\n";
  for (const std::vector<std::wstring>& asked : {std::vector<std::wstring>{L"-a"}, {L"-2", L"-3"}}) {
    int watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(watch, 0);
    // Closes between the opens keep the queue from merging them into one.
    ASSERT_GE(inotify_add_watch(watch, file_.c_str(), IN_OPEN | IN_CLOSE_NOWRITE), 0);
    const uint64_t before = BytesRead();
    auto r = Run(asked);
    const uint64_t read = BytesRead() - before;
    int opens = 0;
    alignas(inotify_event) char events[4096];
    for (ssize_t n; (n = ::read(watch, events, sizeof(events))) > 0;) {
      for (char* at = events; at < events + n; at += sizeof(inotify_event) + reinterpret_cast<inotify_event*>(at)->len) {
        opens += (reinterpret_cast<inotify_event*>(at)->mask & IN_OPEN) != 0 ? 1 : 0;
      }
    }
    close(watch);
    const std::wstring& first = asked.front();
    EXPECT_EQ(r.first, S_OK) << std::string(first.begin(), first.end());
    EXPECT_EQ(r.second, both);
    EXPECT_EQ(opens, 1);
    EXPECT_GE(read, data.size());
    EXPECT_LT(read, data.size() + data.size() / 2);
  }
}

}  // namespace

}  // namespace cmd_showhash_policy_test
