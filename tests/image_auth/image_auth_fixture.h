// Fixture of the ImageAuthDxe suites: a fresh test bed with the driver's state
// reset, the outside device models, and builders for the descriptor table.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <set>
#include <vector>

#include "image_auth/image_auth.h"
#include "image_auth/image_hash.h"
#include "platform/fv_descriptor_table.h"
#include "testbed/core/device_path_builder.h"
#include "testbed/protocols/block_io.h"
#include "testbed/protocols/firmware_volume.h"
#include "testbed/protocols/load_file.h"
#include "testbed/protocols/pci_io.h"
#include "tests/support/fixture.h"
#include "uefi/guids.h"

namespace ia {

using tb::DevicePath;

// One firmware-volume descriptor as the earlier boot phase writes it.
struct Desc {
  EFI_GUID name;
  uint64_t base;
  uint32_t size;
  uint32_t attributes;
};

inline constexpr EFI_GUID Guid(uint32_t n) { return {n, 0x5EED, 0x4A11, {0x9F, 1, 2, 3, 4, 5, 6, 7}}; }

// The GUID HOB's data (after the name): header fields, then entries of
// `stride` bytes, each 8 filler bytes and a descriptor of `size` bytes.
inline std::vector<uint8_t> FvTableData(const std::vector<Desc>& descs, uint32_t size = 40, uint32_t stride = 48) {
  std::vector<uint8_t> d = DevicePath::Cat(
      {DevicePath::Le32(0xA5A5A5A5), DevicePath::Le32(size), DevicePath::Le32(stride), DevicePath::Le32(0xA5A5A5A5)});
  for (const Desc& x : descs) {
    std::vector<uint8_t> e(stride, 0xEE);
    std::vector<uint8_t> body =
        DevicePath::Cat({DevicePath::Guid(x.name), DevicePath::Le64(x.base), DevicePath::Le32(0x11111111),
                         DevicePath::Le32(x.size), DevicePath::Le32(0x22222222), DevicePath::Le32(x.attributes)});
    body.resize(size, 0x33);
    for (size_t i = 0; i < body.size() && 8 + i < e.size(); ++i) e[8 + i] = body[i];
    d.insert(d.end(), e.begin(), e.end());
  }
  return d;
}

inline std::vector<uint8_t> MemMap(uint64_t start, uint64_t end, uint32_t type = EfiMemoryMappedIO) {
  return DevicePath()
      .Node(1, 3, DevicePath::Cat({DevicePath::Le32(type), DevicePath::Le64(start), DevicePath::Le64(end)}))
      .Raw();
}
inline DevicePath& Append(DevicePath& p, const std::vector<uint8_t>& raw_nodes) {
  // Copies raw node bytes (no end node) onto the path.
  size_t at = 0;
  while (at + 4 <= raw_nodes.size()) {
    uint16_t len = static_cast<uint16_t>(raw_nodes[at + 2] | (raw_nodes[at + 3] << 8));
    p.Node(raw_nodes[at], raw_nodes[at + 1],
           std::vector<uint8_t>(raw_nodes.begin() + at + 4, raw_nodes.begin() + at + len));
    at += len;
  }
  return p;
}
inline DevicePath& Offset(DevicePath& p, uint64_t start, uint64_t end) {
  return p.Node(4, 8, DevicePath::Cat({DevicePath::Le32(0), DevicePath::Le64(start), DevicePath::Le64(end)}));
}

class ImageAuthTest : public tb::BedTest {
 protected:
  EFI_STATUS Start() { return ImageAuthEntryPoint(bed.ImageHandle(), bed.SystemTable()); }
  void PublishFvTable(const std::vector<Desc>& descs) {
    bed.Hobs().Guid(gFvDescriptorTableGuid, FvTableData(descs));
    bed.PublishHobs();
  }
  EFI_HANDLE AddVolume(const std::vector<uint8_t>& path, EFI_HANDLE parent = nullptr) {
    return fvs.Add({.path = path, .parent = parent});
  }
  bool Trusted(EFI_HANDLE h) const {
    return std::find(gImageAuth.TrustedFv, gImageAuth.TrustedFv + gImageAuth.TrustedFvCount, h) !=
           gImageAuth.TrustedFv + gImageAuth.TrustedFvCount;
  }
  EFI_STATUS Authenticate(const std::vector<uint8_t>& path, BOOLEAN boot_policy = FALSE) {
    return FileAuthentication(&gImageAuthSecurity2, tb::AsPath(path), image_, sizeof image_, boot_policy);
  }

  // Every block still allocated is driver state that lives for the boot:
  // the tables, the trusted list, the queue and its path copies, and the
  // published descriptor table.
  void ExpectOnlyDriverState() {
    std::set<const void*> owned = {gImageAuth.FvDescBase, gImageAuth.Handlers, gImageAuth.TrustedFv,
                                   gImageAuth.Deferred, bed.ConfigTable(gFvDescriptorTableGuid)};
    for (UINTN i = 0; i < gImageAuth.DeferredCount; ++i) owned.insert(gImageAuth.Deferred[i].DevicePath);
    for (const tb::Allocation& a : bed.Pool().Live())
      EXPECT_TRUE(owned.count(a.ptr) || dropped_paths_.count(a.ptr))
          << "stray block of " << a.size << " bytes (attempt " << a.serial << ")";
    EXPECT_THAT(bed.Pool().errors, ::testing::IsEmpty());
  }
  // Path copies that compaction dropped stay allocated: the boot manager may hold them.
  void RememberQueuedPaths() {
    for (UINTN i = 0; i < gImageAuth.DeferredCount; ++i) dropped_paths_.insert(gImageAuth.Deferred[i].DevicePath);
  }

  tb::FirmwareVolumes fvs;
  tb::PciIoDevices pci;
  tb::BlockDevices disks;
  tb::LoadFiles loaders;
  uint8_t image_[64] = {'M', 'Z'};
  std::set<const void*> dropped_paths_;
};

}  // namespace ia
