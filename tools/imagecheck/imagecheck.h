// efi-imagecheck: runs the shipped ImageAuthDxe's Secure Boot decision on PE
// files with given signature databases and prints the verdict with its
// reason, the digests the decision made, the signatures found with the db entry the driver
// matched to each, and the execution information records made.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <vector>

#include "tools/common/report.h"
#include "tools/imagecheck/efivars.h"
#include "tools/sim/platform.h"

namespace tools {

// Exit status: 0 every image allowed, 1 any refused, 2 bad input.
int RunImageCheck(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

// One image's verdict by the driver at Driver (ImageAuthDxe.efi) on the
// variables given, as efi-imagecheck reports it: file, origin, verdict,
// allowed, reason, digests, signatures and execution information. Throws
// std::runtime_error when the driver cannot be run on it.
ReportDoc CheckImage(const std::string& driver, const std::map<std::string, MachineVariable>& vars, sim::Origin origin,
                     const std::string& file, std::span<const uint8_t> image);

// The settings a decision runs on, as efi-imagecheck's "settings" section
// gives them (Source: where the variables came from).
ReportDoc SecureBootSettingsReport(const std::map<std::string, MachineVariable>& vars, const std::string& source);

// The shipped driver's image: $FW_IMAGE_DIR or the build's firmware folder.
std::string DefaultDriver();

// The Authenticode digest of kind DigestType (EFI_CERT_SHA256/384/512_GUID)
// that the driver computes of Image; nullopt with the driver's reason when it
// computes none (an image it cannot read as PE).
std::optional<std::vector<uint8_t>> ImageDigest(const std::string& driver, std::span<const uint8_t> image,
                                                const EFI_GUID& digest_type, std::string* why);

}  // namespace tools
