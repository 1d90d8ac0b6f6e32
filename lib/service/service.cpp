/*
 * Gives a driver image its access to firmware: pool memory, configuration tables, HOBs, protocols,
 * variables, status codes and timer waits. The state they share is gService, whose table pointers
 * must be captured before the routines that use them run; status reporting alone copes with their
 * absence. The HOB list and the PCD and status code protocols are looked up on first need and kept
 * there. Array growth and allocating variable reads build on the pool routines.
 */
#include "lib/service/service.h"

#include "lib/base/mem.h"
#include "lib/hw/hw.h"
#include "platform/startup_wait_skip_hob.h"
#include "uefi/guids.h"

SERVICE_STATE gService;

void ServiceCapture(EFI_SYSTEM_TABLE* SystemTable) {
  gService.SystemTable = SystemTable;
  gService.BootServices = SystemTable->BootServices;
  gService.RuntimeServices = SystemTable->RuntimeServices;
}

void ServiceStartup(EFI_SYSTEM_TABLE* SystemTable) {
  ServiceCapture(SystemTable);
  (void)GetHobListPtr();
}

VOID* PoolAlloc(UINTN Size) {
  VOID* p = nullptr;
  if (EFI_ERROR(gService.BootServices->AllocatePool(EfiBootServicesData, Size, &p))) return nullptr;
  return p;
}

VOID* PoolAllocZero(UINTN Size) {
  VOID* p = PoolAlloc(Size);
  if (p != nullptr && Size != 0) ZeroBytes(p, Size);
  return p;
}

VOID* PoolAllocCopy(EFI_MEMORY_TYPE PoolType, UINTN Size, const VOID* Source) {
  VOID* p = nullptr;
  if (EFI_ERROR(gService.BootServices->AllocatePool(PoolType, Size, &p))) return nullptr;
  if (p != nullptr && Size != 0 && p != Source) CopyBytes(p, Source, Size);
  return p;
}

// Moves to a new block even when shrinking. Growing from 16 to 24 bytes copies 16 and leaves the
// last 8 zero. On success the old block is freed, so pointers into it go stale.
VOID* PoolRealloc(UINTN OldSize, UINTN NewSize, VOID* OldBuffer) {
  VOID* p = PoolAllocZero(NewSize);
  if (p == nullptr) return nullptr;  // the old buffer stays the caller's, untouched
  if (OldBuffer != nullptr) {
    UINTN n = OldSize < NewSize ? OldSize : NewSize;
    if (n != 0 && p != OldBuffer) CopyBytes(p, OldBuffer, n);
    gService.BootServices->FreePool(OldBuffer);
  }
  return p;
}

void PoolFree(VOID* Buffer) {
  if (Buffer != nullptr) gService.BootServices->FreePool(Buffer);
}

// An empty array may start as null with capacity 0, since PoolRealloc then only allocates. With
// capacity 16, step 16 and 8-byte entries, Count 15 returns at once and Count 16 grows 128 bytes
// to 256.
BOOLEAN PoolArrayGrow(VOID** Array, UINTN Count, UINTN* Capacity, UINTN EntrySize, UINTN Step) {
  if (Count < *Capacity) return TRUE;
  VOID* grown = PoolRealloc(*Capacity * EntrySize, (*Capacity + Step) * EntrySize, *Array);
  if (grown == nullptr) return FALSE;
  *Array = grown;
  *Capacity += Step;
  return TRUE;
}

EFI_STATUS FindConfigTable(const EFI_GUID& Guid, VOID** Table) {
  *Table = nullptr;
  const EFI_SYSTEM_TABLE* st = gService.SystemTable;
  for (UINTN i = 0; i < st->NumberOfTableEntries; ++i) {
    if (GuidEqual(st->ConfigurationTable[i].VendorGuid, Guid)) {
      *Table = st->ConfigurationTable[i].VendorTable;
      return EFI_SUCCESS;
    }
  }
  return EFI_NOT_FOUND;
}

VOID* GetHobListPtr() {
  // A miss leaves the field null, because FindConfigTable clears its output first, so the next
  // call searches again.
  if (gService.HobList == nullptr) (void)FindConfigTable(gEfiHobListGuid, &gService.HobList);
  return gService.HobList;
}

