// Accesses ("wrappings"): the content key encrypted for one way of opening
// it, with what is needed to try that way again. Three kinds: password,
// certificate (RSA public key of a certificate) and indirect (RSA public key
// of an access file named by its file name). A wrapping only holds data: the
// callers derive, wrap and unwrap through the crypto access service and hand
// the fields over in the parameter records below.
//
// The collection (iCtlWrappings) keeps the accesses of one content key in
// insertion order; its stored form groups them by kind, each group ordered
// by creation time and id.
//
// Strings and buffers are counted strings (WQBstr); what a getter hands out
// is a copy that belongs to the caller, except the ...Ptr getters.
#pragma once

#include <cstdint>

#include "access/wqctl.h"
#include "cryptoaccess/wqcaaccess.h"
#include "cryptocore/kdf.h"
#include "foundation/wqcom.h"
#include "foundation/wqtypes.h"

inline constexpr IID IID_iCtlWrappings = WQIID_Main(0x00000043);
inline constexpr IID IID_iCtlWrapping = WQIID_Main(0x00000044);
inline constexpr IID IID_iCtlWrappingPwd = WQIID_Main(0x00000045);
inline constexpr IID IID_iCtlWrappingRSA = WQIID_Main(0x00000046);
inline constexpr IID IID_iCtlWrappingInd = WQIID_Main(0x00000087);

// Kinds of access (eWQAccessType).
enum eWQAccessType : uint32_t {
  WQACC_TYPE_PASSWORD = 1,
  WQACC_TYPE_CERTIFICATE = 2,
  WQACC_TYPE_INDIRECT = 4,
};

// Access flags: the same bits in a wrapping, its parameter record and its
// description.
enum : uint32_t {
  WQACC_FLAG_RECOVERY = 0x01,
  WQACC_FLAG_ADMIN = 0x02,
  WQACC_FLAG_MANDATORY = 0x04,
  WQACC_FLAG_08 = 0x08,
  WQACC_FLAG_10 = 0x10,           // left out of the access counts and listings
  WQACC_FLAG_MARKED = 0x20,       // password accesses the cm command marks
  WQACC_FLAG_SOS_ONLY = 0x40,
  WQACC_FLAG_NO_ADMIN_INSIDE = 0x80,  // indirect only: inner accesses lose 0x02
  WQACC_FLAG_REPLACED = 0x100,    // superseded by the access of the linked id
};

// A creation time that was never recorded (2004-01-01 00:00:00 UTC): not
// stored, and a record without a creation time reads back as it.
inline constexpr WQFileTime WQACC_UNRECORDED_TIME = 0x01C3CFFA32F20000ull;

// Attached objects of the indirect wrapping and the collection.
inline constexpr uint32_t WQACC_ATTACHED_MAX = 10;
inline constexpr uint32_t WQACC_ATTACHED_ACCESS_FILE = 1;  // indirect: the loaded access file
inline constexpr uint32_t WQACC_ATTACHED_SOS = 2;          // collection: the owner's SOS list

// ---------------------------------------------------------------------------
// Records.

// WQAccessDescription: the flat description of one access (cryptoaccess/wqcaaccess.h).

// Frees every string of the record and zeroes it; NULL is ignored.
void WQACC_ClearAccessRecord(WQAccessDescription* record);
// Clears count records and frees the array (malloc); NULL or 0 does nothing.
void WQACC_FreeAccessRecords(WQAccessDescription* records, uint32_t count);
// Deep copy; E_POINTER for a NULL argument; E_OUTOFMEMORY leaves a partial
// copy the caller clears.
HRESULT WQACC_CopyAccessRecord(WQAccessDescription* destination, const WQAccessDescription* source);

// The whole state of a password access.
struct WQPwdAccessRecord {
  WQBstr label;
  uint8_t id[16];  // MD5 of the UTF-16 form of the label
  uint32_t flags;
  WQBstr wrappedKey;
  uint32_t wrapMechanism;  // password encryption scheme of the key-encryption key
  WQBstr wrapSalt;
  uint32_t wrapIterations;
  uint32_t verifierMechanism;  // password MAC scheme of the verifier
  WQBstr verifier;
  WQBstr verifierSalt;
  uint32_t verifierIterations;
  uint32_t keyType;  // padded-CBC algorithm id the derived key wraps with
  WQFileTime creationTime;
  WQFileTime modificationTime;
  uint32_t hasLinkedId;
  uint8_t linkedId[16];
};

