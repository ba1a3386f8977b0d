// Digests by the accesses' hash ids over the crypto core's hash descriptors.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "access/wqaccalg.h"
#include "cryptoaccess/wqca.h"
#include "cryptocore/wqcc.h"
#include "foundation/wqconv.h"
#include "foundation/wqdiag.h"
#include "foundation/wqfile.h"
#include "foundation/wqresult.h"
#include "foundation/wqstring.h"
#include "policy/policies.h"

namespace {

// Pieces of a file: large enough that the calls cost little, small enough
// that the piece the kernel copies in is still in the core's own cache when
// the digests read it (a piece larger than that cache is fetched twice).
constexpr size_t kPieceBytes = 128u << 10;
// aligned_alloc needs a size that is a multiple of the alignment: 128 KiB is 32 times 4096. Keep
// that true when either constant changes.
constexpr size_t kPieceAlignment = 4096;
// One of each hash id the accesses know.
constexpr uint32_t kMostDigests = 4;

// Goes from the accesses' hash id to the core's id, then to its descriptor. Null stands for both
// an id with no core counterpart and a core without a descriptor, so callers cannot tell the two
// apart.
const WQCC_HashDesc* Descriptor(uint32_t hashId) {
  uint32_t coreId = 0;
  if (FAILED(WQALG_ToCryptoHashId(hashId, &coreId))) {
    return nullptr;
  }
  return WQCC_GetHashDescriptor(coreId);
}

HRESULT FromStatus(WQCC_Status status) {
  switch (status) {
    case WQCC_OK:
      return S_OK;
    case WQCC_MEM:
      return E_OUTOFMEMORY;
    case WQCC_ARG:
      return E_INVALIDARG;
    default:
      return E_FAIL;
  }
}

// Called after a system call has failed, so an errno that maps to S_OK is turned into E_FAIL.
// Otherwise the failure would reach the caller as a success with no digest.
HRESULT ErrnoCode(int err) {
  HRESULT hr = WQHR_FromErrno(err);
  return hr == S_OK ? E_FAIL : hr;
}

// A running digest: created, fed, finished into a new block.
class Digest {
 public:
  explicit Digest(const WQCC_HashDesc* desc) : desc_(desc) {}
  // A digest abandoned before Finish still has its context, which is handed to final with no
  // output buffer. This covers the early error returns of the functions below.
  ~Digest() {
    if (context_ != nullptr) {
      desc_->final(nullptr, context_, nullptr);
    }
  }
  // A copy would hold the same context pointer, and both destructors would pass it to final.
  Digest(const Digest&) = delete;
  Digest& operator=(const Digest&) = delete;

  HRESULT Start() { return FromStatus(desc_->create(nullptr, &context_)); }
  HRESULT Add(const uint8_t* data, uint32_t length) { return FromStatus(desc_->update(context_, data, length)); }
  // On success the caller owns the malloc'd block and releases it with free. On failure neither
  // output is written. If the allocation fails the context stays in place, and the destructor ends
  // it.
  HRESULT Finish(uint8_t** digest, uint32_t* size) {
    uint32_t n = desc_->digestSize();
    uint8_t* out = static_cast<uint8_t*>(malloc(n));
    if (out == nullptr) {
      return E_OUTOFMEMORY;
    }
    void* context = context_;
    // Cleared before final runs, so that the destructor does not end the same context a second
    // time, even when final reports an error.
    context_ = nullptr;
    HRESULT hr = FromStatus(desc_->final(nullptr, context, out));
    if (FAILED(hr)) {
      free(out);
      return hr;
    }
    *digest = out;
    *size = n;
    return S_OK;
  }

 private:
  const WQCC_HashDesc* desc_;
  void* context_ = nullptr;
};

// Moves the caller's pointer and length past the zero bytes at the front: 00 00 01 F4 with length
// 4 becomes 01 F4 with length 2. A number made only of zeros ends with length 0.
void SkipLeadingZeros(const uint8_t** bytes, uint32_t* length) {
  while (*length > 0 && **bytes == 0) {
    ++*bytes;
    --*length;
  }
}

}  // namespace

