// Completes the platform's host-router policy from "Setup" and the HOB, so
// that later components see the user's choices.
#include "lib/service/service.h"
#include "router_platform/router_platform.h"

namespace {

// One bit field of the policy flag dword and the "Setup" byte it comes from.
struct FLAG_FIELD {
  UINT16 SetupOffset;
  UINT8 Shift;
  UINT8 Width;
};

// Kept in the order the fields are written.
constexpr FLAG_FIELD kFlagFields[] = {
    {1204, 9, 2}, {1226, 11, 2}, {1197, 7, 1}, {1195, 6, 1}, {1205, 13, 1}, {1227, 14, 1}, {1203, 8, 1},
    {1189, 5, 1}, {1193, 0, 3},  {1196, 3, 1}, {1225, 4, 1}, {1228, 15, 1}, {1313, 16, 1},
};
constexpr FLAG_FIELD kFlagBit17 = {1314, 17, 1};
constexpr FLAG_FIELD kFlagWait = {1224, 18, 2};

constexpr UINT16 kSetupValueA = 1315;
constexpr UINT16 kSetupValueB = 1311;

UINT32 SetField(UINT32 Flags, const FLAG_FIELD& F, const UINT8* Setup) {
  UINT32 Mask = ((1u << F.Width) - 1) << F.Shift;
  return (Flags & ~Mask) | ((UINT32{Setup[F.SetupOffset]} << F.Shift) & Mask);
}

void FillControllerBlock(ROUTER_POLICY_CONTROLLER* Block, UINTN I, const UINT8* Setup,
                         const ROUTER_CONTROLLER_INFO& Info) {
  Block->Option0 = Setup[1208 + I];
  WriteLe16(Block->Value1, ReadLe16(Setup + 1210 + 2 * I));
  Block->Option3 = Setup[1216 + I];
  WriteLe16(Block->Value4, ReadLe16(Setup + 1218 + 2 * I));
  Block->Option6 = Setup[1222 + I];
  Block->Option7 = Setup[1214 + I];
  Block->Enabled = Info.Enabled;
  Block->RootPortKind = Info.RootPortKind;
  Block->RootPortNumber = Info.RootPortNumber;
}

}  // namespace

void FillRouterPolicy() {
  UINT8* Setup = ReadVariableFixedAlloc(u"Setup", gRouterSetupVariableGuid, kRouterSetupSize);
  if (Setup == nullptr) return;
  const ROUTER_INFO_HOB* Hob = FindRouterInfoHob();
  ROUTER_POLICY* Policy = LocateRouterPolicy();
  if (Hob != nullptr && Policy != nullptr) {
    for (UINTN I = 0; I < 2; ++I) FillControllerBlock(&Policy->Controller[I], I, Setup, Hob->Controller[I]);
    UINT32 Flags = ReadLe32(Policy->Flags);
    for (const FLAG_FIELD& F : kFlagFields) Flags = SetField(Flags, F, Setup);
    WriteLe16(Policy->ValueB, static_cast<UINT16>(ReadLe16(Setup + kSetupValueB) | 0x8000));
    Flags = SetField(Flags, kFlagBit17, Setup);
    WriteLe16(Policy->ValueA, ReadLe16(Setup + kSetupValueA));
    Flags = SetField(Flags, kFlagWait, Setup);
    WriteLe32(Policy->Flags, Flags);
  }
  PoolFree(Setup);
}

ROUTER_POLICY* LocateRouterPolicy() {
  return static_cast<ROUTER_POLICY*>(LocateProtocolInterface(gRouterPolicyProtocolGuid));
}
