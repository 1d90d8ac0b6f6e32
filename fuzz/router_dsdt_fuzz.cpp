// The DSDT patcher on arbitrary table bytes: the input is the installed DSDT
// (its signature forced, its Length kept when it lies within the input), and
// both name updates and both method renames run on it.
#include <cstdint>
#include <cstring>
#include <vector>

#include "lib/service/service.h"
#include "router_platform/router_platform.h"
#include "testbed/core/testbed.h"
#include "testbed/protocols/acpi_tables.h"
#include "tests/support/module_state.h"
#include "uefi/acpi.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  tb::TestBed bed;
  support::ResetModuleStates();
  ServiceCapture(bed.SystemTable());
  tb::AcpiTables acpi(bed);

  std::vector<uint8_t> table(data, data + size);
  if (table.size() < 8) table.resize(8, 0);
  std::memcpy(table.data(), "DSDT", 4);
  uint32_t length = static_cast<uint32_t>(table[4] | (table[5] << 8) | (table[6] << 16) | (uint32_t{table[7]} << 24));
  if (length > table.size()) length = static_cast<uint32_t>(table.size());
  for (int i = 0; i < 4; ++i) table[4 + i] = static_cast<uint8_t>(length >> (8 * i));
  table.resize(length < 36 ? 36 : length, 0);
  acpi.AddRaw(table);

  UINT8 value[4] = {0x78, 0x56, 0x34, 0x12};
  UpdateAcpiNameInteger(0x42564E54, value, 4);  // TNVB
  UpdateAcpiNameInteger(0x4C564E54, value, 2);  // TNVL
  RenameAcpiMethod(0x54425441, reinterpret_cast<const UINT8*>("XTBT"));
  RenameAcpiMethod(0x54425442, reinterpret_cast<const UINT8*>("YTBT"));
  if (!bed.Pool().Live().empty()) __builtin_trap();  // every copy is freed
  support::ResetModuleStates();
  return 0;
}
