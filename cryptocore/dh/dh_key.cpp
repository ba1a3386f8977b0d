// Diffie-Hellman key objects, generation, import and export, and the
// agreement with its checks of the shared value.
#include <cstring>

#include "cryptocore/dh.h"
#include "bignum/montgomery.h"
#include "dh/dh_groups.h"
#include "foundation/rtc.h"

namespace {

const WQCC_DhKey* AsKey(const void* key) { return static_cast<const WQCC_DhKey*>(key); }

const wqdh::Group* FindGroup(uint32_t groupId) {
  for (const wqdh::Group& g : wqdh::kGroups) {
    if (g.id == groupId) {
      return &g;
    }
  }
  return nullptr;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return c - 'a' + 10;
}

WQCC_BigNum* NumberFromHex(const WQCC_Allocator* ctx, const char* hex, uint32_t bits) {
  WQCC_BigNum* x = WQCC_BnCreate(ctx, bits);
  if (x == nullptr) {
    return nullptr;
  }
  uint32_t digits = static_cast<uint32_t>(strlen(hex));
  for (uint32_t i = 0; i < digits; ++i) {
    uint32_t bit = 4 * (digits - 1 - i);
    x->words[bit / 32] |= static_cast<uint32_t>(HexValue(hex[i])) << (bit % 32);
  }
  x->length = (4 * digits + 31) / 32;
  while (x->length > 0 && x->words[x->length - 1] == 0) {
    --x->length;
  }
  return x;
}

WQCC_BigNum* FromBytes(const WQCC_Allocator* ctx, const uint8_t* bytes, uint32_t length) {
  return WQCC_BnFromBytes(ctx, bytes, length);
}

// Numbers being assembled into a key, released unless handed over.
struct Parts {
  const WQCC_Allocator* ctx;
  WQCC_BigNum* p = nullptr;
  WQCC_BigNum* g = nullptr;
  WQCC_BigNum* q = nullptr;
  WQCC_BigNum* x = nullptr;
  WQCC_BigNum* y = nullptr;
  ~Parts() {
    WQCC_BnFree(ctx, p);
    WQCC_BnFree(ctx, g);
    WQCC_BnFree(ctx, q);
    WQCC_BnFreeSecret(ctx, x);
    WQCC_BnFree(ctx, y);
  }
  void Release() { p = g = q = x = y = nullptr; }
};

// y (or x) as ceil(bits/8) big-endian bytes into a wiped buffer.
struct Magnitude {
  const WQCC_Allocator* ctx;
  uint8_t* bytes = nullptr;
  uint32_t length = 0;
  WQCC_Status Load(const WQCC_BigNum* v) {
    length = (WQCC_BnBitLength(v) + 7) / 8;
    bytes = static_cast<uint8_t*>(WQCC_Alloc(ctx, length == 0 ? 1 : length));
    if (bytes == nullptr) {
      return WQCC_MEM;
    }
    return WQCC_BnStoreBytes(v, bytes, length);
  }
  ~Magnitude() {
    if (bytes != nullptr) {
      WQCC_WipeAndVerify(bytes, length);
      WQCC_Free(ctx, bytes);
    }
  }
};

// Measures (out null, 0) or writes the key's blob.
WQCC_Status EncodeBlob(const WQCC_DhKey* k, uint8_t* out, uint32_t outLength, uint32_t* size) {
  uint32_t number = 0;
  WQCC_Status st = WQCC_DhGroupIdToNumber(k->groupId, &number);
  if (st != WQCC_OK) {
    return st;
  }
  Magnitude y{k->ctx};
  Magnitude x{k->ctx};
  st = y.Load(k->y);
  if (st == WQCC_OK && k->x != nullptr) {
    st = x.Load(k->x);
  }
  if (st != WQCC_OK) {
    return st;
  }
  if (k->x != nullptr) {
    return WQCC_DerWriteDhPrivateKey(number, x.bytes, x.length, y.bytes, y.length, out, outLength, size);
  }
  return WQCC_DerWriteDhPublicKey(number, y.bytes, y.length, out, outLength, size);
}

}  // namespace

