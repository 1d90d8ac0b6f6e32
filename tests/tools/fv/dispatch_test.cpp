// The dispatcher's order: volume order among drivers that may run, a new
// evaluation after each driver, BEFORE and AFTER next to their file, SOR
// waiting for a request, and the reason each waiting driver gives.
#include "tools/fv/dispatch.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "tools/fv/guid_names.h"

namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

EFI_GUID File(uint8_t n) { return EFI_GUID{0xF11E0000u + n, 0, 0, {0, 0, 0, 0, 0, 0, 0, n}}; }
EFI_GUID Proto(uint8_t n) { return EFI_GUID{0x0000F00Du, 0x1234, 0, {1, 2, 3, 4, 5, 6, 7, n}}; }

// A small platform: drivers that each install some protocols when they run.
class World {
 public:
  void Add(const std::string& name, const std::string& depex_source, std::vector<EFI_GUID> produces = {}) {
    fv::DispatchDriver d;
    d.file = File(static_cast<uint8_t>(drivers_.size()));
    d.name = name;
    if (!depex_source.empty()) {
      std::vector<uint8_t> bin;
      std::string error;
      EXPECT_TRUE(fv::CompileDepex(Expand(depex_source), &bin, &error)) << error;
      EXPECT_TRUE(fv::DecodeDepex(bin.data(), bin.size(), &d.depex, &error)) << error;
      d.has_depex = true;
    }
    drivers_.push_back(d);
    produces_.push_back(std::move(produces));
  }
  std::set<std::string> installed;
  std::map<std::string, std::function<void(fv::Dispatcher&)>> after;  // what arrives after a driver

  std::vector<std::string> Run(std::vector<std::string>* unmet = nullptr, int stop_after = -1) {
    fv::Dispatcher d(drivers_, [this](const EFI_GUID& g) { return installed.count(fv::GuidText(g)) != 0; });
    for (const std::string& s : schedule) d.Schedule(ByName(s));
    int runs = 0;
    d.Run([&](size_t i) {
      for (const EFI_GUID& g : produces_[i]) installed.insert(fv::GuidText(g));
      if (auto it = after.find(drivers_[i].name); it != after.end()) it->second(d);
      return ++runs != stop_after;
    });
    std::vector<std::string> order;
    for (size_t i : d.Order()) order.push_back(drivers_[i].name);
    if (unmet != nullptr)
      for (size_t i = 0; i < drivers_.size(); ++i) unmet->push_back(d.Unmet(i));
    return order;
  }
  EFI_GUID ByName(const std::string& n) {
    for (const auto& d : drivers_)
      if (d.name == n) return d.file;
    return {};
  }
  std::vector<std::string> schedule;

 private:
  // "P1" stands for Proto(1), "F2" for File(2) in the sources below.
  static std::string Expand(std::string s) {
    for (int n = 9; n >= 0; --n) {
      for (const char* k : {"P", "F"}) {
        std::string key = std::string(" ") + k + std::to_string(n);
        std::string text =
            " " + fv::GuidText(*k == 'P' ? Proto(static_cast<uint8_t>(n)) : File(static_cast<uint8_t>(n)));
        for (size_t at; (at = s.find(key + "\n")) != std::string::npos;) s.replace(at, key.size(), text);
      }
    }
    return s;
  }
  std::vector<fv::DispatchDriver> drivers_;
  std::vector<std::vector<EFI_GUID>> produces_;
};

TEST(Dispatch, VolumeOrderAmongDriversThatMayRun) {
  World w;
  w.Add("A", "TRUE\nEND\n");
  w.Add("B", "TRUE\nEND\n");
  w.Add("C", "FALSE\nEND\n");
  std::vector<std::string> unmet;
  EXPECT_THAT(w.Run(&unmet), ElementsAre("A", "B"));
  EXPECT_THAT(unmet, ElementsAre("", "", "FALSE"));
}

TEST(Dispatch, EachDriverIsEvaluatedAgainAfterEveryOther) {
  // A needs what C produces, C needs what B produces: B, C, A although A is first.
  World w;
  w.Add("A", "PUSH P2\nEND\n");
  w.Add("B", "TRUE\nEND\n", {Proto(1)});
  w.Add("C", "PUSH P1\nEND\n", {Proto(2)});
  EXPECT_THAT(w.Run(), ElementsAre("B", "C", "A"));
}

TEST(Dispatch, AnEarlierFileWinsOnceItMayRun) {
  // After B, both A and C may run: A goes first, being first in the volume.
  World w;
  w.Add("A", "PUSH P1\nEND\n");
  w.Add("B", "TRUE\nEND\n", {Proto(1)});
  w.Add("C", "TRUE\nEND\n");
  EXPECT_THAT(w.Run(), ElementsAre("B", "A", "C"));
}

