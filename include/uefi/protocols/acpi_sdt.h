// EFI_ACPI_SDT_PROTOCOL (PI 1.8, volume 5, section 9): read access to the
// installed ACPI tables and their AML objects. GetAcpiTable hands out the
// producer's own copy; the caller must not free or change it.
#pragma once

#include "uefi/acpi.h"
#include "uefi/base.h"

// Declares the interface through which a caller enumerates installed ACPI tables and walks their
// AML objects. GetAcpiTable yields a table together with a key. OpenSdt turns that key into a
// handle, which GetChild, GetOption and FindPath then navigate until Close releases it. Members
// are called at fixed offsets, so their order and signatures must match the firmware's.
inline constexpr EFI_GUID gEfiAcpiSdtProtocolGuid = {
    0xEB97088E, 0xCFDF, 0x49C6, {0xBE, 0x4B, 0xD9, 0x06, 0xA5, 0xB2, 0x0E, 0x86}};

typedef UINT32 EFI_ACPI_TABLE_VERSION;
// Each version is one bit, so a mask can name several: 2.0 and 3.0 together are 0x04 | 0x08 =
// 0x0C.
#define EFI_ACPI_TABLE_VERSION_NONE (1u << 0)
#define EFI_ACPI_TABLE_VERSION_1_0B (1u << 1)
#define EFI_ACPI_TABLE_VERSION_2_0 (1u << 2)
#define EFI_ACPI_TABLE_VERSION_3_0 (1u << 3)
#define EFI_ACPI_TABLE_VERSION_4_0 (1u << 4)
#define EFI_ACPI_TABLE_VERSION_5_0 (1u << 5)

typedef EFI_ACPI_DESCRIPTION_HEADER EFI_ACPI_SDT_HEADER;
typedef VOID* EFI_ACPI_HANDLE;
typedef UINT32 EFI_ACPI_DATA_TYPE;

typedef EFI_STATUS(EFIAPI* EFI_ACPI_NOTIFICATION_FN)(EFI_ACPI_SDT_HEADER* Table, EFI_ACPI_TABLE_VERSION Version,
                                                     UINTN TableKey);

// Index counts from zero, and EFI_NOT_FOUND ends the enumeration. TableKey is the value OpenSdt
// expects, not an index.
typedef EFI_STATUS(EFIAPI* EFI_ACPI_GET_ACPI_TABLE2)(UINTN Index, EFI_ACPI_SDT_HEADER** Table,
                                                     EFI_ACPI_TABLE_VERSION* Version, UINTN* TableKey);
// Register selects the direction: TRUE adds Notification, FALSE removes the same function pointer.
typedef EFI_STATUS(EFIAPI* EFI_ACPI_REGISTER_NOTIFY)(BOOLEAN Register, EFI_ACPI_NOTIFICATION_FN Notification);
typedef EFI_STATUS(EFIAPI* EFI_ACPI_OPEN)(VOID* Buffer, EFI_ACPI_HANDLE* Handle);
typedef EFI_STATUS(EFIAPI* EFI_ACPI_OPEN_SDT)(UINTN TableKey, EFI_ACPI_HANDLE* Handle);
typedef EFI_STATUS(EFIAPI* EFI_ACPI_CLOSE)(EFI_ACPI_HANDLE Handle);
typedef EFI_STATUS(EFIAPI* EFI_ACPI_GET_CHILD)(EFI_ACPI_HANDLE ParentHandle, EFI_ACPI_HANDLE* Handle);
typedef EFI_STATUS(EFIAPI* EFI_ACPI_GET_OPTION)(EFI_ACPI_HANDLE Handle, UINTN Index, EFI_ACPI_DATA_TYPE* DataType,
                                                const VOID** Data, UINTN* DataSize);
typedef EFI_STATUS(EFIAPI* EFI_ACPI_SET_OPTION)(EFI_ACPI_HANDLE Handle, UINTN Index, const VOID* Data, UINTN DataSize);
typedef EFI_STATUS(EFIAPI* EFI_ACPI_FIND_PATH)(EFI_ACPI_HANDLE HandleIn, VOID* AcpiPath, EFI_ACPI_HANDLE* HandleOut);

struct EFI_ACPI_SDT_PROTOCOL {
  EFI_ACPI_TABLE_VERSION AcpiVersion;
  EFI_ACPI_GET_ACPI_TABLE2 GetAcpiTable;
  EFI_ACPI_REGISTER_NOTIFY RegisterNotify;
  EFI_ACPI_OPEN Open;
  EFI_ACPI_OPEN_SDT OpenSdt;
  EFI_ACPI_CLOSE Close;
  EFI_ACPI_GET_CHILD GetChild;
  EFI_ACPI_GET_OPTION GetOption;
  EFI_ACPI_SET_OPTION SetOption;
  EFI_ACPI_FIND_PATH FindPath;
};
// The 4-byte AcpiVersion is followed by 4 padding bytes, then nine 8-byte pointers: 8 + 9 * 8 =
// 80.
static_assert(offsetof(EFI_ACPI_SDT_PROTOCOL, GetAcpiTable) == 8);
static_assert(offsetof(EFI_ACPI_SDT_PROTOCOL, FindPath) == 72);
static_assert(sizeof(EFI_ACPI_SDT_PROTOCOL) == 80);
