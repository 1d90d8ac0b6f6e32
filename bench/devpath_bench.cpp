// ConvertDevicePathToText against libefivar's formatter on the same binary
// path: a boot disk behind a PCIe root port.
#include <benchmark/benchmark.h>

#include "lib/devpath/devpath_text.h"
#include "lib/service/service.h"
#include "testbed/core/device_path_builder.h"
#include "testbed/core/testbed.h"

#ifdef HAVE_EFIVAR
extern "C" {
#include <efivar/efivar.h>
}
#endif

namespace {

// Times two formatters on one binary boot path: the library's converter on a fresh test bed, and
// libefivar's, built only with HAVE_EFIVAR. Each side builds the path before its loop, so only
// formatting, allocation and release are timed. The names differ only in their /ours and /peer
// endings, by which the main program pairs the results.
std::vector<uint8_t> BootPath() {
  EFI_GUID sig = {0x12345678, 0x9ABC, 0xDEF0, {1, 2, 3, 4, 5, 6, 7, 8}};
  return tb::DevicePath()
      .PciRoot(0)
      .Pci(0x1C, 4)
      .Pci(0, 0)
      .Nvme(1, 0x0011223344556677ull)
      .Hd(1, 2048, 1048576, sig)
      .File(u"\\EFI\\BOOT\\BOOTX64.EFI")
      .Bytes();
}

void DevicePathText_ours(benchmark::State& state) {
  tb::TestBed bed;
  gService = {};
  // The conversion allocates from the pool reached through gService, so the capture must come
  // before the first call.
  ServiceCapture(bed.SystemTable());
  auto path = BootPath();
  for (auto _ : state) {
    CHAR16* text = ConvertDevicePathToText(reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL*>(path.data()), FALSE,
                                           FALSE);
    benchmark::DoNotOptimize(text);
    PoolFree(text);
  }
  // Cleared while bed still exists, so the global does not outlive the table it was captured from.
  gService = {};
}
BENCHMARK(DevicePathText_ours)->Name("ConvertDevicePathToText vs efidp_format_device_path/ours");

#ifdef HAVE_EFIVAR
void DevicePathText_peer(benchmark::State& state) {
  auto path = BootPath();
  for (auto _ : state) {
    // Sized first, then written, as a caller without a fixed buffer must.
    ssize_t need = efidp_format_device_path(nullptr, 0, reinterpret_cast<const_efidp>(path.data()),
                                            static_cast<ssize_t>(path.size()));
    // The sizing call's length leaves out the terminator, hence the extra byte.
    char* buf = static_cast<char*>(malloc(static_cast<size_t>(need) + 1));
    efidp_format_device_path(buf, static_cast<size_t>(need) + 1, reinterpret_cast<const_efidp>(path.data()),
                             static_cast<ssize_t>(path.size()));
    benchmark::DoNotOptimize(buf);
    free(buf);
  }
  state.SetLabel("libefivar");
}
BENCHMARK(DevicePathText_peer)->Name("ConvertDevicePathToText vs efidp_format_device_path/peer");
#endif

}  // namespace
