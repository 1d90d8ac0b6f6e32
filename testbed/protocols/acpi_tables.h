// The platform's ACPI table store: EFI_ACPI_SDT_PROTOCOL (GetAcpiTable by
// index) and EFI_ACPI_TABLE_PROTOCOL (install copies the table and sets its
// checksum, uninstall by key) over one ordered list of tables. GetAcpiTable
// has no This pointer, so one store is current per process, like the bed.
#pragma once

#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "testbed/core/testbed.h"
#include "uefi/protocols/acpi_sdt.h"
#include "uefi/protocols/acpi_table.h"

namespace tb {

class AcpiTables {
 public:
  struct Options {
    bool sdt = true;    // install EFI_ACPI_SDT_PROTOCOL
    bool table = true;  // install EFI_ACPI_TABLE_PROTOCOL
  };
  explicit AcpiTables(TestBed& bed) : AcpiTables(bed, Options{}) {}
  AcpiTables(TestBed& bed, Options opts);
  ~AcpiTables();  // withdraws both protocols
  AcpiTables(const AcpiTables&) = delete;
  AcpiTables& operator=(const AcpiTables&) = delete;

  // A table as the platform installed it: Length and checksum are set. Returns its key.
  UINTN Add(std::vector<uint8_t> table);
  // Bytes kept exactly as given (a malformed table from a faulty producer).
  // Storage is zero-padded to the header size; Length must not exceed it.
  UINTN AddRaw(const std::vector<uint8_t>& bytes);

  struct Table {
    UINTN key;
    std::vector<uint8_t> bytes;
  };
  const std::vector<Table>& Tables() const { return tables_; }
  // First installed table with that signature, or null.
  const Table* Find(uint32_t signature) const;

  // Ordered record of the protocol calls: "get 0", "uninstall 3", "install 4".
  std::vector<std::string> log;
  // InstallAcpiTable returns this (nothing installed) when it is an error.
  EFI_STATUS install_status = EFI_SUCCESS;
  // Statuses of the next installs, in order, taken before install_status.
  std::deque<EFI_STATUS> install_results;
  // UninstallAcpiTable returns this (the table stays) when it is an error: a
  // producer that will not give up a table.
  EFI_STATUS uninstall_status = EFI_SUCCESS;
  // GetAcpiTable returns this (no table) when it is an error: a failing producer.
  EFI_STATUS get_status = EFI_SUCCESS;

  EFI_ACPI_SDT_PROTOCOL& Sdt() { return sdt_; }
  EFI_ACPI_TABLE_PROTOCOL& TableProtocol() { return table_; }

  static uint8_t Checksum(const std::vector<uint8_t>& t);  // 0 for a correct table
  static std::vector<uint8_t> Header(uint32_t signature, uint32_t length);

 private:
  static EFI_STATUS EFIAPI GetAcpiTable(UINTN Index, EFI_ACPI_SDT_HEADER** Table, EFI_ACPI_TABLE_VERSION* Version,
                                        UINTN* TableKey);
  static EFI_STATUS EFIAPI Install(EFI_ACPI_TABLE_PROTOCOL* This, VOID* Buffer, UINTN Size, UINTN* TableKey);
  static EFI_STATUS EFIAPI Uninstall(EFI_ACPI_TABLE_PROTOCOL* This, UINTN TableKey);

  TestBed& bed_;
  EFI_ACPI_SDT_PROTOCOL sdt_{};
  EFI_ACPI_TABLE_PROTOCOL table_{};
  std::vector<Table> tables_;
  UINTN next_key_ = 1;
  EFI_HANDLE sdt_handle_ = nullptr, table_handle_ = nullptr;
};

}  // namespace tb
