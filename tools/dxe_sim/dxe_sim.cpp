#include "tools/dxe_sim/dxe_sim.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "lib/base/mem.h"
#include "lib/gpio/gpio.h"
#include "router_platform/router_platform.h"
#include "testbed/core/device_path_builder.h"
#include "testbed/hw/pci.h"
#include "tools/common/report.h"
#include "tools/common/siglist_file.h"
#include "tools/common/strict_json.h"
#include "tools/dxe_sim/fv_boot.h"
#include "tools/sim/platform.h"
#include "uefi/guids.h"
#include "uefi/image_execution_info.h"
#include "uefi/image_security.h"
#include "uefi/protocols/deferred_image_load.h"
#include "uefi/protocols/image_verify_ready.h"
#include "uefi/protocols/router_nvs_area.h"
#include "uefi/protocols/security2_arch.h"
#include "uefi/protocols/security_arch.h"

extern char** environ;

namespace tools {

namespace fs = std::filesystem;

namespace {

constexpr const char* kUsage = "usage: dxe-sim [--json] [--trace FILE] [--images DIR | --fv VOLUME] SCENARIO";

// The default order is a real boot's: disk images are authenticated once the
// platform is locked.
const char* const kPhases[] = {"entry",        "verify_ready",  "end_of_dxe",        "ready_to_lock",
                               "authenticate", "ready_to_boot", "exit_boot_services"};

struct ImageSpec {
  std::string file;
  sim::Origin origin;
  std::vector<uint8_t> bytes;
};

struct Pad {
  GPIO_PAD pad;
  std::string name;
};

struct PhaseTime {
  std::string name;
  uint64_t start_ns, end_ns;
  std::string error;
};

EFI_GUID ParseGuid(Field f) {
  std::string s = f.Str();
  if (s == "router-setup") return gRouterSetupVariableGuid;
  if (s == "router-sa-setup") return gRouterSaSetupVariableGuid;
  if (s == "global") return gEfiGlobalVariableGuid;
  if (s == "image-security") return gEfiImageSecurityDatabaseGuid;
  unsigned a, b, c, d[8];
  bool shape = s.size() == 36;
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
      std::u16string name = Wide(f->Str());
      // A node's length is 16 bits: the header, the UTF-16 name and its null.
      if (4 + 2 * (name.size() + 1) > 0xFFFF) f->Fail("a file node holds at most 32764 characters");
      p.File(name);
    } else if (auto f = n.Opt("hex")) {
      auto raw = f->HexBytes();
      // Type and subtype alone get their length computed; otherwise the node's own
      // two length bytes follow (a third byte alone would be dropped).
      if (raw.size() != 2 && raw.size() < 4) f->Fail("a node is a type and a subtype, then a two-byte length");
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
  if (size < data.size()) v.Get("size").Fail("smaller than the hex data");
  data.resize(size, 0);
  if (auto bytes = v.Opt("bytes")) {
    if (!bytes->raw().is_object()) bytes->Fail("expected an object of offset: value");
    for (auto it = bytes->raw().begin(); it != bytes->raw().end(); ++it) {
      Field b = bytes->Get(it.key());
      uint64_t off = 0;
      if (!ParseNumber(it.key(), &off)) b.Fail("the key must be a byte offset");
      if (off >= data.size()) b.Fail("offset " + std::to_string(off) + " lies past the variable's size");
      data[off] = static_cast<uint8_t>(b.U64(255));
    }
    bytes->Done();
  }
  return data;
}

std::vector<uint8_t> ReadAsset(Field f, const fs::path& base) {
  fs::path p = base / f.Str();
  try {
    return ReadFileBytes(p.string());
  } catch (const std::runtime_error& e) {
    f.Fail(e.what());
  }
}

// ASL is compiled with iasl into a private folder (made by mkdtemp, so no one
// else can have placed it); the name is passed as an argument, never through a shell.
std::vector<uint8_t> CompileAsl(Field f, const fs::path& source) {
  std::error_code ec;
  fs::path tmp = fs::temp_directory_path(ec);
  if (ec) tmp = "/tmp";
  std::string templ = (tmp / "dxe-sim-XXXXXX").string();
  if (mkdtemp(templ.data()) == nullptr)
    f.Fail("no private folder for iasl in " + tmp.string() + ": " + strerror(errno));
  fs::path dir = templ;
  fs::path out = dir / "dsdt";
  std::string p_arg = "-p" + out.string();
  std::string src = source.string();
  const char* argv[] = {"iasl", "-vs", "-vi", p_arg.c_str(), src.c_str(), nullptr};
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid;
  int rc = posix_spawnp(&pid, "iasl", &fa, nullptr, const_cast<char**>(argv), environ);
  posix_spawn_file_actions_destroy(&fa);
  int status = 0;
  if (rc == 0) waitpid(pid, &status, 0);
  std::vector<uint8_t> aml;
  if (rc == 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0 && fs::exists(out.string() + ".aml"))
    aml = ReadFileBytes(out.string() + ".aml");
  fs::remove_all(dir, ec);
  if (aml.empty())
    f.Fail(rc != 0 ? "iasl is not installed (apt-get install acpica-tools)" : "iasl could not compile " + src);
  return aml;
}

// The integer a Name() of that name holds, and the methods present.
ReportDoc DsdtNames(const std::vector<uint8_t>& t, const std::vector<std::string>& methods) {
  ReportDoc d = ReportDoc::object();
  auto find_name = [&](const char* n) -> ReportDoc {
    for (size_t i = 0; i + 6 <= t.size(); ++i) {
      if (t[i] == 0x08 && memcmp(&t[i + 1], n, 4) == 0) {
        uint8_t prefix = t[i + 5];
        if (prefix == 0x0C && i + 10 <= t.size()) return Hex(ReadLe32(&t[i + 6]), 8);
        if (prefix == 0x0B && i + 8 <= t.size()) return Hex(ReadLe16(&t[i + 6]), 4);
        if (prefix == 0x0A && i + 7 <= t.size()) return Hex(t[i + 6], 2);
        if (prefix == 0x0E && i + 14 <= t.size()) return Hex(ReadLe64(&t[i + 6]), 16);
        return "(not an integer)";
      }
    }
    return nullptr;
  };
  d["TNVB"] = find_name("TNVB");
  d["TNVL"] = find_name("TNVL");
  ReportDoc m = ReportDoc::array();
  for (const std::string& name : methods) {
    for (size_t i = 0; i + 6 <= t.size(); ++i) {
      if (t[i] != 0x14) continue;
      size_t pk = (t[i + 1] >> 6) + 1;
      if (i + 1 + pk + 4 <= t.size() && memcmp(&t[i + 1 + pk], name.data(), 4) == 0) {
        m.push_back(name);
        break;
      }
    }
  }
  d["methods"] = m;
  return d;
}

ReportDoc NvsFields(const ROUTER_NVS_AREA& a) {
  ReportDoc n = ReportDoc::object();
  const uint8_t* b = reinterpret_cast<const uint8_t*>(&a);
  auto u8 = [&](const char* k, size_t off) { n[k] = b[off]; };
  auto u16 = [&](const char* k, size_t off) { n[k] = Hex(ReadLe16(b + off), 4); };
  auto u32 = [&](const char* k, size_t off) { n[k] = Hex(ReadLe32(b + off), 8); };
#define F8(f) u8(#f, offsetof(ROUTER_NVS_AREA, f))
#define F16(f) u16(#f, offsetof(ROUTER_NVS_AREA, f))
#define F32(f) u32(#f, offsetof(ROUTER_NVS_AREA, f))
  F8(PolicyBit6);
  F8(PolicyBits19_18);
  F8(PolicyBit3);
  F8(PolicyBit7);
  F8(AnyControllerEnabled);
  F32(KeepForcePower);
  F32(Ctl0ForcePowerPad);
  F8(Ctl0ForcePowerActiveLevel);
  F32(Ctl0NvsPassValue1);
  F32(Ctl0NvsPassValue2);
  F8(Ctl0NvsPassByte);
  F8(Ctl0RootPortNumber);
  F8(Ctl0RootPortKind);
  F8(Ctl1RootPortNumber);
  F8(Ctl1RootPortKind);
  n["ControllerEnabled"] = ReportDoc::array({a.ControllerEnabled[0], a.ControllerEnabled[1]});
  F32(Ctl1ForcePowerPad);
  F8(Ctl1ForcePowerActiveLevel);
  F32(Ctl1NvsPassValue1);
  F32(Ctl1NvsPassValue2);
  F8(Ctl1NvsPassByte);
  F8(SecondRenameInhibit);
  F8(PolicyBit4);
  F8(PolicyBit15);
  F8(PolicyBits10_9);
  F8(PolicyBits12_11);
  F8(PolicyBit8);
  F8(PolicyBit13);
  F8(PolicyBit14);
  F8(PolicyBit5);
  F16(PolicyValueB);
  F8(PolicyBit16);
  F8(PolicyBit17);
  F16(PolicyValueA);
  F8(EndOfDxeDone);
  F8(BootDeviceBehindRouter);
  F8(PlatformToken191);
#undef F8
#undef F16
#undef F32
  return n;
}

std::string EventTypeName(uint32_t t) {
  if (t == EVT_SIGNAL_EXIT_BOOT_SERVICES) return "EVT_SIGNAL_EXIT_BOOT_SERVICES";
  if (t == EVT_NOTIFY_SIGNAL) return "EVT_NOTIFY_SIGNAL";
  if (t == EVT_NOTIFY_WAIT) return "EVT_NOTIFY_WAIT";
  return Hex(t, 8);
}
std::string TplName(EFI_TPL t) {
  switch (t) {
    case TPL_APPLICATION: return "TPL_APPLICATION";
    case TPL_CALLBACK: return "TPL_CALLBACK";
    case TPL_NOTIFY: return "TPL_NOTIFY";
    case TPL_HIGH_LEVEL: return "TPL_HIGH_LEVEL";
  }
  return std::to_string(t);
}

std::string Bdf(uint64_t address) {
  uint64_t off = address - tb::PciExpress::kBase;
  char b[32];
  snprintf(b, sizeof b, "%02X:%02X.%X", static_cast<unsigned>(off >> 20), static_cast<unsigned>((off >> 15) & 31),
           static_cast<unsigned>((off >> 12) & 7));
  return b;
}

class Simulation {
 public:
  Simulation(const fs::path& scenario_path, const std::string& images_override, std::unique_ptr<FvBoot> volume)
      : base_(scenario_path.parent_path()), images_override_(images_override), fv_(std::move(volume)) {}

