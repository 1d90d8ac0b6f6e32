// PE32 and PE32+ files laid out by hand, for the tests, the benchmarks and
// scripts/bench-tools (through make-pe): edge cases the linker will not
// produce (many sections, shared file offsets, odd directories), the small
// runnable images of the image runner's tests, large filled images, a TE
// converter for linked images, and named offsets for field edits.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace imgtest {

using Bytes = std::vector<uint8_t>;

// Little-endian fields of a file in memory.
inline uint16_t Get16(const Bytes& b, size_t o) { return static_cast<uint16_t>(b[o] | (b[o + 1] << 8)); }
inline uint32_t Get32(const Bytes& b, size_t o) { return Get16(b, o) | (static_cast<uint32_t>(Get16(b, o + 2)) << 16); }
inline void Put16(Bytes& b, size_t o, uint32_t v) {
  b[o] = static_cast<uint8_t>(v);
  b[o + 1] = static_cast<uint8_t>(v >> 8);
}
inline void Put32(Bytes& b, size_t o, uint32_t v) {
  Put16(b, o, v & 0xFFFF);
  Put16(b, o + 2, v >> 16);
}
inline void Put64(Bytes& b, size_t o, uint64_t v) {
  Put32(b, o, static_cast<uint32_t>(v));
  Put32(b, o + 4, static_cast<uint32_t>(v >> 32));
}
inline uint32_t AlignUp(uint64_t v, uint32_t a) { return static_cast<uint32_t>((v + a - 1) / a * a); }

// Offsets of the fields the tests edit, counted from the file start.
struct PeLayout {
  uint32_t pe = 0;  // e_lfanew
  bool pe32 = false;
  uint32_t opt() const { return pe + 24; }
  uint32_t fixed() const { return pe32 ? 96 : 112; }
  uint32_t machine() const { return pe + 4; }
  uint32_t sections() const { return pe + 6; }
  uint32_t size_of_optional() const { return pe + 20; }
  uint32_t characteristics() const { return pe + 22; }
  uint32_t magic() const { return opt(); }
  uint32_t image_base() const { return opt() + (pe32 ? 28 : 24); }
  uint32_t section_alignment() const { return opt() + 32; }
  uint32_t size_of_image() const { return opt() + 56; }
  uint32_t size_of_headers() const { return opt() + 60; }
  uint32_t checksum() const { return opt() + 64; }
  uint32_t subsystem() const { return opt() + 68; }
  uint32_t rva_count() const { return opt() + fixed() - 4; }
  uint32_t dir(uint32_t i) const { return opt() + fixed() + 8 * i; }
  uint32_t table(const Bytes& f) const { return opt() + Get16(f, size_of_optional()); }
  uint32_t section(const Bytes& f, uint32_t i) const { return table(f) + 40 * i; }
};

inline PeLayout LayoutOf(const Bytes& f) {
  PeLayout l;
  l.pe = Get16(f, 0) == 0x5A4D ? Get32(f, 60) : 0;
  l.pe32 = Get16(f, l.pe + 24) == 0x10B;
  return l;
}

// Section header fields.
constexpr uint32_t kSecVirtualSize = 8, kSecVirtualAddress = 12, kSecRawSize = 16, kSecRawPointer = 20;

struct SectionSpec {
  uint32_t raw_size = 0x200;  // bytes in the file (0: none)
  uint32_t virtual_size = 0;  // 0: raw_size
  int64_t raw_pointer = -1;   // -1: next free file offset
  uint8_t fill = 0;           // 0: a pattern
  Bytes contents;             // when given: the section's first bytes, zeros after them, instead of the fill
  std::string name;           // empty: ".s<index>"
  uint32_t characteristics = 0x40000040;  // initialised data, readable
  uint32_t virtual_address = 0;           // 0: behind the one before, aligned
};

// A data directory entry written as given, over what the layout put there.
struct DirectorySpec {
  uint32_t index, rva, size;
};

struct PeSpec {
  bool pe32 = false;
  uint32_t e_lfanew = 0x80;
  uint32_t rva_count = 16;
  uint32_t file_alignment = 0x200;
  uint32_t section_alignment = 0x1000;
  uint16_t machine = 0x8664;
  uint16_t subsystem = 11;
  uint16_t characteristics = 0x2022;  // executable, large-address aware, DLL
  uint16_t dll_characteristics = 0;
  uint64_t image_base = 0x10000000;
  uint32_t headers_size = 0;  // 0: the headers rounded up to file_alignment
  uint32_t image_size = 0;    // 0: behind the last section, aligned
  std::vector<SectionSpec> sections = {{}, {}};
  std::vector<DirectorySpec> directories;
  uint32_t trailing = 0;          // bytes behind the last section, not a certificate table
  uint32_t certificate_size = 0;  // a certificate table closing the file
  bool debug_codeview = false;    // a debug directory in the first section with one CodeView entry
};

// Lays out the image a PeSpec describes. The entry point and the base of code
// are the first section's address. The certificate table, when asked for, is
// a WIN_CERTIFICATE with zero content of certificate_size bytes.
Bytes MakePe(const PeSpec& s);

// A PE32+ file of `size` bytes: the headers, then `sections` sections of
// patterned raw data filling the rest (the benchmarks' image, and the one
// scripts/bench-tools has make-pe write).
Bytes FilledPe(uint32_t size, uint32_t sections, uint16_t subsystem = 11);

// A PE32+ file of `sections` sections of 0x20 bytes, each behind a hole of
// 0x20 bytes, then `trailing` bytes: no section's data follows the headers
// or another section's, so each is a hash region of its own.
Bytes SectionsApart(uint32_t sections, uint32_t trailing);

// A TE image made from a PE32+ or PE32 file whose section and file alignment
// agree: the TE header replaces everything before the section table.
Bytes ToTe(const Bytes& pe_file);

// TE header field offsets.
constexpr uint32_t kTeSections = 4, kTeStripped = 6, kTeBaseOfCode = 12, kTeImageBase = 16, kTeRelocDir = 24,
                   kTeDebugDir = 32;

}  // namespace imgtest
