// A fixed range of the process's address space handed out lowest fit first,
// so the same requests get the same addresses on every run. The range is
// reserved on first use; its pages are inaccessible until handed out and
// again once given back, so a stale pointer faults.
#pragma once

#include <cstdint>
#include <map>

namespace tb {

class FixedRange {
 public:
  FixedRange(uint64_t base, uint64_t size) : base_(base), size_(size) {}
  FixedRange(const FixedRange&) = delete;
  FixedRange& operator=(const FixedRange&) = delete;

  // Fresh zero pages of Bytes (a multiple of 4096) ending at or below Limit;
  // null when the range is taken by something else or has no such run.
  void* Take(uint64_t bytes, uint64_t limit = UINT64_MAX);
  bool Owns(const void* p) const;
  void Give(void* p, uint64_t bytes);

 private:
  bool Reserve();
  uint64_t base_, size_;
  bool tried_ = false, reserved_ = false;
  std::map<uint64_t, uint64_t> free_;  // start: bytes
};

}  // namespace tb
