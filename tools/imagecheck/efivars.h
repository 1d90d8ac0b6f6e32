// The Secure Boot variables of a running machine, read from Linux's efivarfs
// (/sys/firmware/efi/efivars): one file per variable, named
// "<Name>-<vendor GUID>", holding the variable's 4-byte attribute word and
// then its data.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "tools/common/siglist_file.h"

namespace tools {

struct MachineVariable {
  uint32_t attributes;
  std::vector<uint8_t> data;
};

// "SecureBoot", "AuditMode" (global variables), "db", "dbx", "dbt" (image
// security database) as found in Dir; a variable without a file is left out,
// as the machine's firmware has none. Throws std::runtime_error naming the
// folder or the file when the folder cannot be listed or a file cannot be
// read, is a dangling link, is larger than kMaxVariableFile or is shorter
// than its attribute word.
std::map<std::string, MachineVariable> ReadMachineSecureBoot(const std::string& dir);

}  // namespace tools
