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
// the installed DSDT; the producer sets the checksum. When the patched table
// will not install, the copy goes back in with those bytes restored, so the
// platform keeps its DSDT; the update has failed either way.
EFI_STATUS PatchDsdt(UINT8* Copy, UINT32 Length, UINTN TableKey, UINTN At, const VOID* Bytes, UINTN Size) {
  UINT8 Original[4];
  CopyBytes(Original, Copy + At, Size);
  CopyBytes(Copy + At, Bytes, Size);
  EFI_ACPI_TABLE_PROTOCOL* Table = gRouterPlatform.AcpiTable;
  Table->UninstallAcpiTable(Table, TableKey);
  TableKey = 0;
  EFI_STATUS Status = Table->InstallAcpiTable(Table, Copy, Length, &TableKey);
  if (EFI_ERROR(Status)) {
    CopyBytes(Copy + At, Original, Size);
    TableKey = 0;
    (void)Table->InstallAcpiTable(Table, Copy, Length, &TableKey);
  }
  return Status;
}

// The DSDT copy, once both protocols are there.
EFI_STATUS TakeDsdtCopy(UINT8** Copy, UINT32* Length, UINTN* TableKey) {
  if (gRouterPlatform.AcpiTable == nullptr) LocateAcpiProtocols();
  if (gRouterPlatform.AcpiTable == nullptr) return EFI_NOT_READY;
  EFI_STATUS Status = GetDsdtCopy(Copy, TableKey);
  if (EFI_ERROR(Status)) return Status;
  if (*Copy == nullptr) return EFI_NOT_FOUND;
  *Length = ReadLe32(*Copy + kAcpiHeaderLengthOffset);
  return EFI_SUCCESS;
}

}  // namespace

void LocateAcpiProtocols() {
  EFI_BOOT_SERVICES* Bs = gService.BootServices;
  VOID* Interface = nullptr;
  if (!EFI_ERROR(Bs->LocateProtocol(&gEfiAcpiSdtProtocolGuid, nullptr, &Interface))) {
    gRouterPlatform.AcpiSdt = static_cast<EFI_ACPI_SDT_PROTOCOL*>(Interface);
  }
  Interface = nullptr;
  if (!EFI_ERROR(Bs->LocateProtocol(&gEfiAcpiTableProtocolGuid, nullptr, &Interface))) {
    gRouterPlatform.AcpiTable = static_cast<EFI_ACPI_TABLE_PROTOCOL*>(Interface);
  }
}

EFI_STATUS GetDsdtCopy(UINT8** Copy, UINTN* TableKey) {
  *Copy = nullptr;
  if (gRouterPlatform.AcpiSdt == nullptr) LocateAcpiProtocols();
  if (gRouterPlatform.AcpiSdt == nullptr) return EFI_NOT_READY;
  for (UINTN Index = 0;; ++Index) {
    EFI_ACPI_SDT_HEADER* Table = nullptr;
    EFI_ACPI_TABLE_VERSION Version = 0;
    UINTN Key = 0;
    EFI_STATUS Status = gRouterPlatform.AcpiSdt->GetAcpiTable(Index, &Table, &Version, &Key);
    // Past the last table, or a producer error: either way nothing is there to read.
    if (EFI_ERROR(Status)) return Status;
    if (ReadLe32(Table) != kAcpiDsdtSignature) continue;
    UINT32 Length = ReadLe32(reinterpret_cast<const UINT8*>(Table) + kAcpiHeaderLengthOffset);
    // A table shorter than its own header has no AML to patch and no Length to trust.
    if (Length < sizeof(EFI_ACPI_DESCRIPTION_HEADER)) return EFI_NOT_FOUND;
    *Copy = static_cast<UINT8*>(PoolAllocCopy(EfiBootServicesData, Length, Table));
    *TableKey = Key;
    return EFI_SUCCESS;
  }
}

EFI_STATUS UpdateAcpiNameInteger(UINT32 Name, const VOID* Value, UINTN Size) {
  UINT8* Copy = nullptr;
  UINT32 Length = 0;
  UINTN TableKey = 0;
  EFI_STATUS Status = TakeDsdtCopy(&Copy, &Length, &TableKey);
  if (EFI_ERROR(Status)) return Status;

  // A match needs its prefix byte, and the value it would receive, inside the copy.
  UINTN ValueSize = (Size == 2 || Size == 4) ? Size : 0;
  UINTN At = 0;
  for (UINTN P = 1; P + 5 + ValueSize <= Length; ++P) {
    if (Copy[P - 1] == kAmlNameOp && ReadLe32(Copy + P) == Name) {
      At = P;
      break;
    }
  }
  if (At == 0) {
    Status = EFI_NOT_FOUND;
  } else if ((Size == 2 && Copy[At + 4] == kAmlWordPrefix) || (Size == 4 && Copy[At + 4] == kAmlDWordPrefix)) {
    Status = PatchDsdt(Copy, Length, TableKey, At + 5, Value, Size);
  } else {
    Status = EFI_BAD_BUFFER_SIZE;  // another encoding: the installed table stays
  }
  PoolFree(Copy);
  return Status;
}

