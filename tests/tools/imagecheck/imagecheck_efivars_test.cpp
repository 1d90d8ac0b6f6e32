// efi-imagecheck --efivars: the Secure Boot variables of a machine, read from
// a fake efivarfs tree (one file per variable, the 4-byte attribute word
// first). A variable the machine lacks is handed to the driver as absent, so
// the driver treats it as firmware does (no "SecureBoot" leaves verification
// on); a folder that cannot be read, or a file cut inside its attribute
// word, is bad input.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <sstream>

#include "tests/support/files.h"
#include "tests/support/tools.h"
#include "tools/imagecheck/imagecheck.h"

namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;
using Bytes = std::vector<uint8_t>;

const std::string kAssets = std::string(FW_SOURCE_DIR) + "/build/scenario-assets";
const std::string kGlobal = "-8be4df61-93ca-11d2-aa0d-00e098032b8c";
const std::string kSecurity = "-d719b2cb-3d3a-4596-a3bc-dad00e67656f";

using Result = support::ToolRun;

class Efivars : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!fs::exists(kAssets + "/signed.efi")) GTEST_SKIP() << "run scripts/scenario-assets first";
    dir_ = fs::temp_directory_path() / ("efivars-" + std::to_string(getpid()));
    fs::create_directories(dir_ / "vars");
  }
  void TearDown() override {
    if (!dir_.empty()) fs::remove_all(dir_);
  }
  // One efivarfs file: the attribute word, then the data.
  void Var(const std::string& file, uint32_t attributes, const Bytes& data) {
    Bytes b = {uint8_t(attributes), uint8_t(attributes >> 8), uint8_t(attributes >> 16), uint8_t(attributes >> 24)};
    b.insert(b.end(), data.begin(), data.end());
    std::ofstream(dir_ / "vars" / file, std::ios::binary).write(reinterpret_cast<const char*>(b.data()), b.size());
  }
  Result Check(std::vector<std::string> args) {
    args.insert(args.begin(), {"--images", FW_IMAGE_DIR, "--json"});
    return support::RunTool(tools::RunImageCheck, args);
  }
  std::string Vars() const { return (dir_ / "vars").string(); }
  fs::path dir_;
};

constexpr uint32_t kSettingAttr = 0x06;   // boot-service and runtime access
constexpr uint32_t kDatabaseAttr = 0x27;  // non-volatile, and time-authenticated writes

TEST_F(Efivars, TheMachinesDatabasesDecide) {
  Bytes db = support::ReadFile(kAssets + "/db.esl");
  std::string signed_image = kAssets + "/signed.efi", unsigned_image = kAssets + "/unsigned.efi";
  struct Case {
    const char* name;
    std::function<void()> tree;
    std::vector<std::string> extra;
    std::string image;
    int rc;
  } cases[] = {
      {"signer_in_db",
       [&] {
         Var("SecureBoot" + kGlobal, kSettingAttr, {1});
         Var("AuditMode" + kGlobal, kSettingAttr, {0});
         Var("db" + kSecurity, kDatabaseAttr, db);
       },
       {},
       signed_image,
       0},
      {"no_db", [&] { Var("SecureBoot" + kGlobal, kSettingAttr, {1}); }, {}, signed_image, 1},
      {"signer_in_dbx_too",
       [&] {
         Var("SecureBoot" + kGlobal, kSettingAttr, {1});
         Var("db" + kSecurity, kDatabaseAttr, db);
         Var("dbx" + kSecurity, kDatabaseAttr, db);
       },
       {},
       signed_image,
       1},
      {"secure_boot_off", [&] { Var("SecureBoot" + kGlobal, kSettingAttr, {0}); }, {}, unsigned_image, 0},
      // No "SecureBoot" at all: the driver keeps verification on.
      {"secure_boot_missing", [] {}, {}, unsigned_image, 1},
      {"audit_mode_lets_it_run",
       [&] {
         Var("SecureBoot" + kGlobal, kSettingAttr, {1});
         Var("AuditMode" + kGlobal, kSettingAttr, {1});
       },
       {},
       unsigned_image,
       0},
      // An option replaces the machine's variable of that name.
      {"option_replaces",
       [&] { Var("SecureBoot" + kGlobal, kSettingAttr, {1}); },
       {"--secure-boot", "0"},
       unsigned_image,
       0},
      {"option_db_replaces",
       [&] { Var("db" + kSecurity, kDatabaseAttr, Bytes(db.size(), 0)); },
       {"--db", kAssets + "/db.esl"},
       signed_image,
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir_ / "vars");
    fs::create_directories(dir_ / "vars");
    c.tree();
    std::vector<std::string> args = {"--efivars", Vars()};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    args.push_back(c.image);
    Result r = Check(args);
    EXPECT_EQ(c.rc, r.rc) << r.err;
    ASSERT_FALSE(r.out.empty()) << r.err;
    auto doc = nlohmann::json::parse(r.out);
    EXPECT_EQ("efivars " + Vars(), doc["settings"]["source"]);
  }
}

