// Digests of many messages of one length. Each message is a head and a
// body; with AVX-512 sixteen SHA-256 messages go side by side, and on the
// SHA extensions two SHA-1 or SHA-256 messages; their padded bytes are
// gathered a window at a time.
#include <algorithm>
#include <cstring>

#include "cryptocore/hash.h"
#include "foundation/rtc.h"
#include "hash/hash_internal.h"

namespace wqcc {
namespace {

typedef void (*Block32X2Fn)(uint32_t* stateA, const uint8_t* a, uint32_t* stateB, const uint8_t* b, size_t blocks);

// head || body || padding (0x80, zeros, the bit length big-endian), a whole
// number of 64-byte blocks.
struct Padded {
  const uint8_t* head;
  uint32_t headLength;
  const uint8_t* body;
  uint32_t bodyLength;
  uint8_t tail[72];
  uint32_t tailLength;
  uint64_t length;

  Padded() = default;
  Padded(const uint8_t* h, uint32_t hl, const uint8_t* b, uint32_t bl)
      : head(h), headLength(hl), body(b), bodyLength(bl) {
    const uint64_t n = uint64_t{hl} + bl;
    length = (n + 9 + 63) / 64 * 64;
    tailLength = static_cast<uint32_t>(length - n);
    memset(tail, 0, tailLength);
    tail[0] = 0x80;
    Store64Be(tail + tailLength - 8, n * 8);
  }

  // Bytes [at, at + n) into out.
  void Window(uint64_t at, size_t n, uint8_t* out) const {
    const struct {
      const uint8_t* bytes;
      uint64_t start;
      uint64_t size;
    } parts[3] = {{head, 0, headLength},
                  {body, headLength, bodyLength},
                  {tail, uint64_t{headLength} + bodyLength, tailLength}};
    for (const auto& p : parts) {
      const uint64_t from = std::max(at, p.start);
      const uint64_t to = std::min(at + n, p.start + p.size);
      if (from < to) {
        memcpy(out + (from - at), p.bytes + (from - p.start), static_cast<size_t>(to - from));
      }
    }
  }
};

constexpr size_t kWindow = 1024;

struct Sha32Lanes {
  Block32X2Fn blocks;
  const uint32_t* initial;
  uint32_t words;
};

void TwoAtOnce(const Sha32Lanes& lanes, const Padded& a, const Padded& b, uint8_t* outA, uint8_t* outB) {
  alignas(64) uint8_t bufA[kWindow];
  alignas(64) uint8_t bufB[kWindow];
  uint32_t stateA[8];
  uint32_t stateB[8];
  memcpy(stateA, lanes.initial, 4 * lanes.words);
  memcpy(stateB, lanes.initial, 4 * lanes.words);
  for (uint64_t at = 0; at < a.length; at += kWindow) {
    const size_t n = static_cast<size_t>(std::min<uint64_t>(kWindow, a.length - at));
    a.Window(at, n, bufA);
    b.Window(at, n, bufB);
    lanes.blocks(stateA, bufA, stateB, bufB, n / 64);
  }
  WQCC_PutBe32Words(stateA, 4 * lanes.words, outA);
  WQCC_PutBe32Words(stateB, 4 * lanes.words, outB);
  WQCC_Wipe(bufA, sizeof bufA);
  WQCC_Wipe(bufB, sizeof bufB);
  WQCC_Wipe(stateA, sizeof stateA);
  WQCC_Wipe(stateB, sizeof stateB);
}

constexpr uint32_t kLanes = 16;
// Bytes of each lane gathered at a time: 8 KiB on the stack for all sixteen.
constexpr size_t kLaneWindow = 512;

// Sixteen SHA-256 messages of one length side by side; the digest of
// message l goes to out + 32 * l.
void SixteenAtOnce(const Padded* m, uint8_t* out) {
  alignas(64) uint8_t window[kLanes][kLaneWindow];
  const uint8_t* rows[kLanes];
  uint32_t state[8][kLanes];
  Sha256Context initial;
  Sha256Init(&initial);
  for (uint32_t l = 0; l < kLanes; ++l) {
    rows[l] = window[l];
    for (uint32_t i = 0; i < 8; ++i) {
      state[i][l] = initial.state[i];
    }
  }
  // Blocks wholly inside the bodies are read where they lie; the others
  // are gathered into the windows.
  auto gathered = [&](uint64_t from, uint64_t to) {
    for (uint64_t at = from; at < to; at += kLaneWindow) {
      const size_t n = static_cast<size_t>(std::min<uint64_t>(kLaneWindow, to - at));
      for (uint32_t l = 0; l < kLanes; ++l) {
        m[l].Window(at, n, window[l]);
      }
      Sha256BlocksAvx512X16(state, rows, n / 64);
    }
  };
  const uint64_t bodyEnd = uint64_t{m[0].headLength} + m[0].bodyLength;
  const uint64_t inFrom = (uint64_t{m[0].headLength} + 63) / 64 * 64;
  const uint64_t inTo = bodyEnd / 64 * 64;
  if (inFrom < inTo) {
    gathered(0, inFrom);
    const uint8_t* inPlace[kLanes];
    for (uint32_t l = 0; l < kLanes; ++l) {
      inPlace[l] = m[l].body + (inFrom - m[l].headLength);
    }
    Sha256BlocksAvx512X16(state, inPlace, (inTo - inFrom) / 64);
    gathered(inTo, m[0].length);
  } else {
    gathered(0, m[0].length);
  }
  uint32_t words[8];
  for (uint32_t l = 0; l < kLanes; ++l) {
    for (uint32_t i = 0; i < 8; ++i) {
      words[i] = state[i][l];
    }
    WQCC_PutBe32Words(words, sizeof words, out + 32 * l);
  }
  WQCC_Wipe(window, sizeof window);
  WQCC_Wipe(state, sizeof state);
  WQCC_Wipe(words, sizeof words);
}

template <class Ctx, void (*Init)(Ctx*), void (*Absorb)(Ctx*, const uint8_t*, size_t),
          void (*Finish)(Ctx*, uint8_t*)>
void OneMessage(const uint8_t* head, uint32_t headLength, const uint8_t* body, uint32_t bodyLength, uint8_t* out) {
  Ctx c;
  Init(&c);
  Absorb(&c, head, headLength);
  Absorb(&c, body, bodyLength);
  Finish(&c, out);
}

typedef void (*OneFn)(const uint8_t*, uint32_t, const uint8_t*, uint32_t, uint8_t*);

// A descriptor that is not one of ours goes through its own entries.
WQCC_Status OneByDescriptor(const WQCC_HashDesc* hash, const uint8_t* head, uint32_t headLength,
                            const uint8_t* body, uint32_t bodyLength, uint8_t* out) {
  void* c = nullptr;
  WQCC_Status st = hash->create(nullptr, &c);
  if (st != WQCC_OK) {
    return st;
  }
  st = hash->update(c, head, headLength);
  if (st == WQCC_OK) {
    st = hash->update(c, body, bodyLength);
  }
  const WQCC_Status fin = hash->final(nullptr, c, st == WQCC_OK ? out : nullptr);
  return st != WQCC_OK ? st : fin;
}

}  // namespace
}  // namespace wqcc

