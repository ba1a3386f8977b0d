// The access-file object and its file format: a fixed head, then the outer
// record enciphered in place with the record-protection key.
#include <cstdlib>
#include <cstring>
#include <cwchar>

#include "access/wqaccalg.h"
#include "access/wqaccfile.h"
#include "access/wqaccfolders.h"
#include "access/wqctl.h"
#include "access/wqenckey.h"
#include "access/wqkeyshape.h"
#include "access/wqsos.h"
#include "access/wqwrap.h"
#include "cryptoaccess/wqca.h"
#include "foundation/wqbytes.h"
#include "foundation/wqfile.h"
#include "foundation/wqfs.h"
#include "foundation/wqguid.h"
#include "foundation/wqfailpath.h"
#include "foundation/wqresult.h"
#include "foundation/wqstring.h"
#include "foundation/wqsys.h"
#include "foundation/wqtime.h"
#include "foundation/wqtlv.h"
#include "pki/rsakeyapi.h"
#include "policy/policies.h"
#include "policy/policyoverrides.h"

namespace {

// ---------------------------------------------------------------------------
// Layout.

constexpr char kCaution[] =
    "CAUTION! THIS FILE BELONGS TO KORVO PRODS.\r\n"
    "PLEASE DO NOT EDIT NOR MODIFY. \r\n"
    "Any corruption in this file may render other files unreadable\r\n"
    "and lead to data loss.";
static_assert(sizeof(kCaution) - 1 == 162);

constexpr uint8_t kMagic[16] = {0x07, 0x33, 0x61, 0x71, 0x93, 0x07, 0x65, 0x92,
                                0x1A, 0x2A, 0x07, 0x74, 0x53, 0x47, 0x52, 0x00};

enum : uint16_t {
  kTagFormatVersion = 32784,
  kTagInner = 32785,
  kTagWrappings = 32788,
  kTagSos = 25,
  kTagCreationTime = 21,
  kTagSaveTime = 22,
  kTagCreatorCode = 23,
  kTagWriterCode = 24,

  kTagLabel = 35,
  kTagFileId = 32805,
  kTagPublicKey = 46,
  kTagKeyAlgorithm = 32807,
  kTagKeySize = 32806,
  kTagKeyIv = 32808,
  kTagKeyVersion = 32811,
  kTagPrivateKey = 32815,
  kTagFileFlag = 45,
  kTagExtensions = 2,
};

constexpr WQTlvSchemaRow kOuterSchema[] = {
    {kTagFormatVersion, 0, WQTLV_TYPE_UINT32, 1, 1}, {kTagInner, 0, WQTLV_TYPE_RECORD, 1, 1},
    {kTagWrappings, 0, WQTLV_TYPE_RECORD, 0, 1},     {kTagSos, 0, WQTLV_TYPE_RECORD, 0, 1},
    {kTagCreationTime, 0, WQTLV_TYPE_BLOB, 0, 1},    {kTagSaveTime, 0, WQTLV_TYPE_BLOB, 0, 1},
    {kTagCreatorCode, 0, WQTLV_TYPE_STRING, 0, 1},   {kTagWriterCode, 0, WQTLV_TYPE_STRING, 0, 1},
    {0, 0, 0, 0, 0},
};

constexpr WQTlvSchemaRow kInnerSchema[] = {
    {kTagLabel, 0, WQTLV_TYPE_STRING, 1, 1},       {kTagFileId, 0, WQTLV_TYPE_GUID, 1, 1},
    {kTagPublicKey, 0, WQTLV_TYPE_BLOB, 1, 1},     {kTagKeyAlgorithm, 0, WQTLV_TYPE_UINT32, 1, 1},
    {kTagKeySize, 0, WQTLV_TYPE_UINT32, 1, 1},     {kTagKeyIv, 0, WQTLV_TYPE_BLOB, 0, 1},
    {kTagKeyVersion, 0, WQTLV_TYPE_BOOL, 0, 1},    {kTagPrivateKey, 0, WQTLV_TYPE_BLOB, 1, 1},
    {kTagFileFlag, 0, WQTLV_TYPE_BOOL, 0, 1},      {kTagExtensions, 0, WQTLV_TYPE_RECORD, 0, 1},
    {0, 0, 0, 0, 0},
};

enum : uint32_t { kModeNormal = 0, kModeDigest = 1 };

constexpr uint32_t kDigestIds[] = {WQACCFILE_DIGEST_SHA256, WQACCFILE_DIGEST_SHA512};
constexpr uint32_t kSha1 = 2;

// ---------------------------------------------------------------------------
// Small owners.

class Tlv {
 public:
  Tlv(uint32_t mode, const WQTlvSchemaRow* schema) { hr_ = WQTLV_Create(mode, schema, nullptr, nullptr, &tlv_); }
  ~Tlv() { WQTLV_Destroy(tlv_); }
  Tlv(const Tlv&) = delete;
  Tlv& operator=(const Tlv&) = delete;
  HRESULT status() const { return hr_; }
  WQTlvContext* get() const { return tlv_; }

 private:
  WQTlvContext* tlv_ = nullptr;
  HRESULT hr_ = S_OK;
};

class Bstr {
 public:
  Bstr() = default;
  ~Bstr() { WQBSTR_Free(b_); }
  Bstr(const Bstr&) = delete;
  Bstr& operator=(const Bstr&) = delete;
  WQBstr get() const { return b_; }
  WQBstr* put() {
    WQBSTR_Free(b_);
    b_ = nullptr;
    return &b_;
  }
  WQBstr detach() {
    WQBstr b = b_;
    b_ = nullptr;
    return b;
  }

