// Property sets: the stream layout written and read, and the handles over
// it. Everything read from the stream is bounded by the stream's size
// before anything is allocated for it.
#include "cfstorage/cfpropset.h"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "engine/engine.h"
#include "foundation/wqstring.h"

using namespace cfengine;

namespace {

// Stores property sets as a stream, or as a storage whose CONTENTS stream is joined by separate
// streams for VT_STREAM values. Creating or opening gives a handle whose row table maps each id or
// name to an absolute stream offset; an open fills that table from the stream, and reads look up a
// row and seek to it. A write lays the whole stream out anew and then replaces the table.
// Enumerators index the same table and keep a closed set alive until the last of them closes.
// Format ids and 27-character element names convert both ways, which lets a storage be searched
// for its sets by name alone.
constexpr uint32_t kSps1 = 0x31535053;
constexpr uint32_t kSps2 = 0x32535053;
constexpr uint32_t kSpe1 = 0x31455053;
constexpr uint32_t kSpe2 = 0x32455053;
// Shares the flags word with the caller's CFPROP bits. It marks a set closed by its owner while
// enumerators still point at it.
constexpr uint32_t kClosePending = 0x10000000;
// Each character stands for five bits, its position being the value: 'a' is 0, 'z' is 25, '0' is
// 26 and '5' is 31.
constexpr char kAlphabet[] = "abcdefghijklmnopqrstuvwxyz012345";
// The header takes 28 bytes up to and including the section count, then 20 for the format id and
// section offset. The write puts its section here, while Load follows whatever offset the stream
// gives.
constexpr uint32_t kSectionOffset = 48;
constexpr uint32_t kSpliceFrom = 65536;

struct Row {
  uint32_t id = 0;
  // Counted from the start of the stream, not of the section as on disk. The type lies here, and
  // the value or its length four bytes on.
  uint32_t offset = 0;
  std::wstring name;
  bool named = false;
  uint32_t type = 0;
  // A VT_BSTR or VT_BLOB value's length once read and checked: a value read
  // in parts does not read its length again for each part, which would
  // also push the part's own sector out of the stream's cache.
  bool lengthKnown = false;
  uint32_t length = 0;
};

}  // namespace

struct CfPropSet {
  uint32_t sig1 = kSps1;
  uint32_t flags = 0;
  // Null for a set held in a single stream. Code that handles VT_STREAM values tests this pointer,
  // not the flags, to learn whether value streams can exist.
  StorageHandle* storage = nullptr;
  StreamHandle* stream = nullptr;
  uint8_t fmtid[16] = {};
  uint8_t classId[16] = {};
  std::vector<Row> rows;
  // The open enumerators, not owned by the set. While this list has entries the set must not be
  // freed, since each of them points back to it.
  std::vector<CfPropEnum*> enums;
  uint32_t sig2 = kSps2;
};

struct CfPropEnum {
  uint32_t sig1 = kSpe1;
  CfPropSet* set = nullptr;
  // An index rather than an iterator, so a write that replaces the rows between two calls leaves
  // nothing dangling.
  uint32_t next = 0;
  uint32_t sig2 = kSpe2;
};

