// efi-imagecheck through its command line, on images signed in the test with
// osslsigncode on the build tree's test keys, against databases made by
// efitools.
#include "tools/imagecheck/imagecheck.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sched.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>

#include "tests/image_auth/secure_boot_model.h"
#include "tests/support/files.h"
#include "tests/support/test_keys.h"
#include "tests/support/tools.h"

namespace {

using ::testing::HasSubstr;
using ::testing::Not;
namespace fs = std::filesystem;

class Assets : public ::testing::Environment {
 public:
  static fs::path dir;
  static bool ready;
  static std::string missing;  // a tool the assets need and the machine lacks
  void SetUp() override {
    missing = support::Missing({"openssl", "osslsigncode", "cert-to-efi-sig-list", "cert-to-efi-hash-list"});
    if (!missing.empty()) return;
    dir = fs::temp_directory_path() / ("imagecheck-" + std::to_string(getpid()));
    fs::create_directories(dir);
    std::string d = dir.string(), img = std::string(FW_IMAGE_DIR);
    std::string signer = support::TestKey("signer"), other = support::TestKey("other");
    if (signer.empty() || other.empty()) return;
    std::string cmd = "cd " + d + " && cp " + signer + " s.key && cp " + other + " o.key" +
                      " && openssl req -x509 -new -key s.key -days 30 -subj /CN=signer -out s.pem"
                      " && openssl req -x509 -new -key o.key -days 30 -subj /CN=other -out o.pem"
                      " && cert-to-efi-sig-list s.pem db.esl && cert-to-efi-sig-list o.pem other.esl"
                      " && cert-to-efi-hash-list -s 256 s.pem hash.esl"
                      " && osslsigncode sign -certs s.pem -key s.key -h sha256 -in " +
                      img +
                      "/NvmeFeaturePolicyDxe.efi -out signed.efi"
                      " && osslsigncode sign -certs s.pem -key s.key -h sha384 -in " +
                      img +
                      "/NvmeFeaturePolicyDxe.efi -out signed384.efi"
                      " && cp " +
                      img +
                      "/RouterPlatformDxe.efi unsigned.efi"
                      " && printf 'not an image at all' > text.bin && head -c 30 db.esl > cut.esl"
                      " && (printf '\\047\\000\\000\\000'; cat db.esl) > efivarfs.esl && : > empty.bin"
                      " && cp unsigned.efi \u00fcnsigned.efi"
                      // 3 MB of trailing data, which the digests cover: big enough for a second thread.
                      " && { cat unsigned.efi; yes 0123456789abcdef | head -c 3000000; } > big.efi"
                      " && osslsigncode sign -certs s.pem -key s.key -h sha256 -in big.efi -out bigsigned.efi";
    ready = std::system(("{ " + cmd + "; } >/dev/null 2>&1").c_str()) == 0;
  }
  void TearDown() override {
    if (!dir.empty() && std::getenv("KEEP_ASSETS") == nullptr) fs::remove_all(dir);
  }
};
fs::path Assets::dir;
bool Assets::ready = false;
std::string Assets::missing;

// Skips when a tool the assets need is missing; fails when the tools are
// there but the assets could not be made.
#define REQUIRE_ASSETS()                                                                                            \
  if (!Assets::missing.empty()) GTEST_SKIP() << Assets::missing << " is not installed (scripts/setup installs it)"; \
  ASSERT_TRUE(Assets::ready) << "making the test assets with openssl, osslsigncode and efitools failed"
::testing::Environment* const kAssets = ::testing::AddGlobalTestEnvironment(new Assets);

using Result = support::ToolRun;
// Takes the arguments by value, so a caller's list keeps its "@" names and can be used again. A
// bare "@" becomes the asset directory itself, which the directory cases rely on, and "@none.esl"
// a path where no file is made.
Result Check(std::vector<std::string> args) {
  for (std::string& a : args)
    if (a.rfind("@", 0) == 0) a = (Assets::dir / a.substr(1)).string();
  // Goes in front, so that a case's own options and images keep their order after it.
  args.insert(args.begin(), {"--images", FW_IMAGE_DIR});
  return support::RunTool(tools::RunImageCheck, args);
}

using Case = support::CliCase;

class ImageCheckCli : public ::testing::TestWithParam<Case> {
 protected:
  // The macro returns from the function it stands in. From SetUp, a skip or a fatal failure also
  // keeps the test body from running.
  void SetUp() override { REQUIRE_ASSETS(); }
};

TEST_P(ImageCheckCli, VerdictExitStatusAndMessage) {
  const Case& c = GetParam();
  Result r = Check(c.args);
  EXPECT_EQ(c.rc, r.rc) << r.out << r.err;
  // An empty expected string is found in any output, so "" in a case means that the stream is not
  // checked, not that it has to be empty.
  EXPECT_THAT(r.out, HasSubstr(c.in_out));
  EXPECT_THAT(r.err, HasSubstr(c.in_err));
}

INSTANTIATE_TEST_SUITE_P(
    Invocations, ImageCheckCli,
    ::testing::Values(
        Case{"signed_in_db", {"--db", "@db.esl", "@signed.efi"}, 0, "verdict: EFI_SUCCESS", ""},
        Case{"signer_named", {"--db", "@db.esl", "@signed.efi"}, 0, "verified_by: db list 0 entry 0 (/CN=signer)", ""},
        Case{"sha384_signature", {"--db", "@db.esl", "@signed384.efi"}, 0, "digest_algorithm: SHA384", ""},
        Case{"signer_hash_named",
             {"--db", "@hash.esl", "@signed.efi"},
             0,
             "verified_by: db list 0 entry 0 (certificate hash of /CN=signer)",
             ""},
        Case{"revoked_signature_verified_by_nothing",
             {"--db", "@db.esl", "--dbx", "@db.esl", "@signed.efi"},
             1,
             "verified_by: (none)",
             ""},
        Case{"efivarfs_db", {"--db", "@efivarfs.esl", "@signed.efi"}, 0, "verdict: EFI_SUCCESS", ""},
        Case{"empty_db", {"@signed.efi"}, 1, "verdict: EFI_ACCESS_DENIED", ""},
        Case{"other_db", {"--db", "@other.esl", "@signed.efi"}, 1, "allowed: false", ""},
        Case{"signer_in_dbx", {"--db", "@db.esl", "--dbx", "@db.esl", "@signed.efi"}, 1, "allowed: false", ""},
        Case{"unsigned", {"--db", "@db.esl", "@unsigned.efi"}, 1, "EFI_IMAGE_EXECUTION_AUTH_SIG_FAILED", ""},
        Case{"audit_mode_allows_and_records",
             {"--audit-mode", "1", "@unsigned.efi"},
             0,
             "EFI_IMAGE_EXECUTION_AUTH_SIG_FAILED",
             ""},
        Case{"secure_boot_off", {"--secure-boot", "0", "@unsigned.efi"}, 0, "verdict: EFI_SUCCESS", ""},
        Case{"firmware_origin", {"--origin", "firmware", "@unsigned.efi"}, 0, "verdict: EFI_SUCCESS", ""},
        Case{"one_refused_of_two", {"--db", "@db.esl", "@signed.efi", "@unsigned.efi"}, 1, "allowed: true", ""},
        Case{"not_an_image", {"@text.bin"}, 2, "", "not a PE or TE image"},
        Case{"malformed_db_loses_the_allowance",
             {"--db", "@cut.esl", "@signed.efi"},
             1,
             ", past the end of the data (0x1E bytes from its start) (the firmware takes no allowance from what",
             ""},
        Case{"malformed_dbt_noted_and_the_image_still_allowed",
             {"--db", "@db.esl", "--dbt", "@cut.esl", "@signed.efi"},
             0,
             "verified by db list 0 entry 0 (/CN=signer); dbt is malformed at offset 0x0: list 0 has SignatureListSize",
             ""},
        Case{"missing_list", {"--db", "@none.esl", "@signed.efi"}, 2, "", "cannot be read"},
        Case{"bad_flag", {"--audit-mode", "2", "@signed.efi"}, 2, "", "--audit-mode takes 0 or 1"},
        Case{"bad_origin", {"--origin", "cloud", "@signed.efi"}, 2, "", "--origin takes"},
        Case{"no_image", {}, 2, "", "no image given"}, Case{"directory_image", {"@"}, 2, "", "is a directory"},
        Case{"directory_db", {"--db", "@", "@signed.efi"}, 2, "", "is a directory"},
        Case{"empty_image", {"@empty.bin"}, 2, "", "empty.bin: not a PE or TE image"},
        Case{"non_ascii_name", {"@\u00fcnsigned.efi"}, 1, "/\\\u00fcnsigned.efi", ""},
        Case{"reason_verified", {"--db", "@db.esl", "@signed.efi"}, 0, "reason: signature at 0x", ""},
        Case{"reason_names_the_db_entry",
             {"--db", "@other.esl", "--db", "@db.esl", "@signed.efi"},
             0,
             " verified by db list 1 entry 0 (/CN=signer)\n",
             ""},
        Case{"reason_revoked_signer",
             {"--db", "@db.esl", "--dbx", "@db.esl", "@signed.efi"},
             1,
             ": signer in dbx list 0 entry 0 (/CN=signer)\n",
             ""},
        Case{"reason_revoked_by_hash",
             {"--db", "@db.esl", "--dbx", "@hash.esl", "@signed.efi"},
             1,
             ": signer in dbx list 0 entry 0 (certificate hash of /CN=signer), revoked at any time",
             ""},
        Case{"reason_other_signer",
             {"--db", "@other.esl", "@signed.efi"},
             1,
             "reason: no valid signature and no digest in db (signature at 0x",
             ""},
        Case{"reason_unsigned",
             {"--db", "@db.esl", "@unsigned.efi"},
             1,
             "reason: no valid signature and no digest in db (unsigned)\n",
             ""},
        Case{"reason_audit_mode",
             {"--audit-mode", "1", "@unsigned.efi"},
             0,
             "reason: audit mode, recorded: would be refused: no valid signature",
             ""},
        Case{"reason_secure_boot_off", {"--secure-boot", "0", "@unsigned.efi"}, 0, "reason: Secure Boot off", ""},
        Case{"reason_firmware_origin",
             {"--origin", "firmware", "@unsigned.efi"},
             0,
             "reason: firmware origin, not checked\n",
             ""},
        Case{"several_db_files",
             {"--db", "@other.esl", "--db", "@efivarfs.esl", "@signed.efi"},
             0,
             "verified_by: db list 1 entry 0 (/CN=signer)",
             ""}),
    [](const auto& info) { return std::string(info.param.name); });

// The crypto service behind the driver is the test bed's: FW_CRYPTO_SERVICE
// picks it, and a name of none is bad input, not a silent default.
TEST(ImageCheck, CryptoServiceChoice) {
  REQUIRE_ASSETS();
  const char* was = std::getenv("FW_CRYPTO_SERVICE");
  std::string saved = was != nullptr ? was : "";
  setenv("FW_CRYPTO_SERVICE", "quantum", 1);
  Result bad = Check({"--db", "@db.esl", "@signed.efi"});
  setenv("FW_CRYPTO_SERVICE", "strict", 1);
  Result strict = Check({"--db", "@db.esl", "@signed.efi"});
  if (was != nullptr)
    setenv("FW_CRYPTO_SERVICE", saved.c_str(), 1);
  else
    unsetenv("FW_CRYPTO_SERVICE");
  EXPECT_EQ(2, bad.rc);
  EXPECT_THAT(bad.err, HasSubstr("FW_CRYPTO_SERVICE names no crypto service"));
  EXPECT_EQ(0, strict.rc) << strict.err;
}

TEST(ImageCheck, DigestsEqualOsslsigncodes) {
  REQUIRE_ASSETS();
  Result r = Check({"--json", "--db", "@db.esl", "@signed.efi"});
  ASSERT_EQ(0, r.rc) << r.err;
  auto doc = nlohmann::json::parse(r.out);
  std::string ours = doc["images"][0]["digests"]["SHA256"];
  // Standard error is joined in, so the digest line is found whichever stream the tool writes it
  // to.
  std::string cmd = "osslsigncode verify -in " + (Assets::dir / "signed.efi").string() + " 2>&1";
  FILE* p = popen(cmd.c_str(), "r");
  ASSERT_NE(nullptr, p);
  std::string text;
  char buf[512];
  while (fgets(buf, sizeof buf, p) != nullptr) text += buf;
  pclose(p);
  size_t at = text.find("Calculated message digest : ");
  ASSERT_NE(std::string::npos, at) << text;
  // The label is 28 characters long, and a SHA-256 digest is 64 hex digits.
  std::string theirs = text.substr(at + 28, 64);
  // Our digest is in lower case, so the other one is brought to the same form before the
  // comparison.
  for (char& c : theirs) c = static_cast<char>(tolower(c));
  EXPECT_EQ(theirs, ours);
  EXPECT_EQ(true, doc["images"][0]["allowed"]);
}

// The program as built (one static file outside the sanitizer builds) prints
// what the library prints and exits alike, on an allowed and a refused image.
TEST(ImageCheck, ProgramAsBuiltAgrees) {
  REQUIRE_ASSETS();
  // The third image is signed, but with no db given nothing vouches for it, so it stands for the
  // refused case.
  for (std::vector<std::string> args :
       {std::vector<std::string>{"--db", "@db.esl", "@signed.efi"},
        std::vector<std::string>{"--audit-mode", "1", "@unsigned.efi"}, std::vector<std::string>{"@signed384.efi"}}) {
    Result lib = Check(args);
    std::string cmd = std::string(EFI_IMAGECHECK) + " --images '" + FW_IMAGE_DIR + "'";
    // Expands "@" as Check does, because the shell gets the arguments directly. Single quotes keep
    // each one a single word.
    for (const std::string& a : args) cmd += " '" + (a[0] == '@' ? (Assets::dir / a.substr(1)).string() : a) + "'";
    FILE* p = popen((cmd + " 2>/dev/null").c_str(), "r");
    ASSERT_NE(nullptr, p);
    std::string out;
    char buf[512];
    while (fgets(buf, sizeof buf, p) != nullptr) out += buf;
    int status = pclose(p);
    EXPECT_EQ(lib.out, out) << cmd;
    // pclose gives a wait status, not an exit code. A program ended by a signal counts as -1,
    // which matches none of the tool's statuses, so a crash cannot pass for a refusal.
    EXPECT_EQ(lib.rc, WIFEXITED(status) ? WEXITSTATUS(status) : -1) << cmd;
  }
}

// Output of a shell command, or nothing when it fails.
std::optional<std::string> Shell(const std::string& cmd) {
  FILE* p = popen((cmd + " 2>/dev/null").c_str(), "r");
  if (p == nullptr) return std::nullopt;
  std::string out;
  char buf[512];
  while (fgets(buf, sizeof buf, p) != nullptr) out += buf;
  return pclose(p) == 0 || !out.empty() ? std::optional(out) : std::nullopt;
}

// A refused signed image big enough for the service to make the SHA-512
// digest its record carries on a second thread, beside the SHA-256 one: both
// equal osslsigncode's, and the report equals the one made on one core,
// where no second thread runs.
TEST(ImageCheck, RefusedBigImageAsOnOneCore) {
  REQUIRE_ASSETS();
  cpu_set_t cpus;
  CPU_ZERO(&cpus);
  if (sched_getaffinity(0, sizeof cpus, &cpus) != 0 || CPU_COUNT(&cpus) < 2) GTEST_SKIP() << "one core only";
  if (!support::Missing({"taskset"}).empty()) GTEST_SKIP() << "taskset is not installed";
  std::string big = (Assets::dir / "bigsigned.efi").string();
  std::string cmd = std::string(EFI_IMAGECHECK) + " --images '" + FW_IMAGE_DIR + "' --json '" + big + "'";
  std::optional<std::string> both = Shell(cmd), one = Shell("taskset -c 0 " + cmd);
  ASSERT_TRUE(both && one);
  EXPECT_EQ(*one, *both);
  auto doc = nlohmann::json::parse(*both);
  EXPECT_EQ(false, doc["images"][0]["allowed"]);
  for (const char* alg : {"sha256", "sha512"}) {
    std::string d = (Assets::dir / (std::string(alg) + ".der")).string();
    std::optional<std::string> theirs = Shell("osslsigncode extract-data -h " + std::string(alg) + " -in '" + big +
                                              "' -out '" + d + "' >/dev/null && openssl asn1parse -inform der -in '" +
                                              d + "' | grep 'OCTET STRING' | tail -1 | sed 's/.*HEX DUMP\\]://'");
    ASSERT_TRUE(theirs) << alg;
    std::string hex;
    for (char c : *theirs)
      if (isxdigit(static_cast<unsigned char>(c))) hex += static_cast<char>(tolower(c));
    std::string name = alg;
    for (char& c : name) c = static_cast<char>(toupper(c));
    EXPECT_EQ(hex, doc["images"][0]["digests"][name]) << alg;
  }
}

// A signed image cut short or with its certificate table made hostile is
// refused (status 1), never read past its end; a file cut inside its headers
// is not an image at all (status 2).
TEST(ImageCheck, DamagedSignedImages) {
  REQUIRE_ASSETS();
  std::vector<uint8_t> good = support::ReadFile(Assets::dir / "signed.efi");
  auto le32 = [](const std::vector<uint8_t>& b, size_t at) {
    return uint32_t{b[at]} | uint32_t{b[at + 1]} << 8 | uint32_t{b[at + 2]} << 16 | uint32_t{b[at + 3]} << 24;
  };
  auto put32 = [](std::vector<uint8_t>& b, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
  };
  const size_t pe = le32(good, 0x3C), dir = pe + 24 + 112 + 4 * 8;  // PE32+ certificate table entry
  const uint32_t cert = le32(good, dir);
  ASSERT_GT(cert, 0u);
  struct Damage {
    const char* name;
    std::function<void(std::vector<uint8_t>&)> change;
    int rc;
    const char* reason;  // the refusal's, which names the check that failed
  };
  const std::string outside = "reason: not a valid PE image: certificate table outside the file: ";
  const Damage cases[] = {
      {"cut_in_headers", [&](auto& b) { b.resize(pe + 2); }, 2, ""},
      {"cut_after_headers", [&](auto& b) { b.resize(dir + 4); }, 1,
       "reason: not a valid PE image: truncated headers: "},
      {"cut_before_certificate", [&](auto& b) { b.resize(cert - 1); }, 1, outside.c_str()},
      {"cut_inside_certificate", [&](auto& b) { b.resize(cert + 10); }, 1, outside.c_str()},
      {"table_past_the_end", [&](auto& b) { put32(b, dir, static_cast<uint32_t>(b.size() + 100)); }, 1,
       outside.c_str()},
      {"table_size_huge", [&](auto& b) { put32(b, dir + 4, 0xFFFFFFF0); }, 1, outside.c_str()},
      {"dwLength_huge", [&](auto& b) { put32(b, cert, 0xFFFFFFFF); }, 1,
       "reason: no valid signature and no digest in db (malformed certificate table: the entry at "},
      {"dwLength_below_header", [&](auto& b) { put32(b, cert, 3); }, 1, "too short for its header)\n"},
      {"e_lfanew_past_the_end", [&](auto& b) { put32(b, 0x3C, 0xFFFFFFFF); }, 2, ""},
      // One byte of code changed, its signer still in db: the signed digest no longer matches.
      {"one_code_byte",
       [&](auto& b) {
         size_t sections = pe + 24 + (b[pe + 20] | b[pe + 21] << 8);  // after the optional header
         b[le32(b, sections + 20) + 16] ^= 0x01;                      // first section's raw data
       },
       1, "reason: no valid signature and no digest in db (signature at 0x"},
  };
  for (const Damage& d : cases) {
    std::vector<uint8_t> b = good;
    d.change(b);
    fs::path f = Assets::dir / (std::string(d.name) + ".efi");
    std::ofstream(f, std::ios::binary).write(reinterpret_cast<const char*>(b.data()), static_cast<long>(b.size()));
    Result r = Check({"--db", "@db.esl", f.string()});
    EXPECT_EQ(d.rc, r.rc) << d.name << ": " << r.out << r.err;
    if (d.rc == 1) EXPECT_THAT(r.out, HasSubstr("verdict: EFI_ACCESS_DENIED")) << d.name;
    if (d.rc == 1) EXPECT_THAT(r.out, HasSubstr(d.reason)) << d.name;
    if (d.rc == 2) EXPECT_THAT(r.err, HasSubstr("not a PE or TE image")) << d.name;
    if (std::string(d.name) == "one_code_byte") {
      EXPECT_THAT(r.out, HasSubstr(": the image's SHA-256 digest does not match the one its signature carries)\n"));
      EXPECT_THAT(r.out, Not(HasSubstr("no db entry vouches")));
    }
  }
  // Unchanged, without its signer in db: the signature verifies against nothing there.
  Result stranger = Check({"@signed.efi"});
  EXPECT_THAT(stranger.out, HasSubstr(": no db entry vouches for its signer /CN="));
  // One short signature takes the same block form as several.
  EXPECT_THAT(stranger.out, HasSubstr("  signatures:\n    - #0\n      offset: 0x"));
}

// Each image's reason is one string, the same in the JSON and the text; a
// revoked signature's verified_by is null.
TEST(ImageCheck, ReasonsAgreeInJsonAndText) {
  REQUIRE_ASSETS();
  std::vector<std::string> args = {"--db", "@db.esl", "--dbx", "@hash.esl", "@signed.efi", "@unsigned.efi"};
  Result text = Check(args);
  // The same arguments are run again with only the output form changed, so any difference in the
  // reasons comes from the printing.
  args.insert(args.begin(), "--json");
  Result js = Check(args);
  // Both images are refused: the signed one because its signer's hash is in dbx, the other because
  // it has neither a signature nor a digest in db.
  ASSERT_EQ(1, js.rc) << js.err;
  auto doc = nlohmann::json::parse(js.out);
  ASSERT_EQ(2u, doc["images"].size());
  for (const auto& image : doc["images"]) {
    ASSERT_TRUE(image["reason"].is_string());
    EXPECT_THAT(text.out, HasSubstr("  reason: " + image["reason"].get<std::string>() + "\n"));
  }
  EXPECT_TRUE(doc["images"][0]["signatures"][0]["verified_by"].is_null());
  // Each refusal adds its record, in the section dxe-sim reports them in too.
  ASSERT_EQ(1u, doc["images"][0]["image_execution_info"].size()) << js.out;
  // The actions tell the two refusals apart: FOUND for a signature that dbx revokes, FAILED for an
  // image that nothing in db vouches for.
  EXPECT_EQ("EFI_IMAGE_EXECUTION_AUTH_SIG_FOUND", doc["images"][0]["image_execution_info"][0]["action"]);
  ASSERT_EQ(1u, doc["images"][1]["image_execution_info"].size()) << js.out;
  EXPECT_EQ("EFI_IMAGE_EXECUTION_AUTH_SIG_FAILED", doc["images"][1]["image_execution_info"][0]["action"]);
  EXPECT_THAT(text.out, HasSubstr("  image_execution_info:\n"));
}

// A file name that is not UTF-8 still gives valid JSON, the bytes replaced.
TEST(ImageCheck, JsonOfANameThatIsNotUtf8) {
  REQUIRE_ASSETS();
  // The byte 0xFF occurs nowhere in valid UTF-8. The hex escape ends before the "n", which is not
  // a hex digit.
  fs::path odd = Assets::dir / "bad\xffname.efi";
  fs::copy_file(Assets::dir / "signed.efi", odd, fs::copy_options::overwrite_existing);
  Result r = Check({"--json", "--db", "@db.esl", odd.string()});
  ASSERT_EQ(0, r.rc) << r.err;
  // The parser throws on bytes that are not UTF-8, so getting past this line shows that the name
  // was replaced in the output.
  auto doc = nlohmann::json::parse(r.out);
  EXPECT_EQ(true, doc["images"][0]["allowed"]);
}

}  // namespace

