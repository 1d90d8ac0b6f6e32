// What every stage of RouterPlatformDxe shares: the HOB record found at
// start-up, each enabled controller's root port, and the module state.
#pragma once

#include "platform/router_bus_master.h"
#include "platform/router_info_hob.h"
#include "platform/router_nvs_area.h"
#include "uefi/base.h"

// ---------------------------------------------------------------- HOB record

inline BOOLEAN RouterControllerEnabled(const ROUTER_CONTROLLER_INFO& C) { return C.Enabled == 1 ? TRUE : FALSE; }

// The data of the first ROUTER_INFO HOB, or null when there is none. A HOB
// too short to hold the whole record counts as missing: the fields would lie
// beyond it.
const ROUTER_INFO_HOB* FindRouterInfoHob();

// ---------------------------------------------------------------- root ports

// The root port of an enabled controller, on bus 0: GetRootPortDevFnByType of
// RootPortKind and RootPortNumber - 1. An error leaves Device and Function alone.
EFI_STATUS MapRouterRootPort(const ROUTER_CONTROLLER_INFO& Controller, UINT8* Device, UINT8* Function);

// Calls Visit(Index, Controller, Device, Function) for controller 0, then 1,
// when it is enabled and its root port maps. Each walk maps again: the chipset
// map reads the root-port registers, and a bad record skips only itself.
template <typename VISIT>
void ForEachEnabledRootPort(const ROUTER_INFO_HOB& Hob, VISIT&& Visit) {
  for (UINTN i = 0; i < 2; ++i) {
    const ROUTER_CONTROLLER_INFO& controller = Hob.Controller[i];
    if (!RouterControllerEnabled(controller)) continue;
    UINT8 device = 0, function = 0;
    if (EFI_ERROR(MapRouterRootPort(controller, &device, &function))) continue;
    Visit(i, controller, device, function);
  }
}

// A bus number lent to a root port whose secondary bus is not numbered, so
// that configuration cycles reach device 0 below it. The two stages that lend
// one run at different points of boot. The security-level exchange runs at
// the driver's entry, before anything numbers the buses below these ports: 0
// is the only unnumbered value, and the port goes back to 0/0 whatever its
// subordinate number was. The end-of-DXE identification may find ports other
// components have numbered, so it lends a number high above the ones handed
// out from 0, also takes 0xFF for unnumbered, and writes back both numbers as
// it read them.
struct BUS_LEND_RULE {
  UINT8 Bus;            // the number lent
  BOOLEAN KeepNumbers;  // read the subordinate number, lend on 0xFF too, restore both as read
};
inline constexpr BUS_LEND_RULE kStartupBusLend = {0x3F, FALSE};
inline constexpr BUS_LEND_RULE kEndOfDxeBusLend = {0xF0, TRUE};

struct LENT_BUS {
  UINTN Port;  // the root port's configuration space
  UINT8 Bus;   // the bus to reach below it
  BOOLEAN Lent;
  UINT8 Secondary;    // written back by ReturnBus
  UINT8 Subordinate;  // written back by ReturnBus
};

// Reads the root port's bus numbers and lends Rule.Bus when it has none.
void LendBus(LENT_BUS* Lend, UINTN Port, const BUS_LEND_RULE& Rule);
// Undoes LendBus; no access when nothing was lent.
void ReturnBus(const LENT_BUS& Lend);

// ---------------------------------------------------------------- module state

constexpr UINTN kRouterEventDataMax = 1024;
// Room for the larger of the two record headers (the TCG 1.2 one, 32 bytes).
constexpr UINTN kRouterEventRecordSize = 32 + kRouterEventDataMax;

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
