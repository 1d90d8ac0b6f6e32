#include "lib/gpio/gpio.h"

#include "lib/hw/hw.h"

GPIO_STATE gGpio;

namespace {

// The chipset's own functions on bus 0: device 31 function 0 names the series
// by its device id; function 1, the sideband bridge, carries lock messages.
constexpr UINTN kChipsetDeviceId = PciExpressAddress(0, 31, 0, PCI_DEVICE_ID_OFFSET);
constexpr UINTN kSidebandVendorId = PciExpressAddress(0, 31, 1, PCI_VENDOR_ID_OFFSET);
constexpr UINTN kSidebandAddress = PciExpressAddress(0, 31, 1, 0xD0);
constexpr UINTN kSidebandData = PciExpressAddress(0, 31, 1, 0xD4);
constexpr UINTN kSidebandStatus = PciExpressAddress(0, 31, 1, 0xD8);
constexpr UINTN kSidebandRouting = PciExpressAddress(0, 31, 1, 0xDA);
constexpr UINTN kSidebandExtAddress = PciExpressAddress(0, 31, 1, 0xDC);

constexpr UINT16 kSidebandBusy = 0x0001;
constexpr UINT16 kSidebandOpcodeLockWrite = 0x13;

UINT32 ReadPrivate(UINT8 PortId, UINT16 Offset) { return MmioRead32(PrivateConfigAddress(PortId, Offset)); }
void WritePrivate(UINT8 PortId, UINT16 Offset, UINT32 Value) {
  MmioWrite32(PrivateConfigAddress(PortId, Offset), Value);
}

UINT8 ChipId() { return GetChipsetSeries() == CHIPSET_SERIES_2 ? GPIO_CHIPSET_ID_SERIES_2 : GPIO_CHIPSET_ID_SERIES_1; }

// The group entry for a group id, or null when its index is past the table.
const PAD_GROUP_ENTRY* GroupEntry(UINT32 GroupId) {
  UINT32 count = 0;
  const PAD_GROUP_ENTRY* table = GetPadGroupTable(&count);
  UINT32 group = GroupId & 0xFF;
  return group < count ? &table[group] : nullptr;
}

UINT16 KindOffset(const PAD_GROUP_ENTRY& e, UINT32 Kind) {
  switch (Kind) {
    case 0:
      return e.Kind0Offset;
    case 1:
      return e.Kind1Offset;
    case 2:
      return e.Kind2Offset;
    case 3:
      return e.Kind3Offset;
    case 4:
      return e.Kind4Offset;
    case 5:
      return e.Kind5Offset;
    case PAD_REG_KIND_CONFIG_LOCK:
      return e.ConfigLockOffset;
    case PAD_REG_KIND_OUTPUT_LOCK:
      return e.OutputLockOffset;
    default:
      return PAD_NO_REGISTER;
  }
}

// Lock registers of successive 32-pad blocks are 8 bytes apart, the others 4.
UINT16 BlockOffset(UINT16 Base, UINT32 Kind, UINT32 RegisterIndex) {
  UINT32 stride = Kind >= PAD_REG_KIND_CONFIG_LOCK ? 8 : 4;
  return static_cast<UINT16>(Base + RegisterIndex * stride);
}

// Polls the busy bit; TRUE with the last value read once it is clear.
BOOLEAN SidebandWaitIdle(UINT16* Status) {
  for (UINT32 i = 0; i < SIDEBAND_POLL_LIMIT; ++i) {
    *Status = MmioRead16(kSidebandStatus);
    if ((*Status & kSidebandBusy) == 0) return TRUE;
  }
  return FALSE;
}

EFI_STATUS ReadLock(UINT32 Kind, UINT32 GroupId, UINT32 RegisterIndex, UINT32* Value) {
  if (Value == nullptr || !PadGroupRegisterIsValid(GroupId, RegisterIndex)) return EFI_INVALID_PARAMETER;
  PadGroupReadRegister(Kind, GroupId, RegisterIndex, Value);
  return EFI_SUCCESS;
}

EFI_STATUS ChangeLock(UINT32 Kind, UINT32 GroupId, UINT32 RegisterIndex, UINT32 AndMask, UINT32 OrMask) {
  if (!PadGroupRegisterIsValid(GroupId, RegisterIndex)) return EFI_INVALID_PARAMETER;
  return PadGroupModifyLock(Kind, GroupId, RegisterIndex, AndMask, OrMask);
}

}  // namespace

