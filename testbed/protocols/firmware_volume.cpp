/*
 * Builds in-memory firmware volumes and publishes them on handles of the current test bed. Add
 * fills one heap record with both protocol tables, the path bytes and the header, installs
 * pointers into that record, then keeps it in volumes_. The other methods go from handle to record
 * through Find and read or change those same bytes, so a change shows at once to code holding the
 * protocols. The FirmwareVolumes object must outlive any use of the installed interfaces.
 */
#include "testbed/protocols/firmware_volume.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "uefi/device_path.h"

namespace tb {

struct FirmwareVolumes::Volume {
  // Standard layout with the protocol first, so This leads back to the record.
  struct Block {
    EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL fvb;
    // Valid only while fvb is the first member: GetPhysicalAddress casts This straight to Block.
    Volume* owner;
  } block{};
  EFI_FIRMWARE_VOLUME2_PROTOCOL fv{};
  std::vector<uint8_t> path;
  alignas(8) uint8_t header[sizeof(EFI_FIRMWARE_VOLUME_HEADER) + 8]{};
  bool address_fails = false;
  EFI_HANDLE handle = nullptr;

  static EFI_STATUS EFIAPI GetPhysicalAddress(const EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL* This,
                                              EFI_PHYSICAL_ADDRESS* Address) {
    if (This == nullptr || Address == nullptr) return EFI_INVALID_PARAMETER;
    const Volume* v = reinterpret_cast<const Block*>(This)->owner;
    if (v->address_fails) return EFI_DEVICE_ERROR;
    *Address = reinterpret_cast<uint64_t>(v->header);
    return EFI_SUCCESS;
  }
};

EFI_HANDLE FirmwareVolumes::Add(const Options& o) {
  auto v = std::make_unique<Volume>();
  // The record lives on the heap, so this pointer and the installed ones stay good when volumes_
  // grows.
  v->block.owner = v.get();
  v->block.fvb.GetPhysicalAddress = Volume::GetPhysicalAddress;
  v->block.fvb.ParentHandle = o.parent;
  v->path = o.path;
  v->address_fails = o.address_fails;
  // A bare header: the signature, the length and one terminating block-map entry.
  uint8_t* h = v->header;
  uint64_t len = o.length;
  memcpy(h + offsetof(EFI_FIRMWARE_VOLUME_HEADER, FvLength), &len, 8);
  uint32_t sig = EFI_FVH_SIGNATURE;
  memcpy(h + offsetof(EFI_FIRMWARE_VOLUME_HEADER, Signature), &sig, 4);
  uint16_t hlen = sizeof(EFI_FIRMWARE_VOLUME_HEADER) + 8;
  memcpy(h + offsetof(EFI_FIRMWARE_VOLUME_HEADER, HeaderLength), &hlen, 2);
  h[offsetof(EFI_FIRMWARE_VOLUME_HEADER, Revision)] = 2;
  v->fv.KeySize = 16;
  v->fv.ParentHandle = o.parent;

  TestBed& bed = TestBed::Current();
  EFI_HANDLE handle = bed.NewHandle();
  // The bed gets a pointer into v->path, so that vector must not be resized afterwards.
  if (!v->path.empty()) bed.Install(gEfiDevicePathProtocolGuid, v->path.data(), handle);
  if (o.block) bed.Install(gEfiFirmwareVolumeBlock2ProtocolGuid, &v->block.fvb, handle);
  bed.Install(gEfiFirmwareVolume2ProtocolGuid, &v->fv, handle);
  v->handle = handle;
  // Find knows the handle only from here on; Address, Length or SetParent called earlier would
  // abort.
  volumes_.push_back(std::move(v));
  return handle;
}

FirmwareVolumes::Volume* FirmwareVolumes::Find(EFI_HANDLE volume) const {
  for (auto& v : volumes_)
    if (v->handle == volume) return v.get();
  // An unknown handle is a mistake in the test, so it stops the run instead of returning null.
  fprintf(stderr, "test bed: no such firmware volume\n");
  abort();
}

uint64_t FirmwareVolumes::Address(EFI_HANDLE volume) const { return reinterpret_cast<uint64_t>(Find(volume)->header); }
void FirmwareVolumes::SetParent(EFI_HANDLE volume, EFI_HANDLE parent) {
  Volume* v = Find(volume);
  v->block.fvb.ParentHandle = parent;
  v->fv.ParentHandle = parent;
}
uint64_t FirmwareVolumes::Length(EFI_HANDLE volume) const {
  uint64_t len;
  memcpy(&len, Find(volume)->header + offsetof(EFI_FIRMWARE_VOLUME_HEADER, FvLength), 8);
  return len;
}

FirmwareVolumes::FirmwareVolumes() = default;
FirmwareVolumes::~FirmwareVolumes() = default;

}  // namespace tb
