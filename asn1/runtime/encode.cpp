// DER encoder over the control table's descriptors.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>

#include "asn1/asntypes.h"
#include "runtime/rt_internal.h"

namespace asnrt {
namespace {

struct Encoder {
  const ASN1RT_ControlTable* table;
  WQDerWriter* w;
  int depth;
  int error;

  const TypeDesc& type(uint16_t i) const { return table->types[i]; }
  bool Fail(int e) {
    if (error == ASN1RT_OK) {
      error = e;
    }
    return false;
  }
};

bool EncodeElement(Encoder& e, uint16_t type, const void* value, const WQDerTag* implicitTag);

WQDerTag Universal(uint32_t number, bool constructed) {
  return WQDerTag{WQDER_UNIVERSAL, constructed, number};
}

bool IsMinimalInteger(const unsigned char* p, size_t n) {
  if (n == 0) {
    return false;
  }
  if (n >= 2 && ((p[0] == 0x00 && p[1] < 0x80) || (p[0] == 0xFF && p[1] >= 0x80))) {
    return false;
  }
  return true;
}

void SmallIntegerBytes(int64_t v, unsigned char* out, size_t* n) {
  unsigned char tmp[8];
  for (int i = 0; i < 8; i++) {
    tmp[i] = static_cast<unsigned char>(static_cast<uint64_t>(v) >> (8 * (7 - i)));
  }
  size_t start = 0;
  while (start < 7 && ((tmp[start] == 0x00 && tmp[start + 1] < 0x80) ||
                       (tmp[start] == 0xFF && tmp[start + 1] >= 0x80))) {
    start++;
  }
  *n = 8 - start;
  memcpy(out, tmp + start, *n);
}

// A value given as a complete encoding must be exactly one sound element.
bool CheckWholeElement(Encoder& e, const unsigned char* p, uint64_t n, uint16_t type) {
  if (n > WQDER_MAX_LENGTH) {
    return e.Fail(ASN1RT_E_TOO_LARGE);
  }
  WQDerReader r = WQDER_Reader(p, static_cast<size_t>(n));
  WQDerTag tag;
  int err = WQDER_GetElement(&r, &tag, nullptr);
  if (err != ASN1RT_OK) {
    return e.Fail(err);
  }
  if (r.length != 0) {
    return e.Fail(ASN1RT_E_TRAILING);
  }
  if (type != kAnyType) {
    const TypeDesc& t = e.type(type);
    uint32_t number;
    bool constructed;
    if (UniversalTag(t, &number, &constructed) &&
        (tag.tagClass != WQDER_UNIVERSAL || tag.number != number)) {
      return e.Fail(ASN1RT_E_BAD_TAG);
    }
  }
  return true;
}

bool EncodeString(Encoder& e, const TypeDesc& t, const void* value, const WQDerTag& tag) {
  std::vector<uint32_t> cps;  // characters as code points
  const unsigned char* narrow = nullptr;
  size_t narrowLen = 0;
  switch (t.form) {
    case Form::InPlace:
      narrow = static_cast<const unsigned char*>(value);
      narrowLen = strnlen(static_cast<const char*>(value), t.size);
      if (narrowLen == t.size) {
        return e.Fail(ASN1RT_E_CONSTRAINT);
      }
      break;
    case Form::Chars32: {
      auto* s = static_cast<const WQAsnChars32*>(value);
      narrow = reinterpret_cast<const unsigned char*>(s->value);
      narrowLen = s->length;
      break;
    }
    case Form::Chars16: {
      auto* s = static_cast<const WQAsnChars16*>(value);
      narrow = reinterpret_cast<const unsigned char*>(s->value);
      narrowLen = s->length;
      break;
    }
    case Form::Utf16Counted:
    case Form::Utf16Terminated: {
      const uint16_t* u;
      size_t n;
      if (t.form == Form::Utf16Counted) {
        u = static_cast<const WQAsnUtf16Counted*>(value)->value;
        n = static_cast<const WQAsnUtf16Counted*>(value)->length;
      } else {
        u = static_cast<const WQAsnUtf16Terminated*>(value)->value;
        n = 0;
        while (u != nullptr && u[n] != 0) {
          n++;
        }
      }
      if (n > 0 && u == nullptr) {
        return e.Fail(ASN1RT_E_BAD_ARGUMENT);
      }
      for (size_t i = 0; i < n; i++) {
        uint32_t c = u[i];
        if (c >= 0xD800 && c <= 0xDBFF && i + 1 < n && u[i + 1] >= 0xDC00 && u[i + 1] <= 0xDFFF) {
          c = 0x10000 + ((c - 0xD800) << 10) + (u[i + 1] - 0xDC00);
          i++;
        } else if (c >= 0xD800 && c <= 0xDFFF && t.stringTag == kUtf8String) {
          return e.Fail(ASN1RT_E_BAD_VALUE);  // lone surrogate
        }
        cps.push_back(c);
      }
      break;
    }
    case Form::Ucs4Counted16:
    case Form::Ucs4Counted32: {
      const uint32_t* w;
      size_t n;
      if (t.form == Form::Ucs4Counted16) {
        w = static_cast<const WQAsnUcs4Counted16*>(value)->value;
        n = static_cast<const WQAsnUcs4Counted16*>(value)->length;
      } else {
        w = static_cast<const WQAsnUcs4Counted32*>(value)->value;
        n = static_cast<const WQAsnUcs4Counted32*>(value)->length;
      }
      if (n > 0 && w == nullptr) {
        return e.Fail(ASN1RT_E_BAD_ARGUMENT);
      }
      cps.assign(w, w + n);
      break;
    }
  }
  if (narrow == nullptr && narrowLen > 0) {
    return e.Fail(ASN1RT_E_BAD_ARGUMENT);
  }

  std::vector<unsigned char> out;
  size_t chars = 0;
  if (t.form == Form::InPlace || t.form == Form::Chars32 || t.form == Form::Chars16) {
    out.assign(narrow, narrow + narrowLen);
    chars = narrowLen;
  } else if (t.stringTag == kBmpString) {
    // BMPString units go out as they are (surrogate pairs kept as pairs).
    for (uint32_t c : cps) {
      if (c >= 0x10000) {
        c -= 0x10000;
        uint16_t hi = static_cast<uint16_t>(0xD800 | (c >> 10));
        uint16_t lo = static_cast<uint16_t>(0xDC00 | (c & 0x3FF));
        out.insert(out.end(), {static_cast<unsigned char>(hi >> 8), static_cast<unsigned char>(hi),
                               static_cast<unsigned char>(lo >> 8), static_cast<unsigned char>(lo)});
        chars += 2;
      } else {
        out.insert(out.end(), {static_cast<unsigned char>(c >> 8), static_cast<unsigned char>(c)});
        chars++;
      }
    }
  } else if (t.stringTag == kUtf8String) {
    for (uint32_t c : cps) {
      if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) {
        return e.Fail(ASN1RT_E_BAD_VALUE);
      }
      if (c < 0x80) {
        out.push_back(static_cast<unsigned char>(c));
      } else if (c < 0x800) {
        out.insert(out.end(), {static_cast<unsigned char>(0xC0 | (c >> 6)),
                               static_cast<unsigned char>(0x80 | (c & 0x3F))});
      } else if (c < 0x10000) {
        out.insert(out.end(), {static_cast<unsigned char>(0xE0 | (c >> 12)),
                               static_cast<unsigned char>(0x80 | ((c >> 6) & 0x3F)),
                               static_cast<unsigned char>(0x80 | (c & 0x3F))});
      } else {
        out.insert(out.end(), {static_cast<unsigned char>(0xF0 | (c >> 18)),
                               static_cast<unsigned char>(0x80 | ((c >> 12) & 0x3F)),
                               static_cast<unsigned char>(0x80 | ((c >> 6) & 0x3F)),
                               static_cast<unsigned char>(0x80 | (c & 0x3F))});
      }
    }
    chars = cps.size();
  } else if (t.stringTag == kUniversalString) {
    for (uint32_t c : cps) {
      if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) {
        return e.Fail(ASN1RT_E_BAD_VALUE);
      }
      out.insert(out.end(), {static_cast<unsigned char>(c >> 24), static_cast<unsigned char>(c >> 16),
                             static_cast<unsigned char>(c >> 8), static_cast<unsigned char>(c)});
    }
    chars = cps.size();
  } else {
    return e.Fail(ASN1RT_E_BAD_ARGUMENT);
  }
  if (chars < t.minSize || (t.maxSize != 0 && chars > t.maxSize)) {
    return e.Fail(ASN1RT_E_CONSTRAINT);
  }
  bool ok = e.w->AddElement(tag, out.data(), out.size());
  if (!out.empty()) {
    explicit_bzero(out.data(), out.size());
  }
  return ok || e.Fail(e.w->error());
}

