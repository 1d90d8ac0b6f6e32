// The shipped images, as the firmware build produced them: what a DXE core
// needs to load them and what memory protection expects of their sections.
#include "testbed/image/image_check.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>

#include "tests/support/pe_patch.h"

namespace {

using tb::PeFile;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// Holds the built driver images to the loader's rules in two ways. The parameterised test takes an
// image's file name, reads the file, compares its header fields and expects CheckImage to find
// nothing. The second test starts from one such image, patches a fault into a fresh copy for each
// case and expects CheckImage to name it, so a rule that stopped working would show even while the
// shipped images pass.
class ImageCheck : public ::testing::TestWithParam<const char*> {};

TEST_P(ImageCheck, BuiltImageIsFitToLoad) {
  std::string path = tb::ImagePath(GetParam());
  ASSERT_TRUE(std::filesystem::exists(path)) << path << " is missing: build the firmware preset first";
  std::string error;
  auto pe = PeFile::Read(path, &error);
  ASSERT_TRUE(pe.has_value()) << path << ": " << error;
  EXPECT_EQ(PeFile::kMagicPe32Plus, pe->magic);
  EXPECT_EQ(PeFile::kMachineX64, pe->machine);
  EXPECT_EQ(PeFile::kSubsystemBootServiceDriver, pe->subsystem);
  EXPECT_THAT(tb::CheckImage(*pe), IsEmpty());
}

INSTANTIATE_TEST_SUITE_P(Images, ImageCheck,
                         ::testing::Values("ImageAuthDxe.efi", "NvmeFeaturePolicyDxe.efi", "RouterPlatformDxe.efi"),
                         [](const auto& info) {
                           // Test names may hold no dot, so the suffix is cut: "ImageAuthDxe.efi"
                           // becomes "ImageAuthDxe".
                           std::string n = info.param;
                           return n.substr(0, n.find('.'));
                         });

// The check itself: each fault, patched into a good image, is named.
TEST(ImageCheckFaults, EachFaultIsNamed) {
  std::vector<uint8_t> good = tb::ReadImageFile("NvmeFeaturePolicyDxe.efi");
  ASSERT_FALSE(good.empty());
  auto pe = *PeFile::Parse(good, nullptr);
  // The unpatched image must give no findings, or a fault found below could have been there before
  // the patch.
  ASSERT_THAT(tb::CheckImage(pe), IsEmpty());
  const uint32_t opt = pe.OptionalHeaderOffset();
  // Section 0 is taken as the code section. In its 40-byte header, offset 20 is the raw data
  // pointer and offset 39 the top byte of the characteristics, where 0x80 is the write flag.
  const uint32_t text = tb::SectionHeaderOffset(pe, 0);
  // The debug record's room (28 bytes) is free to use; the check reads aligned quadwords.
  const uint32_t rdata_rva = (pe.Directory(PeFile::kDirDebug).rva + 7) & ~7u;
  struct Case {
    const char* what;
    // Patches write to the copy they are given, but take their offsets from `pe`, the parsed good
    // image.
    std::function<void(std::vector<uint8_t>&)> patch;
    const char* fault;
  } cases[] = {
      {"machine", [&](auto& b) { WriteLe16(&b[pe.FileHeaderOffset()], 0x14C); }, "not x86-64"},
      {"subsystem", [&](auto& b) { WriteLe16(&b[opt + 68], 10); }, "subsystem 10"},
      {"imports", [&](auto& b) { tb::SetDirectory(b, pe, PeFile::kDirImport, 0x2000, 20); }, "import data directory 1"},
      {"delay imports", [&](auto& b) { tb::SetDirectory(b, pe, PeFile::kDirDelayImport, 0x2000, 20); },
       "import data directory 13"},
      {"stripped relocations", [&](auto& b) { b[pe.FileHeaderOffset() + 18] |= 1; }, "stripped"},
      {"pointer without a fix-up",
       [&](auto& b) {
         // The debug directory is cleared because its record is about to be overwritten.
         tb::SetDirectory(b, pe, PeFile::kDirDebug, 0, 0);
         // The value looks like an absolute pointer into the image, yet no relocation covers it.
         // The low 12 bits of the RVA serve as the offset in the section, which holds while the
         // record lies in the first page of a page-aligned section.
         WriteLe64(&b[pe.SectionAt(rdata_rva)->raw_offset + (rdata_rva & 0xFFF)], pe.image_base + 0x1000);
       },
       "without a fix-up"},
      {"32-bit fix-up",
       [&](auto& b) {
         // One block for page 0x1000, 10 bytes long: the 8-byte header and the entry 0x3000, whose
         // top four bits give type 3. The size must count the padding entry too, so the bytes hold
         tb::PlaceRelocations(b, pe, {0x00, 0x10, 0, 0, 10, 0, 0, 0, 0x00, 0x30});
       },
       "relocation type 3"},
      {"entry point in data", [&](auto& b) { WriteLe32(&b[opt + 16], rdata_rva); }, "entry point"},
      {"section alignment", [&](auto& b) { WriteLe32(&b[opt + 32], 0x200); }, "section alignment"},
      {"raw data alignment", [&](auto& b) { WriteLe32(&b[text + 20], ReadLe32(&b[text + 20]) + 4); },
       "not file-aligned"},
      {"writable code", [&](auto& b) { b[text + 39] |= 0x80; }, "writable and executable"},
  };
  // Each case patches its own copy, so faults do not add up.
  for (const Case& c : cases) {
    std::vector<uint8_t> b = good;
    c.patch(b);
    std::string error;
    auto bad = PeFile::Parse(b, &error);
    // A patched image must still parse: the fault is for CheckImage to find, not for the reader to
    // refuse.
    ASSERT_TRUE(bad.has_value()) << c.what << ": " << error;
    // Further findings are allowed, since one patch may break more than one rule.
    EXPECT_THAT(tb::CheckImage(*bad), Contains(HasSubstr(c.fault))) << c.what;
  }
}

}  // namespace
