// Models of the platform's image block policy and measurement service, and
// of EFI_TCG_PROTOCOL's presence. Each records what it was asked.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <vector>

#include "platform/image_block_policy.h"
#include "platform/image_measure.h"
#include "testbed/core/testbed.h"
#include "uefi/protocols/tcg.h"

namespace tb {

// A set of blocked device paths, compared byte for byte up to the end node.
class BlockPolicy {
 public:
  BlockPolicy();
  IMAGE_BLOCK_POLICY_PROTOCOL* Protocol() { return &protocol_; }
  void Block(const std::vector<uint8_t>& path) { blocked_.insert(path); }
  // When set, every call answers this status and result instead.
  std::optional<std::pair<EFI_STATUS, uint32_t>> answer;
  std::vector<std::vector<uint8_t>> asked;  // each path asked about
  struct Answer {
    EFI_STATUS status;
    uint32_t result;  // as stored for the caller (0 when it gave no room)
  };
  std::vector<Answer> answers;  // what each question got, in order

 private:
  static EFI_STATUS EFIAPI IsImageBlocked(IMAGE_BLOCK_POLICY_PROTOCOL* This, const EFI_DEVICE_PATH_PROTOCOL* Path,
                                          UINT32* Result);
  IMAGE_BLOCK_POLICY_PROTOCOL protocol_{};
  std::set<std::vector<uint8_t>> blocked_;
};

// The measurement service. Its members take no interface pointer, so one
// instance is current at a time (the last made).
class MeasureService {
 public:
  MeasureService();
  ~MeasureService();
  IMAGE_MEASURE_PROTOCOL* Protocol() { return &protocol_; }

  struct ImageCall {
    uint64_t flags;
    const void* address;
    uint64_t size;
    uint64_t link_base;
    uint16_t subsystem;
    uint64_t reserved;
    bool has_path;
    std::vector<uint8_t> path;  // copied at the call
  };
  struct DiskCall {
    void* disk;
    std::vector<uint8_t> path;  // the bytes behind it when it was a device path
  };
  std::vector<ImageCall> images;
  std::vector<DiskCall> disks;
  // MeasureDisk succeeds for these arguments (handles or path pointers); for
  // a device path argument, also when its bytes are in disk_paths.
  std::set<void*> measurable;
  std::set<std::vector<uint8_t>> disk_paths;

 private:
  static EFI_STATUS EFIAPI MeasureImage(UINT64 Flags, EFI_PHYSICAL_ADDRESS ImageAddress, UINTN ImageSize,
                                        UINT64 LinkTimeBase, UINT16 Subsystem, UINT64 Reserved,
                                        const EFI_DEVICE_PATH_PROTOCOL* FilePath);
  static EFI_STATUS EFIAPI MeasureDisk(VOID* Disk);
  IMAGE_MEASURE_PROTOCOL protocol_{};
  static MeasureService* current_;
};

// Bytes of a device path up to and including its end node (bounded walk).
std::vector<uint8_t> PathBytes(const EFI_DEVICE_PATH_PROTOCOL* path);

// Installs an EFI_TCG_PROTOCOL whose members are never called: the platform
// only shows that it has one.
void InstallTcgPresence(TestBed& bed);

}  // namespace tb
