// ImageAuthDxe: decides which images may run.
#pragma once

#include "uefi/system_table.h"

extern "C" EFI_STATUS EFIAPI ImageAuthEntryPoint(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE* SystemTable);
