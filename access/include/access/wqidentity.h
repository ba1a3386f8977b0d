// User identities carried with access files: the identity object (nine
// texts, a set of further names, typed records), the approval that binds an
// identity to a certificate, and the two identity lists an object with an
// extension map can carry.
#pragma once

#include <cstdint>

#include "access/wqctl.h"
#include "foundation/wqcom.h"
#include "foundation/wqtypes.h"

inline constexpr IID IID_iWQUserIdentity = WQIID_Third(0x00000012);
inline constexpr IID IID_iWQApprovedUserIdentity = WQIID_Third(0x00000019);
// Extension ids of the two lists.
inline constexpr GUID EXTID_UserIdentityList = WQIID_Main(0x00000257);
inline constexpr GUID EXTID_ApprovedIdentityList = WQIID_Second(0x00000018);

// A stored approval of another version.
inline constexpr HRESULT E_WQACC_APPROVAL_VERSION = static_cast<HRESULT>(0x807A0407u);

struct WQIdentityPair {
  WQBstr name;
  WQBstr value;
};

// Only kind 1 has content (its pair); other kinds are kept by kind alone.
struct WQIdentityRecord {
  uint32_t kind;
  WQIdentityPair* pair;
};

// Frees each record of an array of record pointers and the array (free);
// NULL is ignored.
void WQACC_FreeIdentityRecords(WQIdentityRecord** records, uint32_t count);

// One person. Text2 is the name identity lists key by; Text1 is never
// stored (an approved-identity list puts the thumbprint of the approval's
// certificate there). Getters of texts return the identity's own text.
struct iWQUserIdentity : public virtual IUnknown {
  static constexpr IID kIid = IID_iWQUserIdentity;
  virtual void Clear() = 0;  // 5
  // A new identity read from this one's encoding.
  virtual HRESULT Clone(iWQUserIdentity** out) = 0;  // 6
  // A new counted byte string. E_INVALID_DATA for an empty (not absent)
  // Text2, which would read back as no name.
  virtual HRESULT Encode(WQBstr* out) = 0;  // 7
  virtual HRESULT Decode(const uint8_t* bytes, uint32_t size) = 0;  // 8
  // 1 when Text2 to Text9 and the values are equal ignoring case, else 0.
  virtual int32_t Compare(iWQUserIdentity* other) = 0;  // 9
  virtual const wchar_t* GetText1() = 0;  // 10
  virtual const wchar_t* GetText2() = 0;  // 11
  virtual const wchar_t* GetText3() = 0;  // 12
  virtual const wchar_t* GetText4() = 0;  // 13
  virtual const wchar_t* GetText5() = 0;  // 14
  virtual const wchar_t* GetText6() = 0;  // 15
  virtual const wchar_t* GetText7() = 0;  // 16
  virtual const wchar_t* GetText8() = 0;  // 17
  virtual int32_t GetInt() = 0;  // 18
  virtual const wchar_t* GetText9() = 0;  // 19
  // NULL array: the count alone. Otherwise a new array (free) of new copies
  // (WQBSTR_Free), NULL when there are none.
  virtual HRESULT GetValues(WQBstr** values, uint32_t* count) = 0;  // 20
  // As GetValues, deep copies freed with WQACC_FreeIdentityRecords;
  // E_INVALIDARG for a NULL count.
  virtual HRESULT GetRecords(WQIdentityRecord*** records, uint32_t* count) = 0;  // 21
  // A copy of the text, or NULL to clear.
  virtual HRESULT SetText1(const wchar_t* text) = 0;  // 22
  virtual HRESULT SetText2(const wchar_t* text) = 0;  // 23
  virtual HRESULT SetText3(const wchar_t* text) = 0;  // 24
  virtual HRESULT SetText4(const wchar_t* text) = 0;  // 25
  virtual HRESULT SetText5(const wchar_t* text) = 0;  // 26
  virtual HRESULT SetText6(const wchar_t* text) = 0;  // 27
  virtual HRESULT SetText7(const wchar_t* text) = 0;  // 28
  virtual HRESULT SetText8(const wchar_t* text) = 0;  // 29
  virtual HRESULT SetText9(const wchar_t* text) = 0;  // 30
  virtual void SetInt(int32_t value) = 0;  // 31
  // Copies, sorts (wcscmp) and replaces the values.
  virtual HRESULT SetValues(const wchar_t* const* values, uint32_t count) = 0;  // 32
  // Replaces the records; kind-1 values join the values, and the first
  // kind-1 name fills an absent Text2.
  virtual HRESULT SetRecords(WQIdentityRecord* const* records, uint32_t count) = 0;  // 33
};