UINT8 GetChipsetSeries() {
  if (gGpio.ChipsetSeries != 0) return gGpio.ChipsetSeries;
  UINT16 id = MmioRead16(kChipsetDeviceId) & 0xFFE0;
  UINT8 series = CHIPSET_SERIES_UNKNOWN;
  if (id == 0x0280 || id == 0x9D80) {
    series = CHIPSET_SERIES_2;
  } else if (id == 0x0680 || id == 0xA300) {
    series = CHIPSET_SERIES_1;
  }
  // An unrecognised chipset is asked again next time.
  if (series != CHIPSET_SERIES_UNKNOWN) gGpio.ChipsetSeries = series;
  return series;
}

const PAD_GROUP_ENTRY* GetPadGroupTable(UINT32* GroupCount) {
  BOOLEAN two = GetChipsetSeries() == CHIPSET_SERIES_2;
  if (GroupCount != nullptr) *GroupCount = two ? 15 : 17;
  return two ? kPadGroupsSeries2 : kPadGroupsSeries1;
}

BOOLEAN PadIsValid(GPIO_PAD Pad) {
  if ((Pad >> 24) != ChipId()) return FALSE;
  const PAD_GROUP_ENTRY* e = GroupEntry((Pad >> 16) & 0xFF);
  return e != nullptr && (Pad & 0xFFFF) < e->PadCount ? TRUE : FALSE;
}

BOOLEAN PadGroupRegisterIsValid(UINT32 GroupId, UINT32 RegisterIndex) {
  UINT32 chip = ChipId();
  UINT32 count = 0;
  const PAD_GROUP_ENTRY* table = GetPadGroupTable(&count);
  if (GroupId < (chip << 8) || GroupId > ((chip << 8) | (count - 1)) || (GroupId & 0xFF) >= count) return FALSE;
  return RegisterIndex <= static_cast<UINT32>(table[GroupId & 0xFF].PadCount - 1) >> 5 ? TRUE : FALSE;
}

void PadGroupReadRegister(UINT32 Kind, UINT32 GroupId, UINT32 RegisterIndex, UINT32* Value) {
  if (Value == nullptr) return;
  *Value = 0;
  const PAD_GROUP_ENTRY* e = GroupEntry(GroupId);
  if (e == nullptr) return;
  UINT16 base = KindOffset(*e, Kind);
  if (base == PAD_NO_REGISTER) return;
  *Value = ReadPrivate(e->PortId, BlockOffset(base, Kind, RegisterIndex));
}

EFI_STATUS PadGroupReadConfigLock(UINT32 GroupId, UINT32 RegisterIndex, UINT32* Value) {
  return ReadLock(PAD_REG_KIND_CONFIG_LOCK, GroupId, RegisterIndex, Value);
}

EFI_STATUS PadGroupReadOutputLock(UINT32 GroupId, UINT32 RegisterIndex, UINT32* Value) {
  return ReadLock(PAD_REG_KIND_OUTPUT_LOCK, GroupId, RegisterIndex, Value);
}

