// Arbitrary bytes as an image under verification: the header checks, and
// for images that pass them every Authenticode digest. Nothing may read
// outside the buffer or stay allocated. The tools' explaining check names a
// fault exactly where the driver refuses: headers the reader or the
// verifier's own checks reject, a digest that cannot be made.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <span>
#include <vector>

#include "image_auth/image_hash.h"
#include "image_auth/pe_image.h"
#include "lib/base/mem.h"
#include "lib/service/service.h"
#include "testbed/core/testbed.h"
#include "testbed/protocols/crypto_service.h"
#include "tests/support/module_state.h"
#include "tools/common/pe_explain.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static tb::TestBed* bed = new tb::TestBed();
  static std::unique_ptr<tb::CryptoService> crypto = tb::InstallCryptoService(*bed);
  support::ResetModuleStates();
  ServiceCapture(bed->SystemTable());
  crypto->hash_calls.clear();

  // An exact-size copy, so any read past the image is caught.
  std::unique_ptr<uint8_t[]> image(new uint8_t[size ? size : 1]);
  if (size) CopyBytes(image.get(), data, size);
  gImageVerify.CryptoService = crypto->Protocol();
  IMAGE_VERIFY_CALL call;
  BeginVerifyCall(&call, image.get(), size);

  std::span<const uint8_t> bytes(image.get(), size);
  bool explained = tools::PeHeaderFault(bytes).has_value();
  (void)tools::CertificateTableFault(bytes);
  PE_IMAGE_INFO info = {};
  info.ReadCallback = ReadVerifiedImage;
  info.Handle = &call.File;
  // TE images reach the hash too: it must refuse them on its own.
  if (EFI_ERROR(GetPeImageView(&info, &call.Pe))) {
    if (!explained) __builtin_trap();
    return 0;
  }

  // The verifier's checks behind the reader's: PE32 or PE32+ headers of 248
  // bytes at least, and a certificate table inside the file.
  uint64_t pe = size >= 2 && ReadLe16(image.get()) == 0x5A4D ? ReadLe32(image.get() + 60) : 0;
  bool verifiable = size >= 64 && pe + 248 <= size && ReadLe32(image.get() + pe) == 0x00004550;
  if (verifiable) {
    bool pe32 = ReadLe16(image.get() + pe + 24) == 0x10B;
    uint32_t rvas = ReadLe32(image.get() + pe + 24 + (pe32 ? 92 : 108));
    const uint8_t* entry = image.get() + pe + 24 + (pe32 ? 96 : 112) + 32;
    uint64_t end = uint64_t{ReadLe32(entry)} + ReadLe32(entry + 4);
    verifiable = rvas <= 4 || ReadLe32(entry + 4) == 0 || end <= size;
  }
  if (verifiable == explained) __builtin_trap();
  for (UINT32 index = 0; index <= kHashIndexNone; ++index) {
    bool hashed = HashPeImage(&call, index);
    if (verifiable && index == kHashIndexSha256 && hashed == tools::PeDigestFault(bytes).has_value()) __builtin_trap();
  }
  if (!bed->Pool().Live().empty()) abort();
  return 0;
}
