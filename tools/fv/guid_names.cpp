#include "tools/fv/guid_names.h"

#include <cctype>
#include <cstdio>

#include "fw/drivers.h"
#include "lib/base/mem.h"
#include "platform/crypto_service.h"
#include "platform/image_block_policy.h"
#include "platform/image_measure.h"
#include "platform/image_verify_ready.h"
#include "platform/router_bus_master.h"
#include "platform/router_nvs_area.h"
#include "platform/router_policy.h"
#include "uefi/guids.h"
#include "uefi/protocols/acpi_sdt.h"
#include "uefi/protocols/acpi_table.h"
#include "uefi/protocols/deferred_image_load.h"
#include "uefi/protocols/dxe_arch.h"
#include "uefi/protocols/firmware_volume2.h"
#include "uefi/protocols/nvme_pass_thru.h"
#include "uefi/protocols/pcd.h"
#include "uefi/protocols/pci_io.h"
#include "uefi/protocols/security2_arch.h"
#include "uefi/protocols/security_arch.h"
#include "uefi/protocols/status_code.h"
#include "uefi/protocols/tcg.h"
#include "uefi/protocols/tcg2.h"

namespace fv {

// Writes exactly 16 bytes. A Data1 of 0x52709E20 is stored as 20 9E 70 52, while Data4 is a plain
// byte array and keeps its order.
void GuidToBytes(const EFI_GUID& g, uint8_t* out) {
  WriteLe32(out, g.Data1);
  WriteLe16(out + 4, g.Data2);
  WriteLe16(out + 6, g.Data3);
  for (int i = 0; i < 8; ++i) out[8 + i] = g.Data4[i];
}

EFI_GUID GuidFromBytes(const uint8_t* p) {
  EFI_GUID g{ReadLe32(p), ReadLe16(p + 4), ReadLe16(p + 6), {}};
  for (int i = 0; i < 8; ++i) g.Data4[i] = p[8 + i];
  return g;
}

bool SameGuid(const EFI_GUID& a, const EFI_GUID& b) { return GuidEqual(a, b) != 0; }

// The 36 characters and the terminator take 37 of the 40 bytes. The fourth group is the first two
// bytes of Data4, the last group the other six.
std::string GuidText(const EFI_GUID& g) {
  char b[40];
  snprintf(b, sizeof b, "%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X", g.Data1, g.Data2, g.Data3, g.Data4[0],
           g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4], g.Data4[5], g.Data4[6], g.Data4[7]);
  return b;
}

// Takes either letter case, but only the bare 36 characters, without braces or spaces. *out is
// written only after the whole text has passed.
bool ParseGuidText(const std::string& s, EFI_GUID* out) {
  if (s.size() != 36) return false;
  uint8_t raw[16];
  size_t n = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (s[i] != '-') return false;
      continue;
    }
    // The groups have even lengths, so a pair never straddles a dash, and the last pair starts at
    // 34, which keeps i + 1 inside the string. With both characters known to be hex digits, stoul
    // cannot throw. The casts keep isxdigit defined where char is signed and the value negative.
    if (!std::isxdigit(static_cast<unsigned char>(s[i])) || !std::isxdigit(static_cast<unsigned char>(s[i + 1])))
      return false;
    raw[n++] = static_cast<uint8_t>(std::stoul(s.substr(i, 2), nullptr, 16));
    // Steps over the second digit of the pair. The 32 digits fill raw exactly.
    ++i;
  }
  // The text is big-endian throughout; the first three fields are stored little-endian.
  out->Data1 = static_cast<uint32_t>(raw[0]) << 24 | raw[1] << 16 | raw[2] << 8 | raw[3];
  out->Data2 = static_cast<uint16_t>(raw[4] << 8 | raw[5]);
  out->Data3 = static_cast<uint16_t>(raw[6] << 8 | raw[7]);
  for (int i = 0; i < 8; ++i) out->Data4[i] = raw[8 + i];
  return true;
}

