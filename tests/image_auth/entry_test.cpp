/*
 * Runs the driver's entry point on a simulated boot environment and checks what it leaves behind:
 * the handler table in gImageAuth, the installed protocols and the registered events. The tests
 * set up the bed where needed, call Start(), then read those results or signal later boot stages.
 * Whether a protocol is installed before or after Start() can change the outcome. Two tests first
 * swap boot services for failing ones, and the last follows a firmware file and a disk image
 * through a whole boot.
 */
#include "platform/image_verify_ready.h"
#include "testbed/protocols/dxe_smm_ready_to_lock.h"
#include "tests/image_auth/image_auth_fixture.h"
#include "uefi/protocols/firmware_volume2.h"

namespace {

using tb::DevicePath;
using ::testing::ElementsAre;
using ::testing::Pair;

class EntryTest : public ia::ImageAuthTest {
 protected:
  // Copies the pairs in table order, since the tests compare order as well as content: ElementsAre
  // fails on a swapped pair.
  std::vector<std::pair<UINT32, AUTH_HANDLER>> Registry() const {
    std::vector<std::pair<UINT32, AUTH_HANDLER>> out;
    for (UINTN i = 0; i < gImageAuth.HandlerCount; ++i)
      out.emplace_back(gImageAuth.Handlers[i].Flags, gImageAuth.Handlers[i].Handler);
    return out;
  }
  // Returns the first event with this notify function, or null. The pointer leads into events_,
  // which the next call overwrites, so use it before calling again; its counts are a snapshot and
  // do not follow later signals.
  const tb::EventInfo* EventWith(EFI_EVENT_NOTIFY fn) {
    events_ = bed.Events();
    for (const tb::EventInfo& e : events_)
      if (e.notify == fn) return &e;
    return nullptr;
  }
  std::vector<tb::EventInfo> events_;
  uint64_t verify_ready_ = 0;
};

TEST_F(EntryTest, ArmedWithBlockedImageAndMeasurementHandlers) {
  EXPECT_EQ(EFI_SUCCESS, Start());
  EXPECT_THAT(Registry(),
              ElementsAre(Pair(0x00000009u, CheckImageBlockPolicy), Pair(0x80000004u, MeasureImageHandler)));
  EXPECT_EQ(1u, gImageAuth.MeasureCount);
  ExpectOnlyDriverState();
}

TEST_F(EntryTest, EachLaterVerifyReadyInstanceAddsTheVerifierBeforeMeasurement) {
  // An instance from before the driver started does not count.
  bed.Install(gImageVerifyReadyProtocolGuid, &verify_ready_);
  Start();
  EXPECT_EQ(2u, gImageAuth.HandlerCount);
  const tb::EventInfo* e = EventWith(StartSecureBootVerification);
  ASSERT_NE(nullptr, e);
  EXPECT_EQ(0u, e->notifications);

  // Two arrivals give two verifier entries, with no merging of equal ones, and both land between
  // the block check and the measurement: 2 handlers become 4.
  bed.Install(gImageVerifyReadyProtocolGuid, &verify_ready_);
  bed.Install(gImageVerifyReadyProtocolGuid, &verify_ready_);
  EXPECT_THAT(Registry(),
              ElementsAre(Pair(0x00000009u, CheckImageBlockPolicy), Pair(0x80000001u, VerifySecureBootImage),
                          Pair(0x80000001u, VerifySecureBootImage), Pair(0x80000004u, MeasureImageHandler)));
}

TEST_F(EntryTest, ProtocolsOnTwoNewHandles) {
  Start();
  auto sec2 = bed.Instances(gEfiSecurity2ArchProtocolGuid);
  auto sec = bed.Instances(gEfiSecurityArchProtocolGuid);
  auto deferred = bed.Instances(gEfiDeferredImageLoadProtocolGuid);
  ASSERT_EQ(1u, sec2.size());
  ASSERT_EQ(1u, sec.size());
  ASSERT_EQ(1u, deferred.size());
  // Both security protocols share one handle, which the driver records in SecurityHandle; the
  // deferred-load protocol gets another, and neither goes on the image handle.
  EXPECT_EQ(sec2[0].first, sec[0].first);
  EXPECT_EQ(gImageAuth.SecurityHandle, sec[0].first);
  EXPECT_NE(sec[0].first, deferred[0].first);
  EXPECT_NE(bed.ImageHandle(), sec[0].first);
  EXPECT_NE(bed.ImageHandle(), deferred[0].first);
  EXPECT_EQ(FileAuthentication, static_cast<EFI_SECURITY2_ARCH_PROTOCOL*>(sec2[0].second)->FileAuthentication);
  EXPECT_EQ(FileAuthenticationState, static_cast<EFI_SECURITY_ARCH_PROTOCOL*>(sec[0].second)->FileAuthenticationState);
  EXPECT_EQ(GetImageInfo, static_cast<EFI_DEFERRED_IMAGE_LOAD_PROTOCOL*>(deferred[0].second)->GetImageInfo);
}

TEST_F(EntryTest, EventsTheDriverFollowsTheBootWith) {
  Start();
  struct Want {
    EFI_EVENT_NOTIFY fn;
    std::optional<EFI_GUID> group;
    uint64_t notifications;  // at the end of start-up
  } wants[] = {
      {FvReadyToBootNotify, gEfiEventReadyToBootGuid, 0}, {FvArrivalNotify, std::nullopt, 1},
      {StartSecureBootVerification, std::nullopt, 0},     {EndOfDxeNotify, gEfiEndOfDxeEventGroupGuid, 0},
      {DxeSmmReadyToLockNotify, std::nullopt, 1},
  };
  // Matching the total makes the list exhaustive: the loop alone would miss a sixth event.
  EXPECT_EQ(std::size(wants), bed.Events().size());
  for (const Want& w : wants) {
    const tb::EventInfo* e = EventWith(w.fn);
    ASSERT_NE(nullptr, e);
    EXPECT_EQ(EVT_NOTIFY_SIGNAL, e->type);
    EXPECT_EQ(static_cast<EFI_TPL>(TPL_CALLBACK), e->tpl);
    EXPECT_EQ(nullptr, e->context);
    EXPECT_EQ(w.group, e->group);
    EXPECT_EQ(w.notifications, e->notifications);
    EXPECT_FALSE(e->closed);
  }
}

// Services that refuse, to show the entry point reports success regardless.
EFI_STATUS EFIAPI FailInstall(EFI_HANDLE*, ...) { return EFI_OUT_OF_RESOURCES; }
EFI_STATUS EFIAPI FailCreateEventEx(UINT32, EFI_TPL, EFI_EVENT_NOTIFY, const VOID*, const EFI_GUID*, EFI_EVENT*) {
  return EFI_OUT_OF_RESOURCES;
}
// Holds the bed's own CreateEvent, to which FlakyCreateEvent forwards. Save it before installing
// the replacement, or the replacement would call itself without end.
EFI_CREATE_EVENT g_create_event = nullptr;
// Calls still to fail, counted down to 0. It is a global that outlives a test, so a test that uses
// it sets it before Start().
int g_create_event_failures = 0;
EFI_STATUS EFIAPI FlakyCreateEvent(UINT32 t, EFI_TPL tpl, EFI_EVENT_NOTIFY fn, VOID* ctx, EFI_EVENT* ev) {
  if (g_create_event_failures > 0) {
    --g_create_event_failures;
    return EFI_OUT_OF_RESOURCES;
  }
  return g_create_event(t, tpl, fn, ctx, ev);
}

TEST_F(EntryTest, SucceedsWhenEveryInstallationFails) {
  bed.BootServices()->InstallMultipleProtocolInterfaces = FailInstall;
  bed.BootServices()->CreateEventEx = FailCreateEventEx;
  g_create_event = bed.BootServices()->CreateEvent;
  // Far more than start-up asks for, so no CreateEvent call gets through; with CreateEventEx
  // failing as well, the bed ends with no events.
  g_create_event_failures = 1000;
  bed.BootServices()->CreateEvent = FlakyCreateEvent;
  EXPECT_EQ(EFI_SUCCESS, Start());
  EXPECT_EQ(2u, gImageAuth.HandlerCount);
  EXPECT_TRUE(bed.Events().empty());
  // Verification can never turn on without its event.
  bed.Install(gImageVerifyReadyProtocolGuid, &verify_ready_);
  EXPECT_EQ(2u, gImageAuth.HandlerCount);
}

TEST_F(EntryTest, TrackerStartsAgainWhenTheFirstAttemptMadeNoArrivalEvent) {
  ia::Desc trusted = {ia::Guid(1), 0, 0, FV_DESCRIPTOR_TRUSTED};
  PublishFvTable({trusted});
  EFI_HANDLE fv = AddVolume(DevicePath().Fv(trusted.name).Bytes());
  g_create_event = bed.BootServices()->CreateEvent;
  g_create_event_failures = 1;  // the first WatchProtocol
  bed.BootServices()->CreateEvent = FlakyCreateEvent;
  Start();
  ASSERT_NE(nullptr, gImageAuth.FvArrivalEvent);
  EXPECT_TRUE(Trusted(fv));
  int ready_to_boot = 0;
  for (const tb::EventInfo& e : bed.Events()) ready_to_boot += e.notify == FvReadyToBootNotify;
  // One from each attempt: CreateEventEx is untouched here, so the first attempt made its
  // ready-to-boot event although its arrival event failed.
  EXPECT_EQ(2, ready_to_boot);
  // Both ready-to-boot events close themselves.
  bed.SignalGroup(gEfiEventReadyToBootGuid);
  for (const tb::EventInfo& e : bed.Events())
    if (e.notify == FvReadyToBootNotify || e.notify == FvArrivalNotify) EXPECT_TRUE(e.closed);
}

TEST_F(EntryTest, WholeBootOfOneFirmwareAndOneDiskImage) {
  ia::Desc flash = {ia::Guid(7), 0xFF000000, 0x100000, FV_DESCRIPTOR_TRUSTED};
  PublishFvTable({flash});
  AddVolume(DevicePath().Fv(flash.name).Bytes());
  bed.InstallStatusCode();
  disks.Add({.path = DevicePath().PciRoot(0).Pci(0x1D, 0).Nvme(1).Hd(1, 34, 2048, ia::Guid(90)).Bytes()});
  Start();

  auto fw = DevicePath().Fv(flash.name).FvFile(ia::Guid(8)).Bytes();
  auto disk =
      DevicePath().PciRoot(0).Pci(0x1D, 0).Nvme(1).Hd(1, 34, 2048, ia::Guid(90)).File(u"\\EFI\\app.efi").Bytes();
  EXPECT_EQ(EFI_SUCCESS, Authenticate(fw));
  // A disk image asked for before the end of DXE is denied but queued, which the deferred checks
  // below rely on; the same call succeeds once the event has been signalled.
  EXPECT_EQ(EFI_ACCESS_DENIED, Authenticate(disk, TRUE));
  bed.SignalGroup(gEfiEndOfDxeEventGroupGuid);
  tb::InstallDxeSmmReadyToLock();  // before any outside image ran: no halt
  EXPECT_EQ(EFI_SUCCESS, Authenticate(disk, TRUE));
  bed.SignalGroup(gEfiEventReadyToBootGuid);
  EXPECT_EQ(EFI_SUCCESS, Authenticate(fw));

  // The boot manager sees the disk image queued and, once it was loaded,
  // no longer.
  EFI_DEVICE_PATH_PROTOCOL* queued = nullptr;
  VOID* img = &queued;
  UINTN size = 1;
  BOOLEAN boot = FALSE;
  auto* deferred = static_cast<EFI_DEFERRED_IMAGE_LOAD_PROTOCOL*>(bed.Locate(gEfiDeferredImageLoadProtocolGuid));
  ASSERT_NE(nullptr, deferred);
  ASSERT_EQ(1u, gImageAuth.DeferredCount);
  // The entry outlives the successful load, marked Loaded; after the next two calls the count is 0
  // and index 0 is not found.
  EXPECT_TRUE(gImageAuth.Deferred[0].Loaded);
  RememberQueuedPaths();
  EXPECT_EQ(EFI_NOT_FOUND, deferred->GetImageInfo(deferred, 0, &queued, &img, &size, &boot));
  EXPECT_EQ(0u, gImageAuth.DeferredCount);
  // Meaningful only because the status code service was installed before Start(): this ordinary
  // boot reports nothing through it.
  EXPECT_TRUE(bed.status_reports.empty());
  ExpectOnlyDriverState();
}

}  // namespace
