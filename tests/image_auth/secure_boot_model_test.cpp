// The host build's Secure Boot decision held to the reference model over the
// whole generated matrix, and under single failures of the pool, HashRegions
// and SignedDataRequest (tests/system holds the shipped image to it too).
#include "tests/image_auth/secure_boot_model.h"

#include <filesystem>

#include "image_auth/image_hash.h"
#include "lib/service/service.h"
#include "tests/image_auth/secure_boot_diff_input.h"
#include "tests/support/files.h"
#include "tests/support/pe_builder.h"
#include "tests/support/time_stamp_graft.h"

namespace {

using model::Bytes;
using model::Entry;

const Entry kCa = {Entry::X509, model::Ca};
const Entry kOwn256 = {Entry::Digest, model::Ca, model::Sha256};

// The model on cases whose answer the UEFI rules state outright.
TEST(SecureBootModel, StatesTheRules) {
  pki::SignedImages& img = pki::SignedImages::Get();
  if (!img.ok) GTEST_SKIP() << img.why;
  std::vector<model::Image> images = model::Images(img);
  auto find = [&](const std::string& name) {
    for (const model::Image& i : images)
      if (i.name == name) return &i;
    return static_cast<const model::Image*>(nullptr);
  };
  struct Rule {
    const char* what;
    const char* image;
    Entry db, dbx, dbt;
    model::Setting secure_boot, audit_mode;
    bool allowed;
    model::Fault fault = model::Clean;
    bool in_db = false;
  } rules[] = {
      {"db root anchors the chain", "via int sha256", {Entry::X509, model::Ca}, {}, {}, 1, 0, true},
      {"dbx beats db", "via int sha256", {Entry::X509, model::Ca}, {Entry::X509, model::Int}, {}, 1, 0, false},
      {"forged issuer", "forged issuer", {Entry::CertHash, model::Int, model::Sha256}, {}, {}, 1, 0, false},
      {"uncarried db root revoked by hash",
       "via int sha256",
       {Entry::X509, model::Ca},
       {Entry::CertHash, model::Ca, model::Sha512, model::AfterStamp},
       {},
       1,
       0,
       false},
      {"stamped before the revocation",
       "time-stamped",
       {Entry::X509, model::Ca},
       {Entry::CertHash, model::Signer, model::Sha256, model::AfterStamp},
       {Entry::X509, model::Tsa},
       1,
       0,
       true},
      {"dbt digest is no time stamp",
       "time-stamped",
       {Entry::X509, model::Ca},
       {Entry::CertHash, model::Signer, model::Sha256, model::AfterStamp},
       {Entry::Digest, model::Ca},
       1,
       0,
       false},
      {"short entry revokes at any time",
       "time-stamped",
       {Entry::X509, model::Ca},
       {Entry::CertHash, model::Signer, model::Sha256, model::HalfTime},
       {Entry::X509, model::Tsa},
       1,
       0,
       false},
      {"SHA-1 digest in dbx",
       "via int sha256",
       {Entry::X509, model::Ca},
       {Entry::Digest, model::Ca, model::Sha1},
       {},
       1,
       0,
       false},
      {"unsigned by its db digest", "unsigned", {Entry::Digest, model::Ca, model::Sha384}, {}, {}, 1, 0, true},
      {"SHA-1 db digest allows nothing", "unsigned", {Entry::Digest, model::Ca, model::Sha1}, {}, {}, 1, 0, false},
      {"audit mode allows", "unsigned", {}, {}, {}, 1, 1, true},
      {"audit mode 2 enforces", "unsigned", {}, {}, {}, 1, 2, false},
      {"Secure Boot off allows", "unsigned", {}, {}, {}, 0, 0, true},
      {"Secure Boot 2 is on", "unsigned", {}, {}, {}, 2, 0, false},
      {"unreadable settings enforce", "unsigned", {}, {}, {}, std::nullopt, std::nullopt, false},
      {"SecureBoot 00 01 is on", "unsigned", {}, {}, {}, Bytes{0, 1}, 0, false},
      {"AuditMode 01 00 is no audit mode", "unsigned", {}, {}, {}, 1, Bytes{1, 0}, false},
      {"AuditMode 01 01 is no audit mode", "unsigned", {}, {}, {}, 1, Bytes{1, 1}, false},
      {"malformed dbx refuses a db anchor", "via int sha256", kCa, {}, {}, 1, 0, false, model::ShortList},
      {"malformed dbx refuses a db digest", "unsigned", kOwn256, {}, {}, 1, 0, false, model::Ragged},
      {"malformed dbx in audit mode", "unsigned", kOwn256, {}, {}, 1, 1, true, model::PastEnd},
      {"unknown list type in dbx stepped over", "via int sha256", kCa, {}, {}, 1, 0, true, model::UnknownType},
      {"short list in db hides what follows", "unsigned", kOwn256, {}, {}, 1, 0, false, model::ShortList, true},
      {"wrong-size list in db is only skipped", "unsigned", kOwn256, {}, {}, 1, 0, true, model::WrongSize, true},
      {"trailing bytes in db lose nothing", "unsigned", kOwn256, {}, {}, 1, 0, true, model::Trailing, true},
      {"a hash of the wrong size for its type in db allows nothing",
       "via int sha256",
       {},
       {},
       {},
       1,
       0,
       false,
       model::HashTypeSize,
       true},
      {"dbx hash with half its time refuses all",
       "unsigned",
       kOwn256,
       {Entry::CertHash, model::Stranger, model::Sha256, model::HalfTime},
       {},
       1,
       0,
       false},
      {"db hash with half its time allows nothing",
       "via int sha256",
       {Entry::CertHash, model::Signer, model::Sha256, model::HalfTime},
       {},
       {},
       1,
       0,
       false},
      {"30 contiguous sections hash", "30 sections", kOwn256, {}, {}, 1, 0, true},
      {"27 regions hash", "27 regions", kOwn256, {}, {}, 1, 0, true},
      {"28 regions have no digest", "28 regions", kOwn256, {}, {}, 1, 0, false},
      {"28 regions in audit mode", "28 regions", {}, {}, {}, 1, 1, true},
  };
  for (const Rule& r : rules) {
    model::Case c{find(r.image), r.db, r.dbx, r.dbt, r.secure_boot, r.audit_mode, r.fault, r.in_db};
    ASSERT_NE(nullptr, c.image) << r.image;
    EXPECT_EQ(r.allowed, model::Allowed(c)) << r.what;
  }
}

// The model's hash regions and digests against the layouts as built and
// osslsigncode's digests.
TEST(SecureBootModel, RegionsAndDigests) {
  pki::SignedImages& img = pki::SignedImages::Get();
  if (!img.ok) GTEST_SKIP() << img.why;
  model::SectionImages& sec = model::SectionImages::Get(img);
  struct Row {
    const Bytes* file;
    size_t regions;
  } rows[] = {{&sec.contiguous, 3}, {&sec.contiguous_signed, 3}, {&sec.gaps27, 27}, {&sec.gaps28, 28}};
  for (const Row& r : rows) {
    auto regions = model::HashRegionsOf(*r.file);
    ASSERT_TRUE(regions);
    EXPECT_EQ(r.regions, regions->size());
  }
  EXPECT_FALSE(model::ModelDigest(sec.gaps28, model::Sha256));
  ASSERT_FALSE(sec.contiguous_signed.empty());
  support::WriteFile(img.File("s30-model.efi"), sec.contiguous);
  for (model::Alg a : {model::Sha1, model::Sha256, model::Sha384, model::Sha512}) {
    EXPECT_EQ(imgtest::WitnessDigest(img.File("a.efi"), model::AlgName(a)),
              model::ModelDigest(support::ReadFile(img.File("a.efi")), a));
    EXPECT_EQ(imgtest::WitnessDigest(img.File("s30-model.efi"), model::AlgName(a)),
              model::ModelDigest(sec.contiguous, a));
    EXPECT_EQ(model::ModelDigest(sec.contiguous, a), model::ModelDigest(sec.contiguous_signed, a));
    EXPECT_EQ(model::ModelDigest(img.unsigned_image, a), model::ModelDigest(img.sha512, a));
  }
}

// The model's reading of the matrix's list bytes (Decode) gives the facts it
// states for each case (FactsOf): two transcriptions of the list rules.
TEST(SecureBootModel, ReadsTheListsAsItStatesThem) {
  pki::SignedImages& img = pki::SignedImages::Get();
  if (!img.ok) GTEST_SKIP() << img.why;
  std::vector<model::Image> images = model::Images(img);
  model::Lists lists(img);
  auto meaningful = [](const model::Db& d) {
    std::vector<std::string> out;
    for (Entry e : d.entries) {
      if (e.kind == Entry::None || (e.kind == Entry::Digest && !e.own)) continue;
      if (e.kind == Entry::CertHash && e.when == model::NoTime) e.when = model::Epoch;  // both revoke at any time
      out.push_back(e.Text());
    }
    return out;
  };
  for (const model::Case& c : model::Matrix(images, 7)) {
    model::Facts f = model::FactsOf(c);
    std::map<model::Alg, Bytes> digests = lists.Digests(c.image);
    model::Db db = lists.Decode(lists.Db(c), false, digests), dbx = lists.Decode(lists.Dbx(c), true, digests),
              dbt = lists.Decode(lists.Dbt(c), false, digests);
    EXPECT_EQ(meaningful(f.db), meaningful(db)) << c.Text();
    EXPECT_FALSE(db.unreadable);
    EXPECT_EQ(f.dbx.unreadable, dbx.unreadable) << c.Text();
    if (!f.dbx.unreadable) EXPECT_EQ(meaningful(f.dbx), meaningful(dbx)) << c.Text();
    EXPECT_EQ(meaningful(f.dbt), meaningful(dbt)) << c.Text();
    if (::testing::Test::HasFailure()) break;
  }
}

// The differential fuzz target's seeds: a slice of the matrix (every other
// seed with the strict crypto service), laid-out images around the region
// limit, and each change of a certificate table.
// FW_WRITE_FUZZ_SEEDS=1 writes them into fuzz/corpus/secure_boot_diff;
// otherwise the committed corpus must be what this makes.
TEST(SecureBootModel, FuzzSeedsAreTheMatrix) {
  pki::SignedImages& img = pki::SignedImages::Get();
  if (!img.ok) GTEST_SKIP() << img.why;
  std::vector<model::Image> images = model::Images(img);
  std::map<std::string, Bytes> seeds;
  std::vector<model::Case> cases = model::Matrix(images);
  for (size_t i = 0; i < cases.size(); i += 41) {
    char name[16];
    snprintf(name, sizeof name, "matrix_%04zu", i);
    model::diff::Input in = model::diff::FromCase(cases[i], images);
    if (i / 41 % 2) in.image |= 0x80;  // every other one with the strict crypto service
    seeds[name] = model::diff::Encode(in);
  }
  auto own256 = [] {
    model::diff::Input in;
    in.secure_boot.bytes = {1};
    in.audit_mode.bytes = {0};
    in.db.lists = {model::diff::SpecOf(kOwn256)};
    return in;
  };
  auto laidOut = [&](size_t sections, uint8_t section, uint8_t flags) {
    model::diff::Input in = own256();
    in.image = static_cast<uint8_t>(images.size());
    in.layout.flags = flags;
    in.layout.sections.assign(sections, section);
    return model::diff::Encode(in);
  };
  seeds["layout_30_contiguous"] = laidOut(30, 0x01, 0);
  seeds["layout_30_reversed_pe32"] = laidOut(30, 0x02, 0x09);
  seeds["layout_24_gapped"] = laidOut(24, 0x05, 0);
  seeds["layout_25_gapped"] = laidOut(25, 0x05, 0);
  seeds["layout_25_gapped_trailing"] = laidOut(25, 0x05, 0x06);
  for (uint8_t op = model::diff::kDrop; op <= model::diff::kStrip; ++op) {
    model::diff::Input in = own256();
    in.image = 6;  // two signatures
    in.db.lists = {model::diff::SpecOf(kCa)};
    in.table_op = op;
    in.table_arg = 1;
    seeds["table_op_" + std::to_string(op)] = model::diff::Encode(in);
  }
  // A certificate hash with its time in a list typed X.509 (fault 8 with
  // argument 0), in db and in dbx: it matches nothing, though a service
  // telling a hash by its size would match it (the target found this).
  {
    model::diff::Input in = own256();
    in.image = 6;
    in.db.lists = {{1, 0x81, 8, 0}};
    seeds["x509_list_holding_a_hash_in_db"] = model::diff::Encode(in);
    in.db.lists = {{1, 0x81, 0, 0}};
    in.dbx.lists = {{1, 0x11, 8, 0}};
    seeds["x509_list_holding_a_hash_in_dbx"] = model::diff::Encode(in);
  }
  ASSERT_EQ("two signatures", images[6].name);
  // Every seed reads back as itself.
  for (const auto& [name, bytes] : seeds)
    EXPECT_EQ(bytes, model::diff::Encode(model::diff::Parse(bytes.data(), bytes.size()))) << name;

  std::filesystem::path dir = std::filesystem::path(FW_SOURCE_DIR) / "fuzz/corpus/secure_boot_diff";
  if (getenv("FW_WRITE_FUZZ_SEEDS") != nullptr) {
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    for (const auto& [name, bytes] : seeds) ASSERT_TRUE(support::WriteFile((dir / name).string(), bytes));
  }
  std::map<std::string, Bytes> committed;
  for (const auto& e : std::filesystem::directory_iterator(dir))
    committed[e.path().filename().string()] = support::ReadFile(e.path().string());
  EXPECT_EQ(seeds, committed) << "FW_WRITE_FUZZ_SEEDS=1 makes the corpus again";
}

class SecureBootModelService : public ::testing::TestWithParam<tb::CryptoKind> {};

// Against either crypto service; the strict one must also leave, case by
// case, the verdicts and execution information records the first one does.
TEST_P(SecureBootModelService, HostBuildDecidesAsTheModel) {
  pki::SignedImages& img = pki::SignedImages::Get();
  if (!img.ok) GTEST_SKIP() << img.why;
  std::vector<model::Image> images = model::Images(img);
  model::Lists lists(img);
  std::vector<model::Case> cases = model::Matrix(images);
  if (GetParam() == tb::CryptoKind::First) {
    model::Check(cases, model::HostDriver, lists, 11);
    return;
  }
  std::vector<std::string> strict, first;
  model::Check(cases, model::HostDriver, lists, 11, tb::CryptoKind::Strict, &strict);
  model::Check(cases, model::HostDriver, lists, SIZE_MAX, tb::CryptoKind::First, &first);
  ASSERT_EQ(first.size(), strict.size());
  for (size_t i = 0; i < first.size(); ++i) {
    EXPECT_EQ(first[i], strict[i]);
    if (first[i] != strict[i]) break;  // the first difference says enough
  }
}

// A signer revoked by a timed certificate-hash entry in "dbx" a day after
// the "dbt" authority's time stamps. Its own stamped signature outlives the
// revocation; a token of that authority grafted from another signature into
// one that has none must not: it stamps the other signature value.
TEST_P(SecureBootModelService, GraftedTimeStampDoesNotOutliveARevocation) {
  pki::SignedImages& img = pki::SignedImages::Get();
  if (!img.ok) GTEST_SKIP() << img.why;
  Bytes grafted =
      pki::WithSignature(img.sha384, pki::GraftTimeStamp(imgtest::FirstSignature(img.sha384).value_or(Bytes{}),
                                                         imgtest::FirstSignature(img.stamped).value_or(Bytes{})));
  ASSERT_FALSE(grafted.empty());
  model::Lists lists(img);
  model::Platform p(1, 0, model::HostDriver, GetParam());
  ASSERT_TRUE(p.Ready());
  auto enrol = [&](const Entry& dbx) {
    p.bed.SetVariable(u"db", gEfiImageSecurityDatabaseGuid, lists.Of({Entry::X509, model::Ca}));
    p.bed.SetVariable(u"dbx", gEfiImageSecurityDatabaseGuid, lists.Of(dbx));
    p.bed.SetVariable(u"dbt", gEfiImageSecurityDatabaseGuid, lists.Of({Entry::X509, model::Tsa}));
  };
  enrol({});
  EXPECT_EQ(EFI_SUCCESS, p.Decide(grafted)) << "the grafted signature itself still holds";
  enrol({Entry::CertHash, model::Signer, model::Sha256, model::AfterStamp});
  EXPECT_EQ(EFI_SUCCESS, p.Decide(img.stamped)) << "stamped before the revocation";
  EXPECT_EQ(EFI_ACCESS_DENIED, p.Decide(img.sha384)) << "no time stamp";
  EXPECT_EQ(EFI_ACCESS_DENIED, p.Decide(grafted)) << "a time stamp of another signature";
}

// An ordinary image of 30 sections, their raw data one after the other:
// its digest needs header regions, 30 sections and nothing more, which a
// caller that joins neighbouring regions hashes in a few. Allowed by its
// db digest unsigned, and by the db root once signed.
TEST_P(SecureBootModelService, ThirtySectionImageIsDecided) {
  pki::SignedImages& img = pki::SignedImages::Get();
  if (!img.ok) GTEST_SKIP() << img.why;
  imgtest::PeSpec spec;
  spec.sections.assign(30, imgtest::SectionSpec{.raw_size = 0x200});
  support::WriteFile(img.File("thirty.efi"), imgtest::MakePe(spec));
  ASSERT_TRUE(img.w.Sign("thirty.efi", "thirty-signed.efi", "sha256")) << img.w.Log();
  Bytes plain = support::ReadFile(img.File("thirty.efi")),
        signed_image = support::ReadFile(img.File("thirty-signed.efi"));
  std::optional<Bytes> digest = imgtest::WitnessDigest(img.File("thirty.efi"), "sha256");
  ASSERT_TRUE(digest);
  model::Lists lists(img);
  model::Platform p(1, 0, model::HostDriver, GetParam());
  ASSERT_TRUE(p.Ready());
  p.bed.SetVariable(
      u"db", gEfiImageSecurityDatabaseGuid,
      sigdb::Cat({sigdb::SignatureList(gEfiCertSha256Guid, {*digest}), lists.Of({Entry::X509, model::Ca})}));
  EXPECT_EQ(EFI_SUCCESS, p.Decide(plain));
  EXPECT_EQ(EFI_SUCCESS, p.Decide(signed_image));
  for (const auto& call : p.crypto->hash_calls) EXPECT_LE(call.addresses.size(), kCryptoMaxRegions);
}

INSTANTIATE_TEST_SUITE_P(Services, SecureBootModelService, ::testing::ValuesIn(tb::kCryptoKinds),
                         [](const ::testing::TestParamInfo<tb::CryptoKind>& i) {
                           return std::string(tb::CryptoKindName(i.param));
                         });

}  // namespace
