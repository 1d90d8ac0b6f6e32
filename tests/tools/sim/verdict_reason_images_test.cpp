// The reasons the tools give for verdicts, on the shipped ImageAuthDxe.efi:
// images signed by osslsigncode under chains openssl made, lists as a
// platform owner enrols them, damaged files, failing and absent services.
// Each reason names what decided, a refused image is never given a reason
// that allows, and where what the test bed saw and the driver's status part,
// the status stands and the reason says "unexplained".
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <regex>

#include "platform/crypto_service.h"
#include "tests/image_auth/secure_boot_model.h"
#include "tests/support/image_tools.h"
#include "tests/support/pe_builder.h"
#include "tests/support/sig_list_builder.h"
#include "tools/sim/secure_boot_bench.h"

namespace {

using model::Entry;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using Bytes = std::vector<uint8_t>;

const std::string kDriver = std::string(FW_IMAGE_DIR) + "/ImageAuthDxe.efi";

// The shipped driver started on a platform with these settings (unreadable
// when empty); Ready() installs IMAGE_VERIFY_READY_PROTOCOL and signals the
// end of DXE, as a boot has done by the time disk images come.
struct Bench {
  // Declared ahead of sb, which is built on it: members are constructed in this order and
  // destroyed in reverse.
  sim::Platform p;
  sim::SecureBootBench sb{p};
  // The settings go in before the driver is started, so it finds them from its first read on. A
  // setting without bytes makes the read fail with EFI_DEVICE_ERROR, which is not the same as a
  // variable that is absent. Callers pass plain numbers or std::nullopt.
  explicit Bench(model::Setting secure_boot = 1, model::Setting audit_mode = 0) {
    auto set = [&](const std::u16string& name, const model::Setting& v) {
      if (v.bytes)
        p.Bed().SetVariable(name, gEfiGlobalVariableGuid, *v.bytes);
      else
        p.Bed().FailVariableRead(name, EFI_DEVICE_ERROR);
    };
    set(u"SecureBoot", secure_boot);
    set(u"AuditMode", audit_mode);
    p.StartDriver(kDriver);
  }
  // The interface is only an address to install. The static variable keeps it valid after this
  // method returns, while the platform still holds it.
  void VerifyReady() {
    static int ready = 0;
    p.Run([&] { p.Bed().Install(gImageVerifyReadyProtocolGuid, &ready); }, nullptr);
  }
  // Kept apart from VerifyReady so that a case can have one without the other: verification ready
  // without the end of DXE defers a removable image, and the reverse leaves verification not on
  // yet.
  void EndOfDxe() {
    p.Run([&] { p.Bed().SignalGroup(gEfiEndOfDxeEventGroupGuid); }, nullptr);
  }
  Bench& Ready() {
    VerifyReady();
    EndOfDxe();
    return *this;
  }
  // Each call sets all three databases, so a Bench that serves many cases carries no list from one
  // to the next.
  void Lists(const Bytes& db, const Bytes& dbx, const Bytes& dbt) {
    sb.SetDatabase(u"db", db);
    sb.SetDatabase(u"dbx", dbx);
    sb.SetDatabase(u"dbt", dbt);
  }
  // The blocked case further down blocks exactly the path built here, so the two must change
  // together, or the image would no longer meet the block.
  sim::Verdict Check(const Bytes& image, sim::Origin origin = sim::Origin::Fixed) {
    return sb.Authenticate(origin, sb.ImagePath(origin, u"\\EFI\\t.efi"), image);
  }
};

// Words that explain an allowed image, and words that explain a refusal.
const std::vector<std::string> kAllowing = {" verified by db ", " digest in db list", "not checked", "Secure Boot off",
                                            "not on yet"};
// The spaces and the word "list" in these texts matter. " verified by db " does not match
// "(verified by dbt list 0", which a refusal over a late time stamp contains, and " digest in db
// list" does not match "no digest in db (unsigned)", a refusal of an unsigned image.
const std::vector<std::string> kRefusing = {
    " in dbx ", "no valid signature", "not a valid PE", "refuses",          "revokes",
    "forbids",  "deferred",           "blocked",        "no crypto service"};

// A reason of the verdict's own kind, and explained.
void ExpectKind(const sim::Verdict& v) {
  EXPECT_TRUE(v.explained) << v.reason;
  EXPECT_THAT(v.reason, Not(StartsWith("unexplained")));
  // An audit-mode reason tells what would have happened, so it can hold refusing words such as "no
  // valid signature" while the status is EFI_SUCCESS. The word check below would reject it, hence
  // the early return.
  if (v.reason.rfind("audit mode", 0) == 0) {
    EXPECT_EQ(EFI_SUCCESS, v.status) << v.reason;
    return;
  }
  for (const std::string& w : EFI_ERROR(v.status) ? kAllowing : kRefusing) EXPECT_THAT(v.reason, Not(HasSubstr(w)));
}

// The signed images come from one shared set, and the tests skip with its own explanation when
// that could not be made. lists_ is built from img_ and must stay declared after it.
class Reasons : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!img_.ok) GTEST_SKIP() << img_.why;
  }
  pki::SignedImages& img_ = pki::SignedImages::Get();
  model::Lists lists_{img_};
};

