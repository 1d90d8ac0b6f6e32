// ImageAuthDxe.efi making the Secure Boot decision in the image runner: the
// platform enrols "db", "dbx" and "dbt", the crypto service arrives with the
// verify-ready signal, and after the end of DXE the DXE core hands over
// images signed by osslsigncode, first enforcing, then in audit mode. The
// same boot on the host build must leave the same state.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <functional>
#include <optional>

#include "image_auth/image_auth.h"
#include "image_auth/image_hash.h"
#include "lib/service/service.h"
#include "platform/image_verify_ready.h"
#include "platform/verified_db_entry.h"
#include "testbed/core/device_path_builder.h"
#include "testbed/core/testbed.h"
#include "testbed/image/image_runner.h"
#include "testbed/protocols/block_io.h"
#include "testbed/protocols/crypto_service.h"
#include "tests/support/pe_patch.h"
#include "tests/support/sig_list_builder.h"
#include "tests/support/signed_images.h"
#include "tests/system/image_auth_both.h"
#include "uefi/guids.h"

namespace {

using sigdb::Bytes;
using sigdb::Cat;
using sigdb::SignatureList;
using tb::DevicePath;

Bytes TbsSha256(const Bytes& der) {
  const unsigned char* p = der.data();
  X509* x = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
  unsigned char* tbs = nullptr;
  int n = i2d_re_X509_tbs(x, &tbs);
  Bytes h(32);
  unsigned int hl = 0;
  EVP_Digest(tbs, n, h.data(), &hl, EVP_sha256(), nullptr);
  OPENSSL_free(tbs);
  X509_free(x);
  return h;
}

// What the decision leaves visible to the platform and the operating system.
struct Observation {
  std::vector<EFI_STATUS> answers;
  Bytes exec_table, db_entry;
  std::vector<std::pair<EFI_MEMORY_TYPE, uint64_t>> pool;
  std::vector<std::pair<uint8_t, EFI_STATUS>> requests;  // code and answer of each crypto request
  uint64_t releases = 0;
  bool operator==(const Observation&) const = default;
};

Observation Boot(bool as_image, pki::SignedImages& img) {
  tb::TestBed bed;
  gService = {};
  gImageAuth = {};
  gImageVerify = {};
  sys::ImageAuthBoth driver(as_image);
  tb::BlockDevices disks;
  DevicePath disk = DevicePath().PciRoot(0).Pci(0x1D, 0).Nvme(1);
  disks.Add({.path = disk.Bytes()});

  Bytes unsigned_digest384 = imgtest::WitnessDigest(img.File("a.efi"), "sha384").value_or(Bytes{});
  auto db = [&](const std::u16string& name, const Bytes& data) {
    bed.SetVariable(name, gEfiImageSecurityDatabaseGuid, data);
  };
  db(u"db", Cat({SignatureList(gEfiCertX509Guid, {img.Der("other")}), SignatureList(gEfiCertX509Guid, {img.Der("int")}),
                 SignatureList(gEfiCertSha384Guid, {unsigned_digest384})}));
  // The signer revoked a day after the time stamps it made.
  db(u"dbx", SignatureList(gEfiCertX509Sha256Guid, {Cat({TbsSha256(img.Der("signer")), sigdb::EfiTime(2030, 1, 2)})}));
  db(u"dbt", SignatureList(gEfiCertX509Guid, {img.Der("tsa")}));

  Observation o;
  auto step = [&](const std::function<void()>& action) { driver.Step(action); };
  if (!driver.Start(bed)) return o;
  std::unique_ptr<tb::CryptoService> crypto = tb::InstallCryptoService(bed);
  uint64_t ready = 0;
  step([&] { bed.Install(gImageVerifyReadyProtocolGuid, &ready); });
  step([&] { bed.SignalGroup(gEfiEndOfDxeEventGroupGuid); });

  auto* sec2 = static_cast<EFI_SECURITY2_ARCH_PROTOCOL*>(bed.Locate(gEfiSecurity2ArchProtocolGuid));
  EXPECT_NE(nullptr, sec2);
  if (sec2 == nullptr) return o;
  std::vector<Bytes> buffers;
  int n = 0;
  auto load = [&](const Bytes& image) {
    buffers.push_back(image);
    std::u16string name = u"\\EFI\\img" + std::u16string(1, static_cast<char16_t>(u'A' + n++)) + u".efi";
    Bytes path = DevicePath(disk).Hd(1, 34, 2048, {7, 0xB007, 0x4A11, {0x9F, 1, 2, 3, 4, 5, 6, 7}}).File(name).Bytes();
    step([&] {
      o.answers.push_back(
          sec2->FileAuthentication(sec2, tb::AsPath(path), buffers.back().data(), buffers.back().size(), FALSE));
    });
  };
  for (const Bytes* image : {&img.unsigned_image, &img.sha256, &img.sha384, &img.stamped, &img.extra}) load(*image);
  bed.SetVariable(u"AuditMode", gEfiGlobalVariableGuid, {1});
  for (const Bytes* image : {&img.sha256, &img.extra, &img.unsigned_image}) load(*image);

  if (const auto* t = static_cast<const uint8_t*>(bed.ConfigTable(gEfiImageSecurityDatabaseGuid))) {
    size_t size = 8;
    for (uint64_t i = 0, count = sigdb::Rd32(t); i < count; ++i) size += sigdb::Rd32(t + size + 4);
    o.exec_table.assign(t, t + size);
  }
  if (const auto* t = static_cast<const uint8_t*>(bed.ConfigTable(gVerifiedDbEntryTableGuid)))
    o.db_entry.assign(t, t + 8);
  for (const tb::Allocation& a : bed.Pool().Live()) o.pool.emplace_back(a.type, a.size);
  for (const auto& r : crypto->requests) o.requests.emplace_back(r.code, r.status);
  o.releases = crypto->releases;
  EXPECT_THAT(bed.Pool().errors, ::testing::IsEmpty());
  gImageAuth = {};
  gImageVerify = {};
  gService = {};
  return o;
}

TEST(SecureBootBoot, ImageDecidesAsTheHostBuild) {
  pki::SignedImages& img = pki::SignedImages::Get();
  if (!img.ok) GTEST_SKIP() << img.why;
  Observation host = Boot(false, img);
  const EFI_STATUS S = EFI_SUCCESS, D = EFI_ACCESS_DENIED;
  // Unsigned by its SHA-384 digest; signed without a time stamp revoked; the
  // time-stamped signature outlives the revocation; audit mode lets all run.
  EXPECT_EQ((std::vector<EFI_STATUS>{S, D, D, S, D, S, S, S}), host.answers);
  auto records = sigdb::DecodeExecTable(host.exec_table.data());
  ASSERT_GE(records.size(), 3u);
  EXPECT_EQ(EFI_IMAGE_EXECUTION_AUTH_SIG_FOUND, records[0].action);  // the first refusal
  // The "db" entry of the intermediate: behind the first list.
  EXPECT_EQ(Cat({sigdb::Le32(static_cast<uint32_t>(28 + 16 + img.Der("other").size() + 28)),
                 sigdb::Le32(static_cast<uint32_t>(16 + img.Der("int").size()))}),
            host.db_entry);
  EXPECT_EQ(host, Boot(true, img));
}

}  // namespace
