/*
 * Predicts, for each boot entry of a machine, whether the image driver would allow its file to
 * run. A first pass reads the Secure Boot and boot variables, turns each entry's device path into
 * a file below the mounted ESP and stores the result as an Entry; bad input ends the run there. A
 * second pass runs each file found through one shared driver session, once with the current
 * variables and, when an update is given, again with the updated ones. The results gather in a
 * single report document, printed as JSON or as text, and counters kept along the way decide the
 * exit status.
 */
#include "tools/bootcheck/bootcheck.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <stdexcept>

#include "lib/base/mem.h"
#include "tools/common/cli.h"
#include "tools/common/report.h"
#include "tools/common/siglist.h"
#include "tools/common/siglist_file.h"
#include "tools/devpath/devpath_input.h"
#include "tools/devpath/devpath_tool.h"
#include "tools/imagecheck/efivars.h"
#include "tools/imagecheck/imagecheck.h"

namespace tools {

namespace {

constexpr const char* kUsage =
    "usage: efi-bootcheck [--efivars DIR] [--esp DIR] [--dbx-update FILE] [--images DIR] [--json]\n"
    "       efi-bootcheck -h | --help | --version\n";

constexpr const char* kHelp =
    "Gives the verdict the shipped ImageAuthDxe would give each boot entry of this\n"
    "machine: the entries of BootOrder and BootNext, and the removable-media path\n"
    "\\EFI\\BOOT\\BOOTX64.EFI, each file found in the EFI system partition as FAT\n"
    "finds it (letter case ignored).\n"
    "\n"
    "  --efivars DIR      the variables (default /sys/firmware/efi/efivars)\n"
    "  --esp DIR          the mounted EFI system partition (default: the FAT file\n"
    "                     system mounted at /boot/efi, /efi or /boot)\n"
    "  --dbx-update FILE  a dbx update (an authenticated payload or a signature list):\n"
    "                     each verdict again with it appended to dbx (a payload that\n"
    "                     replaces dbx takes its place), changes marked; a payload is\n"
    "                     checked against this machine's KEK as firmware would\n"
    "  --images DIR       the folder holding ImageAuthDxe.efi\n"
    "  --json             the report as JSON\n"
    "\n"
    "Exit status: 0 every checked entry of BootOrder and BootNext boots (with\n"
    "--dbx-update: none would stop booting), 1 one would not, 2 a usage error or bad\n"
    "input. An inactive entry is listed but does not count.\n";

constexpr const char* kDefaultEfivars = "/sys/firmware/efi/efivars";
constexpr const char* kRemovablePath = "\\EFI\\BOOT\\BOOTX64.EFI";
// Bit 0 of a load option's attributes. An entry without it is still resolved and checked, but
// cannot affect the exit status.
constexpr uint32_t kLoadOptionActive = 0x1;

using Usage = tools::UsageError;

// An unset esp means the mount table is searched; an unset dbx_update means each file gets one
// verdict and no comparison.
struct Options {
  std::string efivars = kDefaultEfivars;
  std::optional<std::string> esp, dbx_update;
  std::string images_dir;
  bool json = false, help = false, version = false;
};

Options Parse(const std::vector<std::string>& args) {
  Options o;
  const char* env = std::getenv("FW_IMAGE_DIR");
  // The environment variable wins over the build-time macro of the same name, and --images, read
  // later, wins over both.
  o.images_dir = env != nullptr ? env : FW_IMAGE_DIR;
  for (tools::ArgWalk w(args); w.Next();) {
    const std::string& a = w.Arg();
    if (a == "--efivars") {
      o.efivars = w.Value();
    } else if (a == "--esp") {
      o.esp = w.Value();
    } else if (a == "--dbx-update") {
      o.dbx_update = w.Value();
    } else if (a == "--images") {
      o.images_dir = w.Value();
    } else if (a == "--json") {
      o.json = true;
    } else if (w.HelpOrVersion(&o.help, &o.version)) {
      // Parsing ends here, so arguments after a help or version option are not looked at, while a
      // bad one before it is still reported.
      return o;
    } else if (w.IsOption()) {
      w.Unknown();
    } else {
      throw Usage("unexpected argument " + a);
    }
  }
  return o;
}

// The FAT file system mounted where Linux distributions mount the ESP.
std::string FindEsp() {
  // If the mount table cannot be opened the loop reads nothing, and the search ends in the same
  // error as when no candidate is mounted.
  std::ifstream mounts("/proc/self/mounts");
  std::string line;
  std::map<std::string, bool> vfat;
  while (std::getline(mounts, line)) {
    std::istringstream in(line);
    std::string dev, dir, type;
    in >> dev >> dir >> type;
    if (type == "vfat") vfat[dir] = true;
  }
  // The order of this list decides, not the order of mounting: with vfat on both /boot and
  // /boot/efi, /boot/efi is taken.
  for (const char* dir : {"/boot/efi", "/efi", "/boot"})
    if (vfat.count(dir) != 0) return dir;
  throw std::runtime_error("no EFI system partition mounted at /boot/efi, /efi or /boot; give --esp DIR");
}

// Four upper-case hex digits, zero padded, as the variables are named: 26 gives Boot001A.
std::string OptionName(uint16_t n) {
  char b[16];
  snprintf(b, sizeof b, "Boot%04X", n);
  return b;
}

// Folds ASCII letters only; other bytes, such as those of an accented letter in UTF-8, must match
// exactly.
char Fold(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }
bool SameFatName(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (Fold(a[i]) != Fold(b[i])) return false;
  return true;
}

// A file path of the ESP ("\EFI\debian\shimx64.efi") found in the folder as
// FAT finds it: each name matched without regard to letter case. Symbolic
// links are not followed (FAT has none), and ".." never climbs above the
// partition's root, so a boot entry cannot name a file outside it.
std::optional<std::string> ResolveOnEsp(const std::string& esp, const std::string& file, std::string* why) {
  std::vector<std::string> parts, stack;
  std::string part;
  // The backslash added at the end flushes the last name, so "\EFI\BOOT\BOOTX64.EFI" gives three
  // parts. Empty parts are dropped, which makes leading and doubled separators harmless.
  for (char c : file + "\\") {
    if (c == '\\' || c == '/') {
      if (!part.empty()) parts.push_back(part);
      part.clear();
    } else {
      part.push_back(c);
    }
  }
  // Dots are settled on the names alone, before the disk is touched: "\EFI\..\..\a.efi" pushes
  // EFI, pops it, ignores the second ".." on the empty stack and leaves just a.efi.
  for (const std::string& p : parts) {
    if (p == ".") continue;
    if (p == "..") {
      if (!stack.empty()) stack.pop_back();
      continue;
    }
    stack.push_back(p);
  }
  if (stack.empty()) {
    *why = "the path names the partition's root, not a file";
    return std::nullopt;
  }
  std::string at = esp;
  for (size_t i = 0; i < stack.size(); ++i) {
    DIR* d = opendir(at.c_str());
    if (d == nullptr) {
      *why = at + " cannot be read";
      return std::nullopt;
    }
    std::string found;
    // An exact match ends the scan and beats one that differs in letter case; failing that, the
    // first case-insensitive match in directory order stands. This matters when --esp names a copy
    // on a case-sensitive file system, where both spellings can exist.
    while (dirent* e = readdir(d)) {
      std::string n = e->d_name;
      if (n == "." || n == "..") continue;
      if (n == stack[i]) {
        found = n;
        break;
      }
      if (found.empty() && SameFatName(n, stack[i])) found = n;
    }
    // Closed before the result is tested, so the early return below does not leak the handle.
    closedir(d);
    if (found.empty()) {
      *why = file + " is not a file on the ESP";
      return std::nullopt;
    }
    at += "/" + found;
    // lstat looks at the link itself, where stat would follow it out of the partition. Each name
    // but the last must be a directory, and the last a regular file.
    struct stat st {};
    if (lstat(at.c_str(), &st) != 0 || S_ISLNK(st.st_mode) || (i + 1 < stack.size() && !S_ISDIR(st.st_mode)) ||
        (i + 1 == stack.size() && !S_ISREG(st.st_mode))) {
      *why = file + " is not a file on the ESP";
      return std::nullopt;
    }
  }
  // The path carries the spelling found on disk, which can differ in case from the boot entry's.
  // On success why is left untouched.
  return at;
}

// What a load option's first path says about where its file is.
struct Target {
  std::optional<std::string> file;  // the media file path, joined
  sim::Origin origin = sim::Origin::Fixed;
  std::string not_checked;  // why there is no ESP file to check
};

// Walks the device path node by node: a type byte, a subtype byte and a little-endian length that
// includes these four bytes. The loop only collects facts; the choice between them waits until the
// end, because a later node can change the answer.
Target TargetOf(const uint8_t* path, size_t size) {
  Target t;
  std::u16string file;
  bool network = false, firmware = false, hard_drive = false, other_media = false;
  for (size_t at = 0; at + 4 <= size;) {
    uint8_t type = path[at], subtype = path[at + 1];
    size_t len = ReadLe16(path + at + 2);
    // A length below 4 would stall the walk or split a header, and one beyond the remaining bytes
    // would read past the buffer. The subtraction cannot wrap, since the loop condition keeps at
    // below size. Type 0x7F ends the first path instance, so later instances are ignored; what was
    // gathered before the break still counts.
    if (type == 0x7F || len < 4 || len > size - at) break;
    if (type == 3 && (subtype == 5 || subtype == 15 || subtype == 16 || subtype == 26))
      t.origin = sim::Origin::Removable;
    if (type == 3 && (subtype == 11 || subtype == 12 || subtype == 13 || subtype == 24)) network = true;
    if (type == 4 && subtype == 2) t.origin = sim::Origin::Removable;  // CD-ROM
    if (type == 4 && (subtype == 6 || subtype == 7)) firmware = true;  // firmware volume and file
    if (type == 4 && subtype == 1) hard_drive = true;
    if (type == 4 && subtype == 3) other_media = true;  // vendor media
    if (type == 4 && subtype == 4) {
      std::u16string name;
      // The name is UTF-16 and ends at a null or at the end of the node. Testing i + 1 keeps both
      // bytes of a character inside the node, so an odd trailing byte is skipped.
      for (size_t i = at + 4; i + 1 < at + len; i += 2) {
        char16_t c = ReadLe16(path + i);
        if (c == 0) break;
        name.push_back(c);
      }
      // A path may be split over several file nodes: "\EFI" and "BOOT" join as "\EFI\BOOT". If
      // both sides bring a backslash the doubled one stays, and ResolveOnEsp drops the empty part.
      if (!file.empty() && file.back() != u'\\' && !name.empty() && name[0] != u'\\') file.push_back(u'\\');
      file += name;
    }
    at += len;
  }
  // The order is the precedence: a firmware volume node wins even if a file name was also seen,
  // and a file name wins over network and partition nodes. Exactly one of file and not_checked
  // gets set.
  if (firmware) {
    t.not_checked = "a firmware application (a file of a firmware volume), not on the ESP";
  } else if (!file.empty()) {
    t.file = Utf8(file);
  } else if (network) {
    t.not_checked = "a network boot, not a file on the ESP";
  } else if (hard_drive || other_media) {
    t.not_checked = "the path names a partition but no file (the firmware boots its removable-media path)";
  } else {
    t.not_checked = "the path names a device but no file";
  }
  return t;
}

// One row of the report. The first pass fills all fields; the second adds the verdicts to doc, and
// only when esp_file is set.
struct Entry {
  ReportDoc doc = ReportDoc::object();
  std::optional<std::string> esp_file;
  sim::Origin origin = sim::Origin::Fixed;
  bool counts = false;  // in BootOrder or BootNext, and active
};

// The entries as one table, a row each: the verdicts before and after the
// update side by side.
void PrintTable(const ReportDoc& entries, bool update, std::ostream& out) {
  std::vector<std::vector<std::string>> rows = {{"entry", "description", "file", "verdict"}};
  if (update) rows[0].insert(rows[0].end(), {"after update", "change"});
  auto verdict = [](const ReportDoc& v) { return v["allowed"].get<bool>() ? "allowed" : "refused"; };
  for (const auto& e : entries) {
    std::vector<std::string> row = {e["entry"].get<std::string>(),
                                    e["description"].is_string() ? e["description"].get<std::string>() : "-",
                                    e["file"].is_string() ? e["file"].get<std::string>() : "-"};
    // Unchecked entries have no "before" or "after" key, so this test must come before those are
    // read. The dashes keep the row as long as the header.
    if (!e["checked"].get<bool>()) {
      row.push_back("not checked");
      if (update) row.insert(row.end(), {"-", "-"});
    } else {
      row.push_back(verdict(e["before"]));
      if (update) row.insert(row.end(), {verdict(e["after"]), e["change"].get<std::string>()});
    }
    rows.push_back(row);
  }
  // Sized from the header row, so each row must have exactly as many cells as the header or
  // width[i] would run out of bounds.
  std::vector<size_t> width(rows[0].size(), 0);
  for (const auto& r : rows)
    for (size_t i = 0; i < r.size(); ++i) width[i] = std::max(width[i], r[i].size());
  out << "== boot entries ==\n";
  for (const auto& r : rows) {
    std::string line = " ";
    // Pads each cell but the last, which avoids trailing spaces. In a column 11 wide, "debian"
    // gets 11 - 6 + 1 = 6 spaces, and the next cell's own leading space makes the gap two columns
    // wide.
    for (size_t i = 0; i < r.size(); ++i)
      line += " " + r[i] + std::string(i + 1 < r.size() ? width[i] - r[i].size() + 1 : 0, ' ');
    out << line << "\n";
  }
  out << "\n";
}

}  // namespace

// Apart from help and version text, nothing goes to out until each check has succeeded, so a run
// that ends in bad input leaves no partial report.
int RunBootCheck(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  Options o;
  std::map<std::string, MachineVariable> vars;
  std::vector<uint16_t> order;
  std::optional<uint16_t> next;
  std::string esp;
  std::optional<DbxUpdate> update;
  std::vector<Entry> entries;
  try {
    o = Parse(args);
    if (o.help) {
      out << kUsage << "\n" << kHelp;
      return kExitSuccess;
    }
    if (o.version) {
      out << VersionLine("efi-bootcheck") << "\n";
      return kExitSuccess;
    }
    vars = ReadMachineSecureBoot(o.efivars);  // runtime_error names the folder or file
    esp = o.esp ? *o.esp : FindEsp();
    struct stat st {};
    // stat follows links here, so the ESP folder itself may be a symbolic link, unlike the names
    // below it.
    if (stat(esp.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) throw std::runtime_error(esp + ": not a folder");
    if (o.dbx_update) {
      // A machine without a KEK variable passes an empty list. vars stays in use for the "before"
      // verdicts, and the updated set is read from update->after.
      auto kek = ReadMachineVariable(o.efivars, "KEK", kEfivarsGlobal);
      update = ApplyDbxUpdate(vars, *o.dbx_update, kek ? kek->data : std::vector<uint8_t>());
    }
    // A missing BootOrder is no error: order stays empty, and the report may then hold only the
    // removable-media entry.
    if (auto bo = ReadMachineVariable(o.efivars, "BootOrder", kEfivarsGlobal)) {
      if (bo->data.size() % 2 != 0)
        throw std::runtime_error("BootOrder: " + std::to_string(bo->data.size()) + " bytes, not whole UINT16 entries");
      for (size_t i = 0; i < bo->data.size(); i += 2) order.push_back(ReadLe16(&bo->data[i]));
    }
    if (auto bn = ReadMachineVariable(o.efivars, "BootNext", kEfivarsGlobal)) {
      if (bn->data.size() != 2)
        throw std::runtime_error("BootNext: " + std::to_string(bn->data.size()) + " bytes, not one UINT16");
      next = ReadLe16(bn->data.data());
    }
    // BootNext goes first, as firmware tries it first, and repeats are dropped: BootNext 3 with
    // BootOrder 1, 3, 1 lists 3, 1.
    std::vector<uint16_t> listed;
    if (next) listed.push_back(*next);
    for (uint16_t n : order)
      if (std::find(listed.begin(), listed.end(), n) == listed.end()) listed.push_back(n);
    for (uint16_t n : listed) {
      Entry e;
      std::string name = OptionName(n);
      ReportDoc& d = e.doc;
      d["entry"] = name;
      // The zero-based first position in BootOrder, or null for an entry that only BootNext names.
      auto pos = std::find(order.begin(), order.end(), n);
      d["boot_order"] = pos == order.end() ? ReportDoc(nullptr) : ReportDoc(pos - order.begin());
      d["boot_next"] = next && *next == n;
      // Set to null up front so that entries with a missing or malformed variable still have these
      // keys, which the table and the titles read without checking for them.
      d["description"] = nullptr;
      d["active"] = nullptr;
      d["device_path"] = nullptr;
      d["file"] = nullptr;
      d["esp_file"] = nullptr;
      auto v = ReadMachineVariable(o.efivars, name, kEfivarsGlobal);
      LoadOption option;
      std::string why;
      if (!v) {
        why = "no " + name + " variable";
      } else if (auto fault = ParseLoadOption(v->data.data(), v->data.size(), &option)) {
        // Files in efivarfs begin with four attribute bytes that data leaves out. Adding 4 turns
        // an offset in the data into one in the file: offset 10 is reported as 14.
        why = "malformed load option at byte offset " + std::to_string(4 + fault->offset) + ": " + fault->what;
      } else {
        bool active = (option.attributes & kLoadOptionActive) != 0;
        d["description"] = Utf8(option.description);
        d["active"] = active;
        e.counts = active;
        // Points into v->data, so v must outlive each use of path. Only the first path of the
        // option is considered, as that one names what to boot.
        const uint8_t* path = v->data.data() + option.paths[0].first;
        size_t path_size = option.paths[0].second;
        auto text = PathText(path, path_size);
        d["device_path"] = text ? ReportDoc(*text) : ReportDoc(nullptr);
        Target t = TargetOf(path, path_size);
        e.origin = t.origin;
        if (t.file) {
          d["file"] = *t.file;
          e.esp_file = ResolveOnEsp(esp, *t.file, &why);
        } else {
          why = t.not_checked;
        }
      }
      if (e.esp_file) d["esp_file"] = *e.esp_file;
      d["checked"] = e.esp_file.has_value();
      d["not_checked"] = e.esp_file ? ReportDoc(nullptr) : ReportDoc(why);
      // Without a file there is no verdict, so an active entry that could not be checked must not
      // influence the exit status.
      if (!e.esp_file) e.counts = false;
      entries.push_back(std::move(e));
    }
    // The path firmware tries for a disk without a boot entry of its own.
    Entry r;
    // This entry keeps the default counts = false and origin Fixed: its verdict is shown, but a
    // refusal does not change the exit status.
    std::string why;
    r.doc = ReportDoc::object({{"entry", "removable media path"},
                               {"boot_order", nullptr},
                               {"boot_next", false},
                               {"description", nullptr},
                               {"active", nullptr},
                               {"device_path", nullptr},
                               {"file", kRemovablePath},
                               {"esp_file", nullptr}});
    r.esp_file = ResolveOnEsp(esp, kRemovablePath, &why);
    if (r.esp_file) r.doc["esp_file"] = *r.esp_file;
    r.doc["checked"] = r.esp_file.has_value();
    r.doc["not_checked"] = r.esp_file ? ReportDoc(nullptr) : ReportDoc(why);
    entries.push_back(std::move(r));
  } catch (const Usage& e) {
    err << "efi-bootcheck: " << e.what() << "\n" << kUsage;
    return kExitBadInput;
  } catch (const std::runtime_error& e) {
    err << "efi-bootcheck: " << e.what() << "\n";
    return kExitBadInput;
  }

  std::string driver = (std::filesystem::path(o.images_dir) / "ImageAuthDxe.efi").string();
  ReportDoc update_doc = update ? update->report : ReportDoc(nullptr);

  int stops = 0, refused = 0, checked = 0;
  std::vector<std::string> stopping;
  ReportDoc list = ReportDoc::array();
  std::optional<DriverSession> session;  // loaded at the first image checked, then kept for the others
  for (Entry& e : entries) {
    if (e.esp_file) {
      ++checked;
      // A failure on one image, or in loading the driver, ends the whole run as bad input rather
      // than leaving that entry without a verdict.
      try {
        MappedFile image(*e.esp_file);
        if (!session) session.emplace(driver);
        ReportDoc before = CheckImage(*session, vars, e.origin, *e.esp_file, image.Bytes());
        e.doc["origin"] = sim::OriginName(e.origin);
        e.doc["before"] = VerdictOf(before);
        bool was = before["allowed"].get<bool>();
        if (!was && e.counts) ++refused;
        if (update) {
          // The same mapped bytes, session and origin are used again with only the variables
          // changed, so a difference in verdict comes from the update.
          ReportDoc c =
              VerdictChange(before, CheckImage(*session, update->after, e.origin, *e.esp_file, image.Bytes()));
          e.doc["after"] = c["after"];
          bool is = c["after"]["allowed"].get<bool>();
          // Equal verdicts, even two refusals, are "unchanged"; otherwise the earlier verdict
          // tells the direction.
          e.doc["change"] = was == is ? "unchanged" : was ? "stops booting" : "starts booting";
          if (was && !is && e.counts) {
            ++stops;
            stopping.push_back(e.doc["entry"].get<std::string>());
          }
        }
      } catch (const std::runtime_error& x) {
        err << "efi-bootcheck: " << x.what() << "\n";
        return kExitBadInput;
      }
    }
    // Unchecked entries are added too, so the report keeps the order of the first pass, with the
    // removable-media path last.
    list.push_back(e.doc);
  }

  // The total includes the removable-media path, but the refused count does not. With an update
  // the text may end "2 would stop booting: Boot0001, Boot0003".
  std::string summary = std::to_string(checked) + " of " + std::to_string(entries.size()) + " entries checked, " +
                        std::to_string(refused) + " in the boot order refused";
  if (update) {
    summary += "; with the update " + std::to_string(stops) + " would stop booting";
    for (size_t i = 0; i < stopping.size(); ++i) summary += (i ? ", " : ": ") + stopping[i];
  }
  ReportDoc doc = ReportDoc::object();
  doc["summary"] = summary;
  doc["settings"] = SecureBootSettingsReport(vars, "efivars " + o.efivars);
  doc["esp"] = esp;
  doc["dbx_update"] = update_doc;
  doc["entries"] = list;
  if (o.json) {
    // The replace handler substitutes bytes that are not valid UTF-8, where the default would
    // throw; names taken from the disk can hold such bytes.
    out << doc.dump(2, ' ', false, ReportDoc::error_handler_t::replace) << "\n";
  } else {
    PrintReportText(ReportDoc::object({{"summary", doc["summary"]}, {"settings", doc["settings"]}}), out);
    if (update) PrintReportText(ReportDoc::object({{"dbx update", update_doc}}), out);
    PrintTable(doc["entries"], update.has_value(), out);
    for (const auto& e : doc["entries"]) {
      std::string title = e["entry"].get<std::string>();
      if (e["description"].is_string()) title += " (" + e["description"].get<std::string>() + ")";
      PrintReportText(ReportDoc::object({{title, e}}), out);
    }
  }
  // With an update only the change matters: an entry refused both before and after it leaves the
  // status at success. Without one, a single refused entry that counts is enough for the negative
  // status.
  bool negative = update ? stops > 0 : refused > 0;
  return negative ? kExitNegative : kExitSuccess;
}

}  // namespace tools
