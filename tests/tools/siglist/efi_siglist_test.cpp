// efi-siglist against independent witnesses: efitools reads the lists we
// write and we read what it writes, sign-efi-sig-list makes the same
// authenticated payload byte for byte, openssl verifies our signature over
// the bytes UEFI says it covers, and pesign gives the digests of Debian's
// signed binaries.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "tests/support/files.h"
#include "tests/support/pki.h"
#include "tests/support/sig_list_builder.h"
#include "tests/support/tools.h"
#include "tools/siglist/siglist_tool.h"

namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using Bytes = std::vector<uint8_t>;

const std::string kDebian = std::string(FW_SOURCE_DIR) + "/build/debian-signed/bin";
const std::string kAssets = std::string(FW_SOURCE_DIR) + "/build/scenario-assets";
// Given to efitools with -g and to our tool with --owner. The owner is stored in each
// EFI_SIGNATURE_DATA, so whole lists compare equal only when both sides are told the same one.
constexpr const char* kOwnerText = "11111111-2222-3333-4444-555555555555";

// EFI_CERT_X509_GUID and EFI_CERT_SHA256_GUID as stored, written out here
// from the registry form.
const Bytes kX509Type = {0xA1, 0x59, 0xC0, 0xA5, 0xE4, 0x94, 0xA7, 0x4A,
                         0x87, 0xB5, 0xAB, 0x15, 0x5C, 0x2B, 0xF0, 0x72};
const Bytes kSha256Type = {0x26, 0x16, 0xC4, 0xC1, 0x4C, 0x50, 0x92, 0x40,
                           0xAC, 0xA9, 0x41, 0xF9, 0x36, 0x93, 0x43, 0x28};

support::ToolRun Siglist(const std::vector<std::string>& args) { return support::RunTool(tools::RunEfiSiglist, args); }

// Offsets as the reports print them: 0x and upper-case hex.
std::string HexOffset(size_t v) {
  char b[32];
  // The prefix is written out because %#zX would print a capital 0X and drop it for zero. So 0
  // becomes 0x0 and 104 becomes 0x68. The longest 64-bit value needs 19 bytes with its terminator.
  snprintf(b, sizeof b, "0x%zX", v);
  return b;
}

// Gives each test its own workshop holding kek.key and a self-signed kek.pem. The certificate is
// made anew each time, so its bytes and hashes differ between runs, and a test must take expected
// values from files made in the same run. Tests that need no key use plain TEST and a local
// workshop.
class SiglistTest : public ::testing::Test {
 protected:
  // A skip or a fatal failure here keeps the test body from running, so the bodies can rely on
  // kek.key and kek.pem. Tests that need further programs, such as sign-efi-sig-list or
  // osslsigncode, add a check of their own.
  void SetUp() override {
    SKIP_UNLESS_INSTALLED("openssl", "cert-to-efi-sig-list");
    ASSERT_TRUE(w.TakeKey("kek") && w.Run("openssl req -x509 -new -key kek.key -out kek.pem -days 365 "
                                          "-subj /CN=Workbench\\ KEK"))
        << w.Log();
  }
  std::string P(const std::string& n) const { return w.Path(n); }
  pki::Workshop w;
};

