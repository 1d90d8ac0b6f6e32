/*
 * Checks a parsed PE image against the rules for an EFI boot-service driver and returns a message
 * for each violation found, so an empty list means that every check passed. Checking goes on after
 * a failure, so later steps guard against values already reported, such as a zero alignment. The
 * fix-up addresses gathered first are what the later pointer scan is compared with.
 */
#include "testbed/image/image_check.h"

#include <cstdio>
#include <set>

#include "lib/base/mem.h"

namespace tb {

namespace {
std::string Hex(uint64_t v) {
  char b[24];
  snprintf(b, sizeof b, "0x%llX", static_cast<unsigned long long>(v));
  return b;
}
}  // namespace

std::vector<std::string> CheckImage(const PeFile& pe) {
  std::vector<std::string> faults;
  auto fault = [&](const std::string& f) { faults.push_back(f); };

  if (pe.magic != PeFile::kMagicPe32Plus) fault("not PE32+");
  if (pe.machine != PeFile::kMachineX64) fault("machine " + Hex(pe.machine) + ", not x86-64");
  if (pe.subsystem != PeFile::kSubsystemBootServiceDriver)
    fault("subsystem " + std::to_string(pe.subsystem) + ", not an EFI boot-service driver");

  // A DXE core resolves no imports: every service comes through the tables.
  for (unsigned d : {PeFile::kDirImport, PeFile::kDirIat, PeFile::kDirDelayImport})
    if (!pe.Directory(d).Empty()) fault("import data directory " + std::to_string(d) + " is present");

  // The DXE core places images wherever it finds pages, so every absolute
  // address needs a fix-up.
  if (pe.characteristics & PeFile::kRelocsStripped) fault("relocations are stripped");
  std::vector<PeFixup> fixups;
  std::string error;
  if (!pe.Fixups(&fixups, &error)) fault(error);
  // Subtracting the base, rather than adding the size to it, keeps this test from overflowing near
  // the top of the address space.
  auto in_image = [&](uint64_t v) { return v >= pe.image_base && v - pe.image_base < pe.size_of_image; };
  std::set<uint32_t> fixed;
  for (const PeFixup& f : fixups) {
    uint8_t q[8];
    if (f.type != PeFixup::kDir64) {
      fault("relocation type " + std::to_string(f.type) + " at RVA " + Hex(f.rva));
    } else if (!pe.ReadRva(f.rva, q, 8)) {
      fault("fix-up at RVA " + Hex(f.rva) + " is outside every section");
    } else if (!in_image(ReadLe64(q))) {
      fault("fix-up at RVA " + Hex(f.rva) + " holds " + Hex(ReadLe64(q)) + ", outside the image");
    }
    // Recorded even when faulty, so that the pointer scan does not report the same place again as
    // lacking a fix-up.
    fixed.insert(f.rva);
  }
  // An aligned quadword of initialised data holding an address inside the
  // image at its preferred base is a pointer (function or string tables);
  // code reaches data RIP-relative and needs none.
  for (const PeSection& s : pe.sections) {
    if (s.Code() || s.raw_size == 0) continue;
    // Reads whole quadwords that lie within both sizes. With base 0x10000 and image size 0x5000,
    // the value 0x14FF8 counts as a pointer and 0x15000 does not.
    for (uint32_t at = 0; at + 8 <= s.raw_size && at + 8 <= s.LoadedSize(); at += 8) {
      uint64_t v = ReadLe64(&pe.Bytes()[s.raw_offset + at]);
      if (in_image(v) && !fixed.count(s.virtual_address + at))
        fault(s.name + "+" + Hex(at) + " holds the address " + Hex(v) + " without a fix-up");
    }
  }

  const PeSection* entry = pe.SectionAt(pe.entry_point);
  // The null test has to come first. The last comparison rejects an entry point beyond the
  // section's virtual size.
  if (entry == nullptr || !entry->Code() || !entry->Executable() ||
      pe.entry_point - entry->virtual_address >= entry->virtual_size)
    fault("entry point RVA " + Hex(pe.entry_point) + " is not inside a code section");

  // Page-aligned sections let the loader protect each one on its own.
  if (pe.section_alignment != 4096) fault("section alignment " + Hex(pe.section_alignment) + ", not 4 KiB");
  // A power of two shares no bits with its predecessor: 0x200 & 0x1FF is 0, but 0x300 & 0x2FF is
  // 0x200. Zero has to be ruled out because the other branch divides by this value.
  if (pe.file_alignment == 0 || (pe.file_alignment & (pe.file_alignment - 1)) != 0 ||
      pe.file_alignment > pe.section_alignment) {
    fault("file alignment " + Hex(pe.file_alignment));
  } else {
    if (pe.size_of_headers % pe.file_alignment) fault("SizeOfHeaders is not file-aligned");
    for (const PeSection& s : pe.sections)
      if (s.raw_size != 0 && (s.raw_offset % pe.file_alignment || s.raw_size % pe.file_alignment))
        fault("section " + s.name + " raw data is not file-aligned");
  }
  if (pe.section_alignment == 0 || pe.size_of_image % pe.section_alignment) fault("SizeOfImage is not section-aligned");
  if (pe.sections.empty()) fault("no sections");
  uint64_t next = pe.size_of_headers;
  for (const PeSection& s : pe.sections) {
    if (pe.section_alignment != 0 && s.virtual_address % pe.section_alignment)
      fault("section " + s.name + " is not section-aligned");
    // Sections have to be listed in ascending address order, since next holds only the end of the
    // previous one; gaps are allowed. After a section at 0x1000 with loaded size 0x1800, one at
    // 0x2000 is reported and one at 0x3000 is not.
    if (s.virtual_address < next) fault("section " + s.name + " overlaps what comes before it");
    next = s.virtual_address + uint64_t{s.LoadedSize()};
    if (s.Writable() && s.Executable()) fault("section " + s.name + " is writable and executable");
  }
  return faults;
}

}  // namespace tb
