// Whole boots of the shipped images, each held to the host build: start-up
// (capture, HOB list, the PM-timer wait) through exit boot services.
#include "platform/startup_wait_skip_hob.h"
#include "tests/system/scenario.h"
#include "uefi/protocols/security2_arch.h"

namespace {

using ::testing::Each;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Start-up wait: only port 0x1808 is read, and for at least 364 ticks.
void ExpectPmTimerWait(const std::vector<tb::Access>& log) {
  // front() and back() below need a non-empty log. ASSERT leaves only this helper, so the caller's
  // later checks still run.
  ASSERT_GE(log.size(), 2u);
  for (const tb::Access& a : log) {
    EXPECT_EQ(tb::AccessKind::IoRead, a.kind);
    EXPECT_EQ(0x1808u, a.address);
    EXPECT_EQ(4, a.width);
  }
  // The mask keeps the difference right when the 24-bit counter wraps between the first and last
  // read: 0xFFFFF0 then 0x000160 gives 0x170, 368 ticks. A full extra turn of the counter would
  // not show.
  EXPECT_GE((log.back().value - log.front().value) & 0xFFFFFF, 364u);
}

// The DXE core asking ImageAuthDxe about an image it has no path or buffer for.
EFI_STATUS AuthenticateNothing(sys::World& w) {
  // A protocol that was not installed comes back as a status, not as a call through null.
  auto* sec = static_cast<EFI_SECURITY2_ARCH_PROTOCOL*>(w.bed.Locate(gEfiSecurity2ArchProtocolGuid));
  return sec == nullptr ? EFI_NOT_FOUND : sec->FileAuthentication(sec, nullptr, nullptr, 0, FALSE);
}

const sys::Scenario kScenarios[] = {
    {.name = "start-up wait, interrupts on",
     .drivers = {&sys::kNvmeFeature, &sys::kRouterPlatform},
     .check =
         [](sys::World& w, const sys::Outcome& o) {
           // ElementsAre wants exactly these entries in this order, so a change to the driver list
           // has to be matched here.
           EXPECT_THAT(o.status, ElementsAre(EFI_SUCCESS, EFI_NOT_FOUND));  // no host-router HOB
           ExpectPmTimerWait(w.bed.Bus().Log());
           EXPECT_TRUE(w.bed.Bus().interrupts_enabled);
         }},
    {.name = "start-up wait, interrupts off at entry",
     .drivers = {&sys::kNvmeFeature, &sys::kRouterPlatform},
     .platform = [](sys::World& w) { w.bed.Bus().interrupts_enabled = false; },
     .check =
         [](sys::World& w, const sys::Outcome& o) {
           ExpectPmTimerWait(w.bed.Bus().Log());
           // Counterpart of the row before: a wait that always ended by enabling interrupts would
           // pass there and fail here.
           EXPECT_FALSE(w.bed.Bus().interrupts_enabled);
         }},
    {.name = "skip HOB",
     .drivers = {&sys::kImageAuth, &sys::kNvmeFeature, &sys::kRouterPlatform},
     .platform =
         [](sys::World& w) {
           // The HOB carries no data; its GUID alone is the signal.
           w.bed.Hobs().Guid(gStartupWaitSkipHobGuid, {});
           w.bed.PublishHobs();
         },
     .check =
         [](sys::World& w, const sys::Outcome& o) {
           // Stricter than no timer reads: no bus access of any kind may be logged.
           EXPECT_THAT(w.bed.Bus().Log(), IsEmpty());
           EXPECT_THAT(o.steps, Each(std::string("ok")));
         }},
    {.name = "all three drivers, no platform data",
     .drivers = {&sys::kImageAuth, &sys::kNvmeFeature, &sys::kRouterPlatform},
     .steps = {sys::Call("FileAuthentication without a path, before end of DXE", AuthenticateNothing), sys::EndOfDxe(),
               sys::ReadyToLock(),
               sys::Call("FileAuthentication without a path, after end of DXE", AuthenticateNothing),
               sys::ReadyToBoot(), sys::ExitBootServices()},
     .check =
         [](sys::World& w, const sys::Outcome& o) {
           EXPECT_THAT(o.steps, Each(std::string("ok")));
           // One result for each of the two sys::Call steps above.
           EXPECT_EQ(2u, w.results.size());
         }},
};

class Boot : public ::testing::TestWithParam<sys::Scenario> {};

TEST_P(Boot, ImagesAndHostBuildAgree) { sys::Run(GetParam()); }

// gtest needs the names from ScenarioName to be unique within the suite.
INSTANTIATE_TEST_SUITE_P(Skeleton, Boot, ::testing::ValuesIn(kScenarios), sys::ScenarioName);

}  // namespace
