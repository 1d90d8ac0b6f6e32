#include "tools/devpath/devpath_input.h"

namespace tools {

namespace {
uint16_t Le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
uint32_t Le32(const uint8_t* p) { return Le16(p) | (static_cast<uint32_t>(Le16(p + 2)) << 16); }
std::string Num(size_t v) { return std::to_string(v); }
}  // namespace

std::optional<InputFault> CheckDevicePath(const uint8_t* bytes, size_t size, size_t* path_size) {
  size_t off = 0;
  for (;;) {
    if (size - off < 4) {
      if (off == size) return InputFault{off, "device path ends without an end node"};
      return InputFault{off, "node header cut short: " + Num(size - off) + " of 4 bytes"};
    }
    const uint8_t* node = bytes + off;
    uint8_t type = node[0], subtype = node[1];
    uint16_t length = Le16(node + 2);
    if (type == 0x7F && subtype == 0xFF) {
      if (length != 4) return InputFault{off, "end node has length " + Num(length) + ", not 4"};
      *path_size = off + 4;
      return std::nullopt;
    }
    if (length < 4)
      return InputFault{off, "node " + Num(type) + "/" + Num(subtype) + " has length " + Num(length) + ", below 4"};
    if (length > size - off) {
      return InputFault{off, "node " + Num(type) + "/" + Num(subtype) + " of length " + Num(length) +
                                 " runs past the end of the input (" + Num(size - off) + " bytes left)"};
    }
    if (type == 4 && subtype == 4 && Le16(node + length - 2) != 0) {
      return InputFault{off, "file-path node lacks the NUL that ends its name"};
    }
    off += length;
  }
}

std::optional<InputFault> ParseLoadOption(const uint8_t* bytes, size_t size, LoadOption* option) {
  *option = {};
  if (size < 6) return InputFault{0, "load option shorter than its 6-byte header (" + Num(size) + " bytes)"};
  option->attributes = Le32(bytes);
  size_t list_length = Le16(bytes + 4);
  size_t off = 6;
  for (;; off += 2) {
    if (size - off < 2) return InputFault{off, "description is not terminated"};
    char16_t c = Le16(bytes + off);
    if (c == 0) break;
    option->description.push_back(c);
  }
  off += 2;
  if (list_length == 0) return InputFault{4, "file path list length is 0"};
  if (list_length > size - off) {
    return InputFault{4, "file path list of " + Num(list_length) + " bytes runs past the end (" + Num(size - off) +
                             " bytes after the description at offset " + Num(off) + ")"};
  }
  size_t list_end = off + list_length;
  while (off < list_end) {
    size_t path_size = 0;
    if (auto fault = CheckDevicePath(bytes + off, list_end - off, &path_size)) {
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

std::optional<InputFault> ParseHex(const std::string& text, std::vector<uint8_t>* bytes) {
  bytes->clear();
  int high = -1;
  size_t high_at = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == ':' || c == '-') {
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
  if (high >= 0) return InputFault{high_at, "odd number of hex digits"};
  return std::nullopt;
}

std::string Utf8(const std::u16string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    uint32_t cp = text[i];
    if (cp >= 0xD800 && cp < 0xDC00 && i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] < 0xE000) {
      cp = 0x10000 + ((cp - 0xD800) << 10) + (text[++i] - 0xDC00);
    } else if (cp >= 0xD800 && cp < 0xE000) {
      cp = 0xFFFD;  // a lone surrogate half
    }
    if (cp < 0x80) {
      out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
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