namespace {
// HOB header fields, read from bytes: a HobLength that is not a multiple of 8
// leaves every later header at an odd address.
constexpr UINTN kHobLengthOffset = 2;
constexpr UINTN kGuidHobNameOffset = sizeof(EFI_HOB_GENERIC_HEADER);
UINT16 HobType(const UINT8* H) { return ReadLe16(H); }
UINT16 HobLength(const UINT8* H) { return ReadLe16(H + kHobLengthOffset); }
// The HOB itself, or null at the end or at a HOB too short to step over
// (which would otherwise walk in place forever).
const UINT8* HobValid(const VOID* P) {
  auto* h = static_cast<const UINT8*>(P);
  if (h == nullptr) return nullptr;
  if (HobType(h) == EFI_HOB_TYPE_END_OF_HOB_LIST) return nullptr;
  if (HobLength(h) < sizeof(EFI_HOB_GENERIC_HEADER)) return nullptr;
  return h;
}
const UINT8* HobNext(const UINT8* H) { return H + HobLength(H); }
}  // namespace

// Start itself is tested, so a caller continuing a search must step past its last match or it gets
// the same HOB again.
VOID* FindHobByType(UINT16 Type, const VOID* Start) {
  for (const UINT8* h = HobValid(Start); h != nullptr; h = HobValid(HobNext(h))) {
    if (HobType(h) == Type) return const_cast<UINT8*>(h);
  }
  return nullptr;
}

EFI_HOB_GUID_TYPE* FindGuidHob(const EFI_GUID& Guid) {
  const VOID* p = GetHobListPtr();
  while ((p = FindHobByType(EFI_HOB_TYPE_GUID_EXTENSION, p)) != nullptr) {
    auto* h = static_cast<const UINT8*>(p);
    // The length test comes first so that the GUID compared lies inside the HOB; it also keeps the
    // subtraction in GuidHobDataSize from wrapping.
    if (HobLength(h) >= sizeof(EFI_HOB_GUID_TYPE) && GuidEqual(h + kGuidHobNameOffset, &Guid))
      return reinterpret_cast<EFI_HOB_GUID_TYPE*>(const_cast<UINT8*>(h));
    p = HobNext(h);
  }
  return nullptr;
}

UINTN GuidHobDataSize(const EFI_HOB_GUID_TYPE* Hob) {
  return HobLength(reinterpret_cast<const UINT8*>(Hob)) - sizeof(EFI_HOB_GUID_TYPE);
}

// Called below TPL_CALLBACK, the signal runs Notify before this returns: Notify can use
// *Registration, but the caller has not yet stored the returned event.
EFI_EVENT WatchProtocol(const EFI_GUID& Protocol, EFI_EVENT_NOTIFY Notify, VOID** Registration) {
  EFI_BOOT_SERVICES* bs = gService.BootServices;
  EFI_EVENT ev = nullptr;
  if (EFI_ERROR(bs->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, Notify, nullptr, &ev))) return nullptr;
  (void)bs->RegisterProtocolNotify(&Protocol, ev, Registration);
  // Signalled once so that instances installed before now are seen too.
  (void)bs->SignalEvent(ev);
  return ev;
}

VOID* LocateProtocolInterface(const EFI_GUID& Protocol) {
  VOID* p = nullptr;
  if (EFI_ERROR(gService.BootServices->LocateProtocol(&Protocol, nullptr, &p))) return nullptr;
  return p;
}

PCD_PROTOCOL* GetPcdService() { return LocateProtocolCached(&gService.Pcd, gPcdProtocolGuid); }

// A 0 may also be the token's real value; a caller that must tell the difference checks
// GetPcdService first.
UINT8 PcdGet8(UINTN Token) {
  PCD_PROTOCOL* pcd = GetPcdService();
  return pcd != nullptr ? pcd->Get8(Token) : 0;
}
UINT32 PcdGet32(UINTN Token) {
  PCD_PROTOCOL* pcd = GetPcdService();
  return pcd != nullptr ? pcd->Get32(Token) : 0;
}
BOOLEAN PcdGetBool(UINTN Token) {
  PCD_PROTOCOL* pcd = GetPcdService();
  return pcd != nullptr ? pcd->GetBool(Token) : FALSE;
}

