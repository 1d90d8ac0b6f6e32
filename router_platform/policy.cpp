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
    {SETUP_POLICY_BITS_10_9, 9, 2}, {SETUP_POLICY_BITS_12_11, 11, 2}, {SETUP_POLICY_BIT_7, 7, 1},
    {SETUP_POLICY_BIT_6, 6, 1},     {SETUP_POLICY_BIT_13, 13, 1},     {SETUP_POLICY_BIT_14, 14, 1},
    {SETUP_POLICY_BIT_8, 8, 1},     {SETUP_POLICY_BIT_5, 5, 1},       {SETUP_POLICY_BITS_2_0, 0, 3},
    {SETUP_POLICY_BIT_3, 3, 1},     {SETUP_POLICY_BIT_4, 4, 1},       {SETUP_POLICY_BIT_15, 15, 1},
    {SETUP_POLICY_BIT_16, 16, 1},
};
// These two fields stay out of the table because they are applied after the loop, in step with the
// writes of ValueB and ValueA.
constexpr FLAG_FIELD kFlagBit17 = {SETUP_POLICY_BIT_17, 17, 1};
constexpr FLAG_FIELD kFlagWait = {SETUP_POLICY_BITS_19_18, 18, 2};

// The mask cuts a setup byte that is too large for its field, so neighbouring bits survive. For
// bits 10:9 a byte of 5 shifts to 0xA00, the mask 0x600 keeps 0x200, and the field becomes 1.
UINT32 SetField(UINT32 Flags, const FLAG_FIELD& F, const UINT8* Setup) {
  UINT32 mask = ((1u << F.Width) - 1) << F.Shift;
  return (Flags & ~mask) | ((UINT32{Setup[F.SetupOffset]} << F.Shift) & mask);
}

void FillControllerBlock(ROUTER_POLICY_CONTROLLER* Block, UINTN I, const UINT8* Setup,
                         const ROUTER_CONTROLLER_INFO& Info) {
  Block->Option0 = Setup[SETUP_CONTROLLER_OPTION0 + I];
  WriteLe16(Block->Value1, ReadLe16(Setup + SETUP_CONTROLLER_VALUE1 + 2 * I));
  Block->Option3 = Setup[SETUP_CONTROLLER_OPTION3 + I];
  WriteLe16(Block->Value4, ReadLe16(Setup + SETUP_CONTROLLER_VALUE4 + 2 * I));
  Block->Option6 = Setup[SETUP_CONTROLLER_OPTION6 + I];
  Block->Option7 = Setup[SETUP_CONTROLLER_OPTION7 + I];
  // The last three fields describe the hardware and come from the HOB, not from the user's
  // settings.
  Block->Enabled = Info.Enabled;
  Block->RootPortKind = Info.RootPortKind;
  Block->RootPortNumber = Info.RootPortNumber;
}

}  // namespace

void FillRouterPolicy(const ROUTER_INFO_HOB& Hob, const UINT8* Setup, ROUTER_POLICY* Policy) {
  if (Setup == nullptr || Policy == nullptr) return;
  for (UINTN i = 0; i < 2; ++i) FillControllerBlock(&Policy->Controller[i], i, Setup, Hob.Controller[i]);
  UINT32 flags = ReadLe32(Policy->Flags);
  for (const FLAG_FIELD& f : kFlagFields) flags = SetField(flags, f, Setup);
  WriteLe16(Policy->ValueB, static_cast<UINT16>(ReadLe16(Setup + SETUP_POLICY_VALUE_B) | 0x8000));
  flags = SetField(flags, kFlagBit17, Setup);
  WriteLe16(Policy->ValueA, ReadLe16(Setup + SETUP_POLICY_VALUE_A));
  flags = SetField(flags, kFlagWait, Setup);
  WriteLe32(Policy->Flags, flags);
}

ROUTER_POLICY* LocateRouterPolicy() {
  return static_cast<ROUTER_POLICY*>(LocateProtocolInterface(gRouterPolicyProtocolGuid));
}
