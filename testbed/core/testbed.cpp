#include "testbed/core/testbed.h"

#include <sys/mman.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "testbed/core/fixed_range.h"
#include "uefi/guids.h"
#include "uefi/protocols/status_code.h"

namespace tb {

namespace {
TestBed* g_current = nullptr;
constexpr uint8_t kPoolFill = 0xAF;  // fresh pool is not zero on real firmware either

const EFI_DEVICE_PATH_PROTOCOL* NextNode(const EFI_DEVICE_PATH_PROTOCOL* n) {
  uint16_t len = static_cast<uint16_t>(n->Length[0] | (n->Length[1] << 8));
  return reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL*>(reinterpret_cast<const uint8_t*>(n) + len);
}
uint16_t NodeLen(const EFI_DEVICE_PATH_PROTOCOL* n) { return static_cast<uint16_t>(n->Length[0] | (n->Length[1] << 8)); }
bool IsEnd(const EFI_DEVICE_PATH_PROTOCOL* n) { return n->Type == END_DEVICE_PATH_TYPE; }
}  // namespace

std::string GuidText(const EFI_GUID& g) {
  char buf[40];
  snprintf(buf, sizeof buf, "%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X", g.Data1, g.Data2, g.Data3,
           g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4], g.Data4[5], g.Data4[6], g.Data4[7]);
  return buf;
}

// ---------------------------------------------------------------- memory

namespace {

FixedRange& PageRange() {
  static auto* range = new FixedRange(Memory::kPageRangeBase, Memory::kPageRangeSize);  // lives as long as the process
  return *range;
}

void ReleasePages(void* p, uint64_t bytes) {
  if (PageRange().Owns(p))
    PageRange().Give(p, bytes);
  else
    munmap(p, bytes);
}

}  // namespace

Memory::~Memory() {
  for (auto& [p, a] : live_) {
    if (a.pages)
      ReleasePages(const_cast<void*>(p), a.size);
    else
      free(const_cast<void*>(p));
  }
}

bool Memory::ShouldFail() {
  ++attempts_;
  return (fail_at_ != 0 && attempts_ == fail_at_) || (fail_from_ != 0 && attempts_ >= fail_from_);
}

std::vector<Allocation> Memory::Live() const { return LiveSince(0); }
std::vector<Allocation> Memory::LiveSince(uint64_t after) const {
  std::vector<Allocation> out;
  for (const auto& [p, a] : live_)
    if (a.serial > after) out.push_back(a);
  std::sort(out.begin(), out.end(), [](const Allocation& x, const Allocation& y) { return x.serial < y.serial; });
  return out;
}
const Allocation* Memory::Find(const void* p) const {
  auto it = live_.find(p);
  return it == live_.end() ? nullptr : &it->second;
}
const Allocation* Memory::Containing(const void* p) const {
  auto it = live_.upper_bound(p);
  if (it == live_.begin()) return nullptr;
  --it;
  auto at = reinterpret_cast<uintptr_t>(p), base = reinterpret_cast<uintptr_t>(it->second.ptr);
  return at - base < it->second.size ? &it->second : nullptr;
}

EFI_STATUS Memory::AllocatePool(EFI_MEMORY_TYPE type, UINTN size, void** out) {
  if (out == nullptr || type >= EfiMaxMemoryType) return EFI_INVALID_PARAMETER;
  if (ShouldFail()) {
    *out = nullptr;
    return EFI_OUT_OF_RESOURCES;
  }
  if (size > (UINTN{1} << 32)) return EFI_OUT_OF_RESOURCES;
  void* p = malloc(size == 0 ? 1 : size);
  if (p == nullptr) return EFI_OUT_OF_RESOURCES;
  memset(p, kPoolFill, size);
  freed_.erase(p);
  live_[p] = {p, size, type, false, attempts_};
  *out = p;
  return EFI_SUCCESS;
}

EFI_STATUS Memory::FreePool(void* p) {
  auto it = live_.find(p);
  if (it == live_.end() || it->second.pages) {
    errors.push_back((freed_.count(p) ? "double free of pool " : "free of foreign pool ") +
                     std::to_string(reinterpret_cast<uintptr_t>(p)));
    return EFI_INVALID_PARAMETER;
  }
  freed_[p] = it->second.serial;
  live_.erase(it);
  free(p);
  return EFI_SUCCESS;
}

EFI_STATUS Memory::AllocatePages(EFI_ALLOCATE_TYPE how, EFI_MEMORY_TYPE type, UINTN pages,
                                 EFI_PHYSICAL_ADDRESS* mem) {
  if (mem == nullptr || type >= EfiMaxMemoryType || how >= MaxAllocateType) return EFI_INVALID_PARAMETER;
  if (ShouldFail()) return EFI_OUT_OF_RESOURCES;
  if (pages == 0 || pages > (1u << 20)) return EFI_OUT_OF_RESOURCES;
  if (how == AllocateAddress) return EFI_NOT_FOUND;
  uint64_t bytes = pages * EFI_PAGE_SIZE;
  uint64_t limit = how == AllocateMaxAddress ? *mem : UINT64_MAX;
  void* p = PageRange().Take(bytes, limit);
  if (p == nullptr) {
    int flags = MAP_PRIVATE | MAP_ANONYMOUS;
    bool low = how == AllocateMaxAddress && *mem <= 0xFFFFFFFFULL;
    if (low) flags |= MAP_32BIT;  // below 2 GiB, which satisfies any 4 GiB limit
    p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, flags, -1, 0);
    if (p == MAP_FAILED) return EFI_OUT_OF_RESOURCES;
    if (reinterpret_cast<uint64_t>(p) + bytes - 1 > limit) {
      munmap(p, bytes);
      return EFI_OUT_OF_RESOURCES;
    }
  }
  memset(p, kPoolFill, bytes);
  freed_.erase(p);
  live_[p] = {p, bytes, type, true, attempts_};
  *mem = reinterpret_cast<uint64_t>(p);
  return EFI_SUCCESS;
}

EFI_STATUS Memory::FreePages(EFI_PHYSICAL_ADDRESS mem, UINTN pages) {
  void* p = reinterpret_cast<void*>(mem);
  auto it = live_.find(p);
  if (it == live_.end() || !it->second.pages || it->second.size != pages * EFI_PAGE_SIZE) {
    errors.push_back("bad page free " + std::to_string(mem));
    return EFI_NOT_FOUND;
  }
  freed_[p] = it->second.serial;
  ReleasePages(p, it->second.size);
  live_.erase(it);
  return EFI_SUCCESS;
}

// ---------------------------------------------------------------- HOBs

namespace {
void PutLe(std::vector<uint8_t>& v, uint64_t x, unsigned n) {
  for (unsigned i = 0; i < n; ++i) v.push_back(static_cast<uint8_t>(x >> (8 * i)));
}
void PutGuid(std::vector<uint8_t>& v, const EFI_GUID& g) {
  const uint8_t* b = reinterpret_cast<const uint8_t*>(&g);
  v.insert(v.end(), b, b + 16);
}
}  // namespace

