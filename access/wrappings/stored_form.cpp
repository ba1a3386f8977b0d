// The pieces of the stored form that the three kinds of wrapping share.
#include <cstdlib>
#include <cstring>

#include "foundation/wqbytes.h"
#include "wrappings/wrapping_util.h"

namespace wqwrap {

namespace {

struct CompatibleTag {
  uint32_t flag;
  uint16_t tag;
};
// The order in which the compatibility bools are written.
constexpr CompatibleTag kCompatibleTags[] = {
    {WQACC_FLAG_RECOVERY, kTagRecovery}, {WQACC_FLAG_ADMIN, kTagAdmin},       {WQACC_FLAG_08, kTagFlag08},
    {WQACC_FLAG_MANDATORY, kTagMandatory}, {WQACC_FLAG_SOS_ONLY, kTagSosOnly},
};

// A time element holds exactly 8 bytes.
HRESULT ReadTime(WQTlvContext* r, uint16_t tag, WQFileTime* time) {
  const uint8_t* bytes = nullptr;
  uint32_t length = 0;
  HRESULT hr = WQTLV_GetBlob(r, tag, 1, &bytes, &length);
  if (FAILED(hr)) {
    return hr;
  }
  WQByteReader reader(bytes, length);
  uint64_t value = 0;
  if (length != 8 || !reader.ReadU64LE(&value)) {
    return E_INVALID_DATA;
  }
  *time = value;
  return S_OK;
}

}  // namespace

HRESULT PutBytes(WQTlvContext* w, uint16_t tag, const WQBstr bytes) {
  return WQTLV_PutBlob(w, tag, bytes, WQBSTR_ByteLen(bytes));
}

HRESULT PutTime(WQTlvContext* w, uint16_t tag, WQFileTime time) {
  uint8_t bytes[8];
  for (int i = 0; i < 8; ++i) {
    bytes[i] = static_cast<uint8_t>(time >> (8 * i));
  }
  return WQTLV_PutBlob(w, tag, bytes, sizeof bytes);
}

HRESULT PutFlags(WQTlvContext* w, uint32_t flags, uint32_t compatible) {
  HRESULT hr = S_OK;
  for (const CompatibleTag& c : kCompatibleTags) {
    if (SUCCEEDED(hr) && (compatible & c.flag) != 0 && (flags & c.flag) != 0) {
      hr = WQTLV_PutBool(w, c.tag, 1);
    }
  }
  if (SUCCEEDED(hr) && flags != 0) {
    hr = WQTLV_PutUInt32(w, kTagFlags, flags);
  }
  return hr;
}

HRESULT PutTimes(WQTlvContext* w, WQFileTime created, WQFileTime modified) {
  HRESULT hr = S_OK;
  if (created != WQACC_UNRECORDED_TIME) {
    hr = PutTime(w, kTagCreated, created);
  }
  if (SUCCEEDED(hr) && modified != created) {
    hr = PutTime(w, kTagModified, modified);
  }
  return hr;
}

HRESULT PutExtensions(WQTlvContext* w, CWQCtlExtensionsBase* map) {
  uint8_t* bytes = nullptr;
  uint32_t size = 0;
  HRESULT hr = map->EncodeExtensions(&bytes, &size);
  if (SUCCEEDED(hr) && size != 0) {
    hr = WQTLV_PutRecord(w, kTagExtensions, bytes, size);
  }
  free(bytes);
  return hr;
}

HRESULT FinishCopy(WQTlvContext* w, uint8_t** bytes, uint32_t* size) {
  const uint8_t* record = nullptr;
  uint32_t length = 0;
  HRESULT hr = WQTLV_Finish(w, &record, &length);
  if (FAILED(hr)) {
    return hr;
  }
  uint8_t* copy = static_cast<uint8_t*>(malloc(length != 0 ? length : 1));
  if (copy == nullptr) {
    return E_OUTOFMEMORY;
  }
  if (length != 0) {
    memcpy(copy, record, length);
  }
  *bytes = copy;
  *size = length;
  return S_OK;
}

HRESULT ReadLabel(WQTlvContext* r, WQBstr* label) {
  const wchar_t* text = nullptr;
  uint32_t chars = 0;
  HRESULT hr = WQTLV_GetString(r, kTagLabel, 1, &text, &chars);
  if (FAILED(hr)) {
    return hr;
  }
  if (chars == 0) {
    return E_INVALID_DATA;
  }
  *label = WQBSTR_AllocLen(text, chars);
  return *label != nullptr ? S_OK : E_OUTOFMEMORY;
}

HRESULT ReadRequiredBytes(WQTlvContext* r, uint16_t tag, WQBstr* bytes) {
  const uint8_t* value = nullptr;
  uint32_t length = 0;
  HRESULT hr = WQTLV_GetBlob(r, tag, 1, &value, &length);
  if (FAILED(hr)) {
    return hr;
  }
  if (length == 0) {
    return E_INVALID_DATA;
  }
  *bytes = WQBSTR_AllocBytes(value, length);
  return *bytes != nullptr ? S_OK : E_OUTOFMEMORY;
}

HRESULT ReadFlags(WQTlvContext* r, uint32_t compatible, uint32_t* flags) {
  HRESULT hr = WQTLV_GetUInt32(r, kTagFlags, 1, flags);
  if (hr != E_NOTFOUND) {
    return hr;
  }
  // Older records carry only the compatibility bools (the SOS-only bool
  // was never read back from them).
  *flags = 0;
  for (const CompatibleTag& c : kCompatibleTags) {
    if ((compatible & c.flag) == 0 || c.flag == WQACC_FLAG_SOS_ONLY) {
      continue;
    }
    int value = 0;
    hr = WQTLV_GetBool(r, c.tag, 1, &value);
    if (hr == E_NOTFOUND) {
      continue;
    }
    if (FAILED(hr)) {
      return hr;
    }
    if (value != 0) {
      *flags |= c.flag;
    }
  }
  return S_OK;
}

HRESULT ReadTimes(WQTlvContext* r, WQFileTime* created, WQFileTime* modified) {
  HRESULT hr = ReadTime(r, kTagCreated, created);
  if (hr == E_NOTFOUND) {
    *created = WQACC_UNRECORDED_TIME;
  } else if (FAILED(hr)) {
    return hr;
  }
  hr = ReadTime(r, kTagModified, modified);
  if (hr == E_NOTFOUND) {
    *modified = *created;
  } else if (FAILED(hr)) {
    return hr;
  }
  return S_OK;
}

HRESULT ReadExtensions(WQTlvContext* r, CWQCtlExtensionsBase* map) {
  const uint8_t* bytes = nullptr;
  uint32_t length = 0;
  HRESULT hr = WQTLV_GetRecord(r, kTagExtensions, 1, &bytes, &length);
  if (hr == E_NOTFOUND) {
    return S_OK;
  }
  if (SUCCEEDED(hr)) {
    hr = map->DecodeExtensions(bytes, length);
  }
  return FAILED(hr) ? hr : S_OK;
}

HRESULT ReadProof(WQTlvContext* r, uint32_t* kind, WQBstr* challenge, WQBstr* value) {
  HRESULT hr = WQTLV_GetUInt32(r, kTagProofKind, 1, kind);
  if (hr == E_NOTFOUND) {
    *kind = 0;
    return S_OK;
  }
  if (SUCCEEDED(hr)) {
    hr = ReadRequiredBytes(r, kTagProofValue, value);
  }
  if (SUCCEEDED(hr)) {
    hr = ReadRequiredBytes(r, kTagProofChallenge, challenge);
  }
  return hr;
}

bool DescribeKind(const WQPwdAccessRecord& r, WQAccessDescription* d) {
  d->checkKind = r.verifierMechanism;
  d->checkIterations = r.verifierIterations;
  bool ok = CopyBstr(r.verifier, &d->checkValue);
  return CopyBstr(r.verifierSalt, &d->checkSalt) && ok;
}

bool DescribeKind(const WQRsaAccessRecord& r, WQAccessDescription* d) {
  d->checkKind = r.proofKind;
  bool ok = CopyBstr(r.proofValue, &d->checkValue);
  ok = CopyBstr(r.proofChallenge, &d->checkSalt) && ok;
  if (WQBSTR_ByteLen(r.certificate) != 0) {
    ok = CopyBstr(r.certificate, &d->certificate) && ok;
  }
  return ok;
}

bool DescribeKind(const WQIndAccessRecord& r, WQAccessDescription* d) {
  d->checkKind = r.proofKind;
  bool ok = CopyBstr(r.proofValue, &d->checkValue);
  ok = CopyBstr(r.proofChallenge, &d->checkSalt) && ok;
  // A description without the file name is of no use to anyone.
  ok = r.accessFileName != nullptr && CopyBstr(r.accessFileName, &d->accessFileName) && ok;
  return CopyBstr(r.accessFileKey, &d->accessFileKey) && ok;
}

}  // namespace wqwrap
