// Arbitrary bytes as an image under verification: the header checks, and
// for images that pass them every Authenticode digest. Nothing may read
// outside the buffer or stay allocated.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <vector>

#include "image_auth/image_hash.h"
#include "image_auth/pe_image.h"
#include "lib/base/mem.h"
#include "lib/service/service.h"
#include "testbed/core/testbed.h"
#include "testbed/protocols/crypto_service.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static tb::TestBed* bed = new tb::TestBed();
  static std::unique_ptr<tb::CryptoService> crypto = tb::InstallCryptoService(*bed);
  gService = {};
  ServiceCapture(bed->SystemTable());
  crypto->hash_calls.clear();

  // An exact-size copy, so any read past the image is caught.
  std::unique_ptr<uint8_t[]> image(new uint8_t[size ? size : 1]);
  if (size) CopyBytes(image.get(), data, size);
  gImageVerify = {};
  gImageVerify.FileBase = image.get();
  gImageVerify.FileLength = size;
  gImageVerify.CryptoService = crypto->Protocol();

  PE_IMAGE_INFO info = {};
  info.ReadCallback = ReadVerifiedImage;
  info.Handle = image.get();
  // TE images reach the hash too: it must refuse them on its own.
  if (EFI_ERROR(GetPeImageInfo(&info))) return 0;

  gImageVerify.PeOffset = size >= 2 && ReadLe16(image.get()) == 0x5A4D ? ReadLe32(image.get() + 60) : 0;
  gImageVerify.PeHeader = image.get() + gImageVerify.PeOffset;
  gImageVerify.HashIndex = kHashIndexNone;
  for (UINT32 index = 0; index <= kHashIndexNone; ++index) HashPeImage(index);
  if (!bed->Pool().Live().empty()) abort();
  return 0;
}
