// sys::Run for the `runner` programs: the shipped images booted together
// under the image runner and checked, then each image held to its host build,
// also under failures.
#include "testbed/image/image_runner.h"
#include "testbed/protocols/crypto_peer.h"
#include "tests/support/pe_patch.h"
#include "tests/system/harness.h"

namespace sys {
namespace {

std::string Result(const tb::RunResult& r) { return r.ok ? "ok" : r.halted ? "halted" : "failed"; }

// `before` runs once the images are loaded, just before their entry points.
Outcome BootImages(const Scenario& s, const std::vector<const Driver*>& drivers,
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

void ExpectSameAsHost(const Outcome& image, const Outcome& host) {
  EXPECT_THAT(image.errors, ::testing::IsEmpty());
  EXPECT_EQ(host.status, image.status);
  EXPECT_EQ(host.steps, image.steps);
  EXPECT_EQ("", detail::FirstDifference(image.state, host.state)) << "image and host build differ";
}

// The image and its host build under the same failures must leave the same
// state (the sweep programs hold the host build to the rules for each one).
// Each allocation attempt fails alone and from there on (for a boot of more
// than kImageFailurePoints attempts, that many spread over it), each
// variable read fails, and each call of the crypto service fails alone.
constexpr uint64_t kImageFailurePoints = 256;
void ImageFailsAsHostBuild(const Scenario& s, const Driver& d) {
  uint64_t first = 0, last = 0;
  std::vector<std::u16string> reads;
  size_t hash_calls = 0, requests = 0;
  detail::BootHost(
      s, d, [&](World& w) { first = w.bed.Pool().Attempts(); },
      [&](World& w, const Outcome&) {
        last = w.bed.Pool().Attempts();
        reads = w.bed.VariableReadNames();
        if (w.crypto != nullptr) {
          hash_calls = w.crypto->hash_calls.size();
          requests = w.crypto->requests.size();
        }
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
  for (size_t k = 0; k < hash_calls; ++k)
    faults.emplace_back("HashRegions call " + std::to_string(k) + " fails",
                        [k](World& w) { w.crypto_faults.hash_call = k; });
  for (size_t k = 0; k < requests; ++k)
    faults.emplace_back("SignedDataRequest call " + std::to_string(k) + " fails",
                        [k](World& w) { w.crypto_faults.request_call = k; });
  for (const auto& [what, arm] : faults) {
    SCOPED_TRACE(what);
    ExpectSameAsHost(BootImages(s, {&d}, nullptr, arm), detail::BootHost(s, d, arm));
    if (::testing::Test::HasFailure()) return;
  }
}

void RunOne(const Scenario& s) {
  SCOPED_TRACE(s.name);
  Outcome all = BootImages(s, s.drivers, s.check);
  EXPECT_THAT(all.errors, ::testing::IsEmpty()) << "the images together";
  for (const Driver* d : s.drivers) {
    SCOPED_TRACE(d->image);
    Outcome image = s.drivers.size() == 1 ? all : BootImages(s, {d}, nullptr);
    ExpectSameAsHost(image, detail::BootHost(s, *d));
    if (!::testing::Test::HasFailure()) ImageFailsAsHostBuild(s, *d);
  }
}

}  // namespace

void Run(const Scenario& s) { detail::ForEachCryptoService(s, RunOne); }

}  // namespace sys
