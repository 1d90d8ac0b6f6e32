// The check behind efi-siglist verify-auth, for the other tools: whether a
// time-based authenticated variable payload is signed by a certificate of a
// KEK or PK list, and for which variable and write.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tools/common/report.h"

namespace tools::siglist {

// The report of verify-auth for the payload's bytes (file, time_stamp,
// list_bytes, signer, variable, append, verified_by, signed, reason); Name
// and KekName name the two in it. Throws std::runtime_error when the bytes
// are no EFI_VARIABLE_AUTHENTICATION_2 payload.
ReportDoc CheckAuthPayload(const std::string& name, const std::vector<uint8_t>& payload,
                           const std::vector<uint8_t>& kek_lists, const std::string& kek_name);

}  // namespace tools::siglist
