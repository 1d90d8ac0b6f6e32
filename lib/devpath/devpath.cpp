#include "lib/devpath/devpath.h"

#include "lib/service/service.h"

BOOLEAN DevPathWalkNext(DEVPATH_WALK* Walk) {
  if (Walk->Step == kDevPathStepNode) {
    UINT16 length = DevPathNodeLength(Walk->Node);
    Walk->Node = DevPathNextNode(Walk->Node);
    Walk->Room -= length;
  } else if (Walk->Step != kDevPathStepStart) {
    return FALSE;
  }
  const EFI_DEVICE_PATH_PROTOCOL* node = Walk->Node;
  DEVPATH_STEP step = kDevPathStepOutside;
  if (Walk->Room >= sizeof(EFI_DEVICE_PATH_PROTOCOL)) {
    UINT16 length = DevPathNodeLength(node);
    if (length < sizeof(EFI_DEVICE_PATH_PROTOCOL)) {
      step = kDevPathStepShort;
    } else if (DevPathIsEndEntire(node)) {
      step = kDevPathStepEnd;
    } else if (length <= Walk->Room) {
      step = kDevPathStepNode;
    }
  }
  Walk->Step = step;
  return step == kDevPathStepNode ? TRUE : FALSE;
}

namespace {
constexpr UINT8 kFilePathType = MEDIA_DEVICE_PATH;
}  // namespace

BOOLEAN DevPathIsValid(const EFI_DEVICE_PATH_PROTOCOL* Path) {
  if (Path == nullptr) return FALSE;
  DEVPATH_WALK walk = DevPathWalk(Path);
  while (DevPathWalkNext(&walk)) {
    const EFI_DEVICE_PATH_PROTOCOL* node = walk.Node;
    if (DevPathNodeIs(node, kFilePathType, MEDIA_FILEPATH_DP) &&
        ReadLe16(reinterpret_cast<const UINT8*>(node) + DevPathNodeLength(node) - 2) != 0) {
      return FALSE;
    }
  }
  return walk.Step == kDevPathStepEnd && DevPathNodeLength(walk.Node) == sizeof(EFI_DEVICE_PATH_PROTOCOL);
}

UINTN DevPathSize(const EFI_DEVICE_PATH_PROTOCOL* Path) {
  if (!DevPathIsValid(Path)) return 0;
  DEVPATH_WALK walk = DevPathWalk(Path);
  while (DevPathWalkNext(&walk)) {
  }
  return DevPathWalkOffset(walk, Path) + sizeof(EFI_DEVICE_PATH_PROTOCOL);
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
