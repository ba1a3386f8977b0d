// Compound files from arbitrary bytes: opened read-only and walked (every
// storage enumerated, every stream read), then opened for writing and
// changed a little, all on a medium in memory.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "cfstorage/cfengine.h"

namespace {

using namespace cfengine;

// A growable byte buffer as a medium; growth is capped so a lying size
// cannot exhaust memory.
struct Memory {
  std::vector<uint8_t> bytes;
  uint64_t pos = 0;
};
constexpr uint64_t kMaxSize = 64u << 20;

Memory* M(void* h) { return static_cast<Memory*>(h); }

HRESULT Duplicate(void* h, const void*, void** out) {
  *out = h;
  return S_OK;
}
void Close(void*) {}
HRESULT ReadAt(void* h, void* buf, uint32_t n, uint32_t* done, uint64_t off) {
  Memory* m = M(h);
  uint64_t have = off >= m->bytes.size() ? 0 : m->bytes.size() - off;
  uint32_t k = static_cast<uint32_t>(have < n ? have : n);
  if (k != 0) {
    memcpy(buf, m->bytes.data() + off, k);
  }
  if (done != nullptr) {
    *done = k;
  }
  return S_OK;
}
HRESULT WriteAt(void* h, const void* data, uint32_t n, uint32_t* done, uint64_t off) {
  Memory* m = M(h);
  if (off + n > kMaxSize) {
    return E_OUTOFMEMORY;
  }
  if (m->bytes.size() < off + n) {
    m->bytes.resize(off + n);
  }
  memcpy(m->bytes.data() + off, data, n);
  if (done != nullptr) {
    *done = n;
  }
  return S_OK;
}
HRESULT Read(void* h, void* buf, uint32_t n, uint32_t* done) {
  uint32_t k = 0;
  HRESULT hr = ReadAt(h, buf, n, &k, M(h)->pos);
  M(h)->pos += k;
  if (done != nullptr) {
    *done = k;
  }
  return hr;
}
HRESULT Write(void* h, const void* data, uint32_t n, uint32_t* done) {
  HRESULT hr = WriteAt(h, data, n, done, M(h)->pos);
  if (SUCCEEDED(hr)) {
    M(h)->pos += n;
  }
  return hr;
}
HRESULT Seek(void* h, int64_t off, uint64_t* at, uint32_t origin) {
  int64_t base = origin == 0 ? 0 : origin == 1 ? static_cast<int64_t>(M(h)->pos) : static_cast<int64_t>(M(h)->bytes.size());
  M(h)->pos = static_cast<uint64_t>(base + off);
  if (at != nullptr) {
    *at = M(h)->pos;
  }
  return S_OK;
}
HRESULT SetSize(void* h, uint64_t size) {
  if (size > kMaxSize) {
    return E_OUTOFMEMORY;
  }
  M(h)->bytes.resize(size);
  return S_OK;
}
HRESULT GetSize(void* h, uint64_t* size) {
  *size = M(h)->bytes.size();
  return S_OK;
}
HRESULT Stat(void* h, uint32_t*, WQFileTime*, WQFileTime*, WQFileTime*, uint64_t* size) {
  if (size != nullptr) {
    *size = M(h)->bytes.size();
  }
  return S_OK;
}

const MediumDescriptor kMemory = {L"MEM", Duplicate, nullptr, Close,   Read,    ReadAt,
                                  Write,  WriteAt,   Seek,    SetSize, GetSize, Stat};

void Walk(StorageHandle* st, int depth, uint64_t* budget) {
  ElementInfo info;
  EnumHandle* e = nullptr;
  if (OpenEnum(st, &info, &e) != S_OK) {
    return;
  }
  int n = 0;
  do {
    if (info.type == 1 && depth < 8) {
      StorageHandle* sub = nullptr;
      if (SUCCEEDED(OpenStorage(st, info.name, 0, &sub))) {
        Walk(sub, depth + 1, budget);
        CloseStorage(sub);
      }
    } else if (info.type == 2) {
      StreamHandle* s = nullptr;
      if (SUCCEEDED(OpenStream(st, info.name, 0, &s))) {
        static uint8_t buf[65536];
        uint32_t got = 0;
        while (*budget > 0 && ReadStream(s, buf, sizeof buf, &got) == S_OK && got != 0) {
          *budget -= got < *budget ? got : *budget;
        }
        CloseStream(s);
      }
    }
  } while (++n < 200 && NextElement(e, &info) == S_OK);
  CloseEnum(e);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Memory m;
  m.bytes.assign(data, data + size);
  StorageHandle* root = nullptr;
  uint64_t budget = 4u << 20;
  if (SUCCEEDED(OpenFileStore(nullptr, &m, &kMemory, 1, &root))) {
    Walk(root, 0, &budget);
    CloseStorage(root);
  }
  root = nullptr;
  if (SUCCEEDED(OpenFileStore(nullptr, &m, &kMemory, 0, &root))) {
    StreamHandle* s = nullptr;
    if (SUCCEEDED(CreateStream(root, L"fuzz", 0, &s))) {
      std::string bytes(5000, 'x');
      WriteStream(s, bytes.data(), 100, nullptr);
      WriteStream(s, bytes.data(), 5000, nullptr);
      SetStreamSize(s, 10);
      CloseStream(s);
    }
    ElementInfo info;
    EnumHandle* e = nullptr;
    if (OpenEnum(root, &info, &e) == S_OK) {
      CloseEnum(e);
      StreamHandle* t = nullptr;
      if (info.type == 2 && SUCCEEDED(OpenStream(root, info.name, 0, &t))) {
        WriteStream(t, "abc", 3, nullptr);
        SetStreamSize(t, 5000);
        CloseStream(t);
      }
      DestroyElement(root, info.name);
    }
    CloseStorage(root);
  }
  return 0;
}
