/*
 * Runs efi-devpath on device paths and load options built in memory and compares its status,
 * output and messages. DevicePath lays out the nodes; Hex turns them into text for --hex, while
 * LoadOption and TempFile make the files for --load-option. Most tests call the tool's function in
 * this process through Tool, and the last one starts the built program to check the real exit
 * status and streams. Faults are expected as offsets into the input as given, so the cases depend
 * on the exact byte sizes of the nodes before them.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "testbed/core/device_path_builder.h"
#include "tests/support/tools.h"
#include "tools/devpath/devpath_tool.h"

namespace {

using tb::DevicePath;
using ::testing::HasSubstr;
using Bytes = std::vector<uint8_t>;

// Its digits run in counting order, so a field printed with its bytes swapped shows up in the
// expected text.
constexpr EFI_GUID kGuid = {0x12345678, 0x9ABC, 0xDEF0, {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08}};
// The vendor GUID that has a short name: it prints as VenVt100(), and with --no-shortcuts as a
// plain vendor node with its GUID.
constexpr EFI_GUID kVt100 = {0xDFA66065, 0xB419, 0x11D3, {0x9A, 0x2D, 0x00, 0x90, 0x27, 0x3F, 0xC1, 0x4D}};

// Two digits and a blank for each byte. The trailing blank lets the cases append more hex text
// directly.
std::string Hex(const Bytes& b) {
  std::string s;
  // Room for two digits, the blank and the closing NUL.
  char x[4];
  for (uint8_t v : b) {
    snprintf(x, sizeof x, "%02x ", v);
    s += x;
  }
  return s;
}

using Result = support::ToolRun;
Result Tool(const std::vector<std::string>& args) { return support::RunTool(tools::RunEfiDevpath, args); }

// Lays out a load option: 4 bytes of attributes, 2 of list length, the description in UTF-16 with
// its NUL, the paths back to back, then the optional data to the end.
Bytes LoadOption(const std::u16string& description, const std::vector<Bytes>& paths, const Bytes& optional) {
  Bytes list;
  for (const Bytes& p : paths) list.insert(list.end(), p.begin(), p.end());
  // The length covers all paths together and has 16 bits, so the paths of a case must stay below
  // 64 KiB.
  Bytes b = DevicePath::Cat({DevicePath::Le32(1), DevicePath::Le16(uint16_t(list.size()))});
  // UTF-16 with the low byte first; the two zero bytes after the loop end the description.
  for (char16_t c : description) b.insert(b.end(), {uint8_t(c), uint8_t(c >> 8)});
  b.insert(b.end(), {0, 0});
  return DevicePath::Cat({b, list, optional});
}

// Writes over a file of the same name, so the cases of one test can share it. The stream closes
// before the path is returned, and the tool finds all the bytes.
std::string TempFile(const std::string& name, const Bytes& bytes) {
  std::string path = ::testing::TempDir() + "/" + name;
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  return path;
}

TEST(EfiDevpath, HexPathsGiveTheirText) {
  struct Case {
    std::vector<std::string> flags;
    Bytes path;
    std::string text;
  } cases[] = {
      {{}, DevicePath().PciRoot(0).Pci(0x1C, 0).Pci(0, 0).Bytes(), "PciRoot(0x0)/Pci(0x1C,0x0)/Pci(0x0,0x0)"},
      {{},
       DevicePath()
           .PciRoot(0)
           .Pci(0x1D, 0)
           .Nvme(1)
           .Hd(1, 0x800, 0x100000, kGuid)
           .File(u"\\EFI\\BOOT\\BOOTX64.EFI")
           .Bytes(),
       "PciRoot(0x0)/Pci(0x1D,0x0)/NVMe(0x1,00-00-00-00-00-00-00-00)/"
       "HD(1,GPT,12345678-9ABC-DEF0-0102-030405060708,0x800,"
       "0x100000)/\\EFI\\BOOT\\BOOTX64.EFI"},
      {{}, DevicePath().Vendor(3, kVt100).Bytes(), "VenVt100()"},
      {{"--no-shortcuts"}, DevicePath().Vendor(3, kVt100).Bytes(), "VenMsg(DFA66065-B419-11D3-9A2D-0090273FC14D)"},
      {{"--display-only"}, DevicePath().Node(4, 2, Bytes(20, 0)).Bytes(), "CDROM(0x0)"},
      {{}, DevicePath().File(u"\\caf\u00e9.efi").Bytes(), "\\caf\xc3\xa9.efi"},
      {{}, {0x7F, 0xFF, 4, 0}, ""},
  };
  for (const Case& c : cases) {
    // The flags go in front of --hex and its value.
    std::vector<std::string> args = c.flags;
    args.insert(args.end(), {"--hex", Hex(c.path)});
    Result r = Tool(args);
    EXPECT_EQ(0, r.rc) << r.err;
    EXPECT_EQ(c.text + "\n", r.out);
    EXPECT_EQ("", r.err);
  }
}

TEST(EfiDevpath, MalformedInputNamesTheOffsetAndExitsWith2) {
  // Raw gives the nodes without an end node, Bytes with one. The 12 bytes here put the faulty node
  // of the following cases at offset 12.
  Bytes pci = DevicePath().PciRoot(0).Raw();  // 12 bytes
  // Faults in the hex text are counted in characters from 0, blanks included: in "7f ff 0g 00" the
  // g is character 7. Faults in the path are counted in bytes. The node that runs past the end
  // claims 0x20 = 32 bytes where 6 are left.
  struct Case {
    const char* name;
    std::string hex;
    std::string message;
  } cases[] = {
      {"not hex", "7f ff 0g 00", "character 7: 'g' is not a hex digit"},
      {"odd digits", "7f ff 04 0", "character 9: odd number of hex digits"},
      {"empty", "", "byte offset 0: device path ends without an end node"},
      {"length below 4", Hex(pci) + "01 01 02 00 7f ff 04 00", "byte offset 12: node 1/1 has length 2, below 4"},
      {"node past the end", Hex(pci) + "01 01 20 00 00 00", "byte offset 12: node 1/1 of length 32 runs past the end"},
      {"header cut short", Hex(pci) + "01 01", "byte offset 12: node header cut short"},
      {"no end node", Hex(pci), "byte offset 12: device path ends without an end node"},
      {"end node of length 5", "7f ff 05 00 00", "byte offset 0: end node has length 5, not 4"},
      {"unterminated file name", "04 04 08 00 61 00 62 00 7f ff 04 00", "byte offset 0: file-path node lacks the NUL"},
      {"bytes after the end", "7f ff 04 00 00", "byte offset 4: 1 bytes follow the end node"},
  };
  for (const Case& c : cases) {
    Result r = Tool({"--hex", c.hex});
    EXPECT_EQ(2, r.rc) << c.name;
    EXPECT_THAT(r.err, HasSubstr(c.message)) << c.name;
    // Bad data gives a single line; the usage text does not follow as it does for a bad command
    // line.
    EXPECT_EQ(1, std::count(r.err.begin(), r.err.end(), '\n')) << c.name;
    EXPECT_EQ("", r.out) << c.name;
  }
}

TEST(EfiDevpath, LoadOptionFromEfivarfsFile) {
  Bytes boot = DevicePath().Hd(1, 0x800, 0x100000, kGuid).File(u"\\EFI\\Vendor\\shim.efi").Bytes();
  Bytes second = DevicePath().Usb(1, 0).Bytes();
  // The second path in the list must get a Path line of its own, which shows that the end node of
  // the first does not end the list.
  Bytes option = LoadOption(u"Vendor OS", {boot, second}, {1, 2, 3});
  // efivarfs puts a 4-byte word before the variable's data. Its 7 differs from the option's own
  // attributes of 1, so the output tells which of the two was printed.
  Bytes file = DevicePath::Cat({DevicePath::Le32(7), option});
  std::string path = TempFile("Boot0001-8be4df61-93ca-11d2-aa0d-00e098032b8c", file);

  Result r = Tool({"--efivarfs", "--load-option", path});
  EXPECT_EQ(0, r.rc) << r.err;
  EXPECT_EQ(
      "Description: Vendor OS\n"
      "Attributes: 0x00000001\n"
      "Path: HD(1,GPT,12345678-9ABC-DEF0-0102-030405060708,0x800,0x100000)/\\EFI\\Vendor\\shim.efi\n"
      "Path: USB(0x1,0x0)\n"
      "Optional data: 3 bytes\n",
      r.out);

  // Without --efivarfs the attribute word is taken for the option's own.
  r = Tool({"--load-option", TempFile("option.bin", option)});
  EXPECT_EQ(0, r.rc) << r.err;
  EXPECT_THAT(r.out, HasSubstr("Description: Vendor OS\n"));
}

TEST(EfiDevpath, MalformedLoadOptions) {
  Bytes boot = DevicePath().Pci(1, 0).Bytes();  // 10 bytes
  // 22 bytes: the header in 0..6, "OS" with its NUL in 6..12, the path in 12..22.
  Bytes good = LoadOption(u"OS", {boot}, {});
  // The header and two characters, then the data end where the NUL should be; the fault is
  // therefore at offset 10, the end of the data.
  Bytes unterminated = {1, 0, 0, 0, 10, 0, 'O', 0, 'S', 0};
  Bytes long_list = good;
  // Byte 4 is the low byte of the list length. The list has 10 bytes, so 11 reaches one past the
  // end.
  long_list[4] = 11;  // the list claims one byte more than there is
  Bytes bad_path = good;
  // Byte 14 lies in the node that starts at 12, and the fault is named by the node's start. With
  // the 4-byte efivarfs word in front the same fault is at 16.
  bad_path[6 + 6 + 2] = 2;  // the PCI node's length byte, after the header and "OS\0"
  struct Case {
    const char* name;
    Bytes bytes;
    bool efivarfs;
    std::string message;
  } cases[] = {
      {"shorter than its header", {1, 0, 0}, false, "byte offset 0: load option shorter than its 6-byte header"},
      {"unterminated description", unterminated, false, "byte offset 10: description is not terminated"},
      {"list past the end", long_list, false, "byte offset 4: file path list of 11 bytes runs past the end"},
      {"bad path in the list", bad_path, false, "byte offset 12: node 1/1 has length 2, below 4"},
      {"efivarfs offsets count the attribute word", DevicePath::Cat({Bytes(4, 0), bad_path}), true,
       "byte offset 16: node 1/1 has length 2"},
      {"efivarfs file shorter than its word", {7, 0}, true, "byte offset 0: shorter than the 4-byte efivarfs"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"--load-option", TempFile("bad.bin", c.bytes)};
    if (c.efivarfs) args.insert(args.begin(), "--efivarfs");
    Result r = Tool(args);
    EXPECT_EQ(2, r.rc) << c.name;
    EXPECT_THAT(r.err, HasSubstr(c.message)) << c.name;
  }
}

TEST(EfiDevpath, UsageErrorsAndUnreadableFilesExitWith2) {
  // A path given with --hex counts as the one path, so a file name beside it is refused just like
  // two file names.
  struct Case {
    std::vector<std::string> args;
    const char* message;
  } cases[] = {
      {{}, "no path given"},
      {{"--hex"}, "--hex needs a value"},
      {{"--bogus", "x"}, "unknown option --bogus"},
      {{"--hex", "7fff0400", "file"}, "one path at a time"},
      {{"a", "b"}, "one path at a time"},
      {{"/nonexistent/path"}, "/nonexistent/path: cannot be read"},
  };
  for (const Case& c : cases) {
    Result r = Tool(c.args);
    EXPECT_EQ(2, r.rc) << c.message;
    EXPECT_THAT(r.err, HasSubstr(c.message));
    EXPECT_EQ("", r.out);
  }
}

// A node shorter than the fields every node of its type has is named, with
// both sizes, before the converter sees it; sizes from the UEFI
// specification's device path chapter.
TEST(EfiDevpath, NodesShorterThanTheirTypeAreRefused) {
  // Makes a node whose length field and real size agree, filled with zeros, so the framing is
  // right and the type's own minimum is what fails. The result has at least the 4 bytes of a node
  // header.
  auto node = [](uint8_t type, uint8_t subtype, size_t length) {
    Bytes n = {type, subtype, uint8_t(length), uint8_t(length >> 8)};
    n.resize(length < 4 ? 4 : length, 0);
    return n;
  };
  // The root is a sound node of 12 bytes; with it in front the tested node is number 2 at offset
  // 12, and with two of them number 3.
  Bytes root = DevicePath().PciRoot(0).Raw(), end = {0x7F, 0xFF, 4, 0};
  // Each node is one byte short of what its type needs, which pins the limit from below.
  struct Case {
    Bytes path;
    std::string message;
  } cases[] = {
      {DevicePath::Cat({root, node(1, 1, 5), end}), "byte offset 12: node 2 (PCI) is 5 bytes; PCI nodes are 6"},
      {DevicePath::Cat({node(2, 1, 11), end}), "node 1 (ACPI) is 11 bytes; ACPI nodes are 12"},
      {DevicePath::Cat({root, node(3, 23, 15), end}), "node 2 (NVMe) is 15 bytes; NVMe nodes are 16"},
      {DevicePath::Cat({root, node(3, 5, 5), end}), "node 2 (USB) is 5 bytes; USB nodes are 6"},
      {DevicePath::Cat({root, node(3, 11, 36), end}), "node 2 (MAC) is 36 bytes; MAC nodes are 37"},
      {DevicePath::Cat({root, node(3, 18, 9), end}), "node 2 (SATA) is 9 bytes; SATA nodes are 10"},
      {DevicePath::Cat({root, root, node(4, 1, 41), end}), "node 3 (hard drive) is 41 bytes; hard drive nodes are 42"},
      {DevicePath::Cat({node(4, 6, 19), end}), "node 1 (firmware file) is 19 bytes; firmware file nodes are 20"},
      {DevicePath::Cat({node(1, 4, 19), end}),
       "node 1 (hardware vendor) is 19 bytes; hardware vendor nodes are at least 20"},
      // SAS Ex: address 4..12, LUN 12..20, topology 20..22, relative target port 22..24.
      {DevicePath::Cat({root, node(3, 22, 23), end}), "node 2 (SAS Ex) is 23 bytes; SAS Ex nodes are 24"},
  };
  for (const Case& c : cases) {
    Result r = Tool({"--hex", Hex(c.path)});
    EXPECT_EQ(2, r.rc) << c.message;
    EXPECT_THAT(r.err, HasSubstr(c.message));
  }
  // At their size they pass; an IPv4 node of the first, 19-byte form still
  // reaches the converter, which fills the later fields with zeros.
  EXPECT_EQ(0, Tool({"--hex", Hex(DevicePath::Cat({root, node(1, 1, 6), end}))}).rc);
  // A SAS Ex node as firmware writes it, 24 bytes: every field the text reads is there.
  Result sas = Tool({"--hex", Hex(DevicePath::Cat({root, node(3, 22, 24), end}))});
  EXPECT_EQ(0, sas.rc) << sas.err;
  EXPECT_THAT(sas.out, HasSubstr("/SasEx(0x"));
  // 19 bytes end before the later fields of an IPv4 node, so this size is let through where the
  // other types' short nodes are refused.
  Result ipv4 = Tool({"--hex", Hex(DevicePath::Cat({root, node(3, 12, 19), end}))});
  EXPECT_EQ(0, ipv4.rc) << ipv4.err;
  EXPECT_THAT(ipv4.out, HasSubstr("IPv4(0.0.0.0"));
}

TEST(EfiDevpath, HexMayStartWith0x) {
  std::string path = Hex(DevicePath().PciRoot(0).Pci(0x1C, 0).Bytes());
  // One prefix is taken in either case of the x, also after a leading blank.
  for (const std::string& text : {"0x" + path, " 0X" + path}) {
    Result r = Tool({"--hex", text});
    EXPECT_EQ(0, r.rc) << r.err;
    EXPECT_EQ("PciRoot(0x0)/Pci(0x1C,0x0)\n", r.out);
  }
  // The second "0x" is not a prefix any more, and its x is no hex digit.
  EXPECT_EQ(2, Tool({"--hex", "0x0x" + path}).rc);
}

// The installed program itself: its exit status and streams.
TEST(EfiDevpath, ProgramPrintsAndFails) {
  // The program's path is a macro that the build has to define.
  std::string bin = EFI_DEVPATH_BIN;
  std::string path = Hex(DevicePath().PciRoot(0).Pci(0x1C, 0).Pci(0, 0).Bytes());
  // The command goes through a shell, so the hex text with its blanks is quoted to stay one
  // argument.
  FILE* p = popen((bin + " --hex '" + path + "'").c_str(), "r");
  ASSERT_NE(nullptr, p);
  char line[256] = {};
  ASSERT_NE(nullptr, fgets(line, sizeof line, p));
  EXPECT_STREQ("PciRoot(0x0)/Pci(0x1C,0x0)/Pci(0x0,0x0)\n", line);
  // pclose waits for the program and returns its wait status; 0 means it ended by itself with
  // status 0.
  EXPECT_EQ(0, pclose(p));
  int status = system((bin + " --hex '7f ff 05 00 00' 2>/dev/null").c_str());
  // system returns a wait status too, from which the exit code has to be taken before it can be
  // compared with 2.
  EXPECT_EQ(2, WEXITSTATUS(status));
}

}  // namespace
