// ImageAuthDxe making the Secure Boot decision through a whole boot: the
// platform enrols "db", "dbx" and "dbt", the crypto service arrives with the
// verify-ready signal, and after the end of DXE the DXE core hands over
// images signed by osslsigncode, first enforcing, then in audit mode. What the
// operating system is left (the execution information table, the verified
// db entry) and what the driver asked the crypto service are compared too.
#include <openssl/evp.h>
#include <openssl/x509.h>

#include "platform/image_verify_ready.h"
#include "platform/verified_db_entry.h"
#include "testbed/core/device_path_builder.h"
#include "testbed/protocols/block_io.h"
#include "testbed/protocols/crypto_peer.h"
#include "tests/support/image_tools.h"
#include "tests/support/sig_list_builder.h"
#include "tests/support/signed_images.h"
#include "tests/support/tbs_hash.h"
#include "tests/system/scenario.h"
#include "uefi/guids.h"
#include "uefi/protocols/security2_arch.h"

namespace {

using sigdb::Bytes;
using sigdb::Cat;
using sigdb::SignatureList;
using tb::DevicePath;

pki::SignedImages& Images() { return pki::SignedImages::Get(); }

Bytes TbsSha256(const Bytes& der) { return pki::TbsHash(der, EVP_sha256()); }

DevicePath Disk() { return DevicePath().PciRoot(0).Pci(0x1D, 0).Nvme(1); }

// The DXE core hands over each image, from its own file on the disk.
sys::Step Load(const std::string& when, std::vector<const Bytes*> (*which)(pki::SignedImages&)) {
  return sys::Do("images loaded " + when, [which](sys::World& w) {
    auto* sec2 = static_cast<EFI_SECURITY2_ARCH_PROTOCOL*>(w.bed.Locate(gEfiSecurity2ArchProtocolGuid));
    ASSERT_NE(nullptr, sec2);
    for (const Bytes* image : which(Images())) {
      size_t n = w.answers.size();
      Bytes& buffer = w.Make<Bytes>("buffer " + std::to_string(n), *image);
      std::u16string name = u"\\EFI\\img" + std::u16string(1, static_cast<char16_t>(u'A' + n)) + u".efi";
      Bytes path =
          DevicePath(Disk()).Hd(1, 34, 2048, {7, 0xB007, 0x4A11, {0x9F, 1, 2, 3, 4, 5, 6, 7}}).File(name).Bytes();
      EFI_STATUS s = sec2->FileAuthentication(sec2, tb::AsPath(path), buffer.data(), buffer.size(), FALSE);
      w.answers.push_back(s);
      w.results.push_back("answer " + std::to_string(s));  // both builds must agree
    }
  });
}

std::string Hex(const uint8_t* p, size_t n) { return imgtest::Hex(p, n); }

const sys::Scenario kRevokedSigner = {
    .name = "the signer revoked after its time stamps, enforcing and then in audit mode",
    .drivers = {&sys::kImageAuth},
    .platform =
        [](sys::World& w) {
          pki::SignedImages& img = Images();
          w.Make<tb::BlockDevices>("disks").Add({.path = Disk().Bytes()});
          // Each Der() and witness digest runs openssl or osslsigncode: made once for all the boots.
          static const Bytes other = img.Der("other"), intermediate = img.Der("int"), tsa = img.Der("tsa");
          static const Bytes signer_tbs = TbsSha256(img.Der("signer"));
          static const Bytes unsigned_digest384 = imgtest::WitnessDigest(img.File("a.efi"), "sha384").value_or(Bytes{});
          auto db = [&](const std::u16string& name, const Bytes& data) {
            w.bed.SetVariable(name, gEfiImageSecurityDatabaseGuid, data);
          };
          db(u"db", Cat({SignatureList(gEfiCertX509Guid, {other}), SignatureList(gEfiCertX509Guid, {intermediate}),
                         SignatureList(gEfiCertSha384Guid, {unsigned_digest384})}));
          // The signer revoked a day after the time stamps it made.
          db(u"dbx", SignatureList(gEfiCertX509Sha256Guid, {Cat({signer_tbs, sigdb::EfiTime(2030, 1, 2)})}));
          db(u"dbt", SignatureList(gEfiCertX509Guid, {tsa}));
        },
    .steps = {sys::CryptoServiceArrives(),
              sys::Do("verification ready", [](sys::World& w) { w.bed.Install(gImageVerifyReadyProtocolGuid, &w); }),
              sys::EndOfDxe(),
              Load("enforcing",
                   [](pki::SignedImages& img) {
                     return std::vector<const Bytes*>{&img.unsigned_image, &img.sha256, &img.sha384, &img.stamped,
                                                      &img.extra};
                   }),
              sys::Do("audit mode on",
                      [](sys::World& w) { w.bed.SetVariable(u"AuditMode", gEfiGlobalVariableGuid, {1}); }),
              Load("in audit mode",
                   [](pki::SignedImages& img) {
                     return std::vector<const Bytes*>{&img.sha256, &img.extra, &img.unsigned_image};
                   }),
              sys::Do(
                  "what the operating system and the crypto service saw",
                  [](sys::World& w) {
                    if (const auto* t = static_cast<const uint8_t*>(w.bed.ConfigTable(gEfiImageSecurityDatabaseGuid))) {
                      size_t size = 8;
                      for (uint64_t i = 0, count = sigdb::Rd32(t); i < count; ++i) size += sigdb::Rd32(t + size + 4);
                      w.results.push_back("execution information " + Hex(t, size));
                    }
                    if (const auto* t = static_cast<const uint8_t*>(w.bed.ConfigTable(gVerifiedDbEntryTableGuid)))
                      w.results.push_back("verified db entry " + Hex(t, 8));
                    tb::CryptoPeer& crypto = *w.crypto;
                    for (const auto& r : crypto.requests)
                      w.results.push_back("crypto request " + std::to_string(r.code) + ": " + std::to_string(r.status));
                    w.results.push_back("crypto releases " + std::to_string(crypto.releases));
                  }),
              sys::ReadyToBoot(), sys::ExitBootServices()},
    .check =
        [](sys::World& w, const sys::Outcome& o) {
          EXPECT_THAT(o.steps, ::testing::Each(std::string("ok")));
          const EFI_STATUS S = EFI_SUCCESS, D = EFI_ACCESS_DENIED;
          // Unsigned by its SHA-384 digest; signed without a time stamp revoked; the
          // time-stamped signature outlives the revocation; audit mode lets all run.
          EXPECT_EQ((std::vector<EFI_STATUS>{S, D, D, S, D, S, S, S}), w.answers);
          const auto* table = static_cast<const uint8_t*>(w.bed.ConfigTable(gEfiImageSecurityDatabaseGuid));
          ASSERT_NE(nullptr, table);
          auto records = sigdb::DecodeExecTable(table);
          ASSERT_GE(records.size(), 3u);
          EXPECT_EQ(EFI_IMAGE_EXECUTION_AUTH_SIG_FOUND, records[0].action);  // the first refusal
          // The "db" entry of the intermediate: behind the first list.
          const auto* entry = static_cast<const uint8_t*>(w.bed.ConfigTable(gVerifiedDbEntryTableGuid));
          ASSERT_NE(nullptr, entry);
          pki::SignedImages& img = Images();
          EXPECT_EQ(Cat({sigdb::Le32(static_cast<uint32_t>(28 + 16 + img.Der("other").size() + 28)),
                         sigdb::Le32(static_cast<uint32_t>(16 + img.Der("int").size()))}),
                    Bytes(entry, entry + 8));
          EXPECT_THAT(w.bed.Pool().errors, ::testing::IsEmpty());
        },
    .crypto_services = sys::kBothCryptoServices,
};

TEST(SecureBootBoot, ImageDecidesAsTheHostBuild) {
  if (!Images().ok) GTEST_SKIP() << Images().why;
  sys::Run(kRevokedSigner);
}

}  // namespace