TEST_F(SiglistTest, CertificateListsAreThoseEfitoolsWrites) {
  // Our X.509 list and certificate-hash list against efitools' own, byte for
  // byte; a DER certificate gives the same list as its PEM form.
  ASSERT_TRUE(w.Run(std::string("cert-to-efi-sig-list -g ") + kOwnerText + " kek.pem theirs.esl && " +
                    "cert-to-efi-hash-list -g " + kOwnerText +
                    " -s 256 -t '2023-04-05 06:07:08' kek.pem theirs-hash.esl && "
                    "openssl x509 -in kek.pem -outform DER -out kek.der"))
      << w.Log();
  auto r = Siglist({"make", "--cert", P("kek.der"), "--owner", kOwnerText, "-o", P("ours.esl")});
  ASSERT_EQ(0, r.rc) << r.err;
  EXPECT_EQ(pki::ReadFile(P("theirs.esl")), pki::ReadFile(P("ours.esl")));
  // The revocation time is part of a certificate-hash entry, so it must match the -t given to
  // efitools. No --hash is passed, while efitools is told -s 256, so this also holds the tool to
  // SHA-256 as its default.
  r = Siglist({"make", "--cert-hash", P("kek.pem"), "--revoked-at", "2023-04-05 06:07:08", "--owner", kOwnerText, "-o",
               P("ours-hash.esl")});
  ASSERT_EQ(0, r.rc) << r.err;
  EXPECT_EQ(pki::ReadFile(P("theirs-hash.esl")), pki::ReadFile(P("ours-hash.esl")));
  // And efitools reads the certificate back out of ours.
  ASSERT_TRUE(
      w.Run("sig-list-to-certs ours.esl back && openssl x509 -inform DER -in back-0.der -outform DER -out b.der"))
      << w.Log();
  EXPECT_EQ(pki::ReadFile(P("kek.der")), pki::ReadFile(P("b.der")));
}

// Joins an X.509 list and a SHA-384 certificate-hash list into one file, checks the report against
// what went in, then wraps the same lists in two ways. The offsets must then move by the length of
// the wrapping.
TEST_F(SiglistTest, ShowReadsEfitoolsLists) {
  SKIP_UNLESS_INSTALLED("sign-efi-sig-list");
  ASSERT_TRUE(w.Run(std::string("cert-to-efi-sig-list -g ") + kOwnerText + " kek.pem a.esl && " +
                    "cert-to-efi-hash-list -g " + kOwnerText + " -s 384 -t '2023-04-05 06:07:08' kek.pem b.esl && " +
                    "cat a.esl b.esl > both.esl && openssl x509 -in kek.pem -noout -enddate > end.txt"))
      << w.Log();
  auto r = Siglist({"show", "--json", P("both.esl")});
  ASSERT_EQ(0, r.rc) << r.err;
  auto doc = nlohmann::json::parse(r.out);
  ASSERT_EQ(2u, doc["lists"].size());
  EXPECT_EQ("EFI_CERT_X509_GUID", doc["lists"][0]["type"]);
  const auto& cert = doc["lists"][0]["entries"][0];
  EXPECT_EQ("/CN=Workbench KEK", cert["subject"]);
  EXPECT_EQ("/CN=Workbench KEK", cert["issuer"]);
  EXPECT_EQ("11111111-2222-3333-4444-555555555555", cert["owner"]);
  EXPECT_EQ("EFI_CERT_X509_SHA384_GUID", doc["lists"][1]["type"]);
  EXPECT_EQ("2023-04-05 06:07:08", doc["lists"][1]["entries"][0]["revoked_at"]);
  EXPECT_EQ(96u, std::string(doc["lists"][1]["entries"][0]["tbs_digest"]).size());
  // The entry's offset is where its EFI_SIGNATURE_DATA lies: after list 0 and a header.
  Bytes a = pki::ReadFile(P("a.esl"));
  // A list header is a 16-byte type GUID and three 32-bit sizes, 28 bytes in all, and these lists
  // have no signature header behind it. List 1 begins where a.esl ends.
  EXPECT_EQ(HexOffset(a.size() + 28), doc["lists"][1]["entries"][0]["offset"]);

  // The same lists as an efivarfs file and inside an authenticated payload:
  // offsets count from the file's start.
  ASSERT_TRUE(pki::WriteFile(P("var"), sigdb::Cat({{0x27, 0, 0, 0}, pki::ReadFile(P("both.esl"))})));
  ASSERT_TRUE(w.Run("sign-efi-sig-list -t '2024-01-01 00:00:00' -k kek.key -c kek.pem db both.esl both.auth"))
      << w.Log();
  Bytes auth = pki::ReadFile(P("both.auth"));
  // The payload opens with a 16-byte EFI_TIME. The WIN_CERTIFICATE after it starts with dwLength,
  // which counts its own header as well as the signature, so the two together reach to the first
  // list.
  size_t header = 16 + sigdb::Rd32(&auth[16]);
  struct Form {
    const char* file;
    const char* form;
    // Bytes in front of the first list: the 4 attribute bytes efivarfs puts before a variable's
    // data, or the whole authentication header. With 4, the first entry lies at 4 + 28 = 32,
    // printed as 0x20.
    size_t skip;
  };
  for (const Form& f : {Form{"var", "efivarfs", 4}, Form{"both.auth", "authenticated", header}}) {
    SCOPED_TRACE(f.file);
    auto j = nlohmann::json::parse(Siglist({"show", "--json", P(f.file)}).out);
    EXPECT_THAT(std::string(j["summary"]), HasSubstr(std::string(": ") + f.form + ", 2 lists, 2 entries, well formed"));
    EXPECT_EQ(HexOffset(f.skip), j["lists"][0]["offset"]);
    EXPECT_EQ(HexOffset(f.skip + 28), j["lists"][0]["entries"][0]["offset"]);
  }
}

