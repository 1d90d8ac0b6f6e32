// The HOB list: a builder of the records the PEI phase hands over, and its
// publication under EFI_HOB_LIST_GUID.
#include <cstring>

#include "testbed/core/services.h"
#include "uefi/guids.h"

namespace tb {

namespace {
// Appends the low n bytes of x, lowest byte first: x = 0x1234 with n = 2 adds 34 12. n may be at
// most 8, as a shift by 64 bits or more is undefined.
void PutLe(std::vector<uint8_t>& v, uint64_t x, unsigned n) {
  for (unsigned i = 0; i < n; ++i) v.push_back(static_cast<uint8_t>(x >> (8 * i)));
}
void PutGuid(std::vector<uint8_t>& v, const EFI_GUID& g) {
  const uint8_t* b = reinterpret_cast<const uint8_t*>(&g);
  v.insert(v.end(), b, b + 16);
}
}  // namespace

HobBuilder& HobBuilder::Raw(uint16_t type, const std::vector<uint8_t>& body, std::optional<uint16_t> length) {
  // Header and body are rounded up to a multiple of 8, so that the next record starts aligned: a
  // 20-byte body gives 28, then 32, with 4 zero bytes added at the end.
  size_t total = (8 + body.size() + 7) & ~size_t{7};
  PutLe(bytes_, type, 2);
  // A length passed in changes only the header field; the bytes appended still follow total, so a
  // record can claim a size it does not have.
  PutLe(bytes_, length.value_or(static_cast<uint16_t>(total)), 2);
  PutLe(bytes_, 0, 4);
  bytes_.insert(bytes_.end(), body.begin(), body.end());
  bytes_.resize(bytes_.size() + (total - 8 - body.size()), 0);
  return *this;
}
HobBuilder& HobBuilder::Guid(const EFI_GUID& name, const std::vector<uint8_t>& data) {
  std::vector<uint8_t> body;
  PutGuid(body, name);
  body.insert(body.end(), data.begin(), data.end());
  return Raw(EFI_HOB_TYPE_GUID_EXTENSION, body);
}
HobBuilder& HobBuilder::Fv(uint64_t base, uint64_t length) {
  std::vector<uint8_t> body;
  PutLe(body, base, 8);
  PutLe(body, length, 8);
  return Raw(EFI_HOB_TYPE_FV, body);
}
HobBuilder& HobBuilder::Fv2(uint64_t base, uint64_t length, const EFI_GUID& fv_name, const EFI_GUID& file_name) {
  std::vector<uint8_t> body;
  PutLe(body, base, 8);
  PutLe(body, length, 8);
  PutGuid(body, fv_name);
  PutGuid(body, file_name);
  return Raw(EFI_HOB_TYPE_FV2, body);
}
HobBuilder& HobBuilder::Fv3(uint64_t base, uint64_t length, uint32_t auth_status, bool extracted,
                            const EFI_GUID& fv_name, const EFI_GUID& file_name) {
  std::vector<uint8_t> body;
  PutLe(body, base, 8);
  PutLe(body, length, 8);
  PutLe(body, auth_status, 4);
  // The flag is a single byte in the record; writing four also fills the three padding bytes in
  // front of the GUIDs.
  PutLe(body, extracted ? 1 : 0, 4);
  PutGuid(body, fv_name);
  PutGuid(body, file_name);
  return Raw(EFI_HOB_TYPE_FV3, body);
}
// The end record goes on a copy, so the builder can take more records afterwards.
std::vector<uint8_t> HobBuilder::Bytes() const {
  std::vector<uint8_t> out = bytes_;
  PutLe(out, EFI_HOB_TYPE_END_OF_HOB_LIST, 2);
  PutLe(out, 8, 2);
  PutLe(out, 0, 4);
  return out;
}

void TestBed::PublishHobs() {
  std::vector<uint8_t> b = hobs_.Bytes();
  // Rounds up to whole 8-byte units. The table entry points into this store, so it must be filled
  // before the install and stay in place while published.
  hob_store_.assign((b.size() + 7) / 8, 0);
  memcpy(hob_store_.data(), b.data(), b.size());
  Impl::Internal guard;
  Impl::InstallConfigurationTable(&gEfiHobListGuid, hob_store_.data());
}

}  // namespace tb
