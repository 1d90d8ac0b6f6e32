// The system's libefivar, the device path text peer, for the programs built
// with it (HAVE_EFIVAR, from pkg-config efivar). Include it after the UEFI
// headers: it defines the variable attribute macros again, which a system
// header may do without a warning while ours may not.
#pragma once

#ifdef HAVE_EFIVAR
extern "C" {
#include <efivar/efivar.h>  // declares the types efivar-dp.h uses
// (kept apart so include sorting leaves the order alone)
#include <efivar/efivar-dp.h>
}
#endif
