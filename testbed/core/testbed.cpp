#include "testbed/core/testbed.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "testbed/core/services.h"
#include "uefi/guids.h"
#include "uefi/protocols/status_code.h"

namespace tb {

TestBed* g_current = nullptr;

std::string GuidText(const EFI_GUID& g) {
  // The text is 32 hex digits and 4 hyphens, so 37 bytes with the terminator.
  char buf[40];
  snprintf(buf, sizeof buf, "%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X", g.Data1, g.Data2, g.Data3, g.Data4[0],
           g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4], g.Data4[5], g.Data4[6], g.Data4[7]);
  return buf;
}

// The services without a part of their own: images, time, watchdog, drivers,
// memory helpers, reset and capsules.

EFI_STATUS EFIAPI TestBed::Impl::LoadImage(BOOLEAN, EFI_HANDLE, EFI_DEVICE_PATH_PROTOCOL*, VOID*, UINTN, EFI_HANDLE*) {
  // The check comes first even though the service is unsupported, so a call from too high a level
  // is still recorded.
  Check("LoadImage", TPL_APPLICATION);
  return EFI_UNSUPPORTED;
}

EFI_STATUS EFIAPI TestBed::Impl::StartImage(EFI_HANDLE, UINTN*, CHAR16**) {
  Check("StartImage", TPL_APPLICATION);
  return EFI_UNSUPPORTED;
}

EFI_STATUS EFIAPI TestBed::Impl::Exit(EFI_HANDLE, EFI_STATUS, UINTN, CHAR16*) {
  Check("Exit", TPL_CALLBACK);
  return EFI_UNSUPPORTED;
}

EFI_STATUS EFIAPI TestBed::Impl::UnloadImage(EFI_HANDLE) {
  Check("UnloadImage", TPL_CALLBACK);
  return EFI_UNSUPPORTED;
}