// One-shot digest of a buffer into a malloc'd block that the caller frees. Null bytes are accepted
// only with length 0, which gives the digest of empty input. The id is looked up here rather than
// through Descriptor, so that an unknown id and a missing descriptor return different codes.
HRESULT WQACC_HashBuffer(uint32_t hashId, const uint8_t* bytes, uint32_t length, uint8_t** digest,
                         uint32_t* size) {
  if ((bytes == nullptr && length != 0) || digest == nullptr || size == nullptr) {
    return E_INVALIDARG;
  }
  uint32_t coreId = 0;
  if (FAILED(WQALG_ToCryptoHashId(hashId, &coreId))) {
    return E_WQ_CRYPTO_MECH_INVALID;
  }
  const WQCC_HashDesc* desc = WQCC_GetHashDescriptor(coreId);
  const uint32_t n = desc != nullptr ? desc->digestSize() : 0;
  if (n == 0) {
    return E_UNEXPECTED;
  }
  uint8_t* out = static_cast<uint8_t*>(malloc(n));
  if (out == nullptr) {
    return E_OUTOFMEMORY;
  }
  // Gives the core a readable address when the input is null. The length is 0 in that case, so the
  // byte is not part of the digest.
  static const uint8_t kNothing = 0;
  if (desc->digest(bytes != nullptr ? bytes : &kNothing, length, out) != WQCC_OK) {
    free(out);
    return E_FAIL;
  }
  *digest = out;
  *size = n;
  return S_OK;
}

HRESULT WQACC_GetPolicyHashId(uint32_t* hashId) {
  if (hashId == nullptr) {
    return E_INVALIDARG;
  }
  // Compared as a signed number before the cast, so a negative policy value is refused instead of
  // becoming a large id.
  int32_t value = WQPOL_GetInt(kWQPolicyHashAlgorithm);
  if (value < static_cast<int32_t>(WQALG_HASH_MD5) || value > static_cast<int32_t>(WQALG_HASH_SHA512)) {
    return E_WQ_CRYPTO_MECH_INVALID;
  }
  *hashId = static_cast<uint32_t>(value);
  return S_OK;
}

HRESULT WQACC_HashWithPolicyAlgorithm(const uint8_t* bytes, uint32_t length, uint8_t** digest, uint32_t* size,
                                      uint32_t* hashId) {
  uint32_t id = 0;
  HRESULT hr = WQACC_GetPolicyHashId(&id);
  if (FAILED(hr)) {
    return hr;
  }
  hr = WQACC_HashBuffer(id, bytes, length, digest, size);
  // The id used is reported only with a digest that was made; callers that don't need it pass
  // null.
  if (SUCCEEDED(hr) && hashId != nullptr) {
    *hashId = id;
  }
  return hr;
}

HRESULT WQACC_HashFileEach(const uint32_t* hashIds, uint32_t count, const wchar_t* path, uint8_t** digests,
                           uint32_t* sizes) {
  // The count must fit the fixed arrays below, which have kMostDigests slots.
  if (hashIds == nullptr || count == 0 || count > kMostDigests || path == nullptr || digests == nullptr ||
      sizes == nullptr) {
    return E_INVALIDARG;
  }
  const WQCC_HashDesc* descs[kMostDigests] = {};
  // All ids are resolved before the file is opened, so one unknown id fails the call without
  // touching the file.
  for (uint32_t i = 0; i < count; ++i) {
    descs[i] = Descriptor(hashIds[i]);
    if (descs[i] == nullptr) {
      return E_WQ_CRYPTO_MECH_INVALID;
    }
  }
  int fd = -1;
  // Without O_NONBLOCK, opening a FIFO waits for a writer.
  HRESULT hr = WQFILE_Open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC, 0, &fd);
  if (FAILED(hr)) {
    return hr;
  }
  struct stat st;
  // Asks about the open descriptor rather than the path, so the type and size belong to the very
  // file that is read below.
  if (fstat(fd, &st) != 0) {
    hr = ErrnoCode(errno);
    close(fd);
    return hr;
  }
  if (S_ISDIR(st.st_mode)) {
    close(fd);
    return ErrnoCode(EISDIR);
  }
  // A FIFO or a device never ends (or ends anywhere): only files are hashed.
  if (!S_ISREG(st.st_mode)) {
    close(fd);
    return E_BAD_PATHNAME;
  }
  // Only a hint to the kernel for reading ahead; the result is ignored because the digests don't
  // depend on it.
  posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
  uint8_t* buffer = static_cast<uint8_t*>(aligned_alloc(kPieceAlignment, kPieceBytes));
  // Each slot stays empty until its descriptor is known. Slots past count are never filled, and
  // the filled ones end their contexts on return.
  std::optional<Digest> running[kMostDigests];
  hr = buffer == nullptr ? E_OUTOFMEMORY : S_OK;
  for (uint32_t i = 0; SUCCEEDED(hr) && i < count; ++i) {
    running[i].emplace(descs[i]);
    hr = running[i]->Start();
  }
  // Each piece goes to every digest while it is still in the cache, so all
  // of them see the same bytes of a file read once.
  uint64_t total = 0;
  while (SUCCEEDED(hr)) {
    ssize_t n = read(fd, buffer, kPieceBytes);
    if (n < 0) {
      // An interrupted read leaves hr a success, so the loop reads again. Another error sets hr,
      // and the loop condition then ends the loop.
      if (errno != EINTR) {
        hr = ErrnoCode(errno);
      }
      continue;
    }
    if (n == 0) {
      break;
    }
    total += static_cast<uint64_t>(n);
    for (uint32_t i = 0; SUCCEEDED(hr) && i < count; ++i) {
      hr = running[i]->Add(buffer, static_cast<uint32_t>(n));
    }
  }
  // The bytes read must add up to the size seen at the start. If fstat gave 300000 and the file
  // was cut to 200000 meanwhile, the call fails rather than return a digest of part of it.
  if (SUCCEEDED(hr) && total != static_cast<uint64_t>(st.st_size)) {
    hr = E_READ_FAULT;
  }
  uint32_t done = 0;
  for (; SUCCEEDED(hr) && done < count; ++done) {
    hr = running[done]->Finish(&digests[done], &sizes[done]);
  }
  if (FAILED(hr)) {
    for (uint32_t i = 0; i < done; ++i) {
      free(digests[i]);
      digests[i] = nullptr;
    }
  }
  free(buffer);
  close(fd);
  return hr;
}

