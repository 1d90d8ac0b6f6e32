// DXE dependency expressions: the source form of depex/<driver>.txt, the
// binary form of a DXE_DEPEX section, and their evaluation by the dispatcher.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "uefi/base.h"

namespace fv {

// A dispatcher's evaluation stack is fixed; a longer expression is refused,
// never grown into.
constexpr size_t kDepexStackLimit = 64;
constexpr size_t kDepexOpcodeLimit = 1024;

struct DepexOp {
  uint8_t opcode;
  EFI_GUID guid;  // BEFORE, AFTER and PUSH only
};

enum class DepexKind { Expression, Before, After };

// A decoded and checked expression. For Before and After, target names the
// file; for Expression, ops is the postfix program without SOR and END.
struct Depex {
  DepexKind kind = DepexKind::Expression;
  bool sor = false;
  EFI_GUID target{};
  std::vector<DepexOp> ops;
};

// One opcode a line (PUSH <name>, AND, OR, NOT, TRUE, FALSE, BEFORE <name>,
// AFTER <name>, SOR, END); "#" starts a comment. Names are those of
// guid_names.h or GUIDs in registry form. The result is checked as Decode does.
bool CompileDepex(const std::string& text, std::vector<uint8_t>* out, std::string* error);

// Checks the binary form: known opcodes with whole operands, BEFORE and AFTER
// alone, SOR only first, no underflow, at most kDepexStackLimit values, END
// last leaving exactly one. The error gives the byte offset of the fault.
bool DecodeDepex(const uint8_t* p, size_t n, Depex* out, std::string* error);

struct DepexVerdict {
  bool holds = false;
  // When it does not hold: what is missing, e.g. "PCD_PROTOCOL is not installed".
  std::string unmet;
};

// Evaluates an Expression against the installed protocols (SOR is the
// dispatcher's business).
DepexVerdict EvaluateDepex(const Depex& d, const std::function<bool(const EFI_GUID&)>& installed);

// The source form of a decoded expression, one opcode a line.
std::string DepexSource(const Depex& d);

}  // namespace fv
