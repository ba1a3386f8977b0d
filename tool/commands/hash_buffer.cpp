// Digests of buffers and files over the crypto core's hash descriptors.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "cryptocore/hash.h"
#include "cryptocore/wqcc.h"
#include "foundation/wqdiag.h"
#include "foundation/wqfile.h"
#include "foundation/wqresult.h"
#include "tool/digests.h"

namespace {

// Pieces of a file: large enough for full speed, small enough to keep the
// memory of a digest flat whatever the file's size.
constexpr size_t kPieceBytes = 1u << 20;

const WQCC_HashDesc* Descriptor(uint32_t hashId) {
  switch (hashId) {
    case WQACC_HASH_MD5:
      return WQCC_GetHashDescriptor(WQCC_ALG_MD5);
    case WQACC_HASH_SHA1:
      return WQCC_GetHashDescriptor(WQCC_ALG_SHA1);
    case WQACC_HASH_SHA256:
      return WQCC_GetHashDescriptor(WQCC_ALG_SHA256);
    case WQACC_HASH_SHA512:
      return WQCC_GetHashDescriptor(WQCC_ALG_SHA512);
    default:
      return nullptr;
  }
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

HRESULT ErrnoCode(int err) {
  HRESULT hr = WQHR_FromErrno(err);
  return hr == S_OK ? E_FAIL : hr;
}

// A running digest: created, fed, finished into a new block.
class Digest {
 public:
  explicit Digest(const WQCC_HashDesc* desc) : desc_(desc) {}
  ~Digest() {
    if (context_ != nullptr) {
      desc_->final(nullptr, context_, nullptr);
    }
  }
  Digest(const Digest&) = delete;
  Digest& operator=(const Digest&) = delete;

  HRESULT Start() { return FromStatus(desc_->create(nullptr, &context_)); }
  HRESULT Add(const uint8_t* data, uint32_t length) {
    return FromStatus(desc_->update(context_, data, length));
  }
  HRESULT Finish(uint8_t** digest, uint32_t* size) {
    uint32_t n = desc_->digestSize();
    uint8_t* out = static_cast<uint8_t*>(malloc(n));
    if (out == nullptr) {
      return E_OUTOFMEMORY;
    }
    void* context = context_;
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

}  // namespace

HRESULT WQACC_HashBuffer(uint32_t hashId, const uint8_t* bytes, uint32_t length,
                         uint8_t** digest, uint32_t* size) {
  if ((bytes == nullptr && length != 0) || digest == nullptr || size == nullptr) {
    return E_INVALIDARG;
  }
  const WQCC_HashDesc* desc = Descriptor(hashId);
  if (desc == nullptr) {
    return E_WQ_CRYPTO_MECH_INVALID;
  }
  Digest running(desc);
  HRESULT hr = running.Start();
  if (SUCCEEDED(hr) && length != 0) {
    hr = running.Add(bytes, length);
  }
  if (SUCCEEDED(hr)) {
    hr = running.Finish(digest, size);
  }
  return hr;
}

HRESULT WQACC_HashFile(uint32_t hashId, const wchar_t* path, uint8_t** digest, uint32_t* size) {
  if (path == nullptr || digest == nullptr || size == nullptr) {
    return E_INVALIDARG;
  }
  const WQCC_HashDesc* desc = Descriptor(hashId);
  if (desc == nullptr) {
    return E_WQ_CRYPTO_MECH_INVALID;
  }
  int fd = -1;
  HRESULT hr = WQFILE_Open(path, O_RDONLY | O_CLOEXEC, 0, &fd);
  if (FAILED(hr)) {
    return hr;
  }
  struct stat st;
  if (fstat(fd, &st) != 0) {
    hr = ErrnoCode(errno);
    close(fd);
    return hr;
  }
  if (S_ISDIR(st.st_mode)) {
    close(fd);
    return ErrnoCode(EISDIR);
  }
  posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
  uint8_t* buffer = static_cast<uint8_t*>(malloc(kPieceBytes));
  Digest running(desc);
  hr = buffer == nullptr ? E_OUTOFMEMORY : running.Start();
  uint64_t total = 0;
  while (SUCCEEDED(hr)) {
    ssize_t n = read(fd, buffer, kPieceBytes);
    if (n < 0) {
      if (errno != EINTR) {
        hr = ErrnoCode(errno);
      }
      continue;
    }
    if (n == 0) {
      break;
    }
    total += static_cast<uint64_t>(n);
    hr = running.Add(buffer, static_cast<uint32_t>(n));
  }
  if (SUCCEEDED(hr) && S_ISREG(st.st_mode) && total != static_cast<uint64_t>(st.st_size)) {
    hr = E_READ_FAULT;
  }
  if (SUCCEEDED(hr)) {
    hr = running.Finish(digest, size);
  }
  free(buffer);
  close(fd);
  return hr;
}
