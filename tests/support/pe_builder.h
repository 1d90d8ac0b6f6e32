// Synthetic PE32 / PE32+ images laid out by hand for edge cases the linker
// will not produce (many sections, shared file offsets, odd directories),
// a TE converter for linked images, and named offsets for field edits.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tests/support/image_tools.h"

namespace imgtest {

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
};

struct PeSpec {
  bool pe32 = false;
  uint32_t e_lfanew = 0x80;
  uint32_t rva_count = 16;
  uint32_t file_alignment = 0x200;
  uint32_t section_alignment = 0x1000;
  uint16_t machine = 0x8664;
  uint16_t subsystem = 11;
  uint64_t image_base = 0x10000000;
  std::vector<SectionSpec> sections = {{}, {}};
  uint32_t trailing = 0;          // bytes behind the last section, not a certificate table
  uint32_t certificate_size = 0;  // a certificate table closing the file
  bool debug_codeview = false;    // a debug directory in the first section with one CodeView entry
};

inline uint32_t AlignUp(uint64_t v, uint32_t a) { return static_cast<uint32_t>((v + a - 1) / a * a); }

// Lays out the image a PeSpec describes. The certificate table, when asked
// for, is a WIN_CERTIFICATE with zero content of certificate_size bytes.
inline Bytes MakePe(const PeSpec& s) {
  PeLayout l;
  l.pe = s.e_lfanew;
  l.pe32 = s.pe32;
  uint32_t optional_size = l.fixed() + 8 * s.rva_count;
  uint32_t table = l.opt() + optional_size;
  uint32_t headers = AlignUp(table + 40ull * s.sections.size(), s.file_alignment);
  Bytes f(headers, 0);
  Put16(f, 0, 0x5A4D);
  Put32(f, 60, s.e_lfanew);
  Put32(f, l.pe, 0x00004550);
  Put16(f, l.machine(), s.machine);
  Put16(f, l.sections(), static_cast<uint32_t>(s.sections.size()));
  Put16(f, l.size_of_optional(), optional_size);
  Put16(f, l.characteristics(), 0x2022);
  Put16(f, l.magic(), s.pe32 ? 0x10B : 0x20B);
  if (s.pe32) {
    Put32(f, l.image_base(), static_cast<uint32_t>(s.image_base));
  } else {
    Put64(f, l.image_base(), s.image_base);
  }
  Put32(f, l.section_alignment(), s.section_alignment);
  Put32(f, l.opt() + 36, s.file_alignment);
  Put32(f, l.size_of_headers(), headers);
  Put16(f, l.subsystem(), s.subsystem);
  Put32(f, l.rva_count(), s.rva_count);
  uint32_t va = AlignUp(headers, s.section_alignment);
  uint32_t next_raw = headers;
  for (size_t i = 0; i < s.sections.size(); ++i) {
    const SectionSpec& sec = s.sections[i];
    uint32_t raw = sec.raw_pointer >= 0 ? static_cast<uint32_t>(sec.raw_pointer) : next_raw;
    uint32_t vsize = sec.virtual_size ? sec.virtual_size : sec.raw_size;
    uint32_t h = table + 40 * static_cast<uint32_t>(i);
    std::string name = ".s" + std::to_string(i);
    for (size_t k = 0; k < name.size() && k < 8; ++k) f[h + k] = static_cast<uint8_t>(name[k]);
    Put32(f, h + kSecVirtualSize, vsize);
    Put32(f, h + kSecVirtualAddress, va);
    Put32(f, h + kSecRawSize, sec.raw_size);
    Put32(f, h + kSecRawPointer, sec.raw_size ? raw : 0);
    Put32(f, h + 36, 0x40000040);
    if (sec.raw_size) {
      if (f.size() < raw + sec.raw_size) f.resize(raw + sec.raw_size, 0);
      for (uint32_t k = 0; k < sec.raw_size; ++k) {
        f[raw + k] = sec.fill ? sec.fill : static_cast<uint8_t>(i * 37 + k * 13 + (k >> 7));
      }
      if (sec.raw_pointer < 0) next_raw = raw + sec.raw_size;
    }
    va = AlignUp(va + vsize, s.section_alignment);
  }
  Put32(f, l.size_of_image(), va);
  if (!s.sections.empty()) {
    Put32(f, l.opt() + 16, Get32(f, table + kSecVirtualAddress));  // AddressOfEntryPoint
    Put32(f, l.opt() + 20, Get32(f, table + kSecVirtualAddress));  // BaseOfCode
  }
  if (s.debug_codeview && !s.sections.empty() && s.rva_count > 6) {
    // Debug directory at the start of the first section; its CodeView record
    // right behind it, mapped.
    uint32_t h = table;
    uint32_t sec_va = Get32(f, h + kSecVirtualAddress), sec_raw = Get32(f, h + kSecRawPointer);
    Put32(f, l.dir(6), sec_va);
    Put32(f, l.dir(6) + 4, 28);
    std::fill(f.begin() + sec_raw, f.begin() + sec_raw + 28 + 24, 0);
    Put32(f, sec_raw + 12, 2);
    Put32(f, sec_raw + 16, 24);
    Put32(f, sec_raw + 20, sec_va + 28);
    Put32(f, sec_raw + 24, sec_raw + 28);
    Put32(f, sec_raw + 28, 0x53445352);  // "RSDS"
  }
  if (s.trailing) {
    size_t at = f.size();
    f.resize(at + s.trailing);
    for (uint32_t k = 0; k < s.trailing; ++k) f[at + k] = static_cast<uint8_t>(0xC0 ^ k);
  }
  if (s.certificate_size && s.rva_count > 4) {
    f.resize(AlignUp(f.size(), 8));
    uint32_t at = static_cast<uint32_t>(f.size());
    f.resize(at + s.certificate_size, 0);
    Put32(f, at, s.certificate_size);
    Put16(f, at + 4, 0x0200);
    Put16(f, at + 6, 0x0002);
    Put32(f, l.dir(4), at);
    Put32(f, l.dir(4) + 4, s.certificate_size);
  }
  return f;
}

