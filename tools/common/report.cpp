/*
 * Renders an ordered JSON report as indented text and formats numbers and bytes as hex.
 * PrintReportText splits the top level into headlines and sections, and Print recurses through a
 * section, choosing for each value between one line and an indented block. FlatLine serves both to
 * measure a list element and to print it.
 */
#include "tools/common/report.h"

#include <cinttypes>
#include <cstdio>

namespace tools {

namespace {

// Nothing, an empty list and an empty map print alike, wherever they are.
constexpr const char* kNothing = "(none)";

// An empty string is not structured, so it prints as an empty value and not as "(none)".
bool Empty(const ReportDoc& v) { return v.is_null() || (v.is_structured() && v.empty()); }

// Strings are taken out directly because dump() would add quotes and escapes.
std::string Scalar(const ReportDoc& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_null()) return kNothing;
  return v.dump();
}

bool AllScalars(const ReportDoc& a) {
  for (const auto& e : a)
    if (e.is_structured()) return false;
  return true;
}

// An object of scalars as one "key: value, key: value" line; a long or
// nested one gets a block of its own instead.
std::string FlatLine(const ReportDoc& o) {
  std::string line;
  for (auto it = o.begin(); it != o.end(); ++it) {
    // A nested value cannot go on one line, so the result is 1000 spaces, which fails the caller's
    // limit of 120 and forces the block form. It is never printed.
    if (it.value().is_structured() && !it.value().empty()) return std::string(1000, ' ');
    if (!line.empty()) line += ", ";
    line += it.key() + ": " + (Empty(it.value()) ? kNothing : Scalar(it.value()));
  }
  return line;
}

// block concerns v itself, and only when v is a list. The object branch sets it by looking up the
// key in block_lists; list elements are printed without it.
void Print(const ReportDoc& v, std::ostream& out, int indent, const std::set<std::string>& block_lists,
           bool block = false) {
  std::string pad(static_cast<size_t>(indent) * 2, ' ');
  if (Empty(v)) {
    out << pad << kNothing << "\n";
  } else if (v.is_object()) {
    for (auto it = v.begin(); it != v.end(); ++it) {
      const ReportDoc& x = it.value();
      if (Empty(x)) {
        out << pad << it.key() << ": " << kNothing << "\n";
      } else if (!x.is_structured() || (x.is_array() && AllScalars(x) && x.size() <= 16)) {
        out << pad << it.key() << ": ";
        if (x.is_array()) {
          for (size_t i = 0; i < x.size(); ++i) out << (i ? ", " : "") << Scalar(x[i]);
        } else {
          out << Scalar(x);
        }
        out << "\n";
      } else {
        out << pad << it.key() << ":\n";
        Print(x, out, indent + 1, block_lists, block_lists.count(it.key()) != 0);
      }
    }
  } else if (v.is_array()) {
    // A list's elements take one form: one line each when all fit.
    bool flat = !block;
    // One object that is too long or nested puts every non-empty object of the list in block form.
    // Scalars and inner arrays do not affect the choice.
    for (const auto& x : v) flat &= !x.is_object() || x.empty() || FlatLine(x).size() <= 120;
    for (size_t i = 0; i < v.size(); ++i) {
      const ReportDoc& x = v[i];
      if (x.is_object() && !x.empty() && flat) {
        out << pad << "- " << FlatLine(x) << "\n";
      } else if (x.is_structured() && !x.empty()) {
        out << pad << "- #" << i << "\n";
        Print(x, out, indent + 1, block_lists);
      } else {
        out << pad << "- " << (Empty(x) ? kNothing : Scalar(x)) << "\n";
      }
    }
  } else {
    out << pad << Scalar(v) << "\n";
  }
}

}  // namespace

void PrintReportText(const ReportDoc& doc, std::ostream& out, const std::set<std::string>& block_lists) {
  for (auto it = doc.begin(); it != doc.end(); ++it) {
    // A top-level null is kept out of the headlines, so it prints as a section holding "(none)".
    if (!it.value().is_structured() && !it.value().is_null()) {  // a headline such as the summary
      out << it.key() << ": " << Scalar(it.value()) << "\n\n";
      continue;
    }
    out << "== " << it.key() << " ==\n";
    Print(it.value(), out, 1, block_lists);
    out << "\n";
  }
}

// digits is a minimum width filled with zeros: Hex(0x1F, 4) gives 0x001F, while 0 adds no padding
// and a longer value is not cut to fit.
std::string Hex(uint64_t v, int digits) {
  char b[32];
  snprintf(b, sizeof b, "0x%0*" PRIX64, digits, v);
  return b;
}

std::string HexBytes(const uint8_t* p, size_t n) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < n; ++i) {
    s.push_back(d[p[i] >> 4]);
    s.push_back(d[p[i] & 15]);
  }
  return s;
}

}  // namespace tools