// ---- groups ------------------------------------------------------------------------------

WQCC_Status WQCC_DhGetGroup(const WQCC_Allocator* ctx, uint32_t groupId, WQCC_BigNum** p, WQCC_BigNum** g,
                            WQCC_BigNum** q) {
  const wqdh::Group* group = FindGroup(groupId);
  WQRTC_CHECK(p != nullptr && g != nullptr && q != nullptr);
  if (group == nullptr || p == nullptr || g == nullptr || q == nullptr) {
    return WQCC_ARG;
  }
  Parts parts{ctx};
  parts.p = NumberFromHex(ctx, group->primeHex, group->bits);
  parts.g = WQCC_BnCreate(ctx, 32);
  parts.q = WQCC_BnCreate(ctx, group->bits);
  if (parts.p == nullptr || parts.g == nullptr || parts.q == nullptr) {
    return WQCC_MEM;
  }
  WQCC_BnSetWord(parts.g, 2);
  WQCC_BnShiftRight(parts.p, 1, parts.q);  // (p - 1) / 2 for odd p
  *p = parts.p;
  *g = parts.g;
  *q = parts.q;
  parts.Release();
  return WQCC_OK;
}

WQCC_Status WQCC_DhGroupIdToNumber(uint32_t groupId, uint32_t* number) {
  const wqdh::Group* group = FindGroup(groupId);
  WQRTC_CHECK(number != nullptr);
  if (group == nullptr || number == nullptr) {
    return WQCC_ARG;
  }
  *number = group->number;
  return WQCC_OK;
}

WQCC_Status WQCC_DhGroupNumberToId(uint32_t number, uint32_t* groupId) {
  for (const wqdh::Group& g : wqdh::kGroups) {
    if (g.number == number && groupId != nullptr) {
      *groupId = g.id;
      return WQCC_OK;
    }
  }
  return WQCC_ARG;
}

int WQCC_DhSameGroup(const WQCC_DhKey* a, const WQCC_DhKey* b) {
  if (a == nullptr || b == nullptr) {
    return 0;
  }
  if (a->groupId != 0 && b->groupId != 0) {
    return a->groupId == b->groupId ? 1 : 0;
  }
  return WQCC_BnCompare(a->p, b->p) == 0 && WQCC_BnCompare(a->g, b->g) == 0 ? 1 : 0;
}

// ---- key objects ----------------------------------------------------------------------------

WQCC_Status WQCC_DhKeyCreate(const WQCC_Allocator* ctx, uint32_t groupId, WQCC_BigNum* p, WQCC_BigNum* g,
                             WQCC_BigNum* q, WQCC_BigNum* x, WQCC_BigNum* y, WQCC_DhKey** out) {
  WQRTC_CHECK(p != nullptr && g != nullptr && y != nullptr && out != nullptr);
  if (p == nullptr || g == nullptr || y == nullptr || out == nullptr) {
    return WQCC_ARG;
  }
  uint32_t bits = WQCC_BnBitLength(p);
  if (bits == 0 || bits % 8 != 0 || WQCC_BnCompare(g, p) >= 0 || WQCC_BnCompare(y, p) >= 0 ||
      (x != nullptr && WQCC_BnCompare(x, p) >= 0) || (q != nullptr && WQCC_BnCompare(q, p) > 0) ||
      (x != nullptr && q != nullptr && WQCC_BnCompare(x, q) >= 0)) {
    return WQCC_ARG;
  }
  auto* key = static_cast<WQCC_DhKey*>(WQCC_Alloc(ctx, sizeof(WQCC_DhKey)));
  if (key == nullptr) {
    return WQCC_MEM;
  }
  *key = WQCC_DhKey{ctx, groupId, p, g, q, x, y, bits / 8};
  *out = key;
  return WQCC_OK;
}