// *Data must be null or a pool buffer, because one that is too small is freed and replaced. From
// null, the first read only learns the size, say 12, and the second fills a new 12-byte buffer,
// which the caller frees.
EFI_STATUS ReadVariableAlloc(const CHAR16* VariableName, const EFI_GUID& VendorGuid, UINTN* DataSize, VOID** Data) {
  EFI_RUNTIME_SERVICES* rt = gService.RuntimeServices;
  if (*Data == nullptr) *DataSize = 0;
  EFI_STATUS status = rt->GetVariable(VariableName, &VendorGuid, nullptr, DataSize, *Data);
  if (status != EFI_BUFFER_TOO_SMALL) return status;
  PoolFree(*Data);
  *Data = PoolAlloc(*DataSize);
  if (*Data == nullptr) return EFI_OUT_OF_RESOURCES;
  return rt->GetVariable(VariableName, &VendorGuid, nullptr, DataSize, *Data);
}

EFI_STATUS ReadVariableFixed(const CHAR16* VariableName, const EFI_GUID& VendorGuid, UINTN Size, VOID* Buffer,
                             UINTN* DataSize, UINT32* Attributes) {
  // GetVariable overwrites the size: the actual length on success, which may be below Size, or the
  // length needed when the buffer is too small.
  UINTN size = Size;
  EFI_STATUS status = gService.RuntimeServices->GetVariable(VariableName, &VendorGuid, Attributes, &size, Buffer);
  if (DataSize != nullptr) *DataSize = size;
  return status;
}

UINT8* ReadVariableFixedAlloc(const CHAR16* VariableName, const EFI_GUID& VendorGuid, UINTN Size, UINT32* Attributes) {
  auto* buffer = static_cast<UINT8*>(PoolAllocZero(Size));
  if (buffer == nullptr) return nullptr;
  if (EFI_ERROR(ReadVariableFixed(VariableName, VendorGuid, Size, buffer, nullptr, Attributes))) {
    PoolFree(buffer);
    return nullptr;
  }
  return buffer;
}

EFI_STATUS ServiceReportStatusCode(EFI_STATUS_CODE_TYPE Type, EFI_STATUS_CODE_VALUE Value, UINT32 Instance,
                                   const EFI_GUID* CallerId, EFI_STATUS_CODE_DATA* Data) {
  // Reachable before start-up has captured the tables.
  EFI_BOOT_SERVICES* bs = gService.BootServices;
  // Boot services are needed only for the lookup, so a protocol already cached is used without
  // them.
  if (gService.StatusCode == nullptr && (bs == nullptr || bs->LocateProtocol == nullptr)) return EFI_UNSUPPORTED;
  EFI_STATUS_CODE_PROTOCOL* sc = LocateProtocolCached(&gService.StatusCode, gEfiStatusCodeRuntimeProtocolGuid);
  if (sc == nullptr) return EFI_UNSUPPORTED;
  return sc->ReportStatusCode(Type, Value, Instance, CallerId, Data);
}

namespace {
// About 100 us: the counter must be more than 363 ticks past its start.
constexpr UINT32 kStartupWaitTicks = 363;
// Stays below half the range of the 24-bit counter.
constexpr UINT32 kPmTimerChunk = 0x400000;

// Up to kPmTimerChunk ticks: the 32-bit difference's bit 23 sets once the
// 24-bit counter is past the target.
void PmTimerWait(UINT32 Ticks) {
  // Starting at 0xFFFFF0 with 363 ticks, target is 0x100015B. After the counter wraps to 0x10 the
  // difference is 0x100014B, bit 23 clear; at 0x15C it is 0xFFFFFF, bit 23 set, and the loop ends.
  // The target keeps its carry, as bits above 23 do not affect the test.
  UINT32 target = (IoRead32(kPmTimerPort) & 0xFFFFFF) + Ticks;
  while (((target - IoRead32(kPmTimerPort)) & (1u << 23)) == 0) CpuPause();
}
}  // namespace

void StartupPmTimerWait() {
  if (FindGuidHob(gStartupWaitSkipHobGuid) != nullptr) return;
  // An interrupt handler running during the loop would stretch the wait; the caller's interrupt
  // state is restored afterwards.
  BOOLEAN enabled = SaveAndDisableInterrupts();
  PmTimerWait(kStartupWaitTicks);
  SetInterruptState(enabled);
}

void PmTimerWaitTicks(UINT32 Ticks) {
  // The shift must match kPmTimerChunk, which is 1 << 22. For 0x900010 ticks this gives two full
  // chunks after a first wait of 0x100010.
  UINT32 chunks = Ticks >> 22;
  PmTimerWait(Ticks & (kPmTimerChunk - 1));
  for (UINT32 i = 0; i < chunks; ++i) PmTimerWait(kPmTimerChunk);
}
