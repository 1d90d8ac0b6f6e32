// Driver entry and start-up: finds the HOB, completes the policy, publishes
// the NVS area, aligns the controllers' security level with the HOB and
// registers the later stages.
#include "lib/service/service.h"
#include "router_platform/router_platform.h"
#include "uefi/guids.h"

namespace {

constexpr UINTN kSetupIdentifyGates[] = {SETUP_IDENTIFY_GATE_1, SETUP_IDENTIFY_GATE_2, SETUP_IDENTIFY_GATE_3,
                                         SETUP_IDENTIFY_GATE_4};

BOOLEAN IdentifyWanted(const UINT8* Setup) {
  for (UINTN off : kSetupIdentifyGates)
    if (Setup[off] == 0) return FALSE;
  return Setup[SETUP_IDENTIFY_OR_PAD_B_LEVEL] != 0 ? TRUE : FALSE;
}

// Reads the controllers' level, writes the HOB's one when they differ and
// reads it back; records the outcome in "Setup" and writes the variable.
void AlignSecurityLevel(const ROUTER_INFO_HOB& Hob, const ROUTER_POLICY& Policy, UINT8* Setup, UINT32 Attributes) {
  UINT32 wait = (ReadLe32(Policy.Flags) >> 18) & 3;
  UINT8 level = ExchangeSecurityLevel(Hob, 0, wait);
  if (level != Hob.SecurityLevel) {
    (void)ExchangeSecurityLevel(Hob, 1, wait);
    level = ExchangeSecurityLevel(Hob, 0, wait);
  }
  Setup[SETUP_SECURITY_LEVEL] = level;
  (void)gService.RuntimeServices->SetVariable(u"Setup", &gSetupVariableGuid, Attributes, SETUP_VARIABLE_SIZE, Setup);
}

// Start-up from the variables up to the downgrade record; any early return
// ends it with the earlier registrations in force. "Setup" (null when it could
// not be read) and its attributes, and the policy (null without a producer),
// are start-up's; "SaSetup" is read here and left to the caller.
void ConfigureControllers(const ROUTER_INFO_HOB& Hob, const ROUTER_POLICY* Policy, UINT8* Setup, UINT32 Attributes,
                          UINT8** SaSetupOut) {
  EFI_BOOT_SERVICES* bs = gService.BootServices;
  UINT8* saSetup = ReadVariableFixedAlloc(u"SaSetup", gSaSetupVariableGuid, SA_SETUP_VARIABLE_SIZE);
  *SaSetupOut = saSetup;
  if (saSetup == nullptr) return;
  UINT8* setup = Setup;
  if (setup == nullptr) return;

  if (IdentifyWanted(setup)) gRouterPlatform.IdentifyControllers = TRUE;

  const ROUTER_POLICY* policy = Policy;
  if (policy == nullptr) return;

  BOOLEAN downgraded = FALSE;
  if (RouterControllerEnabled(Hob.Controller[0]) || RouterControllerEnabled(Hob.Controller[1])) {
    if (Hob.SecurityLevel != setup[SETUP_SECURITY_LEVEL]) AlignSecurityLevel(Hob, *policy, setup, Attributes);
    downgraded = (setup[SETUP_SECURITY_LEVEL] == 0 && setup[SETUP_DOWNGRADE_ALLOWED] == 0) ? TRUE : FALSE;
    if (setup[SETUP_BOOT_CHECK] != 0 || setup[SETUP_BOOT_CHECK_MODE] == 1) {
      EFI_EVENT ev = nullptr;
      (void)bs->CreateEventEx(EVT_NOTIFY_SIGNAL, TPL_NOTIFY, OnReadyToBoot, nullptr, &gEfiEventReadyToBootGuid, &ev);
    }
  }

  if (saSetup[SA_SETUP_DOWNGRADE_OPTION] == 0 || downgraded) {
    auto* context = static_cast<DOWNGRADE_CONTEXT*>(PoolAllocZero(sizeof(DOWNGRADE_CONTEXT)));
    if (context == nullptr) return;
    context->SaSetupOption = saSetup[SA_SETUP_DOWNGRADE_OPTION];
    context->Downgraded = downgraded ? 1 : 0;
    EFI_EVENT ev = nullptr;
    // From here the context belongs to the notification, which frees it.
    if (EFI_ERROR(bs->CreateEventEx(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, OnEndOfDxeDowngradeCheck, context,
                                    &gEfiEndOfDxeEventGroupGuid, &ev))) {
      PoolFree(context);
      return;
    }
  }
}

// The shutdown reads nothing but the HOB, so it is armed whatever else
// start-up could not do (no policy producer, no "Setup", no memory): DMA
// below the host-router root ports must not outlive boot services.
void RegisterBusMasterShutdown() {
  EFI_BOOT_SERVICES* bs = gService.BootServices;
  EFI_EVENT ev = nullptr;
  if (EFI_ERROR(bs->CreateEventEx(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, OnExitBootServices, nullptr,
                                  &gEfiEventExitBootServicesGuid, &ev)))
    return;

  gRouterPlatform.BusMasterInterface.DisableBusMaster = DisableBusMaster;
  EFI_HANDLE handle = nullptr;
  (void)bs->InstallMultipleProtocolInterfaces(&handle, &gRouterBusMasterDisableProtocolGuid,
                                              &gRouterPlatform.BusMasterInterface, static_cast<VOID*>(nullptr));
}

}  // namespace

EFI_STATUS RouterPlatformInit() {
  EFI_BOOT_SERVICES* bs = gService.BootServices;
  gRouterPlatform.Hob = FindRouterInfoHob();
  if (gRouterPlatform.Hob == nullptr) return EFI_NOT_FOUND;
  const ROUTER_INFO_HOB& hob = *gRouterPlatform.Hob;

  // Found once and handed to each step: the policy and "Setup" are read by
  // the policy fill, the NVS area and the controller configuration alike.
  ROUTER_POLICY* policy = LocateRouterPolicy();
  UINT32 attributes = 0;
  UINT8* setup = ReadVariableFixedAlloc(u"Setup", gSetupVariableGuid, SETUP_VARIABLE_SIZE, &attributes);

  FillRouterPolicy(hob, setup, policy);
  BuildRouterNvsArea(hob, policy);
  if (gRouterPlatform.NvsInterface.Area != nullptr) {
    EFI_HANDLE handle = nullptr;
    (void)bs->InstallMultipleProtocolInterfaces(&handle, &gRouterNvsAreaProtocolGuid, &gRouterPlatform.NvsInterface,
                                                static_cast<VOID*>(nullptr));
  }
  EFI_EVENT ev = nullptr;
  (void)bs->CreateEventEx(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, OnEndOfDxeAcpiUpdate, nullptr, &gEfiEndOfDxeEventGroupGuid,
                          &ev);

  UINT8* saSetup = nullptr;
  ConfigureControllers(hob, policy, setup, attributes, &saSetup);
  RegisterBusMasterShutdown();
  PoolFree(saSetup);
  PoolFree(setup);
  return EFI_SUCCESS;
}

extern "C" EFI_STATUS EFIAPI RouterPlatformEntryPoint(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE* SystemTable) {
  ServiceStartup(SystemTable);
  StartupPmTimerWait();
  return RouterPlatformInit();
}
