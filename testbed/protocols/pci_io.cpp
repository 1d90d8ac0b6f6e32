/*
 * Models PCI functions for the test bed. Add builds a Device on the heap, copies the options into
 * it and installs its protocol interface on a new handle. A protocol call arrives with only the
 * interface pointer, from which the Device is found through the owner pointer stored beside it.
 * Attribute changes made through the protocol go into the Device's own options, and a test reads
 * them back by handle.
 */
#include "testbed/protocols/pci_io.h"

#include <cstdio>
#include <cstdlib>

#include "uefi/device_path.h"

namespace tb {

struct PciIoDevices::Device {
  struct Iface {
    // Must stay the first member: Of casts the protocol pointer straight to Iface.
    EFI_PCI_IO_PROTOCOL io;
    Device* owner;
  } iface{};
  Options o;
  EFI_HANDLE handle = nullptr;

  static Device* Of(EFI_PCI_IO_PROTOCOL* This) { return reinterpret_cast<Iface*>(This)->owner; }

  static EFI_STATUS EFIAPI GetLocation(EFI_PCI_IO_PROTOCOL* This, UINTN* seg, UINTN* bus, UINTN* dev, UINTN* fn) {
    if (This == nullptr || seg == nullptr || bus == nullptr || dev == nullptr || fn == nullptr)
      return EFI_INVALID_PARAMETER;
    const Options& o = Of(This)->o;
    *seg = o.segment;
    *bus = o.bus;
    *dev = o.device;
    *fn = o.function;
    return EFI_SUCCESS;
  }
  static EFI_STATUS EFIAPI Attributes(EFI_PCI_IO_PROTOCOL* This, EFI_PCI_IO_PROTOCOL_ATTRIBUTE_OPERATION op,
                                      UINT64 attributes, UINT64* result) {
    if (This == nullptr) return EFI_INVALID_PARAMETER;
    Options& o = Of(This)->o;
    if (o.attributes_fail) return EFI_DEVICE_ERROR;
    switch (op) {
      case EfiPciIoAttributeOperationGet:
      case EfiPciIoAttributeOperationSupported:
        if (result == nullptr) return EFI_INVALID_PARAMETER;
        *result = op == EfiPciIoAttributeOperationGet ? o.attributes : o.supported;
        return EFI_SUCCESS;
      case EfiPciIoAttributeOperationSet:
      case EfiPciIoAttributeOperationEnable:
      case EfiPciIoAttributeOperationDisable:
        // The whole request is refused before anything changes, for Disable too. With supported
        // 0x7, enabling 0x9 returns EFI_UNSUPPORTED because of bit 3, and bit 0 is not set either.
        if ((attributes & ~o.supported) != 0) return EFI_UNSUPPORTED;
        if (op == EfiPciIoAttributeOperationSet)
          o.attributes = attributes;
        else if (op == EfiPciIoAttributeOperationEnable)
          o.attributes |= attributes;
        else
          o.attributes &= ~attributes;
        return EFI_SUCCESS;
      default:
        return EFI_INVALID_PARAMETER;
    }
  }
};

EFI_HANDLE PciIoDevices::Add(const Options& options) {
  auto d = std::make_unique<Device>();
  // The Device keeps its heap address when devices_ grows, so owner and the installed interface
  // pointer stay valid as long as this object lives.
  d->iface.owner = d.get();
  d->iface.io.GetLocation = Device::GetLocation;
  d->iface.io.Attributes = Device::Attributes;
  d->o = options;
  TestBed& bed = TestBed::Current();
  EFI_HANDLE h = bed.NewHandle();
  // The pointer leads into the Device's copy of the path, not into the caller's options, which may
  // be gone after the call. An empty path leaves the handle without a device path.
  if (!d->o.path.empty()) bed.Install(gEfiDevicePathProtocolGuid, d->o.path.data(), h);
  bed.Install(gEfiPciIoProtocolGuid, &d->iface.io, h);
  d->handle = h;
  devices_.push_back(std::move(d));
  return h;
}

uint64_t PciIoDevices::Attributes(EFI_HANDLE device) const {
  for (auto& d : devices_)
    if (d->handle == device) return d->o.attributes;
  // An unknown handle is a mistake in the test; any returned number could pass for real
  // attributes.
  fprintf(stderr, "test bed: no such PCI I/O device\n");
  abort();
}

// Constructor and destructor are defined here because destroying a unique_ptr to Device needs the
// complete type.
PciIoDevices::PciIoDevices() = default;
PciIoDevices::~PciIoDevices() = default;

}  // namespace tb
