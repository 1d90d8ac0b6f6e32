// Block I/O 2 protocol (UEFI 2.10, section 13.10); it shares the media record
// of block I/O.
#pragma once

#include "uefi/protocols/block_io.h"

inline constexpr EFI_GUID gEfiBlockIo2ProtocolGuid = {
    0xA77B2472, 0xE282, 0x4E9F, {0xA2, 0x45, 0xC2, 0xC0, 0xE2, 0x7B, 0xBC, 0xC1}};

struct EFI_BLOCK_IO2_PROTOCOL {
  EFI_BLOCK_IO_MEDIA* Media;
  VOID* Reset;
  VOID* ReadBlocksEx;
  VOID* WriteBlocksEx;
  VOID* FlushBlocksEx;
};
static_assert(offsetof(EFI_BLOCK_IO2_PROTOCOL, Media) == 0);
static_assert(sizeof(EFI_BLOCK_IO2_PROTOCOL) == 40);
