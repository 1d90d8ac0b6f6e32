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
  // The cases point into this vector, and its images point at bytes held by img, so both must
  // outlive every use of a case.
  std::vector<model::Image> images = model::Images(img);
  auto find = [&](const std::string& name) {
    for (const model::Image& i : images)
      if (i.name == name) return &i;
    // The cast gives both returns the same pointer type, which the lambda's deduced return type
    // requires.
    return static_cast<const model::Image*>(nullptr);
  };
  // An empty {} entry is kind None, an empty database. For the uncarried root, the signature
  // carries only Signer and Int, but the db entry brings Ca to hand, so the dbx hash of Ca finds
  // it at level 2; without a time stamp the revocation holds. In the time-stamped rule, Tsa in dbt
  // verifies the stamp, which predates AfterStamp, so Signer is spared and Ca in db then allows
  // the image.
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
    // Stops at a misspelt image name, before Allowed follows the pointer.
    ASSERT_NE(nullptr, c.image) << r.image;
    EXPECT_EQ(r.allowed, model::Allowed(c)) << r.what;
  }
}

TEST(SecureBootModel, HostBuildDecidesAsTheModel) {
  pki::SignedImages& img = pki::SignedImages::Get();
  if (!img.ok) GTEST_SKIP() << img.why;
  std::vector<model::Image> images = model::Images(img);
  // Keeps certificates and digests once made, so one object serves the whole matrix.
  model::Lists lists(img);
  model::Check(
      model::Matrix(images),
      [] {
        // Check builds one platform, and so one driver, for each of the 16 setting pairs.
        auto d = std::make_unique<model::Driver>();
        d->start = [](tb::TestBed& bed) -> std::optional<EFI_STATUS> {
          // Any status fills the optional, so a failing entry point is not taken for a skip; if it
          // leaves no Security2 protocol, Check fails on Ready().
          return ImageAuthEntryPoint(bed.ImageHandle(), bed.SystemTable());
        };
        d->step = [](const std::function<void()>& action) { action(); };
        return d;
      },
      lists, 11);
}

}  // namespace
