#include "tests/support/pe_builder.h"

#include <algorithm>

namespace imgtest {

Bytes MakePe(const PeSpec& s) {
  PeLayout l;
  l.pe = s.e_lfanew;
  l.pe32 = s.pe32;
  uint32_t optional_size = l.fixed() + 8 * s.rva_count;
  uint32_t table = l.opt() + optional_size;
  // A given headers_size is taken as it is and must hold the whole section table. Otherwise the
  // size is rounded up: a table at 0x188 with one section ends at 0x1B0, which gives 0x200 with a
  // file alignment of 0x200.
  uint32_t headers = s.headers_size ? s.headers_size : AlignUp(table + 40ull * s.sections.size(), s.file_alignment);
  Bytes f(headers, 0);
  Put16(f, 0, 0x5A4D);
  Put32(f, 60, s.e_lfanew);
  Put32(f, l.pe, 0x00004550);
  Put16(f, l.machine(), s.machine);
  Put16(f, l.sections(), static_cast<uint32_t>(s.sections.size()));
  Put16(f, l.size_of_optional(), optional_size);
  Put16(f, l.characteristics(), s.characteristics);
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
  Put16(f, l.opt() + 70, s.dll_characteristics);
  Put32(f, l.rva_count(), s.rva_count);
  uint32_t va = AlignUp(headers, s.section_alignment);
  uint32_t next_raw = headers;
  for (size_t i = 0; i < s.sections.size(); ++i) {
    const SectionSpec& sec = s.sections[i];
    // A negative raw_pointer means "behind the last section placed this way"; an explicit one
    // leaves next_raw alone.
    uint32_t raw = sec.raw_pointer >= 0 ? static_cast<uint32_t>(sec.raw_pointer) : next_raw;
    uint32_t vsize = sec.virtual_size ? sec.virtual_size : sec.raw_size;
    if (sec.virtual_address) va = sec.virtual_address;
    uint32_t h = table + 40 * static_cast<uint32_t>(i);
    std::string name = sec.name.empty() ? ".s" + std::to_string(i) : sec.name;
    for (size_t k = 0; k < name.size() && k < 8; ++k) f[h + k] = static_cast<uint8_t>(name[k]);
    Put32(f, h + kSecVirtualSize, vsize);
    Put32(f, h + kSecVirtualAddress, va);
    Put32(f, h + kSecRawSize, sec.raw_size);
    Put32(f, h + kSecRawPointer, sec.raw_size ? raw : 0);
    Put32(f, h + 36, sec.characteristics);
    if (sec.raw_size) {
      // Only ever grows the file, since an explicit pointer may lie inside what is already there.
      if (f.size() < raw + sec.raw_size) f.resize(raw + sec.raw_size, 0);
      for (uint32_t k = 0; k < sec.raw_size; ++k) {
        if (!sec.contents.empty()) {
          f[raw + k] = k < sec.contents.size() ? sec.contents[k] : 0;
        } else {
          // The k >> 7 term keeps the pattern from repeating every 256 bytes: in section 1, byte 0
          // is 37 and byte 256 is 39.
          f[raw + k] = sec.fill ? sec.fill : static_cast<uint8_t>(i * 37 + k * 13 + (k >> 7));
        }
      }
      if (sec.raw_pointer < 0) next_raw = raw + sec.raw_size;
    }
    // With va 0x1000, vsize 0x1234 and alignment 0x1000, the next section starts at 0x3000.
    va = AlignUp(va + vsize, s.section_alignment);
  }
  Put32(f, l.size_of_image(), s.image_size ? s.image_size : va);
  if (!s.sections.empty()) {
    Put32(f, l.opt() + 16, Get32(f, table + kSecVirtualAddress));  // AddressOfEntryPoint
    Put32(f, l.opt() + 20, Get32(f, table + kSecVirtualAddress));  // BaseOfCode
  }
  if (s.debug_codeview && !s.sections.empty() && s.rva_count > 6) {
    // Debug directory at the start of the first section; its CodeView record
    // right behind it, mapped.
    uint32_t h = table;
    // The first section needs at least 52 raw bytes: 28 for the directory entry and 24 for the
    // record, which overwrite its contents. The record is given by both RVA and file offset, so
    // for RVA 0x1000 and raw 0x400 these are 0x101C and 0x41C.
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
    // The certificate starts on an 8-byte boundary after any trailing bytes, and directory 4 holds
    // its file offset, not an RVA.
    f.resize(AlignUp(f.size(), 8));
    uint32_t at = static_cast<uint32_t>(f.size());
    f.resize(at + s.certificate_size, 0);
    Put32(f, at, s.certificate_size);
    Put16(f, at + 4, 0x0200);
    Put16(f, at + 6, 0x0002);
    Put32(f, l.dir(4), at);
    Put32(f, l.dir(4) + 4, s.certificate_size);
  }
  // Runs last so that a spec can override the debug and certificate entries written above.
  for (const DirectorySpec& d : s.directories) {
    if (d.index >= s.rva_count) continue;
    Put32(f, l.dir(d.index), d.rva);
    Put32(f, l.dir(d.index) + 4, d.size);
  }
  return f;
}

Bytes FilledPe(uint32_t size, uint32_t sections, uint16_t subsystem) {
  PeSpec s;
  s.subsystem = subsystem;
  s.headers_size = 0x400;
  s.sections.clear();
  uint32_t chunk = (size - s.headers_size) / sections;
  for (uint32_t i = 0; i < sections; ++i) {
    // The last section takes the remainder: 10 bytes over 3 sections give 3, 3 and 4.
    uint32_t raw = i + 1 < sections ? chunk : size - s.headers_size - chunk * i;
    s.sections.push_back({.raw_size = raw, .name = ".data" + std::to_string(i)});
  }
  return MakePe(s);
}

Bytes SectionsApart(uint32_t sections, uint32_t trailing) {
  PeSpec s;
  s.file_alignment = 0x20;
  s.headers_size = AlignUp(s.e_lfanew + 24 + 112 + 8 * s.rva_count + 40 * sections, s.file_alignment);
  s.sections.assign(sections, SectionSpec{.raw_size = 0x20});
  for (uint32_t i = 0; i < sections; ++i) s.sections[i].raw_pointer = s.headers_size + 0x20 + i * 0x40;
  s.trailing = trailing;
  return MakePe(s);
}

Bytes ToTe(const Bytes& pe_file) {
  PeLayout l = LayoutOf(pe_file);
  uint32_t table = l.table(pe_file);
  uint32_t stripped = table;  // bytes cut from the front; the TE header takes 40 of them back
  Bytes te(40, 0);
  Put16(te, 0, 0x5A56);
  Put16(te, 2, Get16(pe_file, l.machine()));
  te[4] = static_cast<uint8_t>(Get16(pe_file, l.sections()));
  te[5] = static_cast<uint8_t>(Get16(pe_file, l.subsystem()));
  // Section headers keep their PE raw pointers, so a reader subtracts this count and adds 40: with
  // 392 bytes stripped, PE offset 1024 lies at 672 in the TE image.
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

}  // namespace imgtest
