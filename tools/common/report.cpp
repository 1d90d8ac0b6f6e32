#include "tools/common/report.h"

#include <cinttypes>
#include <cstdio>

namespace tools {

namespace {

std::string Scalar(const ReportDoc& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_null()) return "-";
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
    if (it.value().is_structured()) return std::string(1000, ' ');
    if (!line.empty()) line += ", ";
    line += it.key() + ": " + Scalar(it.value());
  }
  return line;
}

void Print(const ReportDoc& v, std::ostream& out, int indent) {
  std::string pad(static_cast<size_t>(indent) * 2, ' ');
  if (v.is_object()) {
    for (auto it = v.begin(); it != v.end(); ++it) {
      const ReportDoc& x = it.value();
      if (!x.is_structured() || (x.is_array() && AllScalars(x) && x.size() <= 16)) {
        out << pad << it.key() << ": ";
        if (x.is_array()) {
          for (size_t i = 0; i < x.size(); ++i) out << (i ? ", " : "") << Scalar(x[i]);
          if (x.empty()) out << "(none)";
        } else {
          out << Scalar(x);
        }
        out << "\n";
      } else if (x.empty()) {
        out << pad << it.key() << ": (none)\n";
      } else {
        out << pad << it.key() << ":\n";
        Print(x, out, indent + 1);
      }
    }
  } else if (v.is_array()) {
    for (size_t i = 0; i < v.size(); ++i) {
      const ReportDoc& x = v[i];
      if (x.is_object() && FlatLine(x).size() <= 120) {
        out << pad << "- " << FlatLine(x) << "\n";
      } else if (x.is_object()) {
        out << pad << "- #" << i << "\n";
        Print(x, out, indent + 1);
      } else if (x.is_array()) {
        out << pad << "-\n";
        Print(x, out, indent + 1);
      } else {
        out << pad << "- " << Scalar(x) << "\n";
      }
    }
  } else {
    out << pad << Scalar(v) << "\n";
  }
}

}  // namespace

void PrintReportText(const ReportDoc& doc, std::ostream& out) {
  for (auto it = doc.begin(); it != doc.end(); ++it) {
    out << "== " << it.key() << " ==\n";
    if (it.value().is_structured())
      Print(it.value(), out, 1);
    else
      out << "  " << Scalar(it.value()) << "\n";
    out << "\n";
  }
}

std::string Hex(uint64_t v, int digits) {
  char b[32];
  snprintf(b, sizeof b, "0x%0*" PRIX64, digits, v);
  return b;
}

}  // namespace tools
