// The host-router description that the earlier boot phase hands over in a
// GUID HOB: up to two controllers behind PCIe root ports, with the power and
// ACPI facts the host-router driver passes on.
#pragma once

#include "uefi/base.h"

inline constexpr EFI_GUID gRouterInfoHobGuid = {
    0x74A81EAA, 0x033C, 0x4783, {0xBE, 0x2B, 0x84, 0x85, 0x74, 0xA6, 0x97, 0xB7}};

// The earlier boot phase packs its records without alignment: multi-byte
// fields are byte arrays, read with ReadLe16/ReadLe32.
#pragma pack(push, 1)
struct ROUTER_CONTROLLER_INFO {
  UINT8 Enabled;                // exactly 1: present and handled; anything else: ignored
  UINT8 RootPortKind;           // 1 chipset, 2 processor root port (ROOT_PORT_TYPE_* of lib/pci)
  UINT8 RootPortNumber;         // counted from 1
  UINT8 ForcePowerPad[4];       // GPIO_PAD of the force-power signal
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