namespace {

// The live-handle test comes first, so the fields of an unregistered pointer are not looked at. A
// set with its close pending is refused to its callers although it still exists.
bool GoodSet(CfPropSet* s) {
  return IsLiveHandle(s) && s->sig1 == kSps1 && s->sig2 == kSps2 && (s->flags & kClosePending) == 0;
}
bool GoodEnum(CfPropEnum* e) { return IsLiveHandle(e) && e->sig1 == kSpe1 && e->sig2 == kSpe2; }

HRESULT ReadExact(StreamHandle* s, void* buf, uint32_t n) {
  uint32_t got = 0;
  HRESULT hr = WQCFB_ReadStream(s, buf, n, &got);
  if (FAILED(hr)) {
    return hr;
  }
  // A short read counts as corruption: callers ask for bytes that the layout or a checked length
  // says are there.
  return got == n ? S_OK : CF_E_CORRUPT;
}

HRESULT SeekTo(StreamHandle* s, uint64_t at) { return WQCFB_SeekStream(s, static_cast<int64_t>(at), 0, nullptr); }

HRESULT ReadU32(StreamHandle* s, uint32_t* v) {
  uint8_t b[4];
  HRESULT hr = ReadExact(s, b, 4);
  if (SUCCEEDED(hr)) {
    *v = GetU32(b);
  }
  return hr;
}

void FreeSet(CfPropSet* s) {
  UnregisterHandle(s);
  delete s;
}

// The stream goes before the storage that contains it, and the first failure is the one returned.
// Either pointer may be null, so this also cleans up after an open that stopped half way.
HRESULT CloseParts(CfPropSet* s) {
  HRESULT hr = S_OK;
  if (s->stream != nullptr) {
    hr = WQCFB_CloseStream(s->stream);
    s->stream = nullptr;
  }
  if (s->storage != nullptr) {
    HRESULT c = WQCFB_CloseStorage(s->storage);
    hr = FAILED(hr) ? hr : c;
    s->storage = nullptr;
  }
  return hr;
}

HRESULT CheckArgs(StorageHandle* storage, const uint8_t* fmtid, const wchar_t* name, const void* out) {
  if (storage == nullptr) {
    return CF_E_BADHANDLE;
  }
  if (fmtid == nullptr || name == nullptr || out == nullptr) {
    return CF_E_INVALIDARG;
  }
  // The storage is tested before the other arguments, so a call with several bad ones reports
  // CF_E_BADHANDLE. Names of up to 30 characters pass.
  return wcslen(name) > 30 ? CF_E_BADNAME : S_OK;
}

// Reads the set stream into rows and class id.
HRESULT Load(CfPropSet* s) {
  StreamHandle* st = s->stream;
  ElementInfo info;
  HRESULT hr = WQCFB_StatStream(st, &info);
  if (FAILED(hr)) {
    return hr;
  }
  const uint64_t size = info.size;
  // A set that was created but not yet written has an empty stream. It loads as a set with no rows
  // and not as a corrupt one.
  if (size == 0) {
    return S_OK;
  }
  uint8_t head[48];
  hr = SeekTo(st, 0);
  if (SUCCEEDED(hr) && size < 28) {
    hr = CF_E_CORRUPT;
  }
  if (SUCCEEDED(hr)) {
    hr = ReadExact(st, head, 28);
  }
  if (FAILED(hr)) {
    return hr;
  }
  if (GetU32(head) != 0x0000FFFEu) {
    return CF_E_CORRUPT;
  }
  memcpy(s->classId, head + 8, 16);
  // Just one section is accepted. The count is tested before the next 20 bytes are read, so a
  // stream with another count gets its own error code.
  if (GetU32(head + 24) != 1) {
    return CF_E_SECTIONS;
  }
  hr = ReadExact(st, head + 28, 20);
  if (FAILED(hr) || memcmp(head + 28, s->fmtid, 16) != 0) {
    return FAILED(hr) ? hr : CF_E_CORRUPT;
  }
  const uint64_t section = GetU32(head + 44);
  uint8_t sh[8];
  hr = SeekTo(st, section);
  if (SUCCEEDED(hr)) {
    hr = ReadExact(st, sh, 8);
  }
  if (FAILED(hr)) {
    return hr;
  }
  const uint64_t pairs = GetU32(sh + 4);
  // Each pair takes 8 bytes, so more pairs than the stream could hold are refused before the
  // buffer is sized. A 100-byte stream passes with at most 12 pairs. The product is 64-bit and
  // cannot wrap.
  if (pairs * 8 > size) {
    return CF_E_CORRUPT;
  }
  std::vector<uint8_t> pb;
  try {
    pb.resize(static_cast<size_t>(pairs * 8));
  } catch (...) {
    return CF_E_NOMEMORY;
  }
  if (!pb.empty()) {
    hr = ReadExact(st, pb.data(), static_cast<uint32_t>(pb.size()));
    if (FAILED(hr)) {
      return hr;
    }
  }
  std::vector<Row> rows;
  uint64_t dict = 0;
  for (uint64_t i = 0; i < pairs; ++i) {
    uint32_t id = GetU32(pb.data() + 8 * i);
    uint32_t off = GetU32(pb.data() + 8 * i + 4);
    if (id == 0) {
      if (dict != 0) {
        return CF_E_CORRUPT;
      }
      dict = off;
    } else if (id >= 2 && id < 0x80000000u) {
      // Offsets on disk count from the section. With a section at 48, an offset of 68 becomes 116;
      // a sum that does not fit the row's 32 bits is corruption.
      uint64_t abs = section + off;
      if (abs > 0xFFFFFFFFu) {
        return CF_E_CORRUPT;
      }
      Row r;
      r.id = id;
      r.offset = static_cast<uint32_t>(abs);
      rows.push_back(std::move(r));
    }
  }
  if (dict != 0) {
    uint32_t n = 0;
    hr = SeekTo(st, section + dict);
    if (SUCCEEDED(hr)) {
      hr = ReadU32(st, &n);
    }
    // A dictionary entry has at least an id and a length, 8 bytes together, which bounds the count
    // by the stream's size.
    if (SUCCEEDED(hr) && static_cast<uint64_t>(n) * 8 > size) {
      hr = CF_E_CORRUPT;
    }
    for (uint32_t k = 0; SUCCEEDED(hr) && k < n; ++k) {
      uint32_t id = 0;
      uint32_t len = 0;
      hr = ReadU32(st, &id);
      if (SUCCEEDED(hr)) {
        hr = ReadU32(st, &len);
      }
      // The length counts two-byte units, terminator included, so zero is invalid. It is bounded
      // before the name's buffer is allocated.
      if (SUCCEEDED(hr) && (len == 0 || 2ull * len > size)) {
        hr = CF_E_CORRUPT;
      }
      if (FAILED(hr)) {
        break;
      }
      std::vector<uint8_t> nb(2ull * len);
      hr = ReadExact(st, nb.data(), 2 * len);
      // Entries are padded to four bytes. A length of 3 takes 6 bytes of name and 2 of padding,
      // which must be consumed or the next entry's id would be read from the wrong place.
      if (SUCCEEDED(hr) && (len & 1) != 0) {
        uint8_t pad[2];
        hr = ReadExact(st, pad, 2);
      }
      if (FAILED(hr)) {
        break;
      }
      std::wstring name;
      for (uint32_t u = 0; u + 1 < len; ++u) {
        uint16_t c = GetU16(nb.data() + 2 * u);
        if (c == 0) {
          break;
        }
        name.push_back(static_cast<wchar_t>(c));
      }
      for (Row& r : rows) {
        // Only a row still without a name takes this one, so a repeated dictionary entry does not
        // overwrite an earlier name. An entry whose id has no row is dropped.
        if (r.id == id && !r.named) {
          r.name = std::move(name);
          r.named = true;
          break;
        }
      }
    }
    if (FAILED(hr)) {
      return hr;
    }
  }
  // Types are read now, so that look-ups and enumeration need only the rows. Lengths wait until a
  // value is asked for.
  for (Row& r : rows) {
    hr = SeekTo(st, r.offset);
    if (SUCCEEDED(hr)) {
      hr = ReadU32(st, &r.type);
    }
    if (FAILED(hr)) {
      return hr;
    }
  }
  // The rows reach the set only after everything was read, so a failed load leaves none behind.
  s->rows = std::move(rows);
  return S_OK;
}

// The set is registered while both its handles are still null. From here a failing caller must run
// CloseParts and then FreeSet, which takes it off the register again.
HRESULT NewSet(const uint8_t fmtid[16], CfPropSet** out) {
  auto* s = new (std::nothrow) CfPropSet();
  if (s == nullptr) {
    return CF_E_NOMEMORY;
  }
  memcpy(s->fmtid, fmtid, 16);
  RegisterHandle(s);
  *out = s;
  return S_OK;
}

}  // namespace

