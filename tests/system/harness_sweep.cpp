// sys::Run for the `sweep` programs: each scenario booted again on the host
// build, once for each allocation N the boot makes with attempt N failing,
// once with every attempt from N on failing, once for each variable read
// with that read failing with EFI_DEVICE_ERROR, and once for each call of the
// crypto service with that call failing. Every run must keep the entry
// points' statuses and the steps' results, free what it does not publish,
// make no bad free, and keep every refusal the run without a failure gave.
// The sanitizers watch the runs.
#include <cstring>

#include "testbed/protocols/crypto_peer.h"
#include "tests/support/module_state.h"
#include "tests/system/harness.h"

namespace sys {
namespace {

// Live allocations of the drivers (attempt after `first`) that nothing the
// drivers published reaches: not a protocol interface, configuration table or
// open event's context, nor held (directly or through another reached block)
// by a module state.
std::vector<std::string> Unpublished(tb::TestBed& bed, uint64_t first) {
  std::vector<tb::Allocation> live = bed.Pool().Live();
  std::vector<bool> reached(live.size(), false);
  std::vector<size_t> work;
  auto mark = [&](const void* p) {
    auto a = reinterpret_cast<uint64_t>(p);
    for (size_t i = 0; i < live.size(); ++i) {
      auto b = reinterpret_cast<uint64_t>(live[i].ptr);
      if (!reached[i] && a >= b && a - b < live[i].size) {
        reached[i] = true;
        work.push_back(i);
      }
    }
  };
  // Pointers may sit at any offset of a packed record.
  auto scan = [&](const void* p, size_t n) {
    const auto* b = static_cast<const uint8_t*>(p);
    for (size_t off = 0; off + 8 <= n; ++off) {
      uint64_t v;
      memcpy(&v, b + off, 8);
      if (v != 0) mark(reinterpret_cast<const void*>(v));
    }
  };
  for (auto& [handle, ifaces] : bed.HandleDatabase())
    for (auto& [guid, iface] : ifaces) mark(iface);
  for (const EFI_CONFIGURATION_TABLE& t : bed.ConfigTables()) mark(t.VendorTable);
  for (const tb::EventInfo& e : bed.Events())
    if (!e.closed) mark(e.context);
  for (const support::ModuleState& m : support::ModuleStates()) scan(m.address, m.size);
  while (!work.empty()) {
    size_t i = work.back();
    work.pop_back();
    scan(live[i].ptr, live[i].size);
  }
  std::vector<std::string> out;
  for (size_t i = 0; i < live.size(); ++i)
    if (!reached[i] && live[i].serial > first)
      out.push_back("#" + std::to_string(live[i].serial) + " " + std::to_string(live[i].size) + " bytes");
  return out;
}

struct SweepRun {
  Outcome out;
  std::vector<EFI_STATUS> answers;
  std::vector<std::string> unpublished, memory_errors;
  uint64_t first = 0, last = 0;  // allocation attempts before the entry point, and at the end
  std::vector<std::u16string> reads;
  size_t hash_calls = 0, requests = 0;  // calls of the crypto service, when it arrived
};

SweepRun Boot(const Scenario& s, const Driver& d, const std::function<void(World&)>& arm) {
  SweepRun r;
  r.out = detail::BootHost(
      s, d,
      [&](World& w) {
        r.first = w.bed.Pool().Attempts();
        if (arm) arm(w);
      },
      [&](World& w, const Outcome&) {
        w.bed.Pool().NoFailures();
        r.last = w.bed.Pool().Attempts();
        r.answers = w.answers;
        r.unpublished = Unpublished(w.bed, r.first);
        r.memory_errors = w.bed.Pool().errors;
        r.reads = w.bed.VariableReadNames();
        if (w.crypto != nullptr) {
          r.hash_calls = w.crypto->hash_calls.size();
          r.requests = w.crypto->requests.size();
        }
      });
  return r;
}

// What must hold for a run with a failure, against the run without: above
// all, an image refused without the failure is refused with it.
void ExpectSound(const SweepRun& base, const SweepRun& r) {
  EXPECT_EQ(base.out.status, r.out.status) << "entry point status";
  EXPECT_EQ(base.out.steps, r.out.steps) << "entry point and step results";
  EXPECT_THAT(r.unpublished, ::testing::IsEmpty()) << "left allocated, unpublished";
  EXPECT_THAT(r.memory_errors, ::testing::IsEmpty());
  EXPECT_EQ(base.answers.size(), r.answers.size()) << "security protocol answers";
  for (size_t i = 0; i < base.answers.size() && i < r.answers.size(); ++i)
    if (base.answers[i] != EFI_SUCCESS) EXPECT_NE(EFI_SUCCESS, r.answers[i]) << "answer " << i << " was a refusal";
}

std::string Narrow(const std::u16string& n) {
  std::string s;
  for (char16_t c : n) s += c < 0x80 ? static_cast<char>(c) : '?';
  return s;
}

void RunOne(const Scenario& s) {
  SCOPED_TRACE(s.name);
  for (const Driver* d : s.drivers) {
    SCOPED_TRACE(d->image);
    SweepRun base = Boot(s, *d, nullptr);
    EXPECT_THAT(base.unpublished, ::testing::IsEmpty()) << "without a failure";
    EXPECT_THAT(base.memory_errors, ::testing::IsEmpty()) << "without a failure";
    ::testing::Test::RecordProperty(std::string(d->image) + " allocations", std::to_string(base.last - base.first));
    ::testing::Test::RecordProperty(std::string(d->image) + " variables read", std::to_string(base.reads.size()));
    ::testing::Test::RecordProperty(std::string(d->image) + " crypto calls",
                                    std::to_string(base.hash_calls + base.requests));
    for (uint64_t n = base.first + 1; n <= base.last; ++n) {
      {
        SCOPED_TRACE("allocation " + std::to_string(n) + " fails");
        ExpectSound(base, Boot(s, *d, [n](World& w) { w.bed.Pool().FailAt(n); }));
      }
      {
        SCOPED_TRACE("allocations from " + std::to_string(n) + " on fail");
        ExpectSound(base, Boot(s, *d, [n](World& w) { w.bed.Pool().FailFrom(n); }));
      }
      if (::testing::Test::HasFailure()) return;  // the first faulty attempt says enough
    }
    for (const std::u16string& name : base.reads) {
      SCOPED_TRACE("reading variable " + Narrow(name) + " fails");
      ExpectSound(base, Boot(s, *d, [name](World& w) { w.bed.FailVariableRead(name, EFI_DEVICE_ERROR); }));
    }
    for (size_t k = 0; k < base.hash_calls; ++k) {
      SCOPED_TRACE("HashRegions call " + std::to_string(k) + " fails");
      ExpectSound(base, Boot(s, *d, [k](World& w) { w.crypto_faults.hash_call = k; }));
    }
    for (size_t k = 0; k < base.requests; ++k) {
      SCOPED_TRACE("SignedDataRequest call " + std::to_string(k) + " fails");
      ExpectSound(base, Boot(s, *d, [k](World& w) { w.crypto_faults.request_call = k; }));
    }
  }
}

}  // namespace

void Run(const Scenario& s) { detail::ForEachCryptoService(s, RunOne); }

}  // namespace sys
