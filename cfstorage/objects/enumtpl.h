// One shape for the enumerators over engine walks (storage elements,
// properties): the engine hands out the first item when the walk starts, so
// it is held back until the first Next or Skip.
#pragma once

#include <cstdlib>
#include <cstring>

#include "cfstorage/cfobjects.h"

// Traits supply the engine calls and the record conversion:
//   using Source, Handle, Info, Record;
//   static HRESULT First(Source*, Info*, Handle**);
//   static HRESULT Next(Handle*, Info*);
//   static void Close(Handle*);
//   static HRESULT Fill(Info*, Record*);  // takes or copies what the record keeps
//   static void Drop(Info*);              // frees what an unused item owns
//   static void Clear(Record*);           // frees what a filled record owns
// The most derived class adds CWQInternalComRootTpl (its reference count
// base can only be built by the final class).
template <class Interface, class Traits>
class CCFEnumTpl : public Interface {
 public:
  using Info = typename Traits::Info;
  using Record = typename Traits::Record;

  ~CCFEnumTpl() override {
    if (havePending_) {
      Traits::Drop(&pending_);
    }
    if (handle_ != nullptr) {
      Traits::Close(handle_);
    }
  }

  HRESULT Start(typename Traits::Source* source) {
    HRESULT hr = Traits::First(source, &pending_, &handle_);
    if (hr == CF_E_NOMORE) {
      finished_ = true;
      return S_OK;
    }
    if (FAILED(hr)) {
      return WQSTG_MapResult(hr);
    }
    havePending_ = true;
    return S_OK;
  }

  HRESULT Next(uint32_t count, Record* records, uint32_t* fetched) override {
    if (records == nullptr) {
      return STG_E_INVALIDPARAMETER;
    }
    if (finished_ || count == 0) {
      if (fetched != nullptr) {
        *fetched = 0;
      }
      return finished_ ? S_FALSE : S_OK;
    }
    memset(records, 0, sizeof(Record) * count);
    for (uint32_t i = 0; i < count; ++i) {
      Info info{};
      HRESULT hr = Fetch(&info);
      if (hr == CF_E_NOMORE) {
        if (fetched != nullptr) {
          *fetched = i;
        }
        return S_FALSE;
      }
      if (SUCCEEDED(hr)) {
        hr = Traits::Fill(&info, &records[i]);
      }
      if (FAILED(hr)) {
        Traits::Drop(&info);
        for (uint32_t j = 0; j < count; ++j) {
          Traits::Clear(&records[j]);
        }
        return WQSTG_MapResult(hr);
      }
    }
    if (fetched != nullptr) {
      *fetched = count;
    }
    return S_OK;
  }

  HRESULT Skip(uint32_t count) override {
    if (finished_) {
      return S_FALSE;
    }
    for (uint32_t i = 0; i < count; ++i) {
      Info info{};
      HRESULT hr = Fetch(&info);
      Traits::Drop(&info);
      if (hr == CF_E_NOMORE) {
        return S_FALSE;
      }
      if (FAILED(hr)) {
        return WQSTG_MapResult(hr);
      }
    }
    return S_OK;
  }
  HRESULT Reset() override { return E_NOTIMPL; }
  HRESULT Clone(Interface**) override { return E_NOTIMPL; }

 private:
  HRESULT Fetch(Info* info) {
    if (havePending_) {
      havePending_ = false;
      *info = pending_;
      pending_ = Info{};
      return S_OK;
    }
    return Traits::Next(handle_, info);
  }

  typename Traits::Handle* handle_ = nullptr;
  bool havePending_ = false;
  bool finished_ = false;
  Info pending_{};
};