HRESULT WQACC_HashFile(uint32_t hashId, const wchar_t* path, uint8_t** digest, uint32_t* size) {
  return WQACC_HashFileEach(&hashId, 1, path, digest, size);
}

HRESULT WQACC_DigestOfTwoNumbers(uint32_t hashId, const uint8_t* a, uint32_t aLength, const uint8_t* b,
                                 uint32_t bLength, WQBstr* digest) {
  if (digest == nullptr || (a == nullptr && aLength != 0) || (b == nullptr && bLength != 0)) {
    return E_INVALIDARG;
  }
  const WQCC_HashDesc* desc = Descriptor(hashId);
  if (desc == nullptr) {
    return E_WQ_CRYPTO_MECH_INVALID;
  }
  // The same number stored with and without leading zeros must give the same digest.
  SkipLeadingZeros(&a, &aLength);
  SkipLeadingZeros(&b, &bLength);
  Digest running(desc);
  HRESULT hr = running.Start();
  if (SUCCEEDED(hr) && aLength != 0) {
    hr = running.Add(a, aLength);
  }
  if (SUCCEEDED(hr) && bLength != 0) {
    hr = running.Add(b, bLength);
  }
  uint8_t* out = nullptr;
  uint32_t n = 0;
  if (SUCCEEDED(hr)) {
    hr = running.Finish(&out, &n);
  }
  if (FAILED(hr)) {
    // Out of memory keeps its own code; other failures are folded into E_FAIL.
    return hr == E_OUTOFMEMORY ? hr : E_FAIL;
  }
  *digest = WQBSTR_AllocBytes(out, n);
  free(out);
  return *digest != nullptr ? S_OK : E_OUTOFMEMORY;
}

// On success the caller owns the malloc'd buffer and frees it. On failure *utf16 is null and
// *units is left as it was.
HRESULT WQACC_PasswordToUtf16(const WQBstr password, uint16_t** utf16, uint32_t* units) {
  if (password == nullptr || utf16 == nullptr || units == nullptr) {
    return E_INVALIDARG;
  }
  *utf16 = nullptr;
  uint32_t n = 0;
  HRESULT hr = WQSTR_WideToUtf16(password, utf16, &n);
  if (FAILED(hr)) {
    free(*utf16);
    *utf16 = nullptr;
    return hr;
  }
  *units = n;
  return S_OK;
}

// Answers 1 only when the lookup succeeds and gives a nonzero handle. Failures, such as a missing
// interface, read as 0.
int32_t WQACC_IsSosKeyLoaded(IUnknown* cryptoAccess) {
  if (cryptoAccess == nullptr) {
    return 0;
  }
  WQComPtr<IWQCA> ca;
  if (FAILED(cryptoAccess->QueryInterface(IWQCA::kIid, ca.PutVoid()))) {
    return 0;
  }
  uint8_t id[16] = {};
  WQACC_Md5OfText(WQACC_SOS_MARKER, id);
  uint64_t handle = 0;
  return SUCCEEDED(ca->FindKeyById(id, &handle)) && handle != 0 ? 1 : 0;
}
