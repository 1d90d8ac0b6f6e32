/*
 * Reads the driver files of a firmware volume and dispatches them on the simulated platform as the
 * scenario directs. The constructor fills drivers_ and images_ side by side and sets a default
 * before_; Load may replace that default and records schedule requests and arrivals, and Provide
 * adds the installers of modelled protocols. Run installs what comes first, then starts the
 * drivers the dispatcher picks and applies the arrivals tied to each. Arrivals, images and the
 * dispatcher all refer to a driver by its index, so drivers_ must keep its order after
 * construction.
 */
#include "tools/dxe_sim/fv_boot.h"

#include <stdexcept>

#include "platform/router_policy.h"
#include "tools/common/siglist_file.h"
#include "tools/fv/fv_read.h"
#include "tools/fv/guid_names.h"
#include "uefi/firmware_file_system.h"
#include "uefi/protocols/pcd.h"
#include "uefi/protocols/security2_arch.h"
#include "uefi/protocols/security_arch.h"

namespace tools {

namespace {

// Gives the volume errors one wording: the path, then the offset and the failed check as
// FvErrorText renders them.
std::runtime_error Bad(const std::string& path, uint64_t offset, const std::string& check) {
  return std::runtime_error(path + ": " + fv::FvErrorText({offset, check}));
}

// n counts bytes, and an odd last byte is ignored. Text ends at the first zero character, and
// whatever is not printable ASCII becomes '?', so 0x0041 0x00E9 gives "A?".
std::string Ucs2Text(const uint8_t* p, uint64_t n) {
  std::string s;
  for (uint64_t i = 0; i + 1 < n; i += 2) {
    uint16_t c = static_cast<uint16_t>(p[i] | p[i + 1] << 8);
    if (c == 0) break;
    s.push_back(c >= 0x20 && c < 0x7F ? static_cast<char>(c) : '?');
  }
  return s;
}

// Presence is all the drivers ask of these: they never call them. The
// security pair is ImageAuthDxe's, and the platform calls it.
bool PresenceOnly(const EFI_GUID& g) {
  // Tested before the loop, which would accept the pair if the architectural list holds it.
  if (fv::SameGuid(g, gEfiSecurityArchProtocolGuid) || fv::SameGuid(g, gEfiSecurity2ArchProtocolGuid)) return false;
  // A GUID without a name is recognised by GuidName giving the same text as GuidText.
  std::string name = fv::GuidName(g);
  for (const fv::NamedGuid& a : fv::ArchitecturalProtocols())
    if (fv::SameGuid(a.guid, g)) return true;
  // Any GUID without a name here is nobody's business in this system.
  return name == fv::GuidText(g);
}

// Protocols whose contents come from the platform section. Protocols() takes them only in
// arrivals, and CheckProvided insists that each has an installer.
bool IsModel(const EFI_GUID& g) {
  return fv::SameGuid(g, gPcdProtocolGuid) || fv::SameGuid(g, gRouterPolicyProtocolGuid);
}

// One interface for every presence-only protocol; never read.
const uint8_t kPresence[8] = {};

}  // namespace

// Each check on a driver file throws before its image and entry are appended, so index i means the
// same driver in images_ and drivers_.
FvBoot::FvBoot(const std::string& path) : path_(path) {
  std::vector<uint8_t> v = ReadFileBytes(path);  // throws with the name
  fv::VolumeInfo vol;
  fv::FvError e;
  if (!fv::ReadVolume(v.data(), v.size(), &vol, &e)) throw Bad(path, e.offset, e.check);
  for (const fv::FileInfo& f : vol.files) {
    if (f.type != EFI_FV_FILETYPE_DRIVER) continue;
    fv::DispatchDriver d;
    d.file = f.name;
    // The file's GUID serves as the name until a user interface section supplies one.
    d.name = fv::GuidText(f.name);
    const fv::SectionInfo* pe = nullptr;
    for (const fv::SectionInfo& s : f.sections) {
      if (s.type == EFI_SECTION_PE32) {
        if (pe != nullptr) throw Bad(path, s.offset, "a second PE32 section in one driver file");
        pe = &s;
      } else if (s.type == EFI_SECTION_DXE_DEPEX) {
        if (d.has_depex) throw Bad(path, s.offset, "a second DXE dependency section in one driver file");
        std::string why;
        if (!fv::DecodeDepex(v.data() + s.body, s.body_size, &d.depex, &why))
          throw Bad(path, s.body, "dependency expression: " + why);
        d.has_depex = true;
      } else if (s.type == EFI_SECTION_USER_INTERFACE) {
        d.name = Ucs2Text(v.data() + s.body, s.body_size);
      }
    }
    // Images inside compression or GUID-defined sections would need their decoders.
    if (pe == nullptr) throw Bad(path, f.offset, "driver file " + d.name + " has no PE32 section at its top level");
    // Names must be unique because DriverByName finds a driver by name alone and the report prints
    // nothing else in its order.
    for (const fv::DispatchDriver& other : drivers_)
      if (other.name == d.name) throw Bad(path, f.offset, "a second driver named " + d.name);
    // Copied out, since v is gone once the constructor returns.
    images_.emplace_back(v.begin() + static_cast<ptrdiff_t>(pe->body),
                         v.begin() + static_cast<ptrdiff_t>(pe->body + pe->body_size));
    drivers_.push_back(std::move(d));
  }
  // The platform's own architectural protocols; the security pair is ImageAuthDxe's.
  for (const fv::NamedGuid& a : fv::ArchitecturalProtocols())
    if (!fv::SameGuid(a.guid, gEfiSecurityArchProtocolGuid) && !fv::SameGuid(a.guid, gEfiSecurity2ArchProtocolGuid))
      before_.push_back(a.guid);
}

// "installed" passes false for models_allowed and an arrival's "install" passes true. What comes
// back is a model or a presence-only protocol, in the order of the list.
std::vector<EFI_GUID> FvBoot::Protocols(Field list, bool models_allowed) {
  std::vector<EFI_GUID> out;
  for (Field f : list.Items()) {
    EFI_GUID g;
    if (!fv::GuidByName(f.Str(), &g)) f.Fail("expected a protocol name or a GUID");
    if (IsModel(g)) {
      if (!models_allowed) f.Fail("comes from the platform section; name it in an arrival to make it late");
    } else if (!PresenceOnly(g)) {
      f.Fail(f.Str() + " is modelled by the platform section or produced by a driver, so it cannot be installed here");
    }
    out.push_back(g);
  }
  return out;
}

// Fail must not return, as there is no index to give after it.
size_t FvBoot::DriverByName(Field f) const {
  std::string n = f.Str();
  for (size_t i = 0; i < drivers_.size(); ++i)
    if (drivers_[i].name == n) return i;
  f.Fail("no driver " + n + " in " + path_);
}

// Schedule takes file GUIDs, so the scenario's driver names are translated here, and an unknown
// one fails before the boot.
std::vector<EFI_GUID> FvBoot::Drivers(Field list) {
  std::vector<EFI_GUID> out;
  for (Field f : list.Items()) out.push_back(drivers_[DriverByName(f)].file);
  return out;
}

void FvBoot::Load(Field& d) {
  // The list replaces the default architectural protocols and does not add to them: an empty list
  // leaves before_ empty.
  if (auto f = d.Opt("installed")) before_ = Protocols(*f, false);
  if (auto f = d.Opt("schedule")) scheduled_ = Drivers(*f);
  if (auto list = d.Opt("arrivals")) {
    for (Field a : list->Items()) {
      Arrival x;
      x.after = DriverByName(a.Get("after"));
      x.path = a.path();
      if (auto f = a.Opt("install")) x.install = Protocols(*f, true);
      if (auto f = a.Opt("schedule")) x.schedule = Drivers(*f);
      a.Done();
      arrivals_.push_back(std::move(x));
    }
  }
  d.Done();
}

// The installer is kept and called later from Install, so whatever it captures has to live until
// Run is done.
void FvBoot::Provide(const EFI_GUID& protocol, std::function<void()> install) {
  models_.push_back({protocol, std::move(install)});
}

// Run uses this to hold back a model that an arrival names; otherwise it would be present from the
// start.
bool FvBoot::Arrives(const EFI_GUID& g) const {
  for (const Arrival& a : arrivals_)
    for (const EFI_GUID& x : a.install)
      if (fv::SameGuid(x, g)) return true;
  return false;
}

// Without this check Install would fall back to kPresence, and a driver would find zero bytes
// where it expects a PCD or router policy interface.
void FvBoot::CheckProvided() const {
  for (const Arrival& a : arrivals_) {
    for (const EFI_GUID& g : a.install) {
      if (!IsModel(g)) continue;
      bool found = false;
      for (const Model& m : models_) found |= fv::SameGuid(m.protocol, g);
      if (!found)
        throw FieldError(a.path + ".install", fv::GuidName(g) +
                                                  " arrives, but the platform section gives it no values (platform." +
                                                  (fv::SameGuid(g, gPcdProtocolGuid) ? "pcd" : "router_policy") + ")");
    }
  }
}

// A matching model's installer replaces the default one, which publishes the shared kPresence.
// *error keeps the first failure, and the name is recorded even when the install failed.
void FvBoot::Install(sim::Platform& p, const EFI_GUID& g, std::vector<std::string>* names, std::string* error) {
  std::function<void()> install = [&] { p.Bed().Install(g, const_cast<uint8_t*>(kPresence)); };
  for (const Model& m : models_)
    if (fv::SameGuid(m.protocol, g)) install = m.install;
  // Installing may signal a driver's protocol notification.
  std::string why;
  if (!p.Run(install, &why) && error->empty()) *error = why;
  names->push_back(fv::GuidName(g));
}

bool FvBoot::Run(sim::Platform& p, std::string* error, bool* bad_image) {
  // Models that no arrival names go in ahead of the presence-only protocols.
  for (const Model& m : models_)
    if (!Arrives(m.protocol)) Install(p, m.protocol, &installed_before_, error);
  for (const EFI_GUID& g : before_) Install(p, g, &installed_before_, error);
  // All the first installs are tried before this test. On a failure no dispatcher is made, and
  // Report then shows an empty order and nobody waiting.
  if (!error->empty()) return false;
  // The lambda asks the bed each time, so a protocol counts as present as soon as a driver or an
  // arrival installs it. It holds a reference to p, and Report still uses dispatcher_ after Run,
  // so p has to outlive this object's use.
  dispatcher_ =
      std::make_unique<fv::Dispatcher>(drivers_, [&p](const EFI_GUID& g) { return !p.Bed().Instances(g).empty(); });
  for (const EFI_GUID& g : scheduled_) dispatcher_->Schedule(g);
  dispatcher_->Run([&](size_t i) {
    try {
      p.StartDriver(drivers_[i].name, images_[i]);
    } catch (const std::runtime_error& e) {
      *error = e.what();
      *bad_image = true;
      return false;
    }
    for (const Arrival& a : arrivals_) {
      // Several arrivals may follow the same driver; they are applied in scenario order, each with
      // its own entry in the report.
      if (a.after != i) continue;
      ReportDoc x = ReportDoc::object();
      x["after"] = drivers_[i].name;
      std::vector<std::string> names;
      // A failed install does not cut the arrival short: its entry is completed and stored, and
      // the return after the loop then reports the failure.
      for (const EFI_GUID& g : a.install) Install(p, g, &names, error);
      x["installed"] = names;
      std::vector<std::string> sched;
      for (const EFI_GUID& g : a.schedule) {
        dispatcher_->Schedule(g);
        // The GUID's name is a fallback, replaced by the driver's name when the loop finds its
        // file.
        sched.push_back(fv::GuidName(g));
        for (const fv::DispatchDriver& d : drivers_)
          if (fv::SameGuid(d.file, g)) sched.back() = d.name;
      }
      x["scheduled"] = sched;
      arrived_.push_back(x);
    }
    return error->empty();
  });
  return error->empty();
}

ReportDoc FvBoot::Report() const {
  ReportDoc r = ReportDoc::object();
  r["volume"] = path_;
  r["installed_before"] = installed_before_;
  ReportDoc order = ReportDoc::array();
  ReportDoc waiting = ReportDoc::array();
  if (dispatcher_) {
    for (size_t i : dispatcher_->Order()) order.push_back(drivers_[i].name);
    for (size_t i = 0; i < drivers_.size(); ++i) {
      if (dispatcher_->Dispatched(i)) continue;
      ReportDoc w = ReportDoc::object();
      w["driver"] = drivers_[i].name;
      w["file"] = fv::GuidText(drivers_[i].file);
      // Unmet gives an empty text for a driver whose turn had not come although nothing it depends
      // on was lacking.
      std::string unmet = dispatcher_->Unmet(i);
      w["unmet"] = unmet.empty() ? "the boot stopped before it could run" : unmet;
      waiting.push_back(w);
    }
  }
  r["order"] = order;
  r["arrivals"] = arrived_;
  r["not_dispatched"] = waiting;
  return r;
}

}  // namespace tools