// A TE image made from a PE32+ or PE32 file whose section and file alignment
// agree: the TE header replaces everything before the section table.
inline Bytes ToTe(const Bytes& pe_file) {
  PeLayout l = LayoutOf(pe_file);
  uint32_t table = l.table(pe_file);
  uint32_t stripped = table;  // bytes cut from the front; the TE header takes 40 of them back
  Bytes te(40, 0);
  Put16(te, 0, 0x5A56);
  Put16(te, 2, Get16(pe_file, l.machine()));
  te[4] = static_cast<uint8_t>(Get16(pe_file, l.sections()));
  te[5] = static_cast<uint8_t>(Get16(pe_file, l.subsystem()));
  Put16(te, 6, stripped);
  Put32(te, 8, Get32(pe_file, l.opt() + 16));   // AddressOfEntryPoint
  Put32(te, 12, Get32(pe_file, l.opt() + 20));  // BaseOfCode
  uint64_t base = l.pe32 ? Get32(pe_file, l.image_base())
                         : Get32(pe_file, l.image_base()) | (uint64_t{Get32(pe_file, l.image_base() + 4)} << 32);
  Put64(te, 16, base);
  uint32_t rvas = Get32(pe_file, l.rva_count());
  if (rvas > 5) {
    Put32(te, 24, Get32(pe_file, l.dir(5)));
    Put32(te, 28, Get32(pe_file, l.dir(5) + 4));
  }
  if (rvas > 6) {
    Put32(te, 32, Get32(pe_file, l.dir(6)));
    Put32(te, 36, Get32(pe_file, l.dir(6) + 4));
  }
  te.insert(te.end(), pe_file.begin() + table, pe_file.end());
  return te;
}

// TE header field offsets.
constexpr uint32_t kTeSections = 4, kTeStripped = 6, kTeBaseOfCode = 12, kTeImageBase = 16, kTeRelocDir = 24,
                   kTeDebugDir = 32;

}  // namespace imgtest