HobBuilder& HobBuilder::Raw(uint16_t type, const std::vector<uint8_t>& body, std::optional<uint16_t> length) {
  size_t total = (8 + body.size() + 7) & ~size_t{7};
  PutLe(bytes_, type, 2);
  PutLe(bytes_, length.value_or(static_cast<uint16_t>(total)), 2);
  PutLe(bytes_, 0, 4);
  bytes_.insert(bytes_.end(), body.begin(), body.end());
  bytes_.resize(bytes_.size() + (total - 8 - body.size()), 0);
  return *this;
}
HobBuilder& HobBuilder::Guid(const EFI_GUID& name, const std::vector<uint8_t>& data) {
  std::vector<uint8_t> body;
  PutGuid(body, name);
  body.insert(body.end(), data.begin(), data.end());
  return Raw(EFI_HOB_TYPE_GUID_EXTENSION, body);
}
HobBuilder& HobBuilder::Fv(uint64_t base, uint64_t length) {
  std::vector<uint8_t> body;
  PutLe(body, base, 8);
  PutLe(body, length, 8);
  return Raw(EFI_HOB_TYPE_FV, body);
}
HobBuilder& HobBuilder::Fv2(uint64_t base, uint64_t length, const EFI_GUID& fv_name, const EFI_GUID& file_name) {
  std::vector<uint8_t> body;
  PutLe(body, base, 8);
  PutLe(body, length, 8);
  PutGuid(body, fv_name);
  PutGuid(body, file_name);
  return Raw(EFI_HOB_TYPE_FV2, body);
}
HobBuilder& HobBuilder::Fv3(uint64_t base, uint64_t length, uint32_t auth_status, bool extracted,
                            const EFI_GUID& fv_name, const EFI_GUID& file_name) {
  std::vector<uint8_t> body;
  PutLe(body, base, 8);
  PutLe(body, length, 8);
  PutLe(body, auth_status, 4);
  PutLe(body, extracted ? 1 : 0, 4);
  PutGuid(body, fv_name);
  PutGuid(body, file_name);
  return Raw(EFI_HOB_TYPE_FV3, body);
}
std::vector<uint8_t> HobBuilder::Bytes() const {
  std::vector<uint8_t> out = bytes_;
  PutLe(out, EFI_HOB_TYPE_END_OF_HOB_LIST, 2);
  PutLe(out, 8, 2);
  PutLe(out, 0, 4);
  return out;
}

// ---------------------------------------------------------------- records

struct TestBed::EventRec {
  uint32_t type;
  EFI_TPL tpl;
  EFI_EVENT_NOTIFY notify;
  void* context;
  std::optional<EFI_GUID> group;
  bool closed = false;
  bool queued = false;
  bool signaled = false;
  uint64_t notifications = 0;
};
struct TestBed::HandleRec {
  struct Iface {
    EFI_GUID guid;
    void* iface;
    uint64_t seq;
  };
  std::vector<Iface> ifaces;
};
struct TestBed::NotifyRec {
  EFI_GUID guid;
  EventRec* event;
  uint64_t position;  // seq of the last instance handed out
};

// ---------------------------------------------------------------- services

// The highest priority level at which UEFI lets each service be called
// (its table of priority-level restrictions); a call above it is recorded.
constexpr EFI_TPL kBelowHighLevel = TPL_HIGH_LEVEL - 1;

struct TestBed::Impl {
  static TestBed& B() { return *g_current; }
  static bool Check(const char* service, EFI_TPL limit) { return B().CheckTpl(service, limit); }
  // Services the bed calls on its own behalf are not the caller's calls.
  struct Internal {
    Internal() { ++B().internal_; }
    ~Internal() { --B().internal_; }
    Internal(const Internal&) = delete;
    Internal& operator=(const Internal&) = delete;
  };

  static EFI_TPL EFIAPI RaiseTPL(EFI_TPL tpl) {
    TestBed& b = B();
    // Raising may not lower the level, nor go above TPL_HIGH_LEVEL.
    if (tpl < b.tpl_) b.RecordTpl("RaiseTPL to a lower level", b.tpl_, tpl);
    if (tpl > TPL_HIGH_LEVEL) b.RecordTpl("RaiseTPL above TPL_HIGH_LEVEL", tpl, TPL_HIGH_LEVEL);
    EFI_TPL old = b.tpl_;
    b.tpl_ = tpl;
    return old;
  }
  static VOID EFIAPI RestoreTPL(EFI_TPL tpl) {
    TestBed& b = B();
    // Restoring may not raise the level.
    if (tpl > b.tpl_) b.RecordTpl("RestoreTPL to a higher level", tpl, b.tpl_);
    b.tpl_ = tpl;
    b.Dispatch(tpl);
  }
  static EFI_STATUS EFIAPI AllocatePages(EFI_ALLOCATE_TYPE t, EFI_MEMORY_TYPE m, UINTN n, EFI_PHYSICAL_ADDRESS* a) {
    Check("AllocatePages", TPL_NOTIFY);
    return B().mem_.AllocatePages(t, m, n, a);
  }
  static EFI_STATUS EFIAPI FreePages(EFI_PHYSICAL_ADDRESS a, UINTN n) {
    Check("FreePages", TPL_NOTIFY);
    return B().mem_.FreePages(a, n);
  }
  static EFI_STATUS EFIAPI AllocatePool(EFI_MEMORY_TYPE t, UINTN n, VOID** p) {
    Check("AllocatePool", TPL_NOTIFY);
    return B().mem_.AllocatePool(t, n, p);
  }
  static EFI_STATUS EFIAPI FreePool(VOID* p) {
    Check("FreePool", TPL_NOTIFY);
    return B().mem_.FreePool(p);
  }

