// Device path checks, sizes, copies and text on arbitrary bytes.
// Input: one control byte (bit 0 DisplayOnly, bit 1 AllowShortcuts, bits 2-7
// which pool allocation of the conversion fails, 0 for none), then the path.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "fuzz/fuzz_bed.h"
#include "lib/devpath/devpath.h"
#include "lib/devpath/devpath_text.h"
#include "lib/service/service.h"
#include "testbed/core/testbed.h"
#include "tools/devpath/devpath_input.h"

namespace {

const EFI_DEVICE_PATH_PROTOCOL* Dp(const uint8_t* p) { return reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL*>(p); }

void Require(bool ok) {
  if (!ok) __builtin_trap();
}

// What the converter reads: node headers, and the bodies of nodes of at
// least 4 bytes, up to the end node or a node shorter than its header.
bool ConverterStaysInside(const uint8_t* p, size_t n) {
  size_t off = 0;
  for (;;) {
    if (n - off < 4) return false;
    uint16_t length = static_cast<uint16_t>(p[off + 2] | (p[off + 3] << 8));
    if (p[off] == 0x7F && p[off + 1] == 0xFF) return true;
    if (length < 4) return true;
    if (length > n - off) return false;
    off += length;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  tb::TestBed& bed = FuzzBed();
  uint8_t control = data[0];
  // An exact-size copy, so any read past the input is caught.
  std::vector<uint8_t> exact(data + 1, data + size);
  size_t n = exact.size();

  size_t checked = 0;
  if (!tools::CheckDevicePath(exact.data(), n, &checked)) {
    // Every node lies inside: the strict routines must agree with the bounded walk.
    Require(DevPathIsValid(Dp(exact.data())));
    Require(DevPathSize(Dp(exact.data())) == checked);
    Require(DevPathSizeLoose(Dp(exact.data())) <= checked);
    auto* clone = static_cast<uint8_t*>(static_cast<void*>(DevPathClone(Dp(exact.data()))));
    Require(clone != nullptr && memcmp(clone, exact.data(), checked) == 0);
    PoolFree(clone);
  } else {
    // The unbounded walks may step past the input; zeros behind it stop them
    // within one maximal node.
    std::vector<uint8_t> padded(exact);
    padded.resize(n + 0x10000 + 4, 0);
    UINTN sz = DevPathSize(Dp(padded.data()));
    Require((sz != 0) == (DevPathIsValid(Dp(padded.data())) != 0));
    void* clone = DevPathClone(Dp(padded.data()));
    Require((clone != nullptr) == (sz != 0));
    PoolFree(clone);
    (void)DevPathSizeLoose(Dp(padded.data()));
  }

  if (ConverterStaysInside(exact.data(), n)) {
    uint64_t fail = control >> 2;
    if (fail != 0) bed.Pool().FailAt(bed.Pool().Attempts() + fail);
    CHAR16* text = ConvertDevicePathToText(Dp(exact.data()), control & 1, (control >> 1) & 1);
    bed.Pool().NoFailures();
    if (text != nullptr) {
      const tb::Allocation* a = bed.Pool().Find(text);
      Require(a != nullptr);
      size_t chars = 0;
      while (chars * 2 < a->size && text[chars] != 0) ++chars;
      Require(chars * 2 < a->size);  // terminated inside its allocation
      PoolFree(text);
    }
    Require(bed.Pool().Live().empty());
    Require(bed.Pool().errors.empty());
  }
  return 0;
}
