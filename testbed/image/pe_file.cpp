/*
 * Turns the bytes of a PE32+ file into a PeFile and answers questions about it by RVA. Read
 * fetches a file and hands its bytes to Parse, which checks headers, directories count and section
 * ranges before it keeps anything. SectionAt, ReadRva and Fixups then rely on those checked
 * ranges, with Fixups reading the relocation directory through ReadRva. Failures return an empty
 * optional or false, with the reason in error if the caller passed one. Whether the machine,
 * subsystem or relocation types are acceptable is left to the caller.
 */
#include "testbed/image/pe_file.h"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "lib/base/mem.h"
#include "testbed/image/pe_bytes.h"

namespace tb {

namespace {
// PE/COFF layout: the DOS header's e_lfanew, the "PE\0\0" signature, a
// 20-byte file header, then the optional header (PE32+: 112 bytes before the
// data directories), then 40-byte section headers.
constexpr uint32_t kFileHeaderSize = 20;
constexpr uint32_t kOptFixedSize = pe::kPe32PlusFixedSize;
constexpr uint32_t kSectionHeaderSize = pe::kSectionHeaderSize;

// The longest result, "0x" with 16 digits and the terminator, takes 19 of the 24 bytes.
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
  // A view into bytes, not a copy, so bytes must stay unchanged while v is in use.
  const PeBytes v(bytes);
  const uint64_t n = v.Size();
  if (!v.Fits(0, pe::kDosHeaderSize) || v.U16(0) != pe::kDosMagic) return fail("not a PE file: no MZ header");
  PeFile f;
  f.pe_offset_ = static_cast<uint32_t>(v.HeaderOffset());
  // Covers the 4-byte signature and the 20-byte file header together, so the field reads below
  // cannot fall back to the zero that PeBytes gives outside the file.
  if (!v.Fits(f.pe_offset_, 4 + kFileHeaderSize))
    return fail("PE header offset " + Hex(f.pe_offset_) + " is past the end of the file");
  if (v.U32(f.pe_offset_) != 0x00004550) return fail("not a PE file: no PE signature");
  const uint64_t fh = f.pe_offset_ + pe::kFileHeader;
  f.machine = v.U16(fh);
  uint16_t nsections = v.U16(fh + 2);
  uint16_t opt_size = v.U16(fh + 16);
  f.characteristics = v.U16(fh + 18);
  uint64_t opt = uint64_t{f.pe_offset_} + pe::kOptionalHeader;
  // Asks for just the magic at first, so that a PE32 file, whose optional header is shorter, is
  // reported as the wrong format and not as truncated.
  if (!v.Fits(opt, 2) || opt_size < 2) return fail("no optional header");
  f.magic = v.U16(opt);
  if (f.magic != kMagicPe32Plus) return fail("not PE32+: optional header magic " + Hex(f.magic));
  if (opt_size < kOptFixedSize || !v.Fits(opt, opt_size)) return fail("optional header is truncated");
  f.entry_point = v.U32(opt + 16);
  f.image_base = v.U64(opt + 24);
  f.section_alignment = v.U32(opt + 32);
  f.file_alignment = v.U32(opt + 36);
  f.size_of_image = v.U32(opt + 56);
  f.size_of_headers = v.U32(opt + 60);
  f.subsystem = v.U16(opt + 68);
  f.dll_characteristics = v.U16(opt + 70);
  uint32_t ndirs = v.U32(opt + 108);
  // The directories must fit in the declared header: an opt_size of 160 leaves room for (160 -
  // 112) / 8 = 6, and the full 16 need 240.
  if (ndirs > 16 || kOptFixedSize + 8ull * ndirs > opt_size)
    return fail("optional header claims " + std::to_string(ndirs) + " data directories");
  f.directories_offset_ = static_cast<uint32_t>(opt + kOptFixedSize);
  for (uint32_t i = 0; i < ndirs; ++i)
    f.directories.push_back({v.U32(f.directories_offset_ + 8 * i), v.U32(f.directories_offset_ + 8 * i + 4)});

