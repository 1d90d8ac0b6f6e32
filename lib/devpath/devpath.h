// Device path checks, sizes and copies. Paths handed in from outside (the DXE
// core's image paths) are measured and copied only after DevPathIsValid; the
// loose size is for recording a path that was never checked.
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

// TRUE when every node is at least 4 bytes, each file-path name is
// terminated, the total fits in 64 bits and the end node is 4 bytes.
BOOLEAN DevPathIsValid(const EFI_DEVICE_PATH_PROTOCOL* Path);
// Bytes including the end node; 0 for null or a path that is not valid.
UINTN DevPathSize(const EFI_DEVICE_PATH_PROTOCOL* Path);
// EfiBootServicesData copy of a valid path, owned by the caller (PoolFree);
// null for an invalid path or when pool runs out.
EFI_DEVICE_PATH_PROTOCOL* DevPathClone(const EFI_DEVICE_PATH_PROTOCOL* Path);
// Unchecked size: stops before a node of Type 0 or Length 0 (no end node
// added then); accepts lengths of 1 to 3. 0 for null.
UINTN DevPathSizeLoose(const EFI_DEVICE_PATH_PROTOCOL* Path);
