// The boot phases, run on the platform the scenario built.
#include <algorithm>

#include "platform/image_auth_status_code.h"
#include "platform/image_verify_ready.h"
#include "tools/common/siglist_file.h"
#include "tools/dxe_sim/simulation.h"
#include "tools/fv/depex.h"
#include "uefi/guids.h"

namespace tools {

namespace fs = std::filesystem;

namespace {
// A trace holds this many hardware accesses at most: a poll that runs to its
// limit would otherwise fill memory.
constexpr size_t kTracedAccesses = 200000;
}  // namespace

void Simulation::RunPhase(const std::string& phase) {
  tb::TestBed& bed = p_.Bed();
  PhaseTime t{phase, bed.Hardware().Clock().Nanoseconds(), 0, ""};
  std::string error;
  static int ready_iface = 0, lock_iface = 0;
  if (phase == "entry") {
    for (Nvme& n : nvme_) n.ctl->Install(bed, n.handle);
    if (fv_ && !fv_->Run(p_, &t.error, &bad_image_)) stopped_ = true;
    for (const std::string& d : drivers_) {
      // The expression the firmware build wrote beside the image, evaluated
      // as a dispatcher would before starting it; only a hint, never a gate.
      std::string unmet;
      std::error_code ec;
      fs::path depex = (images_dir_ / d).replace_extension(".depex");
      if (fs::is_regular_file(depex, ec)) {
        try {
          std::vector<uint8_t> bin = ReadFileBytes(depex.string(), 4096);
          fv::Depex x;
          std::string why;
          if (fv::DecodeDepex(bin.data(), bin.size(), &x, &why))
            unmet = fv::EvaluateDepex(x, [&](const EFI_GUID& g) { return !bed.Instances(g).empty(); }).unmet;
        } catch (const std::runtime_error&) {  // no hint from a file that cannot be read
        }
      }
      try {
        EFI_STATUS status = p_.StartDriver((images_dir_ / d).string());
        entry_hints_.resize(p_.Drivers().size());
        entry_hints_.back() = EntryHint(d, unmet, status);
      } catch (const std::runtime_error& e) {
        t.error = e.what();
        stopped_ = true;
        bad_image_ = true;
        break;
      }
    }
  } else if (phase == "verify_ready") {
    p_.Run([&] { bed.Install(gImageVerifyReadyProtocolGuid, &ready_iface); }, &error);
  } else if (phase == "end_of_dxe") {
    p_.Run([&] { bed.SignalGroup(gEfiEndOfDxeEventGroupGuid); }, &error);
  } else if (phase == "ready_to_lock") {
    p_.Run([&] { bed.Install(gEfiDxeSmmReadyToLockProtocolGuid, &lock_iface); }, &error);
  } else if (phase == "ready_to_boot") {
    p_.Run([&] { bed.SignalGroup(gEfiEventReadyToBootGuid); }, &error);
  } else if (phase == "exit_boot_services") {
    // The clears are those of the first exit; a second one runs on a stopped platform.
    if (!exited_) log_at_exit_ = bed.Bus().Log().size();
    exited_ = true;
    p_.Run([&] { bed.ExitBootServices(); }, &error);
  } else if (phase == "authenticate") {
    for (ImageSpec& s : images_) {
      std::string leaf = fs::path(s.file).filename().string();
      auto path = secure_boot_.ImagePath(s.origin, sim::Ucs2("\\" + leaf));
      if (s.blocked) secure_boot_.Blocks().Block(path);
      sim::Verdict v = secure_boot_.Authenticate(s.origin, path, s.bytes);
      ReportDoc r = ReportDoc::object();
      r["file"] = s.file;
      r["origin"] = sim::OriginName(s.origin);
      r["verdict"] = sim::StatusName(v.status);
      r["allowed"] = v.error.empty() && !EFI_ERROR(v.status);
      r["reason"] = v.reason;
      r["error"] = v.error.empty() ? ReportDoc(nullptr) : ReportDoc(v.error);
      if (!v.error.empty()) error = v.error;
      verdicts_.push_back(r);
      late_.push_back(v.late);
    }
  }
  if (!error.empty()) {
    t.error = error;
    stopped_ = true;
  }
  t.end_ns = bed.Hardware().Clock().Nanoseconds();
  times_.push_back(t);
}

int Simulation::Boot(std::string* why) {
  tb::HwBus& bus = p_.Bed().Bus();
  bus.on_access = [this, &bus](const tb::Access& a) {
    if (!bus.logging) return;  // a poll run to its limit: not traced either
    if (accesses_.size() >= kTracedAccesses) {
      accesses_cut_ = true;
      return;
    }
    accesses_.push_back({a, p_.Bed().Hardware().Clock().Nanoseconds(), p_.Running()});
  };
  for (const std::string& ph : phases_) {
    RunPhase(ph);
    if (stopped_) {
      *why = "phase " + ph + ": " + times_.back().error;
      break;
    }
  }
  bus.on_access = nullptr;
  // The lock check halted on a late image: the verdicts that let one pass say so.
  if (LateImageHalted()) {
    std::string files;
    for (size_t i = 0; i < verdicts_.size(); ++i) {
      if (!late_[i]) continue;
      verdicts_[i]["reason"] = verdicts_[i]["reason"].get<std::string>() + "; " + sim::LateImageHalt();
      files += (files.empty() ? "" : ", ") + verdicts_[i]["file"].get<std::string>();
    }
    std::string driver = "the security driver";
    for (const auto& d : p_.Drivers())
      if (d.halted_later) driver = d.name;
    *why += " (" + driver + " halts the boot at ready-to-lock for " + files +
            ", presented after the end of DXE and before ready-to-lock)";
  }
  return bad_image_ ? 2 : stopped_ ? 1 : 0;
}

std::string Simulation::EntryHint(const std::string& path, const std::string& unmet, EFI_STATUS status) const {
  if (!EFI_ERROR(status)) return "";
  if (fs::path(path).stem() == "RouterPlatformDxe" && status == EFI_NOT_FOUND && !router_hob_)
    return "the platform has no host-router HOB (platform.router_info_hob), which the driver reads at entry";
  if (!unmet.empty())
    return "its dependency expression does not hold at entry (" + unmet +
           "), so a DXE dispatcher would not have started it yet (--fv dispatches by it)";
  return "";
}

// The security driver's lock check halts with its illegal-state status code
// reported first.
bool Simulation::LateImageHalted() const {
  if (!stopped_ || times_.empty() || times_.back().name != "ready_to_lock" ||
      times_.back().error.rfind("the platform halted", 0) != 0)
    return false;
  if (std::find(late_.begin(), late_.end(), true) == late_.end()) return false;
  for (const auto& r : p_.Bed().status_reports)
    if (r.type == kLateImageStatusType && r.value == kLateImageStatusValue && r.caller == gImageAuthCallerIdGuid)
      return true;
  return false;
}

}  // namespace tools
