// Platform measurement service: extends the TPM and logs the event for a
// loaded image or the disk that holds it. Produced outside this system;
// its members do not take the interface pointer.
#pragma once

#include "uefi/base.h"
#include "uefi/device_path.h"

inline constexpr EFI_GUID gImageMeasureProtocolGuid = {
    0x8C4C9A41, 0xBF56, 0x4627, {0x9E, 0x0A, 0xC8, 0x38, 0x6D, 0x66, 0x11, 0x5C}};

// Flags and Reserved are 0; LinkTimeBase is the image's preferred load
// address; FilePath may be null (images of the firmware volumes).
typedef EFI_STATUS(EFIAPI* IMAGE_MEASURE_IMAGE)(UINT64 Flags, EFI_PHYSICAL_ADDRESS ImageAddress, UINTN ImageSize,
                                                UINT64 LinkTimeBase, UINT16 Subsystem, UINT64 Reserved,
                                                const EFI_DEVICE_PATH_PROTOCOL* FilePath);
// Disk is the disk's device path when the platform has EFI_TCG_PROTOCOL,
// otherwise its handle.
typedef EFI_STATUS(EFIAPI* IMAGE_MEASURE_DISK)(VOID* Disk);

struct IMAGE_MEASURE_PROTOCOL {
  IMAGE_MEASURE_IMAGE MeasureImage;
  VOID* Reserved;  // not called by this system
  IMAGE_MEASURE_DISK MeasureDisk;
};
static_assert(offsetof(IMAGE_MEASURE_PROTOCOL, MeasureImage) == 0);
static_assert(offsetof(IMAGE_MEASURE_PROTOCOL, MeasureDisk) == 16);
static_assert(sizeof(IMAGE_MEASURE_PROTOCOL) == 24);
