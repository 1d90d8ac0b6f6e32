// The test bed holds every service call to the priority levels UEFI allows:
// a call above its level is recorded with the notification making it, and
// only the departures a test names pass.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "tests/support/fixture.h"
#include "uefi/guids.h"

namespace {

using tb::BedTest;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::SizeIs;

constexpr EFI_GUID kGroup = {0xBBBB0001, 0x1, 0x2, {1, 2, 3, 4, 5, 6, 7, 8}};
constexpr EFI_GUID kOther = {0xBBBB0002, 0x1, 0x2, {1, 2, 3, 4, 5, 6, 7, 8}};
constexpr EFI_GUID kVendor = {0xBBBB0003, 0x1, 0x2, {1, 2, 3, 4, 5, 6, 7, 8}};

class TplRules : public BedTest {
 public:
  // Names every violation so far; a test that checked them is done with them.
  void NameAll() {
    for (const tb::TplViolation& v : bed.TplViolations()) bed.NameTplViolation(v.service, v.tpl, v.group);
  }
  EFI_BOOT_SERVICES* bs = bed.BootServices();
  EFI_RUNTIME_SERVICES* rt = bed.RuntimeServices();
};

// UEFI's table: memory and protocol services up to TPL_NOTIFY, variable and
// time services up to TPL_CALLBACK, event services below TPL_HIGH_LEVEL,
// SignalEvent and Stall up to TPL_HIGH_LEVEL, image start and exit from
// boot services at TPL_APPLICATION only.
TEST_F(TplRules, EachServiceIsHeldToItsLevel) {
  struct Case {
    std::string service;
    EFI_TPL limit;
    std::function<void(TplRules&)> call;
  };
  std::vector<Case> cases = {
      {"AllocatePool", TPL_NOTIFY,
       [](TplRules& t) {
         VOID* p = nullptr;
         t.bs->AllocatePool(EfiBootServicesData, 8, &p);
         t.bs->FreePool(p);
       }},
      {"LocateProtocol", TPL_NOTIFY,
       [](TplRules& t) {
         VOID* p = nullptr;
         t.bs->LocateProtocol(&kVendor, nullptr, &p);
       }},
      {"GetVariable", TPL_CALLBACK,
       [](TplRules& t) {
         UINTN size = 0;
         t.rt->GetVariable(u"X", &kVendor, nullptr, &size, nullptr);
       }},
      {"SetVariable", TPL_CALLBACK, [](TplRules& t) { t.rt->SetVariable(u"X", &kVendor, 7, 0, nullptr); }},
      {"GetTime", TPL_CALLBACK,
       [](TplRules& t) {
         EFI_TIME time;
         t.rt->GetTime(&time, nullptr);
       }},
      {"CreateEventEx", TPL_HIGH_LEVEL - 1,
       [](TplRules& t) {
         EFI_EVENT e = nullptr;
         t.bs->CreateEventEx(0, 0, nullptr, nullptr, &kOther, &e);
       }},
      {"SignalEvent", TPL_HIGH_LEVEL, [](TplRules& t) { t.bs->SignalEvent(nullptr); }},
      {"Stall", TPL_HIGH_LEVEL, [](TplRules& t) { t.bs->Stall(1); }},
      {"ExitBootServices", TPL_APPLICATION, [](TplRules& t) { t.bs->ExitBootServices(nullptr, 0); }},
  };
  for (const Case& c : cases) {
    for (EFI_TPL level : {TPL_APPLICATION, TPL_CALLBACK, TPL_NOTIFY, TPL_HIGH_LEVEL}) {
      SCOPED_TRACE(c.service + " at TPL " + std::to_string(level));
      size_t before = bed.TplViolations().size();
      EFI_TPL old = bs->RaiseTPL(level);
      c.call(*this);
      bs->RestoreTPL(old);
      std::vector<tb::TplViolation> got(bed.TplViolations().begin() + static_cast<long>(before),
                                        bed.TplViolations().end());
      std::vector<std::string> services;
      for (const tb::TplViolation& v : got) {
        if (v.service != c.service && !(c.service == "AllocatePool" && v.service == "FreePool")) continue;
        services.push_back(v.service);
        EXPECT_EQ(level, v.tpl);
        EXPECT_EQ(c.limit, v.limit);
        EXPECT_FALSE(v.group.has_value());  // not from a notification
      }
      if (level <= c.limit) {
        EXPECT_THAT(services, IsEmpty());
      } else if (c.service == "AllocatePool") {
        EXPECT_THAT(services, ElementsAre("AllocatePool", "FreePool"));
      } else {
        EXPECT_THAT(services, ElementsAre(c.service));
      }
    }
  }
  NameAll();
}

struct Probe {
  EFI_RUNTIME_SERVICES* rt;
  int calls = 0;
};
VOID EFIAPI ReadVariable(EFI_EVENT, VOID* ctx) {
  auto* p = static_cast<Probe*>(ctx);
  ++p->calls;
  UINTN size = 0;
  p->rt->GetVariable(u"BootCurrent", &gEfiGlobalVariableGuid, nullptr, &size, nullptr);
}

// A violation names the notification that made it, and a name covers only
// that service, level and event group.
TEST_F(TplRules, ViolationsCarryTheirNotificationAndOnlyNamedOnesPass) {
  Probe probe{rt};
  EFI_EVENT notify = nullptr, callback = nullptr;
  ASSERT_EQ(EFI_SUCCESS, bs->CreateEventEx(EVT_NOTIFY_SIGNAL, TPL_NOTIFY, ReadVariable, &probe, &kGroup, &notify));
  ASSERT_EQ(EFI_SUCCESS, bs->CreateEventEx(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, ReadVariable, &probe, &kOther, &callback));
  bed.SignalGroup(kOther);  // TPL_CALLBACK: within the rules
  EXPECT_THAT(bed.TplViolations(), IsEmpty());
  bed.SignalGroup(kGroup);
  EXPECT_EQ(2, probe.calls);
  ASSERT_THAT(bed.TplViolations(), SizeIs(1));
  const tb::TplViolation& v = bed.TplViolations()[0];
  EXPECT_EQ("GetVariable", v.service);
  EXPECT_EQ(TPL_NOTIFY, v.tpl);
  EXPECT_EQ(TPL_CALLBACK, v.limit);
  ASSERT_TRUE(v.group.has_value());
  EXPECT_EQ(kGroup, *v.group);
  EXPECT_EQ(ReadVariable, v.notify);
  EXPECT_THAT(tb::Describe(v), ::testing::HasSubstr("GetVariable at TPL 16 (allowed up to 8)"));

  bed.NameTplViolation("GetVariable", TPL_NOTIFY, kOther);
  bed.NameTplViolation("GetVariable", TPL_CALLBACK, kGroup);
  bed.NameTplViolation("SetVariable", TPL_NOTIFY, kGroup);
  bed.NameTplViolation("GetVariable", TPL_NOTIFY, std::nullopt);
  EXPECT_THAT(bed.UnnamedTplViolations(), SizeIs(1));
  bed.NameTplViolation("GetVariable", TPL_NOTIFY, kGroup);
  EXPECT_THAT(bed.UnnamedTplViolations(), IsEmpty());
}

VOID EFIAPI InstallAtCallback(EFI_EVENT, VOID* ctx) {
  auto* p = static_cast<Probe*>(ctx);
  ++p->calls;
  UINTN size = 0;
  p->rt->GetVariable(u"X", &kVendor, nullptr, &size, nullptr);
}

// The bed's own work is not the caller's: installing several interfaces
// raises to TPL_NOTIFY inside, and the protocol notifications it releases run
// at their own level, where variable reads are allowed.
TEST_F(TplRules, TheBedsOwnCallsAreNotCounted) {
  Probe probe{rt};
  EFI_EVENT ev = nullptr;
  ASSERT_EQ(EFI_SUCCESS, bs->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, InstallAtCallback, &probe, &ev));
  VOID* reg = nullptr;
  ASSERT_EQ(EFI_SUCCESS, bs->RegisterProtocolNotify(&kVendor, ev, &reg));
  int iface = 0;
  EFI_HANDLE h = nullptr;
  EFI_TPL old = bs->RaiseTPL(TPL_CALLBACK);
  ASSERT_EQ(EFI_SUCCESS, bs->InstallMultipleProtocolInterfaces(&h, &kVendor, &iface, static_cast<VOID*>(nullptr)));
  bs->RestoreTPL(old);
  EXPECT_EQ(1, probe.calls);
  bed.Install(kOther, &iface);
  EXPECT_THAT(bed.TplViolations(), IsEmpty());
}

