// The DXE dispatcher's order: drivers run in volume order once their
// dependency expression holds, the expressions are evaluated again after each
// driver, BEFORE and AFTER drivers run next to the file they name, and an SOR
// driver waits for a schedule request.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "tools/fv/depex.h"

namespace fv {

struct DispatchDriver {
  EFI_GUID file{};
  std::string name;
  bool has_depex = false;  // without one, a driver waits for every architectural protocol
  Depex depex;
};

class Dispatcher {
 public:
  Dispatcher(std::vector<DispatchDriver> drivers, std::function<bool(const EFI_GUID&)> installed);

  // A schedule request for the driver of that file; false if there is none.
  bool Schedule(const EFI_GUID& file);

  // Runs drivers until no expression holds; Start(i) runs driver i's entry
  // point (and whatever the platform does after it), false to stop dispatch.
  void Run(const std::function<bool(size_t)>& start);

  const std::vector<DispatchDriver>& Drivers() const { return drivers_; }
  const std::vector<size_t>& Order() const { return order_; }
  bool Dispatched(size_t i) const { return state_[i] == State::Done; }
  // Why a driver that did not run is still waiting.
  std::string Unmet(size_t i) const;

 private:
  enum class State { Waiting, Queued, Done };
  DepexVerdict Evaluate(size_t i) const;
  bool Ready(size_t i) const;
  bool RunWithNeighbours(size_t first, const std::function<bool(size_t)>& start);
  const DispatchDriver* ByFile(const EFI_GUID& file, size_t* index) const;

  std::vector<DispatchDriver> drivers_;
  std::function<bool(const EFI_GUID&)> installed_;
  std::vector<State> state_;
  std::vector<bool> scheduled_;
  std::vector<size_t> order_;
};

}  // namespace fv
