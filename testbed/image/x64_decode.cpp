#include "testbed/image/x64_decode.h"

#include <cstdio>

namespace tb {

namespace {

// Reads forward and stops at avail or at 15 bytes, the longest instruction the processor accepts.
// A read past either limit returns 0, does not advance and clears ok, which nothing sets again, so
// the decoders can read on and test ok later.
struct Cursor {
  const uint8_t* p;
  size_t avail;
  size_t at = 0;
  bool ok = true;
  uint8_t U8() {
    if (at >= avail || at >= 15) {
      ok = false;
      return 0;
    }
    return p[at++];
  }
  // Displacements are signed: byte F8 becomes -8, not 248.
  int64_t S8() { return static_cast<int8_t>(U8()); }
  int64_t S32() {
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v |= uint32_t{U8()} << (8 * i);
    return static_cast<int32_t>(v);
  }
  uint64_t U64() {
    uint64_t v = 0;
    for (int i = 0; i < 8; ++i) v |= uint64_t{U8()} << (8 * i);
    return v;
  }
  void Skip(unsigned n) {
    for (unsigned i = 0; i < n; ++i) U8();
  }
};

std::string Hex2(unsigned v) {
  char b[8];
  snprintf(b, sizeof b, "%02X", v);
  return b;
}

}  // namespace

bool DecodeX64(const uint8_t* code, size_t avail, X64Insn* out, std::string* error) {
  auto fail = [&](const std::string& why) {
    if (error) *error = why;
    return false;
  };
  X64Insn d;
  Cursor c{code, avail};
  bool opsize = false, rep = false;
  uint8_t rex = 0;
  uint8_t op = 0;
  for (;;) {
    op = c.U8();
    if (!c.ok) return fail("instruction runs past the readable code");
    if (op == 0x66) {
      opsize = true;
    } else if (op == 0x67) {
      return fail("address-size prefix is not decoded");
    } else if (op == 0xF0) {
      return fail("lock prefix is not decoded");
    } else if (op == 0xF2 || op == 0xF3) {
      rep = true;
    } else if (op == 0x64 || op == 0x65) {
      return fail("FS/GS segment override is not decoded");
    } else if (op == 0x26 || op == 0x2E || op == 0x36 || op == 0x3E) {
      // Null segments in 64-bit mode.
    } else {
      break;
    }
  }
  if ((op & 0xF0) == 0x40) {
    rex = op;
    op = c.U8();
  }
  const bool w = (rex & 8) != 0;
  const unsigned osz = w ? 8 : opsize ? 2 : 4;
  // imm16/imm32, never 64 except mov r64, imm64; REX.W outweighs 66.
  const unsigned imm_z = opsize && !w ? 2 : 4;

  bool modrm = false;
  unsigned imm = 0;
  bool twobyte = false;
  if (op == 0x0F) {
    twobyte = true;
    op = c.U8();
  }
  if (!c.ok) return fail("instruction runs past the readable code");

  auto mem = [&](X64Access a, unsigned width) {
    d.kind = X64Kind::Memory;
    d.access = a;
    d.width = width;
    modrm = true;
  };

  if (!twobyte) {
    if (op < 0x40 && (op & 7) < 4) {
      // add/or/adc/sbb/and/sub/xor/cmp with r/m, in both directions.
      bool to_rm = (op & 2) == 0;
      bool is_cmp = (op >> 3) == 7;
      mem(to_rm && !is_cmp ? X64Access::ReadWrite : X64Access::Read, (op & 1) ? osz : 1);
    } else if (op == 0x63) {
      mem(X64Access::Read, opsize ? 2 : 4);
    } else if (op == 0x69 || op == 0x6B) {
      mem(X64Access::Read, osz);
      imm = op == 0x69 ? imm_z : 1;
    } else if (op >= 0x80 && op <= 0x83 && op != 0x82) {
      mem(X64Access::ReadWrite, op == 0x80 ? 1 : osz);  // /7 (cmp) is read-only, fixed below
      imm = op == 0x81 ? imm_z : 1;
    } else if (op == 0x84 || op == 0x85) {
      mem(X64Access::Read, op == 0x84 ? 1 : osz);
    } else if (op == 0x86 || op == 0x87) {
      return fail("xchg with memory (implicitly locked) is not decoded");
    } else if (op == 0x88 || op == 0x89) {
      mem(X64Access::Write, op == 0x88 ? 1 : osz);
      d.move = X64Move::Store;
    } else if (op == 0x8A || op == 0x8B) {
      mem(X64Access::Read, op == 0x8A ? 1 : osz);
      d.move = X64Move::Load;
    } else if (op >= 0xA0 && op <= 0xA3) {
      d.kind = X64Kind::Memory;
      d.has_memory = true;
      d.absolute = true;
      d.access = op < 0xA2 ? X64Access::Read : X64Access::Write;
      d.width = (op & 1) ? osz : 1;
      d.disp = static_cast<int64_t>(c.U64());
      d.move = op < 0xA2 ? X64Move::Load : X64Move::Store;
      d.reg = 0;  // al, ax, eax or rax
      d.reg_width = d.width;
    } else if (op >= 0xA4 && op <= 0xAF) {
      return fail("string instruction is not decoded");
    } else if (op == 0xC0 || op == 0xC1 || (op >= 0xD0 && op <= 0xD3)) {
      mem(X64Access::ReadWrite, (op & 1) ? osz : 1);
      imm = op <= 0xC1 ? 1 : 0;
    } else if (op == 0xC6 || op == 0xC7) {
      mem(X64Access::Write, op == 0xC6 ? 1 : osz);
      imm = op == 0xC6 ? 1 : imm_z;
      d.move = X64Move::Store;
    } else if (op == 0xF6 || op == 0xF7) {
      mem(X64Access::Read, op == 0xF6 ? 1 : osz);  // refined by the reg field below
    } else if (op == 0xFE || op == 0xFF) {
      mem(X64Access::ReadWrite, op == 0xFE ? 1 : osz);  // refined by the reg field below
    } else if (op == 0xE4 || op == 0xE5 || op == 0xE6 || op == 0xE7) {
      d.kind = op < 0xE6 ? X64Kind::In : X64Kind::Out;
      d.io_width = (op & 1) ? (opsize ? 2 : 4) : 1;
      d.port = c.U8();
    } else if (op >= 0xEC && op <= 0xEF) {
      d.kind = op < 0xEE ? X64Kind::In : X64Kind::Out;
      d.io_width = (op & 1) ? (opsize ? 2 : 4) : 1;
      d.port_in_dx = true;
    } else if (op >= 0x6C && op <= 0x6F) {
      return fail("string port I/O is not decoded");
    } else if (op == 0xFA) {
      d.kind = X64Kind::Cli;
    } else if (op == 0xFB) {
      d.kind = X64Kind::Sti;
    } else if (op == 0xF4) {
      d.kind = X64Kind::Hlt;
    } else if (op == 0x9C) {
      d.kind = X64Kind::Pushf;
    } else if (op == 0x9D) {
      d.kind = X64Kind::Popf;
    } else if (op == 0xE8 || op == 0xE9) {
      d.kind = op == 0xE8 ? X64Kind::Call : X64Kind::Jump;
      c.Skip(4);
    } else if (op == 0xEB) {
      d.kind = X64Kind::Jump;
      c.Skip(1);
    } else if (op == 0x90 || op == 0xC3) {
      d.kind = X64Kind::Other;
    } else {
      return fail("opcode " + Hex2(op) + " is not decoded");
    }
  } else {
    if (op == 0xB6 || op == 0xB7 || op == 0xBE || op == 0xBF) {
      mem(X64Access::Read, (op & 1) ? 2 : 1);
      if (op <= 0xB7) d.move = X64Move::Load;  // movzx; movsx is stepped
    } else if (op >= 0x40 && op <= 0x4F) {
      mem(X64Access::Read, osz);
    } else if (op >= 0x90 && op <= 0x9F) {
      mem(X64Access::Write, 1);
    } else if (op == 0xAF) {
      mem(X64Access::Read, osz);
    } else if (op == 0xBA) {
      mem(X64Access::ReadWrite, osz);  // bt (/4) is read-only, fixed below
      imm = 1;
    } else {
      return fail("opcode 0F " + Hex2(op) + " is not decoded");
    }
  }
  if (rep && d.kind == X64Kind::Memory) return fail("REP/REPNE prefix on a memory form is not decoded");

  if (modrm) {
    uint8_t m = c.U8();
    unsigned mod = m >> 6, reg = (m >> 3) & 7, rm = m & 7;
    if (!twobyte && (op >= 0x80 && op <= 0x83) && reg == 7) d.access = X64Access::Read;
    if (d.move != X64Move::None && !(op == 0xC6 || op == 0xC7)) {
      // The register operand: the width of the opcode, or the movzx destination.
      d.reg_width = twobyte ? osz : d.width;
      d.reg = static_cast<int>(reg | ((rex & 4) ? 8 : 0));
      if (d.reg_width == 1 && rex == 0 && reg >= 4) {
        d.high_byte = true;
        d.reg = static_cast<int>(reg - 4);
      }
    }
    if (!twobyte && (op == 0xC6 || op == 0xC7) && reg != 0)
      return fail("opcode " + Hex2(op) + " /" + std::to_string(reg) + " is not decoded");
    if (!twobyte && (op == 0xF6 || op == 0xF7)) {
      if (reg <= 1) {
        imm = op == 0xF6 ? 1 : imm_z;  // test r/m, imm
      } else if (reg <= 3) {
        d.access = X64Access::ReadWrite;  // not, neg
      }
    }
    if (!twobyte && op == 0xFE && reg > 1) return fail("opcode FE /" + std::to_string(reg) + " is not decoded");
    if (!twobyte && op == 0xFF) {
      if (reg == 2 || reg == 3) {
        d.kind = X64Kind::Call;
        d.access = X64Access::Read;
        d.width = 8;
      } else if (reg == 4 || reg == 5) {
        d.kind = X64Kind::Jump;
        d.access = X64Access::Read;
        d.width = 8;
      } else if (reg == 6) {
        d.access = X64Access::Read;  // push r/m
      } else if (reg == 7) {
        return fail("opcode FF /7 is not decoded");
      }
    }
    if (twobyte && op == 0xBA) {
      if (reg < 4) return fail("opcode 0F BA /" + std::to_string(reg) + " is not decoded");
      if (reg == 4) d.access = X64Access::Read;
    }
    if (mod == 3) {
      d.has_memory = false;  // register operand
      d.move = X64Move::None;
      d.reg = -1;
      d.reg_width = 0;
      d.high_byte = false;
    } else {
      d.has_memory = true;
      if (rm == 4) {
        uint8_t sib = c.U8();
        unsigned ss = sib >> 6, idx = ((sib >> 3) & 7) | ((rex & 2) ? 8 : 0), base = sib & 7;
        d.scale = 1u << ss;
        d.index = idx == 4 ? -1 : static_cast<int>(idx);
        if (base == 5 && mod == 0) {
          d.base = -1;
          d.disp = c.S32();
        } else {
          d.base = static_cast<int>(base | ((rex & 1) ? 8 : 0));
        }
      } else if (rm == 5 && mod == 0) {
        d.base = X64Insn::kRip;
        d.disp = c.S32();
      } else {
        d.base = static_cast<int>(rm | ((rex & 1) ? 8 : 0));
      }
      if (mod == 1) d.disp = c.S8();
      if (mod == 2) d.disp = c.S32();
    }
  }
  if (d.move == X64Move::Store && !twobyte && (op == 0xC6 || op == 0xC7)) {
    // mov r/m, imm: imm8, imm16 or imm32, the last sign-extended to a qword.
    uint64_t v = 0;
    for (unsigned i = 0; i < imm; ++i) v |= uint64_t{c.U8()} << (8 * i);
    if (imm == 4 && d.width == 8) v = static_cast<uint64_t>(static_cast<int64_t>(static_cast<int32_t>(v)));
    d.imm = v;
    imm = 0;
  }
  c.Skip(imm);
  if (!c.ok) return fail("instruction runs past the readable code or is longer than 15 bytes");
  d.length = static_cast<unsigned>(c.at);
  *out = d;
  return true;
}

// Sorts opcodes only by whether a ModRM byte and an immediate follow. A caller that walks a
// section adds up these lengths, so one wrong size misreads the code after it.
bool DecodeX64Length(const uint8_t* code, size_t avail, X64Insn* out, std::string* error) {
  auto fail = [&](const std::string& why) {
    if (error) *error = why;
    return false;
  };
  Cursor c{code, avail};
  bool opsize = false, adsize = false;
  uint8_t rex = 0;
  uint8_t op = 0;
  for (;;) {
    op = c.U8();
    if (op == 0x66) {
      opsize = true;
    } else if (op == 0x67) {
      adsize = true;
    } else if (!(op == 0xF0 || op == 0xF2 || op == 0xF3 || op == 0x26 || op == 0x2E || op == 0x36 || op == 0x3E ||
                 op == 0x64 || op == 0x65)) {
      break;
    }
  }
  while ((op & 0xF0) == 0x40) {  // REX, the last prefix before the opcode
    rex = op;
    op = c.U8();
  }
  // A failed read yields 0, which ends both loops above, so code that runs out within the prefixes
  // is caught here.
  if (!c.ok) return fail("instruction runs past the readable code or is longer than 15 bytes");
  const bool w = (rex & 8) != 0;
  const unsigned imm_z = opsize && !w ? 2 : 4;
  X64Insn d;
  bool modrm = false;
  unsigned imm = 0;
  int imm_if_reg01 = -1;  // F6/F7: an immediate only for test (/0, /1)
  auto invalid = [&](const std::string& where) { return fail("opcode " + where + " is not decoded"); };

  if (op != 0x0F) {
    unsigned lo = op & 7;
    if (op < 0x40) {
      if (lo < 4) {
        modrm = true;
      } else if (lo == 4) {
        imm = 1;
      } else if (lo == 5) {
        imm = imm_z;
      } else {
        return invalid(Hex2(op));  // push/pop of segments, BCD: none in 64-bit mode
      }
    } else if (op < 0x60 || (op >= 0x6C && op <= 0x6F) || (op >= 0x90 && op <= 0x99) || op == 0x9B || op == 0x9E ||
               op == 0x9F || (op >= 0xA4 && op <= 0xA7) || (op >= 0xAA && op <= 0xAF) || op == 0xC3 || op == 0xC9 ||
               op == 0xCB || op == 0xCC || op == 0xCF || op == 0xD7 || (op >= 0xEC && op <= 0xEF) || op == 0xF1 ||
               op == 0xF4 || op == 0xF5 || (op >= 0xF8 && op <= 0xFD)) {
      // One byte after the prefixes.
      if (op == 0xFA) d.kind = X64Kind::Cli;
      // Hlt and the DX port forms also pass through this branch and stay Other, unlike in
      // DecodeX64.
      if (op == 0xFB) d.kind = X64Kind::Sti;
    } else if (op == 0x9C || op == 0x9D) {
      d.kind = op == 0x9C ? X64Kind::Pushf : X64Kind::Popf;
      d.width = opsize ? 2 : 8;
    } else if (op == 0x63 || (op >= 0x84 && op <= 0x8F) || (op >= 0xD0 && op <= 0xD3) || (op >= 0xD8 && op <= 0xDF) ||
               op == 0xFE || op == 0xFF) {
      modrm = true;
    } else if (op == 0x69 || op == 0x81 || op == 0xC7) {
      modrm = true;
      imm = imm_z;
    } else if (op == 0x6B || op == 0x80 || op == 0x83 || op == 0xC0 || op == 0xC1 || op == 0xC6) {
      modrm = true;
      imm = 1;
    } else if (op == 0xF6 || op == 0xF7) {
      modrm = true;
      imm_if_reg01 = op == 0xF6 ? 1 : static_cast<int>(imm_z);
    } else if (op == 0x68) {
      imm = imm_z;
    } else if (op == 0x6A || (op >= 0x70 && op <= 0x7F) || op == 0xA8 || (op >= 0xB0 && op <= 0xB7) || op == 0xCD ||
               (op >= 0xE0 && op <= 0xE7) || op == 0xEB) {
      imm = 1;
    } else if (op >= 0xA0 && op <= 0xA3) {
      // Prefix 67 shortens the address held in the instruction: A1 is 9 bytes long, 67 A1 is 6.
      imm = adsize ? 4 : 8;  // moffs
    } else if (op == 0xA9) {
      imm = imm_z;
    } else if (op >= 0xB8 && op <= 0xBF) {
      // 48 B8 is 10 bytes long, B8 is 5 and 66 B8 is 4.
      imm = w ? 8 : imm_z;
    } else if (op == 0xC2 || op == 0xCA) {
      imm = 2;
    } else if (op == 0xC8) {
      imm = 3;
    } else if (op == 0xE8 || op == 0xE9) {
      imm = 4;
    } else {
      return invalid(Hex2(op));  // invalid in 64-bit mode, or a VEX/EVEX prefix
    }
  } else {
    uint8_t op2 = c.U8();
    // 38 and 3A lead to a third opcode byte. Its value is ignored, since the layout is taken as
    // the same across each map.
    if (op2 == 0x38) {
      c.U8();
      modrm = true;
    } else if (op2 == 0x3A) {
      c.U8();
      modrm = true;
      imm = 1;
    } else if ((op2 >= 0x05 && op2 <= 0x09) || op2 == 0x0B || op2 == 0x0E || (op2 >= 0x30 && op2 <= 0x37) ||
               op2 == 0x77 || (op2 >= 0xA0 && op2 <= 0xA2) || (op2 >= 0xA8 && op2 <= 0xAA) ||
               (op2 >= 0xC8 && op2 <= 0xCF)) {
      // No operand bytes.
    } else if ((op2 >= 0x70 && op2 <= 0x73) || op2 == 0xA4 || op2 == 0xAC || op2 == 0xBA || op2 == 0xC2 ||
               (op2 >= 0xC4 && op2 <= 0xC6)) {
      modrm = true;
      imm = 1;
    } else if (op2 >= 0x80 && op2 <= 0x8F) {
      imm = 4;
    } else if (op2 <= 0x03 || op2 == 0x0D || (op2 >= 0x10 && op2 <= 0x23) || (op2 >= 0x28 && op2 <= 0x2F) ||
               (op2 >= 0x40 && op2 <= 0x6F) || (op2 >= 0x74 && op2 <= 0x76) || op2 == 0x78 || op2 == 0x79 ||
               op2 >= 0x7C) {
      // The range from 7C up also covers opcodes handled above, so this branch has to stay behind
      // those for no operand (0F A2), rel32 (0F 84) and an immediate byte (0F BA).
      modrm = true;  // the rest of the map: one ModRM operand
    } else {
      return invalid("0F " + Hex2(op2));
    }
  }
  if (modrm) {
    uint8_t m = c.U8();
    unsigned mod = m >> 6, reg = (m >> 3) & 7, rm = m & 7;
    // F7 D8 (neg, /3) is 2 bytes long, F7 C0 (test, /0) is 6.
    if (imm_if_reg01 >= 0 && reg <= 1) imm = static_cast<unsigned>(imm_if_reg01);
    if (mod != 3) {
      // The condition itself consumes the SIB byte, which is present for mod 0, 1 and 2 alike, so
      // the read must stay ahead of the mod test.
      if (rm == 4 && (c.U8() & 7) == 5 && mod == 0) c.Skip(4);  // SIB without base: disp32
      if (rm == 5 && mod == 0) c.Skip(4);                       // RIP-relative
      if (mod == 1) c.Skip(1);
      if (mod == 2) c.Skip(4);
    }
  }
  c.Skip(imm);
  if (!c.ok) return fail("instruction runs past the readable code or is longer than 15 bytes");
  d.length = static_cast<unsigned>(c.at);
  *out = d;
  return true;
}

// Sums are unsigned and wrap at 64 bits, which lets a negative disp subtract as it should.
uint64_t X64EffectiveAddress(const X64Insn& d, const uint64_t regs[16], uint64_t rip) {
  if (d.absolute) return static_cast<uint64_t>(d.disp);
  uint64_t a = static_cast<uint64_t>(d.disp);
  // kRip is 16, one past the last register, so it must be ruled out before regs is indexed. The
  // displacement counts from the next instruction: at 0x1000 with length 7 and disp 0x10 the
  // result is 0x1017.
  if (d.base == X64Insn::kRip)
    a += rip + d.length;
  else if (d.base >= 0)
    a += regs[d.base];
  if (d.index >= 0) a += regs[d.index] * d.scale;
  return a;
}

}  // namespace tb
