/*
 * Tests the gate that refuses and queues images from outside the firmware until the end of DXE,
 * and the lock step that halts the platform when such an image was let through between the end of
 * DXE and the lock. The fixture sets up one firmware volume and one disk and starts the driver. A
 * test then presents paths with Authenticate, signals the end of DXE and looks at the shared
 * gImageAuth state: the queue, the Loaded marks and LateImage. The order of these steps decides
 * the outcome, since the same path is refused before the signal and accepted after it.
 */
#include <cstdio>

#include "lib/devpath/devpath.h"
#include "testbed/protocols/dxe_smm_ready_to_lock.h"
#include "tests/image_auth/image_auth_fixture.h"

namespace {

using tb::AsPath;
using tb::DevicePath;
using ::testing::IsEmpty;
using ::testing::SizeIs;

constexpr EFI_GUID kFlash = ia::Guid(0x100);

class DeferralTest : public ia::ImageAuthTest {
 protected:
  void SetUp() override {
    // The volume in this table is the one that firmware_ points into, so images there count as
    // firmware; paths built from disk_ do not.
    PublishFvTable({{kFlash, 0x1000, 0x1000, FV_DESCRIPTOR_TRUSTED}});
    AddVolume(DevicePath().Fv(kFlash).Bytes());
    disks.Add({.path = disk_.Bytes()});
    Start();
  }
  std::vector<uint8_t> OnDisk(const std::u16string& name) {
    // Extends a copy, so that disk_ remains the bare partition path for the next call.
    DevicePath p = disk_;
    return p.File(name).Bytes();
  }
  // Calls GetImageInfo with outputs preset to values that a success must replace: a non-null image
  // pointer, size 77 and a BOOLEAN of 0xAA. The optional results are copied out even when the call
  // fails.
  EFI_STATUS Info(UINTN index, const EFI_DEVICE_PATH_PROTOCOL** path = nullptr, BOOLEAN* boot = nullptr) {
    EFI_DEVICE_PATH_PROTOCOL* p = nullptr;
    VOID* image = &p;
    UINTN size = 77;
    BOOLEAN b = 0xAA;
    auto* self = const_cast<EFI_DEFERRED_IMAGE_LOAD_PROTOCOL*>(&gImageAuthDeferredLoad);
    EFI_STATUS s = GetImageInfo(self, index, &p, &image, &size, &b);
    if (s == EFI_SUCCESS) {
      // The queue holds only paths, so a successful call reports no image buffer and size 0.
      EXPECT_EQ(nullptr, image);
      EXPECT_EQ(0u, size);
    }
    if (path) *path = p;
    if (boot) *boot = b;
    return s;
  }
  void EndOfDxe() { bed.SignalGroup(gEfiEndOfDxeEventGroupGuid); }