// Takes the 128 bits five at a time, lowest bit of the first byte first: 25 full groups and one of
// 3 bits make 26 characters. With the leading 0x0005 and the terminator they fill out exactly.
void CfFmtIdToName(const uint8_t fmtid[16], wchar_t out[28]) {
  uint32_t n = 0;
  out[n++] = 0x0005;
  uint32_t i = 0;
  // The number of bits of byte i not yet used, from 1 to 8.
  uint32_t r = 8;
  while (i < 16) {
    uint32_t v = static_cast<uint32_t>(fmtid[i]) >> (8 - r);
    if (r >= 5) {
      char c = kAlphabet[v & 31];
      // A letter whose group starts on a byte boundary is written in upper case, which happens at
      // groups 0, 8, 16 and 24. Decoding ignores case, so this carries no data.
      if (r == 8 && c >= 'a' && c <= 'z') {
        c = static_cast<char>(c - 'a' + 'A');
      }
      out[n++] = static_cast<wchar_t>(c);
      r -= 5;
      if (r == 0) {
        ++i;
        r = 8;
      }
    } else {
      if (i + 1 < 16) {
        // The group straddles two bytes. For bytes 0xE0, 0x85 the first group is 0 ('A'); then r
        // is 3, and 7 from the first byte joined with 0x85 << 3 gives 15 in the low five bits,
        // 'p'. At the last byte there is nothing to join and the upper bits stay zero.
        v |= static_cast<uint32_t>(fmtid[i + 1]) << r;
      }
      out[n++] = static_cast<wchar_t>(kAlphabet[v & 31]);
      ++i;
      // Of the next byte 5 - r bits are used, which leaves 8 - (5 - r), that is r + 3.
      r += 3;
    }
  }
  out[n] = 0;
}

// The reverse of CfFmtIdToName, accepting letters of either case. A wrong length, a null name or a
// missing 0x0005 prefix gives an id of zeros, with no other sign to the caller.
void CfNameToFmtId(uint32_t length, const wchar_t* name, uint8_t fmtid[16]) {
  memset(fmtid, 0, 16);
  if (length != 27 || name == nullptr || name[0] != 0x0005) {
    return;
  }
  for (uint32_t k = 0; k < 26; ++k) {
    wchar_t c = name[1 + k];
    uint32_t v = 0;
    if (c >= L'a' && c <= L'z') {
      v = static_cast<uint32_t>(c - L'a');
    } else if (c >= L'A' && c <= L'Z') {
      v = static_cast<uint32_t>(c - L'A');
    } else if (c >= L'0' && c <= L'5') {
      v = 26 + static_cast<uint32_t>(c - L'0');
    } else {
      return;
    }
    uint32_t bit = 5 * k;
    // The 26 characters carry 130 bits. The bound at 128 drops the top two of the last one, which
    // would otherwise land past the end of fmtid.
    for (uint32_t b = 0; b < 5 && bit + b < 128; ++b) {
      if ((v >> b) & 1) {
        fmtid[(bit + b) / 8] |= static_cast<uint8_t>(1u << ((bit + b) % 8));
      }
    }
  }
}

// Makes the element but writes no property header: the stream stays empty until CfPropSetWrite.
// For a set in a single stream the class id therefore lives only in the handle until then, while a
// storage is given it at once.
HRESULT CfPropSetCreate(StorageHandle* storage, const uint8_t fmtid[16], const wchar_t* name,
                        const uint8_t* classId, uint32_t flags, CfPropSet** out) {
  HRESULT hr = CheckArgs(storage, fmtid, name, out);
  if (FAILED(hr)) {
    return hr;
  }
  *out = nullptr;
  CfPropSet* s = nullptr;
  hr = NewSet(fmtid, &s);
  if (FAILED(hr)) {
    return hr;
  }
  s->flags = flags & CFPROP_NONSIMPLE;
  if (classId != nullptr) {
    memcpy(s->classId, classId, 16);
  }
  if ((flags & CFPROP_NONSIMPLE) != 0) {
    hr = WQCFB_CreateStorage(storage, name, 0, &s->storage);
    if (SUCCEEDED(hr)) {
      hr = WQCFB_SetClass(s->storage, s->classId, 0);
    }
    if (SUCCEEDED(hr)) {
      hr = WQCFB_CreateStream(s->storage, L"CONTENTS", 0, &s->stream);
    }
  } else {
    hr = WQCFB_CreateStream(storage, name, 0, &s->stream);
  }
  if (FAILED(hr)) {
    CloseParts(s);
    FreeSet(s);
    return hr;
  }
  *out = s;
  return S_OK;
}

