// Builds device paths for tests: DevicePath().PciRoot(0).Pci(0x1C, 0).Nvme(1).File(u"\\a.efi")
// Bytes() closes the path with the end node; Raw() leaves it open for hand-made faults.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

#include "uefi/base.h"
#include "uefi/device_path.h"

namespace tb {

// Each node method appends to bytes_ and returns the builder, so the order of the chained calls is
// the order of the nodes in the path.
class DevicePath {
 public:
  // Node data after the 4-byte header; Length is 4 + data unless given.
  DevicePath& Node(uint8_t type, uint8_t subtype, const std::vector<uint8_t>& data, int length = -1) {
    // An explicit length goes into the header unchecked and does not alter the data, which lets a
    // test build a node whose header and contents disagree. By default 8 data bytes give 12,
    // stored as 0x0C 0x00.
    uint16_t len = static_cast<uint16_t>(length < 0 ? 4 + data.size() : length);
    bytes_.push_back(type);
    bytes_.push_back(subtype);
    bytes_.push_back(static_cast<uint8_t>(len));
    bytes_.push_back(static_cast<uint8_t>(len >> 8));
    bytes_.insert(bytes_.end(), data.begin(), data.end());
    return *this;
  }
  // The node stores the function before the device, the reverse of the parameters: Pci(0x1C, 0)
  // appends 01 01 06 00 00 1C.
  DevicePath& Pci(uint8_t device, uint8_t function) { return Node(1, 1, {function, device}); }
  DevicePath& Acpi(uint32_t hid, uint32_t uid) { return Node(2, 1, Cat({Le32(hid), Le32(uid)})); }
  // The HID is the compressed EISA form of PNP0A03, the PCI root bridge: 0x41D0 encodes the
  // letters PNP and the upper half holds 0x0A03.
  DevicePath& PciRoot(uint32_t uid) { return Acpi(0x0A0341D0, uid); }
  DevicePath& Usb(uint8_t port, uint8_t interface) { return Node(3, 5, {port, interface}); }
  DevicePath& Sata(uint16_t port, uint16_t multiplier, uint16_t lun) {
    return Node(3, 18, Cat({Le16(port), Le16(multiplier), Le16(lun)}));
  }
  DevicePath& Nvme(uint32_t nsid, uint64_t eui = 0) { return Node(3, 23, Cat({Le32(nsid), Le64(eui)})); }
  DevicePath& Mac(const std::vector<uint8_t>& addr, uint8_t if_type = 1) {
    // The address field is 32 bytes whatever the address length: a 6-byte address is followed by
    // 26 zeros, and bytes past the 32nd are dropped. The interface type comes last, for a node
    // length of 37.
    std::vector<uint8_t> d(33, 0);
    for (size_t i = 0; i < addr.size() && i < 32; ++i) d[i] = addr[i];
    d[32] = if_type;
    return Node(3, 11, d);
  }
  // The text has no terminator; a reader finds its end from the node length.
  DevicePath& Uri(const std::string& uri) { return Node(3, 24, std::vector<uint8_t>(uri.begin(), uri.end())); }
  DevicePath& Vendor(uint8_t type, const EFI_GUID& guid, const std::vector<uint8_t>& data = {}) {
    // The vendor subtype depends on the node type: 4 for hardware (type 1), 10 for messaging (type
    // 3), and 3 for anything else, which suits media (type 4).
    return Node(type, type == 1 ? 4 : type == 3 ? 10 : 3, Cat({Guid(guid), data}));
  }
  // GPT partition (signature type 2) or MBR (type 1, first 4 signature bytes).
  DevicePath& Hd(uint32_t partition, uint64_t start, uint64_t size, const EFI_GUID& signature, uint8_t format = 2,
                 uint8_t sig_type = 2) {
    return Node(4, 1, Cat({Le32(partition), Le64(start), Le64(size), Guid(signature), {format, sig_type}}));
  }
  // Characters are stored as little-endian UTF-16 with a two-byte terminator. The six characters
  // of \a.efi make 14 data bytes and a node length of 18.
  DevicePath& File(const std::u16string& name) {
    std::vector<uint8_t> d;
    for (char16_t c : name) {
      d.push_back(static_cast<uint8_t>(c));
      d.push_back(static_cast<uint8_t>(c >> 8));
    }
    d.push_back(0);
    d.push_back(0);
    return Node(4, 4, d);
  }
  DevicePath& Fv(const EFI_GUID& volume) { return Node(4, 7, Guid(volume)); }
  DevicePath& FvFile(const EFI_GUID& file) { return Node(4, 6, Guid(file)); }
  // Subtype 0x01 ends one instance and lets another follow; the end of the entire path has subtype
  // 0xFF and is added by Bytes().
  DevicePath& EndInstance() { return Node(0x7F, 0x01, {}); }

  std::vector<uint8_t> Bytes() const {
    // The end node goes onto a copy, so the builder stays open and can be extended after this
    // call.
    std::vector<uint8_t> b = bytes_;
    b.insert(b.end(), {0x7F, 0xFF, 0x04, 0x00});
    return b;
  }
  const std::vector<uint8_t>& Raw() const { return bytes_; }

  static std::vector<uint8_t> Le16(uint16_t v) { return {uint8_t(v), uint8_t(v >> 8)}; }
  static std::vector<uint8_t> Le32(uint32_t v) {
    return {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)};
  }
  static std::vector<uint8_t> Le64(uint64_t v) { return Cat({Le32(uint32_t(v)), Le32(uint32_t(v >> 32))}); }
  // The first three GUID fields are little-endian integers, while Data4 is copied in its stored
  // order.
  static std::vector<uint8_t> Guid(const EFI_GUID& g) {
    std::vector<uint8_t> d = Cat({Le32(g.Data1), Le16(g.Data2), Le16(g.Data3)});
    d.insert(d.end(), g.Data4, g.Data4 + 8);
    return d;
  }
  static std::vector<uint8_t> Cat(std::initializer_list<std::vector<uint8_t>> parts) {
    std::vector<uint8_t> out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
  }

 private:
  std::vector<uint8_t> bytes_;
};

// The bytes as the firmware sees them.
inline const EFI_DEVICE_PATH_PROTOCOL* AsPath(const std::vector<uint8_t>& b) {
  // This is a view, not a copy: the vector must outlive the pointer and must not be resized
  // meanwhile. Passing a temporary such as Bytes() is valid only until the end of that full
  // expression.
  return reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL*>(b.data());
}

}  // namespace tb
