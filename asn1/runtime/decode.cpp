// Strict DER decoder over the control table's descriptors. The one leniency:
// DEFAULT components written out with their default value are read.
#include <cstring>

#include "asn1/asntypes.h"
#include "runtime/rt_internal.h"

namespace asnrt {

// Gives the universal tag number and constructed bit that DER prescribes for a kind. Choice, Open
// and Deferred have no single tag of their own, so they return false and leave *number unset;
// *constructed is set in every case.
bool UniversalTag(const TypeDesc& t, uint32_t* number, bool* constructed) {
  *constructed = false;
  switch (t.kind) {
    case Kind::Sequence:
    case Kind::SequenceOf:
      *number = 16;
      *constructed = true;
      return true;
    case Kind::SetOf:
      *number = 17;
      *constructed = true;
      return true;
    case Kind::Integer:
    case Kind::Int32:
    case Kind::UInt16:
    case Kind::UInt32:
      *number = 2;
      return true;
    case Kind::Enumerated:
      *number = 10;
      return true;
    case Kind::Boolean:
      *number = 1;
      return true;
    case Kind::Null:
      *number = 5;
      return true;
    case Kind::Oid:
      *number = 6;
      return true;
    case Kind::OctetString:
      *number = 4;
      return true;
    case Kind::BitString:
    case Kind::BitString16:
      *number = 3;
      return true;
    case Kind::UtcTime:
      *number = 23;
      return true;
    case Kind::GeneralizedTime:
      *number = 24;
      return true;
    // One kind covers several string types, so the tag number comes from the descriptor.
    case Kind::String:
      *number = t.stringTag;
      return true;
    case Kind::Choice:
    case Kind::Open:
    case Kind::Deferred:
      return false;
  }
  return false;
}

namespace {

// State shared by the calls under one DecodeInto. depth counts the DecodeElement calls now open,
// so every exit from that function has to undo its increment.
struct Decoder {
  const ASN1RT_ControlTable* table;
  Arena* arena;
  int depth;

