// Block I/O protocol and its media record (UEFI 2.10, section 13.9).
#pragma once

#include "uefi/base.h"

// Describes a block device to code that inspects its media without doing I/O. A caller finds the
// protocol by this GUID and follows Media to the geometry and state flags.
inline constexpr EFI_GUID gEfiBlockIoProtocolGuid = {
    0x964E5B21, 0x6459, 0x11D2, {0x8E, 0x39, 0x00, 0xA0, 0xC9, 0x69, 0x72, 0x3B}};

struct EFI_BLOCK_IO_MEDIA {
  UINT32 MediaId;
  BOOLEAN RemovableMedia;
  BOOLEAN MediaPresent;
  BOOLEAN LogicalPartition;
  BOOLEAN ReadOnly;
  BOOLEAN WriteCaching;
  // Five one-byte flags end at offset 9, so three padding bytes bring this field to 12.
  UINT32 BlockSize;
  UINT32 IoAlign;
  // Address of the last block, not a count: capacity is (LastBlock + 1) * BlockSize.
  EFI_LBA LastBlock;
  EFI_LBA LowestAlignedLba;
  UINT32 LogicalBlocksPerPhysicalBlock;
  UINT32 OptimalTransferLengthGranularity;
};
static_assert(offsetof(EFI_BLOCK_IO_MEDIA, RemovableMedia) == 4);
static_assert(offsetof(EFI_BLOCK_IO_MEDIA, BlockSize) == 12);
static_assert(offsetof(EFI_BLOCK_IO_MEDIA, LastBlock) == 24);
static_assert(sizeof(EFI_BLOCK_IO_MEDIA) == 48);

// Only Media is read; the block operations are opaque slots.
struct EFI_BLOCK_IO_PROTOCOL {
  UINT64 Revision;
  EFI_BLOCK_IO_MEDIA* Media;
  VOID* Reset;
  VOID* ReadBlocks;
  VOID* WriteBlocks;
  VOID* FlushBlocks;
};
static_assert(offsetof(EFI_BLOCK_IO_PROTOCOL, Media) == 8);
static_assert(sizeof(EFI_BLOCK_IO_PROTOCOL) == 48);
