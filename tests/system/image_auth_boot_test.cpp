// ImageAuthDxe through whole boots: start-up on a platform of firmware
// volumes, PCI functions, disks and a load-file producer, the DXE core's
// questions before and after end of DXE, the boot manager's look at the
// deferred queue, ready-to-lock and ready-to-boot; and an outside image
// loaded before the lock, which halts the platform at ready-to-lock.
#include "image_auth/image_auth.h"
#include "lib/devpath/devpath.h"
#include "platform/fv_descriptor_table.h"
#include "platform/image_verify_ready.h"
#include "testbed/core/device_path_builder.h"
#include "testbed/protocols/block_io.h"
#include "testbed/protocols/firmware_volume.h"
#include "testbed/protocols/load_file.h"
#include "testbed/protocols/pci_io.h"
#include "tests/system/scenario.h"
#include "uefi/guids.h"
#include "uefi/protocols/deferred_image_load.h"
#include "uefi/protocols/security2_arch.h"
#include "uefi/protocols/security_arch.h"

namespace {

using tb::DevicePath;
using Bytes = std::vector<uint8_t>;

constexpr EFI_GUID Guid(uint32_t n) { return {n, 0xB007, 0x4A11, {0x9F, 1, 2, 3, 4, 5, 6, 7}}; }
constexpr EFI_GUID kFlash = Guid(1), kRecovery = Guid(2), kExtracted = Guid(3), kFile = Guid(9);
constexpr uint64_t kMappedBase = 0xFF000000;

Bytes TableData() {
  // Flash trusted by name, a mapped range trusted by address, recovery described but not trusted.
  struct D {
    EFI_GUID name;
    uint64_t base;
    uint32_t size, attributes;
  } descs[] = {{kFlash, 0xFFC00000, 0x100000, FV_DESCRIPTOR_TRUSTED},
               {Guid(4), kMappedBase, 0x200000, FV_DESCRIPTOR_TRUSTED},
               {kRecovery, 0xFFE00000, 0x100000, 0}};
  Bytes d = DevicePath::Cat({DevicePath::Le32(0), DevicePath::Le32(40), DevicePath::Le32(48), DevicePath::Le32(0)});
  for (const D& x : descs) {
    d.insert(d.end(), 8, 0);
    Bytes e = DevicePath::Cat({DevicePath::Guid(x.name), DevicePath::Le64(x.base), DevicePath::Le32(0),
                               DevicePath::Le32(x.size), DevicePath::Le32(0), DevicePath::Le32(x.attributes)});
    d.insert(d.end(), e.begin(), e.end());
  }
  return d;
}

Bytes MemMap(uint64_t start, uint64_t end) {
  return DevicePath()
      .Node(1, 3, DevicePath::Cat({DevicePath::Le32(11), DevicePath::Le64(start), DevicePath::Le64(end)}))
      .Bytes();
}
Bytes WithFile(Bytes volume) {
  volume.resize(volume.size() - 4);
  Bytes file = DevicePath().FvFile(kFile).Bytes();
  volume.insert(volume.end(), file.begin(), file.end());
  return volume;
}

DevicePath Nvme() { return DevicePath().PciRoot(0).Pci(0x1D, 0).Nvme(1); }
DevicePath Usb() { return DevicePath().PciRoot(0).Pci(0x14, 0).Usb(3, 0); }
DevicePath Vendor() { return DevicePath().Vendor(4, gFwLoadFileMediaGuid); }
Bytes Flash() { return DevicePath().Fv(kFlash).Bytes(); }
Bytes Recovery() { return DevicePath().Fv(kRecovery).Bytes(); }
Bytes Mapped() { return MemMap(kMappedBase + 0x1000, kMappedBase + 0x1FFF); }
Bytes Extracted() { return DevicePath().Fv(kExtracted).Bytes(); }

// Where the DXE core says each image comes from.
std::vector<Bytes> Paths() {
  DevicePath nvme_file = Nvme(), usb_file = Usb();
  return {
      WithFile(Flash()),                                                        // firmware
      WithFile(Mapped()),                                                       // firmware, by address
      WithFile(Extracted()),                                                    // firmware, through its parent
      WithFile(Recovery()),                                                     // not trusted
      DevicePath().PciRoot(0).Pci(1, 0).Node(4, 8, Bytes(20, 0)).Bytes(),       // embedded option ROM
      DevicePath().PciRoot(0).Pci(2, 0).Node(4, 8, Bytes(20, 0)).Bytes(),       // add-in option ROM
      nvme_file.Hd(1, 34, 2048, Guid(7)).File(u"\\EFI\\os\\boot.efi").Bytes(),  // fixed disk
      usb_file.File(u"\\EFI\\BOOT\\BOOTX64.EFI").Bytes(),                       // removable disk
      DevicePath().PciRoot(0).Pci(0x1F, 6).Mac({2, 0, 0, 0, 0, 1}).Bytes(),     // network
      DevicePath(Vendor()).FvFile(kFile).Bytes(),                               // firmware load file
  };
}

// One entry of the boot manager's walk of the deferred queue.
struct Deferred {
  EFI_STATUS status;
  Bytes path;
  BOOLEAN boot_policy;
};

// The DXE core asks about every image, and about nothing.
sys::Step AskAll(const std::string& when) {
  return sys::Do("images asked " + when, [](sys::World& w) {
    auto* sec2 = static_cast<EFI_SECURITY2_ARCH_PROTOCOL*>(w.bed.Locate(gEfiSecurity2ArchProtocolGuid));
    auto* sec = static_cast<EFI_SECURITY_ARCH_PROTOCOL*>(w.bed.Locate(gEfiSecurityArchProtocolGuid));
    ASSERT_TRUE(sec2 && sec);
    Bytes& image = w.Get<Bytes>("image");
    std::vector<Bytes> paths = Paths();
    auto answer = [&](EFI_STATUS s) {
      w.answers.push_back(s);
      w.results.push_back("answer " + std::to_string(s));  // both builds must agree
    };
    for (size_t i = 0; i < paths.size(); ++i) {
      const auto* p = tb::AsPath(paths[i]);
      answer(sec2->FileAuthentication(sec2, p, image.data(), image.size(), i % 2 ? TRUE : FALSE));
      answer(sec->FileAuthenticationState(sec, 0, p));
    }
    answer(sec2->FileAuthentication(sec2, nullptr, image.data(), image.size(), FALSE));
    answer(sec2->FileAuthentication(sec2, tb::AsPath(paths[6]), nullptr, 0, FALSE));
    answer(sec->FileAuthenticationState(sec, 0, nullptr));
  });
}

// The boot manager's walk of the deferred images, from index 0 to the end.
sys::Step ReadQueue(const std::string& when) {
  return sys::Do("deferred images listed " + when, [](sys::World& w) {
    auto* dil = static_cast<EFI_DEFERRED_IMAGE_LOAD_PROTOCOL*>(w.bed.Locate(gEfiDeferredImageLoadProtocolGuid));
    ASSERT_NE(nullptr, dil);
    auto& deferred = w.Get<std::vector<Deferred>>("deferred");
    for (UINTN i = 0;; ++i) {
      EFI_DEVICE_PATH_PROTOCOL* p = nullptr;
      VOID* img = &p;
      UINTN size = 9;
      BOOLEAN boot = 2;
      EFI_STATUS s = dil->GetImageInfo(dil, i, &p, &img, &size, &boot);
      Bytes bytes;
      if (s == EFI_SUCCESS) {
        EXPECT_EQ(nullptr, img);
        EXPECT_EQ(0u, size);
        const auto* b = reinterpret_cast<const uint8_t*>(p);
        bytes.assign(b, b + DevPathSizeLoose(p));
      }
      deferred.push_back({s, bytes, boot});
      std::string hex;
      for (uint8_t x : bytes) hex += "0123456789abcdef"[x >> 4], hex += "0123456789abcdef"[x & 15];
      w.results.push_back("deferred " + std::to_string(i) + ": " + std::to_string(s) + " " + hex + " boot " +
                          std::to_string(boot));
      if (s != EFI_SUCCESS) break;
    }
  });
}

const sys::Scenario kPlatformOfOrigins = {
    .name = "images of every origin before and after the end of DXE, without a crypto service",
    .drivers = {&sys::kImageAuth},
    .platform =
        [](sys::World& w) {
          auto& fvs = w.Make<tb::FirmwareVolumes>("volumes");
          auto& pci = w.Make<tb::PciIoDevices>("pci");
          auto& disks = w.Make<tb::BlockDevices>("disks");
          auto& loaders = w.Make<tb::LoadFiles>("loaders");
          w.Make<Bytes>("image", Bytes{'M', 'Z'}).resize(64);
          w.Make<std::vector<Deferred>>("deferred");
          fvs.Add({.path = Flash()});
          fvs.Add({.path = Recovery()});
          fvs.Add({.path = Mapped()});
          EFI_HANDLE child = fvs.Add({.path = Extracted()});
          w.bed.Hobs().Guid(gFvDescriptorTableGuid, TableData());
          w.bed.Hobs().Fv2(fvs.Address(child), fvs.Length(child), kFlash, kFile);
          w.bed.PublishHobs();
          pci.Add({.path = DevicePath().PciRoot(0).Pci(1, 0).Bytes(), .device = 1, .attributes = 0x4000});
          pci.Add({.path = DevicePath().PciRoot(0).Pci(2, 0).Bytes(), .device = 2});
          disks.Add({.path = Nvme().Bytes()});
          disks.Add({.path = Usb().Bytes(), .removable = true});
          loaders.Add({.path = Vendor().Bytes(), .file = {'M', 'Z'}});
          w.bed.InstallStatusCode();
        },
    .steps = {AskAll("before verification is ready"),
              sys::Do(
                  "verification ready",
                  [](sys::World& w) { w.bed.Install(gImageVerifyReadyProtocolGuid, w.Get<Bytes>("image").data()); }),
              AskAll("once verification is ready"),  // the same answers: queued paths are refused once more
              ReadQueue("before the end of DXE"),
              sys::ReadyToLock(),  // before end of DXE: never halts
              sys::EndOfDxe(), AskAll("after the end of DXE"),
              ReadQueue("after the end of DXE"),  // index 0 compacts the loaded images away
              sys::ReadyToBoot(),
              sys::Do("a volume inside the flash volume arrives",
                      [](sys::World& w) {
                        w.Get<tb::FirmwareVolumes>("volumes").Add(
                            {.path = DevicePath().Fv(kFlash).Fv(Guid(5)).Bytes()});
                      }),
              AskAll("after ready to boot"),
              sys::Do("the published descriptor table read",
                      [](sys::World& w) {
                        // A failure on the way may leave it unpublished: the builds must agree.
                        const auto* t = static_cast<const uint8_t*>(w.bed.ConfigTable(gFvDescriptorTableGuid));
                        if (t == nullptr) return w.results.push_back("no descriptor table");
                        std::string hex;
                        for (size_t i = 0, n = t[2] | t[3] << 8; i < n; ++i)
                          hex += "0123456789abcdef"[t[i] >> 4], hex += "0123456789abcdef"[t[i] & 15];
                        w.results.push_back("descriptor table " + hex);
                      })},
    .check =
        [](sys::World& w, const sys::Outcome& o) {
          EXPECT_EQ(std::vector<EFI_STATUS>{EFI_SUCCESS}, o.status);
          EXPECT_THAT(o.steps, ::testing::Each(std::string("ok")));
          // Before end of DXE only the four firmware images pass; state questions and
          // connect requests always do.
          const EFI_STATUS D = EFI_ACCESS_DENIED, S = EFI_SUCCESS, I = EFI_INVALID_PARAMETER;
          std::vector<EFI_STATUS> before = {S, S, S, S, S, S, D, S, S, S, D, S, D, S, D, S, D, S, S, S, S, S, I};
          // Once verification is on, with no crypto service on this platform, every
          // buffer not from the firmware (the embedded option ROM is) is refused, a
          // null path included.
          std::vector<EFI_STATUS> verifying = before;
          verifying[20] = D;
          std::vector<EFI_STATUS> after(23, S);
          for (size_t i : {6, 10, 12, 14, 16, 20}) after[i] = D;
          after[22] = I;
          std::vector<EFI_STATUS> want = before;
          want.insert(want.end(), verifying.begin(), verifying.end());
          want.insert(want.end(), after.begin(), after.end());
          want.insert(want.end(), after.begin(), after.end());
          EXPECT_EQ(want, w.answers);
          auto& deferred = w.Get<std::vector<Deferred>>("deferred");
          ASSERT_EQ(7u, deferred.size());  // five queued and the end, then the compacted end
          EXPECT_EQ(EFI_NOT_FOUND, deferred[5].status);
          EXPECT_EQ(EFI_NOT_FOUND, deferred[6].status);
          // The queue in order of first refusal, each with the BootPolicy it came with.
          EXPECT_EQ(EFI_SUCCESS, deferred[0].status);
          EXPECT_EQ(TRUE, deferred[0].boot_policy);
          EXPECT_EQ(FALSE, deferred[2].boot_policy);
          EXPECT_THAT(w.bed.status_reports, ::testing::IsEmpty());
          EXPECT_NE(nullptr, w.bed.ConfigTable(gFvDescriptorTableGuid));
          EXPECT_THAT(w.bed.Pool().errors, ::testing::IsEmpty());
        },
};

// An outside image the DXE core loads between the end of DXE and the lock
// means code outside the firmware ran before the lock: the driver reports it
// and halts the platform at ready-to-lock.
const sys::Scenario kOutsideImageBeforeTheLock = {
    .name = "an outside image before the lock halts the platform",
    .drivers = {&sys::kImageAuth},
    .platform =
        [](sys::World& w) {
          w.Make<tb::BlockDevices>("disks").Add({.path = Nvme().Bytes()});
          w.Make<Bytes>("image", Bytes{'M', 'Z'}).resize(16);
          w.bed.InstallStatusCode();
        },
    .steps = {sys::EndOfDxe(),
              sys::Do("an outside image loaded",
                      [](sys::World& w) {
                        auto* sec2 =
                            static_cast<EFI_SECURITY2_ARCH_PROTOCOL*>(w.bed.Locate(gEfiSecurity2ArchProtocolGuid));
                        ASSERT_NE(nullptr, sec2);
                        Bytes& image = w.Get<Bytes>("image");
                        Bytes path = DevicePath(Nvme()).File(u"\\late.efi").Bytes();
                        EFI_STATUS s =
                            sec2->FileAuthentication(sec2, tb::AsPath(path), image.data(), image.size(), FALSE);
                        w.answers.push_back(s);
                        w.results.push_back("answer " + std::to_string(s));
                      }),
              sys::ReadyToLock()},
    .check =
        [](sys::World& w, const sys::Outcome& o) {
          EXPECT_EQ((std::vector<std::string>{"ok", "ok", "ok", "halted"}), o.steps);
          EXPECT_EQ(std::vector<EFI_STATUS>{EFI_SUCCESS}, w.answers);
          ASSERT_EQ(1u, w.bed.status_reports.size());
          EXPECT_EQ(0x90000002u, w.bed.status_reports[0].type);
          EXPECT_EQ(0x03050007u, w.bed.status_reports[0].value);
          EXPECT_EQ(0u, w.bed.status_reports[0].instance);
          EXPECT_EQ(gImageAuthCallerIdGuid, w.bed.status_reports[0].caller);
          EXPECT_FALSE(w.bed.status_reports[0].has_data);
        },
};

TEST(ImageAuthBoot, ImageLeavesTheSameStateAsTheHostBuild) { sys::Run(kPlatformOfOrigins); }

TEST(ImageAuthBoot, OutsideImageBeforeTheLockHaltsTheImage) { sys::Run(kOutsideImageBeforeTheLock); }

}  // namespace
