// The Secure Boot side of a simulated platform: the crypto service, the
// Secure Boot variables, devices of each image origin, the block policy, and
// calls of the security driver's FileAuthentication with the reason for each
// verdict. efi-imagecheck runs one image through it; dxe-sim every image a
// scenario names.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "testbed/protocols/crypto_peer.h"
#include "testbed/protocols/crypto_service.h"
#include "testbed/protocols/image_policy.h"
#include "tools/common/report.h"
#include "tools/sim/names.h"
#include "tools/sim/platform.h"
#include "tools/sim/verdict_reason.h"

namespace sim {

struct Verdict {
  EFI_STATUS status = 0;
  std::string error;  // the runner could not finish the call
  // Why, from what the test bed saw of the call (verdict_reason.h).
  std::string reason;
  bool explained = true;
  bool late = false;  // the driver's late image: passed after the end of DXE
};

// The test bed's crypto service the bench installs: FW_CRYPTO_SERVICE
// "first" (or unset) or "strict"; nothing for any other value.
std::optional<tb::CryptoKind> CryptoServiceChoice();

class SecureBootBench {
 public:
  // Installs the crypto service on Platform's bed; Platform outlives the bench.
  explicit SecureBootBench(Platform& platform);
  SecureBootBench(const SecureBootBench&) = delete;
  SecureBootBench& operator=(const SecureBootBench&) = delete;

  void SetSecureBootVariables(std::optional<uint8_t> secure_boot, std::optional<uint8_t> audit_mode);
  void SetDatabase(const std::u16string& name, const std::vector<uint8_t>& lists);
  tb::CryptoPeer& Crypto() { return *crypto_; }
  // The platform's image block policy, installed on first use.
  tb::BlockPolicy& Blocks();

  // A device of the origin's kind and the path of a file on it.
  std::vector<uint8_t> ImagePath(Origin origin, const std::u16string& file_name);
  // FileAuthentication of the driver's EFI_SECURITY2_ARCH_PROTOCOL on the
  // caller's image, which it keeps unchanged for the call (the DXE core's
  // buffer): not copied, so a file mapped read-only serves as it is. Path is
  // one ImagePath made for Origin; the verdict carries its reason.
  Verdict Authenticate(Origin origin, const std::vector<uint8_t>& path, std::span<const uint8_t> image,
                       bool boot_policy = false);

  // The decoded image execution information table, or an empty list.
  std::vector<ExecRecord> ExecutionInfo() const;
  // The same as the tools report it, one object per record, under the
  // section name both tools use.
  tools::ReportDoc ExecutionInfoReport() const;
  static constexpr const char* kExecutionInfoSection = "image_execution_info";

 private:
  VariableAnswer Answer(const std::u16string& name, const EFI_GUID& guid) const;
  bool EndOfDxeSeen(const void* security_protocol) const;

  Platform& platform_;
  tb::TestBed& bed_;  // the platform's
  std::unique_ptr<tb::CryptoPeer> crypto_;
  std::unique_ptr<tb::BlockPolicy> block_;
  std::map<Origin, std::vector<uint8_t>> media_;
};

}  // namespace sim
