/*
 * Sets up what the security driver consults when it judges an image, calls the driver, and gathers
 * the evidence that explains its answer. ImagePath builds a device path of the wanted origin, and
 * Authenticate hands it with the image to FileAuthentication under Platform::Run. The logs of the
 * crypto service and the block policy outlast a call, so Authenticate notes their lengths first
 * and passes on just what was added. ExplainVerdict turns that trace into the reason.
 */
#include "tools/sim/secure_boot_bench.h"

#include <cstdlib>
#include <cstring>

#include "lib/base/mem.h"
#include "platform/image_block_policy.h"
#include "testbed/core/device_path_builder.h"
#include "uefi/guids.h"
#include "uefi/image_execution_info.h"
#include "uefi/image_security.h"
#include "uefi/protocols/security2_arch.h"

namespace sim {

namespace {

constexpr EFI_GUID kFlashFile = {0x5E1A0002, 0x3C2B, 0x4D1E, {0x9A, 0x10, 0x21, 0x43, 0x65, 0x87, 0xA9, 0xCB}};
constexpr EFI_GUID kPartition = {0x5E1A0003, 0x3C2B, 0x4D1E, {0x9A, 0x10, 0x21, 0x43, 0x65, 0x87, 0xA9, 0xCB}};
constexpr EFI_GUID kUnknownVendor = {0x5E1A0004, 0x3C2B, 0x4D1E, {0x9A, 0x10, 0x21, 0x43, 0x65, 0x87, 0xA9, 0xCB}};
// An add-in card's option ROM: the device decodes I/O (0x100) but its ROM is
// not embedded in the platform firmware (0x4000 clear).
constexpr uint64_t kPciIoAttributeIo = 0x100;

// Drops the 4-byte end node so that more nodes can follow the device; a shorter input comes back
// unchanged.
std::vector<uint8_t> WithoutEnd(std::vector<uint8_t> p) {
  if (p.size() >= 4) p.resize(p.size() - 4);
  return p;
}

}  // namespace

std::optional<tb::CryptoKind> CryptoServiceChoice() {
  const char* v = std::getenv("FW_CRYPTO_SERVICE");
  if (v == nullptr || std::string(v) == "first") return tb::CryptoKind::First;
  if (std::string(v) == "strict") return tb::CryptoKind::Strict;
  return std::nullopt;
}

SecureBootBench::SecureBootBench(Platform& platform) : platform_(platform), bed_(platform.Bed()) {
  crypto_ = tb::InstallCrypto(bed_, CryptoServiceChoice().value_or(tb::CryptoKind::First));
}

// An empty optional writes nothing, which differs from writing 0: ExplainVerdict takes a missing
// SecureBoot as on and a missing AuditMode as off.
void SecureBootBench::SetSecureBootVariables(std::optional<uint8_t> secure_boot, std::optional<uint8_t> audit_mode) {
  constexpr uint32_t kAttr = EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;
  if (secure_boot) bed_.SetVariable(u"SecureBoot", gEfiGlobalVariableGuid, {*secure_boot}, kAttr);
  if (audit_mode) bed_.SetVariable(u"AuditMode", gEfiGlobalVariableGuid, {*audit_mode}, kAttr);
}

// The databases live under the image security GUID, not the global one. Lists is passed on
// unparsed; ListFault later finds where a malformed one breaks.
void SecureBootBench::SetDatabase(const std::u16string& name, const std::vector<uint8_t>& lists) {
  bed_.SetVariable(name, gEfiImageSecurityDatabaseGuid, lists,
                   EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS |
                       EFI_VARIABLE_TIME_BASED_AUTHENTICATED_WRITE_ACCESS);
}

std::vector<uint8_t> SecureBootBench::ImagePath(Origin origin, const std::u16string& file_name) {
  // An origin's device is made once and its path kept without the end node, so a second file goes
  // on the same device instead of adding another to the platform.
  auto it = media_.find(origin);
  if (it == media_.end()) {
    std::vector<uint8_t> device;
    switch (origin) {
      case Origin::Fixed:
        device = tb::DevicePath().PciRoot(0).Pci(0x1D, 0).Pci(0, 0).Nvme(1).Hd(1, 2048, 0x100000, kPartition).Bytes();
        platform_.Disks().Add({.path = device});
        break;
      case Origin::Removable:
        device = tb::DevicePath().PciRoot(0).Pci(0x14, 0).Usb(3, 0).Bytes();
        platform_.Disks().Add({.path = device, .removable = true});
        break;
      case Origin::OptionRom: {
        device = tb::DevicePath().PciRoot(0).Pci(0x1C, 0).Pci(0, 0).Bytes();
        platform_.PciIo().Add({.path = device, .bus = 1, .attributes = kPciIoAttributeIo});
        break;
      }
      // The platform's constructor has added this volume already, so there is just a path to
      // build.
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
      // After 4 reserved bytes the node holds the start offset at 4 and the end offset at 12. The
      // start stays 0 and the end is the last byte, so 0xFFFF means 64 KiB.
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

VariableAnswer SecureBootBench::Answer(const std::u16string& name, const EFI_GUID& guid) const {
  VariableAnswer a;
  // A read failure arranged in the bed wins over a stored value. With neither, the answer keeps
  // its default status and no data.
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
bool SecureBootBench::EndOfDxeSeen(const void* security_protocol) const {
  // The notification function's address ties an event to an image: another driver's end-of-DXE
  // notification says nothing about the state of this one.
  int owner = platform_.DriverAt(security_protocol);
  for (const tb::EventInfo& e : bed_.Events()) {
    if (e.group && *e.group == gEfiEndOfDxeEventGroupGuid && e.notifications > 0 &&
        platform_.DriverAt(reinterpret_cast<const void*>(e.notify)) == owner)
      return true;
  }
  return false;
}

Verdict SecureBootBench::Authenticate(Origin origin, const std::vector<uint8_t>& path, std::span<const uint8_t> image,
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
  auto* dp = reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL*>(platform_.Keep(path).data());
  // The handler only reads the buffer; the protocol's parameter is not const.
  VOID* buffer = const_cast<uint8_t*>(image.data());
  // What the call will meet, and where the records of what it does start.
  CallTrace t;
  // Taken before the call, which may itself read variables. That SecureBoot has been read at all
  // is the sign that the driver's verification is on.
  t.firmware_origin = origin == Origin::Firmware;
  t.verification_on = bed_.VariableReads(u"SecureBoot") > 0;
  t.end_of_dxe = EndOfDxeSeen(sec2);
  uint64_t audit_reads = bed_.VariableReads(u"AuditMode");
  // Marks to cut the logs at: with 3 requests now and 5 afterwards, the trace gets the last two.
  size_t requests = crypto_->requests.size(), hashes = crypto_->hash_calls.size();
  size_t records = ExecutionInfo().size(), blocks = block_ ? block_->answers.size() : 0;
  std::string error;
  // If the driver halts or faults, the assignment to v.status never happens and error says why.
  if (!platform_.Run([&] { v.status = sec2->FileAuthentication(sec2, dp, buffer, image.size(), boot_policy); }, &error))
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
  // The table is decoded afresh and could hold fewer records than before; the start iterator would
  // then lie past the end.
  if (now.size() > records) t.records.assign(now.begin() + static_cast<long>(records), now.end());
  // The caller's own buffer, not a copy: the addresses in the crypto requests are compared with it
  // to find a signature's offset.
  t.image = image;
  Explanation x = ExplainVerdict(t);
  v.reason = x.reason;
  v.explained = x.explained;
  v.late = x.late;
  return v;
}

// Reads a 64-bit count, then packed records of action, size, name, device path and signature list.
// Damage ends the walk, and the records before it are still returned.
std::vector<ExecRecord> SecureBootBench::ExecutionInfo() const {
  std::vector<ExecRecord> out;
  auto* table = static_cast<const uint8_t*>(bed_.ConfigTable(gEfiImageSecurityDatabaseGuid));
  if (table == nullptr) return out;
  uint64_t count = ReadLe64(table);
  // The table does not state its total size, so the pool allocation holding it bounds the reading,
  // or 1 MiB when the pool does not know it.
  const tb::Allocation* a = bed_.Pool().Find(table);
  uint64_t limit = a != nullptr ? a->size : 1 << 20;
  uint64_t at = 8;
  for (uint64_t i = 0; i < count && at + 8 <= limit; ++i) {
    uint32_t action = ReadLe32(table + at), size = ReadLe32(table + at + 4);
    // The size includes the record's own 8 header bytes; with a size of 0 the walk would never
    // move on.
    if (size < 8 || at + size > limit) break;
    ExecRecord r{action, "", {}, {}};
    // A record at 8 of size 16 ends at 24: the name "a" with its zero takes 16 to 20, an end node
    // 20 to 24, and the signature list is empty.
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
      // A node shorter than its header or running past the record stops here, and what remains
      // counts as the signature list.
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

tools::ReportDoc SecureBootBench::ExecutionInfoReport() const {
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

// A bench that never calls this installs no block policy, and Authenticate then leaves the trace's
// block answers empty.
tb::BlockPolicy& SecureBootBench::Blocks() {
  if (!block_) {
    block_ = std::make_unique<tb::BlockPolicy>();
    bed_.Install(gImageBlockPolicyProtocolGuid, block_->Protocol());
  }
  return *block_;
}

}  // namespace sim
