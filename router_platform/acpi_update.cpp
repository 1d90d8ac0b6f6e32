// End-of-DXE ACPI updates: the platform's tables are installed by now, so the
// DSDT learns where the NVS area is and which names the HOB gives the
// host-router methods, and the NVS area learns which root ports really carry
// a host-router controller.
#include "lib/base/mem.h"
#include "lib/hw/hw.h"
#include "lib/service/service.h"
#include "router_platform/router_platform.h"
#include "uefi/acpi.h"
#include "uefi/protocols/acpi_sdt.h"
#include "uefi/protocols/acpi_table.h"

namespace {

constexpr UINT8 kAmlNameOp = 0x08;
constexpr UINT8 kAmlWordPrefix = 0x0B;
constexpr UINT8 kAmlDWordPrefix = 0x0C;
constexpr UINT8 kAmlMethodOp = 0x14;

constexpr UINT32 kNameTnvb = 0x42564E54;  // "TNVB"
constexpr UINT32 kNameTnvl = 0x4C564E54;  // "TNVL"
constexpr UINT32 kNameAtbt = 0x54425441;  // "ATBT"
constexpr UINT32 kNameBtbt = 0x54425442;  // "BTBT"

// Bus number lent to a root port whose secondary bus is not programmed yet.
constexpr UINT8 kTemporaryBus = 0xF0;

// Writes Size new bytes at At of the DSDT copy and puts the copy in place of
// the installed DSDT; the producer sets the checksum. A DSDT the producer
// will not uninstall stays the only one: a second DSDT beside it would give
// the OS two definitions of every name. When the patched table will not
// install, the copy goes back in with those bytes restored, so the platform
// keeps its DSDT; the update has failed either way.
EFI_STATUS PatchDsdt(UINT8* Copy, UINT32 Length, UINTN TableKey, UINTN At, const VOID* Bytes, UINTN Size) {
  EFI_ACPI_TABLE_PROTOCOL* table = gRouterPlatform.AcpiTable;
  EFI_STATUS uninstalled = table->UninstallAcpiTable(table, TableKey);
  if (EFI_ERROR(uninstalled)) return uninstalled;
  UINT8 original[4];
  CopyBytes(original, Copy + At, Size);
  CopyBytes(Copy + At, Bytes, Size);
  TableKey = 0;
  EFI_STATUS status = table->InstallAcpiTable(table, Copy, Length, &TableKey);
  if (EFI_ERROR(status)) {
    CopyBytes(Copy + At, original, Size);
    TableKey = 0;
    (void)table->InstallAcpiTable(table, Copy, Length, &TableKey);
  }
  return status;
}

// The DSDT copy, once both protocols are there.
EFI_STATUS TakeDsdtCopy(UINT8** Copy, UINT32* Length, UINTN* TableKey) {
  if (gRouterPlatform.AcpiTable == nullptr) LocateAcpiProtocols();
  if (gRouterPlatform.AcpiTable == nullptr) return EFI_NOT_READY;
  EFI_STATUS status = GetDsdtCopy(Copy, TableKey);
  if (EFI_ERROR(status)) return status;
  if (*Copy == nullptr) return EFI_NOT_FOUND;
  *Length = ReadLe32(*Copy + kAcpiHeaderLengthOffset);
  return EFI_SUCCESS;
}

}  // namespace

void LocateAcpiProtocols() {
  EFI_BOOT_SERVICES* bs = gService.BootServices;
  VOID* interface = nullptr;
  if (!EFI_ERROR(bs->LocateProtocol(&gEfiAcpiSdtProtocolGuid, nullptr, &interface))) {
    gRouterPlatform.AcpiSdt = static_cast<EFI_ACPI_SDT_PROTOCOL*>(interface);
  }
  interface = nullptr;
  if (!EFI_ERROR(bs->LocateProtocol(&gEfiAcpiTableProtocolGuid, nullptr, &interface))) {
    gRouterPlatform.AcpiTable = static_cast<EFI_ACPI_TABLE_PROTOCOL*>(interface);
  }
}

EFI_STATUS GetDsdtCopy(UINT8** Copy, UINTN* TableKey) {
  *Copy = nullptr;
  if (gRouterPlatform.AcpiSdt == nullptr) LocateAcpiProtocols();
  if (gRouterPlatform.AcpiSdt == nullptr) return EFI_NOT_READY;
  for (UINTN index = 0;; ++index) {
    EFI_ACPI_SDT_HEADER* table = nullptr;
    EFI_ACPI_TABLE_VERSION version = 0;
    UINTN key = 0;
    EFI_STATUS status = gRouterPlatform.AcpiSdt->GetAcpiTable(index, &table, &version, &key);
    // Past the last table, or a producer error: either way nothing is there to read.
    if (EFI_ERROR(status)) return status;
    if (ReadLe32(table) != kAcpiDsdtSignature) continue;
    UINT32 length = ReadLe32(reinterpret_cast<const UINT8*>(table) + kAcpiHeaderLengthOffset);
    // A table shorter than its own header has no AML to patch and no Length to trust.
    if (length < sizeof(EFI_ACPI_DESCRIPTION_HEADER)) return EFI_NOT_FOUND;
    *Copy = static_cast<UINT8*>(PoolAllocCopy(EfiBootServicesData, length, table));
    *TableKey = key;
    return EFI_SUCCESS;
  }
}

