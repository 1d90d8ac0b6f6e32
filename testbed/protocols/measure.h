// The platform's measurement service (IMAGE_MEASURE_PROTOCOL), as measured
// boot does it: each image handed to it is extended into the TPM with its
// Authenticode digest and logged with an UEFI_IMAGE_LOAD_EVENT, through TCG2
// when the platform has it, else through TCG 1.2. Applications go to PCR 4
// (EV_EFI_BOOT_SERVICES_APPLICATION); boot-service and runtime drivers to
// PCR 2 (EV_EFI_BOOT_SERVICES_DRIVER, EV_EFI_RUNTIME_SERVICES_DRIVER); other
// subsystems are not measured. Disks are not measured (no GPT event):
// MeasureDisk answers EFI_UNSUPPORTED, so the driver goes on to the image.
#pragma once

#include <cstdint>
#include <vector>

#include "platform/image_measure.h"
#include "testbed/core/testbed.h"

namespace tb {

class MeasureModel {
 public:
  // Members take no interface pointer: the last model made is the one called.
  MeasureModel();
  ~MeasureModel();
  MeasureModel(const MeasureModel&) = delete;
  MeasureModel& operator=(const MeasureModel&) = delete;
  void Install(TestBed& bed) { bed.Install(gImageMeasureProtocolGuid, &protocol_); }

  struct Call {
    uint16_t subsystem;
    EFI_STATUS status;  // what the TPM protocol answered, or why nothing was measured
  };
  std::vector<Call> calls;

 private:
  static EFI_STATUS EFIAPI MeasureImage(UINT64 Flags, EFI_PHYSICAL_ADDRESS ImageAddress, UINTN ImageSize,
                                        UINT64 LinkTimeBase, UINT16 Subsystem, UINT64 Reserved,
                                        const EFI_DEVICE_PATH_PROTOCOL* FilePath);
  static EFI_STATUS EFIAPI MeasureDisk(VOID* Disk);
  IMAGE_MEASURE_PROTOCOL protocol_{};
  static MeasureModel* current_;
};

}  // namespace tb