TEST_F(TplRules, RaiseMayNotLowerNorRestoreRaise) {
  EFI_TPL old = bs->RaiseTPL(TPL_NOTIFY);
  bs->RaiseTPL(TPL_CALLBACK);
  bs->RestoreTPL(TPL_NOTIFY);
  bs->RestoreTPL(old);
  std::vector<std::string> services;
  for (const tb::TplViolation& v : bed.TplViolations()) services.push_back(v.service);
  EXPECT_THAT(services, ElementsAre("RaiseTPL to a lower level", "RestoreTPL to a higher level"));
  NameAll();
}

int g_reported = 0;
void Count(const tb::TplViolation&) { ++g_reported; }

// A bed that goes away with violations no one named reports each one (the
// test programs turn that into a test failure).
TEST(TplRulesReport, UnnamedViolationsAreReportedWhenTheBedGoesAway) {
  auto* saved = tb::TestBed::on_unnamed_tpl_violation;
  tb::TestBed::on_unnamed_tpl_violation = Count;
  g_reported = 0;
  {
    tb::TestBed bed;
    EFI_TPL old = bed.BootServices()->RaiseTPL(TPL_HIGH_LEVEL);
    VOID* p = nullptr;
    bed.BootServices()->AllocatePool(EfiBootServicesData, 8, &p);  // unnamed
    UINTN size = 0;
    bed.RuntimeServices()->GetVariable(u"X", &kVendor, nullptr, &size, nullptr);  // named below
    bed.BootServices()->RestoreTPL(old);
    bed.NameTplViolation("GetVariable", TPL_HIGH_LEVEL, std::nullopt);
  }
  tb::TestBed::on_unnamed_tpl_violation = saved;
  EXPECT_EQ(1, g_reported);
  // Every test program links the hook that turns such a report into a failure.
  EXPECT_NE(nullptr, saved);
}

}  // namespace
