// Tagged binary records: a flat run of typed elements (big-endian u16 tag,
// u8 type, a zero byte, big-endian u32 length, value), written and read
// against a schema of tags with minimum and maximum occurrences; and the
// in-place encipherment of protected record bodies.
//
// Tag bit 15 marks an element a reader must understand. A schema row with
// tag r takes the elements whose tag t is r or whose t | 0x8000 is r; a
// getter asking for tag a finds elements written with a or, when a has bit
// 15, with a without it.
#pragma once

#include <cstddef>
#include <cstdint>

#include "foundation/wqconv.h"
#include "foundation/wqtypes.h"

// ---------------------------------------------------------------------------
// Result codes of the format

constexpr HRESULT E_WQTLV_TAG_NOT_IN_SCHEMA = static_cast<HRESULT>(0x807A0082u);  // writer
constexpr HRESULT E_WQTLV_TOO_MANY = static_cast<HRESULT>(0x807A0083u);
constexpr HRESULT E_WQTLV_WRONG_TYPE = static_cast<HRESULT>(0x807A0084u);
constexpr HRESULT E_WQTLV_UNKNOWN_CRITICAL = static_cast<HRESULT>(0x807A0085u);  // reader
constexpr HRESULT E_WQTLV_TOO_FEW = static_cast<HRESULT>(0x807A0086u);

// ---------------------------------------------------------------------------
// Element types, modes and the schema

enum : uint32_t {
  WQTLV_TYPE_BOOL = 1,    // one byte, 0 or 1
  WQTLV_TYPE_UINT32 = 2,  // big-endian
  WQTLV_TYPE_GUID = 3,    // 16 raw bytes
  WQTLV_TYPE_STRING = 4,  // UTF-16LE without terminator
  WQTLV_TYPE_BLOB = 5,
  WQTLV_TYPE_RECORD = 6,  // the bytes of another finished record
  WQTLV_TYPE_UINT64 = 7,  // big-endian
};

enum : uint32_t {
  WQTLV_MODE_WRITER = 1,
  WQTLV_MODE_READER = 2,
};

constexpr uint16_t WQTLV_TAG_CRITICAL = 0x8000;
constexpr uint32_t WQTLV_HEADER_SIZE = 8;

// One row of a constant schema table; the table ends with a row of tag 0.
struct WQTlvSchemaRow {
  uint16_t tag;
  uint16_t reserved;  // 0
  uint32_t type;
  uint16_t minimum;
  uint16_t maximum;
};

struct WQTlvContext;

bool WQTLV_IsValidType(uint32_t type);

// ---------------------------------------------------------------------------
// Objects. All memory of an object comes from its allocation and free
// functions (both NULL for malloc and free; one without the other is
// refused). The schema is not copied and must outlive the object.

HRESULT WQTLV_Create(uint32_t mode, const WQTlvSchemaRow* schema, WQAllocFunc allocFn, WQFreeFunc freeFn,
                     WQTlvContext** out);
// Back to empty: a writer drops its bytes; counters, index, converted
// strings and the load status are cleared.
HRESULT WQTLV_Reset(WQTlvContext* tlv);
void WQTLV_Destroy(WQTlvContext* tlv);

// ---------------------------------------------------------------------------
// Writer. A failed put leaves the record as it was. Puts on a reader give
// E_UNEXPECTED.

HRESULT WQTLV_PutBool(WQTlvContext* tlv, uint16_t tag, int value);  // non-zero is written as 1
HRESULT WQTLV_PutUInt32(WQTlvContext* tlv, uint16_t tag, uint32_t value);
HRESULT WQTLV_PutUInt64(WQTlvContext* tlv, uint16_t tag, uint64_t value);
HRESULT WQTLV_PutGuid(WQTlvContext* tlv, uint16_t tag, const void* bytes16);
// The UTF-16 form of the first chars characters; a character above
// U+10FFFF or a surrogate code point gives E_INVALIDARG.
HRESULT WQTLV_PutString(WQTlvContext* tlv, uint16_t tag, const wchar_t* text, uint32_t chars);
// NULL bytes with length 0 write an empty value.
HRESULT WQTLV_PutBlob(WQTlvContext* tlv, uint16_t tag, const void* bytes, uint32_t length);
HRESULT WQTLV_PutRecord(WQTlvContext* tlv, uint16_t tag, const void* bytes, uint32_t length);
// Checks the minimums and hands out the record, which stays the writer's
// until reset or destroy (NULL and 0 when nothing was written).
HRESULT WQTLV_Finish(WQTlvContext* tlv, const uint8_t** record, uint32_t* length);

// ---------------------------------------------------------------------------
// Reader. The loaded bytes are not copied and must stay valid while the
// reader is used. A failed load keeps its status, which every getter
// returns until the next load.

HRESULT WQTLV_Load(WQTlvContext* tlv, const void* record, uint32_t length);

