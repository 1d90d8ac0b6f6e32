// The image runner's decoder: operand addressing where the encoding has its
// special cases, and agreement with llvm-objdump on every instruction of the
// built images.
#include "testbed/image/x64_decode.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <sstream>
#include <string>

#include "tests/support/pe_patch.h"
#include "tests/support/tools.h"

namespace {

using tb::X64Access;
using tb::X64Insn;

// Checks two decoders against hand-made encodings and against llvm-objdump. DecodeX64 describes an
// instruction's memory operand, from which X64EffectiveAddress computes the address with given
// registers; it may decline an instruction. DecodeX64Length finds length and kind, and has to
// accept every instruction in the built images. The tables cover special cases and refusals, while
// the objdump tests run over real code and count what they compared, so that empty output cannot
// pass.
TEST(X64Decode, EffectiveAddressOfEachAddressingForm) {
  uint64_t regs[16];
  // The index is the register's number in the encoding (rsp 4, rbp 5, r12 12). Values differ, so a
  // wrong register shows as a wrong address.
  for (int i = 0; i < 16; ++i) regs[i] = 0x1000u * (i + 1);  // rax 0x1000 ... r15 0x10000
  // The address of the instruction itself; RIP-relative operands count from its end, here 0x400000
  // + 6 + 0x100 = 0x400106.
  const uint64_t rip = 0x400000;
  struct Case {
    const char* form;
    std::vector<uint8_t> code;
    unsigned length;
    // For 42 8B 04 A0 the SIB byte A0 gives scale 4, index 4 and base rax. The REX.X bit turns
    // index 4, which alone means no index, into r12: 0x1000 + 0xD000 * 4 = 0x35000.
    uint64_t address;
    // The opcode alone does not settle this: 0F BA is bt, which reads, with 4 in the ModRM reg
    // field, but bts, which reads and writes, with 5.
    X64Access access;
    // Operand size in bytes. Prefix 66 makes it 2 and REX.W makes it 8; with both present, REX.W
    // wins.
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
      {"66 and REX.W: a qword store of imm32", {0x66, 0x48, 0xC7, 0x00, 1, 2, 3, 4}, 8, 0x1000, X64Access::Write, 8},
      {"bts dword [rax], 3", {0x0F, 0xBA, 0x28, 0x03}, 4, 0x1000, X64Access::ReadWrite, 4},
      {"bt dword [rax], 3", {0x0F, 0xBA, 0x20, 0x03}, 4, 0x1000, X64Access::Read, 4},
      {"not byte [rbx]", {0xF6, 0x13}, 2, 0x4000, X64Access::ReadWrite, 1},
      {"test dword [rbx], imm32", {0xF7, 0x03, 1, 0, 0, 0}, 6, 0x4000, X64Access::Read, 4},
      {"segment override ds", {0x3E, 0x8B, 0x00}, 3, 0x1000, X64Access::Read, 4},
  };
  for (const Case& c : cases) {
    X64Insn d;
    std::string why;
    ASSERT_TRUE(tb::DecodeX64(c.code.data(), c.code.size(), &d, &why)) << c.form << ": " << why;
    EXPECT_TRUE(d.has_memory) << c.form;
    EXPECT_EQ(c.length, d.length) << c.form;
    EXPECT_EQ(c.address, tb::X64EffectiveAddress(d, regs, rip)) << c.form;
    EXPECT_EQ(c.access, d.access) << c.form;
    EXPECT_EQ(c.width, d.width) << c.form;
  }
  X64Insn d;
  std::string why;
  // C7 00 needs four immediate bytes and has one, so the decoder must stop at the end of the
  // buffer.
  const uint8_t cut[] = {0xC7, 0x00, 0x01};  // imm32 missing
  EXPECT_FALSE(tb::DecodeX64(cut, sizeof cut, &d, &why));
  EXPECT_THAT(why, ::testing::HasSubstr("runs past"));
}

// An AT&T register name as (number, bytes, high byte): "%r10d" is (10, 4),
// "%ah" (0, 1, high). Number -1 for anything else.
struct NamedRegister {
  int number = -1;
  unsigned width = 0;
  bool high = false;
};
uint64_t Mask(unsigned width) { return width == 8 ? ~uint64_t{0} : (uint64_t{1} << (8 * width)) - 1; }

NamedRegister RegisterNamed(std::string name) {
  static const char* const kWide[] = {"ax", "cx", "dx", "bx", "sp", "bp", "si", "di"};
  static const char* const kLow[] = {"al", "cl", "dl", "bl", "spl", "bpl", "sil", "dil"};
  static const char* const kHigh[] = {"ah", "ch", "dh", "bh"};
  if (name.empty() || name[0] != '%') return {};
  name = name.substr(1);
  for (int i = 0; i < 8; ++i) {
    if (name == std::string("r") + kWide[i]) return {i, 8};
    if (name == std::string("e") + kWide[i]) return {i, 4};
    if (name == kWide[i]) return {i, 2};
    if (name == kLow[i]) return {i, 1};
    if (i < 4 && name == kHigh[i]) return {i, 1, true};
  }
  for (int i = 8; i < 16; ++i) {
    std::string r = "r" + std::to_string(i);
    if (name == r) return {i, 8};
    if (name == r + "d") return {i, 4};
    if (name == r + "w") return {i, 2};
    if (name == r + "b") return {i, 1};
  }
  return {};
}

// llvm-objdump as the witness: every instruction of the images the decoder
// accepts has the length objdump gives it; a memory operand is found where
// objdump prints one; the decoder calls a move exactly what objdump names
// mov or movz with a memory operand, with the register objdump names (the
// runner carries those out itself).
TEST(X64Decode, AgreesWithObjdumpOnTheBuiltImages) {
  SKIP_UNLESS_INSTALLED("llvm-objdump-14");
  size_t checked = 0, moves = 0;
  for (const char* image : {"ImageAuthDxe.efi", "NvmeFeaturePolicyDxe.efi", "RouterPlatformDxe.efi"}) {
    std::string cmd = "llvm-objdump-14 -d " + tb::ImagePath(image);
    FILE* p = popen(cmd.c_str(), "r");
    ASSERT_NE(nullptr, p);
    char buf[512];
    while (fgets(buf, sizeof buf, p) != nullptr) {
      std::string line = buf;
      size_t colon = line.find(": ");
      size_t tab = line.find('\t');
      if (colon == std::string::npos || tab == std::string::npos || colon > tab || line[0] == '/') continue;
      std::vector<uint8_t> bytes;
      std::istringstream hex(line.substr(colon + 2, tab - colon - 2));
      std::string x;
      while (hex >> x) bytes.push_back(static_cast<uint8_t>(std::stoul(x, nullptr, 16)));
      std::string text = line.substr(tab + 1);
      X64Insn d;
      if (bytes.empty() || !tb::DecodeX64(bytes.data(), bytes.size(), &d, nullptr)) continue;
      EXPECT_EQ(bytes.size(), d.length) << image << ": " << text;
      if (d.kind == tb::X64Kind::Memory && text.find("(%") != std::string::npos) EXPECT_TRUE(d.has_memory) << text;
      if (d.kind == tb::X64Kind::Memory && d.has_memory) {
        std::string mnemonic = text.substr(0, text.find_first_of("\t \n"));
        bool is_move = mnemonic.rfind("mov", 0) == 0 && mnemonic.rfind("movs", 0) != 0;
        EXPECT_EQ(is_move, d.move != tb::X64Move::None) << image << ": " << text;
        // AT&T order: source first. A store's register is the first
        // operand, a load's the last.
        size_t ops = text.find_first_of("\t ", mnemonic.size());
        std::string operands = ops == std::string::npos ? "" : text.substr(ops + 1);
        operands = operands.substr(0, operands.find('#'));  // objdump's address comment
        while (!operands.empty() && (operands.back() == '\n' || operands.back() == ' ')) operands.pop_back();
        if (d.move == tb::X64Move::Load) {
          NamedRegister r = RegisterNamed(operands.substr(operands.rfind(' ') + 1));
          EXPECT_EQ(r.number, d.reg) << text;
          EXPECT_EQ(r.width, d.reg_width) << text;
          EXPECT_EQ(r.high, d.high_byte) << text;
          ++moves;
        } else if (d.move == tb::X64Move::Store && operands[0] == '%') {
          NamedRegister r = RegisterNamed(operands.substr(0, operands.find(',')));
          EXPECT_EQ(r.number, d.reg) << text;
          EXPECT_EQ(r.width, d.reg_width) << text;
          EXPECT_EQ(r.high, d.high_byte) << text;
          ++moves;
        } else if (d.move == tb::X64Move::Store && operands[0] == '$') {
          EXPECT_EQ(-1, d.reg) << text;
          EXPECT_EQ(std::stoull(operands.substr(1, operands.find(',') - 1), nullptr, 0) & Mask(d.width), d.imm) << text;
          ++moves;
        }
      }
      ++checked;
    }
    pclose(p);
  }
  EXPECT_GT(checked, 100u);
  EXPECT_GT(moves, 100u);
}

// The length decoder that walks whole code sections: the encodings whose
// length depends on more than the opcode, and what it refuses. Lengths from
// the instruction-set reference.
TEST(X64Decode, LengthOfEveryEncodingForm) {
  struct Case {
    const char* form;
    std::vector<uint8_t> code;
    // Much depends on the ModRM reg field and the prefixes. F6 /0 has an immediate and takes 3
    // bytes, F6 /2 has none and takes 2. B8 takes 5 bytes, 4 with prefix 66 and 10 with REX.W, but
    // C7 keeps a 4-byte immediate under REX.W: 3 + 4 = 7.
    unsigned length;
    // The flag instructions have kinds of their own; the other rows expect Other, even where they
    // access memory.
    tb::X64Kind kind;
  } cases[] = {
      {"pushfq", {0x9C}, 1, tb::X64Kind::Pushf},
      {"popfq", {0x9D}, 1, tb::X64Kind::Popf},
      {"pushfw", {0x66, 0x9C}, 2, tb::X64Kind::Pushf},
      {"cli", {0xFA}, 1, tb::X64Kind::Cli},
      {"sti", {0xFB}, 1, tb::X64Kind::Sti},
      {"test byte [rax], imm8 (F6 /0)", {0xF6, 0x00, 0x01}, 3, tb::X64Kind::Other},
      {"not byte [rax] (F6 /2): no immediate", {0xF6, 0x10}, 2, tb::X64Kind::Other},
      {"test dword [rax], imm32 (F7 /0)", {0xF7, 0x00, 1, 2, 3, 4}, 6, tb::X64Kind::Other},
      {"test word [rax], imm16", {0x66, 0xF7, 0x00, 1, 2}, 5, tb::X64Kind::Other},
      {"div dword [rax] (F7 /6)", {0xF7, 0x30}, 2, tb::X64Kind::Other},
      {"mov word [rax], imm16", {0x66, 0xC7, 0x00, 1, 2}, 5, tb::X64Kind::Other},
      {"mov qword [rax], imm32 (REX.W keeps 4 bytes)", {0x48, 0xC7, 0x00, 1, 2, 3, 4}, 7, tb::X64Kind::Other},
      {"REX.W over 66: imm32", {0x66, 0x48, 0x81, 0xC0, 1, 2, 3, 4}, 8, tb::X64Kind::Other},
      {"mov r64, imm64", {0x48, 0xB8, 1, 2, 3, 4, 5, 6, 7, 8}, 10, tb::X64Kind::Other},
      {"mov r32, imm32", {0xB8, 1, 2, 3, 4}, 5, tb::X64Kind::Other},
      {"mov ax, imm16", {0x66, 0xB8, 1, 2}, 4, tb::X64Kind::Other},
      {"mov eax, [moffs64]", {0xA1, 1, 2, 3, 4, 5, 6, 7, 8}, 9, tb::X64Kind::Other},
      {"mov eax, [moffs32] (67)", {0x67, 0xA1, 1, 2, 3, 4}, 6, tb::X64Kind::Other},
      {"lea rax, [rip+disp32]", {0x48, 0x8D, 0x05, 1, 2, 3, 4}, 7, tb::X64Kind::Other},
      {"[rsp+disp8] with SIB", {0x8B, 0x44, 0x24, 0x08}, 4, tb::X64Kind::Other},
      {"[rax*4+disp32] without base", {0x8B, 0x04, 0x85, 1, 2, 3, 4}, 7, tb::X64Kind::Other},
      {"[rbp+disp32]", {0x8B, 0x85, 1, 2, 3, 4}, 6, tb::X64Kind::Other},
      {"jcc rel32", {0x0F, 0x84, 1, 2, 3, 4}, 6, tb::X64Kind::Other},
      {"jcc rel8", {0x74, 0x10}, 2, tb::X64Kind::Other},
      {"call rel32", {0xE8, 1, 2, 3, 4}, 5, tb::X64Kind::Other},
      {"ret imm16", {0xC2, 8, 0}, 3, tb::X64Kind::Other},
      {"enter imm16, imm8", {0xC8, 0x20, 0, 0}, 4, tb::X64Kind::Other},
      {"push imm32", {0x68, 1, 2, 3, 4}, 5, tb::X64Kind::Other},
      {"imul r, r/m, imm8", {0x6B, 0xC0, 3}, 3, tb::X64Kind::Other},
      {"shld r/m, r, imm8", {0x0F, 0xA4, 0xC0, 3}, 4, tb::X64Kind::Other},
      {"pshufd xmm, xmm, imm8", {0x66, 0x0F, 0x70, 0xC0, 0x1B}, 5, tb::X64Kind::Other},
      {"movups xmm, [rax]", {0x0F, 0x10, 0x00}, 3, tb::X64Kind::Other},
      {"pshufb (0F 38)", {0x66, 0x0F, 0x38, 0x00, 0xC1}, 5, tb::X64Kind::Other},
      {"palignr (0F 3A) imm8", {0x66, 0x0F, 0x3A, 0x0F, 0xC1, 4}, 6, tb::X64Kind::Other},
      {"multi-byte nop", {0x66, 0x2E, 0x0F, 0x1F, 0x84, 0, 0, 0, 0, 0}, 10, tb::X64Kind::Other},
      {"x87 fld dword [rax]", {0xD9, 0x00}, 2, tb::X64Kind::Other},
      {"lock or [rax], imm8", {0xF0, 0x83, 0x08, 1}, 4, tb::X64Kind::Other},
      {"rep stosq", {0xF3, 0x48, 0xAB}, 3, tb::X64Kind::Other},
      {"in al, dx", {0xEC}, 1, tb::X64Kind::Other},
      {"ud2", {0x0F, 0x0B}, 2, tb::X64Kind::Other},
  };
  for (const Case& c : cases) {
    X64Insn d;
    std::string why;
    ASSERT_TRUE(tb::DecodeX64Length(c.code.data(), c.code.size(), &d, &why)) << c.form << ": " << why;
    EXPECT_EQ(c.length, d.length) << c.form;
    EXPECT_EQ(c.kind, d.kind) << c.form;
    // pushfq pushes 8 bytes; with the 66 prefix, the two-byte form in the table, it pushes 2.
    if (c.kind == tb::X64Kind::Pushf) EXPECT_EQ(c.code.size() == 1 ? 8u : 2u, d.width) << c.form;
    // One byte short: refused, never a length beyond the bytes given.
    EXPECT_FALSE(tb::DecodeX64Length(c.code.data(), c.code.size() - 1, &d, &why)) << c.form;
  }
  struct Refused {
    const char* form;
    std::vector<uint8_t> code;
    // Part of the message, which names the opcode the decoder gave up on. The last row has no
    // opcode at all: sixteen prefixes already pass the 15-byte limit of an instruction.
    const char* reason;
  } refused[] = {
      {"VEX", {0xC5, 0xF8, 0x77}, "opcode C5"},
      {"EVEX", {0x62, 0xF1, 0x7C, 0x48, 0x10, 0x00}, "opcode 62"},
      {"3DNow!", {0x0F, 0x0F, 0xC1, 0x9E}, "opcode 0F 0F"},
      {"push es, invalid in 64-bit mode", {0x06}, "opcode 06"},
      {"salc", {0xD6}, "opcode D6"},
      {"sixteen prefixes", std::vector<uint8_t>(16, 0x66), "longer than 15 bytes"},
  };
  for (const Refused& r : refused) {
    X64Insn d;
    std::string why;
    EXPECT_FALSE(tb::DecodeX64Length(r.code.data(), r.code.size(), &d, &why)) << r.form;
    EXPECT_THAT(why, ::testing::HasSubstr(r.reason)) << r.form;
  }
}

// llvm-objdump as the witness again: every instruction of the built images
// gets its length from the length decoder, and the flag instructions are
// named as objdump names them.
TEST(X64Decode, LengthDecoderWalksTheBuiltImagesLikeObjdump) {
  SKIP_UNLESS_INSTALLED("llvm-objdump-14");
  for (const char* image : {"ImageAuthDxe.efi", "NvmeFeaturePolicyDxe.efi", "RouterPlatformDxe.efi"}) {
    // Without leading addresses an instruction line starts with spaces, then the bytes, then a
    // tab.
    std::string cmd = "llvm-objdump-14 -d --no-leading-addr " + tb::ImagePath(image);
    FILE* p = popen(cmd.c_str(), "r");
    ASSERT_NE(nullptr, p);
    size_t lines = 0;
    char buf[512];
    while (fgets(buf, sizeof buf, p) != nullptr) {
      std::string line = buf;
      size_t tab = line.find('\t');
      // Headings and labels start in the first column, so a leading space picks out the
      // instructions.
      if (line.empty() || line[0] != ' ' || tab == std::string::npos) continue;
      std::vector<uint8_t> bytes;
      std::istringstream hex(line.substr(0, tab));
      std::string x;
      while (hex >> x) bytes.push_back(static_cast<uint8_t>(std::stoul(x, nullptr, 16)));
      std::string text = line.substr(tab + 1);
      // The newline belongs to the set because an instruction without operands, such as cli, ends
      // the line.
      std::string mnemonic = text.substr(0, text.find_first_of(" \t\n"));
      X64Insn d;
      std::string why;
      // Here a refusal is fatal, unlike in the test of DecodeX64: a walk over a code section
      // cannot go on from an instruction of unknown length.
      ASSERT_TRUE(tb::DecodeX64Length(bytes.data(), bytes.size(), &d, &why)) << image << ": " << text << why;
      EXPECT_EQ(bytes.size(), d.length) << image << ": " << text;
      // Just the 64-bit names are mapped. A pushfw in an image would be expected as Other, while
      // the decoder reports it as Pushf, and the comparison would fail.
      tb::X64Kind kind = mnemonic == "pushfq"  ? tb::X64Kind::Pushf
                         : mnemonic == "popfq" ? tb::X64Kind::Popf
                         : mnemonic == "cli"   ? tb::X64Kind::Cli
                         : mnemonic == "sti"   ? tb::X64Kind::Sti
                                               : tb::X64Kind::Other;
      EXPECT_EQ(kind, d.kind) << image << ": " << text;
      ++lines;
    }
    pclose(p);
    // Counted per image, so one that gives no listing is not hidden by the others.
    EXPECT_GT(lines, 500u) << image;
  }
}

}  // namespace
