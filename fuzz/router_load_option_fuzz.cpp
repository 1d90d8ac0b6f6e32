// The ready-to-boot walk on arbitrary variable bytes: the input is the current
// Boot#### load option, with one host-router controller on the processor root
// port at device 1, function 2.
#include <cstdint>
#include <cstring>
#include <vector>

#include "lib/service/service.h"
#include "router_platform/router_platform.h"
#include "testbed/core/testbed.h"
#include "tests/support/module_state.h"
#include "uefi/guids.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  tb::TestBed bed;
  support::ResetModuleStates();
  ServiceCapture(bed.SystemTable());
  ROUTER_INFO_HOB hob;
  ROUTER_NVS_AREA nvs;
  std::memset(&hob, 0, sizeof(hob));
  std::memset(&nvs, 0, sizeof(nvs));
  hob.Controller[0].Enabled = 1;
  hob.Controller[0].RootPortKind = kRootPortTypeProcessor;
  hob.Controller[0].RootPortNumber = 3;
  gRouterPlatform.Hob = &hob;
  gRouterPlatform.NvsInterface.Area = &nvs;

  bed.SetVariable(u"BootCurrent", gEfiGlobalVariableGuid, {0x01, 0x00});
  bed.SetVariable(u"Boot0001", gEfiGlobalVariableGuid, std::vector<uint8_t>(data, data + size));
  OnReadyToBoot(nullptr, nullptr);
  if (!bed.Pool().Live().empty()) __builtin_trap();
  support::ResetModuleStates();
  return 0;
}
