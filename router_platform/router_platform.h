// RouterPlatformDxe: prepares the platform for up to two discrete host-router
// controllers behind PCIe root ports, described by the earlier boot phase in a
// GUID HOB. Shared by every file of the driver: the HOB record, the module
// state, PCI configuration addressing and the operations of each stage.
#pragma once

#include "lib/base/mem.h"
#include "platform/router_bus_master.h"
#include "platform/router_nvs_area.h"
#include "platform/router_policy.h"
#include "uefi/base.h"
#include "uefi/hob.h"
#include "uefi/system_table.h"

extern "C" EFI_STATUS EFIAPI RouterPlatformEntryPoint(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE* SystemTable);

// ---------------------------------------------------------------- HOB record

inline constexpr EFI_GUID gRouterInfoHobGuid = {
    0x74A81EAA, 0x033C, 0x4783, {0xBE, 0x2B, 0x84, 0x85, 0x74, 0xA6, 0x97, 0xB7}};

#define ROUTER_ROOT_PORT_CHIPSET 1
#define ROUTER_ROOT_PORT_PROCESSOR 2

// The earlier boot phase packs its records without alignment: multi-byte
// fields are byte arrays, read with ReadLe16/ReadLe32.
#pragma pack(push, 1)
struct ROUTER_CONTROLLER_INFO {
  UINT8 Enabled;         // exactly 1: present and handled; anything else: ignored
  UINT8 RootPortKind;    // ROUTER_ROOT_PORT_CHIPSET or ROUTER_ROOT_PORT_PROCESSOR
  UINT8 RootPortNumber;  // counted from 1
  UINT8 ForcePowerPad[4];  // GPIO_PAD of the force-power signal
  UINT8 ForcePowerActiveLevel;  // output level that asserts the pad, 0 or 1
  UINT8 Reserved8[3];
  UINT8 NvsPassValue1[4];
  UINT8 MethodName[4];  // four ASCII characters: the new name of the ACPI method
  UINT8 RenameMethod;   // exactly 1: rename the method
  UINT8 Reserved20[3];
  UINT8 NvsPassValue2[4];
  UINT8 NvsPassByte;
  UINT8 Reserved28[16];
};
static_assert(sizeof(ROUTER_CONTROLLER_INFO) == 44);
static_assert(offsetof(ROUTER_CONTROLLER_INFO, ForcePowerPad) == 3);
static_assert(offsetof(ROUTER_CONTROLLER_INFO, ForcePowerActiveLevel) == 7);
static_assert(offsetof(ROUTER_CONTROLLER_INFO, NvsPassValue1) == 11);
static_assert(offsetof(ROUTER_CONTROLLER_INFO, MethodName) == 15);
static_assert(offsetof(ROUTER_CONTROLLER_INFO, RenameMethod) == 19);
static_assert(offsetof(ROUTER_CONTROLLER_INFO, NvsPassValue2) == 23);
static_assert(offsetof(ROUTER_CONTROLLER_INFO, NvsPassByte) == 27);

// Data of the ROUTER_INFO HOB (24 bytes after the start of the HOB).
struct ROUTER_INFO_HOB {
  UINT8 Reserved0[2];
  UINT8 KeepForcePower;        // 0: release force power after each exchange
  UINT8 ForcePowerDelayMs[2];  // wait after each force-power change
  UINT8 SecondRenameInhibit;   // nonzero: controller 1's method keeps its name
  UINT8 Reserved6;
  UINT8 SecurityLevel;  // level the platform asks the controllers for
  UINT8 Reserved8[4];
  ROUTER_CONTROLLER_INFO Controller[2];  // always visited in the order 0, 1
};
static_assert(sizeof(ROUTER_INFO_HOB) == 100);
static_assert(offsetof(ROUTER_INFO_HOB, KeepForcePower) == 2);
static_assert(offsetof(ROUTER_INFO_HOB, ForcePowerDelayMs) == 3);
static_assert(offsetof(ROUTER_INFO_HOB, SecondRenameInhibit) == 5);
static_assert(offsetof(ROUTER_INFO_HOB, SecurityLevel) == 7);
static_assert(offsetof(ROUTER_INFO_HOB, Controller) == 12);
static_assert(offsetof(ROUTER_INFO_HOB, Controller[1]) == 56);
#pragma pack(pop)