// The element must exist already, and its type decides how it is opened, whatever CFPROP_NONSIMPLE
// says. Type 1 is opened as a storage with a CONTENTS stream, type 2 as the set stream itself.
HRESULT CfPropSetOpen(StorageHandle* storage, const uint8_t fmtid[16], const wchar_t* name, uint32_t flags,
                      CfPropSet** out) {
  HRESULT hr = CheckArgs(storage, fmtid, name, out);
  if (FAILED(hr)) {
    return hr;
  }
  *out = nullptr;
  ElementInfo info;
  hr = WQCFB_StatElement(storage, name, &info);
  if (FAILED(hr)) {
    return hr;
  }
  if (info.type != 1 && info.type != 2) {
    return E_FAIL;
  }
  CfPropSet* s = nullptr;
  hr = NewSet(fmtid, &s);
  if (FAILED(hr)) {
    return hr;
  }
  uint32_t engineFlags = flags & (CFPROP_READONLY | CFPROP_CREATE);
  if (info.type == 1) {
    hr = WQCFB_OpenStorage(storage, name, engineFlags & CFPROP_READONLY, &s->storage);
    if (SUCCEEDED(hr)) {
      // CFPROP_CREATE is passed on for this inner stream alone. In the other opens it is masked
      // out.
      hr = WQCFB_OpenStream(s->storage, L"CONTENTS", engineFlags, &s->stream);
    }
  } else {
    hr = WQCFB_OpenStream(storage, name, engineFlags & CFPROP_READONLY, &s->stream);
  }
  if (SUCCEEDED(hr)) {
    hr = Load(s);
  }
  if (FAILED(hr)) {
    CloseParts(s);
    FreeSet(s);
    return hr;
  }
  *out = s;
  return S_OK;
}

// The name alone picks the element; fmtid is only tested for null and not compared with what the
// element holds.
HRESULT CfPropSetDelete(StorageHandle* storage, const uint8_t fmtid[16], const wchar_t* name) {
  if (storage == nullptr) {
    return CF_E_BADHANDLE;
  }
  if (fmtid == nullptr || name == nullptr) {
    return CF_E_INVALIDARG;
  }
  ElementInfo info;
  HRESULT hr = WQCFB_StatElement(storage, name, &info);
  return FAILED(hr) ? hr : WQCFB_DestroyElement(storage, name);
}

HRESULT CfPropSetClose(CfPropSet* set) {
  if (!GoodSet(set)) {
    return CF_E_BADHANDLE;
  }
  // With enumerators open the handle becomes unusable at once, but its stream and storage stay
  // open. The last CfPropSetEnumClose then releases them.
  if (!set->enums.empty()) {
    set->flags |= kClosePending;
    return S_OK;
  }
  HRESULT hr = CloseParts(set);
  FreeSet(set);
  return hr;
}

HRESULT CfPropSetGetClass(CfPropSet* set, uint8_t classId[16]) {
  if (!GoodSet(set)) {
    return CF_E_BADHANDLE;
  }
  // Answered from memory: the id given at creation or found in the stream's header, and zeros when
  // there was neither.
  memcpy(classId, set->classId, 16);
  return S_OK;
}

namespace {

// A non-null name takes precedence over the id and must match exactly, case included. The pointer
// returned goes into set->rows, so it is good only until a write replaces them.
Row* RowOf(CfPropSet* set, const CfPropValue& request) {
  for (Row& r : set->rows) {
    if (request.name != nullptr ? (r.named && r.name == request.name) : r.id == request.id) {
      return &r;
    }
  }
  return nullptr;
}

// The length of a VT_BSTR or VT_BLOB value, which the stream must hold
// whole: a value longer than the stream would only make the caller
// allocate for nothing. The stream is left at the value's first byte.
HRESULT ValueLength(StreamHandle* st, Row& row, uint32_t* length) {
  if (row.lengthKnown) {
    *length = row.length;
    // Skips the type and the length, the place where the uncached path also ends after reading the
    // length.
    return SeekTo(st, static_cast<uint64_t>(row.offset) + 8);
  }
  HRESULT hr = SeekTo(st, static_cast<uint64_t>(row.offset) + 4);
  if (SUCCEEDED(hr)) {
    hr = ReadU32(st, length);
  }
  ElementInfo info;
  if (SUCCEEDED(hr)) {
    hr = WQCFB_StatStream(st, &info);
  }
  // The sum is made in 64 bits so that a huge length cannot wrap. A value at offset 116 with
  // length 10 needs a stream of at least 134 bytes.
  if (SUCCEEDED(hr) && static_cast<uint64_t>(row.offset) + 8 + *length > info.size) {
    hr = CF_E_CORRUPT;
  }
  // Only a length that passed the check is remembered; after a failure the next call reads and
  // checks it again.
  row.lengthKnown = SUCCEEDED(hr);
  row.length = *length;
  return hr;
}

}  // namespace

HRESULT CfPropSetReadPart(CfPropSet* set, const CfPropValue* request, uint32_t offset) {
  if (request == nullptr || (request->size > 0 && request->buffer == nullptr)) {
    return CF_E_INVALIDARG;
  }
  if (!GoodSet(set)) {
    return CF_E_BADHANDLE;
  }
  Row* row = RowOf(set, *request);
  if (row == nullptr) {
    return S_FALSE;
  }
  if (row->type != VT_BLOB) {
    return CF_E_INVALIDARG;
  }
  uint32_t length = 0;
  HRESULT hr = ValueLength(set->stream, *row, &length);
  // The part must lie wholly within the value; nothing is cut short. For a value of 100 bytes,
  // offset 90 with size 10 passes and size 11 is refused.
  if (SUCCEEDED(hr) && uint64_t{offset} + request->size > length) {
    hr = CF_E_INVALIDARG;
  }
  // At offset 0 ValueLength has already left the stream on the right byte.
  if (SUCCEEDED(hr) && offset != 0) {
    hr = SeekTo(set->stream, static_cast<uint64_t>(row->offset) + 8 + offset);
  }
  if (SUCCEEDED(hr) && request->size > 0) {
    hr = ReadExact(set->stream, request->buffer, request->size);
  }
  return hr;
}

