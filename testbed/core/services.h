// The test bed's service implementations and records, shared by its parts
// (events, protocol database, memory, variables, HOBs, tables); private to
// testbed/core.
#pragma once

#include "testbed/core/testbed.h"
#include "uefi/protocols/status_code.h"

namespace tb {

// UEFI service calls carry no bed argument, so the entry points find their bed through this
// pointer. The TestBed constructor sets it and the destructor clears it.
extern TestBed* g_current;  // the active bed, or null

// Records are owned by TestBed::events_, while queue_, running_ and NotifyRec::event hold raw
// pointers to them. Destroying a record while one of those still names it leaves a dangling
// pointer.
struct TestBed::EventRec {
  uint32_t type;
  EFI_TPL tpl;
  EFI_EVENT_NOTIFY notify;
  void* context;
  // An empty optional means no group, which is a different thing from a group whose GUID is all
  // zero.
  std::optional<EFI_GUID> group;
  bool closed = false;
  bool queued = false;
  bool signaled = false;
  uint64_t notifications = 0;
};
// One handle with the protocols installed on it. The record keeps interface pointers raw and frees
// none of them, so whoever installs an interface must keep it alive for as long as it can be
// looked up here.
struct TestBed::HandleRec {
  struct Iface {
    EFI_GUID guid;
    void* iface;
    // Installation order number, on the same scale as NotifyRec::position: for a registration
    // whose position is 7, the instance with seq 7 has been handed out and one with seq 8 is still
    // to come.
    uint64_t seq;
  };
  std::vector<Iface> ifaces;
};
// One protocol registration, owned by TestBed::notifies_. The position is kept per registration,
// so two registrations for the same GUID move through the instances independently.
struct TestBed::NotifyRec {
  EFI_GUID guid;
  EventRec* event;
  uint64_t position;  // seq of the last instance handed out
};

// The highest priority level at which UEFI lets each service be called
// (its table of priority-level restrictions); a call above it is recorded.
constexpr EFI_TPL kBelowHighLevel = TPL_HIGH_LEVEL - 1;

// The functions are static because the firmware tables hold plain function pointers with no object
// behind them, and those in the tables need EFIAPI to match the calling convention of the table
// fields. TestBed names this struct a friend, which lets them reach its private state.
struct TestBed::Impl {
  // Requires an active bed: unlike TestBed::Current(), it dereferences the pointer without testing
  // it.
  static TestBed& B() { return *g_current; }
  // Passing the limit itself is allowed: with TPL_CALLBACK (8) as limit, a call at level 8 passes
  // and one at TPL_NOTIFY (16) is recorded. The entry points in tables.cpp, testbed.cpp and
  // variables.cpp ignore the result, so a violation is noted but does not change what the service
  // does or returns.
  static bool Check(const char* service, EFI_TPL limit) { return B().CheckTpl(service, limit); }
  // Services the bed calls on its own behalf are not the caller's calls.
  struct Internal {
    // A depth rather than a flag, so guards can nest: two guards bring it to 2, and the end of the
    // inner one leaves 1, which keeps the checks off until the outer one ends. Both ends go
    // through g_current, so the bed must outlive the guard.
    Internal() { ++B().internal_; }
    ~Internal() { --B().internal_; }
    // A copy would run the decrement without a matching increment and take the depth below zero.
    Internal(const Internal&) = delete;
    Internal& operator=(const Internal&) = delete;
  };

  // Events and priority levels (events.cpp).
  static EFI_TPL EFIAPI RaiseTPL(EFI_TPL tpl);
  static VOID EFIAPI RestoreTPL(EFI_TPL tpl);
  static EFI_STATUS CreateEventCommon(UINT32 type, EFI_TPL tpl, EFI_EVENT_NOTIFY fn, const VOID* ctx,
                                      const EFI_GUID* group, EFI_EVENT* out);
  static EFI_STATUS EFIAPI CreateEvent(UINT32 type, EFI_TPL tpl, EFI_EVENT_NOTIFY fn, VOID* ctx, EFI_EVENT* out);
  static EFI_STATUS EFIAPI CreateEventEx(UINT32 type, EFI_TPL tpl, EFI_EVENT_NOTIFY fn, const VOID* ctx,
                                         const EFI_GUID* group, EFI_EVENT* out);
  static EFI_STATUS EFIAPI SetTimer(EFI_EVENT, EFI_TIMER_DELAY, UINT64);
  static EFI_STATUS EFIAPI WaitForEvent(UINTN, EFI_EVENT*, UINTN*);
  static EFI_STATUS EFIAPI SignalEvent(EFI_EVENT e);
  static EFI_STATUS EFIAPI CloseEvent(EFI_EVENT e);
  static EFI_STATUS EFIAPI CheckEvent(EFI_EVENT e);

