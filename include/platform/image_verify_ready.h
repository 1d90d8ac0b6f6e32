// Platform protocol whose installation says that Secure Boot verification may
// start. Only its presence matters; it has no members.
#pragma once

#include "uefi/base.h"

inline constexpr EFI_GUID gImageVerifyReadyProtocolGuid = {
    0x3AA83745, 0x9454, 0x4F7A, {0xA7, 0xC0, 0x90, 0xDB, 0xD0, 0x2F, 0xAB, 0x8E}};