TEST_F(SiglistTest, ImageDigestIsTheOneEfitoolsAndOsslsigncodeCompute) {
  SKIP_UNLESS_INSTALLED("hash-to-efi-sig-list");
  if (!fs::exists(kAssets + "/signed.efi")) GTEST_SKIP() << "run scripts/scenario-assets first";
  ASSERT_TRUE(w.Run("hash-to-efi-sig-list " + kAssets + "/signed.efi theirs.esl")) << w.Log();
  auto r = Siglist({"make", "--image", kAssets + "/signed.efi", "-o", P("ours.esl")});
  ASSERT_EQ(0, r.rc) << r.err;
  Bytes ours = pki::ReadFile(P("ours.esl")), theirs = pki::ReadFile(P("theirs.esl"));
  // One SHA-256 entry makes 28 bytes of list header, 16 of owner and 32 of digest. The sizes are
  // asserted because the slices below would otherwise run outside the vectors. The owner, bytes 28
  // to 43, is not compared, since neither tool is told one.
  ASSERT_EQ(76u, ours.size());
  ASSERT_EQ(76u, theirs.size());
  EXPECT_EQ(Bytes(ours.begin(), ours.begin() + 16), kSha256Type);
  EXPECT_EQ(Bytes(ours.begin() + 44, ours.end()), Bytes(theirs.begin() + 44, theirs.end()));
  // hash-to-efi-sig-list can write a zero digest, so two lists of zeros would agree without
  // proving anything.
  EXPECT_NE(Bytes(32, 0), Bytes(ours.begin() + 44, ours.end()));
}

TEST_F(SiglistTest, Sha384AndSha512DigestsAreOsslsigncodesCalculatedOnes) {
  SKIP_UNLESS_INSTALLED("osslsigncode");
  if (!fs::exists(kAssets + "/unsigned.efi")) GTEST_SKIP() << "run scripts/scenario-assets first";
  for (const char* hash : {"sha384", "sha512"}) {
    SCOPED_TRACE(hash);
    // What follows the semicolon runs whatever verify returned, since only the digest it prints
    // matters. The pipeline keeps the text after the colon and makes it lower case, as our report
    // prints it. Its status is that of the last tr, so a missing line shows up as an empty calc
    // and not here.
    ASSERT_TRUE(w.Run(std::string("rm -f s.efi && osslsigncode sign -certs kek.pem -key kek.key -h ") + hash + " -in " +
                      kAssets +
                      "/unsigned.efi -out s.efi && osslsigncode verify -in s.efi > verify.txt 2>&1; "
                      "grep 'Calculated message digest' verify.txt | tr -d ' ' | cut -d: -f2 | tr A-F a-f > calc.txt"))
        << w.Log();
    std::string calc = support::ReadText(P("calc.txt"));
    while (!calc.empty() && (calc.back() == '\n' || calc.back() == '\r')) calc.pop_back();
    // The image now carries a signature. An Authenticode digest leaves out the checksum, the
    // certificate table's directory entry and the table itself, so it is still the digest that was
    // signed.
    auto r = Siglist({"make", "--hash", hash, "--image", P("s.efi"), "-o", P("s.esl")});
    ASSERT_EQ(0, r.rc) << r.err;
    auto doc = nlohmann::json::parse(Siglist({"show", "--json", P("s.esl")}).out);
    EXPECT_EQ(std::string("EFI_CERT_") + (hash[3] == '3' ? "SHA384" : "SHA512") + "_GUID", doc["lists"][0]["type"]);
    EXPECT_EQ(calc, doc["lists"][0]["entries"][0]["digest"]);
    EXPECT_EQ(std::string(hash) == "sha384" ? 96u : 128u, calc.size());
  }
}

