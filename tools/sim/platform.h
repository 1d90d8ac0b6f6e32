// A simulated platform for the integrator tools: the test bed with the
// outside protocols the drivers use, the hardware models, and the image
// runner holding the shipped images, with what ran when. dxe-sim builds it
// from a scenario file; the Secure Boot side is secure_boot_bench.h.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "testbed/core/fixed_range.h"
#include "testbed/core/testbed.h"
#include "testbed/hw/chipset.h"
#include "testbed/hw/host_router.h"
#include "testbed/image/image_runner.h"
#include "testbed/protocols/acpi_tables.h"
#include "testbed/protocols/block_io.h"
#include "testbed/protocols/firmware_volume.h"
#include "testbed/protocols/measure.h"
#include "testbed/protocols/nvme.h"
#include "testbed/protocols/pcd.h"
#include "testbed/protocols/pci_io.h"
#include "testbed/protocols/router_policy.h"
#include "testbed/protocols/tcg.h"
#include "tools/sim/names.h"

namespace sim {

// The volume the platform's own images live in, described by an FV2 HOB.
inline constexpr EFI_GUID kFlashVolume = {0x5E1A0001, 0x3C2B, 0x4D1E, {0x9A, 0x10, 0x21, 0x43, 0x65, 0x87, 0xA9, 0xCB}};

class Platform {
 public:
  Platform();
  // On a runner that outlives the platform: images loaded there once serve
  // many platforms (StartDriver(const tb::LoadedImage*)).
  explicit Platform(tb::ImageRunner& runner);
  ~Platform();
  Platform(const Platform&) = delete;
  Platform& operator=(const Platform&) = delete;

  tb::TestBed& Bed() { return bed_; }
  const tb::TestBed& Bed() const { return bed_; }
  tb::ImageRunner& Runner() { return runner_; }

  // Loads a shipped image and runs its entry point on a new handle. Throws
  // std::runtime_error with the runner's reason when it cannot.
  EFI_STATUS StartDriver(const std::string& path);
  // The same for an image taken from a firmware file.
  EFI_STATUS StartDriver(const std::string& name, std::vector<uint8_t> image);
  // The same for an image the runner holds already, its module state first
  // put back as loaded.
  EFI_STATUS StartDriver(const tb::LoadedImage* image);
  struct Driver {
    std::string name;
    EFI_STATUS status;
    bool halted;
    std::string error;
    const tb::LoadedImage* image;
    EFI_HANDLE handle;
    bool halted_later = false;  // halted the platform in a later phase (a notification)
  };
  const std::vector<Driver>& Drivers() const { return drivers_; }
  // The driver whose image holds Address, or -1.
  int DriverAt(const void* address) const;

  // What ran, for traces: each driver's entry point and each run of a
  // notification function, on the virtual clock.
  struct Span {
    int driver;  // -1: a notification of the platform's own
    std::string name;
    uint64_t start_ns, end_ns;
  };
  const std::vector<Span>& Spans() const { return spans_; }
  // The driver whose code runs now (the innermost span), or -1.
  int Running() const { return open_.empty() ? -1 : spans_[open_.back()].driver; }

  // Runs test-bed work that may enter the images (signalling a group,
  // installing a protocol); false with the reason when the run broke off.
  bool Run(const std::function<void()>& action, std::string* error);

  // A copy of Bytes for the rest of the boot, at an address that does not
  // change from run to run (where the measurement log records an image's
  // location, the log stays the same).
  std::span<const uint8_t> Keep(std::span<const uint8_t> bytes);

  // Optional outside parts a scenario asks for.
  tb::PcdModel& Pcd() { return pcd_; }
  void InstallPcd() { pcd_.Install(bed_); }
  tb::Chipset& AddChipset(uint8_t series);
  tb::Chipset* Chipset() { return chipset_.get(); }
  tb::AcpiTables& Acpi();
  tb::Tcg2Model& Tcg2();
  tb::TcgModel& Tcg();
  tb::Tcg2Model* Tcg2IfAny() { return tcg2_.get(); }
  tb::TcgModel* TcgIfAny() { return tcg_.get(); }
  tb::RouterPolicyModel& RouterPolicy();
  tb::RouterPolicyModel* RouterPolicyIfAny() { return policy_.get(); }
  // The measurement service, extending through whichever TPM protocol is present.
  tb::MeasureModel& Measurement();
  tb::BlockDevices& Disks() { return disks_; }
  tb::PciIoDevices& PciIo() { return pci_io_; }
  tb::FirmwareVolumes& Volumes() { return volumes_; }

  tb::NvmeController* OwnNvme() {
    nvme_.push_back(std::make_unique<tb::NvmeController>());
    return nvme_.back().get();
  }

  // PCI functions the scenario made; owned here.
  template <class T, class... A>
  T* Own(A&&... args) {
    auto p = std::make_unique<T>(std::forward<A>(args)...);
    T* raw = p.get();
    owned_.push_back(std::move(p));
    return raw;
  }

 private:
  EFI_STATUS StartLoaded(const tb::LoadedImage* image);
  void OnNotify(EFI_EVENT event, bool begin);
  void CloseSpans();

  void Init();

  tb::TestBed bed_;
  std::unique_ptr<tb::ImageRunner> own_runner_;
  tb::ImageRunner& runner_;
  tb::PcdModel pcd_;
  std::unique_ptr<tb::Chipset> chipset_;
  std::unique_ptr<tb::AcpiTables> acpi_;
  std::unique_ptr<tb::Tcg2Model> tcg2_;
  std::unique_ptr<tb::TcgModel> tcg_;
  std::unique_ptr<tb::RouterPolicyModel> policy_;
  std::unique_ptr<tb::MeasureModel> measure_;
  tb::BlockDevices disks_;
  tb::PciIoDevices pci_io_;
  tb::FirmwareVolumes volumes_;
  std::vector<Driver> drivers_;
  std::vector<Span> spans_;
  std::vector<size_t> open_;  // spans running now, outermost first
  std::vector<std::unique_ptr<tb::PciFunction>> owned_;
  std::vector<std::unique_ptr<tb::NvmeController>> nvme_;
  // What Keep copied; given back when the platform goes.
  struct Kept {
    uint8_t* data;
    uint64_t bytes;  // mapped, a whole number of pages
  };
  std::vector<Kept> kept_;
};

}  // namespace sim