TEST_F(Efivars, SettingsShowWhatTheMachineHas) {
  Var("SecureBoot" + kGlobal, kSettingAttr, {1});
  Var("db" + kSecurity, kDatabaseAttr, support::ReadFile(kAssets + "/db.esl"));
  Result r = Check({"--efivars=" + Vars(), kAssets + "/signed.efi"});
  ASSERT_EQ(0, r.rc) << r.err;
  auto s = nlohmann::json::parse(r.out)["settings"];
  EXPECT_EQ(1, s["SecureBoot"]);
  EXPECT_TRUE(s["AuditMode"].is_null());
  EXPECT_EQ(fs::file_size(kAssets + "/db.esl"), s["db_bytes"]);
  EXPECT_TRUE(s["dbx_bytes"].is_null());
}

TEST_F(Efivars, UnreadableTreesAreBadInput) {
  Var("SecureBoot" + kGlobal, kSettingAttr, {});
  fs::path cut = dir_ / "vars" / ("SecureBoot" + kGlobal);
  fs::resize_file(cut, 3);
  Result short_var = Check({"--efivars", Vars(), kAssets + "/signed.efi"});
  EXPECT_EQ(2, short_var.rc);
  EXPECT_THAT(short_var.err, HasSubstr(cut.string() + ": 3 bytes, shorter than the 4-byte attribute word"));
  EXPECT_EQ("", short_var.out);

  Result missing = Check({"--efivars=" + (dir_ / "none").string(), kAssets + "/signed.efi"});
  EXPECT_EQ(2, missing.rc);
  EXPECT_THAT(missing.err, HasSubstr((dir_ / "none").string() + ": cannot be read (No such file or directory)"));

  Result file = Check({"--efivars=" + (kAssets + "/db.esl"), kAssets + "/signed.efi"});
  EXPECT_EQ(2, file.rc);
  EXPECT_THAT(file.err, HasSubstr("db.esl: cannot be read (Not a directory)"));

  fs::remove(cut);
  fs::create_directory(dir_ / "vars" / ("db" + kSecurity));
  Result dir_var = Check({"--efivars", Vars(), kAssets + "/signed.efi"});
  EXPECT_EQ(2, dir_var.rc);
  EXPECT_THAT(dir_var.err, HasSubstr("is not a regular file"));
}

// The folder after --efivars is always taken as the folder, so a mistyped one
// is named in the error, never replaced by the machine's own.
TEST_F(Efivars, TheFolderIsTheOneTyped) {
  std::string typo = (dir_ / "varz").string();
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"--efivars", typo, kAssets + "/signed.efi"},
        std::vector<std::string>{"--efivars=" + typo, kAssets + "/signed.efi"}}) {
    Result r = Check(args);
    EXPECT_EQ(2, r.rc);
    EXPECT_THAT(r.err, HasSubstr(typo + ": cannot be read (No such file or directory)"));
    EXPECT_THAT(r.err, Not(HasSubstr("/sys/firmware")));
    EXPECT_EQ("", r.out);
  }
  Result image_as_folder = Check({"--efivars", kAssets + "/signed.efi", kAssets + "/signed.efi"});
  EXPECT_EQ(2, image_as_folder.rc);
  EXPECT_THAT(image_as_folder.err, HasSubstr("signed.efi: cannot be read (Not a directory)"));
  Result bare = Check({kAssets + "/signed.efi", "--efivars"});
  EXPECT_EQ(2, bare.rc);
  EXPECT_THAT(bare.err, HasSubstr("--efivars needs a value"));
}

// A link to nothing is a broken tree, not a variable the machine lacks; a
// huge (sparse) variable file is refused after a bounded read, and so is a
// huge list given as an option.
TEST_F(Efivars, BrokenAndOversizedVariablesAreBadInput) {
  Var("SecureBoot" + kGlobal, kSettingAttr, {1});
  fs::create_symlink(dir_ / "gone", dir_ / "vars" / ("dbx" + kSecurity));
  Result dangling = Check({"--efivars", Vars(), kAssets + "/signed.efi"});
  EXPECT_EQ(2, dangling.rc);
  EXPECT_THAT(dangling.err, HasSubstr("dbx" + kSecurity + ": cannot be read (a symbolic link to nothing)"));

  fs::remove(dir_ / "vars" / ("dbx" + kSecurity));
  Var("dbx" + kSecurity, kDatabaseAttr, {});
  fs::resize_file(dir_ / "vars" / ("dbx" + kSecurity), uint64_t{2} << 30);  // sparse: no disk used
  Result huge = Check({"--efivars", Vars(), kAssets + "/signed.efi"});
  EXPECT_EQ(2, huge.rc);
  EXPECT_THAT(huge.err, HasSubstr("dbx" + kSecurity + ": larger than 4 MiB, more than a firmware variable holds"));

  Result huge_option = Check({"--dbx", (dir_ / "vars" / ("dbx" + kSecurity)).string(), kAssets + "/signed.efi"});
  EXPECT_EQ(2, huge_option.rc);
  EXPECT_THAT(huge_option.err, HasSubstr(": larger than 4 MiB, more than a firmware variable holds"));
}