namespace {

// Images an attacker makes with openssl and osslsigncode are refused, and
// their genuine counterparts under the same databases allowed: a leaf that
// copies the intermediate's name and key identifier, a root that "db" trusts
// revoked by hash though no signature carries it, the image's SHA-1 digest
// in "dbx", the image's digest in "dbt" posing as a time stamp, and a
// certificate hash too short for its revocation time (a dbx that does not
// parse refuses everything).
TEST(ImageCheck, ForgeriesRefusedGenuineAllowed) {
  pki::SignedImages& img = pki::SignedImages::Get();
  if (!img.ok) GTEST_SKIP() << img.why;
  model::Lists lists(img);
  using model::Entry;
  const Entry dbCa{Entry::X509, model::Ca};
  struct Case {
    const char* what;
    const char* file;
    Entry db, dbx, dbt;
    int rc;
  } cases[] = {
      {"forged issuer", "forged.efi", {Entry::CertHash, model::Int, model::Sha256}, {}, {}, 1},
      {"genuine signer, same db", "sha256.efi", {Entry::CertHash, model::Int, model::Sha256}, {}, {}, 0},
      {"uncarried anchor revoked by hash",
       "sha256.efi",
       dbCa,
       {Entry::CertHash, model::Ca, model::Sha512, model::AfterStamp},
       {},
       1},
      {"another root revoked by hash",
       "sha256.efi",
       dbCa,
       {Entry::CertHash, model::Other, model::Sha512, model::AfterStamp},
       {},
       0},
      {"SHA-1 digest in dbx", "sha256.efi", dbCa, {Entry::Digest, model::Ca, model::Sha1}, {}, 1},
      {"another SHA-1 digest in dbx",
       "sha256.efi",
       dbCa,
       {Entry::Digest, model::Ca, model::Sha1, model::NoTime, false},
       {},
       0},
      {"image digest in dbt",
       "stamped.efi",
       dbCa,
       {Entry::CertHash, model::Signer, model::Sha256, model::AfterStamp},
       {Entry::Digest, model::Ca, model::Sha256},
       1},
      {"time stamp verified by dbt",
       "stamped.efi",
       dbCa,
       {Entry::CertHash, model::Signer, model::Sha256, model::AfterStamp},
       {Entry::X509, model::Tsa},
       0},
      {"short hash entry",
       "stamped.efi",
       dbCa,
       {Entry::CertHash, model::Signer, model::Sha256, model::HalfTime},
       {Entry::X509, model::Tsa},
       1},
      // A dbx list of the wrong entry size: the dbx does not parse, and
      // refuses every image, whoever signed it.
      {"short hash entry of another signer",
       "stamped.efi",
       dbCa,
       {Entry::CertHash, model::Stranger, model::Sha256, model::HalfTime},
       {Entry::X509, model::Tsa},
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> args = {"--images", FW_IMAGE_DIR};
    for (auto [flag, entry] : {std::pair{"--db", &c.db}, {"--dbx", &c.dbx}, {"--dbt", &c.dbt}}) {
      if (entry->kind == Entry::None) continue;
      std::string path = img.File(std::string(flag + 2) + ".esl");
      pki::WriteFile(path, lists.Of(*entry));
      args.insert(args.end(), {flag, path});
    }
    args.push_back(img.File(c.file));
    std::ostringstream out, err;
    EXPECT_EQ(c.rc, tools::RunImageCheck(args, out, err)) << out.str() << err.str();
  }
}

}  // namespace
