// Placeholders for the end-of-DXE ACPI update, the ready-to-boot check and the
// exit-boot-services shutdown, so that start-up registers its final routines.
#include "router_platform/router_platform.h"

VOID EFIAPI OnEndOfDxeAcpiUpdate(EFI_EVENT Event, VOID* Context) {}
VOID EFIAPI OnReadyToBoot(EFI_EVENT Event, VOID* Context) {}
VOID EFIAPI DisableBusMaster(EFI_EVENT Event, VOID* Context) {}
