// The control file and its image.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "access/wqaccalg.h"
#include "access/wqctl.h"
#include "container/wqencfile.h"
#include "container/wqseal.h"
#include "foundation/rtc.h"
#include "foundation/wqfile.h"
#include "foundation/wqguid.h"
#include "foundation/wqreg.h"
#include "foundation/wqresult.h"
#include "foundation/wqstring.h"
#include "foundation/wqtime.h"
#include "foundation/wqtlv.h"
#include "policy/policies.h"

namespace {

// Body record.
constexpr uint16_t kTagKind = 0x8010;
// These numbers are written into saved images, so changing one makes existing images unreadable.
constexpr uint16_t kTagHeader = 0x8011;
constexpr uint16_t kTagWrappings = 0x8014;
constexpr uint16_t kTagContent = 24;
constexpr uint16_t kTagSos = 25;
constexpr uint16_t kTagProperties = 27;
constexpr uint16_t kTagMacKey = 0x801C;
constexpr uint16_t kTagSealSettings = 29;

// The table is passed without a length, so the all-zero row has to stay last. Kind and header,
// whose rows end in 1, 1, must be present in a body. The rows ending in 0, 1 may be absent as far
// as the table goes, but DecodeBody still refuses a body without wrappings, and a kind 2 body
// without a MAC key.
constexpr WQTlvSchemaRow kBodySchema[] = {
    {kTagKind, 0, WQTLV_TYPE_UINT32, 1, 1},        {kTagHeader, 0, WQTLV_TYPE_RECORD, 1, 1},
    {kTagWrappings, 0, WQTLV_TYPE_RECORD, 0, 1},   {kTagContent, 0, WQTLV_TYPE_RECORD, 0, 1},
    {kTagSos, 0, WQTLV_TYPE_RECORD, 0, 1},         {kTagProperties, 0, WQTLV_TYPE_RECORD, 0, 1},
    {kTagMacKey, 0, WQTLV_TYPE_RECORD, 0, 1},      {kTagSealSettings, 0, WQTLV_TYPE_RECORD, 0, 1},
    {0, 0, 0, 0, 0},
};

// File header record.
constexpr uint16_t kTagId = 34;
constexpr uint16_t kTagLabel = 35;
constexpr uint16_t kTagKeyId = 0x8025;
constexpr uint16_t kTagKeySize = 0x8026;
constexpr uint16_t kTagKeyAlgorithm = 0x8027;
constexpr uint16_t kTagKeyBlob = 0x8028;
constexpr uint16_t kTagCompression = 0x8029;

// Id, label, blob and compression may be absent; Decode then makes a random id, leaves the label
// and blob alone, or falls back to the default level.
constexpr WQTlvSchemaRow kHeaderSchema[] = {
    {kTagId, 0, WQTLV_TYPE_GUID, 0, 1},           {kTagLabel, 0, WQTLV_TYPE_STRING, 0, 1},
    {kTagKeyId, 0, WQTLV_TYPE_GUID, 1, 1},        {kTagKeyAlgorithm, 0, WQTLV_TYPE_UINT32, 1, 1},
    {kTagKeySize, 0, WQTLV_TYPE_UINT32, 1, 1},    {kTagKeyBlob, 0, WQTLV_TYPE_BLOB, 0, 1},
    {kTagCompression, 0, WQTLV_TYPE_UINT32, 0, 1}, {0, 0, 0, 0, 0},
};

// MAC-key record.
constexpr uint16_t kTagMacWrapped = 224;
constexpr uint16_t kTagMacMechanism = 225;
constexpr uint16_t kTagMacIv = 226;
constexpr uint16_t kTagMacId = 227;
constexpr uint16_t kTagMacLength = 228;

constexpr WQTlvSchemaRow kMacKeySchema[] = {
    {kTagMacWrapped, 0, WQTLV_TYPE_BLOB, 1, 1}, {kTagMacMechanism, 0, WQTLV_TYPE_UINT32, 1, 1},
    {kTagMacIv, 0, WQTLV_TYPE_BLOB, 1, 1},      {kTagMacId, 0, WQTLV_TYPE_GUID, 1, 1},
    {kTagMacLength, 0, WQTLV_TYPE_UINT32, 0, 1}, {0, 0, 0, 0, 0},
};

// Seal-settings record.
constexpr uint16_t kTagFormatKind = 240;
constexpr uint16_t kTagDigestKind = 241;
constexpr uint16_t kTagMacAlgorithm = 242;

constexpr WQTlvSchemaRow kSealSchema[] = {
    {kTagFormatKind, 0, WQTLV_TYPE_UINT32, 1, 1},
    {kTagDigestKind, 0, WQTLV_TYPE_UINT32, 1, 1},
    {kTagMacAlgorithm, 0, WQTLV_TYPE_UINT32, 1, 1},
    {0, 0, 0, 0, 0},
};

constexpr wchar_t kLabel[] = L"(none)";
// Also the meaning of a header without a compression tag: a kind 1 file at level 6 writes no tag
// and reads back as 6. Changing this number would change how such files are read.
constexpr uint32_t kDefaultLevel = 6;
constexpr uint32_t kFormatKindSealed = 3;
// Highest kind accepted both in the head byte of an image and by InitInto.
constexpr uint32_t kMaxKind = 2;

// Owns a TLV context for one scope. The pointer is still null when an earlier step failed and
// WQTLV_Create was not reached, so the destroy call runs with null too.
struct Tlv {
  WQTlvContext* p = nullptr;
  ~Tlv() { WQTLV_Destroy(p); }
};

// Owns a malloc buffer. The implicit copy would make two owners and free the bytes twice, so pass
// it by reference or pointer only.
struct Malloced {
  uint8_t* p = nullptr;
  uint32_t n = 0;
  ~Malloced() { free(p); }
};

// Deciphered body bytes, wiped before they are freed.
struct Plain {
  uint8_t* p = nullptr;
  uint32_t n = 0;
  ~Plain() {
    if (p != nullptr) {
      // A plain memset right before free could be dropped by the compiler as a dead store;
      // explicit_bzero is not.
      explicit_bzero(p, n);
      free(p);
    }
  }
};

// Closes the descriptor on each return path. The test is for >= 0 because 0 is a valid descriptor
// and -1 means none was opened.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) {
      close(fd);
    }
  }
};

// Asks the part for its encoder interface and lets it produce its own record. The result lands in
// out, whose destructor releases it with free.
HRESULT EncodeOf(IUnknown* object, Malloced* out) {
  WQComPtr<iCtlEncoderDecoder> codec;
  HRESULT hr = object->QueryInterface(IID_iCtlEncoderDecoder, codec.PutVoid());
  return SUCCEEDED(hr) ? codec->Encode(&out->p, &out->n) : hr;
}

