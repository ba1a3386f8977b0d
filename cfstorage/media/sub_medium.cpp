// The "SUB" medium: a window of a parent medium from a base offset on. The
// parent's current position is restored after every call.
#include <new>

#include "cfstorage/cfmedium.h"

namespace {

// Presents the part of a parent medium from base onwards as a medium of its own. SubDuplicate
// makes the view from a parent handle and a WQCFSubMediumArg; each view keeps its own position and
// calls the parent through desc. Reads and writes go through AtPosition or AtOffset, which save
// the parent's position, do the work and put it back with Restore. Offsets from callers count from
// base, while the stored position counts from the parent's start.
struct SubView {
  // Not closed by SubClose, so the parent handle must stay open as long as the view is used.
  void* parent;
  uint64_t position;  // an offset in the parent
  uint64_t base;
  const MediumDescriptor* desc;
};

SubView* AsView(void* handle) { return static_cast<SubView*>(handle); }

HRESULT ParentPosition(SubView* v, uint64_t* at) { return v->desc->Seek(v->parent, 0, at, 1); }

// Keeps the first failure; the restore is tried once whatever happened.
HRESULT Restore(SubView* v, uint64_t at, HRESULT hr) {
  HRESULT restored = v->desc->Seek(v->parent, static_cast<int64_t>(at), nullptr, 0);
  return FAILED(hr) ? hr : restored;
}

HRESULT ParentSize(SubView* v, uint64_t* size) {
  if (v->desc->GetSize == nullptr) {
    return E_FAIL;
  }
  return v->desc->GetSize(v->parent, size);
}

// Here handle is the parent's own handle, not a SubView. A base equal to the parent's size is
// accepted, one beyond it is E_FAIL.
HRESULT SubDuplicate(void* handle, const void* argument, void** out) {
  const auto* arg = static_cast<const WQCFSubMediumArg*>(argument);
  if (out == nullptr || arg == nullptr || arg->parent == nullptr || arg->parent->GetSize == nullptr) {
    return E_FAIL;
  }
  uint64_t size = 0;
  HRESULT hr = arg->parent->GetSize(handle, &size);
  if (FAILED(hr)) {
    return hr;
  }
  if (arg->base > size) {
    return E_FAIL;
  }
  SubView* v = new (std::nothrow) SubView{handle, arg->base, arg->base, arg->parent};
  if (v == nullptr) {
    return E_OUTOFMEMORY;
  }
  *out = v;
  return S_OK;
}

void SubClose(void* handle) { delete AsView(handle); }

// With the parent at 7 and the view at 140, a 20-byte read seeks to 140, moves the view to 160 and
// returns the parent to 7. A short transfer advances the view only by the bytes done.
template <class Op>
HRESULT AtPosition(SubView* v, Op op) {
  uint64_t saved = 0;
  HRESULT hr = ParentPosition(v, &saved);
  if (FAILED(hr)) {
    return hr;
  }
  hr = v->desc->Seek(v->parent, static_cast<int64_t>(v->position), nullptr, 0);
  if (SUCCEEDED(hr)) {
    uint32_t n = 0;
    hr = op(&n);
    if (SUCCEEDED(hr)) {
      v->position += n;
    }
  }
  return Restore(v, saved, hr);
}

template <class Op>
HRESULT AtOffset(SubView* v, uint64_t offset, uint32_t* done, Op op) {
  uint64_t saved = 0;
  HRESULT hr = ParentPosition(v, &saved);
  if (FAILED(hr)) {
    return hr;
  }
  uint32_t n = 0;
  // For base 100, offset 30 and 20 bytes done, op runs at 130 and the view ends at 150, where the
  // next SubRead goes on.
  hr = op(offset + v->base, &n);
  if (SUCCEEDED(hr)) {
    v->position = offset + v->base + n;
    if (done != nullptr) {
      *done = n;
    }
  }
  // Needed even for positioned calls, since a parent may move its position in them, as a SUB
  // parent does.
  return Restore(v, saved, hr);
}

HRESULT SubRead(void* handle, void* buffer, uint32_t count, uint32_t* done) {
  SubView* v = AsView(handle);
  return AtPosition(v, [&](uint32_t* n) {
    HRESULT hr = v->desc->Read(v->parent, buffer, count, n);
    if (SUCCEEDED(hr) && done != nullptr) {
      *done = *n;
    }
    return hr;
  });
}

HRESULT SubWrite(void* handle, const void* data, uint32_t count, uint32_t* done) {
  SubView* v = AsView(handle);
  return AtPosition(v, [&](uint32_t* n) {
    HRESULT hr = v->desc->Write(v->parent, data, count, n);
    if (SUCCEEDED(hr) && done != nullptr) {
      *done = *n;
    }
    return hr;
  });
}

HRESULT SubReadAt(void* handle, void* buffer, uint32_t count, uint32_t* done, uint64_t offset) {
  SubView* v = AsView(handle);
  return AtOffset(v, offset, done,
                  [&](uint64_t at, uint32_t* n) { return v->desc->ReadAt(v->parent, buffer, count, n, at); });
}

HRESULT SubWriteAt(void* handle, const void* data, uint32_t count, uint32_t* done, uint64_t offset) {
  SubView* v = AsView(handle);
  return AtOffset(v, offset, done,
                  [&](uint64_t at, uint32_t* n) { return v->desc->WriteAt(v->parent, data, count, n, at); });
}

HRESULT SubSeek(void* handle, int64_t offset, uint64_t* position, uint32_t origin) {
  SubView* v = AsView(handle);
  switch (origin) {
    case 0:
      v->position = v->base + static_cast<uint64_t>(offset);
      break;
    case 1:
      // A negative offset wraps in unsigned arithmetic and still lands right: 150 with -20 gives
      // 130.
      v->position += static_cast<uint64_t>(offset);
      break;
    case 2: {
      uint64_t saved = 0;
      HRESULT hr = ParentPosition(v, &saved);
      if (FAILED(hr)) {
        return hr;
      }
      uint64_t end = 0;
      // The seek to the end is evaluated before Restore runs, so end is known and the parent is
      // back in place. A parent of 500 bytes with offset -10 gives 490.
      hr = Restore(v, saved, v->desc->Seek(v->parent, 0, &end, 2));
      if (FAILED(hr)) {
        return hr;
      }
      v->position = end + static_cast<uint64_t>(offset);
      break;
    }
    default:
      return E_INVALIDARG;
  }
  if (position != nullptr) {
    *position = v->position - v->base;
  }
  return S_OK;
}

HRESULT SubSetSize(void* handle, uint64_t size) {
  SubView* v = AsView(handle);
  // The window reaches to the parent's end, so base 100 and size 50 set the parent to 150 bytes.
  return v->desc->SetSize(v->parent, size + v->base);
}

HRESULT SubGetSize(void* handle, uint64_t* size) {
  SubView* v = AsView(handle);
  uint64_t parent = 0;
  HRESULT hr = ParentSize(v, &parent);
  if (FAILED(hr)) {
    return hr;
  }
  if (parent <= v->base) {
    return E_FAIL;
  }
  *size = parent - v->base;
  return S_OK;
}

HRESULT SubStat(void* handle, uint32_t* attributes, WQFileTime* creation, WQFileTime* access,
                WQFileTime* modification, uint64_t* size) {
  SubView* v = AsView(handle);
  uint64_t parent = 0;
  HRESULT hr = v->desc->Stat(v->parent, attributes, creation, access, modification, &parent);
  if (FAILED(hr)) {
    return hr;
  }
  if (parent <= v->base) {
    return E_FAIL;
  }
  if (size != nullptr) {
    *size = parent - v->base;
  }
  return S_OK;
}

constexpr MediumDescriptor kSubMedium = {
    L"SUB",   SubDuplicate, nullptr, SubClose,   SubRead,    SubReadAt,
    SubWrite, SubWriteAt,   SubSeek, SubSetSize, SubGetSize, SubStat,
};

}  // namespace

const MediumDescriptor* WQCFM_SubMedium() { return &kSubMedium; }