// One EFI_SIGNATURE_LIST of the given sizes (owner and data of noise).
Bytes List(const Bytes& type, uint32_t list_size, uint32_t signature_size, size_t body) {
  Bytes v = type;
  for (uint32_t x : {list_size, 0u, signature_size})
    for (int i = 0; i < 4; ++i) v.push_back(static_cast<uint8_t>(x >> (8 * i)));
  for (size_t i = 0; i < body; ++i) v.push_back(static_cast<uint8_t>(0x40 + i));
  return v;
}
Bytes Cat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}
// EFI_CERT_SHA256_GUID C1C41626-504C-4092-ACA9-41F936934328, as stored.
const Bytes kSha256 = {0x26, 0x16, 0xC4, 0xC1, 0x4C, 0x50, 0x92, 0x40, 0xAC, 0xA9, 0x41, 0xF9, 0x36, 0x93, 0x43, 0x28};
const Bytes kUnknownType = {0x5E, 0x1A, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x77};

// The same database bytes decide the same from the options and from the
// machine's variables. A dbx that does not parse to its end could hide any
// revocation behind the fault, so the firmware refuses every image while it
// stands, and the reason names the fault's offset; a list of a type no one
// defines is only stepped over.
TEST_F(Efivars, DatabasesDecideTheSameFromEitherSource) {
  const Bytes db = support::ReadFile(kAssets + "/db.esl");
  const Bytes good = List(kSha256, 28 + 48, 48, 48);  // 0x4C bytes, a digest no image has
  struct Case {
    const char* name;
    Bytes dbx;
    const char* reason;  // the start of the signed image's reason; null: allowed
  } cases[] = {
      {"SHA-256 entries of 49 bytes before a good list", Cat(List(kSha256, 28 + 49, 49, 49), good),
       "dbx is malformed at offset 0x0: list 0 (EFI_CERT_SHA256_GUID) has SignatureSize 49, not 48"},
      {"stray bytes behind the last list", Cat(good, {1, 2, 3}),
       "dbx is malformed at offset 0x4C: 0x3 bytes after the last list are no whole list"},
      {"a list below its header", Cat(good, List(kSha256, 20, 48, 0)),
       "dbx is malformed at offset 0x4C: list 1 has SignatureListSize 0x14, below the 28-byte list header"},
      {"a list of unknown type", Cat(List(kUnknownType, 28 + 5, 0, 5), good), nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir_ / "vars");
    fs::create_directories(dir_ / "vars");
    Var("SecureBoot" + kGlobal, kSettingAttr, {1});
    Var("AuditMode" + kGlobal, kSettingAttr, {0});
    Var("db" + kSecurity, kDatabaseAttr, db);
    Var("dbx" + kSecurity, kDatabaseAttr, c.dbx);
    fs::path raw = dir_ / "dbx.bin";
    std::ofstream(raw, std::ios::binary).write(reinterpret_cast<const char*>(c.dbx.data()), c.dbx.size());
    for (const std::string& image : {kAssets + "/signed.efi", kAssets + "/unsigned.efi"}) {
      Result machine = Check({"--efivars=" + Vars(), image});
      Result options = Check({"--db", kAssets + "/db.esl", "--dbx", raw.string(), image});
      ASSERT_FALSE(machine.out.empty()) << machine.err;
      ASSERT_FALSE(options.out.empty()) << options.err;
      auto m = nlohmann::json::parse(machine.out)["images"][0], o = nlohmann::json::parse(options.out)["images"][0];
      EXPECT_EQ(m["verdict"], o["verdict"]);
      EXPECT_EQ(m["reason"], o["reason"]);
      EXPECT_EQ(m["image_execution_info"], o["image_execution_info"]);
      EXPECT_EQ(machine.rc, options.rc);
      bool signed_image = image == kAssets + "/signed.efi";
      if (c.reason == nullptr) {
        EXPECT_EQ(signed_image, o["allowed"]) << o["reason"];
        continue;
      }
      EXPECT_EQ("EFI_ACCESS_DENIED", o["verdict"]) << o["reason"];
      EXPECT_EQ(1, options.rc);
      std::string reason = o["reason"];
      EXPECT_THAT(reason, HasSubstr("; the firmware refuses every image while its dbx does not parse"));
      if (signed_image) EXPECT_EQ(0u, reason.rfind(c.reason, 0)) << reason;
    }
  }
}

}  // namespace
