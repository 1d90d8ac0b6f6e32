// Chipset GPIO pads: the groups of each series with their register blocks,
// pad validity, ownership, the lock registers and the output level.
#pragma once

#include "uefi/base.h"

// Chipset id in bits 31:24, group index in bits 23:16, pad number in bits 15:0.
typedef UINT32 GPIO_PAD;

// A pad's top byte must equal the id of the running chipset's series, so PadIsValid refuses a pad
// built for the other one. The id also sits in bits 15:8 of a group id: group 12 of series 1 is
// 0x030C.
constexpr UINT8 kGpioChipsetIdSeries1 = 3;
constexpr UINT8 kGpioChipsetIdSeries2 = 4;

// Marks a register kind the group does not have. It is tested before a block offset is added,
// since 0xFFFF + 4 would wrap and no longer match; reads then give 0 and lock changes give
// EFI_UNSUPPORTED.
constexpr UINT16 kPadNoRegister = 0xFFFF;

// Register kinds of PadGroupReadRegister: 0-5 per-pad bit registers, then the locks.
constexpr UINT32 kPadRegKindConfigLock = 6;
// The two locks must stay the highest kinds, because BlockOffset gives the 8-byte stride to each
// kind from the configuration lock upward.
constexpr UINT32 kPadRegKindOutputLock = 7;

// One GPIO group's register block; offsets are within the group's port.
struct PAD_GROUP_ENTRY {
  UINT8 PortId;
  UINT16 OwnOffset;  // 4 bits per pad, 8 pads per dword, ownership in the low 2 bits
  UINT16 Kind0Offset;
  UINT16 X1Offset;
  UINT16 X2Offset;
  // Kind2 stands before Kind1 here, and Kind4 before Kind3. The tables fill these fields by
  // position, so putting them in number order would exchange offsets without a compile error.
  UINT16 Kind2Offset;
  UINT16 Kind1Offset;
  UINT16 Kind4Offset;
  UINT16 Kind3Offset;
  UINT16 X3Offset;
  UINT16 Kind5Offset;
  // The two locks interleave: with bases 0x098 and 0x09C, pads 32 and up have their locks at 0x0A0
  // and 0x0A4.
  UINT16 ConfigLockOffset;  // kind 6; 32-pad blocks 8 bytes apart
  UINT16 OutputLockOffset;  // kind 7; 4 bytes after the configuration lock
  UINT16 PadConfigOffset;   // pad n's configuration dword 0 at + n * 16
  // Must be at least 1: the last register index is (PadCount - 1) >> 5, which is 1 for 40 pads,
  // and a count of 0 would wrap to a huge limit.
  UINT16 PadCount;
};

