/*
 * Reads a PE image through a bounded view and returns a sentence naming the first rule it breaks,
 * or nothing when it breaks none. The public functions each start with ReadPe, which fills Pe only
 * as far as the headers hold up, so its fields are used only once ReadPe has found no fault.
 * SectionFault then follows the section table and the debug directory, PeDigestFault lays out the
 * byte ranges to hash, and CertificateTableFault walks the signature entries. No state is kept
 * between calls.
 */
#include "tools/common/pe_explain.h"

#include <algorithm>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "testbed/image/pe_bytes.h"

namespace tools {

namespace {

// PE/COFF offsets: from the PE signature, and from the optional header.
constexpr uint64_t kMachine = 4, kSections = 6, kOptionalSize = 20, kOptional = tb::pe::kOptionalHeader;
constexpr uint64_t kMagic = 0, kSizeOfImage = 56, kSizeOfHeaders = 60, kCheckSum = 64;
constexpr uint64_t kSectionHeader = tb::pe::kSectionHeaderSize;
constexpr uint64_t kSecurityEntry = 4, kDebugEntry = 6;
constexpr uint64_t kDebugEntrySize = 28;
// The largest end a read may have, so a range that ends at exactly 4 GiB is already refused.
constexpr uint64_t k4GiB = 0xFFFFFFFF;
constexpr uint64_t kMaxHashRegions = 27;

std::string X(uint64_t v) {
  char b[24];
  snprintf(b, sizeof b, "0x%llX", static_cast<unsigned long long>(v));
  return b;
}

// The file through the verifier's read callback: a read must end inside the
// file, start before its end, and stay below 4 GiB.
struct File {
  explicit File(std::span<const uint8_t> bytes) : pe(bytes), b(bytes) {}
  tb::PeBytes pe;
  std::span<const uint8_t> b;
  bool Has(uint64_t at, uint64_t n) const { return at < b.size() && pe.Fits(at, n) && at + n <= k4GiB; }
  uint32_t U16(uint64_t at) const { return pe.U16(at); }
  uint32_t U32(uint64_t at) const { return pe.U32(at); }
  std::string Size() const { return X(b.size()) + " bytes"; }
};

// The headers as the checks find them.
struct Pe {
  uint64_t at = 0;  // the PE signature
  bool pe32 = false;
  uint32_t rvas = 0, optional_size = 0, sections = 0, size_of_headers = 0, size_of_image = 0;
  uint64_t table = 0;  // the section table
  // Valid only for an index below rvas, which callers test first. The 8-byte entries follow the
  // fixed part of the optional header, 96 bytes in PE32 and 112 in PE32+: with the signature at
  // 0x80, entry 4 of a PE32+ image is at 0x80 + 24 + 112 + 32 = 0x128.
  uint64_t Directory(uint64_t index) const {
    return at + kOptional + (pe32 ? tb::pe::kPe32FixedSize : tb::pe::kPe32PlusFixedSize) + index * 8;
  }
};

// A name that fills its 8 bytes has no terminator, so the loop also stops on the count and at the
// end of the file. The result carries its own leading space, so callers append it as it is, even
// when the name is empty.
std::string SectionName(const File& f, uint64_t header) {
  std::string name;
  for (uint64_t i = 0; i < 8 && header + i < f.b.size() && f.b[header + i] != 0; ++i) {
    char c = static_cast<char>(f.b[header + i]);
    name.push_back(c >= 0x20 && c < 0x7F ? c : '?');
  }
  return name.empty() ? "" : " (" + name + ")";
}

// The PE headers, or the reason they cannot be read as such. TE images pass
// the header reader but are no PE32/PE32+ image the verifier can check.
std::optional<std::string> ReadPe(const File& f, Pe* pe) {
  if (!f.Has(0, 64)) return "truncated headers: the file is " + f.Size() + ", shorter than a 64-byte DOS header";
  uint64_t at = f.pe.HeaderOffset();
  // 264 bytes are the 24 in front of the optional header plus the 240 of a PE32+ one with 16
  // directories. The magic is not known yet, so a PE32 image needs them too, although its headers
  // are smaller.
  if (!f.Has(at, 264)) {
    if (at >= f.b.size()) return "truncated headers: e_lfanew " + X(at) + " points past the end of the file";
    return "truncated headers: the 264 bytes of headers at " + X(at) + " run past the end of the file (" + f.Size() +
           ")";
  }
  pe->at = at;
  // Both outcomes return a reason, so a TE image never reaches the PE checks below.
  if (f.U16(at) == 0x5A56) {
    uint32_t stripped = f.U16(at + 6), base_of_code = f.U32(at + 12);
    if (stripped <= 40 || base_of_code <= stripped)
      return "inconsistent TE header: StrippedSize " + X(stripped) + ", BaseOfCode " + X(base_of_code);
    return "a TE image, which has no PE signature: Secure Boot checks PE32 and PE32+ images only";
  }
  if (f.U32(at) != 0x00004550) return "no PE or TE signature at " + X(at);
  uint32_t magic = f.U16(at + kOptional + kMagic);
  if (magic != 0x10B && magic != 0x20B) return "optional header magic " + X(magic) + " is neither PE32 nor PE32+";
  pe->pe32 = magic == 0x10B;
  uint32_t fixed = pe->pe32 ? tb::pe::kPe32FixedSize : tb::pe::kPe32PlusFixedSize;
  pe->rvas = f.U32(at + kOptional + fixed - 4);
  pe->optional_size = f.U16(at + kOptionalSize);
  // The unsigned subtraction wraps when SizeOfOptionalHeader is below the fixed part, and the huge
  // result cannot equal rvas * 8, which is at most 128 here. One test thus catches sizes too small
  // and too large. A PE32+ size of 0xF0 leaves 240 - 112 = 128, exactly 16 directories.
  if (pe->rvas > 16 || static_cast<uint32_t>(pe->optional_size - fixed) != pe->rvas * 8)
    return "inconsistent optional header: SizeOfOptionalHeader " + X(pe->optional_size) + " does not hold " +
           std::to_string(pe->rvas) + " data directories";
  pe->sections = f.U16(at + kSections);
  pe->size_of_image = f.U32(at + kOptional + kSizeOfImage);
  pe->size_of_headers = f.U32(at + kOptional + kSizeOfHeaders);
  pe->table = static_cast<uint32_t>(at + kOptional + pe->optional_size);
  uint64_t table = pe->table, image = pe->size_of_image, headers = pe->size_of_headers, n = pe->sections;
  // The order matters: the subtraction is done only once table < headers holds. A table at 0x188
  // with SizeOfHeaders 0x400 leaves 632 bytes, room for 15 headers of 40 bytes.
  if (!(table < headers) || (headers - table) / kSectionHeader < n)
    return "truncated headers: the section table (" + std::to_string(n) + " headers at " + X(table) +
           ") runs past SizeOfHeaders " + X(headers);
  if (!(headers < image))
    return "inconsistent headers: SizeOfHeaders " + X(headers) + " is not below SizeOfImage " + X(image);
  // Stricter than the test against SizeOfHeaders: the quotient must exceed n, so the image has to
  // leave room for one header more than it has sections.
  if ((image - table) / kSectionHeader <= n)
    return "inconsistent headers: SizeOfImage " + X(image) + " leaves no room behind the section table at " + X(table);
  if (!f.Has(headers - 1, 1))
    return "truncated headers: SizeOfHeaders " + X(headers) + " is past the end of the file (" + f.Size() + ")";
  if (pe->rvas > kSecurityEntry) {
    // Unlike the other directories, this one holds a file offset, not an RVA. Size 0 means no
    // table and is ruled out first, since with offset 0 the position of the last byte would wrap.
    uint64_t va = f.U32(pe->Directory(kSecurityEntry)), size = f.U32(pe->Directory(kSecurityEntry) + 4);
    if (size != 0 && (va + size > k4GiB || !f.Has(va + size - 1, 1)))
      return "certificate table outside the file: " + X(va) + " + " + X(size) + " ends past the end of the file (" +
             f.Size() + ")";
  }
  uint32_t machine = f.U16(at + kMachine);
  if (machine != 0x8664 && machine != 0x0EBC && machine != 0x014C && machine != 0xAA64)
    return "machine " + X(machine) + " is not one UEFI runs";
  return std::nullopt;
}

// Needs a Pe that ReadPe accepted. Faults come in table order, and the debug directory is looked
// at only when the sections themselves pass.
std::optional<std::string> SectionFault(const File& f, const Pe& pe) {
  for (uint64_t i = 0; i < pe.sections; ++i) {
    uint64_t h = pe.table + i * kSectionHeader;
    if (!f.Has(h, kSectionHeader))
      return "truncated headers: section header " + std::to_string(i) + " runs past the file";
    uint64_t va = f.U32(h + 12), raw = f.U32(h + 16), ptr = f.U32(h + 20);
    // A section without raw data, such as .bss, takes no bytes from the file, so its offsets are
    // not checked.
    if (raw == 0) continue;
    std::string name = "section " + std::to_string(i) + SectionName(f, h);
    // Both the address in memory and the offset in the file must lie at or behind SizeOfHeaders;
    // either one below it is a fault.
    if (va < pe.size_of_headers || ptr < pe.size_of_headers)
      return name + " overlaps the headers: it starts below SizeOfHeaders " + X(pe.size_of_headers);
    if (ptr + raw > k4GiB || !f.Has(ptr + raw - 1, 1))
      return name + " beyond the file: its raw data " + X(ptr) + " + " + X(raw) + " ends past the end of the file (" +
             f.Size() + ")";
  }
  // The debug directory is read through the section that holds it.
  if (pe.rvas <= kDebugEntry) return std::nullopt;
  uint64_t rva = f.U32(pe.Directory(kDebugEntry)), size = f.U32(pe.Directory(kDebugEntry) + 4);
  for (uint64_t i = 0; i < pe.sections; ++i) {
    uint64_t h = pe.table + i * kSectionHeader;
    uint64_t vsize = f.U32(h + 8), va = f.U32(h + 12), ptr = f.U32(h + 20);
    // The first section whose virtual range holds the RVA decides. If none does, the directory is
    // not checked and no fault is reported.
    if (!(va <= rva && rva < va + vsize)) continue;
    // Turns the RVA into a file offset: RVA 0x3010 in a section at 0x3000 with raw data at 0x1200
    // gives 0x1210.
    uint64_t at = rva - va + ptr;
    if (at == 0 || size == 0) return std::nullopt;
    // Each step needs a whole 28-byte entry in the file, even when size ends partway through one.
    // Entries behind the first CodeView entry are not looked at.
    for (uint64_t d = 0; d < size; d += kDebugEntrySize) {
      if (!f.Has(at + d, kDebugEntrySize))
        return "the debug directory at " + X(at) + " runs past the end of the file (" + f.Size() + ")";
      if (f.U32(at + d + 12) == 2) break;  // the CodeView entry ends the search
    }
    return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> PeHeaderFault(std::span<const uint8_t> image) {
  File f(image);
  Pe pe;
  if (auto why = ReadPe(f, &pe)) return why;
  if (auto why = SectionFault(f, pe)) return why;
  if (pe.at + 248 > image.size())
    return "truncated headers: fewer than 248 bytes of PE headers at " + X(pe.at) + " (" + f.Size() + ")";
  if (pe.rvas > kSecurityEntry) {
    uint64_t va = f.U32(pe.Directory(kSecurityEntry)), size = f.U32(pe.Directory(kSecurityEntry) + 4);
    if (size != 0 && va + size > image.size())
      return "certificate table outside the file: " + X(va) + " + " + X(size) + " ends past the end of the file (" +
             f.Size() + ")";
  }
  return std::nullopt;
}

// Lays out the ranges an Authenticode digest covers and reports the first reason they cannot be
// hashed. Section headers are bounds-checked again here because SectionFault is not run.
std::optional<std::string> PeDigestFault(std::span<const uint8_t> image) {
  File f(image);
  Pe pe;
  if (auto why = ReadPe(f, &pe)) return why;
  uint64_t length = image.size(), at = pe.at, headers = pe.size_of_headers;
  uint64_t check_sum = at + kOptional + kCheckSum;
  // The digest leaves out the 4-byte CheckSum and the 8-byte certificate directory entry, since
  // signing changes both. For a PE32+ image with its signature at 0x80 and SizeOfHeaders 0x400 the
  // regions are 0 to 0xD8, 0xDC to 0x128 and 0x130 to 0x400. Without a certificate entry there are
  // just two, the second running to SizeOfHeaders.
  uint64_t starts[3] = {0, check_sum + 4, 0}, ends[3] = {check_sum, headers, 0};
  uint64_t certificates = 0;
  int regions = 2;
  if (pe.rvas > kSecurityEntry) {
    ends[1] = pe.Directory(kSecurityEntry);
    starts[2] = ends[1] + 8;
    ends[2] = headers;
    regions = 3;
    certificates = f.U32(pe.Directory(kSecurityEntry) + 4);
  }
  for (int i = 0; i < regions; ++i) {
    if (ends[i] <= starts[i] || ends[i] > length)
      return "the headers cannot be hashed: SizeOfHeaders " + X(headers) + " ends inside the fields before it";
  }
  if (uint64_t{pe.sections} * kSectionHeader > length)
    return "the section table of " + std::to_string(pe.sections) + " sections is larger than the file";
  // A sum of sizes, not a file position: it starts with the full SizeOfHeaders, skipped fields
  // included, and grows by each section's raw size. Gaps between sections are therefore not
  // counted.
  uint64_t hashed = headers;
  std::vector<std::pair<uint64_t, uint64_t>> runs;  // section data: start, end
  for (uint64_t i = 0; i < pe.sections; ++i) {
    uint64_t h = pe.table + i * kSectionHeader;
    if (h + kSectionHeader > length) return "section header " + std::to_string(i) + " runs past the end of the file";
    uint64_t raw = f.U32(h + 16), ptr = f.U32(h + 20);
    if (raw == 0) continue;
    if (ptr + raw > length)
      return "section " + std::to_string(i) + SectionName(f, h) + " beyond the file: its raw data ends past the end";
    hashed += raw;
    runs.emplace_back(ptr, ptr + raw);
  }
  if (hashed > length)
    return "the headers and sections add up to " + X(hashed) + " bytes, more than the file's " + X(length);
  // Bytes behind the hashed part must be able to hold the whole certificate table. With hashed
  // 0x5000 and a table of 0x600, a length of 0x5400 fails, 0x5600 fits exactly, and 0x5700 leaves
  // 0x100 bytes of extra data to hash.
  if (length > hashed && length < hashed + certificates)
    return "the certificate table (" + X(certificates) + " bytes) does not fit behind the sections: the file ends at " +
           X(length);

  // The crypto service hashes at most 27 regions in a call; a region that
  // starts where the one before it ended adds none.
  std::stable_sort(runs.begin(), runs.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  // Header regions first, then sections by file offset rather than table order, then any data
  // between them and the certificates: joining below compares neighbours, so this order decides
  // the count.
  std::vector<std::pair<uint64_t, uint64_t>> all;
  for (int i = 0; i < regions; ++i) all.emplace_back(starts[i], ends[i]);
  all.insert(all.end(), runs.begin(), runs.end());
  if (length > hashed + certificates) all.emplace_back(hashed, length - certificates);
  uint64_t joined = 0, end = 0;
  for (const auto& [start, stop] : all) {
    // The joined == 0 test is for the first region, which starts at 0, the initial value of end,
    // and would otherwise go uncounted. Sections that follow the headers without gaps add nothing,
    // leaving only the three header regions.
    if (joined == 0 || start != end) ++joined;
    end = stop;
  }
  if (joined > kMaxHashRegions)
    return "its headers, " + std::to_string(runs.size()) + " sections with data" +
           (length > hashed + certificates ? std::string(" and the data behind them") : std::string()) + " need " +
           std::to_string(joined) + " regions even with adjacent ones joined, more than the " +
           std::to_string(kMaxHashRegions) + " the crypto service hashes in one call";
  return std::nullopt;
}

// Unreadable headers and a table reaching past the file give nothing here, because PeHeaderFault
// reports those.
std::optional<std::string> CertificateTableFault(std::span<const uint8_t> image) {
  File f(image);
  Pe pe;
  if (ReadPe(f, &pe) || pe.rvas <= kSecurityEntry) return std::nullopt;
  uint64_t offset = f.U32(pe.Directory(kSecurityEntry)), size = f.U32(pe.Directory(kSecurityEntry) + 4);
  if (size == 0 || offset + size > image.size()) return std::nullopt;
  uint64_t end = offset + size;
  std::string why;
  while (offset < end) {
    uint64_t remaining = end - offset;
    uint32_t length = f.U32(offset);
    uint32_t type = f.U16(offset + 6);
    // Exactly 8 bytes also fail: they would hold an entry's header and no content.
    if (remaining <= 8) {
      why = X(remaining) + " bytes at " + X(offset) + " are too few for an entry";
      break;
    }
    if (remaining < length) {
      why = "the entry at " + X(offset) + " has dwLength " + X(length) + ", past the table's end " + X(end);
      break;
    }
    // The minimum depends on the type, and no entry under 8 bytes passes. That also guarantees
    // that the offset advances, so a zero length cannot loop forever.
    if ((type == 0x0002 && length <= 8) || (type == 0x0EF1 && length <= 24) || length < 8) {
      why = "the entry at " + X(offset) + " has dwLength " + X(length) + ", too short for its header";
      break;
    }
    // Entries start on 8-byte boundaries, so a length of 0x5F1 moves on by 0x5F8. Widening first
    // keeps the addition from wrapping.
    offset += (uint64_t{length} + 7) & ~uint64_t{7};
  }
  if (offset == end) return std::nullopt;
  // No reason so far means the loop ran past the end: the last entry fit, but its padding did not,
  // as with a table of 0x5F1 bytes holding one entry of that length.
  if (why.empty()) why = "its last entry, 8-byte aligned, ends at " + X(offset) + ", past the table's end " + X(end);
  return "malformed certificate table: " + why;
}

// Only the size field counts, wherever the offset points. Headers that ReadPe refuses give false.
bool HasCertificateTable(std::span<const uint8_t> image) {
  File f(image);
  Pe pe;
  return !ReadPe(f, &pe) && pe.rvas > kSecurityEntry && f.U32(pe.Directory(kSecurityEntry) + 4) != 0;
}

}  // namespace tools