  DevicePath disk_ = DevicePath().PciRoot(0).Pci(0x1D, 0).Nvme(1).Hd(1, 34, 4096, ia::Guid(9));
  std::vector<uint8_t> firmware_ = DevicePath().Fv(kFlash).FvFile(ia::Guid(0x42)).Bytes();
};

TEST_F(DeferralTest, NonFirmwareImageIsQueuedOnceAndHeldUntilEndOfDxe) {
  auto path = OnDisk(u"\\a.efi");
  // Equal bytes at another address: the queue has to compare contents, not pointers.
  auto same = path;  // another copy of the same path
  EXPECT_EQ(EFI_SUCCESS, Authenticate(firmware_));
  EXPECT_EQ(EFI_ACCESS_DENIED, Authenticate(path, TRUE));
  // The repeated attempt is refused again but adds no entry, and its FALSE does not replace the
  // boot flag stored first.
  EXPECT_EQ(EFI_ACCESS_DENIED, Authenticate(same, FALSE));
  ASSERT_EQ(1u, gImageAuth.DeferredCount);

  const EFI_DEVICE_PATH_PROTOCOL* queued = nullptr;
  BOOLEAN boot = FALSE;
  ASSERT_EQ(EFI_SUCCESS, Info(0, &queued, &boot));
  EXPECT_EQ(TRUE, boot);            // from the first attempt
  EXPECT_NE(AsPath(path), queued);  // the queue's own copy
  ASSERT_EQ(path.size(), DevPathSize(queued));
  EXPECT_EQ(0, memcmp(path.data(), queued, path.size()));
  EXPECT_EQ(EfiBootServicesData, bed.Pool().Find(queued)->type);
  // A refused image is not a late image; only one let through after the end of DXE sets the flag.
  EXPECT_EQ(FALSE, gImageAuth.LateImage);

  EndOfDxe();
  // The gate now opens. The path is still looked up in the queue, where its entry is marked as
  // loaded.
  EXPECT_EQ(EFI_SUCCESS, Authenticate(path));
  EXPECT_EQ(TRUE, gImageAuth.Deferred[0].Loaded);
  EXPECT_EQ(TRUE, gImageAuth.LateImage);
  EXPECT_EQ(EFI_SUCCESS, Authenticate(OnDisk(u"\\new.efi")));  // not queued after end of DXE
  EXPECT_EQ(1u, gImageAuth.DeferredCount);
  ExpectOnlyDriverState();
}

// The queue is b at index 0 and a at index 1, and only a gets loaded. Asking for index 1 still
// returns a and leaves the count at 2; asking for index 0 first drops the loaded entry, which
// leaves b alone.
TEST_F(DeferralTest, GetImageInfoCompactsOnlyFromIndexZero) {
  auto b = OnDisk(u"\\b.efi"), a = OnDisk(u"\\a.efi");
  Authenticate(b);
  Authenticate(a, TRUE);
  EndOfDxe();
  Authenticate(a);
  const EFI_DEVICE_PATH_PROTOCOL* p = nullptr;
  BOOLEAN boot = FALSE;
  ASSERT_EQ(EFI_SUCCESS, Info(1, &p, &boot));
  EXPECT_EQ(0, memcmp(a.data(), p, a.size()));
  EXPECT_EQ(TRUE, boot);
  EXPECT_EQ(2u, gImageAuth.DeferredCount);

  // Done before the next call, while the queue still lists both paths.
  RememberQueuedPaths();
  ASSERT_EQ(EFI_SUCCESS, Info(0, &p));
  EXPECT_EQ(0, memcmp(b.data(), p, b.size()));
  EXPECT_EQ(1u, gImageAuth.DeferredCount);
  // After the compaction index 1 is past the end.
  EXPECT_EQ(EFI_NOT_FOUND, Info(1));
  ExpectOnlyDriverState();  // the dropped copy stays: the boot manager may hold it
}

TEST_F(DeferralTest, GetImageInfoArgumentChecks) {
  Authenticate(OnDisk(u"\\a.efi"));
  auto* self = const_cast<EFI_DEFERRED_IMAGE_LOAD_PROTOCOL*>(&gImageAuthDeferredLoad);
  EFI_DEVICE_PATH_PROTOCOL* p = nullptr;
  VOID* image = nullptr;
  UINTN size = 0;
  BOOLEAN boot = FALSE;
  // Each row has exactly one null argument, so no check can hide behind another.
  struct Case {
    EFI_DEFERRED_IMAGE_LOAD_PROTOCOL* self;
    EFI_DEVICE_PATH_PROTOCOL** path;
    VOID** image;
    UINTN* size;
    BOOLEAN* boot;
  } cases[] = {{nullptr, &p, &image, &size, &boot},
               {self, nullptr, &image, &size, &boot},
               {self, &p, nullptr, &size, &boot},
               {self, &p, &image, nullptr, &boot},
               {self, &p, &image, &size, nullptr}};
  // An image is queued at index 0, so the error can only come from the null argument and not from
  // the index.
  for (const Case& c : cases)
    EXPECT_EQ(EFI_INVALID_PARAMETER, GetImageInfo(c.self, 0, c.path, c.image, c.size, c.boot));
  EXPECT_EQ(EFI_NOT_FOUND, Info(1));
  EXPECT_EQ(EFI_SUCCESS, Info(0));
}

TEST_F(DeferralTest, NullPathPassesAndIsNeverRecorded) {
  // The first round runs before the end of DXE and the second after it, because the signal comes
  // at the end of the loop body.
  for (int round = 0; round < 2; ++round) {
    EXPECT_EQ(EFI_SUCCESS, FileAuthentication(&gImageAuthSecurity2, nullptr, image_, sizeof image_, FALSE));
    EXPECT_EQ(0u, gImageAuth.DeferredCount);
    EXPECT_EQ(FALSE, gImageAuth.LateImage);
    EndOfDxe();
  }
}

TEST_F(DeferralTest, InvalidPathIsRefusedUnrecordedThenPassesAfterEndOfDxe) {
  // A file-path node without its terminator fails validation.
  DevicePath p = disk_;
  // The node holds "ab" in UTF-16 without the closing zero character.
  auto bad = p.Node(4, 4, {'a', 0, 'b', 0}).Bytes();
  // Confirms the premise: a size of 0 is how DevPathSize reports an invalid path.
  ASSERT_EQ(0u, DevPathSize(AsPath(bad)));
  auto good = OnDisk(u"\\a.efi");
  // A valid path goes in first, so the count of 1 below shows that the two bad attempts added
  // nothing.
  Authenticate(good);
  EXPECT_EQ(EFI_ACCESS_DENIED, Authenticate(bad));
  EXPECT_EQ(EFI_ACCESS_DENIED, Authenticate(bad));
  EXPECT_EQ(1u, gImageAuth.DeferredCount);
  EndOfDxe();
  EXPECT_EQ(EFI_SUCCESS, Authenticate(bad));
  // An invalid path counts as a late image too, though it matches no entry: the valid one stays
  // unmarked.
  EXPECT_EQ(TRUE, gImageAuth.LateImage);
  EXPECT_EQ(FALSE, gImageAuth.Deferred[0].Loaded);
  ExpectOnlyDriverState();
}

TEST_F(DeferralTest, PathsMatchOnlyWithTheSameSizeAndBytes) {
  // Each is a prefix or an extension of another, so a comparison by the
  // presented path's size alone would read past the shorter copy.
  std::vector<std::vector<uint8_t>> paths = {OnDisk(u"\\a"), OnDisk(u"\\a.efi"), OnDisk(u"\\a.ef"), OnDisk(u"\\b.efi")};
  for (const auto& p : paths) EXPECT_EQ(EFI_ACCESS_DENIED, Authenticate(p));
  EXPECT_EQ(paths.size(), gImageAuth.DeferredCount);
  // In the second pass the paths find their own entries, so the count stays at four.
  for (const auto& p : paths) EXPECT_EQ(EFI_ACCESS_DENIED, Authenticate(p));
  EXPECT_EQ(paths.size(), gImageAuth.DeferredCount);

  // The queue's own copy matches itself, even handed back as-is.
  EndOfDxe();
  // Entries stand in the order of the attempts, so index 2 is "\a.ef". Index 1 is "\a.efi", one
  // character longer, and must not be marked along with it.
  EXPECT_EQ(EFI_SUCCESS, DeferNonFirmwareImage(gImageAuth.Deferred[2].DevicePath, FALSE));
  EXPECT_EQ(TRUE, gImageAuth.Deferred[2].Loaded);
  EXPECT_EQ(FALSE, gImageAuth.Deferred[1].Loaded);
}

TEST_F(DeferralTest, QueueThatCannotGrowOrCopyStillRefuses) {
  Authenticate(OnDisk(u"\\first.efi"));
  DEFERRED_IMAGE_ENTRY* table = gImageAuth.Deferred;
  // Recording a new path takes two allocations, first the larger table and then the path copy.
  // This makes the first one fail; the old table must stay in place with its entry.
  bed.Pool().FailAt(bed.Pool().Attempts() + 1);  // the queue growth
  EXPECT_EQ(EFI_ACCESS_DENIED, Authenticate(OnDisk(u"\\second.efi")));
  EXPECT_EQ(1u, gImageAuth.DeferredCount);
  EXPECT_EQ(table, gImageAuth.Deferred);
  // Now the table can grow but the copy fails. The table may have moved, so only the count is
  // checked: it must not include an entry without a path.
  bed.Pool().FailAt(bed.Pool().Attempts() + 2);  // the path copy
  EXPECT_EQ(EFI_ACCESS_DENIED, Authenticate(OnDisk(u"\\second.efi")));
  EXPECT_EQ(1u, gImageAuth.DeferredCount);
  // A later attempt is recorded as usual.
  EXPECT_EQ(EFI_ACCESS_DENIED, Authenticate(OnDisk(u"\\second.efi")));
  EXPECT_EQ(2u, gImageAuth.DeferredCount);
  ExpectOnlyDriverState();
}

TEST_F(DeferralTest, RefusedImageRunsNoHandler) {
  // The gate answers before any handler: the first handler would refuse.
  gImageAuth.Handlers[0].Handler = [](UINT32, const EFI_DEVICE_PATH_PROTOCOL*, VOID*, UINTN, BOOLEAN) -> EFI_STATUS {
    return EFI_SECURITY_VIOLATION;
  };
  EXPECT_EQ(EFI_ACCESS_DENIED, Authenticate(OnDisk(u"\\a.efi")));
  EXPECT_EQ(EFI_SECURITY_VIOLATION, Authenticate(firmware_));
  EndOfDxe();
  EXPECT_EQ(EFI_SECURITY_VIOLATION, Authenticate(OnDisk(u"\\a.efi")));
}

// ---------------------------------------------------------------- ready to lock

const tb::EventInfo* LockEvent(const std::vector<tb::EventInfo>& events) {
  // The result points into the given vector. When bed.Events() is passed directly, it is valid
  // only until the end of that full expression.
  for (const tb::EventInfo& e : events)
    if (e.notify == DxeSmmReadyToLockNotify) return &e;
  return nullptr;
}

// A lock before the end of DXE closes the event, so the image that passes later and the second
// install find nothing left to trigger the halt.
TEST_F(DeferralTest, LockBeforeEndOfDxeNeverHalts) {
  bed.InstallStatusCode();
  tb::InstallDxeSmmReadyToLock();
  auto events = bed.Events();
  ASSERT_NE(nullptr, LockEvent(events));
  EXPECT_TRUE(LockEvent(events)->closed);
  EndOfDxe();
  EXPECT_EQ(EFI_SUCCESS, Authenticate(OnDisk(u"\\a.efi")));
  tb::InstallDxeSmmReadyToLock();
  EXPECT_TRUE(bed.status_reports.empty());
}

TEST_F(DeferralTest, LockWithoutALateImageClosesQuietly) {
  bed.InstallStatusCode();
  EndOfDxe();
  EXPECT_EQ(EFI_SUCCESS, Authenticate(firmware_));  // firmware images do not count
  tb::InstallDxeSmmReadyToLock();
  EXPECT_TRUE(LockEvent(bed.Events())->closed);
  EXPECT_EQ(2u, LockEvent(bed.Events())->notifications);
  EXPECT_TRUE(bed.status_reports.empty());
  // With the event closed, an image from the disk still passes and has no halt to fear.
  EXPECT_EQ(EFI_SUCCESS, Authenticate(OnDisk(u"\\late.efi")));
}

// In the death-test child the halt prints what was reported before it.
void PrintReportsOnHalt(tb::TestBed& bed) {
  // The text goes to stderr because EXPECT_EXIT matches its pattern against the child's stderr.
  bed.on_halt = [&bed] {
    for (const auto& r : bed.status_reports)
      fprintf(stderr, "report type=%08X value=%08X instance=%u caller=%s data=%d\n", r.type, r.value, r.instance,
              tb::GuidText(r.caller).c_str(), r.has_data);
  };
}

using DeferralDeathTest = DeferralTest;

TEST_F(DeferralDeathTest, ImageBetweenEndOfDxeAndLockHaltsWithStatusCode) {
  // In this style the child runs the test again from the start, so the preparations below take
  // place in the child as well.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  bed.InstallStatusCode();
  PrintReportsOnHalt(bed);
  EndOfDxe();
  EXPECT_EQ(EFI_SUCCESS, Authenticate(OnDisk(u"\\a.efi")));
  // The halt shows as the child's exit with kHaltExitCode. The pattern also requires the status
  // code report to have been made before the halt.
  EXPECT_EXIT(tb::InstallDxeSmmReadyToLock(), ::testing::ExitedWithCode(tb::TestBed::kHaltExitCode),
              "report type=90000002 value=03050007 instance=0 caller=F80697E9-7FD6-4665-8646-88E33EF71DFC data=0");
}

// InstallStatusCode is deliberately not called here: nothing can be reported, yet the halt must
// still happen.
TEST_F(DeferralDeathTest, HaltsEvenWithoutStatusCodeProtocol) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  PrintReportsOnHalt(bed);
  EndOfDxe();
  Authenticate(OnDisk(u"\\a.efi"));
  EXPECT_EXIT(tb::InstallDxeSmmReadyToLock(), ::testing::ExitedWithCode(tb::TestBed::kHaltExitCode), "halted");
}

}  // namespace