 private:
  WQBstr b_ = nullptr;
};

const uint8_t* Bytes(const WQBstr b) { return reinterpret_cast<const uint8_t*>(b); }

WQBstr CopyBstr(const WQBstr b) { return b == nullptr ? nullptr : WQBSTR_AllocBytes(b, WQBSTR_ByteLen(b)); }

// A malloc'd record handed out by an encoder, freed on scope exit.
struct Encoded {
  uint8_t* bytes = nullptr;
  uint32_t size = 0;
  ~Encoded() { free(bytes); }
};

HRESULT EncodeObject(IUnknown* object, Encoded* out) {
  WQComPtr<iCtlEncoderDecoder> codec;
  HRESULT hr = object->QueryInterface(IID_iCtlEncoderDecoder, codec.PutVoid());
  if (SUCCEEDED(hr)) {
    hr = codec->Encode(&out->bytes, &out->size);
  }
  return hr;
}

HRESULT DecodeObject(IUnknown* object, const uint8_t* bytes, uint32_t size) {
  WQComPtr<iCtlEncoderDecoder> codec;
  HRESULT hr = object->QueryInterface(IID_iCtlEncoderDecoder, codec.PutVoid());
  return SUCCEEDED(hr) ? codec->Decode(bytes, size) : hr;
}

void PutLittleEndian64(uint8_t* out, uint64_t value) {
  for (int i = 0; i < 8; ++i) {
    out[i] = static_cast<uint8_t>(value >> (8 * i));
  }
}

uint64_t GetLittleEndian64(const uint8_t* in) {
  uint64_t value = 0;
  for (int i = 7; i >= 0; --i) {
    value = (value << 8) | in[i];
  }
  return value;
}

bool InSchema(const WQTlvSchemaRow* schema, uint16_t tag) {
  for (; schema->tag != 0; ++schema) {
    if (schema->tag == tag || schema->tag == (tag | WQTLV_TAG_CRITICAL)) {
      return true;
    }
  }
  return false;
}

// After the measured record: the start of an element the layout names (it
// did not fit, or had the wrong type or count) means a cut or damaged body.
// Anything else there is taken for bytes appended to a whole file and
// ignored, as is a rest whose header cannot be read back (it lies in a
// final partial block that was not enciphered as one), or a rest too short
// to name an element.
bool DamagedAfterRecord(const uint8_t* body, uint32_t recordLength, uint32_t n, uint32_t readableEnd) {
  constexpr uint32_t kTagAndType = 3;
  if (n - recordLength < kTagAndType || recordLength + kTagAndType > readableEnd) {
    return false;
  }
  WQByteReader reader(body + recordLength, n - recordLength);
  uint16_t tag = 0;
  uint8_t type = 0;
  reader.ReadU16BE(&tag);
  reader.ReadU8(&type);
  return WQTLV_IsValidType(type) && InSchema(kOuterSchema, tag);
}

// The raw reading mode takes every byte after the head as the record.
bool ReadWholeBody() {
  wchar_t* text = WQPOL_GetTechnicalSetting(kWQTechnicalPgiFileReadEx);
  const bool whole = text != nullptr && text[0] != L'\0' && text[0] != L'Y' && text[0] != L'y' && text[0] != L'1';
  free(text);
  return whole;
}

// The length of the record at the start of a deciphered body that other
// bytes may follow. A body cut inside an element, or an element of the
// layout with the wrong type or count, is refused rather than read up to
// that point.
HRESULT MeasureBody(const uint8_t* body, uint32_t n, uint32_t readableEnd, uint32_t* recordLength) {
  if (n == 0) {
    return E_INVALIDARG;
  }
  Tlv reader(WQTLV_MODE_READER, kOuterSchema);
  if (FAILED(reader.status())) {
    return reader.status();
  }
  uint32_t valueOffset = 0;
  uint32_t valueLength = 0;
  HRESULT hr = WQTLV_MeasureRecord(reader.get(), body, n, &valueOffset, &valueLength);
  if (FAILED(hr)) {
    return hr;
  }
  const uint32_t length = valueOffset + valueLength;
  if (DamagedAfterRecord(body, length, n, readableEnd)) {
    return E_INVALID_DATA;
  }
  *recordLength = length;
  return S_OK;
}

// Deciphers the body in place and gives the record's length. *garbled is
// set when the body was deciphered but reads as no record: the file was
// enciphered under another record-protection key, or is damaged.
HRESULT DecipherBody(uint8_t* image, uint32_t size, uint32_t* recordLength, bool* garbled) {
  if (size < WQACCFILE_HEAD_SIZE || memcmp(image + WQACCFILE_MAGIC_OFFSET, kMagic, sizeof kMagic) != 0) {
    return E_WQ_WQKI_ACCFILE_INVALID;
  }
  if (image[WQACCFILE_FORMAT_OFFSET] != 1 || image[WQACCFILE_FORMAT_OFFSET + 1] != 0) {
    return E_WQ_WQKI_ACCFILE_VERSION;
  }
  const uint8_t* iv = image + WQACCFILE_IV_OFFSET;
  uint8_t* body = image + WQACCFILE_HEAD_SIZE;
  const uint32_t n = size - WQACCFILE_HEAD_SIZE;
  HRESULT hr = WQPROT_DecryptInPlace(iv, WQPROT_BLOCK_SIZE, body, n);
  if (FAILED(hr)) {
    return hr;
  }
  if (ReadWholeBody()) {
    *recordLength = n;
    return S_OK;
  }
  uint32_t length = 0;
  // Deciphered as the end of a record, a final partial block of a longer
  // one reads as noise.
  hr = MeasureBody(body, n, n - n % WQPROT_BLOCK_SIZE, &length);
  if (FAILED(hr)) {
    *garbled = true;
    return hr;
  }
  if (length < n && length % WQPROT_BLOCK_SIZE != 0) {
    // The record's last partial block was enciphered as a partial block:
    // restore the ciphertext up to the end of that block and decipher the
    // record's own length again.
    const uint32_t blockEnd = (length / WQPROT_BLOCK_SIZE + 1) * WQPROT_BLOCK_SIZE;
    hr = WQPROT_EncryptWithIV(iv, WQPROT_BLOCK_SIZE, body, blockEnd < n ? blockEnd : n);
    if (SUCCEEDED(hr)) {
      hr = WQPROT_DecryptInPlace(iv, WQPROT_BLOCK_SIZE, body, length);
    }
    if (FAILED(hr)) {
      return hr;
    }
  }
  *recordLength = length;
  return S_OK;
}

void WriteHead(uint8_t* image) {
  memcpy(image, kCaution, 162);
  image[162] = 0x00;
  memset(image + 163, 0x20, 91);
  image[254] = 0x1A;
  image[255] = 0x00;
  memcpy(image + WQACCFILE_MAGIC_OFFSET, kMagic, sizeof kMagic);
  image[WQACCFILE_FORMAT_OFFSET] = 0x01;
  image[WQACCFILE_FORMAT_OFFSET + 1] = 0x00;
}

// ---------------------------------------------------------------------------
// The object.

struct MandatoryDigest {
  uint32_t hashId;
  uint32_t length;
  uint8_t bytes[64];
};

class CAccessFile : public CWQInternalComRootTpl<CAccessFile>,
                    public virtual iAccessFile,
                    public virtual iCtlEncoderDecoder,
                    public CWQCtlExtensionsBase {
 public:
  using Interfaces = WQInterfaces<CAccessFile, iAccessFile, iCtlEncoderDecoder, iCtlExtensions>;

  ~CAccessFile() override { Reset(); }

  // --- loading ---------------------------------------------------------

  HRESULT LoadFromHandle(WQFsHandle* handle, const wchar_t* path, uint32_t origin) override {
    if (handle == nullptr) {
      return E_INVALIDARG;
    }
    uint64_t size = 0;
    HRESULT hr = WQFS_GetFileSize(handle, &size);
    if (FAILED(hr)) {
      return hr;
    }
    if (size > WQACCFILE_MAX_READ_SIZE) {
      WQACC_TraceLoadFailure(path);
      return E_FILE_TOO_LARGE;
    }
    const uint32_t length = static_cast<uint32_t>(size);
    uint8_t* buffer = nullptr;
    if (length != 0) {
      const uint32_t capacity = (length + 4095u) / 4096u * 4096u;
      buffer = static_cast<uint8_t*>(malloc(capacity));
      if (buffer == nullptr) {
        return E_OUTOFMEMORY;
      }
      uint32_t done = 0;
      while (done < length) {
        uint32_t got = 0;
        hr = WQFS_ReadFileAt(handle, buffer + done, length - done, done, &got);
        if (FAILED(hr) || got == 0) {
          break;
        }
        done += got;
      }
      if (done < length) {
        free(buffer);
        WQACC_TraceLoadFailure(path);
        return FAILED(hr) ? hr : E_READ_FAULT;
      }
    }
    hr = LoadFromMemory(buffer, length, path, origin);
    free(buffer);
    return hr;
  }

  HRESULT LoadFromPath(const wchar_t* path, uint32_t origin) override {
    if (path == nullptr) {
      return E_INVALIDARG;
    }
    WQFsHandle* handle = nullptr;
    HRESULT hr = WQFS_CreateFile(path, WQFS_GENERIC_READ, 1, WQFS_OPEN_EXISTING, 0, &handle);
    if (FAILED(hr)) {
      return hr;
    }
    hr = LoadFromHandle(handle, path, origin);
    WQFS_CloseHandle(handle);
    return SUCCEEDED(hr) ? S_OK : hr;
  }

  HRESULT LoadFromMemory(uint8_t* bytes, uint32_t size, const wchar_t* path, uint32_t origin) override {
    Reset();
    HRESULT hr = ComputeMandatoryDigests(bytes, size);
    if (SUCCEEDED(hr) && path != nullptr) {
      sourcePath_ = WQBSTR_Alloc(path);
      hr = sourcePath_ != nullptr ? S_OK : E_OUTOFMEMORY;
    }
    origin_ = origin;
    uint32_t recordLength = 0;
    bool garbled = false;
    if (SUCCEEDED(hr)) {
      hr = bytes == nullptr ? E_WQ_WQKI_ACCFILE_INVALID : DecipherBody(bytes, size, &recordLength, &garbled);
    }
    if (FAILED(hr) && garbled && path != nullptr) {
      WQERR_SetFailureSubjectRes(hr, 0x6031C, path, WQPROT_RECORD_KEY_FILE);
    }
    if (SUCCEEDED(hr)) {
      hr = DecodeOuter(bytes + WQACCFILE_HEAD_SIZE, recordLength);
    }
    if (FAILED(hr)) {
      Reset();
      WQACC_TraceLoadFailure(path);
      return hr;
    }
    initialised_ = 1;
    return S_OK;
  }

  // A deciphered body: measured as a file's body is, then decoded.
  HRESULT LoadRecord(const uint8_t* body, uint32_t length) {
    Reset();
    uint32_t recordLength = 0;
    HRESULT hr = body == nullptr ? E_INVALIDARG : MeasureBody(body, length, length, &recordLength);
    if (SUCCEEDED(hr)) {
      hr = DecodeOuter(body, recordLength);
    }
    if (FAILED(hr)) {
      Reset();
      return hr;
    }
    initialised_ = 1;
    return S_OK;
  }

  // --- new files -------------------------------------------------------

  HRESULT InitNew(const uint8_t* id) override {
    Reset();
    HRESULT hr = SetFileId(id);
    if (SUCCEEDED(hr)) {
      hr = WQTIME_GetSystemTimeAsFileTime(&creationTime_);
    }
    if (SUCCEEDED(hr)) {
      hr = CopyProductCode(&creatorCode_);
    }
    if (SUCCEEDED(hr)) {
      hr = NewParts();
    }
    if (SUCCEEDED(hr)) {
      hr = key_->SetId(id_);
    }
    if (FAILED(hr)) {
      Reset();
      return hr;
    }
    initialised_ = 1;
    return S_OK;
  }

  HRESULT GenerateKeys(IWQCA* cryptoAccess) override {
    if (cryptoAccess == nullptr || key_ == nullptr) {
      return E_INVALIDARG;
    }
    uint32_t algorithmId = 0;
    uint32_t keySize = 0;
    uint32_t keyAlgorithm = 0;
    uint32_t ivLength = 0;
    HRESULT hr = WQALG_SelectAccessFileKeyAlgorithm(cryptoAccess, WQALG_SELECT_PADDED_CBC, &algorithmId, &keySize,
                                                    &keyAlgorithm, &ivLength);
    if (SUCCEEDED(hr)) {
      hr = key_->SetId(nullptr);
    }
    WQComPtr<IWQCA3> ca3;
    if (SUCCEEDED(hr)) {
      hr = cryptoAccess->QueryInterface(IID_IWQCA3, ca3.PutVoid());
    }
    uint64_t handle = 0;
    Bstr iv;
    if (SUCCEEDED(hr)) {
      hr = ca3->GenerateKeyWithIv(keyAlgorithm, keySize, key_->GetIdPtr(), &handle, iv.put());
    }
    if (SUCCEEDED(hr)) {
      keyVersion_ = 1;
      keyVersionPresent_ = 1;
      const uint32_t n = WQBSTR_ByteLen(iv.get());
      for (uint32_t i = 0; ivLength != 0 && i < n; ++i) {
        if (Bytes(iv.get())[i] != 0x5A) {
          keyVersion_ = 0;
          keyVersionPresent_ = 0;
          break;
        }
      }
    }
    Bstr publicKey;
    Bstr privateKey;
    uint8_t keyId[16] = {};
    if (SUCCEEDED(hr)) {
      static const uint8_t kExponent[3] = {0x01, 0x00, 0x01};
      Bstr exponent;
      *exponent.put() = WQBSTR_AllocBytes(kExponent, sizeof kExponent);
      hr = exponent.get() == nullptr ? E_OUTOFMEMORY
                                     : cryptoAccess->GenerateRsaKeyPair(RsaKeyBits(), exponent.get(), algorithmId,
                                                                        iv.get(), handle, publicKey.put(),
                                                                        privateKey.put(), keyId);
    }
    if (SUCCEEDED(hr)) {
      WQBSTR_Free(publicKey_);
      publicKey_ = publicKey.detach();
      WQBSTR_Free(privateKey_);
      privateKey_ = privateKey.detach();
      memcpy(id_, keyId, sizeof id_);
      key_->TakeHandle(&handle);
      key_->SetAlgorithm(algorithmId);
      key_->SetKeySize(keySize);
      hr = key_->SetIv(iv.get());
    }
    if (handle != 0) {
      cryptoAccess->ReleaseKey(handle);
    }
    return SUCCEEDED(hr) ? S_OK : hr;
  }

  // --- saving ----------------------------------------------------------

  HRESULT SaveToFile(const wchar_t* path) override {
    if (path == nullptr) {
      return E_INVALIDARG;
    }
    uint8_t* image = nullptr;
    uint32_t size = 0;
    HRESULT hr = BuildImage(&image, &size);
    if (SUCCEEDED(hr)) {
      hr = WQFILE_WriteBuffer(path, image, size);
    }
    if (SUCCEEDED(hr) && !(sourcePath_ != nullptr && wcscasecmp(sourcePath_, path) == 0)) {
      WQBstr copy = WQBSTR_Alloc(path);
      if (copy == nullptr) {
        hr = E_OUTOFMEMORY;
      } else {
        WQBSTR_Free(sourcePath_);
        sourcePath_ = copy;
        origin_ = eWQAFOrigin_ExplicitPath;
        hr = wrappings_->SetSource(path, eWQAFOrigin_ExplicitPath);
      }
    }
    if (SUCCEEDED(hr)) {
      hr = ComputeMandatoryDigests(image, size);
    }
    free(image);
    return SUCCEEDED(hr) ? S_OK : hr;
  }

  HRESULT ExportToBuffer(WQBstr* out) override {
    if (out == nullptr) {
      return E_INVALIDARG;
    }
    uint8_t* image = nullptr;
    uint32_t size = 0;
    HRESULT hr = BuildImage(&image, &size);
    if (SUCCEEDED(hr)) {
      *out = WQBSTR_AllocBytes(image, size);
      hr = *out != nullptr ? S_OK : E_OUTOFMEMORY;
    }
    free(image);
    return hr;
  }

  // --- fields ----------------------------------------------------------

  uint32_t GetFormatVersion() override { return formatVersion_; }

  HRESULT GetId(uint8_t* id) override {
    if (id == nullptr) {
      return E_INVALIDARG;
    }
    memcpy(id, id_, sizeof id_);
    return S_OK;
  }

  HRESULT SetId(const uint8_t* id) override {
    HRESULT hr = SetFileId(id);
    if (SUCCEEDED(hr) && key_ != nullptr) {
      hr = key_->SetId(id_);
    }
    return hr;
  }

  HRESULT GetLabel(WQBstr* label) override { return CopyOut(label_, label); }

  HRESULT SetLabel(const wchar_t* label) override {
    WQBstr copy = nullptr;
    if (label != nullptr && (copy = WQBSTR_Alloc(label)) == nullptr) {
      return E_OUTOFMEMORY;
    }
    WQBSTR_Free(label_);
    label_ = copy;
    return S_OK;
  }

  HRESULT GetPublicKey(WQBstr* publicKey) override { return CopyOut(publicKey_, publicKey); }

  HRESULT SetPublicKey(const WQBstr publicKey) override {
    WQBstr copy = nullptr;
    if (publicKey != nullptr && (copy = CopyBstr(publicKey)) == nullptr) {
      return E_OUTOFMEMORY;
    }
    WQBSTR_Free(publicKey_);
    publicKey_ = copy;
    return S_OK;
  }

  HRESULT GetFileFlag(uint32_t* flag) override {
    if (flag == nullptr) {
      return E_INVALIDARG;
    }
    *flag = fileFlag_;
    return S_OK;
  }

  HRESULT SetFileFlag(uint32_t flag) override {
    fileFlag_ = flag;
    return S_OK;
  }

  HRESULT GetKeyVersion(uint32_t* version) override {
    if (version == nullptr) {
      return E_INVALIDARG;
    }
    *version = keyVersionPresent_ != 0 ? keyVersion_ : 0;
    return keyVersionPresent_ != 0 ? S_OK : E_NOTFOUND;
  }

  HRESULT SetKeyVersion(uint32_t version) override {
    keyVersion_ = version;
    keyVersionPresent_ = 1;
    return key_ != nullptr ? key_->SetVersion(version) : S_OK;
  }

  HRESULT ClearKeyVersion() override {
    keyVersion_ = 0;
    keyVersionPresent_ = 0;
    return key_ != nullptr ? key_->ClearVersion() : S_OK;
  }

  HRESULT GetSource(WQBstr* path, uint32_t* origin) override {
    if (path != nullptr && sourcePath_ != nullptr) {
      *path = CopyBstr(sourcePath_);
      if (*path == nullptr) {
        return E_OUTOFMEMORY;
      }
    }
    if (origin != nullptr) {
      *origin = origin_;
    }
    return S_OK;
  }

  HRESULT GetEncryptedPrivateKey(WQBstr* iv, WQBstr* encryptedKey) override {
    Bstr ivCopy;
    if (iv != nullptr && key_ != nullptr) {
      HRESULT hr = key_->GetIv(ivCopy.put());
      if (FAILED(hr)) {
        return hr;
      }
    }
    Bstr keyCopy;
    if (encryptedKey != nullptr && privateKey_ != nullptr && (*keyCopy.put() = CopyBstr(privateKey_)) == nullptr) {
      return E_OUTOFMEMORY;
    }
    if (iv != nullptr) {
      *iv = ivCopy.detach();
    }
    if (encryptedKey != nullptr) {
      *encryptedKey = keyCopy.detach();
    }
    return S_OK;
  }

  HRESULT SetEncryptedPrivateKey(const WQBstr iv, const WQBstr encryptedKey) override {
    if (key_ == nullptr) {
      return E_NOT_INITIALIZED;
    }
    HRESULT hr = key_->SetIv(iv);
    if (FAILED(hr)) {
      return hr;
    }
    WQBstr copy = nullptr;
    if (encryptedKey != nullptr && (copy = CopyBstr(encryptedKey)) == nullptr) {
      return E_OUTOFMEMORY;
    }
    WQBSTR_Free(privateKey_);
    privateKey_ = copy;
    return S_OK;
  }

  HRESULT GetWrappings(iCtlWrappings** wrappings) override { return HandOut(wrappings_, wrappings); }
  HRESULT SetWrappings(iCtlWrappings* wrappings) override { return Replace(&wrappings_, wrappings); }
  HRESULT GetSos(iCtlSos** sos) override { return HandOut(sos_, sos); }
  HRESULT SetSos(iCtlSos* sos) override { return Replace(&sos_, sos); }

  HRESULT GetMandatoryDigest(uint32_t hashId, WQBstr* digest) override {
    if (digest == nullptr) {
      return E_INVALIDARG;
    }
    if (digestCount_ == 0) {
      return E_WQ_WQKI_HASH_NOT_COMPUTED_YET;
    }
    for (uint32_t i = 0; i < digestCount_; ++i) {
      if (digests_[i].hashId == hashId) {
        *digest = WQBSTR_AllocBytes(digests_[i].bytes, digests_[i].length);
        return *digest != nullptr ? S_OK : E_OUTOFMEMORY;
      }
    }
    return E_INVALIDARG;
  }

  HRESULT GetEncKey(iEncryptionKey** key) override { return HandOut(key_, key); }
  iEncryptionKey* GetEncKeyPtr() override { return key_; }

  HRESULT ComputeDigest(WQBstr* digest) override {
    if (digest == nullptr) {
      return E_INVALIDARG;
    }
    Encoded record;
    HRESULT hr = EncodeOuter(kModeDigest, &record);
    if (FAILED(hr)) {
      return hr;
    }
    uint8_t* sha1 = nullptr;
    uint32_t size = 0;
    if (FAILED(WQACC_HashBuffer(kSha1, record.bytes, record.size, &sha1, &size))) {
      return E_FAIL;
    }
    *digest = WQBSTR_AllocBytes(sha1, size);
    free(sha1);
    return *digest != nullptr ? S_OK : E_OUTOFMEMORY;
  }

  HRESULT GetPublicKeyBits(uint32_t* bits) override {
    if (bits == nullptr) {
      return E_INVALIDARG;
    }
    if (publicKey_ == nullptr) {
      return E_NOT_INITIALIZED;
    }
    WQComPtr<iP1RsaKeyApi> rsa;
    HRESULT hr = CP1RsaKeyApi::CreateInstance(rsa.Put());
    if (SUCCEEDED(hr)) {
      hr = rsa->DecodePublicKey(publicKey_);
    }
    Bstr modulus;
    Bstr exponent;
    if (SUCCEEDED(hr)) {
      hr = rsa->GetPublicKey(modulus.put(), exponent.put());
    }
    if (FAILED(hr)) {
      return hr;
    }
    uint32_t n = WQBSTR_ByteLen(modulus.get());
    const uint8_t* m = Bytes(modulus.get());
    while (n != 0 && *m == 0) {
      ++m;
      --n;
    }
    *bits = 8 * n;
    return S_OK;
  }

  const wchar_t* GetCreatorProductCode() override { return creatorCode_; }
  const wchar_t* GetWriterProductCode() override { return writerCode_; }
  WQFileTime GetCreationTime() override { return creationTime_; }
  HRESULT GetCreationTimeTo(WQFileTime* time) override { return TimeOut(creationTime_, time); }
  WQFileTime GetSaveTime() override { return saveTime_; }
  HRESULT GetSaveTimeTo(WQFileTime* time) override { return TimeOut(saveTime_, time); }

  // --- the inner record on its own ---------------------------------------

  HRESULT Encode(uint8_t** bytes, uint32_t* size) override {
    if (bytes == nullptr || size == nullptr) {
      return E_INVALIDARG;
    }
    Encoded inner;
    HRESULT hr = EncodeInner(&inner);
    if (SUCCEEDED(hr)) {
      *bytes = inner.bytes;
      *size = inner.size;
      inner.bytes = nullptr;
    }
    return hr;
  }

  HRESULT Decode(const uint8_t* bytes, uint32_t size) override {
    if (key_ == nullptr) {
      HRESULT hr = WQACC_CreateEncKey(&key_);
      if (FAILED(hr)) {
        return hr;
      }
    }
    return DecodeInner(bytes, size);
  }

 private:
  // --- state -----------------------------------------------------------

  void Reset() {
    formatVersion_ = 1;
    creationTime_ = 0;
    saveTime_ = 0;
    memset(id_, 0, sizeof id_);
    free(creatorCode_);
    creatorCode_ = nullptr;
    free(writerCode_);
    writerCode_ = nullptr;
    WQBSTR_Free(label_);
    label_ = nullptr;
    WQBSTR_Free(sourcePath_);
    sourcePath_ = nullptr;
    WQBSTR_Free(publicKey_);
    publicKey_ = nullptr;
    WQBSTR_Free(privateKey_);
    privateKey_ = nullptr;
    fileFlag_ = 0;
    keyVersion_ = 0;
    keyVersionPresent_ = 0;
    origin_ = 0;
    digestCount_ = 0;
    Drop(&wrappings_);
    Drop(&key_);
    Drop(&sos_);
    initialised_ = 0;
    Clear();
  }

  template <class I>
  static void Drop(I** p) {
    if (*p != nullptr) {
      (*p)->Release();
      *p = nullptr;
    }
  }

  template <class I>
  static HRESULT HandOut(I* held, I** out) {
    if (out == nullptr) {
      return E_INVALIDARG;
    }
    *out = held;
    if (held != nullptr) {
      held->AddRef();
    }
    return S_OK;
  }

  template <class I>
  static HRESULT Replace(I** slot, I* object) {
    if (object != nullptr) {
      object->AddRef();
    }
    Drop(slot);
    *slot = object;
    return S_OK;
  }

  static HRESULT CopyOut(const WQBstr held, WQBstr* out) {
    if (out == nullptr) {
      return E_INVALIDARG;
    }
    *out = nullptr;
    if (held != nullptr && (*out = CopyBstr(held)) == nullptr) {
      return E_OUTOFMEMORY;
    }
    return S_OK;
  }

  static HRESULT TimeOut(WQFileTime value, WQFileTime* out) {
    if (out == nullptr) {
      return E_INVALIDARG;
    }
    *out = value;
    return S_OK;
  }

  HRESULT SetFileId(const uint8_t* id) {
    if (id != nullptr) {
      memcpy(id_, id, sizeof id_);
      return S_OK;
    }
    GUID random;
    HRESULT hr = WQGUID_CreateRandom(&random);
    if (SUCCEEDED(hr)) {
      memcpy(id_, &random, sizeof id_);
    }
    return hr;
  }

  static HRESULT CopyProductCode(wchar_t** out) {
    const wchar_t* code = WQPROD_GetProductCode();
    wchar_t* copy = nullptr;
    if (code != nullptr) {
      HRESULT hr = WQSTR_Duplicate(code, &copy);
      if (FAILED(hr)) {
        return hr;
      }
    }
    free(*out);
    *out = copy;
    return S_OK;
  }

  HRESULT NewParts() {
    HRESULT hr = WQACC_CreateWrappings(&wrappings_);
    if (SUCCEEDED(hr)) {
      hr = WQACC_CreateEncKey(&key_);
    }
    if (SUCCEEDED(hr)) {
      hr = WQACC_CreateCtlSos(&sos_);
    }
    return hr;
  }

  // 4096 when "Yaf4K" is set; else the policy's 2048, 3072 or 4096, any
  // other value giving the policy's default.
  static uint32_t RsaKeyBits() {
    if (WQPOL_GetTechnicalValue(L"Yaf4K", 0) != 0) {
      return 4096;
    }
    const int32_t bits = WQPOL_GetInt(kWQPolicyYafRSAKeySize);
    if (bits == 2048 || bits == 3072 || bits == 4096) {
      return static_cast<uint32_t>(bits);
    }
    return static_cast<uint32_t>(WQPOL_GetDefault(kWQPolicyYafRSAKeySize));
  }

  HRESULT ComputeMandatoryDigests(const uint8_t* bytes, uint32_t size) {
    digestCount_ = 0;
    for (uint32_t hashId : kDigestIds) {
      uint8_t* digest = nullptr;
      uint32_t length = 0;
      HRESULT hr = WQACC_HashBuffer(hashId, bytes, size, &digest, &length);
      if (FAILED(hr)) {
        return E_FAIL;
      }
      if (length == 0 || length > sizeof digests_[0].bytes) {
        free(digest);
        return E_UNEXPECTED;
      }
      MandatoryDigest& d = digests_[digestCount_++];
      d.hashId = hashId;
      d.length = length;
      memcpy(d.bytes, digest, length);
      free(digest);
    }
    return S_OK;
  }

  // --- records ---------------------------------------------------------

  HRESULT EncodeInner(Encoded* out) {
    if (key_ == nullptr) {
      return E_NOT_INITIALIZED;
    }
    Tlv writer(WQTLV_MODE_WRITER, kInnerSchema);
    HRESULT hr = writer.status();
    WQTlvContext* w = writer.get();
    if (SUCCEEDED(hr)) {
      hr = WQTLV_PutGuid(w, kTagFileId, id_);
    }
    if (SUCCEEDED(hr) && label_ != nullptr && WQBSTR_Len(label_) != 0) {
      hr = WQTLV_PutString(w, kTagLabel, label_, WQBSTR_Len(label_));
    }
    if (SUCCEEDED(hr) && fileFlag_ != 0) {
      hr = WQTLV_PutBool(w, kTagFileFlag, 1);
    }
    if (SUCCEEDED(hr) && keyVersionPresent_ != 0) {
      hr = WQTLV_PutBool(w, kTagKeyVersion, static_cast<int>(keyVersion_));
    }
    if (SUCCEEDED(hr)) {
      hr = WQTLV_PutBlob(w, kTagPublicKey, publicKey_, WQBSTR_ByteLen(publicKey_));
    }
    if (SUCCEEDED(hr)) {
      hr = WQTLV_PutUInt32(w, kTagKeyAlgorithm, key_->GetAlgorithm());
    }
    if (SUCCEEDED(hr)) {
      hr = WQTLV_PutUInt32(w, kTagKeySize, key_->GetKeySize());
    }
    if (SUCCEEDED(hr) && key_->GetIvPtr() != nullptr) {
      hr = WQTLV_PutBlob(w, kTagKeyIv, key_->GetIvPtr(), key_->GetIvSize());
    }
    if (SUCCEEDED(hr)) {
      hr = WQTLV_PutBlob(w, kTagPrivateKey, privateKey_, WQBSTR_ByteLen(privateKey_));
    }
    Encoded extensions;
    if (SUCCEEDED(hr)) {
      hr = EncodeExtensions(&extensions.bytes, &extensions.size);
    }
    if (SUCCEEDED(hr) && extensions.size != 0) {
      hr = WQTLV_PutRecord(w, kTagExtensions, extensions.bytes, extensions.size);
    }
    return SUCCEEDED(hr) ? Finish(w, out) : hr;
  }

  static HRESULT Finish(WQTlvContext* writer, Encoded* out) {
    const uint8_t* record = nullptr;
    uint32_t length = 0;
    HRESULT hr = WQTLV_Finish(writer, &record, &length);
    if (FAILED(hr)) {
      return hr;
    }
    if (length != 0) {
      out->bytes = static_cast<uint8_t*>(malloc(length));
      if (out->bytes == nullptr) {
        return E_OUTOFMEMORY;
      }
      memcpy(out->bytes, record, length);
    }
    out->size = length;
    return S_OK;
  }

  HRESULT EncodeOuter(uint32_t mode, Encoded* out) {
    if (wrappings_ == nullptr || wrappings_->GetCount() == 0) {
      return E_WQ_WQKI_WRAPPINGS_EMPTY;
    }
    Encoded inner;
    Encoded wrappings;
    Encoded sos;
    HRESULT hr = EncodeInner(&inner);
    if (SUCCEEDED(hr)) {
      hr = EncodeObject(wrappings_, &wrappings);
    }
    if (SUCCEEDED(hr) && sos_ != nullptr) {
      hr = EncodeObject(sos_, &sos);
    }
    Tlv writer(WQTLV_MODE_WRITER, kOuterSchema);
    WQTlvContext* w = writer.get();
    if (SUCCEEDED(hr)) {
      hr = writer.status();
    }
    if (SUCCEEDED(hr)) {
      hr = WQTLV_PutUInt32(w, kTagFormatVersion, 1);
    }
    if (SUCCEEDED(hr) && inner.size != 0) {
      hr = WQTLV_PutRecord(w, kTagInner, inner.bytes, inner.size);
    }
    if (SUCCEEDED(hr) && wrappings.size != 0) {
      hr = WQTLV_PutRecord(w, kTagWrappings, wrappings.bytes, wrappings.size);
    }
    if (SUCCEEDED(hr) && sos.size != 0) {
      hr = WQTLV_PutRecord(w, kTagSos, sos.bytes, sos.size);
    }
    if (mode == kModeNormal) {
      uint8_t time[8];
      if (SUCCEEDED(hr) && creationTime_ != 0) {
        PutLittleEndian64(time, creationTime_);
        hr = WQTLV_PutBlob(w, kTagCreationTime, time, sizeof time);
      }
      if (SUCCEEDED(hr) && saveTime_ != 0) {
        PutLittleEndian64(time, saveTime_);
        hr = WQTLV_PutBlob(w, kTagSaveTime, time, sizeof time);
      }
      if (SUCCEEDED(hr) && creatorCode_ != nullptr) {
        hr = WQTLV_PutString(w, kTagCreatorCode, creatorCode_, static_cast<uint32_t>(wcslen(creatorCode_)));
      }
      if (SUCCEEDED(hr) && writerCode_ != nullptr) {
        hr = WQTLV_PutString(w, kTagWriterCode, writerCode_, static_cast<uint32_t>(wcslen(writerCode_)));
      }
    }
    return SUCCEEDED(hr) ? Finish(w, out) : hr;
  }

  HRESULT BuildImage(uint8_t** image, uint32_t* size) {
    HRESULT hr = WQTIME_GetSystemTimeAsFileTime(&saveTime_);
    if (SUCCEEDED(hr)) {
      hr = CopyProductCode(&writerCode_);
    }
    Encoded record;
    if (SUCCEEDED(hr)) {
      hr = EncodeOuter(kModeNormal, &record);
    }
    if (FAILED(hr)) {
      return hr;
    }
    if (record.size > WQACCFILE_MAX_SIZE - WQACCFILE_HEAD_SIZE) {
      return E_WQ_WQKI_ACCFILE_INVALID;
    }
    const uint32_t total = WQACCFILE_HEAD_SIZE + record.size;
    auto* bytes = static_cast<uint8_t*>(malloc(total));
    if (bytes == nullptr) {
      return E_OUTOFMEMORY;
    }
    memcpy(bytes + WQACCFILE_HEAD_SIZE, record.bytes, record.size);
    WriteHead(bytes);
    hr = WQPROT_EncryptInPlace(bytes + WQACCFILE_IV_OFFSET, WQPROT_BLOCK_SIZE, bytes + WQACCFILE_HEAD_SIZE,
                               record.size);
    if (FAILED(hr)) {
      free(bytes);
      return hr;
    }
    *image = bytes;
    *size = total;
    return S_OK;
  }

  HRESULT DecodeOuter(const uint8_t* record, uint32_t length) {
    HRESULT hr = NewParts();
    if (FAILED(hr)) {
      return hr;
    }
    Tlv reader(WQTLV_MODE_READER, kOuterSchema);
    if (FAILED(reader.status())) {
      return reader.status();
    }
    WQTlvContext* r = reader.get();
    if (FAILED(WQTLV_Load(r, record, length)) || FAILED(WQTLV_GetUInt32(r, kTagFormatVersion, 1, &formatVersion_))) {
      return E_WQ_WQKI_ACCFILE_INVALID;
    }
    hr = ReadTime(r, kTagCreationTime, &creationTime_);
    if (SUCCEEDED(hr)) {
      hr = ReadTime(r, kTagSaveTime, &saveTime_);
    }
    if (SUCCEEDED(hr)) {
      hr = ReadText(r, kTagCreatorCode, &creatorCode_);
    }
    if (SUCCEEDED(hr)) {
      hr = ReadText(r, kTagWriterCode, &writerCode_);
    }
    if (FAILED(hr)) {
      return hr;
    }
    const uint8_t* part = nullptr;
    uint32_t partLength = 0;
    if (FAILED(WQTLV_GetRecord(r, kTagInner, 1, &part, &partLength))) {
      return E_WQ_WQKI_ACCFILE_INVALID;
    }
    hr = DecodeInner(part, partLength);
    if (FAILED(hr)) {
      return hr == E_INVALID_DATA || hr == E_OUTOFMEMORY ? hr : E_WQ_WQKI_ACCFILE_INVALID;
    }
    hr = wrappings_->SetSource(sourcePath_, origin_);
    if (FAILED(hr)) {
      return hr;
    }
    if (FAILED(WQTLV_GetRecord(r, kTagWrappings, 1, &part, &partLength)) ||
        FAILED(DecodeObject(wrappings_, part, partLength))) {
      return E_WQ_WQKI_ACCFILE_INVALID;
    }
    hr = WQTLV_GetRecord(r, kTagSos, 1, &part, &partLength);
    if (SUCCEEDED(hr) && FAILED(DecodeObject(sos_, part, partLength))) {
      return E_WQ_WQKI_ACCFILE_INVALID;
    }
    if (FAILED(hr) && hr != E_NOTFOUND) {
      return E_WQ_WQKI_ACCFILE_INVALID;
    }
    WQComPtr<iCtlObject> holder;
    hr = wrappings_->QueryInterface(IID_iCtlObject, holder.PutVoid());
    if (SUCCEEDED(hr)) {
      holder->SetAttached(WQACC_ATTACHED_SOS, sos_);
    }
    return hr;
  }

  static HRESULT ReadTime(WQTlvContext* r, uint16_t tag, WQFileTime* out) {
    const uint8_t* value = nullptr;
    uint32_t length = 0;
    HRESULT hr = WQTLV_GetBlob(r, tag, 1, &value, &length);
    if (hr == E_NOTFOUND) {
      return S_OK;
    }
    if (FAILED(hr)) {
      return hr;
    }
    if (length != 8) {
      return E_INVALID_DATA;
    }
    *out = GetLittleEndian64(value);
    return S_OK;
  }

  static HRESULT ReadText(WQTlvContext* r, uint16_t tag, wchar_t** out) {
    const wchar_t* text = nullptr;
    uint32_t chars = 0;
    HRESULT hr = WQTLV_GetString(r, tag, 1, &text, &chars);
    if (hr == E_NOTFOUND) {
      return S_OK;
    }
    return SUCCEEDED(hr) ? WQSTR_Duplicate(text, out) : hr;
  }

  HRESULT DecodeInner(const uint8_t* bytes, uint32_t size) {
    Tlv reader(WQTLV_MODE_READER, kInnerSchema);
    WQTlvContext* r = reader.get();
    HRESULT hr = reader.status();
    if (SUCCEEDED(hr)) {
      hr = WQTLV_Load(r, bytes, size);
    }
    if (SUCCEEDED(hr)) {
      hr = WQTLV_GetGuid(r, kTagFileId, 1, id_);
    }
    if (SUCCEEDED(hr)) {
      hr = key_->SetId(id_);
    }
    const wchar_t* label = nullptr;
    uint32_t chars = 0;
    if (SUCCEEDED(hr)) {
      hr = WQTLV_GetString(r, kTagLabel, 1, &label, &chars);
    }
    if (SUCCEEDED(hr) && chars == 0) {
      hr = E_INVALID_DATA;
    }
    if (SUCCEEDED(hr)) {
      WQBSTR_Free(label_);
      label_ = WQBSTR_AllocLen(label, chars);
      hr = label_ != nullptr ? S_OK : E_OUTOFMEMORY;
    }
    int flag = 0;
    if (SUCCEEDED(hr) && SUCCEEDED(WQTLV_GetBool(r, kTagFileFlag, 1, &flag))) {
      fileFlag_ = static_cast<uint32_t>(flag);
    }
    if (SUCCEEDED(hr)) {
      hr = ReadRequiredBlob(r, kTagPublicKey, &publicKey_);
    }
    // The body carries no check of its own: a damaged key must not be
    // taken for a key someone holds.
    if (SUCCEEDED(hr) && FAILED(WQACC_CheckRsaPublicKeyDer(publicKey_))) {
      hr = E_WQ_WQKI_ACCFILE_INVALID;
    }
    // The file id is the id of its key: a file whose key changed (or whose
    // id did) is damaged.
    uint8_t keyId[16];
    if (SUCCEEDED(hr) && (FAILED(WQACC_RsaKeyIdOfDer(publicKey_, keyId)) || memcmp(keyId, id_, 16) != 0)) {
      hr = E_WQ_WQKI_ACCFILE_INVALID;
    }
    uint32_t algorithm = 0;
    uint32_t keySize = 0;
    if (SUCCEEDED(hr)) {
      hr = WQTLV_GetUInt32(r, kTagKeyAlgorithm, 1, &algorithm);
    }
    if (SUCCEEDED(hr)) {
      hr = WQTLV_GetUInt32(r, kTagKeySize, 1, &keySize);
    }
    if (SUCCEEDED(hr)) {
      key_->SetAlgorithm(algorithm);
      key_->SetKeySize(keySize);
      const uint8_t* iv = nullptr;
      uint32_t ivLength = 0;
      if (SUCCEEDED(WQTLV_GetBlob(r, kTagKeyIv, 1, &iv, &ivLength)) && ivLength != 0) {
        hr = key_->SetIvBytes(iv, ivLength);
      }
    }
    if (SUCCEEDED(hr)) {
      hr = ReadRequiredBlob(r, kTagPrivateKey, &privateKey_);
    }
    if (SUCCEEDED(hr)) {
      int version = 0;
      if (SUCCEEDED(WQTLV_GetBool(r, kTagKeyVersion, 1, &version))) {
        keyVersion_ = static_cast<uint32_t>(version);
        keyVersionPresent_ = 1;
        hr = key_->SetVersion(keyVersion_);
      } else {
        keyVersion_ = 0;
        keyVersionPresent_ = 0;
        hr = key_->ClearVersion();
      }
    }
    const uint8_t* extensions = nullptr;
    uint32_t extensionsLength = 0;
    if (SUCCEEDED(hr) && SUCCEEDED(WQTLV_GetRecord(r, kTagExtensions, 1, &extensions, &extensionsLength))) {
      hr = DecodeExtensions(extensions, extensionsLength);
    }
    return SUCCEEDED(hr) ? S_OK : hr;
  }

  static HRESULT ReadRequiredBlob(WQTlvContext* r, uint16_t tag, WQBstr* out) {
    const uint8_t* value = nullptr;
    uint32_t length = 0;
    HRESULT hr = WQTLV_GetBlob(r, tag, 1, &value, &length);
    if (FAILED(hr)) {
      return hr;
    }
    if (length == 0) {
      return E_INVALID_DATA;
    }
    WQBstr copy = WQBSTR_AllocBytes(value, length);
    if (copy == nullptr) {
      return E_OUTOFMEMORY;
    }
    WQBSTR_Free(*out);
    *out = copy;
    return S_OK;
  }

  uint32_t formatVersion_ = 1;
  WQFileTime creationTime_ = 0;
  WQFileTime saveTime_ = 0;
  wchar_t* creatorCode_ = nullptr;
  wchar_t* writerCode_ = nullptr;
  uint8_t id_[16] = {};
  WQBstr label_ = nullptr;
  uint32_t fileFlag_ = 0;
  uint32_t keyVersion_ = 0;
  uint32_t keyVersionPresent_ = 0;
  WQBstr sourcePath_ = nullptr;
  uint32_t origin_ = 0;
  WQBstr publicKey_ = nullptr;
  WQBstr privateKey_ = nullptr;
  MandatoryDigest digests_[2] = {};
  uint32_t digestCount_ = 0;
  iCtlWrappings* wrappings_ = nullptr;
  iEncryptionKey* key_ = nullptr;
  iCtlSos* sos_ = nullptr;
  uint32_t initialised_ = 0;
};

// --- comparison -------------------------------------------------------------

HRESULT SameBytes(const WQBstr a, const WQBstr b, bool* same) {
  const uint32_t n = WQBSTR_ByteLen(a);
  *same = n == WQBSTR_ByteLen(b) && (n == 0 || memcmp(a, b, n) == 0);
  return S_OK;
}

HRESULT SameSos(iCtlSos* a, iCtlSos* b, bool* same) {
  const uint32_t count = a != nullptr ? a->GetCount() : 0;
  *same = count == (b != nullptr ? b->GetCount() : 0);
  for (uint32_t i = 1; *same && i <= count; ++i) {
    GUID id;
    HRESULT hr = a->GetAt(i, &id, nullptr, nullptr);
    if (FAILED(hr)) {
      return hr;
    }
    *same = b->Find(&id, nullptr, nullptr) != 0;
  }
  return S_OK;
}

}  // namespace