// A null buffer asks for the size only, which comes back in request->size. S_FALSE has two
// meanings, told apart by request->type: zero when no such property exists, otherwise the type of
// a value this cannot read.
HRESULT CfPropSetRead(CfPropSet* set, CfPropValue* request) {
  if (request == nullptr) {
    return CF_E_INVALIDARG;
  }
  request->type = 0;
  if (!GoodSet(set)) {
    return CF_E_BADHANDLE;
  }
  Row* row = RowOf(set, *request);
  if (row == nullptr) {
    return S_FALSE;
  }
  request->type = row->type;
  if (row->type != VT_I2 && row->type != VT_UI4 && row->type != VT_BSTR && row->type != VT_BLOB &&
      row->type != VT_STREAM) {
    return S_FALSE;
  }
  StreamHandle* st = set->stream;
  HRESULT hr = SeekTo(st, static_cast<uint64_t>(row->offset) + 4);
  uint32_t needed = 0;
  std::wstring streamName;
  if (SUCCEEDED(hr)) {
    if (row->type == VT_I2) {
      needed = 2;
    } else if (row->type == VT_UI4) {
      needed = 4;
    } else if (row->type == VT_BSTR || row->type == VT_BLOB) {
      hr = ValueLength(st, *row, &needed);
    } else {
      uint32_t nameSize = 0;
      hr = ReadU32(st, &nameSize);
      // The length is in bytes and must fit the 64-byte buffer below. A set without a storage has
      // nowhere to keep a value stream, so such a record there is corrupt.
      if (SUCCEEDED(hr) && (nameSize > 64 || set->storage == nullptr)) {
        hr = CF_E_CORRUPT;
      }
      uint8_t nb[64];
      if (SUCCEEDED(hr)) {
        hr = ReadExact(st, nb, nameSize);
      }
      for (uint32_t u = 0; SUCCEEDED(hr) && u < nameSize / 2; ++u) {
        uint16_t c = GetU16(nb + 2 * u);
        if (c == 0) {
          break;
        }
        streamName.push_back(static_cast<wchar_t>(c));
      }
      ElementInfo info;
      if (SUCCEEDED(hr)) {
        hr = WQCFB_StatElement(set->storage, streamName.c_str(), &info);
      }
      if (SUCCEEDED(hr)) {
        // For a VT_STREAM value the size is that of the separate stream, capped at what the 32-bit
        // size field can report.
        needed = info.size > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<uint32_t>(info.size);
      }
    }
  }
  if (SUCCEEDED(hr) && request->buffer == nullptr) {
    request->size = needed;
    return S_OK;
  }
  // A buffer that is too small fails without telling the size needed; the caller learns that by
  // asking with a null buffer.
  if (SUCCEEDED(hr) && request->size < needed) {
    hr = CF_E_SMALLBUFFER;
  }
  if (SUCCEEDED(hr)) {
    if (row->type != VT_STREAM) {
      hr = ReadExact(st, request->buffer, needed);
      if (SUCCEEDED(hr) && row->type == VT_BSTR && needed > 0) {
        static_cast<uint8_t*>(request->buffer)[needed - 1] = 0;
      }
    } else {
      StreamHandle* vs = nullptr;
      hr = WQCFB_OpenStream(set->storage, streamName.c_str(), CFPROP_READONLY, &vs);
      if (SUCCEEDED(hr)) {
        hr = ReadExact(vs, request->buffer, request->size);
        WQCFB_CloseStream(vs);
      }
    }
  }
  if (FAILED(hr)) {
    request->type = 0;
  }
  return hr;
}

namespace {

// Must agree byte for byte with what CfPropSetWrite emits, as the offsets are computed from it
// beforehand. Strings and blobs take 8 bytes plus the data, rounded up to four: a size of 5 gives
// 16.
uint32_t RecordSize(const CfPropValue& v) {
  if (v.type == VT_STREAM) {
    return 28;
  }
  if (v.type == VT_I2 || v.type == VT_UI4) {
    return 8;
  }
  return (v.size + 11) & ~3u;
}

void Put32(std::vector<uint8_t>& b, uint32_t v) {
  uint8_t x[4];
  PutU32(x, v);
  b.insert(b.end(), x, x + 4);
}

// Pads relative to from, the start of one record or entry, so that its own length becomes a
// multiple of four.
void Pad4(std::vector<uint8_t>& b, size_t from) {
  while ((b.size() - from) % 4 != 0) {
    b.push_back(0);
  }
}

}  // namespace

