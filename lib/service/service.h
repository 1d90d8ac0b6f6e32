// Firmware service access: the tables a driver captured at start-up and the
// small routines every driver builds on. Buffers these routines allocate belong
// to the caller; HOBs, configuration tables and protocol instances never do.
#pragma once

#include "uefi/base.h"
#include "uefi/hob.h"
#include "uefi/protocols/pcd.h"
#include "uefi/protocols/status_code.h"
#include "uefi/system_table.h"

// One copy per driver image, zero until start-up.
struct SERVICE_STATE {
  EFI_SYSTEM_TABLE* SystemTable;
  EFI_BOOT_SERVICES* BootServices;
  EFI_RUNTIME_SERVICES* RuntimeServices;
  VOID* HobList;                         // null until first asked for
  PCD_PROTOCOL* Pcd;                     // null until first located
  EFI_STATUS_CODE_PROTOCOL* StatusCode;  // null until first located
};
extern SERVICE_STATE gService;

// Start-up capture of the three table pointers.
void ServiceCapture(EFI_SYSTEM_TABLE* SystemTable);
// Capture, then fetch the HOB list: the common start of every entry point.
void ServiceStartup(EFI_SYSTEM_TABLE* SystemTable);

VOID* PoolAlloc(UINTN Size);
VOID* PoolAllocZero(UINTN Size);
VOID* PoolAllocCopy(EFI_MEMORY_TYPE PoolType, UINTN Size, const VOID* Source);
VOID* PoolRealloc(UINTN OldSize, UINTN NewSize, VOID* OldBuffer);
void PoolFree(VOID* Buffer);

// Room for one more entry in a pool array of *Capacity entries of EntrySize
// bytes that holds Count: when it is full it grows by Step entries (allocate
// zeroed, copy, free the old one). FALSE, the array as it was, when pool runs
// out. Each array keeps its own step: the handler registry 16 entries, the
// trusted-volume list 10 handles, the deferred-image queue one entry.
BOOLEAN PoolArrayGrow(VOID** Array, UINTN Count, UINTN* Capacity, UINTN EntrySize, UINTN Step);
template <typename T>
BOOLEAN PoolArrayReserve(T** Array, UINTN Count, UINTN* Capacity, UINTN Step) {
  VOID* array = *Array;
  BOOLEAN room = PoolArrayGrow(&array, Count, Capacity, sizeof(T), Step);
  *Array = static_cast<T*>(array);
  return room;
}

EFI_STATUS FindConfigTable(const EFI_GUID& Guid, VOID** Table);
VOID* GetHobListPtr();
// First GUID-extension HOB of that name, or null.
EFI_HOB_GUID_TYPE* FindGuidHob(const EFI_GUID& Guid);
// First HOB of the type at or after Start, or null at the end of the list.
VOID* FindHobByType(UINT16 Type, const VOID* Start);
// Data and size of a GUID HOB found by FindGuidHob.
inline VOID* GuidHobData(EFI_HOB_GUID_TYPE* Hob) { return Hob + 1; }
UINTN GuidHobDataSize(const EFI_HOB_GUID_TYPE* Hob);

EFI_EVENT WatchProtocol(const EFI_GUID& Protocol, EFI_EVENT_NOTIFY Notify, VOID** Registration);

// The first instance of Protocol, or null when none is installed.
VOID* LocateProtocolInterface(const EFI_GUID& Protocol);
// The same, looked up while *Cache is null and kept there once found: an
// outside service that arrives later is still found.
template <typename T>
T* LocateProtocolCached(T** Cache, const EFI_GUID& Protocol) {
  if (*Cache == nullptr) *Cache = static_cast<T*>(LocateProtocolInterface(Protocol));
  return *Cache;
}

PCD_PROTOCOL* GetPcdService();
// Token reads; a platform without PCD_PROTOCOL reads as 0 / FALSE.
UINT8 PcdGet8(UINTN Token);
UINT32 PcdGet32(UINTN Token);
BOOLEAN PcdGetBool(UINTN Token);

EFI_STATUS ReadVariableAlloc(const CHAR16* VariableName, const EFI_GUID& VendorGuid, UINTN* DataSize, VOID** Data);
// A variable of a known size: read into Buffer of Size bytes, its own size in
// *DataSize when that is not null; EFI_BUFFER_TOO_SMALL for a larger one.
EFI_STATUS ReadVariableFixed(const CHAR16* VariableName, const EFI_GUID& VendorGuid, UINTN Size, VOID* Buffer,
                             UINTN* DataSize = nullptr, UINT32* Attributes = nullptr);
// The same into a zero-filled pool buffer of Size bytes, the caller's
// (PoolFree); null when it cannot be allocated or the read fails.
UINT8* ReadVariableFixedAlloc(const CHAR16* VariableName, const EFI_GUID& VendorGuid, UINTN Size,
                              UINT32* Attributes = nullptr);

EFI_STATUS ServiceReportStatusCode(EFI_STATUS_CODE_TYPE Type, EFI_STATUS_CODE_VALUE Value, UINT32 Instance,
                                   const EFI_GUID* CallerId, EFI_STATUS_CODE_DATA* Data);

// The ~100 us start-up wait on the ACPI PM timer, unless the skip HOB is present.
void StartupPmTimerWait();
// Busy wait of Ticks ticks of the ACPI PM timer (3.579545 MHz, 24 bits).
void PmTimerWaitTicks(UINT32 Ticks);

constexpr UINT16 kPmTimerPort = 0x1808;