HRESULT DecodeOf(IUnknown* object, const uint8_t* bytes, uint32_t size) {
  WQComPtr<iCtlEncoderDecoder> codec;
  HRESULT hr = object->QueryInterface(IID_iCtlEncoderDecoder, codec.PutVoid());
  return SUCCEEDED(hr) ? codec->Decode(bytes, size) : hr;
}

// Closes a writer and hands back a malloc copy of its record. The copy is needed because callers
// destroy the context on return. An empty record succeeds with a null pointer and size 0, which
// EncodeBody takes as "leave this part out".
HRESULT Finish(WQTlvContext* t, uint8_t** bytes, uint32_t* size) {
  const uint8_t* record = nullptr;
  uint32_t n = 0;
  HRESULT hr = WQTLV_Finish(t, &record, &n);
  if (FAILED(hr)) {
    return hr;
  }
  *bytes = nullptr;
  if (n != 0) {
    *bytes = static_cast<uint8_t*>(malloc(n));
    if (*bytes == nullptr) {
      return E_OUTOFMEMORY;
    }
    memcpy(*bytes, record, n);
  }
  *size = n;
  return S_OK;
}

// Widens each byte before shifting, so a top byte of 0x80 or more is not shifted into the sign of
// an int. Bytes 00 00 01 20 give 0x120, which is 288.
uint32_t BigEndian(const uint8_t* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}

// The stored offset of a tail, or false when the bytes are no tail.
bool ReadTail(const uint8_t* tail, uint32_t* offset) {
  // The tail is four offset bytes, then 16 bytes of magic, then 16 of marker, so the caller must
  // supply at least 36 readable bytes. Both constants must match before the offset is believed.
  if (memcmp(tail + 4, WQYFS_CTL_MAGIC, 16) != 0 || memcmp(tail + 20, WQYFS_CTL_MARKER, 16) != 0) {
    return false;
  }
  *offset = BigEndian(tail);
  return true;
}

// The body of an image after the checks of its head and tail.
HRESULT CheckImage(const uint8_t* image, uint32_t length, uint32_t* bodyLength) {
  if (image == nullptr || length <= WQYFS_CTL_TAIL_SIZE) {
    return E_YFS_CTL_FORMAT;
  }
  uint32_t offset = 0;
  // The offset is the distance from the image start to its tail, so offset plus tail size must
  // equal the length exactly. With an offset of 200, one byte more or less than 200 plus the tail
  // size is refused. The 64-bit sum keeps a huge offset from wrapping round to a match.
  if (!ReadTail(image + length - WQYFS_CTL_TAIL_SIZE, &offset) ||
      static_cast<uint64_t>(offset) + WQYFS_CTL_TAIL_SIZE != length) {
    return E_YFS_CTL_FORMAT;
  }
  // This lower bound must come before the subtraction below, which would otherwise wrap to a huge
  // unsigned body length.
  if (offset < WQYFS_CTL_HEAD_SIZE || memcmp(image, WQYFS_CTL_MAGIC, 16) != 0) {
    return E_YFS_CTL_FORMAT;
  }
  // Byte 16 carries the kind in clear, so an unsupported image is turned away before anything is
  // deciphered. Kind 0 passes here and is refused later by DecodeBody.
  if (image[16] > kMaxKind) {
    return E_YFS_CTL_VERSION;
  }
  *bodyLength = offset - WQYFS_CTL_HEAD_SIZE;
  return S_OK;
}

// A deciphered copy of an image's body.
HRESULT DecipherBody(const uint8_t* image, uint32_t bodyLength, Plain* out) {
  // malloc(0) may return null, which would look like running out of memory, so an empty body still
  // asks for one byte.
  out->p = static_cast<uint8_t*>(malloc(bodyLength == 0 ? 1 : bodyLength));
  if (out->p == nullptr) {
    return E_OUTOFMEMORY;
  }
  // Set before deciphering so that the destructor wipes the whole buffer even when that step fails
  // halfway.
  out->n = bodyLength;
  memcpy(out->p, image + WQYFS_CTL_HEAD_SIZE, bodyLength);
  // Works on the copy because the caller's image is const. The 16 head bytes at offset 18 are the
  // same ones that Encode hands to the enciphering call.
  return WQPROT_DecryptInPlace(image + 18, 16, out->p, bodyLength);
}

// Fills the whole buffer or fails. pread may return fewer bytes than asked, so the loop goes on
// from what it has, and an interrupted call is simply repeated. Reaching the end of the file early
// counts as an error. The descriptor's own position does not move.
HRESULT ReadAll(int fd, uint8_t* buffer, uint32_t length, uint64_t offset) {
  uint32_t done = 0;
  while (done < length) {
    const ssize_t n = pread(fd, buffer + done, length - done, static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      return E_INTERNAL;
    }
    done += static_cast<uint32_t>(n);
  }
  return S_OK;
}

