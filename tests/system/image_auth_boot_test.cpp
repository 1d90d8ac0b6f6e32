// ImageAuthDxe.efi through a whole boot in the image runner: start-up on a
// platform of firmware volumes, PCI functions, disks and a load-file
// producer, the DXE core's questions before and after end of DXE, the boot
// manager's look at the deferred queue, ready-to-lock and ready-to-boot. The
// same scenario runs on the host build, and both must leave the same state.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <tuple>

#include "image_auth/image_auth.h"
#include "image_auth/image_hash.h"
#include "lib/devpath/devpath.h"
#include "lib/service/service.h"
#include "platform/fv_descriptor_table.h"
#include "platform/image_verify_ready.h"
#include "testbed/core/device_path_builder.h"
#include "testbed/core/testbed.h"
#include "testbed/image/image_runner.h"
#include "testbed/protocols/block_io.h"
#include "testbed/protocols/dxe_smm_ready_to_lock.h"
#include "testbed/protocols/firmware_volume.h"
#include "testbed/protocols/load_file.h"
#include "testbed/protocols/pci_io.h"
#include "tests/support/pe_patch.h"
#include "tests/system/image_auth_both.h"
#include "uefi/guids.h"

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

// What the driver leaves visible to the rest of the platform.
struct Observation {
  EFI_STATUS start = 0;
  std::vector<EFI_STATUS> answers;
  std::vector<std::tuple<EFI_STATUS, Bytes, BOOLEAN>> deferred;
  std::vector<std::tuple<uint32_t, EFI_TPL, bool, bool, uint64_t>> events;  // type, level, grouped, closed, runs
  std::vector<std::pair<EFI_MEMORY_TYPE, uint64_t>> pool;
  Bytes published_table;
  size_t reports = 0;
  bool operator==(const Observation&) const = default;
};

Observation Boot(bool as_image) {
  tb::TestBed bed;
  gService = {};
  gImageAuth = {};
  gImageVerify = {};
  sys::ImageAuthBoth driver(as_image);
  tb::FirmwareVolumes fvs;
  tb::PciIoDevices pci;
  tb::BlockDevices disks;
  tb::LoadFiles loaders;

  Bytes flash = DevicePath().Fv(kFlash).Bytes(), recovery = DevicePath().Fv(kRecovery).Bytes();
  Bytes mapped = MemMap(kMappedBase + 0x1000, kMappedBase + 0x1FFF), extracted = DevicePath().Fv(kExtracted).Bytes();
  fvs.Add({.path = flash});
  fvs.Add({.path = recovery});
  fvs.Add({.path = mapped});
  EFI_HANDLE child = fvs.Add({.path = extracted});
  bed.Hobs().Guid(gFvDescriptorTableGuid, TableData());
  bed.Hobs().Fv2(fvs.Address(child), fvs.Length(child), kFlash, kFile);
  bed.PublishHobs();
  Bytes gpu = DevicePath().PciRoot(0).Pci(1, 0).Bytes(), nic = DevicePath().PciRoot(0).Pci(2, 0).Bytes();
  pci.Add({.path = gpu, .device = 1, .attributes = 0x4000});
  pci.Add({.path = nic, .device = 2});
  DevicePath nvme = DevicePath().PciRoot(0).Pci(0x1D, 0).Nvme(1), usb = DevicePath().PciRoot(0).Pci(0x14, 0).Usb(3, 0);
  disks.Add({.path = nvme.Bytes()});
  disks.Add({.path = usb.Bytes(), .removable = true});
  DevicePath vendor = DevicePath().Vendor(4, gFwLoadFileMediaGuid);
  loaders.Add({.path = vendor.Bytes(), .file = {'M', 'Z'}});
  bed.InstallStatusCode();

  Observation o;
  auto step = [&](const std::function<void()>& action) { driver.Step(action); };
  std::optional<EFI_STATUS> started = driver.Start(bed);
  if (!started) return o;
  o.start = *started;

  auto* sec2 = static_cast<EFI_SECURITY2_ARCH_PROTOCOL*>(bed.Locate(gEfiSecurity2ArchProtocolGuid));
  auto* sec = static_cast<EFI_SECURITY_ARCH_PROTOCOL*>(bed.Locate(gEfiSecurityArchProtocolGuid));
  auto* dil = static_cast<EFI_DEFERRED_IMAGE_LOAD_PROTOCOL*>(bed.Locate(gEfiDeferredImageLoadProtocolGuid));
  EXPECT_TRUE(sec2 && sec && dil);
  if (!(sec2 && sec && dil)) return o;
  uint8_t image[64] = {'M', 'Z'};
  DevicePath nvme_file = nvme, usb_file = usb;
  std::vector<Bytes> paths = {
      WithFile(flash),                                                          // firmware
      WithFile(mapped),                                                         // firmware, by address
      WithFile(extracted),                                                      // firmware, through its parent
      WithFile(recovery),                                                       // not trusted
      DevicePath().PciRoot(0).Pci(1, 0).Node(4, 8, Bytes(20, 0)).Bytes(),       // embedded option ROM
      DevicePath().PciRoot(0).Pci(2, 0).Node(4, 8, Bytes(20, 0)).Bytes(),       // add-in option ROM
      nvme_file.Hd(1, 34, 2048, Guid(7)).File(u"\\EFI\\os\\boot.efi").Bytes(),  // fixed disk
      usb_file.File(u"\\EFI\\BOOT\\BOOTX64.EFI").Bytes(),                       // removable disk
      DevicePath().PciRoot(0).Pci(0x1F, 6).Mac({2, 0, 0, 0, 0, 1}).Bytes(),     // network
      DevicePath(vendor).FvFile(kFile).Bytes(),                                 // firmware load file
  };
  auto ask_all = [&] {
    for (size_t i = 0; i < paths.size(); ++i) {
      const auto* p = tb::AsPath(paths[i]);
      o.answers.push_back(sec2->FileAuthentication(sec2, p, image, sizeof image, i % 2 ? TRUE : FALSE));
      o.answers.push_back(sec->FileAuthenticationState(sec, 0, p));
    }
    o.answers.push_back(sec2->FileAuthentication(sec2, nullptr, image, sizeof image, FALSE));
    o.answers.push_back(sec2->FileAuthentication(sec2, tb::AsPath(paths[6]), nullptr, 0, FALSE));
    o.answers.push_back(sec->FileAuthenticationState(sec, 0, nullptr));
  };
  auto read_queue = [&] {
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
      o.deferred.emplace_back(s, bytes, boot);
      if (s != EFI_SUCCESS) break;
    }
  };

  step(ask_all);
  step([&] { bed.Install(gImageVerifyReadyProtocolGuid, image); });
  step(ask_all);  // the same answers: queued paths are refused once more
  step(read_queue);
  step([&] { tb::InstallDxeSmmReadyToLock(); });  // before end of DXE: never halts
  step([&] { bed.SignalGroup(gEfiEndOfDxeEventGroupGuid); });
  step(ask_all);
  step(read_queue);  // index 0 compacts the loaded images away
  step([&] { bed.SignalGroup(gEfiEventReadyToBootGuid); });
  step([&] { fvs.Add({.path = DevicePath().Fv(kFlash).Fv(Guid(5)).Bytes()}); });
  step(ask_all);

  for (const tb::EventInfo& e : bed.Events())
    o.events.emplace_back(e.type, e.tpl, e.group.has_value(), e.closed, e.notifications);
  for (const tb::Allocation& a : bed.Pool().Live()) o.pool.emplace_back(a.type, a.size);
  if (const auto* t = static_cast<const uint8_t*>(bed.ConfigTable(gFvDescriptorTableGuid)))
    o.published_table.assign(t, t + (t[2] | t[3] << 8));
  o.reports = bed.status_reports.size();
  EXPECT_THAT(bed.Pool().errors, ::testing::IsEmpty());
  gImageAuth = {};
  gImageVerify = {};
  gService = {};
  return o;
}

