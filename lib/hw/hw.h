// Hardware access: the only seam between the images and the host build. Each
// accessor is one load or store of exactly the stated width. The images link
// lib/hw/x64; the host build links the test bed, which routes to its models.
#pragma once

#include "uefi/base.h"

extern "C" {
UINT8 MmioRead8(UINTN Address);
UINT16 MmioRead16(UINTN Address);
UINT32 MmioRead32(UINTN Address);
void MmioWrite8(UINTN Address, UINT8 Value);
void MmioWrite16(UINTN Address, UINT16 Value);
void MmioWrite32(UINTN Address, UINT32 Value);

UINT32 IoRead32(UINT16 Port);
void IoWrite16(UINT16 Port, UINT16 Value);

void CpuPause(void);
// Returns whether interrupts were enabled (RFLAGS.IF) and disables them.
BOOLEAN SaveAndDisableInterrupts(void);
// Enables interrupts when State is TRUE, else leaves them disabled.
void SetInterruptState(BOOLEAN State);
[[noreturn]] void CpuDeadLoop(void);
}
