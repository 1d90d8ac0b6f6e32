// Test helpers that damage or extend copies of real images: the bad images of
// the loader tests are a good image with a few bytes changed.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "lib/base/mem.h"
#include "testbed/image/pe_file.h"
#include "tests/support/files.h"
#include "tests/support/pe_builder.h"

namespace tb {

#ifdef FW_IMAGE_DIR
inline std::string ImagePath(const std::string& name) { return std::string(FW_IMAGE_DIR) + "/" + name; }
// A built image, empty when the firmware build has not produced it.
inline std::vector<uint8_t> ReadImageFile(const std::string& name) { return support::ReadFile(ImagePath(name)); }
#endif

inline uint32_t SectionHeaderOffset(const PeFile& pe, unsigned index) {
  uint16_t opt_size = ReadLe16(&pe.Bytes()[pe.FileHeaderOffset() + 16]);
  return pe.OptionalHeaderOffset() + opt_size + 40 * index;
}

inline void SetDirectory(std::vector<uint8_t>& file, const PeFile& pe, unsigned index, uint32_t rva, uint32_t size) {
  WriteLe32(&file[pe.DirectoryOffset(index)], rva);
  WriteLe32(&file[pe.DirectoryOffset(index) + 4], size);
}

// Writes a base relocation directory over the debug directory's bytes (the
// loader needs neither the debug record nor its room) and points the
// relocation entry at it. Returns false when the room is too small.
inline bool PlaceRelocations(std::vector<uint8_t>& file, const PeFile& pe, const std::vector<uint8_t>& dir) {
  PeDirectory debug = pe.Directory(PeFile::kDirDebug);
  const PeSection* s = pe.SectionAt(debug.rva);
  if (debug.size == 0 || s == nullptr) return false;
  uint32_t at = debug.rva - s->virtual_address;
  if (at + dir.size() > s->raw_size) return false;
  memcpy(&file[s->raw_offset + at], dir.data(), dir.size());
  SetDirectory(file, pe, PeFile::kDirDebug, 0, 0);
  SetDirectory(file, pe, PeFile::kDirBaseReloc, debug.rva, static_cast<uint32_t>(dir.size()));
  return true;
}

// A minimal image made in the test: code at RVA 0x1000 (the entry point at
// its start), data at 0x2000, a base relocation block per fix-up at 0x3000,
// laid out by the PE builder.
// Preferred base 0x180000000.
struct TestImage {
  static constexpr uint64_t kBase = 0x180000000;
  static constexpr uint32_t kCodeRva = 0x1000, kDataRva = 0x2000, kRelocRva = 0x3000;
  std::vector<uint8_t> code;
  std::vector<uint8_t> data;
  std::vector<std::pair<uint32_t, uint16_t>> fixups;  // RVA, type
  uint16_t machine = PeFile::kMachineX64;
  uint16_t subsystem = PeFile::kSubsystemBootServiceDriver;

  std::vector<uint8_t> Build() const {
    constexpr uint32_t kFileAlign = 0x200;
    auto align = [](size_t n) { return static_cast<uint32_t>((n + kFileAlign - 1) & ~size_t{kFileAlign - 1}); };
    std::vector<uint8_t> relocs;
    for (auto [rva, type] : fixups) {
      uint8_t block[12] = {};
      WriteLe32(block, rva & ~0xFFFu);
      WriteLe32(block + 4, 12);
      WriteLe16(block + 8, static_cast<uint16_t>((type << 12) | (rva & 0xFFF)));
      relocs.insert(relocs.end(), block, block + 12);
    }
    imgtest::PeSpec s;
    s.e_lfanew = 0x40;
    s.machine = machine;
    s.subsystem = subsystem;
    s.dll_characteristics = 0x160;
    s.image_base = kBase;
    s.headers_size = 0x400;
    s.image_size = 0x4000;
    s.sections.clear();
    auto section = [&](const char* name, uint32_t rva, const std::vector<uint8_t>& bytes, uint32_t flags) {
      s.sections.push_back({.raw_size = align(bytes.size()),
                            .virtual_size = static_cast<uint32_t>(bytes.empty() ? 1 : bytes.size()),
                            .contents = bytes,
                            .name = name,
                            .characteristics = flags,
                            .virtual_address = rva});
    };
    section(".text", kCodeRva, code, PeSection::kCode | PeSection::kExecute | PeSection::kRead);
    section(".data", kDataRva, data, PeSection::kInitializedData | PeSection::kRead | PeSection::kWrite);
    if (!relocs.empty()) {
      section(".reloc", kRelocRva, relocs, PeSection::kInitializedData | PeSection::kRead);
      s.directories.push_back({PeFile::kDirBaseReloc, kRelocRva, static_cast<uint32_t>(relocs.size())});
    }
    return imgtest::MakePe(s);
  }
};

}  // namespace tb
