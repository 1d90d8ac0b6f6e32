// What the drivers did, as one ordered document: the text and the JSON form
// print the same figures. Every section is always there: a list or map with
// nothing in it is empty, a thing that does not exist is null.
#include <cstring>

#include "lib/base/mem.h"
#include "lib/service/service.h"
#include "platform/router_nvs_area.h"
#include "testbed/hw/pci.h"
#include "tools/devpath/devpath_tool.h"
#include "tools/dxe_sim/simulation.h"
#include "uefi/image_execution_info.h"
#include "uefi/protocols/tcg2.h"

namespace tools {

namespace {

// The integer a Name() of that name holds, and the methods present.
ReportDoc DsdtNames(const std::vector<uint8_t>& t, const std::vector<std::string>& methods) {
  // The table is not parsed: the raw AML bytes are searched for patterns, and the first one that
  // fits a name decides its value.
  ReportDoc d = ReportDoc::object();
  auto find_name = [&](const char* n) -> ReportDoc {
    // Six bytes are the least a match needs: the opcode, four name characters and the prefix of
    // the data.
    for (size_t i = 0; i + 6 <= t.size(); ++i) {
      // 0x08 is the opcode of Name(). The bytes 08 "TNVB" 0C 00 10 00 80 give the value
      // 0x80001000.
      if (t[i] == 0x08 && memcmp(&t[i + 1], n, 4) == 0) {
        // The prefix tells the width of the little-endian constant: 0x0A one byte, 0x0B two, 0x0C
        // four, 0x0E eight. Each test also makes sure that the constant ends inside the table; one
        // that is cut off gets the text below.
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
  // Only the first four characters are compared, so a name needs at least four. The break lists a
  // method once, however many definitions of it the table holds.
  for (const std::string& name : methods) {
    for (size_t i = 0; i + 6 <= t.size(); ++i) {
      if (t[i] != 0x14) continue;
      // After the method opcode 0x14 comes a package length of one to four bytes, and the top two
      // bits of its first byte count the bytes that follow. With 0x4A, 0x4A >> 6 is 1, so pk is 2
      // and the name starts at i + 3.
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
  // One-byte fields are shown as plain numbers and wider ones as hex. All are read by byte offset,
  // so the alignment of a field does not matter.
  auto u8 = [&](const char* k, size_t off) { n[k] = b[off]; };
  auto u16 = [&](const char* k, size_t off) { n[k] = Hex(ReadLe16(b + off), 4); };
  auto u32 = [&](const char* k, size_t off) { n[k] = Hex(ReadLe32(b + off), 8); };
// The member's name becomes the key, so renaming a member changes the report. The offset carries
// no width: the macro picked for a field has to match its size, or neighbouring bytes are read
// with it.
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
  // Written out by hand because the macros handle single values, not arrays.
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

// Whole values are compared, not bits: EVT_SIGNAL_EXIT_BOOT_SERVICES (0x201) contains the
// EVT_NOTIFY_SIGNAL bit (0x200). Other combinations, such as a timer with a notification, come out
// as hex.
std::string EventTypeName(uint32_t t) {
  if (t == EVT_SIGNAL_EXIT_BOOT_SERVICES) return "EVT_SIGNAL_EXIT_BOOT_SERVICES";
  if (t == EVT_NOTIFY_SIGNAL) return "EVT_NOTIFY_SIGNAL";
  if (t == EVT_NOTIFY_WAIT) return "EVT_NOTIFY_WAIT";
  return Hex(t, 8);
}

// UEFI has room between the named levels; one such as 10 is printed as a decimal number.
std::string TplName(EFI_TPL t) {
  switch (t) {
    case TPL_APPLICATION:
      return "TPL_APPLICATION";
    case TPL_CALLBACK:
      return "TPL_CALLBACK";
    case TPL_NOTIFY:
      return "TPL_NOTIFY";
    case TPL_HIGH_LEVEL:
      return "TPL_HIGH_LEVEL";
  }
  return std::to_string(t);
}

// A type without a case here stays in the log under its hex value.
std::string TcgEventName(uint32_t t) {
  switch (t) {
    case EV_EFI_ACTION:
      return "EV_EFI_ACTION";
    case EV_EFI_BOOT_SERVICES_APPLICATION:
      return "EV_EFI_BOOT_SERVICES_APPLICATION";
    case EV_EFI_BOOT_SERVICES_DRIVER:
      return "EV_EFI_BOOT_SERVICES_DRIVER";
    case EV_EFI_RUNTIME_SERVICES_DRIVER:
      return "EV_EFI_RUNTIME_SERVICES_DRIVER";
  }
  return Hex(t, 8);
}

// Two lower-case digits a byte, high half first, without separators: 0x0A 0xFF gives "0aff".
std::string HexBytes(const std::vector<uint8_t>& b) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (uint8_t x : b) {
    s.push_back(d[x >> 4]);
    s.push_back(d[x & 15]);
  }
  return s;
}

// The event data of one log entry as a person reads it: an image load event
// field by field with its path as text, printable data as text, else hex.
ReportDoc TcgEventData(tb::TestBed& bed, uint32_t type, const std::vector<uint8_t>& e) {
  bool image = type == EV_EFI_BOOT_SERVICES_APPLICATION || type == EV_EFI_BOOT_SERVICES_DRIVER ||
               type == EV_EFI_RUNTIME_SERVICES_DRIVER;
  // Four 8-byte fields come first, the last being the length of the device path after them. That
  // length must account for the rest exactly: in an event of 72 bytes it has to be 40. On a
  // mismatch the data is treated as plain bytes below.
  if (image && e.size() >= 32 && ReadLe64(&e[24]) == e.size() - 32) {
    ReportDoc x = ReportDoc::object();
    x["image_address"] = Hex(ReadLe64(&e[0]));
    x["image_size"] = ReadLe64(&e[8]);
    x["link_time_address"] = Hex(ReadLe64(&e[16]));
    std::vector<uint8_t> path(e.begin() + 32, e.end());
    x["device_path"] = nullptr;
    if (!path.empty()) {
      ServiceCapture(bed.SystemTable());  // the converter allocates from the bed's pool
      std::optional<std::string> text = DevicePathText(path, false, true);
      // gService is global, so the bed's table is dropped again once the text has been made.
      gService = {};
      // A path that cannot be converted is kept as hex, which sets it apart from the null of an
      // empty one.
      x["device_path"] = text ? ReportDoc(*text) : ReportDoc(HexBytes(path));
    }
    return x;
  }
  // One byte outside 0x20 to 0x7E, a closing zero included, turns the whole data into hex. Empty
  // data gives an empty string.
  bool printable = !e.empty();
  for (uint8_t c : e) printable &= c >= 0x20 && c < 0x7F;
  return printable ? ReportDoc(std::string(e.begin(), e.end())) : ReportDoc(HexBytes(e));
}

// Undoes the PCI Express configuration layout: bus from bit 20 up, device in bits 15 to 19,
// function in bits 12 to 14. Offset 0x1FA004 gives "01:1F.2". The address must not lie below
// kBase, or the subtraction wraps; Report filters for that first.
std::string Bdf(uint64_t address) {
  uint64_t off = address - tb::PciExpress::kBase;
  char b[32];
  snprintf(b, sizeof b, "%02X:%02X.%X", static_cast<unsigned>(off >> 20), static_cast<unsigned>((off >> 15) & 31),
           static_cast<unsigned>((off >> 12) & 7));
  return b;
}

// An empty error text means there was no error, which the report shows as null.
ReportDoc NullOr(const std::string& s) { return s.empty() ? ReportDoc(nullptr) : ReportDoc(s); }

}  // namespace

// Finds the owner by the address itself: DriverAt gives the index of the driver it belongs to, or
// a negative number, which is put down to the platform.
std::string Simulation::MadeBy(const void* address) const {
  int d = p_.DriverAt(address);
  return d < 0 ? "platform" : p_.Drivers()[static_cast<size_t>(d)].name;
}

// "3 drivers loaded (ImageAuthDxe EFI_SUCCESS, ...); images: 1 allowed,
// 1 refused; the boot ran every phase".
ReportDoc Simulation::Summary() const {
  std::string s = std::to_string(p_.Drivers().size()) + (p_.Drivers().size() == 1 ? " driver" : " drivers") + " loaded";
  std::string list;
  for (const auto& d : p_.Drivers())
    list += (list.empty() ? "" : ", ") + d.name + " " +
            (d.halted ? "halted" : sim::StatusName(d.status) + (d.halted_later ? " then halted" : ""));
  if (!list.empty()) s += " (" + list + ")";
  if (fv_) {
    // The volume's drivers that never ran, each with what it waited for.
    std::string waiting;
    const ReportDoc never = fv_->Report()["not_dispatched"];
    for (const auto& w : never)
      waiting += (waiting.empty() ? "" : ", ") + w["driver"].get<std::string>() + ": " + w["unmet"].get<std::string>();
    if (!never.empty()) s += "; " + std::to_string(never.size()) + " not dispatched (" + waiting + ")";
  }
  size_t allowed = 0;
  for (const auto& v : verdicts_) allowed += v["allowed"].get<bool>() ? 1 : 0;
  s += "; images: " + std::to_string(allowed) + " allowed, " + std::to_string(verdicts_.size() - allowed) + " refused";
  size_t unnamed = const_cast<sim::Platform&>(p_).Bed().UnnamedTplViolations().size();
  if (unnamed != 0) s += "; " + std::to_string(unnamed) + " service calls above their priority level";
  if (!stopped_) {
    s += "; the boot ran every phase";
  } else {
    bool halted = times_.back().error.rfind("the platform halted", 0) == 0;
    for (const auto& d : p_.Drivers()) halted |= d.halted || d.halted_later;
    s += std::string("; the boot ") + (halted ? "halted" : "stopped") + " in phase " + times_.back().name;
    if (LateImageHalted()) s += " (late image before ready-to-lock)";
  }
  return s;
}

ReportDoc Simulation::Report() {
  tb::TestBed& bed = p_.Bed();
  ReportDoc doc = ReportDoc::object();
  doc["summary"] = Summary();
  ReportDoc s = ReportDoc::object();
  s["description"] = description_;
  if (fv_)
    s["volume"] = fv_->Path();
  else
    s["images_dir"] = images_dir_shown_;
  s["phases_run"] = ReportDoc::array();
  for (const PhaseTime& t : times_) s["phases_run"].push_back(t.name);
  doc["scenario"] = s;

  ReportDoc drivers = ReportDoc::array();
  for (size_t i = 0; i < p_.Drivers().size(); ++i) {
    const auto& d = p_.Drivers()[i];
    ReportDoc x = ReportDoc::object();
    x["image"] = d.name;
    x["entry_status"] = sim::StatusName(d.status);
    x["halted"] = d.halted || d.halted_later;
    x["error"] = NullOr(d.error);
    x["hint"] = NullOr(i < entry_hints_.size() ? entry_hints_[i] : "");
    drivers.push_back(x);
  }
  doc["drivers"] = drivers;
  doc["dispatch"] = fv_ ? fv_->Report() : ReportDoc(nullptr);

  // What the drivers installed: each interface they publish lives in their image.
  ReportDoc protocols = ReportDoc::array();
  for (const auto& [handle, ifaces] : bed.HandleDatabase()) {
    for (const auto& [guid, iface] : ifaces) {
      if (p_.DriverAt(iface) < 0) continue;
      ReportDoc x = ReportDoc::object();
      x["protocol"] = sim::GuidName(guid);
      x["made_by"] = MadeBy(iface);
      protocols.push_back(x);
    }
  }
  doc["protocols_produced"] = protocols;

  ReportDoc events = ReportDoc::array();
  for (const tb::EventInfo& e : bed.Events()) {
    ReportDoc x = ReportDoc::object();
    x["made_by"] = MadeBy(reinterpret_cast<const void*>(e.notify));
    x["type"] = EventTypeName(e.type);
    x["tpl"] = TplName(e.tpl);
    x["group"] = e.group ? ReportDoc(sim::GuidName(*e.group)) : ReportDoc(nullptr);
    x["notifications"] = e.notifications;
    x["closed"] = e.closed;
    events.push_back(x);
  }
  doc["events"] = events;

  // Service calls above the priority level UEFI allows them.
  ReportDoc tpl = ReportDoc::array();
  for (const tb::TplViolation& v : bed.TplViolations()) {
    ReportDoc x = ReportDoc::object();
    // The driver whose notification made the call; null outside notifications.
    x["made_by"] =
        v.notify != nullptr ? ReportDoc(MadeBy(reinterpret_cast<const void*>(v.notify))) : ReportDoc(nullptr);
    x["service"] = v.service;
    x["tpl"] = TplName(v.tpl);
    x["limit"] = TplName(v.limit);
    x["during"] = v.group ? ReportDoc(sim::GuidName(*v.group)) : ReportDoc(nullptr);
    x["known_departure"] = bed.IsNamed(v);
    tpl.push_back(x);
  }
  doc["priority_level_violations"] = tpl;

  doc["image_verdicts"] = verdicts_;
  doc[sim::SecureBootBench::kExecutionInfoSection] = secure_boot_.ExecutionInfoReport();

  doc["router_nvs_area"] = nullptr;
  auto nvs = bed.Instances(gRouterNvsAreaProtocolGuid);
  if (!nvs.empty()) {
    auto* proto = static_cast<ROUTER_NVS_AREA_PROTOCOL*>(nvs[0].second);
    ReportDoc n = ReportDoc::object();
    n["address"] = Hex(reinterpret_cast<uint64_t>(proto->Area), 8);
    n["fields"] = proto->Area != nullptr ? NvsFields(*proto->Area) : ReportDoc(nullptr);
    doc["router_nvs_area"] = n;
  }

  doc["dsdt"] = nullptr;
  if (has_dsdt_) {
    ReportDoc d = ReportDoc::object();
    d["before"] = DsdtNames(dsdt_before_, methods_);
    const tb::AcpiTables::Table* now = p_.Acpi().Find(0x54445344);
    d["after"] = now != nullptr ? DsdtNames(now->bytes, methods_) : ReportDoc(nullptr);
    d["table_calls"] = p_.Acpi().log;
    doc["dsdt"] = d;
  }

  ReportDoc tpm = ReportDoc::array();
  auto add_log = [&](const std::vector<tb::TcgLogEntry>& log, const char* via) {
    for (const auto& e : log) {
      ReportDoc x = ReportDoc::object();
      x["via"] = via;
      x["pcr"] = e.pcr;
      x["event_type"] = TcgEventName(e.event_type);
      x["digest"] = HexBytes(e.digest);
      x["event"] = TcgEventData(bed, e.event_type, e.event);
      tpm.push_back(x);
    }
  };
  if (p_.Tcg2IfAny() != nullptr) add_log(p_.Tcg2IfAny()->log, "TCG2");
  if (p_.TcgIfAny() != nullptr) add_log(p_.TcgIfAny()->log, "TCG");
  doc["tpm_log"] = tpm;

  ReportDoc pads = ReportDoc::object();
  if (p_.Chipset() != nullptr)
    for (const Pad& pd : pads_) pads[pd.name] = p_.Chipset()->Level(pd.pad) ? 1 : 0;
  doc["pad_levels"] = pads;

  ReportDoc nvme = ReportDoc::array();
  for (const Nvme& n : nvme_) {
    ReportDoc x = ReportDoc::object();
    x["feature_0xD8"] = ReportDoc::object({{"current", Hex(n.ctl->current, 8)}, {"saved", Hex(n.ctl->saved, 8)}});
    ReportDoc cmds = ReportDoc::array();
    for (const auto& c : n.ctl->commands) {
      ReportDoc k = ReportDoc::object();
      k["opcode"] = c.cmd.Cdw0.Opcode == 0x0A   ? "Get Features"
                    : c.cmd.Cdw0.Opcode == 0x09 ? "Set Features"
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
  for (size_t i = log_at_exit_; exited_ && i < log.size(); ++i) {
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
  for (uint32_t c : bed.Hardware().PostCodes().codes) post.push_back(Hex(c, 4));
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
    x["error"] = NullOr(t.error);
    per.push_back(x);
    total += t.end_ns - t.start_ns;
  }
  time["phases"] = per;
  time["total_virtual_us"] = total / 1000.0;
  time["pm_timer_reads"] = bed.Hardware().Timer().reads;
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

}  // namespace tools
