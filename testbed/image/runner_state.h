// What the image runner's loader (image_runner.cpp) and its fault emulation
// (fault_emulation.cpp) share: the flag sites and undecoded code the loader
// found, the guard frames a run leaves by, the access being single-stepped.
#pragma once

#include <setjmp.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "testbed/hw/hw_bus.h"
#include "testbed/image/image_runner.h"
#include "testbed/image/x64_decode.h"

namespace tb {

inline constexpr uint64_t kPage = 4096;
inline constexpr uint8_t kBreakpoint = 0xCC;

struct HwWindow {
  uint64_t base, size;
};
// The hardware windows: ranges the images reach by address, as the bus has them.
inline constexpr HwWindow kHwWindows[] = {{HwBus::kPciExpressWindow, HwBus::kPciExpressWindowSize},
                                          {HwBus::kChipsetWindow, HwBus::kChipsetWindowSize}};

inline std::string Hex(uint64_t v) {
  char b[24];
  snprintf(b, sizeof b, "0x%llX", static_cast<unsigned long long>(v));
  return b;
}

struct ImageRunner::State {
  ImageRunner* owner = nullptr;
  uint8_t* alt_stack = nullptr;
  stack_t old_stack{};
  struct sigaction old_segv {};
  struct sigaction old_trap {};
  struct sigaction old_ill {};
  struct sigaction old_fpe {};

  struct Frame {
    sigjmp_buf env;
    std::string error;
    Frame* prev = nullptr;
  };
  Frame* guard = nullptr;

  // The windowed access being single-stepped.
  bool pending = false;
  uint64_t pend_addr = 0;
  unsigned pend_width = 0;
  X64Access pend_access = X64Access::Read;
  uint64_t pend_rip = 0;
  uint64_t pend_next = 0;
  uint8_t* pend_page = nullptr;

  // pushf and popf found at load, each replaced by a breakpoint: the decoded
  // instruction and the byte the breakpoint took, by address.
  struct FlagSite {
    X64Insn insn;
    uint8_t first;
  };
  std::map<uint64_t, FlagSite> sites;
  // Code the loader could not decode: absolute [start, end), and the pages
  // holding it, which are kept non-executable.
  struct Unseen {
    const LoadedImage* image;
    uint64_t start, end;
    std::string why;
  };
  std::vector<Unseen> unseen;
  // Single-stepping through those pages.
  bool stepping = false;

  uint64_t emulated = 0;

  const LoadedImage* ImageAt(uint64_t a) const {
    for (const auto& i : owner->images_)
      if (i->Contains(a)) return i.get();
    return nullptr;
  }
  size_t Readable(uint64_t rip) const {
    const LoadedImage* im = ImageAt(rip);
    return im != nullptr ? static_cast<size_t>(im->size - im->Rva(rip)) : 15;
  }
  std::string Where(uint64_t rip) const {
    std::string w = Hex(rip);
    if (const LoadedImage* im = ImageAt(rip))
      w += " (" + im->name + "+" + Hex(im->Rva(rip)) + ", " + Hex(im->preferred_base + im->Rva(rip)) +
           " at its preferred base)";
    else
      w += " (not in an image)";
    return w;
  }
  // The image's own bytes: a breakpoint the loader placed shows what it took.
  uint8_t CodeByte(uint64_t a) const {
    auto it = sites.find(a);
    return it != sites.end() ? it->second.first : *reinterpret_cast<const uint8_t*>(a);
  }
  std::string Bytes(uint64_t rip) const {
    std::string b;
    size_t n = ImageAt(rip) != nullptr ? std::min<size_t>(15, Readable(rip)) : 0;
    for (size_t i = 0; i < n; ++i) {
      char x[4];
      snprintf(x, sizeof x, "%02x", CodeByte(rip + i));
      b += (i ? " " : "") + std::string(x);
    }
    return b.empty() ? "?" : b;
  }
  const Unseen* UnseenAt(uint64_t a) const {
    for (const Unseen& u : unseen)
      if (a >= u.start && a < u.end) return &u;
    return nullptr;
  }
  static uint64_t PageOf(uint64_t a) { return a & ~(kPage - 1); }
  bool InUnseenPage(uint64_t a) const {
    for (const Unseen& u : unseen)
      if (a >= PageOf(u.start) && a < u.end) return true;
    return false;
  }
  // Executable while stepped through, else not, so that entering them faults.
  void OpenUnseen(bool open) {
    for (const Unseen& u : unseen) {
      uint64_t page = PageOf(u.start), len = ((u.end + kPage - 1) & ~(kPage - 1)) - page;
      int prot = PROT_READ | (open ? PROT_EXEC : 0);
      for (const PeSection& sec : u.image->sections) {
        uint64_t at = reinterpret_cast<uint64_t>(u.image->base) + sec.virtual_address;
        if (sec.Writable() && page >= at && page < at + sec.LoadedSize()) prot |= PROT_WRITE;
      }
      mprotect(reinterpret_cast<void*>(page), len, prot);
    }
  }
  // Back in host code: no access pending, nothing stepped.
  void Reset() {
    if (pending) mprotect(pend_page, kPage, PROT_NONE);
    if (stepping) OpenUnseen(false);
    pending = stepping = false;
  }
  [[noreturn]] void Fail(uint64_t rip, const std::string& why) {
    std::string msg = "cannot emulate [" + Bytes(rip) + "] at " + Where(rip) + ": " + why;
    Reset();
    if (guard != nullptr) {
      guard->error = msg;
      siglongjmp(guard->env, 1);
    }
    fprintf(stderr, "image runner: %s\n", msg.c_str());
    _exit(70);
  }
};

// Reserves the hardware windows and takes the signals the emulation answers
// (one runner at a time); Remove gives them back.
void InstallFaultEmulation(ImageRunner::State& s);
void RemoveFaultEmulation(ImageRunner::State& s);

}  // namespace tb
