// The property storage object over a property-set handle and its property
// enumerator: PROPVARIANT values to and from the set's value requests.
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "cfstorage/cfobjects.h"
#include "cfstorage/cfpropset.h"
#include "enumtpl.h"
#include "foundation/wqstring.h"

namespace {

// Offers a property set as a COM property storage. StatPropStgWalk gives CCFEnumTpl the engine
// calls that CCFEnumSTATPROPSTG needs to list properties. CCFPropertyStorage owns the set handle
// and turns PROPSPEC and PROPVARIANT pairs into CfPropValue requests. ReadMultiple and ReadBlob
// call CfPropSetRead twice, first without a buffer to learn type and size, then with one. Writes
// collect all requests first and pass them to CfPropSetWrite in one call, so a bad argument is
// refused before anything is written.
struct StatPropStgWalk {
  using Source = CfPropSet;
  using Handle = CfPropEnum;
  using Info = CfPropInfo;
  using Record = STATPROPSTG;
  static HRESULT First(CfPropSet* s, CfPropInfo* i, CfPropEnum** h) { return CfPropSetEnumFirst(s, i, h); }
  static HRESULT Next(CfPropEnum* h, CfPropInfo* i) { return CfPropSetEnumNext(h, i); }
  static void Close(CfPropEnum* h) { CfPropSetEnumClose(h); }
  static HRESULT Fill(CfPropInfo* info, STATPROPSTG* r) {
    r->lpwstrName = info->name;  // the record takes the engine's copy
    // Nulled because the record now owns the string and Clear frees it; a Drop of this info must
    // not free it again.
    info->name = nullptr;
    r->propid = info->id;
    r->vt = static_cast<uint16_t>(info->type);
    return S_OK;
  }
  static void Drop(CfPropInfo* info) {
    free(info->name);
    info->name = nullptr;
  }
  static void Clear(STATPROPSTG* r) {
    free(r->lpwstrName);
    r->lpwstrName = nullptr;
  }
};

class CCFEnumSTATPROPSTG : public CWQInternalComRootTpl<CCFEnumSTATPROPSTG>,
                           public CCFEnumTpl<IEnumSTATPROPSTG, StatPropStgWalk> {
 public:
  using Interfaces = WQInterfaces<CCFEnumSTATPROPSTG, IEnumSTATPROPSTG>;
};

// Fills in either the name or the id. The null buffer makes the first CfPropSetRead a query that
// only fills in type and size.
CfPropValue Request(const PROPSPEC& spec) {
  return CfPropValue{spec.ulKind == PRSPEC_PROPID ? nullptr : spec.lpwstr,
                     spec.ulKind == PRSPEC_PROPID ? spec.propid : 0, 0, 0, nullptr};
}

class CCFPropertyStorage : public CWQInternalComRootTpl<CCFPropertyStorage>,
                           public IPropertyStorage,
                           public IWQCFBLOBVALUES {
 public:
  using Interfaces = WQInterfaces<CCFPropertyStorage, IPropertyStorage, IWQCFBLOBVALUES>;
  ~CCFPropertyStorage() override {
    if (set_ != nullptr) {
      CfPropSetClose(set_);
    }
  }
  void Take(CfPropSet* s) { set_ = s; }

  HRESULT ReadMultiple(uint32_t count, const PROPSPEC* specs, PROPVARIANT* values) override {
    if (count == 0) {
      return S_FALSE;
    }
    if (specs == nullptr || values == nullptr) {
      return STG_E_INVALIDPARAMETER;
    }
    // Stays S_FALSE unless at least one property is read; missing ones are passed over, and their
    // values are left as they were.
    HRESULT result = S_FALSE;
    for (uint32_t k = 0; k < count; ++k) {
      CfPropValue q = Request(specs[k]);
      if (CfPropSetRead(set_, &q) != S_OK) {
        continue;
      }
      PROPVARIANT& v = values[k];
      v.vt = static_cast<uint16_t>(q.type);
      uint8_t* streamBuf = nullptr;
      switch (q.type) {
        case VT_I2:
          q.buffer = &v.iVal;
          q.size = 2;
          break;
        case VT_UI4:
          q.buffer = &v.ulVal;
          q.size = 4;
          break;
        case VT_BSTR: {
          // The stored size counts the terminator, and taking 1 before dividing rounds up to whole
          // characters: with a 4-byte wchar_t, 12 bytes give 2 characters and a 12-byte buffer, 10
          // bytes give the same, and 0 gives 0 characters with room for the terminator.
          uint32_t chars = q.size == 0 ? 0 : (q.size - 1) / sizeof(wchar_t);
          v.bstrVal = WQBSTR_AllocLen(nullptr, chars);
          if (v.bstrVal == nullptr) {
            return E_OUTOFMEMORY;
          }
          // Zeroed so that the text ends properly even when fewer bytes are stored than the buffer
          // holds.
          memset(v.bstrVal, 0, (chars + 1) * sizeof(wchar_t));
          q.buffer = v.bstrVal;
          q.size = (chars + 1) * sizeof(wchar_t);
          break;
        }
        case VT_BLOB:
          v.blob.cbSize = q.size;
          // At least one byte, since malloc(0) may return null, which would look like a lack of
          // memory.
          v.blob.pBlobData = static_cast<uint8_t*>(malloc(q.size > 0 ? q.size : 1));
          if (v.blob.pBlobData == nullptr) {
            return E_OUTOFMEMORY;
          }
          q.buffer = v.blob.pBlobData;
          break;
        default:  // VT_STREAM
          v.pStream = nullptr;
          streamBuf = static_cast<uint8_t*>(malloc(q.size > 0 ? q.size : 1));
          if (streamBuf == nullptr) {
            return E_OUTOFMEMORY;
          }
          q.buffer = streamBuf;
          break;
      }
      // Kept aside because the read takes q by address and may change its size.
      uint32_t needed = q.size;
      if (FAILED(CfPropSetRead(set_, &q))) {
        free(streamBuf);
        continue;
      }
      result = S_OK;
      if (q.type == VT_STREAM) {
        HRESULT hr = WQSTG_CreateStreamOnMemory(streamBuf, needed, 1, &v.pStream);
        if (FAILED(hr)) {
          // Freed here only on failure; otherwise the bytes stay with the new stream.
          free(streamBuf);
          return WQSTG_MapResult(hr);
        }
      }
    }
    return result;
  }

  HRESULT WriteMultiple(uint32_t count, const PROPSPEC* specs, const PROPVARIANT* values, uint32_t firstId) override {
    return WriteMultipleFrom(count, specs, values, nullptr, firstId);
  }
  // Builds one request per value, borrowing the caller's memory where it can, so specs and values
  // must stay unchanged until CfPropSetWrite returns. sources supplies content for blobs that come
  // without data; WriteMultiple passes none.
  HRESULT WriteMultipleFrom(uint32_t count, const PROPSPEC* specs, const PROPVARIANT* values,
                            WQCFContentSource* const* sources, uint32_t firstId) override {
    if (count > 0 && (specs == nullptr || values == nullptr)) {
      return STG_E_INVALIDPARAMETER;
    }
    std::vector<CfPropValue> reqs(count);
    // Holds the bytes read from streams until the write is done; growing the vector moves the
    // pointers but not the arrays that r.buffer points to.
    std::vector<std::unique_ptr<uint8_t[]>> temps;
    static const uint8_t kEmptyText[4] = {};
    for (uint32_t k = 0; k < count; ++k) {
      CfPropValue& r = reqs[k];
      const PROPVARIANT& v = values[k];
      if (specs[k].ulKind == PRSPEC_LPWSTR) {
        if (specs[k].lpwstr == nullptr) {
          return STG_E_INVALIDPARAMETER;
        }
        r.name = specs[k].lpwstr;
      } else if (specs[k].ulKind == PRSPEC_PROPID) {
        r.id = specs[k].propid;
      } else {
        return STG_E_INVALIDPARAMETER;  // id 0 would not read back
      }
      r.type = v.vt;
      switch (v.vt) {
        case VT_I2:
          r.size = 2;
          r.buffer = const_cast<int16_t*>(&v.iVal);
          break;
        case VT_UI4:
          r.size = 4;
          r.buffer = const_cast<uint32_t*>(&v.ulVal);
          break;
        case VT_BSTR:
          if (v.bstrVal == nullptr) {
            // A null BSTR is written as empty text: just the 4-byte terminator.
            r.size = 4;
            r.buffer = const_cast<uint8_t*>(kEmptyText);
          } else {
            // The byte length excludes the terminator, so 4 bytes are added for it: a text of two
            // 4-byte characters is written as 12 bytes.
            r.size = WQBSTR_ByteLen(v.bstrVal) + 4;
            r.buffer = v.bstrVal;
          }
          break;
        case VT_BLOB:
          // A source counts only when the list is given and the blob has no data of its own.
          // Without either, only a blob of size 0 is accepted.
          r.source = sources != nullptr && v.blob.pBlobData == nullptr ? sources[k] : nullptr;
          if (v.blob.cbSize > 0 && v.blob.pBlobData == nullptr && r.source == nullptr) {
            return STG_E_INVALIDPARAMETER;
          }
          r.size = v.blob.cbSize;
          r.buffer = v.blob.pBlobData;
          break;
        case VT_STREAM: {
          if (v.pStream == nullptr) {
            return STG_E_INVALIDPARAMETER;
          }
          STATSTG st{};
          HRESULT hr = v.pStream->Stat(&st, STATFLAG_NONAME);
          if (FAILED(hr)) {
            return WQSTG_MapResult(hr);
          }
          // The request's size has 32 bits; 4294967296 would be cut to 0 by the cast below.
          if (st.cbSize >= (uint64_t{1} << 32)) {
            return STG_E_INVALIDPARAMETER;
          }
          auto buf = std::unique_ptr<uint8_t[]>(new (std::nothrow) uint8_t[st.cbSize > 0 ? st.cbSize : 1]);
          if (!buf) {
            return E_OUTOFMEMORY;
          }
          // Only the bytes the stream gave are written: from its position
          // on it may hold fewer than its size.
          uint32_t got = 0;
          hr = st.cbSize > 0 ? v.pStream->Read(buf.get(), static_cast<uint32_t>(st.cbSize), &got) : S_OK;
          if (FAILED(hr)) {
            return WQSTG_MapResult(hr);
          }
          r.size = got;
          r.buffer = buf.get();
          temps.push_back(std::move(buf));
          break;
        }
        default:
          return STG_E_INVALIDPARAMETER;
      }
    }
    return WQSTG_MapResult(CfPropSetWrite(set_, count, reqs.data(), firstId));
  }
  HRESULT DeleteMultiple(uint32_t, const PROPSPEC*) override { return E_NOTIMPL; }
  HRESULT ReadPropertyNames(uint32_t, const uint32_t*, wchar_t**) override { return E_NOTIMPL; }
  HRESULT WritePropertyNames(uint32_t, const uint32_t*, const wchar_t* const*) override { return E_NOTIMPL; }
  HRESULT DeletePropertyNames(uint32_t, const uint32_t*) override { return E_NOTIMPL; }
  HRESULT Commit(uint32_t) override { return S_OK; }
  HRESULT Revert() override { return S_OK; }
  HRESULT Enum(IEnumSTATPROPSTG** out) override {
    if (out == nullptr) {
      return STG_E_INVALIDPARAMETER;
    }
    CfPropSet* s = set_;
    // An empty set still gives an enumerator: Start turns CF_E_NOMORE into S_OK and the first Next
    // returns S_FALSE.
    return WQSTG_MapResult(CCFEnumSTATPROPSTG::CreateInstanceFilled(
        IEnumSTATPROPSTG::kIid, reinterpret_cast<void**>(out), [s](CCFEnumSTATPROPSTG* e) { return e->Start(s); }));
  }
  // --- IWQCFBLOBVALUES ---------------------------------------------------------

  HRESULT StatValue(const PROPSPEC* spec, uint32_t* type, uint32_t* size) override {
    if (spec == nullptr || type == nullptr || size == nullptr) {
      return STG_E_INVALIDPARAMETER;
    }
    CfPropValue q = Request(*spec);
    if (CfPropSetRead(set_, &q) != S_OK) {
      return S_FALSE;
    }
    *type = q.type;
    *size = q.size;
    return S_OK;
  }

  HRESULT ReadBlob(const PROPSPEC* spec, void* buffer, uint32_t size) override {
    uint32_t type = 0;
    uint32_t needed = 0;
    HRESULT hr = StatValue(spec, &type, &needed);
    if (hr != S_OK) {
      return FAILED(hr) ? hr : STG_E_FILENOTFOUND;
    }
    if (type != VT_BLOB || needed != size || (size != 0 && buffer == nullptr)) {
      return STG_E_INVALIDPARAMETER;
    }
    uint8_t none = 0;
    CfPropValue q = Request(*spec);
    // A null buffer would make this another size query, so an empty blob reads into a dummy byte.
    q.buffer = size != 0 ? buffer : &none;
    q.size = size;
    return WQSTG_MapResult(CfPropSetRead(set_, &q));
  }

  HRESULT ReadBlobPart(const PROPSPEC* spec, uint32_t offset, void* buffer, uint32_t size) override {
    if (spec == nullptr || (size != 0 && buffer == nullptr)) {
      return STG_E_INVALIDPARAMETER;
    }
    CfPropValue q = Request(*spec);
    q.buffer = buffer;
    q.size = size;
    HRESULT hr = CfPropSetReadPart(set_, &q, offset);
    // S_FALSE counts as success, so it is turned into STG_E_FILENOTFOUND here; otherwise a caller
    // testing with FAILED would take the buffer as filled.
    return hr == S_FALSE ? STG_E_FILENOTFOUND : WQSTG_MapResult(hr);
  }

  HRESULT SetTimes(const WQFileTime*, const WQFileTime*, const WQFileTime*) override { return E_NOTIMPL; }
  HRESULT SetClass(const CLSID&) override { return E_NOTIMPL; }
  HRESULT Stat(void*) override { return E_NOTIMPL; }

 private:
  CfPropSet* set_ = nullptr;
};

}  // namespace

// Takes over set whatever the result. The lambda nulls the local pointer once the object owns the
// set; if the object was never filled, the set is closed below. Callers must not close it after a
// failure.
HRESULT WQSTG_NewPropertyStorage(CfPropSet* set, IPropertyStorage** out) {
  HRESULT hr = CCFPropertyStorage::CreateInstanceFilled(IPropertyStorage::kIid, reinterpret_cast<void**>(out),
                                                        [&](CCFPropertyStorage* p) {
                                                          p->Take(set);
                                                          set = nullptr;
                                                          return S_OK;
                                                        });
  if (set != nullptr) {
    CfPropSetClose(set);
  }
  return hr;
}
