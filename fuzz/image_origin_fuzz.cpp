// Arbitrary descriptor-table HOB bytes through the table load, then an
// arbitrary device path through GetImageOrigin, against a fixed platform of
// volumes, PCI functions, disks and a load-file producer.
//
// Input: flags (1 byte; bit 0 hands the table over as a configuration table),
// HobLength (2 bytes, LE), table byte count N (2 bytes, LE), N bytes of the
// table after its name, then the device path.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "image_auth/image_auth.h"
#include "lib/service/service.h"
#include "platform/fv_descriptor_table.h"
#include "testbed/core/device_path_builder.h"
#include "testbed/core/testbed.h"
#include "testbed/protocols/block_io.h"
#include "testbed/protocols/firmware_volume.h"
#include "testbed/protocols/load_file.h"
#include "testbed/protocols/pci_io.h"
#include "tests/support/module_state.h"
#include "uefi/guids.h"

namespace {

using tb::DevicePath;

// The GUID family of the unit tests, so their seeds name these volumes.
constexpr EFI_GUID Guid(uint32_t n) { return {n, 0x5EED, 0x4A11, {0x9F, 1, 2, 3, 4, 5, 6, 7}}; }

void Put(std::vector<uint8_t>& v, uint64_t x, unsigned n) {
  for (unsigned i = 0; i < n; ++i) v.push_back(static_cast<uint8_t>(x >> (8 * i)));
}
void PutGuid(std::vector<uint8_t>& v, const EFI_GUID& g) {
  const auto* b = reinterpret_cast<const uint8_t*>(&g);
  v.insert(v.end(), b, b + 16);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 5) return 0;
  const uint8_t flags = data[0];
  const size_t table_bytes = std::min<size_t>(data[3] | (data[4] << 8), size - 5);
  // HOBs are 8-byte multiples, which keeps the HOBs behind the table aligned;
  // a configuration table may claim any length its bytes cover.
  size_t hob_length = std::max<size_t>(24, std::min<size_t>(data[1] | (data[2] << 8), 24 + table_bytes));
  if ((flags & 1) == 0) hob_length = std::max<size_t>(24, hob_length & ~size_t{7});
  const uint8_t* table = data + 5;
  const uint8_t* path = table + table_bytes;
  const size_t path_bytes = size - 5 - table_bytes;

  tb::TestBed bed;
  support::ResetModuleStates();
  ServiceCapture(bed.SystemTable());
  {
    tb::FirmwareVolumes fvs;
    tb::PciIoDevices pci;
    tb::BlockDevices disks;
    tb::LoadFiles loaders;
    EFI_HANDLE flash = fvs.Add({.path = DevicePath().Fv(Guid(0x100)).Bytes()});
    fvs.Add({.path = DevicePath().Fv(Guid(0x100)).Fv(Guid(0x300)).Bytes(), .parent = flash});
    EFI_HANDLE self = fvs.Add({.path = DevicePath().Fv(Guid(0xC)).Bytes()});
    EFI_HANDLE child = fvs.Add({.path = DevicePath().Fv(Guid(0x1000)).Bytes()});
    fvs.Add({.path = DevicePath()
                         .Node(1, 3,
                               DevicePath::Cat(
                                   {DevicePath::Le32(11), DevicePath::Le64(0xFF800000), DevicePath::Le64(0xFF80FFFF)}))
                         .Bytes()});
    pci.Add({.path = DevicePath().PciRoot(0).Pci(1, 0).Bytes(), .device = 1, .attributes = 0x4000});
    pci.Add({.path = DevicePath().PciRoot(0).Pci(2, 0).Bytes(), .device = 2});
    disks.Add({.path = DevicePath().PciRoot(0).Pci(0x1D, 0).Nvme(1).Bytes()});
    disks.Add({.path = DevicePath().PciRoot(0).Pci(0x14, 0).Usb(1, 0).Bytes(),
               .removable = true,
               .block_io = false,
               .block_io2 = true});
    loaders.Add({.path = DevicePath().Vendor(4, gFwLoadFileMediaGuid).Bytes(), .file = {'M', 'Z'}});

    // The table as the HOB or configuration table carries it: HobLength
    // bytes in all, whatever its fields claim.
    std::vector<uint8_t> table_hob;
    Put(table_hob, EFI_HOB_TYPE_GUID_EXTENSION, 2);
    Put(table_hob, hob_length, 2);
    Put(table_hob, 0, 4);
    PutGuid(table_hob, gFvDescriptorTableGuid);
    table_hob.insert(table_hob.end(), table, table + (hob_length - 24));

    std::vector<uint8_t> hobs;
    if ((flags & 1) == 0) hobs = table_hob;
    for (auto [h, parent] : {std::pair{self, Guid(0xC)}, std::pair{child, Guid(0x100)}}) {
      std::vector<uint8_t> fv3;
      Put(fv3, EFI_HOB_TYPE_FV3, 2);
      Put(fv3, 64, 2);
      Put(fv3, 0, 4);
      Put(fv3, fvs.Address(h), 8);
      Put(fv3, fvs.Length(h), 8);
      Put(fv3, 0, 4);
      Put(fv3, 1, 4);
      PutGuid(fv3, parent);
      PutGuid(fv3, Guid(0x400));
      hobs.insert(hobs.end(), fv3.begin(), fv3.end());
    }
    Put(hobs, EFI_HOB_TYPE_END_OF_HOB_LIST, 2);
    Put(hobs, 8, 2);
    Put(hobs, 0, 4);
    std::vector<uint64_t> hob_store((hobs.size() + 7) / 8);
    memcpy(hob_store.data(), hobs.data(), hobs.size());
    bed.BootServices()->InstallConfigurationTable(&gEfiHobListGuid, hob_store.data());
    if (flags & 1) bed.BootServices()->InstallConfigurationTable(&gFvDescriptorTableGuid, table_hob.data());

    LoadFvDescriptorTable();
    StartFvTracker();

    // A bounded copy: whatever a node's Length says, the walk lands in zeros,
    // which end it.
    std::vector<uint8_t> bounded(path, path + path_bytes);
    bounded.resize(path_bytes + 0x10000 + 8, 0);
    (void)GetImageOrigin(reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL*>(bounded.data()));
    gImageAuth = {};
  }
  support::ResetModuleStates();
  return 0;
}
