// The security-level mailbox in each host-router controller's configuration
// space. One exchange powers the controller through its force-power pad, makes
// the root port forward configuration cycles to it, waits for it to answer,
// runs the handshake and undoes the temporary settings.
#include "lib/gpio/pads.h"
#include "lib/hw/hw.h"
#include "lib/service/service.h"
#include "router_platform/router_platform.h"

namespace {

constexpr UINT32 kCommandRead = 0x13;
constexpr UINT32 kCommandWrite = 0x11;
constexpr UINT32 kStatusDone = 0x1;
constexpr UINT32 kStatusGone = 0xFFFFFFFF;

constexpr UINT16 kPostPort = 0x80;
constexpr UINT16 kPostMailboxStart = 0x7680;
constexpr UINT16 kPostMailboxEnd = 0x7681;

constexpr UINT32 kMailboxPolls = 50;
constexpr UINT32 kMailboxPollTicks = 357954;  // 100 ms at 3.579545 MHz
constexpr UINT32 kDevicePolls = 500;
constexpr UINTN kDevicePollUs = 1000;
constexpr UINT32 kLinkPolls = 16;
constexpr UINTN kLinkPollUs = 2000;

// Processor root port registers of the link-enable sequence.
constexpr UINT16 kRpLinkControl = 0xB0;  // bit 4: link held off
constexpr UINT16 kRpPowerGate = 0xC20;
constexpr UINT16 kRpClockGate = 0xC38;
constexpr UINT16 kRpLinkTrain = 0x508;
constexpr UINT16 kRpLinkStatus = 0x11A;  // bit 1: link still training

void Stall(UINTN Microseconds) { (void)gService.BootServices->Stall(Microseconds); }

void ModifyByte(UINTN Address, UINT8 Clear, UINT8 Set) {
  MmioWrite8(Address, static_cast<UINT8>((MmioRead8(Address) & ~Clear) | Set));
}

BOOLEAN PadHostOwned(GPIO_PAD Pad) {
  if (!PadIsValid(Pad)) return FALSE;
  UINT32 ownership = 0;
  return !EFI_ERROR(PadGetOwnership(Pad, &ownership)) && ownership == 0 ? TRUE : FALSE;
}

// Takes the processor root port's link out of its held-off state.
void EnableProcessorRootPortLink(UINT8 Device, UINT8 Function) {
  UINTN rp = PciExpressAddress(0, Device, Function, 0);
  if ((MmioRead8(rp + kRpLinkControl) & 0x10) == 0) return;
  ModifyByte(rp + kRpPowerGate, 0x10, 0);
  ModifyByte(rp + kRpPowerGate, 0x20, 0);
  ModifyByte(rp + kRpClockGate, 0x08, 0);
  ModifyByte(rp + kRpLinkControl, 0x10, 0);
  ModifyByte(rp + kRpLinkTrain, 0, 0x02);
  for (UINT32 i = 0; i < kLinkPolls; ++i) {
    if ((MmioRead8(rp + kRpLinkStatus) & 0x02) == 0) break;
    Stall(kLinkPollUs);
  }
}

UINT16 WaitForController(UINT8 Bus) {
  UINT16 deviceId = 0xFFFF;
  for (UINT32 i = 0; i < kDevicePolls; ++i) {
    deviceId = MmioRead16(PciExpressAddress(Bus, 0, 0, kPciDeviceIdOffset));
    if (deviceId != 0xFFFF) break;
    Stall(kDevicePollUs);
  }
  return deviceId;
}

// The handshake with the controller at Bus; returns Result, replaced by the
// level a read command brings back (0xFF when it brings none).
UINT8 RunMailbox(UINT8 Bus, UINT8 Level, UINT8 Write, UINT8 Result) {
  UINT32 function = PciExpressOffset(Bus, 0, 0);
  UINTN command = kPciExpressBase + function + MAILBOX_COMMAND_REGISTER;
  UINT32 statusOffset = function + MAILBOX_STATUS_REGISTER;
  UINT32 status = 0;
  IoWrite16(kPostPort, kPostMailboxStart);
  if (Write == 0) {
    Result = kRouterLevelNone;
    MmioWrite32(command, kCommandRead);
    if (WaitMailboxDone(statusOffset, TRUE, &status)) Result = static_cast<UINT8>(status >> 8);
  } else {
    MmioWrite32(command, (UINT32{Level} << 8) | kCommandWrite);
    (void)WaitMailboxDone(statusOffset, TRUE, &status);
  }
  MmioWrite32(command, 0);
  (void)WaitMailboxDone(statusOffset, FALSE, &status);
  IoWrite16(kPostPort, kPostMailboxEnd);
  return Result;
}

}  // namespace

BOOLEAN WaitMailboxDone(UINT32 StatusOffset, BOOLEAN WantSet, UINT32* Value) {
  for (UINT32 i = 0; i < kMailboxPolls; ++i) {
    UINT32 status = MmioRead32(kPciExpressBase + StatusOffset);
    *Value = status;
    if (status == kStatusGone) return FALSE;  // the controller is gone
    if (((status & kStatusDone) != 0) == (WantSet != FALSE)) return TRUE;
    PmTimerWaitTicks(kMailboxPollTicks);
  }
  return FALSE;
}

UINT8 ExchangeSecurityLevel(const ROUTER_INFO_HOB& Hob, UINT8 Write, UINT32 Wait) {
  UINT8 result = kRouterLevelNone;
  UINT16 delayMs = ReadLe16(Hob.ForcePowerDelayMs);
  ForEachEnabledRootPort(Hob, [&](UINTN, const ROUTER_CONTROLLER_INFO& Rec, UINT8 Device, UINT8 Function) {
    UINTN rp = PciExpressAddress(0, Device, Function, 0);
    if (MmioRead16(rp + kPciDeviceIdOffset) == 0xFFFF) return;

    LENT_BUS lend;
    LendBus(&lend, rp, kStartupBusLend);
    UINT8 bus = lend.Bus;

    GPIO_PAD pad = ReadLe32(Rec.ForcePowerPad);
    UINT8 active = Rec.ForcePowerActiveLevel;
    if (active <= 1 && PadHostOwned(pad)) PadWriteOutputState(pad, active);
    Stall(UINTN{delayMs} * 1000);

    if (Rec.RootPortKind == kRootPortTypeProcessor) EnableProcessorRootPortLink(Device, Function);

    UINT16 deviceId = 0xFFFF;
    if (Wait != 0) deviceId = WaitForController(bus);
    if (Wait == 0 || IsRouterDeviceId(deviceId)) result = RunMailbox(bus, Hob.SecurityLevel, Write, result);

    ReturnBus(lend);

    if (Hob.KeepForcePower == 0) {
      // An active level above 1 was never driven, yet is released to 0.
      if (PadHostOwned(pad)) PadWriteOutputState(pad, active == 0 ? 1 : 0);
      Stall(UINTN{delayMs} * 1000);
    }
  });
  return result;
}
