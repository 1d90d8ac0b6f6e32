#include "tools/common/strict_json.h"

#include <cctype>

namespace tools {

bool ParseNumber(const std::string& s, uint64_t* out, bool hex) {
  bool is_hex = hex && s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X');
  size_t from = is_hex ? 2 : 0;
  if (s.size() == from) return false;
  for (size_t i = from; i < s.size(); ++i) {
    auto c = static_cast<unsigned char>(s[i]);
    if (!(is_hex ? std::isxdigit(c) : std::isdigit(c))) return false;
  }
  // stoull alone would take a sign and leading blanks ("-1" as 2^64-1) and octal.
  try {
    *out = std::stoull(s.substr(from), nullptr, is_hex ? 16 : 10);
  } catch (const std::out_of_range&) {
    return false;
  }
  return true;
}

void Field::RequireObject() const {
  if (!j_->is_object()) Fail("expected an object");
}

Field Field::Get(const std::string& key) {
  RequireObject();
  if (!j_->contains(key)) throw FieldError(path_.empty() ? key : path_ + "." + key, "missing");
  read_.insert(key);
  return Field((*j_)[key], path_.empty() ? key : path_ + "." + key);
}

std::optional<Field> Field::Opt(const std::string& key) {
  RequireObject();
  if (!j_->contains(key)) return std::nullopt;
  return Get(key);
}

std::vector<Field> Field::Items() {
  if (!j_->is_array()) Fail("expected an array");
  std::vector<Field> out;
  for (size_t i = 0; i < j_->size(); ++i) out.emplace_back((*j_)[i], path_ + "[" + std::to_string(i) + "]");
  return out;
}

std::string Field::Str() const {
  if (!j_->is_string()) Fail("expected a string");
  return j_->get<std::string>();
}

bool Field::Bool() const {
  if (j_->is_boolean()) return j_->get<bool>();
  if (j_->is_number_unsigned() && j_->get<uint64_t>() <= 1) return j_->get<uint64_t>() == 1;
  Fail("expected true or false");
}

uint64_t Field::U64(uint64_t max) const {
  uint64_t v = 0;
  if (j_->is_number_unsigned()) {
    v = j_->get<uint64_t>();
  } else if (j_->is_number_integer()) {
    Fail("expected a number from 0 to " + std::to_string(max));
  } else if (j_->is_string()) {
    std::string s = j_->get<std::string>();
    if (!ParseNumber(s, &v)) Fail("expected a number, got \"" + s + "\"");
  } else {
    Fail("expected a number");
  }
  if (v > max) Fail("value " + std::to_string(v) + " is larger than " + std::to_string(max));
  return v;
}

std::vector<uint8_t> Field::HexBytes() const {
  std::string s = Str();
  std::vector<uint8_t> out;
  int hi = -1;
  for (char c : s) {
    if (c == ' ' || c == ':' || c == '-' || c == '\n') continue;
    if (!std::isxdigit(static_cast<unsigned char>(c))) Fail(std::string("not a hex digit: '") + c + "'");
    int d = std::isdigit(static_cast<unsigned char>(c)) ? c - '0' : (std::tolower(c) - 'a' + 10);
    if (hi < 0) {
      hi = d;
    } else {
      out.push_back(static_cast<uint8_t>(hi << 4 | d));
      hi = -1;
    }
  }
  if (hi >= 0) Fail("odd number of hex digits");
  return out;
}

std::string Field::StrOr(const std::string& key, const std::string& dflt) {
  auto f = Opt(key);
  return f ? f->Str() : dflt;
}
uint64_t Field::U64Or(const std::string& key, uint64_t dflt, uint64_t max) {
  auto f = Opt(key);
  return f ? f->U64(max) : dflt;
}
bool Field::BoolOr(const std::string& key, bool dflt) {
  auto f = Opt(key);
  return f ? f->Bool() : dflt;
}

void Field::Done() const {
  if (!j_->is_object()) return;
  for (auto it = j_->begin(); it != j_->end(); ++it) {
    if (!read_.count(it.key()))
      throw FieldError(path_.empty() ? it.key() : path_ + "." + it.key(), "unknown field");
  }
}

}  // namespace tools
