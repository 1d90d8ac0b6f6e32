// UEFIExtract (Debian's uefitool-cli) as the independent reader of the
// volumes efi-pack writes: it must find every file with its GUID, sections,
// name and dependency expression, report no structure or checksum problem,
// and give back the images byte for byte.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/files.h"
#include "tests/support/tools.h"
#include "tools/fv/ffs_build.h"

namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// The unpacked tree, and the lines UEFIExtract printed that report a problem.
struct Dump {
  fs::path root;
  std::vector<std::string> problems;
  std::map<std::string, std::string> info;  // folder below the dump -> info.txt
};

// Writes the volume to a temporary folder, runs UEFIExtract there once in the constructor and
// keeps what came out in d. The folder goes with the object, so paths under d.root can be read
// only while it lives; the texts in d.info are already in memory.
class Extracted {
 public:
  explicit Extracted(const std::vector<uint8_t>& volume) {
    char templ[] = "/tmp/uefiextract-test-XXXXXX";
    dir_ = mkdtemp(templ);
    fs::path file = dir_ / "volume.fv";
    // The unnamed stream closes at the end of the statement, so the whole volume is written out
    // before the tool starts.
    std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(volume.data()), volume.size());
    std::string cmd = "cd '" + dir_.string() + "' && UEFIExtract volume.fv all >out.txt 2>&1";
    EXPECT_EQ(0, std::system(cmd.c_str()));
    // The tool's output is taken as a complaint unless a line is empty or names the volume top
    // file, so a new harmless message from the tool would fail the tests that expect no problems.
    std::istringstream out(support::ReadText(dir_ / "out.txt"));
    // A lone volume, not a flash image, has no volume top file: not a fault.
    for (std::string line; std::getline(out, line);)
      if (!line.empty() && line.find("Volume Top File") == std::string::npos) d.problems.push_back(line);
    d.root = dir_ / "volume.fv.dump";
    for (const auto& e : fs::recursive_directory_iterator(d.root))
      if (e.path().filename() == "info.txt")
        d.info[fs::relative(e.path().parent_path(), d.root).string()] = support::ReadText(e.path());
  }
  ~Extracted() { fs::remove_all(dir_); }
  Dump d;

 private:
  fs::path dir_;
};

std::vector<uint8_t> ReadBytes(const fs::path& p) {
  std::string s = support::ReadText(p);
  return std::vector<uint8_t>(s.begin(), s.end());
}

const std::string kImages = FW_IMAGE_DIR;
const std::string kVolume = "0 8C8CE578-8A3D-4F1C-9935-896185C32DD3";

struct Shipped {
  const char* name;
  const char* guid;  // as documented in docs/firmware-volume.md
  const char* depex;
};

TEST(UefiExtract, ReadsTheShippedVolume) {
  SKIP_UNLESS_INSTALLED("UEFIExtract");
  fs::path fv = kImages + "/PlatformDrivers.fv";
  if (!fs::exists(fv)) GTEST_SKIP() << "build the firmware preset first";
  Extracted x(ReadBytes(fv));
  EXPECT_THAT(x.d.problems, IsEmpty());
  for (const auto& [dir, text] : x.d.info) {
    EXPECT_THAT(text, ::testing::Not(HasSubstr("invalid"))) << dir;
    // "invalid" contains "valid", so this check means something only together with the one above.
    // The search is case-sensitive: it picks up "Header checksum" but not a line that begins with
    // "Checksum".
    if (text.find("checksum") != std::string::npos) EXPECT_THAT(text, HasSubstr("valid")) << dir;
  }
  // Stops here because operator[] below would quietly add an empty entry for a missing folder. For
  // the section folders further down that is good enough: the substring check fails on the empty
  // text.
  ASSERT_TRUE(x.d.info.count(kVolume)) << "no FFS2 volume";
  EXPECT_THAT(x.d.info[kVolume], HasSubstr("Erase polarity: 1"));
  EXPECT_THAT(x.d.info[kVolume], HasSubstr("Checksum: "));

  // In the volume's file order, since the index becomes part of the folder name. The dependency
  // text is postfix: two PUSHes and an AND join two protocols, and a further PUSH and AND add one
  // more.
  const Shipped kFiles[] = {
      {"ImageAuthDxe", "52709E20-26B9-4EFA-AA4F-27722AC10BDD", "TRUE\nEND"},
      {"NvmeFeaturePolicyDxe", "EF5DBC02-86EE-40DF-8253-1118A58C5101",
       "PUSH 11B34006-D85B-4D0A-A290-D5A571310EF7\nPUSH 1E5668E2-8481-11D4-BCF1-0080C73C8881\nAND\nEND"},
      {"RouterPlatformDxe", "3D142D51-ECAF-4989-A22F-BF84412BD924",
       "PUSH 11B34006-D85B-4D0A-A290-D5A571310EF7\nPUSH 1E5668E2-8481-11D4-BCF1-0080C73C8881\nAND\n"
       "PUSH 6441F818-6362-4E44-B570-7DBA31DD2453\nAND\nPUSH 26BACCB2-6F42-11D4-BCE7-0080C73C8881\nAND\nEND"},
  };
  for (size_t i = 0; i < 3; ++i) {
    const Shipped& f = kFiles[i];
    SCOPED_TRACE(f.name);
    std::string file = kVolume + "/" + std::to_string(i) + " " + f.name;
    ASSERT_TRUE(x.d.info.count(file)) << "no file folder " << file;
    const std::string& info = x.d.info[file];
    EXPECT_THAT(info, HasSubstr(std::string("File GUID: ") + f.guid));
    EXPECT_THAT(info, HasSubstr("Subtype: DXE driver"));
    // F8h is the complement of 07h: with erase polarity 1 a state bit counts as set when it is 0.
    EXPECT_THAT(info, HasSubstr("State: F8h"));
    EXPECT_THAT(info, ::testing::ContainsRegex("Header checksum: [0-9A-F]+h, valid"));
    EXPECT_THAT(info, ::testing::ContainsRegex("Data checksum: [0-9A-F]+h, valid"));
    EXPECT_THAT(x.d.info[file + "/0 DXE dependency section"], HasSubstr(std::string("Parsed expression:\n") + f.depex));
    EXPECT_THAT(x.d.info[file + "/2 UI section"], HasSubstr(std::string("Text: ") + f.name));
    EXPECT_THAT(x.d.info[file + "/3 Version section"], HasSubstr("Version string: 1.0"));
    EXPECT_EQ(ReadBytes(kImages + "/" + f.name + ".efi"), ReadBytes(x.d.root / file / "1 PE32 image section/body.bin"));
  }
}

