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

namespace tb {

inline std::vector<uint8_t> ReadFileBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

#ifdef FW_IMAGE_DIR
inline std::string ImagePath(const std::string& name) { return std::string(FW_IMAGE_DIR) + "/" + name; }
// A built image, empty when the firmware build has not produced it.
inline std::vector<uint8_t> ReadImageFile(const std::string& name) { return ReadFileBytes(ImagePath(name)); }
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

}  // namespace tb