EFI_STATUS PadGroupModifyLock(UINT32 Kind, UINT32 GroupId, UINT32 RegisterIndex, UINT32 AndMask, UINT32 OrMask) {
  if (Kind != PAD_REG_KIND_CONFIG_LOCK && Kind != PAD_REG_KIND_OUTPUT_LOCK) return EFI_UNSUPPORTED;
  // The new value is built from the current one, so an unreadable pair stops here.
  UINT32 current = 0;
  EFI_STATUS status = ReadLock(Kind, GroupId, RegisterIndex, &current);
  if (EFI_ERROR(status)) return status;
  const PAD_GROUP_ENTRY* e = GroupEntry(GroupId);
  UINT16 base = KindOffset(*e, Kind);
  if (base == PAD_NO_REGISTER) return EFI_UNSUPPORTED;
  // Lock bits are read through the window but only a sideband message writes them.
  return SidebandLockWrite(e->PortId, BlockOffset(base, Kind, RegisterIndex), (current & AndMask) | OrMask);
}

EFI_STATUS PadGroupUnlockConfig(UINT32 GroupId, UINT32 RegisterIndex, UINT32 Mask) {
  return ChangeLock(PAD_REG_KIND_CONFIG_LOCK, GroupId, RegisterIndex, ~Mask, 0);
}

EFI_STATUS PadGroupLockConfig(UINT32 GroupId, UINT32 RegisterIndex, UINT32 Mask) {
  return ChangeLock(PAD_REG_KIND_CONFIG_LOCK, GroupId, RegisterIndex, 0xFFFFFFFF, Mask);
}

EFI_STATUS PadGroupUnlockOutput(UINT32 GroupId, UINT32 RegisterIndex, UINT32 Mask) {
  return ChangeLock(PAD_REG_KIND_OUTPUT_LOCK, GroupId, RegisterIndex, ~Mask, 0);
}

EFI_STATUS PadGroupLockOutput(UINT32 GroupId, UINT32 RegisterIndex, UINT32 Mask) {
  return ChangeLock(PAD_REG_KIND_OUTPUT_LOCK, GroupId, RegisterIndex, 0xFFFFFFFF, Mask);
}

EFI_STATUS PadGetOwnership(GPIO_PAD Pad, UINT32* Ownership) {
  if (Ownership == nullptr || !PadIsValid(Pad)) return EFI_INVALID_PARAMETER;
  const PAD_GROUP_ENTRY* e = GroupEntry(Pad >> 16);
  UINT32 pad = Pad & 0xFFFF;
  UINT32 value = ReadPrivate(e->PortId, static_cast<UINT16>(e->OwnOffset + (pad >> 3) * 4));
  *Ownership = (value >> ((pad & 7) * 4)) & 3;
  return EFI_SUCCESS;
}

namespace {

// Keeps the first failure of a series of lock messages.
void KeepFirstError(EFI_STATUS* First, EFI_STATUS Status) {
  if (!EFI_ERROR(*First)) *First = Status;
}

// The pad's configuration dword 0 written with each lock that covers it
// opened and closed again. Returns the first lock message that failed: the
// write then may not have taken effect, or a lock may be left open.
EFI_STATUS WriteOutputState(GPIO_PAD Pad, UINT32 Value) {
  UINT32 group = Pad >> 16;
  UINT32 pad = Pad & 0xFFFF;
  UINT32 index = pad >> 5;
  UINT32 mask = 1u << (pad & 0x1F);
  const PAD_GROUP_ENTRY* e = GroupEntry(group);
  EFI_STATUS status = EFI_SUCCESS;

  // Only bits beyond the output level need the configuration lock opened.
  BOOLEAN config_locked = FALSE;
  if ((Value & ~1u) != 0) {
    UINT32 lock = 0;
    PadGroupReadRegister(PAD_REG_KIND_CONFIG_LOCK, group, index, &lock);
    if ((lock & mask) != 0) {
      config_locked = TRUE;
      KeepFirstError(&status, PadGroupUnlockConfig(group, index, mask));
    }
  }
  BOOLEAN output_locked = FALSE;
  UINT32 lock = 0;
  PadGroupReadRegister(PAD_REG_KIND_OUTPUT_LOCK, group, index, &lock);
  if ((lock & mask) != 0) {
    output_locked = TRUE;
    KeepFirstError(&status, PadGroupUnlockOutput(group, index, mask));
  }

  UINT16 dw0 = static_cast<UINT16>(e->PadConfigOffset + pad * 16);
  WritePrivate(e->PortId, dw0, (ReadPrivate(e->PortId, dw0) & 0xFFFFFFFEu) | Value);

  if (config_locked) KeepFirstError(&status, PadGroupLockConfig(group, index, mask));
  if (output_locked) KeepFirstError(&status, PadGroupLockOutput(group, index, mask));
  return status;
}

}  // namespace

