// The test bed's PE reader on damaged copies of a real image: every fault
// gets a reason, none a read past the file.
#include "testbed/image/pe_file.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "lib/base/mem.h"
#include "tests/support/pe_patch.h"

namespace {

using tb::PeFile;
using tb::PeFixup;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Runs the PE reader on copies of one good image, kept with its parsed form so that patches can
// find their offsets. Reading has two stages: Parse judges the headers and section table, and
// Fixups later walks the relocation blocks. Damage to the headers must therefore fail in Parse,
// while damaged relocations must pass Parse and fail in Fixups, both with a reason in the error
// string.
class PeReader : public ::testing::Test {
 protected:
  void SetUp() override {
    good = tb::ReadImageFile("NvmeFeaturePolicyDxe.efi");
    // A fatal failure in SetUp keeps the test body from running, so the tests can rely on both
    // `good` and `pe`.
    ASSERT_FALSE(good.empty());
    std::string error;
    auto f = PeFile::Parse(good, &error);
    ASSERT_TRUE(f.has_value()) << error;
    pe = *f;
  }
  std::vector<uint8_t> good;
  PeFile pe;
};

TEST_F(PeReader, RefusesDamagedHeadersWithAReason) {
  struct Case {
    const char* what;
    // The second argument is the undamaged image's parsed form. Values near 4 GiB test the
    // reader's sums: 0xFFFFFFF0 plus the 24 bytes of signature and file header would wrap to 8 in
    // 32 bits and seem to lie inside the file.
    std::function<void(std::vector<uint8_t>&, const PeFile&)> patch;
    const char* reason;
  } cases[] = {
      {"no MZ", [](auto& b, auto&) { b[0] = 'X'; }, "no MZ header"},
      {"e_lfanew past the end", [](auto& b, auto&) { WriteLe32(&b[0x3C], 0xFFFFFFF0); }, "past the end"},
      {"no PE signature", [](auto& b, auto& p) { b[p.FileHeaderOffset() - 4] = 'Q'; }, "no PE signature"},
      {"PE32 magic", [](auto& b, auto& p) { WriteLe16(&b[p.OptionalHeaderOffset()], 0x10B); }, "not PE32+"},
      {"17 directories", [](auto& b, auto& p) { WriteLe32(&b[p.OptionalHeaderOffset() + 108], 17); },
       "data directories"},
      {"section past the end", [](auto& b, auto& p) { WriteLe32(&b[tb::SectionHeaderOffset(p, 0) + 20], 0xFFFFFF00); },
       "past the end"},
      {"section outside SizeOfImage",
       [](auto& b, auto& p) { WriteLe32(&b[tb::SectionHeaderOffset(p, 0) + 12], 0x7FFFF000); }, "SizeOfImage"},
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> b = good;
    c.patch(b, pe);
    std::string error;
    EXPECT_FALSE(PeFile::Parse(b, &error).has_value()) << c.what;
    EXPECT_THAT(error, HasSubstr(c.reason)) << c.what;
  }
}

TEST_F(PeReader, EveryTruncationIsRefusedOrReadWithinBounds) {
  // Starts with the empty file. A step of 7 shares no factor with the 2, 4 and 8 byte fields, so
  // cuts fall inside fields as well as between them.
  for (size_t n = 0; n < good.size(); n += 7) {
    std::string error;
    // The copy holds just the first n bytes; a read past the cut leaves the vector instead of
    // finding the good image's next bytes.
    auto f = PeFile::Parse(std::vector<uint8_t>(good.begin(), good.begin() + n), &error);
    // A shortened file may still parse; a refusal must come with a reason.
    if (!f) EXPECT_FALSE(error.empty()) << n;
  }
}

TEST_F(PeReader, RelocationBlocks) {
  struct Case {
    const char* what;
    // An entry has its type in the top 4 bits and its page offset in the lower 12: 0xA010 in page
    // 0x3000 is type 10 at 0x3010. The size counts the 8-byte header, so 12 means two entries, the
    // second here being padding of type 0, which is not listed.
    std::vector<uint16_t> block;  // page RVA and size as two halves each, then entries
    bool ok;
    std::vector<PeFixup> fixups;
    const char* reason;
  } cases[] = {
      {"DIR64 and padding", {0x3000, 0, 12, 0, 0xA010, 0x0000}, true, {{0x3010, PeFixup::kDir64}}, ""},
      {"two blocks",
       {0x1000, 0, 10, 0, 0xA008, 0x3000, 0, 10, 0, 0xA000},
       true,
       {{0x1008, PeFixup::kDir64}, {0x3000, PeFixup::kDir64}},
       ""},
      {"unknown type is listed", {0x1000, 0, 10, 0, 0x5004}, true, {{0x1004, 5}}, ""},
      {"block shorter than its header", {0x1000, 0, 4, 0, 0, 0}, false, {}, "has size"},
      {"block longer than the directory", {0x1000, 0, 0x40, 0, 0xA000, 0}, false, {}, "has size"},
      {"fix-up outside the image", {0xF000, 0, 10, 0, 0xAFFC}, false, {}, "outside the image"},
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> bytes;
    // Halves go out low byte first: 0xA010 becomes 10 A0.
    for (uint16_t h : c.block) bytes.push_back(h & 0xFF), bytes.push_back(h >> 8);
    std::vector<uint8_t> b = good;
    ASSERT_TRUE(tb::PlaceRelocations(b, pe, bytes)) << c.what;
    std::string error;
    auto f = PeFile::Parse(b, &error);
    // Parse does not look into the blocks, so even the bad ones must get past it.
    ASSERT_TRUE(f.has_value()) << c.what << ": " << error;
    std::vector<PeFixup> got;
    EXPECT_EQ(c.ok, f->Fixups(&got, &error)) << c.what;
    if (c.ok) {
      // Fatal, because the loop below indexes the expected list by the size of the one received.
      ASSERT_EQ(c.fixups.size(), got.size()) << c.what;
      for (size_t i = 0; i < got.size(); ++i) {
        EXPECT_EQ(c.fixups[i].rva, got[i].rva) << c.what;
        EXPECT_EQ(c.fixups[i].type, got[i].type) << c.what;
      }
    } else {
      EXPECT_THAT(error, HasSubstr(c.reason)) << c.what;
    }
  }
}

TEST_F(PeReader, RelocationDirectoryOutsideEverySectionIsRefused) {
  std::vector<uint8_t> b = good;
  // A directory entry is an RVA followed by a size. The size stays non-zero, so that the directory
  // counts as present and its address has to be looked up.
  WriteLe32(&b[pe.DirectoryOffset(PeFile::kDirBaseReloc)], 0x100000);
  WriteLe32(&b[pe.DirectoryOffset(PeFile::kDirBaseReloc) + 4], 12);
  auto f = PeFile::Parse(b, nullptr);
  ASSERT_TRUE(f.has_value());
  std::vector<PeFixup> got;
  std::string error;
  EXPECT_FALSE(f->Fixups(&got, &error));
  EXPECT_THAT(error, HasSubstr("not inside a section"));
}

}  // namespace
