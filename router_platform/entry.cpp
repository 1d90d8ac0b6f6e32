// Driver entry and start-up: finds the HOB, completes the policy, publishes
// the NVS area, aligns the controllers' security level with the HOB and
// registers the later stages.
#include "lib/gpio/root_ports.h"
#include "lib/service/service.h"
#include "router_platform/router_platform.h"
#include "uefi/guids.h"

ROUTER_PLATFORM_STATE gRouterPlatform;

namespace {

constexpr UINTN kSetupIdentifyGates[] = {SETUP_IDENTIFY_GATE_1, SETUP_IDENTIFY_GATE_2, SETUP_IDENTIFY_GATE_3,
                                         SETUP_IDENTIFY_GATE_4};

BOOLEAN IdentifyWanted(const UINT8* Setup) {
  for (UINTN Off : kSetupIdentifyGates)
    if (Setup[Off] == 0) return FALSE;
  return Setup[SETUP_IDENTIFY_OR_PAD_B_LEVEL] != 0 ? TRUE : FALSE;
}

// Reads the controllers' level, writes the HOB's one when they differ and
// reads it back; records the outcome in "Setup" and writes the variable.
void AlignSecurityLevel(const ROUTER_INFO_HOB& Hob, const ROUTER_POLICY& Policy, const UINT8 EnableList[2],
                        UINT8* Setup, UINT32 Attributes) {
  UINT16 DelayMs = ReadLe16(Hob.ForcePowerDelayMs);
  UINT32 Wait = (ReadLe32(Policy.Flags) >> 18) & 3;
  UINT8 Level = ExchangeSecurityLevel(DelayMs, Hob.SecurityLevel, Hob.KeepForcePower, EnableList, 0, Wait);
  if (Level != Hob.SecurityLevel) {
    (void)ExchangeSecurityLevel(DelayMs, Hob.SecurityLevel, Hob.KeepForcePower, EnableList, 1, Wait);
    Level = ExchangeSecurityLevel(DelayMs, Hob.SecurityLevel, Hob.KeepForcePower, EnableList, 0, Wait);
  }
  Setup[SETUP_SECURITY_LEVEL] = Level;
  (void)gService.RuntimeServices->SetVariable(u"Setup", &gSetupVariableGuid, Attributes, SETUP_VARIABLE_SIZE, Setup);
}

// Start-up from the variables on; any early return ends it with the earlier
// registrations in force. The two variable buffers are left to the caller.
void ConfigureControllers(const ROUTER_INFO_HOB& Hob, UINT8** SaSetupOut, UINT8** SetupOut) {
  EFI_BOOT_SERVICES* Bs = gService.BootServices;
  UINT8* SaSetup = ReadVariableFixedAlloc(u"SaSetup", gSaSetupVariableGuid, SA_SETUP_VARIABLE_SIZE);
  *SaSetupOut = SaSetup;
  if (SaSetup == nullptr) return;
  UINT32 Attributes = 0;
  UINT8* Setup = ReadVariableFixedAlloc(u"Setup", gSetupVariableGuid, SETUP_VARIABLE_SIZE, &Attributes);
  *SetupOut = Setup;
  if (Setup == nullptr) return;

  if (IdentifyWanted(Setup)) gRouterPlatform.IdentifyControllers = TRUE;

  const ROUTER_POLICY* Policy = LocateRouterPolicy();
  if (Policy == nullptr) return;

  BOOLEAN Downgraded = FALSE;
  if (RouterControllerEnabled(Hob.Controller[0]) || RouterControllerEnabled(Hob.Controller[1])) {
    const UINT8 EnableList[2] = {Hob.Controller[0].Enabled, Hob.Controller[1].Enabled};
    if (Hob.SecurityLevel != Setup[SETUP_SECURITY_LEVEL])
      AlignSecurityLevel(Hob, *Policy, EnableList, Setup, Attributes);
    Downgraded = (Setup[SETUP_SECURITY_LEVEL] == 0 && Setup[SETUP_DOWNGRADE_ALLOWED] == 0) ? TRUE : FALSE;
    if (Setup[SETUP_BOOT_CHECK] != 0 || Setup[SETUP_BOOT_CHECK_MODE] == 1) {
      EFI_EVENT Ev = nullptr;
      (void)Bs->CreateEventEx(EVT_NOTIFY_SIGNAL, TPL_NOTIFY, OnReadyToBoot, nullptr, &gEfiEventReadyToBootGuid, &Ev);
    }
  }

  if (SaSetup[SA_SETUP_DOWNGRADE_OPTION] == 0 || Downgraded) {
    auto* Context = static_cast<DOWNGRADE_CONTEXT*>(PoolAllocZero(sizeof(DOWNGRADE_CONTEXT)));
    if (Context == nullptr) return;
    Context->SaSetupOption = SaSetup[SA_SETUP_DOWNGRADE_OPTION];
    Context->Downgraded = Downgraded ? 1 : 0;
    EFI_EVENT Ev = nullptr;
    // From here the context belongs to the notification, which frees it.
    if (EFI_ERROR(Bs->CreateEventEx(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, OnEndOfDxeDowngradeCheck, Context,
                                    &gEfiEndOfDxeEventGroupGuid, &Ev))) {
      PoolFree(Context);
      return;
    }
  }

  EFI_EVENT Ev = nullptr;
  if (EFI_ERROR(Bs->CreateEventEx(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, OnExitBootServices, nullptr,
                                  &gEfiEventExitBootServicesGuid, &Ev)))
    return;

  gRouterPlatform.BusMasterInterface.DisableBusMaster = DisableBusMaster;
  EFI_HANDLE Handle = nullptr;
  (void)Bs->InstallMultipleProtocolInterfaces(&Handle, &gRouterBusMasterDisableProtocolGuid,
                                              &gRouterPlatform.BusMasterInterface, static_cast<VOID*>(nullptr));
}

}  // namespace

