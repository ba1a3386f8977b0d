// Helpers of the access tests: owned counted strings, the records behind
// the stored forms in fixtures.txt, and encode and decode through the
// objects' interfaces.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "access/wqwrap.h"
#include "foundation/wqstring.h"

namespace accesstest {

using Bytes = std::vector<uint8_t>;

// Owns one counted string.
class Bstr {
 public:
  Bstr() = default;
  // Allocates by byte count, so zero bytes and odd lengths in the middle of a value survive; the
  // text constructor below stops at the terminator.
  explicit Bstr(const Bytes& b) : p_(WQBSTR_AllocBytes(b.data(), static_cast<uint32_t>(b.size()))) {}
  explicit Bstr(const wchar_t* text) : p_(WQBSTR_Alloc(text)) {}
  ~Bstr() { WQBSTR_Free(p_); }
  // Copying is forbidden because two owners would free the same string twice.
  Bstr(const Bstr&) = delete;
  Bstr& operator=(const Bstr&) = delete;
  WQBstr get() const { return p_; }
  // Gives a getter the address to write to. The held string is freed and nulled first, so one Bstr
  // can serve several getters, and a getter that writes nothing leaves null rather than the
  // earlier value.
  WQBstr* put() {
    WQBSTR_Free(p_);
    p_ = nullptr;
    return &p_;
  }
  // Null and a zero-length string both come back empty here; a test that must tell them apart
  // looks at get().
  Bytes bytes() const {
    const auto* b = reinterpret_cast<const uint8_t*>(p_);
    return p_ == nullptr ? Bytes{} : Bytes(b, b + WQBSTR_ByteLen(p_));
  }
  // A null string reads as "<null>", so a missing value shows up as a failed comparison instead of
  // a crash.
  std::wstring text() const { return p_ == nullptr ? L"<null>" : std::wstring(p_, WQBSTR_Len(p_)); }

 private:
  WQBstr p_ = nullptr;
};

inline WQBstr NewBytes(const Bytes& b) { return WQBSTR_AllocBytes(b.data(), static_cast<uint32_t>(b.size())); }
inline Bytes Fill(size_t n, uint8_t v) { return Bytes(n, v); }
// Sixteen bytes counting up from first, the size of an id: Range(0xF0) runs from 0xF0 to 0xFF and
// just fits without wrapping.
inline Bytes Range(uint8_t first) {
  Bytes b(16);
  for (int i = 0; i < 16; ++i) {
    b[i] = static_cast<uint8_t>(first + i);
  }
  return b;
}
inline Bytes BytesOf(const WQBstr b) {
  const auto* p = reinterpret_cast<const uint8_t*>(b);
  return b == nullptr ? Bytes{} : Bytes(p, p + WQBSTR_ByteLen(b));
}

// Values shared with make_fixtures.py.
inline const Bytes kIdA = Range(0x10);
inline const Bytes kIdB = Range(0xF0);
inline const Bytes kIdC = Range(0x40);
constexpr WQFileTime kCreated = 0x01DA2B3C4D5E6F70ull;
// Differs from kCreated so that a reader or writer that mixes up the two times is noticed.
constexpr WQFileTime kModified = kCreated + 10000000;
inline Bytes Cert() {
  // Built in place: GCC 12 misreads an insert after a two-byte list as
  // writing past it (-Warray-bounds).
  Bytes b(32, 0x05);
  b[0] = 0x30;
  b[1] = 0x82;
  return b;
}

// Encode or decode through iCtlEncoderDecoder of any object.
inline HRESULT EncodeOf(IUnknown* object, Bytes* out) {
  iCtlEncoderDecoder* coder = nullptr;
  HRESULT hr = object->QueryInterface(IID_iCtlEncoderDecoder, reinterpret_cast<void**>(&coder));
  if (FAILED(hr)) {
    return hr;
  }
  // Both start empty, so an Encode that fails without writing them gives an empty out, and free on
  // null does nothing.
  uint8_t* bytes = nullptr;
  uint32_t size = 0;
  hr = coder->Encode(&bytes, &size);
  coder->Release();
  // The encoded buffer belongs to the caller: it is copied into out first and then given back with
  // free.
  out->assign(bytes, bytes + size);
  free(bytes);
  return hr;
}

inline HRESULT DecodeInto(IUnknown* object, const Bytes& in) {
  iCtlEncoderDecoder* coder = nullptr;
  HRESULT hr = object->QueryInterface(IID_iCtlEncoderDecoder, reinterpret_cast<void**>(&coder));
  if (FAILED(hr)) {
    return hr;
  }
  hr = coder->Decode(in.data(), static_cast<uint32_t>(in.size()));
  coder->Release();
  return hr;
}

// The record of fixture wrapping_password, without its extension value.
inline WQPwdAccessRecord PasswordRecord() {
  WQPwdAccessRecord r;
  // Zeroing first makes each string pointer not set below null, which the freeing function and the
  // tests that spoil a record depend on.
  memset(&r, 0, sizeof r);
  r.label = WQBSTR_Alloc(L"Alice");
  memcpy(r.id, kIdA.data(), 16);
  r.flags = 0x45;
  r.wrappedKey = NewBytes(Fill(48, 0x11));
  r.wrapMechanism = 12;
  r.wrapSalt = NewBytes(Fill(8, 0x22));
  r.wrapIterations = 100000;
  r.verifierMechanism = 22;
  r.verifier = NewBytes(Fill(4, 0x33));
  r.verifierSalt = NewBytes(Fill(8, 0x44));
  r.verifierIterations = 200000;
  r.keyType = 102;
  r.creationTime = kCreated;
  r.modificationTime = kModified;
  r.hasLinkedId = 1;
  memcpy(r.linkedId, kIdB.data(), 16);
  return r;
}

// The record of fixture wrapping_certificate.
inline WQRsaAccessRecord CertificateRecord() {
  WQRsaAccessRecord r;
  memset(&r, 0, sizeof r);
  r.label = WQBSTR_Alloc(L"Carol");
  memcpy(r.id, kIdB.data(), 16);
  r.flags = 0x03;
  r.wrappedKey = NewBytes(Fill(32, 0x66));
  r.rsaScheme = 3;
  r.certificate = NewBytes(Cert());
  r.creationTime = kCreated;
  // Equal to the creation time on purpose: the stored form then carries no modification time, and
  // the reader answers with the creation time.
  r.modificationTime = kCreated;
  r.proofKind = 160;
  r.proofChallenge = NewBytes(Fill(16, 0x88));
  r.proofValue = NewBytes(Fill(20, 0x77));
  r.hasLinkedId = 1;
  memcpy(r.linkedId, kIdA.data(), 16);
  return r;
}

// The record of fixture wrapping_indirect.
inline WQIndAccessRecord IndirectRecord() {
  WQIndAccessRecord r;
  memset(&r, 0, sizeof r);
  r.label = WQBSTR_Alloc(L"Team file");
  memcpy(r.id, kIdC.data(), 16);
  r.flags = 0x83;
  r.wrappedKey = NewBytes(Fill(32, 0x99));
  r.rsaScheme = 1;
  // Two leading bytes and ten more make 12, the key length the description test expects.
  Bytes key = {0x30, 0x0a};
  key.insert(key.end(), 10, 0x01);
  r.accessFileKey = NewBytes(key);
  r.accessFileName = WQBSTR_Alloc(L"team.yaf");
  r.creationTime = kCreated;
  r.modificationTime = kModified;
  return r;
}

}  // namespace accesstest
