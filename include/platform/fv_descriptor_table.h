// Firmware-volume descriptor table: a GUID HOB from the earlier boot phase,
// republished by the image authentication driver as a configuration table in
// the same HOB form. Read field by field with ReadLe*: it comes from outside.
#pragma once

#include "uefi/hob.h"

inline constexpr EFI_GUID gFvDescriptorTableGuid = {
    0x00781CA1, 0x5DE3, 0x405F, {0xAB, 0xB8, 0x37, 0x9C, 0x3C, 0x07, 0x69, 0x84}};

#pragma pack(push, 1)
// The HOB up to its first entry; entries of EntryStride bytes follow, each
// starting with 8 unexamined bytes and then one FV_DESCRIPTOR.
struct FV_DESCRIPTOR_TABLE_HEADER {
  EFI_HOB_GENERIC_HEADER Header;
  EFI_GUID Name;
  UINT32 Reserved0;
  UINT32 DescriptorSize;
  UINT32 EntryStride;
  UINT32 Reserved1;
};

// DescriptorSize may be larger; only these fields are read.
struct FV_DESCRIPTOR {
  EFI_GUID Name;
  UINT64 BaseAddress;
  UINT32 Reserved0;
  UINT32 Size;
  UINT32 Reserved1;
  UINT32 Attributes;
};
#pragma pack(pop)
static_assert(sizeof(FV_DESCRIPTOR_TABLE_HEADER) == 40);
static_assert(offsetof(FV_DESCRIPTOR_TABLE_HEADER, DescriptorSize) == 28);
static_assert(offsetof(FV_DESCRIPTOR_TABLE_HEADER, EntryStride) == 32);
static_assert(sizeof(FV_DESCRIPTOR) == 40);
static_assert(offsetof(FV_DESCRIPTOR, BaseAddress) == 16);
static_assert(offsetof(FV_DESCRIPTOR, Size) == 28);
static_assert(offsetof(FV_DESCRIPTOR, Attributes) == 36);

inline constexpr UINTN kFvEntryHeaderSize = 8;

// The volume may hold images that run without further checks.
#define FV_DESCRIPTOR_TRUSTED 0x200u
