#include "corpus.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <sstream>

#include "testenv.h"

namespace asn1test {

Corpus::Corpus() {
  dir_ = FixtureDir() + "/corpus";
  mkdir(dir_.c_str(), 0700);
  std::string support = vyrtest::SourceDir() + "/asn1/tests/support/";
  Run({"/bin/sh", support + "make_corpus.sh", dir_});
  std::istringstream lines(Run({"/usr/bin/python3", support + "expect_corpus.py", dir_}));
  std::string name, key, value;
  while (lines >> name >> key >> value) {
    values_[name + " " + key] = value;
  }
}

const Corpus& Corpus::Get() {
  static const Corpus* corpus = new Corpus();
  return *corpus;
}

Bytes Corpus::File(const std::string& name) const {
  return ToBytes(vyrtest::ReadFile(Path(name + ".der")));
}

std::string Corpus::Path(const std::string& file) const { return dir_ + "/" + file; }

bool Corpus::Has(const std::string& name, const std::string& key) const {
  return values_.count(name + " " + key) != 0;
}

std::string Corpus::Value(const std::string& name, const std::string& key) const {
  auto it = values_.find(name + " " + key);
  EXPECT_NE(it, values_.end()) << "no expected value " << name << " " << key;
  return it == values_.end() ? std::string() : it->second;
}

Bytes Corpus::HexValue(const std::string& name, const std::string& key) const {
  return FromHex(Value(name, key));
}

long long Corpus::IntValue(const std::string& name, const std::string& key) const {
  std::string v = Value(name, key);
  return v.empty() || v == "-" ? -1 : std::stoll(v);
}

}  // namespace asn1test
