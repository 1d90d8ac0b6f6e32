// One dxe-sim run: the scenario read into a simulated platform
// (scenario.cpp), the boot phases run on it (boot.cpp), and what the drivers
// did reported as text or JSON (report.cpp), as a Chrome trace and as a TPM
// event log (trace.cpp).
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <span>
#include <string>
#include <vector>

#include "lib/gpio/pads.h"
#include "tools/common/report.h"
#include "tools/common/strict_json.h"
#include "tools/dxe_sim/fv_boot.h"
#include "tools/sim/secure_boot_bench.h"

namespace tools {

// The boot phases a scenario may list, in the order of a real boot.
extern const char* const kPhases[7];

class Simulation {
 public:
  // Paths in the scenario are relative to its folder. Images_override is
  // --images (empty for none); Volume is --fv (null for none).
  Simulation(const std::filesystem::path& scenario_path, const std::string& images_override,
             std::unique_ptr<FvBoot> volume);

  // Reads the scenario into the platform; FieldError on a bad field.
  void Load(const nlohmann::json& doc);
  // Whether the scenario's platform has a TPM, and which.
  bool HasTpm() const { return tpm_ != "none"; }

  // Runs the phases: 0 when every phase ran, 1 when a driver stopped the
  // boot, 2 when a driver file could not be loaded (bad input, like a bad
  // field). *Why says where and why the boot stopped.
  int Boot(std::string* why);

  ReportDoc Report();
  // Chrome trace events (JSON object format).
  nlohmann::json Trace();
  // The TPM event log in the TCG crypto-agile binary form.
  std::vector<uint8_t> TcgLog() const;

 private:
  struct ImageSpec {
    std::string file;  // as the scenario gives it
    sim::Origin origin;
    std::span<const uint8_t> bytes;  // kept by the platform at a fixed address
    bool blocked = false;            // the platform's block policy lists its path
  };
  struct Pad {
    GPIO_PAD pad;
    std::string name;
  };
  struct PhaseTime {
    std::string name;
    uint64_t start_ns, end_ns;
    std::string error;
  };
  struct Nvme {
    std::vector<uint8_t> path;
    tb::NvmeController* ctl;
    EFI_HANDLE handle;
  };
  // One hardware access for the trace: when, and which driver made it (-1
  // for the platform).
  struct TracedAccess {
    tb::Access access;
    uint64_t ns;
    int driver;
  };

  // scenario.cpp
  void LoadPhases(Field& root);
  void LoadPlatform(Field& p);
  void LoadPcie(Field& list, tb::PciFunction* parent, const std::vector<std::pair<uint8_t, uint8_t>>& route);
  void LoadRouterHob(Field& h);
  void LoadSecureBoot(Field& sb);
  void LoadBoot(Field& boot);
  std::vector<uint8_t> LoadDsdt(Field& d);
  // With --fv a model waits for its place in dispatch.
  void InstallModel(const EFI_GUID& protocol, const std::function<void()>& install);

  // boot.cpp
  void RunPhase(const std::string& phase);
  bool LateImageHalted() const;
  // What the report knows of an entry-point error of the driver at Path.
  std::string EntryHint(const std::string& path, const std::string& unmet, EFI_STATUS status) const;

  // report.cpp
  ReportDoc Summary() const;
  std::string MadeBy(const void* address) const;

  std::filesystem::path base_;
  std::string images_override_;
  std::unique_ptr<FvBoot> fv_;  // the drivers come from a volume instead of images_dir_
  std::string description_;
  std::string images_dir_shown_;  // as given (option, scenario or default)
  std::filesystem::path images_dir_;
  std::vector<std::string> drivers_;
  std::vector<std::string> phases_;
  std::vector<ImageSpec> images_;
  std::vector<Pad> pads_;
  std::vector<std::string> methods_ = {"ATBT", "BTBT"};
  std::vector<uint8_t> dsdt_before_;
  bool has_dsdt_ = false;
  std::string tpm_ = "none";
  sim::Platform p_;
  sim::SecureBootBench secure_boot_{p_};
  std::vector<PhaseTime> times_;
  ReportDoc verdicts_ = ReportDoc::array();
  std::vector<bool> late_;  // each verdict's image was the driver's late image
  // Under --images, why a driver that returned an error at entry may have
  // (its dependency expression unmet, the HOB it needs missing), by driver.
  std::vector<std::string> entry_hints_;
  bool router_hob_ = false;
  size_t log_at_exit_ = 0;
  bool exited_ = false;
  bool stopped_ = false;
  bool bad_image_ = false;  // a driver file that could not be loaded
  std::vector<Nvme> nvme_;
  std::vector<TracedAccess> accesses_;
  bool accesses_cut_ = false;  // the trace's cap on accesses was reached
};

}  // namespace tools
