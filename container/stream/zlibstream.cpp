// The compression stream over zlib. zlib is fed and drained in pieces of the
// stream's own 16 KiB buffer: compressed output waits there until a whole
// piece can go to the inner stream, compressed input is read into it.
#include <zlib.h>

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "container/wqzlib.h"
#include "cryptocore/wqcc.h"
#include "foundation/wqdiag.h"
#include "foundation/wqresult.h"
#include "object/sized_block.h"

namespace {

constexpr uint32_t kPiece = 16384;

enum class State { kIdle, kCompressing, kDecompressing };

std::atomic<uint64_t> g_compressorsSetUp{0};
std::atomic<uint64_t> g_buffersMade{0};

// zlib's memory: its window, hash chains and pending output hold an
// entry's plain bytes, so each block remembers its size in front and is
// wiped before it goes back.
voidpf AllocBlock(voidpf, uInt items, uInt size) {
  void* block = yfsblock::Alloc(size_t{items} * size);
  return block != nullptr ? block : Z_NULL;
}

void FreeBlock(voidpf, voidpf address) {
  if (address != Z_NULL) {
    WQCC_Wipe(address, yfsblock::SizeOf(address));
    yfsblock::Free(address);
  }
}

// A stream record with our allocator, ready for deflateInit or inflateInit2.
void UseOurMemory(z_stream* z) {
  memset(z, 0, sizeof *z);
  z->zalloc = AllocBlock;
  z->zfree = FreeBlock;
}

// A piece buffer's bytes go before the buffer does.
void FreeBuffer(uint8_t* b) {
  if (b != nullptr) {
    WQCC_Wipe(b, kPiece);
    delete[] b;
  }
}

// The compressor a thread finished last, kept for its next compressed
// stream: setting one up allocates about 268 KB and clears much of it, which
// for small entries costs far more than compressing them, and memory handed
// back to the kernel faults in again on the next. deflateReset gives the
// same output as a new compressor of the same level.
// The spare is plain data, never destroyed, so a stream finished by one of
// the thread's last destructors still finds it: once the thread's objects
// are going, a compressor is neither kept nor taken.
// The piece buffer of the thread's last stream is kept beside it, for the
// same reason.
struct Spare {
  z_stream* zs;
  int level;
  bool closed;
  uint8_t* buffer;
};
thread_local Spare t_spare;

void DropSpare() {
  if (t_spare.zs != nullptr) {
    deflateEnd(t_spare.zs);
    delete t_spare.zs;
    t_spare.zs = nullptr;
  }
}

// Frees the spare when the thread ends.
struct SpareCloser {
  bool armed = false;
  ~SpareCloser() {
    DropSpare();
    FreeBuffer(t_spare.buffer);
    t_spare.buffer = nullptr;
    t_spare.closed = true;
  }
};
thread_local SpareCloser t_spareCloser;

// A compressor of the level ready for a new stream, or nullptr.
z_stream* TakeSpare(int level) {
  z_stream* z = t_spare.zs;
  if (z == nullptr || t_spare.level != level) {
    return nullptr;
  }
  t_spare.zs = nullptr;
  if (deflateReset(z) != Z_OK) {
    deflateEnd(z);
    delete z;
    return nullptr;
  }
  return z;
}

// A piece buffer: the thread's spare, else a new one (nullptr when memory
// is short).
uint8_t* TakeBuffer() {
  uint8_t* b = t_spare.buffer;
  t_spare.buffer = nullptr;
  if (b == nullptr && (b = new (std::nothrow) uint8_t[kPiece]) != nullptr) {
    g_buffersMade.fetch_add(1, std::memory_order_relaxed);
  }
  return b;
}

void GiveBuffer(uint8_t* b) {
  if (b == nullptr) {
    return;
  }
  if (t_spare.closed || t_spare.buffer != nullptr) {
    FreeBuffer(b);
    return;
  }
  t_spareCloser.armed = true;
  t_spare.buffer = b;
}

// Keeps a compressor that finished its stream cleanly, or frees it.
void GiveSpare(z_stream* z, int level) {
  DropSpare();
  if (t_spare.closed) {
    deflateEnd(z);
    delete z;
    return;
  }
  t_spareCloser.armed = true;  // its destructor now runs when the thread ends
  t_spare.zs = z;
  t_spare.level = level;
}

class CWQZLibStream : public CWQInternalComRootTpl<CWQZLibStream>, public virtual iWQStreamLight {
 public:
  using Interfaces = WQInterfaces<CWQZLibStream, iWQStreamLight>;

