// Bounds-checked reader and writer of DER elements. Every byte of outside
// input is read through WQDerReader, so a short or lying length is an error
// and never an over-read.
#pragma once

#include <cstddef>
#include <cstdint>

// Runtime error numbers (0 is success); the codec maps them to facility 0x78.
enum : int {
  ASN1RT_OK = 0,
  ASN1RT_E_TRUNCATED = 1,        // input ends inside an element
  ASN1RT_E_BAD_TAG = 2,          // tag other than expected, or badly encoded
  ASN1RT_E_BAD_LENGTH = 3,       // indefinite or non-minimal length
  ASN1RT_E_TOO_LARGE = 4,        // a length of 2^31 or more
  ASN1RT_E_TRAILING = 5,         // bytes after the end of the value
  ASN1RT_E_CONSTRAINT = 6,       // size or character-set constraint broken
  ASN1RT_E_TOO_DEEP = 7,         // nesting deeper than the decoder allows
  ASN1RT_E_NO_MEMORY = 8,
  ASN1RT_E_UNKNOWN_PDU = 9,
  ASN1RT_E_BAD_VALUE = 10,       // content not in DER form (integer, boolean...)
  ASN1RT_E_BAD_ARGUMENT = 11,
  ASN1RT_E_NOT_INITIALISED = 12,
  ASN1RT_E_BAD_OID_TEXT = 13,
  ASN1RT_E_WRONG_VALUE = 14,     // a value block that belongs to another PDU
};

enum : uint8_t {
  WQDER_UNIVERSAL = 0,
  WQDER_APPLICATION = 1,
  WQDER_CONTEXT = 2,
  WQDER_PRIVATE = 3,
};

struct WQDerTag {
  uint8_t tagClass;  // WQDER_UNIVERSAL ...
  bool constructed;
  uint32_t number;
};

inline bool operator==(const WQDerTag& a, const WQDerTag& b) {
  return a.tagClass == b.tagClass && a.constructed == b.constructed && a.number == b.number;
}

// Largest content length accepted anywhere (lengths of 2^31 and more are refused).
constexpr uint64_t WQDER_MAX_LENGTH = 0x7FFFFFFFu;

struct WQDerReader {
  const uint8_t* data;
  size_t length;
};

inline WQDerReader WQDER_Reader(const uint8_t* data, size_t length) { return {data, length}; }

bool WQDER_GetU8(WQDerReader* r, uint8_t* out);
bool WQDER_GetBytes(WQDerReader* r, const uint8_t** out, size_t n);

// Reads one element: its tag, its contents (a sub-reader over them) and,
// when whole is given, the complete element (header and contents).
// Refuses indefinite lengths, non-minimal lengths and tags, lengths of 2^31
// or more and lengths beyond the input. Returns an ASN1RT_ number.
int WQDER_GetElement(WQDerReader* r, WQDerTag* tag, WQDerReader* contents,
                     WQDerReader* whole = nullptr);

// The tag of the next element without consuming it.
int WQDER_PeekTag(const WQDerReader* r, WQDerTag* tag);

// Growable output buffer; wipes every buffer it lets go of, since encodings
// may hold private keys.
class WQDerWriter {
 public:
  WQDerWriter() = default;
  ~WQDerWriter();
  WQDerWriter(const WQDerWriter&) = delete;
  WQDerWriter& operator=(const WQDerWriter&) = delete;

  bool AddU8(uint8_t b);
  bool AddBytes(const uint8_t* p, size_t n);
  // Writes the tag and a one-byte length placeholder; returns the mark that
  // EndElement needs.
  size_t BeginElement(const WQDerTag& tag);
  // Fixes the length of the element begun at mark, moving its contents
  // when the length needs more than one byte.
  bool EndElement(size_t mark);
  bool AddElement(const WQDerTag& tag, const uint8_t* contents, size_t n);

  bool failed() const { return failed_; }
  int error() const { return error_; }
  size_t size() const { return length_; }
  const uint8_t* data() const { return buffer_; }
  // Hands the bytes to the caller (malloc'd, with the runtime buffer
  // header so that ASN1RT_FreeBuffer can release it); nullptr on failure.
  uint8_t* Release(uint64_t* length);

 private:
  bool Grow(size_t extra);
  bool Fail(int error);
  uint8_t* buffer_ = nullptr;  // points past the buffer header
  size_t length_ = 0;
  size_t capacity_ = 0;
  bool failed_ = false;
  int error_ = 0;
};

// Runtime buffers (encodings, dotted texts) carry their size just before the
// bytes so that they can be wiped when freed.
uint8_t* WQDER_AllocBuffer(size_t n);
void WQDER_FreeBuffer(void* bytes);
