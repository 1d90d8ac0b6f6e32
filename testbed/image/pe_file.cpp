#include "testbed/image/pe_file.h"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "lib/base/mem.h"

namespace tb {

namespace {
// PE/COFF layout: the DOS header's e_lfanew at 0x3C, the "PE\0\0" signature,
// a 20-byte file header, then the optional header (PE32+: 112 bytes before
// the data directories), then 40-byte section headers.
constexpr uint32_t kFileHeaderSize = 20;
constexpr uint32_t kOptFixedSize = 112;
constexpr uint32_t kSectionHeaderSize = 40;

bool Fits(uint64_t offset, uint64_t size, uint64_t limit) { return offset <= limit && size <= limit - offset; }

std::string Hex(uint64_t v) {
  char b[24];
  snprintf(b, sizeof b, "0x%llX", static_cast<unsigned long long>(v));
  return b;
}
}  // namespace

std::optional<PeFile> PeFile::Parse(std::vector<uint8_t> bytes, std::string* error) {
  auto fail = [&](const std::string& why) -> std::optional<PeFile> {
    if (error) *error = why;
    return std::nullopt;
  };
  const uint64_t n = bytes.size();
  const uint8_t* b = bytes.data();
  if (n < 0x40 || b[0] != 'M' || b[1] != 'Z') return fail("not a PE file: no MZ header");
  PeFile f;
  f.pe_offset_ = ReadLe32(b + 0x3C);
  if (!Fits(f.pe_offset_, 4 + kFileHeaderSize, n))
    return fail("PE header offset " + Hex(f.pe_offset_) + " is past the end of the file");
  if (memcmp(b + f.pe_offset_, "PE\0\0", 4) != 0) return fail("not a PE file: no PE signature");
  const uint8_t* fh = b + f.pe_offset_ + 4;
  f.machine = ReadLe16(fh);
  uint16_t nsections = ReadLe16(fh + 2);
  uint16_t opt_size = ReadLe16(fh + 16);
  f.characteristics = ReadLe16(fh + 18);
  uint64_t opt = uint64_t{f.pe_offset_} + 4 + kFileHeaderSize;
  if (!Fits(opt, 2, n) || opt_size < 2) return fail("no optional header");
  f.magic = ReadLe16(b + opt);
  if (f.magic != kMagicPe32Plus) return fail("not PE32+: optional header magic " + Hex(f.magic));
  if (opt_size < kOptFixedSize || !Fits(opt, opt_size, n)) return fail("optional header is truncated");
  const uint8_t* oh = b + opt;
  f.entry_point = ReadLe32(oh + 16);
  f.image_base = ReadLe64(oh + 24);
  f.section_alignment = ReadLe32(oh + 32);
  f.file_alignment = ReadLe32(oh + 36);
  f.size_of_image = ReadLe32(oh + 56);
  f.size_of_headers = ReadLe32(oh + 60);
  f.subsystem = ReadLe16(oh + 68);
  f.dll_characteristics = ReadLe16(oh + 70);
  uint32_t ndirs = ReadLe32(oh + 108);
  if (ndirs > 16 || kOptFixedSize + 8ull * ndirs > opt_size)
    return fail("optional header claims " + std::to_string(ndirs) + " data directories");
  f.directories_offset_ = static_cast<uint32_t>(opt + kOptFixedSize);
  for (uint32_t i = 0; i < ndirs; ++i)
    f.directories.push_back({ReadLe32(oh + kOptFixedSize + 8 * i), ReadLe32(oh + kOptFixedSize + 8 * i + 4)});

  uint64_t sh = opt + opt_size;
  if (!Fits(sh, uint64_t{nsections} * kSectionHeaderSize, n)) return fail("section table is past the end of the file");
  if (f.size_of_headers > n) return fail("headers are larger than the file");
  for (uint16_t i = 0; i < nsections; ++i) {
    const uint8_t* s = b + sh + kSectionHeaderSize * i;
    PeSection sec;
    sec.name.assign(reinterpret_cast<const char*>(s), strnlen(reinterpret_cast<const char*>(s), 8));
    sec.virtual_size = ReadLe32(s + 8);
    sec.virtual_address = ReadLe32(s + 12);
    sec.raw_size = ReadLe32(s + 16);
    sec.raw_offset = ReadLe32(s + 20);
    sec.characteristics = ReadLe32(s + 36);
    if (sec.raw_size != 0 && !Fits(sec.raw_offset, sec.raw_size, n))
      return fail("section " + sec.name + " has raw data past the end of the file");
    if (!Fits(sec.virtual_address, sec.LoadedSize(), f.size_of_image))
      return fail("section " + sec.name + " lies outside SizeOfImage");
    f.sections.push_back(sec);
  }
  f.bytes_ = std::move(bytes);
  return f;
}

std::optional<PeFile> PeFile::Read(const std::string& path, std::string* error) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    if (error) *error = "cannot open " + path + " (" + std::strerror(errno) + ")";
    return std::nullopt;
  }
  // A regular file in one read; anything else (a directory reads as empty)
  // byte by byte as it comes.
  std::vector<uint8_t> bytes;
  std::error_code ec;
  uintmax_t size = std::filesystem::file_size(path, ec);
  if (!ec) {
    bytes.resize(static_cast<size_t>(size));
    if (!in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(size))) {
      if (error) *error = "cannot read " + path;
      return std::nullopt;
    }
  } else {
    bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  return Parse(std::move(bytes), error);
}

