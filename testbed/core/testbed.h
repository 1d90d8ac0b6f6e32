// The simulated DXE platform: boot and runtime services with real UEFI rules
// (events and priority levels, the protocol database, pool and pages with
// ownership tracking, variables, configuration tables, HOBs) over the board
// the drivers reach (testbed/hw/board.h). One test bed is current per process;
// the EFIAPI service entry points act on it.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "testbed/hw/board.h"
#include "testbed/hw/hw_bus.h"
#include "uefi/hob.h"
#include "uefi/system_table.h"

// Host-side ordering so GUIDs can key maps; firmware code uses GuidEqual.
inline bool operator<(const EFI_GUID& a, const EFI_GUID& b) { return __builtin_memcmp(&a, &b, 16) < 0; }
inline bool operator==(const EFI_GUID& a, const EFI_GUID& b) { return __builtin_memcmp(&a, &b, 16) == 0; }

namespace tb {
std::string GuidText(const EFI_GUID& g);

struct Allocation {
  void* ptr;
  uint64_t size;  // bytes (pages: pages * 4096)
  EFI_MEMORY_TYPE type;
  bool pages;
  uint64_t serial;  // 1-based allocation attempt number
};

// Pool and page memory. Every allocation attempt is counted; attempt N (from
// the last Reset) can be made to fail. Frees of unknown or already freed
// blocks are recorded in errors and refused. Pages come from one fixed range
// of the address space, lowest fit first, so a run gets the same page
// addresses every time (reports show the NVS area's); what the range cannot
// hold gets host pages.
class Memory {
 public:
  void FailAt(uint64_t n) { fail_at_ = n; }
  void FailFrom(uint64_t n) { fail_from_ = n; }
  void NoFailures() { fail_at_ = fail_from_ = 0; }
  uint64_t Attempts() const { return attempts_; }
  std::vector<Allocation> Live() const;
  // Live allocations made after attempt number `after`.
  std::vector<Allocation> LiveSince(uint64_t after) const;
  const Allocation* Find(const void* p) const;
  // The live block that holds P anywhere inside it, or null.
  const Allocation* Containing(const void* p) const;
  std::vector<std::string> errors;

  EFI_STATUS AllocatePool(EFI_MEMORY_TYPE type, UINTN size, void** out);
  EFI_STATUS FreePool(void* p);
  EFI_STATUS AllocatePages(EFI_ALLOCATE_TYPE how, EFI_MEMORY_TYPE type, UINTN pages, EFI_PHYSICAL_ADDRESS* mem);
  EFI_STATUS FreePages(EFI_PHYSICAL_ADDRESS mem, UINTN pages);
  ~Memory();
  // The fixed page range: 512 MiB from 512 MiB, below 4 GiB for the ACPI
  // areas and clear of where Linux puts MAP_32BIT mappings (1 to 2 GiB).
  static constexpr uint64_t kPageRangeBase = 0x20000000, kPageRangeSize = 0x20000000;

 private:
  bool ShouldFail();
  uint64_t attempts_ = 0, fail_at_ = 0, fail_from_ = 0;
  std::map<const void*, Allocation> live_;
  std::map<const void*, uint64_t> freed_;
};

// Builds a HOB list; Publish() puts it under EFI_HOB_LIST_GUID.
class HobBuilder {
 public:
  HobBuilder& Guid(const EFI_GUID& name, const std::vector<uint8_t>& data);
  HobBuilder& Fv(uint64_t base, uint64_t length);
  HobBuilder& Fv2(uint64_t base, uint64_t length, const EFI_GUID& fv_name, const EFI_GUID& file_name);
  HobBuilder& Fv3(uint64_t base, uint64_t length, uint32_t auth_status, bool extracted, const EFI_GUID& fv_name,
                  const EFI_GUID& file_name);
  // Any HOB: the header's type and length are filled in, Body follows it.
  HobBuilder& Raw(uint16_t type, const std::vector<uint8_t>& body, std::optional<uint16_t> length = {});
  std::vector<uint8_t> Bytes() const;  // ends with the end-of-list HOB

