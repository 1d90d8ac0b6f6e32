// The signature-list walk and the append of efi-siglist merge and the dbx
// update checks: every entry read lies inside the bytes, lists follow each
// other, an append keeps the base byte for byte, and appending the same
// update again adds nothing where the base can be walked to its end. The
// first byte splits the rest into base and update.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "tools/common/siglist.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint8_t* rest = data + 1;
  size_t n = size - 1;
  tools::SigLists walked = tools::WalkSignatureLists(rest, n);
  size_t next = 0;
  for (const tools::SigList& l : walked.lists) {
    if (l.offset != next || l.list_size > n - l.offset) __builtin_trap();
    for (const tools::SigEntry& e : l.entries)
      if (e.offset < l.offset || e.offset + 16 + e.data.size() > l.offset + l.list_size) __builtin_trap();
    next = l.offset + l.list_size;
  }
  size_t split = n == 0 ? 0 : data[0] % (n + 1);
  std::vector<uint8_t> base(rest, rest + split), update(rest + split, rest + n);
  std::vector<uint8_t> once = tools::AppendSignatureLists(base, update);
  if (once.size() < base.size() || !std::equal(base.begin(), base.end(), once.begin())) __builtin_trap();
  // Behind a list whose size runs past the end nothing is read, the appended
  // lists neither: only a base the walk crosses whole shows them.
  bool crossed = true;
  for (const tools::SigWalkFault& f : tools::WalkSignatureLists(base.data(), base.size()).faults) crossed &= !f.stops;
  if (crossed && tools::AppendSignatureLists(once, update) != once) __builtin_trap();
  return 0;
}