  const TypeDesc& type(uint16_t i) const { return table->types[i]; }
};

// Declared early because the two match functions call each other: a Choice matches if one of its
// alternatives does, and an alternative may itself be an untagged Choice.
bool TypeMatches(const Decoder& d, uint16_t type, const WQDerTag& tag);

// Looks at class and number only, enough to choose a component. DecodeComponent checks the
// constructed bit later, so a wrong bit becomes an error and not a silently absent optional.
bool ComponentMatches(const Decoder& d, const Component& c, const WQDerTag& tag) {
  if (c.tagMode != kNoTag) {
    return tag.tagClass == c.tagClass && tag.number == c.tagNumber;
  }
  return TypeMatches(d, c.type, tag);
}

// Tells whether an element with this tag can begin a value of the type. Any and Open accept every
// tag, so an optional component of such a type takes whatever element comes next.
bool TypeMatches(const Decoder& d, uint16_t type, const WQDerTag& tag) {
  if (type == kAnyType) {
    return true;
  }
  const TypeDesc& t = d.type(type);
  if (t.kind == Kind::Open) {
    return true;
  }
  // A deferred value carries the tag of the type it wraps.
  if (t.kind == Kind::Deferred) {
    return TypeMatches(d, t.elem, tag);
  }
  if (t.kind == Kind::Choice) {
    for (uint8_t i = 0; i < t.ncomps; i++) {
      if (ComponentMatches(d, t.comps[i], tag)) {
        return true;
      }
    }
    return false;
  }
  uint32_t number;
  bool constructed;
  // The result can be ignored because the three kinds without a tag were dealt with above, so
  // number is set.
  UniversalTag(t, &number, &constructed);
  return tag.tagClass == WQDER_UNIVERSAL && tag.number == number;
}

// Whether the type's encoding is constructed (for implicit tags).
bool IsConstructed(const TypeDesc& t) {
  uint32_t number;
  bool constructed;
  UniversalTag(t, &number, &constructed);
  return constructed;
}

// DecodeElement reads tag, length and contents and moves the caller's reader past them.
// DecodeContents gets a copy of a reader that holds the contents alone, with the tag already
// checked.
int DecodeElement(Decoder& d, uint16_t type, WQDerReader* r, void* out);
int DecodeContents(Decoder& d, uint16_t type, WQDerReader c, void* out);

// DER wants the shortest two's complement form: the first nine bits must not all be equal. 00 7F
// fails because 7F says the same, while 00 80 (128) needs its zero octet to stay positive.
bool IsMinimalInteger(const WQDerReader& c) {
  if (c.length == 0) {
    return false;
  }
  if (c.length >= 2) {
    if (c.data[0] == 0x00 && c.data[1] < 0x80) {
      return false;
    }
    if (c.data[0] == 0xFF && c.data[1] >= 0x80) {
      return false;
    }
  }
  return true;
}

// Reads a signed value for the fixed-width kinds; DecodeContents then narrows it to the range of
// the target field.
int ReadSmallInteger(const WQDerReader& c, int64_t* value) {
  if (!IsMinimalInteger(c)) {
    return ASN1RT_E_BAD_VALUE;
  }
  // The value is known to be minimal here, so more than eight octets really is too large for
  // int64_t. That makes it a constraint error and not a malformed integer.
  if (c.length > 8) {
    return ASN1RT_E_CONSTRAINT;
  }
  // Starting from all ones extends the sign of a negative value: FF 7F ends as ...FF7F, which is
  // -129. The shifts are done unsigned so that losing the top bits is well defined.
  uint64_t v = (c.data[0] & 0x80) ? ~uint64_t{0} : 0;
  for (size_t i = 0; i < c.length; i++) {
    v = (v << 8) | c.data[i];
  }
  *value = static_cast<int64_t>(v);
  return ASN1RT_OK;
}

bool AllDigits(const uint8_t* p, size_t n) {
  for (size_t i = 0; i < n; i++) {
    if (p[i] < '0' || p[i] > '9') {
      return false;
    }
  }
  return true;
}

// Expects digits already checked with AllDigits, and at most four of them, so that the result (up
// to 9999) fits int16_t.
int16_t Digits(const uint8_t* p, size_t n) {
  int v = 0;
  for (size_t i = 0; i < n; i++) {
    v = v * 10 + (p[i] - '0');
  }
  return static_cast<int16_t>(v);
}

// Accepts YYMMDDHHMMSSZ for UTCTime and YYYYMMDDHHMMSS, an optional fraction and Z for
// GeneralizedTime. A UTCTime year is stored as the two digits written, with no century added.
int DecodeTime(const WQDerReader& c, bool utc, WQAsnRtTime* t) {
  const uint8_t* p = c.data;
  size_t n = c.length;
  size_t yearDigits = utc ? 2 : 4;
  size_t fixed = yearDigits + 10;  // year, MMDDHHMMSS
  // The length test comes first: it keeps p[n - 1] and the digit scan inside the data, also for
  // empty contents.
  if (n < fixed + 1 || p[n - 1] != 'Z' || !AllDigits(p, fixed)) {
    return ASN1RT_E_BAD_VALUE;
  }
  // Fields not set below, such as millisec when there is no fraction, stay zero.
  memset(t, 0, sizeof *t);
  t->year = Digits(p, yearDigits);
  p += yearDigits;
  t->month = Digits(p, 2);
  t->day = Digits(p + 2, 2);
  t->hour = Digits(p + 4, 2);
  t->minute = Digits(p + 6, 2);
  t->second = Digits(p + 8, 2);
  t->utc = 1;
  size_t rest = n - fixed - 1;  // between the seconds and the Z
  if (rest == 0) {
    return ASN1RT_OK;
  }
  // Fractional seconds: GeneralizedTime only, a dot, one to three digits
  // (milliseconds are all the record holds), no trailing zero.
  const uint8_t* f = c.data + fixed;
  // rest counts the dot too, so 2 to 4 means one to three digits. A final zero is refused because
  // DER allows one spelling per time: .5 and not .50.
  if (utc || rest < 2 || rest > 4 || f[0] != '.' || !AllDigits(f + 1, rest - 1) ||
      f[rest - 1] == '0') {
    return ASN1RT_E_BAD_VALUE;
  }
  int ms = 0;
  // Missing digits count as zeros to scale the fraction to milliseconds: .25 gives 2, 25, then
  // 250.
  for (size_t i = 1; i <= 3; i++) {
    ms = ms * 10 + (i < rest ? f[i] - '0' : 0);
  }
  t->millisec = static_cast<int16_t>(ms);
  return ASN1RT_OK;
}

bool IsPrintable(uint8_t b) {
  if ((b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z') || (b >= '0' && b <= '9')) {
    return true;
  }
  // strchr also finds the terminating zero of its string, so a zero byte has to be excluded
  // separately.
  return strchr(" '()+,-./:=?", b) != nullptr && b != 0;
}

bool CharAllowed(uint8_t tag, uint8_t b) {
  switch (tag) {
    case kPrintableString:
      return IsPrintable(b);
    case kIa5String:
      return b < 0x80;
    case kVisibleString:
      return b >= 0x20 && b < 0x7F;
    case kNumericString:
      return b == ' ' || (b >= '0' && b <= '9');
    default:
      return true;  // TeletexString: any byte
  }
}

// Strict UTF-8 to code points; returns the count or -1.
long Utf8ToCodePoints(const uint8_t* p, size_t n, uint32_t* out) {
  // DecodeString calls this twice: with a null out to validate and count, then with an array of
  // that size to fill.
  long count = 0;
  size_t i = 0;
  while (i < n) {
    uint8_t b = p[i];
    uint32_t cp;
    size_t extra;
    if (b < 0x80) {
      cp = b;
      extra = 0;
    } else if (b >= 0xC2 && b <= 0xDF) {
      cp = b & 0x1F;
      extra = 1;
    } else if (b >= 0xE0 && b <= 0xEF) {
      cp = b & 0x0F;
      extra = 2;
    } else if (b >= 0xF0 && b <= 0xF4) {
      cp = b & 0x07;
      extra = 3;
    } else {
      // Stray continuation bytes, C0 and C1 (which could only begin overlong forms) and F5 to FF
      // cannot start a character.
      return -1;
    }
    // i is below n, so the subtraction cannot wrap; the test keeps the loop below from reading
    // past the end.
    if (n - i - 1 < extra) {
      return -1;
    }
    // Each continuation byte adds six bits: E2 82 AC goes from 0x2 to 0x82 to 0x20AC.
    for (size_t k = 1; k <= extra; k++) {
      uint8_t cb = p[i + k];
      if ((cb & 0xC0) != 0x80) {
        return -1;
      }
      cp = (cp << 6) | (cb & 0x3F);
    }
    if ((extra == 2 && cp < 0x800) || (extra == 3 && (cp < 0x10000 || cp > 0x10FFFF)) ||
        (cp >= 0xD800 && cp <= 0xDFFF)) {
      return -1;  // overlong, out of range or a surrogate
    }
    if (out != nullptr) {
      out[count] = cp;
    }
    count++;
    i += extra + 1;
  }
  return count;
}

// Works in two stages: validate the contents and count characters according to the tag, then store
// them in the layout that t.form asks for. The size limits between the two count characters, not
// bytes or UTF-16 units.
int DecodeString(Decoder& d, const TypeDesc& t, const WQDerReader& c, void* out) {
  const uint8_t* p = c.data;
  size_t n = c.length;
  uint8_t tag = t.stringTag;
  // Gather the characters as code points (8-bit tags keep their bytes).
  size_t chars;
  uint32_t* cps = nullptr;
  if (tag == kUtf8String) {
    long count = Utf8ToCodePoints(p, n, nullptr);
    if (count < 0) {
      return ASN1RT_E_BAD_VALUE;
    }
    chars = static_cast<size_t>(count);
    // The extra slot keeps the request above zero bytes for an empty string. The array is only
    // work space for the UTF-16 conversion below.
    cps = static_cast<uint32_t*>(ArenaAlloc(d.arena, (chars + 1) * 4));
    if (cps == nullptr) {
      return ASN1RT_E_NO_MEMORY;
    }
    Utf8ToCodePoints(p, n, cps);
  } else if (tag == kBmpString) {
    if (n % 2 != 0) {
      return ASN1RT_E_BAD_VALUE;
    }
    chars = n / 2;
  } else if (tag == kUniversalString) {
    if (n % 4 != 0) {
      return ASN1RT_E_BAD_VALUE;
    }
    chars = n / 4;
  } else {
    for (size_t i = 0; i < n; i++) {
      if (!CharAllowed(tag, p[i])) {
        return ASN1RT_E_CONSTRAINT;
      }
    }
    chars = n;
  }
  // A maxSize of 0 means no upper limit.
  if (chars < t.minSize || (t.maxSize != 0 && chars > t.maxSize)) {
    return ASN1RT_E_CONSTRAINT;
  }

  switch (t.form) {
    case Form::InPlace:
    case Form::Chars32:
    case Form::Chars16: {
      if (tag == kUtf8String || tag == kBmpString || tag == kUniversalString) {
        return ASN1RT_E_BAD_ARGUMENT;  // table error: wide string in a narrow form
      }
      if (t.form == Form::InPlace) {
        // t.size is the whole buffer, including the terminator: a size of 8 holds at most 7
        // characters. An embedded zero is refused because it would cut the text short for a reader
        // of the C string.
        if (n + 1 > t.size || memchr(p, 0, n) != nullptr) {
          return ASN1RT_E_CONSTRAINT;
        }
        memcpy(out, p, n);
        static_cast<char*>(out)[n] = 0;
      } else if (t.form == Form::Chars32) {
        auto* s = static_cast<WQAsnChars32*>(out);
        s->length = static_cast<uint32_t>(n);
        // No copy is made: the value points at the encoded bytes, has no terminator, and is valid
        // only as long as the input buffer is.
        s->value = reinterpret_cast<char*>(const_cast<uint8_t*>(p));
      } else {
        // Without this check the 16-bit length would wrap, and 65536 characters would be stored as
        // 0.
        if (n > 0xFFFF) {
          return ASN1RT_E_CONSTRAINT;
        }
        auto* s = static_cast<WQAsnChars16*>(out);
        s->length = static_cast<uint16_t>(n);
        s->value = reinterpret_cast<char*>(const_cast<uint8_t*>(p));
      }
      return ASN1RT_OK;
    }
    case Form::Utf16Counted:
    case Form::Utf16Terminated: {
      size_t units = 0;
      uint16_t* u;
      if (tag == kBmpString) {
        units = chars;
        // The extra unit is room for a terminator. Nothing below writes it, so Utf16Terminated
        // depends on ArenaAlloc returning zeroed memory.
        u = static_cast<uint16_t*>(ArenaAlloc(d.arena, (units + 1) * 2));
        if (u == nullptr) {
          return ASN1RT_E_NO_MEMORY;
        }
        for (size_t i = 0; i < units; i++) {
          u[i] = static_cast<uint16_t>((p[2 * i] << 8) | p[2 * i + 1]);
        }
      } else if (tag == kUtf8String) {
        // Units are counted before allocating, since a code point above 0xFFFF takes two of them.
        for (size_t i = 0; i < chars; i++) {
          units += cps[i] >= 0x10000 ? 2 : 1;
        }
        u = static_cast<uint16_t*>(ArenaAlloc(d.arena, (units + 1) * 2));
        if (u == nullptr) {
          return ASN1RT_E_NO_MEMORY;
        }
        size_t k = 0;
        for (size_t i = 0; i < chars; i++) {
          uint32_t cp = cps[i];
          if (cp >= 0x10000) {
            // Builds a surrogate pair from the 20 bits left after the subtraction: U+1F600 leaves
            // 0xF600, which gives D83D and DE00.
            cp -= 0x10000;
            u[k++] = static_cast<uint16_t>(0xD800 | (cp >> 10));
            u[k++] = static_cast<uint16_t>(0xDC00 | (cp & 0x3FF));
          } else {
            u[k++] = static_cast<uint16_t>(cp);
          }
        }
      } else {
        // The UTF-16 forms take BMPString and UTF8String only; another tag here means the table
        // pairs a form with the wrong string type.
        return ASN1RT_E_BAD_ARGUMENT;
      }
      // Needed for the 16-bit length of Utf16Counted, but it limits Utf16Terminated as well.
      if (units > 0xFFFF) {
        return ASN1RT_E_CONSTRAINT;
      }
      if (t.form == Form::Utf16Counted) {
        auto* s = static_cast<WQAsnUtf16Counted*>(out);
        s->length = static_cast<uint16_t>(units);
        s->value = u;
      } else {
        for (size_t i = 0; i < units; i++) {
          if (u[i] == 0) {
            return ASN1RT_E_CONSTRAINT;  // would end the text early
          }
        }
        static_cast<WQAsnUtf16Terminated*>(out)->value = u;
      }
      return ASN1RT_OK;
    }
    case Form::Ucs4Counted16:
    case Form::Ucs4Counted32: {
      if (tag != kUniversalString) {
        return ASN1RT_E_BAD_ARGUMENT;
      }
      uint32_t* w = static_cast<uint32_t*>(ArenaAlloc(d.arena, (chars + 1) * 4));
      if (w == nullptr) {
        return ASN1RT_E_NO_MEMORY;
      }
      for (size_t i = 0; i < chars; i++) {
        // Characters are four octets, high one first. Widening to uint32_t before the shift keeps
        // a high octet of 0x80 or more out of the sign bit of int.
        uint32_t cp = (uint32_t{p[4 * i]} << 24) | (uint32_t{p[4 * i + 1]} << 16) |
                      (uint32_t{p[4 * i + 2]} << 8) | p[4 * i + 3];
        if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
          return ASN1RT_E_BAD_VALUE;
        }
        w[i] = cp;
      }
      if (t.form == Form::Ucs4Counted16) {
        if (chars > 0xFFFF) {
          return ASN1RT_E_CONSTRAINT;
        }
        auto* s = static_cast<WQAsnUcs4Counted16*>(out);
        s->length = static_cast<uint16_t>(chars);
        s->value = w;
      } else {
        auto* s = static_cast<WQAsnUcs4Counted32*>(out);
        s->length = static_cast<uint32_t>(chars);
        s->value = w;
      }
      return ASN1RT_OK;
    }
  }
  return ASN1RT_E_BAD_ARGUMENT;
}

// Checks the base-128 groups without decoding them. High bits mark continuation, so 2A 86 48
// passes and 2A 86 fails because its last group is unfinished. The upper length limit lets
// DecodeContents store the length in 16 bits.
bool IsValidOid(const WQDerReader& c) {
  if (c.length == 0 || c.length > 0xFFFF) {
    return false;
  }
  bool start = true;
  for (size_t i = 0; i < c.length; i++) {
    if (start && c.data[i] == 0x80) {
      return false;  // leading zero group
    }
    start = (c.data[i] & 0x80) == 0;
  }
  return start;  // the last group is complete
}

// X.690 order of SET OF elements: octet-wise, the shorter padded with zeros.
int CompareSetElements(const uint8_t* a, size_t an, const uint8_t* b, size_t bn) {
  size_t n = an < bn ? an : bn;
  int r = memcmp(a, b, n);
  if (r != 0) {
    return r;
  }
  // Past the common part the longer element is compared with zeros, so it is greater only if some
  // remaining octet is not zero; otherwise the two count as equal.
  const uint8_t* rest = an > bn ? a + n : b + n;
  size_t restLen = an > bn ? an - n : bn - n;
  for (size_t i = 0; i < restLen; i++) {
    if (rest[i] != 0) {
      return an > bn ? 1 : -1;
    }
  }
  return 0;
}

// Builds a singly linked list of arena nodes in input order and stores its head in out, or null
// for an empty list. link always points at the slot that takes the next node, so the first node
// needs no special case.
int DecodeList(Decoder& d, const TypeDesc& t, WQDerReader c, void* out) {
  const TypeDesc& elem = d.type(t.elem);
  // Every node places its value at the offset a uint64_t would get, whatever the element type, so
  // one layout serves all lists.
  size_t nodeSize = offsetof(WQAsnNode<uint64_t>, value) + elem.size;
  void** link = static_cast<void**>(out);
  *link = nullptr;
  uint32_t count = 0;
  const uint8_t* prev = nullptr;
  size_t prevLen = 0;
  while (c.length > 0) {
    unsigned char* node = static_cast<unsigned char*>(ArenaAlloc(d.arena, nodeSize));
    if (node == nullptr) {
      return ASN1RT_E_NO_MEMORY;
    }
    WQDerReader before = c;
    // Elements go straight into the node, and c moves past the element. A node is linked only
    // after it decodes.
    int err = DecodeElement(d, t.elem, &c, node + offsetof(WQAsnNode<uint64_t>, value));
    if (err != ASN1RT_OK) {
      return err;
    }
    // The reader's shrinkage is the element's full length with tag and length octets, which is
    // what the SET OF order compares.
    size_t wholeLen = before.length - c.length;
    // Only a strictly greater predecessor is an error, so equal neighbours are accepted.
    // kUnordered switches the check off for a type.
    if (t.kind == Kind::SetOf && !(t.flags & kUnordered) && prev != nullptr &&
        CompareSetElements(prev, prevLen, before.data, wholeLen) > 0) {
      return ASN1RT_E_BAD_VALUE;  // SET OF elements out of DER order
    }
    prev = before.data;
    prevLen = wholeLen;
    *link = node;
    // The node's own next pointer is not cleared here, so the end of the list depends on
    // ArenaAlloc returning zeroed memory.
    link = reinterpret_cast<void**>(node);  // next pointer comes first
    count++;
  }
  if (count < t.minSize || (t.maxSize != 0 && count > t.maxSize)) {
    return ASN1RT_E_CONSTRAINT;
  }
  return ASN1RT_OK;
}

// Handles the three tagging modes: no tag of its own goes to DecodeElement, an explicit tag wraps
// a complete element, and an implicit tag replaces the type's own tag.
int DecodeComponent(Decoder& d, const Component& comp, WQDerReader* r, void* field) {
  if (comp.tagMode == kNoTag) {
    return DecodeElement(d, comp.type, r, field);
  }
  const TypeDesc& t = d.type(comp.type);
  WQDerTag tag;
  WQDerReader inner;
  int err = WQDER_GetElement(r, &tag, &inner);
  if (err != ASN1RT_OK) {
    return err;
  }
  if (tag.tagClass != comp.tagClass || tag.number != comp.tagNumber) {
    return ASN1RT_E_BAD_TAG;
  }
  if (comp.tagMode == kExplicit) {
    if (!tag.constructed) {
      return ASN1RT_E_BAD_TAG;
    }
    // The wrapper must hold exactly one element. With explicit context tag 0, A0 03 02 01 05
    // leaves 02 01 05 in inner, which must be used up entirely.
    err = DecodeElement(d, comp.type, &inner, field);
    if (err == ASN1RT_OK && inner.length != 0) {
      err = ASN1RT_E_TRAILING;
    }
    return err;
  }
  if (t.kind == Kind::Choice || t.kind == Kind::Open || t.kind == Kind::Deferred) {
    return ASN1RT_E_BAD_ARGUMENT;  // implicit tags need a fixed type
  }
  // An implicit tag changes class and number but keeps the constructed bit of the type underneath:
  // context tag 0 is 80 over an OCTET STRING and A0 over a SEQUENCE.
  if (tag.constructed != IsConstructed(t)) {
    return ASN1RT_E_BAD_TAG;
  }
  return DecodeContents(d, comp.type, inner, field);
}

// Walks the components in table order, with one peeked tag deciding whether each is present. An
// element that fits no remaining component is reported either at a required component or as
// trailing data at the end.
int DecodeSequence(Decoder& d, const TypeDesc& t, WQDerReader c, void* out) {
  unsigned char* base = static_cast<unsigned char*>(out);
  for (uint8_t i = 0; i < t.ncomps; i++) {
    const Component& comp = t.comps[i];
    bool present = false;
    if (c.length > 0) {
      WQDerTag tag;
      int err = WQDER_PeekTag(&c, &tag);
      if (err != ASN1RT_OK) {
        return err;
      }
      present = ComponentMatches(d, comp, tag);
    }
    if (!present) {
      if (comp.presence == kRequired) {
        // Separates contents that ended too early from a different element in the required one's
        // place.
        return c.length == 0 ? ASN1RT_E_TRUNCATED : ASN1RT_E_BAD_TAG;
      }
      // The field of an absent component is left as the caller supplied it, and no presence bit is
      // set.
      continue;
    }
    int err = DecodeComponent(d, comp, &c, base + comp.offset);
    if (err != ASN1RT_OK) {
      return err;
    }
    // A DEFAULT component written out with its default value is not DER, but
    // other software writes it ("critical FALSE"): it counts as present with
    // the value it carries, and the encoder leaves it out again.
    if (comp.presenceMask != 0) {
      // Presence bits live in the first byte of the structure. They are only ever set here, so the
      // structure must be zeroed beforehand or absent components may look present.
      base[0] |= comp.presenceMask;
    }
  }
  return c.length == 0 ? ASN1RT_OK : ASN1RT_E_TRAILING;
}

// Decodes contents whose tag has been checked, either a universal one by DecodeElement or an
// implicit one by DecodeComponent. out must point to the record that matches the kind.
int DecodeContents(Decoder& d, uint16_t type, WQDerReader c, void* out) {
  const TypeDesc& t = d.type(type);
  switch (t.kind) {
    case Kind::Sequence:
      return DecodeSequence(d, t, c, out);
    case Kind::SequenceOf:
    case Kind::SetOf:
      return DecodeList(d, t, c, out);
    case Kind::Integer:
    case Kind::OctetString: {
      // Integer shares the octet record: the value stays as big-endian two's complement bytes in
      // the input, and the size limits count those bytes.
      if (t.kind == Kind::Integer && !IsMinimalInteger(c)) {
        return ASN1RT_E_BAD_VALUE;
      }
      if (c.length < t.minSize || (t.maxSize != 0 && c.length > t.maxSize)) {
        return ASN1RT_E_CONSTRAINT;
      }
      auto* o = static_cast<WQAsnOctets*>(out);
      o->length = static_cast<uint32_t>(c.length);
      o->bytes = const_cast<unsigned char*>(c.data);
      return ASN1RT_OK;
    }
    case Kind::Int32:
    case Kind::Enumerated:
    case Kind::UInt16:
    case Kind::UInt32: {
      int64_t v;
      int err = ReadSmallInteger(c, &v);
      if (err != ASN1RT_OK) {
        return err;
      }
      if (t.kind == Kind::UInt16) {
        if (v < 0 || v > 0xFFFF) {
          return ASN1RT_E_CONSTRAINT;
        }
        *static_cast<uint16_t*>(out) = static_cast<uint16_t>(v);
      } else if (t.kind == Kind::UInt32) {
        if (v < 0 || v > 0xFFFFFFFFll) {
          return ASN1RT_E_CONSTRAINT;
        }
        *static_cast<uint32_t*>(out) = static_cast<uint32_t>(v);
      } else {
        if (v < INT32_MIN || v > INT32_MAX) {
          return ASN1RT_E_CONSTRAINT;
        }
        // For these kinds minSize and maxSize bound the value, not a length. A maxSize of 0
        // switches off both bounds.
        if (t.maxSize != 0 && (v < t.minSize || v > t.maxSize)) {
          return ASN1RT_E_CONSTRAINT;  // value range of the table
        }
        *static_cast<int32_t*>(out) = static_cast<int32_t>(v);
      }
      return ASN1RT_OK;
    }
    case Kind::Boolean:
      // DER has just two Booleans, 00 and FF; BER would take any nonzero octet as true.
      if (c.length != 1 || (c.data[0] != 0x00 && c.data[0] != 0xFF)) {
        return ASN1RT_E_BAD_VALUE;
      }
      *static_cast<uint8_t*>(out) = c.data[0] ? 1 : 0;
      return ASN1RT_OK;
    case Kind::Null:
      if (c.length != 0) {
        return ASN1RT_E_BAD_VALUE;
      }
      return ASN1RT_OK;
    case Kind::Oid: {
      if (!IsValidOid(c)) {
        return ASN1RT_E_BAD_VALUE;
      }
      auto* o = static_cast<WQAsnEncodedOid*>(out);
      o->length = static_cast<uint16_t>(c.length);
      o->bytes = const_cast<unsigned char*>(c.data);
      return ASN1RT_OK;
    }
    case Kind::BitString:
    case Kind::BitString16: {
      // The first octet says how many low bits of the last octet are unused, 0 to 7. Standing
      // alone it must be 0, which is the empty bit string.
      if (c.length < 1 || c.data[0] > 7 || (c.length == 1 && c.data[0] != 0)) {
        return ASN1RT_E_BAD_VALUE;
      }
      uint8_t unused = c.data[0];
      if (c.length > 1 && (c.data[c.length - 1] & ((1u << unused) - 1)) != 0) {
        return ASN1RT_E_BAD_VALUE;  // unused bits must be zero
      }
      // Contents 04 F0 have mask 0x0F with no bits set under it, and give 1 * 8 - 4 = 4 bits. The
      // 64-bit arithmetic keeps the product from overflowing where size_t has 32 bits.
      uint64_t bits = (uint64_t{c.length} - 1) * 8 - unused;
      unsigned char* bytes = c.length > 1 ? const_cast<unsigned char*>(c.data + 1) : nullptr;
      if (t.kind == Kind::BitString16) {
        if (bits > 0xFFFF) {
          return ASN1RT_E_CONSTRAINT;
        }
        auto* b = static_cast<WQAsnBitString16*>(out);
        b->length = static_cast<uint16_t>(bits);
        b->bytes = bytes;
      } else {
        if (bits > 0xFFFFFFFFu) {
          return ASN1RT_E_CONSTRAINT;
        }
        auto* b = static_cast<WQAsnBitString*>(out);
        b->length = static_cast<uint32_t>(bits);
        b->bytes = bytes;
      }
      return ASN1RT_OK;
    }
    case Kind::UtcTime:
    case Kind::GeneralizedTime:
      return DecodeTime(c, t.kind == Kind::UtcTime, static_cast<WQAsnRtTime*>(out));
    case Kind::String:
      return DecodeString(d, t, c, out);
    // These kinds have no contents apart from a complete element, so DecodeElement must handle
    // them before it gets here.
    case Kind::Choice:
    case Kind::Open:
    case Kind::Deferred:
      return ASN1RT_E_BAD_ARGUMENT;
  }
  return ASN1RT_E_BAD_ARGUMENT;
}

// Reads one complete element in one of three ways: a Choice by its alternatives, raw bytes for
// Any, Open and Deferred, or a checked universal tag followed by DecodeContents. All three meet at
// the end so that depth is restored on failure too.
int DecodeElement(Decoder& d, uint16_t type, WQDerReader* r, void* out) {
  if (++d.depth > kMaxDepth) {
    d.depth--;
    return ASN1RT_E_TOO_DEEP;
  }
  int err = ASN1RT_OK;
  // kAnyType is a marker and not an index into the table, so it must not reach d.type(); a null tp
  // stands for it and is treated like Open.
  const TypeDesc* tp = type == kAnyType ? nullptr : &d.type(type);
  if (tp != nullptr && tp->kind == Kind::Choice) {
    WQDerTag tag;
    // The tag is only peeked at, because the chosen alternative has to read it again itself.
    err = r->length == 0 ? ASN1RT_E_TRUNCATED : WQDER_PeekTag(r, &tag);
    if (err == ASN1RT_OK) {
      err = ASN1RT_E_BAD_TAG;
      // The first matching alternative wins, so table order matters. The selector at the start of
      // the record counts from 1 and is written before the alternative is decoded, so it can be
      // set even when decoding fails.
      for (uint8_t i = 0; i < tp->ncomps; i++) {
        const Component& alt = tp->comps[i];
        if (ComponentMatches(d, alt, tag)) {
          *static_cast<uint16_t*>(out) = static_cast<uint16_t>(i + 1);
          err = DecodeComponent(d, alt, r, static_cast<unsigned char*>(out) + alt.offset);
          break;
        }
      }
    }
  } else if (tp == nullptr || tp->kind == Kind::Open || tp->kind == Kind::Deferred) {
    WQDerTag tag;
    WQDerReader whole;
    err = WQDER_GetElement(r, &tag, nullptr, &whole);
    if (err == ASN1RT_OK) {
      if (tp == nullptr || tp->kind == Kind::Open) {
        auto* o = static_cast<WQAsnOctets*>(out);
        o->length = static_cast<uint32_t>(whole.length);
        o->bytes = const_cast<unsigned char*>(whole.data);
      } else if (!TypeMatches(d, tp->elem, tag) ||
                 (tp->elem != kAnyType && d.type(tp->elem).kind != Kind::Choice &&
                  d.type(tp->elem).kind != Kind::Open &&
                  tag.constructed != IsConstructed(d.type(tp->elem)))) {
        err = ASN1RT_E_BAD_TAG;
      } else {
        // Only the outer tag has been checked at this point. The bytes are kept undecoded in the
        // input, with a null value, so errors inside them are not reported by this call.
        auto* df = static_cast<WQAsnDeferred*>(out);
        df->pdu = 0;
        df->length = whole.length;
        df->bytes = const_cast<unsigned char*>(whole.data);
        df->value = nullptr;
      }
    }
  } else {
    WQDerTag tag;
    WQDerReader c;
    err = WQDER_GetElement(r, &tag, &c);
    if (err == ASN1RT_OK) {
      uint32_t number;
      bool constructed;
      UniversalTag(*tp, &number, &constructed);
      // The constructed bit has to match as well, which rules out the BER form of strings split
      // into segments.
      if (tag.tagClass != WQDER_UNIVERSAL || tag.number != number ||
          tag.constructed != constructed) {
        err = ASN1RT_E_BAD_TAG;
      } else {
        err = DecodeContents(d, type, c, out);
      }
    }
  }
  d.depth--;
  return err;
}

}  // namespace

// Decodes one value that must fill the whole input. The value should be zeroed beforehand, may be
// partly written on failure, and can point into both bytes and the arena, so both must outlive it.
int DecodeInto(const ASN1RT_ControlTable* table, uint16_t type, Arena* arena,
               const unsigned char* bytes, size_t length, void* value) {
  Decoder d{table, arena, 0};
  WQDerReader r = WQDER_Reader(bytes, length);
  int err = DecodeElement(d, type, &r, value);
  // Leftover input is reported only after a successful decode, so it cannot hide an earlier error.
  if (err == ASN1RT_OK && r.length != 0) {
    err = ASN1RT_E_TRAILING;
  }
  return err;
}

}  // namespace asnrt
