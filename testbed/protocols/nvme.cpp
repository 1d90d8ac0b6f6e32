/*
 * Simulates the admin-queue side of an NVMe controller that holds one feature value. PassThru
 * checks the packet, logs it in commands and hands admin commands to Execute, which works on
 * current and saved and fills the completion. get_answer and set_answer can override the outcome
 * of their command. Device-level errors travel in DW3 with EFI_SUCCESS, so a caller must look at
 * both.
 */
#include "testbed/protocols/nvme.h"

namespace tb {

namespace {
constexpr uint8_t kSetFeatures = 0x09;
constexpr uint8_t kGetFeatures = 0x0A;
constexpr uint8_t kScInvalidOpcode = 0x01;
constexpr uint8_t kScInvalidField = 0x02;

// Places the status code at bit 17 and its type at bit 25: code 0x02 with type 0 gives 0x00040000.
uint32_t Dw3(uint8_t sc, uint8_t sct) { return (uint32_t{sc} << 17) | (uint32_t{sct & 7u} << 25); }
}  // namespace

NvmeController::NvmeController() {
  iface_.owner = this;
  iface_.proto.Mode = &mode_;
  iface_.proto.PassThru = PassThru;
  iface_.proto.GetNextNamespace = GetNextNamespace;
  iface_.proto.BuildDevicePath = BuildDevicePath;
  iface_.proto.GetNamespace = GetNamespace;
  mode_.Attributes = EFI_NVM_EXPRESS_PASS_THRU_ATTRIBUTES_PHYSICAL | EFI_NVM_EXPRESS_PASS_THRU_ATTRIBUTES_CMD_SET_NVM;
  mode_.IoAlign = 4;
  mode_.NvmeVersion = 0x00010400;
}

EFI_HANDLE NvmeController::Install(TestBed& bed, EFI_HANDLE handle) {
  return bed.Install(gEfiNvmExpressPassThruProtocolGuid, &iface_.proto, handle);
}

std::vector<unsigned> NvmeController::Opcodes() const {
  std::vector<unsigned> out;
  for (const Command& c : commands) out.push_back(c.cmd.Cdw0.Opcode);
  return out;
}

EFI_STATUS EFIAPI NvmeController::PassThru(EFI_NVM_EXPRESS_PASS_THRU_PROTOCOL* This, UINT32 NamespaceId,
                                           EFI_NVM_EXPRESS_PASS_THRU_COMMAND_PACKET* Packet, EFI_EVENT Event) {
  if (This == nullptr || Packet == nullptr || Packet->NvmeCmd == nullptr || Packet->NvmeCompletion == nullptr)
    return EFI_INVALID_PARAMETER;
  NvmeController* self = reinterpret_cast<Iface*>(This)->owner;
  // Logged before the queue check, so commands refused for a wrong queue are still seen by the
  // test.
  self->commands.push_back({NamespaceId, *Packet->NvmeCmd, Packet->CommandTimeout, Packet->QueueType,
                            Packet->TransferBuffer != nullptr || Packet->MetadataBuffer != nullptr ||
                                Packet->TransferLength != 0 || Packet->MetadataLength != 0,
                            Event != nullptr});
  if (Packet->QueueType != NVME_ADMIN_QUEUE) return EFI_INVALID_PARAMETER;
  return self->Execute(*Packet->NvmeCmd, Packet->NvmeCompletion);
}

EFI_STATUS NvmeController::Execute(const EFI_NVM_EXPRESS_COMMAND& cmd, EFI_NVM_EXPRESS_COMPLETION* done) {
  uint8_t opcode = static_cast<uint8_t>(cmd.Cdw0.Opcode);
  // A dword not flagged valid counts as 0, whatever it holds; without a valid Cdw10 the feature
  // check below therefore fails.
  uint32_t cdw10 = (cmd.Flags & CDW10_VALID) != 0 ? cmd.Cdw10 : 0;
  uint32_t cdw11 = (cmd.Flags & CDW11_VALID) != 0 ? cmd.Cdw11 : 0;
  *done = {};
  if (opcode != kGetFeatures && opcode != kSetFeatures) {
    done->DW3 = Dw3(kScInvalidOpcode, 0);
    return EFI_SUCCESS;
  }
  const Answer& a = opcode == kGetFeatures ? get_answer : set_answer;
  // Leaves before any state changes, so a failed Set Features keeps current and saved.
  if (a.status != EFI_SUCCESS) return a.status;
  if ((cdw10 & 0xFF) != kFeature) {
    done->DW3 = Dw3(kScInvalidField, 0);
    return EFI_SUCCESS;
  }
  // Comes after the feature check: a preset status code is given only for kFeature, other features
  // get the invalid-field code.
  if (a.status_code != 0 || a.status_code_type != 0) {
    done->DW3 = Dw3(a.status_code, a.status_code_type);
    if (a.dw0) done->DW0 = *a.dw0;
    return EFI_SUCCESS;
  }
  if (opcode == kGetFeatures) {
    // Bits 10:8 select which value is read: 0x2D8 picks 2, the saved one, and 0x0D8 picks 0, the
    // current one.
    switch ((cdw10 >> 8) & 7) {
      case 0:
        done->DW0 = current;
        break;
      case 1:
        done->DW0 = 0;
        break;
      case 2:
        done->DW0 = saved;
        break;
      case 3:
        done->DW0 = 0x5;
        break;  // saveable and changeable
      default:
        done->DW3 = Dw3(kScInvalidField, 0);
        return EFI_SUCCESS;
    }
  } else {
    // Only bit 0 is kept. Bit 31 of Cdw10 also saves it: Cdw10 0x800000D8 with Cdw11 1 sets both
    // current and saved to 1, while 0x000000D8 leaves saved alone.
    current = cdw11 & 1u;
    if ((cdw10 & 0x80000000u) != 0) saved = current;
    done->DW0 = current;
  }
  // Replaces only the reported value; a Set Features has already taken effect by now.
  if (a.dw0) done->DW0 = *a.dw0;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI NvmeController::GetNextNamespace(EFI_NVM_EXPRESS_PASS_THRU_PROTOCOL* This, UINT32* NamespaceId) {
  if (This == nullptr || NamespaceId == nullptr) return EFI_INVALID_PARAMETER;
  // 0xFFFFFFFF starts the enumeration and yields namespace 1; passing 1 back ends it, so there is
  // exactly one.
  if (*NamespaceId == 0xFFFFFFFF) {
    *NamespaceId = 1;
    return EFI_SUCCESS;
  }
  return EFI_NOT_FOUND;
}

EFI_STATUS EFIAPI NvmeController::BuildDevicePath(EFI_NVM_EXPRESS_PASS_THRU_PROTOCOL* This, UINT32 NamespaceId,
                                                  EFI_DEVICE_PATH_PROTOCOL** DevicePath) {
  return EFI_UNSUPPORTED;
}

EFI_STATUS EFIAPI NvmeController::GetNamespace(EFI_NVM_EXPRESS_PASS_THRU_PROTOCOL* This,
                                               EFI_DEVICE_PATH_PROTOCOL* DevicePath, UINT32* NamespaceId) {
  return EFI_UNSUPPORTED;
}

}  // namespace tb
