// The host build's side of lib/hw: every access goes to the current test
// bed's bus and its device models.
#include "lib/hw/hw.h"
#include "testbed/core/testbed.h"

extern "C" {
// The width passed to the bus matches the return type, and the bus masks to that width, so the
// narrowing casts here lose nothing.
UINT8 MmioRead8(UINTN a) { return static_cast<UINT8>(tb::TestBed::Current().Bus().MmioRead(a, 1)); }
UINT16 MmioRead16(UINTN a) { return static_cast<UINT16>(tb::TestBed::Current().Bus().MmioRead(a, 2)); }
UINT32 MmioRead32(UINTN a) { return static_cast<UINT32>(tb::TestBed::Current().Bus().MmioRead(a, 4)); }
void MmioWrite8(UINTN a, UINT8 v) { tb::TestBed::Current().Bus().MmioWrite(a, 1, v); }
void MmioWrite16(UINTN a, UINT16 v) { tb::TestBed::Current().Bus().MmioWrite(a, 2, v); }
void MmioWrite32(UINTN a, UINT32 v) { tb::TestBed::Current().Bus().MmioWrite(a, 4, v); }
UINT32 IoRead32(UINT16 p) { return tb::TestBed::Current().Bus().IoRead(p, 4); }
void IoWrite16(UINT16 p, UINT16 v) { tb::TestBed::Current().Bus().IoWrite(p, 2, v); }
void CpuPause(void) {}
// Returns the earlier state for SetInterruptState. In a nested pair the inner call gets FALSE, so
// only the outer restore turns interrupts on again.
BOOLEAN SaveAndDisableInterrupts(void) {
  tb::HwBus& bus = tb::TestBed::Current().Bus();
  BOOLEAN was = bus.interrupts_enabled ? TRUE : FALSE;
  bus.interrupts_enabled = false;
  return was;
}
void SetInterruptState(BOOLEAN state) {
  // A false state changes nothing, since the matching save has already cleared the flag.
  if (state) tb::TestBed::Current().Bus().interrupts_enabled = true;
}
// Hands control to the test bed instead of spinning here.
void CpuDeadLoop(void) { tb::TestBed::Current().Halt(); }
}
