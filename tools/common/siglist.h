// EFI_SIGNATURE_LIST data walked as the firmware walks it, and written in the
// form firmware and efitools read: the model behind efi-siglist and the
// readers of database files.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "uefi/base.h"

namespace tools {

// One EFI_SIGNATURE_DATA: its owner and SignatureData.
struct SigEntry {
  size_t offset = 0;  // of the EFI_SIGNATURE_DATA in the walked bytes
  EFI_GUID owner{};
  std::vector<uint8_t> data;
};

struct SigList {
  size_t offset = 0;
  EFI_GUID type{};
  uint32_t list_size = 0, header_size = 0, signature_size = 0;
  std::vector<SigEntry> entries;  // those the firmware reads
};

// What is wrong with the bytes and what the firmware then does: Stops, the
// walk ends here and no later list is read; otherwise the list's entries (or
// the bytes after its last whole entry) are passed over.
struct SigWalkFault {
  size_t offset = 0;
  int list = 0;
  std::string what;
  bool stops = false;
};

struct SigLists {
  std::vector<SigList> lists;
  std::vector<SigWalkFault> faults;
};

// The lists of Bytes in order, each with the entries the firmware reads, and
// every fault met on the way.
SigLists WalkSignatureLists(const uint8_t* bytes, size_t size);

// One list of Type holding Entries (all of one size; the offsets are ignored).
std::vector<uint8_t> EncodeSignatureList(const EFI_GUID& type, const std::vector<SigEntry>& entries);

// An entry is the same as another when the list type, owner and data all
// match: the EFI_SIGNATURE_DATA an append write leaves out when present.
bool SameEntry(const EFI_GUID& type_a, const SigEntry& a, const EFI_GUID& type_b, const SigEntry& b);

// Base appended with Update as an append write to a database variable does:
// Base kept byte for byte, then each list of Update without the entries
// already present (a list left empty is dropped). Entries are those the
// walk reads: behind a list of Base whose size runs past its end the firmware
// reads nothing, the lists appended after it neither.
std::vector<uint8_t> AppendSignatureLists(const std::vector<uint8_t>& base, const std::vector<uint8_t>& update);

}  // namespace tools
