#include "lib/gpio/pads.h"

#include "lib/gpio/chipset.h"
#include "lib/gpio/sideband.h"

namespace {

UINT8 ChipId() { return GetChipsetSeries() == kChipsetSeries2 ? kGpioChipsetIdSeries2 : kGpioChipsetIdSeries1; }

// The group entry for a group id, or null when its index is past the table.
const PAD_GROUP_ENTRY* GroupEntry(UINT32 GroupId) {
  UINT32 count = 0;
  const PAD_GROUP_ENTRY* table = GetPadGroupTable(&count);
  UINT32 group = GroupId & 0xFF;
  return group < count ? &table[group] : nullptr;
}

UINT16 KindOffset(const PAD_GROUP_ENTRY& E, UINT32 Kind) {
  switch (Kind) {
    case 0:
      return E.Kind0Offset;
    case 1:
      return E.Kind1Offset;
    case 2:
      return E.Kind2Offset;
    case 3:
      return E.Kind3Offset;
    case 4:
      return E.Kind4Offset;
    case 5:
      return E.Kind5Offset;
    case kPadRegKindConfigLock:
      return E.ConfigLockOffset;
    case kPadRegKindOutputLock:
      return E.OutputLockOffset;
    default:
      return kPadNoRegister;
  }
}

// Lock registers of successive 32-pad blocks are 8 bytes apart, the others 4.
UINT16 BlockOffset(UINT16 Base, UINT32 Kind, UINT32 RegisterIndex) {
  UINT32 stride = Kind >= kPadRegKindConfigLock ? 8 : 4;
  return static_cast<UINT16>(Base + RegisterIndex * stride);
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

const PAD_GROUP_ENTRY* GetPadGroupTable(UINT32* GroupCount) {
  BOOLEAN two = GetChipsetSeries() == kChipsetSeries2;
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
  if (base == kPadNoRegister) return;
  *Value = PrivateConfigRead32(e->PortId, BlockOffset(base, Kind, RegisterIndex));
}

EFI_STATUS PadGroupReadConfigLock(UINT32 GroupId, UINT32 RegisterIndex, UINT32* Value) {
  return ReadLock(kPadRegKindConfigLock, GroupId, RegisterIndex, Value);
}

EFI_STATUS PadGroupReadOutputLock(UINT32 GroupId, UINT32 RegisterIndex, UINT32* Value) {
  return ReadLock(kPadRegKindOutputLock, GroupId, RegisterIndex, Value);
}

EFI_STATUS PadGroupModifyLock(UINT32 Kind, UINT32 GroupId, UINT32 RegisterIndex, UINT32 AndMask, UINT32 OrMask) {
  if (Kind != kPadRegKindConfigLock && Kind != kPadRegKindOutputLock) return EFI_UNSUPPORTED;
  // The new value is built from the current one, so an unreadable pair stops here.
  UINT32 current = 0;
  EFI_STATUS status = ReadLock(Kind, GroupId, RegisterIndex, &current);
  if (EFI_ERROR(status)) return status;
  const PAD_GROUP_ENTRY* e = GroupEntry(GroupId);
  UINT16 base = KindOffset(*e, Kind);
  if (base == kPadNoRegister) return EFI_UNSUPPORTED;
  // Lock bits are read through the window but only a sideband message writes them.
  return SidebandLockWrite(e->PortId, BlockOffset(base, Kind, RegisterIndex), (current & AndMask) | OrMask);
}

EFI_STATUS PadGroupUnlockConfig(UINT32 GroupId, UINT32 RegisterIndex, UINT32 Mask) {
  return ChangeLock(kPadRegKindConfigLock, GroupId, RegisterIndex, ~Mask, 0);
}

EFI_STATUS PadGroupLockConfig(UINT32 GroupId, UINT32 RegisterIndex, UINT32 Mask) {
  return ChangeLock(kPadRegKindConfigLock, GroupId, RegisterIndex, 0xFFFFFFFF, Mask);
}

EFI_STATUS PadGroupUnlockOutput(UINT32 GroupId, UINT32 RegisterIndex, UINT32 Mask) {
  return ChangeLock(kPadRegKindOutputLock, GroupId, RegisterIndex, ~Mask, 0);
}

EFI_STATUS PadGroupLockOutput(UINT32 GroupId, UINT32 RegisterIndex, UINT32 Mask) {
  return ChangeLock(kPadRegKindOutputLock, GroupId, RegisterIndex, 0xFFFFFFFF, Mask);
}

EFI_STATUS PadGetOwnership(GPIO_PAD Pad, UINT32* Ownership) {
  if (Ownership == nullptr || !PadIsValid(Pad)) return EFI_INVALID_PARAMETER;
  const PAD_GROUP_ENTRY* e = GroupEntry(Pad >> 16);
  UINT32 pad = Pad & 0xFFFF;
  UINT32 value = PrivateConfigRead32(e->PortId, static_cast<UINT16>(e->OwnOffset + (pad >> 3) * 4));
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
  BOOLEAN configLocked = FALSE;
  if ((Value & ~1u) != 0) {
    UINT32 lock = 0;
    PadGroupReadRegister(kPadRegKindConfigLock, group, index, &lock);
    if ((lock & mask) != 0) {
      configLocked = TRUE;
      KeepFirstError(&status, PadGroupUnlockConfig(group, index, mask));
    }
  }
  BOOLEAN outputLocked = FALSE;
  UINT32 lock = 0;
  PadGroupReadRegister(kPadRegKindOutputLock, group, index, &lock);
  if ((lock & mask) != 0) {
    outputLocked = TRUE;
    KeepFirstError(&status, PadGroupUnlockOutput(group, index, mask));
  }

  UINT16 dw0 = static_cast<UINT16>(e->PadConfigOffset + pad * 16);
  PrivateConfigWrite32(e->PortId, dw0, (PrivateConfigRead32(e->PortId, dw0) & 0xFFFFFFFEu) | Value);

  if (configLocked) KeepFirstError(&status, PadGroupLockConfig(group, index, mask));
  if (outputLocked) KeepFirstError(&status, PadGroupLockOutput(group, index, mask));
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