 private:
  std::vector<uint8_t> bytes_;
};

struct Variable {
  std::vector<uint8_t> data;
  uint32_t attributes;
};

struct EventInfo {
  uint32_t type;
  EFI_TPL tpl;
  EFI_EVENT_NOTIFY notify;
  void* context;
  std::optional<EFI_GUID> group;
  bool closed;
  uint64_t notifications;  // times the notify function ran
};

// A service called above the highest priority level UEFI allows it (or a
// RaiseTPL that lowers the level, a RestoreTPL that raises it).
struct TplViolation {
  std::string service;
  EFI_TPL tpl;    // the level at the call
  EFI_TPL limit;  // the highest level the service allows
  // The notification running at the time (innermost): its event group and
  // function; none when the call came from outside every notification.
  std::optional<EFI_GUID> group;
  EFI_EVENT_NOTIFY notify;
};
std::string Describe(const TplViolation& v);

struct VariableWrite {
  std::u16string name;
  EFI_GUID guid;
  uint32_t attributes;
  std::vector<uint8_t> data;
};

class TestBed {
 public:
  TestBed();
  ~TestBed();
  TestBed(const TestBed&) = delete;
  TestBed& operator=(const TestBed&) = delete;
  static TestBed& Current();
  static bool Active();

  EFI_SYSTEM_TABLE* SystemTable() { return &st_; }
  EFI_BOOT_SERVICES* BootServices() { return &bs_; }
  EFI_RUNTIME_SERVICES* RuntimeServices() { return &rt_; }
  EFI_HANDLE ImageHandle() const { return image_handle_; }

  Memory& Pool() { return mem_; }

  // Events and priority levels.
  EFI_TPL Tpl() const { return tpl_; }
  // Every service call above its level, in order. A test names those it
  // expects (service, level, and the event group whose notification makes
  // the call; no group: outside every group); the rest count as faults, which
  // the bed reports through on_unnamed_tpl_violation when it goes away.
  const std::vector<TplViolation>& TplViolations() const { return tpl_violations_; }
  void NameTplViolation(const std::string& service, EFI_TPL tpl, std::optional<EFI_GUID> group);
  bool IsNamed(const TplViolation& v) const;
  std::vector<TplViolation> UnnamedTplViolations() const;
  static void (*on_unnamed_tpl_violation)(const TplViolation&);
  void SignalGroup(const EFI_GUID& group);
  // Signals exit-boot-services events and the group, as ExitBootServices does.
  void ExitBootServices();
  std::vector<EventInfo> Events() const;
  std::optional<EventInfo> Event(EFI_EVENT e) const;

  // Protocol database (installs notify like InstallProtocolInterface).
  EFI_HANDLE Install(const EFI_GUID& guid, void* iface, EFI_HANDLE handle = nullptr);
  void Uninstall(EFI_HANDLE handle, const EFI_GUID& guid);
  void* Locate(const EFI_GUID& guid) const;
  void* HandleInterface(EFI_HANDLE handle, const EFI_GUID& guid) const;
  std::vector<EFI_HANDLE> HandlesWith(const EFI_GUID& guid) const;
  std::vector<std::pair<EFI_HANDLE, void*>> Instances(const EFI_GUID& guid) const;
  EFI_HANDLE NewHandle();
  // Every handle in creation order with its protocols in installation order
  // (read-only: no allocation, no notification).
  std::vector<std::pair<EFI_HANDLE, std::vector<std::pair<EFI_GUID, void*>>>> HandleDatabase() const;

