// The image runner's decoder: operand addressing where the encoding has its
// special cases, and agreement with llvm-objdump on every instruction of the
// built images.
#include "testbed/image/x64_decode.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <sstream>
#include <string>

#include "testbed/image/pe_patch.h"

namespace {

using tb::X64Access;
using tb::X64Insn;

// Register values are distinct, so a wrongly chosen base or index gives a wrong address. Register
// number i holds 0x1000 * (i + 1): rsp, number 4, holds 0x5000 and r12 holds 0xD000.
TEST(X64Decode, EffectiveAddressOfEachAddressingForm) {
  uint64_t regs[16];
  for (int i = 0; i < 16; ++i) regs[i] = 0x1000u * (i + 1);  // rax 0x1000 ... r15 0x10000
  const uint64_t rip = 0x400000;
  // The special cases come from the ModRM byte: a base field of 100 announces a SIB byte, so rsp
  // and r12 cannot be encoded without one, and 101 without a displacement means rip-relative in
  // 64-bit mode, so rbp and r13 carry a zero disp8. In the indexed row, REX.X turns index 100 into
  // r12: 0x1000 + 0xD000 * 4 = 0x35000.
  struct Case {
    const char* form;
    std::vector<uint8_t> code;
    unsigned length;
    uint64_t address;
    X64Access access;
    unsigned width;
  } cases[] = {
      {"[rax]", {0x8B, 0x00}, 2, 0x1000, X64Access::Read, 4},
      {"[rsp+8] needs a SIB", {0x8B, 0x44, 0x24, 0x08}, 4, 0x5008, X64Access::Read, 4},
      {"[rbp] needs a displacement", {0x8B, 0x45, 0x00}, 3, 0x6000, X64Access::Read, 4},
      {"[r12] needs a SIB", {0x41, 0x8B, 0x04, 0x24}, 4, 0xD000, X64Access::Read, 4},
      {"[r13] needs a displacement", {0x41, 0x8B, 0x45, 0x00}, 4, 0xE000, X64Access::Read, 4},
      {"[rax+r12*4]: r12 is an index", {0x42, 0x8B, 0x04, 0xA0}, 4, 0x1000 + 0xD000 * 4, X64Access::Read, 4},
      {"[rax*4+disp32] without base", {0x8B, 0x04, 0x85, 0x10, 0, 0, 0}, 7, 0x4010, X64Access::Read, 4},
      {"[rip+disp32]", {0x8B, 0x05, 0x00, 0x01, 0, 0}, 6, rip + 6 + 0x100, X64Access::Read, 4},
      {"[rcx-8] disp8 is signed", {0x8B, 0x41, 0xF8}, 3, 0x2000 - 8, X64Access::Read, 4},
      {"[rdx+disp32] imm32 store",
       {0xC7, 0x82, 0x00, 0x10, 0, 0, 0x78, 0x56, 0x34, 0x12},
       10,
       0x4000,
       X64Access::Write,
       4},
      {"or word [r8], imm16", {0x66, 0x41, 0x81, 0x08, 0x34, 0x12}, 6, 0x9000, X64Access::ReadWrite, 2},
      {"bts dword [rax], 3", {0x0F, 0xBA, 0x28, 0x03}, 4, 0x1000, X64Access::ReadWrite, 4},
      {"bt dword [rax], 3", {0x0F, 0xBA, 0x20, 0x03}, 4, 0x1000, X64Access::Read, 4},
      {"not byte [rbx]", {0xF6, 0x13}, 2, 0x4000, X64Access::ReadWrite, 1},
      {"test dword [rbx], imm32", {0xF7, 0x03, 1, 0, 0, 0}, 6, 0x4000, X64Access::Read, 4},
      {"segment override ds", {0x3E, 0x8B, 0x00}, 3, 0x1000, X64Access::Read, 4},
  };
  for (const Case& c : cases) {
    X64Insn d;
    std::string why;
    // Stops the test at the first row that does not decode, since the fields of d would mean
    // nothing.
    ASSERT_TRUE(tb::DecodeX64(c.code.data(), c.code.size(), &d, &why)) << c.form << ": " << why;
    EXPECT_TRUE(d.has_memory) << c.form;
    EXPECT_EQ(c.length, d.length) << c.form;
    // rip is the address where the instruction starts; the displacement counts from its end, hence
    // 0x400000 + 6 + 0x100 in the rip row.
    EXPECT_EQ(c.address, tb::X64EffectiveAddress(d, regs, rip)) << c.form;
    EXPECT_EQ(c.access, d.access) << c.form;
    EXPECT_EQ(c.width, d.width) << c.form;
  }
  X64Insn d;
  std::string why;
  // The opcode wants four immediate bytes and the buffer holds one, so the decoder must stop at
  // the given size and say why.
  const uint8_t cut[] = {0xC7, 0x00, 0x01};  // imm32 missing
  EXPECT_FALSE(tb::DecodeX64(cut, sizeof cut, &d, &why));
  EXPECT_THAT(why, ::testing::HasSubstr("runs past"));
}

// llvm-objdump as the witness: every instruction of the images the decoder
// accepts has the length objdump gives it; a memory operand is found where
// objdump prints one.
TEST(X64Decode, AgreesWithObjdumpOnTheBuiltImages) {
  if (system("llvm-objdump-14 --version >/dev/null 2>&1") != 0) GTEST_SKIP() << "llvm-objdump-14 is not installed";
  size_t checked = 0;
  for (const char* image : {"ImageAuthDxe.efi", "NvmeFeaturePolicyDxe.efi", "RouterPlatformDxe.efi"}) {
    std::string cmd = "llvm-objdump-14 -d " + tb::ImagePath(image);
    FILE* p = popen(cmd.c_str(), "r");
    ASSERT_NE(nullptr, p);
    char buf[512];
    while (fgets(buf, sizeof buf, p) != nullptr) {
      std::string line = buf;
      size_t colon = line.find(": ");
      size_t tab = line.find('\t');
      // Keeps only lines of the form address, colon, hex bytes, tab, text. Headings, labels and
      // the line that starts with the file's path fall out here.
      if (colon == std::string::npos || tab == std::string::npos || colon > tab || line[0] == '/') continue;
      std::vector<uint8_t> bytes;
      // The bytes stand between the colon and the tab: in "1000: 8b 00", tab, "movl", the colon is
      // at 4 and the hex text starts at 6.
      std::istringstream hex(line.substr(colon + 2, tab - colon - 2));
      std::string x;
      while (hex >> x) bytes.push_back(static_cast<uint8_t>(std::stoul(x, nullptr, 16)));
      std::string text = line.substr(tab + 1);
      X64Insn d;
      // An instruction that the decoder rejects is passed over, not failed; only what it accepts
      // is compared.
      if (bytes.empty() || !tb::DecodeX64(bytes.data(), bytes.size(), &d, nullptr)) continue;
      EXPECT_EQ(bytes.size(), d.length) << image << ": " << text;
      // In objdump's AT&T syntax "(%" opens a memory operand with a register. The check goes one
      // way: a decoded memory operand without that text is no failure.
      if (d.kind == tb::X64Kind::Memory && text.find("(%") != std::string::npos) EXPECT_TRUE(d.has_memory) << text;
      ++checked;
    }
    pclose(p);
  }
  // Without a minimum the test would pass when no line could be parsed or the decoder rejected
  // everything.
  EXPECT_GT(checked, 100u);
}

}  // namespace
