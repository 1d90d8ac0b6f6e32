// FormatText against the C library's snprintf on the same texts.
#include <benchmark/benchmark.h>

#include <cstdio>

#include "lib/print/print.h"

namespace {

// Times both print engines writing the same 64-character line into a stack buffer, paired by the
// /ours and /peer endings of their names.
void FormatText_ours(benchmark::State& state) {
  char buf[128];
  const char* name = "HostRouterController";
  for (auto _ : state) {
    // Flags of 0 select an 8-bit format and 8-bit output. Here %a takes the 8-bit string that C
    // prints with %s, and lX a 64-bit value as llX does.
    UINTN n = FormatToBuffer(buf, sizeof buf, 0, "Boot%04X %a dev %d fn %x bar 0x%016lX", 0x1A2Bu, name, 28, 4,
                             0xE0000000FD000000ull);
    benchmark::DoNotOptimize(n);
    benchmark::DoNotOptimize(buf);
  }
}
BENCHMARK(FormatText_ours)->Name("FormatText vs snprintf/ours");

void FormatText_peer(benchmark::State& state) {
  char buf[128];
  const char* name = "HostRouterController";
  for (auto _ : state) {
    int n = snprintf(buf, sizeof buf, "Boot%04X %s dev %d fn %X bar 0x%016llX", 0x1A2Bu, name, 28, 4,
                     0xE0000000FD000000ull);
    benchmark::DoNotOptimize(n);
    benchmark::DoNotOptimize(buf);
  }
  state.SetLabel("glibc snprintf");
}
BENCHMARK(FormatText_peer)->Name("FormatText vs snprintf/peer");

}  // namespace