WQCC_Status WQCC_DigestMessages(const WQCC_HashDesc* hash, const uint8_t* const* heads, uint32_t headLength,
                                const uint8_t* const* bodies, uint32_t bodyLength, uint32_t count, uint8_t* out) {
  using namespace wqcc;
  WQRTC_CHECK(hash != nullptr);
  if (hash == nullptr || (count != 0 && out == nullptr) || (headLength != 0 && heads == nullptr) ||
      (bodyLength != 0 && bodies == nullptr)) {
    return WQCC_ARG;
  }
  static const uint8_t kNothing = 0;
  auto head = [&](uint32_t i) { return headLength != 0 ? heads[i] : &kNothing; };
  auto body = [&](uint32_t i) { return bodyLength != 0 ? bodies[i] : &kNothing; };
  for (uint32_t i = 0; i < count; ++i) {
    if (head(i) == nullptr || body(i) == nullptr) {
      return WQCC_ARG;
    }
  }
  const uint32_t size = hash->digestSize();

  Sha1Context sha1Init;
  Sha256Context sha256Init;
  Sha1Init(&sha1Init);
  Sha256Init(&sha256Init);
  const Sha32Lanes sha1Lanes = {Sha1BlocksShaNiX2, sha1Init.state, 5};
  const Sha32Lanes sha256Lanes = {Sha256BlocksShaNiX2, sha256Init.state, 8};
  const Sha32Lanes* lanes = nullptr;
  OneFn one = nullptr;
  if (hash == &kSha256Desc) {
    lanes = &sha256Lanes;
    one = OneMessage<Sha256Context, Sha256Init, Sha256Absorb, Sha256Finish>;
  } else if (hash == &kSha1Desc) {
    lanes = &sha1Lanes;
    one = OneMessage<Sha1Context, Sha1Init, Sha1Absorb, Sha1Finish>;
  } else if (hash == &kSha512Desc) {
    one = OneMessage<Sha512Context, Sha512Init, Sha512Absorb, Sha512Finish>;
  } else if (hash == &kMd5Desc) {
    one = OneMessage<Md5Context, Md5Init, Md5Absorb, Md5Finish>;
  }
  if (!HashAccelerationActive()) {
    lanes = nullptr;
  }

  uint32_t i = 0;
  if (hash == &kSha256Desc && Sha256LanesActive()) {
    Padded group[kLanes];
    for (; i + kLanes <= count; i += kLanes) {
      for (uint32_t l = 0; l < kLanes; ++l) {
        group[l] = Padded(head(i + l), headLength, body(i + l), bodyLength);
      }
      SixteenAtOnce(group, out + size_t{i} * size);
    }
  }
  if (lanes != nullptr) {
    for (; i + 1 < count; i += 2) {
      const Padded a(head(i), headLength, body(i), bodyLength);
      const Padded b(head(i + 1), headLength, body(i + 1), bodyLength);
      TwoAtOnce(*lanes, a, b, out + size_t{i} * size, out + size_t{i + 1} * size);
    }
  }
  for (; i < count; ++i) {
    if (one != nullptr) {
      one(head(i), headLength, body(i), bodyLength, out + size_t{i} * size);
    } else {
      const WQCC_Status st = OneByDescriptor(hash, head(i), headLength, body(i), bodyLength, out + size_t{i} * size);
      if (st != WQCC_OK) {
        return st;
      }
    }
  }
  return WQCC_OK;
}
