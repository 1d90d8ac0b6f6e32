/*
 * Serves PCD reads from the values map of the PcdModel installed last, counting reads per token.
 * The getters take no interface pointer, so they share g_current, which Install sets and the
 * destructor clears.
 */
#include "testbed/protocols/pcd.h"

namespace tb {

namespace {
PcdModel* g_current = nullptr;

uint64_t Read(UINTN token) {
  if (g_current == nullptr) return 0;
  ++g_current->reads[token];
  auto it = g_current->values.find(token);
  // An unset token reads as 0 but is still counted.
  return it == g_current->values.end() ? 0 : it->second;
}
// Narrow getters keep the low bits: 0x1FF reads as 0xFF here.
UINT8 EFIAPI Get8(UINTN t) { return static_cast<UINT8>(Read(t)); }
UINT16 EFIAPI Get16(UINTN t) { return static_cast<UINT16>(Read(t)); }
UINT32 EFIAPI Get32(UINTN t) { return static_cast<UINT32>(Read(t)); }
UINT64 EFIAPI Get64(UINTN t) { return Read(t); }
BOOLEAN EFIAPI GetBool(UINTN t) { return Read(t) != 0 ? TRUE : FALSE; }
}  // namespace

PcdModel::PcdModel() {
  iface.Get8 = Get8;
  iface.Get16 = Get16;
  iface.Get32 = Get32;
  iface.Get64 = Get64;
  iface.GetBool = GetBool;
}
PcdModel::~PcdModel() {
  if (g_current == this) g_current = nullptr;
}
EFI_HANDLE PcdModel::Install(TestBed& bed) {
  g_current = this;
  return bed.Install(gPcdProtocolGuid, &iface);
}

}  // namespace tb
