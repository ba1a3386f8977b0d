// DER fixtures made by independent tools (openssl, Python cryptography) in a
// private temporary folder, once per test program.
#pragma once

#include <string>
#include <vector>

namespace asn1test {

using Bytes = std::vector<unsigned char>;

Bytes ToBytes(const std::string& s);
Bytes FromHex(const std::string& hex);
std::string ToHex(const Bytes& b);

// Folder of this program's fixtures.
const std::string& FixtureDir();

// Runs a shell-free command; fails the test when it does not exit 0.
std::string Run(const std::vector<std::string>& argv, const std::string& input = "");

// Two-prime RSA private key (PKCS #1 DER) of the given size, made by openssl.
Bytes RsaPrivateKeyDer(int bits);
// Three-prime key: version 1 with otherPrimeInfos.
Bytes MultiPrimeRsaPrivateKeyDer();
// PKCS #1 RSAPublicKey of RsaPrivateKeyDer(bits).
Bytes RsaPublicKeyDer(int bits);
// Self-signed certificate made by openssl req; extra arguments appended.
Bytes SelfSignedCertDer(const std::string& name, const std::vector<std::string>& extra);
// Runs a Python snippet that writes DER to stdout (bytes, via sys.stdout.buffer).
Bytes PythonDer(const std::string& script);

// The Name TLV inside a certificate's TBSCertificate (index 0 issuer, 1 subject).
Bytes NameOfCert(const Bytes& cert, int which);

// libtasn1's decoder over our definitions: true when it accepts the bytes as
// the given type of asn1/defs/wqasn.asn.
bool Tasn1Accepts(const Bytes& der, const std::string& type);
// openssl asn1parse: true when it parses the bytes as one DER element
// (-strictpem is not needed: input is given as DER).
bool OpensslParses(const Bytes& der);

// OpenSSL's checks of files others signed: the certificate's or CRL's
// signature under the issuer certificate's key, the PKCS #12 password MAC.
bool OpensslVerifiesCertificate(const Bytes& cert, const Bytes& issuer);
bool OpensslVerifiesCrl(const Bytes& crl, const Bytes& issuer);
bool OpensslVerifiesPfxMac(const Bytes& pfx, const std::string& password);

}  // namespace asn1test
