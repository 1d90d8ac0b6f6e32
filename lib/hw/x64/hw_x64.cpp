// Image-side hardware access: volatile loads and stores and the x64 I/O
// instructions. Small enough that link-time optimisation inlines each one.
#include "lib/hw/hw.h"

extern "C" {
UINT8 MmioRead8(UINTN Address) { return *reinterpret_cast<volatile UINT8*>(Address); }
UINT16 MmioRead16(UINTN Address) { return *reinterpret_cast<volatile UINT16*>(Address); }
UINT32 MmioRead32(UINTN Address) { return *reinterpret_cast<volatile UINT32*>(Address); }
void MmioWrite8(UINTN Address, UINT8 Value) { *reinterpret_cast<volatile UINT8*>(Address) = Value; }
void MmioWrite16(UINTN Address, UINT16 Value) { *reinterpret_cast<volatile UINT16*>(Address) = Value; }
void MmioWrite32(UINTN Address, UINT32 Value) { *reinterpret_cast<volatile UINT32*>(Address) = Value; }

UINT32 IoRead32(UINT16 Port) {
  UINT32 v;
  // The port goes in as an immediate when it is a constant below 256, otherwise in DX.
  __asm__ __volatile__("inl %w1, %0" : "=a"(v) : "Nd"(Port));
  return v;
}
void IoWrite16(UINT16 Port, UINT16 Value) { __asm__ __volatile__("outw %w0, %w1" : : "a"(Value), "Nd"(Port)); }

void CpuPause(void) { __asm__ __volatile__("pause"); }

BOOLEAN SaveAndDisableInterrupts(void) {
  UINT64 flags;
  // The flags are saved before cli clears IF, or the result would always be FALSE. The memory
  // clobber keeps the compiler from moving loads and stores across the instruction.
  __asm__ __volatile__("pushfq; popq %0; cli" : "=r"(flags) : : "memory");
  return (flags & (1u << 9)) != 0 ? TRUE : FALSE;
}
void SetInterruptState(BOOLEAN State) {
  if (State) __asm__ __volatile__("sti" : : : "memory");
}

void CpuDeadLoop(void) {
  // An interrupt can end hlt, so the loop halts again each time.
  for (;;) __asm__ __volatile__("hlt");
}
}