  ~CWQZLibStream() override {
    if (state_ != State::kIdle) {
      Finish();
    }
    if (holdsInner_ && inner_ != nullptr) {
      inner_->Release();
    }
    GiveBuffer(buffer_);
  }

  HRESULT Init(iWQStreamLight* inner, bool hold, int level) {
    if (buffer_ == nullptr) {
      buffer_ = TakeBuffer();
    }
    if (buffer_ == nullptr) {
      return E_OUTOFMEMORY;
    }
    inner_ = inner;
    holdsInner_ = hold;
    if (hold) {
      inner_->AddRef();
    }
    level_ = level;
    return S_OK;
  }

  HRESULT Read(void* buffer, uint32_t size, uint32_t* count) override {
    if (count != nullptr) {
      *count = 0;
    }
    if (state_ == State::kCompressing) {
      return E_INVALIDARG;
    }
    if (state_ == State::kIdle) {
      // zlib inflates the raw deflate data; the two-byte header and the
      // Adler-32 trailer are checked here, the sum by our own faster code.
      UseOurMemory(&inflater_);
      int r = inflateInit2(&inflater_, -MAX_WBITS);
      if (r != Z_OK) {
        return WQZLIB_MapResult(r);
      }
      zs_ = &inflater_;
      state_ = State::kDecompressing;
      endOfInput_ = false;
      finished_ = false;
      inputSeen_ = 0;
      wrapperHave_ = 0;
      deflateEnded_ = false;
      adler_ = 1;
    }
    zs_->next_out = static_cast<Bytef*>(buffer);
    zs_->avail_out = size;
    HRESULT hr = S_OK;
    while (zs_->avail_out > 0 && !finished_) {
      if (zs_->avail_in == 0 && !endOfInput_) {
        uint32_t got = 0;
        HRESULT r = inner_->Read(buffer_, kPiece, &got);
        if (FAILED(r)) {
          hr = r;
          break;
        }
        if (r != S_OK || got < kPiece) {
          endOfInput_ = true;
        }
        inputSeen_ += got;
        zs_->next_in = buffer_;
        zs_->avail_in = got;
      }
      if (zs_->avail_in == 0 && endOfInput_ && inputSeen_ == 0) {
        finished_ = true;  // nothing was ever written: an empty stream
        break;
      }
      if (wrapperHave_ < 2 || deflateEnded_) {
        // The header before the deflate data, the trailer after it.
        const uint32_t want = deflateEnded_ ? 6 : 2;
        while (wrapperHave_ < want && zs_->avail_in > 0) {
          wrapper_[wrapperHave_++] = *zs_->next_in++;
          --zs_->avail_in;
        }
        if (wrapperHave_ < want) {
          if (zs_->avail_in == 0 && endOfInput_) {
            hr = E_INVALID_DATA;  // cut inside the header or the trailer
            break;
          }
          continue;
        }
        if (!deflateEnded_ && !HeaderFits()) {
          hr = E_INVALID_DATA;
          break;
        }
        if (deflateEnded_) {
          const uint32_t stored = (uint32_t{wrapper_[2]} << 24) | (uint32_t{wrapper_[3]} << 16) |
                                  (uint32_t{wrapper_[4]} << 8) | wrapper_[5];
          if (stored != adler_) {
            hr = E_INVALID_DATA;
            break;
          }
          finished_ = true;
          break;
        }
        continue;
      }
      Bytef* from = zs_->next_out;
      int r = inflate(zs_, Z_NO_FLUSH);
      adler_ = WQZLIB_Adler32(adler_, from, static_cast<size_t>(zs_->next_out - from));
      if (r == Z_STREAM_END) {
        deflateEnded_ = true;
        continue;
      }
      // Input used up with the stream's end not reached: the compressed data
      // was cut short.
      if ((r == Z_OK || r == Z_BUF_ERROR) && zs_->avail_in == 0 && endOfInput_ && zs_->avail_out > 0) {
        hr = E_INVALID_DATA;
        break;
      }
      if (r != Z_OK && r != Z_BUF_ERROR) {
        hr = WQZLIB_MapResult(r);
        break;
      }
    }
    uint32_t produced = size - zs_->avail_out;
    if (count != nullptr) {
      *count = produced;
    }
    if (FAILED(hr)) {
      return hr;
    }
    return produced < size ? S_FALSE : S_OK;
  }

