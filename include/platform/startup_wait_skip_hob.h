// The platform's HOB whose presence skips the drivers' start-up wait on the
// ACPI PM timer; its data is not examined.
#pragma once

#include "uefi/base.h"

inline constexpr EFI_GUID gStartupWaitSkipHobGuid = {
    0x3FCA54F6, 0xE1A2, 0x4B20, {0xBE, 0x76, 0x92, 0x6B, 0x4B, 0x48, 0xBF, 0xAA}};
