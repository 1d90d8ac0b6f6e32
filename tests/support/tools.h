// Outside tools the tests ask as witnesses (openssl, osslsigncode, pesign,
// efitools, iasl, llvm-objdump, ...). A test that needs one the machine lacks
// says so and is skipped, never passed: SKIP_UNLESS_INSTALLED at the start,
// or, where the rest of a test stands without the witness, the test does the
// rest and then skips with Missing()'s answer. scripts/setup installs them all.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <initializer_list>
#include <ostream>
#include <string>
#include <vector>

namespace support {

// On PATH (asked once per name).
bool Installed(const std::string& tool);
// The first of `tools` that is not installed, or empty when all are.
std::string Missing(std::initializer_list<std::string> tools);

// One of our own tools run in-process: its exit status and what it wrote.
struct ToolRun {
  int rc;
  std::string out, err;
};
using ToolMain = std::function<int(const std::vector<std::string>&, std::ostream&, std::ostream&)>;
ToolRun RunTool(const ToolMain& tool, const std::vector<std::string>& args);

// One row of a command-line table: the arguments, the exit status they give
// and a text the output and the error stream each hold ("" for any).
struct CliCase {
  const char* name;
  std::vector<std::string> args;
  int rc;
  const char* in_out;
  const char* in_err;
};
inline void PrintTo(const CliCase& c, std::ostream* os) { *os << c.name; }

}  // namespace support

// Skips the test, naming the tool, unless every one listed is installed.
#define SKIP_UNLESS_INSTALLED(...)                                                               \
  if (const std::string missing_tool = ::support::Missing({__VA_ARGS__}); !missing_tool.empty()) \
  GTEST_SKIP() << missing_tool << " is not installed (scripts/setup installs it)"
