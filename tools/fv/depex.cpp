#include "tools/fv/depex.h"

#include <sstream>

#include "tools/fv/guid_names.h"
#include "uefi/firmware_file_system.h"

namespace fv {

namespace {

struct OpName {
  const char* name;
  uint8_t opcode;
  bool operand;
};
// CompileDepex searches this by name and FindOp by opcode. The flag says that a 16-byte GUID
// follows the opcode.
constexpr OpName kOps[] = {
    {"BEFORE", EFI_DEP_BEFORE, true}, {"AFTER", EFI_DEP_AFTER, true},  {"PUSH", EFI_DEP_PUSH, true},
    {"AND", EFI_DEP_AND, false},      {"OR", EFI_DEP_OR, false},       {"NOT", EFI_DEP_NOT, false},
    {"TRUE", EFI_DEP_TRUE, false},    {"FALSE", EFI_DEP_FALSE, false}, {"END", EFI_DEP_END, false},
    {"SOR", EFI_DEP_SOR, false},
};

const OpName* FindOp(uint8_t opcode) {
  for (const OpName& o : kOps)
    if (o.opcode == opcode) return &o;
  return nullptr;
}

// Returns false so that a caller can store the message and leave in one statement.
bool Fail(std::string* error, const std::string& what) {
  *error = what;
  return false;
}

std::string At(size_t offset) { return "byte " + std::to_string(offset) + ": "; }

}  // namespace

bool CompileDepex(const std::string& text, std::vector<uint8_t>* out, std::string* error) {
  out->clear();
  std::istringstream in(text);
  std::string line;
  // Blank and comment lines are counted too, so the number in a message matches the line in the
  // source file.
  for (int number = 1; std::getline(in, line); ++number) {
    if (size_t hash = line.find('#'); hash != std::string::npos) line.resize(hash);
    std::istringstream words(line);
    std::string op, operand, extra;
    if (!(words >> op)) continue;
    // extra exists only to detect a third word on the line.
    words >> operand >> extra;
    std::string where = "line " + std::to_string(number) + ": ";
    const OpName* known = nullptr;
    for (const OpName& o : kOps)
      if (op == o.name) known = &o;
    if (known == nullptr) return Fail(error, where + "unknown opcode '" + op + "'");
    // The comparison is true in both wrong cases: PUSH alone gives true == true, and AND with a
    // name gives false == false.
    if (!extra.empty() || (known->operand == operand.empty()))
      return Fail(error, where + op + (known->operand ? " takes one GUID name" : " takes no operand"));
    out->push_back(known->opcode);
    if (known->operand) {
      EFI_GUID g;
      if (!GuidByName(operand, &g)) return Fail(error, where + "unknown GUID name '" + operand + "'");
      uint8_t raw[16];
      GuidToBytes(g, raw);
      out->insert(out->end(), raw, raw + 16);
    }
  }
  // The loop sees single lines only. A source of AND and END passes it, and is refused here
  // because AND finds no values. END is not added for the author: a lone PUSH fails with "byte 17:
  // the expression has no END".
  Depex check;
  std::string why;
  if (!DecodeDepex(out->data(), out->size(), &check, &why)) return Fail(error, "the expression is malformed: " + why);
  return true;
}

bool DecodeDepex(const uint8_t* p, size_t n, Depex* out, std::string* error) {
  *out = Depex{};
  size_t at = 0, depth = 0, count = 0;
  if (n == 0) return Fail(error, "empty expression (no END)");
  if (p[0] == EFI_DEP_BEFORE || p[0] == EFI_DEP_AFTER) {
    if (n < 17) return Fail(error, At(1) + "the file GUID is cut short");
    out->kind = p[0] == EFI_DEP_BEFORE ? DepexKind::Before : DepexKind::After;
    out->target = GuidFromBytes(p + 1);
    if (n < 18 || p[17] != EFI_DEP_END) return Fail(error, At(17) + "BEFORE and AFTER stand alone, followed by END");
    if (n > 18) return Fail(error, At(18) + "bytes after END");
    return true;
  }
  if (p[0] == EFI_DEP_SOR) {
    out->sor = true;
    at = 1;
  }
  for (;;) {
    if (at >= n) return Fail(error, At(at) + "the expression has no END");
    const size_t op_at = at;  // errors name the opcode at fault, not the next one
    if (++count > kDepexOpcodeLimit)
      return Fail(error, At(at) + "more than " + std::to_string(kDepexOpcodeLimit) + " opcodes");
    uint8_t op = p[at];
    const OpName* known = FindOp(op);
    if (known == nullptr) {
      char b[8];
      snprintf(b, sizeof b, "0x%02X", op);
      return Fail(error, At(at) + "unknown opcode " + b);
    }
    switch (op) {
      case EFI_DEP_BEFORE:
      case EFI_DEP_AFTER:
        return Fail(error, At(at) + std::string(known->name) + " must be the whole expression");
      case EFI_DEP_SOR:
        return Fail(error, At(at) + "SOR may only be the first opcode");
      case EFI_DEP_END:
        if (depth != 1)
          return Fail(error, At(at) + "END leaves " + std::to_string(depth) + " values where one is the result");
        if (at + 1 != n) return Fail(error, At(at + 1) + "bytes after END");
        return true;
      case EFI_DEP_PUSH:
        if (n - at < 17) return Fail(error, At(at + 1) + "the protocol GUID is cut short");
        out->ops.push_back({op, GuidFromBytes(p + at + 1)});
        at += 17;
        ++depth;
        break;
      case EFI_DEP_TRUE:
      case EFI_DEP_FALSE:
        out->ops.push_back({op, {}});
        ++at;
        ++depth;
        break;
      case EFI_DEP_NOT:
        if (depth < 1) return Fail(error, At(at) + "NOT with an empty stack");
        out->ops.push_back({op, {}});
        ++at;
        break;
      default:  // AND, OR
        if (depth < 2) return Fail(error, At(at) + std::string(known->name) + " needs two values");
        out->ops.push_back({op, {}});
        ++at;
        --depth;
        break;
    }
    if (depth > kDepexStackLimit)
      return Fail(error,
                  At(op_at) + "the expression needs more than " + std::to_string(kDepexStackLimit) + " stack entries");
  }
}

// Runs the postfix program, asking installed once for each PUSH. The kind is not looked at: a
// Before or After expression has no ops when decoded and would come out as malformed, so callers
// sort those out first.
DepexVerdict EvaluateDepex(const Depex& d, const std::function<bool(const EFI_GUID&)>& installed) {
  // Each entry carries its value and, for either outcome, the reason for it,
  // so a refusal can name what is missing.
  struct Value {
    bool v;
    std::string if_false, if_true;
  };
  std::vector<Value> stack;
  stack.reserve(kDepexStackLimit);
  // Leaves the separator out when either side is empty.
  auto join = [](const std::string& a, const std::string& sep, const std::string& b) {
    return a.empty() ? b : b.empty() ? a : a + sep + b;
  };
  for (const DepexOp& op : d.ops) {
    // DecodeDepex guarantees the depths; a hand-made Depex that breaks them is refused.
    size_t need = op.opcode == EFI_DEP_AND || op.opcode == EFI_DEP_OR ? 2 : op.opcode == EFI_DEP_NOT ? 1 : 0;
    if (stack.size() < need || (need == 0 && stack.size() >= kDepexStackLimit))
      return {false, "the expression is malformed"};
    switch (op.opcode) {
      case EFI_DEP_PUSH: {
        std::string name = GuidName(op.guid);
        bool on = installed(op.guid);
        stack.push_back({on, name + " is not installed", name + " is installed"});
        break;
      }
      case EFI_DEP_TRUE:
        stack.push_back({true, "", "TRUE"});
        break;
      case EFI_DEP_FALSE:
        stack.push_back({false, "FALSE", ""});
        break;
      case EFI_DEP_NOT: {
        Value& a = stack.back();
        // The reasons change places with the value: if X is installed, NOT fails with "NOT: X is
        // installed".
        a = {!a.v, "NOT: " + a.if_true, a.if_false};
        break;
      }
      default: {
        // The right operand is moved out before the pop destroys it; the left one is then
        // overwritten with the result.
        Value b = std::move(stack.back());
        stack.pop_back();
        Value& a = stack.back();
        if (op.opcode == EFI_DEP_AND) {
          // Only the sides that fail are named. With A missing and B installed the reason is just
          // "A is not installed".
          std::string f = join(a.v ? "" : a.if_false, "; ", b.v ? "" : b.if_false);
          a = {a.v && b.v, f, join(a.if_true, "; ", b.if_true)};
        } else {
          std::string t = join(a.v ? a.if_true : "", "; ", b.v ? b.if_true : "");
          // An OR fails only when both sides do, so both reasons are given.
          a = {a.v || b.v, "neither (" + a.if_false + ") nor (" + b.if_false + ")", t};
        }
        break;
      }
    }
  }
  if (stack.size() != 1) return {false, "the expression is malformed"};
  return {stack[0].v, stack[0].v ? "" : stack[0].if_false};
}

// Puts back the SOR and END that DecodeDepex keeps out of ops. Each opcode in ops must be in kOps,
// as those from DecodeDepex are, because the lookup result is used without a test.
std::string DepexSource(const Depex& d) {
  std::string s;
  if (d.kind != DepexKind::Expression)
    return std::string(d.kind == DepexKind::Before ? "BEFORE " : "AFTER ") + GuidName(d.target) + "\nEND\n";
  if (d.sor) s += "SOR\n";
  for (const DepexOp& op : d.ops) {
    s += FindOp(op.opcode)->name;
    if (op.opcode == EFI_DEP_PUSH) s += " " + GuidName(op.guid);
    s += "\n";
  }
  return s + "END\n";
}

}  // namespace fv
