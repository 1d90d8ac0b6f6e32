// A tool's report: an ordered JSON document that prints either as JSON or as
// indented text, so both forms always carry the same figures.
#pragma once

#include <nlohmann/json.hpp>
#include <ostream>
#include <set>
#include <string>

namespace tools {

using ReportDoc = nlohmann::ordered_json;

// Sections are the top-level keys (a top-level scalar, such as a summary,
// prints as one "key: value" line); objects print as "key: value" lines,
// arrays of scalars on one line, arrays of objects as one block per element.
// Null, an empty list and an empty map all print as "(none)". A list of
// objects prints one line per element when every element fits on one,
// except the lists named in BlockLists, whose elements always take a block
// (so a list reads alike whether it holds one short element or several).
void PrintReportText(const ReportDoc& doc, std::ostream& out, const std::set<std::string>& block_lists = {});

std::string Hex(uint64_t v, int digits = 0);
// Bytes as lower-case hex digits, as digests are printed.
std::string HexBytes(const uint8_t* p, size_t n);

}  // namespace tools
