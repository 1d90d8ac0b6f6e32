// NvmeFeaturePolicyDxe: vendor NVMe feature 0xD8 and its GPIO pads, as "Setup" asks.
#pragma once

#include "uefi/system_table.h"

extern "C" EFI_STATUS EFIAPI NvmeFeaturePolicyEntryPoint(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE* SystemTable);
