// TPM measurement protocols as the drivers see them: EFI_TCG2_PROTOCOL and the
// TPM 1.2 EFI_TCG_PROTOCOL. Each records every HashLogExtendEvent call and
// keeps an event log of the accepted ones, with the digest of the hashed data
// (SHA-256 for TCG2, SHA-1 for TCG 1.2, as the TPM would extend). TCG2 hashes
// data flagged PE_COFF_IMAGE as Authenticode does; TCG 1.2 given no data keeps
// the digest the caller put in the event, as a caller that hashed an image
// itself expects.
#pragma once

#include <openssl/evp.h>

#include <array>
#include <cstdint>
#include <vector>

#include "testbed/core/testbed.h"
#include "uefi/protocols/tcg.h"
#include "uefi/protocols/tcg2.h"

namespace tb {

struct TcgLogEntry {
  uint32_t pcr;
  uint32_t event_type;
  std::vector<uint8_t> digest;
  std::vector<uint8_t> event;  // event data only
};

struct Tcg2Call {
  uint64_t flags;
  std::vector<uint8_t> data;    // the bytes hashed
  std::vector<uint8_t> record;  // the EFI_TCG2_EVENT, Size bytes
};

// Interface first: the member functions find the model from This.
struct Tcg2Model {
  EFI_TCG2_PROTOCOL iface{};
  EFI_STATUS result = EFI_SUCCESS;  // what HashLogExtendEvent returns
  std::vector<Tcg2Call> calls;
  std::vector<TcgLogEntry> log;
  Tcg2Model();
  EFI_HANDLE Install(TestBed& bed) { return bed.Install(gEfiTcg2ProtocolGuid, &iface); }
};

struct TcgCall {
  uint32_t algorithm;
  std::vector<uint8_t> data;
  std::vector<uint8_t> record;  // the TCG_PCR_EVENT, 32 + EventSize bytes
};

struct TcgModel {
  EFI_TCG_PROTOCOL iface{};
  EFI_STATUS result = EFI_SUCCESS;
  std::vector<TcgCall> calls;
  std::vector<TcgLogEntry> log;
  TcgModel();
  EFI_HANDLE Install(TestBed& bed) { return bed.Install(gEfiTcgProtocolGuid, &iface); }
};

std::array<uint8_t, 32> Sha256(const std::vector<uint8_t>& data);

// The Authenticode digest of a PE32 or PE32+ image (headers without the
// checksum and the certificate-table entry, sections by file offset, data
// after them up to the certificate table); empty when the headers do not
// describe the file.
std::vector<uint8_t> PeImageDigest(const EVP_MD* md, const std::vector<uint8_t>& image);

}  // namespace tb