  static EFI_STATUS CreateEventCommon(UINT32 type, EFI_TPL tpl, EFI_EVENT_NOTIFY fn, const VOID* ctx,
                                      const EFI_GUID* group, EFI_EVENT* out) {
    if (out == nullptr) return EFI_INVALID_PARAMETER;
    bool notify = (type & (EVT_NOTIFY_SIGNAL | EVT_NOTIFY_WAIT)) != 0;
    if (notify && (fn == nullptr || tpl <= TPL_APPLICATION || tpl > TPL_HIGH_LEVEL)) return EFI_INVALID_PARAMETER;
    if ((type & EVT_NOTIFY_SIGNAL) && (type & EVT_NOTIFY_WAIT)) return EFI_INVALID_PARAMETER;
    auto rec = std::make_unique<EventRec>();
    rec->type = type;
    rec->tpl = tpl;
    rec->notify = fn;
    rec->context = const_cast<VOID*>(ctx);
    if (group != nullptr)
      rec->group = *group;
    else if (type == EVT_SIGNAL_EXIT_BOOT_SERVICES)
      rec->group = gEfiEventExitBootServicesGuid;
    *out = rec.get();
    B().events_.push_back(std::move(rec));
    return EFI_SUCCESS;
  }
  static EFI_STATUS EFIAPI CreateEvent(UINT32 type, EFI_TPL tpl, EFI_EVENT_NOTIFY fn, VOID* ctx, EFI_EVENT* out) {
    Check("CreateEvent", kBelowHighLevel);
    return CreateEventCommon(type, tpl, fn, ctx, nullptr, out);
  }
  static EFI_STATUS EFIAPI CreateEventEx(UINT32 type, EFI_TPL tpl, EFI_EVENT_NOTIFY fn, const VOID* ctx,
                                         const EFI_GUID* group, EFI_EVENT* out) {
    Check("CreateEventEx", kBelowHighLevel);
    if (group != nullptr && (type == EVT_SIGNAL_EXIT_BOOT_SERVICES || type == EVT_SIGNAL_VIRTUAL_ADDRESS_CHANGE))
      return EFI_INVALID_PARAMETER;
    return CreateEventCommon(type, tpl, fn, ctx, group, out);
  }
  static EFI_STATUS EFIAPI SetTimer(EFI_EVENT, EFI_TIMER_DELAY, UINT64) {
    Check("SetTimer", kBelowHighLevel);
    return EFI_UNSUPPORTED;
  }
  static EFI_STATUS EFIAPI WaitForEvent(UINTN, EFI_EVENT*, UINTN*) {
    Check("WaitForEvent", TPL_APPLICATION);
    return EFI_UNSUPPORTED;
  }
  static EFI_STATUS EFIAPI SignalEvent(EFI_EVENT e) {
    Check("SignalEvent", TPL_HIGH_LEVEL);
    EventRec* r = B().FindEvent(e);
    if (r == nullptr) return EFI_INVALID_PARAMETER;
    return B().DoSignal(r);
  }
  static EFI_STATUS EFIAPI CloseEvent(EFI_EVENT e) {
    Check("CloseEvent", kBelowHighLevel);
    EventRec* r = B().FindEvent(e);
    if (r == nullptr) return EFI_INVALID_PARAMETER;
    r->closed = true;
    std::erase(B().queue_, r);
    for (auto& n : B().notifies_)
      if (n->event == r) n->event = nullptr;
    return EFI_SUCCESS;
  }
  static EFI_STATUS EFIAPI CheckEvent(EFI_EVENT e) {
    Check("CheckEvent", kBelowHighLevel);
    EventRec* r = B().FindEvent(e);
    if (r == nullptr || (r->type & EVT_NOTIFY_SIGNAL)) return EFI_INVALID_PARAMETER;
    if (r->signaled) {
      r->signaled = false;
      return EFI_SUCCESS;
    }
    return EFI_NOT_READY;
  }

