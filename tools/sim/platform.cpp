#include "tools/sim/platform.h"

#include <algorithm>
#include <cstring>
#include <fstream>
#include <ios>
#include <stdexcept>

#include "lib/base/mem.h"
#include "platform/fv_descriptor_table.h"
#include "testbed/core/device_path_builder.h"

namespace sim {

namespace {

// Where the DXE core's buffers go: 64 GiB of address space far above the
// images and the page range, reserved once per process.
tb::FixedRange& BufferRange() {
  // One range serves all platforms in the process: each takes from it in Keep and gives its share
  // back when destroyed.
  static auto* range = new tb::FixedRange(0x300000000000, uint64_t{64} << 30);  // lives as long as the process
  return *range;
}

}  // namespace

Platform::Platform() : own_runner_(std::make_unique<tb::ImageRunner>()), runner_(*own_runner_) { Init(); }

Platform::Platform(tb::ImageRunner& runner) : runner_(runner) { Init(); }

void Platform::Init() {
  bed_.on_notify = [this](EFI_EVENT e, bool begin) { OnNotify(e, begin); };
  // A busy wait's reads of the PM timer each stand for 16 ticks (4.47 us of
  // polling), so a wait of N ticks takes about N / 16 reads and ends at most
  // 16 ticks late; a lone read costs 280 ns, about one tick.
  bed_.Hardware().Timer().ns_per_polled_read = 4470;
  bed_.InstallStatusCode();
  // The flash volume: trusted by the earlier boot phase's descriptor table
  // and published by the DXE core as a volume handle.
  std::vector<uint8_t> table = {0xA5, 0xA5, 0xA5, 0xA5, 40, 0, 0, 0, 48, 0, 0, 0, 0xA5, 0xA5, 0xA5, 0xA5};
  std::vector<uint8_t> entry(48, 0);
  memcpy(&entry[8], &kFlashVolume, 16);
  WriteLe64(&entry[24], 0xFF000000);
  WriteLe32(&entry[36], 0x100000);
  WriteLe32(&entry[44], FV_DESCRIPTOR_TRUSTED);
  table.insert(table.end(), entry.begin(), entry.end());
  bed_.Hobs().Guid(gFvDescriptorTableGuid, table);
  bed_.PublishHobs();
  volumes_.Add({.path = tb::DevicePath().Fv(kFlashVolume).Bytes()});
}

Platform::~Platform() {
  bed_.on_notify = nullptr;
  // Keep has two sources of memory, and each block must go back to the one it came from; Owns
  // tells them apart by address.
  for (const Kept& k : kept_) {
    if (BufferRange().Owns(k.data))
      BufferRange().Give(k.data, k.bytes);
    else
      delete[] k.data;
  }
}

// Copies bytes to memory that stays in place until the platform is destroyed, so driver code may
// hold pointers into it. The block is rounded up to whole 4096-byte pages, with one page even for
// empty input: 0 or 1 bytes take 4096, 4097 take 8192. The returned span covers only the bytes
// passed in.
std::span<const uint8_t> Platform::Keep(std::span<const uint8_t> bytes) {
  uint64_t pages = (std::max<uint64_t>(bytes.size(), 1) + 4095) & ~uint64_t{4095};
  auto* p = static_cast<uint8_t*>(BufferRange().Take(pages));
  if (p == nullptr) {  // the range is taken: ordinary memory, at an address that varies
    p = new uint8_t[pages];
  }
  if (!bytes.empty()) memcpy(p, bytes.data(), bytes.size());
  kept_.push_back({p, pages});
  return {p, bytes.size()};
}

// Finds the driver whose loaded image holds an address, whether code or static data, and returns
// its index in drivers_, or -1. Notification functions and protocol structures are traced to their
// owners this way.
int Platform::DriverAt(const void* address) const {
  auto a = reinterpret_cast<uint64_t>(address);
  for (size_t i = 0; i < drivers_.size(); ++i)
    if (drivers_[i].image != nullptr && drivers_[i].image->Contains(a)) return static_cast<int>(i);
  return -1;
}

void Platform::OnNotify(EFI_EVENT event, bool begin) {
  if (!begin) {
    if (!open_.empty()) {
      spans_[open_.back()].end_ns = bed_.Hardware().Clock().Nanoseconds();
      open_.pop_back();
    }
    return;
  }
  std::optional<tb::EventInfo> e = bed_.Event(event);
  int driver = e ? DriverAt(reinterpret_cast<const void*>(e->notify)) : -1;
  std::string name = e && e->group ? GuidName(*e->group) + " notification" : "protocol notification";
  uint64_t now = bed_.Hardware().Clock().Nanoseconds();
  open_.push_back(spans_.size());
  spans_.push_back({driver, name, now, now});
}

// A halt or a fault leaves by longjmp: what was running ends now.
void Platform::CloseSpans() {
  for (size_t i : open_) spans_[i].end_ns = bed_.Hardware().Clock().Nanoseconds();
  open_.clear();
}

// A file that cannot be loaded throws. An entry point that fails does not: it shows in the
// returned status and in drivers_.
EFI_STATUS Platform::StartDriver(const std::string& path) {
  std::string error;
  const tb::LoadedImage* image = nullptr;
  try {
    image = runner_.Load(path, &error);
  } catch (const std::ios_base::failure&) {
    error = path + ": cannot be read";  // a directory, for one
  }
  // The runner's message starts with the path already.
  if (image == nullptr) throw std::runtime_error(error.rfind(path, 0) == 0 ? error : path + ": " + error);
  return StartLoaded(image);
}

EFI_STATUS Platform::StartDriver(const std::string& name, std::vector<uint8_t> image) {
  std::string error;
  const tb::LoadedImage* loaded = runner_.LoadBytes(name, std::move(image), &error);
  if (loaded == nullptr) throw std::runtime_error(error);  // starts with the name
  return StartLoaded(loaded);
}

EFI_STATUS Platform::StartDriver(const tb::LoadedImage* image) {
  runner_.Restore(image);
  return StartLoaded(image);
}

EFI_STATUS Platform::StartLoaded(const tb::LoadedImage* image) {
  EFI_HANDLE handle = bed_.NewHandle();
  // Listed before it runs, so that what its entry point does is its own.
  // One form for a driver's name, whether it came from a file or a volume's
  // user-interface section: "ImageAuthDxe".
  std::string name = image->name;
  if (name.size() > 4 && name.compare(name.size() - 4, 4, ".efi") == 0) name.resize(name.size() - 4);
  drivers_.push_back({name, EFI_NOT_STARTED, false, "", image, handle});
  size_t index = drivers_.size() - 1;
  uint64_t now = bed_.Hardware().Clock().Nanoseconds();
  open_.push_back(spans_.size());
  spans_.push_back({static_cast<int>(index), "entry point", now, now});
  tb::RunResult r = runner_.Start(image, handle);
  CloseSpans();
  Driver& d = drivers_[index];
  d.status = r.status;
  d.halted = r.halted;
  d.error = r.ok ? "" : r.error;
  return r.status;
}

bool Platform::Run(const std::function<void()>& action, std::string* error) {
  tb::RunResult r = runner_.Guard(action);
  // The driver whose code was running when the platform stopped halted it.
  if (r.halted && Running() >= 0) drivers_[static_cast<size_t>(Running())].halted_later = true;
  CloseSpans();
  if (!r.ok && error != nullptr) *error = r.halted ? "the platform halted: " + r.error : r.error;
  return r.ok;
}

tb::Chipset& Platform::AddChipset(uint8_t series) {
  chipset_ = std::make_unique<tb::Chipset>(bed_.Bus(), bed_.Hardware().Pci(), series);
  return *chipset_;
}
tb::AcpiTables& Platform::Acpi() {
  if (!acpi_) acpi_ = std::make_unique<tb::AcpiTables>(bed_);
  return *acpi_;
}
tb::Tcg2Model& Platform::Tcg2() {
  if (!tcg2_) {
    tcg2_ = std::make_unique<tb::Tcg2Model>();
    tcg2_->Install(bed_);
  }
  return *tcg2_;
}
tb::TcgModel& Platform::Tcg() {
  if (!tcg_) {
    tcg_ = std::make_unique<tb::TcgModel>();
    tcg_->Install(bed_);
  }
  return *tcg_;
}
tb::MeasureModel& Platform::Measurement() {
  if (!measure_) {
    measure_ = std::make_unique<tb::MeasureModel>();
    measure_->Install(bed_);
  }
  return *measure_;
}
tb::RouterPolicyModel& Platform::RouterPolicy() {
  if (!policy_) {
    policy_ = std::make_unique<tb::RouterPolicyModel>();
    policy_->Install(bed_);
  }
  return *policy_;
}

}  // namespace sim
