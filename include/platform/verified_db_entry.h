// Configuration table naming the "db" entry whose certificate verified the
// last accepted signed image; published for other firmware components.
#pragma once

#include "uefi/base.h"

inline constexpr EFI_GUID gVerifiedDbEntryTableGuid = {
    0x6683D10C, 0xCF6E, 0x4914, {0xB5, 0xB4, 0xAB, 0x8E, 0xD7, 0x37, 0x0E, 0xD7}};

#pragma pack(push, 1)
struct VERIFIED_DB_ENTRY_TABLE {
  UINT32 EntryOffset;  // from the start of the "db" data to the EFI_SIGNATURE_DATA
  UINT32 EntrySize;    // SignatureSize of its list
};
#pragma pack(pop)
static_assert(sizeof(VERIFIED_DB_ENTRY_TABLE) == 8);
static_assert(offsetof(VERIFIED_DB_ENTRY_TABLE, EntrySize) == 4);
