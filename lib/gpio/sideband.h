// The sideband message that alone can change pad locks: the chipset's
// sideband bridge (bus 0, device 31, function 1) sends one write to a port's
// register and reports how it went.
#pragma once

#include "uefi/base.h"

// Bounds each wait for the sideband bridge's busy bit, in reads of its status.
constexpr UINT32 kSidebandPollLimit = 0x0FFFFFFF;

EFI_STATUS SidebandLockWrite(UINT8 PortId, UINT64 Offset, UINT32 Data);
