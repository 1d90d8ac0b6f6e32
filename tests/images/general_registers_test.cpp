// The images use the general-purpose registers only (-mgeneral-regs-only):
// no x87, MMX or SSE instruction and no access to their state, so nothing a
// driver does depends on how its caller keeps the floating-point and vector
// registers. llvm-objdump is the witness.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "fw/drivers.h"
#include "tests/support/pe_patch.h"
#include "tests/support/tools.h"

namespace {

// Why one line of `llvm-objdump -d --no-show-raw-insn` (AT&T syntax) names an
// instruction beyond the general-purpose registers, or empty when it does not.
std::string BeyondGeneralRegisters(const std::string& line) {
  // An instruction line: the address, a colon, then a tab before the text.
  size_t start = line.find_first_not_of(' ');
  size_t colon = line.find(':');
  size_t tab = line.find('\t');
  if (start == std::string::npos || colon == std::string::npos || tab == std::string::npos || colon > tab ||
      colon == start || line.find_first_not_of("0123456789abcdef", start) != colon)
    return "";
  std::string insn = line.substr(tab + 1);
  std::string mnemonic = insn.substr(0, insn.find_first_of(" \t\n"));
  for (const char* reg : {"%xmm", "%ymm", "%zmm", "%mm", "%st"}) {
    if (insn.find(reg) != std::string::npos) return std::string("uses ") + (reg + 1);
  }
  // Every x87 mnemonic starts with f, and no general-purpose one does.
  if (!mnemonic.empty() && mnemonic[0] == 'f') return "an x87 instruction";
  for (const char* state : {"ldmxcsr", "stmxcsr", "emms"}) {
    if (mnemonic == state) return "SSE or MMX state";
  }
  return "";
}

TEST(GeneralRegisters, ClassifierTable) {
  struct Case {
    const char* line;
    bool beyond;
  } cases[] = {
      {"   180001000:\tmovq\t%rcx, %rax", false},
      {"   180001000:\tmovl\t%fs:16, %eax", false},
      {"1800020e3:     \tmovups\t(%rsi,%r15), %xmm0", true},
      {"   180001000:\tmovaps\t%xmm6, 32(%rsp)", true},
      {"   180001000:\tmovd\t%eax, %mm0", true},
      {"   180001000:\tfldcw\t8(%rsp)", true},
      {"   180001000:\tfld1", true},
      {"   180001000:\tfstp\t%st(1)", true},
      {"   180001000:\tldmxcsr\t(%rax)", true},
      {"   180001000:\trep\t\tstosb\t%al, %es:(%rdi)", false},
      {"0000000180001000 <.text>:", false},
  };
  for (const Case& c : cases) EXPECT_EQ(c.beyond, !BeyondGeneralRegisters(c.line).empty()) << c.line;
}

TEST(GeneralRegisters, ShippedImagesUseNoneBeyondThem) {
  SKIP_UNLESS_INSTALLED("llvm-objdump-14");
  for (const fw::DriverDecl& d : fw::kDrivers) {
    const char* image = d.image;
    std::string path = tb::ImagePath(image);
    ASSERT_TRUE(std::filesystem::exists(path)) << path << " is missing: build the firmware preset first";
    FILE* p = popen(("llvm-objdump-14 -d --no-show-raw-insn " + path).c_str(), "r");
    ASSERT_NE(nullptr, p);
    std::vector<std::string> found;
    size_t lines = 0;
    char buf[512];
    while (fgets(buf, sizeof buf, p) != nullptr) {
      std::string line = buf;
      ++lines;
      std::string why = BeyondGeneralRegisters(line);
      if (!why.empty() && found.size() < 10) found.push_back(why + ": " + line);
    }
    EXPECT_EQ(0, pclose(p)) << image;
    EXPECT_GT(lines, 100u) << image;
    EXPECT_THAT(found, ::testing::IsEmpty()) << image;
  }
}

}  // namespace
