/*
 * Models a mailbox controller that stays silent until it is powered and settled, and the root port
 * in front of it. Nothing runs in the background: the controller compares the clock with stored
 * times on each access, so a command's answer becomes visible when a later status read or command
 * write finds it due. The port counts reads of its link status instead.
 */
#include "testbed/hw/host_router.h"

namespace tb {

namespace {
uint32_t AllOnes(unsigned width) { return width >= 4 ? 0xFFFFFFFFu : (1u << (8 * width)) - 1; }
bool Overlaps(uint16_t off, unsigned width, uint16_t reg) { return off < reg + 4 && reg < off + width; }
}  // namespace

HostRouterController::HostRouterController(VirtualClock* clock, uint16_t device_id, uint16_t vendor)
    : PciFunction(vendor, device_id, 0x0C0340), clock_(clock) {
  AddPcieCapability(0);  // endpoint
}

void HostRouterController::SetPowered(bool on) {
  powered_ = on;
  if (!on) {
    seen_on_ = false;
  } else if (!seen_on_) {
    seen_on_ = true;
    on_since_ = clock_->Nanoseconds();
  }
}

// An access that finds power off forgets the start time, so the next one that finds it on begins a
// full settle period.
bool HostRouterController::Answering() {
  bool on = power ? power() : powered_;
  if (!on) {
    seen_on_ = false;
    return false;
  }
  if (!seen_on_) {
    seen_on_ = true;
    on_since_ = clock_->Nanoseconds();
  }
  return clock_->Nanoseconds() - on_since_ >= settle_ns;
}

uint32_t HostRouterController::Status() {
  if (has_pending_ && clock_->Nanoseconds() >= pending_at_) {
    status_ = pending_;
    has_pending_ = false;
  }
  return status_;
}

uint32_t HostRouterController::ConfigRead(uint16_t offset, unsigned width) {
  if (!Answering()) return AllOnes(width);
  if (offset == kStatus && width == 4) {
    ++reads;
    ++status_reads;
    return Status();
  }
  return PciFunction::ConfigRead(offset, width);
}

void HostRouterController::ConfigWrite(uint16_t offset, unsigned width, uint32_t value) {
  if (!Answering()) return;
  if (!Overlaps(offset, width, kCommand)) {
    PciFunction::ConfigWrite(offset, width, value);
    return;
  }
  ++writes;
  commands.push_back(value);
  Set(kCommand, 4, value);
  Status();  // an earlier answer that is due lands first
  uint32_t next;
  if (value == 0) {
    next = status_ & ~1u;
  } else if ((value & 0xFF) == 0x13) {
    // The level goes in bits 15:8 and the done bit in bit 0, so level 2 answers 0x201. With
    // answers false the old status is scheduled again and polling sees no change.
    next = answers ? (uint32_t{level} << 8) | 1 : status_;
  } else if ((value & 0xFF) == 0x11) {
    if (accepts_writes) level = static_cast<uint8_t>(value >> 8);
    next = answers ? (uint32_t{level} << 8) | 1 : status_;
  } else {
    // Other commands are logged but leave a pending answer in place; those above replace it, even
    // if it was not yet due.
    return;
  }
  pending_ = next;
  pending_at_ = clock_->Nanoseconds() + answer_delay_ns;
  has_pending_ = true;
  if (vanish_on_command) present = false;
}

RouterRootPort::RouterRootPort(uint16_t device_id, bool processor) : PciFunction(0x8086, device_id, 0x060400, true) {
  AddPcieCapability(4);  // root port
  if (processor) {
    SetWriteMask(0xB0, 1, 0xFF);
    SetWriteMask(0xC20, 1, 0xFF);
    SetWriteMask(0xC38, 1, 0xFF);
    SetWriteMask(0x508, 1, 0xFF);
    Set(0x11A, 1, 0x02);
  }
}

uint32_t RouterRootPort::ConfigRead(uint16_t offset, unsigned width) {
  // A read counts only if it covers byte 0x11A. With busy_left_ at 1, the first read still shows
  // bit 1 set and the second clears it before returning.
  if (Overlaps(offset, width, 0x11A) && offset <= 0x11A && training_) {
    if (busy_left_ > 0) {
      --busy_left_;
    } else {
      Set(0x11A, 1, Byte(0x11A) & ~0x02);
    }
  }
  return PciFunction::ConfigRead(offset, width);
}

void RouterRootPort::ConfigWrite(uint16_t offset, unsigned width, uint32_t value) {
  // Training starts when bit 1 goes from 0 to 1 in the stored byte, after write masks. Rewriting a
  // set bit does not reload the count, and a port whose mask keeps 0x508 read-only does not train.
  bool was = (Byte(0x508) & 0x02) != 0;
  PciFunction::ConfigWrite(offset, width, value);
  if (!was && (Byte(0x508) & 0x02) != 0) {
    training_ = true;
    busy_left_ = link_busy_reads;
  }
}

}  // namespace tb
