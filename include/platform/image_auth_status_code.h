// The one status code ImageAuthDxe reports: a non-firmware image was passed
// after the end of DXE and the platform reached ready-to-lock, so the driver
// halts. A status code listener (or a boot log reader) matches on these three.
#pragma once

#include "uefi/base.h"

inline constexpr EFI_GUID gImageAuthCallerIdGuid = {
    0xF80697E9, 0x7FD6, 0x4665, {0x86, 0x46, 0x88, 0xE3, 0x3E, 0xF7, 0x1D, 0xFC}};
inline constexpr UINT32 kLateImageStatusType = 0x90000002;   // error code, unrecovered
inline constexpr UINT32 kLateImageStatusValue = 0x03050007;  // DXE boot-service driver, illegal state