EFI_STATUS EFIAPI TestBed::Impl::ExitBootServices(EFI_HANDLE, UINTN) {
  Check("ExitBootServices", TPL_APPLICATION);
  // The image handle and map key are ignored, so no key is ever refused as stale; the member
  // function does the signalling.
  B().ExitBootServices();
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI TestBed::Impl::GetNextMonotonicCount(UINT64* c) {
  Check("GetNextMonotonicCount", TPL_HIGH_LEVEL);
  // Static, so the count runs on across beds: if one bed handed out 3 last, the next bed's first
  // value is 4.
  static uint64_t n = 0;
  if (c == nullptr) return EFI_INVALID_PARAMETER;
  *c = ++n;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI TestBed::Impl::Stall(UINTN us) {
  Check("Stall", TPL_HIGH_LEVEL);
  B().board_.Clock().Advance(static_cast<uint64_t>(us) * 1000);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI TestBed::Impl::SetWatchdogTimer(UINTN, UINT64, UINTN, CHAR16*) {
  Check("SetWatchdogTimer", TPL_CALLBACK);
  // Reports success but arms nothing, so a driver can set or disable the watchdog without effect.
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI TestBed::Impl::ConnectController(EFI_HANDLE, EFI_HANDLE*, EFI_DEVICE_PATH_PROTOCOL*, BOOLEAN) {
  Check("ConnectController", TPL_CALLBACK);
  return EFI_UNSUPPORTED;
}

EFI_STATUS EFIAPI TestBed::Impl::DisconnectController(EFI_HANDLE, EFI_HANDLE, EFI_HANDLE) {
  Check("DisconnectController", TPL_CALLBACK);
  return EFI_UNSUPPORTED;
}

EFI_STATUS EFIAPI TestBed::Impl::CalculateCrc32(VOID* data, UINTN size, UINT32* crc) {
  if (data == nullptr || crc == nullptr || size == 0) return EFI_INVALID_PARAMETER;
  // Starting from all ones and inverting at the end gives the standard CRC-32; the nine ASCII
  // bytes 123456789 yield 0xCBF43926.
  uint32_t c = 0xFFFFFFFFu;
  auto* p = static_cast<const uint8_t*>(data);
  for (UINTN i = 0; i < size; ++i) {
    c ^= p[i];
    // The term 0u - (c & 1) is all ones when the low bit is set and zero otherwise, so the
    // polynomial is mixed in only when a 1 is shifted out: 1 becomes 0xEDB88320, while 2 becomes
    // 1.
    for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xEDB88320u & (0u - (c & 1)));
  }
  *crc = ~c;
  return EFI_SUCCESS;
}

// Copies that touch a hardware window go through the models byte by byte.
VOID EFIAPI TestBed::Impl::CopyMem(VOID* dst, VOID* src, UINTN n) {
  HwBus& bus = B().Bus();
  auto d = reinterpret_cast<uint64_t>(dst), s = reinterpret_cast<uint64_t>(src);
  if (n != 0 && (bus.IsHardware(d) || bus.IsHardware(s) || bus.IsHardware(d + n - 1) || bus.IsHardware(s + n - 1))) {
    std::vector<uint8_t> tmp(n);
    for (UINTN i = 0; i < n; ++i)
      tmp[i] = bus.IsHardware(s + i) ? static_cast<uint8_t>(bus.MmioRead(s + i, 1)) : static_cast<uint8_t*>(src)[i];
    for (UINTN i = 0; i < n; ++i) {
      if (bus.IsHardware(d + i))
        bus.MmioWrite(d + i, 1, tmp[i]);
      else
        static_cast<uint8_t*>(dst)[i] = tmp[i];
    }
    return;
  }
  memmove(dst, src, n);
}

VOID EFIAPI TestBed::Impl::SetMem(VOID* buf, UINTN n, UINT8 v) {
  HwBus& bus = B().Bus();
  auto d = reinterpret_cast<uint64_t>(buf);
  if (n != 0 && (bus.IsHardware(d) || bus.IsHardware(d + n - 1))) {
    for (UINTN i = 0; i < n; ++i) bus.MmioWrite(d + i, 1, v);
    return;
  }
  memset(buf, v, n);
}

// Runtime services.

EFI_STATUS EFIAPI TestBed::Impl::GetTime(EFI_TIME* t, VOID*) {
  Check("GetTime", TPL_CALLBACK);
  // The time returned is a constant, so results do not depend on the host's clock; 0x7FF is UEFI's
  // value for an unspecified time zone.
  if (t == nullptr) return EFI_INVALID_PARAMETER;
  *t = EFI_TIME{2026, 12, 23, 12, 0, 0, 0, 0, 0x7FF, 0, 0};
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI TestBed::Impl::SetTime(EFI_TIME*) {
  Check("SetTime", TPL_CALLBACK);
  return EFI_UNSUPPORTED;
}

EFI_STATUS EFIAPI TestBed::Impl::GetWakeupTime(BOOLEAN*, BOOLEAN*, EFI_TIME*) {
  Check("GetWakeupTime", TPL_CALLBACK);
  return EFI_UNSUPPORTED;
}

EFI_STATUS EFIAPI TestBed::Impl::SetWakeupTime(BOOLEAN, EFI_TIME*) {
  Check("SetWakeupTime", TPL_CALLBACK);
  return EFI_UNSUPPORTED;
}

EFI_STATUS EFIAPI TestBed::Impl::SetVirtualAddressMap(UINTN, UINTN, UINT32, EFI_MEMORY_DESCRIPTOR*) {
  return EFI_UNSUPPORTED;
}

EFI_STATUS EFIAPI TestBed::Impl::ConvertPointer(UINTN, VOID**) { return EFI_UNSUPPORTED; }

EFI_STATUS EFIAPI TestBed::Impl::GetNextHighMonotonicCount(UINT32*) { return EFI_UNSUPPORTED; }

VOID EFIAPI TestBed::Impl::ResetSystem(EFI_RESET_TYPE, EFI_STATUS, UINTN, VOID*) {
  Check("ResetSystem", TPL_HIGH_LEVEL);
  fprintf(stderr, "test bed: ResetSystem called\n");
  // Halt does not return, so neither does this service. The line printed above tells a reset apart
  // from a plain halt, whose message follows.
  B().Halt();
}

EFI_STATUS EFIAPI TestBed::Impl::UpdateCapsule(VOID**, UINTN, EFI_PHYSICAL_ADDRESS) { return EFI_UNSUPPORTED; }

EFI_STATUS EFIAPI TestBed::Impl::QueryCapsuleCapabilities(VOID**, UINTN, UINT64*, EFI_RESET_TYPE*) {
  return EFI_UNSUPPORTED;
}

EFI_STATUS EFIAPI TestBed::Impl::ReportStatusCode(EFI_STATUS_CODE_TYPE type, EFI_STATUS_CODE_VALUE value, UINT32 inst,
                                                  const EFI_GUID* caller, EFI_STATUS_CODE_DATA* data) {
  // The caller GUID is copied and becomes zero when none was given. Of the extended data only its
  // presence is kept, not its contents.
  B().status_reports.push_back({type, value, inst, caller != nullptr ? *caller : EFI_GUID{}, data != nullptr});
  return EFI_SUCCESS;
}

TestBed::TestBed() {
  if (g_current != nullptr) {
    fprintf(stderr, "test bed: only one may be active at a time\n");
    abort();
  }
  g_current = this;
  using I = Impl;
  bs_.Hdr = {EFI_BOOT_SERVICES_SIGNATURE, (2u << 16) | 100, sizeof(EFI_BOOT_SERVICES), 0, 0};
  bs_.RaiseTPL = I::RaiseTPL;
  bs_.RestoreTPL = I::RestoreTPL;
  bs_.AllocatePages = I::AllocatePages;
  bs_.FreePages = I::FreePages;
  bs_.GetMemoryMap = nullptr;
  bs_.AllocatePool = I::AllocatePool;
  bs_.FreePool = I::FreePool;
  bs_.CreateEvent = I::CreateEvent;
  bs_.SetTimer = I::SetTimer;
  bs_.WaitForEvent = I::WaitForEvent;
  bs_.SignalEvent = I::SignalEvent;
  bs_.CloseEvent = I::CloseEvent;
  bs_.CheckEvent = I::CheckEvent;
  bs_.InstallProtocolInterface = I::InstallProtocolInterface;
  bs_.ReinstallProtocolInterface = I::ReinstallProtocolInterface;
  bs_.UninstallProtocolInterface = I::UninstallProtocolInterface;
  bs_.HandleProtocol = I::HandleProtocol;
  bs_.RegisterProtocolNotify = I::RegisterProtocolNotify;
  bs_.LocateHandle = I::LocateHandle;
  bs_.LocateDevicePath = I::LocateDevicePath;
  bs_.InstallConfigurationTable = I::InstallConfigurationTable;
  bs_.LoadImage = I::LoadImage;
  bs_.StartImage = I::StartImage;
  bs_.Exit = I::Exit;
  bs_.UnloadImage = I::UnloadImage;
  bs_.ExitBootServices = I::ExitBootServices;
  bs_.GetNextMonotonicCount = I::GetNextMonotonicCount;
  bs_.Stall = I::Stall;
  bs_.SetWatchdogTimer = I::SetWatchdogTimer;
  bs_.ConnectController = I::ConnectController;
  bs_.DisconnectController = I::DisconnectController;
  bs_.OpenProtocol = I::OpenProtocol;
  bs_.CloseProtocol = I::CloseProtocol;
  bs_.OpenProtocolInformation = I::OpenProtocolInformation;
  bs_.ProtocolsPerHandle = I::ProtocolsPerHandle;
  bs_.LocateHandleBuffer = I::LocateHandleBuffer;
  bs_.LocateProtocol = I::LocateProtocol;
  bs_.InstallMultipleProtocolInterfaces = I::InstallMultipleProtocolInterfaces;
  bs_.UninstallMultipleProtocolInterfaces = I::UninstallMultipleProtocolInterfaces;
  bs_.CalculateCrc32 = I::CalculateCrc32;
  bs_.CopyMem = I::CopyMem;
  bs_.SetMem = I::SetMem;
  bs_.CreateEventEx = I::CreateEventEx;

  rt_.Hdr = {EFI_RUNTIME_SERVICES_SIGNATURE, (2u << 16) | 100, sizeof(EFI_RUNTIME_SERVICES), 0, 0};
  rt_.GetTime = I::GetTime;
  rt_.SetTime = I::SetTime;
  rt_.GetWakeupTime = I::GetWakeupTime;
  rt_.SetWakeupTime = I::SetWakeupTime;
  rt_.SetVirtualAddressMap = I::SetVirtualAddressMap;
  rt_.ConvertPointer = I::ConvertPointer;
  rt_.GetVariable = I::GetVariable;
  rt_.GetNextVariableName = I::GetNextVariableName;
  rt_.SetVariable = I::SetVariable;
  rt_.GetNextHighMonotonicCount = I::GetNextHighMonotonicCount;
  rt_.ResetSystem = I::ResetSystem;
  rt_.UpdateCapsule = I::UpdateCapsule;
  rt_.QueryCapsuleCapabilities = I::QueryCapsuleCapabilities;
  rt_.QueryVariableInfo = I::QueryVariableInfo;

  st_.Hdr = {EFI_SYSTEM_TABLE_SIGNATURE, (2u << 16) | 100, sizeof(EFI_SYSTEM_TABLE), 0, 0};
  static char16_t vendor[] = u"Test bed";
  st_.FirmwareVendor = vendor;
  st_.FirmwareRevision = 1;
  st_.BootServices = &bs_;
  st_.RuntimeServices = &rt_;
  SyncTables();

  image_handle_ = NewHandle();
}

TestBed::~TestBed() {
  // Runs before g_current is cleared, so the callback can still use TestBed::Current().
  if (on_unnamed_tpl_violation != nullptr)
    for (const TplViolation& v : UnnamedTplViolations()) on_unnamed_tpl_violation(v);
  g_current = nullptr;
}

TestBed& TestBed::Current() {
  // Aborts instead of returning null; code that can run without a bed asks Active() first.
  if (g_current == nullptr) {
    fprintf(stderr, "test bed: no test bed is active\n");
    abort();
  }
  return *g_current;
}
bool TestBed::Active() { return g_current != nullptr; }

void TestBed::InstallStatusCode() {
  // The bed owns this zeroed buffer while the protocol database points into it. Call this at most
  // once per bed, since a new buffer frees the old one.
  status_code_iface_ = std::make_unique<uint8_t[]>(sizeof(EFI_STATUS_CODE_PROTOCOL));
  auto* p = reinterpret_cast<EFI_STATUS_CODE_PROTOCOL*>(status_code_iface_.get());
  // Must be set before Install, which can notify code that uses the protocol at once.
  p->ReportStatusCode = Impl::ReportStatusCode;
  Install(gEfiStatusCodeRuntimeProtocolGuid, p);
}

void TestBed::Halt() {
  // The hook may leave by longjmp; if it returns, the process ends below.
  if (on_halt) on_halt();
  fprintf(stderr, "test bed: the driver halted (CpuDeadLoop)\n");
  fflush(stderr);
  // _Exit skips destructors and exit handlers, hence the flush above. The bed's destructor does
  // not run either, so unnamed violations go unreported on this path.
  std::_Exit(kHaltExitCode);
}

}  // namespace tb
