// VerifySecureBootImage on an unsigned 8 MiB image with 1,000 SHA-256 entries
// in each of "db" and "dbx", against the two digest passes it cannot avoid:
// SHA-256 for the lists, SHA-512 for the refusal's record (no list needs
// SHA-384). Headers, look-ups and records should cost next to nothing beside them.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <memory>
#include <vector>

#include "bench/bench_image.h"
#include "image_auth/image_auth.h"
#include "image_auth/image_hash.h"
#include "lib/base/mem.h"
#include "lib/service/service.h"
#include "testbed/core/device_path_builder.h"
#include "testbed/core/testbed.h"
#include "testbed/protocols/crypto_service.h"
#include "tests/support/module_state.h"
#include "uefi/image_security.h"

namespace {

// One EFI_CERT_SHA256_GUID list of `count` digests none of which is the image's.
std::vector<uint8_t> Sha256List(uint32_t count, uint8_t seed) {
  std::vector<uint8_t> v(28 + 48 * count, 0);
  CopyBytes(v.data(), &gEfiCertSha256Guid, 16);
  WriteLe32(v.data() + 16, static_cast<uint32_t>(v.size()));
  WriteLe32(v.data() + 24, 48);
  for (uint32_t i = 0; i < count; ++i) {
    for (uint32_t j = 0; j < 32; ++j) v[28 + 48 * i + 16 + j] = static_cast<uint8_t>(seed + i * 7 + j);
  }
  return v;
}

void VerifyUnsigned_ours(benchmark::State& state) {
  tb::TestBed bed;
  support::ResetModuleStates();
  ServiceCapture(bed.SystemTable());
  std::unique_ptr<tb::CryptoService> crypto = tb::InstallCryptoService(bed);
  bed.SetVariable(u"db", gEfiImageSecurityDatabaseGuid, Sha256List(1000, 1));
  bed.SetVariable(u"dbx", gEfiImageSecurityDatabaseGuid, Sha256List(1000, 2));
  StartSecureBootVerification(nullptr, nullptr);
  std::vector<uint8_t> image = bench::MakeImage();
  std::vector<uint8_t> path = tb::DevicePath().PciRoot(0).Pci(0x1D, 0).Nvme(1).File(u"\\EFI\\big.efi").Bytes();
  for (auto _ : state) {
    crypto->hash_calls.clear();
    EFI_STATUS s = VerifySecureBootImage(0, tb::AsPath(path), image.data(), image.size(), FALSE);
    if (s != EFI_ACCESS_DENIED) state.SkipWithError("the image was not refused");
    if (crypto->hash_calls.size() != 2) state.SkipWithError("not the two digest passes of the peer");
    benchmark::DoNotOptimize(s);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 2 * bench::kImageSize);
  support::ResetModuleStates();
}
BENCHMARK(VerifyUnsigned_ours)
    ->Name("VerifySecureBootImage unsigned 8 MiB, 1000+1000 entries/ours")
    ->Unit(benchmark::kMillisecond);

void VerifyUnsigned_peer(benchmark::State& state) {
  std::vector<uint8_t> image = bench::MakeImage();
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  for (auto _ : state) {
    for (const EVP_MD* md : {EVP_sha256(), EVP_sha512()}) {
      EVP_Digest(image.data(), image.size(), out, &n, md, nullptr);
      benchmark::DoNotOptimize(out);
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 2 * bench::kImageSize);
  state.SetLabel("OpenSSL SHA-256 and SHA-512 passes");
}
BENCHMARK(VerifyUnsigned_peer)
    ->Name("VerifySecureBootImage unsigned 8 MiB, 1000+1000 entries/peer")
    ->Unit(benchmark::kMillisecond);

}  // namespace

namespace {

// The decision on an unsigned image of 65,535 sections, against one of 8
// sections of the same size, both refused through a "dbx" of SHA-256,
// SHA-384 and SHA-512 lists: the section table is sorted once per image,
// so many sections cost next to nothing beside the three digest passes.
std::vector<uint8_t> DigestList(const EFI_GUID& type, uint32_t length) {
  std::vector<uint8_t> v(28 + 16 + length, 0x5C);
  CopyBytes(v.data(), &type, 16);
  WriteLe32(v.data() + 16, static_cast<uint32_t>(v.size()));
  WriteLe32(v.data() + 20, 0);
  WriteLe32(v.data() + 24, 16 + length);
  return v;
}

std::vector<uint8_t> ManySectionImage() {
  imgtest::PeSpec spec;
  spec.file_alignment = 0x20;
  spec.sections.assign(65535, imgtest::SectionSpec{.raw_size = 0x40});
  return imgtest::MakePe(spec);
}

void DecideThreeDigests(benchmark::State& state, const std::vector<uint8_t>& image) {
  tb::TestBed bed;
  support::ResetModuleStates();
  ServiceCapture(bed.SystemTable());
  std::unique_ptr<tb::CryptoService> crypto = tb::InstallCryptoService(bed);
  std::vector<uint8_t> dbx;
  for (auto [type, length] :
       {std::pair{&gEfiCertSha256Guid, 32u}, {&gEfiCertSha384Guid, 48u}, {&gEfiCertSha512Guid, 64u}}) {
    std::vector<uint8_t> list = DigestList(*type, length);
    dbx.insert(dbx.end(), list.begin(), list.end());
  }
  bed.SetVariable(u"dbx", gEfiImageSecurityDatabaseGuid, dbx);
  StartSecureBootVerification(nullptr, nullptr);
  std::vector<uint8_t> path = tb::DevicePath().PciRoot(0).Pci(0x1D, 0).Nvme(1).File(u"\\EFI\\many.efi").Bytes();
  for (auto _ : state) {
    crypto->hash_calls.clear();
    EFI_STATUS s = VerifySecureBootImage(0, tb::AsPath(path), const_cast<uint8_t*>(image.data()), image.size(), FALSE);
    if (s != EFI_ACCESS_DENIED) state.SkipWithError("the image was not refused");
    if (crypto->hash_calls.size() != 3) state.SkipWithError("not one pass per digest type");
    benchmark::DoNotOptimize(s);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 3 * static_cast<int64_t>(image.size()));
  support::ResetModuleStates();
}

void ManySections_ours(benchmark::State& state) {
  static const std::vector<uint8_t> image = ManySectionImage();
  DecideThreeDigests(state, image);
  state.SetLabel(std::to_string(image.size()) + " bytes, 65535 sections");
}
BENCHMARK(ManySections_ours)
    ->Name("VerifySecureBootImage unsigned, 65535 sections, dbx of 3 digest types/ours")
    ->Unit(benchmark::kMillisecond);

void ManySections_peer(benchmark::State& state) {
  static const std::vector<uint8_t> image =
      imgtest::FilledPe(static_cast<uint32_t>(ManySectionImage().size()), bench::kSections);
  DecideThreeDigests(state, image);
  state.SetLabel("the same decision on an image of the same size with 8 sections");
}
BENCHMARK(ManySections_peer)
    ->Name("VerifySecureBootImage unsigned, 65535 sections, dbx of 3 digest types/peer")
    ->Unit(benchmark::kMillisecond);

}  // namespace