TEST(Siglist, DebianSignedBinariesGivePesignsDigest) {
  SKIP_UNLESS_INSTALLED("pesign");
  for (const char* name : {"shimx64", "grubx64", "mmx64", "fbx64", "vmlinuz"}) {
    std::string file = kDebian + "/" + name + ".efi";
    // This ends the whole test at the first missing file, so the names after it are not tried.
    if (!fs::exists(file)) GTEST_SKIP() << file << " is missing (scripts/debian-signed fetches it)";
    pki::Workshop w;
    ASSERT_TRUE(w.Run("pesign -h -i " + file + " > pesign.txt")) << w.Log();
    std::string pesign = support::ReadText(w.Path("pesign.txt"));
    auto r = Siglist({"make", "--image", file, "-o", w.Path("l.esl")});
    ASSERT_EQ(0, r.rc) << r.err;
    auto show = Siglist({"show", "--json", w.Path("l.esl")});
    auto doc = nlohmann::json::parse(show.out);
    std::string digest = doc["lists"][0]["entries"][0]["digest"];
    EXPECT_THAT(pesign, HasSubstr(digest)) << name;
    // Where efitools' hash-to-efi-sig-list gets a digest at all (it writes
    // zeros for most signed binaries), ours reads its list and agrees.
    if (!support::Installed("hash-to-efi-sig-list")) continue;
    ASSERT_TRUE(w.Run("hash-to-efi-sig-list " + file + " theirs.esl")) << w.Log();
    auto theirs = nlohmann::json::parse(Siglist({"show", "--json", w.Path("theirs.esl")}).out);
    std::string their_digest = theirs["lists"][0]["entries"][0]["digest"];
    if (their_digest != std::string(64, '0')) EXPECT_EQ(digest, their_digest) << name;
  }
}

