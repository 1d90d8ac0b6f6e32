// A signature-database file as the tools read it: the form is told and the
// lists are handed on as they are, and the validator's verdict agrees with a
// plain walk of the list framing: no fault only when the lists end exactly
// at the data's end, a fault only at a place that walk reaches.
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <vector>

#include "lib/base/mem.h"
#include "tools/common/siglist_file.h"

namespace {}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<uint8_t> bytes(data, data + size);
  tools::SigFile file;
  try {
    file = tools::DecodeSignatureFile(bytes);
  } catch (const std::runtime_error&) {
    return 0;  // an authenticated payload whose header does not fit
  }
  if (file.lists.size() > size) __builtin_trap();
  std::optional<tools::SigListFault> fault = tools::SignatureListFault(file.lists);
  // The framing alone: each list's size from its header, up to the first
  // that cannot be stepped over.
  const uint8_t* b = file.lists.data();
  uint64_t n = file.lists.size(), at = 0;
  bool reached = false;
  while (at < n && n - at >= 28) {
    if (fault && fault->offset == at) reached = true;
    uint64_t list = ReadLe32(b + at + 16), header = ReadLe32(b + at + 20);
    if (list < 28 || list < 28 + header || list > n - at) break;
    at += list;
  }
  if (fault && fault->offset == at) reached = true;
  if (!fault && at != n) __builtin_trap();
  if (fault && (!reached || fault->offset >= n || fault->what.empty())) __builtin_trap();
  return 0;
}
