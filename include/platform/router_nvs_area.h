// Host-router ACPI NVS area: the 70 bytes the host-router driver shares with
// the platform's ACPI code, and the protocol that publishes where they are.
#pragma once

#include "uefi/base.h"

inline constexpr EFI_GUID gRouterNvsAreaProtocolGuid = {
    0x4D6A54D1, 0xCD56, 0x47F3, {0x93, 0x6E, 0x7E, 0x51, 0xD9, 0x31, 0x15, 0x4F}};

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
  UINT8 EndOfDxeDone;            // set to 3 by the end-of-DXE ACPI update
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

struct ROUTER_NVS_AREA_PROTOCOL {
  ROUTER_NVS_AREA* Area;
};
static_assert(sizeof(ROUTER_NVS_AREA_PROTOCOL) == 8);
