/*
 * Turns a UEFI device path into one pool-allocated text such as PciRoot(0x0)/Pci(0x2,0x0).
 * ConvertDevicePathToText walks the nodes, picks a formatter from NodeTextTable by type and
 * subtype, and hands it a private copy of the node, zero-padded to a minimum size. The formatters
 * read fields by byte offset and write through PathTextAppend or the hex and decimal writers,
 * which share one growing PATH_TEXT_BUFFER. A failed growth frees the text and marks the buffer
 * failed; later appends then do nothing, so formatters need no error checks and the walk tests the
 * mark after each node.
 */
#include "lib/devpath/devpath_text.h"

#include "lib/base/mem.h"
#include "lib/devpath/devpath.h"
#include "lib/print/print.h"
#include "lib/service/service.h"

namespace {

// The longest fixed part of any node form (IPv6, 60 bytes), rounded up: node
// copies are at least this long and zero past the node, so a short node
// reads its missing fixed fields as zero instead of reading past its end.
constexpr UINTN kNodeCopyMin = 64;
// Nodes up to this size are copied to the stack, longer ones to pool.
constexpr UINTN kNodeStackBytes = 256;
// Counted with the terminator, so the first block is 512 bytes.
constexpr UINTN kFirstTextChars = 256;
// In bytes, the unit FormatWide is given here: room for 11 characters, where EisaText needs 8
// (three letters, four hex digits and the terminator).
constexpr UINTN kAcpiTextBytes = 22;
// The low half of an EISA id that spells PNP. Letters take five bits with A as 1, so P, N, P are
// 16, 14, 16 and 16<<10 | 14<<5 | 16 is 0x41D0.
constexpr UINT32 kEisaPnpPrefix = 0x41D0;
// Product numbers are compared with the high half of an id, after a shift right by 16.
constexpr UINT32 kPnpPciRoot = 0x0A03;
constexpr UINT32 kPnpPcieRoot = 0x0A08;

// These GUIDs are matched against the bytes inside a node. A wrong digit raises no error: the node
// just falls back to its long form with the GUID printed.
constexpr EFI_GUID kPcAnsiGuid = {0xE0C14753, 0xF9BE, 0x11D2, {0x9A, 0x0C, 0x00, 0x90, 0x27, 0x3F, 0xC1, 0x4D}};
constexpr EFI_GUID kVt100Guid = {0xDFA66065, 0xB419, 0x11D3, {0x9A, 0x2D, 0x00, 0x90, 0x27, 0x3F, 0xC1, 0x4D}};
constexpr EFI_GUID kVt100PlusGuid = {0x7BAEC70B, 0x57E0, 0x4C76, {0x8E, 0x87, 0x2F, 0x9E, 0x28, 0x08, 0x83, 0x43}};
constexpr EFI_GUID kVtUtf8Guid = {0xAD15A0D6, 0x8BEC, 0x4ACF, {0xA0, 0x73, 0xD0, 0x1D, 0xE7, 0x7E, 0x2D, 0x88}};
constexpr EFI_GUID kUartFlowGuid = {0x37499A9D, 0x542F, 0x4C89, {0xA0, 0x26, 0x35, 0xDA, 0x14, 0x20, 0x94, 0xE4}};
constexpr EFI_GUID kSasGuid = {0xD487DDB4, 0x008B, 0x11D9, {0xAF, 0xDC, 0x00, 0x10, 0x83, 0xFF, 0xCA, 0x4D}};
constexpr EFI_GUID kDebugPortGuid = {0xEBA4E8D2, 0x3858, 0x41EC, {0xA2, 0x81, 0x26, 0x47, 0xBA, 0x96, 0x60, 0xD0}};
constexpr EFI_GUID kVirtualDiskGuid = {0x77AB535A, 0x45FC, 0x624B, {0x55, 0x60, 0xF7, 0xB2, 0x81, 0xD1, 0xF9, 0x6E}};
constexpr EFI_GUID kVirtualCdGuid = {0x3D5ABD30, 0x4175, 0x87CE, {0x6D, 0x64, 0xD2, 0xAD, 0xE5, 0x23, 0xC4, 0xBB}};
constexpr EFI_GUID kPersistentDiskGuid = {0x5CEA02C9, 0x4D07, 0x69D3, {0x26, 0x9F, 0x44, 0x96, 0xFB, 0xE0, 0x96, 0xF9}};
constexpr EFI_GUID kPersistentCdGuid = {0x08018188, 0x42CD, 0xBB48, {0x10, 0x0F, 0x53, 0x87, 0xD5, 0x3D, 0xED, 0x3D}};

struct PATH_TYPE_NAME {
  UINT8 Type;
  const CHAR16* Name;
};
// NodeTextFallback walks this table until a null Name, so the closing row must stay last.
constexpr PATH_TYPE_NAME PathTypeNameTable[] = {
    {HARDWARE_DEVICE_PATH, u"HardwarePath"}, {ACPI_DEVICE_PATH, u"AcpiPath"}, {MESSAGING_DEVICE_PATH, u"Msg"},
    {MEDIA_DEVICE_PATH, u"MediaPath"},       {BBS_DEVICE_PATH, u"BbsPath"},   {0, nullptr},
};

// Node fields at their byte offsets; every argument is passed as a full slot.
const UINT8* Bytes(const EFI_DEVICE_PATH_PROTOCOL* Node) { return reinterpret_cast<const UINT8*>(Node); }
// The length comes from the node's own header, so the zero padding of a short copy does not change
// it.
UINTN Len(const EFI_DEVICE_PATH_PROTOCOL* Node) { return DevPathNodeLength(Node); }
UINT64 U8(const EFI_DEVICE_PATH_PROTOCOL* Node, UINTN Off) { return Bytes(Node)[Off]; }
UINT64 U16(const EFI_DEVICE_PATH_PROTOCOL* Node, UINTN Off) { return ReadLe16(Bytes(Node) + Off); }
UINT64 U32(const EFI_DEVICE_PATH_PROTOCOL* Node, UINTN Off) { return ReadLe32(Bytes(Node) + Off); }
UINT64 U64(const EFI_DEVICE_PATH_PROTOCOL* Node, UINTN Off) { return ReadLe64(Bytes(Node) + Off); }
// The address points into the private node copy, which is reused or freed once the formatter
// returns, so it may be passed to an append but not kept.
UINT64 At(const EFI_DEVICE_PATH_PROTOCOL* Node, UINTN Off) { return reinterpret_cast<UINT64>(Bytes(Node) + Off); }
UINT64 Ptr(const VOID* P) { return reinterpret_cast<UINT64>(P); }
// Bytes from Off to the node's end; 0 when the node is shorter than Off.
UINTN Tail(const EFI_DEVICE_PATH_PROTOCOL* Node, UINTN Off) { return Len(Node) > Off ? Len(Node) - Off : 0; }

// The row of a table of well-known GUIDs naming the 16 bytes at Guid, or null.
template <typename ROW, UINTN N>
const ROW* GuidRow(const ROW (&Table)[N], const UINT8* Guid) {
  // Rows are tried in table order and the first match wins. ROW needs a member Guid that points to
  // the GUID.
  for (const ROW& row : Table)
    if (GuidEqual(Guid, row.Guid)) return &row;
  return nullptr;
}

// Characters of a text field, stopping at its NUL or at the node's end.
UINTN AsciiField(const EFI_DEVICE_PATH_PROTOCOL* Node, UINTN Off) {
  // A node that ends before Off gives max 0, so nothing is read and the field counts as empty.
  UINTN n = 0, max = Tail(Node, Off);
  while (n < max && Bytes(Node)[Off + n] != 0) ++n;
  return n;
}
UINTN WideField(const EFI_DEVICE_PATH_PROTOCOL* Node, UINTN Off) {
  // Halving drops an odd last byte, so a two-byte read cannot cross the node's end: 7 bytes left
  // allow at most 3 characters.
  UINTN n = 0, max = Tail(Node, Off) / 2;
  while (n < max && ReadLe16(Bytes(Node) + Off + 2 * n) != 0) ++n;
  return n;
}

// Where the string after a terminated one starts, never beyond the node's end.
UINTN NextField(const EFI_DEVICE_PATH_PROTOCOL* Node, UINTN Off, UINTN Chars) {
  // The extra 1 skips the NUL. With an empty string at 16 in a 19-byte node the next one starts at
  // 17. A string that runs to the end without a NUL yields the node's length, where AsciiField
  // then finds an empty field.
  UINTN next = Off + Chars + 1;
  return next < Len(Node) ? next : Len(Node);
}

// Leaves the buffer empty and marked. Failed implies a null Str, and Reserve refuses from then on,
// so a text with a missing piece can't be returned as if it were whole.
void Fail(PATH_TEXT_BUFFER* B) {
  PoolFree(B->Str);
  B->Str = nullptr;
  B->Count = 0;
  B->Capacity = 0;
  B->Failed = TRUE;
}

// Room for Need more characters and the terminator. The first allocation
// holds a typical boot path whole; later ones at least double, so a long
// path regrows only a few times.
bool Reserve(PATH_TEXT_BUFFER* B, UINTN Need) {
  if (B->Failed) return false;
  // Count is in characters and Capacity in bytes. With 200 characters in a 512-byte block, 100
  // more want 301 * 2 = 602 bytes, and doubling to 1024 covers it.
  UINT64 want = (B->Count + Need + 1) * sizeof(CHAR16);
  if (want <= B->Capacity) return true;
  UINT64 capacity = B->Capacity * 2 > want ? B->Capacity * 2 : want;
  if (capacity < kFirstTextChars * sizeof(CHAR16)) capacity = kFirstTextChars * sizeof(CHAR16);
  // One append is one print-engine text, within its character limit.
  CHAR16* grown = nullptr;
  // Only the characters written so far are given as the old size, without their terminator, so
  // each caller must write a new one after its text. When Need is too large, grown stays null, Str
  // still owns the old block, and Fail frees it.
  if (Need < kFormatMaxChars) grown = static_cast<CHAR16*>(PoolRealloc(B->Count * sizeof(CHAR16), capacity, B->Str));
  if (grown == nullptr) {
    Fail(B);
    return false;
  }
  B->Str = grown;
  B->Capacity = capacity;
  return true;
}

// Text, Chars characters without conversions and the terminator after them.
void AppendPlain(PATH_TEXT_BUFFER* B, const CHAR16* Text, UINTN Chars) {
  if (!Reserve(B, Chars)) return;
  // Copies the terminator along with the text, so Text must hold a NUL right at index Chars.
  CopyBytes(B->Str + B->Count, Text, (Chars + 1) * sizeof(CHAR16));
  B->Count += Chars;
}

// Count bytes from First on (Stride 1, or -1 for last stored first), each as
// two upper-case hexadecimal digits written in place, with Sep between groups
// of Group bytes when Group is not 0.
void HexRun(PATH_TEXT_BUFFER* B, const UINT8* First, UINTN Count, INTN Stride, UINTN Group, CHAR16 Sep) {
  // Separators stand only between groups: 16 bytes in pairs need 15 / 2 = 7, so 32 + 7 = 39
  // characters are reserved before any is written.
  UINTN seps = Group != 0 && Count > 0 ? (Count - 1) / Group : 0;
  if (!Reserve(B, 2 * Count + seps)) return;
  static constexpr CHAR16 kHex[] = u"0123456789ABCDEF";
  CHAR16* out = B->Str + B->Count;
  for (UINTN i = 0, left = Group; i < Count; ++i, First += Stride) {
    // left counts the bytes still allowed in the current group. For pairs it goes 2, 1, 0, and the
    // third byte finds 0 and puts the separator first. The decrement also runs at 0 and wraps,
    // which is why left must be set again below; it becomes Group - 1 because this byte already
    // belongs to the new group.
    if (Group != 0 && left-- == 0) {
      *out++ = Sep;
      left = Group - 1;
    }
    *out++ = kHex[*First >> 4];
    *out++ = kHex[*First & 0xF];
  }
  // Digits went straight into the block, so Count is recomputed from the write position. With
  // Count 0 only the terminator is written.
  B->Count = static_cast<UINT64>(out - B->Str);
  *out = 0;
}
void HexBytes(PATH_TEXT_BUFFER* B, const EFI_DEVICE_PATH_PROTOCOL* Node, UINTN Off, UINTN Count) {
  HexRun(B, Bytes(Node) + Off, Count, 1, 0, 0);
}
// Four decimal bytes with dots, written here: the print engine's four %d
// cost more than the digits.
void Ipv4Address(PATH_TEXT_BUFFER* B, const EFI_DEVICE_PATH_PROTOCOL* Node, UINTN Off) {
  if (!Reserve(B, 15)) return;
  CHAR16* out = B->Str + B->Count;
  for (UINTN i = 0; i < 4; ++i) {
    UINT64 v = U8(Node, Off + i);
    if (i != 0) *out++ = u'.';
    if (v >= 100) *out++ = static_cast<CHAR16>(u'0' + v / 100);
    // Tested on the whole value and not on the tens digit, so an inner zero is kept: 105 gives 1,
    // then 105 / 10 % 10 = 0, then 5.
    if (v >= 10) *out++ = static_cast<CHAR16>(u'0' + v / 10 % 10);
    *out++ = static_cast<CHAR16>(u'0' + v % 10);
  }
  B->Count = static_cast<UINT64>(out - B->Str);
  *out = 0;
}
// Eight groups of two bytes in storage order: "%02x%02x:" and so on.
void AppendIpv6Address(PATH_TEXT_BUFFER* B, const EFI_DEVICE_PATH_PROTOCOL* Node, UINTN Off) {
  // Zero groups are written out in full and never shortened to a double colon, so an address is
  // always 39 characters long.
  HexRun(B, Bytes(Node) + Off, 16, 1, 2, u':');
}
// Null means the number has no name here; IpProtocol then prints it in hexadecimal.
const CHAR16* ProtocolName(UINT64 Protocol) { return Protocol == 6 ? u"TCP" : Protocol == 17 ? u"UDP" : nullptr; }
void IpProtocol(PATH_TEXT_BUFFER* B, UINT64 Protocol) {
  const CHAR16* name = ProtocolName(Protocol);
  if (name != nullptr) {
    PathTextAppend(B, u"%s", Ptr(name));
  } else {
    PathTextAppend(B, u"0x%x", Protocol);
  }
}

// ---- hardware ----
void PciText(PATH_TEXT_BUFFER* B, const EFI_DEVICE_PATH_PROTOCOL* N, BOOLEAN, BOOLEAN) {
  // The node stores the function at 4 and the device at 5, while the text names the device first.
  PathTextAppend(B, u"Pci(0x%x,0x%x)", U8(N, 5), U8(N, 4));
}
void PcCardText(PATH_TEXT_BUFFER* B, const EFI_DEVICE_PATH_PROTOCOL* N, BOOLEAN, BOOLEAN) {
  PathTextAppend(B, u"PcCard(0x%x)", U8(N, 4));
}
void MemMapText(PATH_TEXT_BUFFER* B, const EFI_DEVICE_PATH_PROTOCOL* N, BOOLEAN, BOOLEAN) {
  PathTextAppend(B, u"MemoryMapped(0x%x,0x%lx,0x%lx)", U32(N, 4), U64(N, 8), U64(N, 16));
}
void ControllerText(PATH_TEXT_BUFFER* B, const EFI_DEVICE_PATH_PROTOCOL* N, BOOLEAN, BOOLEAN) {
  PathTextAppend(B, u"Ctrl(0x%x)", U32(N, 4));
}
void BmcText(PATH_TEXT_BUFFER* B, const EFI_DEVICE_PATH_PROTOCOL* N, BOOLEAN, BOOLEAN) {
  // The 64-bit address directly follows the one-byte interface type, so it starts at the odd
  // offset 5.
  PathTextAppend(B, u"BMC(0x%x,0x%lx)", U8(N, 4), U64(N, 5));
}

// ---- vendor forms ----
void SasTopology(PATH_TEXT_BUFFER* B, UINT64 T, bool Ex) {
  // Writes the four topology fields. Bits 0 to 3 tell how much information follows: 0 none, 1 the
  // type bits, 2 the type bits and a bay number. Ex only drops the closing comma, for the caller
  // that has no further field.
  if ((T & 0x8F) == 0) {
    PathTextAppend(B, Ex ? u"NoTopology,0,0,0" : u"NoTopology,0,0,0,");
    return;
  }
  // Values outside the known layout are printed raw, with zeros for the other three fields so that
  // the field count stays the same.
  if ((T & 0x0F) > 2 || (T & 0x80) != 0) {
    PathTextAppend(B, Ex ? u"0x%x,0,0,0" : u"0x%x,0,0,0,", T);
    return;
  }
  // Bits 4, 5 and 6 choose the words. T = 0x0352 has low digit 2 and bits 4 and 6 set, which gives
  // SATA,Internal,Expanded and then 3 + 1 = 0x4 as the bay.
  PathTextAppend(B, u"%s,%s,%s,", Ptr((T & 0x10) ? u"SATA" : u"SAS"), Ptr((T & 0x20) ? u"External" : u"Internal"),
                 Ptr((T & 0x40) ? u"Expanded" : u"Direct"));
  if ((T & 0x0F) == 1) {
    PathTextAppend(B, Ex ? u"0" : u"0,");
  } else {
    // The bay is stored from 0 in the high byte and printed from 1.
    PathTextAppend(B, Ex ? u"0x%x" : u"0x%x,", (T >> 8) + 1);
  }
}

void SasText(PATH_TEXT_BUFFER* B, const EFI_DEVICE_PATH_PROTOCOL* N) {
  // Offsets count from the node header: the vendor data starts at 20, after 4 header bytes and the
  // 16-byte GUID. The field at 20 is printed last, so the topology before it keeps its closing
  // comma.
  PathTextAppend(B, u"SAS(0x%lx,0x%lx,0x%x,", U64(N, 24), U64(N, 32), U16(N, 42));
  SasTopology(B, U16(N, 40), false);
  PathTextAppend(B, u"0x%x)", U32(N, 20));
}

// Messaging vendor nodes with a well-known GUID have short forms; TRUE when
// one was used.
bool VendorShortcut(PATH_TEXT_BUFFER* B, const EFI_DEVICE_PATH_PROTOCOL* N) {
  const UINT8* guid = Bytes(N) + 4;
  struct Short {
    const EFI_GUID* Guid;
    const CHAR16* Text;
  };
  static constexpr Short kShort[] = {{&kPcAnsiGuid, u"VenPcAnsi()"},
                                     {&kVt100Guid, u"VenVt100()"},
                                     {&kVt100PlusGuid, u"VenVt100Plus()"},
                                     {&kVtUtf8Guid, u"VenUtf8()"},
                                     {&kDebugPortGuid, u"DebugPort()"}};
  // These texts hold no percent sign, so passing one as the format copies it unchanged.
  if (const Short* s = GuidRow(kShort, guid)) {
    PathTextAppend(B, s->Text);
    return true;
  }
  if (GuidEqual(guid, &kUartFlowGuid)) {
    // Map value 3 is reserved and has no text at all.
    static constexpr const CHAR16* kFlow[] = {u"None", u"Hardware", u"XonXoff"};
    // The mask keeps two bits, so map is 0 to 3 and the test below keeps the three-entry table in
    // range. Value 3 still returns true, which keeps VendorText from adding the long form.
    UINT64 map = U32(N, 20) & 3;
    if (map < 3) PathTextAppend(B, u"UartFlowCtrl(%s)", Ptr(kFlow[map]));
    return true;
  }
  if (GuidEqual(guid, &kSasGuid)) {
    SasText(B, N);
    return true;
  }
  return false;
}

void VendorText(PATH_TEXT_BUFFER* B, const EFI_DEVICE_PATH_PROTOCOL* N, BOOLEAN, BOOLEAN AllowShortcuts) {
  // One formatter serves the vendor nodes of three types; anything that is neither hardware nor
  // messaging is taken as media. Only messaging nodes look at AllowShortcuts.
  const CHAR16* word = u"Media";
  if (N->Type == HARDWARE_DEVICE_PATH) word = u"Hw";
  if (N->Type == MESSAGING_DEVICE_PATH) {
    word = u"Msg";
    if (AllowShortcuts && VendorShortcut(B, N)) return;
  }
  PathTextAppend(B, u"Ven%s(%g", Ptr(word), At(N, 4));
  // Vendor data begins after the header and GUID, 4 + 16 = 20 bytes. A node without data gets no
  // comma, giving just the word and the GUID.
  if (Len(N) > 20) {
    PathTextAppend(B, u",");
    HexBytes(B, N, 20, Len(N) - 20);
  }
  PathTextAppend(B, u")");
}

// ---- ACPI ----
void AcpiText(PATH_TEXT_BUFFER* B, const EFI_DEVICE_PATH_PROTOCOL* N, BOOLEAN, BOOLEAN) {
  UINT64 hid = U32(N, 4), uid = U32(N, 8);
  // Only ids that start with PNP have named forms; an id of another vendor is printed as the whole
  // 32-bit number.
  if ((hid & 0xFFFF) != kEisaPnpPrefix) {
    PathTextAppend(B, u"Acpi(0x%08x,0x%x)", hid, uid);
    return;
  }
  struct Named {
    UINT32 Id;
    const CHAR16* Format;
  };
  // Each Format must take exactly one 32-bit number, the uid. An id of 0x0A0341D0 with uid 0 has
  // high half 0x0A03 and gives PciRoot(0x0).
  static constexpr Named kNamed[] = {{kPnpPciRoot, u"PciRoot(0x%x)"}, {kPnpPcieRoot, u"PcieRoot(0x%x)"},
                                     {0x0604, u"Floppy(0x%x)"},       {0x0301, u"Keyboard(0x%x)"},
                                     {0x0501, u"Serial(0x%x)"},       {0x0401, u"ParallelPort(0x%x)"}};
  for (const Named& n : kNamed) {
    if ((hid >> 16) == n.Id) {
      PathTextAppend(B, n.Format, uid);
      return;
    }
  }
  // A PNP number without a name keeps its four digits: 0x010341D0 with uid 0 gives
  // Acpi(PNP0103,0x0).
  PathTextAppend(B, u"Acpi(PNP%04x,0x%x)", hid >> 16, uid);
}

void EisaText(CHAR16* Out, UINT64 Id) {
  // Adding 0x40 turns 1 into A, so 0x0A0341D0 becomes PNP0A03. An id of 0 would come out as
  // @@@0000, which is why AcpiExText tests for 0 before using some of these texts.
  FormatWide(Out, kAcpiTextBytes, u"%c%c%c%04X", ((Id >> 10) & 0x1F) + 0x40, ((Id >> 5) & 0x1F) + 0x40,
             (Id & 0x1F) + 0x40, Id >> 16);
}

void AcpiExText(PATH_TEXT_BUFFER* B, const EFI_DEVICE_PATH_PROTOCOL* N, BOOLEAN DisplayOnly, BOOLEAN) {
  UINT64 hid = U32(N, 4), uid = U32(N, 8), cid = U32(N, 12);
  // Three NUL-terminated strings follow one another; each stops at the node's end.
  UINTN hidOff = 16, hidLen = AsciiField(N, hidOff);
  // The strings are stored in the order HID, UID, CID, while the AcpiEx forms print HID, CID, UID.
  // Each start depends on the length found before it, so these lines must stay in order.
  UINTN uidOff = NextField(N, hidOff, hidLen), uidLen = AsciiField(N, uidOff);
  UINTN cidOff = NextField(N, uidOff, uidLen), cidLen = AsciiField(N, cidOff);
  UINT64 hidStr = At(N, hidOff), uidStr = At(N, uidOff), cidStr = At(N, cidOff);

  if (DisplayOnly) {
    const CHAR16* root = nullptr;
    // The HID decides before the CID: a PCI Express root that names plain PCI as its compatible
    // id, HID 0x0A08 with CID 0x0A03, must still print PcieRoot.
    if ((hid >> 16) == kPnpPciRoot || ((cid >> 16) == kPnpPciRoot && (hid >> 16) != kPnpPcieRoot)) {
      root = u"PciRoot";
    } else if ((hid >> 16) == kPnpPcieRoot || (cid >> 16) == kPnpPcieRoot) {
      root = u"PcieRoot";
    }
    if (root != nullptr) {
      // A uid of 0 means the UID string identifies the root instead. The precision bounds the
      // read, since that string may lack a NUL.
      if (uid != 0) {
        PathTextAppend(B, u"%s(0x%x)", Ptr(root), uid);
      } else {
        PathTextAppend(B, u"%s(%.*a)", Ptr(root), UINT64{uidLen}, uidStr);
      }
      return;
    }
  }

  CHAR16 hidText[kAcpiTextBytes / 2], cidText[kAcpiTextBytes / 2];
  EisaText(hidText, hid);
  EisaText(cidText, cid);

  // With only a UID string present the shorter AcpiExp form is used, for display and full text
  // alike. It leaves out the numeric uid and writes a missing CID as a plain 0.
  if (hidLen == 0 && cidLen == 0 && uidLen != 0) {
    if (cid == 0) {
      PathTextAppend(B, u"AcpiExp(%s,0,%.*a)", Ptr(hidText), UINT64{uidLen}, uidStr);
    } else {
      PathTextAppend(B, u"AcpiExp(%s,%s,%.*a)", Ptr(hidText), Ptr(cidText), UINT64{uidLen}, uidStr);
    }
    return;
  }
  // For display, each of the three ids appears once: the number when it is not 0, otherwise its
  // string. The full form further down prints both.
  if (DisplayOnly) {
    if (hid == 0) {
      PathTextAppend(B, u"AcpiEx(%.*a,", UINT64{hidLen}, hidStr);
    } else {
      PathTextAppend(B, u"AcpiEx(%s,", Ptr(hidText));
    }
    if (cid == 0) {
      PathTextAppend(B, u"%.*a,", UINT64{cidLen}, cidStr);
    } else {
      PathTextAppend(B, u"%s,", Ptr(cidText));
    }
    if (uid == 0) {
      PathTextAppend(B, u"%.*a)", UINT64{uidLen}, uidStr);
    } else {
      PathTextAppend(B, u"0x%x)", uid);
    }
    return;
  }
  PathTextAppend(B, u"AcpiEx(%s,%s,0x%x,%.*a,%.*a,%.*a)", Ptr(hidText), Ptr(cidText), uid, UINT64{hidLen}, hidStr,
                 UINT64{cidLen}, cidStr, UINT64{uidLen}, uidStr);
}

void AcpiAdrText(PATH_TEXT_BUFFER* B, const EFI_DEVICE_PATH_PROTOCOL* N, BOOLEAN, BOOLEAN) {
  // The first address is printed even when the node lacks it; the padding then makes it 0.
  PathTextAppend(B, u"AcpiAdr(0x%x", U32(N, 4));
  // Counts whole addresses after the first, so leftover bytes are ignored: a 16-byte node has 8
  // bytes past offset 8, which is 2 more.
  UINTN extra = Tail(N, 8) / 4;
  for (UINTN i = 0; i < extra; ++i) PathTextAppend(B, u",0x%x", U32(N, 8 + 4 * i));
  PathTextAppend(B, u")");
}

// ---- messaging ----
void AtapiText(PATH_TEXT_BUFFER* B, const EFI_DEVICE_PATH_PROTOCOL* N, BOOLEAN DisplayOnly, BOOLEAN) {
  // The display form gives only the unit number and leaves out the controller and drive position.
  if (DisplayOnly) {
    PathTextAppend(B, u"Ata(0x%x)", U16(N, 6));
    return;
  }
  PathTextAppend(B, u"Ata(%s,%s,0x%x)", Ptr(U8(N, 4) == 1 ? u"Secondary" : u"Primary"),
                 Ptr(U8(N, 5) == 1 ? u"Slave" : u"Master"), U16(N, 6));
}
void ScsiText(PATH_TEXT_BUFFER* B, const EFI_DEVICE_PATH_PROTOCOL* N, BOOLEAN, BOOLEAN) {
  PathTextAppend(B, u"Scsi(0x%x,0x%x)", U16(N, 4), U16(N, 6));
}
void FibreText(PATH_TEXT_BUFFER* B, const EFI_DEVICE_PATH_PROTOCOL* N, BOOLEAN, BOOLEAN) {
  PathTextAppend(B, u"Fibre(0x%lx,0x%lx)", U64(N, 8), U64(N, 16));
}
void I1394Text(PATH_TEXT_BUFFER* B, const EFI_DEVICE_PATH_PROTOCOL* N, BOOLEAN, BOOLEAN) {
  PathTextAppend(B, u"I1394(%016lx)", U64(N, 8));
}
void UsbText(PATH_TEXT_BUFFER* B, const EFI_DEVICE_PATH_PROTOCOL* N, BOOLEAN, BOOLEAN) {
  PathTextAppend(B, u"USB(0x%x,0x%x)", U8(N, 4), U8(N, 5));
}
void I2oText(PATH_TEXT_BUFFER* B, const EFI_DEVICE_PATH_PROTOCOL* N, BOOLEAN, BOOLEAN) {
  PathTextAppend(B, u"I2O(0x%x)", U32(N, 4));
}
void InfinibandText(PATH_TEXT_BUFFER* B, const EFI_DEVICE_PATH_PROTOCOL* N, BOOLEAN, BOOLEAN) {
  PathTextAppend(B, u"Infiniband(0x%x,%g,0x%lx,0x%lx,0x%lx)", U32(N, 4), At(N, 8), U64(N, 24), U64(N, 32), U64(N, 40));
}
void MacText(PATH_TEXT_BUFFER* B, const EFI_DEVICE_PATH_PROTOCOL* N, BOOLEAN, BOOLEAN) {
  UINT64 ifType = U8(N, 36);
  PathTextAppend(B, u"MAC(");
  // The address field is 32 bytes wide. Interface types 0 and 1 use its first 6 bytes; for others
  // the whole field is printed because the used length is not known here.
  HexBytes(B, N, 4, ifType <= 1 ? 6 : 32);
  PathTextAppend(B, u",0x%x)", ifType);
}
void Ipv4Text(PATH_TEXT_BUFFER* B, const EFI_DEVICE_PATH_PROTOCOL* N, BOOLEAN DisplayOnly, BOOLEAN) {
  PathTextAppend(B, u"IPv4(");
  // The remote address at 8 comes first in the text, although the local one at 4 is stored before
  // it.
  Ipv4Address(B, N, 8);
  if (!DisplayOnly) {
    PathTextAppend(B, u",");
    IpProtocol(B, U16(N, 16));
    PathTextAppend(B, u",%s,", Ptr(U8(N, 18) != 0 ? u"Static" : u"DHCP"));
    Ipv4Address(B, N, 4);
    // Only the 27-byte layout holds a gateway at 19 and a subnet mask at 23. For another length
    // these fields are left out instead of being printed from padding.
    if (Len(N) == 27) {
      PathTextAppend(B, u",");
      Ipv4Address(B, N, 19);
      PathTextAppend(B, u",");
      Ipv4Address(B, N, 23);
    }
  }
  PathTextAppend(B, u")");
}
void Ipv6Text(PATH_TEXT_BUFFER* B, const EFI_DEVICE_PATH_PROTOCOL* N, BOOLEAN DisplayOnly, BOOLEAN) {
  PathTextAppend(B, u"IPv6(");
  AppendIpv6Address(B, N, 20);
  if (!DisplayOnly) {
    PathTextAppend(B, u",");
    IpProtocol(B, U16(N, 40));
    UINT64 origin = U8(N, 42);
    // Only 0 and 1 are told apart; any other origin is printed as stateful.
    PathTextAppend(B, origin == 0   ? u",Static,"
                      : origin == 1 ? u",StatelessAutoConfigure,"
                                    : u",StatefulAutoConfigure,");
    AppendIpv6Address(B, N, 4);
    // The prefix length at 43 and the gateway at 44 are printed only for the full 60-byte layout.
    if (Len(N) == 60) {
      PathTextAppend(B, u",0x%x,", U8(N, 43));
      AppendIpv6Address(B, N, 44);
    }
  }
  PathTextAppend(B, u")");
}
void UartText(PATH_TEXT_BUFFER* B, const EFI_DEVICE_PATH_PROTOCOL* N, BOOLEAN, BOOLEAN) {
  // Zero stands for the device's default speed or data bits. A node with 115200, 8, parity 1 and
  // stop 1 gives Uart(115200,8,N,1).
  UINT64 baud = U64(N, 8), dataBits = U8(N, 16), parity = U8(N, 17), stop = U8(N, 18);
  if (baud == 0) {
    PathTextAppend(B, u"Uart(DEFAULT,");
  } else {
    PathTextAppend(B, u"Uart(%ld,", baud);
  }
  if (dataBits == 0) {
    PathTextAppend(B, u"DEFAULT,");
  } else {
    PathTextAppend(B, u"%d,", dataBits);
  }
  static constexpr CHAR16 kParity[] = u"DNEOMS";
  // The letter's position in kParity is the stored value, 0 to 5; a larger one prints x. The
  // braces widen the character to a full argument slot.
  PathTextAppend(B, u"%c,", UINT64{parity < 6 ? kParity[parity] : u'x'});
  // The closing parenthesis is part of each stop-bit text, so a new entry must carry it too. Index
  // 2 means 1.5 stop bits.
  static constexpr const CHAR16* kStop[] = {u"D)", u"1)", u"1.5)", u"2)"};
  PathTextAppend(B, stop < 4 ? kStop[stop] : u"x)");
}
void UsbClassText(PATH_TEXT_BUFFER* B, const EFI_DEVICE_PATH_PROTOCOL* N, BOOLEAN, BOOLEAN) {
  UINT64 vendor = U16(N, 4), product = U16(N, 6), cls = U8(N, 8), sub = U8(N, 9), proto = U8(N, 10);
  struct Named {
    UINT8 Class;
    const CHAR16* Name;
  };
  static constexpr Named kNamed[] = {
      {1, u"UsbAudio"},      {2, u"UsbCDCControl"},  {3, u"UsbHID"},          {6, u"UsbImage"},
      {7, u"UsbPrinter"},    {8, u"UsbMassStorage"}, {9, u"UsbHub"},          {10, u"UsbCDCData"},
      {11, u"UsbSmartCard"}, {14, u"UsbVideo"},      {220, u"UsbDiagnostic"}, {224, u"UsbWireless"},
  };
  for (const Named& n : kNamed) {
    if (cls == n.Class) {
      // The name stands for the class number, so only the subclass and protocol follow the two
      // ids.
      PathTextAppend(B, u"%s(0x%x,0x%x,0x%x,0x%x)", Ptr(n.Name), vendor, product, sub, proto);
      return;
    }
  }
  // Class 254 is named by its subclass, 1 to 3, so that number is left out as well. Other
  // subclasses fall through to the generic form, which prints all five fields.
  if (cls == 254 && sub >= 1 && sub <= 3) {
    static constexpr const CHAR16* kApp[] = {u"UsbDeviceFirmwareUpdate", u"UsbIrdaBridge", u"UsbTestAndMeasurement"};
    PathTextAppend(B, u"%s(0x%x,0x%x,0x%x)", Ptr(kApp[sub - 1]), vendor, product, proto);
    return;
  }
  PathTextAppend(B, u"UsbClass(0x%x,0x%x,0x%x,0x%x,0x%x)", vendor, product, cls, sub, proto);
}
// A serial number that fills the node without a terminator is printed whole:
// the precision bounds the read, so no terminated copy is needed.
void UsbWwidText(PATH_TEXT_BUFFER* B, const EFI_DEVICE_PATH_PROTOCOL* N, BOOLEAN, BOOLEAN) {
  // The interface number is stored first, at 4, but printed third, after the vendor and product
  // ids.
  PathTextAppend(B, u"UsbWwid(0x%x,0x%x,0x%x,\"%.*s\")", U16(N, 6), U16(N, 8), U16(N, 4), UINT64{WideField(N, 10)},
                 At(N, 10));
}
void UnitText(PATH_TEXT_BUFFER* B, const EFI_DEVICE_PATH_PROTOCOL* N, BOOLEAN, BOOLEAN) {
  PathTextAppend(B, u"Unit(0x%x)", U8(N, 4));
}
void SataText(PATH_TEXT_BUFFER* B, const EFI_DEVICE_PATH_PROTOCOL* N, BOOLEAN, BOOLEAN) {
  PathTextAppend(B, u"Sata(0x%x,0x%x,0x%x)", U16(N, 4), U16(N, 6), U16(N, 8));
}
void IscsiText(PATH_TEXT_BUFFER* B, const EFI_DEVICE_PATH_PROTOCOL* N, BOOLEAN, BOOLEAN) {
  UINT64 login = U16(N, 6);
  // The target name takes the rest of the node from 18 and may lack a NUL, so its measured length
  // is passed as the precision.
  PathTextAppend(B, u"iSCSI(%.*a,0x%x,0x", UINT64{AsciiField(N, 18)}, At(N, 18), U16(N, 16));
  // The LUN is written as eight bytes in storage order, not as a little-endian number.
  HexBytes(B, N, 8, 8);
  PathTextAppend(B, u",%s,", Ptr((login & 0x2) ? u"CRC32C" : u"None"));
  PathTextAppend(B, u"%s,", Ptr((login & 0x8) ? u"CRC32C" : u"None"));
  // Bit 0x800 means no authentication and is tested first, so 0x1000 matters only when it is
  // clear. A login value of 0x0802 gives CRC32C,None,None.
  PathTextAppend(B, u"%s,", Ptr((login & 0x800) ? u"None" : (login & 0x1000) ? u"CHAP_UNI" : u"CHAP_BI"));
  PathTextAppend(B, u"%s)", Ptr(U16(N, 4) == 0 ? u"TCP" : u"reserved"));
}
void VlanText(PATH_TEXT_BUFFER* B, const EFI_DEVICE_PATH_PROTOCOL* N, BOOLEAN, BOOLEAN) {
  PathTextAppend(B, u"Vlan(%d)", U16(N, 4));
}
void FibreExText(PATH_TEXT_BUFFER* B, const EFI_DEVICE_PATH_PROTOCOL* N, BOOLEAN, BOOLEAN) {
  PathTextAppend(B, u"FibreEx(0x");
  // Here the name and the LUN are bytes in storage order, while FibreText prints them as 64-bit
  // little-endian numbers.
  HexBytes(B, N, 8, 8);
  PathTextAppend(B, u",0x");
  HexBytes(B, N, 16, 8);
  PathTextAppend(B, u")");
}
void SasExText(PATH_TEXT_BUFFER* B, const EFI_DEVICE_PATH_PROTOCOL* N, BOOLEAN, BOOLEAN) {
  PathTextAppend(B, u"SasEx(0x");
  HexBytes(B, N, 4, 8);
  PathTextAppend(B, u",0x");
  HexBytes(B, N, 12, 8);
  PathTextAppend(B, u",0x%x,", U16(N, 22));
  // The topology at 20 is stored before the port at 22 but printed after it, as the last field,
  // hence the form without a closing comma.
  SasTopology(B, U16(N, 20), true);
  PathTextAppend(B, u")");
}
void NvmeText(PATH_TEXT_BUFFER* B, const EFI_DEVICE_PATH_PROTOCOL* N, BOOLEAN, BOOLEAN) {
  PathTextAppend(B, u"NVMe(0x%x,", U32(N, 4));
  // Starts at offset 15 and steps down to 8, so stored bytes 01 to 08 give
  // 08-07-06-05-04-03-02-01.
  HexRun(B, Bytes(N) + 15, 8, -1, 1, u'-');  // the EUI-64, last stored byte first
  PathTextAppend(B, u")");
}
void UriText(PATH_TEXT_BUFFER* B, const EFI_DEVICE_PATH_PROTOCOL* N, BOOLEAN, BOOLEAN) {
  PathTextAppend(B, u"Uri(%.*a)", UINT64{AsciiField(N, 4)}, At(N, 4));
}
void UfsText(PATH_TEXT_BUFFER* B, const EFI_DEVICE_PATH_PROTOCOL* N, BOOLEAN, BOOLEAN) {
  PathTextAppend(B, u"UFS(0x%x,0x%x)", U8(N, 4), U8(N, 5));
}
void SdText(PATH_TEXT_BUFFER* B, const EFI_DEVICE_PATH_PROTOCOL* N, BOOLEAN, BOOLEAN) {
  PathTextAppend(B, u"SD(0x%x)", U8(N, 4));
}
void BluetoothText(PATH_TEXT_BUFFER* B, const EFI_DEVICE_PATH_PROTOCOL* N, BOOLEAN, BOOLEAN) {
  PathTextAppend(B, u"Bluetooth(");
  HexBytes(B, N, 4, 6);
  PathTextAppend(B, u")");
}
void WifiText(PATH_TEXT_BUFFER* B, const EFI_DEVICE_PATH_PROTOCOL* N, BOOLEAN, BOOLEAN) {
  // An SSID may fill all 32 bytes without a NUL; the 33rd byte stays zero and ends it. Copying 32
  // bytes from a shorter node is possible because node copies are at least 64 bytes long.
  CHAR8 ssid[33] = {};
  CopyBytes(ssid, Bytes(N) + 4, 32);
  PathTextAppend(B, u"Wi-Fi(%a)", Ptr(ssid));
}
void EmmcText(PATH_TEXT_BUFFER* B, const EFI_DEVICE_PATH_PROTOCOL* N, BOOLEAN, BOOLEAN) {
  PathTextAppend(B, u"eMMC(0x%x)", U8(N, 4));
}
void BluetoothLeText(PATH_TEXT_BUFFER* B, const EFI_DEVICE_PATH_PROTOCOL* N, BOOLEAN, BOOLEAN) {
  PathTextAppend(B, u"BluetoothLE(");
  HexBytes(B, N, 4, 6);
  PathTextAppend(B, u",0x%02x)", U8(N, 10));
}
void DnsText(PATH_TEXT_BUFFER* B, const EFI_DEVICE_PATH_PROTOCOL* N, BOOLEAN, BOOLEAN) {
  bool ipv6 = U8(N, 4) != 0;
  // Each address takes a 16-byte slot, for IPv4 too, where only the first 4 bytes are used. A
  // 37-byte node holds (37 - 5) / 16 = 2 addresses; a partial slot is ignored.
  UINTN count = Tail(N, 5) / 16;
  PathTextAppend(B, u"Dns(");
  for (UINTN i = 0; i < count; ++i) {
    if (i > 0) PathTextAppend(B, u",");
    if (ipv6) {
      AppendIpv6Address(B, N, 5 + 16 * i);
    } else {
      Ipv4Address(B, N, 5 + 16 * i);
    }
  }
  PathTextAppend(B, u")");
}

// ---- media ----
void HardDriveText(PATH_TEXT_BUFFER* B, const EFI_DEVICE_PATH_PROTOCOL* N, BOOLEAN, BOOLEAN) {
  UINT64 part = U32(N, 4), sigType = U8(N, 41);
  // GPT, the usual case, in one append.
  if (sigType == 2) {
    PathTextAppend(B, u"HD(%d,GPT,%g,0x%lx,0x%lx)", part, At(N, 24), U64(N, 8), U64(N, 16));
    return;
  }
  if (sigType == 1) {
    // An MBR signature is only the first 4 bytes of the 16-byte field that holds the GUID of a GPT
    // disk.
    PathTextAppend(B, u"HD(%d,MBR,0x%08x,", part, U32(N, 24));
  } else {
    // For other signature types the type number is printed and the signature is replaced by 0.
    PathTextAppend(B, u"HD(%d,%d,0,", part, sigType);
  }
  PathTextAppend(B, u"0x%lx,0x%lx)", U64(N, 8), U64(N, 16));
}
void CdromText(PATH_TEXT_BUFFER* B, const EFI_DEVICE_PATH_PROTOCOL* N, BOOLEAN DisplayOnly, BOOLEAN) {
  if (DisplayOnly) {
    PathTextAppend(B, u"CDROM(0x%x)", U32(N, 4));
  } else {
    PathTextAppend(B, u"CDROM(0x%x,0x%lx,0x%lx)", U32(N, 4), U64(N, 8), U64(N, 16));
  }
}
void FilePathText(PATH_TEXT_BUFFER* B, const EFI_DEVICE_PATH_PROTOCOL* N, BOOLEAN, BOOLEAN) {
  // The path is written bare, without a word or parentheses; the slash before it comes from
  // ConvertDevicePathToText.
  PathTextAppend(B, u"%.*s", UINT64{WideField(N, 4)}, At(N, 4));
}
void MediaProtocolText(PATH_TEXT_BUFFER* B, const EFI_DEVICE_PATH_PROTOCOL* N, BOOLEAN, BOOLEAN) {
  PathTextAppend(B, u"Media(%g)", At(N, 4));
}
void FvFileText(PATH_TEXT_BUFFER* B, const EFI_DEVICE_PATH_PROTOCOL* N, BOOLEAN, BOOLEAN) {
  PathTextAppend(B, u"FvFile(%g)", At(N, 4));
}
void FvText(PATH_TEXT_BUFFER* B, const EFI_DEVICE_PATH_PROTOCOL* N, BOOLEAN, BOOLEAN) {
  PathTextAppend(B, u"Fv(%g)", At(N, 4));
}
void OffsetText(PATH_TEXT_BUFFER* B, const EFI_DEVICE_PATH_PROTOCOL* N, BOOLEAN, BOOLEAN) {
  PathTextAppend(B, u"Offset(0x%lx,0x%lx)", U64(N, 8), U64(N, 16));
}
void RamDiskText(PATH_TEXT_BUFFER* B, const EFI_DEVICE_PATH_PROTOCOL* N, BOOLEAN, BOOLEAN) {
  struct Named {
    const EFI_GUID* Guid;
    const CHAR16* Format;
  };
  // Each Format takes the same three values in the same order: start, end and instance. The GUID
  // is left out because the word stands for it.
  static constexpr Named kNamed[] = {{&kVirtualDiskGuid, u"VirtualDisk(0x%lx,0x%lx,%d)"},
                                     {&kVirtualCdGuid, u"VirtualCD(0x%lx,0x%lx,%d)"},
                                     {&kPersistentDiskGuid, u"PersistentVirtualDisk(0x%lx,0x%lx,%d)"},
                                     {&kPersistentCdGuid, u"PersistentVirtualCD(0x%lx,0x%lx,%d)"}};
  if (const Named* n = GuidRow(kNamed, Bytes(N) + 20)) {
    PathTextAppend(B, n->Format, U64(N, 4), U64(N, 12), U16(N, 36));
    return;
  }
  PathTextAppend(B, u"RamDisk(0x%lx,0x%lx,%d,%g)", U64(N, 4), U64(N, 12), U16(N, 36), At(N, 20));
}

// ---- BBS and end of instance ----
void BbsText(PATH_TEXT_BUFFER* B, const EFI_DEVICE_PATH_PROTOCOL* N, BOOLEAN DisplayOnly, BOOLEAN) {
  static constexpr const CHAR16* kTypes[] = {u"Floppy", u"HD", u"CDROM", u"PCMCIA", u"USB", u"Network"};
  // Types count from 1, so the table is indexed with type - 1, and 0 or anything above 6 is
  // printed as a number.
  UINT64 type = U16(N, 4);
  UINT64 descLen = AsciiField(N, 8);
  if (type >= 1 && type <= 6) {
    PathTextAppend(B, u"BBS(%s,%.*a", Ptr(kTypes[type - 1]), descLen, At(N, 8));
  } else {
    PathTextAppend(B, u"BBS(0x%x,%.*a", type, descLen, At(N, 8));
  }
  if (DisplayOnly) {
    PathTextAppend(B, u")");
  } else {
    // The status flags, stored before the description, appear only in the full form.
    PathTextAppend(B, u",0x%x)", U16(N, 6));
  }
}
void EndInstanceText(PATH_TEXT_BUFFER* B, const EFI_DEVICE_PATH_PROTOCOL*, BOOLEAN, BOOLEAN) {
  // The comma separates the instances of a path. ConvertDevicePathToText also looks for it, so
  // that the first node of the next instance gets no slash.
  PathTextAppend(B, u",");
}

}  // namespace

