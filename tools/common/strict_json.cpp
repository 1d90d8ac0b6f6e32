/*
 * Parses JSON text into a tree and hands it out through Field, a view of one value that carries
 * its path for messages and its schema path for FieldLog. While the library parses,
 * ParseStrictJson keeps a stack of frames, so that a repeated key or an oversized number can be
 * named by where it stands. A reader then uses Get, Opt, Entries or the typed defaults, which mark
 * the keys they find as read, and calls Done last on that same Field to refuse the keys left over.
 * Refused input is reported as FieldError.
 */
#include "tools/common/strict_json.h"

#include <algorithm>
#include <cctype>

namespace tools {

namespace {

// One log per thread: Note writes to the innermost FieldLog alive on the calling thread, and
// nullptr means nothing is collected.
thread_local FieldLog* g_log = nullptr;

// Edit distance with adjacent transpositions: "secondry" and "seocndary" are
// each one slip from "secondary".
size_t Distance(const std::string& a, const std::string& b) {
  // d[i][j] is the cost of turning the first i characters of a into the first j of b; row 0 and
  // column 0 are pure insertions and deletions.
  std::vector<std::vector<size_t>> d(a.size() + 1, std::vector<size_t>(b.size() + 1));
  for (size_t i = 0; i <= a.size(); ++i) d[i][0] = i;
  for (size_t j = 0; j <= b.size(); ++j) d[0][j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    for (size_t j = 1; j <= b.size(); ++j) {
      size_t cost = a[i - 1] == b[j - 1] ? 0 : 1;
      d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + cost});
      // Two swapped neighbours cost one edit: for "ab" and "ba" the three-way minimum gives 2,
      // this gives d[0][0] + 1 = 1. The tests on i and j keep the -2 indexes in range.
      if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1])
        d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
    }
  }
  return d[a.size()][b.size()];
}

// Where the parser is: one frame per open object or array.
struct Frame {
  bool array;
  size_t index = 0;  // elements completed so far (arrays)
  std::string key;   // the member being read (objects)
  std::set<std::string> keys;
};

// An array's count of completed elements is the index of the one being read, so the frames
// platform, pcie, index 1, secondary_bus give "platform.pcie[1].secondary_bus".
std::string PathOf(const std::vector<Frame>& frames) {
  std::string p;
  for (const Frame& f : frames) {
    if (f.array)
      p += "[" + std::to_string(f.index) + "]";
    else
      p += (p.empty() ? "" : ".") + f.key;
  }
  return p;
}

}  // namespace