  // Memory (memory.cpp).
  static EFI_STATUS EFIAPI AllocatePages(EFI_ALLOCATE_TYPE t, EFI_MEMORY_TYPE m, UINTN n, EFI_PHYSICAL_ADDRESS* a);
  static EFI_STATUS EFIAPI FreePages(EFI_PHYSICAL_ADDRESS a, UINTN n);
  static EFI_STATUS EFIAPI AllocatePool(EFI_MEMORY_TYPE t, UINTN n, VOID** p);
  static EFI_STATUS EFIAPI FreePool(VOID* p);

  // The protocol database (protocols.cpp).
  static EFI_STATUS EFIAPI InstallProtocolInterface(EFI_HANDLE* handle, const EFI_GUID* guid, EFI_INTERFACE_TYPE type,
                                                    VOID* iface);
  static EFI_STATUS EFIAPI ReinstallProtocolInterface(EFI_HANDLE handle, const EFI_GUID* guid, VOID* old_iface,
                                                      VOID* new_iface);
  static EFI_STATUS EFIAPI UninstallProtocolInterface(EFI_HANDLE handle, const EFI_GUID* guid, VOID* iface);
  static EFI_STATUS EFIAPI HandleProtocol(EFI_HANDLE handle, const EFI_GUID* guid, VOID** iface);
  static EFI_STATUS EFIAPI RegisterProtocolNotify(const EFI_GUID* guid, EFI_EVENT e, VOID** reg);
  // Next instance for a registration, in installation order; advances it.
  static HandleRec* NextForRegistration(NotifyRec* n, void** iface);
  static NotifyRec* FindNotify(void* key);
  // Not a table entry: it hands back a std::vector and reports its status through the last
  // parameter. It takes the same type, GUID and key as LocateHandle and LocateHandleBuffer.
  static std::vector<EFI_HANDLE> Search(EFI_LOCATE_SEARCH_TYPE type, const EFI_GUID* guid, VOID* key,
                                        EFI_STATUS* status);
  static EFI_STATUS EFIAPI LocateHandle(EFI_LOCATE_SEARCH_TYPE type, const EFI_GUID* guid, VOID* key, UINTN* size,
                                        EFI_HANDLE* buffer);
  static EFI_STATUS EFIAPI LocateHandleBuffer(EFI_LOCATE_SEARCH_TYPE type, const EFI_GUID* guid, VOID* key,
                                              UINTN* count, EFI_HANDLE** buffer);
  static EFI_STATUS EFIAPI LocateDevicePath(const EFI_GUID* guid, EFI_DEVICE_PATH_PROTOCOL** path, EFI_HANDLE* device);
  static EFI_STATUS EFIAPI OpenProtocol(EFI_HANDLE h, const EFI_GUID* g, VOID** iface, EFI_HANDLE, EFI_HANDLE,
                                        UINT32 attr);
  static EFI_STATUS EFIAPI CloseProtocol(EFI_HANDLE, const EFI_GUID*, EFI_HANDLE, EFI_HANDLE);
  static EFI_STATUS EFIAPI OpenProtocolInformation(EFI_HANDLE, const EFI_GUID*, EFI_OPEN_PROTOCOL_INFORMATION_ENTRY**,
                                                   UINTN*);
  static EFI_STATUS EFIAPI ProtocolsPerHandle(EFI_HANDLE handle, EFI_GUID*** buf, UINTN* count);
  static EFI_STATUS EFIAPI LocateProtocol(const EFI_GUID* guid, VOID* reg, VOID** iface);
  // After the handle come pairs of GUID pointer and interface pointer, ended by a null GUID
  // pointer as UEFI defines the call. No count is passed, so a list without the terminator would
  // be read past its end.
  static EFI_STATUS EFIAPI InstallMultipleProtocolInterfaces(EFI_HANDLE* handle, ...);
  static EFI_STATUS EFIAPI UninstallMultipleProtocolInterfaces(EFI_HANDLE handle, ...);