// Raw sections stand in for images here: UEFIExtract would parse a PE32 body.
std::vector<uint8_t> Driver(uint8_t n, size_t image_size, uint32_t align) {
  std::vector<uint8_t> image(image_size, n);
  EFI_GUID g = {0x5E1A0F00u + n, 0x1111, 0x2222, {0x33, 0x33, 0x44, 0x44, 0x44, 0x44, 0x44, n}};
  return fv::MakeFile(g, 0x07,
                      fv::JoinSections({fv::MakeSection(0x13, {0x06, 0x08}), fv::MakeSection(0x19, image),
                                        fv::MakeSection(0x15, fv::UserInterfaceBody(u"Aligned"))}),
                      align);
}

TEST(UefiExtract, PadFilesBeforeAlignedFiles) {
  SKIP_UNLESS_INSTALLED("UEFIExtract");
  std::vector<uint8_t> v;
  std::string error;
  // The first driver takes 24 + 8 + 44 + 20 = 96 bytes from 0x48, so the second's data falls at
  // 192, already a multiple of 16, and needs no pad file. The third's data must move to 4096, and
  // the fourth's, which would fall at 4160, to 4224; these are the two pad files expected below.
  ASSERT_TRUE(fv::MakeVolume({Driver(1, 37, 1), Driver(2, 100, 16), Driver(3, 5, 4096), Driver(4, 9, 128)}, {0x1000, 0},
                             &v, &error))
      << error;
  Extracted x(v);
  EXPECT_THAT(x.d.problems, IsEmpty());
  int pads = 0, drivers = 0;
  for (const auto& [dir, text] : x.d.info) {
    EXPECT_THAT(text, ::testing::Not(HasSubstr("invalid"))) << dir;
    pads += text.find("Subtype: Pad") != std::string::npos;
    drivers += text.find("Subtype: DXE driver") != std::string::npos;
  }
  EXPECT_EQ(4, drivers);
  EXPECT_GE(pads, 2);
}

TEST(UefiExtract, LargeFileInAnFfs3Volume) {
  SKIP_UNLESS_INSTALLED("UEFIExtract");
  std::vector<uint8_t> image(0x1000010, 0x5A);
  EFI_GUID g = {0x5E1A0FFF, 0x1111, 0x2222, {0x33, 0x33, 0x44, 0x44, 0x44, 0x44, 0x44, 0x44}};
  std::vector<uint8_t> big =
      fv::MakeFile(g, 0x07, fv::JoinSections({fv::MakeSection(0x13, {0x06, 0x08}), fv::MakeSection(0x19, image)}));
  std::vector<uint8_t> v;
  std::string error;
  ASSERT_TRUE(fv::MakeVolume({Driver(1, 64, 1), big}, {0x10000, 0}, &v, &error)) << error;
  Extracted x(v);
  EXPECT_THAT(x.d.problems, IsEmpty());
  // Without a UI section the folder is named by the file's GUID. The volume GUID is the FFS3 one,
  // and index 1 is the place after the small driver.
  std::string file = "0 5473C07A-3DCB-4DCA-BD6F-1E9689E7349A/1 5E1A0FFF-1111-2222-3333-444444444444";
  ASSERT_TRUE(x.d.info.count(file));
  EXPECT_THAT(x.d.info[file], HasSubstr("Header size: 20h"));
  EXPECT_THAT(x.d.info[file], ::testing::ContainsRegex("Data checksum: [0-9A-F]+h, valid"));
  bool found = false;
  // Finds the section by its index and its sizes, 8 header bytes (with the extended size) and
  // 0x1000010 body bytes, so the name UEFIExtract gives the section does not matter.
  for (const auto& [dir, text] : x.d.info)
    found |= dir.rfind(file + "/1 ", 0) == 0 && text.find("Header size: 8h") != std::string::npos &&
             text.find("Body size: 1000010h") != std::string::npos;
  EXPECT_TRUE(found) << "no large section of the whole body";
}

}  // namespace
