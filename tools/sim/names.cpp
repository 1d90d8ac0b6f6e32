/*
 * Translates between program values and readable text: origins, execution actions, status codes
 * and GUIDs to names, and strings between UTF-8 and 16-bit units. The functions are independent
 * and share no changeable state. A value without a name still gives printable text, be it
 * "unknown", a hex number or the GUID itself; only ParseOrigin reports failure, through an empty
 * optional.
 */
#include "tools/sim/names.h"

#include <cstdio>

#include "platform/crypto_service.h"
#include "platform/image_verify_ready.h"
#include "platform/router_bus_master.h"
#include "platform/router_nvs_area.h"
#include "platform/router_policy.h"
#include "testbed/core/testbed.h"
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

// The match is exact and case-sensitive, so "Firmware" and an empty string give nullopt. The words
// must stay the same as those in OriginName for a printed origin to be readable back.
std::optional<Origin> ParseOrigin(const std::string& s) {
  if (s == "firmware") return Origin::Firmware;
  if (s == "option-rom") return Origin::OptionRom;
  if (s == "removable") return Origin::Removable;
  if (s == "fixed") return Origin::Fixed;
  if (s == "unknown") return Origin::Unknown;
  return std::nullopt;
}

// The switch has no default label, which lets a compiler warn about an enumerator added without a
// name; the return after it serves values outside the enumeration.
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

// The mask keeps only the authentication result, since other flags may be set in the same word.
// 0x0A, for example, masks to 2 and is named as SIG_PASSED; masked values with no case, 6 and 7,
// become "unknown".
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
  // The position in this table is the error code, so names must keep this order and a gap would
  // shift every name after it.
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
  // An error has the top bit set; clearing it leaves the index. 0x800000000000000E becomes 14,
  // EFI_NOT_FOUND. Warnings, which lack that bit, and codes past the table end fall through to the
  // hex form.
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
  // Holds addresses of GUIDs defined elsewhere, and the loop compares the values they point to. A
  // GUID missing here is printed as its digits, so a new protocol needs a row only to gain a name.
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
    // The lead byte gives the sequence length, and the mask below keeps its payload bits: 0x1F for
    // two bytes, 0x0F for three, 0x07 for four. E2 82 AC has length 3, starts with 2, and grows to
    // 0x82 and then 0x20AC.
    size_t n = b < 0x80 ? 1 : b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : 2;
    uint32_t cp = n == 1 ? b : b & (0x3Fu >> (n - 1));
    // The bound on i + k keeps a sequence cut off by the end of the string from reading past it; i
    // then moves beyond the size and the outer loop ends.
    for (size_t k = 1; k < n && i + k < s.size(); ++k) cp = cp << 6 | (static_cast<uint8_t>(s[i + k]) & 0x3F);
    i += n;
    // One unit is written per sequence: a code point above U+FFFF becomes the replacement
    // character instead of a surrogate pair, so it does not survive a round trip through Utf8.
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
      // Five high bits go in the lead byte and six in the next: U+00E9 gives C3 A9.
      out.push_back(static_cast<char>(0xC0 | (c >> 6)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
      // Three bytes cover the rest, as a char16_t has at most 16 bits, split 4, 6 and 6: 0x20AC
      // gives E2 82 AC.
      out.push_back(static_cast<char>(0xE0 | (c >> 12)));
      out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
  }
  return out;
}

}  // namespace sim
