// RouterPlatformDxe: prepares the platform for up to two discrete host-router
// controllers behind PCIe root ports, described by the earlier boot phase in a
// GUID HOB. Shared by every file of the driver: the module state and the
// operations of each stage. The HOB record, the NVS area, the variables' bytes
// and the protocols are published in include/platform.
#pragma once

#include "lib/base/mem.h"
#include "lib/pci/pci.h"
#include "platform/router_policy.h"
#include "platform/setup_variables.h"
#include "router_platform/platform_state.h"
#include "uefi/base.h"
#include "uefi/hob.h"
#include "uefi/system_table.h"

extern "C" EFI_STATUS EFIAPI RouterPlatformEntryPoint(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE* SystemTable);

// ---------------------------------------------------------------- controllers

// Device IDs accepted as host-router controllers; the vendor is not compared.
inline constexpr UINT16 ROUTER_DEVICE_IDS[] = {0x1576, 0x1578, 0x15C0, 0x15D3, 0x15DA, 0x15E7, 0x15EA};
inline BOOLEAN IsRouterDeviceId(UINT16 Id) {
  for (UINT16 known : ROUTER_DEVICE_IDS)
    if (known == Id) return TRUE;
  return FALSE;
}

// ---------------------------------------------------------------- policy

// ROUTER_POLICY_PROTOCOL's interface, or null when no producer installed it.
ROUTER_POLICY* LocateRouterPolicy();

// ---------------------------------------------------------------- NVS area

constexpr UINT16 kRouterNvsAreaSize = sizeof(ROUTER_NVS_AREA);
constexpr UINTN kRouterNvsToken = 191;

// ---------------------------------------------------------------- downgrade

// Handed by start-up to the end-of-DXE downgrade check, which frees it.
struct DOWNGRADE_CONTEXT {
  UINT8 SaSetupOption;  // SA_SETUP_DOWNGRADE_OPTION, carried along
  UINT8 Downgraded;     // 1: write the TPM event record
};
static_assert(sizeof(DOWNGRADE_CONTEXT) == 2);

// ---------------------------------------------------------------- start-up

// EFI_NOT_FOUND when the HOB is missing, otherwise EFI_SUCCESS whatever
// happened later.
EFI_STATUS RouterPlatformInit();

// ---------------------------------------------------------------- policy and NVS area

// Completes the policy from "Setup" and the HOB; no change when "Setup"
// could not be read or no producer installed the policy (either null).
void FillRouterPolicy(const ROUTER_INFO_HOB& Hob, const UINT8* Setup, ROUTER_POLICY* Policy);
// Allocates and fills the NVS area from the HOB and the completed policy
// (null: its fields stay 0); its address is left in NvsInterface.Area.
void BuildRouterNvsArea(const ROUTER_INFO_HOB& Hob, const ROUTER_POLICY* Policy);

// ---------------------------------------------------------------- security-level mailbox

constexpr UINT16 MAILBOX_STATUS_REGISTER = 0x548;
constexpr UINT16 MAILBOX_COMMAND_REGISTER = 0x54C;
constexpr UINT8 kRouterLevelNone = 0xFF;  // no controller answered

// One read (Write 0) or write exchange with each enabled controller of the
// HOB, at its SecurityLevel, ForcePowerDelayMs and KeepForcePower; returns the
// level read back, kRouterLevelNone when none was read.
UINT8 ExchangeSecurityLevel(const ROUTER_INFO_HOB& Hob, UINT8 Write, UINT32 Wait);
// Polls the status register at StatusOffset (in the configuration window)
// until bit 0 equals WantSet; false on time-out or a vanished controller.
BOOLEAN WaitMailboxDone(UINT32 StatusOffset, BOOLEAN WantSet, UINT32* Value);

// ---------------------------------------------------------------- downgrade record

VOID EFIAPI OnEndOfDxeDowngradeCheck(EFI_EVENT Event, VOID* Context);
// Logs the downgrade text on PCR 7 through TCG2, else through TCG 1.2.
EFI_STATUS LogSecurityDowngrade();

// ---------------------------------------------------------------- end-of-DXE ACPI update

VOID EFIAPI OnEndOfDxeAcpiUpdate(EFI_EVENT Event, VOID* Context);
void LocateAcpiProtocols();
// Pool copy of the installed DSDT (null when the copy could not be made) and
// the table key of the installed one.
EFI_STATUS GetDsdtCopy(UINT8** Copy, UINTN* TableKey);
EFI_STATUS UpdateAcpiNameInteger(UINT32 Name, const VOID* Value, UINTN Size);
EFI_STATUS RenameAcpiMethod(UINT32 Name, const UINT8* NewName);
// Writes NVS bytes 32 and 33.
void IdentifyRouterControllers();

// ---------------------------------------------------------------- ready-to-boot check

VOID EFIAPI OnReadyToBoot(EFI_EVENT Event, VOID* Context);

// ---------------------------------------------------------------- exit-boot-services shutdown

// Clears Bus Master Enable below each enabled controller's root port; also
// the member of ROUTER_BUS_MASTER_DISABLE_PROTOCOL.
VOID EFIAPI DisableBusMaster(EFI_EVENT Event, VOID* Context);
// The exit-boot-services notification is the same routine.
inline constexpr EFI_EVENT_NOTIFY OnExitBootServices = DisableBusMaster;
