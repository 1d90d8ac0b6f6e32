// NvmeFeaturePolicyDxe: vendor NVMe feature 0xD8 and its GPIO pads, as "Setup" asks.
#pragma once

#include "platform/setup_variables.h"
#include "uefi/device_path.h"
#include "uefi/protocols/nvme_pass_thru.h"
#include "uefi/system_table.h"

constexpr UINT8 NVME_VENDOR_FEATURE_ID = 0xD8;

constexpr UINTN kNvmePcdRootPort = 392;  // 8 bits: chipset root port from 1, 0 = off
constexpr UINTN kNvmePcdPadA = 368;      // 32 bits: GPIO_PAD driven high while the feature is off
constexpr UINTN kNvmePcdPadB = 347;      // 32 bits: GPIO_PAD driven to SETUP_IDENTIFY_OR_PAD_B_LEVEL while it is on

constexpr UINT64 kNvmeCommandTimeout = 50000000;  // 5 s in 100 ns units
constexpr UINT8 kNvmeAdminSetFeatures = 0x09;
constexpr UINT8 kNvmeAdminGetFeatures = 0x0A;
constexpr UINT32 kNvmeFeatureSave = 0x80000000;     // Set Features CDW10 bit 31
constexpr UINT32 kNvmeStatusCodeMask = 0x01FE0000;  // completion DW3 bits 24:17
constexpr UINT32 kNvmeStatusTypeMask = 0x0E000000;  // completion DW3 bits 27:25

// The driver's module state, zero until the entry point runs.
struct NVME_FEATURE_STATE {
  EFI_EVENT Event;     // pass-thru arrival notification, never closed
  VOID* Registration;  // search key of every LocateHandle call
};
extern NVME_FEATURE_STATE gNvmeFeature;

extern "C" EFI_STATUS EFIAPI NvmeFeaturePolicyEntryPoint(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE* SystemTable);
void EFIAPI OnNvmePassThruInstalled(EFI_EVENT Event, VOID* Context);

// Device and function of the PCI node right before the first PCI node that
// carries Device/Function; bus numbers play no part.
EFI_STATUS FindParentPciDevFn(const EFI_DEVICE_PATH_PROTOCOL* DevicePath, UINT64* ParentDevice, UINT64* ParentFunction,
                              UINT8 Device, UINT8 Function);

EFI_STATUS NvmeGetVendorFeature(EFI_NVM_EXPRESS_PASS_THRU_PROTOCOL* PassThru, UINT32* Dw0);
EFI_STATUS NvmeSetVendorFeature(EFI_NVM_EXPRESS_PASS_THRU_PROTOCOL* PassThru, UINT8 Value);
