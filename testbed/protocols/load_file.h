// Load-file producers: a handle with a device path and EFI_LOAD_FILE_PROTOCOL
// serving one file with the buffer-size handshake.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "testbed/core/testbed.h"
#include "uefi/protocols/load_file.h"

namespace tb {

class LoadFiles {
 public:
  LoadFiles();
  ~LoadFiles();
  LoadFiles(const LoadFiles&) = delete;
  LoadFiles& operator=(const LoadFiles&) = delete;
  struct Options {
    std::vector<uint8_t> path;  // device path bytes with the end node
    std::vector<uint8_t> file;
  };
  EFI_HANDLE Add(const Options& options);
  uint64_t Calls(EFI_HANDLE producer) const;

 private:
  struct Producer;
  std::vector<std::unique_ptr<Producer>> producers_;
};

}  // namespace tb
