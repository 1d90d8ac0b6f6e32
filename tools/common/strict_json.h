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
#include <utility>
#include <vector>

namespace tools {

// A number written as text: decimal digits, or "0x" and hex digits. No sign, no
// blanks and no octal ("010" is ten), so a typo cannot turn into another value.
bool ParseNumber(const std::string& s, uint64_t* out, bool hex = true);

class FieldError : public std::runtime_error {
 public:
  FieldError(const std::string& path, const std::string& what)
      : std::runtime_error(path.empty() ? what : path + ": " + what), path_(path) {}
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Parses JSON text, refusing a key given twice in one object (the parser
// would keep the last silently) and a number out of range, with FieldError
// naming the field's path; text that is not JSON is FieldError too, with the
// line and column.
nlohmann::json ParseStrictJson(const std::vector<uint8_t>& text);

// The closest of Known to Word when it is close enough to be a typo, else
// empty (for "did you mean ...").
std::string Closest(const std::string& word, const std::vector<std::string>& known);

// Input echoed in a message, cut to a readable length (a key or value of
// megabytes shows its start and its size).
std::string Echo(const std::string& s);

// Every field path a reader asks for while one is alive, in schema form:
// "[]" for any array element and "*" for any key of a map
// ("platform.pcie[].children[].kind", "platform.pcd.*"). Lets a test hold a
// reader and its documentation to the same fields.
class FieldLog {
 public:
  FieldLog();
  ~FieldLog();
  FieldLog(const FieldLog&) = delete;
  FieldLog& operator=(const FieldLog&) = delete;
  const std::set<std::string>& Paths() const { return paths_; }
  static void Note(const std::string& schema_path);

 private:
  std::set<std::string> paths_;
  FieldLog* outer_;
};

class Field {
 public:
  Field(const nlohmann::json& j, std::string path) : j_(&j), path_(path), schema_(std::move(path)) {}

  const std::string& path() const { return path_; }
  const nlohmann::json& raw() const { return *j_; }

  bool Has(const std::string& key) const { return j_->is_object() && j_->contains(key); }
  Field Get(const std::string& key);
  std::optional<Field> Opt(const std::string& key);
  std::vector<Field> Items();  // elements of an array
  // The members of an object used as a map (offset: value, token: value).
  std::vector<std::pair<std::string, Field>> Entries();

  std::string Str() const;
  bool Bool() const;
  uint64_t U64(uint64_t max = UINT64_MAX) const;  // number, or a "0x.." / decimal string
  std::vector<uint8_t> HexBytes() const;          // "00 11 aa" or "0011aa"
  // A string that must be one of Allowed; the message lists them and names
  // the closest.
  std::string Choice(const std::vector<std::string>& allowed) const;

  std::string StrOr(const std::string& key, const std::string& dflt);
  uint64_t U64Or(const std::string& key, uint64_t dflt, uint64_t max = UINT64_MAX);
  bool BoolOr(const std::string& key, bool dflt);

  // Fails on any key of this object that was not read, naming a close
  // known field when there is one.
  void Done() const;
  [[noreturn]] void Fail(const std::string& what) const { throw FieldError(path_, what); }

 private:
  Field(const nlohmann::json& j, std::string path, std::string schema)
      : j_(&j), path_(std::move(path)), schema_(std::move(schema)) {}
  void RequireObject() const;
  std::string Child(const std::string& base, const std::string& key) const {
    return base.empty() ? key : base + "." + key;
  }
  const nlohmann::json* j_;
  std::string path_;
  std::string schema_;
  std::set<std::string> read_;
  std::vector<std::string> asked_;  // every key looked up, present or not
};

}  // namespace tools