inline BOOLEAN RouterControllerEnabled(const ROUTER_CONTROLLER_INFO& C) { return C.Enabled == 1 ? TRUE : FALSE; }

// The data of the first ROUTER_INFO HOB, or null when there is none. A HOB
// too short to hold the whole record counts as missing: the fields would lie
// beyond it.
const ROUTER_INFO_HOB* FindRouterInfoHob();

// The root port of an enabled controller, on bus 0: GetRootPortDevFnByType of
// RootPortKind and RootPortNumber - 1. An error leaves Device and Function alone.
EFI_STATUS MapRouterRootPort(const ROUTER_CONTROLLER_INFO& Controller, UINT8* Device, UINT8* Function);

// ---------------------------------------------------------------- PCI

// Enhanced configuration window, segment 0 only; root ports are on bus 0.
constexpr UINTN kRouterPciBase = 0xE0000000;
constexpr UINT32 RouterPciOffset(UINT8 Bus, UINT8 Device, UINT8 Function) {
  return (UINT32{Bus} << 20) + (UINT32{Device} << 15) + (UINT32{Function} << 12);
}
constexpr UINTN RouterPciAddress(UINT8 Bus, UINT8 Device, UINT8 Function, UINT16 Register) {
  return kRouterPciBase + RouterPciOffset(Bus, Device, Function) + Register;
}

#define PCI_VENDOR_ID_OFFSET 0x00
#define PCI_DEVICE_ID_OFFSET 0x02
#define PCI_COMMAND_OFFSET 0x04
#define PCI_STATUS_OFFSET 0x06
#define PCI_BASE_CLASS_OFFSET 0x0B
#define PCI_HEADER_TYPE_OFFSET 0x0E
#define PCI_PRIMARY_BUS_OFFSET 0x18
#define PCI_SECONDARY_BUS_OFFSET 0x19
#define PCI_SUBORDINATE_BUS_OFFSET 0x1A

// Device IDs accepted as host-router controllers; the vendor is not compared.
inline constexpr UINT16 ROUTER_DEVICE_IDS[] = {0x1576, 0x1578, 0x15C0, 0x15D3, 0x15DA, 0x15E7, 0x15EA};
inline BOOLEAN IsRouterDeviceId(UINT16 Id) {
  for (UINT16 Known : ROUTER_DEVICE_IDS)
    if (Known == Id) return TRUE;
  return FALSE;
}

// ---------------------------------------------------------------- variables

inline constexpr EFI_GUID gRouterSetupVariableGuid = {
    0xEC87D643, 0xEBA4, 0x4BB5, {0xA1, 0xE5, 0x3F, 0x3E, 0x36, 0xB2, 0x0D, 0xA9}};
inline constexpr EFI_GUID gRouterSaSetupVariableGuid = {
    0x72C5E28C, 0x7783, 0x43A1, {0x87, 0x67, 0xFA, 0xD7, 0x3F, 0xCC, 0xAF, 0xA4}};

constexpr UINTN kRouterSetupSize = 2266;
constexpr UINTN kRouterSaSetupSize = 541;

// ROUTER_POLICY_PROTOCOL's interface, or null when no producer installed it.
ROUTER_POLICY* LocateRouterPolicy();

// ---------------------------------------------------------------- NVS area