// clang-format off
inline constexpr PAD_GROUP_ENTRY kPadGroupsSeries2[15] = {
  {0x6E, 0x020, 0x0B0, 0x100, 0x120, 0x140, 0x160, kPadNoRegister, kPadNoRegister, kPadNoRegister, kPadNoRegister, 0x080, 0x084, 0x600, 25},
  {0x6E, 0x030, 0x0B4, 0x104, 0x124, 0x144, 0x164, 0x184, 0x1A4, 0x1C4, 0x1E4, 0x088, 0x08C, 0x790, 26},
  {0x6A, 0x020, 0x0B0, 0x100, 0x120, 0x140, 0x160, 0x180, 0x1A0, 0x1C0, 0x1E0, 0x080, 0x084, 0x600, 24},
  {0x6D, 0x020, 0x0B0, 0x100, 0x120, 0x140, 0x160, 0x180, 0x1A0, 0x1C0, 0x1E0, 0x080, 0x084, 0x600, 24},
  {0x6A, 0x02C, 0x0B4, 0x104, 0x124, 0x144, 0x164, 0x184, 0x1A4, 0x1C4, 0x1E4, 0x088, 0x08C, 0x780, 24},
  {0x6D, 0x030, 0x0B4, 0x104, 0x124, 0x144, 0x164, kPadNoRegister, kPadNoRegister, kPadNoRegister, kPadNoRegister, 0x088, 0x08C, 0x790, 24},
  {0x6E, 0x040, 0x0B8, 0x108, 0x128, 0x148, 0x168, kPadNoRegister, kPadNoRegister, kPadNoRegister, kPadNoRegister, 0x090, 0x094, 0x930, 8},
  {0x6D, 0x03C, 0x0B8, 0x108, 0x128, 0x148, 0x168, kPadNoRegister, kPadNoRegister, kPadNoRegister, kPadNoRegister, 0x090, 0x094, 0x910, 24},
  {0x6C, 0x020, 0x0B0, 0x100, 0x120, 0x140, 0x160, kPadNoRegister, kPadNoRegister, kPadNoRegister, kPadNoRegister, 0x080, 0x084, 0x600, 16},
  {0x6D, 0x048, 0x0BC, 0x10C, 0x12C, 0x14C, 0x16C, kPadNoRegister, kPadNoRegister, kPadNoRegister, kPadNoRegister, 0x098, 0x09C, 0xA90, 40},
  {0x6E, 0x044, 0x0BC, 0x10C, 0x12C, 0x14C, 0x16C, kPadNoRegister, kPadNoRegister, kPadNoRegister, kPadNoRegister, 0x098, 0x09C, 0x9B0, 9},
  {0x6B, 0x020, 0x0B0, 0x100, 0x120, 0x140, 0x160, kPadNoRegister, kPadNoRegister, kPadNoRegister, kPadNoRegister, 0x080, 0x084, 0x600, 8},
  {0x6B, 0x024, 0x0B4, kPadNoRegister, kPadNoRegister, kPadNoRegister, kPadNoRegister, kPadNoRegister, kPadNoRegister, kPadNoRegister, kPadNoRegister, 0x088, 0x08C, 0x680, 11},
  {0x6A, 0x038, 0x0B8, kPadNoRegister, kPadNoRegister, kPadNoRegister, kPadNoRegister, kPadNoRegister, kPadNoRegister, kPadNoRegister, kPadNoRegister, 0x090, 0x094, 0x900, 9},
  {0x6A, 0x040, 0x0BC, 0x10C, 0x12C, 0x14C, 0x16C, kPadNoRegister, kPadNoRegister, kPadNoRegister, kPadNoRegister, 0x098, 0x09C, 0x990, 6},
};
// A row's position is the group index of a pad, so rows cannot be reordered, and GetPadGroupTable
// states the row count as its own literal. Pad 0x030C0025 is pad 37 of row 12: port 0x6D,
// configuration dword at 0xA00 + 37 * 16 = 0xC50.
inline constexpr PAD_GROUP_ENTRY kPadGroupsSeries1[17] = {
  {0x6E, 0x020, 0x0C0, 0x100, 0x120, 0x140, 0x160, kPadNoRegister, kPadNoRegister, kPadNoRegister, kPadNoRegister, 0x080, 0x084, 0x600, 25},
  {0x6E, 0x030, 0x0C4, 0x104, 0x124, 0x144, 0x164, 0x184, 0x1A4, 0x1C4, 0x1E4, 0x088, 0x08C, 0x790, 26},
  {0x6D, 0x020, 0x0C0, 0x100, 0x120, 0x140, 0x160, 0x180, 0x1A0, 0x1C0, 0x1E0, 0x080, 0x084, 0x600, 24},
  {0x6D, 0x02C, 0x0C4, 0x104, 0x124, 0x144, 0x164, 0x184, 0x1A4, 0x1C4, 0x1E4, 0x088, 0x08C, 0x780, 24},
  {0x6B, 0x038, 0x0C8, 0x108, 0x128, 0x148, 0x168, 0x188, 0x1A8, 0x1C8, 0x1E8, 0x090, 0x094, 0x900, 13},
  {0x6B, 0x040, 0x0CC, 0x10C, 0x12C, 0x14C, 0x16C, kPadNoRegister, kPadNoRegister, kPadNoRegister, kPadNoRegister, 0x098, 0x09C, 0x9D0, 24},
  {0x6D, 0x038, 0x0C8, 0x108, 0x128, 0x148, 0x168, 0x188, 0x1A8, kPadNoRegister, kPadNoRegister, 0x090, 0x094, 0x900, 8},
  {0x6B, 0x02C, 0x0C4, 0x104, 0x124, 0x144, 0x164, kPadNoRegister, kPadNoRegister, kPadNoRegister, kPadNoRegister, 0x088, 0x08C, 0x780, 24},
  {0x6A, 0x030, 0x0C8, 0x108, 0x128, 0x148, 0x168, 0x188, 0x1A8, 0x1C8, 0x1E8, 0x090, 0x094, 0x740, 18},
  {0x6A, 0x03C, 0x0CC, 0x10C, 0x12C, 0x14C, 0x16C, kPadNoRegister, kPadNoRegister, kPadNoRegister, kPadNoRegister, 0x098, 0x09C, 0x860, 12},
  {0x6B, 0x020, 0x0C0, 0x100, 0x120, 0x140, 0x160, kPadNoRegister, kPadNoRegister, kPadNoRegister, kPadNoRegister, 0x080, 0x084, 0x600, 24},
  {0x6C, 0x020, 0x0B0, 0x100, 0x120, 0x140, 0x160, kPadNoRegister, kPadNoRegister, kPadNoRegister, kPadNoRegister, 0x080, 0x084, 0x600, 16},
  {0x6D, 0x040, 0x0D0, 0x110, 0x130, 0x150, 0x170, kPadNoRegister, kPadNoRegister, kPadNoRegister, kPadNoRegister, 0x0A0, 0x0A4, 0xA00, 40},
  {0x6B, 0x04C, 0x0D0, kPadNoRegister, kPadNoRegister, kPadNoRegister, kPadNoRegister, kPadNoRegister, kPadNoRegister, kPadNoRegister, kPadNoRegister, 0x0A0, 0x0A4, 0xB50, 9},
  {0x6D, 0x03C, 0x0CC, kPadNoRegister, kPadNoRegister, kPadNoRegister, kPadNoRegister, kPadNoRegister, kPadNoRegister, kPadNoRegister, kPadNoRegister, 0x098, 0x09C, 0x980, 8},
  {0x6A, 0x020, 0x0C0, kPadNoRegister, kPadNoRegister, kPadNoRegister, kPadNoRegister, kPadNoRegister, kPadNoRegister, kPadNoRegister, kPadNoRegister, 0x080, 0x084, 0x600, 11},
  {0x6A, 0x028, 0x0C4, kPadNoRegister, kPadNoRegister, kPadNoRegister, kPadNoRegister, kPadNoRegister, kPadNoRegister, kPadNoRegister, kPadNoRegister, 0x088, 0x08C, 0x6B0, 9},
};
// clang-format on