  // The section table follows the declared optional header size, which may be larger than the
  // fields and directories read above.
  uint64_t sh = opt + opt_size;
  if (!v.Fits(sh, uint64_t{nsections} * kSectionHeaderSize)) return fail("section table is past the end of the file");
  if (f.size_of_headers > n) return fail("headers are larger than the file");
  for (uint16_t i = 0; i < nsections; ++i) {
    const uint64_t s = sh + kSectionHeaderSize * i;
    PeSection sec;
    const auto* name = reinterpret_cast<const char*>(bytes.data() + s);
    // An eight-character name fills its field with no terminator, hence the bounded length.
    sec.name.assign(name, strnlen(name, 8));
    sec.virtual_size = v.U32(s + 8);
    sec.virtual_address = v.U32(s + 12);
    sec.raw_size = v.U32(s + 16);
    sec.raw_offset = v.U32(s + 20);
    sec.characteristics = v.U32(s + 36);
    // With no raw data the offset is not checked, since nothing will be read from it.
    if (sec.raw_size != 0 && !v.Fits(sec.raw_offset, sec.raw_size))
      return fail("section " + sec.name + " has raw data past the end of the file");
    // LoadBytes copies sections into its mapping on the strength of this check. RangeFits compares
    // without adding, so a large address plus size cannot wrap past it.
    if (!RangeFits(sec.virtual_address, sec.LoadedSize(), f.size_of_image))
      return fail("section " + sec.name + " lies outside SizeOfImage");
    f.sections.push_back(sec);
  }
  // Moved last, because v and the section names are read from bytes up to here.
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
    // A read that delivers fewer bytes than file_size reported sets the stream's fail state, so a
    // file that shrank in between is an error, not a short image.
    if (!in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(size))) {
      if (error) *error = "cannot read " + path;
      return std::nullopt;
    }
  } else {
    bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  return Parse(std::move(bytes), error);
}

// An index past the table gives an empty directory, so callers need not tell a missing entry from
// an empty one.
PeDirectory PeFile::Directory(unsigned index) const {
  return index < directories.size() ? directories[index] : PeDirectory{};
}

// The whole range must lie in one section; one that runs across two adjacent sections gives null.
// The pointer refers into sections and lasts no longer than they do.
const PeSection* PeFile::SectionAt(uint32_t rva, uint32_t size) const {
  for (const PeSection& s : sections)
    if (rva >= s.virtual_address && RangeFits(rva - s.virtual_address, size, s.LoadedSize())) return &s;
  return nullptr;
}

bool PeFile::ReadRva(uint32_t rva, void* out, uint32_t size) const {
  const PeSection* s = SectionAt(rva, size);
  if (s == nullptr) return false;
  auto* o = static_cast<uint8_t*>(out);
  uint32_t at = rva - s->virtual_address;
  // Bytes past the raw data read as zero, as they would in memory: with raw_size 0x200, four bytes
  // from offset 0x1FE give two from the file and two zeros.
  for (uint32_t i = 0; i < size; ++i) o[i] = at + i < s->raw_size ? bytes_[s->raw_offset + at + i] : 0;
  return true;
}

// No relocation directory counts as success with an empty list. After a failure, out may hold the
// entries found before the bad one.
bool PeFile::Fixups(std::vector<PeFixup>* out, std::string* error) const {
  out->clear();
  PeDirectory d = Directory(kDirBaseReloc);
  if (d.size == 0) return true;
  // A section's loaded size can exceed what the file holds, so the second test also caps the
  // buffer allocated below at the file's length.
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
    // A block of size 0 would keep the loop at the same place forever, and an odd size would split
    // the last 2-byte entry. The last test keeps at + block within the directory.
    if (block < 8 || block % 2 != 0 || block > d.size - at) {
      if (error) *error = "base relocation block at RVA " + Hex(d.rva + at) + " has size " + Hex(block);
      return false;
    }
    for (uint32_t e = at + 8; e < at + block; e += 2) {
      uint16_t entry = ReadLe16(&dir[e]);
      // The top 4 bits are the type and the low 12 the offset in the page: 0xA123 on page 0x2000
      // is type 10 at RVA 0x2123.
      uint16_t type = entry >> 12;
      if (type == PeFixup::kAbsolute) continue;
      uint64_t rva = uint64_t{page} + (entry & 0xFFF);
      // Types other than kDir64 are range-checked as 4 bytes and still returned; LoadBytes refuses
      // them.
      uint64_t width = type == PeFixup::kDir64 ? 8 : 4;
      // The sum is 64 bits wide, so a page near 4 GiB cannot wrap to a low RVA, and a value that
      // passes fits the 32-bit cast below.
      if (!RangeFits(rva, width, size_of_image)) {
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