// Every request, id and value-stream name is checked, and the whole stream
// laid out in memory (large values in the caller's buffers), before the
// set's stream is touched: a refused write leaves the old set as it was.
HRESULT CfPropSetWrite(CfPropSet* set, uint32_t count, CfPropValue* requests, uint32_t firstId) {
  if (!GoodSet(set)) {
    return CF_E_BADHANDLE;
  }
  if (count > 0 && requests == nullptr) {
    return CF_E_INVALIDARG;
  }
  std::vector<Row> rows;
  std::vector<std::wstring> streamNames;
  uint32_t named = 0;
  uint64_t valueBytes = 0;
  try {
    rows.resize(count);
    for (uint32_t k = 0; k < count; ++k) {
      const CfPropValue& v = requests[k];
      bool known = v.type == VT_I2 || v.type == VT_UI4 || v.type == VT_BSTR || v.type == VT_BLOB ||
                   v.type == VT_STREAM;
      const bool sourced = v.type == VT_BLOB && v.buffer == nullptr && v.source != nullptr;
      // A VT_BSTR size includes four bytes of terminator that the write supplies itself, hence the
      // minimum of 4. The upper limit keeps the rounding in RecordSize from overflowing. A blob
      // may come without a buffer if it has a source.
      if (!known || (v.size > 0 && v.buffer == nullptr && !sourced) || (v.type == VT_BSTR && v.size < 4) ||
          v.size > 0x7FFFFFF0u || (v.type == VT_STREAM && set->storage == nullptr)) {
        return CF_E_INVALIDARG;
      }
      Row& r = rows[k];
      r.type = v.type;
      if (v.name != nullptr) {
        // Named properties are numbered in request order from firstId, and the ids given in those
        // requests are ignored.
        r.id = firstId + named++;
        r.name = v.name;
        r.named = true;
        for (wchar_t c : r.name) {
          // wchar_t can hold more than 16 bits here, but the dictionary stores each character as
          // one two-byte unit.
          if (static_cast<uint32_t>(c) > 0xFFFF || c == 0) {
            return CF_E_INVALIDARG;
          }
        }
      } else {
        r.id = v.id;
      }
      // Ids 0 and 1 and the high half name the dictionary, code page and
      // locale; a value there would not read back.
      if (r.id < 2 || r.id >= 0x80000000u || (v.name != nullptr && r.id < firstId)) {
        return CF_E_INVALIDARG;
      }
      valueBytes += RecordSize(v);
    }
    // Value streams are numbered on from the last named property. With firstId 2, two named
    // requests and one stream, the names get ids 2 and 3 and the stream becomes prop0004.
    uint32_t counter = firstId + named;
    for (uint32_t k = 0; k < count; ++k) {
      if (requests[k].type != VT_STREAM) {
        continue;
      }
      if (counter > 9999) {
        return CF_E_INVALIDARG;  // the record's name field holds 8 characters
      }
      wchar_t nm[16];
      swprintf(nm, 16, L"prop%04u", counter++);
      ElementInfo info;
      HRESULT hr = WQCFB_StatElement(set->storage, nm, &info);
      // An existing value stream is not overwritten. A caller that rewrites a set must choose
      // firstId so that the new numbers are free.
      if (SUCCEEDED(hr)) {
        return CF_E_EXISTS;
      }
      if (hr != CF_E_NOTFOUND) {
        return hr;
      }
      streamNames.push_back(nm);
    }
  } catch (...) {
    return CF_E_NOMEMORY;
  }

  std::vector<uint8_t> b;
  // Large blob values are written from the caller's buffers (or sources)
  // rather than copied in with the rest: a catalogue of many entries is
  // megabytes long. Each is spliced in at its place in b.
  struct Splice {
    size_t at;
    const uint8_t* data;
    uint32_t size;
    WQCFContentSource* source;
  };
  auto spliced = [](const CfPropValue& v) {
    // A blob of 65536 bytes is spliced and one of 65535 is copied. A blob without a buffer is
    // spliced at any size above zero, since its bytes are only to be had from its source.
    return v.type == VT_BLOB && (v.size >= kSpliceFrom || (v.buffer == nullptr && v.size > 0));
  };
  std::vector<Splice> splices;
  try {
    uint32_t n = count;
    std::vector<uint8_t> dict;
    Put32(dict, named);
    for (const Row& r : rows) {
      if (!r.named) {
        continue;
      }
      size_t start = dict.size();
      Put32(dict, r.id);
      // The length counts the terminator, as Load expects. The name "ab" takes 4 + 4 + 6 bytes,
      // padded to 16.
      Put32(dict, static_cast<uint32_t>(r.name.size() + 1));
      for (wchar_t c : r.name) {
        dict.push_back(static_cast<uint8_t>(c));
        dict.push_back(static_cast<uint8_t>(c >> 8));
      }
      dict.push_back(0);
      dict.push_back(0);
      Pad4(dict, start);
    }
    const uint64_t d = dict.size();
    // 48 bytes of header, 56 of fixed section data, 8 for each property's pair, the dictionary and
    // the values. One VT_UI4 without names gives 8 + 104 + 4 + 8 = 124. Offsets and sizes on disk
    // are 32-bit, hence the limit that follows.
    const uint64_t total = 8ull * n + 104 + d + valueBytes;
    if (total > 0xFFFFFFFFu) {
      return CF_E_INVALIDARG;
    }
    uint64_t splicedBytes = 0;
    for (uint32_t k = 0; k < n; ++k) {
      if (spliced(requests[k])) {
        splicedBytes += requests[k].size;
      }
    }
    // Exactly what b will hold, spliced bytes left out. Reserving it now keeps b from moving, so
    // the memory given to the page hint is the memory that gets filled.
    b.reserve(static_cast<size_t>(total - splicedBytes));
    WQMEM_PreferLargePages(b.data(), b.capacity());
    b.push_back(0xFE);
    b.push_back(0xFF);
    b.push_back(0);
    b.push_back(0);
    Put32(b, 0x00020005);
    b.insert(b.end(), set->classId, set->classId + 16);
    Put32(b, 1);
    b.insert(b.end(), set->fmtid, set->fmtid + 16);
    Put32(b, kSectionOffset);
    Put32(b, static_cast<uint32_t>(total - kSectionOffset));
    Put32(b, n + 3);
    Put32(b, 1);
    // Offsets count from the section: 8 bytes of section head, 8 for each of n + 3 pairs and 8
    // zero bytes come first, so the fixed values start at 8n + 40.
    Put32(b, 8 * n + 40);
    Put32(b, 0x80000000u);
    Put32(b, 8 * n + 48);
    Put32(b, 0);
    Put32(b, 8 * n + 56);
    uint32_t at = static_cast<uint32_t>(8 * n + 56 + d);
    for (uint32_t k = 0; k < n; ++k) {
      Put32(b, rows[k].id);
      Put32(b, at);
      // Made absolute as Load does it, so the new rows can serve reads at once without loading the
      // stream again.
      rows[k].offset = kSectionOffset + at;
      at += RecordSize(requests[k]);
    }
    // These 8 zero bytes fill the gap that the offsets above already count; without them each
    // value would lie 8 bytes before its stated place.
    Put32(b, 0);
    Put32(b, 0);
    Put32(b, VT_I2);
    Put32(b, 1200);
    Put32(b, VT_UI4);
    Put32(b, 0x409);
    b.insert(b.end(), dict.begin(), dict.end());
    size_t nextStream = 0;
    for (uint32_t k = 0; k < n; ++k) {
      const CfPropValue& v = requests[k];
      size_t start = b.size();
      Put32(b, v.type);
      const auto* p = static_cast<const uint8_t*>(v.buffer);
      if (v.type == VT_I2) {
        uint8_t x[2] = {0, 0};
        if (p != nullptr) {
          memcpy(x, p, std::min<uint32_t>(v.size, 2));
        }
        b.insert(b.end(), x, x + 2);
        b.push_back(0);
        b.push_back(0);
      } else if (v.type == VT_UI4) {
        uint8_t x[4] = {0, 0, 0, 0};
        if (p != nullptr) {
          memcpy(x, p, std::min<uint32_t>(v.size, 4));
        }
        b.insert(b.end(), x, x + 4);
      } else if (v.type == VT_BSTR) {
        Put32(b, v.size);
        // The caller's last four bytes are replaced by zeros, so a stored string ends in a
        // terminator whatever the buffer held. A size of 12 copies 8 bytes.
        b.insert(b.end(), p, p + v.size - 4);
        Put32(b, 0);
        Pad4(b, start);
      } else if (spliced(v)) {
        Put32(b, v.size);
        splices.push_back({b.size(), p, v.size, p == nullptr ? v.source : nullptr});
        // Pad4 cannot be used, as b does not contain the blob's bytes. A size of 65537 needs 3
        // bytes, which makes the record 65548 long, as RecordSize says.
        for (uint32_t pad = (4 - v.size % 4) % 4; pad > 0; --pad) {
          b.push_back(0);
        }
      } else if (v.type == VT_BLOB) {
        Put32(b, v.size);
        if (v.size > 0) {
          b.insert(b.end(), p, p + v.size);
        }
        Pad4(b, start);
      } else {
        // The name's length in bytes: eight characters and a terminator of two bytes each. The
        // last two zero bytes are padding and bring the record to 28.
        Put32(b, 18);
        for (wchar_t c : streamNames[nextStream++]) {
          b.push_back(static_cast<uint8_t>(c));
          b.push_back(0);
        }
        b.push_back(0);
        b.push_back(0);
        b.push_back(0);
        b.push_back(0);
      }
    }
  } catch (...) {
    return CF_E_NOMEMORY;
  }

  // The set is written whole to new sectors and takes the old ones' place
  // only once complete: a crash leaves the old set or the new one.
  std::vector<ContentPart> parts;
  try {
    size_t from = 0;
    // Each splice adds the stretch of b before it and then its own data, with the rest of b last.
    // The parts point into b and the callers' buffers, so both must stay unchanged until the
    // stream is replaced.
    for (const Splice& sp : splices) {
      parts.push_back({b.data() + from, static_cast<uint32_t>(sp.at - from)});
      parts.push_back({sp.data, sp.size, sp.source});
      from = sp.at;
    }
    parts.push_back({b.data() + from, static_cast<uint32_t>(b.size() - from)});
  } catch (...) {
    return CF_E_NOMEMORY;
  }
  HRESULT hr = ReplaceStreamContentParts(set->stream, parts.data(), static_cast<uint32_t>(parts.size()));
  uint32_t put = 0;
  // streamNames was filled in request order from VT_STREAM requests alone, so the same walk here
  // gives each value the name its record holds.
  size_t nextStream = 0;
  for (uint32_t k = 0; SUCCEEDED(hr) && k < count; ++k) {
    if (requests[k].type != VT_STREAM) {
      continue;
    }
    StreamHandle* vs = nullptr;
    hr = WQCFB_CreateStream(set->storage, streamNames[nextStream++].c_str(), 0, &vs);
    if (SUCCEEDED(hr)) {
      hr = WQCFB_WriteStream(vs, requests[k].buffer, requests[k].size, &put);
      // A write can succeed and still store fewer bytes than asked, which counts as a failure
      // here.
      if (SUCCEEDED(hr) && put != requests[k].size) {
        hr = CF_E_WRITE;
      }
      HRESULT c = WQCFB_CloseStream(vs);
      hr = FAILED(hr) ? hr : c;
    }
  }
  if (FAILED(hr)) {
    return hr;
  }
  // The handle takes the new offsets only after the set stream and the value streams were written.
  set->rows = std::move(rows);
  return S_OK;
}

