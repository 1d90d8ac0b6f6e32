// Device path to text: the UEFI text form of a device path, as UCS-2 in
// EfiBootServicesData pool that the caller frees with PoolFree.
#pragma once

#include "uefi/base.h"
#include "uefi/device_path.h"

// The text being built (on the converter's stack, zero at the start). Str is
// null until the first append and always terminated after it. Failed is set
// when pool ran out; Str is then already freed and every later append is
// ignored.
struct PATH_TEXT_BUFFER {
  CHAR16* Str;
  UINT64 Count;     // characters, without the terminator
  UINT64 Capacity;  // bytes of the Str allocation
  BOOLEAN Failed;
};

// Appends one node's text. Node is a private zero-padded copy: fixed fields
// that lie beyond the node's Length read as zero.
typedef void (*NODE_TEXT_FORMATTER)(PATH_TEXT_BUFFER* Buffer, const EFI_DEVICE_PATH_PROTOCOL* Node, BOOLEAN DisplayOnly,
                                    BOOLEAN AllowShortcuts);

struct NODE_TEXT_ENTRY {
  UINT8 Type;
  UINT8 SubType;
  NODE_TEXT_FORMATTER Formatter;
};

constexpr UINTN kNodeTextRows = 49;
// kNodeTextRows rows, closed by a row whose Formatter is null.
extern const NODE_TEXT_ENTRY NodeTextTable[kNodeTextRows + 1];
// The form of any node the table lacks: "Msg(32,ABCD)", "Path(6,1)".
void NodeTextFallback(PATH_TEXT_BUFFER* Buffer, const EFI_DEVICE_PATH_PROTOCOL* Node, BOOLEAN DisplayOnly,
                      BOOLEAN AllowShortcuts);

// Null for a null path or when pool runs out (nothing is left allocated
// then); an empty string for a path of only the end node. A node shorter than
// its 4-byte header ends the text there. The path itself is read node by node
// up to its end node, so callers pass a path they have checked.
CHAR16* ConvertDevicePathToText(const EFI_DEVICE_PATH_PROTOCOL* Path, BOOLEAN DisplayOnly, BOOLEAN AllowShortcuts);

// Appends the formatted text (print-engine syntax, UCS-2 format; each
// argument one 64-bit slot) and returns Str, or null once pool has run out.
CHAR16* PathTextAppend(PATH_TEXT_BUFFER* Buffer, const CHAR16* Format, ...);
