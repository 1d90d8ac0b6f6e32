// Shared by the host-router ACPI tests and fuzz target: the DSDT fixtures
// compiled from the ASL kept beside them, and a disassembly by iasl.
#pragma once

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/files.h"
#include "tests/support/tools.h"

namespace router_test {

using support::ReadFile;

// AML compiled by iasl from tests/router_platform/acpi/<name>.asl.
inline std::vector<uint8_t> Fixture(const std::string& name) {
  return ReadFile(std::string(FW_SOURCE_DIR) + "/tests/router_platform/acpi/" + name + ".aml");
}

// The ASL text iasl -d gives for the table (its header comment names a bad
// checksum), or nothing when iasl is missing: the caller checks the rest and
// then skips (tests/support/tools.h).
inline std::optional<std::string> Disassemble(const std::vector<uint8_t>& table, const std::string& stem) {
  if (!support::Installed("iasl")) return std::nullopt;
  auto dir = std::filesystem::temp_directory_path() / ("router_acpi_" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  auto aml = dir / (stem + ".aml");
  auto dsl = dir / (stem + ".dsl");
  {
    std::ofstream out(aml, std::ios::binary);
    out.write(reinterpret_cast<const char*>(table.data()), static_cast<std::streamsize>(table.size()));
  }
  std::string cmd = "iasl -d " + aml.string() + " >" + (dir / (stem + ".log")).string() + " 2>&1";
  int rc = std::system(cmd.c_str());
  std::vector<uint8_t> text = ReadFile(dsl.string());
  std::vector<uint8_t> log_bytes = ReadFile((dir / (stem + ".log")).string());
  std::string log(log_bytes.begin(), log_bytes.end());
  std::filesystem::remove_all(dir);
  if (rc != 0) return "iasl failed: " + log;
  std::string s(text.begin(), text.end());
  return s;
}

}  // namespace router_test
