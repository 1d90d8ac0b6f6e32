// Device path checks, sizes and copies. Paths handed in from outside (the DXE
// core's image paths) are measured and copied only after DevPathIsValid; one
// that was never checked is walked with DevPathWalk, bounded by the bytes it
// may use.
#pragma once

#include "lib/base/mem.h"
#include "uefi/base.h"
#include "uefi/device_path.h"

// Node header fields, read byte-wise: a path may start at any address.
inline UINT16 DevPathNodeLength(const EFI_DEVICE_PATH_PROTOCOL* Node) { return ReadLe16(Node->Length); }
inline BOOLEAN DevPathIsEndEntire(const EFI_DEVICE_PATH_PROTOCOL* Node) {
  return Node->Type == END_DEVICE_PATH_TYPE && Node->SubType == END_ENTIRE_DEVICE_PATH_SUBTYPE;
}
inline const EFI_DEVICE_PATH_PROTOCOL* DevPathNextNode(const EFI_DEVICE_PATH_PROTOCOL* Node) {
  return reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL*>(reinterpret_cast<const UINT8*>(Node) +
                                                           DevPathNodeLength(Node));
}

// ---------------------------------------------------------------- node walk

// The one walk over a path that may come from outside (the DXE core, a
// variable, another driver). It never steps over a node shorter than its
// 4-byte header, whose successor would be read from inside it, and never
// reads at or past the bytes the path may use.
enum DEVPATH_STEP : UINT8 {
  kDevPathStepStart,    // before the first node
  kDevPathStepNode,     // a node of 4 bytes or more, wholly inside the path's bytes
  kDevPathStepEnd,      // the end-of-path node, 4 bytes or more (a longer one counts as 4)
  kDevPathStepShort,    // a node whose Length is under 4, an end node too
  kDevPathStepOutside,  // a header, or a node other than the end, that runs past the path's bytes
};

// Size of a path the caller cannot bound: its walk stops only at the end node
// or at a short node.
constexpr UINTN kDevpathUnbounded = ~UINTN{0};

struct DEVPATH_WALK {
  const EFI_DEVICE_PATH_PROTOCOL* Node;  // where the walk stands (the first node before the first step)
  UINTN Room;                            // bytes from Node to the end of the path's bytes
  DEVPATH_STEP Step;                     // what Node is
};

// A walk before the first node of Path (not null), which may use Size bytes.
inline DEVPATH_WALK DevPathWalk(const EFI_DEVICE_PATH_PROTOCOL* Path, UINTN Size = kDevpathUnbounded) {
  return {Path, Size, kDevPathStepStart};
}

// Moves to the first node, or past a kDevPathStepNode to the one after it;
// TRUE when the walk then stands at a kDevPathStepNode. At any other node it
// stays where it stopped, and Step says why.
BOOLEAN DevPathWalkNext(DEVPATH_WALK* Walk);

// Bytes from the start of Path to where the walk stands.
inline UINTN DevPathWalkOffset(const DEVPATH_WALK& Walk, const EFI_DEVICE_PATH_PROTOCOL* Path) {
  return static_cast<UINTN>(reinterpret_cast<const UINT8*>(Walk.Node) - reinterpret_cast<const UINT8*>(Path));
}

inline BOOLEAN DevPathNodeIs(const EFI_DEVICE_PATH_PROTOCOL* Node, UINT8 Type, UINT8 SubType) {
  return Node->Type == Type && Node->SubType == SubType ? TRUE : FALSE;
}

// Device and function of a PCI node (bytes 5 and 4); FALSE, nothing written,
// for any other node or a PCI node too short to hold them.
inline BOOLEAN DevPathPciDevFn(const EFI_DEVICE_PATH_PROTOCOL* Node, UINT8* Device, UINT8* Function) {
  constexpr UINT16 kPciNodeLength = 6;
  if (!DevPathNodeIs(Node, HARDWARE_DEVICE_PATH, HW_PCI_DP) || DevPathNodeLength(Node) < kPciNodeLength) return FALSE;
  const UINT8* bytes = reinterpret_cast<const UINT8*>(Node);
  *Function = bytes[4];
  *Device = bytes[5];
  return TRUE;
}

// TRUE when every node is at least 4 bytes, each file-path name is
// terminated, the total fits in 64 bits and the end node is 4 bytes.
BOOLEAN DevPathIsValid(const EFI_DEVICE_PATH_PROTOCOL* Path);
// Bytes including the end node; 0 for null or a path that is not valid.
UINTN DevPathSize(const EFI_DEVICE_PATH_PROTOCOL* Path);
// EfiBootServicesData copy of a valid path, owned by the caller (PoolFree);
// null for an invalid path or when pool runs out.
EFI_DEVICE_PATH_PROTOCOL* DevPathClone(const EFI_DEVICE_PATH_PROTOCOL* Path);
// Unchecked size: stops before a node of Type 0 or Length 0 (no end node
// added then); accepts lengths of 1 to 3. 0 for null. No driver sizes a path
// this way any more (a node of 1 to 3 bytes sends the walk into its own
// bytes); the tests size the paths they read back with it.
UINTN DevPathSizeLoose(const EFI_DEVICE_PATH_PROTOCOL* Path);