// Shared with the platform's ACPI code through the operation region that the
// DSDT names "TNVB" (address) and "TNVL" (length) describe. Packed,
// little-endian; policy bit fields are published as bytes (0-1 or 0-3).
#pragma pack(push, 1)
struct ROUTER_NVS_AREA {
  UINT8 Reserved0;
  UINT8 PolicyBit6;
  UINT8 PolicyBits19_18;
  UINT8 PolicyBit3;
  UINT8 PolicyBit7;
  UINT8 Reserved5[2];
  UINT8 AnyControllerEnabled;  // 1 if either controller's Enabled is 1
  UINT8 Reserved8;
  UINT8 KeepForcePower[4];
  UINT8 Ctl0ForcePowerPad[4];
  UINT8 Ctl0ForcePowerActiveLevel;
  UINT8 Ctl0NvsPassValue1[4];
  UINT8 Ctl0NvsPassValue2[4];
  UINT8 Ctl0NvsPassByte;
  UINT8 Reserved27;
  UINT8 Ctl0RootPortNumber;
  UINT8 Ctl0RootPortKind;
  UINT8 Ctl1RootPortNumber;
  UINT8 Ctl1RootPortKind;
  // Enabled of each controller; at the end of DXE replaced by the
  // identification result when identification is on.
  UINT8 ControllerEnabled[2];
  UINT8 Ctl1ForcePowerPad[4];
  UINT8 Ctl1ForcePowerActiveLevel;
  UINT8 Ctl1NvsPassValue1[4];
  UINT8 Ctl1NvsPassValue2[4];
  UINT8 Ctl1NvsPassByte;
  UINT8 SecondRenameInhibit;
  UINT8 Reserved49;
  UINT8 PolicyBit4;
  UINT8 PolicyBit15;
  UINT8 Reserved52[2];
  UINT8 PolicyBits10_9;
  UINT8 PolicyBits12_11;
  UINT8 PolicyBit8;
  UINT8 PolicyBit13;
  UINT8 PolicyBit14;
  UINT8 PolicyBit5;
  UINT8 PolicyValueB[2];
  UINT8 Reserved62;
  UINT8 PolicyBit16;
  UINT8 PolicyBit17;
  UINT8 PolicyValueA[2];
  UINT8 EndOfDxeDone;          // set to 3 by the end-of-DXE ACPI update
  UINT8 BootDeviceBehindRouter;  // set to 1 at ready-to-boot on a match
  UINT8 PlatformToken191;
};
static_assert(sizeof(ROUTER_NVS_AREA) == 70);
static_assert(offsetof(ROUTER_NVS_AREA, AnyControllerEnabled) == 7);
static_assert(offsetof(ROUTER_NVS_AREA, KeepForcePower) == 9);
static_assert(offsetof(ROUTER_NVS_AREA, Ctl0ForcePowerPad) == 13);
static_assert(offsetof(ROUTER_NVS_AREA, Ctl0NvsPassValue1) == 18);
static_assert(offsetof(ROUTER_NVS_AREA, Ctl0NvsPassValue2) == 22);
static_assert(offsetof(ROUTER_NVS_AREA, Ctl0NvsPassByte) == 26);
static_assert(offsetof(ROUTER_NVS_AREA, Ctl0RootPortNumber) == 28);
static_assert(offsetof(ROUTER_NVS_AREA, Ctl1RootPortKind) == 31);
static_assert(offsetof(ROUTER_NVS_AREA, ControllerEnabled) == 32);
static_assert(offsetof(ROUTER_NVS_AREA, Ctl1ForcePowerPad) == 34);
static_assert(offsetof(ROUTER_NVS_AREA, Ctl1ForcePowerActiveLevel) == 38);
static_assert(offsetof(ROUTER_NVS_AREA, Ctl1NvsPassValue1) == 39);
static_assert(offsetof(ROUTER_NVS_AREA, Ctl1NvsPassValue2) == 43);
static_assert(offsetof(ROUTER_NVS_AREA, Ctl1NvsPassByte) == 47);
static_assert(offsetof(ROUTER_NVS_AREA, SecondRenameInhibit) == 48);
static_assert(offsetof(ROUTER_NVS_AREA, PolicyBit4) == 50);
static_assert(offsetof(ROUTER_NVS_AREA, PolicyBits10_9) == 54);
static_assert(offsetof(ROUTER_NVS_AREA, PolicyBit5) == 59);
static_assert(offsetof(ROUTER_NVS_AREA, PolicyValueB) == 60);
static_assert(offsetof(ROUTER_NVS_AREA, PolicyBit16) == 63);
static_assert(offsetof(ROUTER_NVS_AREA, PolicyValueA) == 65);
static_assert(offsetof(ROUTER_NVS_AREA, EndOfDxeDone) == 67);
static_assert(offsetof(ROUTER_NVS_AREA, BootDeviceBehindRouter) == 68);
static_assert(offsetof(ROUTER_NVS_AREA, PlatformToken191) == 69);
#pragma pack(pop)

