// Runtime entry points: contexts, value blocks and their arenas, buffers and
// OID text conversions.
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <strings.h>

#include "runtime/rt_internal.h"

namespace asnrt {

struct ArenaBlock {
  ArenaBlock* next;
  size_t size;
};

struct Arena {
  ArenaBlock* blocks;
};

namespace {

constexpr uint64_t kValueMagic = 0x5751564C55455631ull;

// Header in front of every decoded value block.
struct alignas(16) ValueHeader {
  uint64_t magic;
  int32_t pdu;
  uint32_t valueSize;
  Arena arena;
};

constexpr size_t kBlockHeader = (sizeof(ArenaBlock) + 15) & ~size_t{15};

ValueHeader* HeaderOf(void* value) {
  return reinterpret_cast<ValueHeader*>(static_cast<unsigned char*>(value) - sizeof(ValueHeader));
}

void FreeArena(Arena* arena) {
  ArenaBlock* b = arena->blocks;
  while (b != nullptr) {
    ArenaBlock* next = b->next;
    explicit_bzero(b, kBlockHeader + b->size);
    free(b);
    b = next;
  }
  arena->blocks = nullptr;
}

bool ContextReady(const ASN1RT_Context* ctx) {
  return ctx != nullptr && ctx->magic == kContextMagic && ctx->table != nullptr && ctx->linked;
}

}  // namespace

void* ArenaAlloc(Arena* arena, size_t n) {
  if (n > WQDER_MAX_LENGTH * size_t{4} + 64) {
    return nullptr;
  }
  auto* b = static_cast<ArenaBlock*>(calloc(1, kBlockHeader + n));
  if (b == nullptr) {
    return nullptr;
  }
  b->size = n;
  b->next = arena->blocks;
  arena->blocks = b;
  return reinterpret_cast<unsigned char*>(b) + kBlockHeader;
}

const TypeDesc* FindPdu(const ASN1RT_ControlTable* table, int pdu, uint16_t* index) {
  if (table == nullptr || pdu <= 0) {
    return nullptr;
  }
  for (size_t i = 0; i < table->ntypes; i++) {
    if (table->types[i].pdu == pdu) {
      if (index != nullptr) {
        *index = static_cast<uint16_t>(i);
      }
      return &table->types[i];
    }
  }
  return nullptr;
}

}  // namespace asnrt

using namespace asnrt;

size_t ASN1RT_ContextSize() { return sizeof(ASN1RT_Context); }

int ASN1RT_InitContext(ASN1RT_Context* ctx, const ASN1RT_ControlTable* table) {
  if (ctx == nullptr || table == nullptr || table->types == nullptr) {
    return ASN1RT_E_BAD_ARGUMENT;
  }
  memset(ctx, 0, sizeof *ctx);
  ctx->magic = kContextMagic;
  ctx->table = table;
  ctx->rules = 3;
  ctx->decodingFlags = 0x200;
  ctx->encodingFlags = 0x200;
  if (table->init != nullptr) {
    int err = table->init(ctx);
    if (err != ASN1RT_OK) {
      ctx->magic = 0;
      return err;
    }
  }
  return ASN1RT_OK;
}

int ASN1RT_TermContext(ASN1RT_Context* ctx) {
  if (ctx == nullptr || ctx->magic != kContextMagic) {
    return ASN1RT_E_NOT_INITIALISED;
  }
  memset(ctx, 0, sizeof *ctx);
  return ASN1RT_OK;
}

int ASN1RT_LinkBerDerCodec(ASN1RT_Context* ctx) {
  if (ctx == nullptr || ctx->magic != kContextMagic) {
    return ASN1RT_E_NOT_INITIALISED;
  }
  ctx->linked = true;
  return ASN1RT_OK;
}

int ASN1RT_SetDecodingFlags(ASN1RT_Context* ctx, uint32_t flags) {
  if (ctx == nullptr || ctx->magic != kContextMagic) {
    return ASN1RT_E_NOT_INITIALISED;
  }
  ctx->decodingFlags = flags | 0x200;
  return ASN1RT_OK;
}

int ASN1RT_SetEncodingFlags(ASN1RT_Context* ctx, uint32_t flags) {
  if (ctx == nullptr || ctx->magic != kContextMagic) {
    return ASN1RT_E_NOT_INITIALISED;
  }
  ctx->encodingFlags = flags | 0x200;
  return ASN1RT_OK;
}

