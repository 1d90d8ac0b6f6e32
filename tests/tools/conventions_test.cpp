// The conventions every tool keeps: help on stdout with status 0, a version
// line, and status 2 with the usage on stderr for an unknown option, an
// option without its value or nothing to work on.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <sstream>

#include "tests/support/tools.h"
#include "tools/bootcheck/bootcheck.h"
#include "tools/devpath/devpath_tool.h"
#include "tools/dxe_sim/dxe_sim.h"
#include "tools/efi_pack/efi_pack.h"
#include "tools/imagecheck/imagecheck.h"
#include "tools/siglist/siglist_tool.h"

namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// One tool under test: the name it prints in its usage and messages, its entry point, and an
// option that must be followed by a value.
struct Tool {
  const char* name;
  std::function<int(const std::vector<std::string>&, std::ostream&, std::ostream&)> run;
  const char* option_with_value;
};

// googletest finds this by its name and prints the tool's name for a parameter instead of its raw
// bytes.
void PrintTo(const Tool& t, std::ostream* os) { *os << t.name; }

class Conventions : public ::testing::TestWithParam<Tool> {
 protected:
  using Result = support::ToolRun;
  // Calls the tool's function in this process with string streams, so status, output and errors
  // can be compared without starting a program.
  Result Run(const std::vector<std::string>& args) { return support::RunTool(GetParam().run, args); }
};

TEST_P(Conventions, HelpVersionAndUsageErrors) {
  const std::string name = GetParam().name;
  for (const char* help : {"-h", "--help"}) {
    Result r = Run({help});
    EXPECT_EQ(0, r.rc) << help;
    EXPECT_THAT(r.out, StartsWith("usage: " + name)) << help;
    EXPECT_EQ("", r.err) << help;
  }
  Result v = Run({"--version"});
  EXPECT_EQ(0, v.rc);
  // The whole output is compared, so the version line must stand alone.
  EXPECT_EQ(name + " 1.0\n", v.out);

  // Given below as the last argument, with nothing behind it, to bring out the missing-value
  // message.
  const std::string opt = GetParam().option_with_value;
  struct Case {
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {{}, ""},
      {{"--no-such-option", "x"}, "unknown option --no-such-option"},
      {{opt}, opt + " needs a value"},
  };
  for (const Case& c : cases) {
    Result r = Run(c.args);
    EXPECT_EQ(2, r.rc) << c.message;
    // The message must come first and the usage after it, since the text is matched from its
    // start.
    EXPECT_THAT(r.err, StartsWith(name + ": " + c.message)) << c.message;
    EXPECT_THAT(r.err, HasSubstr("usage: " + name)) << c.message;
    EXPECT_EQ("", r.out) << c.message;
  }
}

// Puts the command in front of a long option: {"--guid"} becomes {"ffs", "--guid"}. Help and
// version belong to the tool itself and pass unchanged, as do "-h", which has a single dash, and
// an empty list, which must stay empty to test the case of nothing to work on.
std::vector<std::string> Sub(const std::string& sub, std::vector<std::string> args) {
  if (!args.empty() && args[0].rfind("--", 0) == 0 && args[0] != "--help" && args[0] != "--version")
    args.insert(args.begin(), sub);
  return args;
}

// Every tool listed here runs the whole test once. A new tool joins by adding a line with its
// name, function and one option that takes a value.
INSTANTIATE_TEST_SUITE_P(
    Tools, Conventions,
    ::testing::Values(Tool{"dxe-sim", tools::RunDxeSim, "--trace"},
                      // efi-bootcheck needs no argument (it checks this machine): a
                      // stray one stands in for the missing input of the others.
                      Tool{"efi-bootcheck",
                           [](const std::vector<std::string>& a, std::ostream& o, std::ostream& e) {
                             return tools::RunBootCheck(a.empty() ? std::vector<std::string>{"stray"} : a, o, e);
                           },
                           "--esp"},
                      Tool{"efi-imagecheck", tools::RunImageCheck, "--db"},
                      Tool{"efi-devpath", tools::RunEfiDevpath, "--hex"},
                      // efi-pack's options belong to a command: "efi-pack ffs --guid".
                      Tool{"efi-pack",
                           [](const std::vector<std::string>& a, std::ostream& o, std::ostream& e) {
                             return tools::RunEfiPack(Sub("ffs", a), o, e);
                           },
                           "--guid"},
                      Tool{"efi-siglist",
                           [](const std::vector<std::string>& a, std::ostream& o, std::ostream& e) {
                             return tools::RunEfiSiglist(Sub("make", a), o, e);
                           },
                           "--owner"}),
    [](const auto& info) {
      // Test names may hold just letters, digits and underscores, so "dxe-sim" becomes "dxe_sim".
      std::string n = info.param.name;
      for (char& c : n)
        if (c == '-') c = '_';
      return n;
    });

}  // namespace
