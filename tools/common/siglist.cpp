/*
 * Parses and builds EFI signature lists, the format of dbx and its sibling variables, and merges
 * an update into an existing value. WalkSignatureLists turns bytes into lists plus faults, and
 * EncodeSignatureList writes one list back. AppendSignatureLists walks both inputs, drops entries
 * already present and re-encodes the rest behind the unchanged base.
 */
#include "tools/common/siglist.h"

#include <cstring>

#include "lib/base/mem.h"

namespace tools {

namespace {

void PutLe32(std::vector<uint8_t>& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
void PutGuid(std::vector<uint8_t>& out, const EFI_GUID& g) {
  const auto* p = reinterpret_cast<const uint8_t*>(&g);
  out.insert(out.end(), p, p + sizeof g);
}
// Copies the bytes because a GUID inside a list may sit at an unaligned address.
EFI_GUID GuidAt(const uint8_t* p) {
  EFI_GUID g;
  memcpy(&g, p, sizeof g);
  return g;
}

constexpr size_t kListHeader = 28;  // SignatureType, ListSize, HeaderSize, SignatureSize
constexpr size_t kOwner = 16;

std::string At(int n, size_t offset) { return "list " + std::to_string(n) + " at offset " + std::to_string(offset); }

}  // namespace

// Does not fail as a whole: what could be read is returned beside the faults. The flag that ends
// each fault is true when the walk had to stop there and false when it went on to the next list.
SigLists WalkSignatureLists(const uint8_t* b, size_t size) {
  SigLists out;
  size_t at = 0;
  int n = 0;
  while (at < size) {
    if (size - at < kListHeader) {
      out.faults.push_back({at, n, At(n, at) + " is cut short", true});
      break;
    }
    SigList l;
    l.offset = at;
    l.type = GuidAt(b + at);
    l.list_size = ReadLe32(b + at + 16);
    l.header_size = ReadLe32(b + at + 20);
    l.signature_size = ReadLe32(b + at + 24);
    // A size below the 28-byte header would let the walk stand still or step into the same header,
    // and one past the buffer would read outside it. Either way the next list cannot be found.
    if (l.list_size < kListHeader || l.list_size > size - at) {
      out.faults.push_back({at, n, At(n, at) + " has a bad size " + std::to_string(l.list_size), true});
      break;
    }
    // 64-bit sums: a header size near 4 GiB must not wrap past the list.
    uint64_t header_end = kListHeader + uint64_t{l.header_size};
    // The minimum of 16 leaves room for the owner and keeps a zero size out of the loop step and
    // the modulo below. Such a list is still kept, without entries, as its list size is usable.
    if (l.signature_size < kOwner || header_end > l.list_size) {
      out.faults.push_back({at, n, At(n, at) + " has a bad signature size " + std::to_string(l.signature_size), false});
    } else {
      uint64_t body = l.list_size - header_end;
      // Only whole entries are taken. A list of 76 bytes with no extra header and signature size
      // 48 has a body of 48: one entry at offset 28, with a 16-byte owner and 32 bytes of data.
      for (uint64_t e = 0; e + l.signature_size <= body; e += l.signature_size) {
        const uint8_t* p = b + at + header_end + e;
        l.entries.push_back({static_cast<size_t>(at + header_end + e), GuidAt(p),
                             std::vector<uint8_t>(p + kOwner, p + l.signature_size)});
      }
      if (body % l.signature_size != 0)
        out.faults.push_back({at, n,
                              At(n, at) + " has a bad signature size " + std::to_string(l.signature_size) + " (" +
                                  std::to_string(body % l.signature_size) + " bytes after the last whole entry)",
                              false});
    }
    out.lists.push_back(std::move(l));
    // Read from the stored copy because l has been moved from.
    at += out.lists.back().list_size;
    ++n;
  }
  return out;
}

// The first entry sets the signature size for the list, so all entries must have data of equal
// length. Two SHA-256 hashes give 28 + 2 * 48 = 124 bytes; no entries give a bare 28-byte header.
std::vector<uint8_t> EncodeSignatureList(const EFI_GUID& type, const std::vector<SigEntry>& entries) {
  uint32_t sig = static_cast<uint32_t>(kOwner + (entries.empty() ? 0 : entries[0].data.size()));
  std::vector<uint8_t> out;
  PutGuid(out, type);
  PutLe32(out, static_cast<uint32_t>(kListHeader + sig * entries.size()));
  PutLe32(out, 0);
  PutLe32(out, sig);
  for (const SigEntry& e : entries) {
    PutGuid(out, e.owner);
    out.insert(out.end(), e.data.begin(), e.data.end());
  }
  return out;
}

// The owner is part of the identity, so the same hash under another owner counts as a new entry.
bool SameEntry(const EFI_GUID& type_a, const SigEntry& a, const EFI_GUID& type_b, const SigEntry& b) {
  return memcmp(&type_a, &type_b, sizeof type_a) == 0 && memcmp(&a.owner, &b.owner, sizeof a.owner) == 0 &&
         a.data == b.data;
}

std::vector<uint8_t> AppendSignatureLists(const std::vector<uint8_t>& base, const std::vector<uint8_t>& update) {
  std::vector<uint8_t> out = base;
  SigLists have = WalkSignatureLists(base.data(), base.size());
  SigLists add = WalkSignatureLists(update.data(), update.size());
  for (const SigList& l : add.lists) {
    std::vector<SigEntry> fresh;
    for (const SigEntry& e : l.entries) {
      bool present = false;
      for (const SigList& h : have.lists)
        for (const SigEntry& x : h.entries) present = present || SameEntry(h.type, x, l.type, e);
      // Catches repeats inside the list being built, which have does not hold yet.
      for (const SigEntry& x : fresh) present = present || SameEntry(l.type, x, l.type, e);
      if (!present) fresh.push_back(e);
    }
    // Without this, a list whose entries are all present would append an empty header.
    if (fresh.empty()) continue;
    std::vector<uint8_t> list = EncodeSignatureList(l.type, fresh);
    // Appended lists count as present for the later ones.
    SigLists walked = WalkSignatureLists(list.data(), list.size());
    // lists[0] exists because fresh is not empty and its entries, coming from one list, share one
    // size, so the encoded list always parses.
    have.lists.push_back(walked.lists[0]);
    out.insert(out.end(), list.begin(), list.end());
  }
  return out;
}

}  // namespace tools
