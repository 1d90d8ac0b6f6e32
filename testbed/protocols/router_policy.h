// The platform's host-router policy, as another component produces it: a
// ROUTER_POLICY at the start of a larger block, seeded with a noise pattern so
// that tests can see which bytes and bits the driver leaves alone.
#pragma once

#include <array>
#include <cstdint>

#include "lib/base/mem.h"
#include "platform/router_policy.h"
#include "testbed/core/testbed.h"

namespace tb {

struct RouterPolicyModel {
  static constexpr uint8_t kNoise = 0xA5;
  alignas(8) std::array<uint8_t, 64> bytes;
  RouterPolicyModel() { bytes.fill(kNoise); }
  ROUTER_POLICY* Policy() { return reinterpret_cast<ROUTER_POLICY*>(bytes.data()); }
  uint32_t Flags() const { return ReadLe32(bytes.data()); }
  void SetFlags(uint32_t v) { WriteLe32(bytes.data(), v); }
  EFI_HANDLE Install(TestBed& bed) { return bed.Install(gRouterPolicyProtocolGuid, bytes.data()); }
};

}  // namespace tb
