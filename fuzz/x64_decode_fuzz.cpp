// The image runner's instruction decoder on arbitrary bytes: a length within
// the bytes given and at most 15, or a reason.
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
  return 0;
}
