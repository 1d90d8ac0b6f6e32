// Platform block-list policy: tells whether an image's device path may not be
// loaded. Produced outside this system.
#pragma once

#include "uefi/base.h"
#include "uefi/device_path.h"

inline constexpr EFI_GUID gImageBlockPolicyProtocolGuid = {
    0x38D65EC3, 0x8F39, 0x4660, {0xB8, 0xA6, 0xF3, 0x6A, 0xA3, 0x92, 0x54, 0x75}};

struct IMAGE_BLOCK_POLICY_PROTOCOL;

// *Result is 1 for a blocked path.
typedef EFI_STATUS(EFIAPI* IMAGE_BLOCK_POLICY_IS_IMAGE_BLOCKED)(IMAGE_BLOCK_POLICY_PROTOCOL* This,
                                                                const EFI_DEVICE_PATH_PROTOCOL* DevicePath,
                                                                UINT32* Result);

inline constexpr UINT32 kImageBlocked = 1;

struct IMAGE_BLOCK_POLICY_PROTOCOL {
  UINT64 Reserved;  // the producer's own
  IMAGE_BLOCK_POLICY_IS_IMAGE_BLOCKED IsImageBlocked;
};
static_assert(offsetof(IMAGE_BLOCK_POLICY_PROTOCOL, IsImageBlocked) == 8);
static_assert(sizeof(IMAGE_BLOCK_POLICY_PROTOCOL) == 16);
