// The certificate, CRL and PKCS #7, #8 and #12 corpus: made once per test
// program by make_corpus.sh (openssl, Python cryptography) in a private
// temporary folder, with what those peers read from it (expect_corpus.py).
#pragma once

#include <map>
#include <string>

#include "fixtures.h"

namespace asn1test {

class Corpus {
 public:
  static const Corpus& Get();

  // The DER file <name>.der of the corpus.
  Bytes File(const std::string& name) const;
  // Path of a corpus file (keys stay PEM).
  std::string Path(const std::string& file) const;
  // What the peers read; fails the test when the key is missing.
  std::string Value(const std::string& name, const std::string& key) const;
  bool Has(const std::string& name, const std::string& key) const;
  Bytes HexValue(const std::string& name, const std::string& key) const;
  long long IntValue(const std::string& name, const std::string& key) const;

 private:
  Corpus();
  std::string dir_;
  std::map<std::string, std::string> values_;
};

}  // namespace asn1test
