// The print engine on arbitrary format strings. Input: byte 0 selects the
// flags, byte 1 the buffer size in characters, the rest is the format (8-bit,
// or UCS-2 with the wide-format flag). Every argument points at zeros, which
// serve as an empty string, a GUID, a time, or (as an address) a number.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "lib/print/print.h"

namespace {
alignas(16) const uint8_t kZeros[64] = {};
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  uint32_t flags = 0;
  if (data[0] & 1) flags |= FORMAT_WIDE_FORMAT;
  if (data[0] & 2) flags |= FORMAT_WIDE_OUTPUT;
  if (data[0] & 4) flags |= FORMAT_COUNT_ONLY;
  size_t chars = data[1];
  size_t cs = (flags & FORMAT_WIDE_OUTPUT) ? 2 : 1;

  // A terminated format that asks for no more than the 32 arguments given:
  // each '%' takes at most one value and each '*' one more.
  std::vector<uint8_t> format(data + 2, data + size);
  size_t wanted = 0;
  for (uint8_t b : format) wanted += b == '%' || b == '*';
  if (wanted > 32) return 0;
  format.insert(format.end(), {0, 0});
  if ((flags & FORMAT_WIDE_FORMAT) && format.size() % 2) format.push_back(0);

  std::vector<uint8_t> out(chars * cs + 1, 0xEE);  // one guard byte after the buffer
  const void* z = kZeros;
#define ARGS8 z, z, z, z, z, z, z, z
  UINTN n = FormatToBuffer(chars ? out.data() : nullptr, chars, flags, format.data(), ARGS8, ARGS8, ARGS8, ARGS8);
#undef ARGS8
  if (out.back() != 0xEE) __builtin_trap();
  if (flags & FORMAT_COUNT_ONLY) {
    for (size_t i = 0; i + 1 < out.size(); ++i) {
      if (out[i] != 0xEE) __builtin_trap();  // count-only writes nothing
    }
  } else if (chars > 0 && n > 0) {
    if (n > chars - 1) __builtin_trap();
    for (size_t i = 0; i < cs; ++i) {
      if (out[n * cs + i] != 0) __builtin_trap();
    }
  }
  return 0;
}
