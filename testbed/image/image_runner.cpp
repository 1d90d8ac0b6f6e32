// The image runner's loader and its runs; the fault emulation that answers
// the images' hardware accesses is fault_emulation.cpp.
#include "testbed/image/image_runner.h"

#include <sys/mman.h>

#include <cstdio>
#include <cstring>

#include "lib/base/mem.h"
#include "testbed/core/testbed.h"
#include "testbed/image/runner_state.h"
#include "testbed/image/x64_decode.h"

namespace tb {

// Compares with the section start before subtracting, so the unsigned difference cannot wrap. The
// bound is the section's loaded size, not its page-rounded mapping: padding behind it on the last
// page is mapped executable, yet does not count as code.
bool LoadedImage::InCode(uint64_t a) const {
  if (!Contains(a)) return false;
  uint64_t rva = Rva(a);
  for (const PeSection& s : sections)
    if (s.Executable() && rva >= s.virtual_address && rva - s.virtual_address < s.LoadedSize()) return true;
  return false;
}

// Aborts the process when another runner is active or a hardware window's address range is already
// taken, because InstallFaultEmulation has no way to report failure.
ImageRunner::ImageRunner() : state_(std::make_unique<State>()) {
  state_->owner = this;
  InstallFaultEmulation(*state_);
}

// Takes the signal handlers away first, since they look up images and state, then unmaps the
// images. Pointers handed out by Load and LoadBytes are invalid afterwards.
ImageRunner::~ImageRunner() {
  RemoveFaultEmulation(*state_);
  for (auto& i : images_) munmap(i->base, i->size);
}

uint64_t ImageRunner::Emulated() const { return state_->emulated; }

const LoadedImage* ImageRunner::Load(const std::string& path, std::string* error) {
  std::string why;
  auto pe = PeFile::Read(path, &why);
  if (!pe) {
    if (error) *error = path + ": " + why;
    return nullptr;
  }
  // "out/a.efi" becomes "a.efi". Without a slash, find_last_of gives npos, and adding 1 wraps to
  // 0, so the whole path is kept. Refusals from LoadBytes therefore carry the short name, those
  // from reading the file the full path.
  std::string name = path.substr(path.find_last_of('/') + 1);
  return LoadBytes(name, pe->Bytes(), error);
}

// Each refusal comes before the mapping exists or when mmap itself fails, so a refused file leaves
// neither memory nor entries in state_ behind.
const LoadedImage* ImageRunner::LoadBytes(const std::string& name, std::vector<uint8_t> bytes, std::string* error) {
  auto refuse = [&](const std::string& why) -> const LoadedImage* {
    if (error) *error = name + ": " + why;
    return nullptr;
  };
  std::string why;
  auto parsed = PeFile::Parse(std::move(bytes), &why);
  if (!parsed) return refuse(why);
  const PeFile& pe = *parsed;
  if (pe.machine != PeFile::kMachineX64) return refuse("machine " + Hex(pe.machine) + " is not x86-64");
  if (pe.subsystem != PeFile::kSubsystemBootServiceDriver)
    return refuse("subsystem " + std::to_string(pe.subsystem) + " is not an EFI boot-service driver");
  for (unsigned d : {PeFile::kDirImport, PeFile::kDirIat, PeFile::kDirDelayImport})
    if (!pe.Directory(d).Empty()) return refuse("has an import table; the firmware resolves no imports");
  if (pe.characteristics & PeFile::kRelocsStripped) return refuse("relocations are stripped; it cannot be placed");
  std::vector<PeFixup> fixups;
  if (!pe.Fixups(&fixups, &why)) return refuse(why);
  for (const PeFixup& f : fixups)
    if (f.type != PeFixup::kDir64)
      return refuse("relocation type " + std::to_string(f.type) + " at RVA " + Hex(f.rva) + " is not supported");
  // Bounds the header copy at its destination; Parse has already bounded size_of_headers by the
  // file's length, the source.
  if (pe.size_of_image == 0 || pe.size_of_headers > pe.size_of_image) return refuse("SizeOfImage is too small");
  const PeSection* entry = pe.SectionAt(pe.entry_point);
  if (entry == nullptr || !entry->Executable()) return refuse("entry point is not in an executable section");
  // Protections apply to whole pages. With an alignment such as 0x200, two sections could need
  // different rights on the same page.
  if (pe.section_alignment % kPage != 0) return refuse("sections are not page-aligned");

  // Rounds up to whole pages: with 4 KiB pages, 0x1234 becomes 0x2000. Widening to 64 bits first
  // keeps a size near 4 GiB from wrapping.
  uint64_t size = (uint64_t{pe.size_of_image} + kPage - 1) & ~(kPage - 1);
  // Anonymous memory starts zeroed, so section bytes without file data need no clearing. It stays
  // writable until the fix-ups and breakpoints are in place.
  void* m = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (m == MAP_FAILED) return refuse("no memory for the image");
  auto* base = static_cast<uint8_t*>(m);
  memcpy(base, pe.Bytes().data(), pe.size_of_headers);
  // Parse has checked both ends of this copy: the raw data against the file and the loaded range
  // against SizeOfImage.
  for (const PeSection& s : pe.sections)
    if (s.raw_size != 0)
      memcpy(base + s.virtual_address, pe.Bytes().data() + s.raw_offset, std::min(s.raw_size, s.LoadedSize()));
  // The image never runs at its preferred base here, so every fix-up counts.
  uint64_t delta = reinterpret_cast<uint64_t>(base) - pe.image_base;
  // The addition is modulo 2^64, so a base below the preferred one works too. With image_base
  // 0x10000 and base 0x7F0000000000, a stored 0x11000 becomes 0x7F0000001000.
  for (const PeFixup& f : fixups) WriteLe64(base + f.rva, ReadLe64(base + f.rva) + delta);
  // Every instruction of the code sections, one after the other: the flag
  // instructions are found, and pushf/popf replaced by breakpoints.
  std::vector<uint32_t> flag_sites;
  std::vector<LoadedImage::Undecoded> undecoded;
  for (const PeSection& s : pe.sections) {
    if (!s.Executable()) continue;
    // A nonzero virtual_size caps the walk, so that file padding behind the code is not decoded as
    // instructions.
    uint32_t end = s.virtual_address + (s.virtual_size != 0 ? std::min(s.virtual_size, s.LoadedSize()) : s.raw_size);
    for (uint32_t rva = s.virtual_address; rva < end;) {
      X64Insn d;
      std::string why;
      if (!DecodeX64Length(base + rva, end - rva, &d, &why)) {
        // Without this instruction's length the next boundary is unknown, so the whole rest of the
        // section is given up. A failure at RVA 0x1230 in a section at 0x1000 with loaded size
        // 0x800 records 0x1230 to 0x1800.
        undecoded.push_back({rva, s.virtual_address + s.LoadedSize(), why});
        break;
      }
      if (d.kind == X64Kind::Pushf || d.kind == X64Kind::Popf) {
        // Saves the decoded instruction and its first byte before overwriting that byte. The key
        // is the absolute address, which OnTrap finds as RIP - 1. One breakpoint byte is enough
        // for longer forms, as EmulateFlagSite moves RIP on by the full decoded length.
        state_->sites[reinterpret_cast<uint64_t>(base) + rva] = {d, base[rva]};
        base[rva] = kBreakpoint;
      }
      // cli and sti are recorded but left in place: they fault in user mode and reach
      // OnPrivileged.
      if (d.kind == X64Kind::Pushf || d.kind == X64Kind::Popf || d.kind == X64Kind::Cli || d.kind == X64Kind::Sti)
        flag_sites.push_back(rva);
      rva += d.length;
    }
  }
  // Copied after relocation, so Restore can write the bytes back without applying fix-ups again.
  std::vector<std::pair<uint32_t, std::vector<uint8_t>>> initial_data;
  for (const PeSection& s : pe.sections)
    if (s.Writable() && s.LoadedSize() != 0)
      initial_data.push_back({s.virtual_address, std::vector<uint8_t>(base + s.virtual_address,
                                                                      base + s.virtual_address + s.LoadedSize())});
  // Headers and gaps between sections keep this read-only protection; the loop below then gives
  // each section its own rights.
  mprotect(base, size, PROT_READ);
  for (const PeSection& s : pe.sections) {
    uint64_t len = (uint64_t{s.LoadedSize()} + kPage - 1) & ~(kPage - 1);
    if (len == 0) continue;
    int prot = PROT_READ | (s.Writable() ? PROT_WRITE : 0) | (s.Executable() ? PROT_EXEC : 0);
    mprotect(base + s.virtual_address, len, prot);
  }
  auto img = std::make_unique<LoadedImage>();
  img->name = name;
  img->base = base;
  img->size = size;
  img->preferred_base = pe.image_base;
  img->entry_rva = pe.entry_point;
  img->sections = pe.sections;
  img->flag_sites = std::move(flag_sites);
  img->undecoded = std::move(undecoded);
  img->initial_data = std::move(initial_data);
  // The raw image pointer stays good when img moves into images_, because only the unique_ptr
  // moves, not the LoadedImage.
  for (const LoadedImage::Undecoded& u : img->undecoded)
    state_->unseen.push_back(
        {img.get(), reinterpret_cast<uint64_t>(base) + u.rva, reinterpret_cast<uint64_t>(base) + u.end, u.why});
  images_.push_back(std::move(img));
  // Must follow the mprotect loop, which has just made the undecoded pages executable along with
  // their sections. Passing the current stepping state keeps them open if this load happens while
  // an image is being stepped.
  if (!images_.back()->undecoded.empty()) state_->OpenUnseen(state_->stepping);
  return images_.back().get();
}

// Covers the image's own memory only; what it changed elsewhere, such as protocols installed in
// the bed, remains.
void ImageRunner::Restore(const LoadedImage* image) {
  for (const auto& [rva, bytes] : image->initial_data) memcpy(image->base + rva, bytes.data(), bytes.size());
}

// Guards nest: each links its stack frame to the previous one and unlinks it before returning. An
// early end jumps straight here, so destructors of the frames in between do not run.
RunResult ImageRunner::Guard(const std::function<void()>& action) {
  State& s = *state_;
  State::Frame frame;
  frame.prev = s.guard;
  TestBed& bed = TestBed::Current();
  std::function<void()> saved = bed.on_halt;
  s.guard = &frame;
  // In a nested Guard, saved is the outer Guard's hook, which jumps itself and does not return. As
  // it reads s.guard when called, it still lands in the innermost frame.
  bed.on_halt = [&s, saved] {
    if (saved) saved();
    s.Reset();
    siglongjmp(s.guard->env, 2);
  };
  RunResult r;
  // The nonzero second argument saves the signal mask. A jump out of a handler would otherwise
  // leave its signal blocked, and the next fault would kill the process. Code 0 is the direct
  // path, 2 a halt, and other values a failure described in frame.error.
  int code = sigsetjmp(frame.env, 1);
  if (code == 0) {
    action();
    r.ok = true;
  } else if (code == 2) {
    r.halted = true;
    r.error = "the image halted";
  } else {
    r.error = frame.error;
  }
  s.guard = frame.prev;
  bed.on_halt = saved;
  return r;
}

// If the run ends early, status keeps its initial 0, which equals EFI_SUCCESS, so callers must
// check ok before trusting it.
RunResult ImageRunner::Start(const LoadedImage* image, EFI_HANDLE handle) {
  using Entry = EFI_STATUS(EFIAPI*)(EFI_HANDLE, EFI_SYSTEM_TABLE*);
  auto entry = reinterpret_cast<Entry>(image->base + image->entry_rva);
  EFI_STATUS status = 0;
  RunResult r = Guard([&] { status = entry(handle, TestBed::Current().SystemTable()); });
  r.status = status;
  return r;
}

}  // namespace tb
