// PE/COFF image information: linked images read as llvm-readobj reads them,
// every header check by a table of field edits, TE images, CodeView growth
// and the bounds of the two read callbacks.
#include "image_auth/pe_image.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <map>

#include "image_auth/image_hash.h"
#include "tests/support/fixture.h"
#include "tests/support/image_tools.h"
#include "tests/support/pe_builder.h"
#include "tests/support/tools.h"

namespace {

using namespace imgtest;

class PeImageTest : public tb::BedTest {
 protected:
  // GetPeImageInfo over `file` through ReadVerifiedImage, as the verifier calls it.
  EFI_STATUS Info(const Bytes& file, PE_IMAGE_INFO* info) {
    image_ = file;
    buffer_ = {image_.data(), image_.size()};
    *info = {};
    info->ReadCallback = ReadVerifiedImage;
    info->Handle = &buffer_;
    return GetPeImageInfo(info);
  }
  // GetPeImageView the same way, the view seeded with noise first.
  EFI_STATUS View(const Bytes& file, PE_IMAGE_INFO* info, PE_IMAGE_VIEW* view) {
    image_ = file;
    buffer_ = {image_.data(), image_.size()};
    *info = {};
    info->ReadCallback = ReadVerifiedImage;
    info->Handle = &buffer_;
    std::memset(view, 0xA5, sizeof *view);
    return GetPeImageView(info, view);
  }
  Bytes image_;
  IMAGE_BUFFER buffer_ = {};
};

// "Key: value" lines of llvm-readobj, first occurrence of each key.
std::map<std::string, std::string> Readobj(const std::string& path) {
  std::string out;
  std::map<std::string, std::string> fields;
  // A failed run gives an empty map, which callers can tell from real output. A missing key is
  // subtler: operator[] then yields an empty string, on which Number() throws.
  if (Run("llvm-readobj --file-headers --coff-debug-directory " + Quote(path), &out) != 0) return fields;
  std::istringstream in(out);
  std::string line;
  while (std::getline(in, line)) {
    // Splits at the first colon followed by a space, so "  Machine: IMAGE_FILE_MACHINE_AMD64
    // (0x8664)" gives key "Machine" and value "IMAGE_FILE_MACHINE_AMD64 (0x8664)". Lines without
    // that pair, such as opening braces, are skipped.
    size_t colon = line.find(": ");
    if (colon == std::string::npos) continue;
    size_t start = line.find_first_not_of(' ');
    std::string key = line.substr(start, colon - start);
    // Keys repeat when there are several debug entries. Keeping the first value means Type and
    // AddressOfRawData both describe the first entry.
    if (!fields.count(key)) fields[key] = line.substr(colon + 2);
  }
  return fields;
}

uint64_t Number(const std::string& text) {
  // "IMAGE_FILE_MACHINE_AMD64 (0x8664)" or "0x1000" or "4096"
  size_t paren = text.find('(');
  std::string n = paren == std::string::npos ? text : text.substr(paren + 1);
  // Base 0 lets the 0x prefix choose hexadecimal and plain digits decimal. Parsing stops at the
  // first character that does not fit, so "0x8664)" gives 0x8664 without trimming the bracket.
  // Text with no leading number throws std::invalid_argument.
  return std::stoull(n, nullptr, 0);
}

struct Linked {
  std::string name;
  std::string path;
};

// The project's own images and images linked here: PE32+, PE32, with a
// CodeView record, and osslsigncode-signed.
std::vector<Linked> LinkedImages() {
  std::vector<Linked> out;
  for (const char* name : {"ImageAuthDxe", "NvmeFeaturePolicyDxe", "RouterPlatformDxe"}) {
    std::string p = std::string(FW_IMAGE_DIR) + "/" + name + ".efi";
    // A project image that has not been built is silently left out, whereas a failed build or
    // signing of the images made below is reported as a test failure.
    if (FileExists(p)) out.push_back({name, p});
  }
  struct Want {
    const char* name;
    BuildOptions options;
  } wants[] = {{"pe64", {}},
               {"pe32", {.pe32 = true}},
               {"pe64_debug", {.debug = true}},
               {"pe32_debug", {.pe32 = true, .debug = true}}};
  for (const Want& w : wants) {
    std::optional<std::string> p = BuildImage(w.name, w.options);
    EXPECT_TRUE(p) << w.name;
    if (p) out.push_back({w.name, *p});
  }
  // Walks a copy because push_back on out may reallocate and would invalidate the iterators of a
  // loop over out itself. The copy also keeps the newly added signed images out of this pass.
  for (const Linked& l : std::vector<Linked>(out)) {
    if (l.name == "pe64" || l.name == "pe32") {
      std::optional<std::string> s = SignImage(l.path, "sha256", Scratch(l.name + "_signed.efi"));
      EXPECT_TRUE(s) << l.name;
      if (s) out.push_back({l.name + "_signed", *s});
    }
  }
  return out;
}

TEST_F(PeImageTest, LinkedImagesReadAsLlvmReadobjReadsThem) {
  SKIP_UNLESS_INSTALLED("llvm-readobj", "clang", "lld-link", "osslsigncode", "openssl");
  std::vector<Linked> images = LinkedImages();
  for (const Linked& l : images) {
    SCOPED_TRACE(l.name);
    std::map<std::string, std::string> r = Readobj(l.path);
    // Stops here if the tool failed, since Number() would otherwise throw on the first absent
    // field.
    ASSERT_FALSE(r.empty());
    PE_IMAGE_INFO info;
    ASSERT_EQ(EFI_SUCCESS, Info(ReadFile(l.path), &info));
    EXPECT_EQ(0u, info.ErrorCode);
    EXPECT_FALSE(info.IsTerseImage);
    EXPECT_EQ(Number(r["Machine"]), info.Machine);
    EXPECT_EQ(Number(r["ImageBase"]), info.ImageBase);
    EXPECT_EQ(Number(r["SectionAlignment"]), info.SectionAlignment);
    EXPECT_EQ(Number(r["SizeOfHeaders"]), info.SizeOfHeaders);
    EXPECT_EQ(Number(r["Subsystem"]), info.Subsystem);
    EXPECT_EQ(Number(r["AddressOfNewExeHeader"]), info.HeaderOffset);
    EXPECT_FALSE(info.RelocsStripped);  // every image here carries base relocations
    uint64_t size = Number(r["SizeOfImage"]);
    // Type 2 is CodeView. The count() test guards images without a debug directory, where Number()
    // would be given an empty string. DebugRVA is the start of the directory, so it equals the
    // entry's address only because the first entry is the CodeView one.
    if (r.count("Type") && Number(r["Type"]) == 2) {
      EXPECT_EQ(Number(r["DebugRVA"]), info.CodeViewEntryRva);
      // lld maps its CodeView record, so the image does not grow.
      EXPECT_NE(0u, Number(r["AddressOfRawData"]));
    } else {
      EXPECT_EQ(0u, info.CodeViewEntryRva);
    }
    EXPECT_EQ(size, info.ImageSize);
  }
}

TEST_F(PeImageTest, ShortOrUnreadableFilesFailAsReads) {
  PE_IMAGE_INFO info;
  EXPECT_EQ(EFI_INVALID_PARAMETER, Info(Bytes(63, 0), &info));
  EXPECT_EQ(PE_INFO_ERROR_READ, info.ErrorCode);

  // A PE32 header read is 264 bytes whatever the image kind: a file that ends
  // before HeaderOffset + 264 cannot be read.
  PeSpec spec;
  spec.pe32 = true;
  spec.sections = {};
  spec.e_lfanew = 0x40;
  Bytes pe32 = MakePe(spec);
  pe32.resize(0x40 + 263);
  Put32(pe32, LayoutOf(pe32).size_of_headers(), 0x100);
  EXPECT_EQ(EFI_INVALID_PARAMETER, Info(pe32, &info));
  EXPECT_EQ(PE_INFO_ERROR_READ, info.ErrorCode);

  // A callback that claims success but returns fewer bytes.
  Bytes good = MakePe(PeSpec{});
  IMAGE_BUFFER goodBuffer = {good.data(), good.size()};
  info = {};
  info.Handle = &goodBuffer;
  info.ReadCallback = [](VOID* Handle, UINTN Offset, UINTN* Size, VOID* Buffer) EFIAPI -> EFI_STATUS {
    EFI_STATUS s = ReadVerifiedImage(Handle, Offset, Size, Buffer);
    if (*Size > 64) *Size -= 1;
    return s;
  };
  EXPECT_EQ(EFI_UNSUPPORTED, GetPeImageInfo(&info));
  EXPECT_EQ(PE_INFO_ERROR_READ, info.ErrorCode);
}

// One field edit of a good image and what GetPeImageInfo must answer.
struct Edit {
  const char* what;
  bool pe32;
  // Changes the good image in place. The PeLayout was computed before the edit, so its stored
  // offsets describe the unedited headers.
  std::function<void(Bytes&, const PeLayout&)> apply;
  EFI_STATUS status;
  uint32_t error;
};

TEST_F(PeImageTest, HeaderEditsTable) {
  // In this table EFI_UNSUPPORTED goes with contents that were read and rejected, and
  // EFI_INVALID_PARAMETER is the read callback's own refusal handed back. An unsupported machine
  // is the rejection that leaves ErrorCode at 0.
  const EFI_STATUS U = EFI_UNSUPPORTED, R = EFI_INVALID_PARAMETER, OK = EFI_SUCCESS;
  const uint32_t Fmt = PE_INFO_ERROR_FORMAT, Inc = PE_INFO_ERROR_INCONSISTENT, Rd = PE_INFO_ERROR_READ;
  auto sec = [](Bytes& f, const PeLayout& l, uint32_t i, uint32_t field, uint32_t v) {
    Put32(f, l.section(f, i) + field, v);
  };
  // Rows often edit a second field so that the check under test is the one that fires. The PE32
  // magic row needs no such help: PE32 expects 96 + 16 * 8 = 224 optional header bytes, but the
  // PE32+ layout has 240.
  std::vector<Edit> edits = {
      {"good PE32+", false, [](Bytes&, const PeLayout&) {}, OK, 0},
      {"good PE32", true, [](Bytes&, const PeLayout&) {}, OK, 0},
      {"no MZ: header read at offset 0", false, [](Bytes& f, const PeLayout&) { Put16(f, 0, 0); }, U, Fmt},
      {"PE signature broken", false, [](Bytes& f, const PeLayout& l) { f[l.pe + 2] = 1; }, U, Fmt},
      {"e_lfanew past the file", false, [](Bytes& f, const PeLayout&) { Put32(f, 60, 0x100000); }, R, Rd},
      {"optional magic 0x107", false, [](Bytes& f, const PeLayout& l) { Put16(f, l.magic(), 0x107); }, U, Fmt},
      {"PE32 magic on a PE32+ layout", false, [](Bytes& f, const PeLayout& l) { Put16(f, l.magic(), 0x10B); }, U, Inc},
      {"17 directories, optional size to match", false,
       [](Bytes& f, const PeLayout& l) {
         // The optional size is raised along with the count, to 112 + 136 = 248, so the two agree
         // and only the limit of 16 directories is broken.
         Put32(f, l.rva_count(), 17);
         Put16(f, l.size_of_optional(), 112 + 17 * 8);
       },
       U, Inc},
      {"optional size one directory short", false,
       [](Bytes& f, const PeLayout& l) { Put16(f, l.size_of_optional(), 112 + 15 * 8); }, U, Inc},
      {"optional size smaller than its fixed part", true,
       [](Bytes& f, const PeLayout& l) {
         // With a count of 0 the directories need no bytes, so the only thing wrong is an optional
         // header shorter than the 96 fixed bytes of PE32.
         Put16(f, l.size_of_optional(), 0);
         Put32(f, l.rva_count(), 0);
       },
       U, Inc},
      {"4 directories: shorter optional header", false,
       [](Bytes& f, const PeLayout& l) {
         // The optional header shrinks from 240 to 144 bytes, which also moves the section table
         // 96 bytes forward, onto the space of the dropped directory entries.
         Put32(f, l.rva_count(), 4);
         Put16(f, l.size_of_optional(), 112 + 4 * 8);
       },
       OK, 0},
      {"SizeOfImage at the section table", false,
       [](Bytes& f, const PeLayout& l) { Put32(f, l.size_of_image(), l.table(f)); }, U, Inc},
      {"SizeOfImage room for exactly the section headers", false,
       [](Bytes& f, const PeLayout& l) {
         // Behind the table start there are 119 bytes, and 119 / 40 gives 2 whole headers. That
         // only equals the section count and is refused: SizeOfImage needs room for one header
         // more than the image has.
         Put32(f, l.size_of_image(), l.table(f) + 40 * 2 + 39);
         Put32(f, l.size_of_headers(), l.table(f) + 40 * 2);
       },
       U, Inc},
      {"SizeOfImage room for one more section header", false,
       [](Bytes& f, const PeLayout& l) {
         // 120 bytes make 3 whole headers for 2 sections, the smallest SizeOfImage that passes.
         // The section addresses are moved down to exactly SizeOfHeaders, which is accepted as not
         // being inside the headers.
         Put32(f, l.size_of_image(), l.table(f) + 40 * 3);
         Put32(f, l.size_of_headers(), l.table(f) + 40 * 2);
         Put32(f, l.section(f, 0) + kSecVirtualAddress, l.table(f) + 40 * 2);
         Put32(f, l.section(f, 1) + kSecVirtualAddress, l.table(f) + 40 * 2);
       },
       OK, 0},
      {"SizeOfHeaders at the section table", false,
       [](Bytes& f, const PeLayout& l) { Put32(f, l.size_of_headers(), l.table(f)); }, U, Inc},
      {"SizeOfHeaders equal to SizeOfImage", false,
       [](Bytes& f, const PeLayout& l) { Put32(f, l.size_of_headers(), Get32(f, l.size_of_image())); }, U, Inc},
      {"section table runs past SizeOfHeaders", false,
       [](Bytes& f, const PeLayout& l) { Put32(f, l.size_of_headers(), l.table(f) + 79); }, U, Inc},
      {"SizeOfHeaders past the end of the file", false,
       [](Bytes& f, const PeLayout& l) {
         // SizeOfImage is raised too, since SizeOfHeaders must stay below it. Otherwise the row
         // would end as inconsistent before the missing last byte is noticed.
         Put32(f, l.size_of_headers(), static_cast<uint32_t>(f.size()) + 1);
         Put32(f, l.size_of_image(), 0x100000);
       },
       R, Rd},
      {"security directory 0xFFFFFF00 + 0x200", false,
       [](Bytes& f, const PeLayout& l) {
         // The sum is 0x100000100, which cut to 32 bits would look like the harmless end offset
         // 0x100. It must be caught as an overflow and not as a read past the file.
         Put32(f, l.dir(4), 0xFFFFFF00);
         Put32(f, l.dir(4) + 4, 0x200);
       },
       U, Inc},
      {"security directory ends past the file", false,
       [](Bytes& f, const PeLayout& l) {
         // Starts 8 bytes before the end and claims 16, so the sum does not overflow but the last
         // byte lies 8 beyond the file.
         Put32(f, l.dir(4), static_cast<uint32_t>(f.size()) - 8);
         Put32(f, l.dir(4) + 4, 16);
       },
       R, Rd},
      {"security directory ends at the file end", false,
       [](Bytes& f, const PeLayout& l) {
         // The boundary case: offset plus size equals the file length, so the last byte of the
         // directory is the last byte of the file.
         Put32(f, l.dir(4), static_cast<uint32_t>(f.size()) - 16);
         Put32(f, l.dir(4) + 4, 16);
       },
       OK, 0},
      {"security directory ignored with 4 directories", false,
       [](Bytes& f, const PeLayout& l) {
         // The security directory has index 4 and so needs a count of at least 5. With 4 entries
         // the section table starts where that directory was, and the overflowing values are now
         // just the 8 name bytes of the first section header.
         Put32(f, l.dir(4), 0xFFFFFF00);
         Put32(f, l.dir(4) + 4, 0x200);
         Put32(f, l.rva_count(), 4);
         Put16(f, l.size_of_optional(), 112 + 4 * 8);
       },
       OK, 0},
      {"machine 0x0200", false, [](Bytes& f, const PeLayout& l) { Put16(f, l.machine(), 0x0200); }, U, 0},
      {"machine EBC", false, [](Bytes& f, const PeLayout& l) { Put16(f, l.machine(), 0x0EBC); }, OK, 0},
      {"machine ARM64", false, [](Bytes& f, const PeLayout& l) { Put16(f, l.machine(), 0xAA64); }, OK, 0},
      {"machine i386 on PE32", true, [](Bytes& f, const PeLayout& l) { Put16(f, l.machine(), 0x014C); }, OK, 0},
      {"section VA inside the headers", false,
       [&](Bytes& f, const PeLayout& l) { sec(f, l, 1, kSecVirtualAddress, 0x100); }, U, Inc},
      {"section raw data inside the headers", false,
       [&](Bytes& f, const PeLayout& l) { sec(f, l, 0, kSecRawPointer, 0x1FF); }, U, Inc},
      {"section raw data past 4 GiB", false,
       [&](Bytes& f, const PeLayout& l) { sec(f, l, 1, kSecRawPointer, 0xFFFFFF00); }, U, Inc},
      {"section raw data past the file", false, [&](Bytes& f, const PeLayout& l) { sec(f, l, 1, kSecRawSize, 0x201); },
       R, Rd},
      {"section without raw data is not checked", false,
       [&](Bytes& f, const PeLayout& l) {
         // A raw size of 0 switches off both the raw pointer and the address check, so values that
         // would fail in the rows above are accepted here.
         sec(f, l, 1, kSecRawSize, 0);
         sec(f, l, 1, kSecRawPointer, 0xFFFFFFFF);
         sec(f, l, 1, kSecVirtualAddress, 0);
       },
       OK, 0},
      {"section count beyond the header room", false, [](Bytes& f, const PeLayout& l) { Put16(f, l.sections(), 40); },
       U, Inc},
  };
  for (const Edit& e : edits) {
    SCOPED_TRACE(e.what);
    PeSpec spec;
    spec.pe32 = e.pe32;
    spec.machine = e.pe32 ? 0x014C : 0x8664;
    // Each row starts from a newly built image, so edits do not add up. The two "good" rows show
    // that this starting image passes unedited.
    Bytes f = MakePe(spec);
    e.apply(f, LayoutOf(f));
    PE_IMAGE_INFO info;
    EXPECT_EQ(e.status, Info(f, &info));
    EXPECT_EQ(e.error, info.ErrorCode);
  }
}

TEST_F(PeImageTest, FieldsOfASyntheticImage) {
  PeSpec spec;
  spec.pe32 = true;
  spec.machine = 0x014C;
  spec.image_base = 0x00400000;
  spec.subsystem = 10;
  Bytes f = MakePe(spec);
  PeLayout l = LayoutOf(f);
  Put16(f, l.characteristics(), 0x0103);  // relocations stripped
  PE_IMAGE_INFO info;
  ASSERT_EQ(EFI_SUCCESS, Info(f, &info));
  EXPECT_EQ(0x00400000u, info.ImageBase);
  EXPECT_EQ(Get32(f, l.size_of_image()), info.ImageSize);
  EXPECT_EQ(0x1000u, info.SectionAlignment);
  EXPECT_EQ(0x80u, info.HeaderOffset);
  EXPECT_EQ(0x200u, info.SizeOfHeaders);
  EXPECT_EQ(0x014C, info.Machine);
  EXPECT_EQ(10, info.Subsystem);
  EXPECT_TRUE(info.RelocsStripped);
  EXPECT_FALSE(info.IsTerseImage);
  EXPECT_EQ(0u, info.CodeViewEntryRva);
  // ReadImageHeaders hands back the 264 bytes at the PE header.
  UINT8 headers[kPeImageHeadersSize];
  info = {};
  info.ReadCallback = ReadVerifiedImage;
  info.Handle = &buffer_;
  ASSERT_EQ(EFI_SUCCESS, ReadImageHeaders(&info, headers));
  EXPECT_EQ(0, std::memcmp(headers, f.data() + 0x80, sizeof(headers)));
}

TEST_F(PeImageTest, CodeViewEntryAndImageGrowth) {
  PeSpec spec;
  spec.debug_codeview = true;
  Bytes base = MakePe(spec);
  PeLayout l = LayoutOf(base);
  // The debug directory sits at the very start of section 0, so va is its address in memory and
  // raw its offset in the file. Within a 28-byte entry, Type is at 12, SizeOfData at 16,
  // AddressOfRawData at 20 and PointerToRawData at 24.
  uint32_t va = Get32(base, l.section(base, 0) + kSecVirtualAddress);
  uint32_t raw = Get32(base, l.section(base, 0) + kSecRawPointer);
  uint32_t size_of_image = Get32(base, l.size_of_image());
  struct Case {
    const char* what;
    std::function<void(Bytes&)> apply;
    uint32_t rva;
    // Expected size after growth. An entry with no memory address but with a file pointer adds its
    // SizeOfData, 24 bytes in this image.
    uint64_t image_size;
  } cases[] = {
      {"mapped CodeView record", [](Bytes&) {}, va, size_of_image},
      {"unmapped CodeView record grows the image", [&](Bytes& f) { Put32(f, raw + 20, 0); }, va, size_of_image + 24},
      {"unmapped record without file data",
       [&](Bytes& f) {
         // With both the address and the file pointer 0 there is nothing to load, so the image
         // keeps its size.
         Put32(f, raw + 20, 0);
         Put32(f, raw + 24, 0);
       },
       va, size_of_image},
      {"second CodeView entry is ignored",
       [&](Bytes& f) {
         // 56 bytes hold two entries. The second is made unmapped with a size of 0x1000, so a
         // search that went on past the first CodeView entry would show up as a larger image.
         Put32(f, l.dir(6) + 4, 56);
         std::copy(f.begin() + raw, f.begin() + raw + 28, f.begin() + raw + 28);
         Put32(f, raw + 28 + 20, 0);
         Put32(f, raw + 28 + 16, 0x1000);
       },
       va, size_of_image},
      {"CodeView behind another entry",
       [&](Bytes& f) {
         // The first entry stops being CodeView, so the search must step on by 28 bytes, and both
         // the reported address and the growth come from the second entry.
         Put32(f, l.dir(6) + 4, 56);
         std::copy(f.begin() + raw, f.begin() + raw + 28, f.begin() + raw + 28);
         Put32(f, raw + 12, 13);  // POGO
         Put32(f, raw + 28 + 20, 0);
       },
       va + 28, size_of_image + 24},
      {"no CodeView entry", [&](Bytes& f) { Put32(f, raw + 12, 4); }, 0, size_of_image},
      {"debug size 0", [&](Bytes& f) { Put32(f, l.dir(6) + 4, 0); }, 0, size_of_image},
      {"debug RVA in no section", [&](Bytes& f) { Put32(f, l.dir(6), 0x100000); }, 0, size_of_image},
      {"6 directories: no debug entry",
       [&](Bytes& f) {
         // The debug directory has index 6, so a count of 6 covers only 0 to 5. The optional size
         // has to shrink with it or the image would be rejected as inconsistent.
         Put32(f, l.rva_count(), 6);
         Put16(f, l.size_of_optional(), 112 + 6 * 8);
       },
       0, size_of_image},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Bytes f = base;
    c.apply(f);
    PE_IMAGE_INFO info;
    ASSERT_EQ(EFI_SUCCESS, Info(f, &info));
    EXPECT_EQ(c.rva, info.CodeViewEntryRva);
    EXPECT_EQ(c.image_size, info.ImageSize);
  }
  // A debug directory that runs off the file is a failed read.
  Bytes f = base;
  // The first entry would span 0x1F0 to 0x20C of the section, 12 bytes beyond where the file is
  // cut below. VirtualSize 0x400 keeps the address inside section 0, so the lookup succeeds and it
  // is the read that fails.
  Put32(f, l.dir(6), va + 0x1F0);
  Put32(f, l.dir(6) + 4, 56);
  Put32(f, l.section(f, 0) + kSecVirtualSize, 0x400);
  Put32(f, l.section(f, 1) + kSecVirtualAddress, 0);
  // Section 1 loses its raw data in the resize, and a raw size of 0 keeps it from being checked
  // and failing first.
  Put32(f, l.section(f, 1) + kSecRawSize, 0);
  f.resize(raw + 0x200);
  PE_IMAGE_INFO info;
  EXPECT_EQ(EFI_INVALID_PARAMETER, Info(f, &info));
  EXPECT_EQ(PE_INFO_ERROR_READ, info.ErrorCode);
}

// A TE image made from a PE whose file and section alignment agree.
Bytes TeSource(bool debug) {
  PeSpec spec;
  // Equal alignments let addresses and file offsets run in step, so one constant shift describes
  // the whole image once the headers are stripped.
  spec.section_alignment = 0x200;
  spec.debug_codeview = debug;
  // The second section is larger in memory (0x300) than in the file (0x200), so an image size
  // computed from raw sizes would give a different result.
  spec.sections = {{.raw_size = 0x400}, {.raw_size = 0x200, .virtual_size = 0x300}};
  Bytes pe = MakePe(spec);
  PeLayout l = LayoutOf(pe);
  // Points the base relocation directory (index 5) at section 1, so the TE header gets a nonempty
  // relocation entry and the image does not count as stripped.
  Put32(pe, l.dir(5), Get32(pe, l.section(pe, 1) + kSecVirtualAddress));
  Put32(pe, l.dir(5) + 4, 0x10);
  return pe;
}

TEST_F(PeImageTest, TerseImages) {
  Bytes pe = TeSource(true);
  PeLayout l = LayoutOf(pe);
  Bytes te = ToTe(pe);
  uint32_t stripped = Get16(te, kTeStripped);
  // A TE file drops StrippedSize bytes and gains a 40-byte header, so contents move down by the
  // difference. With 392 stripped bytes, for example, the shift is 352 and PE offset 512 becomes
  // 160.
  uint32_t adjust = stripped - 40;
  PE_IMAGE_INFO info;
  ASSERT_EQ(EFI_SUCCESS, Info(te, &info));
  EXPECT_TRUE(info.IsTerseImage);
  EXPECT_EQ(0u, info.HeaderOffset);
  EXPECT_EQ(0x8664, info.Machine);
  EXPECT_EQ(11, info.Subsystem);
  EXPECT_EQ(0u, info.SectionAlignment);
  EXPECT_EQ(0x10000000u + adjust, info.ImageBase);
  EXPECT_EQ(Get32(te, kTeBaseOfCode) - stripped + 40, info.SizeOfHeaders);
  // The image ends where the last section ends, in TE terms.
  uint32_t last = 40 + 40;
  EXPECT_EQ(Get32(te, last + kSecVirtualAddress) + Get32(te, last + kSecVirtualSize) - adjust, info.ImageSize);
  // Unlike the header and image sizes, this address is not shifted: it stays in the terms of the
  // original PE.
  EXPECT_EQ(Get32(pe, l.dir(6)), info.CodeViewEntryRva);
  EXPECT_FALSE(info.RelocsStripped);

  // The first two rows pin strict limits: StrippedSize must exceed the TE header's 40 bytes, and
  // BaseOfCode must exceed StrippedSize, equality being refused in both. A directory with a size
  // but no address is rejected too.
  struct Case {
    const char* what;
    std::function<void(Bytes&)> apply;
    EFI_STATUS status;
    uint32_t error;
  } cases[] = {
      {"StrippedSize 40", [](Bytes& f) { Put16(f, kTeStripped, 40); }, EFI_UNSUPPORTED, PE_INFO_ERROR_INCONSISTENT},
      {"BaseOfCode at StrippedSize", [](Bytes& f) { Put32(f, kTeBaseOfCode, Get16(f, kTeStripped)); }, EFI_UNSUPPORTED,
       PE_INFO_ERROR_INCONSISTENT},
      {"relocation size without address", [](Bytes& f) { Put32(f, kTeRelocDir, 0); }, EFI_UNSUPPORTED,
       PE_INFO_ERROR_INCONSISTENT},
      {"debug size without address", [](Bytes& f) { Put32(f, kTeDebugDir, 0); }, EFI_UNSUPPORTED,
       PE_INFO_ERROR_INCONSISTENT},
      {"headers past the file", [](Bytes& f) { Put32(f, kTeBaseOfCode, 0x100000); }, EFI_INVALID_PARAMETER,
       PE_INFO_ERROR_READ},
      {"section raw data inside the headers", [](Bytes& f) { Put32(f, 40 + kSecRawPointer, 0x100); }, EFI_UNSUPPORTED,
       PE_INFO_ERROR_INCONSISTENT},
      {"unknown machine", [](Bytes& f) { Put16(f, 2, 0x1234); }, EFI_UNSUPPORTED, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Bytes f = te;
    c.apply(f);
    EXPECT_EQ(c.status, Info(f, &info));
    EXPECT_EQ(c.error, info.ErrorCode);
  }

  // Without relocations and debug data: relocations stripped, no CodeView,
  // and the size still comes from the last section.
  Bytes bare = te;
  // The relocation and debug entries are the last 16 bytes of the TE header, so filling up to 40
  // clears both and leaves the section headers behind them untouched.
  std::fill(bare.begin() + kTeRelocDir, bare.begin() + 40, 0);
  ASSERT_EQ(EFI_SUCCESS, Info(bare, &info));
  EXPECT_TRUE(info.RelocsStripped);
  EXPECT_EQ(0u, info.CodeViewEntryRva);
  EXPECT_EQ(Get32(te, last + kSecVirtualAddress) + Get32(te, last + kSecVirtualSize) - adjust, info.ImageSize);

  // No sections: nothing more is read and the size stays 0.
  Bytes none = bare;
  // The TE section count is a single byte, so a plain store is enough. Starting from bare means
  // there is no debug directory left to look up.
  none[kTeSections] = 0;
  ASSERT_EQ(EFI_SUCCESS, Info(none, &info));
  EXPECT_EQ(0u, info.ImageSize);
}

// A linked image whose file and section alignment agree, turned into TE.
TEST_F(PeImageTest, TerseImageOfALinkedDriver) {
  SKIP_UNLESS_INSTALLED("clang", "lld-link", "llvm-readobj");
  // Equal alignments are again needed for the single shift; the small value of 32 lets lld lay the
  // file out just as it is in memory.
  std::optional<std::string> path = BuildImage("te_source", {.link_flags = "/align:32 /filealign:32"});
  ASSERT_TRUE(path);
  Bytes pe = ReadFile(*path);
  std::map<std::string, std::string> r = Readobj(*path);
  Bytes te = ToTe(pe);
  uint64_t adjust = Get16(te, kTeStripped) - 40;
  PE_IMAGE_INFO info;
  ASSERT_EQ(EFI_SUCCESS, Info(te, &info));
  EXPECT_TRUE(info.IsTerseImage);
  EXPECT_EQ(Number(r["Machine"]), info.Machine);
  EXPECT_EQ(Number(r["Subsystem"]), info.Subsystem);
  EXPECT_EQ(Number(r["ImageBase"]) + adjust, info.ImageBase);
  EXPECT_EQ(Number(r["BaseOfCode"]) - adjust, info.SizeOfHeaders);
  EXPECT_FALSE(info.RelocsStripped);
  // The last section ends the image; lld rounds SizeOfImage up behind it.
  uint32_t n = te[kTeSections];
  // Offset of the last section header, for instance 40 + 40 * 2 = 120 with three sections. It
  // needs at least one section, since n - 1 would wrap at 0.
  uint32_t last = 40 + 40 * (n - 1);
  EXPECT_EQ(Get32(te, last + kSecVirtualAddress) + Get32(te, last + kSecVirtualSize) - adjust, info.ImageSize);
  EXPECT_LE(info.ImageSize + adjust, Number(r["SizeOfImage"]));
}

// Offset and length bounds shared by both read callbacks.
TEST_F(PeImageTest, ReadCallbacksStayInsideTheImage) {
  Bytes file(100);
  for (size_t i = 0; i < file.size(); ++i) file[i] = static_cast<uint8_t>(i);
  IMAGE_BUFFER buffer = {file.data(), file.size()};
  struct Case {
    UINTN offset, count;
    EFI_STATUS status;
  } cases[] = {
      {0, 100, EFI_SUCCESS},
      {90, 10, EFI_SUCCESS},  // ends exactly at the image length
      {99, 1, EFI_SUCCESS},
      {99, 0, EFI_SUCCESS},
      {100, 0, EFI_INVALID_PARAMETER},  // starts at the length: refused even for 0 bytes
      {91, 10, EFI_INVALID_PARAMETER},
      {0, 101, EFI_INVALID_PARAMETER},
      {1, ~UINTN{0}, EFI_INVALID_PARAMETER},  // a sum that would wrap
      {0xFFFFFFFF, 1, EFI_INVALID_PARAMETER},
  };
  for (const Case& c : cases) {
    for (IMAGE_READ_CALLBACK read : {ReadVerifiedImage, ReadMeasuredImage}) {
      UINT8 out[128] = {};
      UINTN count = c.count;
      EXPECT_EQ(c.status, read(&buffer, c.offset, &count, out)) << c.offset << "+" << c.count;
      EXPECT_EQ(c.count, count);
      if (c.status == EFI_SUCCESS && c.count) EXPECT_EQ(c.offset, out[0]);
    }
  }
  UINTN count = 1;
  UINT8 out[1];
  for (IMAGE_READ_CALLBACK read : {ReadVerifiedImage, ReadMeasuredImage}) {
    EXPECT_EQ(EFI_INVALID_PARAMETER, read(nullptr, 0, &count, out));
    EXPECT_EQ(EFI_INVALID_PARAMETER, read(&buffer, 0, nullptr, out));
    EXPECT_EQ(EFI_INVALID_PARAMETER, read(&buffer, 0, &count, nullptr));
    IMAGE_BUFFER null = {nullptr, 100};
    EXPECT_EQ(EFI_INVALID_PARAMETER, read(&null, 0, &count, out));
  }
  // Each read is bounded by the size its own handle carries: two images
  // under check at once do not share a length.
  IMAGE_BUFFER shorter = {file.data(), 10};
  EXPECT_EQ(EFI_INVALID_PARAMETER, ReadMeasuredImage(&shorter, 10, &count, out));
  EXPECT_EQ(EFI_INVALID_PARAMETER, ReadVerifiedImage(&shorter, 10, &count, out));
  EXPECT_EQ(EFI_SUCCESS, ReadVerifiedImage(&buffer, 10, &count, out));
  EXPECT_EQ(EFI_SUCCESS, ReadMeasuredImage(&buffer, 10, &count, out));
}

// The view the verifier and the hash lay an image out by: the header offset,
// the section table and the certificate table, as the builder placed them.
TEST_F(PeImageTest, ViewCarriesTheSecurityDirectoryAndSectionTable) {
  struct Case {
    const char* what;
    PeSpec spec;
    bool pe32;
    uint32_t rvas, optional, security_size;
  };
  PeSpec signed64;
  signed64.certificate_size = 0x48;
  PeSpec signed32 = signed64;
  signed32.pe32 = true;
  signed32.machine = 0x014C;
  signed32.e_lfanew = 0x40;
  PeSpec four;
  four.rva_count = 4;
  four.sections.assign(3, SectionSpec{});
  // optional: the fixed part (96 or 112 bytes) and 8 bytes per directory.
  Case cases[] = {
      {"PE32+ with a certificate table", signed64, false, 16, 112 + 128, 0x48},
      {"PE32 with a certificate table", signed32, true, 16, 96 + 128, 0x48},
      {"four directories: no security entry", four, false, 4, 112 + 32, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Bytes f = MakePe(c.spec);
    PE_IMAGE_INFO info;
    PE_IMAGE_VIEW view;
    ASSERT_EQ(EFI_SUCCESS, View(f, &info, &view));
    ASSERT_TRUE(view.Decoded);
    EXPECT_EQ(c.spec.e_lfanew, view.HeaderOffset);
    EXPECT_EQ(c.pe32, bool(view.Pe32));
    EXPECT_EQ(c.rvas, view.NumberOfRvaAndSizes);
    EXPECT_EQ(c.spec.e_lfanew + 24u + c.optional, view.SectionTable);
    EXPECT_EQ(c.spec.sections.size(), view.NumberOfSections);
    EXPECT_EQ(c.spec.file_alignment, view.SizeOfHeaders);
    EXPECT_EQ(c.security_size, view.SecuritySize);
    // The certificate table closes the file.
    EXPECT_EQ(c.security_size == 0 ? 0 : f.size() - c.security_size, view.SecurityOffset);
    // GetPeImageInfo sees the same image.
    PE_IMAGE_INFO plain;
    ASSERT_EQ(EFI_SUCCESS, Info(f, &plain));
    EXPECT_EQ(0, std::memcmp(&plain, &info, sizeof info));
  }

  // A TE image passes the reader but has no view; a refused image none either.
  PE_IMAGE_INFO info;
  PE_IMAGE_VIEW view;
  EXPECT_EQ(EFI_SUCCESS, View(ToTe(TeSource(true)), &info, &view));
  EXPECT_TRUE(info.IsTerseImage);
  EXPECT_FALSE(view.Decoded);
  Bytes bad = MakePe(signed64);
  PeLayout l = LayoutOf(bad);
  Put32(bad, l.dir(4) + 4, 0x49);  // the certificate table runs past the file
  EXPECT_NE(EFI_SUCCESS, View(bad, &info, &view));
  EXPECT_FALSE(view.Decoded);
  EXPECT_EQ(0u, view.SecuritySize);
}

}  // namespace