EFI_STATUS UpdateAcpiNameInteger(UINT32 Name, const VOID* Value, UINTN Size) {
  UINT8* copy = nullptr;
  UINT32 length = 0;
  UINTN tableKey = 0;
  EFI_STATUS status = TakeDsdtCopy(&copy, &length, &tableKey);
  if (EFI_ERROR(status)) return status;

  // A match needs its prefix byte, and the value it would receive, inside the copy.
  UINTN valueSize = (Size == 2 || Size == 4) ? Size : 0;
  UINTN at = 0;
  for (UINTN p = 1; p + 5 + valueSize <= length; ++p) {
    if (copy[p - 1] == kAmlNameOp && ReadLe32(copy + p) == Name) {
      at = p;
      break;
    }
  }
  if (at == 0) {
    status = EFI_NOT_FOUND;
  } else if ((Size == 2 && copy[at + 4] == kAmlWordPrefix) || (Size == 4 && copy[at + 4] == kAmlDWordPrefix)) {
    status = PatchDsdt(copy, length, tableKey, at + 5, Value, Size);
  } else {
    status = EFI_BAD_BUFFER_SIZE;  // another encoding: the installed table stays
  }
  PoolFree(copy);
  return status;
}

EFI_STATUS RenameAcpiMethod(UINT32 Name, const UINT8* NewName) {
  UINT8* copy = nullptr;
  UINT32 length = 0;
  UINTN tableKey = 0;
  EFI_STATUS status = TakeDsdtCopy(&copy, &length, &tableKey);
  if (EFI_ERROR(status)) return status;

  // MethodOp, a one- or two-byte PkgLength, then the name: calls of the
  // method elsewhere are bare names and keep the old one.
  status = EFI_NOT_FOUND;
  for (UINTN p = 3; p + 4 <= length; ++p) {
    if (ReadLe32(copy + p) == Name && (copy[p - 3] == kAmlMethodOp || copy[p - 2] == kAmlMethodOp)) {
      status = PatchDsdt(copy, length, tableKey, p, NewName, 4);
      break;
    }
  }
  PoolFree(copy);
  return status;
}

void IdentifyRouterControllers() {
  const ROUTER_INFO_HOB* hob = gRouterPlatform.Hob;
  ROUTER_NVS_AREA* nvs = gRouterPlatform.NvsInterface.Area;
  if (hob == nullptr || nvs == nullptr) return;
  for (UINTN i = 0; i < 2; ++i) {
    const ROUTER_CONTROLLER_INFO& controller = hob->Controller[i];
    if (!RouterControllerEnabled(controller)) continue;
    UINT8 device = 0, function = 0;
    if (EFI_ERROR(MapRouterRootPort(controller, &device, &function))) continue;

    UINTN port = PciExpressAddress(0, device, function, 0);
    UINT8 secondary = MmioRead8(port + kPciSecondaryBusOffset);
    UINT8 subordinate = MmioRead8(port + kPciSubordinateBusOffset);
    UINT8 bus = secondary;
    BOOLEAN lent = secondary == 0x00 || secondary == 0xFF;
    if (lent) {
      MmioWrite8(port + kPciSecondaryBusOffset, kTemporaryBus);
      MmioWrite8(port + kPciSubordinateBusOffset, kTemporaryBus);
      bus = kTemporaryBus;
    }
    // No force power here: a powered-down controller reads 0xFFFF and counts as absent.
    UINT16 deviceId = MmioRead16(PciExpressAddress(bus, 0, 0, kPciDeviceIdOffset));
    nvs->ControllerEnabled[i] = IsRouterDeviceId(deviceId) ? 1 : 0;
    if (lent) {
      MmioWrite8(port + kPciSecondaryBusOffset, secondary);
      MmioWrite8(port + kPciSubordinateBusOffset, subordinate);
    }
  }
}

VOID EFIAPI OnEndOfDxeAcpiUpdate(EFI_EVENT Event, VOID* Context) {
  LocateAcpiProtocols();
  // Without its page there is no area to describe: an operation region at
  // address 0 would let the ACPI code write over low memory.
  ROUTER_NVS_AREA* nvs = gRouterPlatform.NvsInterface.Area;
  if (nvs != nullptr) {
    UINT8 value[4];
    WriteLe32(value, static_cast<UINT32>(reinterpret_cast<UINTN>(nvs)));
    UpdateAcpiNameInteger(kNameTnvb, value, 4);
    WriteLe16(value, kRouterNvsAreaSize);
    UpdateAcpiNameInteger(kNameTnvl, value, 2);
    nvs->EndOfDxeDone = 3;
  }

  const ROUTER_INFO_HOB* hob = gRouterPlatform.Hob;
  if (hob == nullptr) return;
  const ROUTER_CONTROLLER_INFO& first = hob->Controller[0];
  if (RouterControllerEnabled(first) && first.RenameMethod == 1) RenameAcpiMethod(kNameAtbt, first.MethodName);
  const ROUTER_CONTROLLER_INFO& second = hob->Controller[1];
  if (RouterControllerEnabled(second) && hob->SecondRenameInhibit == 0 && second.RenameMethod == 1) {
    RenameAcpiMethod(kNameBtbt, second.MethodName);
  }
  if (gRouterPlatform.IdentifyControllers) IdentifyRouterControllers();
}