// What decided, by name: the db or dbx entry and its certificate, the digest,
// the revocation and time-stamp times, the settings.
TEST_F(Reasons, NameWhatDecided) {
  const Entry dbCa{Entry::X509, model::Ca};
  // The time rows hang together. The image is stamped 2030-01-01, so a certificate revoked at
  // 2030-01-02 still lets it pass when dbt verifies the stamp, while one revoked at 2029-12-31
  // refuses it. Without a stamp that dbt verifies, the later date refuses too.
  struct Case {
    const char* what;
    const Bytes* image;
    // At most one entry goes into each database, and {} gives it none. A certificate-hash entry
    // with half a time has 16 + 32 + 8 = 56 bytes where 64 are due, which makes the whole dbx
    // unparsable rather than the one entry void.
    Entry db, dbx, dbt;
    // Only SecureBoot 0 together with an AuditMode other than 1 switches checking off. SecureBoot
    // 2 and unreadable settings enforce, and so does AuditMode 2, since only the value 1 means
    // audit.
    model::Setting secure_boot, audit_mode;
    bool allowed;
    const char* says;
  } cases[] = {
      {"db root", &img_.sha256, dbCa, {}, {}, 1, 0, true, " verified by db list 0 entry 0 (/CN=Test Root)"},
      {"db hash of the intermediate",
       &img_.sha256,
       {Entry::CertHash, model::Int, model::Sha256},
       {},
       {},
       1,
       0,
       true,
       " verified by db list 0 entry 0 (certificate hash of /CN=Test Intermediate)"},
      {"signer in dbx",
       &img_.sha256,
       dbCa,
       {Entry::X509, model::Signer},
       {},
       1,
       0,
       false,
       ": signer in dbx list 0 entry 0 (/CN=Test Signer)"},
      {"intermediate in dbx",
       &img_.sha256,
       dbCa,
       {Entry::X509, model::Int},
       {},
       1,
       0,
       false,
       ": chain certificate in dbx list 0 entry 0 (/CN=Test Intermediate)"},
      {"uncarried root revoked by hash",
       &img_.sha256,
       dbCa,
       {Entry::CertHash, model::Ca, model::Sha512, model::AfterStamp},
       {},
       1,
       0,
       false,
       ": chain certificate in dbx list 0 entry 0 (certificate hash of /CN=Test Root), revoked "
       "at 2030-01-02 00:00:00, no time stamp that dbt verifies"},
      {"time-stamped before the revocation",
       &img_.stamped,
       dbCa,
       {Entry::CertHash, model::Signer, model::Sha256, model::AfterStamp},
       {Entry::X509, model::Tsa},
       1,
       0,
       true,
       " verified by db list 0 entry 0 (/CN=Test Root)"},
      {"time-stamped after the revocation",
       &img_.stamped,
       dbCa,
       {Entry::CertHash, model::Int, model::Sha384, model::BeforeStamp},
       {Entry::X509, model::Tsa},
       1,
       0,
       false,
       "revoked at 2029-12-31 00:00:00, time stamp 2030-01-01 00:00:00 (verified by dbt list 0 entry 0 "
       "(/CN=Test Time Stamps))"},
      {"revocation time of no calendar",
       &img_.stamped,
       dbCa,
       {Entry::CertHash, model::Signer, model::Sha256, model::NoTime},
       {Entry::X509, model::Tsa},
       1,
       0,
       false,
       ": signer in dbx list 0 entry 0 (certificate hash of /CN=Test Signer), revoked at any "
       "time (no valid revocation time)"},
      // A certificate-hash entry too short for its time is a dbx that does not parse.
      {"revocation time cut short",
       &img_.stamped,
       dbCa,
       {Entry::CertHash, model::Signer, model::Sha256, model::HalfTime},
       {Entry::X509, model::Tsa},
       1,
       0,
       false,
       "dbx is malformed at offset 0x0: list 0 (EFI_CERT_X509_SHA256_GUID) has SignatureSize 56, not 64; the "
       "firmware refuses every image while its dbx does not parse"},
      {"an image digest in dbt is no time stamp",
       &img_.stamped,
       dbCa,
       {Entry::CertHash, model::Signer, model::Sha256, model::AfterStamp},
       {Entry::Digest, model::Ca, model::Sha256},
       1,
       0,
       false,
       "no time stamp that dbt verifies"},
      {"SHA-256 digest in dbx",
       &img_.sha256,
       dbCa,
       {Entry::Digest, model::Ca, model::Sha256},
       {},
       1,
       0,
       false,
       "SHA-256 digest in dbx list 0 entry 0"},
      {"SHA-1 digest in dbx",
       &img_.sha256,
       dbCa,
       {Entry::Digest, model::Ca, model::Sha1},
       {},
       1,
       0,
       false,
       "SHA-1 digest in dbx list 0 entry 0"},
      {"SHA-384 digest in db",
       &img_.unsigned_image,
       {Entry::Digest, model::Ca, model::Sha384},
       {},
       {},
       1,
       0,
       true,
       "SHA-384 digest in db list 0 entry 0"},
      {"SHA-1 digest in db allows nothing",
       &img_.unsigned_image,
       {Entry::Digest, model::Ca, model::Sha1},
       {},
       {},
       1,
       0,
       false,
       "no valid signature and no digest in db (unsigned)"},
      {"second signature verified",
       &img_.two,
       dbCa,
       {},
       {},
       1,
       0,
       true,
       " verified by db list 0 entry 0 (/CN=Test Root)"},
      {"forged issuer",
       &img_.forged,
       {Entry::CertHash, model::Int, model::Sha256},
       {},
       {},
       1,
       0,
       false,
       ": no db entry vouches for its signer /CN=Test Signer"},
      {"two refused, each by its own signer",
       &img_.two,
       {Entry::X509, model::Tsa},
       {},
       {},
       1,
       0,
       false,
       ": no db entry vouches for its signer /CN=Test Signer)"},
      {"stranger",
       &img_.stranger,
       dbCa,
       {},
       {},
       1,
       0,
       false,
       ": no db entry vouches for its signer /CN=Unrelated Signer"},
      {"audit mode",
       &img_.sha256,
       {},
       {},
       {},
       1,
       1,
       true,
       "audit mode, recorded: would be refused: no valid signature and no digest in db"},
      {"audit mode, signer in dbx",
       &img_.sha256,
       dbCa,
       {Entry::X509, model::Signer},
       {},
       1,
       1,
       true,
       "audit mode, recorded: would be refused: signature at "},
      {"audit mode 2 enforces",
       &img_.unsigned_image,
       {},
       {},
       {},
       1,
       2,
       false,
       "no valid signature and no digest in db"},
      {"Secure Boot off",
       &img_.unsigned_image,
       {},
       {},
       {},
       0,
       0,
       true,
       "Secure Boot off: \"SecureBoot\" reads 0 and \"AuditMode\" is not 1"},
      {"Secure Boot 2 is on", &img_.unsigned_image, {}, {}, {}, 2, 0, false, "no valid signature"},
      {"settings unreadable",
       &img_.unsigned_image,
       {},
       {},
       {},
       std::nullopt,
       std::nullopt,
       false,
       "no valid signature"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The constructor puts the settings in before the driver starts, so each row needs a new
    // platform. The databases are set only afterwards, so the expected verdicts also depend on the
    // driver reading them for the image instead of keeping what it saw at its start.
    Bench b(c.secure_boot, c.audit_mode);
    b.Ready();
    b.Lists(lists_.Of(c.db), lists_.Of(c.dbx), lists_.Of(c.dbt));
    sim::Verdict v = b.Check(*c.image);
    EXPECT_EQ(c.allowed, !EFI_ERROR(v.status)) << v.reason;
    EXPECT_THAT(v.reason, HasSubstr(c.says));
    ExpectKind(v);
  }
}

// The crypto service hashes at most 27 regions in a call, and regions that
// follow each other in the file are one. Sections whose data lie apart each
// add a region: with three header regions and data behind the sections, 23
// of them fit and 24 need 28, which no digest can be made of. Thirty
// sections back to back fit in the header's last region.
TEST_F(Reasons, NameARegionCountNoDigestFits) {
  using namespace imgtest;
  auto apart = [](int n) {
    PeSpec s;
    s.sections.clear();
    // Sections start at 0x1000, 0x1400, 0x1800 and so on, with less than 0x400 bytes of data each.
    // The gap between them is what keeps neighbours from being joined into one region.
    for (int i = 0; i < n; ++i) s.sections.push_back({.raw_pointer = 0x1000 + 0x400 * i});
    return MakePe(s);
  };
  PeSpec together;
  together.sections = std::vector<SectionSpec>(30);
  const Bytes fits = apart(23), too_many = apart(24), joined = MakePe(together);

  Bench b;
  b.Ready();
  // With empty databases both images are refused with the same status, so only the reason shows
  // whether a digest could be made.
  b.Lists({}, {}, {});
  sim::Verdict v = b.Check(too_many);
  EXPECT_EQ(EFI_ACCESS_DENIED, v.status);
  EXPECT_THAT(v.reason, HasSubstr("a digest could not be computed, which refuses: its headers, 24 sections with data "
                                  "and the data behind them need 28 regions even with adjacent ones joined, more than "
                                  "the 27 the crypto service hashes in one call"));
  ExpectKind(v);
  v = b.Check(fits);
  EXPECT_EQ(EFI_ACCESS_DENIED, v.status);
  EXPECT_THAT(v.reason, HasSubstr("no valid signature and no digest in db (unsigned)"));
  ExpectKind(v);

  // Signed, the digest its signature asks for cannot be made either.
  std::string scattered = imgtest::Scratch("scattered.efi");
  ASSERT_TRUE(imgtest::WriteFile(scattered, too_many));
  if (std::optional<std::string> signed_path = imgtest::SignImage(scattered, "sha256", scattered + ".signed")) {
    v = b.Check(imgtest::ReadFile(*signed_path));
    EXPECT_EQ(EFI_ACCESS_DENIED, v.status);
    EXPECT_THAT(v.reason, HasSubstr("the SHA-256 digest for the signature at 0x"));
    EXPECT_THAT(v.reason, HasSubstr("could not be computed, which refuses: its headers, 24 sections with data"));
    ExpectKind(v);
  }

  // The joined image has a digest, and db holding it allows the image.
  std::string path = imgtest::Scratch("joined.efi");
  ASSERT_TRUE(imgtest::WriteFile(path, joined));
  // The digest comes from outside tools, so that db is not filled with a value computed by the
  // code under test. This part stands last, after the refusals that do not need these tools.
  std::optional<Bytes> digest = imgtest::WitnessDigest(path, "sha256");
  if (!digest) GTEST_SKIP() << "osslsigncode and openssl are needed as the digest's witness";
  b.Lists(sigdb::SignatureList(gEfiCertSha256Guid, {*digest}), {}, {});
  v = b.Check(joined);
  EXPECT_EQ(EFI_SUCCESS, v.status) << v.reason;
  EXPECT_THAT(v.reason, HasSubstr("SHA-256 digest in db list 0 entry 0"));
  ExpectKind(v);
}

// Over the reference matrix of images, lists and settings: every reason is
// explained, of its verdict's kind, and names only databases that hold entries.
TEST_F(Reasons, AreExplainedOverTheMatrix) {
  std::vector<model::Image> images = model::Images(img_);
  std::vector<model::Case> cases = model::Matrix(images, 3);
  // Settings belong to a started platform while lists can be replaced on it, so the cases are
  // grouped by settings and each group shares one Bench. The groups hold pointers into cases,
  // which must therefore not grow or move after this.
  std::map<std::pair<model::Setting, model::Setting>, std::vector<const model::Case*>> groups;
  for (const model::Case& c : cases) groups[{c.secure_boot, c.audit_mode}].push_back(&c);
  for (auto& [settings, group] : groups) {
    Bench b(settings.first, settings.second);
    b.Ready();
    for (const model::Case* c : group) {
      SCOPED_TRACE(c->Text());
      b.Lists(lists_.Db(*c), lists_.Dbx(*c), lists_.Dbt(*c));
      sim::Verdict v = b.Check(*c->image->bytes);
      // model::Allowed decides from the case alone, without seeing the driver's answer, so a wrong
      // verdict fails here even when its reason fits it.
      EXPECT_EQ(model::Allowed(*c), !EFI_ERROR(v.status)) << v.reason;
      ExpectKind(v);
      // A database without entries cannot have decided anything. Matching its name together with
      // "list" leaves a reason free to say "no digest in db", which is true of an empty db.
      for (auto [name, entry] : {std::pair{"db list", &c->db}, {"dbx list", &c->dbx}, {"dbt list", &c->dbt}})
        if (entry->kind == Entry::None) EXPECT_THAT(v.reason, Not(HasSubstr(std::string(" ") + name))) << v.reason;
    }
  }
}

// Where the image is, what the platform has and what its services answer.
TEST_F(Reasons, NamePlatformAndServices) {
  const Bytes db = lists_.Of({Entry::X509, model::Ca});
  const Bytes other = lists_.Of({Entry::X509, model::Other});
  // Each row changes a platform whose db holds the test root, so the signed image would pass if
  // nothing interfered. What before does comes ahead of the ready signals, and ready replaces
  // them, which is how a row stops partway through the boot.
  struct Case {
    const char* what;
    std::function<void(Bench&)> before;  // on a platform not yet ready
    std::function<void(Bench&)> ready;   // makes it ready (default: verify ready, then end of DXE)
    sim::Origin origin;
    const Bytes* image;
    // The exact status is compared, since refusals differ: a path blocked by policy answers
    // EFI_SECURITY_VIOLATION, the other refused rows EFI_ACCESS_DENIED.
    EFI_STATUS status;
    const char* says;
  } cases[] = {
      {"firmware origin",
       {},
       {},
       sim::Origin::Firmware,
       &img_.unsigned_image,
       EFI_SUCCESS,
       "firmware origin, not checked"},
      {"before the end of DXE",
       {},
       [](Bench& b) { b.VerifyReady(); },
       sim::Origin::Removable,
       &img_.unsigned_image,
       EFI_ACCESS_DENIED,
       "deferred until the end of DXE"},
      {"verification not on",
       {},
       [](Bench& b) { b.EndOfDxe(); },
       sim::Origin::Fixed,
       &img_.unsigned_image,
       EFI_SUCCESS,
       "Secure Boot verification not on yet"},
      {"blocked",
       [](Bench& b) { b.sb.Blocks().Block(b.sb.ImagePath(sim::Origin::Fixed, u"\\EFI\\t.efi")); },
       {},
       sim::Origin::Fixed,
       &img_.sha256,
       EFI_SECURITY_VIOLATION,
       "blocked by policy"},
      {"no crypto service",
       [](Bench& b) {
         for (EFI_HANDLE h : b.p.Bed().HandlesWith(gCryptoServiceProtocolGuid))
           b.p.Bed().Uninstall(h, gCryptoServiceProtocolGuid);
       },
       {},
       sim::Origin::Fixed,
       &img_.sha256,
       EFI_ACCESS_DENIED,
       "no crypto service: nothing can be checked"},
      {"dbx unreadable",
       [](Bench& b) { b.p.Bed().FailVariableRead(u"dbx", EFI_DEVICE_ERROR); },
       {},
       sim::Origin::Fixed,
       &img_.sha256,
       EFI_ACCESS_DENIED,
       "dbx cannot be read (EFI_DEVICE_ERROR), which forbids every image"},
      {"digest algorithm undecided",
       [](Bench& b) { b.sb.Crypto().fail_request_call = 0; },
       {},
       sim::Origin::Fixed,
       &img_.sha256,
       EFI_ACCESS_DENIED,
       ": the crypto service could not tell its digest algorithm (EFI_DEVICE_ERROR), which refuses"},
      {"dbx entry undecided",
       [&](Bench& b) {
         // Both dbx and db hold an entry here, and dbx is asked about first, so request 1,
         // counting from 0, is the one for dbx. The unrelated root would revoke nothing if the
         // service answered.
         b.sb.SetDatabase(u"dbx", other);
         b.sb.Crypto().fail_request_call = 1;  // after the digest algorithm
       },
       {},
       sim::Origin::Fixed,
       &img_.sha256,
       EFI_ACCESS_DENIED,
       ": the crypto service could not decide dbx list 0 entry 0 (/CN=Unrelated Root) (EFI_DEVICE_ERROR), which "
       "revokes"},
      {"digest not computed",
       [](Bench& b) { b.sb.Crypto().fail_hash_call = 0; },
       {},
       sim::Origin::Fixed,
       &img_.unsigned_image,
       EFI_ACCESS_DENIED,
       "the SHA-512 digest could not be computed (the crypto service answered EFI_DEVICE_ERROR), which refuses"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Bench b;
    b.sb.SetDatabase(u"db", db);
    if (c.before) c.before(b);
    size_t requests = b.sb.Crypto().requests.size(), hashes = b.sb.Crypto().hash_calls.size();
    if (c.ready)
      c.ready(b);
    else
      b.Ready();
    // Failures count the calls the image makes, not the start's.
    if (b.sb.Crypto().fail_request_call) *b.sb.Crypto().fail_request_call += b.sb.Crypto().requests.size() - requests;
    // Shifts the index past the calls made while getting ready: with 2 hash calls in that time, an
    // index of 0 becomes 2 and again means the image's first hash.
    if (b.sb.Crypto().fail_hash_call) *b.sb.Crypto().fail_hash_call += b.sb.Crypto().hash_calls.size() - hashes;
    sim::Verdict v = b.Check(*c.image, c.origin);
    EXPECT_EQ(c.status, v.status) << v.reason;
    EXPECT_THAT(v.reason, HasSubstr(c.says));
    ExpectKind(v);
  }
}

// Files the verifier cannot take: each reason names the check that failed,
// as the explaining check finds it where the driver refused before any
// signature or digest (else the reason would say "unexplained").
TEST_F(Reasons, NameTheFailedCheckOfADamagedFile) {
  using namespace imgtest;
  const Bytes good = MakePe(PeSpec{});
  PeSpec with_trailing;
  with_trailing.trailing = 0x40;
  const Bytes trailing = MakePe(with_trailing);
  PeSpec shared;
  // Both sections take their data from 0x200. Headers of 0x200 and two sections of 0x200 add up to
  // 0x600 bytes in a file of only 0x400, which is the mismatch the last row expects.
  shared.sections = {{}, {.raw_pointer = 0x200}};
  const Bytes overlapping = MakePe(shared);
  // Offsets are taken from the undamaged file and applied to copies, including the one with
  // trailing bytes, whose headers are laid out alike. The signed image is another file and needs a
  // layout of its own.
  const PeLayout l = LayoutOf(good);
  const Bytes& signed_image = img_.sha256;
  const PeLayout sl = LayoutOf(signed_image);
  // Directory 4 is the certificate table. Unlike the other directories it holds a file offset
  // rather than an RVA, so it can index the file's bytes directly; its size is the 32-bit field 4
  // bytes further on.
  const uint32_t cert = Get32(signed_image, sl.dir(4));
  // Each row aims its damage at the check it names. In "cut in the headers", 264 is the 4-byte
  // signature, the 20-byte file header and the 240-byte PE32+ optional header with 16 directories;
  // only the first 100 of those bytes are kept.
  struct Case {
    const char* what;
    const Bytes* base;
    std::function<void(Bytes&)> damage;
    const char* says;
  } cases[] = {
      {"cut in the DOS header", &good, [](Bytes& b) { b.resize(40); },
       "not a valid PE image: truncated headers: the file is 0x28 bytes"},
      {"cut in the headers", &good, [&](Bytes& b) { b.resize(l.pe + 100); },
       "not a valid PE image: truncated headers: the 264 bytes of headers at 0x80 run past the end of the file"},
      {"e_lfanew past the end", &good, [](Bytes& b) { Put32(b, 60, 0x7FFFFFF0); },
       "truncated headers: e_lfanew 0x7FFFFFF0 points past the end of the file"},
      {"no PE signature", &good, [&](Bytes& b) { b[l.pe] = 'Q'; },
       "not a valid PE image: no PE or TE signature at 0x80"},
      {"optional header magic", &good, [&](Bytes& b) { Put16(b, l.magic(), 0x30B); },
       "optional header magic 0x30B is neither PE32 nor PE32+"},
      {"17 directories", &good, [&](Bytes& b) { Put32(b, l.rva_count(), 17); }, "inconsistent optional header"},
      {"SizeOfImage too small", &good, [&](Bytes& b) { Put32(b, l.size_of_image(), l.table(b) + 80); }, "SizeOfImage"},
      {"SizeOfHeaders past the file", &good,
       [&](Bytes& b) {
         // SizeOfImage is raised along with SizeOfHeaders, since headers larger than the image
         // could be refused for that first.
         Put32(b, l.size_of_headers(), 0x100000);
         Put32(b, l.size_of_image(), 0x200000);
       },
       "truncated headers: SizeOfHeaders 0x100000 is past the end of the file"},
      {"section beyond the file", &good, [&](Bytes& b) { Put32(b, l.section(b, 1) + kSecRawSize, 0x100000); },
       "section 1 (.s1) beyond the file: its raw data"},
      {"section over the headers", &good, [&](Bytes& b) { Put32(b, l.section(b, 0) + kSecRawPointer, 0x10); },
       "section 0 (.s0) overlaps the headers"},
      {"machine", &good, [&](Bytes& b) { Put16(b, l.machine(), 0x0200); }, "machine 0x200 is not one UEFI runs"},
      {"TE image", &good, [](Bytes& b) { b = ToTe(b); }, "a TE image"},
      {"certificate table past the end", &signed_image, [&](Bytes& b) { b.resize(cert + 10); },
       "not a valid PE image: certificate table outside the file"},
      {"certificate table beyond 4 GiB", &signed_image, [&](Bytes& b) { Put32(b, sl.dir(4) + 4, 0xFFFFFFF0); },
       "certificate table outside the file"},
      {"dwLength past the table", &signed_image, [&](Bytes& b) { Put32(b, cert, 0xFFFFFFFF); },
       "no valid signature and no digest in db (malformed certificate table: the entry at"},
      {"dwLength below its header", &signed_image, [&](Bytes& b) { Put32(b, cert, 3); }, "too short for its header"},
      {"signature then stray bytes", &signed_image,
       [&](Bytes& b) {
         // The file and the table's size both grow by 8, so the new bytes lie inside the table,
         // behind the signature's entry, and are not mere data at the end of the file.
         b.resize(b.size() + 8, 0);
         Put32(b, sl.dir(4) + 4, Get32(b, sl.dir(4) + 4) + 8);
       },
       "are too few for an entry, which voids what its signatures gave"},
      {"certificate table over the sections", &trailing,
       [&](Bytes& b) {
         // The table is made to begin at the first section and run to the end of the file: two
         // sections of 0x200 and 0x40 trailing bytes, the 0x440 in the expected reason. It lies
         // within the file, so only its overlap with the sections is wrong.
         uint32_t first = Get32(b, l.section(b, 0) + kSecRawPointer);
         Put32(b, l.dir(4), first);
         Put32(b, l.dir(4) + 4, static_cast<uint32_t>(b.size()) - first);
       },
       "a digest could not be computed, which refuses: the certificate table (0x440 bytes) does not fit behind the "
       "sections"},
      {"sections over each other", &overlapping, [](Bytes&) {},
       "a digest could not be computed, which refuses: the headers and sections add up to 0x600 bytes, more than the "
       "file's 0x400"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Bytes b = *c.base;
    c.damage(b);
    Bench bench;
    bench.Ready();
    // db holds the root that the signed image chains to, so a refusal in the signed rows comes
    // from the damage and not from a missing entry.
    bench.Lists(lists_.Of({Entry::X509, model::Ca}), {}, {});
    sim::Verdict v = bench.Check(b);
    EXPECT_EQ(EFI_ACCESS_DENIED, v.status) << v.reason;
    EXPECT_THAT(v.reason, HasSubstr(c.says));
    ExpectKind(v);
  }
}

// A service whose record says one thing while it answered another: the
// driver's status stands, the reason says "unexplained" and claims nothing
// the status does not bear out.
TEST_F(Reasons, UnexplainedWhenTheRecordAndTheStatusPart) {
  // The driver is given answer while the service's record keeps the true result. The two rows part
  // them in both directions: db holds the right root but a refusal is answered, and db holds an
  // unrelated root but success is answered.
  struct Case {
    const char* what;
    Entry db;
    EFI_STATUS answer;  // what the driver gets for its db request
    EFI_STATUS status;
  } cases[] = {
      {"record allows, the driver was refused", {Entry::X509, model::Ca}, EFI_SECURITY_VIOLATION, EFI_ACCESS_DENIED},
      {"record refuses, the driver was allowed", {Entry::X509, model::Other}, EFI_SUCCESS, EFI_SUCCESS},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Bench b;
    b.Ready();
    b.Lists(lists_.Of(c.db), {}, {});
    // The image's requests: its digest algorithm, then the one db entry.
    b.sb.Crypto().misreport_request_call = std::pair{b.sb.Crypto().requests.size() + 1, c.answer};
    sim::Verdict v = b.Check(img_.sha256);
    EXPECT_EQ(c.status, v.status);
    EXPECT_FALSE(v.explained);
    EXPECT_THAT(v.reason, StartsWith("unexplained: the driver answered " + sim::StatusName(c.status)));
    // ExpectKind cannot serve here because it demands an explained verdict, but its word rule
    // still holds: the reason may not offer allowing words for a refusal, or refusing words for an
    // allowed image.
    for (const std::string& w : EFI_ERROR(v.status) ? kAllowing : kRefusing) EXPECT_THAT(v.reason, Not(HasSubstr(w)));
  }
}

}  // namespace
