#include "fixtures.h"

#include <gtest/gtest.h>
#include <openssl/pkcs12.h>
#include <openssl/x509.h>

#include <map>
#include <memory>

#include "testenv.h"

namespace asn1test {

Bytes ToBytes(const std::string& s) { return Bytes(s.begin(), s.end()); }

Bytes FromHex(const std::string& hex) {
  Bytes out;
  std::string digits;
  for (char c : hex) {
    if (isxdigit(static_cast<unsigned char>(c))) {
      digits += c;
    }
  }
  for (size_t i = 0; i + 1 < digits.size(); i += 2) {
    out.push_back(static_cast<unsigned char>(std::stoi(digits.substr(i, 2), nullptr, 16)));
  }
  return out;
}

std::string ToHex(const Bytes& b) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (unsigned char c : b) {
    s += d[c >> 4];
    s += d[c & 15];
  }
  return s;
}

const std::string& FixtureDir() {
  // Removed at exit with its contents; nothing else runs in it.
  static std::unique_ptr<vyrtest::TempDir> dir(new vyrtest::TempDir());
  return dir->path();
}

std::string Run(const std::vector<std::string>& argv, const std::string& input) {
  vyrtest::ProcessResult r = vyrtest::RunProcess(argv, input);
  EXPECT_EQ(r.status, 0) << argv[0] << " failed: " << r.err;
  return r.out;
}

static std::string KeyPem(int bits) {
  static std::map<int, std::string> keys;
  auto it = keys.find(bits);
  if (it != keys.end()) {
    return it->second;
  }
  std::string path = FixtureDir() + "/key" + std::to_string(bits) + ".pem";
  Run({"openssl", "genpkey", "-algorithm", "RSA", "-pkeyopt",
       "rsa_keygen_bits:" + std::to_string(bits), "-out", path});
  keys[bits] = path;
  return path;
}

Bytes RsaPrivateKeyDer(int bits) {
  return ToBytes(Run({"openssl", "rsa", "-traditional", "-in", KeyPem(bits), "-outform", "DER"}));
}

Bytes MultiPrimeRsaPrivateKeyDer() {
  std::string path = FixtureDir() + "/key3p.pem";
  Run({"openssl", "genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:1024", "-pkeyopt",
       "rsa_keygen_primes:3", "-out", path});
  return ToBytes(Run({"openssl", "rsa", "-traditional", "-in", path, "-outform", "DER"}));
}

Bytes RsaPublicKeyDer(int bits) {
  return ToBytes(
      Run({"openssl", "rsa", "-in", KeyPem(bits), "-RSAPublicKey_out", "-outform", "DER"}));
}

Bytes SelfSignedCertDer(const std::string& name, const std::vector<std::string>& extra) {
  std::string path = FixtureDir() + "/" + name + ".der";
  std::vector<std::string> argv = {"openssl", "req",     "-x509",  "-new",  "-key",
                                   KeyPem(2048), "-days", "30",     "-outform", "DER",
                                   "-out",    path};
  argv.insert(argv.end(), extra.begin(), extra.end());
  Run(argv);
  return ToBytes(vyrtest::ReadFile(path));
}

Bytes PythonDer(const std::string& script) {
  return ToBytes(Run({"/usr/bin/python3", "-c", script}));
}

// Minimal walk (independent of the code under test) to one child element.
static bool Child(const Bytes& b, size_t start, size_t end, int index, size_t* cs, size_t* ce,
                  size_t* hs) {
  size_t p = start;
  for (int i = 0; p < end; i++) {
    size_t h = p;
    p++;  // tag (single byte in these fixtures)
    size_t len = b[p++];
    if (len & 0x80) {
      int n = len & 0x7F;
      len = 0;
      while (n--) len = (len << 8) | b[p++];
    }
    if (i == index) {
      *hs = h;
      *cs = p;
      *ce = p + len;
      return true;
    }
    p += len;
  }
  return false;
}

Bytes NameOfCert(const Bytes& cert, int which) {
  size_t cs, ce, hs;
  Child(cert, 0, cert.size(), 0, &cs, &ce, &hs);        // Certificate
  size_t ts, te;
  Child(cert, cs, ce, 0, &ts, &te, &hs);                 // TBSCertificate
  int index = (cert[ts] == 0xA0 ? 1 : 0) + (which == 0 ? 2 : 4);
  Child(cert, ts, te, index, &cs, &ce, &hs);
  return Bytes(cert.begin() + static_cast<long>(hs), cert.begin() + static_cast<long>(ce));
}

bool Tasn1Accepts(const Bytes& der, const std::string& type) {
  static int counter = 0;
  std::string path = FixtureDir() + "/tasn1_" + std::to_string(counter++) + ".der";
  vyrtest::WriteFile(path, std::string(der.begin(), der.end()));
  std::string defs = vyrtest::SourceDir() + "/asn1/defs/wqasn.asn";
  vyrtest::ProcessResult r = vyrtest::RunProcess({"asn1Decoding", "-s", defs, path, "WQASN." + type});
  return r.status == 0;
}

bool OpensslParses(const Bytes& der) {
  static int counter = 0;
  std::string path = FixtureDir() + "/ossl_" + std::to_string(counter++) + ".der";
  vyrtest::WriteFile(path, std::string(der.begin(), der.end()));
  vyrtest::ProcessResult r =
      vyrtest::RunProcess({"openssl", "asn1parse", "-inform", "DER", "-in", path});
  return r.status == 0 && r.err.find("error") == std::string::npos;
}

// libcrypto's own readers, which keep the signed part exactly as received.
bool OpensslVerifiesCertificate(const Bytes& cert, const Bytes& issuer) {
  const unsigned char* p = cert.data();
  X509* subject = d2i_X509(nullptr, &p, static_cast<long>(cert.size()));
  p = issuer.data();
  X509* signer = d2i_X509(nullptr, &p, static_cast<long>(issuer.size()));
  bool ok = subject != nullptr && signer != nullptr && X509_verify(subject, X509_get0_pubkey(signer)) == 1;
  X509_free(subject);
  X509_free(signer);
  return ok;
}

bool OpensslVerifiesCrl(const Bytes& crl, const Bytes& issuer) {
  const unsigned char* p = crl.data();
  X509_CRL* list = d2i_X509_CRL(nullptr, &p, static_cast<long>(crl.size()));
  p = issuer.data();
  X509* signer = d2i_X509(nullptr, &p, static_cast<long>(issuer.size()));
  bool ok = list != nullptr && signer != nullptr && X509_CRL_verify(list, X509_get0_pubkey(signer)) == 1;
  X509_CRL_free(list);
  X509_free(signer);
  return ok;
}

bool OpensslVerifiesPfxMac(const Bytes& pfx, const std::string& password) {
  const unsigned char* p = pfx.data();
  PKCS12* file = d2i_PKCS12(nullptr, &p, static_cast<long>(pfx.size()));
  bool ok = file != nullptr && PKCS12_verify_mac(file, password.data(), static_cast<int>(password.size())) == 1;
  PKCS12_free(file);
  return ok;
}

}  // namespace asn1test