TEST(Siglist, ShowNamesEachFaultWhereItLiesAndWhatTheFirmwareDoes) {
  using sigdb::Cat;
  using sigdb::Le32;
  // One entry makes 28 + 16 + 32 = 76 bytes, so a defect in the list that follows it is expected
  // at 0x4C.
  Bytes good = sigdb::SignatureList(gEfiCertSha256Guid, {Bytes(32, 0xAB)});
  // Signature size 8: below the owner's 16 bytes; the firmware passes the list by.
  Bytes small = Cat({sigdb::GuidBytes(gEfiCertSha256Guid), Le32(28 + 8), Le32(0), Le32(8), Bytes(8, 1)});
  // 20 bytes after one whole 48-byte entry.
  Bytes ragged = Cat({sigdb::GuidBytes(gEfiCertSha256Guid), Le32(28 + 48 + 20), Le32(0), Le32(48), Bytes(68, 2)});
  // A list size past the end: the walk stops there.
  Bytes overlong = Cat({sigdb::GuidBytes(gEfiCertSha256Guid), Le32(4096), Le32(0), Le32(48), Bytes(48, 3)});
  // Well framed, but entries of a size the type does not have: a 24-byte
  // SHA-256 digest, a certificate hash without its revocation time.
  Bytes short_digest = sigdb::SignatureList(gEfiCertSha256Guid, {Bytes(24, 4)});
  // An entry of this type should hold 16 bytes of owner, 32 of hash and 16 of EFI_TIME, 64 in all.
  // Without the time it has 48.
  Bytes no_time = sigdb::SignatureList(gEfiCertX509Sha256Guid, {Bytes(32, 5)});
  // A list that is passed over still counts in lists though it adds no entries: small is 36 bytes
  // long and framed well enough to step across, so small then good gives 2 lists and 1 entry.
  // After a list size that overruns the file there is no next list to find, so good, overlong,
  // good gives 1 and 1.
  struct Case {
    const char* name;
    Bytes bytes;
    size_t lists;    // lists the firmware reads
    size_t entries;  // entries in them
    // Offset where the faulty list starts, not of the bad bytes within it: the 20 stray bytes are
    // reported at 0x4C too.
    size_t fault_at;
    const char* fault;
    bool stops;
  };
  const Case cases[] = {
      {"skipped list, later list still read", Cat({small, good}), 2, 1, 0, "bad signature size 8", false},
      {"bytes after the last entry", Cat({good, ragged}), 2, 2, good.size(), "20 bytes after", false},
      {"list size past the end", Cat({good, overlong, good}), 1, 1, good.size(), "bad size 4096", true},
      {"header cut short", Cat({good, Bytes(10, 0)}), 1, 1, good.size(), "cut short", true},
      {"digest of the wrong size", Cat({good, short_digest}), 2, 2, good.size(),
       "(EFI_CERT_SHA256_GUID) has SignatureSize 40, not 48", false},
      {"certificate hash without its time", Cat({no_time, good}), 2, 2, 0,
       "(EFI_CERT_X509_SHA256_GUID) has SignatureSize 48, not 64", false},
  };
  pki::Workshop w;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(pki::WriteFile(w.Path("f.esl"), c.bytes));
    auto r = Siglist({"show", "--json", w.Path("f.esl")});
    EXPECT_EQ(1, r.rc);
    auto doc = nlohmann::json::parse(r.out);
    size_t entries = 0;
    for (const auto& l : doc["lists"]) entries += l["entries"].size();
    EXPECT_EQ(c.lists, doc["lists"].size());
    EXPECT_EQ(c.entries, entries);
    ASSERT_EQ(1u, doc["faults"].size());
    EXPECT_EQ(HexOffset(c.fault_at), doc["faults"][0]["offset"]);
    EXPECT_THAT(std::string(doc["faults"][0]["fault"]), HasSubstr(c.fault));
    EXPECT_THAT(std::string(doc["faults"][0]["firmware"]), HasSubstr(c.stops ? "no list from here on" : "passes over"));
    // Demanded for both kinds of fault: even a list the walk steps over makes a dbx that does not
    // parse, and that refuses every image.
    EXPECT_THAT(std::string(doc["faults"][0]["firmware"]), HasSubstr("in dbx it refuses every image"));
  }
}

TEST(Siglist, MergeAppendsOnlyEntriesNotPresentAndKeepsTheFirstFile) {
  pki::Workshop w;
  Bytes a = sigdb::SignatureList(gEfiCertSha256Guid, {Bytes(32, 1), Bytes(32, 2)});
  // One entry A has, one new, and the new one again under another owner (a
  // different EFI_SIGNATURE_DATA, so it is added too).
  Bytes b = sigdb::SignatureList(gEfiCertSha256Guid, {Bytes(32, 2), Bytes(32, 3)});
  EFI_GUID other = sigdb::kOwner;
  other.Data1 = 0x99999999;
  Bytes c = sigdb::SignatureList(gEfiCertSha256Guid, {Bytes(32, 3)}, other);
  ASSERT_TRUE(pki::WriteFile(w.Path("a.esl"), a) && pki::WriteFile(w.Path("b.esl"), b) &&
              pki::WriteFile(w.Path("c.esl"), c));
  auto r =
      Siglist({"merge", w.Path("a.esl"), w.Path("b.esl"), w.Path("b.esl"), w.Path("c.esl"), "-o", w.Path("m.esl")});
  ASSERT_EQ(0, r.rc) << r.err;
  // b twice and c once offer 2 + 2 + 1 = 5 entries. The first b adds only its digest of 3s, the
  // second b adds nothing, and c adds its one. So duplicates are judged against what has been
  // merged so far, not against the first file alone.
  EXPECT_THAT(r.out, HasSubstr("2 of 5 entries added (3 already present)"));
  Bytes m = pki::ReadFile(w.Path("m.esl"));
  Bytes expected =
      sigdb::Cat({a, sigdb::SignatureList(gEfiCertSha256Guid, {Bytes(32, 3)}), c});  // A untouched, then the news
  EXPECT_EQ(expected, m);

  EXPECT_EQ(0, Siglist({"diff", w.Path("a.esl"), w.Path("a.esl")}).rc);
  auto d = Siglist({"diff", w.Path("a.esl"), w.Path("m.esl")});
  EXPECT_EQ(1, d.rc);
  EXPECT_THAT(d.out, HasSubstr("0 only in " + w.Path("a.esl") + ", 2 only in " + w.Path("m.esl")));
  EXPECT_THAT(d.out, HasSubstr("+ EFI_CERT_SHA256_GUID 0303"));
}

