// The shipped ImageAuthDxe.efi under the image runner held to the reference
// model of the Secure Boot decision, over a thinned slice of the generated
// matrix, and under single failures of the pool, HashRegions and
// SignedDataRequest (the host build runs the whole matrix in tests/image_auth).
#include "tests/image_auth/secure_boot_model.h"

#include "tests/system/image_auth_both.h"

namespace {

struct ImageDriver : model::Driver {
  sys::ImageAuthBoth both{true};
  ImageDriver() {
    start = [this](tb::TestBed& bed) { return both.Start(bed); };
    step = [this](const std::function<void()>& action) { both.Step(action); };
  }
};

TEST(SecureBootModelImage, ImageDecidesAsTheModel) {
  pki::SignedImages& img = pki::SignedImages::Get();
  if (!img.ok) GTEST_SKIP() << img.why;
  std::vector<model::Image> images = model::Images(img);
  model::Lists lists(img);
  model::Check(
      model::Matrix(images, 5), [] { return std::make_unique<ImageDriver>(); }, lists, 13);
}

}  // namespace
