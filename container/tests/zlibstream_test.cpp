// The compression stream: zlib streams python3's zlib reads and writes,
// the pieces it hands the inner stream, one direction at a time, and
// damaged or cut input that must fail rather than end quietly.
#include <zlib.h>

#include <random>
#include <thread>
#include <vector>

#include "container/wqzlib.h"
#include "containertest.h"

namespace zlibstream_test {

using namespace containertest;

namespace {

WQComPtr<iWQStreamLight> Over(MemoryLight* inner, uint32_t level) {
  WQComPtr<iWQStreamLight> z;
  EXPECT_EQ(WQZLIB_CreateStream(inner, 1, level, z.Put()), S_OK);
  return z;
}

// Everything the stream gives, read in pieces of the given size.
HRESULT ReadAll(iWQStreamLight* z, uint32_t piece, std::string* out) {
  out->clear();
  std::string buf(piece, '\0');
  for (;;) {
    uint32_t got = 0;
    HRESULT hr = z->Read(buf.data(), piece, &got);
    out->append(buf, 0, got);
    if (hr != S_OK) {
      return FAILED(hr) ? hr : S_OK;
    }
  }
}

const char* const kInflate = "import sys,zlib; sys.stdout.buffer.write(zlib.decompress(sys.stdin.buffer.read()))";

TEST(ZlibStream, RoundTripsReadByPythonZlib) {
  struct Case {
    size_t size;
    uint32_t level;
    bool text;
  };
  const Case cases[] = {{100000, 6, true}, {100000, 6, false}, {1, 1, true},   {16384, 9, false},
                        {70000, 0, true},  {300000, 9, true},  {50000, 3, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.size) + " bytes, level " + std::to_string(c.level));
    std::string data = c.text ? Words(c.size, 1) : Pattern(c.size, 2);
    auto inner = NewMemoryLight();
    auto z = Over(inner.Get(), c.level);
    // Odd write sizes: the stream cuts its own pieces.
    for (size_t at = 0; at < data.size();) {
      uint32_t n = static_cast<uint32_t>(std::min<size_t>(data.size() - at, 7777));
      uint32_t took = 0;
      ASSERT_EQ(z->Write(data.data() + at, n, &took), S_OK);
      ASSERT_EQ(took, n);
      at += n;
    }
    uint64_t pos = 99;
    ASSERT_EQ(z->Seek(0, 0, &pos), S_OK);
    EXPECT_EQ(pos, 0u);
    for (size_t i = 0; i + 1 < inner->writes.size(); ++i) {
      EXPECT_EQ(inner->writes[i], 16384u) << "piece " << i;
    }
    EXPECT_TRUE(Python(kInflate, inner->bytes) == data) << "python3 zlib inflates what we wrote";
    std::string back;
    ASSERT_EQ(ReadAll(z.Get(), 5000, &back), S_OK);
    EXPECT_TRUE(back == data);
  }
}

TEST(ZlibStream, ReadsWhatPythonZlibWrote) {
  for (int level : {1, 6, 9}) {
    std::string data = Words(200000, static_cast<uint32_t>(level));
    auto inner = NewMemoryLight();
    inner->bytes = Python("import sys,zlib; sys.stdout.buffer.write(zlib.compress(sys.stdin.buffer.read()," +
                              std::to_string(level) + "))",
                          data);
    ASSERT_FALSE(inner->bytes.empty());
    auto z = Over(inner.Get(), 6);
    std::string back;
    ASSERT_EQ(ReadAll(z.Get(), 65536, &back), S_OK);
    EXPECT_TRUE(back == data) << level;
  }
}

TEST(ZlibStream, NothingWrittenIsNothingStored) {
  auto inner = NewMemoryLight();
  auto z = Over(inner.Get(), 6);
  ASSERT_EQ(z->Seek(0, 0, nullptr), S_OK);
  EXPECT_TRUE(inner->writes.empty());
  char b[10];
  uint32_t got = 9;
  EXPECT_EQ(z->Read(b, sizeof b, &got), S_FALSE);
  EXPECT_EQ(got, 0u);
}

TEST(ZlibStream, DirectionsAndArguments) {
  auto inner = NewMemoryLight();
  WQComPtr<iWQStreamLight> z;
  EXPECT_EQ(WQZLIB_CreateStream(inner.Get(), 0, 10, z.Put()), E_INVALIDARG);
  EXPECT_EQ(WQZLIB_CreateStream(inner.Get(), 0, 9, nullptr), E_INVALIDARG);
  z = Over(inner.Get(), 6);
  EXPECT_EQ(z->Seek(1, 0, nullptr), E_NOTIMPL);
  EXPECT_EQ(z->Seek(0, 1, nullptr), E_NOTIMPL);
  ASSERT_EQ(z->Write("abc", 3, nullptr), S_OK);
  char b[4];
  EXPECT_EQ(z->Read(b, 4, nullptr), E_INVALIDARG) << "reading while compressing";
  ASSERT_EQ(z->Seek(0, 0, nullptr), S_OK);
  uint32_t got = 0;
  EXPECT_EQ(z->Read(b, 4, &got), S_FALSE);
  EXPECT_EQ(std::string(b, got), "abc");
  EXPECT_EQ(z->Write("x", 1, nullptr), E_INVALIDARG) << "writing while decompressing";
}

// The last release finishes a stream still being written.
TEST(ZlibStream, ReleaseFinishesTheStream) {
  auto inner = NewMemoryLight();
  {
    auto z = Over(inner.Get(), 6);
    ASSERT_EQ(z->Write("hello, world", 12, nullptr), S_OK);
  }
  EXPECT_EQ(Python(kInflate, inner->bytes), "hello, world");
}

// The stream with another header: its method and window byte, its flags'
// top bits, the check bits made right.
std::string WithHeader(std::string stream, uint8_t cmf, uint8_t flags) {
  const uint32_t top = (uint32_t{cmf} << 8) | (flags & 0xe0u);
  stream[0] = static_cast<char>(cmf);
  stream[1] = static_cast<char>((flags & 0xe0u) | ((31 - top % 31) % 31));
  return stream;
}

TEST(ZlibStream, DamagedOrCutDataFails) {
  std::string data = Pattern(60000, 9);
  auto source = NewMemoryLight();
  {
    auto z = Over(source.Get(), 6);
    ASSERT_EQ(z->Write(data.data(), static_cast<uint32_t>(data.size()), nullptr), S_OK);
    ASSERT_EQ(z->Seek(0, 0, nullptr), S_OK);
  }
  const std::string good = source->bytes;
  struct Case {
    const char* what;
    std::string bytes;
  };
  std::string flipped = good;
  flipped[good.size() / 2] ^= 0x55;
  std::string badCheck = good;
  badCheck[1] ^= 1;
  std::string badTrailer = good;
  badTrailer[good.size() - 1] ^= 1;
  const Case cases[] = {
      {"a byte flipped in the middle", flipped},
      {"the Adler-32 trailer wrong", badTrailer},
      {"cut after the header", good.substr(0, 2)},
      {"cut in the middle", good.substr(0, good.size() / 2)},
      {"cut before the trailer", good.substr(0, good.size() - 4)},
      {"cut by one byte", good.substr(0, good.size() - 1)},
      {"not zlib at all", std::string(100, 'x')},
      {"the header's check bits wrong", badCheck},
      {"a method other than deflate", WithHeader(good, 0x77, 0x80)},
      {"a window above 32 KiB", WithHeader(good, 0x88, 0x80)},
      {"a preset dictionary asked for", WithHeader(good, 0x78, 0xa0)},
  };
  for (const Case& c : cases) {
    auto inner = NewMemoryLight();
    inner->bytes = c.bytes;
    auto z = Over(inner.Get(), 6);
    std::string back;
    EXPECT_EQ(ReadAll(z.Get(), 4096, &back), E_INVALID_DATA) << c.what;
  }
}

// Our Adler-32 gives zlib's: lengths around the 32-byte step and the run
// after which the sums are reduced, every alignment of a step, bytes at
// their largest, and starting sums at the top of their range.
TEST(ZlibStream, Adler32IsZlibs) {
  std::mt19937 rng(11);
  std::vector<uint8_t> random(140000);
  for (uint8_t& b : random) {
    b = static_cast<uint8_t>(rng());
  }
  std::vector<uint8_t> full(random.size(), 0xff);
  const size_t lengths[] = {0, 1, 31, 32, 33, 64, 5535, 5536, 5537, 5552, 5553, 11072, 65536, 139968};
  const uint32_t starts[] = {1, 0xfff0fff0u, 0x12345678u % 65521 + (0x9abcu << 16)};
  for (const std::vector<uint8_t>* bytes : {&random, &full}) {
    for (size_t align = 0; align < 32; ++align) {
      for (size_t n : lengths) {
        for (uint32_t start : starts) {
          const uint8_t* p = bytes->data() + align;
          ASSERT_EQ(WQZLIB_Adler32(start, p, n), adler32(start, p, static_cast<uInt>(n)))
              << (bytes == &full ? "0xff" : "random") << " bytes, " << n << " from " << align << ", start " << start;
        }
      }
    }
  }
  for (int i = 0; i < 500; ++i) {
    const size_t at = rng() % 1000;
    const size_t n = rng() % (random.size() - at);
    const uint32_t start = (rng() % 65521) | ((rng() % 65521) << 16);
    ASSERT_EQ(WQZLIB_Adler32(start, random.data() + at, n), adler32(start, random.data() + at, static_cast<uInt>(n)))
        << n << " from " << at;
  }
}

// An inner stream that takes nothing.
class Refusing : public CWQInternalComRootTpl<Refusing>, public virtual iWQStreamLight {
 public:
  using Interfaces = WQInterfaces<Refusing, iWQStreamLight>;
  HRESULT Read(void*, uint32_t, uint32_t* count) override {
    if (count != nullptr) {
      *count = 0;
    }
    return S_FALSE;
  }
  HRESULT Write(const void*, uint32_t, uint32_t* count) override {
    if (count != nullptr) {
      *count = 0;
    }
    return E_WRITE_FAULT;
  }
  HRESULT Seek(int64_t, uint32_t, uint64_t* position) override {
    if (position != nullptr) {
      *position = 0;
    }
    return S_OK;
  }
};

// What zlib itself makes of data at a level in one call.
std::string Compressed(const std::string& data, int level) {
  uLongf size = compressBound(static_cast<uLong>(data.size()));
  std::string out(size, '\0');
  EXPECT_EQ(compress2(reinterpret_cast<Bytef*>(out.data()), &size, reinterpret_cast<const Bytef*>(data.data()),
                      static_cast<uLong>(data.size()), level),
            Z_OK);
  out.resize(size);
  return out;
}

// Streams written one after another share one compressor, and each is
// still byte for byte what a new compressor makes: a stream cut off by its
// inner stream in between spoils none of those after it.
TEST(ZlibStream, StreamsInARowShareOneCompressor) {
  struct Case {
    size_t size;
    int level;
    bool text;
  };
  const Case cases[] = {{16, 6, true},     {16, 6, false},  {100000, 6, true}, {1, 6, true}, {300000, 6, false},
                        {16, 9, true},     {70000, 9, true}, {16, 1, false},   {40000, 6, true}};
  // Warm: this thread's spare now has level 6.
  {
    auto inner = NewMemoryLight();
    auto z = Over(inner.Get(), 6);
    ASSERT_EQ(z->Write("warm", 4, nullptr), S_OK);
  }
  for (int round = 0; round < 3; ++round) {
    for (size_t i = 0; i < std::size(cases); ++i) {
      const Case& c = cases[i];
      SCOPED_TRACE("round " + std::to_string(round) + ", case " + std::to_string(i));
      const std::string data = c.text ? Words(c.size, static_cast<uint32_t>(i + 3)) : Pattern(c.size, 7);
      auto inner = NewMemoryLight();
      auto z = Over(inner.Get(), static_cast<uint32_t>(c.level));
      ASSERT_EQ(z->Write(data.data(), static_cast<uint32_t>(data.size()), nullptr), S_OK);
      ASSERT_EQ(z->Seek(0, 0, nullptr), S_OK);
      EXPECT_TRUE(inner->bytes == Compressed(data, c.level));
      std::string back;
      ASSERT_EQ(ReadAll(z.Get(), 4096, &back), S_OK);
      EXPECT_TRUE(back == data);
    }
    // A stream whose inner stream refuses the end.
    WQComPtr<Refusing> refusing(new Refusing());
    refusing->AddRef();
    WQComPtr<iWQStreamLight> z;
    ASSERT_EQ(WQZLIB_CreateStream(refusing.Get(), 1, 6, z.Put()), S_OK);
    ASSERT_EQ(z->Write("half", 4, nullptr), S_OK);
    EXPECT_EQ(z->Seek(0, 0, nullptr), E_WRITE_FAULT);
  }

  // Small streams of one level: no new compressor or piece buffer after
  // the first.
  const uint64_t before = WQZLIB_CompressorsSetUp();
  const uint64_t buffersBefore = WQZLIB_BuffersMade();
  for (int i = 0; i < 200; ++i) {
    const std::string data = "entry " + std::to_string(1000000000 + i);
    auto inner = NewMemoryLight();
    auto z = Over(inner.Get(), 6);
    ASSERT_EQ(z->Write(data.data(), static_cast<uint32_t>(data.size()), nullptr), S_OK);
    ASSERT_EQ(z->Seek(0, 0, nullptr), S_OK);
    ASSERT_TRUE(inner->bytes == Compressed(data, 6)) << i;
  }
  EXPECT_LE(WQZLIB_CompressorsSetUp() - before, 1u);
  EXPECT_LE(WQZLIB_BuffersMade() - buffersBefore, 1u);
}

// Streams compressed by one of a thread's last destructors, after the
// thread's kept compressor went: each is whole, and none is kept for a
// thread that is gone (the leak checker of the sanitizer build sees one).
struct CompressAtThreadEnd {
  std::vector<std::string>* out = nullptr;
  ~CompressAtThreadEnd() {
    for (int i = 0; out != nullptr && i < 3; ++i) {
      auto inner = NewMemoryLight();
      WQComPtr<iWQStreamLight> z;
      if (WQZLIB_CreateStream(inner.Get(), 1, 6, z.Put()) == S_OK && z->Write("late entry", 10, nullptr) == S_OK &&
          z->Seek(0, 0, nullptr) == S_OK) {
        out->push_back(inner->bytes);
      }
    }
  }
};
thread_local CompressAtThreadEnd t_compressAtEnd;

TEST(ZlibStream, StreamsWhileTheThreadEnds) {
  std::vector<std::string> late;
  std::thread([&] {
    t_compressAtEnd.out = &late;  // set up first, so it goes last
    auto inner = NewMemoryLight();
    auto z = Over(inner.Get(), 6);
    ASSERT_EQ(z->Write("entry", 5, nullptr), S_OK);
    ASSERT_EQ(z->Seek(0, 0, nullptr), S_OK);
  }).join();
  ASSERT_EQ(late.size(), 3u);
  for (const std::string& bytes : late) {
    EXPECT_TRUE(bytes == Compressed("late entry", 6));
  }
}

}  // namespace

}  // namespace zlibstream_test