WQCC_Status WQCC_DhKeyCreateForGroup(const WQCC_Allocator* ctx, uint32_t groupId, WQCC_BigNum* x, WQCC_BigNum* y,
                                     WQCC_DhKey** out) {
  Parts parts{ctx};
  WQCC_Status st = WQCC_DhGetGroup(ctx, groupId, &parts.p, &parts.g, &parts.q);
  if (st == WQCC_OK) {
    st = WQCC_DhKeyCreate(ctx, groupId, parts.p, parts.g, parts.q, x, y, out);
  }
  if (st == WQCC_OK) {
    parts.Release();
  }
  return st;
}

void WQCC_DhKeyFree(void* key) {
  auto* k = static_cast<WQCC_DhKey*>(key);
  if (k == nullptr) {
    return;
  }
  const WQCC_Allocator* ctx = k->ctx;
  WQCC_BnFree(ctx, k->p);
  WQCC_BnFree(ctx, k->g);
  WQCC_BnFree(ctx, k->q);
  WQCC_BnFreeSecret(ctx, k->x);
  WQCC_BnFree(ctx, k->y);
  WQCC_WipeAndVerify(k, sizeof(*k));
  WQCC_Free(ctx, k);
}

uint32_t WQCC_DhModulusLength(const void* key) { return key == nullptr ? 0 : AsKey(key)->s; }

WQCC_Status WQCC_DhKeyDuplicate(const WQCC_Allocator* ctx, const void* key, void** copy) {
  WQRTC_CHECK(key != nullptr && copy != nullptr);
  if (key == nullptr || copy == nullptr) {
    return WQCC_ARG;
  }
  const WQCC_DhKey* k = AsKey(key);
  if (ctx == nullptr) {
    ctx = k->ctx;
  }
  Parts parts{ctx};
  WQCC_Status st = WQCC_BnDuplicate(ctx, k->p, &parts.p);
  if (st == WQCC_OK) st = WQCC_BnDuplicate(ctx, k->g, &parts.g);
  if (st == WQCC_OK && k->q != nullptr) st = WQCC_BnDuplicate(ctx, k->q, &parts.q);
  if (st == WQCC_OK && k->x != nullptr) st = WQCC_BnDuplicate(ctx, k->x, &parts.x);
  if (st == WQCC_OK) st = WQCC_BnDuplicate(ctx, k->y, &parts.y);
  WQCC_DhKey* dup = nullptr;
  if (st == WQCC_OK) st = WQCC_DhKeyCreate(ctx, k->groupId, parts.p, parts.g, parts.q, parts.x, parts.y, &dup);
  if (st != WQCC_OK) {
    return st;
  }
  parts.Release();
  *copy = dup;
  return WQCC_OK;
}

// ---- generation ---------------------------------------------------------------------------------

WQCC_Status WQCC_DhGenerateValues(const WQCC_Allocator* ctx, WQCC_RandomCallback random, void* randomState,
                                  const WQCC_BigNum* p, const WQCC_BigNum* g, const WQCC_BigNum* q, WQCC_BigNum** x,
                                  WQCC_BigNum** y) {
  WQRTC_CHECK(random != nullptr && p != nullptr && g != nullptr && q != nullptr && x != nullptr && y != nullptr);
  if (random == nullptr || p == nullptr || g == nullptr || q == nullptr || x == nullptr || y == nullptr ||
      WQCC_BnCompareWord(q, 3) < 0) {
    return WQCC_ARG;
  }
  const uint32_t a = WQCC_BnBitLength(q);
  const uint32_t drawBytes = (a + 71) / 8;
  WQCC_BigNum* m = WQCC_BnCreate(ctx, 32 * q->length);
  WQCC_BigNum* c = WQCC_BnCreate(ctx, 8 * drawBytes);
  WQCC_BigNum* value = WQCC_BnCreate(ctx, 32 * q->length);
  auto* bytes = static_cast<uint8_t*>(WQCC_Alloc(ctx, drawBytes));
  WQCC_BigNum* pub = nullptr;
  WQCC_Status st = WQCC_MEM;
  if (m != nullptr && c != nullptr && value != nullptr && bytes != nullptr) {
    WQCC_BnCopy(m, q);
    WQCC_BnSubWord(m, 1);
    do {
      st = random(randomState, bytes, drawBytes);
      if (st == WQCC_OK) st = WQCC_BnLoadBytes(c, bytes, drawBytes);
      if (st == WQCC_OK) st = WQCC_BnModAlloc(ctx, c, m, value);
      if (st == WQCC_OK) st = WQCC_BnAddWord(value, 1);
    } while (st == WQCC_OK && WQCC_BnBitLength(value) < a / 2);
    if (st == WQCC_OK) {
      st = wqbn::ModExpSecretAlloc(ctx, g, value, p, &pub);
    }
  }
  WQCC_BnFree(ctx, m);
  WQCC_BnFreeSecret(ctx, c);
  if (bytes != nullptr) {
    WQCC_WipeAndVerify(bytes, drawBytes);
    WQCC_Free(ctx, bytes);
  }
  if (st != WQCC_OK) {
    WQCC_BnFreeSecret(ctx, value);
    return st;
  }
  *x = value;
  *y = pub;
  return WQCC_OK;
}

