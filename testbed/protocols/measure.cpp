/*
 * Wraps a description of a loaded image in the event record of whichever TPM protocol the test bed
 * has, and asks that protocol to extend and log it. The service entry points are static and get no
 * interface pointer, so they find their model through current_, which the constructor sets.
 * MeasureImage picks register and event type from the subsystem, serialises one load event, then
 * tries TCG2 before TCG 1.2. Once a model is found, each outcome, refusals included, is appended
 * to calls.
 */
#include "testbed/protocols/measure.h"

#include <openssl/evp.h>

#include <cstring>

#include "lib/base/mem.h"
#include "testbed/protocols/image_policy.h"
#include "testbed/protocols/tcg.h"
#include "uefi/protocols/tcg.h"
#include "uefi/protocols/tcg2.h"

namespace tb {

MeasureModel* MeasureModel::current_ = nullptr;

MeasureModel::MeasureModel() {
  protocol_.MeasureImage = MeasureImage;
  protocol_.MeasureDisk = MeasureDisk;
  current_ = this;
}

// An older model may be destroyed after a newer one took over, so current_ is cleared only by its
// holder. Nothing restores the older model afterwards.
MeasureModel::~MeasureModel() {
  if (current_ == this) current_ = nullptr;
}

EFI_STATUS EFIAPI MeasureModel::MeasureImage(UINT64, EFI_PHYSICAL_ADDRESS ImageAddress, UINTN ImageSize,
                                             UINT64 LinkTimeBase, UINT16 Subsystem, UINT64,
                                             const EFI_DEVICE_PATH_PROTOCOL* FilePath) {
  MeasureModel* m = current_;
  if (m == nullptr) return EFI_NOT_READY;
  auto done = [&](EFI_STATUS s) {
    m->calls.push_back({Subsystem, s});
    return s;
  };
  uint32_t pcr = 2, type = 0;
  if (Subsystem == 10) {
    pcr = 4;
    type = EV_EFI_BOOT_SERVICES_APPLICATION;
  } else if (Subsystem == 11) {
    type = EV_EFI_BOOT_SERVICES_DRIVER;
  } else if (Subsystem == 12) {
    type = EV_EFI_RUNTIME_SERVICES_DRIVER;
  } else {
    return done(EFI_UNSUPPORTED);
  }
  if (ImageAddress == 0 || ImageSize == 0) return done(EFI_INVALID_PARAMETER);
  // UEFI_IMAGE_LOAD_EVENT: ImageLocationInMemory, ImageLengthInMemory,
  // ImageLinkTimeAddress, LengthOfDevicePath (all 64 bits), DevicePath.
  std::vector<uint8_t> path = FilePath != nullptr ? PathBytes(FilePath) : std::vector<uint8_t>();
  // A 20-byte path gives a 52-byte event, with 20 stored at offset 24 and the path starting at 32.
  std::vector<uint8_t> event(32 + path.size());
  WriteLe64(&event[0], ImageAddress);
  WriteLe64(&event[8], ImageSize);
  WriteLe64(&event[16], LinkTimeBase);
  WriteLe64(&event[24], path.size());
  if (!path.empty()) memcpy(&event[32], path.data(), path.size());

  TestBed& bed = TestBed::Current();
  if (auto* tcg2 = static_cast<EFI_TCG2_PROTOCOL*>(bed.Locate(gEfiTcg2ProtocolGuid))) {
    // The 18 bytes are the 4-byte total size and a 14-byte packed header, so some fields sit at
    // unaligned offsets.
    std::vector<uint8_t> rec(18 + event.size());
    WriteLe32(&rec[0], static_cast<uint32_t>(rec.size()));
    WriteLe32(&rec[4], sizeof(EFI_TCG2_EVENT_HEADER));
    WriteLe16(&rec[8], EFI_TCG2_EVENT_HEADER_VERSION);
    WriteLe32(&rec[10], pcr);
    WriteLe32(&rec[14], type);
    memcpy(&rec[18], event.data(), event.size());
    return done(tcg2->HashLogExtendEvent(tcg2, PE_COFF_IMAGE, ImageAddress, ImageSize,
                                         reinterpret_cast<EFI_TCG2_EVENT*>(rec.data())));
  }
  if (auto* tcg = static_cast<EFI_TCG_PROTOCOL*>(bed.Locate(gEfiTcgProtocolGuid))) {
    // TCG 1.2 hashes only flat data: the image's digest goes in the event.
    const auto* image = reinterpret_cast<const uint8_t*>(ImageAddress);
    std::vector<uint8_t> digest = PeImageDigest(EVP_sha1(), std::vector<uint8_t>(image, image + ImageSize));
    // An image that yields no digest stops here, before the fixed 20-byte copy below reads from
    // it.
    if (digest.empty()) return done(EFI_UNSUPPORTED);
    std::vector<uint8_t> rec(32 + event.size());
    WriteLe32(&rec[0], pcr);
    WriteLe32(&rec[4], type);
    memcpy(&rec[8], digest.data(), 20);
    WriteLe32(&rec[28], static_cast<uint32_t>(event.size()));
    memcpy(&rec[32], event.data(), event.size());
    UINT32 number = 0;
    EFI_PHYSICAL_ADDRESS last = 0;
    // Zero address and length mean there is nothing to hash, so the digest already in the record
    // is used.
    return done(
        tcg->HashLogExtendEvent(tcg, 0, 0, TPM_ALG_SHA, reinterpret_cast<TCG_PCR_EVENT*>(rec.data()), &number, &last));
  }
  return done(EFI_NOT_FOUND);
}

EFI_STATUS EFIAPI MeasureModel::MeasureDisk(VOID*) { return EFI_UNSUPPORTED; }

}  // namespace tb
