// HashPeImage with SHA-256 on an 8 MiB image against one OpenSSL SHA-256
// pass over the same bytes: the region list and section sort should cost
// next to nothing beside the digest itself.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <memory>
#include <vector>

#include "bench/bench_image.h"
#include "image_auth/image_hash.h"
#include "lib/base/mem.h"
#include "lib/service/service.h"
#include "testbed/core/testbed.h"
#include "testbed/protocols/crypto_service.h"
#include "tests/support/module_state.h"

namespace {

using bench::kImageSize;
using bench::kPe;
using bench::MakeImage;

struct Bed {
  tb::TestBed bed;
  std::unique_ptr<tb::CryptoService> crypto = tb::InstallCryptoService(bed);
  std::vector<uint8_t> image = MakeImage();
  Bed() {
    support::ResetModuleStates();
    ServiceCapture(bed.SystemTable());
  }
};

void HashPeImage_ours(benchmark::State& state) {
  Bed b;
  gImageVerify.CryptoService = b.crypto->Protocol();
  for (auto _ : state) {
    b.crypto->hash_calls.clear();
    // A call of its own each time: a call makes each digest once.
    IMAGE_VERIFY_CALL call;
    BeginVerifyCall(&call, b.image.data(), b.image.size());
    DecodePeImageView(b.image.data() + kPe, kPe, &call.Pe);
    if (!HashPeImage(&call, kHashIndexSha256)) state.SkipWithError("HashPeImage failed");
    benchmark::DoNotOptimize(call.Digest);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kImageSize);
  support::ResetModuleStates();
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
