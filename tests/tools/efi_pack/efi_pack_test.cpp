// efi-pack through its command line: the three commands end to end, and
// usage errors and bad input alike with status 2, each named.
#include "tools/efi_pack/efi_pack.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>

#include "tests/support/files.h"

namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

// Calls the tool's entry point inside the test process, captures both of its streams, and works on
// real files in a scratch directory. The directory carries the process id, so test processes
// running side by side keep apart; tests within one process can reuse the name because TearDown
// removes it before the next SetUp.
class EfiPack : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("efi-pack-" + std::to_string(getpid()));
    fs::create_directories(dir_);
    Put("ok.txt", "PUSH PCD_PROTOCOL\nEND\n");
    Put("bad.txt", "TRUE\nPUSH NOTHING_KNOWN\nAND\nEND\n");
    Put("image.efi", std::string("MZ") + std::string(300, '\x90'));
    Put("text.efi", "not an image");
  }
  void TearDown() override { fs::remove_all(dir_); }
  void Put(const std::string& name, const std::string& bytes) { std::ofstream(dir_ / name, std::ios::binary) << bytes; }
  std::string P(const std::string& name) { return (dir_ / name).string(); }
  // Clears both streams first, so a check sees the text of the latest call alone; copy out_.str()
  // before the next Run if it is still needed.
  int Run(std::vector<std::string> args) {
    out_.str("");
    err_.str("");
    return tools::RunEfiPack(args, out_, err_);
  }
  fs::path dir_;
  std::ostringstream out_, err_;
};

TEST_F(EfiPack, DepexFileAndVolume) {
  ASSERT_EQ(0, Run({"depex", P("ok.txt"), "-o", P("ok.depex")})) << err_.str();
  // One PUSH opcode, 16 GUID bytes and one END opcode: 1 + 16 + 1 = 18.
  EXPECT_EQ(18u, fs::file_size(P("ok.depex")));
  ASSERT_EQ(0, Run({"ffs", "--guid", "RouterPlatformDxe", "--depex", P("ok.depex"), "--pe32", P("image.efi"), "--ui",
                    "Router", "--version", "2.5", "--build", "7", "-o", P("r.ffs")}))
      << err_.str();
  ASSERT_EQ(0, Run({"ffs", "--guid", "01234567-89AB-CDEF-0123-456789ABCDEF", "--pe32", P("image.efi"), "--align",
                    "4096", "-o", P("a.ffs")}))
      << err_.str();
  ASSERT_EQ(0, Run({"fv", "--block-size", "0x1000", "-o", P("v.fv"), P("r.ffs"), P("a.ffs")})) << err_.str();
  EXPECT_EQ(0x2000u, fs::file_size(P("v.fv")));
  ASSERT_EQ(0, Run({"show", P("v.fv")})) << err_.str();
  std::string shown = out_.str();
  EXPECT_THAT(shown, HasSubstr("volume 8C8CE578-8A3D-4F1C-9935-896185C32DD3, 8192 bytes in blocks of 4096"));
  // The first file follows the volume header of 0x48 bytes: 56 fixed bytes and two block map
  // entries of 8, the second being the terminator.
  EXPECT_THAT(shown, HasSubstr("file RouterPlatformDxe at 0x48: type 0x07"));
  EXPECT_THAT(shown, HasSubstr("    PUSH PCD_PROTOCOL\n    END\n"));
  // Sizes count the body without the section header: six letters and a terminator at two bytes
  // each give 14. The version below holds a two-byte build number and four characters, so 2 + 8 =
  // 10.
  EXPECT_THAT(shown, HasSubstr("section USER_INTERFACE, 14 bytes: Router"));
  EXPECT_THAT(shown, HasSubstr("section VERSION, 10 bytes: build 7, 2.5"));
  EXPECT_THAT(shown, HasSubstr("type 0xF0"));  // the pad file before the aligned one
  // The alignment applies to the file's data, not its header: 0xFE8 plus the 24-byte header is
  // 0x1000. In the attributes, 0x40 marks a data checksum and 0x28 is alignment code 5, for 4096
  // bytes, shifted left by three.
  EXPECT_THAT(shown, HasSubstr("file 01234567-89AB-CDEF-0123-456789ABCDEF at 0xFE8: type 0x07, attributes 0x68"));
  ASSERT_EQ(0, Run({"show", P("r.ffs")})) << err_.str();
  EXPECT_THAT(out_.str(), HasSubstr("file RouterPlatformDxe at 0x0"));
}

struct Bad {
  const char* name;
  std::vector<std::string> args;
  int rc;
  const char* err;
};

