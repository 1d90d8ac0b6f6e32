// Deferred image load protocol (UEFI 2.10, section 32.8).
#pragma once

#include "uefi/device_path.h"

// Gives access to images whose loading the firmware has put off, through one method that reports
// each image by index.
inline constexpr EFI_GUID gEfiDeferredImageLoadProtocolGuid = {
    0x15853D7C, 0x3DDF, 0x43E0, {0xA1, 0xCB, 0xEB, 0xF8, 0x5B, 0x8F, 0x87, 0x2C}};

struct EFI_DEFERRED_IMAGE_LOAD_PROTOCOL;

// Callers raise ImageIndex from zero until an error status ends the walk; the results come back
// through the four pointers.
typedef EFI_STATUS(EFIAPI* EFI_DEFERRED_IMAGE_INFO)(EFI_DEFERRED_IMAGE_LOAD_PROTOCOL* This, UINTN ImageIndex,
                                                    EFI_DEVICE_PATH_PROTOCOL** ImageDevicePath, VOID** Image,
                                                    UINTN* ImageSize, BOOLEAN* BootOption);

struct EFI_DEFERRED_IMAGE_LOAD_PROTOCOL {
  EFI_DEFERRED_IMAGE_INFO GetImageInfo;
};
static_assert(sizeof(EFI_DEFERRED_IMAGE_LOAD_PROTOCOL) == 8);
