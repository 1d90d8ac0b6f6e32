// Cross-check of the text form against the system's libefivar, a separate
// implementation of the same UEFI text rules. It prints most hexadecimal in
// lower case and wraps file paths in "File(...)", so both texts are brought to
// one form first (and it leaves the MBR signature unpadded); only node forms
// the two print alike are generated.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <regex>
#include <string>
#include <vector>

#include "lib/devpath/devpath_text.h"
#include "testbed/core/device_path_builder.h"
#include "tests/support/fixture.h"

// Last: its own variable attribute macros then redefine ours quietly.
#include "tests/support/efivar.h"

namespace {

using tb::DevicePath;
using Bytes = std::vector<uint8_t>;

class DevPathEfivarTest : public tb::BedTest {
 protected:
  void SetUp() override {
#ifndef HAVE_EFIVAR
    GTEST_SKIP() << "libefivar (pkg-config efivar) is not installed";
#endif
  }
  std::string Ours(const Bytes& path) {
    CHAR16* t = ConvertDevicePathToText(tb::AsPath(path), FALSE, FALSE);
    std::string s;
    for (const CHAR16* c = t; c != nullptr && *c != 0; ++c) s.push_back(char(*c));
    PoolFree(t);
    return s;
  }
  std::string Theirs(const Bytes& path) {
#ifdef HAVE_EFIVAR
    std::vector<char> buf(8192);
    ssize_t n = efidp_format_device_path(buf.data(), buf.size(), reinterpret_cast<const_efidp>(path.data()),
                                         static_cast<ssize_t>(path.size()));
    if (n < 0) return "<efivar error>";
    return std::string(buf.data());
#else
    return "";
#endif
  }
};

std::string Lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return char(std::tolower(c)); });
  return s;
}

// "File(\a\b)" becomes "\a\b"; version 37 may also drop the last character
// of the name, so the caller compares with that in mind.
std::string UnwrapFiles(const std::string& s) {
  std::string out;
  size_t i = 0;
  while (i < s.size()) {
    if (s.compare(i, 5, "File(") == 0 && (i == 0 || s[i - 1] == '/')) {
      size_t end = s.find(')', i);
      if (end == std::string::npos) end = s.size();
      out += s.substr(i + 5, end - i - 5);
      i = end + 1;
    } else {
      out += s[i++];
    }
  }
  return out;
}

// libefivar leaves the MBR signature unpadded; the text here pads it to 8 digits.
std::string UnpadMbr(const std::string& s) {
  static const std::regex kMbr("mbr,0x0*([0-9a-f])");
  return std::regex_replace(s, kMbr, "mbr,0x$1");
}

struct Gen {
  std::mt19937 rng{20261223};
  uint32_t U(uint32_t max) { return std::uniform_int_distribution<uint32_t>(0, max)(rng); }
  EFI_GUID Guid() {
    EFI_GUID g = {U(0xFFFFFFFF), uint16_t(U(0xFFFF)), uint16_t(U(0xFFFF)), {}};
    for (auto& b : g.Data4) b = uint8_t(U(255));
    return g;
  }
  Bytes Data(size_t max) {
    Bytes d(U(uint32_t(max)));
    for (auto& b : d) b = uint8_t(U(255));
    return d;
  }
  void Node(DevicePath& p) {
    static const uint32_t kPnp[] = {0x0A0341D0, 0x0A0841D0, 0x030141D0};
    switch (U(10)) {
      case 0:
        p.Pci(uint8_t(U(31)), uint8_t(U(7)));
        break;
      case 1:
        p.Acpi(kPnp[U(2)], U(16));
        break;
      case 2:
        p.Acpi(0x12340000 | U(0xFFFF), U(255));
        break;
      case 3:
        p.Hd(U(128), U(0xFFFFFF), U(0xFFFFFFF), Guid(), 2, 2);
        break;
      case 4:
        p.Hd(U(4), U(0xFFFF), U(0xFFFFF), Guid(), 1, 1);
        break;
      case 5:
        p.Vendor(1, Guid(), Data(6));
        break;
      case 6:
        p.Vendor(4, Guid(), Data(6));
        break;
      case 7:
        p.Node(1, 5, DevicePath::Le32(U(9)));
        break;
      case 8:
        p.FvFile(Guid());
        break;
      case 9:
        p.Uri("http://host/" + std::to_string(U(9999)) + ".efi");
        break;
      default:
        p.File(u"\\EFI\\BOOT\\X" + std::u16string(1, char16_t('A' + U(25))) + u".EFI");
        break;
    }
  }
};

TEST_F(DevPathEfivarTest, TypicalPathsReadAlike) {
  Gen gen;
  for (int i = 0; i < 400; ++i) {
    DevicePath p;
    int nodes = 1 + int(gen.U(4));
    for (int n = 0; n < nodes; ++n) gen.Node(p);
    Bytes path = p.Bytes();
    std::string ours = UnpadMbr(Lower(Ours(path)));
    std::string theirs = UnpadMbr(Lower(UnwrapFiles(Theirs(path))));
    if (ours != theirs && ours.size() == theirs.size() + 1 && ours.compare(0, theirs.size(), theirs) == 0) continue;
    EXPECT_EQ(theirs, ours) << "path " << i;
  }
}

}  // namespace
