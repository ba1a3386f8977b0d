// Descriptors of the control table, shared by the decoder and the encoder.
#pragma once

#include <cstddef>
#include <cstdint>

#include "asn1/asnrt.h"

namespace asnrt {

enum class Kind : uint8_t {
  Sequence,
  SequenceOf,
  SetOf,
  Choice,
  Integer,      // WQAsnOctets with the content octets
  Int32,        // int32_t
  UInt16,       // uint16_t
  UInt32,       // uint32_t
  Enumerated,   // int32_t
  Boolean,      // uint8_t, 1 for TRUE
  Null,         // one byte
  Oid,          // WQAsnEncodedOid
  OctetString,  // WQAsnOctets
  BitString,    // WQAsnBitString
  BitString16,  // WQAsnBitString16
  UtcTime,      // WQAsnRtTime
  GeneralizedTime,
  String,       // character string in one of the Form layouts
  Open,         // any one element, kept whole in a WQAsnOctets
  Deferred,     // one element of a given type, kept whole in a WQAsnDeferred
};

// Layout of a character string's generated value.
enum class Form : uint8_t {
  InPlace,          // char[capacity], NUL-ended
  Chars32,          // WQAsnChars32
  Chars16,          // WQAsnChars16
  Utf16Counted,     // WQAsnUtf16Counted
  Utf16Terminated,  // WQAsnUtf16Terminated
  Ucs4Counted16,    // WQAsnUcs4Counted16
  Ucs4Counted32,    // WQAsnUcs4Counted32
};

enum TagMode : uint8_t { kNoTag, kImplicit, kExplicit };
enum Presence : uint8_t { kRequired, kOptional, kDefault };

// Universal tags of the character strings.
enum : uint8_t {
  kUtf8String = 12,
  kNumericString = 18,
  kPrintableString = 19,
  kTeletexString = 20,
  kIa5String = 22,
  kVisibleString = 26,
  kUniversalString = 28,
  kBmpString = 30,
};

constexpr uint16_t kAnyType = 0xFFFF;  // Deferred without a fixed type
constexpr uint8_t kUnordered = 0x01;   // SET OF whose elements need not be sorted

struct Component {
  const char* name;
  uint16_t type;
  uint32_t offset;
  uint8_t tagMode;
  uint8_t tagClass;
  uint32_t tagNumber;
  uint8_t presence;
  uint8_t presenceMask;   // bit of the first mask byte, 0 for required
  int32_t defaultValue;   // kDefault of BOOLEAN and INTEGER types
};

struct TypeDesc {
  const char* name;
  Kind kind;
  uint32_t size;             // size of the generated value
  const Component* comps;    // Sequence and Choice
  uint8_t ncomps;
  uint16_t elem;             // SequenceOf/SetOf element, Deferred target
  uint8_t stringTag;         // String: universal tag
  Form form;                 // String
  uint32_t minSize;          // characters, octets or list elements
  uint32_t maxSize;          // 0: no upper bound
  int pdu;                   // 0: not a PDU
  uint8_t flags;
};

}  // namespace asnrt

struct ASN1RT_ControlTable {
  ASN1RT_InitFn init;
  const asnrt::TypeDesc* types;
  size_t ntypes;
};

struct ASN1RT_Context {
  uint32_t magic;
  const ASN1RT_ControlTable* table;
  uint32_t decodingFlags;
  uint32_t encodingFlags;
  int rules;
  bool linked;
};

namespace asnrt {

constexpr uint32_t kContextMagic = 0x41534E31;  // "ASN1"
constexpr int kMaxDepth = 32;

const TypeDesc* FindPdu(const ASN1RT_ControlTable* table, int pdu, uint16_t* index);

// Arena behind a decoded value: every allocation of one decode hangs from
// the value block's header and is wiped and freed with it.
struct Arena;
void* ArenaAlloc(Arena* arena, size_t n);

int DecodeInto(const ASN1RT_ControlTable* table, uint16_t type, Arena* arena,
               const unsigned char* bytes, size_t length, void* value);
int EncodeValue(const ASN1RT_ControlTable* table, uint16_t type, const void* value,
                WQDerWriter* out);

// Universal tag of a type, false for CHOICE and open values.
bool UniversalTag(const TypeDesc& t, uint32_t* number, bool* constructed);

}  // namespace asnrt