TEST_F(EfiPack, RefusesBadUsageAndInputWithStatus2AndWritesNothing) {
  const Bad kCases[] = {
      {"no_command", {}, 2, "no command"},
      {"unknown_command", {"zip"}, 2, "unknown command zip"},
      {"unknown_option", {"depex", "--frob", "x"}, 2, "unknown option --frob"},
      {"missing_output", {"depex", P("ok.txt")}, 2, "-o is required"},
      {"bad_source", {"depex", P("bad.txt"), "-o", P("x")}, 2, "bad.txt: line 2: unknown GUID name 'NOTHING_KNOWN'"},
      {"unreadable", {"depex", P("none.txt"), "-o", P("x")}, 2, "none.txt: cannot be read"},
      {"unknown_guid", {"ffs", "--guid", "Nobody", "--pe32", P("image.efi"), "-o", P("x")}, 2, "not a driver name"},
      {"not_pe", {"ffs", "--guid", "ImageAuthDxe", "--pe32", P("text.efi"), "-o", P("x")}, 2, "not a PE image"},
      {"bad_depex_binary",
       {"ffs", "--guid", "ImageAuthDxe", "--pe32", P("image.efi"), "--depex", P("text.efi"), "-o", P("x")},
       2,
       "text.efi: byte 0: unknown opcode 0x6E"},
      {"align",
       {"ffs", "--guid", "ImageAuthDxe", "--pe32", P("image.efi"), "--align", "32", "-o", P("x")},
       2,
       "--align: a file's data alignment"},
      {"build_alone",
       {"ffs", "--guid", "ImageAuthDxe", "--pe32", P("image.efi"), "--build", "3", "-o", P("x")},
       2,
       "--build goes with --version"},
      {"ui_not_ascii",
       {"ffs", "--guid", "ImageAuthDxe", "--pe32", P("image.efi"), "--ui", "Tr\xC3\xA9s", "-o", P("x")},
       2,
       "printable ASCII only"},
      {"fv_not_a_file", {"fv", "-o", P("x"), P("image.efi")}, 2, "file 1 is not one valid firmware file"},
      {"fv_block", {"fv", "--block-size", "12", "-o", P("x"), P("image.efi")}, 2, "nonzero multiple of 8"},
      {"fv_number", {"fv", "--size", "-5", "-o", P("x"), P("image.efi")}, 2, "--size: expected a number"},
      {"show_bad", {"show", P("image.efi")}, 2, "image.efi: offset 0x0: file header checksum"},
  };
  for (const Bad& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.rc, Run(c.args));
    EXPECT_THAT(err_.str(), HasSubstr(c.err));
  }
  EXPECT_FALSE(fs::exists(P("x")));
}

// Inputs that are no files, sizes no DXE volume has, a volume naming one file
// twice and an output that is an input: each refused with status 2 before
// anything is written, and the input left as it was.
TEST_F(EfiPack, OddInputsAreRefusedBeforeAnythingIsWritten) {
  ASSERT_EQ(0, Run({"ffs", "--guid", "ImageAuthDxe", "--pe32", P("image.efi"), "-o", P("a.ffs")})) << err_.str();
  ASSERT_EQ(0, Run({"ffs", "--guid", "ImageAuthDxe", "--pe32", P("image.efi"), "--ui", "Twin", "-o", P("b.ffs")}));
  fs::create_directory(P("folder"));
  std::string before = support::ReadText(P("a.ffs"));
  const Bad kCases[] = {
      {"folder_as_pe32", {"ffs", "--guid", "ImageAuthDxe", "--pe32", P("folder"), "-o", P("x")}, 2, "is a directory"},
      {"device_as_pe32",
       {"ffs", "--guid", "ImageAuthDxe", "--pe32", "/dev/zero", "-o", P("x")},
       2,
       "/dev/zero: is not a regular file"},
      {"device_as_file", {"fv", "-o", P("x"), "/dev/zero"}, 2, "/dev/zero: is not a regular file"},
      {"missing_says_why", {"fv", "-o", P("x"), P("none.ffs")}, 2, "none.ffs: cannot be read (No such file"},
      {"size_64_gib",
       {"fv", "--size", "0x1000000000", "-o", P("x"), P("a.ffs")},
       2,
       "the volume size 68719476736 is above 16 MiB"},
      {"size_4_gib", {"fv", "--size", "4294967296", "-o", P("x"), P("a.ffs")}, 2, "is above 16 MiB"},
      {"one_guid_twice",
       {"fv", "-o", P("x"), P("a.ffs"), P("b.ffs")},
       2,
       "file 2 has the name GUID of file 1 (ImageAuthDxe)"},
      {"fv_output_is_input", {"fv", "-o", P("a.ffs"), P("a.ffs")}, 2, "is also an input"},
      {"fv_output_same_file", {"fv", "-o", P(".") + "/a.ffs", P("a.ffs")}, 2, "is also an input"},
      {"ffs_output_is_input",
       {"ffs", "--guid", "ImageAuthDxe", "--pe32", P("a.ffs"), "-o", P("a.ffs")},
       2,
       "is also an input"},
      {"depex_output_is_input", {"depex", P("ok.txt"), "-o", P("ok.txt")}, 2, "is also an input"},
  };
  for (const Bad& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.rc, Run(c.args));
    EXPECT_THAT(err_.str(), HasSubstr(c.err));
  }
  EXPECT_FALSE(fs::exists(P("x")));
  EXPECT_EQ(before, support::ReadText(P("a.ffs")));
  // 16 MiB itself is a volume this tool makes.
  ASSERT_EQ(0, Run({"fv", "--size", "0x1000000", "-o", P("big.fv"), P("a.ffs")})) << err_.str();
  EXPECT_EQ(16u << 20, fs::file_size(P("big.fv")));
}

}  // namespace
