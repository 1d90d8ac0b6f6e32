#include "lib/base/mem.h"
#include "lib/devpath/devpath.h"
#include "nvme_feature/nvme_feature.h"

namespace {

constexpr UINT16 kPciNodeLength = 6;

// A PCI node needs its function (offset 4) and device (offset 5) bytes.
BOOLEAN IsPciNode(const EFI_DEVICE_PATH_PROTOCOL* Node) {
  return DevPathNodeIs(Node, HARDWARE_DEVICE_PATH, HW_PCI_DP) && DevPathNodeLength(Node) >= kPciNodeLength ? TRUE
                                                                                                           : FALSE;
}

const UINT8* Bytes(const EFI_DEVICE_PATH_PROTOCOL* Node) { return reinterpret_cast<const UINT8*>(Node); }

}  // namespace

EFI_STATUS FindParentPciDevFn(const EFI_DEVICE_PATH_PROTOCOL* DevicePath, UINT64* ParentDevice, UINT64* ParentFunction,
                              UINT8 Device, UINT8 Function) {
  if (DevicePath == nullptr || ParentDevice == nullptr || ParentFunction == nullptr) return EFI_INVALID_PARAMETER;
  // Nothing follows an end node, and a node shorter than its own header ends
  // the walk: it could never be stepped over.
  const EFI_DEVICE_PATH_PROTOCOL* parent = nullptr;
  DEVPATH_WALK walk = DevPathWalk(DevicePath);
  while (DevPathWalkNext(&walk)) {
    const EFI_DEVICE_PATH_PROTOCOL* node = walk.Node;
    if (parent != nullptr && IsPciNode(parent) && IsPciNode(node) && Bytes(node)[5] == Device &&
        Bytes(node)[4] == Function) {
      *ParentDevice = Bytes(parent)[5];
      *ParentFunction = Bytes(parent)[4];
      return EFI_SUCCESS;
    }
    parent = node;
  }
  return EFI_NOT_FOUND;
}