  static EFI_STATUS EFIAPI InstallProtocolInterface(EFI_HANDLE* handle, const EFI_GUID* guid,
                                                    EFI_INTERFACE_TYPE type, VOID* iface) {
    Check("InstallProtocolInterface", TPL_NOTIFY);
    if (handle == nullptr || guid == nullptr || type != EFI_NATIVE_INTERFACE) return EFI_INVALID_PARAMETER;
    TestBed& b = B();
    HandleRec* h = nullptr;
    if (*handle != nullptr) {
      h = b.FindHandle(*handle);
      if (h == nullptr) return EFI_INVALID_PARAMETER;
      for (auto& i : h->ifaces)
        if (i.guid == *guid) return EFI_INVALID_PARAMETER;
    } else {
      *handle = b.NewHandle();
      h = b.FindHandle(*handle);
    }
    h->ifaces.push_back({*guid, iface, ++b.seq_});
    for (size_t i = 0; i < b.notifies_.size(); ++i) {
      NotifyRec* n = b.notifies_[i].get();
      if (n->guid == *guid && n->event != nullptr) b.DoSignal(n->event);
    }
    return EFI_SUCCESS;
  }
  static EFI_STATUS EFIAPI ReinstallProtocolInterface(EFI_HANDLE handle, const EFI_GUID* guid, VOID* old_iface,
                                                      VOID* new_iface) {
    Check("ReinstallProtocolInterface", TPL_NOTIFY);
    TestBed& b = B();
    HandleRec* h = b.FindHandle(handle);
    if (h == nullptr || guid == nullptr) return EFI_INVALID_PARAMETER;
    for (auto& i : h->ifaces) {
      if (i.guid == *guid && i.iface == old_iface) {
        i.iface = new_iface;
        i.seq = ++b.seq_;
        for (size_t k = 0; k < b.notifies_.size(); ++k) {
          NotifyRec* n = b.notifies_[k].get();
          if (n->guid == *guid && n->event != nullptr) b.DoSignal(n->event);
        }
        return EFI_SUCCESS;
      }
    }
    return EFI_NOT_FOUND;
  }
  static EFI_STATUS EFIAPI UninstallProtocolInterface(EFI_HANDLE handle, const EFI_GUID* guid, VOID* iface) {
    Check("UninstallProtocolInterface", TPL_NOTIFY);
    HandleRec* h = B().FindHandle(handle);
    if (h == nullptr || guid == nullptr) return EFI_INVALID_PARAMETER;
    for (auto it = h->ifaces.begin(); it != h->ifaces.end(); ++it) {
      if (it->guid == *guid && it->iface == iface) {
        h->ifaces.erase(it);
        return EFI_SUCCESS;
      }
    }
    return EFI_NOT_FOUND;
  }
  static EFI_STATUS EFIAPI HandleProtocol(EFI_HANDLE handle, const EFI_GUID* guid, VOID** iface) {
    Check("HandleProtocol", TPL_NOTIFY);
    if (guid == nullptr || iface == nullptr) return EFI_INVALID_PARAMETER;
    *iface = nullptr;
    HandleRec* h = B().FindHandle(handle);
    if (h == nullptr) return EFI_INVALID_PARAMETER;
    for (auto& i : h->ifaces) {
      if (i.guid == *guid) {
        *iface = i.iface;
        return EFI_SUCCESS;
      }
    }
    return EFI_UNSUPPORTED;
  }
  static EFI_STATUS EFIAPI RegisterProtocolNotify(const EFI_GUID* guid, EFI_EVENT e, VOID** reg) {
    Check("RegisterProtocolNotify", TPL_NOTIFY);
    EventRec* r = B().FindEvent(e);
    if (guid == nullptr || r == nullptr || reg == nullptr) return EFI_INVALID_PARAMETER;
    auto n = std::make_unique<NotifyRec>();
    n->guid = *guid;
    n->event = r;
    n->position = 0;
    *reg = n.get();
    B().notifies_.push_back(std::move(n));
    return EFI_SUCCESS;
  }
  // Next instance for a registration, in installation order; advances it.
  static HandleRec* NextForRegistration(NotifyRec* n, void** iface) {
    TestBed& b = B();
    HandleRec* best = nullptr;
    uint64_t best_seq = UINT64_MAX;
    for (auto& h : b.handles_) {
      for (auto& i : h->ifaces) {
        if (i.guid == n->guid && i.seq > n->position && i.seq < best_seq) {
          best = h.get();
          best_seq = i.seq;
          if (iface) *iface = i.iface;
        }
      }
    }
    if (best != nullptr) n->position = best_seq;
    return best;
  }
  static NotifyRec* FindNotify(void* key) {
    for (auto& n : B().notifies_)
      if (n.get() == key) return n.get();
    return nullptr;
  }
  static std::vector<EFI_HANDLE> Search(EFI_LOCATE_SEARCH_TYPE type, const EFI_GUID* guid, VOID* key,
                                        EFI_STATUS* status) {
    std::vector<EFI_HANDLE> out;
    *status = EFI_SUCCESS;
    TestBed& b = B();
    switch (type) {
      case AllHandles:
        for (auto& h : b.handles_)
          if (!h->ifaces.empty()) out.push_back(h.get());
        break;
      case ByProtocol:
        if (guid == nullptr) {
          *status = EFI_INVALID_PARAMETER;
          return out;
        }
        for (auto& h : b.handles_)
          for (auto& i : h->ifaces)
            if (i.guid == *guid) out.push_back(h.get());
        break;
      case ByRegisterNotify: {
        NotifyRec* n = FindNotify(key);
        if (n == nullptr) {
          *status = EFI_INVALID_PARAMETER;
          return out;
        }
        if (HandleRec* h = NextForRegistration(n, nullptr)) out.push_back(h);
        break;
      }
      default:
        *status = EFI_INVALID_PARAMETER;
        return out;
    }
    if (out.empty()) *status = EFI_NOT_FOUND;
    return out;
  }
  static EFI_STATUS EFIAPI LocateHandle(EFI_LOCATE_SEARCH_TYPE type, const EFI_GUID* guid, VOID* key,
                                        UINTN* size, EFI_HANDLE* buffer) {
    Check("LocateHandle", TPL_NOTIFY);
    if (size == nullptr) return EFI_INVALID_PARAMETER;
    EFI_STATUS s;
    // A registration search consumes the instance only when it is handed out.
    if (type == ByRegisterNotify) {
      NotifyRec* n = FindNotify(key);
      if (n == nullptr) return EFI_INVALID_PARAMETER;
      uint64_t saved = n->position;
      auto found = Search(type, guid, key, &s);
      if (EFI_ERROR(s)) return s;
      if (*size < sizeof(EFI_HANDLE) || buffer == nullptr) {
        n->position = saved;
        *size = sizeof(EFI_HANDLE);
        return EFI_BUFFER_TOO_SMALL;
      }
      buffer[0] = found[0];
      *size = sizeof(EFI_HANDLE);
      return EFI_SUCCESS;
    }
    auto found = Search(type, guid, key, &s);
    if (EFI_ERROR(s)) return s;
    UINTN need = found.size() * sizeof(EFI_HANDLE);
    if (*size < need) {
      *size = need;
      return EFI_BUFFER_TOO_SMALL;
    }
    if (buffer == nullptr) return EFI_INVALID_PARAMETER;
    std::copy(found.begin(), found.end(), buffer);
    *size = need;
    return EFI_SUCCESS;
  }
  static EFI_STATUS EFIAPI LocateHandleBuffer(EFI_LOCATE_SEARCH_TYPE type, const EFI_GUID* guid, VOID* key,
                                              UINTN* count, EFI_HANDLE** buffer) {
    Check("LocateHandleBuffer", TPL_NOTIFY);
    if (count == nullptr || buffer == nullptr) return EFI_INVALID_PARAMETER;
    *count = 0;
    *buffer = nullptr;
    EFI_STATUS s;
    auto found = Search(type, guid, key, &s);
    if (EFI_ERROR(s)) return s;
    void* p = nullptr;
    s = B().mem_.AllocatePool(EfiBootServicesData, found.size() * sizeof(EFI_HANDLE), &p);
    if (EFI_ERROR(s)) return s;
    std::copy(found.begin(), found.end(), static_cast<EFI_HANDLE*>(p));
    *count = found.size();
    *buffer = static_cast<EFI_HANDLE*>(p);
    return EFI_SUCCESS;
  }
  static EFI_STATUS EFIAPI LocateDevicePath(const EFI_GUID* guid, EFI_DEVICE_PATH_PROTOCOL** path,
                                            EFI_HANDLE* device) {
    Check("LocateDevicePath", TPL_NOTIFY);
    if (guid == nullptr || path == nullptr || *path == nullptr) return EFI_INVALID_PARAMETER;
    TestBed& b = B();
    HandleRec* best = nullptr;
    size_t best_len = 0;
    const EFI_DEVICE_PATH_PROTOCOL* best_rest = nullptr;
    for (auto& h : b.handles_) {
      void* has = nullptr;
      void* dp = nullptr;
      for (auto& i : h->ifaces) {
        if (i.guid == *guid) has = i.iface;
        if (i.guid == gEfiDevicePathProtocolGuid) dp = i.iface;
      }
      if (has == nullptr && !(*guid == gEfiDevicePathProtocolGuid && dp != nullptr)) continue;
      if (dp == nullptr) continue;
      // The handle's path must be a node-wise prefix of the given one.
      auto* a = static_cast<const EFI_DEVICE_PATH_PROTOCOL*>(dp);
      const EFI_DEVICE_PATH_PROTOCOL* p = *path;
      size_t matched = 0;
      bool ok = true;
      for (int guard = 0; !IsEnd(a); ++guard) {
        uint16_t la = NodeLen(a);
        if (guard > 4096 || la < 4 || IsEnd(p) || NodeLen(p) != la || memcmp(a, p, la) != 0) {
          ok = false;
          break;
        }
        matched += la;
        a = NextNode(a);
        p = NextNode(p);
      }
      if (ok && (best == nullptr || matched > best_len)) {
        best = h.get();
        best_len = matched;
        best_rest = p;
      }
    }
    if (best == nullptr) return EFI_NOT_FOUND;
    if (device == nullptr) return EFI_INVALID_PARAMETER;
    *device = best;
    *path = const_cast<EFI_DEVICE_PATH_PROTOCOL*>(best_rest);
    return EFI_SUCCESS;
  }
  static EFI_STATUS EFIAPI InstallConfigurationTable(const EFI_GUID* guid, VOID* table) {
    Check("InstallConfigurationTable", TPL_NOTIFY);
    if (guid == nullptr) return EFI_INVALID_PARAMETER;
    auto& t = B().tables_;
    for (auto it = t.begin(); it != t.end(); ++it) {
      if (it->VendorGuid == *guid) {
        if (table == nullptr)
          t.erase(it);
        else
          it->VendorTable = table;
        B().SyncTables();
        return EFI_SUCCESS;
      }
    }
    if (table == nullptr) return EFI_NOT_FOUND;
    t.push_back({*guid, table});
    B().SyncTables();
    return EFI_SUCCESS;
  }
  static EFI_STATUS EFIAPI LoadImage(BOOLEAN, EFI_HANDLE, EFI_DEVICE_PATH_PROTOCOL*, VOID*, UINTN, EFI_HANDLE*) {
    Check("LoadImage", TPL_APPLICATION);
    return EFI_UNSUPPORTED;
  }
  static EFI_STATUS EFIAPI StartImage(EFI_HANDLE, UINTN*, CHAR16**) {
    Check("StartImage", TPL_APPLICATION);
    return EFI_UNSUPPORTED;
  }
  static EFI_STATUS EFIAPI Exit(EFI_HANDLE, EFI_STATUS, UINTN, CHAR16*) {
    Check("Exit", TPL_CALLBACK);
    return EFI_UNSUPPORTED;
  }
  static EFI_STATUS EFIAPI UnloadImage(EFI_HANDLE) {
    Check("UnloadImage", TPL_CALLBACK);
    return EFI_UNSUPPORTED;
  }
  static EFI_STATUS EFIAPI ExitBootServices(EFI_HANDLE, UINTN) {
    Check("ExitBootServices", TPL_APPLICATION);
    B().ExitBootServices();
    return EFI_SUCCESS;
  }
  static EFI_STATUS EFIAPI GetNextMonotonicCount(UINT64* c) {
    Check("GetNextMonotonicCount", TPL_HIGH_LEVEL);
    static uint64_t n = 0;
    if (c == nullptr) return EFI_INVALID_PARAMETER;
    *c = ++n;
    return EFI_SUCCESS;
  }
  static EFI_STATUS EFIAPI Stall(UINTN us) {
    Check("Stall", TPL_HIGH_LEVEL);
    B().clock_.Advance(static_cast<uint64_t>(us) * 1000);
    return EFI_SUCCESS;
  }
  static EFI_STATUS EFIAPI SetWatchdogTimer(UINTN, UINT64, UINTN, CHAR16*) {
    Check("SetWatchdogTimer", TPL_CALLBACK);
    return EFI_SUCCESS;
  }
  static EFI_STATUS EFIAPI ConnectController(EFI_HANDLE, EFI_HANDLE*, EFI_DEVICE_PATH_PROTOCOL*, BOOLEAN) {
    Check("ConnectController", TPL_CALLBACK);
    return EFI_UNSUPPORTED;
  }
  static EFI_STATUS EFIAPI DisconnectController(EFI_HANDLE, EFI_HANDLE, EFI_HANDLE) {
    Check("DisconnectController", TPL_CALLBACK);
    return EFI_UNSUPPORTED;
  }
  static EFI_STATUS EFIAPI OpenProtocol(EFI_HANDLE h, const EFI_GUID* g, VOID** iface, EFI_HANDLE, EFI_HANDLE,
                                        UINT32 attr) {
    Check("OpenProtocol", TPL_NOTIFY);
    Internal guard;
    if (attr == EFI_OPEN_PROTOCOL_TEST_PROTOCOL) {
      VOID* tmp = nullptr;
      return HandleProtocol(h, g, &tmp);
    }
    return HandleProtocol(h, g, iface);
  }
  static EFI_STATUS EFIAPI CloseProtocol(EFI_HANDLE, const EFI_GUID*, EFI_HANDLE, EFI_HANDLE) {
    Check("CloseProtocol", TPL_NOTIFY);
    return EFI_SUCCESS;
  }
  static EFI_STATUS EFIAPI OpenProtocolInformation(EFI_HANDLE, const EFI_GUID*,
                                                   EFI_OPEN_PROTOCOL_INFORMATION_ENTRY**, UINTN*) {
    Check("OpenProtocolInformation", TPL_NOTIFY);
    return EFI_UNSUPPORTED;
  }
  static EFI_STATUS EFIAPI ProtocolsPerHandle(EFI_HANDLE handle, EFI_GUID*** buf, UINTN* count) {
    Check("ProtocolsPerHandle", TPL_NOTIFY);
    HandleRec* h = B().FindHandle(handle);
    if (h == nullptr || buf == nullptr || count == nullptr) return EFI_INVALID_PARAMETER;
    void* p = nullptr;
    EFI_STATUS s = B().mem_.AllocatePool(EfiBootServicesData, h->ifaces.size() * sizeof(EFI_GUID*), &p);
    if (EFI_ERROR(s)) return s;
    auto** out = static_cast<EFI_GUID**>(p);
    for (size_t i = 0; i < h->ifaces.size(); ++i) out[i] = &h->ifaces[i].guid;
    *buf = out;
    *count = h->ifaces.size();
    return EFI_SUCCESS;
  }
  static EFI_STATUS EFIAPI LocateProtocol(const EFI_GUID* guid, VOID* reg, VOID** iface) {
    Check("LocateProtocol", TPL_NOTIFY);
    if (guid == nullptr || iface == nullptr) return EFI_INVALID_PARAMETER;
    *iface = nullptr;
    TestBed& b = B();
    if (reg != nullptr) {
      NotifyRec* n = FindNotify(reg);
      if (n == nullptr) return EFI_INVALID_PARAMETER;
      return NextForRegistration(n, iface) != nullptr ? EFI_SUCCESS : EFI_NOT_FOUND;
    }
    const HandleRec::Iface* best = nullptr;
    for (auto& h : b.handles_)
      for (auto& i : h->ifaces)
        if (i.guid == *guid && (best == nullptr || i.seq < best->seq)) best = &i;
    if (best == nullptr) return EFI_NOT_FOUND;
    *iface = best->iface;
    return EFI_SUCCESS;
  }
  static EFI_STATUS EFIAPI InstallMultipleProtocolInterfaces(EFI_HANDLE* handle, ...) {
    Check("InstallMultipleProtocolInterfaces", TPL_NOTIFY);
    Internal guard;
    if (handle == nullptr) return EFI_INVALID_PARAMETER;
    std::vector<std::pair<const EFI_GUID*, void*>> pairs;
    __builtin_ms_va_list ap;
    __builtin_ms_va_start(ap, handle);
    for (;;) {
      const EFI_GUID* g = __builtin_va_arg(ap, const EFI_GUID*);
      if (g == nullptr) break;
      void* i = __builtin_va_arg(ap, void*);
      pairs.emplace_back(g, i);
    }
    __builtin_ms_va_end(ap);
    // Notifications run once every interface is in place.
    EFI_TPL old = RaiseTPL(TPL_NOTIFY);
    EFI_HANDLE h = *handle;
    EFI_STATUS s = EFI_SUCCESS;
    size_t done = 0;
    for (; done < pairs.size(); ++done) {
      s = InstallProtocolInterface(&h, pairs[done].first, EFI_NATIVE_INTERFACE, pairs[done].second);
      if (EFI_ERROR(s)) break;
    }
    if (EFI_ERROR(s)) {
      for (size_t k = 0; k < done; ++k) UninstallProtocolInterface(h, pairs[k].first, pairs[k].second);
    } else {
      *handle = h;
    }
    RestoreTPL(old);
    return s;
  }
  static EFI_STATUS EFIAPI UninstallMultipleProtocolInterfaces(EFI_HANDLE handle, ...) {
    Check("UninstallMultipleProtocolInterfaces", TPL_NOTIFY);
    Internal guard;
    __builtin_ms_va_list ap;
    __builtin_ms_va_start(ap, handle);
    EFI_STATUS s = EFI_SUCCESS;
    for (;;) {
      const EFI_GUID* g = __builtin_va_arg(ap, const EFI_GUID*);
      if (g == nullptr) break;
      void* i = __builtin_va_arg(ap, void*);
      EFI_STATUS one = UninstallProtocolInterface(handle, g, i);
      if (EFI_ERROR(one)) s = EFI_INVALID_PARAMETER;
    }
    __builtin_ms_va_end(ap);
    return s;
  }
  static EFI_STATUS EFIAPI CalculateCrc32(VOID* data, UINTN size, UINT32* crc) {
    if (data == nullptr || crc == nullptr || size == 0) return EFI_INVALID_PARAMETER;
    uint32_t c = 0xFFFFFFFFu;
    auto* p = static_cast<const uint8_t*>(data);
    for (UINTN i = 0; i < size; ++i) {
      c ^= p[i];
      for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xEDB88320u & (0u - (c & 1)));
    }
    *crc = ~c;
    return EFI_SUCCESS;
  }
  // Copies that touch a hardware window go through the models byte by byte.
  static VOID EFIAPI CopyMem(VOID* dst, VOID* src, UINTN n) {
    HwBus& bus = B().bus_;
    auto d = reinterpret_cast<uint64_t>(dst), s = reinterpret_cast<uint64_t>(src);
    if (n != 0 && (bus.IsHardware(d) || bus.IsHardware(s) || bus.IsHardware(d + n - 1) ||
                   bus.IsHardware(s + n - 1))) {
      std::vector<uint8_t> tmp(n);
      for (UINTN i = 0; i < n; ++i)
        tmp[i] = bus.IsHardware(s + i) ? static_cast<uint8_t>(bus.MmioRead(s + i, 1)) : static_cast<uint8_t*>(src)[i];
      for (UINTN i = 0; i < n; ++i) {
        if (bus.IsHardware(d + i))
          bus.MmioWrite(d + i, 1, tmp[i]);
        else
          static_cast<uint8_t*>(dst)[i] = tmp[i];
      }
      return;
    }
    memmove(dst, src, n);
  }
  static VOID EFIAPI SetMem(VOID* buf, UINTN n, UINT8 v) {
    HwBus& bus = B().bus_;
    auto d = reinterpret_cast<uint64_t>(buf);
    if (n != 0 && (bus.IsHardware(d) || bus.IsHardware(d + n - 1))) {
      for (UINTN i = 0; i < n; ++i) bus.MmioWrite(d + i, 1, v);
      return;
    }
    memset(buf, v, n);
  }

  // Runtime services.
  static EFI_STATUS EFIAPI GetTime(EFI_TIME* t, VOID*) {
    Check("GetTime", TPL_CALLBACK);
    if (t == nullptr) return EFI_INVALID_PARAMETER;
    *t = EFI_TIME{2026, 12, 23, 12, 0, 0, 0, 0, 0x7FF, 0, 0};
    return EFI_SUCCESS;
  }
  static EFI_STATUS EFIAPI SetTime(EFI_TIME*) {
    Check("SetTime", TPL_CALLBACK);
    return EFI_UNSUPPORTED;
  }
  static EFI_STATUS EFIAPI GetWakeupTime(BOOLEAN*, BOOLEAN*, EFI_TIME*) {
    Check("GetWakeupTime", TPL_CALLBACK);
    return EFI_UNSUPPORTED;
  }
  static EFI_STATUS EFIAPI SetWakeupTime(BOOLEAN, EFI_TIME*) {
    Check("SetWakeupTime", TPL_CALLBACK);
    return EFI_UNSUPPORTED;
  }
  static EFI_STATUS EFIAPI SetVirtualAddressMap(UINTN, UINTN, UINT32, EFI_MEMORY_DESCRIPTOR*) {
    return EFI_UNSUPPORTED;
  }
  static EFI_STATUS EFIAPI ConvertPointer(UINTN, VOID**) { return EFI_UNSUPPORTED; }
  static std::u16string Name(const CHAR16* n) {
    std::u16string s;
    for (size_t i = 0; n[i] != 0 && i < 4096; ++i) s.push_back(n[i]);
    return s;
  }
  static EFI_STATUS EFIAPI GetVariable(const CHAR16* name, const EFI_GUID* guid, UINT32* attrs, UINTN* size,
                                       VOID* data) {
    Check("GetVariable", TPL_CALLBACK);
    if (name == nullptr || guid == nullptr || size == nullptr) return EFI_INVALID_PARAMETER;
    TestBed& b = B();
    std::u16string n = Name(name);
    ++b.var_reads_[n];
    auto f = b.var_read_fail_.find(n);
    if (f != b.var_read_fail_.end()) return f->second;
    auto it = b.vars_.find({n, *guid});
    if (it == b.vars_.end()) return EFI_NOT_FOUND;
    const Variable& v = it->second;
    if (*size < v.data.size()) {
      *size = v.data.size();
      return EFI_BUFFER_TOO_SMALL;
    }
    if (data == nullptr && !v.data.empty()) return EFI_INVALID_PARAMETER;
    if (!v.data.empty()) memcpy(data, v.data.data(), v.data.size());
    *size = v.data.size();
    if (attrs != nullptr) *attrs = v.attributes;
    return EFI_SUCCESS;
  }
  static EFI_STATUS EFIAPI GetNextVariableName(UINTN*, CHAR16*, EFI_GUID*) {
    Check("GetNextVariableName", TPL_CALLBACK);
    return EFI_UNSUPPORTED;
  }
  static EFI_STATUS EFIAPI SetVariable(const CHAR16* name, const EFI_GUID* guid, UINT32 attrs, UINTN size,
                                       const VOID* data) {
    Check("SetVariable", TPL_CALLBACK);
    if (name == nullptr || guid == nullptr || name[0] == 0) return EFI_INVALID_PARAMETER;
    if (size != 0 && data == nullptr) return EFI_INVALID_PARAMETER;
    TestBed& b = B();
    std::u16string n = Name(name);
    auto f = b.var_write_fail_.find(n);
    if (f != b.var_write_fail_.end()) return f->second;
    std::vector<uint8_t> bytes(static_cast<const uint8_t*>(data), static_cast<const uint8_t*>(data) + size);
    b.var_writes_.push_back({n, *guid, attrs, bytes});
    if (size == 0 || (attrs & (EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS)) == 0) {
      return b.vars_.erase({n, *guid}) ? EFI_SUCCESS : EFI_NOT_FOUND;
    }
    b.vars_[{n, *guid}] = {bytes, attrs};
    return EFI_SUCCESS;
  }
  static EFI_STATUS EFIAPI GetNextHighMonotonicCount(UINT32*) { return EFI_UNSUPPORTED; }
  static VOID EFIAPI ResetSystem(EFI_RESET_TYPE, EFI_STATUS, UINTN, VOID*) {
    Check("ResetSystem", TPL_HIGH_LEVEL);
    fprintf(stderr, "test bed: ResetSystem called\n");
    B().Halt();
  }
  static EFI_STATUS EFIAPI UpdateCapsule(VOID**, UINTN, EFI_PHYSICAL_ADDRESS) { return EFI_UNSUPPORTED; }
  static EFI_STATUS EFIAPI QueryCapsuleCapabilities(VOID**, UINTN, UINT64*, EFI_RESET_TYPE*) {
    return EFI_UNSUPPORTED;
  }
  static EFI_STATUS EFIAPI QueryVariableInfo(UINT32, UINT64*, UINT64*, UINT64*) {
    Check("QueryVariableInfo", TPL_CALLBACK);
    return EFI_UNSUPPORTED;
  }

  static EFI_STATUS EFIAPI ReportStatusCode(EFI_STATUS_CODE_TYPE type, EFI_STATUS_CODE_VALUE value, UINT32 inst,
                                            const EFI_GUID* caller, EFI_STATUS_CODE_DATA* data) {
    B().status_reports.push_back({type, value, inst, caller != nullptr ? *caller : EFI_GUID{}, data != nullptr});
    return EFI_SUCCESS;
  }
};

