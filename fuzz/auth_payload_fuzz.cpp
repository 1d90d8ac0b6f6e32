// An authenticated variable payload as efi-siglist verify-auth and
// efi-bootcheck read it: bytes that are no EFI_VARIABLE_AUTHENTICATION_2
// payload are refused with a reason, and a payload is never called signed
// without the variable and the list entry that vouch for it. The first two
// bytes (little-endian) give the payload's length; the KEK lists follow it.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <vector>

#include "tools/siglist/auth_payload.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  size_t rest = size - 2, split = std::min<size_t>(data[0] | data[1] << 8, rest);
  std::vector<uint8_t> payload(data + 2, data + 2 + split), kek(data + 2 + split, data + size);
  try {
    tools::ReportDoc r = tools::siglist::CheckAuthPayload("payload", payload, kek, "KEK");
    if (r["signed"].get<bool>() && (r["variable"].is_null() || r["verified_by"].is_null())) __builtin_trap();
    if (!r["reason"].is_string() || r["reason"].get<std::string>().empty()) __builtin_trap();
  } catch (const std::runtime_error&) {
  }
  return 0;
}
