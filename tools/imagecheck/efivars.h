// The Secure Boot variables of a running machine, read from Linux's efivarfs
// (/sys/firmware/efi/efivars): one file per variable, named
// "<Name>-<vendor GUID>", holding the variable's 4-byte attribute word and
// then its data.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "tools/common/siglist_file.h"

namespace tools {

struct MachineVariable {
  uint32_t attributes;
  std::vector<uint8_t> data;
};

// The vendor GUIDs as efivarfs names them: EFI_GLOBAL_VARIABLE and
// EFI_IMAGE_SECURITY_DATABASE_GUID.
constexpr const char* kEfivarsGlobal = "8be4df61-93ca-11d2-aa0d-00e098032b8c";
constexpr const char* kEfivarsImageSecurity = "d719b2cb-3d3a-4596-a3bc-dad00e67656f";

// One variable's file, "<Name>-<guid>"; nullopt when the machine has none.
// Throws std::runtime_error naming the file when it cannot be read or is
// shorter than its attribute word.
std::optional<MachineVariable> ReadMachineVariable(const std::string& dir, const std::string& name,
                                                   const std::string& guid);
// Throws std::runtime_error naming the folder when it cannot be listed.
void CheckEfivarsFolder(const std::string& dir);

// "SecureBoot", "AuditMode" (global variables), "db", "dbx", "dbt" (image
// security database) as found in Dir; a variable without a file is left out,
// as the machine's firmware has none. Throws std::runtime_error naming the
// folder or the file when the folder cannot be listed or a file cannot be
// read, is a dangling link, is larger than kMaxVariableFile or is shorter
// than its attribute word.
std::map<std::string, MachineVariable> ReadMachineSecureBoot(const std::string& dir);

}  // namespace tools
