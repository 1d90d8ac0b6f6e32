// Host-router policy protocol, produced by another platform component: the
// interface is the policy structure itself. Only the leading fields below are
// known here; the producer's structure continues after them.
#pragma once

#include "uefi/base.h"

inline constexpr EFI_GUID gRouterPolicyProtocolGuid = {
    0x196BF9E3, 0x20D7, 0x4B7B, {0x89, 0xF9, 0x31, 0xC2, 0x72, 0x08, 0xC9, 0xB9}};

#pragma pack(push, 1)
// Per-controller block; multi-byte fields are little-endian byte arrays.
struct ROUTER_POLICY_CONTROLLER {
  UINT8 Option0;
  UINT8 Value1[2];
  UINT8 Option3;
  UINT8 Value4[2];
  UINT8 Option6;
  UINT8 Option7;
  UINT8 Enabled;
  UINT8 RootPortKind;
  UINT8 RootPortNumber;
};
static_assert(sizeof(ROUTER_POLICY_CONTROLLER) == 11);
static_assert(offsetof(ROUTER_POLICY_CONTROLLER, Option3) == 3);
static_assert(offsetof(ROUTER_POLICY_CONTROLLER, Value4) == 4);
static_assert(offsetof(ROUTER_POLICY_CONTROLLER, Enabled) == 8);

struct ROUTER_POLICY {
  UINT8 Flags[4];  // flag dword of bit fields
  UINT8 ValueA[2];
  UINT8 ValueB[2];
  ROUTER_POLICY_CONTROLLER Controller[2];
};
static_assert(sizeof(ROUTER_POLICY) == 30);
static_assert(offsetof(ROUTER_POLICY, ValueA) == 4);
static_assert(offsetof(ROUTER_POLICY, ValueB) == 6);
static_assert(offsetof(ROUTER_POLICY, Controller) == 8);
#pragma pack(pop)