// ---------------------------------------------------------------- test bed

TestBed::TestBed() {
  if (g_current != nullptr) {
    fprintf(stderr, "test bed: only one may be active at a time\n");
    abort();
  }
  g_current = this;
  using I = Impl;
  bs_.Hdr = {EFI_BOOT_SERVICES_SIGNATURE, (2u << 16) | 100, sizeof(EFI_BOOT_SERVICES), 0, 0};
  bs_.RaiseTPL = I::RaiseTPL;
  bs_.RestoreTPL = I::RestoreTPL;
  bs_.AllocatePages = I::AllocatePages;
  bs_.FreePages = I::FreePages;
  bs_.GetMemoryMap = nullptr;
  bs_.AllocatePool = I::AllocatePool;
  bs_.FreePool = I::FreePool;
  bs_.CreateEvent = I::CreateEvent;
  bs_.SetTimer = I::SetTimer;
  bs_.WaitForEvent = I::WaitForEvent;
  bs_.SignalEvent = I::SignalEvent;
  bs_.CloseEvent = I::CloseEvent;
  bs_.CheckEvent = I::CheckEvent;
  bs_.InstallProtocolInterface = I::InstallProtocolInterface;
  bs_.ReinstallProtocolInterface = I::ReinstallProtocolInterface;
  bs_.UninstallProtocolInterface = I::UninstallProtocolInterface;
  bs_.HandleProtocol = I::HandleProtocol;
  bs_.RegisterProtocolNotify = I::RegisterProtocolNotify;
  bs_.LocateHandle = I::LocateHandle;
  bs_.LocateDevicePath = I::LocateDevicePath;
  bs_.InstallConfigurationTable = I::InstallConfigurationTable;
  bs_.LoadImage = I::LoadImage;
  bs_.StartImage = I::StartImage;
  bs_.Exit = I::Exit;
  bs_.UnloadImage = I::UnloadImage;
  bs_.ExitBootServices = I::ExitBootServices;
  bs_.GetNextMonotonicCount = I::GetNextMonotonicCount;
  bs_.Stall = I::Stall;
  bs_.SetWatchdogTimer = I::SetWatchdogTimer;
  bs_.ConnectController = I::ConnectController;
  bs_.DisconnectController = I::DisconnectController;
  bs_.OpenProtocol = I::OpenProtocol;
  bs_.CloseProtocol = I::CloseProtocol;
  bs_.OpenProtocolInformation = I::OpenProtocolInformation;
  bs_.ProtocolsPerHandle = I::ProtocolsPerHandle;
  bs_.LocateHandleBuffer = I::LocateHandleBuffer;
  bs_.LocateProtocol = I::LocateProtocol;
  bs_.InstallMultipleProtocolInterfaces = I::InstallMultipleProtocolInterfaces;
  bs_.UninstallMultipleProtocolInterfaces = I::UninstallMultipleProtocolInterfaces;
  bs_.CalculateCrc32 = I::CalculateCrc32;
  bs_.CopyMem = I::CopyMem;
  bs_.SetMem = I::SetMem;
  bs_.CreateEventEx = I::CreateEventEx;

  rt_.Hdr = {EFI_RUNTIME_SERVICES_SIGNATURE, (2u << 16) | 100, sizeof(EFI_RUNTIME_SERVICES), 0, 0};
  rt_.GetTime = I::GetTime;
  rt_.SetTime = I::SetTime;
  rt_.GetWakeupTime = I::GetWakeupTime;
  rt_.SetWakeupTime = I::SetWakeupTime;
  rt_.SetVirtualAddressMap = I::SetVirtualAddressMap;
  rt_.ConvertPointer = I::ConvertPointer;
  rt_.GetVariable = I::GetVariable;
  rt_.GetNextVariableName = I::GetNextVariableName;
  rt_.SetVariable = I::SetVariable;
  rt_.GetNextHighMonotonicCount = I::GetNextHighMonotonicCount;
  rt_.ResetSystem = I::ResetSystem;
  rt_.UpdateCapsule = I::UpdateCapsule;
  rt_.QueryCapsuleCapabilities = I::QueryCapsuleCapabilities;
  rt_.QueryVariableInfo = I::QueryVariableInfo;

  st_.Hdr = {EFI_SYSTEM_TABLE_SIGNATURE, (2u << 16) | 100, sizeof(EFI_SYSTEM_TABLE), 0, 0};
  static char16_t vendor[] = u"Test bed";
  st_.FirmwareVendor = vendor;
  st_.FirmwareRevision = 1;
  st_.BootServices = &bs_;
  st_.RuntimeServices = &rt_;
  SyncTables();

  image_handle_ = NewHandle();
  bus_.MapIo(PmTimer::kPort, 4, &pm_timer_);
  bus_.MapIo(Port80::kPort, 1, &port80_);
  bus_.MapMmio(PciExpress::kBase, PciExpress::kSize, &pci_);
}

