// dxe-sim --fv: the drivers of a firmware volume, dispatched on the simulated
// platform as the DXE dispatcher does, and the scenario's "dispatch" field
// (protocols present before dispatch, arrivals between drivers, schedule
// requests).
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "tools/common/report.h"
#include "tools/common/strict_json.h"
#include "tools/fv/dispatch.h"
#include "tools/sim/platform.h"

namespace tools {

class FvBoot {
 public:
  // Reads and checks the volume and its driver files; a bad one throws
  // std::runtime_error with the file, the offset and the check that failed.
  explicit FvBoot(const std::string& path);

  const std::string& Path() const { return path_; }

  // The scenario's "dispatch" object; FieldError on a bad field.
  void Load(Field& dispatch);
  // A protocol the platform section provides with a model (PCD, router
  // policy): installed before dispatch, or when an arrival names it.
  void Provide(const EFI_GUID& protocol, std::function<void()> install);
  // After the whole scenario is read: every arrival of a model has one.
  void CheckProvided() const;

  // Installs what is present before dispatch and runs the drivers. False when
  // the boot stopped (the reason in *error; *bad_image when a driver's image
  // could not be loaded).
  bool Run(sim::Platform& p, std::string* error, bool* bad_image);

  ReportDoc Report() const;

 private:
  struct Arrival {
    size_t after;  // driver index
    std::vector<EFI_GUID> install;
    std::vector<EFI_GUID> schedule;
    std::string path;  // of the field, for messages
  };
  struct Model {
    EFI_GUID protocol;
    std::function<void()> install;
  };
  std::vector<EFI_GUID> Protocols(Field list, bool models_allowed);
  std::vector<EFI_GUID> Drivers(Field list);
  size_t DriverByName(Field f) const;
  bool Arrives(const EFI_GUID& g) const;
  void Install(sim::Platform& p, const EFI_GUID& g, std::vector<std::string>* names, std::string* error);

  std::string path_;
  std::vector<fv::DispatchDriver> drivers_;
  std::vector<std::vector<uint8_t>> images_;
  std::vector<EFI_GUID> before_;
  std::vector<EFI_GUID> scheduled_;
  std::vector<Arrival> arrivals_;
  std::vector<Model> models_;
  std::unique_ptr<fv::Dispatcher> dispatcher_;
  std::vector<std::string> installed_before_;
  ReportDoc arrived_ = ReportDoc::array();
};

}  // namespace tools
