// FindParentPciDevFn on arbitrary device paths. The input (at most 4 KiB) is
// followed by an end node and then zero bytes as far as any node length can
// reach, so every jump of the walk stays inside the buffer: a zero-length node
// must stop the walk rather than spin on it.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "nvme_feature/nvme_feature.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  uint8_t device = data[0], function = data[1];
  data += 2;
  size -= 2;
  if (size > 4096) size = 4096;
  std::vector<uint8_t> path(data, data + size);
  path.insert(path.end(), {0x7F, 0xFF, 0x04, 0x00});
  path.resize(path.size() + 0x10000 + 8, 0);
  UINT64 parent_device = 0, parent_function = 0;
  FindParentPciDevFn(reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL*>(path.data()), &parent_device, &parent_function,
                     device, function);
  return 0;
}
