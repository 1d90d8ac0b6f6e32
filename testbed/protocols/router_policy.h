// The platform's host-router policy, as another component produces it: a
// ROUTER_POLICY at the start of a larger block, seeded with a noise pattern so
// that tests can see which bytes and bits the driver leaves alone.
#pragma once

#include <array>
#include <cstdint>

#include "platform/router_policy.h"
#include "testbed/core/testbed.h"

namespace tb {

struct RouterPolicyModel {
  static constexpr uint8_t kNoise = 0xA5;
  alignas(8) std::array<uint8_t, 64> bytes;
  RouterPolicyModel() { bytes.fill(kNoise); }
  ROUTER_POLICY* Policy() { return reinterpret_cast<ROUTER_POLICY*>(bytes.data()); }
  // The flag dword, little-endian at the start.
  uint32_t Flags() const {
    return bytes[0] | (uint32_t{bytes[1]} << 8) | (uint32_t{bytes[2]} << 16) | (uint32_t{bytes[3]} << 24);
  }
  void SetFlags(uint32_t v) {
    for (int i = 0; i < 4; ++i) bytes[i] = static_cast<uint8_t>(v >> (8 * i));
  }
  EFI_HANDLE Install(TestBed& bed) { return bed.Install(gRouterPolicyProtocolGuid, bytes.data()); }
};

}  // namespace tb