namespace {

HRESULT FillInfo(const Row& r, CfPropInfo* info) {
  info->id = r.id;
  info->type = r.type;
  info->name = nullptr;
  if (r.named) {
    // The name is a copy of its own that passes to the caller; it stays good after the set is
    // written or closed.
    auto* p = static_cast<wchar_t*>(malloc((r.name.size() + 1) * sizeof(wchar_t)));
    if (p == nullptr) {
      return CF_E_NOMEMORY;
    }
    wmemcpy(p, r.name.c_str(), r.name.size() + 1);
    info->name = p;
  }
  return S_OK;
}

}  // namespace

// Returns the first property together with the enumerator. A set with no rows gives CF_E_NOMORE
// and no enumerator, so there is nothing to close then.
HRESULT CfPropSetEnumFirst(CfPropSet* set, CfPropInfo* info, CfPropEnum** out) {
  if (set == nullptr) {
    return CF_E_BADHANDLE;
  }
  if (info == nullptr || out == nullptr) {
    return CF_E_INVALIDARG;
  }
  *out = nullptr;
  if (!GoodSet(set)) {
    return CF_E_BADHANDLE;
  }
  if (set->rows.empty()) {
    return CF_E_NOMORE;
  }
  auto* e = new (std::nothrow) CfPropEnum();
  if (e == nullptr) {
    return CF_E_NOMEMORY;
  }
  HRESULT hr = FillInfo(set->rows[0], info);
  try {
    if (SUCCEEDED(hr)) {
      // Listing the enumerator in the set is what makes CfPropSetClose wait for it. If that fails,
      // the name already copied is freed here, since the caller gets an error.
      set->enums.push_back(e);
    }
  } catch (...) {
    free(info->name);
    info->name = nullptr;
    hr = CF_E_NOMEMORY;
  }
  if (FAILED(hr)) {
    delete e;
    return hr;
  }
  e->set = set;
  e->next = 1;
  RegisterHandle(e);
  *out = e;
  return S_OK;
}

