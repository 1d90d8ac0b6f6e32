// The host build's Secure Boot decision held to the reference model over the
// whole generated matrix, and under single failures of the pool, HashRegions
// and SignedDataRequest (tests/system holds the shipped image to it too).
#include "tests/image_auth/secure_boot_model.h"

#include "image_auth/image_hash.h"
#include "lib/service/service.h"

namespace {

using model::Entry;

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

INSTANTIATE_TEST_SUITE_P(Services, SecureBootModelService, ::testing::ValuesIn(tb::kCryptoKinds),
                         [](const ::testing::TestParamInfo<tb::CryptoKind>& i) {
                           return std::string(tb::CryptoKindName(i.param));
                         });

}  // namespace
