// The test bed's PE reader and image check on arbitrary bytes.
#include <cstddef>
#include <cstdint>

#include "testbed/image/image_check.h"
#include "testbed/image/pe_file.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string error;
  auto pe = tb::PeFile::Parse(std::vector<uint8_t>(data, data + size), &error);
  if (!pe) return 0;
  std::vector<tb::PeFixup> fixups;
  pe->Fixups(&fixups, &error);
  tb::CheckImage(*pe);
  return 0;
}
