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
// its start), data at 0x2000, a base relocation block per fix-up at 0x3000.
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
    constexpr uint32_t kFileAlign = 0x200, kHeaders = 0x400;
    auto align = [](size_t n) { return static_cast<uint32_t>((n + kFileAlign - 1) & ~size_t{kFileAlign - 1}); };
    std::vector<uint8_t> relocs;
    for (auto [rva, type] : fixups) {
      uint8_t block[12] = {};
      WriteLe32(block, rva & ~0xFFFu);
      WriteLe32(block + 4, 12);
      WriteLe16(block + 8, static_cast<uint16_t>((type << 12) | (rva & 0xFFF)));
      relocs.insert(relocs.end(), block, block + 12);
    }
    struct Sec {
      const char* name;
      uint32_t rva;
      const std::vector<uint8_t>* bytes;
      uint32_t flags;
    } secs[] = {{".text", kCodeRva, &code, PeSection::kCode | PeSection::kExecute | PeSection::kRead},
                {".data", kDataRva, &data, PeSection::kInitializedData | PeSection::kRead | PeSection::kWrite},
                {".reloc", kRelocRva, &relocs, PeSection::kInitializedData | PeSection::kRead}};
    unsigned nsec = relocs.empty() ? 2 : 3;
    std::vector<uint8_t> f(kHeaders, 0);
    f[0] = 'M';
    f[1] = 'Z';
    WriteLe32(&f[0x3C], 0x40);
    memcpy(&f[0x40], "PE\0\0", 4);
    uint8_t* fh = &f[0x44];
    WriteLe16(fh, machine);
    WriteLe16(fh + 2, static_cast<uint16_t>(nsec));
    WriteLe16(fh + 16, 112 + 16 * 8);
    WriteLe16(fh + 18, 0x2022);  // executable, large-address aware, DLL
    uint8_t* oh = &f[0x58];
    WriteLe16(oh, PeFile::kMagicPe32Plus);
    WriteLe32(oh + 16, kCodeRva);
    WriteLe32(oh + 20, kCodeRva);
    WriteLe64(oh + 24, kBase);
    WriteLe32(oh + 32, 0x1000);
    WriteLe32(oh + 36, kFileAlign);
    WriteLe32(oh + 56, 0x4000);
    WriteLe32(oh + 60, kHeaders);
    WriteLe16(oh + 68, subsystem);
    WriteLe16(oh + 70, 0x160);
    WriteLe32(oh + 108, 16);
    if (!relocs.empty()) {
      WriteLe32(oh + 112 + 8 * PeFile::kDirBaseReloc, kRelocRva);
      WriteLe32(oh + 112 + 8 * PeFile::kDirBaseReloc + 4, static_cast<uint32_t>(relocs.size()));
    }
    const size_t sh = 0x58 + 112 + 16 * 8;  // offsets: the vector grows below
    for (unsigned i = 0; i < nsec; ++i) {
      const Sec& s = secs[i];
      uint32_t raw = align(s.bytes->size());
      uint8_t* h = &f[sh + 40 * i];
      memcpy(h, s.name, strlen(s.name));
      WriteLe32(h + 8, static_cast<uint32_t>(s.bytes->size() ? s.bytes->size() : 1));
      WriteLe32(h + 12, s.rva);
      WriteLe32(h + 16, raw);
      WriteLe32(h + 20, raw ? static_cast<uint32_t>(f.size()) : 0);
      WriteLe32(h + 36, s.flags);
      size_t at = f.size();
      f.resize(at + raw, 0);
      if (!s.bytes->empty()) memcpy(&f[at], s.bytes->data(), s.bytes->size());
    }
    return f;
  }
};

}  // namespace tb
