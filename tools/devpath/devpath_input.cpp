/*
 * Checks binary UEFI device paths and load options before they are used, and converts the text
 * forms around them. CheckDevicePath walks one path node by node up to its end node and reports
 * its size; ParseLoadOption splits a load option into its parts and runs that walk over each path
 * in its list. ParseHex turns typed or dumped hex into bytes, and Utf8 turns UTF-16 text into
 * UTF-8. The checks return nullopt on success, else an InputFault with the offset in their own
 * input and the reason.
 */
#include "tools/devpath/devpath_input.h"

#include "lib/base/mem.h"

namespace tools {

namespace {
std::string Num(size_t v) { return std::to_string(v); }

// The fixed part of each node UEFI defines: the header and the fields every
// node of the type has. Nodes marked "at least" carry data
// after it (a name, a string, vendor bytes). IPv4 and IPv6 nodes take their
// first, shorter form (19 and 43 bytes), which the converter fills out with
// zeros; real load options still carry it.
struct NodeSize {
  uint8_t type, subtype;
  const char* name;
  // Counts the 4-byte header: PCI is 4 + 2 = 6, a vendor node 4 + 16 for its GUID = 20.
  uint16_t size;
  // Affects only the wording of the message: CheckDevicePath refuses a node shorter than size and
  // lets a longer one pass either way.
  bool at_least;
};
constexpr NodeSize kNodeSizes[] = {
    {1, 1, "PCI", 6, false},
    {1, 2, "PC Card", 5, false},
    {1, 3, "memory-mapped", 24, false},
    {1, 4, "hardware vendor", 20, true},
    {1, 5, "controller", 8, false},
    {1, 6, "BMC", 13, false},
    {2, 1, "ACPI", 12, false},
    {2, 2, "expanded ACPI", 19, true},
    {2, 3, "ACPI _ADR", 8, true},
    {2, 4, "NVDIMM", 8, false},
    {3, 1, "ATAPI", 8, false},
    {3, 2, "SCSI", 8, false},
    {3, 3, "Fibre Channel", 24, false},
    {3, 4, "1394", 16, false},
    {3, 5, "USB", 6, false},
    {3, 6, "I2O", 8, false},
    {3, 9, "InfiniBand", 48, false},
    {3, 10, "messaging vendor", 20, true},
    {3, 11, "MAC", 37, false},
    {3, 12, "IPv4", 19, true},
    {3, 13, "IPv6", 43, true},
    {3, 14, "UART", 19, false},
    {3, 15, "USB class", 11, false},
    {3, 16, "USB WWID", 10, true},
    {3, 17, "logical unit", 5, false},
    {3, 18, "SATA", 10, false},
    {3, 19, "iSCSI", 18, true},
    {3, 20, "VLAN", 6, false},
    {3, 21, "Fibre Channel Ex", 24, false},
    // The table states 32 bytes, but its fields end at byte 24 and firmware
    // writes 24-byte nodes: the fields' extent is the minimum.
    {3, 22, "SAS Ex", 24, false},
    {3, 23, "NVMe", 16, false},
    {3, 24, "URI", 4, true},
    {3, 25, "UFS", 6, false},
    {3, 26, "SD", 5, false},
    {3, 27, "Bluetooth", 10, false},
    {3, 28, "Wi-Fi", 36, false},
    {3, 29, "eMMC", 5, false},
    {3, 30, "Bluetooth LE", 11, false},
    {3, 31, "DNS", 5, true},
    {3, 32, "NVDIMM namespace", 20, false},
    {4, 1, "hard drive", 42, false},
    {4, 2, "CD-ROM", 24, false},
    {4, 3, "media vendor", 20, true},
    {4, 4, "file path", 4, true},
    {4, 5, "media protocol", 20, false},
    {4, 6, "firmware file", 20, false},
    {4, 7, "firmware volume", 20, false},
    {4, 8, "relative offset range", 24, false},
    {4, 9, "RAM disk", 38, false},
    {5, 1, "BBS", 8, true},
};

// A type and subtype without a row give nullptr, and the node is then held only to its header
// length and the end of the input.
const NodeSize* SizeOf(uint8_t type, uint8_t subtype) {
  for (const NodeSize& n : kNodeSizes)
    if (n.type == type && n.subtype == subtype) return &n;
  return nullptr;
}
}  // namespace

// *path_size is written only on success and includes the end node. Bytes behind that node are not
// looked at, which lets ParseLoadOption call this again for the next path.
std::optional<InputFault> CheckDevicePath(const uint8_t* bytes, size_t size, size_t* path_size) {
  size_t off = 0;
  for (size_t number = 1;; ++number) {
    // off never exceeds size, because a node is stepped over only after its length was found to
    // fit, so the subtraction cannot wrap.
    if (size - off < 4) {
      if (off == size) return InputFault{off, "device path ends without an end node"};
      return InputFault{off, "node header cut short: " + Num(size - off) + " of 4 bytes"};
    }
    const uint8_t* node = bytes + off;
    uint8_t type = node[0], subtype = node[1];
    uint16_t length = ReadLe16(node + 2);
    // Only subtype 0xFF ends the walk. An end-of-instance node (0x7F/0x01) has no row in the table
    // and is stepped over, so a multi-instance path counts as one path.
    if (type == 0x7F && subtype == 0xFF) {
      if (length != 4) return InputFault{off, "end node has length " + Num(length) + ", not 4"};
      *path_size = off + 4;
      return std::nullopt;
    }
    // Also what keeps the loop moving: a length of 0 would leave off in place forever.
    if (length < 4)
      return InputFault{off, "node " + Num(type) + "/" + Num(subtype) + " has length " + Num(length) + ", below 4"};
    if (length > size - off) {
      return InputFault{off, "node " + Num(type) + "/" + Num(subtype) + " of length " + Num(length) +
                                 " runs past the end of the input (" + Num(size - off) + " bytes left)"};
    }
    if (const NodeSize* fixed = SizeOf(type, subtype); fixed != nullptr && length < fixed->size) {
      return InputFault{off, "node " + Num(number) + " (" + fixed->name + ") is " + Num(length) + " bytes; " +
                                 fixed->name + " nodes are " + (fixed->at_least ? "at least " : "") + Num(fixed->size)};
    }
    // The shortest accepted node is 6 bytes, the header and a lone NUL; the name "a" makes it 4 +
    // 2 + 2 = 8. The length test comes first so that the last two bytes read lie behind the
    // header.
    if (type == 4 && subtype == 4 && (length < 6 || ReadLe16(node + length - 2) != 0)) {
      return InputFault{off, "file-path node lacks the NUL that ends its name"};
    }
    off += length;
  }
}

// The option is reset first and filled on the way, so after a fault it holds only what was read
// before it. Example: 24 bytes with the description "A" put the list at 6 + 4 = 10; a list length
// of 10 (a 6-byte PCI node and the end node) ends it at 20 and leaves 4 bytes of optional data.
std::optional<InputFault> ParseLoadOption(const uint8_t* bytes, size_t size, LoadOption* option) {
  *option = {};
  if (size < 6) return InputFault{0, "load option shorter than its 6-byte header (" + Num(size) + " bytes)"};
  option->attributes = ReadLe32(bytes);
  size_t list_length = ReadLe16(bytes + 4);
  size_t off = 6;
  for (;; off += 2) {
    if (size - off < 2) return InputFault{off, "description is not terminated"};
    char16_t c = ReadLe16(bytes + off);
    if (c == 0) break;
    option->description.push_back(c);
  }
  off += 2;
  // The offset in both list-length faults is 4, where the length field stands, not where the list
  // would begin.
  if (list_length == 0) return InputFault{4, "file path list length is 0"};
  if (list_length > size - off) {
    return InputFault{4, "file path list of " + Num(list_length) + " bytes runs past the end (" + Num(size - off) +
                             " bytes after the description at offset " + Num(off) + ")"};
  }
  size_t list_end = off + list_length;
  while (off < list_end) {
    size_t path_size = 0;
    // The walk is bounded by the list, not the whole option, so a path cannot run on into the
    // optional data. Success means at least 4 bytes, so the loop advances; 1 to 3 stray bytes at
    // the end of the list fail as a cut header.
    if (auto fault = CheckDevicePath(bytes + off, list_end - off, &path_size)) {
      // The walk counts from the start of its path; this makes the offset one in the whole option.
      fault->offset += off;
      return fault;
    }
    option->paths.emplace_back(off, path_size);
    off += path_size;
  }
  option->optional_offset = list_end;
  option->optional_size = size - list_end;
  return std::nullopt;
}

// Offsets in faults are positions in the text, not in the decoded bytes. Empty or blank text gives
// no bytes and no fault; after a fault, *bytes keeps those decoded so far.
std::optional<InputFault> ParseHex(const std::string& text, std::vector<uint8_t>* bytes) {
  bytes->clear();
  int high = -1;
  size_t high_at = 0;
  size_t from = text.find_first_not_of(" \t\n\r");
  // compare throws when its start lies past the end, which npos would.
  if (from == std::string::npos) from = text.size();
  if (text.compare(from, 2, "0x") == 0 || text.compare(from, 2, "0X") == 0) from += 2;  // as copied from a dump
  for (size_t i = from; i < text.size(); ++i) {
    char c = text[i];
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == ':' || c == '-') {
      // Separators may stand only between whole bytes: "12 34" is two bytes, "1 2" fails at offset
      // 1.
      if (high >= 0) return InputFault{i, "hex byte cut in half"};
      continue;
    }
    int v = c >= '0' && c <= '9'   ? c - '0'
            : c >= 'a' && c <= 'f' ? c - 'a' + 10
            : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                   : -1;
    if (v < 0) return InputFault{i, std::string("'") + c + "' is not a hex digit"};
    if (high < 0) {
      high = v;
      high_at = i;
    } else {
      bytes->push_back(static_cast<uint8_t>(high << 4 | v));
      high = -1;
    }
  }
  // Points at the digit left alone: offset 3 for "12 3".
  if (high >= 0) return InputFault{high_at, "odd number of hex digits"};
  return std::nullopt;
}

std::string Utf8(const std::u16string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    uint32_t cp = text[i];
    // A high half followed by a low half is one character, and ++i consumes the second unit: D83D
    // DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
    if (cp >= 0xD800 && cp < 0xDC00 && i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] < 0xE000) {
      cp = 0x10000 + ((cp - 0xD800) << 10) + (text[++i] - 0xDC00);
    } else if (cp >= 0xD800 && cp < 0xE000) {
      // UTF-8 has no valid form for surrogates, so U+FFFD takes the place of the lone half.
      cp = 0xFFFD;  // a lone surrogate half
    }
    if (cp < 0x80) {
      out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
      // The top 4 bits go in the lead byte, then 6 in each byte after it: U+20AC becomes E2 82 AC.
      out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
  }
  return out;
}

}  // namespace tools
