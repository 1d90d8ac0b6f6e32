// Dependency expressions: the source form against bytes written out by hand
// from the opcode table and the GUIDs' registry form, the refusals of hostile
// binary forms, and evaluation with the reason a driver waits.
#include "tools/fv/depex.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "tools/fv/guid_names.h"

namespace {

using ::testing::HasSubstr;
using Bytes = std::vector<uint8_t>;

// PCD_PROTOCOL 11B34006-D85B-4D0A-A290-D5A571310EF7 and
// EFI_VARIABLE_ARCH_PROTOCOL 1E5668E2-8481-11D4-BCF1-0080C73C8881 as stored.
const Bytes kPcd = {0x06, 0x40, 0xB3, 0x11, 0x5B, 0xD8, 0x0A, 0x4D, 0xA2, 0x90, 0xD5, 0xA5, 0x71, 0x31, 0x0E, 0xF7};
// From registry form to bytes, the first three fields are little-endian and the last eight bytes
// keep their order. So 1E5668E2 becomes E2 68 56 1E and 8481 becomes 81 84, while BCF1 stays BC
// F1.
const Bytes kVar = {0xE2, 0x68, 0x56, 0x1E, 0x81, 0x84, 0xD4, 0x11, 0xBC, 0xF1, 0x00, 0x80, 0xC7, 0x3C, 0x88, 0x81};
// The ImageAuthDxe file, 52709E20-26B9-4EFA-AA4F-27722AC10BDD.
const Bytes kAuthFile = {0x20, 0x9E, 0x70, 0x52, 0xB9, 0x26, 0xFA, 0x4E,
                         0xAA, 0x4F, 0x27, 0x72, 0x2A, 0xC1, 0x0B, 0xDD};

Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

struct SourceCase {
  const char* name;
  const char* text;
  Bytes bytes;
};

// GoogleTest finds this by argument-dependent lookup and prints the case name; without it a
// failure would show the struct's raw bytes.
void PrintTo(const SourceCase& c, std::ostream* os) { *os << c.name; }

class DepexCompile : public ::testing::TestWithParam<SourceCase> {};

TEST_P(DepexCompile, GivesTheBinaryForm) {
  Bytes out;
  std::string error;
  ASSERT_TRUE(fv::CompileDepex(GetParam().text, &out, &error)) << error;
  EXPECT_EQ(GetParam().bytes, out);
}

// The "and" case comes to 1 + 16 + 1 + 16 + 1 + 1 = 36 bytes. A known name and the registry text,
// here in lower case, must give the same GUID bytes, and END needs no newline after it. Case names
// become test names, so they may hold letters, digits and underscores alone.
INSTANTIATE_TEST_SUITE_P(
    Sources, DepexCompile,
    ::testing::Values(
        SourceCase{"true", "TRUE\nEND\n", {0x06, 0x08}},
        SourceCase{"comments_and_blanks", "# why\n\n  TRUE   # always\nEND", {0x06, 0x08}},
        SourceCase{"and", "PUSH PCD_PROTOCOL\nPUSH EFI_VARIABLE_ARCH_PROTOCOL\nAND\nEND\n",
                   Cat({{0x02}, kPcd, {0x02}, kVar, {0x03, 0x08}})},
        SourceCase{"registry_form", "PUSH 11b34006-d85b-4d0a-a290-d5a571310ef7\nNOT\nEND\n",
                   Cat({{0x02}, kPcd, {0x05, 0x08}})},
        SourceCase{"or_false", "FALSE\nPUSH PCD_PROTOCOL\nOR\nEND", Cat({{0x07, 0x02}, kPcd, {0x04, 0x08}})},
        SourceCase{"sor", "SOR\nTRUE\nEND", {0x09, 0x06, 0x08}},
        SourceCase{"before", "BEFORE ImageAuthDxe\nEND", Cat({{0x00}, kAuthFile, {0x08}})},
        SourceCase{"after", "AFTER 52709E20-26B9-4EFA-AA4F-27722AC10BDD\nEND", Cat({{0x01}, kAuthFile, {0x08}})}),
    [](const auto& info) { return std::string(info.param.name); });

struct BadSource {
  const char* name;
  const char* text;
  const char* error;
};

void PrintTo(const BadSource& c, std::ostream* os) { *os << c.name; }

class DepexCompileRefuses : public ::testing::TestWithParam<BadSource> {};

TEST_P(DepexCompileRefuses, NamesTheLine) {
  Bytes out;
  std::string error;
  EXPECT_FALSE(fv::CompileDepex(GetParam().text, &out, &error));
  EXPECT_THAT(error, HasSubstr(GetParam().error));
}

// Lines are counted from 1 and opcodes are case-sensitive. In two_values nothing combines the two
// TRUEs, so END finds 2 values where it needs exactly one. In sor_late the stack is in order and
// SOR is refused for its position.
INSTANTIATE_TEST_SUITE_P(
    Sources, DepexCompileRefuses,
    ::testing::Values(BadSource{"unknown_opcode", "TRUE\nMAYBE\nEND", "line 2: unknown opcode 'MAYBE'"},
                      BadSource{"lower_case", "true\nend", "line 1: unknown opcode 'true'"},
                      BadSource{"push_without_name", "PUSH\nEND", "line 1: PUSH takes one GUID name"},
                      BadSource{"and_with_operand", "TRUE\nTRUE\nAND PCD_PROTOCOL\nEND",
                                "line 3: AND takes no operand"},
                      BadSource{"unknown_name", "PUSH NO_SUCH_PROTOCOL\nEND", "unknown GUID name 'NO_SUCH_PROTOCOL'"},
                      BadSource{"no_end", "TRUE\n", "has no END"},
                      BadSource{"two_values", "TRUE\nTRUE\nEND", "END leaves 2 values"},
                      BadSource{"sor_late", "TRUE\nSOR\nEND", "SOR may only be the first opcode"}),
    [](const auto& info) { return std::string(info.param.name); });

struct BadBinary {
  const char* name;
  Bytes bytes;
  const char* error;
};

void PrintTo(const BadBinary& c, std::ostream* os) { *os << c.name; }

class DepexDecodeRefuses : public ::testing::TestWithParam<BadBinary> {};

TEST_P(DepexDecodeRefuses, WithTheByteOffset) {
  fv::Depex d;
  std::string error;
  const Bytes& b = GetParam().bytes;
  EXPECT_FALSE(fv::DecodeDepex(b.data(), b.size(), &d, &error));
  EXPECT_THAT(error, HasSubstr(GetParam().error));
}

// For n of 1 or more: n values, then n - 1 ANDs to fold them into one, then END, so Pushes(3) is
// 06 06 06 03 03 08. The stack peaks at n entries and the expression is otherwise well formed, so
// a refusal can come from the depth alone.
Bytes Pushes(size_t n) {
  Bytes b;
  for (size_t i = 0; i < n; ++i) b.push_back(0x06);
  for (size_t i = 1; i < n; ++i) b.push_back(0x03);
  b.push_back(0x08);
  return b;
}

// One TRUE, n NOTs and END, n + 2 opcodes in all. NOT replaces the top value, so the stack stays
// at one entry and the opcode limit is reached without nearing the stack limit.
Bytes Nots(size_t n) {
  Bytes b = {0x06};
  b.insert(b.end(), n, 0x05);
  b.push_back(0x08);
  return b;
}

INSTANTIATE_TEST_SUITE_P(
    Binaries, DepexDecodeRefuses,
    ::testing::Values(
        BadBinary{"empty", {}, "no END"}, BadBinary{"no_end", {0x06}, "byte 1: the expression has no END"},
        BadBinary{"unknown_opcode", {0x06, 0x0A, 0x08}, "byte 1: unknown opcode 0x0A"},
        BadBinary{"push_cut", Cat({{0x02}, Bytes(kPcd.begin(), kPcd.begin() + 9)}),
                  "byte 1: the protocol GUID is cut short"},
        BadBinary{"before_cut", {0x00, 0x01, 0x02}, "the file GUID is cut short"},
        BadBinary{"before_not_alone", Cat({{0x00}, kAuthFile, {0x06, 0x03, 0x08}}), "BEFORE and AFTER stand alone"},
        BadBinary{"after_inside", Cat({{0x06, 0x01}, kAuthFile, {0x08}}), "byte 1: AFTER must be the whole"},
        BadBinary{"sor_twice", {0x09, 0x09, 0x06, 0x08}, "byte 1: SOR may only be the first opcode"},
        BadBinary{"and_underflow", {0x06, 0x03, 0x08}, "byte 1: AND needs two values"},
        BadBinary{"or_underflow", {0x04, 0x08}, "byte 0: OR needs two values"},
        BadBinary{"not_empty", {0x05, 0x08}, "byte 0: NOT with an empty stack"},
        BadBinary{"end_empty", {0x08}, "END leaves 0 values"},
        BadBinary{"end_two", {0x06, 0x07, 0x08}, "END leaves 2 values"},
        BadBinary{"after_end", {0x06, 0x08, 0x06}, "byte 2: bytes after END"},
        // The 65th TRUE (byte 64) is the push with no room; the 1025th opcode (TRUE, then NOTs) is byte 1024.
        BadBinary{"stack_limit", Pushes(fv::kDepexStackLimit + 1), "byte 64: the expression needs more than 64 stack"},
        BadBinary{"stack_limit_guid", Cat({Bytes(fv::kDepexStackLimit, 0x06), {0x02}, kPcd, {0x08}}),
                  "byte 64: the expression needs more than 64 stack"},
        BadBinary{"opcode_limit", Nots(fv::kDepexOpcodeLimit), "byte 1024: more than 1024 opcodes"}),
    [](const auto& info) { return std::string(info.param.name); });

// Pushes(64) peaks at exactly 64 entries, and Nots(1022) is 1022 + 2 = 1024 opcodes. Together with
// the refusal of 65 entries this pins the stack limit from both sides.
TEST(DepexDecode, TheLimitsThemselvesAreAccepted) {
  fv::Depex d;
  std::string error;
  Bytes deep = Pushes(fv::kDepexStackLimit);
  EXPECT_TRUE(fv::DecodeDepex(deep.data(), deep.size(), &d, &error)) << error;
  Bytes nots = Nots(fv::kDepexOpcodeLimit - 2);  // with TRUE and END
  EXPECT_TRUE(fv::DecodeDepex(nots.data(), nots.size(), &d, &error)) << error;
}

// Evaluation with PCD_PROTOCOL and the variable service as the only installed protocols.
struct EvalCase {
  const char* name;
  const char* text;
  bool holds;
  const char* unmet;
};

void PrintTo(const EvalCase& c, std::ostream* os) { *os << c.name; }

class DepexEvaluate : public ::testing::TestWithParam<EvalCase> {};

TEST_P(DepexEvaluate, AgainstTheInstalledProtocols) {
  Bytes bin;
  std::string error;
  ASSERT_TRUE(fv::CompileDepex(GetParam().text, &bin, &error)) << error;
  fv::Depex d;
  ASSERT_TRUE(fv::DecodeDepex(bin.data(), bin.size(), &d, &error)) << error;
  std::set<std::string> installed = {"PCD_PROTOCOL", "EFI_VARIABLE_ARCH_PROTOCOL"};
  // The evaluator asks about GUIDs through this callback. GuidName must turn the GUID into one of
  // the names in the set, so a protocol without a known name counts as not installed here.
  fv::DepexVerdict v = fv::EvaluateDepex(d, [&](const EFI_GUID& g) { return installed.count(fv::GuidName(g)) != 0; });
  EXPECT_EQ(GetParam().holds, v.holds);
  EXPECT_EQ(GetParam().unmet, v.unmet);
}

// In one_missing the reason names the metronome alone, because terms that are met add nothing. AND
// joins the reasons of both sides with a semicolon, OR fails when both sides do and reports both,
// and NOT fails because something is present. SOR leaves the result as it is; waiting for a
// request is the dispatcher's part.
INSTANTIATE_TEST_SUITE_P(
    Expressions, DepexEvaluate,
    ::testing::Values(
        EvalCase{"true", "TRUE\nEND", true, ""}, EvalCase{"false", "FALSE\nEND", false, "FALSE"},
        EvalCase{"both_there", "PUSH PCD_PROTOCOL\nPUSH EFI_VARIABLE_ARCH_PROTOCOL\nAND\nEND", true, ""},
        EvalCase{"one_missing",
                 "PUSH PCD_PROTOCOL\nPUSH EFI_METRONOME_ARCH_PROTOCOL\nAND\nPUSH EFI_VARIABLE_ARCH_PROTOCOL\nAND\nEND",
                 false, "EFI_METRONOME_ARCH_PROTOCOL is not installed"},
        EvalCase{"two_missing", "PUSH EFI_METRONOME_ARCH_PROTOCOL\nPUSH ROUTER_POLICY_PROTOCOL\nAND\nEND", false,
                 "EFI_METRONOME_ARCH_PROTOCOL is not installed; ROUTER_POLICY_PROTOCOL is not installed"},
        EvalCase{"or_one", "PUSH EFI_METRONOME_ARCH_PROTOCOL\nPUSH PCD_PROTOCOL\nOR\nEND", true, ""},
        EvalCase{"or_none", "PUSH EFI_METRONOME_ARCH_PROTOCOL\nPUSH ROUTER_POLICY_PROTOCOL\nOR\nEND", false,
                 "neither (EFI_METRONOME_ARCH_PROTOCOL is not installed) nor (ROUTER_POLICY_PROTOCOL is not "
                 "installed)"},
        EvalCase{"not_installed", "PUSH PCD_PROTOCOL\nNOT\nEND", false, "NOT: PCD_PROTOCOL is installed"},
        EvalCase{"not_missing", "PUSH EFI_METRONOME_ARCH_PROTOCOL\nNOT\nEND", true, ""},
        EvalCase{"sor_is_not_evaluated", "SOR\nPUSH PCD_PROTOCOL\nEND", true, ""}),
    [](const auto& info) { return std::string(info.param.name); });

// The first comparison holds because the text is already in the form DepexSource writes: one
// opcode to a line, a known GUID by name, an unknown one in upper-case registry form. A lower-case
// GUID or a comment in the text would break it, though the bytes would still match. The stack
// never exceeds two values, and OR, AND and OR fold it back to the one that END needs.
TEST(DepexSource, ReadsBackAsTheSameBytes) {
  const char* text =
      "SOR\nPUSH PCD_PROTOCOL\nPUSH 0F0E0D0C-0B0A-0908-0706-050403020100\nOR\nNOT\nTRUE\nAND\nFALSE\nOR\nEND\n";
  Bytes bin, again;
  std::string error;
  ASSERT_TRUE(fv::CompileDepex(text, &bin, &error)) << error;
  fv::Depex d;
  ASSERT_TRUE(fv::DecodeDepex(bin.data(), bin.size(), &d, &error));
  EXPECT_EQ(text, fv::DepexSource(d));
  ASSERT_TRUE(fv::CompileDepex(fv::DepexSource(d), &again, &error));
  EXPECT_EQ(bin, again);
}

}  // namespace
