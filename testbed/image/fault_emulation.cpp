// The fault emulation of the image runner: the signal handlers that turn an
// image's faulting window accesses, port I/O, cli/sti/hlt and the breakpoints
// the loader placed into calls of the bus, and end a run that cannot go on.
#include <ucontext.h>

#include <cstdlib>
#include <cstring>

#include "lib/base/mem.h"
#include "testbed/core/testbed.h"
#include "testbed/image/runner_state.h"

namespace tb {

namespace {

constexpr long long kTrapFlag = 1 << 8;
constexpr uint64_t kInterruptFlag = 1 << 9;
constexpr uint64_t kResumeFlag = 1 << 16;
// What popf may change in user mode: CF, PF, AF, ZF, SF, DF, OF, NT, AC, ID.
// IF is the virtual one; TF stays the runner's.
constexpr uint64_t kPopfFlags = 0x1 | 0x4 | 0x10 | 0x40 | 0x80 | 0x400 | 0x800 | 0x4000 | 0x40000 | 0x200000;
constexpr int kTrapBreakpoint = 3;
constexpr uint8_t kCanary = 0xA5;
constexpr size_t kAltStackSize = 256 * 1024;
constexpr int kTrapPageFault = 14;
constexpr int kTrapGeneralProtection = 13;
constexpr long long kFaultInstructionFetch = 1 << 4;  // page-fault error code

constexpr int kGreg[16] = {REG_RAX, REG_RCX, REG_RDX, REG_RBX, REG_RSP, REG_RBP, REG_RSI, REG_RDI,
                           REG_R8,  REG_R9,  REG_R10, REG_R11, REG_R12, REG_R13, REG_R14, REG_R15};

bool InWindow(uint64_t a) {
  for (const HwWindow& w : kHwWindows)
    if (a >= w.base && a - w.base < w.size) return true;
  return false;
}

[[noreturn]] void HaltFromImage() { TestBed::Current().Halt(); }

ImageRunner::State* g_state = nullptr;

void SetTrap(greg_t* g, bool on) {
  if (on)
    g[REG_EFL] |= kTrapFlag;
  else
    g[REG_EFL] &= ~kTrapFlag;
}

void ReadRegs(const greg_t* g, uint64_t regs[16]) {
  for (int i = 0; i < 16; ++i) regs[i] = static_cast<uint64_t>(g[kGreg[i]]);
}

// Gives a signal the runner does not own back to its earlier handler (by
// default: the process ends, as it would without the runner).
void PassOn(int sig, const struct sigaction& old) {
  sigaction(sig, &old, nullptr);
  if (sig == SIGTRAP) raise(SIGTRAP);
}

// A pushf or popf the loader replaced: the image sees and sets the virtual
// IF; everything else as the instruction itself would do it.
void EmulateFlagSite(greg_t* g, uint64_t at, const X64Insn& d) {
  HwBus& bus = TestBed::Current().Bus();
  auto flags = static_cast<uint64_t>(g[REG_EFL]);
  auto rsp = static_cast<uint64_t>(g[REG_RSP]);
  if (d.kind == X64Kind::Pushf) {
    uint64_t v = (flags & ~(kInterruptFlag | kTrapFlag | kResumeFlag)) | (bus.interrupts_enabled ? kInterruptFlag : 0);
    rsp -= d.width;
    memcpy(reinterpret_cast<void*>(rsp), &v, d.width);
  } else {
    uint64_t v = 0;
    memcpy(&v, reinterpret_cast<const void*>(rsp), d.width);
    rsp += d.width;
    bus.interrupts_enabled = (v & kInterruptFlag) != 0;
    uint64_t mask = d.width == 2 ? kPopfFlags & 0xFFFF : kPopfFlags;
    g[REG_EFL] = static_cast<greg_t>((flags & ~mask) | (v & mask));
  }
  g[REG_RSP] = static_cast<greg_t>(rsp);
  g[REG_RIP] = static_cast<greg_t>(at + d.length);
}

// About to run an instruction in code the loader could not decode: a pushf
// or popf there was not replaced, and would read or set the real IF.
void CheckUnseen(ImageRunner::State& s, uint64_t rip) {
  const ImageRunner::State::Unseen* u = s.UnseenAt(rip);
  if (u == nullptr) return;
  X64Insn d;
  if (!DecodeX64Length(reinterpret_cast<const uint8_t*>(rip), s.Readable(rip), &d, nullptr)) return;
  if (d.kind == X64Kind::Pushf || d.kind == X64Kind::Popf)
    s.Fail(rip, std::string(d.kind == X64Kind::Pushf ? "pushf" : "popf") + " in code the loader could not decode (" +
                    u->why + " at " + s.Where(u->start) + "), so the virtual interrupt flag would go unseen");
}

void StepUnseen(ImageRunner::State& s, greg_t* g);

// A plain move to or from a window, carried out here: the bus access, then
// the register as the CPU would leave it (a 32-bit load clears the upper
// half, narrower ones merge), then on to the next instruction. Every other
// form is stepped on a scratch page (OnWindowFault), which costs a trap and
// two page-protection changes more.
void EmulateMove(ImageRunner::State& s, greg_t* g, const X64Insn& d, uint64_t ea, uint64_t rip) {
  HwBus& bus = TestBed::Current().Bus();
  uint64_t mask = d.width == 8 ? ~uint64_t{0} : (uint64_t{1} << (8 * d.width)) - 1;
  if (d.move == X64Move::Store) {
    uint64_t v = d.imm;
    if (d.reg >= 0) v = static_cast<uint64_t>(g[kGreg[d.reg]]) >> (d.high_byte ? 8 : 0);
    bus.MmioWrite(ea, d.width, v & mask);
  } else {
    uint64_t v = bus.MmioRead(ea, d.width) & mask;
    auto& r = g[kGreg[d.reg]];
    auto old = static_cast<uint64_t>(r);
    if (d.high_byte) {
      r = static_cast<greg_t>((old & ~uint64_t{0xFF00}) | (v << 8));
    } else if (d.reg_width >= 4) {
      r = static_cast<greg_t>(v);
    } else {
      uint64_t keep = d.reg_width == 2 ? 0xFFFF : 0xFF;
      r = static_cast<greg_t>((old & ~keep) | v);
    }
  }
  ++s.emulated;
  g[REG_RIP] = static_cast<greg_t>(rip + d.length);
  if (s.stepping) StepUnseen(s, g);
}

void OnWindowFault(ImageRunner::State& s, greg_t* g, uint64_t addr) {
  uint64_t rip = static_cast<uint64_t>(g[REG_RIP]);
  X64Insn d;
  std::string why;
  if (!DecodeX64(reinterpret_cast<const uint8_t*>(rip), s.Readable(rip), &d, &why)) s.Fail(rip, why);
  if (d.kind != X64Kind::Memory || !d.has_memory)
    s.Fail(rip, "hardware address " + Hex(addr) + " reached by an instruction without a decoded memory operand");
  uint64_t regs[16];
  ReadRegs(g, regs);
  uint64_t ea = X64EffectiveAddress(d, regs, rip);
  if (addr < ea || addr - ea >= d.width)
    s.Fail(rip,
           "fault at " + Hex(addr) + " but the decoded operand is " + std::to_string(d.width) + " bytes at " + Hex(ea));
  if ((ea & (kPage - 1)) + d.width > kPage) s.Fail(rip, "access at " + Hex(ea) + " crosses a page");
  bool fault_writes = (g[REG_ERR] & 2) != 0;
  bool decoded_writes = d.access != X64Access::Read;
  if (fault_writes != decoded_writes)
    s.Fail(rip, std::string("decoded as a ") + (decoded_writes ? "write" : "read") + " but the fault is a " +
                    (fault_writes ? "write" : "read"));
  if (d.move != X64Move::None) return EmulateMove(s, g, d, ea, rip);
  auto* page = reinterpret_cast<uint8_t*>(ea & ~(kPage - 1));
  mprotect(page, kPage, PROT_READ | PROT_WRITE);
  memset(page, kCanary, kPage);
  if (d.access != X64Access::Write) {
    uint64_t v = TestBed::Current().Bus().MmioRead(ea, d.width);
    for (unsigned i = 0; i < d.width; ++i) page[(ea & (kPage - 1)) + i] = static_cast<uint8_t>(v >> (8 * i));
  }
  s.pending = true;
  s.pend_addr = ea;
  s.pend_width = d.width;
  s.pend_access = d.access;
  s.pend_rip = rip;
  s.pend_next = rip + d.length;
  s.pend_page = page;
  ++s.emulated;
  SetTrap(g, true);
}

void FinishWindowAccess(ImageRunner::State& s, greg_t* g) {
  uint64_t rip = static_cast<uint64_t>(g[REG_RIP]);
  s.pending = false;
  uint8_t* page = s.pend_page;
  uint64_t at = s.pend_addr & (kPage - 1);
  uint64_t v = 0;
  for (unsigned i = 0; i < s.pend_width; ++i) v |= uint64_t{page[at + i]} << (8 * i);
  bool spill = false;
  for (uint64_t i = 0; i < kPage; ++i)
    if ((i < at || i >= at + s.pend_width) && page[i] != kCanary) spill = true;
  mprotect(page, kPage, PROT_NONE);
  if (rip != s.pend_next)
    s.Fail(s.pend_rip, "after one step RIP is " + Hex(rip) + ", not the decoded end of the instruction");
  if (spill) s.Fail(s.pend_rip, "the instruction touched bytes outside its decoded operand");
  if (s.pend_access != X64Access::Read) TestBed::Current().Bus().MmioWrite(s.pend_addr, s.pend_width, v);
}

// Stepping through code the loader could not decode: each instruction is
// looked at before it runs; outside those pages the image runs freely again.
void StartStepping(ImageRunner::State& s, greg_t* g) {
  CheckUnseen(s, static_cast<uint64_t>(g[REG_RIP]));
  if (!s.stepping) s.OpenUnseen(true);
  s.stepping = true;
  SetTrap(g, true);
}

void StepUnseen(ImageRunner::State& s, greg_t* g) {
  auto rip = static_cast<uint64_t>(g[REG_RIP]);
  if (s.InUnseenPage(rip)) {
    CheckUnseen(s, rip);
    SetTrap(g, true);
    return;
  }
  s.stepping = false;
  s.OpenUnseen(false);
  SetTrap(g, false);
}

void OnPrivileged(ImageRunner::State& s, greg_t* g) {
  uint64_t rip = static_cast<uint64_t>(g[REG_RIP]);
  X64Insn d;
  std::string why;
  if (!DecodeX64(reinterpret_cast<const uint8_t*>(rip), s.Readable(rip), &d, &why)) s.Fail(rip, why);
  HwBus& bus = TestBed::Current().Bus();
  auto& rax = g[REG_RAX];
  switch (d.kind) {
    case X64Kind::In:
    case X64Kind::Out: {
      uint16_t port = d.port_in_dx ? static_cast<uint16_t>(g[REG_RDX]) : d.port;
      uint64_t mask = d.io_width == 4 ? 0xFFFFFFFFull : (1ull << (8 * d.io_width)) - 1;
      if (d.kind == X64Kind::In) {
        uint64_t v = bus.IoRead(port, d.io_width) & mask;
        // A 32-bit result clears the upper half of RAX; narrower ones merge.
        rax = static_cast<greg_t>(d.io_width == 4 ? v : (static_cast<uint64_t>(rax) & ~mask) | v);
      } else {
        bus.IoWrite(port, d.io_width, static_cast<uint32_t>(static_cast<uint64_t>(rax) & mask));
      }
      break;
    }
    case X64Kind::Cli:
      bus.interrupts_enabled = false;
      break;
    case X64Kind::Sti:
      bus.interrupts_enabled = true;
      break;
    case X64Kind::Hlt: {
      // The halt loop: leave the signal, then stop in the bed as the host
      // build's CpuDeadLoop does.
      s.Reset();
      SetTrap(g, false);
      uint64_t sp = ((static_cast<uint64_t>(g[REG_RSP]) - 256) & ~uint64_t{15}) - 8;
      *reinterpret_cast<uint64_t*>(sp) = 0;
      g[REG_RSP] = static_cast<greg_t>(sp);
      g[REG_RIP] = reinterpret_cast<greg_t>(&HaltFromImage);
      ++s.emulated;
      return;
    }
    default:
      s.Fail(rip, "privileged or faulting instruction is not emulated");
  }
  ++s.emulated;
  g[REG_RIP] = static_cast<greg_t>(rip + d.length);
  if (s.stepping) StepUnseen(s, g);
}

void OnSegv(int sig, siginfo_t* si, void* ucv) {
  ImageRunner::State& s = *g_state;
  greg_t* g = static_cast<ucontext_t*>(ucv)->uc_mcontext.gregs;
  uint64_t rip = static_cast<uint64_t>(g[REG_RIP]);
  uint64_t addr = reinterpret_cast<uint64_t>(si->si_addr);
  if (!TestBed::Active()) return PassOn(sig, s.old_segv);
  if (g[REG_TRAPNO] == kTrapPageFault) {
    const LoadedImage* im = s.ImageAt(rip);
    // An instruction fetch from code the loader could not decode, or one
    // that runs on into it from the page before.
    bool fetch = (g[REG_ERR] & kFaultInstructionFetch) != 0;
    if (fetch && im != nullptr && im->InCode(rip) && s.InUnseenPage(addr)) return StartStepping(s, g);
    if (InWindow(addr)) return OnWindowFault(s, g, addr);
    if (s.ImageAt(rip) != nullptr) s.Fail(rip, "access to unmapped address " + Hex(addr));
    return PassOn(sig, s.old_segv);
  }
  if (g[REG_TRAPNO] == kTrapGeneralProtection && s.ImageAt(rip) != nullptr) return OnPrivileged(s, g);
  if (s.ImageAt(rip) != nullptr) s.Fail(rip, "fault (trap " + std::to_string(g[REG_TRAPNO]) + ")");
  PassOn(sig, s.old_segv);
}

// ud2 (the compiler's trap for unreachable code) and divide errors in an
// image end the run like any other fault there.
void OnCpuFault(int sig, siginfo_t*, void* ucv) {
  ImageRunner::State& s = *g_state;
  greg_t* g = static_cast<ucontext_t*>(ucv)->uc_mcontext.gregs;
  uint64_t rip = static_cast<uint64_t>(g[REG_RIP]);
  if (TestBed::Active() && s.ImageAt(rip) != nullptr)
    s.Fail(rip, sig == SIGILL ? "undefined instruction" : "divide error");
  PassOn(sig, sig == SIGILL ? s.old_ill : s.old_fpe);
}

void OnTrap(int sig, siginfo_t*, void* ucv) {
  ImageRunner::State& s = *g_state;
  greg_t* g = static_cast<ucontext_t*>(ucv)->uc_mcontext.gregs;
  if (!TestBed::Active()) return PassOn(sig, s.old_trap);
  if (g[REG_TRAPNO] == kTrapBreakpoint) {
    // RIP is past the breakpoint.
    uint64_t at = static_cast<uint64_t>(g[REG_RIP]) - 1;
    auto site = s.sites.find(at);
    if (site != s.sites.end()) {
      EmulateFlagSite(g, at, site->second.insn);
      if (s.stepping) StepUnseen(s, g);
      return;
    }
    if (s.ImageAt(at) != nullptr) s.Fail(at, "breakpoint instruction");
    return PassOn(sig, s.old_trap);
  }
  if (!s.pending && !s.stepping) return PassOn(sig, s.old_trap);
  if (s.pending) FinishWindowAccess(s, g);
  if (s.stepping) {
    StepUnseen(s, g);
  } else {
    SetTrap(g, false);
  }
}

}  // namespace

void InstallFaultEmulation(ImageRunner::State& s) {
  if (g_state != nullptr) {
    fprintf(stderr, "image runner: only one may be active at a time\n");
    abort();
  }
  for (const HwWindow& w : kHwWindows) {
    void* p = mmap(reinterpret_cast<void*>(w.base), w.size, PROT_NONE,
                   MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_FIXED_NOREPLACE, -1, 0);
    if (p != reinterpret_cast<void*>(w.base)) {
      fprintf(stderr,
              "image runner: cannot reserve the hardware window at %s (under AddressSanitizer it is taken; "
              "run image tests in the host build)\n",
              Hex(w.base).c_str());
      abort();
    }
  }
  s.alt_stack =
      static_cast<uint8_t*>(mmap(nullptr, kAltStackSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
  stack_t st{};
  st.ss_sp = s.alt_stack;
  st.ss_size = kAltStackSize;
  sigaltstack(&st, &s.old_stack);
  g_state = &s;
  struct sigaction sa {};
  sa.sa_flags = SA_SIGINFO | SA_ONSTACK;
  sigemptyset(&sa.sa_mask);
  sa.sa_sigaction = OnSegv;
  sigaction(SIGSEGV, &sa, &s.old_segv);
  sa.sa_sigaction = OnTrap;
  sigaction(SIGTRAP, &sa, &s.old_trap);
  sa.sa_sigaction = OnCpuFault;
  sigaction(SIGILL, &sa, &s.old_ill);
  sigaction(SIGFPE, &sa, &s.old_fpe);
}

void RemoveFaultEmulation(ImageRunner::State& s) {
  sigaction(SIGSEGV, &s.old_segv, nullptr);
  sigaction(SIGTRAP, &s.old_trap, nullptr);
  sigaction(SIGILL, &s.old_ill, nullptr);
  sigaction(SIGFPE, &s.old_fpe, nullptr);
  sigaltstack(&s.old_stack, nullptr);
  g_state = nullptr;
  for (const HwWindow& w : kHwWindows) munmap(reinterpret_cast<void*>(w.base), w.size);
  munmap(s.alt_stack, kAltStackSize);
}

}  // namespace tb
