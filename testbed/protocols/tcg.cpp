#include "testbed/protocols/tcg.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cstring>

#include "lib/base/mem.h"

namespace tb {

namespace {

std::vector<uint8_t> Digest(const EVP_MD* md, const std::vector<uint8_t>& data) {
  std::vector<uint8_t> out(EVP_MD_size(md));
  unsigned n = 0;
  EVP_Digest(data.data(), data.size(), out.data(), &n, md, nullptr);
  return out;
}

// Address zero gives an empty vector whatever n says.
std::vector<uint8_t> Bytes(EFI_PHYSICAL_ADDRESS at, uint64_t n) {
  const uint8_t* p = reinterpret_cast<const uint8_t*>(at);
  return p == nullptr ? std::vector<uint8_t>() : std::vector<uint8_t>(p, p + n);
}

EFI_STATUS EFIAPI Tcg2HashLogExtend(EFI_TCG2_PROTOCOL* This, UINT64 Flags, EFI_PHYSICAL_ADDRESS Data, UINT64 Len,
                                    EFI_TCG2_EVENT* Event) {
  auto* m = reinterpret_cast<Tcg2Model*>(This);
  if (Event == nullptr || (Data == 0 && Len != 0)) return EFI_INVALID_PARAMETER;
  const uint8_t* rec = reinterpret_cast<const uint8_t*>(Event);
  uint32_t size = ReadLe32(rec);
  uint32_t header = ReadLe32(rec + 4);
  if (size < 4 + header || header != sizeof(EFI_TCG2_EVENT_HEADER)) return EFI_INVALID_PARAMETER;
  Tcg2Call call{Flags, Bytes(Data, Len), std::vector<uint8_t>(rec, rec + size)};
  m->calls.push_back(call);
  if (EFI_ERROR(m->result)) return m->result;
  std::vector<uint8_t> digest =
      (Flags & PE_COFF_IMAGE) ? PeImageDigest(EVP_sha256(), call.data) : Digest(EVP_sha256(), call.data);
  if (digest.empty()) return EFI_UNSUPPORTED;  // not an image it can hash
  m->log.push_back({ReadLe32(rec + 10), ReadLe32(rec + 14), digest, std::vector<uint8_t>(rec + 18, rec + size)});
  return m->result;
}

EFI_STATUS EFIAPI TcgHashLogExtend(EFI_TCG_PROTOCOL* This, EFI_PHYSICAL_ADDRESS Data, UINT64 Len, TCG_ALGORITHM_ID Alg,
                                   TCG_PCR_EVENT* Event, UINT32* EventNumber, EFI_PHYSICAL_ADDRESS* LastEntry) {
  auto* m = reinterpret_cast<TcgModel*>(This);
  if (Event == nullptr || EventNumber == nullptr || LastEntry == nullptr) return EFI_INVALID_PARAMETER;
  uint8_t* rec = reinterpret_cast<uint8_t*>(Event);
  uint32_t event_size = ReadLe32(rec + 28);
  TcgCall call{Alg, Bytes(Data, Len), std::vector<uint8_t>(rec, rec + 32 + event_size)};
  m->calls.push_back(call);
  if (EFI_ERROR(m->result)) return m->result;
  if (Alg != TPM_ALG_SHA) return EFI_UNSUPPORTED;
  std::vector<uint8_t> sha1(rec + 8, rec + 28);
  if (Data != 0 || Len != 0) {
    sha1 = Digest(EVP_sha1(), call.data);
    memcpy(rec + 8, sha1.data(), 20);  // the protocol fills in the digest
  }
  m->log.push_back({ReadLe32(rec), ReadLe32(rec + 4), sha1, std::vector<uint8_t>(rec + 32, rec + 32 + event_size)});
  *EventNumber = static_cast<UINT32>(m->log.size() - 1);
  *LastEntry = reinterpret_cast<EFI_PHYSICAL_ADDRESS>(rec);
  return m->result;
}

}  // namespace

std::vector<uint8_t> PeImageDigest(const EVP_MD* md, const std::vector<uint8_t>& b) {
  uint64_t n = b.size();
  if (n < 0x40 || b[0] != 'M' || b[1] != 'Z') return {};
  uint64_t pe = ReadLe32(&b[0x3C]);
  if (pe + 24 > n || memcmp(&b[pe], "PE\0\0", 4) != 0) return {};
  uint64_t coff = pe + 4, opt = coff + 20;
  uint16_t sections = ReadLe16(&b[coff + 2]), opt_size = ReadLe16(&b[coff + 16]);
  if (opt + 2 > n) return {};
  uint16_t magic = ReadLe16(&b[opt]);
  if (magic != 0x10B && magic != 0x20B) return {};
  uint64_t dirs = opt + (magic == 0x20B ? 112 : 96);
  uint64_t checksum = opt + 64, headers_at = opt + 60, count_at = dirs - 4;
  if (dirs > opt + opt_size || opt + opt_size > n) return {};
  uint64_t headers = ReadLe32(&b[headers_at]);
  uint32_t dir_count = ReadLe32(&b[count_at]);
  uint64_t cert_entry = dirs + 4 * 8;
  bool has_cert = dir_count > 4 && cert_entry + 8 <= opt + opt_size;
  uint64_t cert_size = has_cert ? ReadLe32(&b[cert_entry + 4]) : 0;
  if (headers > n || headers < (has_cert ? cert_entry + 8 : checksum + 4)) return {};
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(ctx, md, nullptr);
  auto add = [&](uint64_t from, uint64_t to) { EVP_DigestUpdate(ctx, &b[from], to - from); };
  add(0, checksum);
  if (has_cert) {
    add(checksum + 4, cert_entry);
    add(cert_entry + 8, headers);
  } else {
    add(checksum + 4, headers);
  }
  struct Raw {
    uint64_t at, size;
  };
  std::vector<Raw> raws;
  uint64_t table = opt + opt_size;
  bool ok = table + 40ull * sections <= n;
  for (uint16_t i = 0; ok && i < sections; ++i) {
    const uint8_t* s = &b[table + 40ull * i];
    Raw r{ReadLe32(s + 20), ReadLe32(s + 16)};
    ok = r.at + r.size <= n;
    if (r.size != 0) raws.push_back(r);
  }
  std::sort(raws.begin(), raws.end(), [](const Raw& x, const Raw& y) { return x.at < y.at; });
  uint64_t hashed = headers;
  for (const Raw& r : raws) {
    if (!ok) break;
    add(r.at, r.at + r.size);
    hashed += r.size;
  }
  ok = ok && hashed <= n && cert_size <= n - hashed;
  if (ok && n - cert_size > hashed) add(hashed, n - cert_size);
  std::vector<uint8_t> out(EVP_MD_size(md));
  unsigned len = 0;
  EVP_DigestFinal_ex(ctx, out.data(), &len);
  EVP_MD_CTX_free(ctx);
  return ok ? out : std::vector<uint8_t>();
}

Tcg2Model::Tcg2Model() { iface.HashLogExtendEvent = Tcg2HashLogExtend; }
TcgModel::TcgModel() { iface.HashLogExtendEvent = TcgHashLogExtend; }

std::array<uint8_t, 32> Sha256(const std::vector<uint8_t>& data) {
  std::array<uint8_t, 32> out{};
  std::vector<uint8_t> d = Digest(EVP_sha256(), data);
  memcpy(out.data(), d.data(), 32);
  return out;
}

}  // namespace tb
