// A whole boot of ImageAuthDxe with Secure Boot enrolled and a trusted flash
// volume: the crypto service and the verify-ready signal arrive, a flash
// driver and disk images are asked about before the end of DXE and after the
// lock, the boot manager lists the deferred ones, and the platform boots. The
// images are signed by osslsigncode under a chain made by openssl.
#include "platform/image_verify_ready.h"
#include "testbed/core/device_path_builder.h"
#include "testbed/protocols/block_io.h"
#include "testbed/protocols/crypto_service.h"
#include "testbed/protocols/firmware_volume.h"
#include "tests/image_auth/image_auth_fixture.h"
#include "tests/support/sig_list_builder.h"
#include "tests/support/signed_images.h"
#include "tests/system/scenario.h"

namespace {

using Bytes = std::vector<uint8_t>;
using tb::DevicePath;

pki::SignedImages& Images() { return pki::SignedImages::Get(); }

constexpr EFI_GUID kPartition = {0x7, 0xD15C, 0x4A11, {0x9F, 1, 2, 3, 4, 5, 6, 7}};
constexpr EFI_GUID kFlash = ia::Guid(0xF1A5), kFile = ia::Guid(0xF11E);
DevicePath Disk() { return DevicePath().PciRoot(0).Pci(0x1D, 0).Nvme(1); }

// Every image of the set once, from its own file on the fixed disk.
sys::Step AskAll(const std::string& when) {
  return sys::Do("images asked " + when, [](sys::World& w) {
    auto* sec2 = static_cast<EFI_SECURITY2_ARCH_PROTOCOL*>(w.bed.Locate(gEfiSecurity2ArchProtocolGuid));
    auto* sec = static_cast<EFI_SECURITY_ARCH_PROTOCOL*>(w.bed.Locate(gEfiSecurityArchProtocolGuid));
    if (sec2 == nullptr || sec == nullptr) return;
    pki::SignedImages& img = Images();
    // Signed three ways, then unsigned, then signed but changed after signing.
    Bytes tampered = img.sha256;
    tampered[0x400] ^= 1;
    const Bytes* set[] = {&img.sha256, &img.sha384, &img.stamped, &img.extra, &img.unsigned_image, &tampered};
    // A driver from the trusted flash volume first, then the disk images,
    // each from its own file: "\EFI\<image><ask>.efi".
    char16_t n = u'a';
    const std::u16string ask(1, static_cast<char16_t>(u'0' + w.answers.size() / 14));
    std::vector<std::pair<const Bytes*, Bytes>> asks = {
        {&img.unsigned_image, DevicePath().Fv(kFlash).FvFile(kFile).Bytes()}};
    for (const Bytes* image : set) {
      std::u16string name = u"\\EFI\\" + std::u16string(1, n++) + ask + u".efi";
      asks.emplace_back(image, DevicePath(Disk()).Hd(1, 34, 100, kPartition).File(name).Bytes());
    }
    for (const auto& [image, path] : asks) {
      Bytes& copy = w.Make<Bytes>("buffer " + std::to_string(w.answers.size()), *image);
      for (EFI_STATUS a : {sec2->FileAuthentication(sec2, tb::AsPath(path), copy.data(), copy.size(), FALSE),
                           sec->FileAuthenticationState(sec, 0, tb::AsPath(path))}) {
        w.answers.push_back(a);
        w.results.push_back("answer " + std::to_string(a));  // both builds must agree
      }
    }
  });
}

// The boot manager's walk of the deferred images, from index 0.
sys::Step ListDeferred() {
  return sys::Do("deferred images listed", [](sys::World& w) {
    auto* dil = static_cast<EFI_DEFERRED_IMAGE_LOAD_PROTOCOL*>(w.bed.Locate(gEfiDeferredImageLoadProtocolGuid));
    if (dil == nullptr) return;
    for (UINTN i = 0; i < 16; ++i) {
      EFI_DEVICE_PATH_PROTOCOL* path = nullptr;
      VOID* image = nullptr;
      UINTN size = 0;
      BOOLEAN boot = FALSE;
      EFI_STATUS s = dil->GetImageInfo(dil, i, &path, &image, &size, &boot);
      w.results.push_back("deferred " + std::to_string(i) + ": " + std::to_string(s));
      if (s != EFI_SUCCESS) break;
    }
  });
}

const sys::Scenario kSecureBoot = {
    .name = "Secure Boot enrolled, disk images before and after the end of DXE",
    .drivers = {&sys::kImageAuth},
    .platform =
        [](sys::World& w) {
          pki::SignedImages& img = Images();
          w.Make<tb::BlockDevices>("disks").Add({.path = Disk().Bytes()});
          w.Make<tb::FirmwareVolumes>("volumes").Add({.path = DevicePath().Fv(kFlash).Bytes()});
          w.bed.Hobs().Guid(gFvDescriptorTableGuid,
                            ia::FvTableData({{kFlash, 0xFFC00000, 0x100000, FV_DESCRIPTOR_TRUSTED}}));
          w.bed.PublishHobs();
          auto db = [&](const std::u16string& name, const Bytes& data) {
            w.bed.SetVariable(name, gEfiImageSecurityDatabaseGuid, data);
          };
          // Each Der() runs openssl: made once for all the boots.
          static const Bytes ca = img.Der("ca"), tsa = img.Der("tsa");
          db(u"db", sigdb::SignatureList(gEfiCertX509Guid, {ca}));
          db(u"dbt", sigdb::SignatureList(gEfiCertX509Guid, {tsa}));
          db(u"dbx", sigdb::SignatureList(gEfiCertSha256Guid, {Bytes(32, 0x77)}));
          w.bed.SetVariable(u"SecureBoot", gEfiGlobalVariableGuid, {1});
          w.bed.InstallStatusCode();
        },
    .steps = {sys::CryptoServiceArrives(),
              sys::Do("verification ready", [](sys::World& w) { w.bed.Install(gImageVerifyReadyProtocolGuid, &w); }),
              AskAll("before the end of DXE"), ListDeferred(), sys::EndOfDxe(), sys::ReadyToLock(),
              AskAll("after the lock"), sys::ReadyToBoot(), sys::ExitBootServices()},
    .check =
        [](sys::World& w, const sys::Outcome& o) {
          EXPECT_THAT(o.steps, ::testing::Each(std::string("ok")));
          // Each image gives its FileAuthentication answer, then the state answer.
          // Before the end of DXE every disk image is deferred; afterwards the
          // signed ones pass, the unsigned and the changed one are refused.
          const EFI_STATUS D = EFI_ACCESS_DENIED, S = EFI_SUCCESS;
          std::vector<EFI_STATUS> early = {S, S, D, S, D, S, D, S, D, S, D, S, D, S};
          std::vector<EFI_STATUS> late = {S, S, S, S, S, S, S, S, S, S, D, S, D, S};
          std::vector<EFI_STATUS> want = early;
          want.insert(want.end(), late.begin(), late.end());
          EXPECT_EQ(want, w.answers);
          // The six disk images wait in the queue, in the order they were refused.
          EXPECT_THAT(w.results, ::testing::Contains("deferred 5: 0"));
          EXPECT_THAT(w.results, ::testing::Contains("deferred 6: " + std::to_string(EFI_NOT_FOUND)));
        },
    .crypto_services = sys::kBothCryptoServices,
};

TEST(ImageAuthSecureBootBoot, ImagesAndHostBuildAgree) {
  if (!Images().ok) GTEST_SKIP() << Images().why;
  sys::Run(kSecureBoot);
}

}  // namespace