int ASN1RT_SetEncodingRules(ASN1RT_Context* ctx, int rules) {
  if (ctx == nullptr || ctx->magic != kContextMagic) {
    return ASN1RT_E_NOT_INITIALISED;
  }
  if (rules != 3) {
    return ASN1RT_E_BAD_ARGUMENT;  // DER only
  }
  ctx->rules = rules;
  return ASN1RT_OK;
}

int ASN1RT_Decode(ASN1RT_Context* ctx, int* pdu, const unsigned char* bytes, uint64_t length,
                  void** value) {
  if (!ContextReady(ctx)) {
    return ASN1RT_E_NOT_INITIALISED;
  }
  if (pdu == nullptr || value == nullptr || (bytes == nullptr && length != 0)) {
    return ASN1RT_E_BAD_ARGUMENT;
  }
  if (length > WQDER_MAX_LENGTH) {
    return ASN1RT_E_TOO_LARGE;
  }
  uint16_t type;
  const TypeDesc* t = FindPdu(ctx->table, *pdu, &type);
  if (t == nullptr) {
    return ASN1RT_E_UNKNOWN_PDU;
  }
  ValueHeader* h;
  bool fresh = *value == nullptr;
  if (fresh) {
    void* block = calloc(1, sizeof(ValueHeader) + t->size);
    if (block == nullptr) {
      return ASN1RT_E_NO_MEMORY;
    }
    h = new (block) ValueHeader{kValueMagic, *pdu, t->size, Arena{nullptr}};
  } else {
    h = HeaderOf(*value);
    if (h->magic != kValueMagic || h->pdu != *pdu) {
      return ASN1RT_E_WRONG_VALUE;
    }
    FreeArena(&h->arena);
    explicit_bzero(h + 1, h->valueSize);
  }
  void* v = h + 1;
  // Decode from a private copy so the value never points into the caller's input.
  unsigned char* copy = static_cast<unsigned char*>(ArenaAlloc(&h->arena, length + 1));
  int err = ASN1RT_E_NO_MEMORY;
  if (copy != nullptr) {
    if (length != 0) {
      memcpy(copy, bytes, length);
    }
    err = DecodeInto(ctx->table, type, &h->arena, copy, length, v);
  }
  if (err != ASN1RT_OK) {
    FreeArena(&h->arena);
    explicit_bzero(v, h->valueSize);
    if (fresh) {
      explicit_bzero(h, sizeof *h);
      free(h);
    }
    return err;
  }
  *value = v;
  return ASN1RT_OK;
}

int ASN1RT_Encode(ASN1RT_Context* ctx, int pdu, const void* value, ASN1RT_Buffer* out) {
  if (!ContextReady(ctx)) {
    return ASN1RT_E_NOT_INITIALISED;
  }
  if (value == nullptr || out == nullptr) {
    return ASN1RT_E_BAD_ARGUMENT;
  }
  out->length = 0;
  out->bytes = nullptr;
  uint16_t type;
  if (FindPdu(ctx->table, pdu, &type) == nullptr) {
    return ASN1RT_E_UNKNOWN_PDU;
  }
  WQDerWriter w;
  int err = EncodeValue(ctx->table, type, value, &w);
  if (err != ASN1RT_OK) {
    return err;
  }
  uint64_t n = 0;
  unsigned char* bytes = w.Release(&n);
  if (bytes == nullptr) {
    return w.error() != 0 ? w.error() : ASN1RT_E_NO_MEMORY;
  }
  out->length = n;
  out->bytes = bytes;
  return ASN1RT_OK;
}

int ASN1RT_FreePdu(ASN1RT_Context* ctx, int pdu, void* value) {
  if (value == nullptr) {
    return ASN1RT_OK;
  }
  ValueHeader* h = HeaderOf(value);
  if (h->magic != kValueMagic) {
    return ASN1RT_E_WRONG_VALUE;
  }
  FreeArena(&h->arena);
  explicit_bzero(h, sizeof *h + h->valueSize);
  free(h);
  return ASN1RT_OK;
}

int ASN1RT_FreeBuffer(ASN1RT_Context* ctx, void* bytes) {
  WQDER_FreeBuffer(bytes);
  return ASN1RT_OK;
}

