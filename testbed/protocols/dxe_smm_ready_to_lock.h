// The DXE-SMM ready-to-lock point: the platform installs this member-less
// protocol just before SMM is locked.
#pragma once

#include "testbed/core/testbed.h"
#include "uefi/guids.h"

namespace tb {

inline EFI_HANDLE InstallDxeSmmReadyToLock() {
  static const uint64_t kNoMembers = 0;
  return TestBed::Current().Install(gEfiDxeSmmReadyToLockProtocolGuid, const_cast<uint64_t*>(&kNoMembers));
}

}  // namespace tb
