#include "lib/devpath/devpath.h"
#include "nvme_feature/nvme_feature.h"

EFI_STATUS FindParentPciDevFn(const EFI_DEVICE_PATH_PROTOCOL* DevicePath, UINT64* ParentDevice, UINT64* ParentFunction,
                              UINT8 Device, UINT8 Function) {
  if (DevicePath == nullptr || ParentDevice == nullptr || ParentFunction == nullptr) return EFI_INVALID_PARAMETER;
  // Nothing follows an end node, and a node shorter than its own header ends
  // the walk: it could never be stepped over.
  BOOLEAN parentPci = FALSE;
  UINT8 parentDevice = 0, parentFunction = 0;
  DEVPATH_WALK walk = DevPathWalk(DevicePath);
  while (DevPathWalkNext(&walk)) {
    UINT8 device = 0, function = 0;
    BOOLEAN pci = DevPathPciDevFn(walk.Node, &device, &function);
    if (parentPci && pci && device == Device && function == Function) {
      *ParentDevice = parentDevice;
      *ParentFunction = parentFunction;
      return EFI_SUCCESS;
    }
    parentPci = pci;
    parentDevice = device;
    parentFunction = function;
  }
  return EFI_NOT_FOUND;
}