// ConvertDevicePathToText searches the first kNodeTextRows rows, so a new row needs that count
// raised with it. The closing row has a null Formatter and must stay outside the search, or a node
// of type 0 and subtype 0 would call through null.
const NODE_TEXT_ENTRY NodeTextTable[kNodeTextRows + 1] = {
    {HARDWARE_DEVICE_PATH, 1, PciText},
    {HARDWARE_DEVICE_PATH, 2, PcCardText},
    {HARDWARE_DEVICE_PATH, 3, MemMapText},
    {HARDWARE_DEVICE_PATH, 4, VendorText},
    {HARDWARE_DEVICE_PATH, 5, ControllerText},
    {HARDWARE_DEVICE_PATH, 6, BmcText},
    {ACPI_DEVICE_PATH, 1, AcpiText},
    {ACPI_DEVICE_PATH, 2, AcpiExText},
    {ACPI_DEVICE_PATH, 3, AcpiAdrText},
    {MESSAGING_DEVICE_PATH, 1, AtapiText},
    {MESSAGING_DEVICE_PATH, 2, ScsiText},
    {MESSAGING_DEVICE_PATH, 3, FibreText},
    {MESSAGING_DEVICE_PATH, 4, I1394Text},
    {MESSAGING_DEVICE_PATH, 5, UsbText},
    {MESSAGING_DEVICE_PATH, 6, I2oText},
    {MESSAGING_DEVICE_PATH, 9, InfinibandText},
    {MESSAGING_DEVICE_PATH, 10, VendorText},
    {MESSAGING_DEVICE_PATH, 11, MacText},
    {MESSAGING_DEVICE_PATH, 12, Ipv4Text},
    {MESSAGING_DEVICE_PATH, 13, Ipv6Text},
    {MESSAGING_DEVICE_PATH, 14, UartText},
    {MESSAGING_DEVICE_PATH, 15, UsbClassText},
    {MESSAGING_DEVICE_PATH, 16, UsbWwidText},
    {MESSAGING_DEVICE_PATH, 17, UnitText},
    {MESSAGING_DEVICE_PATH, 18, SataText},
    {MESSAGING_DEVICE_PATH, 19, IscsiText},
    {MESSAGING_DEVICE_PATH, 20, VlanText},
    {MESSAGING_DEVICE_PATH, 21, FibreExText},
    {MESSAGING_DEVICE_PATH, 22, SasExText},
    {MESSAGING_DEVICE_PATH, 23, NvmeText},
    {MESSAGING_DEVICE_PATH, 24, UriText},
    {MESSAGING_DEVICE_PATH, 25, UfsText},
    {MESSAGING_DEVICE_PATH, 26, SdText},
    {MESSAGING_DEVICE_PATH, 27, BluetoothText},
    {MESSAGING_DEVICE_PATH, 28, WifiText},
    {MESSAGING_DEVICE_PATH, 29, EmmcText},
    {MESSAGING_DEVICE_PATH, 30, BluetoothLeText},
    {MESSAGING_DEVICE_PATH, 31, DnsText},
    {MEDIA_DEVICE_PATH, 1, HardDriveText},
    {MEDIA_DEVICE_PATH, 2, CdromText},
    {MEDIA_DEVICE_PATH, 3, VendorText},
    {MEDIA_DEVICE_PATH, 4, FilePathText},
    {MEDIA_DEVICE_PATH, 5, MediaProtocolText},
    {MEDIA_DEVICE_PATH, 6, FvFileText},
    {MEDIA_DEVICE_PATH, 7, FvText},
    {MEDIA_DEVICE_PATH, 8, OffsetText},
    {MEDIA_DEVICE_PATH, 9, RamDiskText},
    {BBS_DEVICE_PATH, 1, BbsText},
    {END_DEVICE_PATH_TYPE, END_INSTANCE_DEVICE_PATH_SUBTYPE, EndInstanceText},
    {0, 0, nullptr},
};