WQCC_Status WQCC_DhGenerateValuesForGroup(const WQCC_Allocator* ctx, WQCC_RandomCallback random, void* randomState,
                                          uint32_t groupId, WQCC_BigNum** x, WQCC_BigNum** y) {
  Parts group{ctx};
  WQCC_Status st = WQCC_DhGetGroup(ctx, groupId, &group.p, &group.g, &group.q);
  if (st != WQCC_OK) {
    return st;
  }
  return WQCC_DhGenerateValues(ctx, random, randomState, group.p, group.g, group.q, x, y);
}

WQCC_Status WQCC_DhGenerate(const WQCC_Allocator* ctx, WQCC_RandomCallback random, void* randomState,
                            const void* parameters, void** publicKey, void** privateKey) {
  WQRTC_CHECK(random != nullptr && parameters != nullptr && publicKey != nullptr && privateKey != nullptr);
  if (random == nullptr || parameters == nullptr || publicKey == nullptr || privateKey == nullptr) {
    return WQCC_ARG;
  }
  uint32_t groupId = *static_cast<const uint32_t*>(parameters);
  if (FindGroup(groupId) == nullptr) {
    return WQCC_ARG;
  }
  Parts values{ctx};
  WQCC_Status st = WQCC_DhGenerateValuesForGroup(ctx, random, randomState, groupId, &values.x, &values.y);
  WQCC_BigNum* yCopy = nullptr;
  if (st == WQCC_OK) st = WQCC_BnDuplicate(ctx, values.y, &yCopy);
  WQCC_DhKey* pub = nullptr;
  WQCC_DhKey* priv = nullptr;
  if (st == WQCC_OK) {
    st = WQCC_DhKeyCreateForGroup(ctx, groupId, nullptr, yCopy, &pub);
    if (st != WQCC_OK) WQCC_BnFree(ctx, yCopy);
  }
  if (st == WQCC_OK) {
    st = WQCC_DhKeyCreateForGroup(ctx, groupId, values.x, values.y, &priv);
    if (st == WQCC_OK) values.Release();
  }
  if (st != WQCC_OK) {
    WQCC_DhKeyFree(pub);
    return st;
  }
  *publicKey = pub;
  *privateKey = priv;
  return WQCC_OK;
}

WQCC_Status WQCC_DhGenerateLike(const WQCC_Allocator* ctx, WQCC_RandomCallback random, void* randomState,
                                const void* reserved, const void* templateKey, void** publicKey, void** privateKey) {
  WQRTC_CHECK(templateKey != nullptr);
  if (templateKey == nullptr) {
    return WQCC_ARG;
  }
  uint32_t groupId = AsKey(templateKey)->groupId;
  return WQCC_DhGenerate(ctx, random, randomState, &groupId, publicKey, privateKey);
}

// ---- import and export ---------------------------------------------------------------------

