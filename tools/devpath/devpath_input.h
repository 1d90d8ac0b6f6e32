// Checks of device paths and load options as they arrive from files and the
// command line: every walk is bounded by the bytes actually given, so the
// firmware converter only ever sees a path whose nodes all lie inside them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tools {

// What is wrong and where: Offset counts bytes from the start of the input.
struct InputFault {
  size_t offset;
  std::string what;
};

// Walks one device path at Bytes[0, Size): every node header and body inside
// the bytes, lengths of at least 4 and of at least the fixed part of the
// node's type ("node 2 (PCI) is 5 bytes; PCI nodes are 6"), file-path names
// terminated, closed by an end node of length 4. On success *PathSize is its
// length with the end node.
std::optional<InputFault> CheckDevicePath(const uint8_t* bytes, size_t size, size_t* path_size);

// EFI_LOAD_OPTION: Attributes u32, FilePathListLength u16, Description
// (NUL-terminated UCS-2), FilePathList, OptionalData.
struct LoadOption {
  uint32_t attributes = 0;
  std::u16string description;
  std::vector<std::pair<size_t, size_t>> paths;  // offset and size of each path
  size_t optional_offset = 0, optional_size = 0;
};
std::optional<InputFault> ParseLoadOption(const uint8_t* bytes, size_t size, LoadOption* option);

// Hex digits, optionally after "0x", with white space, ':' and '-' between
// bytes ignored; the fault offset is the character position.
std::optional<InputFault> ParseHex(const std::string& text, std::vector<uint8_t>* bytes);

std::string Utf8(const std::u16string& text);

}  // namespace tools