TEST(Dispatch, ProtocolsArrivingBetweenDrivers) {
  World w;
  w.Add("A", "PUSH P1\nEND\n");
  w.Add("B", "TRUE\nEND\n");
  w.Add("C", "TRUE\nEND\n");
  w.after["B"] = [&](fv::Dispatcher&) { w.installed.insert(fv::GuidText(Proto(1))); };
  EXPECT_THAT(w.Run(), ElementsAre("B", "A", "C"));
}

TEST(Dispatch, BeforeAndAfterRunNextToTheirFile) {
  World w;
  w.Add("X", "AFTER F2\nEND\n");
  w.Add("Y", "BEFORE F2\nEND\n");
  w.Add("T", "PUSH P1\nEND\n");
  w.Add("U", "TRUE\nEND\n", {Proto(1)});
  w.Add("Z", "BEFORE F1\nEND\n");  // before Y, which is before T
  w.Add("W", "AFTER F0\nEND\n");   // after X
  EXPECT_THAT(w.Run(), ElementsAre("U", "Z", "Y", "T", "X", "W"));
}

TEST(Dispatch, BeforeAndAfterOfAFileThatNeverRuns) {
  World w;
  w.Add("Gone", "BEFORE F7\nEND\n");
  w.Add("Stuck", "PUSH P1\nEND\n");
  w.Add("Late", "AFTER F1\nEND\n");
  w.Add("Ring1", "BEFORE F4\nEND\n");
  w.Add("Ring2", "AFTER F3\nEND\n");
  std::vector<std::string> unmet;
  EXPECT_THAT(w.Run(&unmet), ElementsAre());
  EXPECT_EQ("BEFORE " + fv::GuidText(File(7)) + ": no such driver in the volume", unmet[0]);
  EXPECT_EQ("AFTER Stuck: that driver was not dispatched", unmet[2]);
  // Two that name each other never run and never loop.
  EXPECT_EQ("BEFORE Ring2: that driver was not dispatched", unmet[3]);
}

TEST(Dispatch, ScheduleOnRequest) {
  World w;
  w.Add("Sor", "SOR\nPUSH P1\nEND\n");
  w.Add("P", "TRUE\nEND\n", {Proto(1)});
  std::vector<std::string> unmet;
  EXPECT_THAT(w.Run(&unmet), ElementsAre("P"));
  EXPECT_EQ("SOR: no schedule request was made", unmet[0]);

  World requested;
  requested.Add("Sor", "SOR\nPUSH P1\nEND\n");
  requested.Add("P", "TRUE\nEND\n");
  requested.after["P"] = [&](fv::Dispatcher& d) { d.Schedule(requested.ByName("Sor")); };
  std::vector<std::string> still;
  EXPECT_THAT(requested.Run(&still), ElementsAre("P"));
  // Requested, but its own expression still does not hold.
  EXPECT_THAT(still[0], HasSubstr(fv::GuidText(Proto(1)) + " is not installed"));
  EXPECT_THAT(still[0], ::testing::Not(HasSubstr("SOR")));

  World ready;
  ready.Add("Sor", "SOR\nTRUE\nEND\n");
  ready.schedule = {"Sor"};
  EXPECT_THAT(ready.Run(), ElementsAre("Sor"));
}

TEST(Dispatch, NoDependencySectionWaitsForEveryArchitecturalProtocol) {
  World w;
  w.Add("Plain", "");
  // All but the timer, 26BACCB3-6F42-11D4-BCE7-0080C73C8881.
  for (const fv::NamedGuid& a : fv::ArchitecturalProtocols()) w.installed.insert(fv::GuidText(a.guid));
  w.installed.erase("26BACCB3-6F42-11D4-BCE7-0080C73C8881");
  std::vector<std::string> unmet;
  EXPECT_THAT(w.Run(&unmet), ElementsAre());
  EXPECT_THAT(unmet[0], HasSubstr("not installed: EFI_TIMER_ARCH_PROTOCOL"));
  w.installed.insert("26BACCB3-6F42-11D4-BCE7-0080C73C8881");
  EXPECT_THAT(w.Run(), ElementsAre("Plain"));
}

TEST(Dispatch, StopsWhenADriverCannotStart) {
  World w;
  w.Add("A", "TRUE\nEND\n");
  w.Add("B", "TRUE\nEND\n");
  std::vector<std::string> unmet;
  EXPECT_THAT(w.Run(&unmet, 1), ElementsAre("A"));
  EXPECT_EQ("", unmet[1]);  // it could have run
}

}  // namespace