// The whole state of a certificate access.
struct WQRsaAccessRecord {
  WQBstr label;
  uint8_t id[16];  // key id of the certificate's public key
  uint32_t flags;
  WQBstr wrappedKey;
  uint32_t rsaScheme;
  WQBstr certificate;  // DER
  WQFileTime creationTime;
  WQFileTime modificationTime;
  uint32_t proofKind;  // 0: no key proof
  WQBstr proofChallenge;
  WQBstr proofValue;
  uint32_t hasLinkedId;
  uint8_t linkedId[16];
};

// The whole state of an indirect access.
struct WQIndAccessRecord {
  WQBstr label;  // the access file's label
  uint8_t id[16];  // key id of the access file's public key = its file id
  uint32_t flags;
  WQBstr wrappedKey;
  uint32_t rsaScheme;
  WQBstr accessFileKey;   // DER RSAPublicKey
  WQBstr accessFileName;  // a file name only, never a path
  WQFileTime creationTime;
  WQFileTime modificationTime;
  uint32_t proofKind;
  WQBstr proofChallenge;
  WQBstr proofValue;
};

// Free: wipes the secret buffers (wrapped key, salts, verifier), frees
// every string and zeroes the record; NULL is ignored. Copy: deep copy; on
// E_OUTOFMEMORY the target is left zeroed.
void WQACC_FreePwdAccessRecord(WQPwdAccessRecord* record);
HRESULT WQACC_CopyPwdAccessRecord(WQPwdAccessRecord* destination, const WQPwdAccessRecord* source);
void WQACC_FreeRsaAccessRecord(WQRsaAccessRecord* record);
// The wrapped key is always copied (absent: an empty buffer), the
// certificate only when not empty.
HRESULT WQACC_CopyRsaAccessRecord(WQRsaAccessRecord* destination, const WQRsaAccessRecord* source);
void WQACC_FreeIndAccessRecord(WQIndAccessRecord* record);
HRESULT WQACC_CopyIndAccessRecord(WQIndAccessRecord* destination, const WQIndAccessRecord* source);

// ---------------------------------------------------------------------------
// Interfaces. Slot numbers count from 5 (after IUnknown and the two
// destructor slots).

struct iCtlWrapping : public virtual IUnknown {
  static constexpr IID kIid = IID_iCtlWrapping;
  // E_OUTOFMEMORY when a copy fails; the record is then untouched.
  virtual HRESULT GetDescription(WQAccessDescription* description) = 0;  // 5
  // E_OUTOFMEMORY also for a wrapping without a label.
  virtual HRESULT GetLabel(WQBstr* label) = 0;  // 6
  virtual const wchar_t* GetLabelPtr() = 0;  // 7
  virtual HRESULT GetId(uint8_t* id) = 0;  // 8: 16 bytes
  virtual int32_t IsRecovery() = 0;  // 9: indirect always 0
  virtual int32_t IsAdmin() = 0;  // 10: indirect always 0
  virtual int32_t IsFlag08() = 0;  // 11
  virtual int32_t IsFlag04() = 0;  // 12
  virtual uint32_t GetFlags() = 0;  // 13
  virtual void SetFlags(uint32_t flags) = 0;  // 14
  virtual HRESULT GetWrappedKey(WQBstr* wrappedKey) = 0;  // 15
  virtual uint32_t GetType() = 0;  // 16: eWQAccessType
  virtual HRESULT GetCreationTime(WQFileTime* time) = 0;  // 17
  virtual HRESULT GetModificationTime(WQFileTime* time) = 0;  // 18
  // Path copied; NULL clears it. Never stored.
  virtual HRESULT SetSource(const wchar_t* path, uint32_t kind) = 0;  // 19
  // Each out optional; the path is written only when one is set.
  virtual HRESULT GetSource(WQBstr* path, uint32_t* kind) = 0;  // 20
  // E_NOTFOUND without a linked id (indirect: always).
  virtual HRESULT GetLinkedId(uint8_t* id) = 0;  // 21
  virtual void SetLinkedId(const uint8_t* id) = 0;  // 22: indirect does nothing
};