  // Configuration tables (tables.cpp).
  static EFI_STATUS EFIAPI InstallConfigurationTable(const EFI_GUID* guid, VOID* table);

  // Variables (variables.cpp).
  static std::u16string Name(const CHAR16* n);
  static EFI_STATUS EFIAPI GetVariable(const CHAR16* name, const EFI_GUID* guid, UINT32* attrs, UINTN* size,
                                       VOID* data);
  static EFI_STATUS EFIAPI GetNextVariableName(UINTN*, CHAR16*, EFI_GUID*);
  // Differs from TestBed::SetVariable, which writes the store directly, with no level check, no
  // injected failure and no entry in VariableWrites().
  static EFI_STATUS EFIAPI SetVariable(const CHAR16* name, const EFI_GUID* guid, UINT32 attrs, UINTN size,
                                       const VOID* data);
  static EFI_STATUS EFIAPI QueryVariableInfo(UINT32, UINT64*, UINT64*, UINT64*);

  // The rest (testbed.cpp).
  static EFI_STATUS EFIAPI LoadImage(BOOLEAN, EFI_HANDLE, EFI_DEVICE_PATH_PROTOCOL*, VOID*, UINTN, EFI_HANDLE*);
  static EFI_STATUS EFIAPI StartImage(EFI_HANDLE, UINTN*, CHAR16**);
  static EFI_STATUS EFIAPI Exit(EFI_HANDLE, EFI_STATUS, UINTN, CHAR16*);
  static EFI_STATUS EFIAPI UnloadImage(EFI_HANDLE);
  static EFI_STATUS EFIAPI ExitBootServices(EFI_HANDLE, UINTN);
  static EFI_STATUS EFIAPI GetNextMonotonicCount(UINT64* c);
  static EFI_STATUS EFIAPI Stall(UINTN us);
  static EFI_STATUS EFIAPI SetWatchdogTimer(UINTN, UINT64, UINTN, CHAR16*);
  static EFI_STATUS EFIAPI ConnectController(EFI_HANDLE, EFI_HANDLE*, EFI_DEVICE_PATH_PROTOCOL*, BOOLEAN);
  static EFI_STATUS EFIAPI DisconnectController(EFI_HANDLE, EFI_HANDLE, EFI_HANDLE);
  static EFI_STATUS EFIAPI CalculateCrc32(VOID* data, UINTN size, UINT32* crc);
  // Copies that touch a hardware window go through the models byte by byte.
  static VOID EFIAPI CopyMem(VOID* dst, VOID* src, UINTN n);
  static VOID EFIAPI SetMem(VOID* buf, UINTN n, UINT8 v);
  static EFI_STATUS EFIAPI GetTime(EFI_TIME* t, VOID*);
  static EFI_STATUS EFIAPI SetTime(EFI_TIME*);
  static EFI_STATUS EFIAPI GetWakeupTime(BOOLEAN*, BOOLEAN*, EFI_TIME*);
  static EFI_STATUS EFIAPI SetWakeupTime(BOOLEAN, EFI_TIME*);
  static EFI_STATUS EFIAPI SetVirtualAddressMap(UINTN, UINTN, UINT32, EFI_MEMORY_DESCRIPTOR*);
  static EFI_STATUS EFIAPI ConvertPointer(UINTN, VOID**);
  static EFI_STATUS EFIAPI GetNextHighMonotonicCount(UINT32*);
  static VOID EFIAPI ResetSystem(EFI_RESET_TYPE, EFI_STATUS, UINTN, VOID*);
  static EFI_STATUS EFIAPI UpdateCapsule(VOID**, UINTN, EFI_PHYSICAL_ADDRESS);
  static EFI_STATUS EFIAPI QueryCapsuleCapabilities(VOID**, UINTN, UINT64*, EFI_RESET_TYPE*);
  // Has no slot in the boot or runtime table; drivers reach it through the protocol that
  // InstallStatusCode() installs.
  static EFI_STATUS EFIAPI ReportStatusCode(EFI_STATUS_CODE_TYPE type, EFI_STATUS_CODE_VALUE value, UINT32 inst,
                                            const EFI_GUID* caller, EFI_STATUS_CODE_DATA* data);
};

}  // namespace tb
