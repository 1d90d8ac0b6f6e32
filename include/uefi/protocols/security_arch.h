// Security architectural protocol (PI 1.8, volume 2, section 12.8).
#pragma once

#include "uefi/device_path.h"

// Declares the firmware hook that applies platform policy to a file, given its device path and an
// authentication status already worked out.
inline constexpr EFI_GUID gEfiSecurityArchProtocolGuid = {
    0xA46423E3, 0x4617, 0x49F1, {0xB9, 0xFF, 0xD1, 0xBF, 0xA9, 0x11, 0x58, 0x39}};

struct EFI_SECURITY_ARCH_PROTOCOL;

// No file contents are passed, so the decision rests on AuthenticationStatus and File, and comes
// back as the EFI_STATUS.
typedef EFI_STATUS(EFIAPI* EFI_SECURITY_FILE_AUTHENTICATION_STATE)(const EFI_SECURITY_ARCH_PROTOCOL* This,
                                                                   UINT32 AuthenticationStatus,
                                                                   const EFI_DEVICE_PATH_PROTOCOL* File);

struct EFI_SECURITY_ARCH_PROTOCOL {
  EFI_SECURITY_FILE_AUTHENTICATION_STATE FileAuthenticationState;
};
static_assert(sizeof(EFI_SECURITY_ARCH_PROTOCOL) == 8);
