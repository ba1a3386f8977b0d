// Base64 decoders on arbitrary text: the whole-text and PEM readers in both
// alphabets into buffers of exactly the documented size, the streaming
// decoder cut at a point taken from the input (it must agree with the whole
// text), and a round trip of what was decoded.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "foundation/wqguid.h"

namespace {

void Check(bool ok) {
  if (!ok) {
    __builtin_trap();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) {
    return 0;
  }
  size_t cut = data[0] % (size);
  const char* text = reinterpret_cast<const char*>(data + 1);
  size_t length = size - 1;
  cut = cut > length ? length : cut;
  size_t capacity = WQB64_DecodedCapacity(length);
  // Exactly the documented room, on the heap so overruns are caught.
  uint8_t* out = static_cast<uint8_t*>(malloc(capacity == 0 ? 1 : capacity));

  uint32_t errors = 0;
  size_t whole = WQB64_Decode(text, length, out, &errors);
  Check(whole <= capacity);
  std::vector<uint8_t> wholeBytes(out, out + whole);

  WQB64Decoder d;
  WQB64_DecoderInit(&d);
  std::vector<uint8_t> pieces(capacity + 3);
  size_t n = WQB64_DecodeStep(&d, text, cut, pieces.data());
  n += WQB64_DecodeStep(&d, text + cut, length - cut, pieces.data() + n);
  n += WQB64_DecoderFinish(&d, pieces.data() + n);
  Check(n == whole && (n == 0 || memcmp(pieces.data(), wholeBytes.data(), n) == 0));
  Check(WQB64_DecoderErrors(&d) == errors);

  Check(WQB64_DecodeUrl(text, length, out, nullptr) <= capacity);
  Check(WQB64_DecodePem(text, length, out, &errors) <= capacity);
  Check(WQB64_DecodePemUrl(text, length, out, &errors) <= capacity);

  // What was decoded encodes to a text that decodes back without a fault.
  std::vector<char> encoded(WQB64_EncodedLength(whole) + 1);
  size_t chars = WQB64_Encode(wholeBytes.data(), whole, encoded.data());
  std::vector<uint8_t> again(WQB64_DecodedCapacity(chars) + 1);
  size_t back = WQB64_Decode(encoded.data(), chars, again.data(), &errors);
  Check(back == whole && errors == 0 && (whole == 0 || memcmp(again.data(), wholeBytes.data(), whole) == 0));
  free(out);
  return 0;
}
