// Names the integrator tools print: status codes, GUIDs the drivers meet,
// execution information actions and image origins, and the text conversions
// between the firmware's UCS-2 and the reports' UTF-8.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "uefi/base.h"

namespace sim {

// Where an image handed to the security driver comes from.
enum class Origin { Firmware, OptionRom, Removable, Fixed, Unknown };
std::optional<Origin> ParseOrigin(const std::string& s);
const char* OriginName(Origin o);

std::string StatusName(EFI_STATUS s);
// The authentication action of an execution information record, by name.
const char* ExecActionName(uint32_t action);
std::string GuidName(const EFI_GUID& g);
std::string Utf8(const std::u16string& s);
// UTF-8 to the firmware's UCS-2 (widening each byte would turn "é" into two
// wrong code units); a character beyond the first plane becomes U+FFFD.
std::u16string Ucs2(const std::string& s);

}  // namespace sim