bool EncodeTime(Encoder& e, const WQAsnRtTime* t, bool utc, const WQDerTag& tag) {
  char text[32];
  int n;
  if (utc) {
    if (t->year < 0 || t->year > 99) {
      return e.Fail(ASN1RT_E_BAD_VALUE);
    }
    n = snprintf(text, sizeof text, "%02d%02d%02d%02d%02d%02dZ", t->year, t->month, t->day, t->hour,
                 t->minute, t->second);
  } else {
    if (t->year < 0 || t->year > 9999) {
      return e.Fail(ASN1RT_E_BAD_VALUE);
    }
    n = snprintf(text, sizeof text, "%04d%02d%02d%02d%02d%02d", t->year, t->month, t->day, t->hour,
                 t->minute, t->second);
    if (t->millisec > 0 && t->millisec < 1000) {
      n += snprintf(text + n, sizeof text - n, ".%03d", t->millisec);
      while (text[n - 1] == '0') {
        n--;
      }
    }
    text[n++] = 'Z';
  }
  // Each field must have given exactly its digits.
  if (n != (utc ? 13 : n) || t->month < 0 || t->month > 99 || t->day < 0 || t->day > 99 ||
      t->hour < 0 || t->hour > 99 || t->minute < 0 || t->minute > 99 || t->second < 0 ||
      t->second > 99) {
    return e.Fail(ASN1RT_E_BAD_VALUE);
  }
  return e.w->AddElement(tag, reinterpret_cast<unsigned char*>(text), n) || e.Fail(e.w->error());
}

