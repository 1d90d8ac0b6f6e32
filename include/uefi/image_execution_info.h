// The image execution information table (UEFI 2.10, section 32.5.3.1),
// published under EFI_IMAGE_SECURITY_DATABASE_GUID.
#pragma once

#include "uefi/base.h"

// EFI_IMAGE_EXECUTION_ACTION values (section 32.5.3.1).
#define EFI_IMAGE_EXECUTION_AUTHENTICATION 0x00000007u
#define EFI_IMAGE_EXECUTION_AUTH_UNTESTED 0x00000000u
#define EFI_IMAGE_EXECUTION_AUTH_SIG_FAILED 0x00000001u
#define EFI_IMAGE_EXECUTION_AUTH_SIG_PASSED 0x00000002u
#define EFI_IMAGE_EXECUTION_AUTH_SIG_NOT_FOUND 0x00000003u
#define EFI_IMAGE_EXECUTION_AUTH_SIG_FOUND 0x00000004u
#define EFI_IMAGE_EXECUTION_POLICY_FAILED 0x00000005u
#define EFI_IMAGE_EXECUTION_INITIALIZED 0x00000008u

// EFI_IMAGE_EXECUTION_INFO: Action and InfoSize, then the Name text, the
// device path and an optional signature list, packed, InfoSize bytes in all.
#pragma pack(push, 1)
struct EFI_IMAGE_EXECUTION_INFO {
  UINT32 Action;
  UINT32 InfoSize;
};
// EFI_IMAGE_EXECUTION_INFO_TABLE: the count, then the records back to back.
struct EFI_IMAGE_EXECUTION_INFO_TABLE {
  UINTN NumberOfImages;
};
#pragma pack(pop)
static_assert(sizeof(EFI_IMAGE_EXECUTION_INFO) == 8);
static_assert(sizeof(EFI_IMAGE_EXECUTION_INFO_TABLE) == 8);