TEST_F(SiglistTest, AuthPayloadIsSignEfiSigListsAndOpensslVerifiesIt) {
  SKIP_UNLESS_INSTALLED("sign-efi-sig-list");
  ASSERT_TRUE(w.Run(std::string("cert-to-efi-sig-list -g ") + kOwnerText + " kek.pem kek.esl")) << w.Log();
  // RSA PKCS#1 v1.5 signatures are deterministic: the same inputs give the same bytes.
  for (bool append : {false, true}) {
    // The variable's name and vendor GUID are signed but not stored in the payload. KEK lies under
    // another vendor GUID than db and dbx, so equal bytes show that the tool chose the right one
    // for each.
    for (const char* var : {"db", "dbx", "KEK"}) {
      SCOPED_TRACE(std::string(var) + (append ? " append" : " replace"));
      ASSERT_TRUE(w.Run(std::string("sign-efi-sig-list ") + (append ? "-a " : "") +
                        "-t '2024-02-03 04:05:06' -k kek.key -c kek.pem " + var + " kek.esl theirs.auth"))
          << w.Log();
      std::vector<std::string> args = {"auth",       "--var",        var,
                                       "--key",      P("kek.key"),   "--cert",
                                       P("kek.pem"), "--time",       "2024-02-03 04:05:06",
                                       "-o",         P("ours.auth"), P("kek.esl")};
      if (append) args.push_back("--append");
      auto r = Siglist(args);
      ASSERT_EQ(0, r.rc) << r.err;
      EXPECT_EQ(pki::ReadFile(P("theirs.auth")), pki::ReadFile(P("ours.auth")));
    }
  }
  // openssl over the bytes UEFI defines: name (UCS-2, no terminator), vendor
  // GUID, attributes, time stamp, data. Here: db, replace.
  auto r = Siglist({"auth", "--var", "db", "--key", P("kek.key"), "--cert", P("kek.pem"), "--time",
                    "2024-02-03 04:05:06", "-o", P("db.auth"), P("kek.esl")});
  ASSERT_EQ(0, r.rc) << r.err;
  Bytes auth = pki::ReadFile(P("db.auth")), list = pki::ReadFile(P("kek.esl"));
  uint32_t len = sigdb::Rd32(&auth[16]);
  ASSERT_EQ(auth.size(), 16 + len + list.size());
  // Byte 40 is past the 16-byte time, the 8-byte WIN_CERTIFICATE header and the 16-byte
  // certificate type GUID. From there to the list lies the bare SignedData.
  Bytes sd(auth.begin() + 40, auth.begin() + 16 + len);
  // ContentInfo { signedData, [0] SignedData } for openssl, which reads that form.
  auto der_len = [](size_t n) {
    // A DER length is one byte below 0x80, else here 0x82 and two big-endian bytes, so 300 becomes
    // 82 01 2C. The long form fits 0x100 to 0xFFFF, where the lengths of a SignedData with its
    // certificate and RSA signature fall.
    return n < 0x80 ? Bytes{static_cast<uint8_t>(n)}
                    : Bytes{0x82, static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)};
  };
  Bytes inner = sigdb::Cat({{0xA0}, der_len(sd.size()), sd});
  Bytes body = sigdb::Cat({{0x06, 0x09, 0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x07, 0x02}, inner});
  Bytes info = sigdb::Cat({{0x30}, der_len(body.size()), body});
  Bytes covered = {'d', 0, 'b', 0};
  // EFI_IMAGE_SECURITY_DATABASE_GUID d719b2cb-3d3a-4596-a3bc-dad00e67656f, stored.
  Bytes vendor = {0xCB, 0xB2, 0x19, 0xD7, 0x3A, 0x3D, 0x96, 0x45, 0xA3, 0xBC, 0xDA, 0xD0, 0x0E, 0x67, 0x65, 0x6F};
  // The signed order differs from the file's: the time comes after the attributes here, but first
  // in the payload. It must be the time given with --time, or the check below fails.
  covered = sigdb::Cat({covered, vendor, {0x27, 0, 0, 0}, sigdb::EfiTime(2024, 2, 3, 4, 5, 6), list});
  ASSERT_TRUE(pki::WriteFile(P("p7.der"), info) && pki::WriteFile(P("covered.bin"), covered));
  EXPECT_TRUE(
      w.Run("openssl cms -verify -binary -inform DER -in p7.der -content covered.bin -CAfile kek.pem "
            "-purpose any -out /dev/null"))
      << w.Log();
  // One changed bit in the list must break the signature; otherwise the success above would say
  // nothing about the content.
  covered.back() ^= 1;
  ASSERT_TRUE(pki::WriteFile(P("covered.bin"), covered));
  EXPECT_FALSE(
      w.Run("openssl cms -verify -binary -inform DER -in p7.der -content covered.bin -CAfile kek.pem "
            "-purpose any -out /dev/null"));
}