// Used for each type and subtype pair without a table row, so an unknown node still shows its
// content. A messaging node of subtype 32 with bytes AB CD gives Msg(32,ABCD); type 9, subtype 1
// without data gives Path(9,1).
void NodeTextFallback(PATH_TEXT_BUFFER* B, const EFI_DEVICE_PATH_PROTOCOL* N, BOOLEAN, BOOLEAN) {
  const CHAR16* name = nullptr;
  for (const PATH_TYPE_NAME* t = PathTypeNameTable; t->Name != nullptr; ++t) {
    if (t->Type == N->Type) name = t->Name;
  }
  if (name != nullptr) {
    PathTextAppend(B, u"%s(%d", Ptr(name), UINT64{N->SubType});
  } else {
    PathTextAppend(B, u"Path(%d,%d", UINT64{N->Type}, UINT64{N->SubType});
  }
  if (Len(N) > 4) {
    PathTextAppend(B, u",");
    HexBytes(B, N, 4, Len(N) - 4);
  }
  PathTextAppend(B, u")");
}

// Appends formatted text and returns the start of the whole text, or null once the buffer has
// failed. Numbers and pointers are passed as 64-bit values, which is why callers wrap them in Ptr,
// At or UINT64.
CHAR16* PathTextAppend(PATH_TEXT_BUFFER* Buffer, const CHAR16* Format, ...) {
  // Text without conversions or line ends is copied as it is: most appends
  // are the punctuation between fields.
  UINTN plain = 0;
  while (Format[plain] != 0 && Format[plain] != u'%' && Format[plain] != u'\n' && Format[plain] != u'\r') ++plain;
  if (Format[plain] == 0) {
    AppendPlain(Buffer, Format, plain);
    return Buffer->Str;
  }
  // The first formatted append needs a block to write into. After a failure Str is null too, and
  // Reserve then turns the call down.
  if (Buffer->Str == nullptr && !Reserve(Buffer, 0)) return nullptr;
  VA_LIST args;
  VA_START(args, Format);
  VA_LIST again;
  // Formatting uses up args, so a second pass needs its own copy, taken before the first. It must
  // be ended on each way out.
  VA_COPY(again, args);
  // One pass while the text fits; a second only after growing for it.
  auto room = [Buffer] {
    // This room includes the terminator, so a text fits only when it is shorter than it.
    UINTN chars = Buffer->Capacity / sizeof(CHAR16) - Buffer->Count;
    return chars < kFormatMaxChars ? chars : kFormatMaxChars;
  };
  UINTN n = FormatTextWhole(Buffer->Str + Buffer->Count, room(), FORMAT_WIDE_FORMAT | FORMAT_WIDE_OUTPUT, Format, args);
  VA_END(args);
  // With 250 characters in a 512-byte block the room is 6, so a text of 6 leaves no place for the
  // terminator: Reserve wants 257 * 2 = 514 bytes and doubles the block. Count has not moved yet,
  // so the second pass overwrites the first attempt.
  if (n >= room()) {
    if (!Reserve(Buffer, n)) {
      VA_END(again);
      return nullptr;
    }
    UINTN written =
        FormatText(Buffer->Str + Buffer->Count, room(), FORMAT_WIDE_FORMAT | FORMAT_WIDE_OUTPUT, Format, again);
    // Reserve checks the character limit only when it has to grow. In a block that is already
    // large enough, a text over the limit comes out shorter than n here, and the whole conversion
    // fails.
    if (written != n) {  // no silent gap
      VA_END(again);
      Fail(Buffer);
      return nullptr;
    }
  }
  VA_END(again);
  Buffer->Count += n;
  return Buffer->Str;
}