  // Reads the scenario into the platform; FieldError on a bad field.
  void Load(const nlohmann::json& doc);
  int Boot(std::string* why);
  ReportDoc Report();
  void WriteTrace(std::ostream& out) const;

 private:
  void LoadPlatform(Field& p);
  void LoadPcie(Field& list, tb::PciFunction* parent, const std::vector<std::pair<uint8_t, uint8_t>>& route);
  void LoadRouterHob(Field& h);
  void RunPhase(const std::string& phase);
  // With --fv a model waits for its place in dispatch.
  void InstallModel(const EFI_GUID& protocol, const std::function<void()>& install) {
    if (fv_)
      fv_->Provide(protocol, install);
    else
      install();
  }

  fs::path base_;
  std::string images_override_;
  std::unique_ptr<FvBoot> fv_;  // the drivers come from a volume instead of images_dir_
  std::string description_;
  fs::path images_dir_;
  std::vector<std::string> drivers_;
  std::vector<std::string> phases_;
  std::vector<ImageSpec> images_;
  std::vector<Pad> pads_;
  std::vector<std::string> methods_ = {"ATBT", "BTBT"};
  std::vector<uint8_t> dsdt_before_;
  bool has_dsdt_ = false;
  sim::Platform p_;
  std::vector<PhaseTime> times_;
  ReportDoc verdicts_ = ReportDoc::array();
  size_t log_at_exit_ = 0;
  bool exited_ = false;
  bool stopped_ = false;
  bool bad_image_ = false;  // a driver file that could not be loaded
  struct Nvme {
    std::vector<uint8_t> path;
    tb::NvmeController* ctl;
    EFI_HANDLE handle;
  };
  std::vector<Nvme> nvme_;
  std::map<std::string, std::pair<uint64_t, uint64_t>> var_sizes_;
};

void Simulation::Load(const nlohmann::json& doc) {
  Field root(doc, "");
  description_ = root.StrOr("description", "");
  if (!images_override_.empty()) {
    images_dir_ = images_override_;
    (void)root.Opt("images_dir");
  } else if (auto d = root.Opt("images_dir")) {
    images_dir_ = base_ / d->Str();
  } else {
    const char* env = std::getenv("FW_IMAGE_DIR");
    images_dir_ = env != nullptr ? env : FW_IMAGE_DIR;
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
    }
  } else if (!fv_) {
    drivers_ = {"ImageAuthDxe.efi", "NvmeFeaturePolicyDxe.efi", "RouterPlatformDxe.efi"};
  }
  if (auto ph = root.Opt("phases")) {
    for (Field f : ph->Items()) {
      std::string n = f.Str();
      bool known = false;
      for (const char* k : kPhases) known |= n == k;
      if (!known)
        f.Fail("unknown phase '" + n +
               "' (entry, verify_ready, end_of_dxe, authenticate, ready_to_lock, ready_to_boot, exit_boot_services)");
      phases_.push_back(n);
    }
  } else {
    phases_.assign(std::begin(kPhases), std::end(kPhases));
  }
  if (auto p = root.Opt("platform")) {
    LoadPlatform(*p);
    p->Done();
  }
  if (auto imgs = root.Opt("images")) {
    for (Field f : imgs->Items()) {
      ImageSpec s;
      Field file = f.Get("file");
      s.file = file.Str();
      s.bytes = ReadAsset(file, base_);
      std::string o = f.StrOr("origin", "fixed");
      auto org = sim::ParseOrigin(o);
      if (!org) f.Get("origin").Fail("expected firmware, option-rom, removable, fixed or unknown");
      s.origin = *org;
      f.Done();
      images_.push_back(std::move(s));
    }
  }
  root.Done();
  if (fv_) fv_->CheckProvided();
}

void Simulation::LoadPlatform(Field& p) {
  if (auto c = p.Opt("chipset")) {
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
      uint32_t ctl = 0;
      for (Field f : rp->Items()) {
        auto items = f.Items();
        if (items.size() != 4) f.Fail("expected four function numbers");
        if (ctl >= std::size(kRootPortControllers)) f.Fail("the chipset has six root-port controllers");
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
    if (!pcd->raw().is_object()) pcd->Fail("expected an object of token: value");
    for (auto it = pcd->raw().begin(); it != pcd->raw().end(); ++it) {
      Field v = pcd->Get(it.key());
      uint64_t token = 0;
      if (!ParseNumber(it.key(), &token, false)) v.Fail("the key must be a token number");
      p_.Pcd().values[token] = v.raw().is_boolean() ? (v.Bool() ? 1 : 0) : v.U64();
    }
    pcd->Done();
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
      uint32_t attr = static_cast<uint32_t>(v.U64Or("attributes", 7, 0xFFFFFFFF));
      p_.Bed().SetVariable(Wide(name), g, VariableBytes(v), attr);
      if (auto f = v.Opt("read_error")) {
        uint64_t code = f->U64(63);
        p_.Bed().FailVariableRead(Wide(name), EFIERR(code));
      }
      v.Done();
    }
  }
  if (auto sb = p.Opt("secure_boot")) {
    std::optional<uint8_t> on, audit;
    if (sb->Has("secure_boot")) on = static_cast<uint8_t>(sb->Get("secure_boot").U64(255));
    if (sb->Has("audit_mode")) audit = static_cast<uint8_t>(sb->Get("audit_mode").U64(255));
    p_.SetSecureBootVariables(on, audit);
    for (const char* db : {"db", "dbx", "dbt"}) {
      if (auto files = sb->Opt(db)) {
        std::vector<uint8_t> lists;
        for (Field f : files->Items()) {
          try {
            SigFile s = ReadSignatureFile((base_ / f.Str()).string());
            lists.insert(lists.end(), s.lists.begin(), s.lists.end());
          } catch (const std::runtime_error& e) {
            f.Fail(e.what());
          }
        }
        p_.SetDatabase(Wide(db), lists);
      }
    }
    sb->Done();
  }
  if (auto boot = p.Opt("boot")) {
    uint64_t current = boot->Get("current").U64(0xFFFF);
    p_.Bed().SetVariable(u"BootCurrent", gEfiGlobalVariableGuid,
                         {static_cast<uint8_t>(current), static_cast<uint8_t>(current >> 8)});
    if (auto opts = boot->Opt("options")) {
      for (Field o : opts->Items()) {
        uint64_t number = o.Get("number").U64(0xFFFF);
        std::vector<uint8_t> path = DevicePathOf(o.Get("device_path"));
        // FilePathListLength is 16 bits.
        if (path.size() > 0xFFFF) o.Get("device_path").Fail("a load option's path is at most 65535 bytes");
        std::string desc = o.StrOr("description", "");
        // EFI_LOAD_OPTION: Attributes, FilePathListLength, Description, FilePathList.
        std::vector<uint8_t> v = {
            1, 0, 0, 0, static_cast<uint8_t>(path.size()), static_cast<uint8_t>(path.size() >> 8)};
        for (char16_t c : Wide(desc)) {
          v.push_back(static_cast<uint8_t>(c));
          v.push_back(static_cast<uint8_t>(c >> 8));
        }
        v.push_back(0);
        v.push_back(0);
        v.insert(v.end(), path.begin(), path.end());
        char name[16];
        snprintf(name, sizeof name, "Boot%04X", static_cast<unsigned>(number));
        p_.Bed().SetVariable(Wide(name), gEfiGlobalVariableGuid, v);
        o.Done();
      }
    }
    boot->Done();
  }
  if (auto tpm = p.Opt("tpm")) {
    std::string t = tpm->Str();
    if (t == "tcg2")
      p_.Tcg2();
    else if (t == "tcg")
      p_.Tcg();
    else if (t != "none")
      tpm->Fail("expected tcg2, tcg or none");
  }
  if (p.BoolOr("router_policy", false)) InstallModel(gRouterPolicyProtocolGuid, [this] { p_.RouterPolicy(); });
  if (auto d = p.Opt("dsdt")) {
    fs::path file = base_ / d->Str();
    dsdt_before_ = file.extension() == ".asl" ? CompileAsl(*d, file) : ReadAsset(*d, base_);
    if (dsdt_before_.size() < 36 || memcmp(dsdt_before_.data(), "DSDT", 4) != 0) d->Fail("not a DSDT");
    p_.Acpi().Add(dsdt_before_);
    dsdt_before_ = p_.Acpi().Find(0x54445344)->bytes;  // as installed, with its checksum
    has_dsdt_ = true;
  }
  p_.Bed().PublishHobs();
}

void Simulation::LoadPcie(Field& list, tb::PciFunction* parent, const std::vector<std::pair<uint8_t, uint8_t>>& route) {
  std::set<std::pair<uint8_t, uint8_t>> used;
  for (Field f : list.Items()) {
    uint8_t dev = static_cast<uint8_t>(f.Get("device").U64(31));
    uint8_t fn = static_cast<uint8_t>(f.U64Or("function", 0, 7));
    // A second function at one address would silently replace the first.
    if (!used.emplace(dev, fn).second)
      f.Fail("device " + std::to_string(dev) + " function " + std::to_string(fn) + " is already on this bus");
    std::string kind = f.Get("kind").Str();
    uint16_t device_id = static_cast<uint16_t>(f.U64Or("device_id", 0xFFFF, 0xFFFF));
    tb::PciFunction* made = nullptr;
    if (kind == "root_port") {
      bool processor = f.BoolOr("processor", false);
      auto* rp = p_.Own<tb::RouterRootPort>(device_id == 0xFFFF ? 0xA110 : device_id, processor);
      made = rp;
    } else if (kind == "switch") {
      auto* sw = p_.Own<tb::PciFunction>(0x8086, device_id == 0xFFFF ? 0x1234 : device_id, 0x060400, true);
      sw->AddPcieCapability(5);  // upstream switch port
      made = sw;
    } else if (kind == "host_router") {
      auto* hr = p_.Own<tb::HostRouterController>(&p_.Bed().Clock(), device_id == 0xFFFF ? 0x15EA : device_id);
      hr->level = static_cast<uint8_t>(f.U64Or("security_level", 0, 255));
      hr->SetPowered(f.BoolOr("powered", true));
      hr->AddPcieCapability(0);
      made = hr;
    } else if (kind == "nvme" || kind == "endpoint") {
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
        EFI_HANDLE h = p_.PciIo().Add({.path = path.Bytes(), .bus = parent != nullptr ? parent->SecondaryBus() : uint8_t{0},
                                       .device = dev, .function = fn});
        nvme_.push_back({path.Bytes(), ctl, h});
      }
    } else {
      f.Get("kind").Fail("expected root_port, switch, host_router, nvme or endpoint");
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
      p_.Bed().Pci().AttachRoot(dev, fn, made);
    else
      parent->Attach(dev, fn, made);
    f.Done();
  }
}

void Simulation::LoadRouterHob(Field& h) {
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
        if (k->raw().is_string()) {
          std::string s = k->Str();
          if (s == "chipset")
            ci.RootPortKind = ROUTER_ROOT_PORT_CHIPSET;
          else if (s == "processor")
            ci.RootPortKind = ROUTER_ROOT_PORT_PROCESSOR;
          else
            k->Fail("expected chipset, processor or a number");
        } else {
          ci.RootPortKind = static_cast<uint8_t>(k->U64(255));
        }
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

void Simulation::RunPhase(const std::string& phase) {
  tb::TestBed& bed = p_.Bed();
  PhaseTime t{phase, bed.Clock().Nanoseconds(), 0, ""};
  std::string error;
  static int ready_iface = 0, lock_iface = 0;
  if (phase == "entry") {
    for (Nvme& n : nvme_) n.ctl->Install(bed, n.handle);
    if (fv_ && !fv_->Run(p_, &t.error, &bad_image_)) stopped_ = true;
    for (const std::string& d : drivers_) {
      try {
        p_.StartDriver((images_dir_ / d).string());
      } catch (const std::runtime_error& e) {
        t.error = e.what();
        stopped_ = true;
        bad_image_ = true;
        break;
      }
    }
  } else if (phase == "verify_ready") {
    p_.Run([&] { bed.Install(gImageVerifyReadyProtocolGuid, &ready_iface); }, &error);
  } else if (phase == "end_of_dxe") {
    p_.Run([&] { bed.SignalGroup(gEfiEndOfDxeEventGroupGuid); }, &error);
  } else if (phase == "ready_to_lock") {
    p_.Run([&] { bed.Install(gEfiDxeSmmReadyToLockProtocolGuid, &lock_iface); }, &error);
  } else if (phase == "ready_to_boot") {
    p_.Run([&] { bed.SignalGroup(gEfiEventReadyToBootGuid); }, &error);
  } else if (phase == "exit_boot_services") {
    // The clears are those of the first exit; a second one runs on a stopped platform.
    if (!exited_) log_at_exit_ = bed.Bus().Log().size();
    exited_ = true;
    p_.Run([&] { bed.ExitBootServices(); }, &error);
  } else if (phase == "authenticate") {
    for (ImageSpec& s : images_) {
      std::string leaf = fs::path(s.file).filename().string();
      auto path = p_.ImagePath(s.origin, Wide("\\" + leaf));
      sim::Verdict v = p_.Authenticate(path, s.bytes);
      ReportDoc r = ReportDoc::object();
      r["file"] = s.file;
      r["origin"] = sim::OriginName(s.origin);
      r["verdict"] = sim::StatusName(v.status);
      if (!v.error.empty()) {
        r["error"] = v.error;
        error = v.error;
      }
      verdicts_.push_back(r);
    }
  }
  if (!error.empty()) {
    t.error = error;
    stopped_ = true;
  }
  t.end_ns = bed.Clock().Nanoseconds();
  times_.push_back(t);
}

// 0 when every phase ran, 1 when a driver stopped the boot, 2 when a driver
// file could not be loaded (bad input, like a bad field).
int Simulation::Boot(std::string* why) {
  for (const std::string& ph : phases_) {
    RunPhase(ph);
    if (stopped_) {
      *why = "phase " + ph + ": " + times_.back().error;
      break;
    }
  }
  return bad_image_ ? 2 : stopped_ ? 1 : 0;
}

ReportDoc Simulation::Report() {
  tb::TestBed& bed = p_.Bed();
  ReportDoc doc = ReportDoc::object();
  ReportDoc s = ReportDoc::object();
  s["description"] = description_;
  if (fv_)
    s["volume"] = fv_->Path();
  else
    s["images_dir"] = images_dir_.string();
  s["phases_run"] = ReportDoc::array();
  for (const PhaseTime& t : times_) s["phases_run"].push_back(t.name);
  doc["scenario"] = s;

  ReportDoc drivers = ReportDoc::array();
  for (const auto& d : p_.Drivers()) {
    ReportDoc x = ReportDoc::object();
    x["image"] = d.name;
    x["entry_status"] = sim::StatusName(d.status);
    if (d.halted) x["halted"] = true;
    if (!d.error.empty()) x["error"] = d.error;
    drivers.push_back(x);
  }
  doc["drivers"] = drivers;
  if (fv_) doc["dispatch"] = fv_->Report();

  ReportDoc protocols = ReportDoc::array();
  for (const EFI_GUID* g : {&gEfiSecurityArchProtocolGuid, &gEfiSecurity2ArchProtocolGuid,
                            &gEfiDeferredImageLoadProtocolGuid, &gRouterNvsAreaProtocolGuid,
                            &gRouterBusMasterDisableProtocolGuid}) {
    for (size_t i = 0; i < bed.Instances(*g).size(); ++i) protocols.push_back(sim::GuidName(*g));
  }
  doc["protocols_produced"] = protocols;

  ReportDoc events = ReportDoc::array();
  for (const tb::EventInfo& e : bed.Events()) {
    ReportDoc x = ReportDoc::object();
    x["type"] = EventTypeName(e.type);
    x["tpl"] = TplName(e.tpl);
    x["group"] = e.group ? sim::GuidName(*e.group) : "-";
    x["notifications"] = e.notifications;
    if (e.closed) x["closed"] = true;
    events.push_back(x);
  }
  doc["events"] = events;

  doc["image_verdicts"] = verdicts_;
  ReportDoc exec = ReportDoc::array();
  for (const auto& r : p_.ExecutionInfo()) {
    ReportDoc x = ReportDoc::object();
    x["action"] = sim::ExecActionName(r.action);
    if (r.action & EFI_IMAGE_EXECUTION_INITIALIZED) x["initialized"] = true;
    x["name"] = r.name;
    x["device_path_bytes"] = r.path.size();
    x["signature_list_bytes"] = r.signature.size();
    exec.push_back(x);
  }
  doc["image_execution_info"] = exec;

  auto nvs = bed.Instances(gRouterNvsAreaProtocolGuid);
  if (!nvs.empty()) {
    auto* proto = static_cast<ROUTER_NVS_AREA_PROTOCOL*>(nvs[0].second);
    ReportDoc n = ReportDoc::object();
    n["address"] = Hex(reinterpret_cast<uint64_t>(proto->Area), 8);
    if (proto->Area != nullptr) n["fields"] = NvsFields(*proto->Area);
    doc["router_nvs_area"] = n;
  }

  if (has_dsdt_) {
    ReportDoc d = ReportDoc::object();
    d["before"] = DsdtNames(dsdt_before_, methods_);
    const tb::AcpiTables::Table* now = p_.Acpi().Find(0x54445344);
    d["after"] = now != nullptr ? DsdtNames(now->bytes, methods_) : ReportDoc("(no DSDT installed)");
    d["table_calls"] = p_.Acpi().log;
    doc["dsdt"] = d;
  }

  ReportDoc tpm = ReportDoc::array();
  auto add_log = [&](const std::vector<tb::TcgLogEntry>& log, const char* via) {
    for (const auto& e : log) {
      ReportDoc x = ReportDoc::object();
      x["via"] = via;
      x["pcr"] = e.pcr;
      x["event_type"] = Hex(e.event_type, 8);
      x["event"] = std::string(e.event.begin(), e.event.end());
      tpm.push_back(x);
    }
  };
  if (p_.Tcg2IfAny() != nullptr) add_log(p_.Tcg2IfAny()->log, "TCG2");
  if (p_.TcgIfAny() != nullptr) add_log(p_.TcgIfAny()->log, "TCG");
  doc["tpm_log"] = tpm;

  if (p_.Chipset() != nullptr && !pads_.empty()) {
    ReportDoc pads = ReportDoc::object();
    for (const Pad& pd : pads_) pads[pd.name] = p_.Chipset()->Level(pd.pad) ? 1 : 0;
    doc["pad_levels"] = pads;
  }

  ReportDoc nvme = ReportDoc::array();
  for (const Nvme& n : nvme_) {
    ReportDoc x = ReportDoc::object();
    x["feature_0xD8"] = ReportDoc::object({{"current", Hex(n.ctl->current, 8)}, {"saved", Hex(n.ctl->saved, 8)}});
    ReportDoc cmds = ReportDoc::array();
    for (const auto& c : n.ctl->commands) {
      ReportDoc k = ReportDoc::object();
      k["opcode"] = c.cmd.Cdw0.Opcode == 0x0A ? "Get Features" : c.cmd.Cdw0.Opcode == 0x09 ? "Set Features"
                                                                                            : Hex(c.cmd.Cdw0.Opcode, 2);
      k["cdw10"] = Hex(c.cmd.Cdw10, 8);
      k["cdw11"] = Hex(c.cmd.Cdw11, 8);
      cmds.push_back(k);
    }
    x["commands"] = cmds;
    nvme.push_back(x);
  }
  doc["nvme"] = nvme;

  // Bus Master Enable clears at exit boot services, in order.
  ReportDoc clears = ReportDoc::array();
  const auto& log = bed.Bus().Log();
  for (size_t i = log_at_exit_; i < log.size(); ++i) {
    const tb::Access& a = log[i];
    if (a.kind != tb::AccessKind::MmioWrite || a.address < tb::PciExpress::kBase ||
        a.address >= tb::PciExpress::kBase + tb::PciExpress::kSize)
      continue;
    if ((a.address & 0xFFF) == 0x04 && (a.value & 0x4) == 0) clears.push_back(Bdf(a.address));
  }
  doc["bus_master_clears"] = clears;

  ReportDoc codes = ReportDoc::array();
  for (const auto& r : bed.status_reports) {
    ReportDoc x = ReportDoc::object();
    x["type"] = Hex(r.type, 8);
    x["value"] = Hex(r.value, 8);
    x["instance"] = r.instance;
    codes.push_back(x);
  }
  doc["status_codes"] = codes;

  ReportDoc post = ReportDoc::array();
  for (uint32_t c : bed.PostCodes().codes) post.push_back(Hex(c, 4));
  doc["port80_codes"] = post;

  ReportDoc writes = ReportDoc::array();
  for (const auto& w : bed.VariableWrites()) {
    ReportDoc x = ReportDoc::object();
    x["name"] = sim::Utf8(w.name);
    x["guid"] = sim::GuidName(w.guid);
    x["attributes"] = Hex(w.attributes, 8);
    x["bytes"] = w.data.size();
    writes.push_back(x);
  }
  doc["variables_written"] = writes;

  ReportDoc time = ReportDoc::object();
  uint64_t total = 0;
  ReportDoc per = ReportDoc::array();
  for (const PhaseTime& t : times_) {
    ReportDoc x = ReportDoc::object();
    x["phase"] = t.name;
    x["virtual_us"] = (t.end_ns - t.start_ns) / 1000.0;
    if (!t.error.empty()) x["error"] = t.error;
    per.push_back(x);
    total += t.end_ns - t.start_ns;
  }
  time["phases"] = per;
  time["total_virtual_us"] = total / 1000.0;
  time["pm_timer_reads"] = bed.Timer().reads;
  time["hardware_accesses"] = bed.Bus().Log().size();
  time["emulated_by_runner"] = p_.Runner().Emulated();
  doc["time"] = time;
  ReportDoc mem = ReportDoc::object();
  mem["live_allocations"] = bed.Pool().Live().size();
  uint64_t bytes = 0;
  for (const auto& a : bed.Pool().Live()) bytes += a.size;
  mem["live_bytes"] = bytes;
  mem["bad_frees"] = bed.Pool().errors.size();
  doc["memory"] = mem;
  return doc;
}

// Chrome trace events: the phases as spans, hardware accesses and POST codes
// as instants, on the virtual clock.
void Simulation::WriteTrace(std::ostream& out) const {
  nlohmann::json ev = nlohmann::json::array();
  for (const PhaseTime& t : times_)
    ev.push_back({{"name", t.name}, {"ph", "X"}, {"pid", 1}, {"tid", 1}, {"ts", t.start_ns / 1000.0},
                  {"dur", (t.end_ns - t.start_ns) / 1000.0}});
  uint64_t n = 0;
  for (const tb::Access& a : const_cast<sim::Platform&>(p_).Bed().Bus().Log()) {
    if (++n > 200000) break;
    const char* k = a.kind == tb::AccessKind::MmioRead    ? "mmio read"
                    : a.kind == tb::AccessKind::MmioWrite ? "mmio write"
                    : a.kind == tb::AccessKind::IoRead    ? "io read"
                                                          : "io write";
    ev.push_back({{"name", k}, {"ph", "i"}, {"s", "t"}, {"pid", 1}, {"tid", 2},
                  {"args", {{"address", Hex(a.address)}, {"width", a.width}, {"value", Hex(a.value)}}}});
  }
  out << nlohmann::json{{"traceEvents", ev}, {"displayTimeUnit", "ns"}}.dump() << "\n";
}

}  // namespace

int RunDxeSim(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  bool json = false;
  std::string trace, scenario, images, volume;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--json") {
      json = true;
    } else if (a == "--trace" || a == "--images" || a == "--fv") {
      if (i + 1 >= args.size()) {
        err << "dxe-sim: " << a << " needs a value\n" << kUsage << "\n";
        return 2;
      }
      (a == "--trace" ? trace : a == "--images" ? images : volume) = args[++i];
    } else if (!a.empty() && a[0] == '-') {
      err << "dxe-sim: unknown option " << a << "\n" << kUsage << "\n";
      return 2;
    } else if (scenario.empty()) {
      scenario = a;
    } else {
      err << "dxe-sim: one scenario at a time\n" << kUsage << "\n";
      return 2;
    }
  }
  if (scenario.empty()) {
    err << kUsage << "\n";
    return 2;
  }
  if (!images.empty() && !volume.empty()) {
    err << "dxe-sim: --images and --fv exclude each other\n" << kUsage << "\n";
    return 2;
  }
  nlohmann::json doc;
  try {
    doc = nlohmann::json::parse(ReadFileBytes(scenario));
  } catch (const nlohmann::json::exception& e) {
    err << "dxe-sim: " << scenario << ": " << e.what() << "\n";
    return 2;
  } catch (const std::runtime_error& e) {
    err << "dxe-sim: " << e.what() << "\n";  // names the file
    return 2;
  }
  std::unique_ptr<FvBoot> fv;
  if (!volume.empty()) {
    try {
      fv = std::make_unique<FvBoot>(volume);
    } catch (const std::runtime_error& e) {  // names the volume, the offset and the check
      err << "dxe-sim: " << e.what() << "\n";
      return 2;
    }
  }
  auto sim = std::make_unique<Simulation>(fs::path(scenario), images, std::move(fv));
  try {
    sim->Load(doc);
  } catch (const std::runtime_error& e) {  // a FieldError names the field
    err << "dxe-sim: " << scenario << ": " << e.what() << "\n";
    return 2;
  }
  std::string why;
  int rc = sim->Boot(&why);
  ReportDoc report = sim->Report();
  // File names from the command line need not be UTF-8.
  if (json)
    out << report.dump(2, ' ', false, ReportDoc::error_handler_t::replace) << "\n";
  else
    PrintReportText(report, out);
  if (!trace.empty()) {
    std::ofstream t(trace);
    sim->WriteTrace(t);
    if (!t) {
      err << "dxe-sim: " << trace << ": cannot be written\n";
      return 2;
    }
  }
  if (rc != 0) err << "dxe-sim: " << scenario << ": the boot stopped in " << why << "\n";
  return rc;
}

}  // namespace tools
