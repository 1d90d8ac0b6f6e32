// Security2 architectural protocol (PI 1.8, volume 2, section 12.9).
#pragma once

#include "uefi/device_path.h"

// Declares the firmware hook that decides whether a file may be used, judging its device path and
// its contents in memory.
inline constexpr EFI_GUID gEfiSecurity2ArchProtocolGuid = {
    0x94AB2F58, 0x1438, 0x4EF1, {0x91, 0x52, 0x18, 0x94, 0x1A, 0x3A, 0x0E, 0x68}};

struct EFI_SECURITY2_ARCH_PROTOCOL;

// The verdict is the returned EFI_STATUS. File and FileBuffer are separate inputs, and FileSize
// gives the length of the buffer.
typedef EFI_STATUS(EFIAPI* EFI_SECURITY2_FILE_AUTHENTICATION)(const EFI_SECURITY2_ARCH_PROTOCOL* This,
                                                              const EFI_DEVICE_PATH_PROTOCOL* File, VOID* FileBuffer,
                                                              UINTN FileSize, BOOLEAN BootPolicy);

struct EFI_SECURITY2_ARCH_PROTOCOL {
  EFI_SECURITY2_FILE_AUTHENTICATION FileAuthentication;
};
static_assert(sizeof(EFI_SECURITY2_ARCH_PROTOCOL) == 8);
