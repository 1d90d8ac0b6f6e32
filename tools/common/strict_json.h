// Strict reading of a JSON document: every field is looked up by name, every
// field left unread is an error, and every error names the field at fault by
// its path (for example "platform.pcie[1].secondary_bus").
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

namespace tools {

// A number written as text: decimal digits, or "0x" and hex digits. No sign, no
// blanks and no octal ("010" is ten), so a typo cannot turn into another value.
bool ParseNumber(const std::string& s, uint64_t* out, bool hex = true);

class FieldError : public std::runtime_error {
 public:
  FieldError(const std::string& path, const std::string& what) : std::runtime_error(path + ": " + what), path_(path) {}
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

class Field {
 public:
  Field(const nlohmann::json& j, std::string path) : j_(&j), path_(std::move(path)) {}

  const std::string& path() const { return path_; }
  const nlohmann::json& raw() const { return *j_; }

  bool Has(const std::string& key) const { return j_->is_object() && j_->contains(key); }
  Field Get(const std::string& key);
  std::optional<Field> Opt(const std::string& key);
  std::vector<Field> Items();  // elements of an array

  std::string Str() const;
  bool Bool() const;
  uint64_t U64(uint64_t max = UINT64_MAX) const;  // number, or a "0x.." / decimal string
  std::vector<uint8_t> HexBytes() const;          // "00 11 aa" or "0011aa"

  std::string StrOr(const std::string& key, const std::string& dflt);
  uint64_t U64Or(const std::string& key, uint64_t dflt, uint64_t max = UINT64_MAX);
  bool BoolOr(const std::string& key, bool dflt);

  // Fails on any key of this object that was not read.
  void Done() const;
  [[noreturn]] void Fail(const std::string& what) const { throw FieldError(path_, what); }

 private:
  void RequireObject() const;
  const nlohmann::json* j_;
  std::string path_;
  std::set<std::string> read_;
};

}  // namespace tools
