// The ACPI NVS area: one page of ACPI NVS memory below 4 GiB whose first 70
// bytes hand the HOB and the completed policy to the platform's ACPI code.
#include "lib/service/service.h"
#include "router_platform/router_platform.h"

namespace {

// Shifting before masking leaves the field at bit 0: with Flags 0x000C0000, Shift 18 and Width 2
// the result is 3. A width above 8 would lose its upper bits in the cast.
UINT8 Bits(UINT32 Flags, UINT8 Shift, UINT8 Width) {
  return static_cast<UINT8>((Flags >> Shift) & ((1u << Width) - 1));
}

void FillFromPolicy(ROUTER_NVS_AREA* A, const ROUTER_POLICY& P) {
  UINT32 f = ReadLe32(P.Flags);
  A->PolicyBit6 = Bits(f, 6, 1);
  A->PolicyBits19_18 = Bits(f, 18, 2);
  A->PolicyBit3 = Bits(f, 3, 1);
  A->PolicyBit7 = Bits(f, 7, 1);
  A->PolicyBit4 = Bits(f, 4, 1);
  A->PolicyBit15 = Bits(f, 15, 1);
  A->PolicyBits10_9 = Bits(f, 9, 2);
  A->PolicyBits12_11 = Bits(f, 11, 2);
  A->PolicyBit8 = Bits(f, 8, 1);
  A->PolicyBit13 = Bits(f, 13, 1);
  A->PolicyBit14 = Bits(f, 14, 1);
  A->PolicyBit5 = Bits(f, 5, 1);
  CopyBytes(A->PolicyValueB, P.ValueB, 2);
  A->PolicyBit16 = Bits(f, 16, 1);
  A->PolicyBit17 = Bits(f, 17, 1);
  CopyBytes(A->PolicyValueA, P.ValueA, 2);
}

void FillFromHob(ROUTER_NVS_AREA* A, const ROUTER_INFO_HOB& H) {
  const ROUTER_CONTROLLER_INFO& c0 = H.Controller[0];
  const ROUTER_CONTROLLER_INFO& c1 = H.Controller[1];
  // Here an Enabled byte counts only when it equals 1, while ControllerEnabled below takes the
  // byte unchanged. A value of 2 therefore leaves this flag 0 yet appears as 2 there.
  A->AnyControllerEnabled = (RouterControllerEnabled(c0) || RouterControllerEnabled(c1)) ? 1 : 0;
  WriteLe32(A->KeepForcePower, H.KeepForcePower);
  CopyBytes(A->Ctl0ForcePowerPad, c0.ForcePowerPad, 4);
  A->Ctl0ForcePowerActiveLevel = c0.ForcePowerActiveLevel;
  CopyBytes(A->Ctl0NvsPassValue1, c0.NvsPassValue1, 4);
  CopyBytes(A->Ctl0NvsPassValue2, c0.NvsPassValue2, 4);
  A->Ctl0NvsPassByte = c0.NvsPassByte;
  A->Ctl0RootPortNumber = c0.RootPortNumber;
  A->Ctl0RootPortKind = c0.RootPortKind;
  A->Ctl1RootPortNumber = c1.RootPortNumber;
  A->Ctl1RootPortKind = c1.RootPortKind;
  A->ControllerEnabled[0] = c0.Enabled;
  A->ControllerEnabled[1] = c1.Enabled;
  CopyBytes(A->Ctl1ForcePowerPad, c1.ForcePowerPad, 4);
  A->Ctl1ForcePowerActiveLevel = c1.ForcePowerActiveLevel;
  CopyBytes(A->Ctl1NvsPassValue1, c1.NvsPassValue1, 4);
  CopyBytes(A->Ctl1NvsPassValue2, c1.NvsPassValue2, 4);
  A->Ctl1NvsPassByte = c1.NvsPassByte;
  A->SecondRenameInhibit = H.SecondRenameInhibit;
}

}  // namespace

void BuildRouterNvsArea(const ROUTER_INFO_HOB& Hob, const ROUTER_POLICY* Policy) {
  EFI_PHYSICAL_ADDRESS page = 0xFFFFFFFF;
  // Without its page there is no area: Area stays null and nothing is published.
  gRouterPlatform.NvsInterface.Area = nullptr;
  if (EFI_ERROR(gService.BootServices->AllocatePages(AllocateMaxAddress, EfiACPIMemoryNVS, 1, &page))) return;
  ROUTER_NVS_AREA* area = reinterpret_cast<ROUTER_NVS_AREA*>(static_cast<UINTN>(page));
  ZeroBytes(area, sizeof(ROUTER_NVS_AREA));
  FillFromHob(area, Hob);
  // A platform without the policy producer publishes its policy fields as 0.
  if (Policy != nullptr) FillFromPolicy(area, *Policy);
  area->PlatformToken191 = PcdGet8(kRouterNvsToken);
  gRouterPlatform.NvsInterface.Area = area;
}