struct iCtlWrappingPwd : public virtual IUnknown {
  static constexpr IID kIid = IID_iCtlWrappingPwd;
  virtual uint32_t GetFlags() = 0;  // 5
  virtual void SetFlags(uint32_t flags) = 0;  // 6
  // Each out optional.
  virtual HRESULT GetKdfParams(uint32_t* wrapMechanism, WQBstr* wrapSalt, uint32_t* wrapIterations) = 0;  // 7
  virtual HRESULT GetKdfDetails(WQBstr* verifier, uint32_t* verifierMechanism, WQBstr* verifierSalt,
                                uint32_t* verifierIterations) = 0;  // 8
  virtual HRESULT GetKeyType(uint32_t* keyType) = 0;  // 9
  // Replaces the whole state (source and extension map included); a failure
  // leaves the wrapping empty.
  virtual HRESULT SetFromRecord(const WQPwdAccessRecord* record) = 0;  // 10
  // A deep copy freed with WQACC_FreePwdAccessRecord.
  virtual HRESULT GetRecord(WQPwdAccessRecord* record) = 0;  // 11
  virtual HRESULT GetCreationTime(WQFileTime* time) = 0;  // 12
  virtual HRESULT GetModificationTime(WQFileTime* time) = 0;  // 13
};

struct iCtlWrappingRSA : public virtual IUnknown {
  static constexpr IID kIid = IID_iCtlWrappingRSA;
  virtual uint32_t GetFlags() = 0;  // 5
  virtual void SetFlags(uint32_t flags) = 0;  // 6
  // Each out optional.
  virtual HRESULT GetKeyParams(uint32_t* proofKind, WQBstr* proofChallenge, WQBstr* proofValue) = 0;  // 7
  virtual HRESULT GetRsaScheme(uint32_t* scheme) = 0;  // 8
  // NULL with S_OK when there is none.
  virtual HRESULT GetCertificate(WQBstr* certificate) = 0;  // 9
  virtual HRESULT SetFromRecord(const WQRsaAccessRecord* record) = 0;  // 10
  virtual HRESULT GetRecord(WQRsaAccessRecord* record) = 0;  // 11
  virtual HRESULT GetCreationTime(WQFileTime* time) = 0;  // 12
  virtual HRESULT GetModificationTime(WQFileTime* time) = 0;  // 13
};

struct iCtlWrappingInd : public virtual IUnknown {
  static constexpr IID kIid = IID_iCtlWrappingInd;
  virtual uint32_t GetFlags() = 0;  // 5
  virtual void SetFlags(uint32_t flags) = 0;  // 6
  virtual HRESULT GetKeyParams(uint32_t* proofKind, WQBstr* proofChallenge, WQBstr* proofValue) = 0;  // 7
  virtual HRESULT GetRsaScheme(uint32_t* scheme) = 0;  // 8
  // The name rules apply first; a refusal leaves the wrapping unchanged.
  // Attached objects are released with the old state.
  virtual HRESULT SetFromRecord(const WQIndAccessRecord* record) = 0;  // 9
  virtual HRESULT GetRecord(WQIndAccessRecord* record) = 0;  // 10
  virtual HRESULT GetAccessFileName(WQBstr* name) = 0;  // 11
  // The name rules apply; a refusal keeps the old name.
  virtual HRESULT SetAccessFileName(const WQBstr name) = 0;  // 12
  virtual HRESULT GetAccessFileKey(WQBstr* key) = 0;  // 13
  virtual int32_t IsFlag80() = 0;  // 14
  virtual HRESULT GetCreationTime(WQFileTime* time) = 0;  // 15
  virtual HRESULT GetModificationTime(WQFileTime* time) = 0;  // 16
};

