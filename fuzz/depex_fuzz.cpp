// Dependency expressions on hostile bytes: the decoder refuses or gives an
// expression that evaluates on a bounded stack and reads back as source that
// compiles to the same bytes.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "tools/fv/depex.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  // The first byte chooses which protocols count as installed.
  uint8_t mask = data[0];
  fv::Depex d;
  std::string why;
  if (!fv::DecodeDepex(data + 1, size - 1, &d, &why)) {
    if (why.empty()) __builtin_trap();
    return 0;
  }
  fv::DepexVerdict v = fv::EvaluateDepex(d, [&](const EFI_GUID& g) { return ((mask >> (g.Data4[7] & 7)) & 1) != 0; });
  if (d.kind == fv::DepexKind::Expression && !v.holds && v.unmet.empty()) __builtin_trap();
  std::vector<uint8_t> again;
  if (!fv::CompileDepex(fv::DepexSource(d), &again, &why)) __builtin_trap();
  if (again != std::vector<uint8_t>(data + 1, data + size)) __builtin_trap();
  // The source form is also fuzzed as text.
  std::vector<uint8_t> from_text;
  (void)fv::CompileDepex(std::string(data + 1, data + size), &from_text, &why);
  return 0;
}
