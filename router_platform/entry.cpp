// Driver entry and start-up: finds the HOB, completes the policy, publishes
// the NVS area, aligns the controllers' security level with the HOB and
// registers the later stages.
#include "lib/gpio/root_ports.h"
#include "lib/service/service.h"
#include "router_platform/router_platform.h"
#include "uefi/guids.h"

// One global carries the state that start-up leaves behind for notifications such as the ACPI
// update, which run after the entry point has returned. The entry point prepares the services and
// the timer, then RouterPlatformInit stores the HOB and sets up everything that needs no variable
// before ConfigureControllers reads the first one. That order matters: a missing variable or
// policy ends only the rest of start-up and leaves the ACPI update registered.
ROUTER_PLATFORM_STATE gRouterPlatform;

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
void AlignSecurityLevel(const ROUTER_INFO_HOB& Hob, const ROUTER_POLICY& Policy, const UINT8 EnableList[2],
                        UINT8* Setup, UINT32 Attributes) {
  UINT16 delayMs = ReadLe16(Hob.ForcePowerDelayMs);
  // Bits 19:18 of the flags, so 0 to 3: flags of 0x00080000 give 2.
  UINT32 wait = (ReadLe32(Policy.Flags) >> 18) & 3;
  UINT8 level = ExchangeSecurityLevel(delayMs, Hob.SecurityLevel, Hob.KeepForcePower, EnableList, 0, wait);
  if (level != Hob.SecurityLevel) {
    (void)ExchangeSecurityLevel(delayMs, Hob.SecurityLevel, Hob.KeepForcePower, EnableList, 1, wait);
    level = ExchangeSecurityLevel(delayMs, Hob.SecurityLevel, Hob.KeepForcePower, EnableList, 0, wait);
  }
  // The level read back is stored, not the one the HOB asked for: after a write that did not take,
  // the two still differ and a later start-up that sees this tries again.
  Setup[SETUP_SECURITY_LEVEL] = level;
  (void)gService.RuntimeServices->SetVariable(u"Setup", &gSetupVariableGuid, Attributes, SETUP_VARIABLE_SIZE, Setup);
}

// Start-up from the variables up to the downgrade record; any early return
// ends it with the earlier registrations in force. The two variable buffers
// are left to the caller.
void ConfigureControllers(const ROUTER_INFO_HOB& Hob, UINT8** SaSetupOut, UINT8** SetupOut) {
  EFI_BOOT_SERVICES* bs = gService.BootServices;
  UINT8* saSetup = ReadVariableFixedAlloc(u"SaSetup", gSaSetupVariableGuid, SA_SETUP_VARIABLE_SIZE);
  *SaSetupOut = saSetup;
  if (saSetup == nullptr) return;
  UINT32 attributes = 0;
  UINT8* setup = ReadVariableFixedAlloc(u"Setup", gSetupVariableGuid, SETUP_VARIABLE_SIZE, &attributes);
  *SetupOut = setup;
  if (setup == nullptr) return;

  if (IdentifyWanted(setup)) gRouterPlatform.IdentifyControllers = TRUE;

  const ROUTER_POLICY* policy = LocateRouterPolicy();
  if (policy == nullptr) return;

  BOOLEAN downgraded = FALSE;
  if (RouterControllerEnabled(Hob.Controller[0]) || RouterControllerEnabled(Hob.Controller[1])) {
    const UINT8 enableList[2] = {Hob.Controller[0].Enabled, Hob.Controller[1].Enabled};
    if (Hob.SecurityLevel != setup[SETUP_SECURITY_LEVEL])
      AlignSecurityLevel(Hob, *policy, enableList, setup, attributes);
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

const ROUTER_INFO_HOB* FindRouterInfoHob() {
  EFI_HOB_GUID_TYPE* hob = FindGuidHob(gRouterInfoHobGuid);
  // A HOB too short for the structure counts as absent, so callers may read every field of a
  // non-null result.
  if (hob == nullptr || GuidHobDataSize(hob) < sizeof(ROUTER_INFO_HOB)) return nullptr;
  return static_cast<const ROUTER_INFO_HOB*>(GuidHobData(hob));
}

EFI_STATUS MapRouterRootPort(const ROUTER_CONTROLLER_INFO& Controller, UINT8* Device, UINT8* Function) {
  UINT64 dev = 0, fn = 0;
  // RootPortNumber 0 wraps to an index every root-port map refuses.
  EFI_STATUS status = GetRootPortDevFnByType(Controller.RootPortKind, UINT64{Controller.RootPortNumber} - 1, &dev, &fn);
  if (EFI_ERROR(status)) return status;
  *Device = static_cast<UINT8>(dev);
  *Function = static_cast<UINT8>(fn);
  return EFI_SUCCESS;
}

EFI_STATUS RouterPlatformInit() {
  EFI_BOOT_SERVICES* bs = gService.BootServices;
  gRouterPlatform.Hob = FindRouterInfoHob();
  if (gRouterPlatform.Hob == nullptr) return EFI_NOT_FOUND;

  FillRouterPolicy();
  BuildRouterNvsArea();
  if (gRouterPlatform.NvsInterface.Area != nullptr) {
    EFI_HANDLE handle = nullptr;
    (void)bs->InstallMultipleProtocolInterfaces(&handle, &gRouterNvsAreaProtocolGuid, &gRouterPlatform.NvsInterface,
                                                static_cast<VOID*>(nullptr));
  }
  EFI_EVENT ev = nullptr;
  (void)bs->CreateEventEx(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, OnEndOfDxeAcpiUpdate, nullptr, &gEfiEndOfDxeEventGroupGuid,
                          &ev);

  UINT8* saSetup = nullptr;
  UINT8* setup = nullptr;
  ConfigureControllers(*gRouterPlatform.Hob, &saSetup, &setup);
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