TestBed::~TestBed() {
  if (on_unnamed_tpl_violation != nullptr)
    for (const TplViolation& v : UnnamedTplViolations()) on_unnamed_tpl_violation(v);
  g_current = nullptr;
}

TestBed& TestBed::Current() {
  if (g_current == nullptr) {
    fprintf(stderr, "test bed: no test bed is active\n");
    abort();
  }
  return *g_current;
}
bool TestBed::Active() { return g_current != nullptr; }

void TestBed::SyncTables() {
  st_.NumberOfTableEntries = tables_.size();
  st_.ConfigurationTable = tables_.empty() ? nullptr : tables_.data();
}

TestBed::EventRec* TestBed::FindEvent(EFI_EVENT e) const {
  for (auto& r : events_)
    if (r.get() == e) return r->closed ? nullptr : r.get();
  return nullptr;
}
TestBed::HandleRec* TestBed::FindHandle(EFI_HANDLE h) const {
  for (auto& r : handles_)
    if (r.get() == h) return r.get();
  return nullptr;
}
EFI_HANDLE TestBed::NewHandle() {
  handles_.push_back(std::make_unique<HandleRec>());
  return handles_.back().get();
}

void TestBed::Queue(EventRec* e) {
  if (e->closed) return;
  if (!(e->type & EVT_NOTIFY_SIGNAL)) {
    e->signaled = true;
    return;
  }
  if (!e->queued) {
    e->queued = true;
    queue_.push_back(e);
  }
}

