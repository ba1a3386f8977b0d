// COM-like object model: IUnknown, interface ids, the two templates that give
// every class its IUnknown, factories, a reference-holding smart pointer, and
// the GUID enumerator.
//
// A class implements its interfaces like this:
//
//   class CFoo : public CWQInternalComRootTpl<CFoo>, public virtual iFoo {
//    public:
//     using Interfaces = WQInterfaces<CFoo, iFoo>;
//     ...
//   };
//
// Every interface derives virtually from IUnknown and names its id as
// `static constexpr IID kIid`, so an object has exactly one IUnknown whose
// three operations the root template supplies. Ids of two interfaces may
// coincide; an object never implements two interfaces with one id.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstring>
#include <new>
#include <type_traits>
#include <utility>

#include "foundation/wqtypes.h"

// ---------------------------------------------------------------------------
// Interface ids.

// {XXXXXXXX-8804-4CA8-8868-7E3B9A0C41D5}
constexpr IID WQIID_Main(uint32_t data1) {
  return IID{data1, 0x8804, 0x4CA8, {0x88, 0x68, 0x7E, 0x3B, 0x9A, 0x0C, 0x41, 0xD5}};
}
// {XXXXXXXX-8804-0CA8-8868-7E3B9A0C41D5}
constexpr IID WQIID_Second(uint32_t data1) {
  return IID{data1, 0x8804, 0x0CA8, {0x88, 0x68, 0x7E, 0x3B, 0x9A, 0x0C, 0x41, 0xD5}};
}
// {XXXXXXXX-0CA8-0CA8-8868-7E3B9A0C41D5}
constexpr IID WQIID_Third(uint32_t data1) {
  return IID{data1, 0x0CA8, 0x0CA8, {0x88, 0x68, 0x7E, 0x3B, 0x9A, 0x0C, 0x41, 0xD5}};
}
// {000000C9-8804-4CA8-8868-7E3B9A0C4157}: the message queue and the directory
// search share it.
inline constexpr IID WQIID_C9 = {0x000000C9, 0x8804, 0x4CA8, {0x88, 0x68, 0x7E, 0x3B, 0x9A, 0x0C, 0x41, 0x57}};

