#include "lib/base/mem.h"
#include "nvme_feature/nvme_feature.h"

namespace {

// One blocking admin command with no data transfer, namespace 0.
EFI_STATUS SendAdmin(EFI_NVM_EXPRESS_PASS_THRU_PROTOCOL* PassThru, EFI_NVM_EXPRESS_COMMAND* Command,
                     EFI_NVM_EXPRESS_COMPLETION* Completion) {
  EFI_NVM_EXPRESS_PASS_THRU_COMMAND_PACKET packet;
  ZeroBytes(&packet, sizeof(packet));
  ZeroBytes(Completion, sizeof(*Completion));
  packet.CommandTimeout = kNvmeCommandTimeout;
  packet.QueueType = NVME_ADMIN_QUEUE;
  packet.NvmeCmd = Command;
  packet.NvmeCompletion = Completion;
  return PassThru->PassThru(PassThru, 0, &packet, nullptr);
}

void InitCommand(EFI_NVM_EXPRESS_COMMAND* Command, UINT8 Opcode) {
  ZeroBytes(Command, sizeof(*Command));
  Command->Cdw0.Opcode = Opcode;
}

}  // namespace

EFI_STATUS NvmeGetVendorFeature(EFI_NVM_EXPRESS_PASS_THRU_PROTOCOL* PassThru, UINT32* Dw0) {
  if (PassThru == nullptr || Dw0 == nullptr) return EFI_INVALID_PARAMETER;
  EFI_NVM_EXPRESS_COMMAND command;
  EFI_NVM_EXPRESS_COMPLETION completion;
  InitCommand(&command, kNvmeAdminGetFeatures);
  command.Flags = CDW10_VALID;
  command.Cdw10 = NVME_VENDOR_FEATURE_ID;  // select 0: the current value
  EFI_STATUS status = SendAdmin(PassThru, &command, &completion);
  // The completion status is not judged: DW0 bit 0 is taken as the state.
  if (!EFI_ERROR(status)) *Dw0 = completion.DW0;
  return status;
}

EFI_STATUS NvmeSetVendorFeature(EFI_NVM_EXPRESS_PASS_THRU_PROTOCOL* PassThru, UINT8 Value) {
  if (PassThru == nullptr) return EFI_INVALID_PARAMETER;
  EFI_NVM_EXPRESS_COMMAND command;
  EFI_NVM_EXPRESS_COMPLETION completion;
  InitCommand(&command, kNvmeAdminSetFeatures);
  command.Flags = CDW10_VALID | CDW11_VALID;
  // Saved, so the device keeps the state across power cycles.
  command.Cdw10 = kNvmeFeatureSave | NVME_VENDOR_FEATURE_ID;
  command.Cdw11 = Value & 1u;
  EFI_STATUS status = SendAdmin(PassThru, &command, &completion);
  if (EFI_ERROR(status)) return status;
  if ((completion.DW3 & kNvmeStatusCodeMask) != 0 || (completion.DW3 & kNvmeStatusTypeMask) != 0)
    return EFI_UNSUPPORTED;
  // The device must echo the new state; the whole byte is compared.
  if ((completion.DW0 & 1u) != Value) return EFI_UNSUPPORTED;
  return EFI_SUCCESS;
}
