// HashPeImage with SHA-256 on an 8 MiB image against one OpenSSL SHA-256
// pass over the same bytes: the region list and section sort should cost
// next to nothing beside the digest itself.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <memory>
#include <vector>

#include "image_auth/image_hash.h"
#include "lib/base/mem.h"
#include "lib/service/service.h"
#include "testbed/core/testbed.h"
#include "testbed/protocols/crypto_service.h"

namespace {

constexpr uint32_t kImageSize = 8u << 20;
constexpr uint32_t kPe = 0x80;
constexpr uint32_t kSections = 8;

// A PE32+ file of 8 MiB: 8 sections of raw data filling it behind the headers.
std::vector<uint8_t> MakeImage() {
  std::vector<uint8_t> f(kImageSize);
  for (size_t i = 0; i < f.size(); ++i) f[i] = static_cast<uint8_t>(i * 2654435761u >> 24);
  ZeroBytes(f.data(), 0x400);
  WriteLe16(f.data(), 0x5A4D);
  WriteLe32(f.data() + 60, kPe);
  WriteLe32(f.data() + kPe, 0x00004550);
  WriteLe16(f.data() + kPe + 4, 0x8664);
  WriteLe16(f.data() + kPe + 6, kSections);
  WriteLe16(f.data() + kPe + 20, 240);
  uint8_t* opt = f.data() + kPe + 24;
  WriteLe16(opt, 0x20B);
  WriteLe32(opt + 56, kImageSize + 0x1000);  // SizeOfImage
  WriteLe32(opt + 60, 0x400);                // SizeOfHeaders
  WriteLe32(opt + 108, 16);
  uint32_t chunk = (kImageSize - 0x400) / kSections;
  for (uint32_t i = 0; i < kSections; ++i) {
    uint8_t* s = opt + 240 + 40 * i;
    WriteLe32(s + 8, chunk);
    WriteLe32(s + 12, 0x1000 + i * chunk);
    WriteLe32(s + 16, chunk);
    WriteLe32(s + 20, 0x400 + i * chunk);
  }
  return f;
}

struct Bed {
  tb::TestBed bed;
  std::unique_ptr<tb::CryptoService> crypto = tb::InstallCryptoService(bed);
  std::vector<uint8_t> image = MakeImage();
  Bed() {
    gService = {};
    ServiceCapture(bed.SystemTable());
  }
};

void HashPeImage_ours(benchmark::State& state) {
  Bed b;
  gImageVerify = {};
  gImageVerify.FileBase = b.image.data();
  gImageVerify.FileLength = b.image.size();
  gImageVerify.PeOffset = kPe;
  gImageVerify.PeHeader = b.image.data() + kPe;
  gImageVerify.CryptoService = b.crypto->Protocol();
  for (auto _ : state) {
    b.crypto->hash_calls.clear();
    if (!HashPeImage(kHashIndexSha256)) state.SkipWithError("HashPeImage failed");
    benchmark::DoNotOptimize(gImageVerify.Digest);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kImageSize);
  gImageVerify = {};
  gService = {};
}
BENCHMARK(HashPeImage_ours)->Name("HashPeImage SHA-256 8 MiB/ours")->Unit(benchmark::kMillisecond);

void HashPeImage_peer(benchmark::State& state) {
  std::vector<uint8_t> image = MakeImage();
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  for (auto _ : state) {
    EVP_Digest(image.data(), image.size(), out, &n, EVP_sha256(), nullptr);
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kImageSize);
  state.SetLabel("one OpenSSL SHA-256 pass");
}
BENCHMARK(HashPeImage_peer)->Name("HashPeImage SHA-256 8 MiB/peer")->Unit(benchmark::kMillisecond);

}  // namespace
