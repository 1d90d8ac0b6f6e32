// GUIDs by name for the firmware-volume tools: the protocols a dependency
// expression may name, the architectural protocols, and the files of the
// shipped drivers. Names are the UEFI and PI ones, or the system's own.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "uefi/base.h"

namespace fv {

// 16 bytes as firmware stores them (the first three fields little-endian).
void GuidToBytes(const EFI_GUID& g, uint8_t* out);
EFI_GUID GuidFromBytes(const uint8_t* p);
bool SameGuid(const EFI_GUID& a, const EFI_GUID& b);

// Registry form, upper case: 8-4-4-4-12 hex digits.
std::string GuidText(const EFI_GUID& g);
bool ParseGuidText(const std::string& s, EFI_GUID* out);

struct NamedGuid {
  const char* name;
  EFI_GUID guid;
};

// The DXE architectural protocols: a driver file without a dependency section
// waits for all of them.
const std::vector<NamedGuid>& ArchitecturalProtocols();
// The shipped drivers' file names (FFS file GUIDs, fixed once), as
// cmake/drivers.cmake declares them.
const std::vector<NamedGuid>& DriverFiles();

// A known name or a GUID in registry form.
bool GuidByName(const std::string& s, EFI_GUID* out);
// The known name of a GUID, else its registry form.
std::string GuidName(const EFI_GUID& g);

}  // namespace fv
