// RouterPlatformDxe: host-router controllers behind PCIe root ports.
#pragma once

#include "uefi/system_table.h"

extern "C" EFI_STATUS EFIAPI RouterPlatformEntryPoint(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE* SystemTable);