bool ParseNumber(const std::string& s, uint64_t* out, bool hex) {
  bool is_hex = hex && s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X');
  size_t from = is_hex ? 2 : 0;
  // Stops only the empty string. A bare "0x" is too short to count as hex, so it is checked as
  // decimal and fails at the x.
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

nlohmann::json ParseStrictJson(const std::vector<uint8_t>& text) {
  std::vector<Frame> frames;
  using E = nlohmann::json::parse_event_t;
  // A nested object or array is itself an element of the array around it, so it is counted after
  // its own frame is popped. A top-level value has no frame, hence the empty test.
  auto element_done = [&] {
    if (!frames.empty() && frames.back().array) ++frames.back().index;
  };
  auto cb = [&](int, E event, nlohmann::json& parsed) {
    switch (event) {
      case E::object_start:
        frames.push_back({false});
        break;
      case E::array_start:
        frames.push_back({true});
        break;
      case E::key: {
        Frame& f = frames.back();
        f.key = parsed.get<std::string>();
        // f.key is set first so that the path ends in the repeated key. FieldError is not one of
        // the library's exceptions, so it passes the handlers below unchanged.
        if (!f.keys.insert(f.key).second) throw FieldError(PathOf(frames), "given twice in one object");
        break;
      }
      case E::object_end:
      case E::array_end:
        frames.pop_back();
        element_done();
        break;
      case E::value:
        element_done();
        break;
    }
    // False would make the library drop the value from the tree.
    return true;
  };
  try {
    return nlohmann::json::parse(text.begin(), text.end(), cb);
  } catch (const nlohmann::json::parse_error& e) {
    // Our own words: where (line and column, counted here) and what the
    // parser met, without its exception name.
    size_t line = 1, column = 1;
    for (size_t i = 0; i + 1 < e.byte && i < text.size(); ++i) {
      if (text[i] == '\n') {
        ++line;
        column = 1;
      } else {
        ++column;
      }
    }
    std::string what = e.what();
    size_t cut = what.find(" - ");
    what = cut == std::string::npos ? "not JSON" : what.substr(cut + 3);
    throw FieldError("", "line " + std::to_string(line) + ", column " + std::to_string(column) + ": " + what);
  } catch (const nlohmann::json::out_of_range& e) {
    // A number beyond what a double holds (1e309): named by its field.
    std::string what = e.what();
    // The number stands in single quotes in the library's message. Without a pair of quotes both
    // searches give the same position and the number stays empty. The frames outlive the try
    // block, so they still show where the parse stopped.
    size_t from = what.find('\''), to = what.rfind('\'');
    std::string number = from < to ? what.substr(from + 1, to - from - 1) : "";
    throw FieldError(PathOf(frames), "number \"" + Echo(number) + "\" is out of range");
  }
}

std::string Closest(const std::string& word, const std::vector<std::string>& known) {
  std::string best;
  size_t best_d = SIZE_MAX;
  for (const std::string& k : known) {
    // A suggestion is at most two edits away, so lengths further apart rule
    // one out before the table (one row per character) is made.
    if (std::max(word.size(), k.size()) - std::min(word.size(), k.size()) > 2) continue;
    size_t d = Distance(word, k);
    // Strictly less, so the first of equally close names wins.
    if (d < best_d) {
      best_d = d;
      best = k;
    }
  }
  // A slip or two in a name of some length; never a whole other word.
  size_t limit = std::min<size_t>(2, std::max<size_t>(1, word.size() / 4));
  // The limit is 1 for words of up to 7 characters and 2 from 8 on. If every name was skipped,
  // best_d is still SIZE_MAX and the answer is empty.
  return best_d <= limit ? best : "";
}

std::string Echo(const std::string& s) {
  constexpr size_t kShown = 60;
  // Up to 80 bytes pass whole, as a cut just past 60 would save little once the size is added; 81
  // bytes become the first 60 and "... (81 bytes)".
  if (s.size() <= kShown + 20) return s;
  return s.substr(0, kShown) + "... (" + std::to_string(s.size()) + " bytes)";
}

// Logs nest like a stack, so they must be destroyed in reverse order on the thread that made them.
// While an inner log lives, it alone receives the paths.
FieldLog::FieldLog() : outer_(g_log) { g_log = this; }
FieldLog::~FieldLog() { g_log = outer_; }
void FieldLog::Note(const std::string& schema_path) {
  if (g_log != nullptr) g_log->paths_.insert(schema_path);
}

void Field::RequireObject() const {
  if (!j_->is_object()) Fail("expected an object");
}

// The key is logged before the lookup, so a missing field is recorded too. The contains test must
// precede the const operator[], which is undefined for an absent key. The result points into the
// same tree, which must outlive it, and starts with an empty read_ of its own.
Field Field::Get(const std::string& key) {
  RequireObject();
  std::string schema = Child(schema_, key);
  FieldLog::Note(schema);
  if (std::find(asked_.begin(), asked_.end(), key) == asked_.end()) asked_.push_back(key);
  if (!j_->contains(key)) throw FieldError(Child(path_, key), "missing");
  read_.insert(key);
  return Field((*j_)[key], Child(path_, key), schema);
}

std::optional<Field> Field::Opt(const std::string& key) {
  // contains is false for a non-object, so without this a value of the wrong type would look like
  // an object lacking the field.
  RequireObject();
  if (!j_->contains(key)) {
    FieldLog::Note(Child(schema_, key));
    // An absent key is remembered so that Done can suggest it for a misspelt one. A key whose
    // value is null counts as present.
    if (std::find(asked_.begin(), asked_.end(), key) == asked_.end()) asked_.push_back(key);
    return std::nullopt;
  }
  return Get(key);
}

std::vector<Field> Field::Items() {
  if (!j_->is_array()) Fail("expected an array");
  std::vector<Field> out;
  for (size_t i = 0; i < j_->size(); ++i)
    out.push_back(Field((*j_)[i], path_ + "[" + std::to_string(i) + "]", schema_ + "[]"));
  return out;
}

// Marks every key as read, so Done accepts them all; the caller has to judge the names. The log
// gets one "*" path, even for an empty object, while errors still name the real key.
std::vector<std::pair<std::string, Field>> Field::Entries() {
  RequireObject();
  FieldLog::Note(Child(schema_, "*"));
  std::vector<std::pair<std::string, Field>> out;
  for (auto it = j_->begin(); it != j_->end(); ++it) {
    read_.insert(it.key());
    out.emplace_back(it.key(), Field(it.value(), Child(path_, it.key()), Child(schema_, "*")));
  }
  return out;
}

std::string Field::Str() const {
  if (!j_->is_string()) Fail("expected a string");
  return j_->get<std::string>();
}

bool Field::Bool() const {
  if (j_->is_boolean()) return j_->get<bool>();
  // 0 and 1 also pass, as numbers but not as strings; 2 or 1.0 is refused.
  if (j_->is_number_unsigned() && j_->get<uint64_t>() <= 1) return j_->get<uint64_t>() == 1;
  Fail("expected true or false");
}

uint64_t Field::U64(uint64_t max) const {
  uint64_t v = 0;
  if (j_->is_number_unsigned()) {
    v = j_->get<uint64_t>();
  } else if (j_->is_number_integer()) {
    // Unsigned numbers were taken above, so this branch sees signed ones, such as -1 in parsed
    // text. The order matters because is_number_integer is true for both kinds.
    Fail("expected a number from 0 to " + std::to_string(max));
  } else if (j_->is_string()) {
    std::string s = j_->get<std::string>();
    if (!ParseNumber(s, &v)) Fail("expected a number, got \"" + Echo(s) + "\"");
  } else {
    Fail("expected a number");
  }
  if (v > max) Fail("value " + std::to_string(v) + " is larger than " + std::to_string(max));
  return v;
}

std::vector<uint8_t> Field::HexBytes() const {
  std::string s = Str();
  std::vector<uint8_t> out;
  // The pending high digit, or -1 when none is. "1f" sets it to 1, then pushes 1 << 4 | 15 = 0x1F.
  // Separators leave it alone, so "1 f" gives the same byte.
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

std::string Field::Choice(const std::vector<std::string>& allowed) const {
  std::string s = Str();
  if (std::find(allowed.begin(), allowed.end(), s) != allowed.end()) return s;
  std::string list;
  for (size_t i = 0; i < allowed.size(); ++i)
    list += (i == 0 ? "" : i + 1 == allowed.size() ? " or " : ", ") + allowed[i];
  std::string near = Closest(s, allowed);
  Fail("unknown value \"" + Echo(s) + "\" (expected " + list + ")" +
       (near.empty() ? "" : "; did you mean \"" + near + "\"?"));
}

// The default stands in only for an absent key: a present value of the wrong type still fails. The
// same holds for U64Or, whose default is not checked against max, and for BoolOr.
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

// Checks this level only, so each nested object needs its own Done, after the last lookup on it.
// It throws at the first unread key.
void Field::Done() const {
  if (!j_->is_object()) return;
  for (auto it = j_->begin(); it != j_->end(); ++it) {
    if (read_.count(it.key())) continue;
    std::string near = Closest(it.key(), asked_);
    throw FieldError(Child(path_, Echo(it.key())),
                     near.empty() ? "unknown field" : "unknown field; did you mean \"" + near + "\"?");
  }
}

}  // namespace tools
