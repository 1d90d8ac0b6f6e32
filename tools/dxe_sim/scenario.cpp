// The scenario file read into the simulated platform. Every field is read
// through Field, so an unknown or misspelt field is refused with its path;
// scenarios/scenario.schema.json documents each one.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>

#include "fw/drivers.h"
#include "lib/base/mem.h"
#include "lib/pci/pci.h"
#include "platform/router_info_hob.h"
#include "platform/router_policy.h"
#include "platform/setup_variables.h"
#include "platform/startup_wait_skip_hob.h"
#include "testbed/core/device_path_builder.h"
#include "testbed/hw/pci.h"
#include "tools/common/siglist_file.h"
#include "tools/dxe_sim/simulation.h"
#include "uefi/guids.h"
#include "uefi/image_security.h"
#include "uefi/protocols/pcd.h"

// Reads a parsed scenario into the simulated platform p_ and the lists the boot phases later run
// from. Load drives it: it settles where images come from, which drivers run and in what order of
// phases, then hands the platform section to LoadPlatform, which passes subsections to the other
// loaders. Free helpers turn single fields into bytes, GUIDs or device paths and report bad input
// through Field::Fail, which throws and so ends the load. Order matters: HOBs are published after
// the last one is added, and the volume's check comes after every model has been offered. Load
// appends to its lists without clearing them, so call it once.
extern char** environ;

