/*
 * Serves ACPI tables to code under test from one in-memory list, through function tables whose
 * entries are static functions. These find their object through g_current, which the constructor
 * sets and the destructor clears, so calls are only good in between. Tables enter through Add,
 * AddRaw or the install call and leave through the uninstall call. Index lookups follow list
 * order, while removal goes by key. The public status members let a test make a call fail after
 * its arguments pass the checks.
 */
#include "testbed/protocols/acpi_tables.h"

#include <cstdio>
#include <cstring>

namespace tb {
namespace {

AcpiTables* g_current = nullptr;

EFI_STATUS EFIAPI Unsupported() { return EFI_UNSUPPORTED; }

// Unsupported reads no arguments, so this one stub can fill a slot of any signature.
template <typename F>
F As(EFI_STATUS(EFIAPI* f)()) {
  return reinterpret_cast<F>(f);
}

// Little-endian read; bytes past the end count as zero, so 24 00 00 00 (hex) gives 36.
uint32_t Le32(const std::vector<uint8_t>& t, size_t at) {
  uint32_t v = 0;
  for (size_t i = 0; i < 4 && at + i < t.size(); ++i) v |= uint32_t{t[at + i]} << (8 * i);
  return v;
}

}  // namespace

AcpiTables::AcpiTables(TestBed& bed, Options opts) : bed_(bed) {
  if (g_current != nullptr) {
    fprintf(stderr, "test bed: one ACPI table store at a time\n");
    abort();
  }
  g_current = this;
  sdt_.AcpiVersion = EFI_ACPI_TABLE_VERSION_1_0B | EFI_ACPI_TABLE_VERSION_2_0 | EFI_ACPI_TABLE_VERSION_3_0 |
                     EFI_ACPI_TABLE_VERSION_4_0 | EFI_ACPI_TABLE_VERSION_5_0;
  sdt_.GetAcpiTable = GetAcpiTable;
  sdt_.RegisterNotify = As<EFI_ACPI_REGISTER_NOTIFY>(Unsupported);
  sdt_.Open = As<EFI_ACPI_OPEN>(Unsupported);
  sdt_.OpenSdt = As<EFI_ACPI_OPEN_SDT>(Unsupported);
  sdt_.Close = As<EFI_ACPI_CLOSE>(Unsupported);
  sdt_.GetChild = As<EFI_ACPI_GET_CHILD>(Unsupported);
  sdt_.GetOption = As<EFI_ACPI_GET_OPTION>(Unsupported);
  sdt_.SetOption = As<EFI_ACPI_SET_OPTION>(Unsupported);
  sdt_.FindPath = As<EFI_ACPI_FIND_PATH>(Unsupported);
  table_.InstallAcpiTable = Install;
  table_.UninstallAcpiTable = Uninstall;
  // Published last, once g_current and the function pointers are set.
  if (opts.sdt) sdt_handle_ = bed_.Install(gEfiAcpiSdtProtocolGuid, &sdt_);
  if (opts.table) table_handle_ = bed_.Install(gEfiAcpiTableProtocolGuid, &table_);
}

AcpiTables::~AcpiTables() {
  if (sdt_handle_ != nullptr) bed_.Uninstall(sdt_handle_, gEfiAcpiSdtProtocolGuid);
  if (table_handle_ != nullptr) bed_.Uninstall(table_handle_, gEfiAcpiTableProtocolGuid);
  g_current = nullptr;
}

uint8_t AcpiTables::Checksum(const std::vector<uint8_t>& t) {
  uint8_t sum = 0;
  for (uint8_t b : t) sum = static_cast<uint8_t>(sum + b);
  return sum;
}

// Length is written as given even below 36: Header(sig, 20) gives 36 bytes whose Length says 20.
// The checksum stays zero until Add computes it.
std::vector<uint8_t> AcpiTables::Header(uint32_t signature, uint32_t length) {
  std::vector<uint8_t> t(length < 36 ? 36 : length, 0);
  for (int i = 0; i < 4; ++i) {
    t[i] = static_cast<uint8_t>(signature >> (8 * i));
    t[4 + i] = static_cast<uint8_t>(length >> (8 * i));
  }
  t[8] = 2;
  std::memcpy(&t[10], "OEMID ", 6);
  std::memcpy(&t[16], "TESTBED ", 8);
  return t;
}

UINTN AcpiTables::Add(std::vector<uint8_t> table) {
  if (table.size() < 36) table.resize(36, 0);
  uint32_t len = static_cast<uint32_t>(table.size());
  for (int i = 0; i < 4; ++i) table[4 + i] = static_cast<uint8_t>(len >> (8 * i));
  // The old checksum must not count in the new sum. If the other bytes sum to 0x3A, the result is
  // 0xC6; a sum of 0 gives 0x100, which truncates to 0.
  table[9] = 0;
  table[9] = static_cast<uint8_t>(0x100 - Checksum(table));
  tables_.push_back({next_key_, std::move(table)});
  return next_key_++;
}

UINTN AcpiTables::AddRaw(const std::vector<uint8_t>& bytes) {
  std::vector<uint8_t> t = bytes;
  if (t.size() < 36) t.resize(36, 0);
  // A larger Length would send a reader past the end of the vector.
  if (Le32(t, 4) > t.size()) {
    fprintf(stderr, "test bed: AddRaw: Length %u beyond the %zu stored bytes\n", Le32(t, 4), t.size());
    abort();
  }
  tables_.push_back({next_key_, std::move(t)});
  return next_key_++;
}

const AcpiTables::Table* AcpiTables::Find(uint32_t signature) const {
  for (const Table& t : tables_)
    if (Le32(t.bytes, 0) == signature) return &t;
  return nullptr;
}

EFI_STATUS EFIAPI AcpiTables::GetAcpiTable(UINTN Index, EFI_ACPI_SDT_HEADER** Table, EFI_ACPI_TABLE_VERSION* Version,
                                           UINTN* TableKey) {
  AcpiTables* s = g_current;
  s->log.push_back("get " + std::to_string(Index));
  if (Table == nullptr || Version == nullptr || TableKey == nullptr) return EFI_INVALID_PARAMETER;
  if (EFI_ERROR(s->get_status)) return s->get_status;
  if (Index >= s->tables_.size()) return EFI_NOT_FOUND;
  // The caller gets a pointer into the stored bytes, not a copy: writes change the store, and the
  // pointer dies when the table is uninstalled.
  AcpiTables::Table& t = s->tables_[Index];
  *Table = reinterpret_cast<EFI_ACPI_SDT_HEADER*>(t.bytes.data());
  *Version = s->sdt_.AcpiVersion;
  *TableKey = t.key;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI AcpiTables::Install(EFI_ACPI_TABLE_PROTOCOL* This, VOID* Buffer, UINTN Size, UINTN* TableKey) {
  AcpiTables* s = g_current;
  s->log.push_back("install");
  if (This != &s->table_ || Buffer == nullptr || TableKey == nullptr || Size < 36) return EFI_INVALID_PARAMETER;
  const uint8_t* b = static_cast<const uint8_t*>(Buffer);
  std::vector<uint8_t> t(b, b + Size);
  if (Le32(t, 4) != Size) return EFI_INVALID_PARAMETER;  // size and header out of step
  // Rejected arguments return above, so they use up no queued result. A queued success also
  // overrides a failing install_status.
  EFI_STATUS result = s->install_status;
  if (!s->install_results.empty()) {
    result = s->install_results.front();
    s->install_results.pop_front();
  }
  if (EFI_ERROR(result)) return result;
  *TableKey = s->Add(std::move(t));
  // Only a successful install gets its key in the log; a failed one stays "install".
  s->log.back() += " " + std::to_string(*TableKey);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI AcpiTables::Uninstall(EFI_ACPI_TABLE_PROTOCOL* This, UINTN TableKey) {
  AcpiTables* s = g_current;
  s->log.push_back("uninstall " + std::to_string(TableKey));
  if (This != &s->table_) return EFI_INVALID_PARAMETER;
  if (EFI_ERROR(s->uninstall_status)) return s->uninstall_status;
  for (auto it = s->tables_.begin(); it != s->tables_.end(); ++it) {
    if (it->key == TableKey) {
      // Later tables move down one index but keep their keys, and a freed key is not handed out
      // again.
      s->tables_.erase(it);
      return EFI_SUCCESS;
    }
  }
  return EFI_NOT_FOUND;
}

}  // namespace tb