inline constexpr IID IID_IUnknown = {0x00000000, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
// This system's id of IEnumGUID (Data4 begins 00 00).
inline constexpr IID IID_IEnumGUID = {0x0002E000, 0x0000, 0x0000, {0, 0, 0, 0, 0, 0, 0, 0x46}};
// The all-zero id asks an object for itself.
inline constexpr IID WQIID_NULL = {0, 0, 0, {0, 0, 0, 0, 0, 0, 0, 0}};

// Ids compare as two 64-bit words.
inline bool WQIID_Equal(const IID& a, const IID& b) {
  uint64_t wa[2];
  uint64_t wb[2];
  std::memcpy(wa, &a, sizeof wa);
  std::memcpy(wb, &b, sizeof wb);
  return wa[0] == wb[0] && wa[1] == wb[1];
}
inline bool WQIID_IsNull(const IID& id) { return WQIID_Equal(id, WQIID_NULL); }

// Class id stamped on the root storage of a new container.
inline constexpr CLSID CLSID_WQNewContainer = WQIID_Main(0x00000FE0);

// ---------------------------------------------------------------------------
// IUnknown: QueryInterface, AddRef, Release, then the two destructor slots.

struct IUnknown {
  virtual HRESULT QueryInterface(REFIID iid, void** out) = 0;
  virtual uint32_t AddRef() = 0;
  virtual uint32_t Release() = 0;

 protected:
  virtual ~IUnknown() = default;
};

// The table of interfaces a class answers, in the order QueryInterface tries
// them.
template <class T, class... Is>
struct WQInterfaces {
  static void* Find([[maybe_unused]] T* self, [[maybe_unused]] REFIID iid) {
    void* found = nullptr;
    ((found == nullptr && WQIID_Equal(iid, Is::kIid) ? (found = static_cast<Is*>(self), 0) : 0), ...);
    return found;
  }
};

// The reference count of one object; 0 when the object is built, changed only
// atomically.
template <class T>
class CWQCountRefRootTpl {
 public:
  CWQCountRefRootTpl() = default;
  CWQCountRefRootTpl(const CWQCountRefRootTpl&) = delete;
  CWQCountRefRootTpl& operator=(const CWQCountRefRootTpl&) = delete;
  virtual ~CWQCountRefRootTpl() = default;

 protected:
  std::atomic<int32_t> m_refCount{0};
};

// Gives class T its IUnknown from T::Interfaces.
template <class T>
class CWQInternalComRootTpl : private virtual CWQCountRefRootTpl<T>, public virtual IUnknown {
  friend T;  // T builds and destroys the private virtual base

 public:
  ~CWQInternalComRootTpl() override = default;

  // Steps of QueryInterface without the reference: the zero id gives the
  // object itself, IID_IUnknown its IUnknown, an implemented id that
  // interface, anything else NULL and E_NOINTERFACE.
  virtual HRESULT InternalQueryInterface(REFIID iid, void** out) {
    if (out == nullptr) {
      return E_INVALIDARG;
    }
    if (WQIID_IsNull(iid)) {
      *out = Self();
      return S_OK;
    }
    if (WQIID_Equal(iid, IID_IUnknown)) {
      *out = static_cast<IUnknown*>(this);
      return S_OK;
    }
    *out = T::Interfaces::Find(Self(), iid);
    return *out != nullptr ? S_OK : E_NOINTERFACE;
  }

  uint32_t AddRef() override {
    return static_cast<uint32_t>(this->m_refCount.fetch_add(1, std::memory_order_relaxed) + 1);
  }

  uint32_t Release() override {
    int32_t count = this->m_refCount.fetch_sub(1, std::memory_order_acq_rel) - 1;
    if (count == 0) {
      delete this;
    }
    return static_cast<uint32_t>(count);
  }

  HRESULT QueryInterface(REFIID iid, void** out) override {
    HRESULT hr = InternalQueryInterface(iid, out);
    if (SUCCEEDED(hr)) {
      AddRef();
    }
    return hr;
  }

  // The factory: a new object asked for iid, handed out with the only
  // reference. An id the class does not implement deletes the object again.
  static HRESULT CreateInstance(REFIID iid, void** out) {
    if (out == nullptr) {
      return E_INVALIDARG;
    }
    *out = nullptr;
    T* object = new (std::nothrow) T();
    if (object == nullptr) {
      return E_OUTOFMEMORY;
    }
    HRESULT hr = object->InternalQueryInterface(iid, out);
    if (FAILED(hr)) {
      *out = nullptr;
      delete object;
      return hr;
    }
    object->AddRef();
    return S_OK;
  }

  // The second factory form: the object is built with one reference, filled
  // by fill(T*) (a failure releases it), asked for iid and released again,
  // so the caller holds the only reference. Positive results become S_OK.
  template <class Fill>
  static HRESULT CreateInstanceFilled(REFIID iid, void** out, Fill&& fill) {
    if (out == nullptr) {
      return E_INVALIDARG;
    }
    *out = nullptr;
    T* object = new (std::nothrow) T();
    if (object == nullptr) {
      return E_OUTOFMEMORY;
    }
    object->AddRef();
    HRESULT hr = fill(object);
    if (SUCCEEDED(hr)) {
      hr = object->QueryInterface(iid, out);
    }
    object->Release();
    if (FAILED(hr)) {
      *out = nullptr;
      return hr;
    }
    return S_OK;
  }

 private:
  T* Self() {
    if constexpr (requires(CWQInternalComRootTpl* p) { static_cast<T*>(p); }) {
      return static_cast<T*>(this);
    } else {
      return dynamic_cast<T*>(this);  // the root is a virtual base of T
    }
  }
};

// ---------------------------------------------------------------------------
// Holds one reference to an interface and releases it when it goes.

template <class I>
class WQComPtr {
 public:
  WQComPtr() = default;
  // Takes over a reference the caller already holds.
  explicit WQComPtr(I* adopted) : p_(adopted) {}
  WQComPtr(const WQComPtr& other) : p_(other.p_) {
    if (p_ != nullptr) {
      p_->AddRef();
    }
  }
  WQComPtr(WQComPtr&& other) noexcept : p_(other.p_) { other.p_ = nullptr; }
  WQComPtr& operator=(WQComPtr other) noexcept {
    std::swap(p_, other.p_);
    return *this;
  }
  ~WQComPtr() { Reset(); }

  // Adds a reference of its own.
  static WQComPtr Share(I* p) {
    if (p != nullptr) {
      p->AddRef();
    }
    return WQComPtr(p);
  }

  I* Get() const { return p_; }
  I* operator->() const { return p_; }
  explicit operator bool() const { return p_ != nullptr; }

  // For out parameters: releases what is held and hands out the slot.
  I** Put() {
    Reset();
    return &p_;
  }
  void** PutVoid() { return reinterpret_cast<void**>(Put()); }

  // Hands the reference to the caller.
  I* Detach() {
    I* p = p_;
    p_ = nullptr;
    return p;
  }

  void Reset() {
    if (p_ != nullptr) {
      I* p = p_;
      p_ = nullptr;
      p->Release();
    }
  }

  // QueryInterface for Other's id into *out.
  template <class Other>
  HRESULT As(WQComPtr<Other>* out) const {
    if (p_ == nullptr || out == nullptr) {
      return E_INVALIDARG;
    }
    if constexpr (std::is_same_v<Other, IUnknown>) {
      return p_->QueryInterface(IID_IUnknown, out->PutVoid());
    } else {
      return p_->QueryInterface(Other::kIid, out->PutVoid());
    }
  }

 private:
  I* p_ = nullptr;
};

// ---------------------------------------------------------------------------
// The GUID enumerator.

struct IEnumGUID : public virtual IUnknown {
  static constexpr IID kIid = IID_IEnumGUID;
  // Zero-fills all n entries, then copies up to n GUIDs from the position
  // on; S_OK when n were copied, else S_FALSE. fetched may be NULL.
  virtual HRESULT Next(uint32_t n, GUID* array, uint32_t* fetched) = 0;
  virtual HRESULT Skip(uint32_t n) = 0;
  virtual HRESULT Reset() = 0;
  // A new enumerator over a copy of the whole array, at position 0.
  virtual HRESULT Clone(IEnumGUID** out) = 0;
};

// An enumerator over a copy of count GUIDs, with one reference.
HRESULT WQCOM_CreateEnumGUID(const GUID* guids, uint32_t count, IEnumGUID** out);
