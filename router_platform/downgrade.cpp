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
// Neither the event copy nor the hashed data may reach past the text: a
// larger size records and measures the text alone, so the record's size
// fields always describe what it holds.
EFI_STATUS LogSecurityDowngrade(UINT32 EventDataSize, UINT32 HashDataSize) {
  EFI_BOOT_SERVICES* bs = gService.BootServices;
  UINT8* record = gRouterPlatform.EventRecord;
  UINT32 eventSize = EventDataSize < kDowngradeTextSize ? EventDataSize : kDowngradeTextSize;
  UINT32 hashSize = HashDataSize < kDowngradeTextSize ? HashDataSize : kDowngradeTextSize;

  VOID* iface = nullptr;
  if (!EFI_ERROR(bs->LocateProtocol(&gEfiTcg2ProtocolGuid, nullptr, &iface))) {
    auto* tcg2 = static_cast<EFI_TCG2_PROTOCOL*>(iface);
    WriteLe32(record + offsetof(EFI_TCG2_EVENT, Header.HeaderSize), sizeof(EFI_TCG2_EVENT_HEADER));
    WriteLe16(record + offsetof(EFI_TCG2_EVENT, Header.HeaderVersion), EFI_TCG2_EVENT_HEADER_VERSION);
    WriteLe32(record + offsetof(EFI_TCG2_EVENT, Header.PCRIndex), kDowngradePcr);
    WriteLe32(record + offsetof(EFI_TCG2_EVENT, Header.EventType), EV_EFI_ACTION);
    if (EventDataSize <= kRouterEventDataMax) {
      CopyBytes(record + kTcg2HeaderSize, kDowngradeText, eventSize);
      WriteLe32(record + offsetof(EFI_TCG2_EVENT, Size), kTcg2HeaderSize + eventSize);
      EFI_STATUS status =
          tcg2->HashLogExtendEvent(tcg2, 0, TextAddress(), hashSize, reinterpret_cast<EFI_TCG2_EVENT*>(record));
      if (!EFI_ERROR(status)) return status;
    }
  }

  EFI_STATUS status = bs->LocateProtocol(&gEfiTcgProtocolGuid, nullptr, &iface);
  if (EFI_ERROR(status)) return status;
  auto* tcg = static_cast<EFI_TCG_PROTOCOL*>(iface);
  WriteLe32(record + offsetof(TCG_PCR_EVENT, PCRIndex), kDowngradePcr);
  WriteLe32(record + offsetof(TCG_PCR_EVENT, EventType), EV_EFI_ACTION);
  WriteLe32(record + offsetof(TCG_PCR_EVENT, EventSize), eventSize);
  if (EventDataSize > kRouterEventDataMax) return EFI_BUFFER_TOO_SMALL;
  CopyBytes(record + kTcgHeaderSize, kDowngradeText, eventSize);
  UINT32 eventNumber = 0;
  EFI_PHYSICAL_ADDRESS lastEntry = 0;
  return tcg->HashLogExtendEvent(tcg, TextAddress(), hashSize, TPM_ALG_SHA, reinterpret_cast<TCG_PCR_EVENT*>(record),
                                 &eventNumber, &lastEntry);
}

VOID EFIAPI OnEndOfDxeDowngradeCheck(EFI_EVENT Event, VOID* Context) {
  if (Context == nullptr) return;
  // The context is freed below: a second signal of the group must not reach it.
  (void)gService.BootServices->CloseEvent(Event);
  const auto* ctx = static_cast<const DOWNGRADE_CONTEXT*>(Context);
  if (ctx->Downgraded == 1) (void)LogSecurityDowngrade(kDowngradeTextSize, kDowngradeTextSize);
  PoolFree(Context);
}