EFI_STATUS RenameAcpiMethod(UINT32 Name, const UINT8* NewName) {
  UINT8* Copy = nullptr;
  UINT32 Length = 0;
  UINTN TableKey = 0;
  EFI_STATUS Status = TakeDsdtCopy(&Copy, &Length, &TableKey);
  if (EFI_ERROR(Status)) return Status;

  // MethodOp, a one- or two-byte PkgLength, then the name: calls of the
  // method elsewhere are bare names and keep the old one.
  Status = EFI_NOT_FOUND;
  for (UINTN P = 3; P + 4 <= Length; ++P) {
    if (ReadLe32(Copy + P) == Name && (Copy[P - 3] == kAmlMethodOp || Copy[P - 2] == kAmlMethodOp)) {
      Status = PatchDsdt(Copy, Length, TableKey, P, NewName, 4);
      break;
    }
  }
  PoolFree(Copy);
  return Status;
}

void IdentifyRouterControllers() {
  const ROUTER_INFO_HOB* Hob = gRouterPlatform.Hob;
  ROUTER_NVS_AREA* Nvs = gRouterPlatform.NvsInterface.Area;
  if (Hob == nullptr || Nvs == nullptr) return;
  for (UINTN I = 0; I < 2; ++I) {
    const ROUTER_CONTROLLER_INFO& Controller = Hob->Controller[I];
    if (!RouterControllerEnabled(Controller)) continue;
    UINT8 Device = 0, Function = 0;
    if (EFI_ERROR(MapRouterRootPort(Controller, &Device, &Function))) continue;

    UINTN Port = PciExpressAddress(0, Device, Function, 0);
    UINT8 Secondary = MmioRead8(Port + kPciSecondaryBusOffset);
    UINT8 Subordinate = MmioRead8(Port + kPciSubordinateBusOffset);
    UINT8 Bus = Secondary;
    BOOLEAN Lent = Secondary == 0x00 || Secondary == 0xFF;
    if (Lent) {
      MmioWrite8(Port + kPciSecondaryBusOffset, kTemporaryBus);
      MmioWrite8(Port + kPciSubordinateBusOffset, kTemporaryBus);
      Bus = kTemporaryBus;
    }
    // No force power here: a powered-down controller reads 0xFFFF and counts as absent.
    UINT16 DeviceId = MmioRead16(PciExpressAddress(Bus, 0, 0, kPciDeviceIdOffset));
    Nvs->ControllerEnabled[I] = IsRouterDeviceId(DeviceId) ? 1 : 0;
    if (Lent) {
      MmioWrite8(Port + kPciSecondaryBusOffset, Secondary);
      MmioWrite8(Port + kPciSubordinateBusOffset, Subordinate);
    }
  }
}

VOID EFIAPI OnEndOfDxeAcpiUpdate(EFI_EVENT Event, VOID* Context) {
  LocateAcpiProtocols();
  // Without its page there is no area to describe: an operation region at
  // address 0 would let the ACPI code write over low memory.
  ROUTER_NVS_AREA* Nvs = gRouterPlatform.NvsInterface.Area;
  if (Nvs != nullptr) {
    UINT8 Value[4];
    WriteLe32(Value, static_cast<UINT32>(reinterpret_cast<UINTN>(Nvs)));
    UpdateAcpiNameInteger(kNameTnvb, Value, 4);
    WriteLe16(Value, kRouterNvsAreaSize);
    UpdateAcpiNameInteger(kNameTnvl, Value, 2);
    Nvs->EndOfDxeDone = 3;
  }

  const ROUTER_INFO_HOB* Hob = gRouterPlatform.Hob;
  if (Hob == nullptr) return;
  const ROUTER_CONTROLLER_INFO& First = Hob->Controller[0];
  if (RouterControllerEnabled(First) && First.RenameMethod == 1) RenameAcpiMethod(kNameAtbt, First.MethodName);
  const ROUTER_CONTROLLER_INFO& Second = Hob->Controller[1];
  if (RouterControllerEnabled(Second) && Hob->SecondRenameInhibit == 0 && Second.RenameMethod == 1) {
    RenameAcpiMethod(kNameBtbt, Second.MethodName);
  }
  if (gRouterPlatform.IdentifyControllers) IdentifyRouterControllers();
}