// Getters: occurrence n counts from 1. E_INVALIDARG for a NULL object or
// out pointer, E_UNEXPECTED for a writer or an empty reader, the failed load
// status, E_NOTFOUND when there is no n-th element of the tag,
// E_WQTLV_WRONG_TYPE for an element of another type, E_INVALID_DATA for a
// fixed-size value of another length. Outputs are written on success only.
HRESULT WQTLV_GetBool(WQTlvContext* tlv, uint16_t tag, uint32_t n, int* value);  // the value byte
HRESULT WQTLV_GetUInt32(WQTlvContext* tlv, uint16_t tag, uint32_t n, uint32_t* value);
HRESULT WQTLV_GetUInt64(WQTlvContext* tlv, uint16_t tag, uint32_t n, uint64_t* value);
HRESULT WQTLV_GetGuid(WQTlvContext* tlv, uint16_t tag, uint32_t n, void* bytes16);
// The text converted once and kept by the reader (valid until reset, load
// or destroy; not to be freed); chars counts up to its first NUL. A value
// that is not UTF-16 gives E_INVALIDARG.
HRESULT WQTLV_GetString(WQTlvContext* tlv, uint16_t tag, uint32_t n, const wchar_t** text, uint32_t* chars);
// Pointers into the loaded bytes.
HRESULT WQTLV_GetBlob(WQTlvContext* tlv, uint16_t tag, uint32_t n, const uint8_t** bytes, uint32_t* length);
HRESULT WQTLV_GetRecord(WQTlvContext* tlv, uint16_t tag, uint32_t n, const uint8_t** bytes, uint32_t* length);

// Length of the record at the start of bytes that other bytes may follow:
// the record ends with the value at *valueOffset of *valueLength bytes.
// Resets the reader. E_INVALID_DATA when no element is accepted.
HRESULT WQTLV_MeasureRecord(WQTlvContext* tlv, const void* bytes, uint32_t length, uint32_t* valueOffset,
                            uint32_t* valueLength);

// ---------------------------------------------------------------------------
// Protected records: AES-128 in CBC-stream mode (CBC over the full blocks,
// a final partial block XORed with the encryption of the last ciphertext
// block or of the IV) under the record-protection key, a 16-byte setting
// read from WQPROT_RECORD_KEY_FILE for each call and wiped afterwards.
//
// Codes: E_INVALIDARG for a NULL IV or NULL data with a length; E_INTERNAL
// for an IV length other than 16 or a cipher failure; E_NOT_INITIALIZED
// when no record cipher is registered; the file's error (E_FILE_NOT_FOUND,
// E_DENIED ...) when the key setting cannot be read and
// E_WQ_CRYPTO_KEY_INVALID when it is not 32 hexadecimal digits;
// E_OUTOFMEMORY when the key object cannot be made.

inline constexpr const char* WQPROT_RECORD_KEY_FILE = "/etc/korvo/record-protection.key";
constexpr uint32_t WQPROT_BLOCK_SIZE = 16;
constexpr uint32_t WQPROT_KEY_SIZE = 16;

// Deciphers in place; length 0 does nothing.
HRESULT WQPROT_DecryptInPlace(const uint8_t* iv, uint32_t ivLength, uint8_t* data, uint32_t length);
// Fills the IV buffer with random bytes, then enciphers in place.
HRESULT WQPROT_EncryptInPlace(uint8_t* iv, uint32_t ivLength, uint8_t* data, uint32_t length);
// Enciphers in place with the given IV.
HRESULT WQPROT_EncryptWithIV(const uint8_t* iv, uint32_t ivLength, uint8_t* data, uint32_t length);

// The same two directions with a key the caller holds instead of the
// setting (length WQPROT_KEY_SIZE).
HRESULT WQPROT_DecryptWithKey(const uint8_t* key, uint32_t keyLength, const uint8_t* iv, uint32_t ivLength,
                              uint8_t* data, uint32_t length);
HRESULT WQPROT_EncryptWithKey(const uint8_t* key, uint32_t keyLength, const uint8_t* iv, uint32_t ivLength,
                              uint8_t* data, uint32_t length);

// The key setting: text of exactly 32 hexadecimal digits, optionally
// followed by one line feed, into 16 bytes (E_WQ_CRYPTO_KEY_INVALID for any
// other text; key untouched then).
HRESULT WQPROT_ParseRecordKey(const char* text, size_t length, uint8_t key[16]);
// Reads and parses WQPROT_RECORD_KEY_FILE; the caller wipes the key.
HRESULT WQPROT_ReadRecordKey(uint8_t key[16]);
// Fuzz and test programs only, which have no setting of their own: a key
// of theirs used instead of the setting until it is cleared (NULL; the
// copy is wiped). The product never calls it. E_INVALIDARG for a length
// other than WQPROT_KEY_SIZE.
HRESULT WQPROT_SetRecordKeyOverride(const uint8_t* key, uint32_t length);

// ---------------------------------------------------------------------------
// The cipher under protected records. The foundation does not reach the
// crypto core by itself: the program registers the crypto core's table at
// start-up. Status words of the entries: 0 success, 2 out of memory, any
// other value a failure.

constexpr uint32_t WQTLV_CIPHER_OK = 0;
constexpr uint32_t WQTLV_CIPHER_NO_MEMORY = 2;

struct WQTlvRecordCipher {
  // AES key object for a key of 16 bytes; its schedule is wiped by keyFree.
  uint32_t (*keyCreate)(const uint8_t* key, uint32_t length, void** keyObject);
  void (*keyFree)(void* keyObject);
  // CBC-stream with a 16-byte IV; in and out may be the same buffer and
  // have the same length.
  uint32_t (*encrypt)(void* keyObject, const uint8_t* in, uint32_t length, const uint8_t* iv,
                      uint32_t ivLength, uint8_t* out);
  uint32_t (*decrypt)(void* keyObject, const uint8_t* in, uint32_t length, const uint8_t* iv,
                      uint32_t ivLength, uint8_t* out);
  // Result code; fills out with length random bytes.
  HRESULT (*randomBytes)(uint8_t* out, uint32_t length);
};

// Registers the table (not copied; NULL removes it). E_INVALIDARG for a
// table with a missing entry.
HRESULT WQTLV_SetRecordCipher(const WQTlvRecordCipher* cipher);
const WQTlvRecordCipher* WQTLV_GetRecordCipher();
