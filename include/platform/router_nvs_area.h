// Host-router ACPI NVS area protocol: publishes where the driver put the area
// that the platform's ACPI code reads through its operation region.
#pragma once

#include "uefi/base.h"

inline constexpr EFI_GUID gRouterNvsAreaProtocolGuid = {
    0x4D6A54D1, 0xCD56, 0x47F3, {0x93, 0x6E, 0x7E, 0x51, 0xD9, 0x31, 0x15, 0x4F}};

// The 70-byte layout shared with the ACPI code; defined by the driver.
struct ROUTER_NVS_AREA;

struct ROUTER_NVS_AREA_PROTOCOL {
  ROUTER_NVS_AREA* Area;
};
static_assert(sizeof(ROUTER_NVS_AREA_PROTOCOL) == 8);
