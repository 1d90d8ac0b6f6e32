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

#include "testbed/image/image_runner.h"
#include "tools/common/report.h"
#include "tools/common/siglist_file.h"
#include "tools/imagecheck/efivars.h"
#include "tools/sim/names.h"

namespace tools {

// Exit status: 0 every image allowed, 1 any refused, 2 bad input.
int RunImageCheck(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);
// The same, with the progress of a long run on Err (a terminal) from Delay
// seconds on.
struct Progress {
  bool show = false;
  double delay = 0.5;
};
int RunImageCheckShowing(const std::vector<std::string>& args, std::ostream& out, std::ostream& err, Progress progress);

// The driver (ImageAuthDxe.efi) loaded once for many decisions; each one
// runs on a fresh platform, the driver's module state put back as loaded.
class DriverSession {
 public:
  // Throws std::runtime_error naming the file when it cannot be loaded.
  explicit DriverSession(const std::string& driver);
  tb::ImageRunner& Runner() { return runner_; }
  const tb::LoadedImage* Driver() const { return driver_; }

 private:
  tb::ImageRunner runner_;
  const tb::LoadedImage* driver_ = nullptr;
};

// One image's verdict by the driver at Driver (ImageAuthDxe.efi) on the
// variables given, as efi-imagecheck reports it: file, origin, verdict,
// allowed, reason, digests, signatures and execution information. Throws
// std::runtime_error when the driver cannot be run on it. ReadOnly: the image
// is a read-only mapping that nothing changes during the call.
ReportDoc CheckImage(const std::string& driver, const std::map<std::string, MachineVariable>& vars, sim::Origin origin,
                     const std::string& file, std::span<const uint8_t> image, bool read_only = false);
ReportDoc CheckImage(DriverSession& driver, const std::map<std::string, MachineVariable>& vars, sim::Origin origin,
                     const std::string& file, std::span<const uint8_t> image, bool read_only = false);

// The settings a decision runs on, as efi-imagecheck's "settings" section
// gives them (Source: where the variables came from).
ReportDoc SecureBootSettingsReport(const std::map<std::string, MachineVariable>& vars, const std::string& source);

// The variables with the update at Path (an authenticated payload, an
// efivarfs file or a signature list) appended to "dbx" as an append write
// does (a payload signed as one that replaces dbx takes its place), and a
// report of it (file, form, entries, write, the entries of dbx before and
// after, dbx_bytes_after, and for a payload whether the firmware would take
// it: signed by a certificate of Kek's lists, for dbx; not checked without Kek).
// Throws std::runtime_error naming the file when it is no signature list.
struct DbxUpdate {
  std::map<std::string, MachineVariable> after;
  ReportDoc report;
};
DbxUpdate ApplyDbxUpdate(const std::map<std::string, MachineVariable>& vars, const std::string& path,
                         const std::optional<std::vector<uint8_t>>& kek);
// The verdict, allowed and reason of a CheckImage report.
ReportDoc VerdictOf(const ReportDoc& report);
// Two reports of CheckImage side by side: before, after (verdict, allowed,
// reason) and the change ("unchanged", "now refused", "now allowed").
ReportDoc VerdictChange(const ReportDoc& before, const ReportDoc& after);

// efi-imagecheck --dbx-update: each image decided with the variables as they
// are and with the update appended to dbx, Jobs images at a time; reports
// the images whose verdict changes, in input order. Exit status 1 when an
// image allowed now would be refused.
int RunDbxUpdateCheck(DriverSession& driver, const std::map<std::string, MachineVariable>& vars,
                      const std::optional<std::vector<uint8_t>>& kek, const ReportDoc& settings, sim::Origin origin,
                      const std::vector<std::string>& files, const std::vector<MappedFile>& images,
                      const std::string& update, bool json, unsigned jobs, std::ostream& out, std::ostream& err);

// The shipped driver's image: $FW_IMAGE_DIR or the build's firmware folder.
std::string DefaultDriver();

// The Authenticode digest of kind DigestType (EFI_CERT_SHA256/384/512_GUID)
// that the driver computes of Image; nullopt with the driver's reason when it
// computes none (an image it cannot read as PE).
std::optional<std::vector<uint8_t>> ImageDigest(const std::string& driver, std::span<const uint8_t> image,
                                                const EFI_GUID& digest_type, std::string* why);

}  // namespace tools
