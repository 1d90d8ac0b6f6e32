// The security-level mailbox in each host-router controller's configuration
// space. One exchange powers the controller through its force-power pad, makes
// the root port forward configuration cycles to it, waits for it to answer,
// runs the handshake and undoes the temporary settings.
#include "lib/gpio/pads.h"
#include "lib/hw/hw.h"
#include "lib/service/service.h"
#include "router_platform/router_platform.h"

namespace {

// Bus lent to an unprogrammed root port for the exchange.
constexpr UINT8 kTemporaryBus = 0x3F;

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
  UINT32 Ownership = 0;
  return !EFI_ERROR(PadGetOwnership(Pad, &Ownership)) && Ownership == 0 ? TRUE : FALSE;
}

// Takes the processor root port's link out of its held-off state.
void EnableProcessorRootPortLink(UINT8 Device, UINT8 Function) {
  UINTN Rp = PciExpressAddress(0, Device, Function, 0);
  if ((MmioRead8(Rp + kRpLinkControl) & 0x10) == 0) return;
  ModifyByte(Rp + kRpPowerGate, 0x10, 0);
  ModifyByte(Rp + kRpPowerGate, 0x20, 0);
  ModifyByte(Rp + kRpClockGate, 0x08, 0);
  ModifyByte(Rp + kRpLinkControl, 0x10, 0);
  ModifyByte(Rp + kRpLinkTrain, 0, 0x02);
  for (UINT32 I = 0; I < kLinkPolls; ++I) {
    if ((MmioRead8(Rp + kRpLinkStatus) & 0x02) == 0) break;
    Stall(kLinkPollUs);
  }
}

UINT16 WaitForController(UINT8 Bus) {
  UINT16 DeviceId = 0xFFFF;
  for (UINT32 I = 0; I < kDevicePolls; ++I) {
    DeviceId = MmioRead16(PciExpressAddress(Bus, 0, 0, kPciDeviceIdOffset));
    if (DeviceId != 0xFFFF) break;
    Stall(kDevicePollUs);
  }
  return DeviceId;
}

// The handshake with the controller at Bus; returns Result, replaced by the
// level a read command brings back (0xFF when it brings none).
UINT8 RunMailbox(UINT8 Bus, UINT8 Level, UINT8 Write, UINT8 Result) {
  UINT32 Function = PciExpressOffset(Bus, 0, 0);
  UINTN Command = kPciExpressBase + Function + MAILBOX_COMMAND_REGISTER;
  UINT32 StatusOffset = Function + MAILBOX_STATUS_REGISTER;
  UINT32 Status = 0;
  IoWrite16(kPostPort, kPostMailboxStart);
  if (Write == 0) {
    Result = kRouterLevelNone;
    MmioWrite32(Command, kCommandRead);
    if (WaitMailboxDone(StatusOffset, TRUE, &Status)) Result = static_cast<UINT8>(Status >> 8);
  } else {
    MmioWrite32(Command, (UINT32{Level} << 8) | kCommandWrite);
    (void)WaitMailboxDone(StatusOffset, TRUE, &Status);
  }
  MmioWrite32(Command, 0);
  (void)WaitMailboxDone(StatusOffset, FALSE, &Status);
  IoWrite16(kPostPort, kPostMailboxEnd);
  return Result;
}

}  // namespace

BOOLEAN WaitMailboxDone(UINT32 StatusOffset, BOOLEAN WantSet, UINT32* Value) {
  for (UINT32 I = 0; I < kMailboxPolls; ++I) {
    UINT32 Status = MmioRead32(kPciExpressBase + StatusOffset);
    *Value = Status;
    if (Status == kStatusGone) return FALSE;  // the controller is gone
    if (((Status & kStatusDone) != 0) == (WantSet != FALSE)) return TRUE;
    PmTimerWaitTicks(kMailboxPollTicks);
  }
  return FALSE;
}

UINT8 ExchangeSecurityLevel(UINT16 DelayMs, UINT8 Level, UINT8 KeepPower, const UINT8 EnableList[2], UINT8 Write,
                            UINT32 Wait) {
  UINT8 Result = kRouterLevelNone;
  const ROUTER_INFO_HOB* Hob = FindRouterInfoHob();
  if (Hob == nullptr) return Result;
  for (UINTN I = 0; I < 2; ++I) {
    if (EnableList[I] != 1) continue;
    const ROUTER_CONTROLLER_INFO& Rec = Hob->Controller[I];
    UINT8 Dev = 0, Fn = 0;
    if (EFI_ERROR(MapRouterRootPort(Rec, &Dev, &Fn))) continue;
    UINTN Rp = PciExpressAddress(0, Dev, Fn, 0);
    if (MmioRead16(Rp + kPciDeviceIdOffset) == 0xFFFF) continue;

    BOOLEAN TemporaryBus = FALSE;
    UINT8 Bus = MmioRead8(Rp + kPciSecondaryBusOffset);
    if (Bus == 0) {
      MmioWrite8(Rp + kPciSecondaryBusOffset, kTemporaryBus);
      MmioWrite8(Rp + kPciSubordinateBusOffset, kTemporaryBus);
      Bus = kTemporaryBus;
      TemporaryBus = TRUE;
    }

    GPIO_PAD Pad = ReadLe32(Rec.ForcePowerPad);
    UINT8 Active = Rec.ForcePowerActiveLevel;
    if (Active <= 1 && PadHostOwned(Pad)) PadWriteOutputState(Pad, Active);
    Stall(UINTN{DelayMs} * 1000);

    if (Rec.RootPortKind == kRootPortTypeProcessor) EnableProcessorRootPortLink(Dev, Fn);

    UINT16 DeviceId = 0xFFFF;
    if (Wait != 0) DeviceId = WaitForController(Bus);
    if (Wait == 0 || IsRouterDeviceId(DeviceId)) Result = RunMailbox(Bus, Level, Write, Result);

    if (TemporaryBus) {
      MmioWrite8(Rp + kPciSecondaryBusOffset, 0);
      MmioWrite8(Rp + kPciSubordinateBusOffset, 0);
    }

    if (KeepPower == 0) {
      // An active level above 1 was never driven, yet is released to 0.
      if (PadHostOwned(Pad)) PadWriteOutputState(Pad, Active == 0 ? 1 : 0);
      Stall(UINTN{DelayMs} * 1000);
    }
  }
  return Result;
}
