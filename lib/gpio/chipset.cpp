#include "lib/gpio/chipset.h"

GPIO_STATE gGpio;

namespace {
// Bus 0 device 31 function 0 names the series by its device id.
constexpr UINTN kChipsetDeviceId = PciExpressAddress(0, 31, 0, kPciDeviceIdOffset);
}  // namespace

UINT8 GetChipsetSeries() {
  if (gGpio.ChipsetSeries != 0) return gGpio.ChipsetSeries;
  UINT16 id = MmioRead16(kChipsetDeviceId) & 0xFFE0;
  UINT8 series = kChipsetSeriesUnknown;
  if (id == 0x0280 || id == 0x9D80) {
    series = kChipsetSeries2;
  } else if (id == 0x0680 || id == 0xA300) {
    series = kChipsetSeries1;
  }
  // An unrecognised chipset is asked again next time.
  if (series != kChipsetSeriesUnknown) gGpio.ChipsetSeries = series;
  return series;
}
