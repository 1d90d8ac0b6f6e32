// The TPM protocol models where measured boot relies on them: TCG2 hashes a
// PE_COFF_IMAGE as Authenticode does (pesign is the witness), leaving out the
// checksum, the certificate-table entry and the table itself; TCG 1.2 keeps
// a digest its caller computed.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "lib/base/mem.h"
#include "testbed/protocols/tcg.h"
#include "tests/support/fixture.h"
#include "tests/support/tools.h"

namespace {

std::vector<uint8_t> Image() {
  std::ifstream in(std::string(FW_IMAGE_DIR) + "/NvmeFeaturePolicyDxe.efi", std::ios::binary);
  return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

std::string HexOf(const std::vector<uint8_t>& d) {
  std::string s;
  char x[3];
  for (uint8_t b : d) {
    snprintf(x, sizeof x, "%02x", b);
    s += x;
  }
  return s;
}

// The certificate-table directory entry of a PE32+ image.
size_t CertEntry(const std::vector<uint8_t>& b) { return ReadLe32(&b[0x3C]) + 24 + 112 + 4 * 8; }

class TcgModelTest : public tb::BedTest {};

TEST_F(TcgModelTest, PeCoffImageIsHashedAsAuthenticode) {
  std::vector<uint8_t> image = Image();
  if (image.empty()) GTEST_SKIP() << "build the firmware preset first";
  std::vector<uint8_t> digest = tb::PeImageDigest(EVP_sha256(), image);
  ASSERT_EQ(32u, digest.size());
  const bool witnessed = support::Installed("pesign");
  if (witnessed) {
    std::string cmd = "pesign -h -i " + std::string(FW_IMAGE_DIR) + "/NvmeFeaturePolicyDxe.efi";
    FILE* f = popen(cmd.c_str(), "r");
    char line[256] = {};
    ASSERT_NE(nullptr, fgets(line, sizeof line, f));
    pclose(f);
    EXPECT_EQ("hash: " + HexOf(digest) + "\n", line);
  }
  // A certificate table appended and named in the directory, and a new
  // checksum: none of it is part of the digest.
  std::vector<uint8_t> signed_image = image;
  signed_image.resize((signed_image.size() + 7) & ~size_t{7}, 0);
  size_t table = signed_image.size();
  ASSERT_EQ(table, image.size()) << "the image is not 8-byte aligned; the padding would count";
  signed_image.insert(signed_image.end(), 64, 0x5A);
  WriteLe32(&signed_image[CertEntry(image)], static_cast<uint32_t>(table));
  WriteLe32(&signed_image[CertEntry(image) + 4], 64);
  WriteLe32(&signed_image[ReadLe32(&image[0x3C]) + 24 + 64], 0x12345678);
  EXPECT_EQ(digest, tb::PeImageDigest(EVP_sha256(), signed_image));
  // Any other byte counts.
  signed_image[CertEntry(image) - 1] ^= 1;
  EXPECT_NE(digest, tb::PeImageDigest(EVP_sha256(), signed_image));

  tb::Tcg2Model tcg2;
  std::vector<uint8_t> rec(18 + 4);
  WriteLe32(&rec[0], static_cast<uint32_t>(rec.size()));
  WriteLe32(&rec[4], 14);
  WriteLe16(&rec[8], 1);
  WriteLe32(&rec[10], 2);
  WriteLe32(&rec[14], EV_EFI_BOOT_SERVICES_DRIVER);
  auto* event = reinterpret_cast<EFI_TCG2_EVENT*>(rec.data());
  auto data = reinterpret_cast<EFI_PHYSICAL_ADDRESS>(image.data());
  ASSERT_EQ(EFI_SUCCESS, tcg2.iface.HashLogExtendEvent(&tcg2.iface, PE_COFF_IMAGE, data, image.size(), event));
  ASSERT_EQ(EFI_SUCCESS, tcg2.iface.HashLogExtendEvent(&tcg2.iface, 0, data, image.size(), event));
  ASSERT_EQ(2u, tcg2.log.size());
  EXPECT_EQ(digest, tcg2.log[0].digest);
  auto flat = tb::Sha256(image);
  EXPECT_EQ(std::vector<uint8_t>(flat.begin(), flat.end()), tcg2.log[1].digest);
  // Text flagged as an image is refused, not logged with a made-up digest.
  std::vector<uint8_t> text(100, 'a');
  EXPECT_EQ(EFI_UNSUPPORTED,
            tcg2.iface.HashLogExtendEvent(&tcg2.iface, PE_COFF_IMAGE,
                                          reinterpret_cast<EFI_PHYSICAL_ADDRESS>(text.data()), text.size(), event));
  EXPECT_EQ(2u, tcg2.log.size());
  if (!witnessed) GTEST_SKIP() << "pesign is not installed: the digest had no witness (scripts/setup installs it)";
}

TEST_F(TcgModelTest, HeadersThatDoNotDescribeTheFileGiveNoDigest) {
  std::vector<uint8_t> image = Image();
  if (image.empty()) GTEST_SKIP() << "build the firmware preset first";
  size_t pe = ReadLe32(&image[0x3C]);
  auto broken = [&](const std::function<void(std::vector<uint8_t>&)>& f) {
    std::vector<uint8_t> b = image;
    f(b);
    return tb::PeImageDigest(EVP_sha256(), b).empty();
  };
  EXPECT_TRUE(broken([](auto& b) { b.resize(0x30); }));
  EXPECT_TRUE(broken([&](auto& b) { WriteLe32(&b[0x3C], static_cast<uint32_t>(b.size())); }));
  EXPECT_TRUE(broken([&](auto& b) { WriteLe32(&b[pe + 24 + 60], static_cast<uint32_t>(b.size() + 1)); }));
  // The first section's raw data running past the end of the file.
  size_t sections = pe + 24 + ReadLe16(&image[pe + 20]);
  EXPECT_TRUE(broken([&](auto& b) { WriteLe32(&b[sections + 16], static_cast<uint32_t>(b.size())); }));
  EXPECT_TRUE(broken([&](auto& b) { WriteLe32(&b[CertEntry(b) + 4], static_cast<uint32_t>(b.size() * 2)); }));
  EXPECT_FALSE(broken([](auto&) {}));
}

TEST_F(TcgModelTest, Tcg12KeepsTheCallersDigestWhenGivenNoData) {
  tb::TcgModel tcg;
  std::vector<uint8_t> rec(32 + 3, 0);
  WriteLe32(&rec[0], 2);
  for (int i = 0; i < 20; ++i) rec[8 + i] = static_cast<uint8_t>(i);
  WriteLe32(&rec[28], 3);
  UINT32 number = 0;
  EFI_PHYSICAL_ADDRESS last = 0;
  ASSERT_EQ(EFI_SUCCESS, tcg.iface.HashLogExtendEvent(&tcg.iface, 0, 0, TPM_ALG_SHA,
                                                      reinterpret_cast<TCG_PCR_EVENT*>(rec.data()), &number, &last));
  ASSERT_EQ(1u, tcg.log.size());
  EXPECT_EQ(std::vector<uint8_t>(rec.begin() + 8, rec.begin() + 28), tcg.log[0].digest);
}

}  // namespace