PeDirectory PeFile::Directory(unsigned index) const {
  return index < directories.size() ? directories[index] : PeDirectory{};
}

const PeSection* PeFile::SectionAt(uint32_t rva, uint32_t size) const {
  for (const PeSection& s : sections)
    if (rva >= s.virtual_address && Fits(rva - s.virtual_address, size, s.LoadedSize())) return &s;
  return nullptr;
}

bool PeFile::ReadRva(uint32_t rva, void* out, uint32_t size) const {
  const PeSection* s = SectionAt(rva, size);
  if (s == nullptr) return false;
  auto* o = static_cast<uint8_t*>(out);
  uint32_t at = rva - s->virtual_address;
  for (uint32_t i = 0; i < size; ++i) o[i] = at + i < s->raw_size ? bytes_[s->raw_offset + at + i] : 0;
  return true;
}

bool PeFile::Fixups(std::vector<PeFixup>* out, std::string* error) const {
  out->clear();
  PeDirectory d = Directory(kDirBaseReloc);
  if (d.size == 0) return true;
  if (SectionAt(d.rva, d.size) == nullptr || d.size > bytes_.size()) {
    if (error) *error = "base relocation directory at RVA " + Hex(d.rva) + " is not inside a section";
    return false;
  }
  std::vector<uint8_t> dir(d.size);
  if (!ReadRva(d.rva, dir.data(), d.size)) {
    if (error) *error = "base relocation directory at RVA " + Hex(d.rva) + " is not inside a section";
    return false;
  }
  for (uint32_t at = 0; at < d.size;) {
    if (d.size - at < 8) {
      if (error) *error = "base relocation block header cut off at RVA " + Hex(d.rva + at);
      return false;
    }
    uint32_t page = ReadLe32(&dir[at]);
    uint32_t block = ReadLe32(&dir[at + 4]);
    if (block < 8 || block % 2 != 0 || block > d.size - at) {
      if (error) *error = "base relocation block at RVA " + Hex(d.rva + at) + " has size " + Hex(block);
      return false;
    }
    for (uint32_t e = at + 8; e < at + block; e += 2) {
      uint16_t entry = ReadLe16(&dir[e]);
      uint16_t type = entry >> 12;
      if (type == PeFixup::kAbsolute) continue;
      uint64_t rva = uint64_t{page} + (entry & 0xFFF);
      uint64_t width = type == PeFixup::kDir64 ? 8 : 4;
      if (!Fits(rva, width, size_of_image)) {
        if (error) *error = "relocation at RVA " + Hex(rva) + " lies outside the image";
        return false;
      }
      out->push_back({static_cast<uint32_t>(rva), type});
    }
    at += block;
  }
  return true;
}

}  // namespace tb