  HRESULT Write(const void* buffer, uint32_t size, uint32_t* count) override {
    if (count != nullptr) {
      *count = 0;
    }
    if (state_ == State::kDecompressing) {
      return E_INVALIDARG;
    }
    if (state_ == State::kIdle) {
      // The record stays where it was set up: zlib's state points back to it.
      z_stream* z = TakeSpare(level_);
      if (z == nullptr) {
        z = new (std::nothrow) z_stream;
        if (z == nullptr) {
          return E_OUTOFMEMORY;
        }
        UseOurMemory(z);
        int r = deflateInit(z, level_);
        if (r != Z_OK) {
          delete z;
          return WQZLIB_MapResult(r);
        }
        g_compressorsSetUp.fetch_add(1, std::memory_order_relaxed);
      }
      zs_ = z;
      state_ = State::kCompressing;
      zs_->next_out = buffer_;
      zs_->avail_out = kPiece;
    }
    zs_->next_in = static_cast<Bytef*>(const_cast<void*>(buffer));
    zs_->avail_in = size;
    HRESULT hr = S_OK;
    while (zs_->avail_in > 0) {
      int r = deflate(zs_, Z_NO_FLUSH);
      if (r != Z_OK && r != Z_BUF_ERROR) {
        hr = WQZLIB_MapResult(r);
        break;
      }
      if (zs_->avail_out == 0) {
        hr = Drain();
        if (FAILED(hr) || hr != S_OK) {
          break;
        }
      }
    }
    if (count != nullptr) {
      *count = size - zs_->avail_in;
    }
    zs_->next_in = nullptr;
    zs_->avail_in = 0;
    return hr;
  }

  HRESULT Seek(int64_t offset, uint32_t origin, uint64_t* position) override {
    if (offset != 0 || origin != 0) {
      return E_NOTIMPL;
    }
    HRESULT hr = Finish();
    if (FAILED(hr)) {
      return hr;
    }
    return inner_->Seek(0, 0, position);
  }

 private:
  // A zlib header: deflate with a window zlib accepts, no preset dictionary
  // (none is ever written), the check bits right.
  bool HeaderFits() const {
    const uint32_t cmf = wrapper_[0];
    const uint32_t flg = wrapper_[1];
    return (cmf & 0x0f) == Z_DEFLATED && (cmf >> 4) + 8 <= MAX_WBITS && (flg & 0x20) == 0 &&
           ((cmf << 8) | flg) % 31 == 0;
  }

  // The full buffer to the inner stream. What it does not take stays at the
  // buffer's front; its own result (a positive one included) stops the write.
  HRESULT Drain() {
    uint32_t put = 0;
    HRESULT r = inner_->Write(buffer_, kPiece, &put);
    if (put != 0 && put != kPiece) {
      memmove(buffer_, buffer_ + put, kPiece - put);
      zs_->next_out = buffer_ + (kPiece - put);
      zs_->avail_out = put;
      return SUCCEEDED(r) && r == S_OK ? E_WRITE_FAULT : r;
    }
    if (r != S_OK) {
      return r;
    }
    if (put == 0) {
      return E_INTERNAL;
    }
    zs_->next_out = buffer_;
    zs_->avail_out = kPiece;
    return S_OK;
  }

