// The folder tree the many-image modes of efi-imagecheck are tested on: the
// scenario's signed image twice (tree/scenario.efi and tree/a/b/COPY), the
// unsigned sample (tree/a/unsigned.efi), the unsigned sample signed under
// the workshop's own chain (tree/a/other.efi) and a file that is no image
// (tree/README).
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "tests/support/pki.h"
#include "tests/support/tools.h"

namespace imagetree {

inline const std::string kAssets = std::string(FW_SOURCE_DIR) + "/build/scenario-assets";

// Skips the test when the witnesses or the scenario assets are missing;
// `copy` names the second copy of the signed image, under tree/a/b/.
class ImageTree : public ::testing::Test {
 protected:
  void MakeTree(const std::string& copy) {
    namespace fs = std::filesystem;
    SKIP_UNLESS_INSTALLED("openssl", "osslsigncode", "cert-to-efi-sig-list");
    if (!fs::exists(kAssets + "/signed.efi")) GTEST_SKIP() << "run scripts/scenario-assets first";
    ASSERT_TRUE(w.MakeChain()) << w.Log();
    fs::create_directories(P("tree/a/b"));
    fs::copy_file(kAssets + "/signed.efi", P("tree/scenario.efi"));
    fs::copy_file(kAssets + "/signed.efi", P("tree/a/b/" + copy));
    fs::copy_file(kAssets + "/unsigned.efi", P("tree/a/unsigned.efi"));
    ASSERT_TRUE(w.Sign(kAssets + "/unsigned.efi", P("tree/a/other.efi"), "sha256")) << w.Log();
    ASSERT_TRUE(w.Run("printf 'not an image' > tree/README")) << w.Log();
  }
  std::string P(const std::string& n) const { return w.Path(n); }
  pki::Workshop w;
};

}  // namespace imagetree
