// The protocol database: handles and their interfaces in installation order,
// registrations for protocol notification, and the look-ups over them.
#include <algorithm>
#include <cstring>

#include "testbed/core/services.h"
#include "uefi/guids.h"

namespace tb {

namespace {

// The length is two bytes, low byte first, and is added as a byte offset. A length of 0 would
// return the same node, so callers must check it before stepping.
const EFI_DEVICE_PATH_PROTOCOL* NextNode(const EFI_DEVICE_PATH_PROTOCOL* n) {
  uint16_t len = static_cast<uint16_t>(n->Length[0] | (n->Length[1] << 8));
  return reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL*>(reinterpret_cast<const uint8_t*>(n) + len);
}
uint16_t NodeLen(const EFI_DEVICE_PATH_PROTOCOL* n) {
  return static_cast<uint16_t>(n->Length[0] | (n->Length[1] << 8));
}
// Looks at the type alone, so a node that ends just one instance of a multi-instance path also
// counts as the end.
bool IsEnd(const EFI_DEVICE_PATH_PROTOCOL* n) { return n->Type == END_DEVICE_PATH_TYPE; }
}  // namespace

// A null *handle asks for a new handle; otherwise the handle must be known and must not carry this
// GUID yet. Look-ups rely on that: a handle has at most one interface per GUID.
EFI_STATUS EFIAPI TestBed::Impl::InstallProtocolInterface(EFI_HANDLE* handle, const EFI_GUID* guid,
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
  // seq_ only grows, so the number gives the installation order across all handles. The interface
  // is stored before the events are signalled, so that notified code can already find it.
  h->ifaces.push_back({*guid, iface, ++b.seq_});
  // Goes by index because code run by a signal could register another notification and make the
  // vector reallocate, which would invalidate an iterator.
  for (size_t i = 0; i < b.notifies_.size(); ++i) {
    NotifyRec* n = b.notifies_[i].get();
    if (n->guid == *guid && n->event != nullptr) b.DoSignal(n->event);
  }
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI TestBed::Impl::ReinstallProtocolInterface(EFI_HANDLE handle, const EFI_GUID* guid, VOID* old_iface,
                                                            VOID* new_iface) {
  Check("ReinstallProtocolInterface", TPL_NOTIFY);
  TestBed& b = B();
  HandleRec* h = b.FindHandle(handle);
  if (h == nullptr || guid == nullptr) return EFI_INVALID_PARAMETER;
  for (auto& i : h->ifaces) {
    // Both the GUID and the current interface pointer must match, so a caller with an outdated
    // pointer gets EFI_NOT_FOUND and changes nothing.
    if (i.guid == *guid && i.iface == old_iface) {
      i.iface = new_iface;
      // A fresh number makes the interface count as new. A registration at position 7 has passed
      // number 5, but finds the same interface again once it becomes 8.
      i.seq = ++b.seq_;
      for (size_t k = 0; k < b.notifies_.size(); ++k) {
        NotifyRec* n = b.notifies_[k].get();
        if (n->guid == *guid && n->event != nullptr) b.DoSignal(n->event);
      }
      // Leaves without touching the loop again, because notified code may have changed this
      // handle's interfaces and made the iterators invalid.
      return EFI_SUCCESS;
    }
  }
  return EFI_NOT_FOUND;
}

EFI_STATUS EFIAPI TestBed::Impl::UninstallProtocolInterface(EFI_HANDLE handle, const EFI_GUID* guid, VOID* iface) {
  Check("UninstallProtocolInterface", TPL_NOTIFY);
  HandleRec* h = B().FindHandle(handle);
  if (h == nullptr || guid == nullptr) return EFI_INVALID_PARAMETER;
  for (auto it = h->ifaces.begin(); it != h->ifaces.end(); ++it) {
    if (it->guid == *guid && it->iface == iface) {
      // The handle record stays even when its last interface goes, so its address remains a known
      // handle; an AllHandles search skips it. The return must follow at once, as erase
      // invalidates the iterator.
      h->ifaces.erase(it);
      return EFI_SUCCESS;
    }
  }
  return EFI_NOT_FOUND;
}

EFI_STATUS EFIAPI TestBed::Impl::HandleProtocol(EFI_HANDLE handle, const EFI_GUID* guid, VOID** iface) {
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

// The key given back is the address of the record itself. The record is held by pointer, so the
// key stays valid when notifies_ grows.
EFI_STATUS EFIAPI TestBed::Impl::RegisterProtocolNotify(const EFI_GUID* guid, EFI_EVENT e, VOID** reg) {
  Check("RegisterProtocolNotify", TPL_NOTIFY);
  EventRec* r = B().FindEvent(e);
  if (guid == nullptr || r == nullptr || reg == nullptr) return EFI_INVALID_PARAMETER;
  auto n = std::make_unique<NotifyRec>();
  n->guid = *guid;
  n->event = r;
  // Installed interfaces have numbers from 1 up, so starting at 0 lets the registration also find
  // those that were there before it.
  n->position = 0;
  *reg = n.get();
  B().notifies_.push_back(std::move(n));
  return EFI_SUCCESS;
}

// Next instance for a registration, in installation order; advances it.
TestBed::HandleRec* TestBed::Impl::NextForRegistration(NotifyRec* n, void** iface) {
  TestBed& b = B();
  HandleRec* best = nullptr;
  uint64_t best_seq = UINT64_MAX;
  for (auto& h : b.handles_) {
    for (auto& i : h->ifaces) {
      // Picks the lowest number above the position. With numbers 3, 8 and 5 and position 3 it
      // takes 5, the next call takes 8, and the one after that returns null with the position
      // unchanged.
      if (i.guid == n->guid && i.seq > n->position && i.seq < best_seq) {
        best = h.get();
        best_seq = i.seq;
        // May be overwritten several times during the scan; the last write belongs to the best
        // match, since each one replaces a higher number.
        if (iface) *iface = i.iface;
      }
    }
  }
  if (best != nullptr) n->position = best_seq;
  return best;
}

// Compares the key as an address and never dereferences it, so a key that matches no registration
// just gives null.
TestBed::NotifyRec* TestBed::Impl::FindNotify(void* key) {
  for (auto& n : B().notifies_)
    if (n.get() == key) return n.get();
  return nullptr;
}

// Collects handles for LocateHandle and LocateHandleBuffer and sets *status on every path. Success
// means at least one handle. A ByRegisterNotify search also moves the registration forward, so
// calling it twice gives different results.
std::vector<EFI_HANDLE> TestBed::Impl::Search(EFI_LOCATE_SEARCH_TYPE type, const EFI_GUID* guid, VOID* key,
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
      // Handles come out in the order they were created, not in the order the protocol was
      // installed on them.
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

EFI_STATUS EFIAPI TestBed::Impl::LocateHandle(EFI_LOCATE_SEARCH_TYPE type, const EFI_GUID* guid, VOID* key, UINTN* size,
                                              EFI_HANDLE* buffer) {
  Check("LocateHandle", TPL_NOTIFY);
  if (size == nullptr) return EFI_INVALID_PARAMETER;
  EFI_STATUS s;
  // A registration search consumes the instance only when it is handed out.
  if (type == ByRegisterNotify) {
    NotifyRec* n = FindNotify(key);
    if (n == nullptr) return EFI_INVALID_PARAMETER;
    // Search moves the position, so it is kept here and put back if the caller's buffer cannot
    // take the handle. The retry with a larger buffer then finds the same instance.
    uint64_t saved = n->position;
    auto found = Search(type, guid, key, &s);
    if (EFI_ERROR(s)) return s;
    if (*size < sizeof(EFI_HANDLE) || buffer == nullptr) {
      n->position = saved;
      *size = sizeof(EFI_HANDLE);
      return EFI_BUFFER_TOO_SMALL;
    }
    // found[0] exists, because Search reports an empty result as an error.
    buffer[0] = found[0];
    *size = sizeof(EFI_HANDLE);
    return EFI_SUCCESS;
  }
  auto found = Search(type, guid, key, &s);
  if (EFI_ERROR(s)) return s;
  UINTN need = found.size() * sizeof(EFI_HANDLE);
  // The size is tested before the buffer, so the usual first call with size 0 and a null buffer
  // learns the size needed: three handles of 8 bytes give 24.
  if (*size < need) {
    *size = need;
    return EFI_BUFFER_TOO_SMALL;
  }
  if (buffer == nullptr) return EFI_INVALID_PARAMETER;
  std::copy(found.begin(), found.end(), buffer);
  *size = need;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI TestBed::Impl::LocateHandleBuffer(EFI_LOCATE_SEARCH_TYPE type, const EFI_GUID* guid, VOID* key,
                                                    UINTN* count, EFI_HANDLE** buffer) {
  Check("LocateHandleBuffer", TPL_NOTIFY);
  if (count == nullptr || buffer == nullptr) return EFI_INVALID_PARAMETER;
  *count = 0;
  *buffer = nullptr;
  EFI_STATUS s;
  auto found = Search(type, guid, key, &s);
  if (EFI_ERROR(s)) return s;
  void* p = nullptr;
  // The buffer is ordinary tracked pool that the caller must free with FreePool, and this step can
  // hit an injected failure.
  s = B().mem_.AllocatePool(EfiBootServicesData, found.size() * sizeof(EFI_HANDLE), &p);
  if (EFI_ERROR(s)) return s;
  std::copy(found.begin(), found.end(), static_cast<EFI_HANDLE*>(p));
  *count = found.size();
  *buffer = static_cast<EFI_HANDLE*>(p);
  return EFI_SUCCESS;
}

// Finds the handle that has the protocol and whose device path is the longest prefix of the given
// path, then moves *path on to the part that is left.
EFI_STATUS EFIAPI TestBed::Impl::LocateDevicePath(const EFI_GUID* guid, EFI_DEVICE_PATH_PROTOCOL** path,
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
      // The order matters. The node count stops a path that never ends, and the minimum length of
      // 4 keeps NextNode moving. The given path must not have ended, and the lengths must agree
      // before that many bytes are compared.
      if (guard > 4096 || la < 4 || IsEnd(p) || NodeLen(p) != la || memcmp(a, p, la) != 0) {
        ok = false;
        break;
      }
      // Counts bytes, not nodes: a handle matching nodes of 12 and 6 bytes scores 18 and beats one
      // matching only the first 12.
      matched += la;
      a = NextNode(a);
      p = NextNode(p);
    }
    // The null test lets a path with just an end node win with a score of 0. On a tie the handle
    // created first stays.
    if (ok && (best == nullptr || matched > best_len)) {
      best = h.get();
      best_len = matched;
      // Points into the caller's own path, at the first node left unmatched, or at its end node
      // when everything matched.
      best_rest = p;
    }
  }
  if (best == nullptr) return EFI_NOT_FOUND;
  // Tested only after a match, so a search that finds nothing returns EFI_NOT_FOUND even when
  // device is null.
  if (device == nullptr) return EFI_INVALID_PARAMETER;
  *device = best;
  *path = const_cast<EFI_DEVICE_PATH_PROTOCOL*>(best_rest);
  return EFI_SUCCESS;
}

// The agent and controller handles are ignored and no open is recorded; attributes other than the
// test one act like HandleProtocol.
EFI_STATUS EFIAPI TestBed::Impl::OpenProtocol(EFI_HANDLE h, const EFI_GUID* g, VOID** iface, EFI_HANDLE, EFI_HANDLE,
                                              UINT32 attr) {
  Check("OpenProtocol", TPL_NOTIFY);
  Internal guard;
  if (attr == EFI_OPEN_PROTOCOL_TEST_PROTOCOL) {
    // A test only asks whether the protocol is there, so the result goes to a local and the
    // caller's iface may be null.
    VOID* tmp = nullptr;
    return HandleProtocol(h, g, &tmp);
  }
  return HandleProtocol(h, g, iface);
}

// OpenProtocol keeps no record of opens, so there is nothing to undo.
EFI_STATUS EFIAPI TestBed::Impl::CloseProtocol(EFI_HANDLE, const EFI_GUID*, EFI_HANDLE, EFI_HANDLE) {
  Check("CloseProtocol", TPL_NOTIFY);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI TestBed::Impl::OpenProtocolInformation(EFI_HANDLE, const EFI_GUID*,
                                                         EFI_OPEN_PROTOCOL_INFORMATION_ENTRY**, UINTN*) {
  Check("OpenProtocolInformation", TPL_NOTIFY);
  return EFI_UNSUPPORTED;
}

EFI_STATUS EFIAPI TestBed::Impl::ProtocolsPerHandle(EFI_HANDLE handle, EFI_GUID*** buf, UINTN* count) {
  Check("ProtocolsPerHandle", TPL_NOTIFY);
  HandleRec* h = B().FindHandle(handle);
  if (h == nullptr || buf == nullptr || count == nullptr) return EFI_INVALID_PARAMETER;
  void* p = nullptr;
  EFI_STATUS s = B().mem_.AllocatePool(EfiBootServicesData, h->ifaces.size() * sizeof(EFI_GUID*), &p);
  if (EFI_ERROR(s)) return s;
  auto** out = static_cast<EFI_GUID**>(p);
  // The entries point at the GUIDs inside the handle's own list. The caller frees just the array,
  // and the pointers may go stale once an interface is added to or removed from this handle.
  for (size_t i = 0; i < h->ifaces.size(); ++i) out[i] = &h->ifaces[i].guid;
  *buf = out;
  *count = h->ifaces.size();
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI TestBed::Impl::LocateProtocol(const EFI_GUID* guid, VOID* reg, VOID** iface) {
  Check("LocateProtocol", TPL_NOTIFY);
  if (guid == nullptr || iface == nullptr) return EFI_INVALID_PARAMETER;
  *iface = nullptr;
  TestBed& b = B();
  // With a registration, the search uses the GUID stored in it and each call moves on to the next
  // instance; guid must still not be null.
  if (reg != nullptr) {
    NotifyRec* n = FindNotify(reg);
    if (n == nullptr) return EFI_INVALID_PARAMETER;
    return NextForRegistration(n, iface) != nullptr ? EFI_SUCCESS : EFI_NOT_FOUND;
  }
  // Without a registration the lowest number wins, which is the interface installed first. A
  // reinstalled one has a new number and so falls behind the others.
  const HandleRec::Iface* best = nullptr;
  for (auto& h : b.handles_)
    for (auto& i : h->ifaces)
      if (i.guid == *guid && (best == nullptr || i.seq < best->seq)) best = &i;
  if (best == nullptr) return EFI_NOT_FOUND;
  *iface = best->iface;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI TestBed::Impl::InstallMultipleProtocolInterfaces(EFI_HANDLE* handle, ...) {
  Check("InstallMultipleProtocolInterfaces", TPL_NOTIFY);
  Internal guard;
  if (handle == nullptr) return EFI_INVALID_PARAMETER;
  std::vector<std::pair<const EFI_GUID*, void*>> pairs;
  // EFIAPI functions use the Microsoft calling convention on x64, so the arguments must be read
  // with the matching va_list; the System V one would look in the wrong places.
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
  // Works on a copy, so the caller's *handle is unchanged after a failure. If it is null, the
  // first install creates the handle and the later ones add to it.
  EFI_HANDLE h = *handle;
  EFI_STATUS s = EFI_SUCCESS;
  size_t done = 0;
  for (; done < pairs.size(); ++done) {
    s = InstallProtocolInterface(&h, pairs[done].first, EFI_NATIVE_INTERFACE, pairs[done].second);
    if (EFI_ERROR(s)) break;
  }
  if (EFI_ERROR(s)) {
    // done is the index of the pair that failed, so a failure at index 2 removes pairs 0 and 1.
    for (size_t k = 0; k < done; ++k) UninstallProtocolInterface(h, pairs[k].first, pairs[k].second);
  } else {
    *handle = h;
  }
  // Comes last, so that notified code runs only after *handle is set or the rollback is complete.
  RestoreTPL(old);
  return s;
}

EFI_STATUS EFIAPI TestBed::Impl::UninstallMultipleProtocolInterfaces(EFI_HANDLE handle, ...) {
  Check("UninstallMultipleProtocolInterfaces", TPL_NOTIFY);
  Internal guard;
  __builtin_ms_va_list ap;
  __builtin_ms_va_start(ap, handle);
  EFI_STATUS s = EFI_SUCCESS;
  for (;;) {
    const EFI_GUID* g = __builtin_va_arg(ap, const EFI_GUID*);
    if (g == nullptr) break;
    void* i = __builtin_va_arg(ap, void*);
    // A pair that fails does not stop the others from being removed; the call then reports
    // EFI_INVALID_PARAMETER, whatever the single error was.
    EFI_STATUS one = UninstallProtocolInterface(handle, g, i);
    if (EFI_ERROR(one)) s = EFI_INVALID_PARAMETER;
  }
  __builtin_ms_va_end(ap);
  return s;
}

// A handle is the address of its record. It is compared before any use, so an unknown value gives
// null instead of a bad access.
TestBed::HandleRec* TestBed::FindHandle(EFI_HANDLE h) const {
  for (auto& r : handles_)
    if (r.get() == h) return r.get();
  return nullptr;
}
EFI_HANDLE TestBed::NewHandle() {
  // The record is allocated on its own, so its address stays a valid handle when handles_ grows.
  handles_.push_back(std::make_unique<HandleRec>());
  return handles_.back().get();
}

EFI_HANDLE TestBed::Install(const EFI_GUID& guid, void* iface, EFI_HANDLE handle) {
  Impl::Internal guard;
  EFI_STATUS s = Impl::InstallProtocolInterface(&handle, &guid, EFI_NATIVE_INTERFACE, iface);
  // A failed install during setup ends the run, so callers need no error check.
  if (EFI_ERROR(s)) {
    fprintf(stderr, "test bed: Install %s failed\n", GuidText(guid).c_str());
    abort();
  }
  return handle;
}
void TestBed::Uninstall(EFI_HANDLE handle, const EFI_GUID& guid) {
  Impl::Internal guard;
  // Uninstalling needs the exact interface pointer, so the current one is looked up first. The
  // status is dropped: removing a protocol that is not there does nothing.
  void* i = HandleInterface(handle, guid);
  Impl::UninstallProtocolInterface(handle, &guid, i);
}
void* TestBed::Locate(const EFI_GUID& guid) const {
  Impl::Internal guard;
  void* p = nullptr;
  // Null means either that nothing was found or that the interface was installed as a null
  // pointer.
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
// Lists handles without interfaces too, unlike an AllHandles search. The lists are copies, but the
// interface pointers are the installed ones.
std::vector<std::pair<EFI_HANDLE, std::vector<std::pair<EFI_GUID, void*>>>> TestBed::HandleDatabase() const {
  std::vector<std::pair<EFI_HANDLE, std::vector<std::pair<EFI_GUID, void*>>>> out;
  for (auto& h : handles_) {
    out.emplace_back(h.get(), std::vector<std::pair<EFI_GUID, void*>>{});
    for (auto& i : h->ifaces) out.back().second.emplace_back(i.guid, i.iface);
  }
  return out;
}
// Follows the order of handle creation, so the first entry need not be the instance that Locate
// returns.
std::vector<std::pair<EFI_HANDLE, void*>> TestBed::Instances(const EFI_GUID& guid) const {
  std::vector<std::pair<EFI_HANDLE, void*>> out;
  for (auto& h : handles_)
    for (auto& i : h->ifaces)
      if (i.guid == guid) out.emplace_back(h.get(), i.iface);
  return out;
}

}  // namespace tb
