// The host build's Secure Boot decision held to the reference model over the
// whole generated matrix, and under single failures of the pool, HashRegions
// and SignedDataRequest (tests/system holds the shipped image to it too).
#include "tests/image_auth/secure_boot_model.h"

#include "image_auth/image_hash.h"
#include "lib/service/service.h"
#include "tests/support/files.h"
#include "tests/support/pe_builder.h"
#include "tests/support/time_stamp_graft.h"

namespace {

using model::Entry;
using Bytes = std::vector<uint8_t>;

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
  };
  for (const Rule& r : rules) {
    model::Case c{find(r.image), r.db, r.dbx, r.dbt, r.secure_boot, r.audit_mode};
    ASSERT_NE(nullptr, c.image) << r.image;
    EXPECT_EQ(r.allowed, model::Allowed(c)) << r.what;
  }
}

std::unique_ptr<model::Driver> HostDriver() {
  auto d = std::make_unique<model::Driver>();
  d->start = [](tb::TestBed& bed) -> std::optional<EFI_STATUS> {
    return ImageAuthEntryPoint(bed.ImageHandle(), bed.SystemTable());
  };
  d->step = [](const std::function<void()>& action) { action(); };
  return d;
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
    model::Check(cases, HostDriver, lists, 11);
    return;
  }
  std::vector<std::string> strict, first;
  model::Check(cases, HostDriver, lists, 11, tb::CryptoKind::Strict, &strict);
  model::Check(cases, HostDriver, lists, SIZE_MAX, tb::CryptoKind::First, &first);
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
  model::Platform p(1, 0, HostDriver, GetParam());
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
  model::Platform p(1, 0, HostDriver, GetParam());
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
