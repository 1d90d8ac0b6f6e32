// Events and priority levels: creation, signalling and event groups, the
// notification queue run by level, and the record of calls made above a
// service's level.
#include <algorithm>

#include "testbed/core/services.h"
#include "uefi/guids.h"

namespace tb {

// A breach of the rules is recorded but the level still changes as asked. The caller must hand the
// returned level back to RestoreTPL.
EFI_TPL EFIAPI TestBed::Impl::RaiseTPL(EFI_TPL tpl) {
  TestBed& b = B();
  // Raising may not lower the level, nor go above TPL_HIGH_LEVEL.
  if (tpl < b.tpl_) b.RecordTpl("RaiseTPL to a lower level", b.tpl_, tpl);
  if (tpl > TPL_HIGH_LEVEL) b.RecordTpl("RaiseTPL above TPL_HIGH_LEVEL", tpl, TPL_HIGH_LEVEL);
  EFI_TPL old = b.tpl_;
  b.tpl_ = tpl;
  return old;
}

VOID EFIAPI TestBed::Impl::RestoreTPL(EFI_TPL tpl) {
  TestBed& b = B();
  // Restoring may not raise the level.
  if (tpl > b.tpl_) b.RecordTpl("RestoreTPL to a higher level", tpl, b.tpl_);
  // The level drops before the dispatch, so notifications held back by the old level can run. A
  // TPL_CALLBACK event signalled at TPL_NOTIFY waits in the queue until a restore below
  // TPL_CALLBACK.
  b.tpl_ = tpl;
  b.Dispatch(tpl);
}

EFI_STATUS TestBed::Impl::CreateEventCommon(UINT32 type, EFI_TPL tpl, EFI_EVENT_NOTIFY fn, const VOID* ctx,
                                            const EFI_GUID* group, EFI_EVENT* out) {
  if (out == nullptr) return EFI_INVALID_PARAMETER;
  bool notify = (type & (EVT_NOTIFY_SIGNAL | EVT_NOTIFY_WAIT)) != 0;
  // A notification needs a function and a level above TPL_APPLICATION, because Dispatch runs only
  // levels strictly above the current one; at TPL_APPLICATION itself it could not run from
  // application code.
  if (notify && (fn == nullptr || tpl <= TPL_APPLICATION || tpl > TPL_HIGH_LEVEL)) return EFI_INVALID_PARAMETER;
  if ((type & EVT_NOTIFY_SIGNAL) && (type & EVT_NOTIFY_WAIT)) return EFI_INVALID_PARAMETER;
  auto rec = std::make_unique<EventRec>();
  rec->type = type;
  rec->tpl = tpl;
  rec->notify = fn;
  rec->context = const_cast<VOID*>(ctx);
  // An event of the older exit-boot-services type joins the matching group, so one group signal
  // reaches it together with events created through CreateEventEx.
  if (group != nullptr)
    rec->group = *group;
  else if (type == EVT_SIGNAL_EXIT_BOOT_SERVICES)
    rec->group = gEfiEventExitBootServicesGuid;
  *out = rec.get();
  // The handle given out is the record's address. Each record is a separate heap object, so the
  // handle stays valid when the vector grows.
  B().events_.push_back(std::move(rec));
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI TestBed::Impl::CreateEvent(UINT32 type, EFI_TPL tpl, EFI_EVENT_NOTIFY fn, VOID* ctx, EFI_EVENT* out) {
  Check("CreateEvent", kBelowHighLevel);
  return CreateEventCommon(type, tpl, fn, ctx, nullptr, out);
}

EFI_STATUS EFIAPI TestBed::Impl::CreateEventEx(UINT32 type, EFI_TPL tpl, EFI_EVENT_NOTIFY fn, const VOID* ctx,
                                               const EFI_GUID* group, EFI_EVENT* out) {
  Check("CreateEventEx", kBelowHighLevel);
  // These two types already imply their group, so naming a group as well is refused.
  if (group != nullptr && (type == EVT_SIGNAL_EXIT_BOOT_SERVICES || type == EVT_SIGNAL_VIRTUAL_ADDRESS_CHANGE))
    return EFI_INVALID_PARAMETER;
  return CreateEventCommon(type, tpl, fn, ctx, group, out);
}

EFI_STATUS EFIAPI TestBed::Impl::SetTimer(EFI_EVENT, EFI_TIMER_DELAY, UINT64) {
  Check("SetTimer", kBelowHighLevel);
  // Timers are not simulated; the call still has its level checked before it is refused.
  return EFI_UNSUPPORTED;
}

EFI_STATUS EFIAPI TestBed::Impl::WaitForEvent(UINTN, EFI_EVENT*, UINTN*) {
  Check("WaitForEvent", TPL_APPLICATION);
  return EFI_UNSUPPORTED;
}

EFI_STATUS EFIAPI TestBed::Impl::SignalEvent(EFI_EVENT e) {
  Check("SignalEvent", TPL_HIGH_LEVEL);
  EventRec* r = B().FindEvent(e);
  if (r == nullptr) return EFI_INVALID_PARAMETER;
  return B().DoSignal(r);
}

EFI_STATUS EFIAPI TestBed::Impl::CloseEvent(EFI_EVENT e) {
  Check("CloseEvent", kBelowHighLevel);
  EventRec* r = B().FindEvent(e);
  if (r == nullptr) return EFI_INVALID_PARAMETER;
  // The record is marked rather than deleted: Events() can still report it, and Dispatch can keep
  // using its pointer when a notification closes its own event.
  r->closed = true;
  // A notification still waiting in the queue is cancelled, and entries of notifies_ that refer to
  // the event let go of it.
  std::erase(B().queue_, r);
  for (auto& n : B().notifies_)
    if (n->event == r) n->event = nullptr;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI TestBed::Impl::CheckEvent(EFI_EVENT e) {
  Check("CheckEvent", kBelowHighLevel);
  EventRec* r = B().FindEvent(e);
  if (r == nullptr || (r->type & EVT_NOTIFY_SIGNAL)) return EFI_INVALID_PARAMETER;
  // A successful check consumes the signal, so a second check without a new signal returns
  // EFI_NOT_READY.
  if (r->signaled) {
    r->signaled = false;
    return EFI_SUCCESS;
  }
  return EFI_NOT_READY;
}

TestBed::EventRec* TestBed::FindEvent(EFI_EVENT e) const {
  // The handle is only compared with known addresses, not dereferenced, so an unknown value gives
  // null, just as a closed event does.
  for (auto& r : events_)
    if (r.get() == e) return r->closed ? nullptr : r.get();
  return nullptr;
}
void TestBed::Queue(EventRec* e) {
  if (e->closed) return;
  // Events without EVT_NOTIFY_SIGNAL just hold the signalled state for CheckEvent to read; they do
  // not enter the queue.
  if (!(e->type & EVT_NOTIFY_SIGNAL)) {
    e->signaled = true;
    return;
  }
  // The flag merges repeated signals: an event signalled twice before it runs is notified once.
  if (!e->queued) {
    e->queued = true;
    queue_.push_back(e);
  }
}

EFI_STATUS TestBed::DoSignal(EventRec* e) {
  if (e->group) {
    // Signalling one member queues the whole group, itself included. Dispatch comes after the loop
    // so that levels are ordered across all members, not in order of creation.
    EFI_GUID g = *e->group;
    for (size_t i = 0; i < events_.size(); ++i)
      if (events_[i]->group && *events_[i]->group == g) Queue(events_[i].get());
  } else {
    Queue(e);
  }
  Dispatch(tpl_);
  return EFI_SUCCESS;
}

// Runs queued notifications whose level is above `above`, highest level
// first, in signal order within a level.
void TestBed::Dispatch(EFI_TPL above) {
  // The search restarts after every notification, because a notification may signal or close
  // events and so change the queue.
  for (;;) {
    EventRec* next = nullptr;
    size_t at = 0;
    for (size_t i = 0; i < queue_.size(); ++i) {
      // The strict comparison keeps the earliest of equal levels. With levels 8, 16, 16 queued and
      // above at 4, the second entry runs first, then the third, then the first.
      if (queue_[i]->tpl > above && (next == nullptr || queue_[i]->tpl > next->tpl)) {
        next = queue_[i];
        at = i;
      }
    }
    if (next == nullptr) return;
    queue_.erase(queue_.begin() + static_cast<long>(at));
    // Clearing the flag before the call lets a notification signal its own event again. That
    // signal waits until this run is over, since its level is not above the current one.
    next->queued = false;
    EFI_TPL saved = tpl_;
    int internal = internal_;
    tpl_ = next->tpl;
    internal_ = 0;  // the notification's own calls are the driver's
    running_.push_back(next);
    ++next->notifications;
    if (on_notify) on_notify(next, true);
    next->notify(next, next->context);
    if (on_notify) on_notify(next, false);
    running_.pop_back();
    // The saved values are put back even if the notification returned at another level.
    internal_ = internal;
    tpl_ = saved;
  }
}

bool TestBed::CheckTpl(const char* service, EFI_TPL limit) {
  if (tpl_ <= limit) return true;
  RecordTpl(service, tpl_, limit);
  return false;
}

void TestBed::RecordTpl(const char* service, EFI_TPL tpl, EFI_TPL limit) {
  // Calls made while internal_ is nonzero are the test bed's own and leave no record.
  if (internal_ != 0) return;
  TplViolation v{service, tpl, limit, std::nullopt, nullptr};
  // Notifications can nest, so the last entry of running_ is the innermost one and gets the
  // violation.
  if (!running_.empty()) {
    v.group = running_.back()->group;
    v.notify = running_.back()->notify;
  }
  tpl_violations_.push_back(v);
}

void TestBed::NameTplViolation(const std::string& service, EFI_TPL tpl, std::optional<EFI_GUID> group) {
  named_violations_.push_back({service, tpl, group});
}

// Service, level and group must all match, and a name without a group matches only violations
// without one. The limit is ignored, and one name covers every repetition.
bool TestBed::IsNamed(const TplViolation& v) const {
  for (const NamedViolation& n : named_violations_)
    if (n.service == v.service && n.tpl == v.tpl && n.group == v.group) return true;
  return false;
}

std::vector<TplViolation> TestBed::UnnamedTplViolations() const {
  std::vector<TplViolation> out;
  for (const TplViolation& v : tpl_violations_)
    if (!IsNamed(v)) out.push_back(v);
  return out;
}

void (*TestBed::on_unnamed_tpl_violation)(const TplViolation&) = nullptr;

// A violation outside any notification reads, for example, "WaitForEvent at TPL 8 (allowed up to
// 4)".
std::string Describe(const TplViolation& v) {
  std::string s = v.service + " at TPL " + std::to_string(v.tpl) + " (allowed up to " + std::to_string(v.limit) + ")";
  if (v.group) {
    s += " in a notification of group " + GuidText(*v.group);
  } else if (v.notify != nullptr) {
    s += " in a notification of no group";
  }
  return s;
}

// Unlike DoSignal this needs no member event to start from; with no member it merely runs whatever
// is already due at the current level.
void TestBed::SignalGroup(const EFI_GUID& group) {
  for (size_t i = 0; i < events_.size(); ++i)
    if (events_[i]->group && *events_[i]->group == group) Queue(events_[i].get());
  Dispatch(tpl_);
}

void TestBed::ExitBootServices() { SignalGroup(gEfiEventExitBootServicesGuid); }

std::vector<EventInfo> TestBed::Events() const {
  std::vector<EventInfo> out;
  for (auto& r : events_)
    out.push_back({r->type, r->tpl, r->notify, r->context, r->group, r->closed, r->notifications});
  return out;
}
// A closed event is still found here, unlike in FindEvent, so a test can inspect it after
// CloseEvent.
std::optional<EventInfo> TestBed::Event(EFI_EVENT e) const {
  for (auto& r : events_)
    if (r.get() == e) return EventInfo{r->type, r->tpl, r->notify, r->context, r->group, r->closed, r->notifications};
  return std::nullopt;
}

}  // namespace tb
