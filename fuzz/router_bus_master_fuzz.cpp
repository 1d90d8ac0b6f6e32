// The bus-master walk on an arbitrary configuration-space image. The input is
// a list of 258-byte records: bus, device << 3 | function, then the first 256
// bytes of that function's configuration space (the first record is the root
// port at bus 0, device 1, function 0, whatever it says). Every read is
// answered from the records; functions not listed read all ones.
#include <cstdint>
#include <cstring>
#include <map>
#include <vector>

#include "lib/service/service.h"
#include "router_platform/bus_master.h"
#include "router_platform/router_platform.h"
#include "testbed/core/testbed.h"
#include "tests/support/module_state.h"

namespace {

constexpr size_t kRecord = 2 + 256;

class ConfigImage : public tb::MmioDevice {
 public:
  ConfigImage(const uint8_t* data, size_t size) {
    for (size_t at = 0; at + 2 < size; at += kRecord) {
      uint16_t key = at == 0 ? (1 << 3) : static_cast<uint16_t>((data[at] << 8) | data[at + 1]);
      std::vector<uint8_t>& cfg = fns_[key];
      if (!cfg.empty()) continue;  // the first record for a function wins
      cfg.assign(256, 0xFF);
      size_t n = size - at - 2 < 256 ? size - at - 2 : 256;
      std::memcpy(cfg.data(), data + at + 2, n);
    }
  }
  uint64_t MmioRead(uint64_t address, unsigned width) override {
    uint64_t v = 0;
    for (unsigned i = 0; i < width; ++i) v |= uint64_t{Byte(address + i)} << (8 * i);
    return v;
  }
  void MmioWrite(uint64_t address, unsigned width, uint64_t value) override {
    for (unsigned i = 0; i < width; ++i) {
      uint8_t* b = Place(address + i);
      if (b != nullptr) *b = static_cast<uint8_t>(value >> (8 * i));
    }
  }

 private:
  uint8_t* Place(uint64_t address) {
    uint64_t off = address - tb::PciExpress::kBase;
    auto it = fns_.find(static_cast<uint16_t>((off >> 12) & 0xFFFF));
    if (it == fns_.end() || (off & 0xFFF) >= 256) return nullptr;
    return &it->second[off & 0xFFF];
  }
  uint8_t Byte(uint64_t address) {
    uint8_t* b = Place(address);
    return b == nullptr ? 0xFF : *b;
  }
  // Keyed by bus << 8 | device << 3 | function.
  std::map<uint16_t, std::vector<uint8_t>> fns_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  tb::TestBed bed;
  support::ResetModuleStates();
  ServiceCapture(bed.SystemTable());
  ConfigImage image(data, size);
  bed.Bus().MapMmio(tb::PciExpress::kBase, tb::PciExpress::kSize, &image);
  DisableBusMasterTree(RouterPciAddressOf(0, 0, 1, 0, 0));
  bed.Bus().UnmapMmio(&image);
  support::ResetModuleStates();
  return 0;
}
