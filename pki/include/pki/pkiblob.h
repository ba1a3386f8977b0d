// What a buffer or file holds: a PKCS #12 key file, a PKCS #7 certificate
// list or an X.509 certificate, in DER or as base64 text (with or without
// PEM armour). Only the DER structure is checked; signatures, MACs and
// contents are not. No state, no lock.
#pragma once

#include <cstdint>

#include "foundation/wqtypes.h"

struct iCertApi;

enum : uint32_t {
  WQPKI_BLOB_UNKNOWN = 0,
  WQPKI_BLOB_P12_DER = 1,
  WQPKI_BLOB_P12_BASE64 = 2,
  WQPKI_BLOB_P7_DER = 3,
  WQPKI_BLOB_P7_BASE64 = 4,
  WQPKI_BLOB_CERT_DER = 5,
  WQPKI_BLOB_CERT_BASE64 = 6,
};

// The first of PKCS #12, PKCS #7 and certificate whose probe accepts the
// bytes, then the same on the base64-decoded text. For the base64 types
// the decoded DER goes to *decoded (optional; freed with WQBSTR_Free),
// otherwise it is set to NULL. S_OK whenever the classification ran.
HRESULT WQPKI_DetectPkiBlob(WQBstr blob, uint32_t* type, WQBstr* decoded);

// The same for a file. *content (optional) receives the decoded DER for the
// base64 types and the file as read for every other type.
HRESULT WQPKI_DetectPkiFile(const wchar_t* path, uint32_t* type, WQBstr* content);
// The same; for a certificate in PEM text *rest is the number of further
// certificates the file holds in armour of their own after the first block
// (which the certificate types read), else 0.
HRESULT WQPKI_DetectPkiFileWithRest(const wchar_t* path, uint32_t* type, WQBstr* content, uint32_t* rest);

// The armoured blocks (BEGIN line to END line) of text after its first one
// that read as a certificate.
uint32_t WQPKI_CountPemCertificatesAfterFirst(WQBstr text);

// 0 when equal, also when one of them carries one extra trailing zero
// byte; 1 otherwise.
int WQPKI_BlobEqualsBytes(WQBstr a, WQBstr b);

// Compares two decoded certificates by their identity strings; E_NOTFOUND
// when neither has any.
HRESULT WQPKI_SameCertificateIdentity(iCertApi* a, iCertApi* b, int* same);
