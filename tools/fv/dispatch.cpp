/*
 * Decides the order in which drivers start and explains why the others did not. Run repeatedly
 * picks the first driver that Ready accepts and hands it to RunWithNeighbours, which starts it
 * together with the BEFORE and AFTER drivers attached to it. The start callback may install
 * protocols or call Schedule, and the next round sees the effect. Each driver moves from Waiting,
 * through Queued, to Done and never back, so none starts twice.
 */
#include "tools/fv/dispatch.h"

#include "tools/fv/guid_names.h"
#include "uefi/firmware_file_system.h"

namespace fv {

// The vectors are sized from drivers_, not from the parameter, which has been moved from; this
// relies on drivers_ being declared first in the class.
Dispatcher::Dispatcher(std::vector<DispatchDriver> drivers, std::function<bool(const EFI_GUID&)> installed)
    : drivers_(std::move(drivers)),
      installed_(std::move(installed)),
      state_(drivers_.size(), State::Waiting),
      scheduled_(drivers_.size(), false) {}

// The first driver wins if two share a file GUID. index may be null, and is left alone when
// nothing matches.
const DispatchDriver* Dispatcher::ByFile(const EFI_GUID& file, size_t* index) const {
  for (size_t i = 0; i < drivers_.size(); ++i) {
    if (SameGuid(drivers_[i].file, file)) {
      if (index != nullptr) *index = i;
      return &drivers_[i];
    }
  }
  return nullptr;
}

// Only sets a flag: the driver still has to satisfy its expression before Run starts it.
bool Dispatcher::Schedule(const EFI_GUID& file) {
  size_t i = 0;
  if (ByFile(file, &i) == nullptr) return false;
  scheduled_[i] = true;
  return true;
}

DepexVerdict Dispatcher::Evaluate(size_t i) const {
  const DispatchDriver& d = drivers_[i];
  if (d.has_depex) return EvaluateDepex(d.depex, installed_);
  // No dependency section: every architectural protocol.
  std::string missing;
  for (const NamedGuid& a : ArchitecturalProtocols())
    if (!installed_(a.guid)) missing += (missing.empty() ? "" : ", ") + std::string(a.name);
  if (missing.empty()) return {true, ""};
  return {false, "no dependency section, so every architectural protocol is needed; not installed: " + missing};
}

// BEFORE and AFTER drivers are never ready by themselves; RunWithNeighbours pulls them in with
// their target.
bool Dispatcher::Ready(size_t i) const {
  const DispatchDriver& d = drivers_[i];
  if (state_[i] != State::Waiting) return false;
  if (d.has_depex && d.depex.kind != DepexKind::Expression) return false;
  if (d.has_depex && d.depex.sor && !scheduled_[i]) return false;
  return Evaluate(i).holds;
}

void Dispatcher::Run(const std::function<bool(size_t)>& start) {
  for (;;) {
    // Volume order decides among the drivers that may run.
    size_t next = drivers_.size();
    // The scan restarts at 0 each round. If driver 0 needs a protocol that driver 1 installs, the
    // order is 1, 0, 2, even when 2 was ready all along.
    for (size_t i = 0; i < drivers_.size() && next == drivers_.size(); ++i)
      if (Ready(i)) next = i;
    if (next == drivers_.size()) return;
    if (!RunWithNeighbours(next, start)) return;
  }
}

// The BEFORE drivers of a file run just before it and the AFTER drivers just
// after, each with its own neighbours: a walk of a tree whose edges are the
// BEFORE and AFTER names, kept on an explicit stack (a hostile volume can
// chain thousands).
bool Dispatcher::RunWithNeighbours(size_t first, const std::function<bool(size_t)>& start) {
  struct Frame {
    size_t driver;
    bool started;
    size_t scan;
  };
  // Finds the next waiting driver at or after from that names this file with the given kind;
  // drivers_.size() means none.
  auto neighbour = [&](size_t of, DepexKind kind, size_t from) {
    for (size_t i = from; i < drivers_.size(); ++i) {
      const DispatchDriver& d = drivers_[i];
      if (state_[i] == State::Waiting && d.has_depex && d.depex.kind == kind &&
          SameGuid(d.depex.target, drivers_[of].file))
        return i;
    }
    return drivers_.size();
  };
  std::vector<Frame> stack = {{first, false, 0}};
  state_[first] = State::Queued;
  while (!stack.empty()) {
    Frame& f = stack.back();
    size_t n = neighbour(f.driver, f.started ? DepexKind::After : DepexKind::Before, f.scan);
    if (n != drivers_.size()) {
      // Saved before the push, which may move the stack's storage and leave f dangling.
      f.scan = n + 1;
      // Leaving Waiting at once keeps a driver from being stacked a second time.
      state_[n] = State::Queued;
      stack.push_back({n, false, 0});
      continue;
    }
    if (f.started) {
      stack.pop_back();
      continue;
    }
    size_t d = f.driver;
    f.started = true;
    // The same field now serves the AFTER search, which has to begin at the first driver again.
    f.scan = 0;
    // Recorded before the call, so the callback already sees this driver as dispatched, and one
    // that stops dispatch still appears in the order.
    state_[d] = State::Done;
    order_.push_back(d);
    if (!start(d)) return false;
  }
  return true;
}

std::string Dispatcher::Unmet(size_t i) const {
  if (state_[i] == State::Done) return "";
  const DispatchDriver& d = drivers_[i];
  if (d.has_depex && d.depex.kind != DepexKind::Expression) {
    std::string op = d.depex.kind == DepexKind::Before ? "BEFORE " : "AFTER ";
    size_t target = 0;
    if (ByFile(d.depex.target, &target) == nullptr)
      return op + GuidName(d.depex.target) + ": no such driver in the volume";
    return op + drivers_[target].name + ": that driver was not dispatched";
  }
  std::string why;
  // A driver can lack both the request and its protocols; the two reasons are then joined with ";
  // ".
  if (d.has_depex && d.depex.sor && !scheduled_[i]) why = "SOR: no schedule request was made";
  DepexVerdict v = Evaluate(i);
  if (!v.holds) why += (why.empty() ? "" : "; ") + v.unmet;
  return why;
}

}  // namespace fv