const PAD_GROUP_ENTRY* GetPadGroupTable(UINT32* GroupCount);
BOOLEAN PadIsValid(GPIO_PAD Pad);
// GroupId is the pad's upper half, chipset id included, so 0x030C passes on series 1 where a bare
// 0x0C fails.
BOOLEAN PadGroupRegisterIsValid(UINT32 GroupId, UINT32 RegisterIndex);
// Gives 0 for an unknown group or an absent register, which a caller cannot tell from a register
// that reads 0. RegisterIndex and the chipset id in GroupId are not checked here.
void PadGroupReadRegister(UINT32 Kind, UINT32 GroupId, UINT32 RegisterIndex, UINT32* Value);
EFI_STATUS PadGroupReadConfigLock(UINT32 GroupId, UINT32 RegisterIndex, UINT32* Value);
EFI_STATUS PadGroupReadOutputLock(UINT32 GroupId, UINT32 RegisterIndex, UINT32* Value);
// Writes (current & AndMask) | OrMask, so a bit in OrMask ends up set whatever AndMask says:
// current 0x5 with AndMask ~0x4 and OrMask 0x2 becomes 0x3.
EFI_STATUS PadGroupModifyLock(UINT32 Kind, UINT32 GroupId, UINT32 RegisterIndex, UINT32 AndMask, UINT32 OrMask);
// A set lock bit means locked. Unlocking clears the bits in Mask and locking sets them, while the
// block's other pads keep their state.
EFI_STATUS PadGroupUnlockConfig(UINT32 GroupId, UINT32 RegisterIndex, UINT32 Mask);
EFI_STATUS PadGroupLockConfig(UINT32 GroupId, UINT32 RegisterIndex, UINT32 Mask);
EFI_STATUS PadGroupUnlockOutput(UINT32 GroupId, UINT32 RegisterIndex, UINT32 Mask);
EFI_STATUS PadGroupLockOutput(UINT32 GroupId, UINT32 RegisterIndex, UINT32 Mask);
EFI_STATUS PadGetOwnership(GPIO_PAD Pad, UINT32* Ownership);
// Clears bit 0 of the pad's configuration dword and ORs Value in, so higher bits can be set
// through it but not cleared. Ownership is not looked at, and the status of the lock messages is
// dropped.
void PadWriteOutputState(GPIO_PAD Pad, UINT32 Value);
// The level written with the pad's locks opened and closed again; a lock
// message that failed gives its status (the lock may have held the level, or
// stayed open).
EFI_STATUS PadSetOutput(GPIO_PAD Pad, UINT32 Level);
