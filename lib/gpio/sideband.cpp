/*
 * Sends one lock write through the bridge as a fixed sequence: wait until it is idle, load
 * address, opcode, routing and data, set the busy bit to start, then wait again and judge the
 * result.
 */
#include "lib/gpio/sideband.h"

#include "lib/hw/hw.h"
#include "lib/pci/pci.h"

namespace {

// The sideband bridge: bus 0, device 31, function 1.
constexpr UINTN kSidebandVendorId = PciExpressAddress(0, 31, 1, kPciVendorIdOffset);
constexpr UINTN kSidebandAddress = PciExpressAddress(0, 31, 1, 0xD0);
constexpr UINTN kSidebandData = PciExpressAddress(0, 31, 1, 0xD4);
constexpr UINTN kSidebandStatus = PciExpressAddress(0, 31, 1, 0xD8);
constexpr UINTN kSidebandRouting = PciExpressAddress(0, 31, 1, 0xDA);
constexpr UINTN kSidebandExtAddress = PciExpressAddress(0, 31, 1, 0xDC);

constexpr UINT16 kSidebandBusy = 0x0001;
constexpr UINT16 kSidebandOpcodeLockWrite = 0x13;

// Polls the busy bit; TRUE with the last value read once it is clear.
BOOLEAN SidebandWaitIdle(UINT16* Status) {
  for (UINT32 i = 0; i < kSidebandPollLimit; ++i) {
    *Status = MmioRead16(kSidebandStatus);
    if ((*Status & kSidebandBusy) == 0) return TRUE;
  }
  return FALSE;
}

}  // namespace

EFI_STATUS SidebandLockWrite(UINT8 PortId, UINT64 Offset, UINT32 Data) {
  // A vendor id of all ones is what a PCI read gives when no function answers.
  if (MmioRead16(kSidebandVendorId) == 0xFFFF) return EFI_DEVICE_ERROR;
  UINT16 status = 0;
  if (!SidebandWaitIdle(&status)) return EFI_TIMEOUT;
  // Port 0x6E with offset 0x080 gives 0x6E000080.
  MmioWrite32(kSidebandAddress, (UINT32{PortId} << 24) | static_cast<UINT32>(Offset & 0xFFFF));
  MmioWrite32(kSidebandExtAddress, static_cast<UINT32>(Offset >> 16));
  status = MmioRead16(kSidebandStatus);
  MmioWrite16(kSidebandStatus, static_cast<UINT16>((status & 0x007F) | (kSidebandOpcodeLockWrite << 8)));
  MmioWrite16(kSidebandRouting, 0xF000);
  MmioWrite32(kSidebandData, Data);
  status = MmioRead16(kSidebandStatus);
  // Setting busy starts the message, so it must come after the address, opcode and data are in
  // place.
  MmioWrite16(kSidebandStatus, static_cast<UINT16>(status | kSidebandBusy));
  if (!SidebandWaitIdle(&status)) return EFI_TIMEOUT;
  // Bits 2:1 of the last status polled hold the outcome, with 0 for success.
  return ((status >> 1) & 3) == 0 ? EFI_SUCCESS : EFI_DEVICE_ERROR;
}
