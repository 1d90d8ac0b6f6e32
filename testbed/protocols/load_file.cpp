/*
 * Serves a fixed byte vector per handle through EFI_LOAD_FILE_PROTOCOL. Add copies the options
 * into a heap record and installs pointers into it; LoadFile gets back to that record from This,
 * and Calls looks it up by handle. The LoadFiles object must stay alive while its handles are in
 * use.
 */
#include "testbed/protocols/load_file.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "uefi/device_path.h"

namespace tb {

struct LoadFiles::Producer {
  struct Iface {
    EFI_LOAD_FILE_PROTOCOL lf;
    Producer* owner;
  } iface{};
  Options o;
  uint64_t calls = 0;
  EFI_HANDLE handle = nullptr;

  static EFI_STATUS EFIAPI LoadFile(EFI_LOAD_FILE_PROTOCOL* This, EFI_DEVICE_PATH_PROTOCOL* path, BOOLEAN boot,
                                    UINTN* size, VOID* buffer) {
    if (This == nullptr || path == nullptr || size == nullptr) return EFI_INVALID_PARAMETER;
    Producer* p = reinterpret_cast<Iface*>(This)->owner;
    // Size probes count as well: a probe followed by a read makes 2.
    ++p->calls;
    // For a 100-byte file, a null buffer or a size of 99 gets 100 back and no data; a size of 200
    // succeeds and is cut to 100.
    if (buffer == nullptr || *size < p->o.file.size()) {
      *size = p->o.file.size();
      return EFI_BUFFER_TOO_SMALL;
    }
    if (!p->o.file.empty()) memcpy(buffer, p->o.file.data(), p->o.file.size());
    *size = p->o.file.size();
    return EFI_SUCCESS;
  }
};

EFI_HANDLE LoadFiles::Add(const Options& options) {
  auto p = std::make_unique<Producer>();
  p->iface.owner = p.get();
  p->iface.lf.LoadFile = Producer::LoadFile;
  p->o = options;
  TestBed& bed = TestBed::Current();
  EFI_HANDLE h = bed.NewHandle();
  if (!p->o.path.empty()) bed.Install(gEfiDevicePathProtocolGuid, p->o.path.data(), h);
  bed.Install(gEfiLoadFileProtocolGuid, &p->iface.lf, h);
  p->handle = h;
  producers_.push_back(std::move(p));
  return h;
}

uint64_t LoadFiles::Calls(EFI_HANDLE producer) const {
  for (auto& p : producers_)
    if (p->handle == producer) return p->calls;
  fprintf(stderr, "test bed: no such load-file producer\n");
  abort();
}

LoadFiles::LoadFiles() = default;
LoadFiles::~LoadFiles() = default;

}  // namespace tb
