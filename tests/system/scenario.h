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
// sys::Run boots the listed images together under the image runner and runs
// the check on what they left. Then, for each driver, it boots that image
// alone and its host build alone on fresh platforms and requires the same
// observable state (sys::Observe: hardware accesses in order, virtual time,
// handles and protocols, configuration tables, variables and their writes,
// events, live pool and pages, status codes, priority-level violations,
// results: entry points, steps, and what steps put in World::results, as
// sys::Call does). A priority-level violation the platform does not name
// fails the test (TestBed::NameTplViolation). The host build links
// one copy of each library's module state for all drivers, so the host side
// runs one driver per boot; a driver whose host state needs zeroing lists it
// in ResetHostModuleState below. `steps` defaults to the whole boot. Files
// here are `runner`-labelled tests: not under AddressSanitizer.
//
// Each image is also held to its host build under the failures of the sweep
// (each allocation attempt, each variable read). Each file that calls
// sys::Run is built a second time with SYS_SWEEP (label `sweep`, sanitizers
// included): there sys::Run is the failure sweep of tests/system/sweep.h on
// the host build, which holds each failure to the rules. Steps that ask the security
// protocols push the answers to World::answers, so the sweep can hold every
// refusal under failure.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <any>
#include <csetjmp>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "image_auth/image_auth.h"
#include "image_auth/image_hash.h"
#include "lib/gpio/chipset.h"
#include "lib/service/service.h"
#include "nvme_feature/nvme_feature.h"
#include "router_platform/router_platform.h"
#include "testbed/core/testbed.h"
#ifndef SYS_SWEEP
#include "testbed/image/image_runner.h"
#include "tests/support/pe_patch.h"
#endif
#include "testbed/protocols/dxe_smm_ready_to_lock.h"
#include "uefi/guids.h"

