// Firmware volumes as the DXE core publishes them: a handle with the volume's
// device path, EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL over a volume header held
// in memory (its ParentHandle names the volume it was extracted from), and
// EFI_FIRMWARE_VOLUME2_PROTOCOL, installed last so arrival notifications see
// a complete handle.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "testbed/core/testbed.h"
#include "uefi/protocols/firmware_volume2.h"
#include "uefi/protocols/firmware_volume_block2.h"

namespace tb {

class FirmwareVolumes {
 public:
  FirmwareVolumes();
  ~FirmwareVolumes();
  FirmwareVolumes(const FirmwareVolumes&) = delete;
  FirmwareVolumes& operator=(const FirmwareVolumes&) = delete;
  struct Options {
    std::vector<uint8_t> path;    // device path bytes with the end node; empty: no device path
    bool block = true;            // install the block protocol
    EFI_HANDLE parent = nullptr;  // its ParentHandle
    uint64_t length = 0x20000;    // FvLength in the header
    bool address_fails = false;   // GetPhysicalAddress answers EFI_DEVICE_ERROR
  };
  EFI_HANDLE Add(const Options& options);
  // Where the volume header lies, as GetPhysicalAddress reports it.
  uint64_t Address(EFI_HANDLE volume) const;
  uint64_t Length(EFI_HANDLE volume) const;
  // Points the block protocol's ParentHandle elsewhere (for volumes that name
  // each other).
  void SetParent(EFI_HANDLE volume, EFI_HANDLE parent);

 private:
  struct Volume;
  Volume* Find(EFI_HANDLE volume) const;
  std::vector<std::unique_ptr<Volume>> volumes_;
};

}  // namespace tb