namespace {

WQCC_Status KeyOfGroupNumber(const WQCC_Allocator* ctx, uint32_t number, const uint8_t* x, uint32_t xLength,
                             const uint8_t* y, uint32_t yLength, void** key) {
  uint32_t groupId = 0;
  if (WQCC_DhGroupNumberToId(number, &groupId) != WQCC_OK) {
    return WQCC_ARG;
  }
  Parts values{ctx};
  values.y = FromBytes(ctx, y, yLength);
  if (x != nullptr) {
    values.x = FromBytes(ctx, x, xLength);
  }
  if (values.y == nullptr || (x != nullptr && values.x == nullptr)) {
    return WQCC_MEM;
  }
  WQCC_DhKey* k = nullptr;
  WQCC_Status st = WQCC_DhKeyCreateForGroup(ctx, groupId, values.x, values.y, &k);
  if (st == WQCC_OK) {
    values.Release();
    *key = k;
  }
  return st;
}

bool Given(const uint8_t* p, uint32_t length) { return p != nullptr && length != 0; }

}  // namespace

WQCC_Status WQCC_DhImport(const WQCC_Allocator* ctx, const void* format, const uint8_t* data, uint32_t length,
                          void** key) {
  WQRTC_CHECK(format != nullptr && data != nullptr && key != nullptr);
  if (format == nullptr || data == nullptr || length == 0 || key == nullptr) {
    return WQCC_ARG;
  }
  uint32_t number = 0;
  const uint8_t* x = nullptr;
  const uint8_t* y = nullptr;
  uint32_t xLength = 0;
  uint32_t yLength = 0;
  switch (static_cast<const WQCC_DhImportFormat*>(format)->kind) {
    case WQCC_DH_IMPORT_PRIVATE:
    case WQCC_DH_IMPORT_PUBLIC_OF_PRIVATE: {
      WQCC_Status st = WQCC_DerReadDhPrivateKey(data, length, &number, &x, &xLength, &y, &yLength);
      if (st != WQCC_OK) {
        return st;
      }
      bool withX = static_cast<const WQCC_DhImportFormat*>(format)->kind == WQCC_DH_IMPORT_PRIVATE;
      return KeyOfGroupNumber(ctx, number, withX ? x : nullptr, xLength, y, yLength, key);
    }
    case WQCC_DH_IMPORT_PUBLIC: {
      WQCC_Status st = WQCC_DerReadDhPublicKey(data, length, &number, &y, &yLength);
      if (st != WQCC_OK) {
        return st;
      }
      return KeyOfGroupNumber(ctx, number, nullptr, 0, y, yLength, key);
    }
    case WQCC_DH_IMPORT_GROUP_VALUE: {
      if (length != sizeof(WQCC_DhGroupValue)) {
        return WQCC_ARG;
      }
      WQCC_DhGroupValue record;
      memcpy(&record, data, sizeof(record));
      if (!Given(record.y, record.yLength) || WQCC_DhGroupIdToNumber(record.groupId, &number) != WQCC_OK) {
        return WQCC_ARG;
      }
      return KeyOfGroupNumber(ctx, number, nullptr, 0, record.y, record.yLength, key);
    }
    case WQCC_DH_IMPORT_NUMBERS: {
      if (length != sizeof(WQCC_DhNumbers)) {
        return WQCC_ARG;
      }
      WQCC_DhNumbers r;
      memcpy(&r, data, sizeof(r));
      if (!Given(r.p, r.pLength) || !Given(r.g, r.gLength) || !Given(r.y, r.yLength)) {
        return WQCC_ARG;
      }
      Parts parts{ctx};
      parts.p = FromBytes(ctx, r.p, r.pLength);
      parts.g = FromBytes(ctx, r.g, r.gLength);
      parts.y = FromBytes(ctx, r.y, r.yLength);
      if (Given(r.q, r.qLength)) parts.q = FromBytes(ctx, r.q, r.qLength);
      if (Given(r.x, r.xLength)) parts.x = FromBytes(ctx, r.x, r.xLength);
      if (!parts.p || !parts.g || !parts.y || (Given(r.q, r.qLength) && !parts.q) ||
          (Given(r.x, r.xLength) && !parts.x)) {
        return WQCC_MEM;
      }
      WQCC_DhKey* k = nullptr;
      WQCC_Status st = WQCC_DhKeyCreate(ctx, 0, parts.p, parts.g, parts.q, parts.x, parts.y, &k);
      if (st == WQCC_OK) {
        parts.Release();
        *key = k;
      }
      return st;
    }
    default:
      return WQCC_ARG;
  }
}