HRESULT CfPropSetEnumNext(CfPropEnum* e, CfPropInfo* info) {
  if (e == nullptr || !GoodEnum(e)) {
    return CF_E_BADHANDLE;
  }
  if (info == nullptr) {
    return CF_E_INVALIDARG;
  }
  // Compared with the current rows on each call, as a write may have shortened them. A set whose
  // close is pending still serves its enumerators here.
  if (e->next >= e->set->rows.size()) {
    return CF_E_NOMORE;
  }
  HRESULT hr = FillInfo(e->set->rows[e->next], info);
  if (SUCCEEDED(hr)) {
    // Moves on only after success, so a call that ran out of memory can be repeated for the same
    // property.
    ++e->next;
  }
  return hr;
}

HRESULT CfPropSetEnumClose(CfPropEnum* e) {
  if (e == nullptr || !GoodEnum(e)) {
    return CF_E_BADHANDLE;
  }
  CfPropSet* s = e->set;
  s->enums.erase(std::remove(s->enums.begin(), s->enums.end(), e), s->enums.end());
  UnregisterHandle(e);
  delete e;
  // The last enumerator of a closed set finishes the close. The set must not be touched after
  // this.
  if (s->enums.empty() && (s->flags & kClosePending) != 0) {
    CloseParts(s);
    FreeSet(s);
  }
  return S_OK;
}

namespace {

// The lists CfPropSetList hands out, freed as a whole on failure.
struct SetList {
  std::vector<wchar_t*> names;
  std::vector<std::array<uint8_t, 16>> ids;
  ~SetList() {
    for (wchar_t* n : names) {
      free(n);
    }
  }
};

}  // namespace

// Either output array may be left out. What is returned is malloc'd and belongs to the caller: the
// arrays and each name. With no sets found, the count is 0 and the arrays are null.
HRESULT CfPropSetList(StorageHandle* storage, uint32_t* count, wchar_t*** names, uint8_t (**fmtids)[16]) {
  if (storage == nullptr) {
    return CF_E_BADHANDLE;
  }
  if (count == nullptr) {
    return CF_E_INVALIDARG;
  }
  *count = 0;
  if (names != nullptr) {
    *names = nullptr;
  }
  if (fmtids != nullptr) {
    *fmtids = nullptr;
  }
  SetList found;
  ElementInfo info{};
  EnumHandle* e = nullptr;
  HRESULT hr = WQCFB_EnumElements(storage, &info, &e);
  while (SUCCEEDED(hr)) {
    // A set is recognised by the form of its name alone, 0x0005 and 26 more characters; the
    // element is not opened. Sets stored under other names are not listed.
    if (wcslen(info.name) == 27 && info.name[0] == 0x0005) {
      std::array<uint8_t, 16> id{};
      CfNameToFmtId(27, info.name, id.data());
      wchar_t* copy = wcsdup(info.name);
      if (copy == nullptr) {
        hr = CF_E_NOMEMORY;
        break;
      }
      try {
        found.names.push_back(copy);
        found.ids.push_back(id);
      } catch (const std::bad_alloc&) {
        free(copy);
        hr = CF_E_NOMEMORY;
        break;
      }
    }
    hr = WQCFB_NextElement(e, &info);
  }
  if (e != nullptr) {
    (void)WQCFB_CloseEnum(e);
  }
  // CF_E_NOMORE is how the enumeration normally ends, so it counts as success.
  if (hr != CF_E_NOMORE && FAILED(hr)) {
    return hr;
  }
  const auto n = static_cast<uint32_t>(found.names.size());
  wchar_t** nameArray = nullptr;
  uint8_t(*idArray)[16] = nullptr;
  // Both arrays are allocated before any name is handed over. If either fails, found still owns
  // the strings and frees them on return.
  if (n != 0 && names != nullptr &&
      (nameArray = static_cast<wchar_t**>(malloc(n * sizeof(wchar_t*)))) == nullptr) {
    return CF_E_NOMEMORY;
  }
  if (n != 0 && fmtids != nullptr && (idArray = static_cast<uint8_t(*)[16]>(malloc(n * 16))) == nullptr) {
    free(nameArray);
    return CF_E_NOMEMORY;
  }
  for (uint32_t i = 0; i < n; ++i) {
    if (nameArray != nullptr) {
      nameArray[i] = found.names[i];
      // Ownership passes to the caller's array. The null left behind makes the destructor's free
      // do nothing; when names were not asked for, it frees the strings instead.
      found.names[i] = nullptr;
    }
    if (idArray != nullptr) {
      memcpy(idArray[i], found.ids[i].data(), 16);
    }
  }
  *count = n;
  if (names != nullptr) {
    *names = nameArray;
  }
  if (fmtids != nullptr) {
    *fmtids = idArray;
  }
  return S_OK;
}
