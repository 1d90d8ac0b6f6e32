#include "tools/common/siglist_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <stdexcept>
#include <string>

#include "tests/support/tools.h"
#include "tools/common/strict_json.h"

namespace {

using tools::DecodeSignatureFile;
using tools::SigFileForm;

// One EFI_CERT_SHA256_GUID list holding `count` entries (owner + 32 bytes).
std::vector<uint8_t> Sha256List(int count) {
  std::vector<uint8_t> v = {0x26, 0x16, 0xC4, 0xC1, 0x4C, 0x50, 0x92, 0x40,
                            0xAC, 0xA9, 0x41, 0xF9, 0x36, 0x93, 0x43, 0x28};
  uint32_t size = 28 + 48 * count;
  for (uint32_t x : {size, 0u, 48u})
    for (int i = 0; i < 4; ++i) v.push_back(static_cast<uint8_t>(x >> (8 * i)));
  for (int i = 0; i < 48 * count; ++i) v.push_back(static_cast<uint8_t>(i));
  return v;
}

std::vector<uint8_t> Cat(std::vector<uint8_t> a, const std::vector<uint8_t>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TEST(SignatureFile, DecodesEachForm) {
  auto lists = Cat(Sha256List(2), Sha256List(1));
  auto raw = DecodeSignatureFile(lists);
  EXPECT_EQ(SigFileForm::RawList, raw.form);
  EXPECT_EQ(lists, raw.lists);

  auto efivarfs = DecodeSignatureFile(Cat({0x27, 0, 0, 0}, lists));
  EXPECT_EQ(SigFileForm::Efivarfs, efivarfs.form);
  EXPECT_EQ(lists, efivarfs.lists);

  // EFI_TIME, then a WIN_CERTIFICATE_UEFI_GUID of 24 + 5 bytes.
  std::vector<uint8_t> auth(16, 0);
  auth[0] = 0xEA;
  auth[1] = 0x07;
  for (uint8_t b : {29,   0,    0,    0,    0x00, 0x02, 0xF1, 0x0E, 0x9D, 0xD2, 0xAF, 0x4A, 0xDF, 0x68, 0xEE,
                    0x49, 0x8A, 0xA9, 0x34, 0x7D, 0x37, 0x56, 0x65, 0xA7, 1,    2,    3,    4,    5})
    auth.push_back(b);
  auto authenticated = DecodeSignatureFile(Cat(auth, lists));
  EXPECT_EQ(SigFileForm::Authenticated, authenticated.form);
  EXPECT_EQ(lists, authenticated.lists);
}

TEST(SignatureFile, RefusesMalformedLists) {
  auto good = Sha256List(1);
  struct Case {
    const char* what;
    std::vector<uint8_t> bytes;
  };
  auto cut = good;
  cut.resize(40);
  auto bad_size = good;
  bad_size[16] = 0xFF;  // ListSize past the end
  auto bad_sig = good;
  bad_sig[24] = 40;  // 48 bytes of entries are not a multiple of 40
  auto huge = good;
  huge[16] = huge[17] = huge[18] = huge[19] = 0xFF;
  Case cases[] = {{"cut short", cut},
                  {"size past end", bad_size},
                  {"entry size", bad_sig},
                  {"4 GiB list", huge},
                  {"tail", Cat(good, {1, 2, 3})}};
  for (const Case& c : cases) EXPECT_THROW(DecodeSignatureFile(c.bytes), std::runtime_error) << c.what;
}

TEST(SignatureFile, EfitoolsOutputDecodes) {
  SKIP_UNLESS_INSTALLED("hash-to-efi-sig-list");
  auto dir = std::filesystem::temp_directory_path() / ("siglist-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  std::ofstream(dir / "blob.bin") << "any bytes at all";
  std::string cmd =
      "hash-to-efi-sig-list " + (dir / "blob.bin").string() + " " + (dir / "h.esl").string() + " >/dev/null 2>&1";
  ASSERT_EQ(0, std::system(cmd.c_str()));
  auto f = tools::ReadSignatureFile((dir / "h.esl").string());
  EXPECT_EQ(SigFileForm::RawList, f.form);
  EXPECT_EQ(28u + 48u, f.lists.size());
  std::filesystem::remove_all(dir);
}

// Inputs that are not files of a readable size are named, never read, by
// either reader; a file's bytes are the same read or mapped.
TEST(InputFile, DirectoriesAndOversizedFilesAreRefused) {
  auto dir = std::filesystem::temp_directory_path() / ("input-file-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  auto read = [](const std::string& path) { return tools::ReadFileBytes(path); };
  auto map = [](const std::string& path) {
    tools::MappedFile f(path);
    return std::vector<uint8_t>(f.Bytes().begin(), f.Bytes().end());
  };
  for (const auto& reader : {std::function<std::vector<uint8_t>(const std::string&)>(read), {map}}) {
    auto message = [&](const std::string& path) {
      try {
        reader(path);
      } catch (const std::runtime_error& e) {
        return std::string(e.what());
      }
      return std::string("(read)");
    };
    EXPECT_EQ(dir.string() + ": is a directory", message(dir.string()));
    EXPECT_EQ("/dev/null: is not a regular file", message("/dev/null"));
    EXPECT_EQ((dir / "none").string() + ": cannot be read (No such file or directory)",
              message((dir / "none").string()));
    auto fifo = dir / "fifo";
    ASSERT_EQ(0, mkfifo(fifo.c_str(), 0600));
    EXPECT_EQ(fifo.string() + ": is not a regular file", message(fifo.string())) << "refused, not waited on";
    std::filesystem::remove(fifo);
    auto big = dir / "disk.img";
    std::ofstream(big).put('x');
    std::filesystem::resize_file(big, tools::kMaxInputFile + 1);  // sparse: takes no room
    EXPECT_EQ(big.string() + ": larger than 4 GiB, too large for an image or a list", message(big.string()));
    std::ofstream(big, std::ios::binary | std::ios::trunc).write("MZ\0\xff", 4);
    EXPECT_EQ((std::vector<uint8_t>{'M', 'Z', 0, 0xFF}), reader(big.string()));
    std::ofstream(big, std::ios::binary | std::ios::trunc);
    EXPECT_EQ(std::vector<uint8_t>{}, reader(big.string()));
    std::filesystem::remove(big);
  }
  std::filesystem::remove_all(dir);
}

TEST(StrictJson, NamesTheFieldAtFault) {
  auto doc = nlohmann::json::parse(R"({"platform": {"pcie": [{"bus": 1}, {"buss": 2}]}, "x": "0x10"})");
  tools::Field root(doc, "");
  EXPECT_EQ(16u, root.Get("x").U64());
  auto platform = root.Get("platform");
  auto items = platform.Get("pcie").Items();
  EXPECT_EQ(1u, items[0].Get("bus").U64(255));
  items[0].Done();
  try {
    items[1].Get("bus");
    FAIL();
  } catch (const tools::FieldError& e) {
    EXPECT_EQ("platform.pcie[1].bus", e.path());
  }
  try {
    items[1].Done();
    FAIL();
  } catch (const tools::FieldError& e) {
    EXPECT_EQ("platform.pcie[1].buss", e.path());
  }
  auto big = nlohmann::json::parse(R"({"n": 300})");
  tools::Field f(big, "");
  EXPECT_THROW(f.Get("n").U64(255), tools::FieldError);
}

// Numbers as text: decimal or 0x hex only; a sign, blanks, octal or an
// overflow is refused rather than read as some other value.
TEST(StrictJson, NumberText) {
  struct {
    const char* text;
    bool hex, ok;
    uint64_t value;
  } cases[] = {
      {"0", true, true, 0},
      {"010", true, true, 10},
      {"0x1F", true, true, 31},
      {"0X1f", true, true, 31},
      {"0x1F", false, false, 0},
      {"18446744073709551615", true, true, UINT64_MAX},
      {"18446744073709551616", true, false, 0},
      {"-1", true, false, 0},
      {"+5", true, false, 0},
      {" 1", true, false, 0},
      {"1 ", true, false, 0},
      {"0x", true, false, 0},
      {"", true, false, 0},
      {"0x-1", true, false, 0},
      {"12a", true, false, 0},
  };
  for (const auto& c : cases) {
    uint64_t v = 0;
    EXPECT_EQ(c.ok, tools::ParseNumber(c.text, &v, c.hex)) << '"' << c.text << '"';
    if (c.ok) EXPECT_EQ(c.value, v) << c.text;
  }
}

}  // namespace
