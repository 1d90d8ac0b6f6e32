// An NVMe controller behind EFI_NVM_EXPRESS_PASS_THRU_PROTOCOL. It keeps
// vendor feature 0xD8 (current and saved value) and answers Get Features and
// Set Features as a device would; a test can make either command fail with an
// EFI status, answer with a Status Code / Status Code Type, or answer a DW0
// that does not echo. Command dwords are taken only where Flags marks them valid.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "testbed/core/testbed.h"
#include "uefi/protocols/nvme_pass_thru.h"

namespace tb {

class NvmeController {
 public:
  static constexpr uint8_t kFeature = 0xD8;

  NvmeController();
  NvmeController(const NvmeController&) = delete;
  NvmeController& operator=(const NvmeController&) = delete;

  // Installs the pass-thru protocol on a handle that already carries the
  // controller's device path and PCI I/O, as the NVMe driver would.
  EFI_HANDLE Install(TestBed& bed, EFI_HANDLE handle);
  EFI_NVM_EXPRESS_PASS_THRU_PROTOCOL* Protocol() { return &iface_.proto; }

  struct Answer {
    EFI_STATUS status = EFI_SUCCESS;  // returned by PassThru; the completion stays zero
    uint8_t status_code = 0;          // DW3 bits 24:17; non-zero leaves the feature as it was
    uint8_t status_code_type = 0;     // DW3 bits 27:25
    std::optional<uint32_t> dw0;      // DW0 in place of the feature's value
  };
  Answer get_answer, set_answer;

  uint32_t current = 0;  // feature 0xD8 as in use
  uint32_t saved = 0;    // and as kept across power cycles

  struct Command {
    uint32_t namespace_id;
    EFI_NVM_EXPRESS_COMMAND cmd;
    uint64_t timeout;
    uint8_t queue_type;
    bool transfer;  // a transfer or metadata buffer was given
    bool event;     // a non-blocking call
  };
  std::vector<Command> commands;
  std::vector<unsigned> Opcodes() const;

 private:
  static EFI_STATUS EFIAPI PassThru(EFI_NVM_EXPRESS_PASS_THRU_PROTOCOL* This, UINT32 NamespaceId,
                                    EFI_NVM_EXPRESS_PASS_THRU_COMMAND_PACKET* Packet, EFI_EVENT Event);
  static EFI_STATUS EFIAPI GetNextNamespace(EFI_NVM_EXPRESS_PASS_THRU_PROTOCOL* This, UINT32* NamespaceId);
  static EFI_STATUS EFIAPI BuildDevicePath(EFI_NVM_EXPRESS_PASS_THRU_PROTOCOL* This, UINT32 NamespaceId,
                                           EFI_DEVICE_PATH_PROTOCOL** DevicePath);
  static EFI_STATUS EFIAPI GetNamespace(EFI_NVM_EXPRESS_PASS_THRU_PROTOCOL* This, EFI_DEVICE_PATH_PROTOCOL* DevicePath,
                                        UINT32* NamespaceId);
  EFI_STATUS Execute(const EFI_NVM_EXPRESS_COMMAND& cmd, EFI_NVM_EXPRESS_COMPLETION* done);

  struct Iface {
    EFI_NVM_EXPRESS_PASS_THRU_PROTOCOL proto;
    NvmeController* owner;
  } iface_{};
  EFI_NVM_EXPRESS_PASS_THRU_MODE mode_{};
};

}  // namespace tb
