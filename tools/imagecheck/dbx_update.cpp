// A proposed dbx update against the decision: the variables with the update
// appended to dbx, as firmware appends an authenticated write to it, and the
// images whose verdict that changes.
#include <optional>
#include <stdexcept>

#include "tools/common/cli.h"
#include "tools/common/siglist.h"
#include "tools/imagecheck/corpus.h"
#include "tools/imagecheck/imagecheck.h"
#include "tools/siglist/auth_payload.h"

namespace tools {

namespace {

// Counts single entries rather than lists: two lists of three hashes each make 6. A buffer in
// which the walk finds no list gives 0.
size_t EntryCount(const std::vector<uint8_t>& lists) {
  size_t n = 0;
  for (const SigList& l : WalkSignatureLists(lists.data(), lists.size()).lists) n += l.entries.size();
  return n;
}

}  // namespace

// Keeps the outcome and drops digests and signatures, so a before/after pair stays short. r needs
// all three keys, as a report of CheckImage has them.
ReportDoc VerdictOf(const ReportDoc& r) {
  return ReportDoc::object({{"verdict", r["verdict"]}, {"allowed", r["allowed"]}, {"reason", r["reason"]}});
}

// Leaves vars alone and returns a changed copy in u.after, so the caller can run an image against
// both states. A file that cannot be read, decoded or parsed throws; a payload the firmware would
// refuse does not, that is only told in the report and the write is still worked out.
DbxUpdate ApplyDbxUpdate(const std::map<std::string, MachineVariable>& vars, const std::string& path,
                         const std::optional<std::vector<uint8_t>>& kek) {
  std::vector<uint8_t> bytes = ReadFileBytes(path);  // runtime_error names the file
  SigFile f;
  try {
    f = DecodeSignatureFile(bytes);
  } catch (const std::runtime_error& e) {
    // The decoder is given bytes alone and cannot name the file, so the path is put in front here.
    throw std::runtime_error(path + ": " + e.what());
  }
  // A payload is checked as the firmware checks it before the write: signed
  // by a certificate of KEK, for dbx. Its signature also tells the write: one
  // that replaces dbx takes its place instead of adding to it.
  bool replace = false;
  // Stays null for a plain list or an efivarfs file, which carry no signature to judge.
  ReportDoc authentication = nullptr;
  if (f.form == SigFileForm::Authenticated) {
    // Without a KEK the payload is still examined against an empty one, because the variable it is
    // for and its append flag are needed below.
    ReportDoc a = siglist::CheckAuthPayload(path, bytes, kek ? *kek : std::vector<uint8_t>(), "KEK");
    bool for_dbx = a["variable"] == "dbx";
    // A payload signed for another variable never counts as a replacement, whatever its append
    // flag says; its lists are then appended.
    replace = for_dbx && a["append"] == false;
    // The order of the cases matters. A missing KEK comes first, as a signature result against an
    // empty one tells nothing, and a null variable is caught before the later case reads it as a
    // string, which would throw.
    if (!kek)
      authentication = "not checked: no KEK given";
    else if (a["variable"].is_null() || !a["signed"].get<bool>())
      authentication = "the firmware would refuse it: " + a["reason"].get<std::string>();
    else if (!for_dbx)
      authentication =
          "the firmware would refuse it as a dbx write: it is signed for " + a["variable"].get<std::string>();
    else
      authentication = "signed for dbx by KEK " + a["verified_by"].get<std::string>();
  }
  // Firmware refuses to write lists it cannot parse into a database.
  if (auto fault = SignatureListFault(f.lists))
    throw std::runtime_error(path + ": not a signature list the firmware parses: " + fault->what);
  DbxUpdate u;
  u.after = vars;
  auto it = vars.find("dbx");
  // A machine without dbx starts from an empty one, so the update's lists become the whole
  // variable.
  std::vector<uint8_t> dbx = it != vars.end() ? it->second.data : std::vector<uint8_t>();
  // NV, BS, RT and time-based authenticated write, as the variable is kept.
  uint32_t attributes = it != vars.end() ? it->second.attributes : 0x27;
  u.after["dbx"] = {attributes, replace ? f.lists : AppendSignatureLists(dbx, f.lists)};
  const char* form = f.form == SigFileForm::Authenticated ? "authenticated payload"
                     : f.form == SigFileForm::Efivarfs    ? "efivarfs file"
                                                          : "signature list";
  // The count after is taken from the resulting data, not added up: replacing 400 entries by 10
  // gives 10, not 410.
  u.report = ReportDoc::object({{"file", path},
                                {"form", form},
                                {"entries", EntryCount(f.lists)},
                                {"write", replace ? "replace" : "append"},
                                {"dbx_entries_before", EntryCount(dbx)},
                                {"dbx_entries_after", EntryCount(u.after["dbx"].data)},
                                {"dbx_bytes_after", u.after["dbx"].data.size()},
                                {"authentication", authentication}});
  return u;
}

// Compares only whether the image may run. An image refused both times, but with another status,
// is "unchanged" here although its two verdicts differ.
ReportDoc VerdictChange(const ReportDoc& before, const ReportDoc& after) {
  bool was = before["allowed"].get<bool>(), is = after["allowed"].get<bool>();
  return ReportDoc::object({{"before", VerdictOf(before)},
                            {"after", VerdictOf(after)},
                            {"change", was == is ? "unchanged"
                                       : was     ? "now refused"
                                                 : "now allowed"}});
}

// files[i] names images[i], so both vectors must have the same length and order. Bad input of any
// kind gives kExitBadInput and writes nothing to out.
int RunDbxUpdateCheck(DriverSession& driver, const std::map<std::string, MachineVariable>& vars,
                      const std::optional<std::vector<uint8_t>>& kek, const ReportDoc& settings, sim::Origin origin,
                      const std::vector<std::string>& files, const std::vector<MappedFile>& images,
                      const std::string& update, bool json, unsigned jobs, std::ostream& out, std::ostream& err) {
  DbxUpdate u;
  try {
    u = ApplyDbxUpdate(vars, update, kek);
  } catch (const std::runtime_error& e) {
    err << "efi-imagecheck: " << e.what() << "\n";
    return kExitBadInput;
  }
  ReportDoc changed = ReportDoc::array();
  size_t revoked = 0;
  std::optional<std::string> error;
  // Each image before and after, on as many workers as asked; the first bad
  // image in input order is the one named.
  auto job = [&](size_t i) {
    ReportDoc before = CheckImage(driver, vars, origin, files[i], images[i].Bytes());
    ReportDoc after = CheckImage(driver, u.after, origin, files[i], images[i].Bytes());
    ReportDoc c = VerdictChange(before, after);
    // Also looks at the verdict, so an image refused with a different status than before is still
    // listed, with "unchanged" as its change. Null stands for nothing to report.
    if (c["change"] == "unchanged" && before["verdict"] == after["verdict"]) return ReportDoc(nullptr);
    return ReportDoc(c);
  };
  auto done = [&](size_t i, ReportDoc c) {
    // Results arrive in input order, so once an error is set the later ones are ignored and the
    // first stays the one named.
    if (c.is_null() || error) return;
    if (c.contains("error")) {
      error = c["error"].get<std::string>();
      return;
    }
    // Counted here and not in job, which may run in a forked worker whose memory the caller never
    // sees.
    if (c["change"] == "now refused") ++revoked;
    changed.push_back(ReportDoc::object({{"file", files[i]}}));
    changed.back().update(c);
  };
  try {
    std::vector<uint64_t> sizes;
    for (const auto& image : images) sizes.push_back(image.Bytes().size());
    RunInOrder(
        images.size(), jobs, job, done, [](size_t) {}, sizes);
  } catch (const std::runtime_error& e) {
    error = e.what();
  }
  if (error) {
    err << "efi-imagecheck: " << *error << "\n";
    return kExitBadInput;
  }
  ReportDoc doc = ReportDoc::object();
  doc["summary"] = std::to_string(images.size()) + " images checked, " + std::to_string(changed.size()) +
                   " change with the update, " + std::to_string(revoked) + " of them now refused";
  doc["settings"] = settings;
  doc["dbx_update"] = u.report;
  doc["changed"] = changed;
  if (json) {
    out << doc.dump(2, ' ', false, ReportDoc::error_handler_t::replace) << "\n";
  } else {
    PrintReportText(ReportDoc::object({{"summary", doc["summary"]}, {"settings", settings}, {"dbx update", u.report}}),
                    out);
    // With no change the loop below prints nothing, so the empty list is printed in its place.
    if (changed.empty()) PrintReportText(ReportDoc::object({{"changed", changed}}), out);
    for (const auto& c : changed) PrintReportText(ReportDoc::object({{c["file"].get<std::string>(), c}}), out);
  }
  // Only a newly refused image makes the result negative; images that become allowed are listed
  // but leave the status at success.
  return revoked > 0 ? kExitNegative : kExitSuccess;
}

}  // namespace tools