// In-memory form of a control file. It starts empty with state_ 0 and becomes usable, with state_
// 1, through Init or one of the loads; each of these drops the old contents first and leaves the
// object empty on failure. Kind 1 holds the header, the wrappings and optional parts; kind 2 adds
// a wrapped MAC key and seal settings. Two Encode overloads exist: the one taking a WQBstr builds
// the full image, the one taking bytes and size builds just the header record.
class CEncFile : public CWQInternalComRootTpl<CEncFile>,
                 public virtual iEncryptedFile,
                 public virtual iCtlEncoderDecoder {
 public:
  using Interfaces = WQInterfaces<CEncFile, iEncryptedFile, iCtlEncoderDecoder>;

  // Needed for the WQBstr members, which are raw pointers and do not free themselves.
  ~CEncFile() override { Reset(); }

  // InitInto can fail after it has filled members and even set state_ to 1, so a failure is
  // followed by a full reset here.
  HRESULT Init(uint32_t kind) override {
    HRESULT hr = InitInto(kind);
    if (FAILED(hr)) {
      Reset();
    }
    return hr;
  }

  // Needs a key object, so Init or a load must have succeeded first. Making a new content key
  // leaves the old MAC key wrapped under a key no longer held, so for kind 2 a new MAC key is made
  // as well. That step comes last because it wraps with the handle of the key just generated.
  HRESULT GenerateContentKey(IUnknown* cryptoAccess, uint32_t flag) override {
    if (cryptoAccess == nullptr) {
      return E_INVALIDARG;
    }
    if (key_.Get() == nullptr) {
      return E_UNEXPECTED;
    }
    HRESULT hr = key_->SetId(nullptr);
    if (SUCCEEDED(hr)) {
      hr = key_->Generate(cryptoAccess, flag);
    }
    if (SUCCEEDED(hr) && kind_ >= 2) {
      hr = CreateMacKey(cryptoAccess);
    }
    return hr;
  }

  // The image sits at the end of the file and may have other data before it. The tail is read
  // first to learn how long the image is, then just those bytes are read and passed to
  // LoadFromBuffer. Each failure leaves the object empty, even if it held a file before.
  HRESULT LoadFromFile(const wchar_t* path, uint32_t, uint32_t* imageLength) override {
    Fd f;
    HRESULT hr = WQFILE_Open(path, O_RDONLY | O_CLOEXEC, 0, &f.fd);
    if (FAILED(hr)) {
      Reset();
      return hr;
    }
    struct stat st {};
    if (fstat(f.fd, &st) != 0) {
      Reset();
      return E_INTERNAL;
    }
    const uint64_t size = static_cast<uint64_t>(st.st_size);
    // Checked first because the tail's position is computed by an unsigned subtraction from the
    // size.
    if (size < WQYFS_CTL_TAIL_SIZE) {
      Reset();
      return E_YFS_CTL_FORMAT;
    }
    uint8_t tail[WQYFS_CTL_TAIL_SIZE];
    hr = ReadAll(f.fd, tail, sizeof(tail), size - sizeof(tail));
    if (FAILED(hr)) {
      Reset();
      return hr;
    }
    uint32_t offset = 0;
    if (!ReadTail(tail, &offset) || offset + uint64_t{WQYFS_CTL_TAIL_SIZE} > size) {
      Reset();
      return E_YFS_CTL_FORMAT;
    }
    const uint32_t length = offset + WQYFS_CTL_TAIL_SIZE;
    Malloced image;
    image.p = static_cast<uint8_t*>(malloc(length));
    if (image.p == nullptr) {
      Reset();
      return E_OUTOFMEMORY;
    }
    // Counting back from the end skips what precedes the image: in a file of 1000 bytes with an
    // image of 300, reading starts at 700.
    hr = ReadAll(f.fd, image.p, length, size - length);
    if (FAILED(hr)) {
      Reset();
      return hr;
    }
    // The buffer can be freed on return, since loading works on a deciphered copy of the body.
    hr = LoadFromBuffer(image.p, length);
    if (SUCCEEDED(hr) && imageLength != nullptr) {
      *imageLength = length;
    }
    return hr;
  }

  // Old contents go before the new image is looked at, so a bad image does not leave the previous
  // file in place. state_ turns 1 only after the whole body has decoded.
  HRESULT LoadFromBuffer(const uint8_t* image, uint32_t length) override {
    Reset();
    HRESULT hr = LoadInto(image, length);
    if (FAILED(hr)) {
      Reset();
      return hr;
    }
    state_ = 1;
    return S_OK;
  }

  // Builds a complete image: clear head, enciphered body, clear tail. The caller owns the result
  // and frees it with WQBSTR_Free; on failure out is null.
  HRESULT Encode(WQBstr* out) override {
    if (out == nullptr) {
      return E_POINTER;
    }
    *out = nullptr;
    Malloced body;
    HRESULT hr = EncodeBody(&body);
    if (FAILED(hr)) {
      return hr;
    }
    const uint64_t total = uint64_t{WQYFS_CTL_HEAD_SIZE} + body.n + WQYFS_CTL_TAIL_SIZE;
    // The sum is made in 64 bits so it cannot wrap, and the cap at 0x7FFFFFFF means the tail's
    // offset fits its four bytes.
    if (total > 0x7FFFFFFFu) {
      return E_OUTOFMEMORY;
    }
    WQBstr image = WQBSTR_AllocBytes(nullptr, static_cast<uint32_t>(total));
    if (image == nullptr) {
      return E_OUTOFMEMORY;
    }
    auto* p = reinterpret_cast<uint8_t*>(image);
    // Head bytes that are not set below stay zero instead of carrying leftover heap contents.
    memset(p, 0, WQYFS_CTL_HEAD_SIZE);
    memcpy(p, WQYFS_CTL_MAGIC, 16);
    p[16] = static_cast<uint8_t>(kind_);
    memcpy(p + WQYFS_CTL_HEAD_SIZE, body.p, body.n);
    // Malloced frees without wiping, so the clear copy of the body is erased as soon as it has
    // been moved into the image.
    explicit_bzero(body.p, body.n);
    hr = WQPROT_EncryptInPlace(p + 18, 16, p + WQYFS_CTL_HEAD_SIZE, body.n);
    if (FAILED(hr)) {
      // After a failed call the buffer may still hold the body in clear, so it is wiped before it
      // is freed.
      explicit_bzero(p, static_cast<size_t>(total));
      WQBSTR_Free(image);
      return hr;
    }
    uint8_t* tail = p + WQYFS_CTL_HEAD_SIZE + body.n;
    // Counts head plus body, from the start of the image and not of the file, so an image keeps
    // its meaning when it is appended to other data. Stored high byte first, as BigEndian reads
    // it.
    const uint32_t offset = WQYFS_CTL_HEAD_SIZE + body.n;
    tail[0] = static_cast<uint8_t>(offset >> 24);
    tail[1] = static_cast<uint8_t>(offset >> 16);
    tail[2] = static_cast<uint8_t>(offset >> 8);
    tail[3] = static_cast<uint8_t>(offset);
    memcpy(tail + 4, WQYFS_CTL_MAGIC, 16);
    memcpy(tail + 20, WQYFS_CTL_MARKER, 16);
    *out = image;
    return S_OK;
  }

  // Replaces the image at the end of an existing file and keeps the data before it. A file without
  // a recognisable tail, or a new one, gets the image appended.
  HRESULT SaveToFile(const wchar_t* path) override {
    Fd f;
    HRESULT hr = WQFILE_Open(path, O_RDWR | O_CREAT | O_CLOEXEC, 0666, &f.fd);
    if (FAILED(hr)) {
      return hr;
    }
    struct stat st {};
    if (fstat(f.fd, &st) != 0) {
      return E_INTERNAL;
    }
    const uint64_t size = static_cast<uint64_t>(st.st_size);
    // Default is to append; only a valid tail moves the position back.
    uint64_t position = size;
    if (size >= WQYFS_CTL_TAIL_SIZE) {
      uint8_t tail[WQYFS_CTL_TAIL_SIZE];
      uint32_t offset = 0;
      if (SUCCEEDED(ReadAll(f.fd, tail, sizeof(tail), size - sizeof(tail))) && ReadTail(tail, &offset) &&
          offset + uint64_t{WQYFS_CTL_TAIL_SIZE} <= size) {
        // Start of the old image. With a size of 1000 and an offset of 200 this is 800 less the
        // tail size, so the new image overwrites the old one and not what comes before.
        position = size - offset - WQYFS_CTL_TAIL_SIZE;
      }
    }
    WQBstr image = nullptr;
    // Encoding comes before the first write, so an encoding error leaves the bytes already in the
    // file untouched.
    hr = Encode(&image);
    if (FAILED(hr)) {
      return hr;
    }
    const uint32_t length = WQBSTR_ByteLen(image);
    const auto* p = reinterpret_cast<const uint8_t*>(image);
    uint32_t done = 0;
    while (done < length) {
      const ssize_t n = pwrite(f.fd, p + done, length - done, static_cast<off_t>(position + done));
      if (n < 0 && errno == EINTR) {
        continue;
      }
      if (n <= 0) {
        WQBSTR_Free(image);
        return E_INTERNAL;
      }
      done += static_cast<uint32_t>(n);
    }
    WQBSTR_Free(image);
    // A shorter image would leave the end of the old one behind it. Cutting the file here makes
    // the new tail the last bytes, which is where loading looks for it.
    if (ftruncate(f.fd, static_cast<off_t>(position + length)) != 0) {
      return E_INTERNAL;
    }
    return S_OK;
  }

  uint32_t GetKind() override { return kind_; }

  HRESULT GetId(uint8_t id[16]) override {
    WQRTC_CHECK(state_ == 1);
    if (id == nullptr) {
      return E_POINTER;
    }
    memcpy(id, id_, 16);
    return S_OK;
  }

  // A null id asks for a random one. The id also goes to the key when there is one, so after this
  // call file and key carry the same id, unlike after Init, which draws two separate ones.
  HRESULT RenewId(const GUID* id) override {
    GUID value;
    if (id != nullptr) {
      value = *id;
    } else {
      HRESULT hr = WQGUID_CreateRandom(&value);
      if (FAILED(hr)) {
        return hr;
      }
    }
    memcpy(id_, &value, 16);
    return key_.Get() != nullptr ? key_->SetId(id_) : S_OK;
  }

  // Borrowed pointer, valid until the next reset or decoded label. It is null after Init, because
  // label_ is filled only from a decoded header.
  const wchar_t* GetLabel() override { return label_; }

  HRESULT GetWrappings(iCtlWrappings** out) override { return Hand(wrappings_.Get(), out); }
  HRESULT SetWrappings(iCtlWrappings* wrappings) override {
    wrappings_ = WQComPtr<iCtlWrappings>::Share(wrappings);
    return S_OK;
  }
  // The getters built on Hand give the caller a reference to release. Success does not mean
  // non-null: after Init there is no sos object until SetSos supplies one, while a load creates
  // one.
  HRESULT GetContent(iCtlContent** out) override { return Hand(content_.Get(), out); }
  HRESULT GetSos(iCtlSos** out) override { return Hand(sos_.Get(), out); }
  HRESULT SetSos(iCtlSos* sos) override {
    sos_ = WQComPtr<iCtlSos>::Share(sos);
    return S_OK;
  }
  HRESULT GetProperties(iEncryptedFileProperties** out) override { return Hand(properties_.Get(), out); }
  HRESULT GetKey(iEncryptionKey** out) override { return Hand(key_.Get(), out); }
  // Gives no reference and makes no state check, so the pointer must not be released and does not
  // outlive the next reset.
  iEncryptionKey* PeekKey() override { return key_.Get(); }
  uint32_t GetCompressionLevel() override { return level_; }

  // Each output may be null if the caller does not want it. Both copies are made before any output
  // is written, so running out of memory leaves the caller's variables as they were. The returned
  // strings belong to the caller.
  HRESULT GetMacKeyInfo(WQBstr* wrapped, uint32_t* mechanism, WQBstr* iv, uint8_t* id, uint32_t* length) override {
    if (kind_ < 2) {
      return E_NOTFOUND;
    }
    WQBstr w = nullptr;
    WQBstr v = nullptr;
    if (wrapped != nullptr && macWrapped_ != nullptr) {
      w = WQBSTR_AllocBytes(macWrapped_, WQBSTR_ByteLen(macWrapped_));
      if (w == nullptr) {
        return E_OUTOFMEMORY;
      }
    }
    if (iv != nullptr && macIv_ != nullptr) {
      v = WQBSTR_AllocBytes(macIv_, WQBSTR_ByteLen(macIv_));
      if (v == nullptr) {
        WQBSTR_Free(w);
        return E_OUTOFMEMORY;
      }
    }
    if (wrapped != nullptr) {
      *wrapped = w;
    }
    if (iv != nullptr) {
      *iv = v;
    }
    if (mechanism != nullptr) {
      *mechanism = macMechanism_;
    }
    if (id != nullptr) {
      memcpy(id, macId_, 16);
    }
    if (length != nullptr) {
      *length = macLength_;
    }
    return S_OK;
  }

  // Makes the new key completely before touching the members, so a failure keeps the previous MAC
  // key. Needs kind 2 and a key object, whose handle does the wrapping.
  HRESULT CreateMacKey(IUnknown* cryptoAccess) override {
    if (kind_ < 2) {
      return E_YFS_CTL_KIND;
    }
    if (key_.Get() == nullptr) {
      return E_UNEXPECTED;
    }
    uint64_t handle = 0;
    WQBstr wrapped = nullptr;
    WQBstr iv = nullptr;
    uint32_t mechanism = 0;
    uint8_t id[16];
    HRESULT hr = WQSEAL_CreateMacKey(cryptoAccess, key_.Get(), &handle, &wrapped, &iv, &mechanism, id);
    if (FAILED(hr)) {
      return hr;
    }
    // Only the wrapped form is kept; the key is unwrapped when it is used.
    WQSEAL_ReleaseKey(cryptoAccess, handle);
    WQBSTR_Free(macWrapped_);
    WQBSTR_Free(macIv_);
    macWrapped_ = wrapped;
    macIv_ = iv;
    macMechanism_ = mechanism;
    memcpy(macId_, id, 16);
    // Stored beside the wrapped key so that unwrapping can be given the length explicitly.
    macLength_ = key_->GetKeySize();
    return S_OK;
  }

  uint32_t GetFormatKind() override { return formatKind_; }
  void SetFormatKind(uint32_t kind) override { formatKind_ = kind; }
  uint32_t GetDigestKind() override { return digestKind_; }
  uint32_t GetMacAlgorithm() override { return macAlgorithm_; }

  // Inspects an image without changing this object. The body is deciphered too, because the kind
  // inside it has to agree with byte 16 of the head; a mismatch is a format error.
  HRESULT ReadVersion(const uint8_t* image, uint32_t length, uint32_t* version) override {
    if (version == nullptr) {
      return E_POINTER;
    }
    uint32_t bodyLength = 0;
    HRESULT hr = CheckImage(image, length, &bodyLength);
    Plain body;
    if (SUCCEEDED(hr)) {
      hr = DecipherBody(image, bodyLength, &body);
    }
    if (FAILED(hr)) {
      return hr;
    }
    Tlv t;
    hr = WQTLV_Create(WQTLV_MODE_READER, kBodySchema, nullptr, nullptr, &t.p);
    if (FAILED(hr)) {
      return hr;
    }
    uint32_t kind = 0;
    if (FAILED(WQTLV_Load(t.p, body.p, body.n)) || FAILED(WQTLV_GetUInt32(t.p, kTagKind, 1, &kind)) ||
        kind != image[16]) {
      return E_YFS_CTL_FORMAT;
    }
    *version = kind;
    return S_OK;
  }

  // The file header record.
  HRESULT Encode(uint8_t** bytes, uint32_t* size) override {
    if (bytes == nullptr || size == nullptr) {
      return E_POINTER;
    }
    *bytes = nullptr;
    *size = 0;
    // The header describes the content key, so there is nothing to write without one.
    if (key_.Get() == nullptr) {
      return E_UNEXPECTED;
    }
    Tlv t;
    HRESULT hr = WQTLV_Create(WQTLV_MODE_WRITER, kHeaderSchema, nullptr, nullptr, &t.p);
    if (SUCCEEDED(hr)) {
      hr = WQTLV_PutGuid(t.p, kTagId, id_);
    }
    if (SUCCEEDED(hr)) {
      // 6 is the number of characters in "(none)" without the terminator, and must follow kLabel
      // if that changes. The constant is written whatever label_ holds.
      hr = WQTLV_PutString(t.p, kTagLabel, kLabel, 6);
    }
    if (SUCCEEDED(hr)) {
      hr = WQTLV_PutGuid(t.p, kTagKeyId, key_->GetIdPtr());
    }
    if (SUCCEEDED(hr)) {
      hr = WQTLV_PutUInt32(t.p, kTagKeyAlgorithm, key_->GetAlgorithm());
    }
    if (SUCCEEDED(hr)) {
      hr = WQTLV_PutUInt32(t.p, kTagKeySize, key_->GetKeySize());
    }
    const WQBstr blob = key_->GetIvPtr();
    // A key without this value simply has no such tag in the header.
    if (SUCCEEDED(hr) && blob != nullptr) {
      hr = WQTLV_PutBlob(t.p, kTagKeyBlob, blob, WQBSTR_ByteLen(blob));
    }
    // Kind 1 leaves out the default level: kind 1 at level 6 writes no tag, while kind 1 at level
    // 9 and kind 2 at level 6 both do.
    if (SUCCEEDED(hr) && !(kind_ < 2 && level_ == kDefaultLevel)) {
      hr = WQTLV_PutUInt32(t.p, kTagCompression, level_);
    }
    return SUCCEEDED(hr) ? Finish(t.p, bytes, size) : hr;
  }

  // Reads a header record into this object and its key, creating the key if needed. Members are
  // set as each field is read, so a failure leaves a partial state that the loads clear by
  // resetting.
  HRESULT Decode(const uint8_t* bytes, uint32_t size) override {
    if (key_.Get() == nullptr) {
      HRESULT hr = WQACC_CreateEncKey(key_.Put());
      if (FAILED(hr)) {
        return hr;
      }
    }
    Tlv t;
    HRESULT hr = WQTLV_Create(WQTLV_MODE_READER, kHeaderSchema, nullptr, nullptr, &t.p);
    if (SUCCEEDED(hr)) {
      hr = WQTLV_Load(t.p, bytes, size);
    }
    if (FAILED(hr)) {
      return hr;
    }
    hr = WQTLV_GetGuid(t.p, kTagId, 1, id_);
    // A header without an id is accepted and given a fresh random one, so two loads of such an
    // image report different ids.
    if (hr == E_NOTFOUND) {
      GUID random;
      hr = WQGUID_CreateRandom(&random);
      memcpy(id_, &random, 16);
    }
    if (FAILED(hr)) {
      return hr;
    }
    const wchar_t* label = nullptr;
    uint32_t chars = 0;
    hr = WQTLV_GetString(t.p, kTagLabel, 1, &label, &chars);
    if (SUCCEEDED(hr)) {
      WQBSTR_Free(label_);
      label_ = WQBSTR_AllocLen(label, chars);
      if (label_ == nullptr) {
        return E_OUTOFMEMORY;
      }
    } else if (hr != E_NOTFOUND) {
      return hr;
    }
    uint8_t keyId[16];
    uint32_t algorithm = 0;
    uint32_t keySize = 0;
    hr = WQTLV_GetGuid(t.p, kTagKeyId, 1, keyId);
    if (SUCCEEDED(hr)) {
      hr = WQTLV_GetUInt32(t.p, kTagKeyAlgorithm, 1, &algorithm);
    }
    if (SUCCEEDED(hr)) {
      hr = WQTLV_GetUInt32(t.p, kTagKeySize, 1, &keySize);
    }
    if (SUCCEEDED(hr)) {
      hr = key_->SetId(keyId);
    }
    if (SUCCEEDED(hr)) {
      hr = key_->SetAlgorithm(algorithm);
    }
    if (SUCCEEDED(hr)) {
      hr = key_->SetKeySize(keySize);
    }
    if (FAILED(hr)) {
      return hr;
    }
    const uint8_t* blob = nullptr;
    uint32_t blobLength = 0;
    hr = WQTLV_GetBlob(t.p, kTagKeyBlob, 1, &blob, &blobLength);
    // An empty blob is treated like a missing one and the key keeps what it has.
    if (SUCCEEDED(hr) && blobLength != 0) {
      hr = key_->SetIvBytes(blob, blobLength);
    }
    if (FAILED(hr) && hr != E_NOTFOUND) {
      return hr;
    }
    // Preset so that a missing tag yields level 6; this relies on the read leaving the variable
    // alone when the tag is not found.
    uint32_t level = kDefaultLevel;
    hr = WQTLV_GetUInt32(t.p, kTagCompression, 1, &level);
    if (FAILED(hr) && hr != E_NOTFOUND) {
      return hr;
    }
    // Levels 0 to 9 are accepted, the same range that InitInto takes from the registry.
    if (level >= 10) {
      return E_YFS_CTL_FORMAT;
    }
    level_ = level;
    return S_OK;
  }

 private:
  template <typename T>
  HRESULT Hand(T* object, T** out) {
    // Parts are handed out only from an object that was initialised or loaded successfully.
    WQRTC_CHECK(state_ == 1);
    if (out == nullptr) {
      return E_POINTER;
    }
    *out = object;
    if (object != nullptr) {
      object->AddRef();
    }
    return S_OK;
  }

  // Puts the object back to empty: strings freed, parts released, state_ 0. The pointers are
  // nulled after freeing because this runs repeatedly, on each load, on failures and in the
  // destructor.
  void Reset() {
    kind_ = 2;
    memset(id_, 0, sizeof(id_));
    WQBSTR_Free(label_);
    label_ = nullptr;
    wrappings_.Reset();
    key_.Reset();
    content_.Reset();
    sos_.Reset();
    properties_.Reset();
    state_ = 0;
    level_ = kDefaultLevel;
    macMechanism_ = 0;
    WQBSTR_Free(macWrapped_);
    WQBSTR_Free(macIv_);
    macWrapped_ = nullptr;
    macIv_ = nullptr;
  }

  // Builds a new file with random ids, a key object and empty wrappings. The content key itself
  // comes later from GenerateContentKey, and saving fails until a wrapping has been added.
  // Cleaning up after a failure is left to Init.
  HRESULT InitInto(uint32_t kind) {
    Reset();
    // Kind 0 and kinds above 2 are refused: no reader accepts them.
    if (kind == 0 || kind > kMaxKind) {
      return E_INVALIDARG;
    }
    GUID id;
    GUID keyId;
    HRESULT hr = WQGUID_CreateRandom(&id);
    if (SUCCEEDED(hr)) {
      hr = WQGUID_CreateRandom(&keyId);
    }
    if (SUCCEEDED(hr)) {
      memcpy(id_, &id, 16);
      hr = WQACC_CreateWrappings(wrappings_.Put());
    }
    if (SUCCEEDED(hr)) {
      hr = WQACC_CreateEncKey(key_.Put());
    }
    if (SUCCEEDED(hr)) {
      hr = key_->SetId(reinterpret_cast<const uint8_t*>(&keyId));
    }
    if (FAILED(hr)) {
      return hr;
    }
    kind_ = kind;
    // Optional override of the default level. If the value is missing or above 9, the level set by
    // Reset stays.
    uint32_t level = 0;
    // A level no reader accepts is ignored.
    if (SUCCEEDED(WQREG_ReadDwordAt(WQREG_HKEY_USER_PRODUCT, L"Specials", L"SpecialCompressLevel", &level)) &&
        level <= 9) {
      level_ = level;
    }
    hr = WQYFS_CreateCtlContent(content_.Put());
    if (SUCCEEDED(hr)) {
      hr = WQYFS_CreateEncFileProperties(properties_.Put());
    }
    WQFileTime now = 0;
    if (SUCCEEDED(hr)) {
      hr = WQTIME_GetSystemTimeAsFileTime(&now);
    }
    if (SUCCEEDED(hr)) {
      hr = properties_->SetCreationTime(&now);
    }
    if (FAILED(hr)) {
      return hr;
    }
    state_ = 1;
    if (kind == 2) {
      formatKind_ = kFormatKindSealed;
      const int32_t digest = WQPOL_GetInt(kWQPolicyHashAlgorithm);
      // Compared as signed numbers, so a negative policy value is refused before the cast below
      // could turn it into a large unsigned one.
      if (digest < static_cast<int32_t>(WQSEAL_DIGEST_SHA1) || digest > static_cast<int32_t>(WQSEAL_DIGEST_SHA512)) {
        return E_WQ_CRYPTO_MECH_INVALID;
      }
      digestKind_ = static_cast<uint32_t>(digest);
      // Same sum that WQSEAL_ComputeSealMac tries first for a digest kind, so the two must be
      // changed together.
      macAlgorithm_ = digestKind_ + 49;
    }
    return S_OK;
  }

  // Encodes each part on its own, then puts the records into one body. hr is carried through:
  // after the first failure the later steps are skipped and the parts are freed by their
  // destructors.
  HRESULT EncodeBody(Malloced* out) {
    // The wrappings record is a required part for DecodeBody, and an empty list is refused here
    // before any work is done.
    if (wrappings_.Get() == nullptr || wrappings_->GetCount() == 0) {
      return E_WQ_WQKI_WRAPPINGS_EMPTY;
    }
    Malloced header, wrappings, content, sos, properties, macKey, seal;
    HRESULT hr = Encode(&header.p, &header.n);
    if (SUCCEEDED(hr)) {
      hr = EncodeOf(wrappings_.Get(), &wrappings);
    }
    if (SUCCEEDED(hr) && content_.Get() != nullptr) {
      hr = EncodeOf(content_.Get(), &content);
    }
    if (SUCCEEDED(hr) && sos_.Get() != nullptr) {
      hr = EncodeOf(sos_.Get(), &sos);
    }
    if (SUCCEEDED(hr) && properties_.Get() != nullptr) {
      hr = EncodeOf(properties_.Get(), &properties);
    }
    if (SUCCEEDED(hr) && kind_ == 2) {
      hr = EncodeMacKey(&macKey);
    }
    if (SUCCEEDED(hr) && kind_ == 2) {
      hr = EncodeSealSettings(&seal);
    }
    Tlv t;
    if (SUCCEEDED(hr)) {
      hr = WQTLV_Create(WQTLV_MODE_WRITER, kBodySchema, nullptr, nullptr, &t.p);
    }
    if (SUCCEEDED(hr)) {
      hr = WQTLV_PutUInt32(t.p, kTagKind, kind_);
    }
    if (SUCCEEDED(hr)) {
      hr = WQTLV_PutRecord(t.p, kTagHeader, header.p, header.n);
    }
    if (SUCCEEDED(hr)) {
      hr = WQTLV_PutRecord(t.p, kTagWrappings, wrappings.p, wrappings.n);
    }
    // Held by reference because copying a Malloced would free its buffer twice. Parts of size 0
    // get no tag, which is how kind 1 ends up without the MAC key and seal records.
    const struct {
      uint16_t tag;
      const Malloced& value;
    } optional[] = {{kTagContent, content}, {kTagSos, sos},       {kTagProperties, properties},
                    {kTagMacKey, macKey},   {kTagSealSettings, seal}};
    for (const auto& o : optional) {
      if (SUCCEEDED(hr) && o.value.n != 0) {
        hr = WQTLV_PutRecord(t.p, o.tag, o.value.p, o.value.n);
      }
    }
    if (SUCCEEDED(hr)) {
      hr = Finish(t.p, &out->p, &out->n);
    }
    return hr;
  }

  // All five fields are written, with a zero-length blob when no wrapped key or IV is held yet.
  HRESULT EncodeMacKey(Malloced* out) {
    Tlv t;
    HRESULT hr = WQTLV_Create(WQTLV_MODE_WRITER, kMacKeySchema, nullptr, nullptr, &t.p);
    if (SUCCEEDED(hr)) {
      hr = WQTLV_PutBlob(t.p, kTagMacWrapped, macWrapped_, macWrapped_ == nullptr ? 0 : WQBSTR_ByteLen(macWrapped_));
    }
    if (SUCCEEDED(hr)) {
      hr = WQTLV_PutUInt32(t.p, kTagMacMechanism, macMechanism_);
    }
    if (SUCCEEDED(hr)) {
      hr = WQTLV_PutBlob(t.p, kTagMacIv, macIv_, macIv_ == nullptr ? 0 : WQBSTR_ByteLen(macIv_));
    }
    if (SUCCEEDED(hr)) {
      hr = WQTLV_PutGuid(t.p, kTagMacId, macId_);
    }
    if (SUCCEEDED(hr)) {
      hr = WQTLV_PutUInt32(t.p, kTagMacLength, macLength_);
    }
    return SUCCEEDED(hr) ? Finish(t.p, &out->p, &out->n) : hr;
  }

  HRESULT EncodeSealSettings(Malloced* out) {
    Tlv t;
    HRESULT hr = WQTLV_Create(WQTLV_MODE_WRITER, kSealSchema, nullptr, nullptr, &t.p);
    if (SUCCEEDED(hr)) {
      hr = WQTLV_PutUInt32(t.p, kTagFormatKind, formatKind_);
    }
    if (SUCCEEDED(hr)) {
      hr = WQTLV_PutUInt32(t.p, kTagDigestKind, digestKind_);
    }
    if (SUCCEEDED(hr)) {
      hr = WQTLV_PutUInt32(t.p, kTagMacAlgorithm, macAlgorithm_);
    }
    return SUCCEEDED(hr) ? Finish(t.p, &out->p, &out->n) : hr;
  }

  // Checks, deciphers and decodes, but neither resets nor sets state_; LoadFromBuffer does both
  // around it.
  HRESULT LoadInto(const uint8_t* image, uint32_t length) {
    uint32_t bodyLength = 0;
    HRESULT hr = CheckImage(image, length, &bodyLength);
    Plain body;
    if (SUCCEEDED(hr)) {
      hr = DecipherBody(image, bodyLength, &body);
    }
    if (SUCCEEDED(hr)) {
      hr = DecodeBody(body.p, body.n);
    }
    // The clear head byte must agree with the kind inside the body. A head saying 1 over a body
    // saying 2 is refused.
    if (SUCCEEDED(hr) && kind_ != image[16]) {
      hr = E_YFS_CTL_FORMAT;
    }
    return hr;
  }

 public:
  // A deciphered body as a load reads it, for a head of the given version.
  HRESULT LoadBody(const uint8_t* bytes, uint32_t length, uint32_t headVersion) {
    Reset();
    HRESULT hr = DecodeBody(bytes, length);
    if (SUCCEEDED(hr) && kind_ != headVersion) {
      hr = E_YFS_CTL_FORMAT;
    }
    if (FAILED(hr)) {
      Reset();
      return hr;
    }
    state_ = 1;
    return S_OK;
  }

  HRESULT EncodeBodyBytes(uint8_t** bytes, uint32_t* length) {
    Malloced body;
    HRESULT hr = EncodeBody(&body);
    if (SUCCEEDED(hr)) {
      *bytes = body.p;
      *length = body.n;
      // Ownership has passed to the caller, who releases the bytes with free; without this the
      // destructor would free them as well.
      body.p = nullptr;
    }
    return hr;
  }

 private:
  // Creates fresh parts and lets each decode its own record. Most malformed input is reported as
  // one format error, whatever the part's own code was. Members may be half filled on failure, so
  // callers must reset.
  HRESULT DecodeBody(const uint8_t* bytes, uint32_t length) {
    HRESULT hr = WQACC_CreateWrappings(wrappings_.Put());
    if (SUCCEEDED(hr)) {
      hr = WQACC_CreateEncKey(key_.Put());
    }
    if (SUCCEEDED(hr)) {
      hr = WQYFS_CreateCtlContent(content_.Put());
    }
    if (SUCCEEDED(hr)) {
      hr = WQYFS_CreateEncFileProperties(properties_.Put());
    }
    if (SUCCEEDED(hr)) {
      hr = WQACC_CreateCtlSos(sos_.Put());
    }
    Tlv t;
    if (SUCCEEDED(hr)) {
      hr = WQTLV_Create(WQTLV_MODE_READER, kBodySchema, nullptr, nullptr, &t.p);
    }
    if (FAILED(hr)) {
      return hr;
    }
    if (FAILED(WQTLV_Load(t.p, bytes, length))) {
      return E_YFS_CTL_FORMAT;
    }
    uint32_t kind = 0;
    if (FAILED(WQTLV_GetUInt32(t.p, kTagKind, 1, &kind))) {
      return E_YFS_CTL_FORMAT;
    }
    // Reported as a version error, not a format error, so that callers can tell an unsupported
    // kind from damaged data.
    if (kind != 1 && kind != 2) {
      return E_YFS_CTL_VERSION;
    }
    kind_ = kind;
    const uint8_t* r = nullptr;
    uint32_t n = 0;
    // This is the two-argument Decode of this class, which reads the header into id, label, key
    // and level.
    if (FAILED(WQTLV_GetRecord(t.p, kTagHeader, 1, &r, &n)) || FAILED(Decode(r, n))) {
      return E_YFS_CTL_FORMAT;
    }
    if (FAILED(WQTLV_GetRecord(t.p, kTagWrappings, 1, &r, &n)) || FAILED(DecodeOf(wrappings_.Get(), r, n))) {
      return E_YFS_CTL_FORMAT;
    }
    hr = WQTLV_GetRecord(t.p, kTagContent, 1, &r, &n);
    // A missing content record is fine and leaves the new object as created; another read error or
    // a failed decode is not.
    if ((FAILED(hr) && hr != E_NOTFOUND) || (SUCCEEDED(hr) && FAILED(DecodeOf(content_.Get(), r, n)))) {
      return E_YFS_CTL_FORMAT;
    }
    if (SUCCEEDED(WQTLV_GetRecord(t.p, kTagSos, 1, &r, &n)) && FAILED(DecodeOf(sos_.Get(), r, n))) {
      return E_YFS_CTL_FORMAT;
    }
    hr = WQTLV_GetRecord(t.p, kTagProperties, 1, &r, &n);
    // Here an empty record is also accepted and counts as no properties.
    if ((FAILED(hr) && hr != E_NOTFOUND) ||
        (SUCCEEDED(hr) && n != 0 && FAILED(DecodeOf(properties_.Get(), r, n)))) {
      return E_YFS_CTL_FORMAT;
    }
    WQComPtr<iCtlObject> parked;
    // Gives the wrappings the sos object once both have been decoded. Wrappings that do not offer
    // this interface are left as they are.
    if (SUCCEEDED(wrappings_->QueryInterface(IID_iCtlObject, parked.PutVoid()))) {
      parked->SetAttached(2, sos_.Get());
    }
    if (kind == 2) {
      if (FAILED(WQTLV_GetRecord(t.p, kTagMacKey, 1, &r, &n)) || FAILED(DecodeMacKey(r, n))) {
        return E_YFS_CTL_FORMAT;
      }
      // The MAC key is mandatory for kind 2, the seal settings are not. Other errors pass through
      // with their own code.
      hr = WQTLV_GetRecord(t.p, kTagSealSettings, 1, &r, &n);
      if (SUCCEEDED(hr)) {
        hr = DecodeSealSettings(r, n);
      }
      if (FAILED(hr) && hr != E_NOTFOUND) {
        return hr;
      }
    }
    return S_OK;
  }

  // Reads everything into locals first, so a missing required field changes no member.
  HRESULT DecodeMacKey(const uint8_t* bytes, uint32_t length) {
    Tlv t;
    HRESULT hr = WQTLV_Create(WQTLV_MODE_READER, kMacKeySchema, nullptr, nullptr, &t.p);
    if (SUCCEEDED(hr)) {
      hr = WQTLV_Load(t.p, bytes, length);
    }
    const uint8_t* wrapped = nullptr;
    const uint8_t* iv = nullptr;
    uint32_t wn = 0;
    uint32_t ivn = 0;
    uint32_t mechanism = 0;
    uint8_t id[16];
    if (SUCCEEDED(hr)) {
      hr = WQTLV_GetBlob(t.p, kTagMacWrapped, 1, &wrapped, &wn);
    }
    if (SUCCEEDED(hr)) {
      hr = WQTLV_GetUInt32(t.p, kTagMacMechanism, 1, &mechanism);
    }
    if (SUCCEEDED(hr)) {
      hr = WQTLV_GetBlob(t.p, kTagMacIv, 1, &iv, &ivn);
    }
    if (SUCCEEDED(hr)) {
      hr = WQTLV_GetGuid(t.p, kTagMacId, 1, id);
    }
    uint32_t macLength = macLength_;
    if (SUCCEEDED(hr)) {
      hr = WQTLV_GetUInt32(t.p, kTagMacLength, 1, &macLength);
      if (hr == E_NOTFOUND) {
        hr = S_OK;
      }
    }
    if (FAILED(hr)) {
      return hr;
    }
    // Copied because the context that supplied the bytes is destroyed on return. The old pointers
    // are overwritten without being freed, so a reset must have come first, as in both load paths.
    // If one allocation fails, the other string stays in its member for the caller's reset to
    // free.
    macWrapped_ = WQBSTR_AllocBytes(wrapped, wn);
    macIv_ = WQBSTR_AllocBytes(iv, ivn);
    if (macWrapped_ == nullptr || macIv_ == nullptr) {
      return E_OUTOFMEMORY;
    }
    macMechanism_ = mechanism;
    memcpy(macId_, id, 16);
    macLength_ = macLength;
    return S_OK;
  }

  HRESULT DecodeSealSettings(const uint8_t* bytes, uint32_t length) {
    Tlv t;
    HRESULT hr = WQTLV_Create(WQTLV_MODE_READER, kSealSchema, nullptr, nullptr, &t.p);
    if (SUCCEEDED(hr)) {
      hr = WQTLV_Load(t.p, bytes, length);
    }
    uint32_t format = 0, digest = 0, mac = 0;
    if (SUCCEEDED(hr)) {
      hr = WQTLV_GetUInt32(t.p, kTagFormatKind, 1, &format);
    }
    if (SUCCEEDED(hr)) {
      hr = WQTLV_GetUInt32(t.p, kTagDigestKind, 1, &digest);
    }
    if (SUCCEEDED(hr)) {
      hr = WQTLV_GetUInt32(t.p, kTagMacAlgorithm, 1, &mac);
    }
    // The three settings change together or not at all.
    if (SUCCEEDED(hr)) {
      formatKind_ = format;
      digestKind_ = digest;
      macAlgorithm_ = mac;
    }
    return hr;
  }

  // 1 or 2 once in use; 2 is also the value while empty. It decides whether MAC key and seal
  // settings are written and read.
  uint32_t kind_ = 2;
  uint8_t id_[16] = {};
  // Owned, as are macWrapped_ and macIv_; free the old string before assigning a new one.
  WQBstr label_ = nullptr;
  WQComPtr<iCtlWrappings> wrappings_;
  WQComPtr<iEncryptionKey> key_;
  WQComPtr<iCtlContent> content_;
  WQComPtr<iCtlSos> sos_;
  WQComPtr<iEncryptedFileProperties> properties_;
  // Compression level, 0 to 9.
  uint32_t level_ = kDefaultLevel;
  // The MAC key as wrapped by the content key. The clear key is not a member.
  WQBstr macWrapped_ = nullptr;
  // Wrapping mode, needed again to unwrap.
  uint32_t macMechanism_ = 0;
  WQBstr macIv_ = nullptr;
  uint8_t macId_[16] = {};
  uint32_t macLength_ = 0;
  // 0 while empty, 1 after a successful Init or load. GetId and the getters that use Hand check
  // it.
  int32_t state_ = 0;
  uint32_t formatKind_ = 0;
  uint32_t digestKind_ = 0;
  // Set to digestKind_ + 49 by Init, or taken as stored from a loaded image.
  uint32_t macAlgorithm_ = 0;
};

}  // namespace

HRESULT WQYFS_LoadControlFileBody(iEncryptedFile* file, const uint8_t* body, uint32_t length, uint32_t headVersion) {
  // The interface is a virtual base, so a static_cast cannot go down to the class. dynamic_cast
  // also gives null for a null pointer or another implementation, and both become E_INVALIDARG.
  auto* f = dynamic_cast<CEncFile*>(file);
  return f == nullptr ? E_INVALIDARG : f->LoadBody(body, length, headVersion);
}

// Returns the body in clear, without head, tail or enciphering. The caller frees it with free.
HRESULT WQYFS_EncodeControlFileBody(iEncryptedFile* file, uint8_t** body, uint32_t* length) {
  auto* f = dynamic_cast<CEncFile*>(file);
  if (f == nullptr || body == nullptr || length == nullptr) {
    return E_INVALIDARG;
  }
  return f->EncodeBodyBytes(body, length);
}

// The new object is empty; Init or a load must succeed before its parts can be fetched.
HRESULT WQYFS_CreateEncryptedFile(iEncryptedFile** out) {
  if (out == nullptr) {
    return E_INVALIDARG;
  }
  return CEncFile::CreateInstance(IID_iEncryptedFile, reinterpret_cast<void**>(out));
}
