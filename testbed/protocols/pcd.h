// The platform configuration database: token values a test sets, read through
// PCD_PROTOCOL's Get8/Get32/GetBool (the members take no This, so one model is
// current at a time: the last one installed). Unset tokens read as 0.
#pragma once

#include <cstdint>
#include <map>

#include "testbed/core/testbed.h"
#include "uefi/protocols/pcd.h"

namespace tb {

struct PcdModel {
  PCD_PROTOCOL iface{};
  std::map<UINTN, uint64_t> values;
  std::map<UINTN, uint64_t> reads;  // per token
  PcdModel();
  ~PcdModel();
  EFI_HANDLE Install(TestBed& bed);
};

}  // namespace tb
