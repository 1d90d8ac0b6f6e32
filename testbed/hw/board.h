// The platform's fixed hardware: the bus, virtual time, the PM timer, port
// 0x80 and the PCI Express space, the last three mapped on the bus. The test
// bed owns one board and reaches hardware only through it; the models a test
// adds (chipset, controllers, functions behind root ports) are the test's and
// map themselves on this bus and PCI Express space.
#pragma once

#include "testbed/hw/hw_bus.h"
#include "testbed/hw/pci.h"

namespace tb {

class Board {
 public:
  Board() {
    bus_.MapIo(PmTimer::kPort, 4, &pm_timer_);
    bus_.MapIo(Port80::kPort, 1, &port80_);
    bus_.MapMmio(PciExpress::kBase, PciExpress::kSize, &pci_);
  }
  // The bus keeps pointers to the models: a board stays where it was made.
  Board(const Board&) = delete;
  Board& operator=(const Board&) = delete;

  HwBus& Bus() { return bus_; }
  VirtualClock& Clock() { return clock_; }
  PmTimer& Timer() { return pm_timer_; }
  Port80& PostCodes() { return port80_; }
  PciExpress& Pci() { return pci_; }

 private:
  HwBus bus_;
  VirtualClock clock_;
  PmTimer pm_timer_{&clock_};
  Port80 port80_;
  PciExpress pci_;
};

}  // namespace tb
