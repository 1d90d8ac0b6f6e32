// The ACPI NVS area: one page of ACPI NVS memory below 4 GiB whose first 70
// bytes hand the HOB and the completed policy to the platform's ACPI code.
#include "lib/service/service.h"
#include "router_platform/router_platform.h"

namespace {

UINT8 Bits(UINT32 Flags, UINT8 Shift, UINT8 Width) {
  return static_cast<UINT8>((Flags >> Shift) & ((1u << Width) - 1));
}

void FillFromPolicy(ROUTER_NVS_AREA* A, const ROUTER_POLICY& P) {
  UINT32 F = ReadLe32(P.Flags);
  A->PolicyBit6 = Bits(F, 6, 1);
  A->PolicyBits19_18 = Bits(F, 18, 2);
  A->PolicyBit3 = Bits(F, 3, 1);
  A->PolicyBit7 = Bits(F, 7, 1);
  A->PolicyBit4 = Bits(F, 4, 1);
  A->PolicyBit15 = Bits(F, 15, 1);
  A->PolicyBits10_9 = Bits(F, 9, 2);
  A->PolicyBits12_11 = Bits(F, 11, 2);
  A->PolicyBit8 = Bits(F, 8, 1);
  A->PolicyBit13 = Bits(F, 13, 1);
  A->PolicyBit14 = Bits(F, 14, 1);
  A->PolicyBit5 = Bits(F, 5, 1);
  CopyBytes(A->PolicyValueB, P.ValueB, 2);
  A->PolicyBit16 = Bits(F, 16, 1);
  A->PolicyBit17 = Bits(F, 17, 1);
  CopyBytes(A->PolicyValueA, P.ValueA, 2);
}

void FillFromHob(ROUTER_NVS_AREA* A, const ROUTER_INFO_HOB& H) {
  const ROUTER_CONTROLLER_INFO& C0 = H.Controller[0];
  const ROUTER_CONTROLLER_INFO& C1 = H.Controller[1];
  A->AnyControllerEnabled = (RouterControllerEnabled(C0) || RouterControllerEnabled(C1)) ? 1 : 0;
  WriteLe32(A->KeepForcePower, H.KeepForcePower);
  CopyBytes(A->Ctl0ForcePowerPad, C0.ForcePowerPad, 4);
  A->Ctl0ForcePowerActiveLevel = C0.ForcePowerActiveLevel;
  CopyBytes(A->Ctl0NvsPassValue1, C0.NvsPassValue1, 4);
  CopyBytes(A->Ctl0NvsPassValue2, C0.NvsPassValue2, 4);
  A->Ctl0NvsPassByte = C0.NvsPassByte;
  A->Ctl0RootPortNumber = C0.RootPortNumber;
  A->Ctl0RootPortKind = C0.RootPortKind;
  A->Ctl1RootPortNumber = C1.RootPortNumber;
  A->Ctl1RootPortKind = C1.RootPortKind;
  A->ControllerEnabled[0] = C0.Enabled;
  A->ControllerEnabled[1] = C1.Enabled;
  CopyBytes(A->Ctl1ForcePowerPad, C1.ForcePowerPad, 4);
  A->Ctl1ForcePowerActiveLevel = C1.ForcePowerActiveLevel;
  CopyBytes(A->Ctl1NvsPassValue1, C1.NvsPassValue1, 4);
  CopyBytes(A->Ctl1NvsPassValue2, C1.NvsPassValue2, 4);
  A->Ctl1NvsPassByte = C1.NvsPassByte;
  A->SecondRenameInhibit = H.SecondRenameInhibit;
}

}  // namespace

void BuildRouterNvsArea() {
  const ROUTER_POLICY* Policy = LocateRouterPolicy();
  EFI_PHYSICAL_ADDRESS Page = 0xFFFFFFFF;
  // Without its page there is no area: Area stays null and nothing is published.
  gRouterPlatform.NvsInterface.Area = nullptr;
  if (EFI_ERROR(gService.BootServices->AllocatePages(AllocateMaxAddress, EfiACPIMemoryNVS, 1, &Page))) return;
  ROUTER_NVS_AREA* Area = reinterpret_cast<ROUTER_NVS_AREA*>(static_cast<UINTN>(Page));
  ZeroBytes(Area, sizeof(ROUTER_NVS_AREA));
  if (gRouterPlatform.Hob != nullptr) FillFromHob(Area, *gRouterPlatform.Hob);
  // A platform without the policy producer publishes its policy fields as 0.
  if (Policy != nullptr) FillFromPolicy(Area, *Policy);
  Area->PlatformToken191 = PcdGet8(kRouterNvsToken);
  gRouterPlatform.NvsInterface.Area = Area;
}
