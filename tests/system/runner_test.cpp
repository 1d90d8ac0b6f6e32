// The image runner itself: loading and relocation, each instruction form the
// hardware accessors compile to, port I/O, the virtual interrupt flag, the
// halt loop, and a clear refusal of everything else. Small images are made
// in the test; the skeleton images run as built.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <optional>

#include "platform/startup_wait_skip_hob.h"
#include "testbed/core/testbed.h"
#include "testbed/image/image_runner.h"
#include "tests/support/pe_patch.h"
#include "tests/support/tools.h"
#include "uefi/guids.h"

namespace {

using tb::Access;
using tb::AccessKind;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using Bytes = std::vector<uint8_t>;

Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
Bytes Le(uint64_t v, unsigned n) {
  Bytes b;
  for (unsigned i = 0; i < n; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
  return b;
}
Bytes MovEax(uint32_t v) { return Cat({{0xB8}, Le(v, 4)}); }
Bytes MovEcx(uint32_t v) { return Cat({{0xB9}, Le(v, 4)}); }
Bytes MovRax(uint64_t v) { return Cat({{0x48, 0xB8}, Le(v, 8)}); }
// What the upper bits of rax hold before a narrower load merges into it.
constexpr uint64_t kFill = 0x1122334455667788;
const Bytes kRet = {0xC3};

// Registers with noise until written, so a read shows which bytes it took.
class RegisterFile : public tb::MmioDevice {
 public:
  // Builds the value from single bytes, lowest address first, without going through the bus. A
  // test can therefore work out the expected value and leave no entry in the access log.
  uint64_t Peek(uint64_t a, unsigned w) const {
    uint64_t v = 0;
    for (unsigned i = 0; i < w; ++i) v |= uint64_t{Byte(a + i)} << (8 * i);
    return v;
  }
  uint64_t MmioRead(uint64_t a, unsigned w) override { return Peek(a, w); }
  // Forgets every write, so all addresses read as noise again.
  void Clear() { bytes_.clear(); }
  void MmioWrite(uint64_t a, unsigned w, uint64_t v) override {
    for (unsigned i = 0; i < w; ++i) bytes_[a + i] = static_cast<uint8_t>(v >> (8 * i));
  }

 private:
  // The noise depends on the address alone, so it repeats from run to run, and neighbouring bytes
  // differ. From 0xFD000010 the bytes are 4C 4B 42 B9, so a four-byte read gives 0xB9424B4C and a
  // two-byte read 0x4B4C; a wrong width or offset shows in the value.
  uint8_t Byte(uint64_t a) const {
    auto it = bytes_.find(a);
    return it != bytes_.end() ? it->second : static_cast<uint8_t>(0x3C ^ (a * 7));
  }
  std::map<uint64_t, uint8_t> bytes_;
};

// Registers in the two windows the runner reserves, as the bus defines them.
constexpr uint64_t kChipBase = tb::HwBus::kChipsetWindow;
constexpr uint64_t kChip = kChipBase + 0x10;
constexpr uint64_t kPcieBase = tb::HwBus::kPciExpressWindow + 0xF8000;  // 0:31.0's configuration space
constexpr uint64_t kPcie = kPcieBase + 0x10;

class Runner : public ::testing::Test {
 protected:
  Runner() {
    bed.Bus().MapMmio(kChipBase, 0x2000, &regs);
    bed.Bus().MapMmio(kPcieBase, 0x1000, &regs);
  }
  tb::RunResult Run(const Bytes& code, const Bytes& data = {}) {
    tb::TestImage t;
    t.code = code;
    t.data = data;
    std::string error;
    const tb::LoadedImage* im = runner.LoadBytes("Test.efi", t.Build(), &error);
    EXPECT_NE(nullptr, im) << error;
    if (im == nullptr) return {};
    return runner.Start(im, bed.ImageHandle());
  }
  tb::TestBed bed;
  tb::ImageRunner runner;
  RegisterFile regs;
};

Access Rd(uint64_t a, unsigned w, uint64_t v) { return {AccessKind::MmioRead, a, static_cast<uint8_t>(w), v}; }
Access Wr(uint64_t a, unsigned w, uint64_t v) { return {AccessKind::MmioWrite, a, static_cast<uint8_t>(w), v}; }

TEST_F(Runner, WindowAccessesReachTheModelsWithTheirWidth) {
  auto v = [&](uint64_t a, unsigned w) { return regs.Peek(a, w); };
  struct Form {
    const char* name;
    Bytes code;
    std::vector<Access> log;
    std::optional<uint64_t> returns;
  } forms[] = {
      {"mov r32, [r]", Cat({MovEax(kChip), {0x8B, 0x00}, kRet}), {Rd(kChip, 4, v(kChip, 4))}, v(kChip, 4)},
      {"movzx r32, byte [r]", Cat({MovEax(kChip), {0x0F, 0xB6, 0x00}, kRet}), {Rd(kChip, 1, v(kChip, 1))}, v(kChip, 1)},
      {"movzx r32, word [r]", Cat({MovEax(kChip), {0x0F, 0xB7, 0x00}, kRet}), {Rd(kChip, 2, v(kChip, 2))}, v(kChip, 2)},
      {"mov r64, [r]", Cat({MovEax(kChip), {0x48, 0x8B, 0x00}, kRet}), {Rd(kChip, 8, v(kChip, 8))}, v(kChip, 8)},
      {"mov r32, [r+disp32]",
       Cat({MovEax(kChipBase), {0x8B, 0x80}, Le(0x10, 4), kRet}),
       {Rd(kChip, 4, v(kChip, 4))},
       v(kChip, 4)},
      {"mov r32, [r8+r9*4+disp8]",
       Cat({{0x41, 0xB8}, Le(kChipBase, 4), {0x41, 0xB9}, Le(4, 4), {0x43, 0x8B, 0x44, 0x88, 0x10}, kRet}),
       {Rd(kChipBase + 0x20, 4, v(kChipBase + 0x20, 4))},
       v(kChipBase + 0x20, 4)},
      {"mov eax, [moffs64]", Cat({{0xA1}, Le(kPcie, 8), kRet}), {Rd(kPcie, 4, v(kPcie, 4))}, v(kPcie, 4)},
      {"mov byte [r], imm8", Cat({MovEax(kChip), {0xC6, 0x00, 0x5A}, kRet}), {Wr(kChip, 1, 0x5A)}, {}},
      {"mov byte [r], r8", Cat({MovEax(kChip), MovEcx(0x77), {0x88, 0x08}, kRet}), {Wr(kChip, 1, 0x77)}, {}},
      {"mov word [r], imm16", Cat({MovEax(kPcie), {0x66, 0xC7, 0x00, 0x34, 0x12}, kRet}), {Wr(kPcie, 2, 0x1234)}, {}},
      {"mov dword [r], r32",
       Cat({MovEax(kPcie), MovEcx(0xCAFEF00D), {0x89, 0x08}, kRet}),
       {Wr(kPcie, 4, 0xCAFEF00D)},
       {}},
      {"mov dword [r], imm32",
       Cat({MovEax(kChip), {0xC7, 0x00}, Le(0x11223344, 4), kRet}),
       {Wr(kChip, 4, 0x11223344)},
       {}},
      {"or dword [r], imm8",
       Cat({MovEax(kChip), {0x83, 0x08, 0x10}, kRet}),
       {Rd(kChip, 4, v(kChip, 4)), Wr(kChip, 4, v(kChip, 4) | 0x10)},
       {}},
      {"and dword [r], imm32",
       Cat({MovEax(kPcie), {0x81, 0x20}, Le(0xFF00FF00, 4), kRet}),
       {Rd(kPcie, 4, v(kPcie, 4)), Wr(kPcie, 4, v(kPcie, 4) & 0xFF00FF00)},
       {}},
      {"or byte [r], imm8",
       Cat({MovEax(kChip), {0x80, 0x08, 0x01}, kRet}),
       {Rd(kChip, 1, v(kChip, 1)), Wr(kChip, 1, v(kChip, 1) | 1)},
       {}},
      {"or word [r], imm8",
       Cat({MovEax(kChip), {0x66, 0x83, 0x08, 0x01}, kRet}),
       {Rd(kChip, 2, v(kChip, 2)), Wr(kChip, 2, v(kChip, 2) | 1)},
       {}},
      {"or dword [r], r32",
       Cat({MovEax(kChip), MovEcx(0x100), {0x09, 0x08}, kRet}),
       {Rd(kChip, 4, v(kChip, 4)), Wr(kChip, 4, v(kChip, 4) | 0x100)},
       {}},
      {"cmp dword [r], imm8", Cat({MovEax(kChip), {0x83, 0x38, 0x05}, kRet}), {Rd(kChip, 4, v(kChip, 4))}, {}},
      // Loads into a register as the CPU leaves it: a 32-bit destination
      // clears the upper half, narrower ones merge into what was there.
      {"mov eax, [rcx] clears the upper half",
       Cat({MovRax(kFill), MovEcx(kChip), {0x8B, 0x01}, kRet}),
       {Rd(kChip, 4, v(kChip, 4))},
       v(kChip, 4)},
      {"mov ax, [rcx] merges",
       Cat({MovRax(kFill), MovEcx(kChip), {0x66, 0x8B, 0x01}, kRet}),
       {Rd(kChip, 2, v(kChip, 2))},
       (kFill & ~0xFFFFull) | v(kChip, 2)},
      {"mov al, [rcx] merges",
       Cat({MovRax(kFill), MovEcx(kChip), {0x8A, 0x01}, kRet}),
       {Rd(kChip, 1, v(kChip, 1))},
       (kFill & ~0xFFull) | v(kChip, 1)},
      {"mov ah, [rcx]: bits 8-15 of rax",
       Cat({MovRax(kFill), MovEcx(kChip), {0x8A, 0x21}, kRet}),
       {Rd(kChip, 1, v(kChip, 1))},
       (kFill & ~0xFF00ull) | (v(kChip, 1) << 8)},
      {"movzx ax, byte [rcx] merges the word",
       Cat({MovRax(kFill), MovEcx(kChip), {0x66, 0x0F, 0xB6, 0x01}, kRet}),
       {Rd(kChip, 1, v(kChip, 1))},
       (kFill & ~0xFFFFull) | v(kChip, 1)},
      {"mov r10d, [rcx] (REX.R), then eax from r10d",
       Cat({MovRax(kFill), MovEcx(kChip), {0x44, 0x8B, 0x11}, {0x44, 0x89, 0xD0}, kRet}),
       {Rd(kChip, 4, v(kChip, 4))},
       v(kChip, 4)},
      {"mov al, [moffs64] merges",
       Cat({MovRax(kFill), {0xA0}, Le(kPcie, 8), kRet}),
       {Rd(kPcie, 1, v(kPcie, 1))},
       (kFill & ~0xFFull) | v(kPcie, 1)},
      // Stores take the named part of their register, or the immediate.
      {"mov [rcx], ah", Cat({MovRax(kFill), MovEcx(kChip), {0x88, 0x21}, kRet}), {Wr(kChip, 1, 0x77)}, {}},
      {"mov [rcx], sil (REX: not dh)",
       Cat({{0xBE}, Le(0x1234565A, 4), MovEcx(kChip), {0x40, 0x88, 0x31}, kRet}),
       {Wr(kChip, 1, 0x5A)},
       {}},
      {"mov [rcx], r9w",
       Cat({{0x41, 0xB9}, Le(0xDEADBEEF, 4), MovEcx(kChip), {0x66, 0x44, 0x89, 0x09}, kRet}),
       {Wr(kChip, 2, 0xBEEF)},
       {}},
      {"mov [rcx], rax", Cat({MovRax(kFill), MovEcx(kChip), {0x48, 0x89, 0x01}, kRet}), {Wr(kChip, 8, kFill)}, {}},
      {"mov qword [rcx], imm32 is sign-extended",
       Cat({MovEcx(kChip), {0x48, 0xC7, 0x01}, Le(0x80000001, 4), kRet}),
       {Wr(kChip, 8, 0xFFFFFFFF80000001)},
       {}},
      {"mov [moffs64], eax", Cat({MovEax(0xCAFE), {0xA3}, Le(kPcie, 8), kRet}), {Wr(kPcie, 4, 0xCAFE)}, {}},
      {"movsx eax, byte [rcx] (stepped) after a store of 0x85",
       Cat({MovEcx(kChip), {0xC6, 0x01, 0x85}, {0x0F, 0xBE, 0x01}, kRet}),
       {Wr(kChip, 1, 0x85), Rd(kChip, 1, 0x85)},
       0xFFFFFF85},
      {"test byte [r], imm8", Cat({MovEax(kChip), {0xF6, 0x00, 0x01}, kRet}), {Rd(kChip, 1, v(kChip, 1))}, {}},
  };
  for (const Form& f : forms) {
    regs.Clear();
    bed.Bus().ClearLog();
    tb::RunResult r = Run(f.code);
    ASSERT_TRUE(r.ok) << f.name << ": " << r.error;
    EXPECT_THAT(bed.Bus().Log(), ElementsAreArray(f.log)) << f.name;
    if (f.returns) EXPECT_EQ(*f.returns, r.status) << f.name;
  }
}

TEST_F(Runner, WhatCannotBeEmulatedEndsTheRunNamingTheInstruction) {
  struct Case {
    const char* name;
    Bytes code;
    const char* reason;
  } cases[] = {
      {"lock", Cat({MovEax(kChip), {0xF0, 0x83, 0x08, 0x01}, kRet}), "lock prefix"},
      {"string", Cat({{0xBF}, Le(kChip, 4), {0xF3, 0xAB}, kRet}), "string instruction"},
      {"SSE", Cat({MovEax(kChip), {0x0F, 0x10, 0x00}, kRet}), "opcode 0F 10 is not decoded"},
      {"page crossing", Cat({MovEax(kChipBase + 0xFFE), {0x8B, 0x00}, kRet}), "crosses a page"},
      {"unmapped", Cat({{0x31, 0xC0, 0x90, 0x90, 0x90}, {0x8B, 0x00}, kRet}), "unmapped address 0x0"},
      {"privileged", Cat({{0x90, 0x90, 0x90, 0x90, 0x90}, {0x0F, 0x30}, kRet}), "opcode 0F 30"},
      {"ud2", Cat({{0x90, 0x90, 0x90, 0x90, 0x90}, {0x0F, 0x0B}, kRet}), "undefined instruction"},
      {"divide by zero", Cat({{0x31, 0xC9, 0x90, 0x90, 0x90}, {0xF7, 0xF1}, kRet}), "divide error"},
      {"int3", Cat({{0x90, 0x90, 0x90, 0x90, 0x90}, {0xCC}, kRet}), "breakpoint instruction"},
  };
  for (const Case& c : cases) {
    tb::RunResult r = Run(c.code);
    EXPECT_FALSE(r.ok) << c.name;
    EXPECT_THAT(r.error, HasSubstr(c.reason)) << c.name;
    // The refused instruction is the second one, five bytes into the code.
    EXPECT_THAT(r.error, HasSubstr("Test.efi+0x1005, 0x180001005 at its preferred base")) << c.name;
  }
  EXPECT_THAT(Run(Cat({MovEax(kChip), {0xF0, 0x83, 0x08, 0x01}, kRet})).error, HasSubstr("[f0 83 08 01 c3"));
  // The runner goes on working after a refusal.
  bed.Bus().ClearLog();
  ASSERT_TRUE(Run(Cat({MovEax(kChip), {0x8B, 0x00}, kRet})).ok);
  EXPECT_THAT(bed.Bus().Log(), ElementsAreArray({Rd(kChip, 4, regs.Peek(kChip, 4))}));
}

TEST_F(Runner, PortInstructionsReachTheBus) {
  bed.Hardware().Timer().SetCounter(0x123456);
  tb::RunResult r = Run(Cat({{0x66, 0xBA, 0x08, 0x18, 0xED}, kRet}));  // in eax, dx (0x1808)
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(bed.Bus().Log().back().value, r.status);
  EXPECT_LT((r.status - 0x123456) & 0xFFFFFF, 4u);
  bed.Bus().ClearLog();
  r = Run(Cat({{0xB0, 0x42, 0xE6, 0x80},                          // out 0x80, al
               {0x66, 0xBA, 0x80, 0x00, 0x66, 0xB8, 0x81, 0x76},  // mov dx, 0x80; mov ax, 0x7681
               {0x66, 0xEF},                                      // out dx, ax
               {0x48, 0xC7, 0xC0},
               Le(0x12345678, 4),
               {0xE4, 0x80},  // mov rax, imm; in al, 0x80
               kRet}));
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_THAT(bed.Bus().Log(), ElementsAreArray({Access{AccessKind::IoWrite, 0x80, 1, 0x42},
                                                 Access{AccessKind::IoWrite, 0x80, 2, 0x7681},
                                                 Access{AccessKind::IoRead, 0x80, 1, 0xFF}}));
  EXPECT_EQ(0x123456FFu, r.status);  // an 8-bit in merges into RAX
  EXPECT_THAT(bed.Hardware().PostCodes().codes, ElementsAreArray({0x42u, 0x7681u}));
}

// Outside ring 0, pushf shows the processor's own IF, and popf ignores a change to IF without
// faulting. The image must see and change the bed's virtual flag instead, in the 64-bit and the
// 16-bit forms alike.
TEST_F(Runner, VirtualInterruptFlag) {
  constexpr uint64_t kIf = 1 << 9, kTf = 1 << 8;
  // Each row leaves the pushed flags in RAX. The value 0x202 is IF (0x200) plus bit 1, which is
  // set in every x86 flags word. The pushfw row clears EAX first because pop ax writes only the
  // low 16 bits, and leftovers above them would end up in the status.
  struct Case {
    const char* name;
    Bytes code;
    bool enabled_before;
    bool pushed_if;  // IF as the image's pushfq saw it
    bool enabled_after;
  } cases[] = {
      {"cli; pushfq; pop rax; sti", {0xFA, 0x9C, 0x58, 0xFB, 0xC3}, true, false, true},
      {"cli; pushfq; pop rax", {0xFA, 0x9C, 0x58, 0xC3}, true, false, false},
      {"pushfq; cli; popfq; pushfq; pop rax", {0x9C, 0xFA, 0x9D, 0x9C, 0x58, 0xC3}, true, true, true},
      {"entered disabled: pushfq; pop rax", {0x9C, 0x58, 0xC3}, false, false, false},
      {"entered disabled: pushfq; pop rax; sti", {0x9C, 0x58, 0xFB, 0xC3}, false, false, true},
      {"cli; push 0x202; popfq; pushfq; pop rax",
       {0xFA, 0x68, 0x02, 0x02, 0, 0, 0x9D, 0x9C, 0x58, 0xC3},
       true,
       true,
       true},
      {"popfq of a clear IF with interrupts on", {0x6A, 0x00, 0x9D, 0x9C, 0x58, 0xC3}, true, false, false},
      {"cli; push word 0x202; popfw; pushfq; pop rax",
       {0xFA, 0x66, 0x68, 0x02, 0x02, 0x66, 0x9D, 0x9C, 0x58, 0xC3},
       true,
       true,
       true},
      {"cli; xor eax, eax; pushfw; pop ax; sti",
       {0xFA, 0x31, 0xC0, 0x66, 0x9C, 0x66, 0x58, 0xFB, 0xC3},
       true,
       false,
       true},
  };
  for (const Case& c : cases) {
    // Set for every row, since some rows return with the flag off and would pass that on to the
    // next.
    bed.Bus().interrupts_enabled = c.enabled_before;
    tb::RunResult r = Run(c.code);
    ASSERT_TRUE(r.ok) << c.name << ": " << r.error;
    EXPECT_EQ(c.pushed_if, (r.status & kIf) != 0) << c.name;
    EXPECT_EQ(0u, r.status & kTf) << c.name << ": the trap flag leaked into the image";
    EXPECT_EQ(c.enabled_after, bed.Bus().interrupts_enabled) << c.name;
  }
}

// popf sets the other flags as the instruction would: carry from the value
// popped, whatever it does to the virtual IF.
TEST_F(Runner, PopfSetsTheArithmeticFlagsToo) {
  struct Case {
    uint8_t pushed;  // low byte of the flags word; 0x02 of the high one is IF
    uint8_t high;
    uint64_t carry;  // setc after popfq
    bool enabled_after;
  } cases[] = {{0x01, 0x00, 1, false}, {0x00, 0x02, 0, true}, {0x01, 0x02, 1, true}, {0x00, 0x00, 0, false}};
  for (const Case& c : cases) {
    // Starts from the opposite state, so the final check passes only if popfq really changed the
    // flag. For the row 01/02 the word popped is 0x0201: bit 0 sets carry and bit 9 sets IF.
    bed.Bus().interrupts_enabled = !c.enabled_after;
    // push imm32; popfq; setc al; movzx eax, al
    tb::RunResult r = Run({0x68, c.pushed, c.high, 0, 0, 0x9D, 0x0F, 0x92, 0xC0, 0x0F, 0xB6, 0xC0, 0xC3});
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(c.carry, r.status) << int(c.pushed) << "/" << int(c.high);
    EXPECT_EQ(c.enabled_after, bed.Bus().interrupts_enabled) << int(c.pushed) << "/" << int(c.high);
  }
}

// Code the loader cannot decode (here a byte invalid in 64-bit mode, and
// everything after it) runs single-stepped, so its ordinary instructions,
// hardware accesses and service calls work; a pushf or popf there, which the
// loader could not replace, ends the run with that instruction named.
TEST_F(Runner, CodeTheLoaderCannotDecode) {
  const Bytes kSkipBad = {0xEB, 0x01, 0xD6};  // jmp over one undecodable byte
  tb::TestImage t;
  t.code = Cat({{0xFA}, kSkipBad, {0x9C, 0x58, 0xFB}, kRet});  // cli; ...; pushfq; pop rax; sti
  std::string error;
  const tb::LoadedImage* im = runner.LoadBytes("Test.efi", t.Build(), &error);
  ASSERT_NE(nullptr, im) << error;
  ASSERT_EQ(1u, im->undecoded.size());
  EXPECT_EQ(0x1003u, im->undecoded[0].rva);
  EXPECT_THAT(im->undecoded[0].why, HasSubstr("opcode D6"));
  EXPECT_THAT(im->flag_sites, ElementsAreArray({0x1000u}));  // the cli before it
  bed.Bus().interrupts_enabled = true;
  tb::RunResult r = runner.Start(im, bed.ImageHandle());
  EXPECT_FALSE(r.ok);
  EXPECT_THAT(r.error, HasSubstr("[9c 58 fb c3"));
  EXPECT_THAT(r.error, HasSubstr("Test.efi+0x1004"));
  EXPECT_THAT(r.error, HasSubstr("pushf in code the loader could not decode"));
  EXPECT_FALSE(bed.Bus().interrupts_enabled);  // the cli ran
  // An instruction right after an emulated window move is looked at too.
  tb::RunResult after_move = Run(Cat({kSkipBad, MovEax(kChip), {0x8B, 0x00}, {0x9C, 0x58}, kRet}));
  EXPECT_FALSE(after_move.ok);
  EXPECT_THAT(after_move.error, HasSubstr("pushf in code the loader could not decode"));

  struct Case {
    const char* name;
    Bytes code;
    std::vector<Access> log;
    uint64_t returns;
  } cases[] = {
      {"window read",
       Cat({kSkipBad, MovEax(kChip), {0x8B, 0x00}, kRet}),
       {Rd(kChip, 4, regs.Peek(kChip, 4))},
       regs.Peek(kChip, 4)},
      {"port read with interrupts off",
       Cat({kSkipBad, {0xFA, 0x66, 0xBA, 0x80, 0x00, 0xEC, 0xFB, 0x0F, 0xB6, 0xC0}, kRet}),
       {Access{AccessKind::IoRead, 0x80, 1, 0xFF}},
       0xFF},
      {"a service call and back",
       Cat({kSkipBad,
            {0x48, 0x83, 0xEC, 0x28, 0x48, 0x8B, 0x42, 0x60},  // sub rsp, 40; mov rax, [rdx + BootServices]
            MovEcx(10),
            {0xFF, 0x90},
            Le(0xF8, 4),  // call [rax + Stall]
            {0x48, 0x83, 0xC4, 0x28},
            MovEax(7),
            kRet}),
       {},
       7},
  };
  for (const Case& c : cases) {
    bed.Bus().interrupts_enabled = true;
    bed.Bus().ClearLog();
    tb::RunResult cr = Run(c.code);
    ASSERT_TRUE(cr.ok) << c.name << ": " << cr.error;
    EXPECT_EQ(c.returns, cr.status) << c.name;
    EXPECT_THAT(bed.Bus().Log(), ElementsAreArray(c.log)) << c.name;
    EXPECT_TRUE(bed.Bus().interrupts_enabled) << c.name;
  }
}

TEST_F(Runner, ServiceCalledWithInterruptsOffReturnsToTheImageWithThemOff) {
  bed.Bus().interrupts_enabled = true;
  tb::RunResult r = Run(Cat({{0xFA},                    // cli
                             {0x48, 0x83, 0xEC, 0x28},  // sub rsp, 40
                             {0x48, 0x8B, 0x42, 0x60},  // mov rax, [rdx + BootServices]
                             MovEcx(10),                // 10 us
                             {0xFF, 0x90},
                             Le(0xF8, 4),   // call [rax + Stall]
                             {0x9C, 0x58},  // pushfq; pop rax
                             {0x48, 0x83, 0xC4, 0x28, 0xFB},
                             kRet}));  // add rsp, 40; sti
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(0u, r.status & (1 << 9));
  EXPECT_EQ(10000u, bed.Hardware().Clock().Nanoseconds());
  EXPECT_TRUE(bed.Bus().interrupts_enabled);
}

// A notify function runs when the bed calls it: entered from host code, the
// image sees the virtual IF as the bed left it.
TEST_F(Runner, ImageEnteredFromHostCodeSeesTheVirtualFlag) {
  tb::TestImage t;
  t.code = {0x9C, 0x58, 0xC3};  // pushfq; pop rax
  std::string error;
  const tb::LoadedImage* im = runner.LoadBytes("Notify.efi", t.Build(), &error);
  ASSERT_NE(nullptr, im) << error;
  using Fn = UINT64(EFIAPI*)();
  // The entry point is called directly, without Start, as a callback held by the bed would be.
  auto fn = reinterpret_cast<Fn>(im->base + im->entry_rva);
  // Going off, on and off again covers a change in both directions, so a flag value kept from the
  // previous entry would be caught.
  for (bool enabled : {false, true, false}) {
    bed.Bus().interrupts_enabled = enabled;
    UINT64 flags = 0;
    // Guard runs the callable and reports the outcome as a result with ok, as Start does, so a
    // refusal inside the image becomes a failed check here.
    ASSERT_TRUE(runner.Guard([&] { flags = fn(); }).ok);
    EXPECT_EQ(enabled, (flags & (1 << 9)) != 0);
    EXPECT_EQ(0u, flags & (1 << 8));
  }
}

// The jump's displacement is -3, counted from the end of the code at offset 4, so it lands on the
// hlt at offset 1. Left to run, the loop would never return; the run must end with halted set and
// ok false.
TEST_F(Runner, HaltLoopStopsTheRunInTheBed) {
  bool told = false;
  bed.on_halt = [&] { told = true; };
  tb::RunResult r = Run({0xFA, 0xF4, 0xEB, 0xFD});  // cli; 1: hlt; jmp 1b
  EXPECT_TRUE(r.halted);
  EXPECT_FALSE(r.ok);
  EXPECT_TRUE(told);
  EXPECT_TRUE(static_cast<bool>(bed.on_halt));  // the test's own handler is back
}

TEST_F(Runner, AppliesBaseRelocations) {
  tb::TestImage t;
  const uint32_t mov_len = 7;
  // A RIP-relative displacement counts from the end of the instruction, so the seven bytes of the
  // first mov are added to the code's RVA before subtracting.
  uint32_t disp = tb::TestImage::kDataRva - (tb::TestImage::kCodeRva + mov_len);
  t.code = Cat({{0x48, 0x8B, 0x05}, Le(disp, 4), {0x48, 0x8B, 0x00}, kRet});  // mov rax, [rip+p]; mov rax, [rax]
  // The first quadword is a pointer, written for the preferred base, to the second one, which
  // holds the value to be returned. Only the pointer has a fixup.
  t.data = Cat({Le(tb::TestImage::kBase + tb::TestImage::kDataRva + 8, 8), Le(0x5AFE5AFE, 8)});
  t.fixups = {{tb::TestImage::kDataRva, tb::PeFixup::kDir64}};
  std::string error;
  const tb::LoadedImage* im = runner.LoadBytes("Reloc.efi", t.Build(), &error);
  ASSERT_NE(nullptr, im) << error;
  // If the image had landed at its preferred base, the fixup would add zero and the checks below
  // would prove nothing.
  EXPECT_NE(tb::TestImage::kBase, reinterpret_cast<uint64_t>(im->base));
  EXPECT_EQ(reinterpret_cast<uint64_t>(im->base) + tb::TestImage::kDataRva + 8,
            ReadLe64(im->base + tb::TestImage::kDataRva));
  tb::RunResult r = runner.Start(im, bed.ImageHandle());
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(0x5AFE5AFEu, r.status);
}

// Each file breaks one requirement, so the message shows which check refused it. Two are altered
// copies of a shipped image, the others are small images made here or plain zero bytes.
TEST_F(Runner, RefusesWhatIsNotAnX64DriverWithoutImports) {
  Bytes nvme = tb::ReadImageFile("NvmeFeaturePolicyDxe.efi");
  ASSERT_FALSE(nvme.empty()) << "build the firmware preset first";
  tb::PeFile pe = *tb::PeFile::Parse(nvme, nullptr);
  Bytes imports = nvme;
  tb::SetDirectory(imports, pe, tb::PeFile::kDirImport, 0x2000, 40);
  Bytes reloc = nvme;
  // A relocation block is a page RVA, a block size and 16-bit entries. The size 10 is the 8-byte
  // header plus one entry, and 0x5010 splits into type 5 and offset 0x010, which gives RVA 0x1010
  // on page 0x1000.
  ASSERT_TRUE(tb::PlaceRelocations(reloc, pe, Cat({Le(0x1000, 4), Le(10, 4), Le(0x5010, 2)})));
  tb::TestImage arm, app, highlow;
  arm.code = app.code = highlow.code = kRet;
  arm.machine = 0xAA64;
  app.subsystem = 10;
  highlow.data = Le(0, 8);
  highlow.fixups = {{tb::TestImage::kDataRva, tb::PeFixup::kHighLow}};
  struct Case {
    const char* name;
    Bytes file;
    const char* reason;
  } cases[] = {
      {"import table", imports, "has an import table"},
      {"unknown relocation", reloc, "relocation type 5 at RVA 0x1010 is not supported"},
      {"32-bit relocation", highlow.Build(), "relocation type 3"},
      {"other machine", arm.Build(), "machine 0xAA64 is not x86-64"},
      {"application", app.Build(), "subsystem 10 is not an EFI boot-service driver"},
      {"not PE", Bytes(64, 0), "not a PE file"},
  };
  for (const Case& c : cases) {
    std::string error;
    EXPECT_EQ(nullptr, runner.LoadBytes(c.name, c.file, &error)) << c.name;
    EXPECT_THAT(error, HasSubstr(c.reason)) << c.name;
    EXPECT_THAT(error, HasSubstr(c.name)) << "the message names the image";
  }
}

// The skeleton images as built: library start-up and the start-up wait on
// the PM timer through emulated port reads.
struct StartUp {
  const char* image;
  EFI_STATUS status;  // without any driver HOB (the host-router driver needs its own)
};
// Lets gtest show the image name in its output instead of the raw bytes of the struct.
void PrintTo(const StartUp& s, std::ostream* os) { *os << s.image; }

class Skeleton : public ::testing::TestWithParam<StartUp> {
 protected:
  tb::TestBed bed;
  tb::ImageRunner runner;
  const tb::LoadedImage* Load() {
    std::string error;
    const tb::LoadedImage* im = runner.Load(tb::ImagePath(GetParam().image), &error);
    EXPECT_NE(nullptr, im) << error;
    return im;
  }
};

// Runs with interrupts on and then off at entry, because restoring means putting back the state
// found: a driver that simply ended with sti would fail the second pass.
TEST_P(Skeleton, WaitsOnThePmTimerWithTheInterruptStateRestored) {
  for (bool enabled : {true, false}) {
    bed.Bus().interrupts_enabled = enabled;
    bed.Bus().ClearLog();
    const tb::LoadedImage* im = Load();  // fresh module state each time
    ASSERT_NE(nullptr, im);
    tb::RunResult r = runner.Start(im, bed.ImageHandle());
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(GetParam().status, r.status);
    const auto& log = bed.Bus().Log();
    // The elapsed time is taken between the first and last timer reads, so there must be at least
    // two.
    ASSERT_GE(log.size(), 2u);
    // The value is copied from the entry itself, so only kind, port and width are compared. Any
    // access other than a four-byte read of port 0x1808 fails.
    for (const Access& a : log) EXPECT_EQ((Access{AccessKind::IoRead, 0x1808, 4, a.value}), a);
    // The mask makes the difference correct across a wrap of the 24-bit counter: from 0xFFFFF0 to
    // 0x00015C it is 0x16C, or 364 ticks.
    EXPECT_GE((log.back().value - log.front().value) & 0xFFFFFF, 364u);
    EXPECT_EQ(enabled, bed.Bus().interrupts_enabled);
  }
}

TEST_P(Skeleton, SkipHobMeansNoWait) {
  // The HOB carries no data; its presence alone turns the wait off. It has to be published before
  // the image starts, as the driver looks for it during start-up.
  bed.Hobs().Guid(gStartupWaitSkipHobGuid, {});
  bed.PublishHobs();
  const tb::LoadedImage* im = Load();
  ASSERT_NE(nullptr, im);
  tb::RunResult r = runner.Start(im, bed.ImageHandle());
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(GetParam().status, r.status);
  // Not even one timer read is allowed, so the wait must be left out altogether and not just cut
  // short.
  EXPECT_THAT(bed.Bus().Log(), IsEmpty());
  EXPECT_TRUE(bed.Bus().interrupts_enabled);
}

INSTANTIATE_TEST_SUITE_P(Images, Skeleton,
                         ::testing::Values(StartUp{"NvmeFeaturePolicyDxe.efi", EFI_SUCCESS},
                                           StartUp{"RouterPlatformDxe.efi", EFI_NOT_FOUND}),
                         [](const auto& info) {
                           // gtest accepts only letters, digits and underscores in a parameter's
                           // name, so the name is cut at the dot.
                           std::string n = info.param.image;
                           return n.substr(0, n.find('.'));
                         });

// llvm-objdump as the witness: the loader decodes the shipped images' code
// end to end and finds their flag instructions where objdump shows them.
TEST(RunnerImages, LoaderFindsTheFlagInstructionsObjdumpShows) {
  SKIP_UNLESS_INSTALLED("llvm-objdump-14");
  tb::TestBed bed;
  tb::ImageRunner runner;
  for (const char* name : {"ImageAuthDxe.efi", "NvmeFeaturePolicyDxe.efi", "RouterPlatformDxe.efi"}) {
    std::string error;
    const tb::LoadedImage* im = runner.Load(tb::ImagePath(name), &error);
    ASSERT_NE(nullptr, im) << error;
    EXPECT_THAT(im->undecoded, IsEmpty()) << name << ": " << (im->undecoded.empty() ? "" : im->undecoded[0].why);
    std::vector<uint32_t> expected;
    FILE* p = popen(("llvm-objdump-14 -d " + tb::ImagePath(name)).c_str(), "r");
    ASSERT_NE(nullptr, p);
    char buf[512];
    while (fgets(buf, sizeof buf, p) != nullptr) {
      std::string line = buf;
      size_t tab = line.find('\t');
      // Instruction lines have a colon after the address and a tab before the mnemonic; headings
      // and blank lines lack one or the other.
      if (tab == std::string::npos || line.find(':') == std::string::npos) continue;
      std::string mnemonic = line.substr(tab + 1, line.find_first_of(" \t\n", tab + 1) - tab - 1);
      if (mnemonic != "pushfq" && mnemonic != "popfq" && mnemonic != "cli" && mnemonic != "sti") continue;
      // stoull stops at the colon, so only the leading address is read. Taking off the preferred
      // base gives an RVA: 180001000 with a base of 0x180000000 becomes 0x1000, the form
      // flag_sites uses.
      expected.push_back(static_cast<uint32_t>(std::stoull(line, nullptr, 16) - im->preferred_base));
    }
    pclose(p);
    // Compares order as well as content, so the loader must list the sites by rising address, as
    // the disassembly does.
    EXPECT_EQ(expected, im->flag_sites) << name;
  }
}

TEST(RunnerImages, AllThreeLiveInOneProcess) {
  tb::TestBed bed;
  tb::ImageRunner runner;
  // All three are loaded before the first one starts, so the pointers from earlier loads must stay
  // valid through the later ones.
  std::vector<const tb::LoadedImage*> images;
  for (const char* name : {"ImageAuthDxe.efi", "NvmeFeaturePolicyDxe.efi", "RouterPlatformDxe.efi"}) {
    std::string error;
    images.push_back(runner.Load(tb::ImagePath(name), &error));
    ASSERT_NE(nullptr, images.back()) << error;
  }
  for (const tb::LoadedImage* im : images) {
    // Each driver gets an image handle of its own, since they share one bed and its handle
    // database.
    tb::RunResult r = runner.Start(im, bed.NewHandle());
    ASSERT_TRUE(r.ok) << im->name << ": " << r.error;
    EXPECT_EQ(im->name == "RouterPlatformDxe.efi" ? EFI_NOT_FOUND : EFI_SUCCESS, r.status) << im->name;
  }
  EXPECT_EQ(3u, runner.Images().size());
}

}  // namespace
