// ImageAuthDxe either as the shipped image in the runner or as the host
// build, behind one interface, so a boot is written once and run both ways.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>

#include "image_auth/image_auth.h"
#include "testbed/core/testbed.h"
#include "testbed/image/image_runner.h"
#include "tests/support/pe_patch.h"

namespace sys {

class ImageAuthBoth {
 public:
  // Make it right after the test bed: the runner reserves the hardware windows.
  explicit ImageAuthBoth(bool as_image) {
    if (as_image) runner_.emplace();
  }
  // The entry point's status; nothing when the image could not be loaded
  // (reported as a failure).
  std::optional<EFI_STATUS> Start(tb::TestBed& bed) {
    if (!runner_) return ImageAuthEntryPoint(bed.ImageHandle(), bed.SystemTable());
    std::string error;
    const tb::LoadedImage* im = runner_->Load(tb::ImagePath("ImageAuthDxe.efi"), &error);
    EXPECT_NE(nullptr, im) << error;
    if (im == nullptr) return std::nullopt;
    tb::RunResult r = runner_->Start(im, bed.ImageHandle());
    EXPECT_TRUE(r.ok) << r.error;
    return r.status;
  }
  // Test-bed work that may enter the driver.
  void Step(const std::function<void()>& action) {
    if (!runner_) return action();
    tb::RunResult r = runner_->Guard(action);
    EXPECT_TRUE(r.ok) << r.error;
  }

 private:
  std::optional<tb::ImageRunner> runner_;
};

}  // namespace sys
