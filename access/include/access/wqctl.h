// Interfaces shared by the access objects: encoding to and from tagged
// records, cloning and parked objects, and the extension map that access
// files and wrappings carry.
#pragma once

#include <cstdint>

#include "foundation/wqcom.h"
#include "foundation/wqtypes.h"

inline constexpr IID IID_iCtlEncoderDecoder = WQIID_Main(0x00000042);
inline constexpr IID IID_iCtlObject = WQIID_Main(0x00000083);
inline constexpr IID IID_iCtlExtensions = WQIID_Main(0x00000205);

// The stored form of an object.
struct iCtlEncoderDecoder : public virtual IUnknown {
  static constexpr IID kIid = IID_iCtlEncoderDecoder;
  // A new malloc buffer the caller frees; NULL and 0 for an empty form.
  virtual HRESULT Encode(uint8_t** bytes, uint32_t* size) = 0;  // 5
  virtual HRESULT Decode(const uint8_t* bytes, uint32_t size) = 0;  // 6
};

struct iCtlObject : public virtual IUnknown {
  static constexpr IID kIid = IID_iCtlObject;
  virtual HRESULT Clone(iCtlObject** out) = 0;  // 5
  // Objects that owners park at indices 1 to 10; never stored or cloned.
  virtual void SetAttached(uint32_t index, IUnknown* object) = 0;  // 6
  virtual IUnknown* GetAttached(uint32_t index) = 0;  // 7
};

// Extension values filed under 16-byte ids, each with a slot for a live
// object that is never stored.
struct iCtlExtensions : public virtual IUnknown {
  static constexpr IID kIid = IID_iCtlExtensions;
  virtual uint32_t GetCount() = 0;  // 5
  // index from 0; each out optional.
  virtual HRESULT GetAt(uint32_t index, uint8_t* id, WQBstr* value) = 0;  // 6
  // Adds a copy; an id already present keeps its value (still S_OK).
  virtual HRESULT SetValue(const uint8_t* id, const WQBstr value) = 0;  // 7
  virtual HRESULT GetValue(const uint8_t* id, WQBstr* value) = 0;  // 8
  virtual HRESULT Remove(const uint8_t* id) = 0;  // 9
  virtual HRESULT SetObject(const uint8_t* id, IUnknown* object) = 0;  // 10
  virtual HRESULT GetObject(const uint8_t* id, IUnknown** object) = 0;  // 11
  virtual void Clear() = 0;  // 12
  virtual HRESULT CopyTo(iCtlExtensions* target) = 0;  // 13
};

// The map as a base of the classes that carry one. The owner's COM root
// gives it its IUnknown and answers IID_iCtlExtensions.
class CWQCtlExtensionsBase : public virtual iCtlExtensions {
 public:
  CWQCtlExtensionsBase() = default;
  CWQCtlExtensionsBase(const CWQCtlExtensionsBase&) = delete;
  CWQCtlExtensionsBase& operator=(const CWQCtlExtensionsBase&) = delete;
  ~CWQCtlExtensionsBase() override;

  uint32_t GetCount() override;
  HRESULT GetAt(uint32_t index, uint8_t* id, WQBstr* value) override;
  HRESULT SetValue(const uint8_t* id, const WQBstr value) override;
  HRESULT GetValue(const uint8_t* id, WQBstr* value) override;
  HRESULT Remove(const uint8_t* id) override;
  HRESULT SetObject(const uint8_t* id, IUnknown* object) override;
  HRESULT GetObject(const uint8_t* id, IUnknown** object) override;
  void Clear() override;
  HRESULT CopyTo(iCtlExtensions* target) override;

  // The map record (NULL and 0 when no entry has a value).
  HRESULT EncodeExtensions(uint8_t** bytes, uint32_t* size);
  // Adds the items of a map record; entries already present stay.
  HRESULT DecodeExtensions(const uint8_t* bytes, uint32_t size);

 private:
  struct Entry;
  Entry* Find(const uint8_t* id);
  Entry* head_ = nullptr;  // ascending memcmp order of the ids
  uint32_t count_ = 0;
};

// The map on its own (no part of the system creates one).
HRESULT WQACC_CreateExtensionsContainer(iCtlExtensions** out);

// Frees a counted buffer that may hold secrets after wiping it.
void WQACC_WipeFreeBstr(WQBstr value);