WQCC_Status WQCC_DhBlobLength(const void* key, const void* format, uint32_t* length) {
  WQRTC_CHECK(key != nullptr && length != nullptr);
  if (key == nullptr || length == nullptr || AsKey(key)->groupId == 0) {
    return WQCC_ARG;
  }
  return EncodeBlob(AsKey(key), nullptr, 0, length);
}

WQCC_Status WQCC_DhExportBlob(const void* key, const void* format, uint8_t* out, uint32_t length) {
  WQRTC_CHECK(key != nullptr && out != nullptr);
  if (key == nullptr || out == nullptr || length == 0 || AsKey(key)->groupId == 0) {
    return WQCC_ARG;
  }
  const WQCC_DhKey* k = AsKey(key);
  uint32_t size = 0;
  WQCC_Status st = EncodeBlob(k, nullptr, 0, &size);
  if (st != WQCC_OK) {
    return st;
  }
  if (size != length) {
    return WQCC_OVER;
  }
  auto* blob = static_cast<uint8_t*>(WQCC_Alloc(k->ctx, size));
  if (blob == nullptr) {
    return WQCC_MEM;
  }
  st = EncodeBlob(k, blob, size, &size);
  if (st == WQCC_OK) {
    memcpy(out, blob, size);
  }
  WQCC_WipeAndVerify(blob, size);
  WQCC_Free(k->ctx, blob);
  return st;
}

// ---- agreement -------------------------------------------------------------------------------

namespace {

WQCC_Status KeyLength(const void* key, uint32_t* length) {
  WQRTC_CHECK(key != nullptr && length != nullptr);
  if (key == nullptr || length == nullptr) {
    return WQCC_ARG;
  }
  *length = AsKey(key)->s;
  return WQCC_OK;
}

}  // namespace

WQCC_Status WQCC_DhGetByteLength(const void* key, uint32_t* length) { return KeyLength(key, length); }
WQCC_Status WQCC_DhSecretLength(const void* key, uint32_t* length) { return KeyLength(key, length); }
WQCC_Status WQCC_DhPublicValueLength(const void* key, uint32_t* length) { return KeyLength(key, length); }

WQCC_Status WQCC_DhComputeShared(const void* peerKey, const void* ownKey, uint8_t* out, uint32_t length) {
  WQRTC_CHECK(peerKey != nullptr && ownKey != nullptr && out != nullptr);
  if (peerKey == nullptr || ownKey == nullptr || out == nullptr) {
    return WQCC_ARG;
  }
  const WQCC_DhKey* peer = AsKey(peerKey);
  const WQCC_DhKey* own = AsKey(ownKey);
  WQRTC_CHECK(own->x != nullptr);
  if (WQCC_DhSameGroup(peer, own) == 0 || own->x == nullptr || length != peer->s) {
    return WQCC_ARG;
  }
  if (WQCC_BnCompare(peer->y, own->p) >= 0) {
    return WQCC_ARG;
  }
  WQCC_BigNum* z = nullptr;
  WQCC_Status st = wqbn::ModExpSecretAlloc(own->ctx, peer->y, own->x, own->p, &z);
  if (st != WQCC_OK) {
    return st;
  }
  // z + 1 must not be 1, 2 or p: no shared value of 0, 1 or p - 1.
  WQCC_BigNum* zPlus1 = WQCC_BnCreate(own->ctx, 32 * own->p->length + 32);
  if (zPlus1 == nullptr) {
    WQCC_BnFreeSecret(own->ctx, z);
    return WQCC_MEM;
  }
  WQCC_BnCopy(zPlus1, z);
  WQCC_BnAddWord(zPlus1, 1);
  bool degenerate = WQCC_BnCompareWord(zPlus1, 2) <= 0 || WQCC_BnCompare(zPlus1, own->p) == 0;
  WQCC_BnFreeSecret(own->ctx, zPlus1);
  st = degenerate ? WQCC_DATA : WQCC_BnStoreBytes(z, out, length);
  WQCC_BnFreeSecret(own->ctx, z);
  return st;
}