namespace tools {

namespace fs = std::filesystem;

// The default order is a real boot's: disk images are authenticated once the
// platform is locked.
const char* const kPhases[7] = {"entry",        "verify_ready",  "end_of_dxe",        "ready_to_lock",
                                "authenticate", "ready_to_boot", "exit_boot_services"};

namespace {

// Where a boot is, as far as the order of phases goes.
enum Stage { kBeforeEntry, kDxe, kAfterEndOfDxe, kLocked, kBooting, kExited };

// What may come where. A phase runs while the boot is between From and To
// and moves it to Then (or leaves it). Phases with a meaning when repeated
// (a second signal of a group, a second installation, another round of
// images, a retried exit) may come again; the drivers load once and the
// platform locks once.
struct PhaseRule {
  const char* name;
  Stage from, to, then;
  bool once;
};
// LoadPhases only ever moves a boot forward, so a Then of kBeforeEntry, the lowest stage, means
// "stay where you are": authenticate at kLocked leaves the boot at kLocked. From and To are both
// inclusive, and the comparisons rely on Stage being declared in boot order.
constexpr PhaseRule kRules[] = {
    {"entry", kBeforeEntry, kBeforeEntry, kDxe, true},
    // The platform may install it before the security driver loads.
    {"verify_ready", kBeforeEntry, kBooting, kBeforeEntry, false},
    {"end_of_dxe", kDxe, kAfterEndOfDxe, kAfterEndOfDxe, false},
    {"ready_to_lock", kDxe, kAfterEndOfDxe, kLocked, true},
    {"authenticate", kDxe, kBooting, kBeforeEntry, false},
    {"ready_to_boot", kDxe, kBooting, kBooting, false},
    {"exit_boot_services", kDxe, kExited, kExited, false},
};

// Takes either a short name for one of four known GUIDs or the 36-character text form. The fourth
// group and the last one together fill the eight Data4 bytes in the order they are written.
EFI_GUID ParseGuid(Field f) {
  std::string s = f.Str();
  if (s == "router-setup") return gSetupVariableGuid;
  if (s == "router-sa-setup") return gSaSetupVariableGuid;
  if (s == "global") return gEfiGlobalVariableGuid;
  if (s == "image-security") return gEfiImageSecurityDatabaseGuid;
  unsigned a, b, c, d[8];
  bool shape = s.size() == 36;
  // The shape is checked by hand because sscanf alone is too lenient: %8x also takes fewer digits,
  // leading blanks or a sign. Dashes must stand at 8, 13, 18 and 23, and hex digits everywhere
  // else.
  for (size_t i = 0; shape && i < s.size(); ++i)
    shape =
        (i == 8 || i == 13 || i == 18 || i == 23) ? s[i] == '-' : std::isxdigit(static_cast<unsigned char>(s[i])) != 0;
  if (!shape || sscanf(s.c_str(), "%8x-%4x-%4x-%2x%2x-%2x%2x%2x%2x%2x%2x", &a, &b, &c, &d[0], &d[1], &d[2], &d[3],
                       &d[4], &d[5], &d[6], &d[7]) != 11)
    f.Fail(
        "expected a GUID (XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX) or router-setup, router-sa-setup, global, "
        "image-security");
  EFI_GUID g{a, static_cast<uint16_t>(b), static_cast<uint16_t>(c), {}};
  for (int i = 0; i < 8; ++i) g.Data4[i] = static_cast<uint8_t>(d[i]);
  return g;
}

std::u16string Wide(const std::string& s) { return sim::Ucs2(s); }

// A device path from a list of nodes: {"pci_root": UID}, {"pci": [device,
// function]}, {"nvme": namespace}, {"usb": [port, interface]}, {"file": "\\a.efi"},
// {"hex": "..."} (a whole raw node); the end node is added.
std::vector<uint8_t> DevicePathOf(Field list) {
  tb::DevicePath p;
  for (Field n : list.Items()) {
    // The first kind found is the one used. A node that names two kinds leaves the second key
    // unread, so Done below refuses it.
    if (auto f = n.Opt("pci_root")) {
      p.PciRoot(static_cast<uint32_t>(f->U64(0xFFFFFFFF)));
    } else if (auto f = n.Opt("pci")) {
      auto v = f->Items();
      if (v.size() != 2) f->Fail("expected [device, function]");
      p.Pci(static_cast<uint8_t>(v[0].U64(31)), static_cast<uint8_t>(v[1].U64(7)));
    } else if (auto f = n.Opt("nvme")) {
      p.Nvme(static_cast<uint32_t>(f->U64(0xFFFFFFFF)));
    } else if (auto f = n.Opt("usb")) {
      auto v = f->Items();
      if (v.size() != 2) f->Fail("expected [port, interface]");
      p.Usb(static_cast<uint8_t>(v[0].U64(255)), static_cast<uint8_t>(v[1].U64(255)));
    } else if (auto f = n.Opt("file")) {
      // The limit worked out: 32764 characters take 4 + 2 * 32765 = 65534 bytes, while one more
      // would need 65536 and no longer fit the length.
      std::u16string name = Wide(f->Str());
      // A node's length is 16 bits: the header, the UTF-16 name and its null.
      if (4 + 2 * (name.size() + 1) > 0xFFFF) f->Fail("a file node holds at most 32764 characters");
      p.File(name);
    } else if (auto f = n.Opt("hex")) {
      auto raw = f->HexBytes();
      // Type and subtype alone get their length computed; otherwise the node's own
      // two length bytes follow (a third byte alone would be dropped).
      if (raw.size() != 2 && raw.size() < 4) f->Fail("a node is a type and a subtype, then a two-byte length");
      // After the check above, raw holds two bytes or at least four, so raw[0] and raw[1] exist.
      // With "04 01 08 00 AA" the data is AA and the length passed is 8, as written, so a scenario
      // can state a length that disagrees with the data; with two bytes the data is empty and -1
      // asks for a computed length.
      p.Node(raw[0], raw[1], std::vector<uint8_t>(raw.begin() + std::min<size_t>(raw.size(), 4), raw.end()),
             raw.size() >= 4 ? raw[2] | (raw[3] << 8) : -1);
    } else {
      n.Fail("expected one of pci_root, pci, nvme, usb, file, hex");
    }
    n.Done();
  }
  return p.Bytes();
}

// Bytes of a variable: a zero-filled buffer of "size", then "hex" from 0, then
// single "bytes" by offset.
std::vector<uint8_t> VariableBytes(Field& v) {
  std::vector<uint8_t> data;
  if (auto h = v.Opt("hex")) data = h->HexBytes();
  uint64_t size = v.U64Or("size", data.size(), 1 << 20);
  // Only a "size" that was given can be smaller than the data, since the default equals it; that
  // is why Get("size") finds the field here.
  if (size < data.size()) v.Get("size").Fail("smaller than the hex data");
  data.resize(size, 0);
  if (auto bytes = v.Opt("bytes")) {
    for (auto& [key, b] : bytes->Entries()) {
      uint64_t off = 0;
      if (!ParseNumber(key, &off)) b.Fail("the key must be a byte offset");
      if (off >= data.size()) b.Fail("offset " + std::to_string(off) + " lies past the variable's size");
      data[off] = static_cast<uint8_t>(b.U64(255));
    }
  }
  return data;
}

// Turns a read failure into a Field failure, so the message carries the path of the scenario field
// as well as the file's error. An absolute path in the field replaces base, as the filesystem
// library's / operator does.
std::vector<uint8_t> ReadAsset(Field f, const fs::path& base) {
  fs::path p = base / f.Str();
  try {
    return ReadFileBytes(p.string());
  } catch (const std::runtime_error& e) {
    f.Fail(e.what());
  }
}

// iasl's own error lines from its output ("x.asl(3) : error 6126 - syntax
// error"), blanks squeezed; every line when none looks like one.
std::string IaslErrors(const std::string& output) {
  std::istringstream in(output);
  std::string line, errors, all;
  while (std::getline(in, line)) {
    std::string squeezed;
    for (char c : line)
      if (!(c == ' ' && !squeezed.empty() && squeezed.back() == ' ')) squeezed.push_back(c);
    while (!squeezed.empty() && squeezed.back() == ' ') squeezed.pop_back();
    if (squeezed.empty()) continue;
    all += "\n  " + squeezed;
    std::string lower = squeezed;
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (lower.find(": error") != std::string::npos) errors += "\n  " + squeezed;
  }
  return errors.empty() ? all : errors;
}

// ASL is compiled with iasl into a private folder (made by mkdtemp, so no one
// else can have placed it); the name is passed as an argument, never through a shell.
std::vector<uint8_t> CompileAsl(Field f, const fs::path& source) {
  try {
    (void)ReadFileBytes(source.string());  // a missing source is "cannot be read", not a compile error
  } catch (const std::runtime_error& e) {
    f.Fail(e.what());
  }
  std::error_code ec;
  fs::path tmp = fs::temp_directory_path(ec);
  if (ec) tmp = "/tmp";
  // mkdtemp replaces the X characters inside this string, so templ holds the real folder name only
  // after the call, and dir must be built from it then.
  std::string templ = (tmp / "dxe-sim-XXXXXX").string();
  if (mkdtemp(templ.data()) == nullptr)
    f.Fail("no private folder for iasl in " + tmp.string() + ": " + strerror(errno));
  fs::path dir = templ;
  fs::path out = dir / "dsdt";
  std::string log = (dir / "iasl.out").string();
  std::string p_arg = "-p" + out.string();
  std::string src = source.string();
  // -vi: one line per error, "file(line) : error number - text".
  const char* argv[] = {"iasl", "-vs", "-vi", p_arg.c_str(), src.c_str(), nullptr};
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  // File actions run in the order they were added: descriptor 1 must already point at the log when
  // 2 is made a copy of it, or error output would go to the caller's own output.
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  pid_t pid;
  int rc = posix_spawnp(&pid, "iasl", &fa, nullptr, const_cast<char**>(argv), environ);
  posix_spawn_file_actions_destroy(&fa);
  int status = 0;
  // Without a started child there is no valid pid to wait for; status is then left at 0 and is not
  // looked at, since the test below asks for rc == 0 first.
  if (rc == 0) waitpid(pid, &status, 0);
  std::vector<uint8_t> aml, said;
  if (rc == 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0 && fs::exists(out.string() + ".aml"))
    aml = ReadFileBytes(out.string() + ".aml");
  // The log lies in the folder removed on the next line, so its text has to be taken out now for
  // the error message.
  if (aml.empty() && fs::exists(log)) said = ReadFileBytes(log);
  fs::remove_all(dir, ec);
  if (rc != 0) f.Fail("iasl is not installed (apt-get install acpica-tools)");
  if (aml.empty())
    f.Fail("iasl could not compile " + f.Str() + ":" + IaslErrors(std::string(said.begin(), said.end())));
  return aml;
}

}  // namespace

// Keeps the scenario's folder as the base for relative paths and takes ownership of the volume. A
// scenario named without a folder gives an empty base, so its paths are then relative to the
// current directory.
Simulation::Simulation(const fs::path& scenario_path, const std::string& images_override,
                       std::unique_ptr<FvBoot> volume)
    : base_(scenario_path.parent_path()), images_override_(images_override), fv_(std::move(volume)) {
  // The router driver's ready-to-boot notification runs at TPL_NOTIFY, as its
  // platform asks, and reads variables there: a known departure.
  p_.Bed().NameTplViolation("GetVariable", TPL_NOTIFY, gEfiEventReadyToBootGuid);
}

// Without a volume the model is installed at once, during Load. With one, the callback is handed
// over to run later; the callers' lambdas capture this, so the Simulation must stay at its address
// until then.
void Simulation::InstallModel(const EFI_GUID& protocol, const std::function<void()>& install) {
  if (fv_)
    fv_->Provide(protocol, install);
  else
    install();
}

void Simulation::Load(const nlohmann::json& doc) {
  Field root(doc, "");
  description_ = root.StrOr("description", "");
  if (!images_override_.empty()) {
    images_dir_ = images_override_;
    images_dir_shown_ = images_override_;
    (void)root.Opt("images_dir");
  } else if (auto d = root.Opt("images_dir")) {
    images_dir_ = base_ / d->Str();
    images_dir_shown_ = d->Str();
    std::error_code ec;
    if (!fv_ && !fs::is_directory(images_dir_, ec)) d->Fail(images_dir_.string() + ": not a folder");
  } else {
    const char* env = std::getenv("FW_IMAGE_DIR");
    images_dir_ = env != nullptr ? env : FW_IMAGE_DIR;
    images_dir_shown_ = images_dir_.string();
  }
  if (auto d = root.Opt("dispatch")) {
    if (!fv_) d->Fail("dispatch order needs a firmware volume (--fv)");
    fv_->Load(*d);
  }
  if (auto d = root.Opt("drivers")) {
    if (fv_) d->Fail("with --fv the drivers are those of the volume");
    for (Field f : d->Items()) {
      std::string n = f.Str();
      if (n.find('/') != std::string::npos || n.find("..") != std::string::npos)
        f.Fail("a driver is named by its file name in the images folder");
      drivers_.push_back(n);
      std::error_code ec;
      if (!fs::is_regular_file(images_dir_ / n, ec)) f.Fail((images_dir_ / n).string() + ": no such driver file");
    }
  } else if (!fv_) {
    for (const fw::DriverDecl& d : fw::kDrivers) drivers_.emplace_back(d.image);
    // Checked before the boot: a folder without them would give a whole
    // report of drivers that never loaded.
    std::string missing;
    for (const std::string& n : drivers_) {
      std::error_code ec;
      if (!fs::is_regular_file(images_dir_ / n, ec)) missing += (missing.empty() ? "" : ", ") + n;
    }
    if (!missing.empty())
      throw FieldError("", "the images folder " + images_dir_shown_ + " has no " + missing +
                               " (the firmware build writes them to build/firmware)");
  }
  LoadPhases(root);
  if (auto p = root.Opt("platform")) {
    LoadPlatform(*p);
    p->Done();
  }
  if (auto imgs = root.Opt("images")) {
    for (Field f : imgs->Items()) {
      ImageSpec s;
      Field file = f.Get("file");
      s.file = file.Str();
      s.bytes = p_.Keep(ReadAsset(file, base_));
      std::string o = "fixed";
      if (auto org = f.Opt("origin")) o = org->Choice({"firmware", "option-rom", "removable", "fixed", "unknown"});
      s.origin = *sim::ParseOrigin(o);
      s.blocked = f.BoolOr("blocked", false);
      // The platform's block policy is there once it lists an image.
      if (s.blocked) secure_boot_.Blocks();
      f.Done();
      images_.push_back(std::move(s));
    }
  }
  root.Done();
  if (fv_) fv_->CheckProvided();
}

void Simulation::LoadPhases(Field& root) {
  auto ph = root.Opt("phases");
  if (!ph) {
    phases_.assign(std::begin(kPhases), std::end(kPhases));
    return;
  }
  Stage stage = kBeforeEntry;
  std::string moved_by;  // the phase that moved the boot to its stage
  std::set<std::string> seen;
  std::vector<std::string> names(std::begin(kPhases), std::end(kPhases));
  for (Field f : ph->Items()) {
    std::string n = f.Str();
    const PhaseRule* rule = nullptr;
    for (const PhaseRule& r : kRules)
      if (n == r.name) rule = &r;
    if (rule == nullptr) {
      std::string near = Closest(n, names);
      f.Fail("unknown phase \"" + Echo(n) +
             "\" (entry, verify_ready, end_of_dxe, ready_to_lock, authenticate, ready_to_boot, exit_boot_services)" +
             (near.empty() ? "" : "; did you mean \"" + near + "\"?"));
    }
    if (rule->once && seen.count(n)) f.Fail(n + " is given twice; a boot has it once");
    if (stage < rule->from) f.Fail(n + " needs entry before it: the drivers are not loaded yet");
    if (stage > rule->to) f.Fail(n + " cannot come after " + moved_by + "; no boot has this order");
    if (rule->then > stage) {
      stage = rule->then;
      moved_by = n;
    }
    seen.insert(n);
    phases_.push_back(n);
  }
}

// Fills p_ section by section. Anything that adds a HOB has to come before PublishHobs at the end,
// and raw variables are set before the secure_boot and boot sections write theirs.
void Simulation::LoadPlatform(Field& p) {
  if (auto c = p.Opt("chipset")) {
    // A missing series counts as 1, and "unknown" is carried as 0xFF. Zero passes the upper limit
    // of 2, so it is refused separately.
    uint64_t series = 1;
    if (auto s = c->Opt("series")) {
      if (s->raw().is_string() && s->Str() == "unknown")
        series = 0xFF;
      else
        series = s->U64(2);
      if (series == 0) s->Fail("expected 1, 2 or \"unknown\"");
    }
    tb::Chipset& chip = p_.AddChipset(static_cast<uint8_t>(series));
    if (auto rp = c->Opt("root_port_functions")) {
      // The position in the list is the controller's index: the first group of four goes to
      // controller 0. The index is checked against the layout's size before it is used.
      uint32_t ctl = 0;
      for (Field f : rp->Items()) {
        auto items = f.Items();
        if (items.size() != 4) f.Fail("expected four function numbers");
        if (ctl >= std::size(tb::kRootPortControllersLayout)) f.Fail("the chipset has six root-port controllers");
        std::array<uint8_t, 4> fns{};
        for (size_t i = 0; i < 4; ++i) fns[i] = static_cast<uint8_t>(items[i].U64(7));
        chip.Window().SetRootPortFunctions(ctl++, fns);
      }
    }
    if (auto pads = c->Opt("report_pads")) {
      for (Field f : pads->Items()) pads_.push_back({static_cast<GPIO_PAD>(f.U64(0xFFFFFFFF)), Hex(f.U64(), 8)});
    }
    c->Done();
  }
  if (p.BoolOr("skip_startup_wait", false)) p_.Bed().Hobs().Guid(gStartupWaitSkipHobGuid, {});
  if (auto pcd = p.Opt("pcd")) {
    for (auto& [key, v] : pcd->Entries()) {
      uint64_t token = 0;
      if (!ParseNumber(key, &token, false)) v.Fail("the key must be a token number");
      // Booleans are accepted for convenience and stored as 1 or 0, the same as the numbers.
      p_.Pcd().values[token] = v.raw().is_boolean() ? (v.Bool() ? 1 : 0) : v.U64();
    }
    InstallModel(gPcdProtocolGuid, [this] { p_.InstallPcd(); });
  }
  if (auto pcie = p.Opt("pcie")) LoadPcie(*pcie, nullptr, {});
  if (auto h = p.Opt("router_info_hob")) {
    LoadRouterHob(*h);
    h->Done();
  }
  if (auto hobs = p.Opt("hobs")) {
    for (Field f : hobs->Items()) {
      EFI_GUID g = ParseGuid(f.Get("guid"));
      std::vector<uint8_t> data;
      if (auto h = f.Opt("hex")) data = h->HexBytes();
      if (data.size() > 0xFFF0) f.Get("hex").Fail("a HOB holds at most 65520 bytes");
      p_.Bed().Hobs().Guid(g, data);
      f.Done();
    }
  }
  if (auto vars = p.Opt("variables")) {
    std::set<std::string> seen;
    for (Field v : vars->Items()) {
      std::string name = v.Get("name").Str();
      EFI_GUID g = ParseGuid(v.Get("guid"));
      // A second entry would silently replace the first.
      std::string key = name + '/' + std::string(reinterpret_cast<const char*>(&g), sizeof g);
      if (!seen.insert(key).second) v.Get("name").Fail("variable \"" + name + "\" of this GUID is given twice");
      // The default of 7 is the UEFI combination of non-volatile, boot service access and runtime
      // access.
      uint32_t attr = static_cast<uint32_t>(v.U64Or("attributes", 7, 0xFFFFFFFF));
      p_.Bed().SetVariable(Wide(name), g, VariableBytes(v), attr);
      if (auto f = v.Opt("read_error")) {
        // The field holds the plain status number and EFIERR adds the error bit: 7 becomes
        // EFI_DEVICE_ERROR. The failure is registered by name alone, without the GUID, and the
        // variable has already been set with its bytes.
        uint64_t code = f->U64(63);
        p_.Bed().FailVariableRead(Wide(name), EFIERR(code));
      }
      v.Done();
    }
  }
  if (auto sb = p.Opt("secure_boot")) LoadSecureBoot(*sb);
  if (auto boot = p.Opt("boot")) LoadBoot(*boot);
  if (auto tpm = p.Opt("tpm")) tpm_ = tpm->Choice({"tcg2", "tcg", "none"});
  if (tpm_ == "tcg2")
    p_.Tcg2();
  else if (tpm_ == "tcg")
    p_.Tcg();
  // A platform with a TPM measures what it boots.
  if (HasTpm()) p_.Measurement();
  if (p.BoolOr("router_policy", false)) InstallModel(gRouterPolicyProtocolGuid, [this] { p_.RouterPolicy(); });
  if (auto d = p.Opt("dsdt")) {
    // Keeps the table as it was before any driver ran, next to a flag saying that there was one.
    dsdt_before_ = LoadDsdt(*d);
    has_dsdt_ = true;
  }
  p_.Bed().PublishHobs();
}

// "SecureBoot" and "AuditMode" are the settings firmware reads as exactly 0
// or 1: other values of them belong in platform.variables, as raw variables.
void Simulation::LoadSecureBoot(Field& sb) {
  auto setting = [&](const char* key, const char* variable) -> std::optional<uint8_t> {
    auto f = sb.Opt(key);
    if (!f) return std::nullopt;
    uint64_t v = f->U64();
    if (v > 1)
      f->Fail(std::string("expected 0 or 1; another value of \"") + variable +
              "\" goes in platform.variables as a raw variable");
    return static_cast<uint8_t>(v);
  };
  std::optional<uint8_t> on = setting("secure_boot", "SecureBoot"), audit = setting("audit_mode", "AuditMode");
  secure_boot_.SetSecureBootVariables(on, audit);
  for (const char* db : {"db", "dbx", "dbt"}) {
    if (auto files = sb.Opt(db)) {
      std::vector<uint8_t> lists;
      for (Field f : files->Items()) {
        try {
          SigFile s = ReadSignatureFile((base_ / f.Str()).string());
          lists.insert(lists.end(), s.lists.begin(), s.lists.end());
        } catch (const std::runtime_error& e) {
          f.Fail(e.what());
        }
      }
      secure_boot_.SetDatabase(Wide(db), lists);
    }
  }
  sb.Done();
}

// Writes BootCurrent and one Boot#### variable per option. BootCurrent is not compared with the
// options, so a scenario may point it at an option that does not exist.
void Simulation::LoadBoot(Field& boot) {
  uint64_t current = boot.Get("current").U64(0xFFFF);
  p_.Bed().SetVariable(u"BootCurrent", gEfiGlobalVariableGuid,
                       {static_cast<uint8_t>(current), static_cast<uint8_t>(current >> 8)});
  if (auto opts = boot.Opt("options")) {
    for (Field o : opts->Items()) {
      uint64_t number = o.Get("number").U64(0xFFFF);
      std::vector<uint8_t> path = DevicePathOf(o.Get("device_path"));
      // FilePathListLength is 16 bits.
      if (path.size() > 0xFFFF) o.Get("device_path").Fail("a load option's path is at most 65535 bytes");
      std::string desc = o.StrOr("description", "");
      // EFI_LOAD_OPTION: Attributes, FilePathListLength, Description, FilePathList.
      std::vector<uint8_t> v = {1, 0, 0, 0, static_cast<uint8_t>(path.size()), static_cast<uint8_t>(path.size() >> 8)};
      for (char16_t c : Wide(desc)) {
        v.push_back(static_cast<uint8_t>(c));
        v.push_back(static_cast<uint8_t>(c >> 8));
      }
      // The description's UTF-16 null. It is needed even for an empty description, because a
      // reader finds the start of the path by it.
      v.push_back(0);
      v.push_back(0);
      v.insert(v.end(), path.begin(), path.end());
      char name[16];
      // UEFI names options with four upper-case hex digits, so number 10 becomes Boot000A, not
      // Boot0010.
      snprintf(name, sizeof name, "Boot%04X", static_cast<unsigned>(number));
      p_.Bed().SetVariable(Wide(name), gEfiGlobalVariableGuid, v);
      o.Done();
    }
  }
  boot.Done();
}

// A name ending in exactly ".asl" is compiled first; any other file is taken as a finished table.
std::vector<uint8_t> Simulation::LoadDsdt(Field& d) {
  fs::path file = base_ / d.Str();
  std::vector<uint8_t> t = file.extension() == ".asl" ? CompileAsl(d, file) : ReadAsset(d, base_);
  // 36 bytes is the length of the standard ACPI table header, and the size test comes first so
  // memcmp has its four bytes.
  if (t.size() < 36 || memcmp(t.data(), "DSDT", 4) != 0) d.Fail("not a DSDT");
  p_.Acpi().Add(t);
  // The number is "DSDT" read as a little-endian 32-bit value. The result is a copy, so later
  // changes to the installed table do not reach it.
  return p_.Acpi().Find(0x54445344)->bytes;  // as installed, with its checksum
}

void Simulation::LoadPcie(Field& list, tb::PciFunction* parent, const std::vector<std::pair<uint8_t, uint8_t>>& route) {
  std::set<std::pair<uint8_t, uint8_t>> used;
  for (Field f : list.Items()) {
    uint8_t dev = static_cast<uint8_t>(f.Get("device").U64(31));
    uint8_t fn = static_cast<uint8_t>(f.U64Or("function", 0, 7));
    // A second function at one address would silently replace the first.
    if (!used.emplace(dev, fn).second)
      f.Fail("device " + std::to_string(dev) + " function " + std::to_string(fn) + " is already on this bus");
    std::string kind = f.Get("kind").Choice({"root_port", "switch", "host_router", "nvme", "endpoint"});
    uint16_t device_id = static_cast<uint16_t>(f.U64Or("device_id", 0xFFFF, 0xFFFF));
    tb::PciFunction* made = nullptr;
    if (kind == "root_port") {
      bool processor = f.BoolOr("processor", false);
      made = p_.Own<tb::RouterRootPort>(device_id == 0xFFFF ? 0xA110 : device_id, processor);
    } else if (kind == "switch") {
      auto* sw = p_.Own<tb::PciFunction>(0x8086, device_id == 0xFFFF ? 0x1234 : device_id, 0x060400, true);
      sw->AddPcieCapability(5);  // upstream switch port
      made = sw;
    } else if (kind == "host_router") {
      auto* hr =
          p_.Own<tb::HostRouterController>(&p_.Bed().Hardware().Clock(), device_id == 0xFFFF ? 0x15EA : device_id);
      hr->level = static_cast<uint8_t>(f.U64Or("security_level", 0, 255));
      hr->SetPowered(f.BoolOr("powered", true));
      hr->AddPcieCapability(0);
      made = hr;
    } else {
      uint32_t cls = kind == "nvme" ? 0x010802 : static_cast<uint32_t>(f.U64Or("class", 0x020000, 0xFFFFFF));
      auto* ep = p_.Own<tb::PciFunction>(static_cast<uint16_t>(f.U64Or("vendor_id", 0x1B4B, 0xFFFF)),
                                         device_id == 0xFFFF ? 0x5678 : device_id, cls);
      ep->AddPcieCapability(0);
      ep->Set(0x04, 2, 0x0006);  // memory space and bus master on, as the PCI driver leaves them
      made = ep;
      if (kind == "nvme") {
        // The NVMe driver's handle: device path, PCI I/O and the pass-thru protocol.
        tb::DevicePath path;
        path.PciRoot(0);
        for (auto [d, n] : route) path.Pci(d, n);
        path.Pci(dev, fn).Nvme(1);
        auto* ctl = p_.OwnNvme();
        ctl->current = ctl->saved = static_cast<uint32_t>(f.U64Or("feature", 0, 0xFFFFFFFF));
        EFI_HANDLE h = p_.PciIo().Add({.path = path.Bytes(),
                                       .bus = parent != nullptr ? parent->SecondaryBus() : uint8_t{0},
                                       .device = dev,
                                       .function = fn});
        nvme_.push_back({path.Bytes(), ctl, h});
      }
    }
    if (made->IsBridge()) {
      made->Set(0x04, 2, 0x0006);
      if (auto sec = f.Opt("secondary_bus")) {
        made->Set(0x18, 1, parent == nullptr ? 0 : parent->SecondaryBus());
        made->Set(0x19, 1, static_cast<uint32_t>(sec->U64(255)));
        made->Set(0x1A, 1, static_cast<uint32_t>(f.U64Or("subordinate_bus", sec->U64(), 255)));
      }
      auto below = route;
      below.emplace_back(dev, fn);
      if (auto ch = f.Opt("children")) LoadPcie(*ch, made, below);
    }
    if (parent == nullptr)
      p_.Bed().Hardware().Pci().AttachRoot(dev, fn, made);
    else
      parent->Attach(dev, fn, made);
    f.Done();
  }
}

void Simulation::LoadRouterHob(Field& h) {
  router_hob_ = true;
  ROUTER_INFO_HOB hob{};
  hob.KeepForcePower = static_cast<uint8_t>(h.U64Or("keep_force_power", 0, 255));
  WriteLe16(hob.ForcePowerDelayMs, static_cast<uint16_t>(h.U64Or("force_power_delay_ms", 0, 0xFFFF)));
  hob.SecondRenameInhibit = static_cast<uint8_t>(h.U64Or("second_rename_inhibit", 0, 255));
  hob.SecurityLevel = static_cast<uint8_t>(h.U64Or("security_level", 0, 255));
  if (auto cs = h.Opt("controllers")) {
    auto items = cs->Items();
    if (items.size() > 2) cs->Fail("at most two controllers");
    for (size_t i = 0; i < items.size(); ++i) {
      Field& c = items[i];
      ROUTER_CONTROLLER_INFO& ci = hob.Controller[i];
      ci.Enabled = static_cast<uint8_t>(c.U64Or("enabled", 1, 255));
      if (auto k = c.Opt("root_port_kind")) {
        if (k->raw().is_string())
          ci.RootPortKind =
              k->Choice({"chipset", "processor"}) == "chipset" ? kRootPortTypeChipset : kRootPortTypeProcessor;
        else
          ci.RootPortKind = static_cast<uint8_t>(k->U64(255));
      }
      ci.RootPortNumber = static_cast<uint8_t>(c.U64Or("root_port_number", 1, 255));
      WriteLe32(ci.ForcePowerPad, static_cast<uint32_t>(c.U64Or("force_power_pad", 0, 0xFFFFFFFF)));
      ci.ForcePowerActiveLevel = static_cast<uint8_t>(c.U64Or("force_power_active_level", 1, 255));
      WriteLe32(ci.NvsPassValue1, static_cast<uint32_t>(c.U64Or("nvs_pass_value1", 0, 0xFFFFFFFF)));
      WriteLe32(ci.NvsPassValue2, static_cast<uint32_t>(c.U64Or("nvs_pass_value2", 0, 0xFFFFFFFF)));
      ci.NvsPassByte = static_cast<uint8_t>(c.U64Or("nvs_pass_byte", 0, 255));
      if (auto m = c.Opt("method_name")) {
        std::string name = m->Str();
        if (name.size() != 4) m->Fail("an ACPI name is four characters");
        memcpy(ci.MethodName, name.data(), 4);
        if (std::find(methods_.begin(), methods_.end(), name) == methods_.end()) methods_.push_back(name);
      }
      ci.RenameMethod = static_cast<uint8_t>(c.U64Or("rename_method", 0, 255));
      c.Done();
    }
  }
  std::vector<uint8_t> data(reinterpret_cast<uint8_t*>(&hob), reinterpret_cast<uint8_t*>(&hob) + sizeof hob);
  p_.Bed().Hobs().Guid(gRouterInfoHobGuid, data);
}

}  // namespace tools
