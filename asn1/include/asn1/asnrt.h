// The ASN.1 runtime: a strict DER decoder and encoder over generated values,
// driven by the control table made from asn1/defs/wqasn.asn. Operations
// return 0 or an ASN1RT_E_ error number (asnder.h).
#pragma once

#include <cstddef>
#include <cstdint>

#include "asn1/asnder.h"

// Generated form of OCTET STRING, unbounded INTEGER and open values.
struct WQAsnOctets {
  uint32_t length;
  unsigned char* bytes;
};

// Generated form of OBJECT IDENTIFIER: the X.690 content octets.
struct WQAsnEncodedOid {
  uint16_t length;
  unsigned char* bytes;
};

// Generated form of BIT STRING: length in bits, then the octets.
struct WQAsnBitString {
  uint32_t length;
  unsigned char* bytes;
};

// BIT STRING of a named bit list (KeyUsage): 16-bit bit count.
struct WQAsnBitString16 {
  uint16_t length;
  unsigned char* bytes;
};

// Generated form of UTCTime and GeneralizedTime. For a UTCTime the year
// holds the two-digit year.
struct WQAsnRtTime {
  int16_t year;
  int16_t month;
  int16_t day;
  int16_t hour;
  int16_t minute;
  int16_t second;
  int16_t millisec;
  int16_t utcOffset;  // minutes; only read when utc is 0
  uint8_t utc;        // 1: written with Z
};

// Component held undecoded: the complete encoding, decoded later by its own
// PDU number (same layout as WQAsnPduBlob of the codec).
struct WQAsnDeferred {
  int32_t pdu;
  uint64_t length;
  unsigned char* bytes;
  void* value;
};

// Runtime encoding buffer handed out by ASN1RT_Encode.
struct ASN1RT_Buffer {
  uint64_t length;
  unsigned char* bytes;
};

struct ASN1RT_ControlTable;
struct ASN1RT_Context;

// Initialiser at the head of the control table: links the codec parts into
// a context.
typedef int (*ASN1RT_InitFn)(ASN1RT_Context* ctx);

// The process-wide control table; Init of every codec gets this pointer.
extern const ASN1RT_ControlTable* const g_WQASN_ControlTable;
int WQASN_InitControlTable(ASN1RT_Context* ctx);

// Size of the context block a caller allocates (zero-filled) for InitContext.
size_t ASN1RT_ContextSize();

int ASN1RT_InitContext(ASN1RT_Context* ctx, const ASN1RT_ControlTable* table);
int ASN1RT_TermContext(ASN1RT_Context* ctx);
int ASN1RT_LinkBerDerCodec(ASN1RT_Context* ctx);
int ASN1RT_SetDecodingFlags(ASN1RT_Context* ctx, uint32_t flags);
int ASN1RT_SetEncodingFlags(ASN1RT_Context* ctx, uint32_t flags);
int ASN1RT_SetEncodingRules(ASN1RT_Context* ctx, int rules);  // 3 = DER, the only one

// Decodes input as PDU *pdu into *value (a new zero-filled value block when
// *value is NULL, else the block a previous decode of the same PDU made).
// On failure everything built is freed; a new block is not handed out.
int ASN1RT_Decode(ASN1RT_Context* ctx, int* pdu, const unsigned char* bytes, uint64_t length,
                  void** value);
// Encodes a generated value (which may point anywhere) into a new buffer.
int ASN1RT_Encode(ASN1RT_Context* ctx, int pdu, const void* value, ASN1RT_Buffer* out);
// Frees a decoded value block and everything hanging from it, wiped.
int ASN1RT_FreePdu(ASN1RT_Context* ctx, int pdu, void* value);
// Frees a runtime buffer (encoding or dotted text), wiped.
int ASN1RT_FreeBuffer(ASN1RT_Context* ctx, void* bytes);

// OID conversions; the results are runtime buffers (ASN1RT_FreeBuffer).
int ASN1RT_EncodedOidToDotted(ASN1RT_Context* ctx, const WQAsnEncodedOid* oid, char** text);
int ASN1RT_DottedToEncodedOid(ASN1RT_Context* ctx, const char* text, WQAsnEncodedOid* oid);

// Size of the generated value of a PDU, 0 for an unknown PDU.
size_t ASN1RT_PduValueSize(const ASN1RT_ControlTable* table, int pdu);
// Name of the ASN.1 type of a PDU (for tools and tests), NULL when unknown.
const char* ASN1RT_PduTypeName(const ASN1RT_ControlTable* table, int pdu);
// Every PDU number of the table, in table order; returns the count.
size_t ASN1RT_ListPdus(const ASN1RT_ControlTable* table, int* out, size_t max);