  // Variables.
  void SetVariable(const std::u16string& name, const EFI_GUID& guid, const std::vector<uint8_t>& data,
                   uint32_t attributes = EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS |
                                         EFI_VARIABLE_RUNTIME_ACCESS);
  const Variable* FindVariable(const std::u16string& name, const EFI_GUID& guid) const;
  void DeleteVariable(const std::u16string& name, const EFI_GUID& guid);
  // GetVariable of this name (any vendor) returns Status from now on.
  void FailVariableRead(const std::u16string& name, EFI_STATUS status);
  void FailVariableWrite(const std::u16string& name, EFI_STATUS status);
  uint64_t VariableReads(const std::u16string& name) const;
  // The status a read of this name fails with (FailVariableRead), if any.
  std::optional<EFI_STATUS> VariableReadFailure(const std::u16string& name) const;
  std::vector<std::u16string> VariableReadNames() const;  // every name read so far, sorted
  const std::vector<VariableWrite>& VariableWrites() const { return var_writes_; }
  const std::map<std::pair<std::u16string, EFI_GUID>, Variable>& Variables() const { return vars_; }
  const std::vector<EFI_CONFIGURATION_TABLE>& ConfigTables() const { return tables_; }

  // Configuration tables.
  void* ConfigTable(const EFI_GUID& guid) const;

  // HOBs.
  HobBuilder& Hobs() { return hobs_; }
  void PublishHobs();

  // Hardware: the board the bed owns. The bus is forwarded since every access
  // of a driver arrives through it (the host side of the seam, CopyMem, SetMem).
  Board& Hardware() { return board_; }
  HwBus& Bus() { return board_.Bus(); }

  // Called before and after each notification function runs (for traces).
  std::function<void(EFI_EVENT event, bool begin)> on_notify;

  // The driver's endless loop. on_halt may leave by longjmp; otherwise the
  // process exits with kHaltExitCode after printing the reason.
  [[noreturn]] void Halt();
  std::function<void()> on_halt;
  static constexpr int kHaltExitCode = 86;

  // Status codes reported through EFI_STATUS_CODE_PROTOCOL, when installed
  // with InstallStatusCode().
  struct StatusReport {
    uint32_t type, value, instance;
    EFI_GUID caller{};  // zero when the caller gave none
    bool has_data = false;
  };
  void InstallStatusCode();
  std::vector<StatusReport> status_reports;

  // Service implementations (called by the EFIAPI entry points).
  struct Impl;

 private:
  friend struct Impl;
  EFI_SYSTEM_TABLE st_{};
  EFI_BOOT_SERVICES bs_{};
  EFI_RUNTIME_SERVICES rt_{};
  EFI_HANDLE image_handle_ = nullptr;
  Memory mem_;
  EFI_TPL tpl_ = TPL_APPLICATION;
  struct NamedViolation {
    std::string service;
    EFI_TPL tpl;
    std::optional<EFI_GUID> group;
  };
  std::vector<TplViolation> tpl_violations_;
  std::vector<NamedViolation> named_violations_;

  struct EventRec;
  struct HandleRec;
  struct NotifyRec;
  std::vector<std::unique_ptr<EventRec>> events_;
  std::vector<EventRec*> queue_;
  std::vector<EventRec*> running_;  // notifications running, innermost last
  std::vector<std::unique_ptr<HandleRec>> handles_;
  std::vector<std::unique_ptr<NotifyRec>> notifies_;
  uint64_t seq_ = 0;

  std::map<std::pair<std::u16string, EFI_GUID>, Variable> vars_;
  std::map<std::u16string, EFI_STATUS> var_read_fail_, var_write_fail_;
  std::map<std::u16string, uint64_t> var_reads_;
  std::vector<VariableWrite> var_writes_;

  std::vector<EFI_CONFIGURATION_TABLE> tables_;
  HobBuilder hobs_;
  std::vector<uint64_t> hob_store_;

  Board board_;
  std::unique_ptr<uint8_t[]> status_code_iface_;

  EventRec* FindEvent(EFI_EVENT e) const;
  HandleRec* FindHandle(EFI_HANDLE h) const;
  void Queue(EventRec* e);
  // False (and the call recorded) when the current level is above Limit.
  bool CheckTpl(const char* service, EFI_TPL limit);
  void RecordTpl(const char* service, EFI_TPL tpl, EFI_TPL limit);
  int internal_ = 0;  // depth of the bed's own service calls, which are not checked
  void Dispatch(EFI_TPL above);
  EFI_STATUS DoSignal(EventRec* e);
  void SyncTables();
};

}  // namespace tb
