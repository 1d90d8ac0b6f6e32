// Device path text on typical boot paths, and the print engine on the formats
// the path text uses, each against its peer (libefivar; the C library).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "lib/devpath/devpath_text.h"
#include "lib/print/print.h"
#include "lib/service/service.h"
#include "testbed/core/device_path_builder.h"
#include "testbed/core/testbed.h"
#include "tests/support/module_state.h"

// Last: its own variable attribute macros then redefine ours quietly.
#include "tests/support/efivar.h"

namespace {

using tb::DevicePath;
using Bytes = std::vector<uint8_t>;

// Stands both for the partition signature in the Hd nodes and for the GUID of two vendor nodes.
constexpr EFI_GUID kSig = {0x12345678, 0x9ABC, 0xDEF0, {1, 2, 3, 4, 5, 6, 7, 8}};
constexpr EFI_GUID kVt100 = {0xDFA66065, 0xB419, 0x11D3, {0x9A, 0x2D, 0x00, 0x90, 0x27, 0x3F, 0xC1, 0x4D}};

// The body of the type 3, subtype 12 node: local and remote address, local and remote port,
// protocol 17 (UDP), a zero flag byte, gateway and subnet mask. That is 4+4+2+2+2+1+4+4 = 23
// bytes; the node header is not among them.
Bytes Ipv4() {
  return DevicePath::Cat({{192, 168, 0, 1},
                          {192, 168, 0, 2},
                          DevicePath::Le16(68),
                          DevicePath::Le16(67),
                          DevicePath::Le16(17),
                          {0},
                          {192, 168, 0, 254},
                          {255, 255, 255, 0}});
}

struct PathCase {
  const char* name;
  Bytes path;
};
// The table is built on the first call, which Register makes during static initialization. Callers
// get a reference to the one static vector, so a path taken before a timed loop stays valid
// throughout it.
const std::vector<PathCase>& Paths() {
  static const std::vector<PathCase> paths = {
      {"PCI/NVMe/HD/File", DevicePath()
                               .PciRoot(0)
                               .Pci(0x1D, 0)
                               .Nvme(1, 0x0011223344556677ull)
                               .Hd(1, 2048, 1048576, kSig)
                               .File(u"\\EFI\\BOOT\\BOOTX64.EFI")
                               .Bytes()},
      {"USB stick", DevicePath().PciRoot(0).Pci(0x14, 0).Usb(3, 0).Usb(1, 0).Hd(1, 2048, 60000000, kSig).Bytes()},
      {"MAC/IPv4/URI", DevicePath()
                           .PciRoot(0)
                           .Pci(0x1F, 6)
                           .Mac({0x00, 0x1B, 0x21, 0xAA, 0xBB, 0xCC}, 1)
                           .Node(3, 12, Ipv4())
                           .Uri("http://boot.example/efi/x64/grubx64.efi")
                           .Bytes()},
      {"vendor forms", DevicePath()
                           .PciRoot(0)
                           .Pci(0x1E, 0)
                           .Vendor(1, kSig, {1, 2, 3, 4})
                           .Vendor(3, kVt100)
                           .Vendor(4, kSig, {0xAA, 0xBB})
                           .Bytes()},
  };
  return paths;
}

void PathText_ours(benchmark::State& state, size_t index) {
  tb::TestBed bed;
  support::ResetModuleStates();
  ServiceCapture(bed.SystemTable());
  const Bytes& path = Paths()[index].path;
  for (auto _ : state) {
    // The flags are DisplayOnly off and AllowShortcuts on.
    CHAR16* text = ConvertDevicePathToText(reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL*>(path.data()), FALSE, TRUE);
    benchmark::DoNotOptimize(text);
    // Freed inside the loop, so the time covers the pool's work too and the bed doesn't collect
    // one text per iteration.
    PoolFree(text);
  }
  // The bed is a local, so the module state captured from it is reset before it is destroyed.
  support::ResetModuleStates();
}

#ifdef HAVE_EFIVAR
void PathText_peer(benchmark::State& state, size_t index) {
  const Bytes& path = Paths()[index].path;
  // As a libefivar user formats: once, into a buffer it already has (ours
  // allocates its text from pool and frees it on every turn).
  static char buf[4096];
  for (auto _ : state) {
    ssize_t n = efidp_format_device_path(buf, sizeof buf, reinterpret_cast<const_efidp>(path.data()),
                                         static_cast<ssize_t>(path.size()));
    benchmark::DoNotOptimize(n);
    benchmark::DoNotOptimize(buf);
  }
  // The label fills the peer column of the main program's table, which shows "-" for a pair
  // without one.
  state.SetLabel("libefivar");
}
#endif

// The same text by both engines: ours with its own conversions, the C
// library's with the equivalent ones.
struct FormatCase {
  const char* name;
  const char* ours;
  const char* peer;
};
constexpr FormatCase kFormats[] = {
    {"hex %08x", "%08x", "%08X"},
    {"decimal %d", "%d", "%d"},
    {"64-bit %016lx", "%016lx", "%016llX"},
    {"string %a", "%a", "%s"},
};

void Format_ours(benchmark::State& state, size_t index) {
  const FormatCase& f = kFormats[index];
  char buf[64];
  const char* s = "HostRouterController";
  for (auto _ : state) {
    // Only the string format takes a pointer; the others share one 64-bit value. It lies below
    // 2^31, so %08x and %d lose nothing by printing it as 32 bits.
    UINTN n = f.ours[1] == 'a' ? FormatToBuffer(buf, sizeof buf, 0, f.ours, s)
                               : FormatToBuffer(buf, sizeof buf, 0, f.ours, UINT64{0x1C2D3E4Full});
    benchmark::DoNotOptimize(n);
    benchmark::DoNotOptimize(buf);
  }
}

void Format_peer(benchmark::State& state, size_t index) {
  const FormatCase& f = kFormats[index];
  char buf[64];
  const char* s = "HostRouterController";
  for (auto _ : state) {
    // snprintf needs an argument of exactly the type its conversion names, so the format's
    // characters choose the call. In "%016llX" index 4 is 'l', giving unsigned long long; in
    // "%08X" index 4 is the terminating zero, giving unsigned int. A format added to kFormats must
    // land on the right branch here.
    int n = f.peer[1] == 's'   ? snprintf(buf, sizeof buf, f.peer, s)
            : f.peer[1] == 'd' ? snprintf(buf, sizeof buf, f.peer, 0x1C2D3E4F)
            : f.peer[4] == 'l' ? snprintf(buf, sizeof buf, f.peer, 0x1C2D3E4Full)
                               : snprintf(buf, sizeof buf, f.peer, 0x1C2D3E4Fu);
    benchmark::DoNotOptimize(n);
    benchmark::DoNotOptimize(buf);
  }
  state.SetLabel("glibc snprintf");
}

// Each case registers one pair, named for the main program's ratio table.
int Register() {
  for (size_t i = 0; i < Paths().size(); ++i) {
    // A case name may hold slashes: the table splits at the last one, so "path text:
    // PCI/NVMe/HD/File/ours" still pairs by everything before "/ours".
    std::string what = std::string("path text: ") + Paths()[i].name;
    benchmark::RegisterBenchmark((what + "/ours").c_str(), PathText_ours, i);
#ifdef HAVE_EFIVAR
    // Without libefivar the path cases run with no peer, and the table leaves them out.
    benchmark::RegisterBenchmark((what + "/peer").c_str(), PathText_peer, i);
#endif
  }
  for (size_t i = 0; i < sizeof kFormats / sizeof kFormats[0]; ++i) {
    std::string what = std::string("format: ") + kFormats[i].name;
    benchmark::RegisterBenchmark((what + "/ours").c_str(), Format_ours, i);
    benchmark::RegisterBenchmark((what + "/peer").c_str(), Format_peer, i);
  }
  return 0;
}
// Initializing this constant runs Register before main starts, so the cases are known when main
// runs the benchmarks; the value itself carries nothing.
const int kRegistered = Register();

}  // namespace
