// Runs the shipped .efi files unchanged inside a test process. The loader
// maps the sections, applies the base relocations and refuses anything but
// an x86-64 EFI boot-service driver without imports. The entry point is
// called through the Microsoft x64 convention with the current test bed's
// system table; the image's hardware accesses reach the bed's bus:
//   - the hardware windows (PCI Express and chipset private configuration,
//     as testbed/hw/hw_bus.h defines them) are reserved as inaccessible
//     memory; each faulting access is decoded (address, width, direction). A
//     plain move (mov, movzx) is carried out by the runner: the bus access and
//     the register. For any other form the page is opened with the bus's
//     value, the instruction single-stepped, and what it wrote goes back to
//     the bus;
//   - in/out reach the bus's ports, cli/sti (privileged, so they fault) the
//     bus's interrupts_enabled, the virtual IF; hlt the bed's Halt();
//   - pushf/popf, which read and set IF without faulting, are found when the
//     image loads, by decoding its code sections end to end, and each is
//     replaced by a breakpoint: pushf then shows the virtual IF and popf sets
//     it. Nothing else is trapped, whatever the virtual IF;
//   - code the loader could not decode stays non-executable: it runs
//     single-stepped, and a pushf or popf met there ends the run, since the
//     loader did not find it.
// Whatever cannot be emulated ends the run (the innermost Guard) with a
// message naming the instruction, its address and its image offset.
//
// Needs the whole low address space: not under AddressSanitizer, which keeps
// the windows' addresses for itself (register runner tests with the `runner`
// label). A test under the runner cannot be debugged with gdb, which takes
// the trap signal: debug the host build instead.
#pragma once

#include <csetjmp>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "testbed/image/pe_file.h"
#include "uefi/system_table.h"

namespace tb {

struct LoadedImage {
  std::string name;
  uint8_t* base = nullptr;
  uint64_t size = 0;
  uint64_t preferred_base = 0;
  uint32_t entry_rva = 0;
  std::vector<PeSection> sections;
  bool Contains(uint64_t a) const {
    return a >= reinterpret_cast<uint64_t>(base) && a - reinterpret_cast<uint64_t>(base) < size;
  }
  uint64_t Rva(uint64_t a) const { return a - reinterpret_cast<uint64_t>(base); }
  bool InCode(uint64_t a) const;

  // What the loader found in the code sections, by RVA: every pushf, popf,
  // cli and sti, and what it could not decode (to the section's end).
  std::vector<uint32_t> flag_sites;
  struct Undecoded {
    uint32_t rva, end;
    std::string why;
  };
  std::vector<Undecoded> undecoded;
  // The writable sections as loaded, so that a later start finds the module
  // state a fresh load gives.
  std::vector<std::pair<uint32_t, std::vector<uint8_t>>> initial_data;
};

struct RunResult {
  bool ok = false;        // the action ran to its end
  bool halted = false;    // the image ran its halt loop (bed.Halt())
  EFI_STATUS status = 0;  // entry point's return value (Start only)
  std::string error;      // why the run ended early
};

class ImageRunner {
 public:
  // One runner per process at a time; needs a current test bed only while
  // images run.
  ImageRunner();
  ~ImageRunner();
  ImageRunner(const ImageRunner&) = delete;
  ImageRunner& operator=(const ImageRunner&) = delete;

  // Null with the reason in *error when the file is refused.
  const LoadedImage* Load(const std::string& path, std::string* error);
  const LoadedImage* LoadBytes(const std::string& name, std::vector<uint8_t> bytes, std::string* error);

  // Puts the image's writable sections back as they were loaded: its module
  // state is then that of a fresh load, without loading it again.
  void Restore(const LoadedImage* image);

  // Calls the entry point with Handle and the current bed's system table.
  RunResult Start(const LoadedImage* image, EFI_HANDLE handle);
  // Runs Action (test-bed calls that may enter images: signalling groups,
  // installing protocols, calling a protocol member); a fault the runner
  // cannot emulate, or a halt, ends it here.
  RunResult Guard(const std::function<void()>& action);

  const std::vector<std::unique_ptr<LoadedImage>>& Images() const { return images_; }
  // Windowed accesses, port I/O, cli, sti and hlt emulated so far (not the
  // pushf and popf breakpoints).
  uint64_t Emulated() const;

  struct State;

 private:
  std::unique_ptr<State> state_;
  std::vector<std::unique_ptr<LoadedImage>> images_;
};

}  // namespace tb
