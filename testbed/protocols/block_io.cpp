/*
 * Emulates block devices in memory. Add builds a Disk on the heap, fills its media record and
 * zeroed bytes, and installs the chosen interfaces on a new handle. A block I/O call finds its
 * Disk again through Of, passes Check and becomes a memcpy. Media and Contents hand out references
 * to that same state, so a change made there affects the next transfer.
 */
#include "testbed/protocols/block_io.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "uefi/device_path.h"

namespace tb {

namespace {
typedef EFI_STATUS(EFIAPI* RESET)(EFI_BLOCK_IO_PROTOCOL*, BOOLEAN);
typedef EFI_STATUS(EFIAPI* TRANSFER)(EFI_BLOCK_IO_PROTOCOL*, UINT32, EFI_LBA, UINTN, VOID*);
typedef EFI_STATUS(EFIAPI* FLUSH)(EFI_BLOCK_IO_PROTOCOL*);
}  // namespace

struct BlockDevices::Disk {
  // bio must stay the first member: Of casts the interface pointer back to Iface to reach owner.
  struct Iface {
    EFI_BLOCK_IO_PROTOCOL bio;
    Disk* owner;
  } iface{};
  EFI_BLOCK_IO2_PROTOCOL bio2{};
  EFI_BLOCK_IO_MEDIA media{};
  std::vector<uint8_t> path;
  std::vector<uint8_t> data;
  EFI_HANDLE handle = nullptr;

  static Disk* Of(EFI_BLOCK_IO_PROTOCOL* This) { return reinterpret_cast<Iface*>(This)->owner; }
  EFI_STATUS Check(UINT32 media_id, EFI_LBA lba, UINTN size, const VOID* buf) const {
    if (!media.MediaPresent) return EFI_NO_MEDIA;
    if (media_id != media.MediaId) return EFI_MEDIA_CHANGED;
    if (buf == nullptr || size % media.BlockSize != 0) return EFI_BAD_BUFFER_SIZE;
    // Counting the blocks left from lba avoids an overflowing sum of lba and length. With
    // LastBlock 63, lba 62 leaves 2 blocks: at 512 bytes each, 1024 bytes pass and 1536 do not.
    if (lba > media.LastBlock || size / media.BlockSize > media.LastBlock + 1 - lba) return EFI_INVALID_PARAMETER;
    return EFI_SUCCESS;
  }
  static EFI_STATUS EFIAPI Reset(EFI_BLOCK_IO_PROTOCOL*, BOOLEAN) { return EFI_SUCCESS; }
  static EFI_STATUS EFIAPI Read(EFI_BLOCK_IO_PROTOCOL* This, UINT32 id, EFI_LBA lba, UINTN size, VOID* buf) {
    Disk* d = Of(This);
    EFI_STATUS s = d->Check(id, lba, size, buf);
    if (s == EFI_SUCCESS && size != 0) memcpy(buf, d->data.data() + lba * d->media.BlockSize, size);
    return s;
  }
  static EFI_STATUS EFIAPI Write(EFI_BLOCK_IO_PROTOCOL* This, UINT32 id, EFI_LBA lba, UINTN size, VOID* buf) {
    Disk* d = Of(This);
    if (d->media.ReadOnly) return EFI_WRITE_PROTECTED;
    EFI_STATUS s = d->Check(id, lba, size, buf);
    if (s == EFI_SUCCESS && size != 0) memcpy(d->data.data() + lba * d->media.BlockSize, buf, size);
    return s;
  }
  static EFI_STATUS EFIAPI Flush(EFI_BLOCK_IO_PROTOCOL*) { return EFI_SUCCESS; }
};

EFI_HANDLE BlockDevices::Add(const Options& o) {
  auto d = std::make_unique<Disk>();
  d->iface.owner = d.get();
  d->media.MediaId = 1;
  d->media.RemovableMedia = o.removable ? TRUE : FALSE;
  d->media.MediaPresent = TRUE;
  d->media.BlockSize = o.block_size;
  d->media.IoAlign = 1;
  d->media.LastBlock = o.blocks - 1;
  d->media.LogicalBlocksPerPhysicalBlock = 1;
  d->data.assign(o.block_size * o.blocks, 0);
  EFI_BLOCK_IO_PROTOCOL& bio = d->iface.bio;
  bio.Revision = 0x00020031;
  bio.Media = &d->media;
  // The static_cast lets the compiler check the signature before the cast to VOID* erases it.
  bio.Reset = reinterpret_cast<VOID*>(static_cast<RESET>(Disk::Reset));
  bio.ReadBlocks = reinterpret_cast<VOID*>(static_cast<TRANSFER>(Disk::Read));
  bio.WriteBlocks = reinterpret_cast<VOID*>(static_cast<TRANSFER>(Disk::Write));
  bio.FlushBlocks = reinterpret_cast<VOID*>(static_cast<FLUSH>(Disk::Flush));
  d->bio2.Media = &d->media;
  d->path = o.path;

  TestBed& bed = TestBed::Current();
  EFI_HANDLE h = bed.NewHandle();
  // The Disk's own copy of the path is installed, since the caller's Options may be gone after
  // this call.
  if (!d->path.empty()) bed.Install(gEfiDevicePathProtocolGuid, d->path.data(), h);
  if (o.block_io) bed.Install(gEfiBlockIoProtocolGuid, &d->iface.bio, h);
  if (o.block_io2) bed.Install(gEfiBlockIo2ProtocolGuid, &d->bio2, h);
  d->handle = h;
  disks_.push_back(std::move(d));
  return h;
}

BlockDevices::Disk& BlockDevices::Find(EFI_HANDLE disk) {
  for (auto& d : disks_)
    if (d->handle == disk) return *d;
  fprintf(stderr, "test bed: no such block device\n");
  abort();
}
EFI_BLOCK_IO_MEDIA& BlockDevices::Media(EFI_HANDLE disk) { return Find(disk).media; }
// Check bounds transfers by LastBlock, not by the vector's size, so whoever shrinks the contents
// must lower LastBlock too.
std::vector<uint8_t>& BlockDevices::Contents(EFI_HANDLE disk) { return Find(disk).data; }

BlockDevices::BlockDevices() = default;
// Defined here because destroying the unique_ptrs needs the complete Disk type.
BlockDevices::~BlockDevices() = default;

}  // namespace tb
