// The blocked-image and measurement handlers against models of the
// platform's block policy and measurement service.
#include "testbed/protocols/image_policy.h"
#include "testbed/protocols/pcd.h"
#include "tests/image_auth/image_auth_fixture.h"
#include "tests/support/image_tools.h"

namespace {

using tb::AsPath;
using tb::DevicePath;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::SizeIs;

constexpr EFI_GUID kFlash = ia::Guid(0x100);

// Gives the tests a disk and one partition on it, plus models of the platform services. Only the
// PCD model is installed up front; policy and measure stay out of reach until a test installs
// them, which lets a test check the handlers without them.
class HandlersTest : public ia::ImageAuthTest {
 protected:
  HandlersTest() {
    disk = disks.Add({.path = diskPath.Bytes()});
    partition = disks.Add({.path = DevicePath(diskPath).Hd(1, 34, 100, ia::Guid(1)).Bytes()});
    pcd.Install(bed);
  }
  // The smallest image GetPeImageInfo reads: headers only, given subsystem.
  static std::vector<uint8_t> Image(uint16_t subsystem) {
    // 0x400 equals SizeOfHeaders below, so the headers fill the buffer. The PE signature sits at
    // 0x80, the file header at 0x84 and the optional header at 0x98 (0x80 + 4 + 20), which the
    // later offsets count from.
    std::vector<uint8_t> b(0x400, 0);
    b[0] = 'M';
    b[1] = 'Z';
    imgtest::Put32(b, 60, 0x80);
    imgtest::Put32(b, 0x80, 0x00004550);
    imgtest::Put16(b, 0x84, 0x8664);            // machine
    imgtest::Put16(b, 0x94, 112 + 16 * 8);      // SizeOfOptionalHeader
    imgtest::Put16(b, 0x98, 0x20B);             // PE32+
    imgtest::Put64(b, 0x98 + 24, 0x180000000);  // ImageBase
    imgtest::Put32(b, 0x98 + 56, 0x2000);       // SizeOfImage
    imgtest::Put32(b, 0x98 + 60, 0x400);        // SizeOfHeaders
    imgtest::Put16(b, 0x98 + 68, subsystem);
    imgtest::Put32(b, 0x98 + 108, 16);  // NumberOfRvaAndSizes
    return b;
  }
  EFI_STATUS Measure(const std::vector<uint8_t>* path, std::vector<uint8_t>& image) {
    return MeasureImageHandler(0, path ? AsPath(*path) : nullptr, image.data(), image.size(), FALSE);
  }

