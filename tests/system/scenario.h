// Whole-boot scenarios: the shipped images and the host build driven through
// the same boot on the same platform, and held to the same observable state.
//
// How to add a scenario
// ---------------------
// A scenario is data: the drivers, a platform, the boot steps, and a check.
//
//   const sys::Scenario kFeatureOn = {
//       .name = "feature 0xD8 switched on",
//       .drivers = {&sys::kNvmeFeature},           // loaded and started in this order
//       .platform = [](sys::World& w) {            // a fresh bed, before any entry point
//         w.bed.SetVariable(u"Setup", kSetupGuid, setup_bytes);
//         w.Make<tb::SomeModel>("nvme", w.bed);     // models live as long as the bed
//       },
//       .steps = {sys::Arrive("NVMe pass-thru", kPassThruGuid,
//                             [](sys::World& w) { return w.Get<tb::SomeModel>("nvme").Interface(); }),
//                 sys::EndOfDxe(), sys::ReadyToLock(), sys::ReadyToBoot(),
//                 sys::Call("a protocol member", [](sys::World& w) { return ...; }),  // status compared
//                 sys::ExitBootServices()},
//       .check = [](sys::World& w, const sys::Outcome& o) {   // gtest expectations on the whole boot
//         EXPECT_EQ(EFI_SUCCESS, o.status[0]);
//       },
//   };
//   TEST(NvmeBoot, FeatureOn) { sys::Run(kFeatureOn); }
//
// and the file joins the list of scenario files in tests/system/CMakeLists.txt.
//
// Each scenario file is built into two programs. In the `runner` one, sys::Run
// boots the listed images together under the image runner and runs the check
// on what they left. Then, for each driver, it boots that image alone and its
// host build alone on fresh platforms and requires the same observable state
// (sys::Observe: hardware accesses in order, virtual time, handles and
// protocols, configuration tables, variables and their writes, events, live
// pool and pages, status codes, priority-level violations, results: entry
// points, steps, and what steps put in World::results, as sys::Call does),
// also under failures (allocation attempts, variable reads, crypto service
// calls). In the `sweep` one (sanitizers included), sys::Run is the failure
// sweep on the host build: each allocation attempt failing alone and from
// there on, each variable read failing, each HashRegions and
// SignedDataRequest call of the crypto service failing alone, and every run
// must keep the statuses and step results, free what
// it does not publish, and keep every refusal: steps that ask the security
// protocols push the answers to World::answers, and an answer that was a
// refusal without a failure stays one under every failure.
//
// A priority-level violation the platform does not name fails the test
// (TestBed::NameTplViolation). The host build links one copy of each
// library's module state for all drivers, so the host side runs one driver
// per boot, with every module state (tests/support/module_state.h) reset
// around it. `steps` defaults to the whole boot.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "testbed/core/testbed.h"
#include "testbed/protocols/crypto_peer.h"
#include "uefi/system_table.h"

namespace sys {

// A shipped driver: its image file and the same driver in the host build.
struct Driver {
  const char* image;
  EFI_STATUS(EFIAPI* host_entry)(EFI_HANDLE, EFI_SYSTEM_TABLE*);
};
extern const Driver kImageAuth, kNvmeFeature, kRouterPlatform;

// One boot's platform: the bed and the models a scenario adds to it.
class World {
 public:
  tb::TestBed bed;
  std::vector<EFI_STATUS> answers;  // security protocol answers, in the order asked
  // The crypto service, once CryptoServiceArrives() made it (owned by the
  // world), of the kind the run asks for; the calls of it to fail alone when
  // it does (the sweeps set them).
  tb::CryptoPeer* crypto = nullptr;
  tb::CryptoKind crypto_kind = tb::CryptoKind::First;
  struct CryptoFaults {
    std::optional<size_t> hash_call, request_call;
  } crypto_faults;
  template <class T, class... A>
  T& Make(const std::string& name, A&&... args) {
    auto p = std::make_shared<T>(std::forward<A>(args)...);
    T& ref = *p;
    owned_.emplace_back(p);
    named_[name] = p.get();
    return ref;
  }
  template <class T>
  T& Get(const std::string& name) {
    return *static_cast<T*>(named_.at(name));
  }
  // Results a step wants compared between the builds (statuses, outputs).
  std::vector<std::string> results;

 private:
  std::vector<std::shared_ptr<void>> owned_;
  std::map<std::string, void*> named_;
};

struct Step {
  std::string name;
  std::function<void(World&)> run;
};

Step EndOfDxe();
Step ReadyToLock();
Step ReadyToBoot();
Step ExitBootServices();
// A protocol arrives on a new handle (its producer loaded after the drivers).
Step Arrive(const std::string& name, const EFI_GUID& guid, std::function<void*(World&)> iface);
Step Do(const std::string& name, std::function<void(World&)> fn);
// A crypto service of the test bed (OpenSSL) arrives, as the platform's
// crypto driver would install it: the kind World::crypto_kind names. The
// failure runs also fail each of its HashRegions and SignedDataRequest calls
// alone.
Step CryptoServiceArrives();
// Calls something that answers with a status (a protocol member, a service)
// and records the status among the results both builds must agree on.
Step Call(const std::string& name, std::function<EFI_STATUS(World&)> fn);
std::vector<Step> WholeBoot();

struct Outcome {
  std::vector<EFI_STATUS> status;   // entry point results, in driver order
  std::vector<std::string> steps;   // "ok", "halted" or "failed" per entry point, then per step
  std::string state;                // Observe() of the bed at the end
  std::vector<std::string> errors;  // runner refusals, with the instruction named
};

struct Scenario {
  std::string name;
  std::vector<const Driver*> drivers;
  std::function<void(World&)> platform = [](World&) {};
  std::vector<Step> steps = WholeBoot();
  std::function<void(World&, const Outcome&)> check = [](World&, const Outcome&) {};
  // The crypto services the scenario runs against, each as a run of its own
  // (CryptoServiceArrives() installs the run's).
  std::vector<tb::CryptoKind> crypto_services = {tb::CryptoKind::First};
};
// Both services, for the scenarios whose decisions rest on the crypto service.
inline const std::vector<tb::CryptoKind> kBothCryptoServices(std::begin(tb::kCryptoKinds), std::end(tb::kCryptoKinds));

// A scenario prints as its name in test names and failure messages.
void PrintTo(const Scenario& s, std::ostream* os);
// The name of a parameterised scenario test: the scenario's, in letters,
// digits and underscores.
std::string ScenarioName(const ::testing::TestParamInfo<Scenario>& info);

// What a boot leaves that both builds must agree on. Pointers are named by
// the live allocation they fall in ("pool#serial+offset") or as "static".
std::string Observe(tb::TestBed& bed);
std::string Observe(World& w);

// The scenario, as the program it is linked into runs it: the images and
// the host build held to each other, or the failure sweep.
void Run(const Scenario& s);

}  // namespace sys