const std::vector<NamedGuid>& ArchitecturalProtocols() {
  static const std::vector<NamedGuid> kArch = {
      {"EFI_BDS_ARCH_PROTOCOL", gEfiBdsArchProtocolGuid},
      {"EFI_CAPSULE_ARCH_PROTOCOL", gEfiCapsuleArchProtocolGuid},
      {"EFI_CPU_ARCH_PROTOCOL", gEfiCpuArchProtocolGuid},
      {"EFI_METRONOME_ARCH_PROTOCOL", gEfiMetronomeArchProtocolGuid},
      {"EFI_MONOTONIC_COUNTER_ARCH_PROTOCOL", gEfiMonotonicCounterArchProtocolGuid},
      {"EFI_REAL_TIME_CLOCK_ARCH_PROTOCOL", gEfiRealTimeClockArchProtocolGuid},
      {"EFI_RESET_ARCH_PROTOCOL", gEfiResetArchProtocolGuid},
      {"EFI_RUNTIME_ARCH_PROTOCOL", gEfiRuntimeArchProtocolGuid},
      {"EFI_SECURITY_ARCH_PROTOCOL", gEfiSecurityArchProtocolGuid},
      {"EFI_SECURITY2_ARCH_PROTOCOL", gEfiSecurity2ArchProtocolGuid},
      {"EFI_TIMER_ARCH_PROTOCOL", gEfiTimerArchProtocolGuid},
      {"EFI_VARIABLE_ARCH_PROTOCOL", gEfiVariableArchProtocolGuid},
      {"EFI_VARIABLE_WRITE_ARCH_PROTOCOL", gEfiVariableWriteArchProtocolGuid},
      {"EFI_WATCHDOG_TIMER_ARCH_PROTOCOL", gEfiWatchdogTimerArchProtocolGuid},
  };
  return kArch;
}

const std::vector<NamedGuid>& DriverFiles() {
  static const std::vector<NamedGuid> kFiles = [] {
    std::vector<NamedGuid> files;
    for (const fw::DriverDecl& d : fw::kDrivers) files.push_back({d.name, d.file_guid});
    return files;
  }();
  return kFiles;
}

namespace {

// Protocols the drivers use, produce or wait for, besides the architectural ones.
const std::vector<NamedGuid>& OtherProtocols() {
  static const std::vector<NamedGuid> kOther = {
      {"PCD_PROTOCOL", gPcdProtocolGuid},
      {"ROUTER_POLICY_PROTOCOL", gRouterPolicyProtocolGuid},
      {"ROUTER_NVS_AREA_PROTOCOL", gRouterNvsAreaProtocolGuid},
      {"ROUTER_BUS_MASTER_DISABLE_PROTOCOL", gRouterBusMasterDisableProtocolGuid},
      {"EFI_DEFERRED_IMAGE_LOAD_PROTOCOL", gEfiDeferredImageLoadProtocolGuid},
      {"IMAGE_VERIFY_READY_PROTOCOL", gImageVerifyReadyProtocolGuid},
      {"CRYPTO_SERVICE_PROTOCOL", gCryptoServiceProtocolGuid},
      {"IMAGE_BLOCK_POLICY_PROTOCOL", gImageBlockPolicyProtocolGuid},
      {"IMAGE_MEASURE_PROTOCOL", gImageMeasureProtocolGuid},
      {"EFI_DXE_SMM_READY_TO_LOCK_PROTOCOL", gEfiDxeSmmReadyToLockProtocolGuid},
      {"EFI_FIRMWARE_VOLUME2_PROTOCOL", gEfiFirmwareVolume2ProtocolGuid},
      {"EFI_NVM_EXPRESS_PASS_THRU_PROTOCOL", gEfiNvmExpressPassThruProtocolGuid},
      {"EFI_PCI_IO_PROTOCOL", gEfiPciIoProtocolGuid},
      {"EFI_STATUS_CODE_PROTOCOL", gEfiStatusCodeRuntimeProtocolGuid},
      {"EFI_TCG_PROTOCOL", gEfiTcgProtocolGuid},
      {"EFI_TCG2_PROTOCOL", gEfiTcg2ProtocolGuid},
      {"EFI_ACPI_SDT_PROTOCOL", gEfiAcpiSdtProtocolGuid},
      {"EFI_ACPI_TABLE_PROTOCOL", gEfiAcpiTableProtocolGuid},
  };
  return kOther;
}

// Calls f on one entry after another until it returns true, and reports whether that happened. The
// first match wins, so table order would decide if a name or GUID were listed twice.
template <class F>
bool ForEachKnown(F&& f) {
  // Taking the addresses of these results works because each function returns a reference to a
  // static that outlives the call.
  for (const auto* list : {&ArchitecturalProtocols(), &OtherProtocols(), &DriverFiles()})
    for (const NamedGuid& n : *list)
      if (f(n)) return true;
  return false;
}

}  // namespace

// Names must match whole and in the same letter case. Anything else is tried as registry text, and
// on false *out is unchanged.
bool GuidByName(const std::string& s, EFI_GUID* out) {
  if (ForEachKnown([&](const NamedGuid& n) {
        if (s != n.name) return false;
        *out = n.guid;
        return true;
      }))
    return true;
  return ParseGuidText(s, out);
}

// An unknown GUID is no error here; the caller gets its registry text.
std::string GuidName(const EFI_GUID& g) {
  std::string name;
  if (ForEachKnown([&](const NamedGuid& n) {
        if (!SameGuid(n.guid, g)) return false;
        name = n.name;
        return true;
      }))
    return name;
  return GuidText(g);
}

}  // namespace fv