  DevicePath diskPath = DevicePath().PciRoot(0).Pci(0x1D, 0).Nvme(1);
  EFI_HANDLE disk, partition;
  tb::PcdModel pcd;
  tb::BlockPolicy policy;
  tb::MeasureService measure;
};

TEST_F(HandlersTest, BlockPolicyRefusesOnlyABlockedPath) {
  auto path = DevicePath(diskPath).File(u"\\bad.efi").Bytes();
  EXPECT_EQ(EFI_SUCCESS, CheckImageBlockPolicy(0, AsPath(path), nullptr, 0, FALSE));  // no policy yet
  bed.Install(gImageBlockPolicyProtocolGuid, policy.Protocol());
  EXPECT_EQ(EFI_SUCCESS, CheckImageBlockPolicy(0, nullptr, image_, sizeof image_, FALSE));
  EXPECT_THAT(policy.asked, IsEmpty());
  policy.Block(path);
  EXPECT_EQ(EFI_SECURITY_VIOLATION, CheckImageBlockPolicy(0, AsPath(path), nullptr, 0, FALSE));
  auto good = DevicePath(diskPath).File(u"\\good.efi").Bytes();
  EXPECT_EQ(EFI_SUCCESS, CheckImageBlockPolicy(0, AsPath(good), nullptr, 0, FALSE));

  struct Case {
    EFI_STATUS status;
    uint32_t result;
    EFI_STATUS want;
  } cases[] = {{EFI_SUCCESS, 1, EFI_SECURITY_VIOLATION},
               {EFI_SUCCESS, 2, EFI_SUCCESS},
               {EFI_WARN_STALE_DATA, 1, EFI_SUCCESS},
               {EFI_DEVICE_ERROR, 1, EFI_SUCCESS}};
  // Only EFI_SUCCESS together with result 1 refuses. A warning status is not an error in UEFI
  // terms, yet with the same result 1 it still permits, so the handler must compare with
  // EFI_SUCCESS and not merely test for an error.
  for (const Case& c : cases) {
    policy.answer = std::make_pair(c.status, c.result);
    EXPECT_EQ(c.want, CheckImageBlockPolicy(0, AsPath(good), nullptr, 0, FALSE)) << c.status << "/" << c.result;
  }
}

TEST_F(HandlersTest, BlockPolicyAnswersCallsWithAndWithoutABuffer) {
  bed.Install(gImageBlockPolicyProtocolGuid, policy.Protocol());
  auto path = DevicePath(diskPath).File(u"\\bad.efi").Bytes();
  policy.Block(path);
  Start();
  // Disk images can be denied while DXE is still running; signalling its end leaves the block
  // policy as the cause of the refusals.
  bed.SignalGroup(gEfiEndOfDxeEventGroupGuid);
  EXPECT_EQ(EFI_SECURITY_VIOLATION, FileAuthentication(&gImageAuthSecurity2, AsPath(path), nullptr, 0, FALSE));
  EXPECT_EQ(EFI_SECURITY_VIOLATION, Authenticate(path));
  EXPECT_THAT(measure.images, IsEmpty());  // the refusal stops the walk before measurement
}

TEST_F(HandlersTest, MeasurementServiceLocatedWhenItComes) {
  auto image = Image(11);
  auto path = DevicePath(diskPath).File(u"\\a.efi").Bytes();
  // No service yet: the call succeeds and measures nothing. The next one finds the service without
  // a restart, so the handler must not remember the failed look-up.
  EXPECT_EQ(EFI_SUCCESS, Measure(&path, image));
  bed.Install(gImageMeasureProtocolGuid, measure.Protocol());
  EXPECT_EQ(EFI_SUCCESS, Measure(&path, image));
  ASSERT_THAT(measure.images, SizeIs(1));
  const auto& call = measure.images[0];
  EXPECT_EQ(0u, call.flags);
  EXPECT_EQ(image.data(), call.address);
  EXPECT_EQ(image.size(), call.size);
  EXPECT_EQ(0x180000000u, call.link_base);
  EXPECT_EQ(11, call.subsystem);
  EXPECT_EQ(0u, call.reserved);
  EXPECT_EQ(path, call.path);  // a copy, freed again
  EXPECT_THAT(measure.disks, IsEmpty());
  EXPECT_THAT(bed.Pool().Live(), IsEmpty());
}

TEST_F(HandlersTest, FirmwareVolumeImagesOnlyApplicationsWithoutAPath) {
  PublishFvTable({{kFlash, 0x1000, 0x1000, FV_DESCRIPTOR_TRUSTED}});
  AddVolume(DevicePath().Fv(kFlash).Bytes());
  // The volume table and the volume are in place before Start(), so files under this path count as
  // coming from a firmware volume.
  Start();
  bed.Install(gImageMeasureProtocolGuid, measure.Protocol());
  auto fvFile = DevicePath().Fv(kFlash).FvFile(ia::Guid(0x400)).Bytes();
  // Subsystem 11 is a boot service driver and 10 an EFI application. From a firmware volume the
  // driver is skipped, while the application is measured with its path withheld.
  auto driver = Image(11), app = Image(10);
  EXPECT_EQ(EFI_SUCCESS, Measure(&fvFile, driver));
  EXPECT_THAT(measure.images, IsEmpty());
  EXPECT_EQ(EFI_SUCCESS, Measure(&fvFile, app));
  ASSERT_THAT(measure.images, SizeIs(1));
  EXPECT_FALSE(measure.images[0].has_path);
  EXPECT_EQ(10, measure.images[0].subsystem);
  // A broken header is measured with what the zero-filled record holds.
  std::vector<uint8_t> junk(100, 0xEE);
  auto path = DevicePath(diskPath).File(u"\\a.efi").Bytes();
  EXPECT_EQ(EFI_SUCCESS, Measure(&path, junk));
  EXPECT_EQ(0u, measure.images[1].link_base);
  EXPECT_EQ(0, measure.images[1].subsystem);
}

TEST_F(HandlersTest, DiskMeasuredUnderTheFirstPartitionThatTakes) {
  bed.Install(gImageMeasureProtocolGuid, measure.Protocol());
  auto image = Image(10);
  // Two partition nodes: the disk under the first is refused by the
  // service, the partition device under the second is taken.
  auto path = DevicePath(diskPath).Hd(1, 34, 100, ia::Guid(1)).Hd(2, 40, 10, ia::Guid(2)).File(u"\\a.efi").Bytes();
  // The handler cuts the path before each partition node in turn. The cut before the first gives
  // the disk, which this service refuses; the cut before the second gives diskPath plus Hd(1), the
  // partition, which it takes.
  measure.measurable = {partition};

  // At 0 no disk measurement is attempted, though the image itself is still measured: that call
  // becomes images[0], which is why the path check below reads images[1].
  pcd.values[402] = 0;
  EXPECT_EQ(EFI_SUCCESS, Measure(&path, image));
  EXPECT_THAT(measure.disks, IsEmpty());

  pcd.values[402] = 1;
  EXPECT_EQ(EFI_SUCCESS, Measure(&path, image));
  ASSERT_THAT(measure.disks, SizeIs(2));
  EXPECT_EQ(disk, measure.disks[0].disk);
  EXPECT_EQ(partition, measure.disks[1].disk);
  EXPECT_EQ(path, measure.images[1].path);  // the image's own path, untouched by the cut
  EXPECT_THAT(bed.Pool().Live(), IsEmpty());

  // With the TCG protocol present the disk goes by its device path.
  tb::InstallTcgPresence(bed);
  measure.disks.clear();
  measure.disk_paths = {diskPath.Bytes()};
  EXPECT_EQ(EFI_SUCCESS, Measure(&path, image));
  // Taken at the first cut, so the walk stops there and the partition is not tried.
  ASSERT_THAT(measure.disks, SizeIs(1));
  // The service receives the address of the device path interface here, where the calls above
  // passed the handle.
  EXPECT_EQ(bed.HandleInterface(disk, gEfiDevicePathProtocolGuid), measure.disks[0].disk);
  EXPECT_THAT(bed.Pool().Live(), IsEmpty());
}

TEST_F(HandlersTest, NoBufferMeasuresNothing) {
  bed.Install(gImageMeasureProtocolGuid, measure.Protocol());
  auto path = DevicePath(diskPath).File(u"\\a.efi").Bytes();
  // Without a buffer the handler returns success and nothing reaches the service, even though it
  // is installed and the path is valid.
  EXPECT_EQ(EFI_SUCCESS, MeasureImageHandler(0, AsPath(path), nullptr, 0, FALSE));
  EXPECT_THAT(measure.images, IsEmpty());
  EXPECT_THAT(bed.Pool().Live(), IsEmpty());
}

}  // namespace