bool EqualsDefault(const TypeDesc& t, const void* field, int32_t def) {
  switch (t.kind) {
    case Kind::Boolean:
      return (*static_cast<const uint8_t*>(field) != 0) == (def != 0);
    case Kind::Int32:
    case Kind::Enumerated:
      return *static_cast<const int32_t*>(field) == def;
    case Kind::UInt16:
      return *static_cast<const uint16_t*>(field) == static_cast<uint32_t>(def);
    case Kind::UInt32:
      return *static_cast<const uint32_t*>(field) == static_cast<uint32_t>(def);
    default:
      return false;
  }
}

// An open or deferred value of no bytes stands for an absent component.
bool IsEmptyWhole(const TypeDesc& t, const void* field) {
  if (t.kind == Kind::Open) {
    return static_cast<const WQAsnOctets*>(field)->length == 0;
  }
  if (t.kind == Kind::Deferred) {
    return static_cast<const WQAsnDeferred*>(field)->length == 0;
  }
  return false;
}

bool EncodeComponent(Encoder& e, const Component& c, const void* field) {
  if (c.tagMode == kNoTag) {
    return EncodeElement(e, c.type, field, nullptr);
  }
  WQDerTag tag{c.tagClass, true, c.tagNumber};
  if (c.tagMode == kExplicit) {
    size_t mark = e.w->BeginElement(tag);
    if (!EncodeElement(e, c.type, field, nullptr)) {
      return false;
    }
    return e.w->EndElement(mark) || e.Fail(e.w->error());
  }
  uint32_t number;
  bool constructed;
  if (!UniversalTag(e.type(c.type), &number, &constructed)) {
    return e.Fail(ASN1RT_E_BAD_ARGUMENT);
  }
  tag.constructed = constructed;
  return EncodeElement(e, c.type, field, &tag);
}

bool EncodeSequence(Encoder& e, const TypeDesc& t, const void* value) {
  const unsigned char* base = static_cast<const unsigned char*>(value);
  for (uint8_t i = 0; i < t.ncomps; i++) {
    const Component& c = t.comps[i];
    const void* field = base + c.offset;
    const TypeDesc& ct = e.type(c.type);
    if (c.presence != kRequired) {
      if (c.presenceMask != 0 && (base[0] & c.presenceMask) == 0) {
        continue;
      }
      if (c.presence == kDefault && EqualsDefault(ct, field, c.defaultValue)) {
        continue;  // DER leaves default values out
      }
      if (IsEmptyWhole(ct, field)) {
        continue;
      }
    } else if (IsEmptyWhole(ct, field)) {
      return e.Fail(ASN1RT_E_BAD_VALUE);
    }
    if (!EncodeComponent(e, c, field)) {
      return false;
    }
  }
  return true;
}

