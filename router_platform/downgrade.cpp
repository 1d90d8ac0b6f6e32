// The security downgrade record: when start-up found the controllers at level
// 0 without the user allowing it, the end of DXE extends PCR 7 with an
// EV_EFI_ACTION event so that the measured boot shows the weakened setting.
#include "lib/service/service.h"
#include "router_platform/router_platform.h"
#include "uefi/protocols/tcg.h"
#include "uefi/protocols/tcg2.h"

namespace {

constexpr CHAR8 kDowngradeText[] = "Security Level is Downgraded to 0";
constexpr UINT32 kDowngradeTextSize = sizeof(kDowngradeText) - 1;  // no terminating zero
static_assert(kDowngradeTextSize == 33);
constexpr UINT32 kDowngradePcr = 7;

constexpr UINT32 kTcg2HeaderSize = offsetof(EFI_TCG2_EVENT, Event);
constexpr UINT32 kTcgHeaderSize = offsetof(TCG_PCR_EVENT, Event);
static_assert(kTcgHeaderSize + kRouterEventDataMax <= kRouterEventRecordSize);

EFI_PHYSICAL_ADDRESS TextAddress() { return reinterpret_cast<EFI_PHYSICAL_ADDRESS>(kDowngradeText); }

}  // namespace

// The sizes describe the downgrade text; the only caller passes its length.
EFI_STATUS LogSecurityDowngrade(UINT32 EventDataSize, UINT32 HashDataSize) {
  EFI_BOOT_SERVICES* Bs = gService.BootServices;
  UINT8* Record = gRouterPlatform.EventRecord;

  VOID* Iface = nullptr;
  if (!EFI_ERROR(Bs->LocateProtocol(&gEfiTcg2ProtocolGuid, nullptr, &Iface))) {
    auto* Tcg2 = static_cast<EFI_TCG2_PROTOCOL*>(Iface);
    WriteLe32(Record + offsetof(EFI_TCG2_EVENT, Header.HeaderSize), sizeof(EFI_TCG2_EVENT_HEADER));
    WriteLe16(Record + offsetof(EFI_TCG2_EVENT, Header.HeaderVersion), EFI_TCG2_EVENT_HEADER_VERSION);
    WriteLe32(Record + offsetof(EFI_TCG2_EVENT, Header.PCRIndex), kDowngradePcr);
    WriteLe32(Record + offsetof(EFI_TCG2_EVENT, Header.EventType), EV_EFI_ACTION);
    if (EventDataSize <= kRouterEventDataMax) {
      CopyBytes(Record + kTcg2HeaderSize, kDowngradeText, EventDataSize);
      WriteLe32(Record + offsetof(EFI_TCG2_EVENT, Size), kTcg2HeaderSize + EventDataSize);
      EFI_STATUS Status =
          Tcg2->HashLogExtendEvent(Tcg2, 0, TextAddress(), HashDataSize, reinterpret_cast<EFI_TCG2_EVENT*>(Record));
      if (!EFI_ERROR(Status)) return Status;
    }
  }

  EFI_STATUS Status = Bs->LocateProtocol(&gEfiTcgProtocolGuid, nullptr, &Iface);
  if (EFI_ERROR(Status)) return Status;
  auto* Tcg = static_cast<EFI_TCG_PROTOCOL*>(Iface);
  WriteLe32(Record + offsetof(TCG_PCR_EVENT, PCRIndex), kDowngradePcr);
  WriteLe32(Record + offsetof(TCG_PCR_EVENT, EventType), EV_EFI_ACTION);
  WriteLe32(Record + offsetof(TCG_PCR_EVENT, EventSize), EventDataSize);
  if (EventDataSize > kRouterEventDataMax) return EFI_BUFFER_TOO_SMALL;
  CopyBytes(Record + kTcgHeaderSize, kDowngradeText, EventDataSize);
  UINT32 EventNumber = 0;
  EFI_PHYSICAL_ADDRESS LastEntry = 0;
  return Tcg->HashLogExtendEvent(Tcg, TextAddress(), HashDataSize, TPM_ALG_SHA,
                                 reinterpret_cast<TCG_PCR_EVENT*>(Record), &EventNumber, &LastEntry);
}

VOID EFIAPI OnEndOfDxeDowngradeCheck(EFI_EVENT Event, VOID* Context) {
  if (Context == nullptr) return;
  // The context is freed below: a second signal of the group must not reach it.
  (void)gService.BootServices->CloseEvent(Event);
  const auto* Ctx = static_cast<const DOWNGRADE_CONTEXT*>(Context);
  if (Ctx->Downgraded == 1) (void)LogSecurityDowngrade(kDowngradeTextSize, kDowngradeTextSize);
  PoolFree(Context);
}
