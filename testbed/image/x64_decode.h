// Just enough of an x86-64 decoder for the image runner: the memory operand,
// width, direction and length of the loads, stores and read-modify-write
// forms a compiler emits for volatile register accesses, and the port I/O,
// interrupt-flag and halt instructions. Everything else is named as not
// decoded (string, locked, SSE and other forms) so the runner can refuse it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace tb {

enum class X64Kind : uint8_t {
  Memory,  // an instruction with one memory operand
  In,
  Out,
  Cli,
  Sti,
  Hlt,
  Pushf,
  Popf,
  Call,   // call (direct or through a register or memory)
  Jump,   // jmp (direct or indirect)
  Other,  // decoded length only; no memory operand the runner models
};

enum class X64Access : uint8_t { Read, Write, ReadWrite };

// A plain move between the memory operand and a register or an immediate:
// mov (88, 89, 8A, 8B, C6 /0, C7 /0, the accumulator's A0-A3) and movzx
// (0F B6, 0F B7). It changes no flags and nothing but its destination, so the
// runner can carry it out itself instead of stepping the instruction.
enum class X64Move : uint8_t { None, Load, Store };

struct X64Insn {
  X64Kind kind = X64Kind::Other;
  unsigned length = 0;
  // Memory operand (Memory, and Call/Jump through memory).
  bool has_memory = false;
  X64Access access = X64Access::Read;
  unsigned width = 0;  // bytes
  int base = -1;       // register number 0-15, kRip, or -1
  int index = -1;      // register number 0-15, or -1
  unsigned scale = 1;
  int64_t disp = 0;
  bool absolute = false;  // moffs form: disp is the whole 64-bit address
  // Port I/O.
  unsigned io_width = 0;
  bool port_in_dx = false;
  uint8_t port = 0;
  // Plain moves (Memory only): the register loaded or stored, in the
  // register file's numbering, and its operand size (a movzx destination is
  // wider than the memory it reads). An 8-bit register 4-7 without a REX
  // prefix is ah, ch, dh or bh: high_byte, with reg the register holding it.
  // A store of an immediate has reg -1 and the value, sign-extended to width.
  X64Move move = X64Move::None;
  int reg = -1;
  unsigned reg_width = 0;
  bool high_byte = false;
  uint64_t imm = 0;

  static constexpr int kRip = 16;
};

// Decodes the instruction at Code (Avail readable bytes). False with a reason
// in *Error for what the runner does not handle.
bool DecodeX64(const uint8_t* code, size_t avail, X64Insn* out, std::string* error);

// The length of any instruction a compiler emits for x86-64 (general purpose,
// x87, MMX, SSE), for walking whole code sections: kind Pushf or Popf (width
// 2 or 8, the bytes they move), Cli or Sti, else Other. False with a reason
// for VEX and EVEX forms, 3DNow! and opcodes invalid in 64-bit mode.
bool DecodeX64Length(const uint8_t* code, size_t avail, X64Insn* out, std::string* error);

// Register file in the decoder's numbering (rax, rcx, rdx, rbx, rsp, rbp,
// rsi, rdi, r8-r15) and the instruction's own address.
uint64_t X64EffectiveAddress(const X64Insn& insn, const uint64_t regs[16], uint64_t rip);

}  // namespace tb
