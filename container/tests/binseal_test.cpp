// The binary seal: MACs python3 recomputes (in keyed mode after unwrapping
// the seal's own MAC key with the key it was wrapped under), records that
// decode into a seal that verifies, and the refusals.
#include "container/wqbinseal.h"
#include "foundation/wqtlv.h"
#include "yfshost.h"

namespace binseal_test {

using namespace containertest;

namespace {

// Checks the binary seal from outside by letting python3 recompute its MACs and by decoding its
// records into fresh seals. Each test makes a seal through the fixture, seals a blob with the
// host's key, encodes it, and verifies the decoded copy. Direct seals MAC the data with the
// content key itself, while keyed seals use a MAC key that travels wrapped inside the record. The
// last test covers empty seals, bad algorithms, a later version and a key without a handle.
WQBstr Blob(const std::string& s) { return WQBSTR_AllocBytes(s.data(), static_cast<uint32_t>(s.size())); }

// A failing script is recorded with its stderr but does not stop the test. The output is returned
// as printed, so it ends in the newline that print adds.
std::string Python(const std::string& program) {
  vyrtest::ProcessResult r = vyrtest::RunProcess({"/usr/bin/python3", "-c", program});
  EXPECT_EQ(r.status, 0) << r.err;
  return r.out;
}

class BinarySealTest : public HostTest {
 protected:
  // Mode 0 is a direct seal, used through SealDirect and VerifyDirect; mode 1 is a keyed one, used
  // through Seal and Verify.
  WQComPtr<iWQBinarySeal> New(uint32_t mode, uint32_t algorithm) {
    WQComPtr<iWQBinarySeal> s;
    EXPECT_EQ(WQYFS_CreateBinarySeal(s.Put()), S_OK);
    s->SetKind(mode);
    EXPECT_EQ(s->SetMacAlgorithm(algorithm), S_OK);
    return s;
  }
  // Encode hands over a buffer the caller must free, so the bytes are copied out first.
  static Bytes Record(iWQBinarySeal* s) {
    WQComPtr<iCtlEncoderDecoder> codec;
    EXPECT_EQ(WQComPtr<iWQBinarySeal>::Share(s).As(&codec), S_OK);
    uint8_t* bytes = nullptr;
    uint32_t n = 0;
    EXPECT_EQ(codec->Encode(&bytes, &n), S_OK);
    Bytes out(bytes, bytes + n);
    free(bytes);
    return out;
  }
  // Hands back the decoder's result unchecked, so that tests can expect a refusal.
  static HRESULT Decode(iWQBinarySeal* s, const Bytes& record) {
    WQComPtr<iCtlEncoderDecoder> codec;
    EXPECT_EQ(WQComPtr<iWQBinarySeal>::Share(s).As(&codec), S_OK);
    return codec->Decode(record.data(), static_cast<uint32_t>(record.size()));
  }
};

TEST_F(BinarySealTest, DirectSealsArePlainHmacs) {
  const std::string data = "the list of block digests and a time";
  struct Case {
    uint32_t algorithm;
    const char* hash;
  };
  for (const Case& c : {Case{51, "sha1"}, Case{52, "sha256"}, Case{53, "sha512"}}) {
    auto s = New(0, c.algorithm);
    WQBstr d = Blob(data);
    ASSERT_EQ(s->SealDirect(host_->ca(), host_->key(), d), S_OK);
    EXPECT_EQ(s->GetState(), WQSEAL_STATE_MATCH);
    Bytes record = Record(s.Get());
    std::string want = Python("import hmac,hashlib; print(hmac.new(bytes.fromhex('" + Hex(ContentKeyValue()) +
                              "'), b'" + data + "', hashlib." + c.hash + ").hexdigest())");
    std::string got = Hex(record);
    // The last character of want is print's newline and is dropped: for sha1, 40 hex digits are
    // sought out of 41 characters. The MAC is looked for anywhere in the record because element
    // headers surround it.
    EXPECT_NE(got.find(want.substr(0, want.size() - 1)), std::string::npos) << c.hash;
    auto back = New(0, c.algorithm);
    ASSERT_EQ(Decode(back.Get(), record), S_OK);
    EXPECT_EQ(back->VerifyDirect(host_->ca(), host_->key(), d), S_OK);
    WQBstr other = Blob(data + "!");
    EXPECT_EQ(back->VerifyDirect(host_->ca(), host_->key(), other), E_SEAL_MISMATCH);
    EXPECT_EQ(back->GetState(), WQSEAL_STATE_MISMATCH);
    EXPECT_EQ(back->Verify(host_->ca(), host_->key(), d), E_INVALIDARG) << "the other mode";
    // Direct records carry no key part: a keyed seal cannot read them.
    auto keyed = New(1, c.algorithm);
    EXPECT_EQ(Decode(keyed.Get(), record), E_WQTLV_TOO_FEW);
    WQBSTR_Free(d);
    WQBSTR_Free(other);
  }
}

TEST_F(BinarySealTest, KeyedSealsUseTheirOwnWrappedKey) {
  const std::string data(300, 'z');
  auto s = New(1, 52);
  WQBstr d = Blob(data);
  ASSERT_EQ(s->Seal(host_->ca(), host_->key(), d), S_OK);
  Bytes record = Record(s.Get());

  // python3 takes the wrapped MAC key and IV out of the record, unwraps it
  // with the content key (AES-CBC with PKCS#7 padding) and recomputes.
  std::string program =
      "import struct,hmac,hashlib\n"
      "from cryptography.hazmat.primitives.ciphers import Cipher,algorithms,modes\n"
      "def els(b):\n"
      "  o,a=[],0\n"
      "  while a<len(b):\n"
      "    t,k,z,n=struct.unpack_from('>HBBI',b,a); o.append((t,b[a+8:a+8+n])); a+=8+n\n"
      "  return dict(o)\n"
      "r=els(bytes.fromhex('" + Hex(record) + "'))\n"
      "k=els(r[0x8011]); v=els(r[0x8012])\n"
      "d=Cipher(algorithms.AES(bytes.fromhex('" + Hex(ContentKeyValue()) + "')),modes.CBC(k[0x8022])).decryptor()\n"
      "p=d.update(k[0x8020])+d.finalize(); p=p[:-p[-1]]\n"
      "print(hmac.new(p,b'" + data + "',hashlib.sha256).hexdigest()==v[0x8030].hex(), len(p))\n";
  // The wrapped key is 32 bytes once its padding is off; PKCS#7 adds a full block to such a key,
  // so 48 bytes are stored.
  EXPECT_EQ(Python(program), "True 32\n");

  // Made with 53 although the record was sealed with 52, so reading 52 back shows that decoding
  // replaced the setting.
  auto back = New(1, 53);
  ASSERT_EQ(Decode(back.Get(), record), S_OK);
  uint32_t algorithm = 0;
  ASSERT_EQ(back->GetMacAlgorithm(&algorithm), S_OK);
  EXPECT_EQ(algorithm, 52u) << "a keyed record carries its algorithm";
  EXPECT_EQ(back->Verify(host_->ca(), host_->key(), d), S_OK);
  WQComPtr<iWQBinarySeal> copy;
  ASSERT_EQ(back->Clone(copy.Put()), S_OK);
  EXPECT_EQ(copy->Verify(host_->ca(), host_->key(), d), S_OK);

  // A key with another id is refused before any MAC is computed.
  WQComPtr<iEncryptionKey> other;
  ASSERT_EQ(host_->key()->Duplicate(other.Put()), S_OK);
  uint8_t id[16] = {0x42};
  other->SetId(id);
  // Same handle under a different id, so only the id can cause the refusal.
  other->SetHandle(host_->key()->GetHandle());
  EXPECT_EQ(back->Verify(host_->ca(), other.Get(), d), E_SEAL_MISMATCH);
  EXPECT_EQ(back->GetState(), WQSEAL_STATE_MISMATCH);
  // The handle belongs to the host's key as well, so it is let go before this key object is
  // released.
  other->DetachHandle();
  WQBSTR_Free(d);
}

TEST_F(BinarySealTest, EmptySealsAndRefusals) {
  auto s = New(1, 53);
  WQBstr d = Blob("x");
  EXPECT_EQ(s->Verify(host_->ca(), host_->key(), d), E_SEAL_NOTHING_TO_VERIFY);
  EXPECT_EQ(s->GetState(), WQSEAL_STATE_NO_VALUE);
  EXPECT_EQ(s->IsEmpty(), 1);
  // Reset alone turns the empty seal into one that no longer counts as empty, with the 64 bytes of
  // a SHA-512 MAC.
  ASSERT_EQ(s->Reset(), S_OK);
  uint32_t n = 0;
  ASSERT_EQ(s->GetSealSize(&n), S_OK);
  EXPECT_EQ(n, 64u);
  EXPECT_EQ(s->IsEmpty(), 0);
  // 50 and 54 lie just outside the accepted 51 to 53. A refused value must leave the earlier 53 in
  // place, as read back below.
  for (uint32_t bad : {50u, 54u, 31u}) {
    EXPECT_EQ(s->SetMacAlgorithm(bad), E_WQ_CRYPTO_MECH_INVALID);
  }
  uint32_t algorithm = 0;
  s->GetMacAlgorithm(&algorithm);
  EXPECT_EQ(algorithm, 53u);
  WQComPtr<iWQBinarySeal> unset;
  ASSERT_EQ(WQYFS_CreateBinarySeal(unset.Put()), S_OK);
  EXPECT_EQ(unset->SealDirect(host_->ca(), host_->key(), d), E_INVALIDARG) << "no algorithm yet";
  EXPECT_EQ(unset->GetSealSize(&n), E_WQ_CRYPTO_MECH_INVALID);
  // A record of a later version.
  Bytes record = Record(s.Get());
  // The value is a big-endian number in bytes 8 to 11, so byte 11 is its lowest and the version
  // becomes 2.
  record[7 + 4] = 2;  // the version's value, after its 8-byte header
  auto later = New(1, 53);
  EXPECT_EQ(Decode(later.Get(), record), E_VERSION);
  // A key without a handle.
  WQComPtr<iEncryptionKey> bare;
  ASSERT_EQ(WQACC_CreateEncKey(bare.Put()), S_OK);
  // The seal still has a valid algorithm, which leaves the missing handle as the reason for the
  // refusal.
  EXPECT_EQ(s->Seal(host_->ca(), bare.Get(), d), E_SEAL_NO_KEY_HANDLE);
  WQBSTR_Free(d);
}

}  // namespace

}  // namespace binseal_test
