// PCI I/O protocol (UEFI 2.10, section 14.4). Only GetLocation and Attributes
// are called; the other members are declared as opaque slots.
#pragma once

#include "uefi/base.h"

// Identifies a PCI device by its segment, bus, device and function, and queries its attribute
// bits. Both calls go through pointers deep in the protocol structure, so the opaque members
// before them exist to keep those offsets right.
inline constexpr EFI_GUID gEfiPciIoProtocolGuid = {
    0x4CF5B200, 0x68B8, 0x4CA5, {0x9E, 0xEC, 0xB2, 0x3E, 0x3F, 0x50, 0x02, 0x9A}};

// The fixed UINT32 base keeps the argument 4 bytes wide at the firmware call boundary.
enum EFI_PCI_IO_PROTOCOL_ATTRIBUTE_OPERATION : UINT32 {
  EfiPciIoAttributeOperationGet,
  EfiPciIoAttributeOperationSet,
  EfiPciIoAttributeOperationEnable,
  EfiPciIoAttributeOperationDisable,
  EfiPciIoAttributeOperationSupported,
  EfiPciIoAttributeOperationMaximum
};

// The device's option ROM is a copy kept in the platform firmware.
#define EFI_PCI_IO_ATTRIBUTE_EMBEDDED_ROM 0x4000ULL

struct EFI_PCI_IO_PROTOCOL;

typedef EFI_STATUS(EFIAPI* EFI_PCI_IO_PROTOCOL_GET_LOCATION)(EFI_PCI_IO_PROTOCOL* This, UINTN* SegmentNumber,
                                                             UINTN* BusNumber, UINTN* DeviceNumber,
                                                             UINTN* FunctionNumber);
// Get and Supported report through Result and ignore Attributes. Enable and Disable change just
// the bits given in Attributes, while Set replaces the whole set.
typedef EFI_STATUS(EFIAPI* EFI_PCI_IO_PROTOCOL_ATTRIBUTES)(EFI_PCI_IO_PROTOCOL* This,
                                                           EFI_PCI_IO_PROTOCOL_ATTRIBUTE_OPERATION Operation,
                                                           UINT64 Attributes, UINT64* Result);

// A read and write pair takes 16 bytes, so Mem, Io and Pci fill offsets 16 to 63.
struct EFI_PCI_IO_PROTOCOL_ACCESS {
  VOID* Read;
  VOID* Write;
};

struct EFI_PCI_IO_PROTOCOL {
  VOID* PollMem;
  VOID* PollIo;
  EFI_PCI_IO_PROTOCOL_ACCESS Mem;
  EFI_PCI_IO_PROTOCOL_ACCESS Io;
  EFI_PCI_IO_PROTOCOL_ACCESS Pci;
  VOID* CopyMem;
  VOID* Map;
  VOID* Unmap;
  VOID* AllocateBuffer;
  VOID* FreeBuffer;
  VOID* Flush;
  // Fourteen pointers come first: two polls, three pairs and six single slots, hence 14 * 8 = 112.
  EFI_PCI_IO_PROTOCOL_GET_LOCATION GetLocation;
  EFI_PCI_IO_PROTOCOL_ATTRIBUTES Attributes;
  VOID* GetBarAttributes;
  VOID* SetBarAttributes;
  UINT64 RomSize;
  VOID* RomImage;
};
static_assert(offsetof(EFI_PCI_IO_PROTOCOL, GetLocation) == 112);
static_assert(offsetof(EFI_PCI_IO_PROTOCOL, Attributes) == 120);
static_assert(offsetof(EFI_PCI_IO_PROTOCOL, RomSize) == 144);
static_assert(sizeof(EFI_PCI_IO_PROTOCOL) == 160);
