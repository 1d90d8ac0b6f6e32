#include "testbed/protocols/tcg.h"

#include <openssl/evp.h>

#include <cstring>

namespace tb {

namespace {

std::vector<uint8_t> Digest(const EVP_MD* md, const std::vector<uint8_t>& data) {
  std::vector<uint8_t> out(EVP_MD_size(md));
  unsigned n = 0;
  EVP_Digest(data.data(), data.size(), out.data(), &n, md, nullptr);
  return out;
}

uint32_t Le32(const uint8_t* p) { return p[0] | (p[1] << 8) | (p[2] << 16) | (uint32_t{p[3]} << 24); }

std::vector<uint8_t> Bytes(EFI_PHYSICAL_ADDRESS at, uint64_t n) {
  const uint8_t* p = reinterpret_cast<const uint8_t*>(at);
  return p == nullptr ? std::vector<uint8_t>() : std::vector<uint8_t>(p, p + n);
}

EFI_STATUS EFIAPI Tcg2HashLogExtend(EFI_TCG2_PROTOCOL* This, UINT64 Flags, EFI_PHYSICAL_ADDRESS Data, UINT64 Len,
                                    EFI_TCG2_EVENT* Event) {
  auto* m = reinterpret_cast<Tcg2Model*>(This);
  if (Event == nullptr || (Data == 0 && Len != 0)) return EFI_INVALID_PARAMETER;
  const uint8_t* rec = reinterpret_cast<const uint8_t*>(Event);
  uint32_t size = Le32(rec);
  uint32_t header = Le32(rec + 4);
  if (size < 4 + header || header != sizeof(EFI_TCG2_EVENT_HEADER)) return EFI_INVALID_PARAMETER;
  Tcg2Call call{Flags, Bytes(Data, Len), std::vector<uint8_t>(rec, rec + size)};
  m->calls.push_back(call);
  if (EFI_ERROR(m->result)) return m->result;
  m->log.push_back({Le32(rec + 10), Le32(rec + 14), Digest(EVP_sha256(), call.data),
                    std::vector<uint8_t>(rec + 18, rec + size)});
  return m->result;
}

EFI_STATUS EFIAPI TcgHashLogExtend(EFI_TCG_PROTOCOL* This, EFI_PHYSICAL_ADDRESS Data, UINT64 Len, TCG_ALGORITHM_ID Alg,
                                   TCG_PCR_EVENT* Event, UINT32* EventNumber, EFI_PHYSICAL_ADDRESS* LastEntry) {
  auto* m = reinterpret_cast<TcgModel*>(This);
  if (Event == nullptr || EventNumber == nullptr || LastEntry == nullptr) return EFI_INVALID_PARAMETER;
  uint8_t* rec = reinterpret_cast<uint8_t*>(Event);
  uint32_t event_size = Le32(rec + 28);
  TcgCall call{Alg, Bytes(Data, Len), std::vector<uint8_t>(rec, rec + 32 + event_size)};
  m->calls.push_back(call);
  if (EFI_ERROR(m->result)) return m->result;
  if (Alg != TPM_ALG_SHA) return EFI_UNSUPPORTED;
  std::vector<uint8_t> sha1 = Digest(EVP_sha1(), call.data);
  memcpy(rec + 8, sha1.data(), 20);  // the protocol fills in the digest
  m->log.push_back({Le32(rec), Le32(rec + 4), sha1, std::vector<uint8_t>(rec + 32, rec + 32 + event_size)});
  *EventNumber = static_cast<UINT32>(m->log.size() - 1);
  *LastEntry = reinterpret_cast<EFI_PHYSICAL_ADDRESS>(rec);
  return m->result;
}

}  // namespace

Tcg2Model::Tcg2Model() { iface.HashLogExtendEvent = Tcg2HashLogExtend; }
TcgModel::TcgModel() { iface.HashLogExtendEvent = TcgHashLogExtend; }

std::array<uint8_t, 32> Sha256(const std::vector<uint8_t>& data) {
  std::array<uint8_t, 32> out{};
  std::vector<uint8_t> d = Digest(EVP_sha256(), data);
  memcpy(out.data(), d.data(), 32);
  return out;
}

}  // namespace tb