  // Ends the current direction: a compressed stream is completed into the
  // inner stream.
  HRESULT Finish() {
    HRESULT hr = S_OK;
    if (state_ == State::kCompressing) {
      zs_->next_in = nullptr;
      zs_->avail_in = 0;
      for (;;) {
        int r = deflate(zs_, Z_FINISH);
        if (r != Z_OK && r != Z_STREAM_END) {
          hr = WQZLIB_MapResult(r);
          break;
        }
        uint32_t n = kPiece - zs_->avail_out;
        uint32_t put = 0;
        HRESULT w = n == 0 ? S_OK : inner_->Write(buffer_, n, &put);
        if (w != S_OK) {
          hr = FAILED(w) ? w : E_WRITE_FAULT;
          break;
        }
        if (put != n) {
          hr = E_INTERNAL;
          break;
        }
        zs_->next_out = buffer_;
        zs_->avail_out = kPiece;
        if (r == Z_STREAM_END) {
          break;
        }
      }
      if (SUCCEEDED(hr)) {
        GiveSpare(zs_, level_);
      } else {
        deflateEnd(zs_);
        delete zs_;
      }
    } else if (state_ == State::kDecompressing) {
      endOfInput_ = false;
      finished_ = false;
      inflateEnd(zs_);
    }
    zs_ = nullptr;
    state_ = State::kIdle;
    return hr;
  }

  iWQStreamLight* inner_ = nullptr;
  bool holdsInner_ = false;
  State state_ = State::kIdle;
  // The compressor (heap, possibly a thread's spare) or inflater_; nullptr
  // while idle.
  z_stream* zs_ = nullptr;
  z_stream inflater_{};
  uint8_t* buffer_ = nullptr;  // kPiece bytes, handed to the thread's spare at the end
  bool endOfInput_ = false;
  bool finished_ = false;
  uint64_t inputSeen_ = 0;
  uint8_t wrapper_[6] = {};  // the header's two bytes, then the trailer's four
  uint32_t wrapperHave_ = 0;
  bool deflateEnded_ = false;
  uint32_t adler_ = 1;
  int level_ = Z_DEFAULT_COMPRESSION;
};

}  // namespace

HRESULT WQZLIB_MapResult(int zresult) {
  switch (zresult) {
    case Z_OK:
      return S_OK;
    case Z_STREAM_END:
      return E_HANDLE_EOF;
    case Z_STREAM_ERROR:
    case Z_VERSION_ERROR:
      return E_INVALIDARG;
    case Z_MEM_ERROR:
      return E_OUTOFMEMORY;
    case Z_DATA_ERROR:
      return E_INVALID_DATA;
    case Z_ERRNO:
      return errno != 0 ? WQHR_FromErrno(errno) : E_INTERNAL;
    default:
      return E_INTERNAL;
  }
}

uint64_t WQZLIB_CompressorsSetUp() { return g_compressorsSetUp.load(std::memory_order_relaxed); }
uint64_t WQZLIB_BuffersMade() { return g_buffersMade.load(std::memory_order_relaxed); }

HRESULT WQZLIB_CreateStream(iWQStreamLight* inner, uint32_t holdInner, uint32_t level, iWQStreamLight** out) {
  if (out == nullptr || inner == nullptr) {
    return E_INVALIDARG;
  }
  *out = nullptr;
  if (level > 9) {
    return E_INVALIDARG;
  }
  return CWQZLibStream::CreateInstanceFilled(IID_iWQStreamLight, reinterpret_cast<void**>(out),
                                             [&](CWQZLibStream* s) {
                                               return s->Init(inner, holdInner != 0, static_cast<int>(level));
                                             });
}