int ASN1RT_EncodedOidToDotted(ASN1RT_Context* ctx, const WQAsnEncodedOid* oid, char** text) {
  if (oid == nullptr || text == nullptr || (oid->length > 0 && oid->bytes == nullptr)) {
    return ASN1RT_E_BAD_ARGUMENT;
  }
  *text = nullptr;
  std::string out;
  uint64_t arc = 0;
  bool first = true;
  bool start = true;
  for (uint16_t i = 0; i < oid->length; i++) {
    uint8_t b = oid->bytes[i];
    if (start && b == 0x80) {
      return ASN1RT_E_BAD_VALUE;
    }
    if (arc > (UINT64_MAX >> 7)) {
      return ASN1RT_E_BAD_VALUE;  // arc wider than 64 bits
    }
    arc = (arc << 7) | (b & 0x7F);
    start = (b & 0x80) == 0;
    if (!start) {
      continue;
    }
    if (first) {
      uint64_t top = arc < 40 ? 0 : (arc < 80 ? 1 : 2);
      out += std::to_string(top);
      out += '.';
      out += std::to_string(arc - 40 * top);
      first = false;
    } else {
      out += '.';
      out += std::to_string(arc);
    }
    arc = 0;
  }
  if (!start || oid->length == 0) {
    return ASN1RT_E_BAD_VALUE;
  }
  unsigned char* buf = WQDER_AllocBuffer(out.size() + 1);
  if (buf == nullptr) {
    return ASN1RT_E_NO_MEMORY;
  }
  memcpy(buf, out.c_str(), out.size() + 1);
  *text = reinterpret_cast<char*>(buf);
  return ASN1RT_OK;
}

int ASN1RT_DottedToEncodedOid(ASN1RT_Context* ctx, const char* text, WQAsnEncodedOid* oid) {
  if (text == nullptr || oid == nullptr) {
    return ASN1RT_E_BAD_ARGUMENT;
  }
  oid->length = 0;
  oid->bytes = nullptr;
  uint64_t arcs[128];
  size_t count = 0;
  const char* p = text;
  while (true) {
    if (*p < '0' || *p > '9' || count == 128 || (p[0] == '0' && p[1] >= '0' && p[1] <= '9')) {
      return ASN1RT_E_BAD_OID_TEXT;
    }
    uint64_t v = 0;
    while (*p >= '0' && *p <= '9') {
      if (v > (UINT64_MAX - 9) / 10) {
        return ASN1RT_E_BAD_OID_TEXT;
      }
      v = v * 10 + static_cast<uint64_t>(*p - '0');
      p++;
    }
    arcs[count++] = v;
    if (*p == 0) {
      break;
    }
    if (*p != '.') {
      return ASN1RT_E_BAD_OID_TEXT;
    }
    p++;
  }
  if (count < 2 || arcs[0] > 2 || (arcs[0] < 2 && arcs[1] > 39) ||
      arcs[1] > UINT64_MAX - 80) {
    return ASN1RT_E_BAD_OID_TEXT;
  }
  unsigned char out[128 * 10];
  size_t n = 0;
  for (size_t i = 1; i < count; i++) {
    uint64_t v = i == 1 ? arcs[0] * 40 + arcs[1] : arcs[i];
    unsigned char groups[10];
    int g = 0;
    do {
      groups[g++] = v & 0x7F;
      v >>= 7;
    } while (v != 0);
    while (g > 0) {
      g--;
      out[n++] = static_cast<unsigned char>(groups[g] | (g > 0 ? 0x80 : 0));
    }
  }
  unsigned char* buf = WQDER_AllocBuffer(n);
  if (buf == nullptr) {
    return ASN1RT_E_NO_MEMORY;
  }
  memcpy(buf, out, n);
  oid->length = static_cast<uint16_t>(n);
  oid->bytes = buf;
  return ASN1RT_OK;
}

size_t ASN1RT_PduValueSize(const ASN1RT_ControlTable* table, int pdu) {
  const TypeDesc* t = FindPdu(table, pdu, nullptr);
  return t == nullptr ? 0 : t->size;
}

const char* ASN1RT_PduTypeName(const ASN1RT_ControlTable* table, int pdu) {
  const TypeDesc* t = FindPdu(table, pdu, nullptr);
  return t == nullptr ? nullptr : t->name;
}

size_t ASN1RT_ListPdus(const ASN1RT_ControlTable* table, int* out, size_t max) {
  size_t n = 0;
  for (size_t i = 0; table != nullptr && i < table->ntypes; i++) {
    if (table->types[i].pdu != 0) {
      if (out != nullptr && n < max) {
        out[n] = table->types[i].pdu;
      }
      n++;
    }
  }
  return n;
}
