// Test helpers for the signature databases: EFI_SIGNATURE_LIST data as
// firmware tools write it, EFI_TIME bytes, and decoding of the image
// execution information table.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "testbed/core/device_path_builder.h"
#include "uefi/image_execution_info.h"
#include "uefi/image_security.h"
#include "uefi/signature_list.h"

namespace sigdb {

using Bytes = std::vector<uint8_t>;

inline constexpr EFI_GUID kOwner = {0x11111111, 0x2222, 0x3333, {0x44, 0x44, 0x55, 0x55, 0x55, 0x55, 0x55, 0x55}};

inline Bytes Cat(std::initializer_list<Bytes> parts) { return tb::DevicePath::Cat(parts); }
inline Bytes Le32(uint32_t v) { return tb::DevicePath::Le32(v); }
inline Bytes GuidBytes(const EFI_GUID& g) { return tb::DevicePath::Guid(g); }

// One list of `type`; every entry is the owner followed by its data, all
// entries padded to the size of the first. Sizes may be forced for faults.
inline Bytes SignatureList(const EFI_GUID& type, const std::vector<Bytes>& entries, const EFI_GUID& owner = kOwner,
                           const Bytes& header = {}) {
  uint32_t sigSize = 16 + static_cast<uint32_t>(entries.empty() ? 0 : entries[0].size());
  uint32_t listSize = 28 + static_cast<uint32_t>(header.size()) + sigSize * static_cast<uint32_t>(entries.size());
  Bytes out = Cat({GuidBytes(type), Le32(listSize), Le32(static_cast<uint32_t>(header.size())), Le32(sigSize), header});
  for (const Bytes& e : entries) {
    Bytes padded = e;
    padded.resize(sigSize - 16, 0);
    out = Cat({out, GuidBytes(owner), padded});
  }
  return out;
}

// The 16 bytes of an EFI_TIME.
inline Bytes EfiTime(uint16_t year, uint8_t month, uint8_t day, uint8_t hour = 0, uint8_t minute = 0,
                     uint8_t second = 0) {
  Bytes t(16, 0);
  t[0] = static_cast<uint8_t>(year);
  t[1] = static_cast<uint8_t>(year >> 8);
  t[2] = month;
  t[3] = day;
  t[4] = hour;
  t[5] = minute;
  t[6] = second;
  return t;
}

inline uint32_t Rd32(const uint8_t* p) { return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24; }

// One record of the image execution information table, decoded.
struct ExecRecord {
  uint32_t action;
  uint32_t infoSize;
  std::u16string name;
  Bytes path;
  Bytes signature;  // the whole signature list, empty when none
  // The first entry's data of the signature list (without the owner).
  Bytes SignatureData() const {
    if (signature.size() < 28) return {};
    uint32_t header = Rd32(&signature[20]), size = Rd32(&signature[24]);
    if (signature.size() < 28 + header + size || size < 16) return {};
    return Bytes(signature.begin() + 28 + header + 16, signature.begin() + 28 + header + size);
  }
  EFI_GUID SignatureType() const {
    EFI_GUID g{};
    if (signature.size() >= 16) __builtin_memcpy(&g, signature.data(), 16);
    return g;
  }
};

// Records of a table; the path ends at its end node (loose walk).
inline std::vector<ExecRecord> DecodeExecTable(const void* table) {
  std::vector<ExecRecord> out;
  if (table == nullptr) return out;
  const auto* p = static_cast<const uint8_t*>(table);
  uint64_t count = Rd32(p) | static_cast<uint64_t>(Rd32(p + 4)) << 32;
  size_t off = 8;
  for (uint64_t i = 0; i < count; ++i) {
    ExecRecord r;
    const uint8_t* rec = p + off;
    r.action = Rd32(rec);
    r.infoSize = Rd32(rec + 4);
    size_t at = 8;
    while (rec[at] | rec[at + 1] << 8) {
      r.name.push_back(static_cast<char16_t>(rec[at] | rec[at + 1] << 8));
      at += 2;
    }
    at += 2;
    size_t pathStart = at;
    while (!(rec[at] == 0x7F && rec[at + 1] == 0xFF)) {
      uint16_t len = rec[at + 2] | rec[at + 3] << 8;
      if (rec[at] == 0 || len == 0) break;
      at += len;
    }
    if (rec[at] == 0x7F && rec[at + 1] == 0xFF) at += 4;
    r.path.assign(rec + pathStart, rec + at);
    r.signature.assign(rec + at, rec + r.infoSize);
    out.push_back(r);
    off += r.infoSize;
  }
  return out;
}

// The certificates a crypto service's CERT_POINTER_LIST points to, as far as
// its records lie within `size` bytes.
inline std::vector<Bytes> DecodeCertPointerList(const void* list, size_t size) {
  std::vector<Bytes> out;
  if (list == nullptr || size == 0) return out;
  const auto* p = static_cast<const uint8_t*>(list);
  for (size_t i = 0; i < p[0] && 1 + 12 * (i + 1) <= size; ++i) {
    uint64_t address = Rd32(p + 1 + 12 * i + 4) | static_cast<uint64_t>(Rd32(p + 1 + 12 * i + 8)) << 32;
    const auto* cert = reinterpret_cast<const uint8_t*>(address);
    out.emplace_back(cert, cert + Rd32(p + 1 + 12 * i));
  }
  return out;
}

}  // namespace sigdb
