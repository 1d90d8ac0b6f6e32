#include "tools/sim/platform.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <ios>
#include <iterator>
#include <stdexcept>

#include "lib/base/mem.h"
#include "platform/crypto_service.h"
#include "platform/fv_descriptor_table.h"
#include "platform/image_block_policy.h"
#include "platform/image_verify_ready.h"
#include "platform/router_bus_master.h"
#include "platform/router_nvs_area.h"
#include "platform/router_policy.h"
#include "testbed/core/device_path_builder.h"
#include "uefi/guids.h"
#include "uefi/image_execution_info.h"
#include "uefi/image_security.h"
#include "uefi/protocols/acpi_sdt.h"
#include "uefi/protocols/acpi_table.h"
#include "uefi/protocols/block_io.h"
#include "uefi/protocols/block_io2.h"
#include "uefi/protocols/deferred_image_load.h"
#include "uefi/protocols/firmware_volume2.h"
#include "uefi/protocols/pcd.h"
#include "uefi/protocols/pci_io.h"
#include "uefi/protocols/security2_arch.h"
#include "uefi/protocols/security_arch.h"
#include "uefi/protocols/status_code.h"
#include "uefi/protocols/tcg.h"
#include "uefi/protocols/tcg2.h"

namespace sim {

namespace {

// The volume the platform's own images live in, described by an FV2 HOB.
constexpr EFI_GUID kFlashVolume = {0x5E1A0001, 0x3C2B, 0x4D1E, {0x9A, 0x10, 0x21, 0x43, 0x65, 0x87, 0xA9, 0xCB}};
constexpr EFI_GUID kFlashFile = {0x5E1A0002, 0x3C2B, 0x4D1E, {0x9A, 0x10, 0x21, 0x43, 0x65, 0x87, 0xA9, 0xCB}};
constexpr EFI_GUID kPartition = {0x5E1A0003, 0x3C2B, 0x4D1E, {0x9A, 0x10, 0x21, 0x43, 0x65, 0x87, 0xA9, 0xCB}};
constexpr EFI_GUID kUnknownVendor = {0x5E1A0004, 0x3C2B, 0x4D1E, {0x9A, 0x10, 0x21, 0x43, 0x65, 0x87, 0xA9, 0xCB}};
// An add-in card's option ROM: the device decodes I/O (0x100) but its ROM is
// not embedded in the platform firmware (0x4000 clear).
constexpr uint64_t kPciIoAttributeIo = 0x100;

// Where the DXE core's buffers go: 64 GiB of address space far above the
// images and the page range, reserved once per process.
tb::FixedRange& BufferRange() {
  static auto* range = new tb::FixedRange(0x300000000000, uint64_t{64} << 30);  // lives as long as the process
  return *range;
}

std::vector<uint8_t> WithoutEnd(std::vector<uint8_t> p) {
  if (p.size() >= 4) p.resize(p.size() - 4);
  return p;
}

}  // namespace

std::optional<Origin> ParseOrigin(const std::string& s) {
  if (s == "firmware") return Origin::Firmware;
  if (s == "option-rom") return Origin::OptionRom;
  if (s == "removable") return Origin::Removable;
  if (s == "fixed") return Origin::Fixed;
  if (s == "unknown") return Origin::Unknown;
  return std::nullopt;
}

const char* OriginName(Origin o) {
  switch (o) {
    case Origin::Firmware:
      return "firmware";
    case Origin::OptionRom:
      return "option-rom";
    case Origin::Removable:
      return "removable";
    case Origin::Fixed:
      return "fixed";
    case Origin::Unknown:
      return "unknown";
  }
  return "unknown";
}

std::optional<tb::CryptoKind> CryptoServiceChoice() {
  const char* v = std::getenv("FW_CRYPTO_SERVICE");
  if (v == nullptr || std::string(v) == "first") return tb::CryptoKind::First;
  if (std::string(v) == "strict") return tb::CryptoKind::Strict;
  return std::nullopt;
}

Platform::Platform() {
  bed_.on_notify = [this](EFI_EVENT e, bool begin) { OnNotify(e, begin); };
  // A busy wait's reads of the PM timer each stand for 16 ticks (4.47 us of
  // polling), so a wait of N ticks takes about N / 16 reads and ends at most
  // 16 ticks late; a lone read costs 280 ns, about one tick.
  bed_.Timer().ns_per_polled_read = 4470;
  crypto_ = tb::InstallCrypto(bed_, CryptoServiceChoice().value_or(tb::CryptoKind::First));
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
  for (const Kept& k : kept_) {
    if (BufferRange().Owns(k.data))
      BufferRange().Give(k.data, k.bytes);
    else
      delete[] k.data;
  }
}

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

int Platform::DriverAt(const void* address) const {
  auto a = reinterpret_cast<uint64_t>(address);
  for (size_t i = 0; i < drivers_.size(); ++i)
    if (drivers_[i].image != nullptr && drivers_[i].image->Contains(a)) return static_cast<int>(i);
  return -1;
}

void Platform::OnNotify(EFI_EVENT event, bool begin) {
  if (!begin) {
    if (!open_.empty()) {
      spans_[open_.back()].end_ns = bed_.Clock().Nanoseconds();
      open_.pop_back();
    }
    return;
  }
  std::optional<tb::EventInfo> e = bed_.Event(event);
  int driver = e ? DriverAt(reinterpret_cast<const void*>(e->notify)) : -1;
  std::string name = e && e->group ? GuidName(*e->group) + " notification" : "protocol notification";
  uint64_t now = bed_.Clock().Nanoseconds();
  open_.push_back(spans_.size());
  spans_.push_back({driver, name, now, now});
}

// A halt or a fault leaves by longjmp: what was running ends now.
void Platform::CloseSpans() {
  for (size_t i : open_) spans_[i].end_ns = bed_.Clock().Nanoseconds();
  open_.clear();
}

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

EFI_STATUS Platform::StartLoaded(const tb::LoadedImage* image) {
  EFI_HANDLE handle = bed_.NewHandle();
  // Listed before it runs, so that what its entry point does is its own.
  // One form for a driver's name, whether it came from a file or a volume's
  // user-interface section: "ImageAuthDxe".
  std::string name = image->name;
  if (name.size() > 4 && name.compare(name.size() - 4, 4, ".efi") == 0) name.resize(name.size() - 4);
  drivers_.push_back({name, EFI_NOT_STARTED, false, "", image, handle});
  size_t index = drivers_.size() - 1;
  uint64_t now = bed_.Clock().Nanoseconds();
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

void Platform::SetSecureBootVariables(std::optional<uint8_t> secure_boot, std::optional<uint8_t> audit_mode) {
  constexpr uint32_t kAttr = EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;
  if (secure_boot) bed_.SetVariable(u"SecureBoot", gEfiGlobalVariableGuid, {*secure_boot}, kAttr);
  if (audit_mode) bed_.SetVariable(u"AuditMode", gEfiGlobalVariableGuid, {*audit_mode}, kAttr);
}

void Platform::SetDatabase(const std::u16string& name, const std::vector<uint8_t>& lists) {
  bed_.SetVariable(name, gEfiImageSecurityDatabaseGuid, lists,
                   EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS |
                       EFI_VARIABLE_TIME_BASED_AUTHENTICATED_WRITE_ACCESS);
}

std::vector<uint8_t> Platform::ImagePath(Origin origin, const std::u16string& file_name) {
  auto it = media_.find(origin);
  if (it == media_.end()) {
    std::vector<uint8_t> device;
    switch (origin) {
      case Origin::Fixed:
        device = tb::DevicePath().PciRoot(0).Pci(0x1D, 0).Pci(0, 0).Nvme(1).Hd(1, 2048, 0x100000, kPartition).Bytes();
        disks_.Add({.path = device});
        break;
      case Origin::Removable:
        device = tb::DevicePath().PciRoot(0).Pci(0x14, 0).Usb(3, 0).Bytes();
        disks_.Add({.path = device, .removable = true});
        break;
      case Origin::OptionRom: {
        device = tb::DevicePath().PciRoot(0).Pci(0x1C, 0).Pci(0, 0).Bytes();
        pci_io_.Add({.path = device, .bus = 1, .attributes = kPciIoAttributeIo});
        break;
      }
      case Origin::Firmware:
        device = tb::DevicePath().Fv(kFlashVolume).Bytes();
        break;
      case Origin::Unknown:
        device = tb::DevicePath().Vendor(HARDWARE_DEVICE_PATH, kUnknownVendor).Bytes();
        break;
    }
    it = media_.emplace(origin, WithoutEnd(device)).first;
  }
  std::vector<uint8_t> out = it->second;
  std::vector<uint8_t> tail;
  switch (origin) {
    case Origin::Firmware:
      tail = tb::DevicePath().FvFile(kFlashFile).Bytes();
      break;
    case Origin::OptionRom: {
      // A relative offset range over the whole ROM image.
      std::vector<uint8_t> data(20, 0);
      uint64_t end = 0xFFFF;
      memcpy(data.data() + 12, &end, 8);
      tail = tb::DevicePath().Node(MEDIA_DEVICE_PATH, MEDIA_RELATIVE_OFFSET_RANGE_DP, data).Bytes();
      break;
    }
    default:
      tail = tb::DevicePath().File(file_name).Bytes();
      break;
  }
  out.insert(out.end(), tail.begin(), tail.end());
  return out;
}

VariableAnswer Platform::Answer(const std::u16string& name, const EFI_GUID& guid) const {
  VariableAnswer a;
  if (std::optional<EFI_STATUS> fail = bed_.VariableReadFailure(name)) {
    a.status = *fail;
  } else if (const tb::Variable* v = bed_.FindVariable(name, guid)) {
    a.status = EFI_SUCCESS;
    a.data = v->data;
  }
  return a;
}

// The security driver's end-of-DXE notification has run: the driver that
// made the protocol answering for images made an event of that group which
// was notified.
bool Platform::EndOfDxeSeen(const void* security_protocol) const {
  int owner = DriverAt(security_protocol);
  for (const tb::EventInfo& e : bed_.Events()) {
    if (e.group && *e.group == gEfiEndOfDxeEventGroupGuid && e.notifications > 0 &&
        DriverAt(reinterpret_cast<const void*>(e.notify)) == owner)
      return true;
  }
  return false;
}

Verdict Platform::Authenticate(Origin origin, const std::vector<uint8_t>& path, std::span<const uint8_t> image,
                               bool boot_policy) {
  Verdict v;
  auto* sec2 = static_cast<EFI_SECURITY2_ARCH_PROTOCOL*>(bed_.Locate(gEfiSecurity2ArchProtocolGuid));
  if (sec2 == nullptr) {
    v.error = "EFI_SECURITY2_ARCH_PROTOCOL is not installed";
    v.status = EFI_NOT_FOUND;
    v.reason = "no image can be authenticated: " + v.error;
    return v;
  }
  // The DXE core owns the path for the whole call; it is small and stays.
  auto* dp = reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL*>(Keep(path).data());
  // The handler only reads the buffer; the protocol's parameter is not const.
  VOID* buffer = const_cast<uint8_t*>(image.data());
  // What the call will meet, and where the records of what it does start.
  CallTrace t;
  t.firmware_origin = origin == Origin::Firmware;
  t.verification_on = bed_.VariableReads(u"SecureBoot") > 0;
  t.end_of_dxe = EndOfDxeSeen(sec2);
  uint64_t audit_reads = bed_.VariableReads(u"AuditMode");
  size_t requests = crypto_->requests.size(), hashes = crypto_->hash_calls.size();
  size_t records = ExecutionInfo().size(), blocks = block_ ? block_->answers.size() : 0;
  std::string error;
  if (!Run([&] { v.status = sec2->FileAuthentication(sec2, dp, buffer, image.size(), boot_policy); }, &error))
    v.error = error;
  t.status = v.status;
  t.error = v.error;
  t.secure_boot = Answer(u"SecureBoot", gEfiGlobalVariableGuid);
  t.audit_mode = Answer(u"AuditMode", gEfiGlobalVariableGuid);
  t.db = Answer(u"db", gEfiImageSecurityDatabaseGuid);
  t.dbx = Answer(u"dbx", gEfiImageSecurityDatabaseGuid);
  t.dbt = Answer(u"dbt", gEfiImageSecurityDatabaseGuid);
  t.audit_read = bed_.VariableReads(u"AuditMode") > audit_reads;
  if (block_) t.block.assign(block_->answers.begin() + static_cast<long>(blocks), block_->answers.end());
  t.requests.assign(crypto_->requests.begin() + static_cast<long>(requests), crypto_->requests.end());
  t.hashes.assign(crypto_->hash_calls.begin() + static_cast<long>(hashes), crypto_->hash_calls.end());
  std::vector<ExecRecord> now = ExecutionInfo();
  if (now.size() > records) t.records.assign(now.begin() + static_cast<long>(records), now.end());
  t.image = image;
  Explanation x = ExplainVerdict(t);
  v.reason = x.reason;
  v.explained = x.explained;
  v.late = x.late;
  return v;
}

std::vector<Platform::ExecRecord> Platform::ExecutionInfo() const {
  std::vector<ExecRecord> out;
  auto* table = static_cast<const uint8_t*>(bed_.ConfigTable(gEfiImageSecurityDatabaseGuid));
  if (table == nullptr) return out;
  uint64_t count = ReadLe64(table);
  const tb::Allocation* a = const_cast<tb::TestBed&>(bed_).Pool().Find(table);
  uint64_t limit = a != nullptr ? a->size : 1 << 20;
  uint64_t at = 8;
  for (uint64_t i = 0; i < count && at + 8 <= limit; ++i) {
    uint32_t action = ReadLe32(table + at), size = ReadLe32(table + at + 4);
    if (size < 8 || at + size > limit) break;
    ExecRecord r{action, "", {}, {}};
    uint64_t p = at + 8, end = at + size;
    std::u16string name;
    while (p + 2 <= end) {
      char16_t c = static_cast<char16_t>(ReadLe16(table + p));
      p += 2;
      if (c == 0) break;
      name.push_back(c);
    }
    r.name = Utf8(name);
    // The device path runs to its end node; the rest is the signature list.
    uint64_t dp = p;
    while (p + 4 <= end) {
      uint16_t len = ReadLe16(table + p + 2);
      bool last = table[p] == END_DEVICE_PATH_TYPE && table[p + 1] == END_ENTIRE_DEVICE_PATH_SUBTYPE;
      if (len < 4 || p + len > end) break;
      p += len;
      if (last) break;
    }
    r.path.assign(table + dp, table + p);
    r.signature.assign(table + p, table + end);
    out.push_back(std::move(r));
    at = end;
  }
  return out;
}

tools::ReportDoc Platform::ExecutionInfoReport() const {
  tools::ReportDoc out = tools::ReportDoc::array();
  for (const ExecRecord& r : ExecutionInfo()) {
    tools::ReportDoc x = tools::ReportDoc::object();
    x["action"] = ExecActionName(r.action);
    x["initialized"] = (r.action & EFI_IMAGE_EXECUTION_INITIALIZED) != 0;
    x["name"] = r.name;
    x["device_path_bytes"] = r.path.size();
    x["signature_list_bytes"] = r.signature.size();
    out.push_back(x);
  }
  return out;
}

tb::Chipset& Platform::AddChipset(uint8_t series) {
  chipset_ = std::make_unique<tb::Chipset>(bed_, series);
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
MeasureModel& Platform::Measurement() {
  if (!measure_) {
    measure_ = std::make_unique<MeasureModel>();
    measure_->Install(bed_);
  }
  return *measure_;
}
tb::BlockPolicy& Platform::Blocks() {
  if (!block_) {
    block_ = std::make_unique<tb::BlockPolicy>();
    bed_.Install(gImageBlockPolicyProtocolGuid, block_->Protocol());
  }
  return *block_;
}
tb::RouterPolicyModel& Platform::RouterPolicy() {
  if (!policy_) {
    policy_ = std::make_unique<tb::RouterPolicyModel>();
    policy_->Install(bed_);
  }
  return *policy_;
}

const char* ExecActionName(uint32_t action) {
  switch (action & EFI_IMAGE_EXECUTION_AUTHENTICATION) {
    case EFI_IMAGE_EXECUTION_AUTH_UNTESTED:
      return "EFI_IMAGE_EXECUTION_AUTH_UNTESTED";
    case EFI_IMAGE_EXECUTION_AUTH_SIG_FAILED:
      return "EFI_IMAGE_EXECUTION_AUTH_SIG_FAILED";
    case EFI_IMAGE_EXECUTION_AUTH_SIG_PASSED:
      return "EFI_IMAGE_EXECUTION_AUTH_SIG_PASSED";
    case EFI_IMAGE_EXECUTION_AUTH_SIG_NOT_FOUND:
      return "EFI_IMAGE_EXECUTION_AUTH_SIG_NOT_FOUND";
    case EFI_IMAGE_EXECUTION_AUTH_SIG_FOUND:
      return "EFI_IMAGE_EXECUTION_AUTH_SIG_FOUND";
    case EFI_IMAGE_EXECUTION_POLICY_FAILED:
      return "EFI_IMAGE_EXECUTION_POLICY_FAILED";
  }
  return "unknown";
}

std::string StatusName(EFI_STATUS s) {
  static const char* const kErrors[] = {"EFI_SUCCESS",          "EFI_LOAD_ERROR",           "EFI_INVALID_PARAMETER",
                                        "EFI_UNSUPPORTED",      "EFI_BAD_BUFFER_SIZE",      "EFI_BUFFER_TOO_SMALL",
                                        "EFI_NOT_READY",        "EFI_DEVICE_ERROR",         "EFI_WRITE_PROTECTED",
                                        "EFI_OUT_OF_RESOURCES", "EFI_VOLUME_CORRUPTED",     "EFI_VOLUME_FULL",
                                        "EFI_NO_MEDIA",         "EFI_MEDIA_CHANGED",        "EFI_NOT_FOUND",
                                        "EFI_ACCESS_DENIED",    "EFI_NO_RESPONSE",          "EFI_NO_MAPPING",
                                        "EFI_TIMEOUT",          "EFI_NOT_STARTED",          "EFI_ALREADY_STARTED",
                                        "EFI_ABORTED",          "EFI_ICMP_ERROR",           "EFI_TFTP_ERROR",
                                        "EFI_PROTOCOL_ERROR",   "EFI_INCOMPATIBLE_VERSION", "EFI_SECURITY_VIOLATION",
                                        "EFI_CRC_ERROR"};
  if (s == 0) return kErrors[0];
  if (EFI_ERROR(s)) {
    uint64_t code = s & ~kEfiErrorBit;
    if (code < sizeof kErrors / sizeof kErrors[0]) return kErrors[code];
  }
  char b[32];
  snprintf(b, sizeof b, "0x%016llX", static_cast<unsigned long long>(s));
  return b;
}

std::string GuidName(const EFI_GUID& g) {
  struct Known {
    const EFI_GUID* guid;
    const char* name;
  };
  static const Known kKnown[] = {
      {&gEfiSecurityArchProtocolGuid, "EFI_SECURITY_ARCH_PROTOCOL"},
      {&gEfiSecurity2ArchProtocolGuid, "EFI_SECURITY2_ARCH_PROTOCOL"},
      {&gEfiDeferredImageLoadProtocolGuid, "EFI_DEFERRED_IMAGE_LOAD_PROTOCOL"},
      {&gRouterNvsAreaProtocolGuid, "ROUTER_NVS_AREA_PROTOCOL"},
      {&gRouterBusMasterDisableProtocolGuid, "ROUTER_BUS_MASTER_DISABLE_PROTOCOL"},
      {&gRouterPolicyProtocolGuid, "ROUTER_POLICY_PROTOCOL"},
      {&gEfiEndOfDxeEventGroupGuid, "EFI_END_OF_DXE_EVENT_GROUP"},
      {&gEfiEventReadyToBootGuid, "EFI_EVENT_GROUP_READY_TO_BOOT"},
      {&gEfiEventExitBootServicesGuid, "EFI_EVENT_GROUP_EXIT_BOOT_SERVICES"},
      {&gEfiDxeSmmReadyToLockProtocolGuid, "EFI_DXE_SMM_READY_TO_LOCK_PROTOCOL"},
      {&gEfiImageSecurityDatabaseGuid, "EFI_IMAGE_SECURITY_DATABASE"},
      {&gEfiHobListGuid, "EFI_HOB_LIST"},
      {&gImageVerifyReadyProtocolGuid, "IMAGE_VERIFY_READY_PROTOCOL"},
      {&gEfiFirmwareVolume2ProtocolGuid, "EFI_FIRMWARE_VOLUME2_PROTOCOL"},
      {&gCryptoServiceProtocolGuid, "CRYPTO_SERVICE_PROTOCOL"},
      {&gPcdProtocolGuid, "PCD_PROTOCOL"},
      {&gEfiStatusCodeRuntimeProtocolGuid, "EFI_STATUS_CODE_PROTOCOL"},
      {&gEfiTcgProtocolGuid, "EFI_TCG_PROTOCOL"},
      {&gEfiTcg2ProtocolGuid, "EFI_TCG2_PROTOCOL"},
      {&gEfiAcpiSdtProtocolGuid, "EFI_ACPI_SDT_PROTOCOL"},
      {&gEfiAcpiTableProtocolGuid, "EFI_ACPI_TABLE_PROTOCOL"},
      {&gEfiBlockIoProtocolGuid, "EFI_BLOCK_IO_PROTOCOL"},
      {&gEfiBlockIo2ProtocolGuid, "EFI_BLOCK_IO2_PROTOCOL"},
      {&gEfiPciIoProtocolGuid, "EFI_PCI_IO_PROTOCOL"},
      {&gEfiDevicePathProtocolGuid, "EFI_DEVICE_PATH_PROTOCOL"},
  };
  for (const Known& k : kKnown)
    if (*k.guid == g) return k.name;
  return tb::GuidText(g);
}

std::u16string Ucs2(const std::string& s) {
  std::u16string out;
  for (size_t i = 0; i < s.size();) {
    auto b = static_cast<uint8_t>(s[i]);
    size_t n = b < 0x80 ? 1 : b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : 2;
    uint32_t cp = n == 1 ? b : b & (0x3Fu >> (n - 1));
    for (size_t k = 1; k < n && i + k < s.size(); ++k) cp = cp << 6 | (static_cast<uint8_t>(s[i + k]) & 0x3F);
    i += n;
    out.push_back(cp < 0x10000 ? static_cast<char16_t>(cp) : u'\uFFFD');
  }
  return out;
}

std::string Utf8(const std::u16string& s) {
  std::string out;
  for (char16_t c : s) {
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (c >> 6)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xE0 | (c >> 12)));
      out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
  }
  return out;
}

}  // namespace sim