constexpr UINT16 kRouterNvsAreaSize = sizeof(ROUTER_NVS_AREA);
constexpr UINTN kRouterNvsToken = 191;

// ---------------------------------------------------------------- downgrade

// Handed by start-up to the end-of-DXE downgrade check, which frees it.
struct DOWNGRADE_CONTEXT {
  UINT8 SaSetupOption;  // "SaSetup" byte 249, carried along
  UINT8 Downgraded;     // 1: write the TPM event record
};
static_assert(sizeof(DOWNGRADE_CONTEXT) == 2);

constexpr UINTN kRouterEventDataMax = 1024;
// Room for the larger of the two record headers (the TCG 1.2 one, 32 bytes).
constexpr UINTN kRouterEventRecordSize = 32 + kRouterEventDataMax;

// ---------------------------------------------------------------- module state

struct EFI_ACPI_SDT_PROTOCOL;
struct EFI_ACPI_TABLE_PROTOCOL;

// Written during start-up, read by the notifications. Zero-initialised.
struct ROUTER_PLATFORM_STATE {
  // Data of the ROUTER_INFO HOB; null until found. The HOB list is the firmware's.
  const ROUTER_INFO_HOB* Hob;
  // Controller identification at the end of DXE wanted.
  BOOLEAN IdentifyControllers;
  // Area: the NVS area, never freed or moved; null when its page could not be
  // allocated, in which case the protocol is not installed and no stage may
  // write through it.
  ROUTER_NVS_AREA_PROTOCOL NvsInterface;
  ROUTER_BUS_MASTER_DISABLE_PROTOCOL BusMasterInterface;
  EFI_ACPI_SDT_PROTOCOL* AcpiSdt;      // null until located
  EFI_ACPI_TABLE_PROTOCOL* AcpiTable;  // null until located
  // The downgrade record, reused by the TCG2 and the TCG 1.2 paths.
  UINT8 EventRecord[kRouterEventRecordSize];
};
extern ROUTER_PLATFORM_STATE gRouterPlatform;

// ---------------------------------------------------------------- start-up

// EFI_NOT_FOUND when the HOB is missing, otherwise EFI_SUCCESS whatever
// happened later.
EFI_STATUS RouterPlatformInit();

// ---------------------------------------------------------------- policy and NVS area

// Completes ROUTER_POLICY from "Setup" and the HOB; no change when either or
// the policy protocol is missing.
void FillRouterPolicy();
// Allocates and fills the NVS area; its address is left in NvsInterface.Area.
void BuildRouterNvsArea();

// ---------------------------------------------------------------- security-level mailbox

#define MAILBOX_STATUS_REGISTER 0x548
#define MAILBOX_COMMAND_REGISTER 0x54C
constexpr UINT8 kRouterLevelNone = 0xFF;  // no controller answered

// One read (Write 0) or write exchange with each enabled controller; returns
// the level read back, kRouterLevelNone when none was read.
UINT8 ExchangeSecurityLevel(UINT16 DelayMs, UINT8 Level, UINT8 KeepPower, const UINT8 EnableList[2],
                            UINT8 Write, UINT32 Wait);
// Polls the status register at StatusOffset (in the configuration window)
// until bit 0 equals WantSet; false on time-out or a vanished controller.
BOOLEAN WaitMailboxDone(UINT32 StatusOffset, BOOLEAN WantSet, UINT32* Value);

// ---------------------------------------------------------------- downgrade record

VOID EFIAPI OnEndOfDxeDowngradeCheck(EFI_EVENT Event, VOID* Context);
EFI_STATUS LogSecurityDowngrade(UINT32 EventDataSize, UINT32 HashDataSize);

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