EFI_STATUS TestBed::DoSignal(EventRec* e) {
  if (e->group) {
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
  for (;;) {
    EventRec* next = nullptr;
    size_t at = 0;
    for (size_t i = 0; i < queue_.size(); ++i) {
      if (queue_[i]->tpl > above && (next == nullptr || queue_[i]->tpl > next->tpl)) {
        next = queue_[i];
        at = i;
      }
    }
    if (next == nullptr) return;
    queue_.erase(queue_.begin() + static_cast<long>(at));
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
  if (internal_ != 0) return;
  TplViolation v{service, tpl, limit, std::nullopt, nullptr};
  if (!running_.empty()) {
    v.group = running_.back()->group;
    v.notify = running_.back()->notify;
  }
  tpl_violations_.push_back(v);
}

void TestBed::NameTplViolation(const std::string& service, EFI_TPL tpl, std::optional<EFI_GUID> group) {
  named_violations_.push_back({service, tpl, group});
}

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

std::string Describe(const TplViolation& v) {
  std::string s = v.service + " at TPL " + std::to_string(v.tpl) + " (allowed up to " + std::to_string(v.limit) + ")";
  if (v.group) {
    s += " in a notification of group " + GuidText(*v.group);
  } else if (v.notify != nullptr) {
    s += " in a notification of no group";
  }
  return s;
}

void TestBed::SignalGroup(const EFI_GUID& group) {
  for (size_t i = 0; i < events_.size(); ++i)
    if (events_[i]->group && *events_[i]->group == group) Queue(events_[i].get());
  Dispatch(tpl_);
}

void TestBed::ExitBootServices() { SignalGroup(gEfiEventExitBootServicesGuid); }

std::vector<EventInfo> TestBed::Events() const {
  std::vector<EventInfo> out;
  for (auto& r : events_) out.push_back({r->type, r->tpl, r->notify, r->context, r->group, r->closed, r->notifications});
  return out;
}
std::optional<EventInfo> TestBed::Event(EFI_EVENT e) const {
  for (auto& r : events_)
    if (r.get() == e) return EventInfo{r->type, r->tpl, r->notify, r->context, r->group, r->closed, r->notifications};
  return std::nullopt;
}

EFI_HANDLE TestBed::Install(const EFI_GUID& guid, void* iface, EFI_HANDLE handle) {
  Impl::Internal guard;
  EFI_STATUS s = Impl::InstallProtocolInterface(&handle, &guid, EFI_NATIVE_INTERFACE, iface);
  if (EFI_ERROR(s)) {
    fprintf(stderr, "test bed: Install %s failed\n", GuidText(guid).c_str());
    abort();
  }
  return handle;
}
void TestBed::Uninstall(EFI_HANDLE handle, const EFI_GUID& guid) {
  Impl::Internal guard;
  void* i = HandleInterface(handle, guid);
  Impl::UninstallProtocolInterface(handle, &guid, i);
}
void* TestBed::Locate(const EFI_GUID& guid) const {
  Impl::Internal guard;
  void* p = nullptr;
  return EFI_ERROR(Impl::LocateProtocol(&guid, nullptr, &p)) ? nullptr : p;
}
void* TestBed::HandleInterface(EFI_HANDLE handle, const EFI_GUID& guid) const {
  Impl::Internal guard;
  void* p = nullptr;
  return EFI_ERROR(Impl::HandleProtocol(handle, &guid, &p)) ? nullptr : p;
}
std::vector<EFI_HANDLE> TestBed::HandlesWith(const EFI_GUID& guid) const {
  std::vector<EFI_HANDLE> out;
  for (auto& h : handles_)
    for (auto& i : h->ifaces)
      if (i.guid == guid) out.push_back(h.get());
  return out;
}
std::vector<std::pair<EFI_HANDLE, std::vector<std::pair<EFI_GUID, void*>>>> TestBed::HandleDatabase() const {
  std::vector<std::pair<EFI_HANDLE, std::vector<std::pair<EFI_GUID, void*>>>> out;
  for (auto& h : handles_) {
    out.emplace_back(h.get(), std::vector<std::pair<EFI_GUID, void*>>{});
    for (auto& i : h->ifaces) out.back().second.emplace_back(i.guid, i.iface);
  }
  return out;
}
std::vector<std::pair<EFI_HANDLE, void*>> TestBed::Instances(const EFI_GUID& guid) const {
  std::vector<std::pair<EFI_HANDLE, void*>> out;
  for (auto& h : handles_)
    for (auto& i : h->ifaces)
      if (i.guid == guid) out.emplace_back(h.get(), i.iface);
  return out;
}

void TestBed::SetVariable(const std::u16string& name, const EFI_GUID& guid, const std::vector<uint8_t>& data,
                          uint32_t attributes) {
  vars_[{name, guid}] = {data, attributes};
}
const Variable* TestBed::FindVariable(const std::u16string& name, const EFI_GUID& guid) const {
  auto it = vars_.find({name, guid});
  return it == vars_.end() ? nullptr : &it->second;
}
void TestBed::DeleteVariable(const std::u16string& name, const EFI_GUID& guid) { vars_.erase({name, guid}); }
void TestBed::FailVariableRead(const std::u16string& name, EFI_STATUS status) { var_read_fail_[name] = status; }
void TestBed::FailVariableWrite(const std::u16string& name, EFI_STATUS status) { var_write_fail_[name] = status; }
uint64_t TestBed::VariableReads(const std::u16string& name) const {
  auto it = var_reads_.find(name);
  return it == var_reads_.end() ? 0 : it->second;
}
std::optional<EFI_STATUS> TestBed::VariableReadFailure(const std::u16string& name) const {
  auto it = var_read_fail_.find(name);
  if (it == var_read_fail_.end()) return std::nullopt;
  return it->second;
}
std::vector<std::u16string> TestBed::VariableReadNames() const {
  std::vector<std::u16string> names;
  for (auto& [name, count] : var_reads_) names.push_back(name);
  return names;
}

void* TestBed::ConfigTable(const EFI_GUID& guid) const {
  for (auto& t : tables_)
    if (t.VendorGuid == guid) return t.VendorTable;
  return nullptr;
}

void TestBed::PublishHobs() {
  std::vector<uint8_t> b = hobs_.Bytes();
  hob_store_.assign((b.size() + 7) / 8, 0);
  memcpy(hob_store_.data(), b.data(), b.size());
  Impl::Internal guard;
  Impl::InstallConfigurationTable(&gEfiHobListGuid, hob_store_.data());
}

void TestBed::InstallStatusCode() {
  status_code_iface_ = std::make_unique<uint8_t[]>(sizeof(EFI_STATUS_CODE_PROTOCOL));
  auto* p = reinterpret_cast<EFI_STATUS_CODE_PROTOCOL*>(status_code_iface_.get());
  p->ReportStatusCode = Impl::ReportStatusCode;
  Install(gEfiStatusCodeRuntimeProtocolGuid, p);
}

void TestBed::Halt() {
  if (on_halt) on_halt();
  fprintf(stderr, "test bed: the driver halted (CpuDeadLoop)\n");
  fflush(stderr);
  std::_Exit(kHaltExitCode);
}

}  // namespace tb