namespace sys {

// A shipped driver: its image file and the same driver in the host build.
struct Driver {
  const char* image;
  EFI_STATUS(EFIAPI* host_entry)(EFI_HANDLE, EFI_SYSTEM_TABLE*);
};
inline const Driver kImageAuth = {"ImageAuthDxe.efi", ImageAuthEntryPoint};
inline const Driver kNvmeFeature = {"NvmeFeaturePolicyDxe.efi", NvmeFeaturePolicyEntryPoint};
inline const Driver kRouterPlatform = {"RouterPlatformDxe.efi", RouterPlatformEntryPoint};

// Every module state of the host build, zeroed before and after each host boot.
inline void ResetHostModuleState() {
  gService = {};
  gGpio = {};
  gImageAuth = {};
  gNvmeFeature = {};
  gImageVerify = {};
  gRouterPlatform = {};
}

// One boot's platform: the bed and the models a scenario adds to it.
class World {
 public:
  tb::TestBed bed;
  std::vector<EFI_STATUS> answers;  // security protocol answers, in the order asked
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

inline Step EndOfDxe() {
  return {"end of DXE", [](World& w) { w.bed.SignalGroup(gEfiEndOfDxeEventGroupGuid); }};
}
inline Step ReadyToLock() {
  return {"DXE-SMM ready to lock", [](World&) { tb::InstallDxeSmmReadyToLock(); }};
}
inline Step ReadyToBoot() {
  return {"ready to boot", [](World& w) { w.bed.SignalGroup(gEfiEventReadyToBootGuid); }};
}
inline Step ExitBootServices() {
  return {"exit boot services", [](World& w) { w.bed.ExitBootServices(); }};
}
// A protocol arrives on a new handle (its producer loaded after the drivers).
inline Step Arrive(const std::string& name, const EFI_GUID& guid, std::function<void*(World&)> iface) {
  return {name + " arrives", [guid, iface](World& w) { w.bed.Install(guid, iface(w)); }};
}
inline Step Do(const std::string& name, std::function<void(World&)> fn) { return {name, std::move(fn)}; }
// Calls something that answers with a status (a protocol member, a service)
// and records the status among the results both builds must agree on.
inline Step Call(const std::string& name, std::function<EFI_STATUS(World&)> fn) {
  return {name, [name, fn](World& w) {
            char b[24];
            snprintf(b, sizeof b, "0x%llX", static_cast<unsigned long long>(fn(w)));
            w.results.push_back(name + ": " + b);
          }};
}
inline std::vector<Step> WholeBoot() { return {EndOfDxe(), ReadyToLock(), ReadyToBoot(), ExitBootServices()}; }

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
};

// A scenario prints as its name in test names and failure messages.
inline void PrintTo(const Scenario& s, std::ostream* os) { *os << s.name; }

// What a boot leaves that both builds must agree on. Pointers are named by
// the live allocation they fall in ("pool#serial+offset") or as "static".
inline std::string Observe(tb::TestBed& bed) {
  std::ostringstream o;
  std::vector<tb::Allocation> live = bed.Pool().Live();
  auto where = [&](const void* p) -> std::string {
    if (p == nullptr) return "null";
    auto a = reinterpret_cast<uint64_t>(p);
    for (const tb::Allocation& x : live) {
      auto b = reinterpret_cast<uint64_t>(x.ptr);
      if (a >= b && a - b < x.size) return "pool#" + std::to_string(x.serial) + "+" + std::to_string(a - b);
    }
    return "static";
  };
  auto hex = [](uint64_t v) {
    std::ostringstream h;
    h << "0x" << std::hex << std::uppercase << v;
    return h.str();
  };
  o << "clock " << bed.Clock().Nanoseconds() << " ns, interrupts " << (bed.Bus().interrupts_enabled ? "on" : "off")
    << ", TPL " << bed.Tpl() << "\n";
  static const char* kKinds[] = {"MmioRead", "MmioWrite", "IoRead", "IoWrite"};
  for (const tb::Access& a : bed.Bus().Log())
    o << "hw " << kKinds[static_cast<int>(a.kind)] << " " << hex(a.address) << "/" << int{a.width} << " "
      << hex(a.value) << "\n";
  std::map<EFI_HANDLE, size_t> handle_index;
  auto handles = bed.HandleDatabase();
  for (size_t i = 0; i < handles.size(); ++i) handle_index[handles[i].first] = i;
  for (size_t i = 0; i < handles.size(); ++i)
    for (auto& [guid, iface] : handles[i].second)
      o << "handle " << i << " " << tb::GuidText(guid) << " " << where(iface) << "\n";
  for (const EFI_CONFIGURATION_TABLE& t : bed.ConfigTables())
    o << "table " << tb::GuidText(t.VendorGuid) << " " << where(t.VendorTable) << "\n";
  auto bytes = [&](const std::vector<uint8_t>& b) {
    std::string s;
    for (uint8_t x : b) {
      char c[4];
      snprintf(c, sizeof c, "%02x", x);
      s += c;
    }
    return s;
  };
  auto name = [](const std::u16string& n) {
    std::string s;
    for (char16_t c : n) s += c < 0x80 ? static_cast<char>(c) : '?';
    return s;
  };
  for (auto& [key, v] : bed.Variables())
    o << "variable " << name(key.first) << " " << tb::GuidText(key.second) << " " << hex(v.attributes) << " "
      << bytes(v.data) << "\n";
  for (const tb::VariableWrite& w : bed.VariableWrites())
    o << "variable write " << name(w.name) << " " << tb::GuidText(w.guid) << " " << hex(w.attributes) << " "
      << bytes(w.data) << "\n";
  for (const tb::EventInfo& e : bed.Events())
    o << "event " << hex(e.type) << " TPL " << e.tpl << " group " << (e.group ? tb::GuidText(*e.group) : "-")
      << " context " << where(e.context) << " ran " << e.notifications << (e.closed ? " closed" : "") << "\n";
  for (const tb::Allocation& a : live)
    o << "live #" << a.serial << " " << (a.pages ? "pages" : "pool") << " type " << a.type << " " << a.size << "\n";
  for (const std::string& e : bed.Pool().errors) o << "memory error " << e.substr(0, e.find_last_of(' ')) << "\n";
  for (const tb::TestBed::StatusReport& r : bed.status_reports)
    o << "status code " << hex(r.type) << " " << hex(r.value) << " " << r.instance << "\n";
  for (const tb::TplViolation& v : bed.TplViolations()) o << "priority level " << tb::Describe(v) << "\n";
  return o.str();
}

inline std::string Observe(World& w) {
  std::string s = Observe(w.bed);
  for (const std::string& r : w.results) s += "result " + r + "\n";
  return s;
}

namespace detail {

#ifndef SYS_SWEEP
inline std::string Result(const tb::RunResult& r) { return r.ok ? "ok" : r.halted ? "halted" : "failed"; }

// `before` runs once the images are loaded, just before their entry points.
inline Outcome BootImages(const Scenario& s, const std::vector<const Driver*>& drivers,
                          const std::function<void(World&, const Outcome&)>& check,
                          const std::function<void(World&)>& before = nullptr) {
  Outcome out;
  World w;
  tb::ImageRunner runner;
  s.platform(w);
  std::vector<const tb::LoadedImage*> images;
  for (const Driver* d : drivers) {
    std::string error;
    images.push_back(runner.Load(tb::ImagePath(d->image), &error));
    if (images.back() == nullptr) {
      out.errors.push_back(error);
      return out;
    }
  }
  auto note = [&](const tb::RunResult& r) {
    out.steps.push_back(Result(r));
    if (!r.ok && !r.halted) out.errors.push_back(r.error);
  };
  if (before) before(w);
  for (const tb::LoadedImage* im : images) {
    tb::RunResult r = runner.Start(im, w.bed.NewHandle());
    out.status.push_back(r.status);
    note(r);
  }
  for (const Step& st : s.steps) note(runner.Guard([&] { st.run(w); }));
  out.state = Observe(w);
  if (check) check(w, out);
  return out;
}
#endif

// `before` runs after the platform, just before the entry point; `after` at
// the end, while the bed and the module state are still there.
inline Outcome BootHost(const Scenario& s, const Driver& d, const std::function<void(World&)>& before = nullptr,
                        const std::function<void(World&, const Outcome&)>& after = nullptr) {
  Outcome out;
  ResetHostModuleState();
  {
    World w;
    s.platform(w);
    if (before) before(w);
    auto guard = [&](const std::function<void()>& fn) {
      static sigjmp_buf env;
      w.bed.on_halt = [] { siglongjmp(env, 1); };
      if (sigsetjmp(env, 1) == 0) {
        fn();
        out.steps.push_back("ok");
      } else {
        out.steps.push_back("halted");
      }
      w.bed.on_halt = nullptr;
    };
    EFI_HANDLE h = w.bed.NewHandle();
    EFI_STATUS status = 0;
    guard([&] { status = d.host_entry(h, w.bed.SystemTable()); });
    out.status.push_back(status);
    for (const Step& st : s.steps) guard([&] { st.run(w); });
    out.state = Observe(w);
    if (after) after(w, out);
  }
  ResetHostModuleState();
  return out;
}

// The first differing line of two observations, with a little context.
inline std::string FirstDifference(const std::string& a, const std::string& b) {
  std::istringstream x(a), y(b);
  std::string la, lb;
  std::vector<std::string> before;
  for (int n = 1;; ++n) {
    bool ha = static_cast<bool>(std::getline(x, la)), hb = static_cast<bool>(std::getline(y, lb));
    if (!ha && !hb) return "";
    if (!ha) la = "(end)";
    if (!hb) lb = "(end)";
    if (la != lb) {
      std::string ctx;
      for (size_t i = before.size() > 3 ? before.size() - 3 : 0; i < before.size(); ++i)
        ctx += "    " + before[i] + "\n";
      return "line " + std::to_string(n) + ":\n" + ctx + "  image: " + la + "\n  host:  " + lb;
    }
    before.push_back(la);
  }
}

#ifndef SYS_SWEEP
// The image and its host build under the same failures must leave the same
// state (the sweep build holds the host build to the rules for each one).
// Each allocation attempt fails alone and from there on (for a boot of more
// than kImageFailurePoints attempts, that many spread over it), and each
// variable read fails.
constexpr uint64_t kImageFailurePoints = 256;
inline void ImageFailsAsHostBuild(const Scenario& s, const Driver& d) {
  uint64_t first = 0, last = 0;
  std::vector<std::u16string> reads;
  BootHost(
      s, d, [&](World& w) { first = w.bed.Pool().Attempts(); },
      [&](World& w, const Outcome&) {
        last = w.bed.Pool().Attempts();
        reads = w.bed.VariableReadNames();
      });
  std::vector<std::pair<std::string, std::function<void(World&)>>> faults;
  const uint64_t stride = (last - first + kImageFailurePoints - 1) / kImageFailurePoints;
  for (uint64_t n = first + 1; n <= last; n += stride) {
    faults.emplace_back("allocation " + std::to_string(n) + " fails", [n](World& w) { w.bed.Pool().FailAt(n); });
    faults.emplace_back("allocations from " + std::to_string(n) + " on fail",
                        [n](World& w) { w.bed.Pool().FailFrom(n); });
  }
  for (const std::u16string& name : reads) {
    std::string narrow(name.begin(), name.end());
    faults.emplace_back("reading variable " + narrow + " fails",
                        [name](World& w) { w.bed.FailVariableRead(name, EFI_DEVICE_ERROR); });
  }
  for (const auto& [what, arm] : faults) {
    SCOPED_TRACE(what);
    Outcome image = BootImages(s, {&d}, nullptr, arm);
    Outcome host = BootHost(s, d, arm);
    EXPECT_THAT(image.errors, ::testing::IsEmpty());
    EXPECT_EQ(host.status, image.status);
    EXPECT_EQ(host.steps, image.steps);
    EXPECT_EQ("", FirstDifference(image.state, host.state)) << "image and host build differ";
    if (::testing::Test::HasFailure()) return;
  }
}
#endif

}  // namespace detail

#ifndef SYS_SWEEP
// Boots the images together and checks the outcome, then holds each image to
// its host build, also under failures.
inline void Run(const Scenario& s) {
  SCOPED_TRACE(s.name);
  Outcome all = detail::BootImages(s, s.drivers, s.check);
  EXPECT_THAT(all.errors, ::testing::IsEmpty()) << "the images together";
  for (const Driver* d : s.drivers) {
    SCOPED_TRACE(d->image);
    Outcome image = s.drivers.size() == 1 ? all : detail::BootImages(s, {d}, nullptr);
    Outcome host = detail::BootHost(s, *d);
    EXPECT_THAT(image.errors, ::testing::IsEmpty());
    EXPECT_EQ(host.status, image.status);
    EXPECT_EQ(host.steps, image.steps);
    EXPECT_EQ("", detail::FirstDifference(image.state, host.state)) << "image and host build differ";
    if (!::testing::Test::HasFailure()) detail::ImageFailsAsHostBuild(s, *d);
  }
}

#endif

}  // namespace sys

#ifdef SYS_SWEEP
#include "tests/system/sweep.h"
#endif
