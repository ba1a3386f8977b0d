// Certificate files in every form openssl writes them, the wrapping filter,
// finding files by name through the installed services, and the digest of
// the file as stored.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "foundation/wqresult.h"
#include "foundation/wqstring.h"
#include "pki/certapi.h"
#include "pki/certfile.h"
#include "support/pkicorpus.h"
#include "testenv.h"

namespace cert_file_test {

namespace {

using pkitest::Bytes;

// Puts certificate files through WQPKI_ReadCertificateFile and compares the outcome with DER
// fixtures and with digests computed by the openssl tool. ReadFile turns the call's raw outputs
// into plain strings and frees them, so the tests compare values and own nothing. The last test
// installs its own service table, whose lambdas take their folder from g_folder and log to
// g_calls. It must put the built-in services back, because other reads depend on them.
std::wstring Wide(const std::string& s) { return std::wstring(s.begin(), s.end()); }

// ders and subjects run in parallel: entry i of both describes the same certificate. digest and
// path stay empty when the call hands back null.
struct Read {
  HRESULT hr = E_FAIL;
  std::vector<std::string> ders;  // hex
  std::vector<std::string> subjects;
  std::string digest;  // hex
  std::string path;
};

// With hashId 0 no digest is asked for, and with flags 0 the wrapping filter applies. A nonzero
// useCache sends a bare name to the cached lookup.
Read ReadFile(const std::string& name, uint32_t flags, int32_t hashId = 0, int32_t useCache = 0) {
  Read r;
  iCertApi** objects = nullptr;
  WQBstr* ders = nullptr;
  uint32_t count = 0;
  wchar_t* path = nullptr;
  WQBstr digest = nullptr;
  r.hr = WQPKI_ReadCertificateFile(Wide(name).c_str(), nullptr, flags, 1, useCache, hashId, &objects, &ders, &count,
                                   &path, &digest);
  // count starts at 0, so a refused file that reports nothing skips the loop and hr alone tells
  // the story.
  for (uint32_t i = 0; i < count; i++) {
    r.ders.push_back(pkitest::Hex(ders[i]));
    WQBstr subject = nullptr;
    EXPECT_EQ(objects[i]->GetSubjectName(&subject), S_OK);
    r.subjects.push_back(pkitest::Narrow(reinterpret_cast<const wchar_t*>(subject)));
    WQBSTR_Free(subject);
  }
  WQPKI_FreeCertificateObjects(objects, count);
  WQPKI_FreeCertificateBuffers(ders, count);
  if (path != nullptr) {
    r.path = pkitest::Narrow(path);
  }
  if (digest != nullptr) {
    r.digest = pkitest::Hex(digest);
  }
  // The path came from malloc and the digest is a WQBstr, so each needs its own release call. Both
  // were copied into r above.
  free(path);
  WQBSTR_Free(digest);
  return r;
}

// With -r openssl prints the hex first, then a space and the file name, so cutting at the first
// space leaves the digest. It is put in upper case because pkitest::Hex writes capitals and the
// tests compare strings.
std::string DigestOf(const std::string& algorithm, const std::string& file) {
  vyrtest::ProcessResult r = vyrtest::RunProcess({"openssl", "dgst", "-" + algorithm, "-r", file});
  std::string hex = r.out.substr(0, r.out.find(' '));
  for (char& c : hex) {
    c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
  }
  return hex;
}

std::string Trust(const std::string& name) { return pkitest::Path("trust/" + name); }
std::string DerHex(const std::string& name) { return pkitest::Hex(pkitest::File("trust/" + name + ".der")); }

TEST(CertFile, PemAndDerGiveOneCertificateButTheirOwnDigests) {
  // Hash id 3 is SHA-256, as the comparison with openssl's sha256 below shows.
  Read der = ReadFile(Trust("leaf.der"), WQPKI_CERTFILE_KEEP_ALL, 3);
  Read pem = ReadFile(Trust("leaf.pem"), WQPKI_CERTFILE_KEEP_ALL, 3);
  ASSERT_EQ(der.hr, S_OK);
  ASSERT_EQ(pem.hr, S_OK);
  EXPECT_EQ(der.ders, std::vector<std::string>{DerHex("leaf")});
  EXPECT_EQ(pem.ders, der.ders);
  EXPECT_EQ(der.digest, DigestOf("sha256", Trust("leaf.der")));
  EXPECT_EQ(pem.digest, DigestOf("sha256", Trust("leaf.pem")));
  // The digest covers the stored bytes, not the decoded certificate, so base64 armour changes it
  // although ders are equal.
  EXPECT_NE(pem.digest, der.digest);
  EXPECT_EQ(der.path, Trust("leaf.der"));

  const struct {
    int32_t hashId;
    const char* algorithm;
  } kHashes[] = {{1, "md5"}, {2, "sha1"}, {4, "sha512"}};
  for (const auto& h : kHashes) {
    EXPECT_EQ(ReadFile(Trust("leaf.pem"), 0, h.hashId).digest, DigestOf(h.algorithm, Trust("leaf.pem")));
  }
  // An unknown hash id fails the whole read instead of returning certificates without a digest.
  EXPECT_EQ(ReadFile(Trust("leaf.pem"), 0, 5).hr, E_WQ_CRYPTO_MECH_INVALID);
  EXPECT_EQ(ReadFile(Trust("leaf.pem"), 0, 0).digest, "");
}

TEST(CertFile, ListsKeepFileOrderAndOnlyWhatWrapsWithoutFlag) {
  // leaf, leaf_expired and inter, as DER and as base64.
  const std::vector<std::string> all = {DerHex("leaf"), DerHex("leaf_expired"), DerHex("inter")};
  for (const char* file : {"chain_three.p7b", "chain_three.p7c"}) {
    SCOPED_TRACE(file);
    Read every = ReadFile(Trust(file), WQPKI_CERTFILE_KEEP_ALL);
    ASSERT_EQ(every.hr, S_OK);
    EXPECT_EQ(every.ders, all);
    EXPECT_EQ(every.subjects[2].find("Trust Test Intermediate") != std::string::npos, true) << every.subjects[2];
    // The expired one and the authority do not wrap keys.
    Read wrapping = ReadFile(Trust(file), 0);
    ASSERT_EQ(wrapping.hr, S_OK);
    EXPECT_EQ(wrapping.ders, std::vector<std::string>{DerHex("leaf")});
  }
  // When the filter leaves nothing the answer is E_NOTFOUND, not success with an empty list. A
  // list that holds no certificates gives the same answer even with every certificate kept.
  EXPECT_EQ(ReadFile(Trust("inter.der"), 0).hr, E_NOTFOUND);
  EXPECT_EQ(ReadFile(pkitest::Path("p7_empty.der"), WQPKI_CERTFILE_KEEP_ALL).hr, E_NOTFOUND);
}

TEST(CertFile, RefusedFiles) {
  vyrtest::TempDir dir;
  vyrtest::WriteFile(dir / "text", "no certificate here\n");
  std::string cut = vyrtest::ReadFile(Trust("leaf.der"));
  // Half the file leaves an outer SEQUENCE whose length reaches past the end of the data.
  vyrtest::WriteFile(dir / "cut.der", cut.substr(0, cut.size() / 2));
  const struct {
    std::string path;
    HRESULT hr;
  } kCases[] = {
      {pkitest::Path("p12_3des.p12"), E_WQASN_INVALID_FILE},
      {dir / "text", E_WQASN_INVALID_FILE},
      {dir / "cut.der", E_WQASN_INVALID_FILE},
      {dir / "missing.der", E_FILE_NOT_FOUND},
      {"leaf.der", E_FILE_NOT_FOUND},  // a bare name without access-file folders
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(ReadFile(c.path, WQPKI_CERTFILE_KEEP_ALL, 3).hr, c.hr) << c.path;
  }
  EXPECT_EQ(WQPKI_LoadCertificatesFromFile(nullptr, 0, nullptr, nullptr, nullptr, nullptr), E_INVALIDARG);
}

// Finding by name and judging for wrapping come from the layer above.
std::string g_folder;
// The service lambdas capture nothing, so globals carry the folder in and the calls out. Entries
// read "kind:name", as in "cache:leaf.pem".
std::vector<std::string> g_calls;

// Stands in for both lookups and differs only in the logged kind. The extra wchar_t in the
// allocation holds the terminator that wcscpy writes.
HRESULT FindIn(const char* kind, const wchar_t* name, wchar_t** path) {
  g_calls.push_back(std::string(kind) + ":" + pkitest::Narrow(name));
  std::wstring full = Wide(g_folder + "/") + name;
  *path = static_cast<wchar_t*>(malloc((full.size() + 1) * sizeof(wchar_t)));
  wcscpy(*path, full.c_str());
  return S_OK;
}

TEST(CertFile, InstalledServicesFindAndJudge) {
  g_folder = pkitest::Path("trust");
  g_calls.clear();
  WQPKICertFileServices services = {};
  services.findPath = [](const wchar_t* name, void*, uint32_t, wchar_t** path) { return FindIn("all", name, path); };
  services.findCachedPath = [](const wchar_t* name, void*, uint32_t, wchar_t** path) {
    return FindIn("cache", name, path);
  };
  // Calls every certificate usable, so flags 0 now keeps all three of the list where the built-in
  // judgement keeps one.
  services.checkForWrapping = [](iCertApi*, uint32_t, uint32_t* usable) {
    *usable = 1;
    return S_OK;
  };
  WQPKI_SetCertFileServices(&services);
  Read found = ReadFile("chain_three.p7b", 0);
  Read cached = ReadFile("leaf.pem", 0, 0, 1);
  // Null brings the built-in services back. It comes before the checks below that need them and
  // before services goes out of scope.
  WQPKI_SetCertFileServices(nullptr);
  EXPECT_EQ(found.hr, S_OK);
  EXPECT_EQ(found.ders.size(), 3u);  // every certificate judged fit
  EXPECT_EQ(cached.ders, std::vector<std::string>{DerHex("leaf")});
  // One entry for each read shows that useCache picks exactly one lookup and that the name arrives
  // unchanged.
  EXPECT_EQ(g_calls, (std::vector<std::string>{"all:chain_three.p7b", "cache:leaf.pem"}));
  // Back to the built-in services.
  EXPECT_EQ(ReadFile("leaf.pem", 0).hr, E_FILE_NOT_FOUND);
  EXPECT_EQ(ReadFile(Trust("chain_three.p7b"), 0).ders.size(), 1u);
}

}  // namespace

}  // namespace cert_file_test