const ROUTER_INFO_HOB* FindRouterInfoHob() {
  EFI_HOB_GUID_TYPE* Hob = FindGuidHob(gRouterInfoHobGuid);
  if (Hob == nullptr || GuidHobDataSize(Hob) < sizeof(ROUTER_INFO_HOB)) return nullptr;
  return static_cast<const ROUTER_INFO_HOB*>(GuidHobData(Hob));
}

EFI_STATUS MapRouterRootPort(const ROUTER_CONTROLLER_INFO& Controller, UINT8* Device, UINT8* Function) {
  UINT64 Dev = 0, Fn = 0;
  // RootPortNumber 0 wraps to an index every root-port map refuses.
  EFI_STATUS Status = GetRootPortDevFnByType(Controller.RootPortKind, UINT64{Controller.RootPortNumber} - 1, &Dev, &Fn);
  if (EFI_ERROR(Status)) return Status;
  *Device = static_cast<UINT8>(Dev);
  *Function = static_cast<UINT8>(Fn);
  return EFI_SUCCESS;
}

EFI_STATUS RouterPlatformInit() {
  EFI_BOOT_SERVICES* Bs = gService.BootServices;
  gRouterPlatform.Hob = FindRouterInfoHob();
  if (gRouterPlatform.Hob == nullptr) return EFI_NOT_FOUND;

  FillRouterPolicy();
  BuildRouterNvsArea();
  if (gRouterPlatform.NvsInterface.Area != nullptr) {
    EFI_HANDLE Handle = nullptr;
    (void)Bs->InstallMultipleProtocolInterfaces(&Handle, &gRouterNvsAreaProtocolGuid, &gRouterPlatform.NvsInterface,
                                                static_cast<VOID*>(nullptr));
  }
  EFI_EVENT Ev = nullptr;
  (void)Bs->CreateEventEx(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, OnEndOfDxeAcpiUpdate, nullptr, &gEfiEndOfDxeEventGroupGuid,
                          &Ev);

  UINT8* SaSetup = nullptr;
  UINT8* Setup = nullptr;
  ConfigureControllers(*gRouterPlatform.Hob, &SaSetup, &Setup);
  PoolFree(SaSetup);
  PoolFree(Setup);
  return EFI_SUCCESS;
}

extern "C" EFI_STATUS EFIAPI RouterPlatformEntryPoint(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE* SystemTable) {
  ServiceStartup(SystemTable);
  StartupPmTimerWait();
  return RouterPlatformInit();
}
