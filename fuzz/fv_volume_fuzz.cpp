// The firmware volume reader on hostile bytes, then every driver file's
// dependency expression through the dispatcher: each ends in a volume, or a
// refusal with an offset inside the input.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "tools/fv/dispatch.h"
#include "tools/fv/fv_read.h"
#include "uefi/firmware_file_system.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<uint8_t> v(data, data + size);
  fv::VolumeInfo vol;
  fv::FvError e;
  if (!fv::ReadVolume(v.data(), v.size(), &vol, &e)) {
    if (e.offset > v.size() || e.check.empty()) __builtin_trap();
    return 0;
  }
  std::vector<fv::DispatchDriver> drivers;
  for (const fv::FileInfo& f : vol.files) {
    if (f.offset + f.size > v.size()) __builtin_trap();
    fv::DispatchDriver d;
    d.file = f.name;
    for (const fv::SectionInfo& s : f.sections) {
      if (s.body + s.body_size > f.offset + f.size) __builtin_trap();
      std::string why;
      if (s.type == EFI_SECTION_DXE_DEPEX && fv::DecodeDepex(v.data() + s.body, s.body_size, &d.depex, &why))
        d.has_depex = true;
    }
    drivers.push_back(std::move(d));
  }
  // Protocols "installed" by the low bit of their first byte; each driver installs nothing.
  fv::Dispatcher dispatcher(drivers, [](const EFI_GUID& g) { return (g.Data1 & 1) != 0; });
  size_t runs = 0;
  dispatcher.Run([&](size_t) { return ++runs <= drivers.size(); });
  if (runs > drivers.size()) __builtin_trap();  // no driver runs twice
  for (size_t i = 0; i < drivers.size(); ++i) (void)dispatcher.Unmet(i);
  return 0;
}
