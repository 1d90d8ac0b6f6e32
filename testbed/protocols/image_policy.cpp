/*
 * Answers image-blocking and measurement calls from sets filled by the test, and logs each call's
 * arguments. Device paths are turned into plain byte vectors by PathBytes, so they compare by
 * content and outlive the caller's buffer. BlockPolicy finds its object through the protocol's
 * Reserved field, while MeasureService has to go through the static current_.
 */
#include "testbed/protocols/image_policy.h"

namespace tb {

std::vector<uint8_t> PathBytes(const EFI_DEVICE_PATH_PROTOCOL* path) {
  std::vector<uint8_t> out;
  if (path == nullptr) return out;
  const auto* p = reinterpret_cast<const uint8_t*>(path);
  // Node length is little-endian in bytes 2 and 3: 0x14 0x00 gives 20. A length below the 4-byte
  // node header is raised to 4 so the walk still advances. Only subtype 0xFF ends it, so an
  // end-of-instance node is copied and the walk goes on.
  for (size_t off = 0, nodes = 0; nodes < 4096; ++nodes) {
    uint16_t len = static_cast<uint16_t>(p[off + 2] | p[off + 3] << 8);
    bool end = p[off] == 0x7F && p[off + 1] == 0xFF;
    if (len < 4) len = 4;
    out.insert(out.end(), p + off, p + off + len);
    if (end) break;
    off += len;
  }
  return out;
}

// The producer's own leading field leads back to the model.
BlockPolicy::BlockPolicy() {
  protocol_.Reserved = reinterpret_cast<UINT64>(this);
  protocol_.IsImageBlocked = IsImageBlocked;
}

EFI_STATUS EFIAPI BlockPolicy::IsImageBlocked(IMAGE_BLOCK_POLICY_PROTOCOL* This, const EFI_DEVICE_PATH_PROTOCOL* Path,
                                              UINT32* Result) {
  auto* self = reinterpret_cast<BlockPolicy*>(This->Reserved);
  std::vector<uint8_t> bytes = PathBytes(Path);
  self->asked.push_back(bytes);
  // Every return goes through here, which keeps answers in step with asked: entry i of one belongs
  // to entry i of the other.
  auto give = [&](EFI_STATUS status, uint32_t result) {
    self->answers.push_back({status, Result == nullptr ? 0 : result});
    if (Result != nullptr) *Result = result;
    return status;
  };
  // Checked before the preset answer, so a call without Result gets EFI_INVALID_PARAMETER even
  // when answer is set.
  if (Result == nullptr) return give(EFI_INVALID_PARAMETER, 0);
  if (self->answer) return give(self->answer->first, self->answer->second);
  return give(EFI_SUCCESS, self->blocked_.count(bytes) ? kImageBlocked : 0);
}

MeasureService* MeasureService::current_ = nullptr;

MeasureService::MeasureService() {
  protocol_.MeasureImage = MeasureImage;
  protocol_.MeasureDisk = MeasureDisk;
  current_ = this;
}

MeasureService::~MeasureService() {
  // An older instance going away must not unhook a newer one.
  if (current_ == this) current_ = nullptr;
}

EFI_STATUS EFIAPI MeasureService::MeasureImage(UINT64 Flags, EFI_PHYSICAL_ADDRESS ImageAddress, UINTN ImageSize,
                                               UINT64 LinkTimeBase, UINT16 Subsystem, UINT64 Reserved,
                                               const EFI_DEVICE_PATH_PROTOCOL* FilePath) {
  if (current_ == nullptr) return EFI_NOT_READY;
  current_->images.push_back({Flags, reinterpret_cast<const void*>(ImageAddress), ImageSize, LinkTimeBase, Subsystem,
                              Reserved, FilePath != nullptr, PathBytes(FilePath)});
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI MeasureService::MeasureDisk(VOID* Disk) {
  if (current_ == nullptr) return EFI_NOT_READY;
  MeasureService& s = *current_;
  // A handle of the bed is opaque; any other argument is read as a device path.
  std::vector<uint8_t> bytes;
  bool isHandle = TestBed::Active() && TestBed::Current().HandleInterface(Disk, gEfiDevicePathProtocolGuid) != nullptr;
  if (!isHandle && Disk != nullptr) bytes = PathBytes(static_cast<const EFI_DEVICE_PATH_PROTOCOL*>(Disk));
  // Logged before the lookup, so refused disks appear too.
  s.disks.push_back({Disk, bytes});
  // The pointer match works for handles and paths alike; the byte match needs a non-empty path, so
  // a handle can succeed only through measurable.
  if (s.measurable.count(Disk) || (!bytes.empty() && s.disk_paths.count(bytes))) return EFI_SUCCESS;
  return EFI_NOT_FOUND;
}

void InstallTcgPresence(TestBed& bed) {
  static uint8_t tcg[64] = {};  // a table of members nobody calls here
  bed.Install(gEfiTcgProtocolGuid, tcg);
}

}  // namespace tb
