// The shipped ImageAuthDxe.efi under the image runner held to the reference
// model of the Secure Boot decision, over a thinned slice of the generated
// matrix, and under single failures of the pool, HashRegions and
// SignedDataRequest (the host build runs the whole matrix in tests/image_auth).
#include "tests/image_auth/secure_boot_model.h"

#include "testbed/image/image_runner.h"
#include "tests/support/pe_patch.h"

namespace {

// The image loaded and started under the runner, each entry into it guarded.
// Made right after the test bed: the runner reserves the hardware windows.
struct ImageDriver : model::Driver {
  tb::ImageRunner runner;
  ImageDriver() {
    start = [this](tb::TestBed& bed) -> std::optional<EFI_STATUS> {
      std::string error;
      const tb::LoadedImage* im = runner.Load(tb::ImagePath("ImageAuthDxe.efi"), &error);
      EXPECT_NE(nullptr, im) << error;
      if (im == nullptr) return std::nullopt;
      tb::RunResult r = runner.Start(im, bed.ImageHandle());
      EXPECT_TRUE(r.ok) << r.error;
      return r.status;
    };
    step = [this](const std::function<void()>& action) {
      tb::RunResult r = runner.Guard(action);
      EXPECT_TRUE(r.ok) << r.error;
    };
  }
};

class SecureBootModelImage : public ::testing::TestWithParam<tb::CryptoKind> {};

TEST_P(SecureBootModelImage, ImageDecidesAsTheModel) {
  pki::SignedImages& img = pki::SignedImages::Get();
  if (!img.ok) GTEST_SKIP() << img.why;
  std::vector<model::Image> images = model::Images(img);
  model::Lists lists(img);
  model::Check(
      model::Matrix(images, 5), [] { return std::make_unique<ImageDriver>(); }, lists, 13, GetParam());
}

INSTANTIATE_TEST_SUITE_P(Services, SecureBootModelImage, ::testing::ValuesIn(tb::kCryptoKinds),
                         [](const ::testing::TestParamInfo<tb::CryptoKind>& i) {
                           return std::string(tb::CryptoKindName(i.param));
                         });

}  // namespace