bool EncodeList(Encoder& e, const TypeDesc& t, const void* value) {
  const unsigned char* node = *static_cast<unsigned char* const*>(value);
  size_t valueOffset = offsetof(WQAsnNode<uint64_t>, value);
  uint32_t count = 0;
  if (t.kind == Kind::SequenceOf || (t.flags & kUnordered)) {
    // A set whose order the decoder takes as it comes is written back in
    // the same order, so that what was read re-encodes to the same bytes.
    for (; node != nullptr; node = *reinterpret_cast<unsigned char* const*>(node)) {
      if (!EncodeElement(e, t.elem, node + valueOffset, nullptr)) {
        return false;
      }
      count++;
    }
  } else {
    // DER sorts SET OF elements by their encodings.
    std::vector<std::vector<unsigned char>> items;
    bool ok = true;
    for (; node != nullptr && ok; node = *reinterpret_cast<unsigned char* const*>(node)) {
      WQDerWriter one;
      Encoder sub{e.table, &one, e.depth, ASN1RT_OK};
      ok = EncodeElement(sub, t.elem, node + valueOffset, nullptr);
      if (!ok) {
        e.Fail(sub.error);
      } else {
        items.emplace_back(one.data(), one.data() + one.size());
      }
      count++;
    }
    if (ok) {
      std::sort(items.begin(), items.end(), [](const auto& a, const auto& b) {
        size_t n = std::min(a.size(), b.size());
        int r = memcmp(a.data(), b.data(), n);
        return r != 0 ? r < 0 : a.size() < b.size();
      });
      for (const auto& item : items) {
        if (!e.w->AddBytes(item.data(), item.size())) {
          ok = e.Fail(e.w->error());
          break;
        }
      }
    }
    for (auto& item : items) {
      explicit_bzero(item.data(), item.size());
    }
    if (!ok) {
      return false;
    }
  }
  if (count < t.minSize || (t.maxSize != 0 && count > t.maxSize)) {
    return e.Fail(ASN1RT_E_CONSTRAINT);
  }
  return true;
}

bool EncodeContents(Encoder& e, const TypeDesc& t, const void* value, const WQDerTag& tag) {
  WQDerWriter& w = *e.w;
  switch (t.kind) {
    case Kind::Sequence:
    case Kind::SequenceOf:
    case Kind::SetOf: {
      size_t mark = w.BeginElement(tag);
      bool ok = t.kind == Kind::Sequence ? EncodeSequence(e, t, value) : EncodeList(e, t, value);
      return ok && (w.EndElement(mark) || e.Fail(w.error()));
    }
    case Kind::Integer:
    case Kind::OctetString: {
      auto* o = static_cast<const WQAsnOctets*>(value);
      if ((o->length > 0 && o->bytes == nullptr) ||
          (t.kind == Kind::Integer && !IsMinimalInteger(o->bytes, o->length))) {
        return e.Fail(ASN1RT_E_BAD_VALUE);
      }
      if (o->length < t.minSize || (t.maxSize != 0 && o->length > t.maxSize)) {
        return e.Fail(ASN1RT_E_CONSTRAINT);
      }
      return w.AddElement(tag, o->bytes, o->length) || e.Fail(w.error());
    }
    case Kind::Int32:
    case Kind::Enumerated:
    case Kind::UInt16:
    case Kind::UInt32: {
      int64_t v;
      if (t.kind == Kind::UInt16) {
        v = *static_cast<const uint16_t*>(value);
      } else if (t.kind == Kind::UInt32) {
        v = *static_cast<const uint32_t*>(value);
      } else {
        v = *static_cast<const int32_t*>(value);
      }
      unsigned char bytes[9];
      size_t n;
      SmallIntegerBytes(v, bytes, &n);
      return w.AddElement(tag, bytes, n) || e.Fail(w.error());
    }
    case Kind::Boolean: {
      unsigned char b = *static_cast<const uint8_t*>(value) ? 0xFF : 0x00;
      return w.AddElement(tag, &b, 1) || e.Fail(w.error());
    }
    case Kind::Null:
      return w.AddElement(tag, nullptr, 0) || e.Fail(w.error());
    case Kind::Oid: {
      auto* o = static_cast<const WQAsnEncodedOid*>(value);
      if (o->length == 0 || o->bytes == nullptr || (o->bytes[o->length - 1] & 0x80) != 0) {
        return e.Fail(ASN1RT_E_BAD_VALUE);
      }
      return w.AddElement(tag, o->bytes, o->length) || e.Fail(w.error());
    }
    case Kind::BitString:
    case Kind::BitString16: {
      uint64_t bits;
      const unsigned char* bytes;
      if (t.kind == Kind::BitString) {
        bits = static_cast<const WQAsnBitString*>(value)->length;
        bytes = static_cast<const WQAsnBitString*>(value)->bytes;
      } else {
        bits = static_cast<const WQAsnBitString16*>(value)->length;
        bytes = static_cast<const WQAsnBitString16*>(value)->bytes;
      }
      size_t octets = static_cast<size_t>((bits + 7) / 8);
      if (octets > 0 && bytes == nullptr) {
        return e.Fail(ASN1RT_E_BAD_VALUE);
      }
      uint8_t unused = static_cast<uint8_t>(octets * 8 - bits);
      size_t mark = w.BeginElement(tag);
      w.AddU8(unused);
      if (octets > 0) {
        w.AddBytes(bytes, octets - 1);
        w.AddU8(static_cast<uint8_t>(bytes[octets - 1] & (0xFF << unused)));
      }
      return w.EndElement(mark) || e.Fail(w.error());
    }
    case Kind::UtcTime:
    case Kind::GeneralizedTime:
      return EncodeTime(e, static_cast<const WQAsnRtTime*>(value), t.kind == Kind::UtcTime, tag);
    case Kind::String:
      return EncodeString(e, t, value, tag);
    case Kind::Choice:
    case Kind::Open:
    case Kind::Deferred:
      return e.Fail(ASN1RT_E_BAD_ARGUMENT);
  }
  return e.Fail(ASN1RT_E_BAD_ARGUMENT);
}

