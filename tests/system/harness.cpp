// The scenario harness's common part: the drivers, the steps, what a boot
// leaves (Observe) and a boot of the host build.
#include "tests/system/harness.h"

#include <csetjmp>
#include <cstdio>
#include <sstream>

#include "image_auth/image_auth.h"
#include "nvme_feature/nvme_feature.h"
#include "router_platform/router_platform.h"
#include "testbed/protocols/crypto_peer.h"
#include "testbed/protocols/dxe_smm_ready_to_lock.h"
#include "tests/support/image_tools.h"
#include "tests/support/module_state.h"
#include "uefi/guids.h"

namespace sys {

const Driver kImageAuth = {"ImageAuthDxe.efi", ImageAuthEntryPoint};
const Driver kNvmeFeature = {"NvmeFeaturePolicyDxe.efi", NvmeFeaturePolicyEntryPoint};
const Driver kRouterPlatform = {"RouterPlatformDxe.efi", RouterPlatformEntryPoint};

Step EndOfDxe() {
  return {"end of DXE", [](World& w) { w.bed.SignalGroup(gEfiEndOfDxeEventGroupGuid); }};
}
Step ReadyToLock() {
  return {"DXE-SMM ready to lock", [](World&) { tb::InstallDxeSmmReadyToLock(); }};
}
Step ReadyToBoot() {
  return {"ready to boot", [](World& w) { w.bed.SignalGroup(gEfiEventReadyToBootGuid); }};
}
Step ExitBootServices() {
  return {"exit boot services", [](World& w) { w.bed.ExitBootServices(); }};
}
// `iface` runs when the step does, not when the scenario is written, so it can hand out objects
// the platform or an earlier step put into the World.
Step Arrive(const std::string& name, const EFI_GUID& guid, std::function<void*(World&)> iface) {
  return {name + " arrives", [guid, iface](World& w) { w.bed.Install(guid, iface(w)); }};
}
Step Do(const std::string& name, std::function<void(World&)> fn) { return {name, std::move(fn)}; }
Step CryptoServiceArrives() {
  return {
      "crypto service arrives", [](World& w) {
        // The World owns the peer through the unique_ptr; `w.crypto` only points at it and stays
        // null until this step has run. The kind must be set by then, as ForEachCryptoService does
        // ahead of the platform.
        w.crypto =
            w.Make<std::unique_ptr<tb::CryptoPeer>>("crypto service", tb::InstallCrypto(w.bed, w.crypto_kind)).get();
        // Faults are armed in the World before the service exists and copied over here; changing
        // `crypto_faults` after this step has no effect on the peer.
        w.crypto->fail_hash_call = w.crypto_faults.hash_call;
        w.crypto->fail_request_call = w.crypto_faults.request_call;
      }};
}
// The status goes into the World's results, which Observe prints, so a differing answer shows up
// as a differing state. A status of 0 from a call named "read" gives "read: 0x0".
Step Call(const std::string& name, std::function<EFI_STATUS(World&)> fn) {
  return {name, [name, fn](World& w) {
            char b[24];
            snprintf(b, sizeof b, "0x%llX", static_cast<unsigned long long>(fn(w)));
            w.results.push_back(name + ": " + b);
          }};
}
std::vector<Step> WholeBoot() { return {EndOfDxe(), ReadyToLock(), ReadyToBoot(), ExitBootServices()}; }

void PrintTo(const Scenario& s, std::ostream* os) { *os << s.name; }

// Test names may hold only letters, digits and underscores. Names that differ only in other
// characters collide: "a-b" and "a b" both give "a_b".
std::string ScenarioName(const ::testing::TestParamInfo<Scenario>& info) {
  std::string n;
  for (char c : info.param.name) n += isalnum(static_cast<unsigned char>(c)) ? c : '_';
  return n;
}

// The text must come out equal for two boots that behaved alike, so no raw pointer is printed:
// addresses change from run to run and between an image and its host build.
std::string Observe(tb::TestBed& bed) {
  std::ostringstream o;
  std::vector<tb::Allocation> live = bed.Pool().Live();
  // Names a pointer by the live allocation that holds it: 0x1010 inside a 0x40 byte block at
  // 0x1000 with serial 7 gives "pool#7+16". The address just past a block is not part of it.
  auto where = [&](const void* p) -> std::string {
    if (p == nullptr) return "null";
    auto a = reinterpret_cast<uint64_t>(p);
    for (const tb::Allocation& x : live) {
      auto b = reinterpret_cast<uint64_t>(x.ptr);
      if (a >= b && a - b < x.size) return "pool#" + std::to_string(x.serial) + "+" + std::to_string(a - b);
    }
    // Whatever lies in no live allocation ends here, a pointer into freed pool memory included.
    return "static";
  };
  auto hex = [](uint64_t v) {
    std::ostringstream h;
    h << "0x" << std::hex << std::uppercase << v;
    return h.str();
  };
  o << "clock " << bed.Hardware().Clock().Nanoseconds() << " ns, interrupts "
    << (bed.Bus().interrupts_enabled ? "on" : "off") << ", TPL " << bed.Tpl() << "\n";
  // Indexed by the access kind's value, so the order must follow that enumeration.
  static const char* kKinds[] = {"MmioRead", "MmioWrite", "IoRead", "IoWrite"};
  for (const tb::Access& a : bed.Bus().Log())
    o << "hw " << kKinds[static_cast<int>(a.kind)] << " " << hex(a.address) << "/" << int{a.width} << " "
      << hex(a.value) << "\n";
  auto handles = bed.HandleDatabase();
  for (size_t i = 0; i < handles.size(); ++i)
    for (auto& [guid, iface] : handles[i].second)
      o << "handle " << i << " " << tb::GuidText(guid) << " " << where(iface) << "\n";
  for (const EFI_CONFIGURATION_TABLE& t : bed.ConfigTables())
    o << "table " << tb::GuidText(t.VendorGuid) << " " << where(t.VendorTable) << "\n";
  auto name = [](const std::u16string& n) {
    std::string s;
    for (char16_t c : n) s += c < 0x80 ? static_cast<char>(c) : '?';
    return s;
  };
  for (auto& [key, v] : bed.Variables())
    o << "variable " << name(key.first) << " " << tb::GuidText(key.second) << " " << hex(v.attributes) << " "
      << imgtest::Hex(v.data) << "\n";
  for (const tb::VariableWrite& w : bed.VariableWrites())
    o << "variable write " << name(w.name) << " " << tb::GuidText(w.guid) << " " << hex(w.attributes) << " "
      << imgtest::Hex(w.data) << "\n";
  for (const tb::EventInfo& e : bed.Events())
    o << "event " << hex(e.type) << " TPL " << e.tpl << " group " << (e.group ? tb::GuidText(*e.group) : "-")
      << " context " << where(e.context) << " ran " << e.notifications << (e.closed ? " closed" : "") << "\n";
  for (const tb::Allocation& a : live)
    o << "live #" << a.serial << " " << (a.pages ? "pages" : "pool") << " type " << a.type << " " << a.size << "\n";
  // The text after the last space is left out of the comparison; an error without a space is kept
  // whole.
  for (const std::string& e : bed.Pool().errors) o << "memory error " << e.substr(0, e.find_last_of(' ')) << "\n";
  for (const tb::TestBed::StatusReport& r : bed.status_reports)
    o << "status code " << hex(r.type) << " " << hex(r.value) << " " << r.instance << "\n";
  for (const tb::TplViolation& v : bed.TplViolations()) o << "priority level " << tb::Describe(v) << "\n";
  return o.str();
}

std::string Observe(World& w) {
  std::string s = Observe(w.bed);
  for (const std::string& r : w.results) s += "result " + r + "\n";
  return s;
}

namespace detail {

// The module state scope is made before the World and so outlives it. The entry point counts as
// the first step: a scenario of three steps leaves four results, and a halt in the last reads ok,
// ok, ok, halted.
Outcome BootHost(const Scenario& s, const Driver& d, const std::function<void(World&)>& before,
                 const std::function<void(World&, const Outcome&)>& after) {
  Outcome out;
  support::ModuleStateScope fresh;
  World w;
  s.platform(w);
  if (before) before(w);
  // Runs `fn` and notes how it ended. A halt must not return to the driver, so the handler jumps
  // back to the sigsetjmp, which then yields 1. The buffer is static so that the handler can reach
  // it without a capture; guards therefore must not nest.
  auto guard = [&](const std::function<void()>& fn) {
    static sigjmp_buf env;
    w.bed.on_halt = [] { siglongjmp(env, 1); };
    if (sigsetjmp(env, 1) == 0) {
      fn();
      out.steps.push_back("ok");
    } else {
      out.steps.push_back("halted");
    }
    // The jump buffer is only good while this call is running, so the handler goes before it
    // returns.
    w.bed.on_halt = nullptr;
  };
  EFI_HANDLE h = w.bed.NewHandle();
  // Stays 0 when the entry point halts; only the "halted" in `steps` tells that from success.
  EFI_STATUS status = 0;
  guard([&] { status = d.host_entry(h, w.bed.SystemTable()); });
  out.status.push_back(status);
  // A halted step does not end the scenario: the later steps still run, each under its own guard.
  for (const Step& st : s.steps) guard([&] { st.run(w); });
  // Taken before `after` runs, so nothing that callback does to the bed gets into the compared
  // state.
  out.state = Observe(w);
  if (after) after(w, out);
  return out;
}

// A scenario with an empty service list is not run at all. The name gets its suffix only when
// there are several services to tell apart.
void ForEachCryptoService(const Scenario& s, const std::function<void(const Scenario&)>& run) {
  for (tb::CryptoKind kind : s.crypto_services) {
    Scenario c = s;
    if (s.crypto_services.size() > 1) c.name += std::string(", ") + tb::CryptoKindName(kind) + " crypto service";
    // The kind is set first, so the scenario's own platform already sees it. That platform is
    // captured by value, as this lambda takes its place in the copy.
    c.platform = [platform = s.platform, kind](World& w) {
      w.crypto_kind = kind;
      platform(w);
    };
    run(c);
  }
}

// Empty when the texts agree line by line; a missing newline at the very end does not count as a
// difference.
std::string FirstDifference(const std::string& a, const std::string& b) {
  std::istringstream x(a), y(b);
  std::string la, lb;
  std::vector<std::string> before;
  for (int n = 1;; ++n) {
    bool ha = static_cast<bool>(std::getline(x, la)), hb = static_cast<bool>(std::getline(y, lb));
    if (!ha && !hb) return "";
    // A text that runs out first is shown as "(end)" against the other's next line.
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

}  // namespace detail
}  // namespace sys