HRESULT WQACC_CreateAccessFile(iAccessFile** out) {
  if (out == nullptr) {
    return E_INVALIDARG;
  }
  return CAccessFile::CreateInstance(IID_iAccessFile, reinterpret_cast<void**>(out));
}

HRESULT WQACC_LoadAccessFileRecord(iAccessFile* file, const uint8_t* body, uint32_t length) {
  auto* object = dynamic_cast<CAccessFile*>(file);
  return object != nullptr ? object->LoadRecord(body, length) : E_INVALIDARG;
}

HRESULT WQACC_CompareAccessFiles(iAccessFile* file, iAccessFile* reference) {
  if (file == nullptr || reference == nullptr) {
    return E_INVALIDARG;
  }
  uint8_t a[16];
  uint8_t b[16];
  HRESULT hr = file->GetId(a);
  if (SUCCEEDED(hr)) {
    hr = reference->GetId(b);
  }
  if (FAILED(hr)) {
    return hr;
  }
  if (memcmp(a, b, sizeof a) != 0) {
    return S_FALSE;
  }
  Bstr keyA, keyB, labelA, labelB;
  hr = file->GetPublicKey(keyA.put());
  if (SUCCEEDED(hr)) {
    hr = reference->GetPublicKey(keyB.put());
  }
  bool same = false;
  if (SUCCEEDED(hr)) {
    hr = SameBytes(keyA.get(), keyB.get(), &same);
  }
  if (FAILED(hr) || !same) {
    return FAILED(hr) ? hr : S_FALSE;
  }
  hr = file->GetLabel(labelA.put());
  if (SUCCEEDED(hr)) {
    hr = reference->GetLabel(labelB.put());
  }
  if (FAILED(hr)) {
    return hr;
  }
  if (wcscmp(labelA.get() != nullptr ? labelA.get() : L"", labelB.get() != nullptr ? labelB.get() : L"") != 0) {
    return S_FALSE;
  }
  WQComPtr<iCtlWrappings> wrappingsA, wrappingsB;
  hr = file->GetWrappings(wrappingsA.Put());
  if (SUCCEEDED(hr)) {
    hr = reference->GetWrappings(wrappingsB.Put());
  }
  if (FAILED(hr)) {
    return hr;
  }
  if (wrappingsA.Get() == nullptr || wrappingsB.Get() == nullptr) {
    if (wrappingsA.Get() != wrappingsB.Get()) {
      return S_FALSE;
    }
  } else {
    uint32_t bHasOther = 0, aHasOther = 0, differs = 0;
    hr = WQACC_CompareWrappings(wrappingsA.Get(), wrappingsB.Get(), &bHasOther, &aHasOther, &differs);
    if (FAILED(hr)) {
      return hr;
    }
    if (bHasOther != 0 || aHasOther != 0 || differs != 0) {
      return S_FALSE;
    }
  }
  WQComPtr<iCtlSos> sosA, sosB;
  hr = file->GetSos(sosA.Put());
  if (SUCCEEDED(hr)) {
    hr = reference->GetSos(sosB.Put());
  }
  if (SUCCEEDED(hr)) {
    hr = SameSos(sosA.Get(), sosB.Get(), &same);
  }
  if (FAILED(hr)) {
    return hr;
  }
  return same ? S_OK : S_FALSE;
}
