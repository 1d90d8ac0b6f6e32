// ACPI system description table header (ACPI 6.5, section 5.2.6).
#pragma once

#include "uefi/base.h"

#pragma pack(push, 1)
struct EFI_ACPI_DESCRIPTION_HEADER {
  UINT32 Signature;
  UINT32 Length;  // whole table, header included
  UINT8 Revision;
  UINT8 Checksum;  // all Length bytes sum to 0 (mod 256)
  UINT8 OemId[6];
  UINT64 OemTableId;
  UINT32 OemRevision;
  UINT32 CreatorId;
  UINT32 CreatorRevision;
};
#pragma pack(pop)
static_assert(sizeof(EFI_ACPI_DESCRIPTION_HEADER) == 36);
static_assert(offsetof(EFI_ACPI_DESCRIPTION_HEADER, Length) == 4);
static_assert(offsetof(EFI_ACPI_DESCRIPTION_HEADER, Checksum) == 9);
static_assert(offsetof(EFI_ACPI_DESCRIPTION_HEADER, OemTableId) == 16);

// Byte offsets, for reading the header out of firmware data with ReadLe32.
inline constexpr UINTN kAcpiHeaderSignatureOffset = 0;
inline constexpr UINTN kAcpiHeaderLengthOffset = 4;
inline constexpr UINTN kAcpiHeaderChecksumOffset = 9;

// Table signatures as little-endian 32-bit values of their four characters.
inline constexpr UINT32 kAcpiDsdtSignature = 0x54445344;  // "DSDT"