// Returns a pool string that the caller must free, or null for a null Path or a failed conversion.
// A path that yields no text gives an empty string, so null stays a sign of failure.
CHAR16* ConvertDevicePathToText(const EFI_DEVICE_PATH_PROTOCOL* Path, BOOLEAN DisplayOnly, BOOLEAN AllowShortcuts) {
  if (Path == nullptr) return nullptr;
  PATH_TEXT_BUFFER text = {};
  alignas(8) UINT8 stackCopy[kNodeStackBytes];
  // The text ends at the end node or at a node shorter than its header.
  DEVPATH_WALK walk = DevPathWalk(Path);
  while (DevPathWalkNext(&walk)) {
    const EFI_DEVICE_PATH_PROTOCOL* node = walk.Node;
    UINTN length = DevPathNodeLength(node);
    // Type and subtype compared as one 16-bit key, over the counted rows.
    NODE_TEXT_FORMATTER formatter = NodeTextFallback;
    // The subtype goes in the high byte, so type 1 with subtype 4 gives 0x0401. Table rows are
    // packed the same way.
    UINT16 key = static_cast<UINT16>(node->Type | node->SubType << 8);
    for (UINTN i = 0; i < kNodeTextRows; ++i) {
      const NODE_TEXT_ENTRY& e = NodeTextTable[i];
      if (static_cast<UINT16>(e.Type | e.SubType << 8) == key) {
        formatter = e.Formatter;
        break;
      }
    }
    // A slash goes between nodes, but not at the start, before an instance separator or after one.
    // Count is tested first because Str is null until something has been written.
    if (text.Count > 0 && formatter != EndInstanceText && text.Str[text.Count - 1] != u',') {
      // The result is not checked: if this append fails, the formatter's appends do nothing and
      // the test after it ends the walk.
      AppendPlain(&text, u"/", 1);
    }
    // The private copy: on the stack for the usual sizes, else from pool.
    EFI_DEVICE_PATH_PROTOCOL* copy = reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL*>(stackCopy);
    // Only a longer node takes a pool block, and the same test decides below whether to free it,
    // so the two conditions must stay alike.
    if (length > kNodeStackBytes) {
      copy = static_cast<EFI_DEVICE_PATH_PROTOCOL*>(PoolAlloc(length));
      if (copy == nullptr) {
        Fail(&text);
        break;
      }
    }
    CopyBytes(copy, node, length);
    // Fixed fields are read below offset 64 and variable data within the node's length, so
    // clearing up to 64 is enough. It also removes what an earlier node left in the stack copy.
    // Pool copies are longer than 256 bytes and never need it.
    if (length < kNodeCopyMin) ZeroBytes(reinterpret_cast<UINT8*>(copy) + length, kNodeCopyMin - length);
    formatter(&text, copy, DisplayOnly, AllowShortcuts);
    if (length > kNodeStackBytes) PoolFree(copy);
    if (text.Failed) break;
  }
  // Fail has already freed the text, so there is nothing left to release.
  if (text.Failed) return nullptr;
  // No block was ever needed, as for a path with just its end node. A single zeroed character
  // gives the caller an empty string it can free like any other result.
  if (text.Str == nullptr) return static_cast<CHAR16*>(PoolAllocZero(sizeof(CHAR16)));
  return text.Str;
}
