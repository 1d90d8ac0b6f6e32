#include "lib/base/mem.h"
#include "nvme_feature/nvme_feature.h"

namespace {

constexpr UINT16 kPciNodeLength = 6;

// A PCI node needs its function (offset 4) and device (offset 5) bytes.
BOOLEAN IsPciNode(const UINT8* Node) {
  return Node[0] == HARDWARE_DEVICE_PATH && Node[1] == HW_PCI_DP && ReadLe16(Node + 2) >= kPciNodeLength ? TRUE : FALSE;
}

BOOLEAN IsEndNode(const UINT8* Node) {
  return Node[0] == END_DEVICE_PATH_TYPE && Node[1] == END_ENTIRE_DEVICE_PATH_SUBTYPE ? TRUE : FALSE;
}

}  // namespace

EFI_STATUS FindParentPciDevFn(const EFI_DEVICE_PATH_PROTOCOL* DevicePath, UINT64* ParentDevice, UINT64* ParentFunction,
                              UINT8 Device, UINT8 Function) {
  if (DevicePath == nullptr || ParentDevice == nullptr || ParentFunction == nullptr) return EFI_INVALID_PARAMETER;
  const UINT8* current = reinterpret_cast<const UINT8*>(DevicePath);
  // Nothing follows an end node; a node shorter than its own header would
  // never advance the walk.
  if (IsEndNode(current) || ReadLe16(current + 2) < sizeof(EFI_DEVICE_PATH_PROTOCOL)) return EFI_NOT_FOUND;
  const UINT8* next = current + ReadLe16(current + 2);
  while (!IsEndNode(next)) {
    if (ReadLe16(next + 2) < sizeof(EFI_DEVICE_PATH_PROTOCOL)) return EFI_NOT_FOUND;
    if (IsPciNode(current) && IsPciNode(next) && next[5] == Device && next[4] == Function) {
      *ParentDevice = current[5];
      *ParentFunction = current[4];
      return EFI_SUCCESS;
    }
    current = next;
    next = next + ReadLe16(next + 2);
  }
  return EFI_NOT_FOUND;
}
