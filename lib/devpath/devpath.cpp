#include "lib/devpath/devpath.h"

#include "lib/service/service.h"

namespace {
constexpr UINT64 kMaxTotal = ~UINT64{0};
constexpr UINT8 kFilePathType = MEDIA_DEVICE_PATH;
}  // namespace

BOOLEAN DevPathIsValid(const EFI_DEVICE_PATH_PROTOCOL* Path) {
  if (Path == nullptr) return FALSE;
  UINT64 total = 0;
  const EFI_DEVICE_PATH_PROTOCOL* node = Path;
  while (!DevPathIsEndEntire(node)) {
    UINT16 length = DevPathNodeLength(node);
    if (length < sizeof(EFI_DEVICE_PATH_PROTOCOL)) return FALSE;
    if (length > kMaxTotal - total) return FALSE;
    total += length;
    // The 4-byte end node must still fit after this node.
    if (total > kMaxTotal - 4) return FALSE;
    if (node->Type == kFilePathType && node->SubType == MEDIA_FILEPATH_DP &&
        ReadLe16(reinterpret_cast<const UINT8*>(node) + length - 2) != 0) {
      return FALSE;
    }
    node = DevPathNextNode(node);
  }
  return DevPathNodeLength(node) == sizeof(EFI_DEVICE_PATH_PROTOCOL);
}

UINTN DevPathSize(const EFI_DEVICE_PATH_PROTOCOL* Path) {
  if (!DevPathIsValid(Path)) return 0;
  const EFI_DEVICE_PATH_PROTOCOL* node = Path;
  while (!DevPathIsEndEntire(node)) node = DevPathNextNode(node);
  return static_cast<UINTN>(reinterpret_cast<const UINT8*>(node) - reinterpret_cast<const UINT8*>(Path)) +
         DevPathNodeLength(node);
}

EFI_DEVICE_PATH_PROTOCOL* DevPathClone(const EFI_DEVICE_PATH_PROTOCOL* Path) {
  UINTN size = DevPathSize(Path);
  if (size == 0) return nullptr;
  return static_cast<EFI_DEVICE_PATH_PROTOCOL*>(PoolAllocCopy(EfiBootServicesData, size, Path));
}

UINTN DevPathSizeLoose(const EFI_DEVICE_PATH_PROTOCOL* Path) {
  if (Path == nullptr) return 0;
  UINTN total = 0;
  const EFI_DEVICE_PATH_PROTOCOL* node = Path;
  while (!DevPathIsEndEntire(node)) {
    UINT16 length = DevPathNodeLength(node);
    if (node->Type == 0 || length == 0) return total;
    total += length;
    node = DevPathNextNode(node);
  }
  return total + sizeof(EFI_DEVICE_PATH_PROTOCOL);
}
