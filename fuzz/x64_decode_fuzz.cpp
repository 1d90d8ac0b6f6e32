// The image runner's instruction decoders on arbitrary bytes: a length within
// the bytes given and at most 15, or a reason; the length decoder accepts at
// least what the emulating one does, with the same length.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "testbed/image/x64_decode.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  tb::X64Insn d;
  std::string why;
  if (tb::DecodeX64(data, size, &d, &why)) {
    if (d.length == 0 || d.length > 15 || d.length > size) abort();
    uint64_t regs[16] = {};
    (void)tb::X64EffectiveAddress(d, regs, 0);
  } else if (why.empty()) {
    abort();
  }
  tb::X64Insn l;
  std::string lwhy;
  bool known = tb::DecodeX64(data, size, &d, nullptr);
  if (tb::DecodeX64Length(data, size, &l, &lwhy)) {
    if (l.length == 0 || l.length > 15 || l.length > size) abort();
    if (known && l.length != d.length) abort();
    if ((l.kind == tb::X64Kind::Pushf || l.kind == tb::X64Kind::Popf) && l.width != 2 && l.width != 8) abort();
  } else if (lwhy.empty() || known) {
    abort();
  }
  return 0;
}