TEST(ImageAuthBoot, ImageLeavesTheSameStateAsTheHostBuild) {
  Observation host = Boot(false);
  Observation image = Boot(true);
  EXPECT_EQ(EFI_SUCCESS, host.start);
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
  EXPECT_EQ(want, host.answers);
  ASSERT_EQ(7u, host.deferred.size());  // five queued and the end, then the compacted end
  EXPECT_EQ(EFI_NOT_FOUND, std::get<0>(host.deferred[5]));
  EXPECT_EQ(EFI_NOT_FOUND, std::get<0>(host.deferred[6]));
  // The queue in order of first refusal, each with the BootPolicy it came with.
  EXPECT_EQ(EFI_SUCCESS, std::get<0>(host.deferred[0]));
  EXPECT_EQ(TRUE, std::get<2>(host.deferred[0]));
  EXPECT_EQ(FALSE, std::get<2>(host.deferred[2]));
  EXPECT_EQ(0u, host.reports);
  EXPECT_FALSE(host.published_table.empty());
  EXPECT_EQ(host, image);
}

TEST(ImageAuthBoot, OutsideImageBeforeTheLockHaltsTheImage) {
  tb::TestBed bed;
  tb::ImageRunner runner;
  tb::BlockDevices disks;
  DevicePath nvme = DevicePath().PciRoot(0).Pci(0x1D, 0).Nvme(1);
  disks.Add({.path = nvme.Bytes()});
  bed.InstallStatusCode();
  std::string error;
  const tb::LoadedImage* im = runner.Load(tb::ImagePath("ImageAuthDxe.efi"), &error);
  ASSERT_NE(nullptr, im) << error;
  ASSERT_TRUE(runner.Start(im, bed.ImageHandle()).ok);
  auto* sec2 = static_cast<EFI_SECURITY2_ARCH_PROTOCOL*>(bed.Locate(gEfiSecurity2ArchProtocolGuid));
  ASSERT_NE(nullptr, sec2);
  uint8_t image[16] = {'M', 'Z'};
  Bytes path = DevicePath(nvme).File(u"\\late.efi").Bytes();
  EFI_STATUS s = EFI_SUCCESS;
  ASSERT_TRUE(runner.Guard([&] { bed.SignalGroup(gEfiEndOfDxeEventGroupGuid); }).ok);
  ASSERT_TRUE(
      runner.Guard([&] { s = sec2->FileAuthentication(sec2, tb::AsPath(path), image, sizeof image, FALSE); }).ok);
  EXPECT_EQ(EFI_SUCCESS, s);
  tb::RunResult r = runner.Guard([] { tb::InstallDxeSmmReadyToLock(); });
  EXPECT_TRUE(r.halted) << r.error;
  ASSERT_EQ(1u, bed.status_reports.size());
  EXPECT_EQ(0x90000002u, bed.status_reports[0].type);
  EXPECT_EQ(0x03050007u, bed.status_reports[0].value);
  EXPECT_EQ(0u, bed.status_reports[0].instance);
  EXPECT_EQ(gImageAuthCallerIdGuid, bed.status_reports[0].caller);
  EXPECT_FALSE(bed.status_reports[0].has_data);
}

}  // namespace
