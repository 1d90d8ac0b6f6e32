// The decoder's input checks: a load option, its paths and their text, and
// the same bytes read as hex text.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz/fuzz_bed.h"
#include "lib/service/service.h"
#include "testbed/core/testbed.h"
#include "tools/devpath/devpath_input.h"
#include "tools/devpath/devpath_tool.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  tb::TestBed& bed = FuzzBed();
  std::vector<uint8_t> exact(data, data + size);
  tools::LoadOption option;
  if (!tools::ParseLoadOption(exact.data(), exact.size(), &option)) {
    for (const auto& [off, len] : option.paths) {
      if (off + len > exact.size()) __builtin_trap();
      std::vector<uint8_t> path(exact.begin() + off, exact.begin() + off + len);
      if (!tools::DevicePathText(path, false, true)) __builtin_trap();
    }
    (void)tools::Utf8(option.description);
  }
  std::vector<uint8_t> bytes;
  (void)tools::ParseHex(std::string(data, data + size), &bytes);
  if (!bed.Pool().Live().empty()) __builtin_trap();
  return 0;
}
