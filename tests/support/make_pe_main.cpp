// make-pe: writes a synthetic PE32+ file for scripts (scripts/bench-tools):
// the headers, then sections of patterned raw data filling the given size.
//   make-pe [--size BYTES] [--sections N] [--subsystem N] OUT
// Exit status 0 when written, 2 on a usage error or a file it cannot write.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "tests/support/pe_builder.h"

namespace {

int Usage(const char* why) {
  fprintf(stderr, "make-pe: %s\nusage: make-pe [--size BYTES] [--sections N] [--subsystem N] OUT\n", why);
  return 2;
}

// A whole number within [low, high], decimal or 0x hexadecimal.
bool Number(const char* text, unsigned long long low, unsigned long long high, unsigned long long* out) {
  char* end = nullptr;
  errno = 0;
  unsigned long long v = strtoull(text, &end, 0);
  if (errno != 0 || end == text || *end != '\0' || text[0] == '-' || v < low || v > high) return false;
  *out = v;
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  unsigned long long size = 8u << 20, sections = 8, subsystem = 11;
  const char* out = nullptr;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    unsigned long long* value = a == "--size"        ? &size
                                : a == "--sections"  ? &sections
                                : a == "--subsystem" ? &subsystem
                                                     : nullptr;
    if (value != nullptr) {
      if (i + 1 == argc) return Usage((a + " needs a value").c_str());
      unsigned long long high = value == &size ? 1ull << 31 : value == &sections ? 96 : 0xFFFF;
      if (!Number(argv[++i], value == &sections ? 1 : 0, high, value)) return Usage((a + " is out of range").c_str());
    } else if (a.size() > 1 && a[0] == '-') {
      return Usage(("unknown option " + a).c_str());
    } else if (out != nullptr) {
      return Usage("one output file only");
    } else {
      out = argv[i];
    }
  }
  if (out == nullptr) return Usage("no output file");
  // The headers take 0x400 bytes; each section holds at least one.
  if (size < 0x400 + sections) return Usage("--size leaves no room for the sections");
  imgtest::Bytes pe =
      imgtest::FilledPe(static_cast<uint32_t>(size), static_cast<uint32_t>(sections), static_cast<uint16_t>(subsystem));
  FILE* f = fopen(out, "wb");
  if (f == nullptr) return Usage((std::string("cannot write ") + out).c_str());
  bool ok = fwrite(pe.data(), 1, pe.size(), f) == pe.size();
  ok = fclose(f) == 0 && ok;
  if (!ok) return Usage((std::string("cannot write ") + out).c_str());
  return 0;
}