bool EncodeElement(Encoder& e, uint16_t type, const void* value, const WQDerTag* implicitTag) {
  if (++e.depth > kMaxDepth) {
    return e.Fail(ASN1RT_E_TOO_DEEP);
  }
  bool ok;
  const TypeDesc* tp = type == kAnyType ? nullptr : &e.type(type);
  if (tp != nullptr && tp->kind == Kind::Choice) {
    uint16_t alt = *static_cast<const uint16_t*>(value);
    if (alt < 1 || alt > tp->ncomps) {
      ok = e.Fail(ASN1RT_E_BAD_VALUE);
    } else {
      const Component& c = tp->comps[alt - 1];
      ok = EncodeComponent(e, c, static_cast<const unsigned char*>(value) + c.offset);
    }
  } else if (tp == nullptr || tp->kind == Kind::Open) {
    auto* o = static_cast<const WQAsnOctets*>(value);
    ok = CheckWholeElement(e, o->bytes, o->length, kAnyType) &&
         (e.w->AddBytes(o->bytes, o->length) || e.Fail(e.w->error()));
  } else if (tp->kind == Kind::Deferred) {
    auto* df = static_cast<const WQAsnDeferred*>(value);
    uint16_t target = tp->elem;
    if (target != kAnyType && e.type(target).kind == Kind::Choice) {
      target = kAnyType;
    }
    ok = CheckWholeElement(e, df->bytes, df->length, target) &&
         (e.w->AddBytes(df->bytes, static_cast<size_t>(df->length)) || e.Fail(e.w->error()));
  } else {
    WQDerTag tag;
    if (implicitTag != nullptr) {
      tag = *implicitTag;
    } else {
      uint32_t number;
      bool constructed;
      UniversalTag(*tp, &number, &constructed);
      tag = Universal(number, constructed);
    }
    ok = EncodeContents(e, *tp, value, tag);
  }
  e.depth--;
  return ok;
}

}  // namespace

int EncodeValue(const ASN1RT_ControlTable* table, uint16_t type, const void* value,
                WQDerWriter* out) {
  Encoder e{table, out, 0, ASN1RT_OK};
  if (!EncodeElement(e, type, value, nullptr)) {
    return e.error != ASN1RT_OK ? e.error : (out->error() != 0 ? out->error() : ASN1RT_E_BAD_VALUE);
  }
  return out->failed() ? out->error() : ASN1RT_OK;
}

}  // namespace asnrt