WQCC_Status WQCC_DhAgreeWithNewKey(const void* peerPublicKey, WQCC_RandomCallback random, void* randomState,
                                   uint8_t* secret, uint32_t secretLength, uint8_t* ephemeralPublic,
                                   uint32_t ephemeralLength) {
  WQRTC_CHECK(peerPublicKey != nullptr && random != nullptr && secret != nullptr && ephemeralPublic != nullptr);
  if (peerPublicKey == nullptr || random == nullptr || secret == nullptr || secretLength == 0 ||
      ephemeralPublic == nullptr || ephemeralLength == 0) {
    return WQCC_ARG;
  }
  const WQCC_DhKey* peer = AsKey(peerPublicKey);
  void* pub = nullptr;
  void* priv = nullptr;
  WQCC_Status st = WQCC_DhGenerateLike(peer->ctx, random, randomState, nullptr, peer, &pub, &priv);
  if (st == WQCC_OK) {
    const WQCC_DhKey* mine = AsKey(priv);
    st = ephemeralLength == mine->s ? WQCC_BnStoreBytes(mine->y, ephemeralPublic, ephemeralLength) : WQCC_ARG;
    if (st == WQCC_OK) {
      st = secretLength == peer->s ? WQCC_DhComputeShared(peer, priv, secret, secretLength) : WQCC_ARG;
    }
  }
  WQCC_DhKeyFree(pub);
  WQCC_DhKeyFree(priv);
  if (st != WQCC_OK) {
    WQCC_WipeAndVerify(secret, secretLength);
  }
  return st;
}

WQCC_Status WQCC_DhAgreeWithValue(const WQCC_Allocator* ctx, const void* ownPrivateKey, const uint8_t* peerValue,
                                  uint32_t peerLength, uint8_t* secret, uint32_t secretLength) {
  WQRTC_CHECK(ownPrivateKey != nullptr && peerValue != nullptr && secret != nullptr);
  if (ownPrivateKey == nullptr || peerValue == nullptr || peerLength == 0 || secret == nullptr) {
    return WQCC_ARG;
  }
  const WQCC_DhKey* own = AsKey(ownPrivateKey);
  if (own->groupId == 0) {
    return WQCC_ARG;
  }
  WQCC_DhGroupValue record{own->groupId, peerValue, peerLength};
  WQCC_DhImportFormat format{WQCC_DH_IMPORT_GROUP_VALUE};
  void* peer = nullptr;
  WQCC_Status st = WQCC_DhImport(ctx, &format, reinterpret_cast<const uint8_t*>(&record), sizeof(record), &peer);
  if (st == WQCC_OK) {
    st = secretLength == own->s ? WQCC_DhComputeShared(peer, own, secret, secretLength) : WQCC_ARG;
  }
  WQCC_DhKeyFree(peer);
  if (st != WQCC_OK && secretLength != 0) {
    WQCC_WipeAndVerify(secret, secretLength);
  }
  return st;
}

const WQCC_AsymKeyDesc WQCC_DhKeyDescriptor = {
    WQCC_KIND_ASYM_KEY, WQCC_DhGenerate, WQCC_DhGenerateLike, WQCC_DhKeyFree,       WQCC_DhExportBlob,
    WQCC_DhBlobLength,  WQCC_DhImport,   WQCC_DhKeyDuplicate, WQCC_DhModulusLength,
};

const WQCC_AgreementDesc WQCC_DhAgreementDescriptorAlt = {
    WQCC_KIND_AGREEMENT, &WQCC_DhKeyDescriptor, WQCC_DhGetByteLength, WQCC_DhComputeShared,
    nullptr,             nullptr,               nullptr,              nullptr,
};

const WQCC_AgreementDesc WQCC_DhAgreementDescriptor = {
    WQCC_KIND_AGREEMENT,      &WQCC_DhKeyDescriptor,  nullptr, nullptr, WQCC_DhSecretLength,
    WQCC_DhPublicValueLength, WQCC_DhAgreeWithNewKey, WQCC_DhAgreeWithValue,
};