TEST_F(SiglistTest, VerifyAuthNamesVariableAndSignerAndRefusesLookAlikes) {
  SKIP_UNLESS_INSTALLED("sign-efi-sig-list");
  // "impostor" has the KEK's subject name but a key of its own.
  ASSERT_TRUE(w.TakeKey("kek-impostor", "imp.key") &&
              w.Run(std::string("cert-to-efi-sig-list -g ") + kOwnerText + " kek.pem kek.esl && " +
                    "openssl req -x509 -new -key imp.key -out imp.pem -days 365 "
                    "-subj /CN=Workbench\\ KEK && "
                    "sign-efi-sig-list -a -t '2024-02-03 04:05:06' -k kek.key -c kek.pem dbx kek.esl dbx.auth && "
                    "sign-efi-sig-list -t '2024-02-03 04:05:06' -k imp.key -c imp.pem db kek.esl imp.auth"))
      << w.Log();
  Bytes good = pki::ReadFile(P("dbx.auth"));
  Bytes tampered = good;
  tampered.back() ^= 1;
  Bytes zone = good;
  // In EFI_TIME the fields up to Pad1 take 8 bytes and Nanosecond 4, so TimeZone begins at byte
  // 12, and 0x3C sets it to 60 minutes.
  zone[12] = 0x3C;  // TimeZone: UEFI requires zero in a time-based payload
  // The SignedData's SHA-256 OID turned into another of its length.
  Bytes digest = good;
  const Bytes sha256 = {0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x01};
  auto at = std::search(digest.begin(), digest.end(), sha256.begin(), sha256.end());
  ASSERT_NE(digest.end(), at);
  // brainpoolP512r1 (1.3.36.3.3.2.8.1.1.13), of the same encoded length: a curve, no digest.
  const Bytes curve = {0x06, 0x09, 0x2B, 0x24, 0x03, 0x03, 0x02, 0x08, 0x01, 0x01, 0x0D};
  std::copy(curve.begin(), curve.end(), at);
  ASSERT_TRUE(pki::WriteFile(P("tampered.auth"), tampered) && pki::WriteFile(P("zone.auth"), zone) &&
              pki::WriteFile(P("short.auth"), Bytes(good.begin(), good.begin() + 30)) &&
              pki::WriteFile(P("digest.auth"), digest));
  // rc tells a refusal from a payload that cannot be read: short.auth keeps 30 bytes, fewer than
  // the 40 in front of the SignedData, and gives 2, while the other rows that fail give 1.
  struct Case {
    const char* payload;
    int rc;
    const char* reason;
  };
  const Case cases[] = {
      {"dbx.auth", 0, "signed for dbx (append)"},          {"imp.auth", 1, "does not chain to any certificate"},
      {"tampered.auth", 1, "covers this data for none"},   {"zone.auth", 1, "time zone"},
      {"digest.auth", 1, "digest algorithm that is none"}, {"short.auth", 2, "shorter than an authentication header"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.payload);
    // No variable is named on the command line and the payload does not store one, so the tool has
    // to find by itself which name and attributes the signature covers.
    auto r = Siglist({"verify-auth", P(c.payload), "--kek", P("kek.esl")});
    EXPECT_EQ(c.rc, r.rc);
    EXPECT_THAT(r.out + r.err, HasSubstr(c.reason));
  }
  auto r = Siglist({"verify-auth", "--json", P("dbx.auth"), "--kek", P("kek.esl")});
  auto doc = nlohmann::json::parse(r.out);
  EXPECT_EQ("dbx", doc["variable"]);
  EXPECT_EQ(true, doc["append"]);
  EXPECT_EQ("list 0 entry 0 (/CN=Workbench KEK)", doc["verified_by"]);
}

