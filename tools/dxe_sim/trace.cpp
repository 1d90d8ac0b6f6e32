// The boot as a Chrome trace and as a TPM event log.
#include "lib/base/mem.h"
#include "tools/dxe_sim/simulation.h"
#include "uefi/protocols/tcg2.h"

namespace tools {

namespace {

double Us(uint64_t ns) { return static_cast<double>(ns) / 1000.0; }

const char* AccessName(tb::AccessKind k) {
  switch (k) {
    case tb::AccessKind::MmioRead:
      return "mmio read";
    case tb::AccessKind::MmioWrite:
      return "mmio write";
    case tb::AccessKind::IoRead:
      return "io read";
    case tb::AccessKind::IoWrite:
      return "io write";
  }
  return "access";
}

void Put32(std::vector<uint8_t>& v, uint32_t x) {
  for (int i = 0; i < 4; ++i) v.push_back(static_cast<uint8_t>(x >> (8 * i)));
}
void Put16(std::vector<uint8_t>& v, uint16_t x) {
  v.push_back(static_cast<uint8_t>(x));
  v.push_back(static_cast<uint8_t>(x >> 8));
}

// TPM_ALG_ID values (TPM 2.0 Library, Part 2, table 9).
constexpr uint16_t kAlgSha1 = 0x0004, kAlgSha256 = 0x000B;

}  // namespace

// Process 1 is the boot; thread 0 the platform (the phases and its own
// notifications), thread i + 1 the i-th driver loaded (its entry point and
// notification functions, and the hardware accesses made while they ran).
nlohmann::json Simulation::Trace() {
  nlohmann::json ev = nlohmann::json::array();
  auto meta = [&](const char* what, int tid, const std::string& name) {
    ev.push_back({{"name", what}, {"ph", "M"}, {"ts", 0}, {"pid", 1}, {"tid", tid}, {"args", {{"name", name}}}});
  };
  meta("process_name", 0, description_.empty() ? "dxe-sim" : "dxe-sim: " + description_);
  meta("thread_name", 0, "platform");
  const auto& drivers = p_.Drivers();
  for (size_t i = 0; i < drivers.size(); ++i) meta("thread_name", static_cast<int>(i + 1), drivers[i].name);
  for (const PhaseTime& t : times_) {
    nlohmann::json e = {
        {"name", t.name}, {"cat", "phase"}, {"ph", "X"}, {"ts", Us(t.start_ns)}, {"dur", Us(t.end_ns - t.start_ns)},
        {"pid", 1},       {"tid", 0}};
    if (!t.error.empty()) e["args"] = {{"error", t.error}};
    ev.push_back(e);
  }
  for (const sim::Platform::Span& s : p_.Spans())
    ev.push_back({{"name", s.name},
                  {"cat", "driver"},
                  {"ph", "X"},
                  {"ts", Us(s.start_ns)},
                  {"dur", Us(s.end_ns - s.start_ns)},
                  {"pid", 1},
                  {"tid", s.driver + 1}});
  for (const TracedAccess& a : accesses_)
    ev.push_back(
        {{"name", AccessName(a.access.kind)},
         {"cat", "hardware"},
         {"ph", "i"},
         {"s", "t"},
         {"ts", Us(a.ns)},
         {"pid", 1},
         {"tid", a.driver + 1},
         {"args", {{"address", Hex(a.access.address)}, {"width", a.access.width}, {"value", Hex(a.access.value)}}}});
  if (accesses_cut_) {
    uint64_t at = accesses_.empty() ? 0 : accesses_.back().ns;
    ev.push_back({{"name", "later hardware accesses not traced"},
                  {"ph", "i"},
                  {"s", "g"},
                  {"ts", Us(at)},
                  {"pid", 1},
                  {"tid", 0}});
  }
  return {{"traceEvents", ev}, {"displayTimeUnit", "ns"}};
}

// TCG PC Client crypto-agile log: a Spec ID event in the SHA-1 event form,
// then one TCG_PCR_EVENT2 per measurement, each with the digest its protocol
// extended (SHA-256 through TCG2, SHA-1 through TCG 1.2).
std::vector<uint8_t> Simulation::TcgLog() const {
  struct Bank {
    const std::vector<tb::TcgLogEntry>* log;
    uint16_t alg, size;
  };
  std::vector<Bank> banks;
  if (auto* t = const_cast<sim::Platform&>(p_).Tcg2IfAny()) banks.push_back({&t->log, kAlgSha256, 32});
  if (auto* t = const_cast<sim::Platform&>(p_).TcgIfAny()) banks.push_back({&t->log, kAlgSha1, 20});

  // TCG_EfiSpecIDEventStruct.
  std::vector<uint8_t> spec;
  const char kSignature[16] = "Spec ID Event03";
  spec.insert(spec.end(), kSignature, kSignature + 16);
  Put32(spec, 0);     // platformClass: client
  spec.push_back(0);  // specVersionMinor
  spec.push_back(2);  // specVersionMajor
  spec.push_back(0);  // specErrata
  spec.push_back(2);  // uintnSize: UINT64
  Put32(spec, static_cast<uint32_t>(banks.size()));
  for (const Bank& b : banks) {
    Put16(spec, b.alg);
    Put16(spec, b.size);
  }
  spec.push_back(0);  // vendorInfoSize

  std::vector<uint8_t> out;
  Put32(out, 0);  // PCRIndex
  Put32(out, EV_NO_ACTION);
  out.resize(out.size() + 20, 0);  // Digest
  Put32(out, static_cast<uint32_t>(spec.size()));
  out.insert(out.end(), spec.begin(), spec.end());

  for (const Bank& b : banks) {
    for (const tb::TcgLogEntry& e : *b.log) {
      Put32(out, e.pcr);
      Put32(out, e.event_type);
      Put32(out, 1);  // TPML_DIGEST_VALUES.count
      Put16(out, b.alg);
      std::vector<uint8_t> digest = e.digest;
      digest.resize(b.size, 0);
      out.insert(out.end(), digest.begin(), digest.end());
      Put32(out, static_cast<uint32_t>(e.event.size()));
      out.insert(out.end(), e.event.begin(), e.event.end());
    }
  }
  return out;
}

}  // namespace tools