void PadWriteOutputState(GPIO_PAD Pad, UINT32 Value) {
  if (!PadIsValid(Pad)) return;
  (void)WriteOutputState(Pad, Value);
}

EFI_STATUS PadSetOutput(GPIO_PAD Pad, UINT32 Level) {
  if (!PadIsValid(Pad)) return EFI_INVALID_PARAMETER;
  UINT32 ownership = 0;
  PadGetOwnership(Pad, &ownership);
  // A pad another agent owns is left untouched.
  if (ownership != 0) return EFI_UNSUPPORTED;
  // A lock that would not open (or close again) is the caller's to know of.
  return WriteOutputState(Pad, Level);
}

EFI_STATUS SidebandLockWrite(UINT8 PortId, UINT64 Offset, UINT32 Data) {
  if (MmioRead16(kSidebandVendorId) == 0xFFFF) return EFI_DEVICE_ERROR;
  UINT16 status = 0;
  if (!SidebandWaitIdle(&status)) return EFI_TIMEOUT;
  MmioWrite32(kSidebandAddress, (UINT32{PortId} << 24) | static_cast<UINT32>(Offset & 0xFFFF));
  MmioWrite32(kSidebandExtAddress, static_cast<UINT32>(Offset >> 16));
  status = MmioRead16(kSidebandStatus);
  MmioWrite16(kSidebandStatus, static_cast<UINT16>((status & 0x007F) | (kSidebandOpcodeLockWrite << 8)));
  MmioWrite16(kSidebandRouting, 0xF000);
  MmioWrite32(kSidebandData, Data);
  status = MmioRead16(kSidebandStatus);
  MmioWrite16(kSidebandStatus, static_cast<UINT16>(status | kSidebandBusy));
  if (!SidebandWaitIdle(&status)) return EFI_TIMEOUT;
  return ((status >> 1) & 3) == 0 ? EFI_SUCCESS : EFI_DEVICE_ERROR;
}

EFI_STATUS GetRootPortDevFn(UINT64 RootPortIndex, UINT64* Device, UINT64* Function) {
  UINT64 count = GetChipsetSeries() == CHIPSET_SERIES_2 ? 16 : 24;
  if (RootPortIndex >= count || Device == nullptr || Function == nullptr) return EFI_INVALID_PARAMETER;
  const ROOT_PORT_CONTROLLER_ENTRY& row = kRootPortControllers[RootPortIndex / 4];
  // Offset 0 of each controller holds a 3-bit function number per port, 4 bits apart.
  UINT32 map = ReadPrivate(row.PortId, 0);
  *Device = row.Device;
  *Function = (map >> ((RootPortIndex - row.FirstIndex) * 4)) & 7;
  return EFI_SUCCESS;
}

EFI_STATUS GetRootPortDevFnByType(UINT8 Type, UINT64 RootPortIndex, UINT64* Device, UINT64* Function) {
  if (Device == nullptr || Function == nullptr) return EFI_INVALID_PARAMETER;
  if (Type == ROOT_PORT_TYPE_PROCESSOR) {
    // Processor root ports sit on bus 0 device 1, function = index.
    if (RootPortIndex > 2) return EFI_INVALID_PARAMETER;
    *Device = 1;
    *Function = RootPortIndex;
    return EFI_SUCCESS;
  }
  if (Type == ROOT_PORT_TYPE_CHIPSET) {
    if (RootPortIndex > 23) return EFI_INVALID_PARAMETER;
    return GetRootPortDevFn(RootPortIndex, Device, Function);
  }
  return EFI_INVALID_PARAMETER;
}
