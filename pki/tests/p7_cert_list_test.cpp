// The PKCS #7 certificate list against lists made by openssl crl2pkcs7.
#include <gtest/gtest.h>

#include "foundation/wqstring.h"
#include "pki/p7certlist.h"
#include "support/pkicorpus.h"

namespace p7_cert_list_test {

using namespace pkitest;

namespace {

// Turns the blobs into hex strings and releases the array here, so callers compare plain values
// and own nothing.
std::vector<std::string> Certificates(iP7CertListApi* list) {
  WQBstr* array = nullptr;
  // Starts at 99 so that a getter which leaves the count unwritten is not taken for an empty list.
  uint32_t count = 99;
  EXPECT_EQ(list->GetCertificates(&array, &count), S_OK);
  std::vector<std::string> hex;
  for (uint32_t i = 0; i < count; i++) {
    hex.push_back(Hex(array[i]));
  }
  // A null array and a count of zero must come together, never one without the other.
  EXPECT_EQ(array == nullptr, count == 0);
  WQPKI_FreeBlobArray(array, count);
  return hex;
}

}  // namespace

TEST(P7CertList, ListsGiveTheirCertificatesInFileOrder) {
  struct Row {
    const char* file;
    const char* entry;  // expected.txt names the certificates
  };
  for (const Row& r : {Row{"p7_three.der", "p7_three"}, Row{"p7_one.der", "p7_one"}}) {
    SCOPED_TRACE(r.file);
    // Declared before the list, the blob is destroyed after it, so the attached bytes outlive the
    // object that reads them.
    Blob b(File(r.file));
    WQComPtr<iP7CertListApi> list;
    ASSERT_EQ(CP7CertListApi::CreateInstance(list.Put()), S_OK);
    ASSERT_EQ(list->Attach(b.Var()), S_OK);
    EXPECT_EQ(list->Probe(), S_OK);
    ASSERT_EQ(list->Decode(), S_OK);
    std::vector<std::string> expected;
    std::string names = Expect(r.entry, "certificates");
    // Splits at single blanks. For "a b" the first round takes "a" and moves to 2; the second
    // finds no blank, so the huge length makes substr take the rest, and at becomes 3, the size,
    // which ends the loop.
    for (size_t at = 0; at < names.size();) {
      size_t blank = names.find(' ', at);
      expected.push_back(Hex(File(names.substr(at, blank - at) + ".der")));
      at = blank == std::string::npos ? names.size() : blank + 1;
    }
    EXPECT_EQ(Certificates(list.Get()), expected);
    CP7ContentInfo* info = nullptr;
    EXPECT_EQ(list->GetContentInfo(&info), S_OK);
    EXPECT_EQ(info->contentAppType, 301u);
  }
}

TEST(P7CertList, ListsWithoutCertificatesAndOtherContents) {
  // A list without certificates, a data ContentInfo (empty octets), an
  // envelopedData ContentInfo (a type the list does not know) and no bytes
  // at all decode, with no certificates.
  const Bytes data = FromHex("300F06092A864886F70D010701A0020400");
  const Bytes unknownType = FromHex("300F06092A864886F70D010703A0020500");
  for (const Bytes& bytes : {File("p7_empty.der"), data, unknownType, Bytes{}}) {
    Blob b(bytes);
    WQComPtr<iP7CertListApi> list;
    ASSERT_EQ(CP7CertListApi::CreateInstance(list.Put()), S_OK);
    list->Attach(b.Var());
    EXPECT_EQ(list->Probe(), S_OK);
    ASSERT_EQ(list->Decode(), S_OK);
    EXPECT_TRUE(Certificates(list.Get()).empty());
  }
}

TEST(P7CertList, OtherStructuresAndBrokenBytesAreInvalidFiles) {
  Bytes cut = File("p7_three.der");
  // The outer DER length still announces the ten bytes that are gone.
  cut.resize(cut.size() - 10);
  WQComPtr<iP7CertListApi> list;
  ASSERT_EQ(CP7CertListApi::CreateInstance(list.Put()), S_OK);
  EXPECT_EQ(CP7CertListApi::CreateInstance(nullptr), E_INVALIDARG);
  // One list object takes the inputs in turn. The blob of a finished round is already destroyed,
  // so Attach has to come before any other call.
  for (const Bytes& bytes : {File("plain.der"), File("p12_3des.p12"), File("p7_three.pem"), cut}) {
    Blob b(bytes);
    list->Attach(b.Var());
    EXPECT_EQ(list->Probe(), E_WQASN_INVALID_FILE);
    EXPECT_EQ(list->Decode(), E_WQASN_INVALID_FILE);
    // After a failed Decode the getter still returns S_OK, with nothing in the array.
    EXPECT_TRUE(Certificates(list.Get()).empty());
  }
}

}  // namespace p7_cert_list_test