TEST(Siglist, BadInputAndUsage) {
  pki::Workshop w;
  // Read as a signature list, its size field would be 0x5A5A5A5A, far past the 100 bytes, so
  // nothing parses.
  ASSERT_TRUE(pki::WriteFile(w.Path("junk"), Bytes(100, 0x5A)));
  // Some cases name files that are not made here, such as x or k, and still expect the complaint
  // about an option, so options have to be judged before files are opened. 2023-02-30 has the
  // right form but is no calendar day.
  const support::CliCase cases[] = {
      {"no command", {}, 2, "", "no command"},
      {"unknown command", {"frob"}, 2, "", "unknown command frob"},
      {"cert-hash without time", {"make", "--cert-hash", "x.pem", "-o", w.Path("o")}, 2, "", "needs --revoked-at"},
      {"bad time", {"make", "--cert-hash", "x", "--revoked-at", "2023-02-30 00:00:00", "-o", "o"}, 2, "", "UTC time"},
      {"bad owner", {"make", "--cert", "x", "--owner", "nope", "-o", "o"}, 2, "", "--owner takes a GUID"},
      {"not a PE image", {"make", "--image", w.Path("junk"), "-o", w.Path("o")}, 2, "", "computes no digest"},
      {"no driver",
       {"make", "--images", w.Path("none"), "--image", w.Path("junk"), "-o", w.Path("o")},
       2,
       "",
       "ImageAuthDxe.efi"},
      {"not a certificate", {"make", "--cert", w.Path("junk"), "-o", w.Path("o")}, 2, "", "not an X.509 certificate"},
      {"unknown variable", {"auth", "--var", "Boot0000", "--key", "k", "--cert", "c", "-o", "o", "l"}, 2, "", "--var"},
      {"diff needs two", {"diff", w.Path("junk")}, 2, "", "diff takes two files"},
      // Merged or signed, bytes the firmware cannot parse would pass for lists.
      {"merge of no list", {"merge", w.Path("junk"), w.Path("junk"), "-o", w.Path("o")}, 2, "", "firmware parses"},
      {"auth of no list",
       {"auth", "--var", "dbx", "--key", w.Path("junk"), "--cert", w.Path("junk"), "-o", w.Path("o"), w.Path("junk")},
       2,
       "",
       "firmware parses"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = Siglist(c.args);
    EXPECT_EQ(c.rc, r.rc);
    EXPECT_THAT(r.err, HasSubstr(c.in_err));
  }
  // A failed command must leave no output file behind, as a partial list could later be taken for
  // a good one.
  EXPECT_FALSE(fs::exists(w.Path("o")));
}

}  // namespace