struct iCtlWrappings : public virtual IUnknown {
  static constexpr IID kIid = IID_iCtlWrappings;
  virtual uint32_t GetCount() = 0;  // 5
  // One record per wrapping in list order; freed with
  // WQACC_FreeAccessRecords. An empty collection gives NULL and 0.
  virtual HRESULT GetDescriptions(WQAccessDescription** records, uint32_t* count) = 0;  // 6
  // Position from 1; out optional, with a reference.
  virtual HRESULT GetItem(uint32_t position, iCtlWrapping** wrapping) = 0;  // 7
  // The first in list order; each out optional.
  virtual HRESULT FindById(const uint8_t* id, iCtlWrapping** wrapping, uint32_t* position) = 0;  // 8
  // Every wrapping with a reference each; the caller releases them and
  // frees the array with free(). Each out optional.
  virtual HRESULT GetAll(iCtlWrapping*** wrappings, uint32_t* count) = 0;  // 9
  virtual HRESULT EnumIds(IEnumGUID** ids) = 0;  // 10
  virtual HRESULT Remove(uint32_t position) = 0;  // 11
  // Appended with a reference; ids are not checked.
  virtual HRESULT Add(iCtlWrapping* wrapping) = 0;  // 12
  // A new empty wrapping of the kind carrying the collection's source; not
  // added. E_INTERNAL for another type.
  virtual HRESULT CreateWrapping(uint32_t type, iCtlWrapping** wrapping) = 0;  // 13
  virtual HRESULT SetSource(const wchar_t* path, uint32_t kind) = 0;  // 14
  virtual HRESULT GetSource(WQBstr* path, uint32_t* kind) = 0;  // 15
};

// ---------------------------------------------------------------------------
// Factories and helpers.

// Empty objects with one reference; E_INVALIDARG for a NULL out pointer.
HRESULT WQACC_CreateWrappingPwd(iCtlWrappingPwd** out);
HRESULT WQACC_CreateWrappingRSA(iCtlWrappingRSA** out);
HRESULT WQACC_CreateWrappingInd(iCtlWrappingInd** out);
HRESULT WQACC_CreateWrappings(iCtlWrappings** out);

// The stored order: older creation time first, then the smaller id
// (memcmp); 0 when a time or an id cannot be read.
int WQACC_CompareWrappingsByAge(iCtlWrapping* a, iCtlWrapping* b);

// Each out optional, set to 0 or 1: b holds an id a lacks; a holds an id b
// lacks; an access in both has different modification times.
HRESULT WQACC_CompareWrappings(iCtlWrappings* a, iCtlWrappings* b, uint32_t* bHasOther, uint32_t* aHasOther,
                               uint32_t* modificationDiffers);

// The first certificate access whose certificate differs from the given
// one but names the same identity (a renewed certificate); E_NOTFOUND.
HRESULT WQACC_FindCertificateAccessBySubject(iCtlWrappings* wrappings, const WQBstr certificate,
                                             iCtlWrapping** found);

// Rules for the access-file name an indirect access stores (n characters):
// E_INVALIDARG for n = 0; E_INVALID_NAME for a name the file systems of
// other platforms refuse (reserved device names, forbidden characters, a
// trailing full stop or blank, more than 255 characters) unless the
// technical setting DisableAfNameCheck is on. Whatever that setting says, a
// name holding '/' or NUL, or equal to "." or "..", is refused with
// E_INVALID_NAME: stored names never become paths.
HRESULT WQACC_CheckAccessFileName(const wchar_t* name, uint32_t n);

// Iteration counts of a new password access from the PBxIterationCount
// value: below 1000 (as an unsigned number) the count is 100000; above
// WQACC_MAX_ITERATION_COUNT it is refused with E_INVALIDARG. The verifier
// is derived with twice the count. Each out optional.
inline constexpr uint32_t WQACC_MAX_ITERATION_COUNT = WQCC_MAX_ITERATION_COUNT;
HRESULT WQACC_PasswordIterationCounts(int32_t policyValue, uint32_t* wrapIterations,
                                      uint32_t* verifierIterations);