HRESULT WQACC_CreateUserIdentity(iWQUserIdentity** out);

// An identity bound to a certificate, with the approval time and signer
// entries nobody checks.
struct iWQApprovedUserIdentity : public virtual IUnknown {
  static constexpr IID kIid = IID_iWQApprovedUserIdentity;
  virtual HRESULT InitNew() = 0;  // 5
  // Keeps the time.
  virtual void Clear() = 0;  // 6
  // E_INVALIDARG without an identity, E_INVALID_DATA without a
  // certificate, E_WQTLV_TOO_FEW without signers.
  virtual HRESULT Encode(WQBstr* out) = 0;  // 7
  virtual HRESULT Decode(const uint8_t* bytes, uint32_t size) = 0;  // 8
  virtual iWQUserIdentity* GetIdentity() = 0;  // 9: no new reference
  virtual uint32_t GetVersion() = 0;  // 10
  virtual const WQFileTime* GetTime() = 0;  // 11
  virtual WQBstr GetCertificate() = 0;  // 12: owned by the approval
  virtual void SetIdentity(iWQUserIdentity* identity) = 0;  // 13
  virtual void SetVersion(uint32_t version) = 0;  // 14
  virtual void SetTime(const WQFileTime* time) = 0;  // 15
  virtual HRESULT SetCertificate(const WQBstr certificate) = 0;  // 16
  virtual uint32_t GetSignerCount() = 0;  // 17
  virtual WQBstr GetSignerData(uint32_t index) = 0;  // 18: owned by the approval
  virtual void GetSignerValues(uint32_t index, uint32_t* second, uint32_t* first) = 0;  // 19
  virtual HRESULT RemoveSigner(uint32_t index) = 0;  // 20
  virtual HRESULT AddSigner(const uint8_t* data, uint32_t length, uint32_t first, uint32_t second) = 0;  // 21
};

HRESULT WQACC_CreateApprovedUserIdentity(iWQApprovedUserIdentity** out);

// The thumbprint text of a certificate: its SHA-1 digest as upper-case hex
// pairs separated by blanks (a new counted string).
HRESULT WQACC_ThumbprintText(const WQBstr certificate, WQBstr* text);

// The lists of an object with an extension map (obj: any of its
// interfaces). Arrays are new (free) and hold one reference per object.
HRESULT WQACC_GetAccessUserIdentity(IUnknown* obj, iWQUserIdentity** identity);
HRESULT WQACC_GetAccessUserIdentities(IUnknown* obj, iWQUserIdentity*** identities, uint32_t* count);
// E_INVALIDARG for an identity without a name (absent or empty Text2).
HRESULT WQACC_AddAccessUserIdentity(iWQUserIdentity* identity, IUnknown* obj);
HRESULT WQACC_RemoveAccessUserIdentity(iWQUserIdentity* identity, IUnknown* obj);
HRESULT WQACC_GetApprovedIdentities(IUnknown* obj, iWQApprovedUserIdentity*** approvals, uint32_t* count);
HRESULT WQACC_SetApprovedIdentities(IUnknown* obj, iWQApprovedUserIdentity* const* approvals, uint32_t count);
HRESULT WQACC_GetAllUserIdentities(IUnknown* obj, iWQUserIdentity*** identities, uint32_t* count);
