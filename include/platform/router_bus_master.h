// Host-router bus-master shutdown protocol: lets other platform code clear Bus
// Master Enable below the host-router root ports at a moment of its choosing.
#pragma once

#include "uefi/base.h"
#include "uefi/system_table.h"

inline constexpr EFI_GUID gRouterBusMasterDisableProtocolGuid = {
    0x89A9ADC3, 0x9B7C, 0x4B53, {0x82, 0xBF, 0x78, 0x72, 0x6B, 0x91, 0x4F, 0x9F}};

// DisableBusMaster has the shape of an event notification; the event and the
// context are not examined, so callers may pass null for both.
struct ROUTER_BUS_MASTER_DISABLE_PROTOCOL {
  EFI_EVENT_NOTIFY DisableBusMaster;
};
static_assert(sizeof(ROUTER_BUS_MASTER_DISABLE_PROTOCOL) == 8);
