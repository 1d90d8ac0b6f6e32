// Disks and partitions as the block drivers publish them: a handle with the
// device path and EFI_BLOCK_IO_PROTOCOL, EFI_BLOCK_IO2_PROTOCOL or both,
// sharing one media record. Reads and writes go to an in-memory disk.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "testbed/core/testbed.h"
#include "uefi/protocols/block_io2.h"

namespace tb {

class BlockDevices {
 public:
  BlockDevices();
  ~BlockDevices();
  BlockDevices(const BlockDevices&) = delete;
  BlockDevices& operator=(const BlockDevices&) = delete;
  struct Options {
    std::vector<uint8_t> path;  // device path bytes with the end node
    bool removable = false;
    bool block_io = true;
    bool block_io2 = false;
    uint32_t block_size = 512;
    uint64_t blocks = 64;
  };
  EFI_HANDLE Add(const Options& options);
  EFI_BLOCK_IO_MEDIA& Media(EFI_HANDLE disk);
  std::vector<uint8_t>& Contents(EFI_HANDLE disk);

 private:
  struct Disk;
  Disk& Find(EFI_HANDLE disk);
  std::vector<std::unique_ptr<Disk>> disks_;
};

}  // namespace tb
