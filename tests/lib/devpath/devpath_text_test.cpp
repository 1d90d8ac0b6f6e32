#include "lib/devpath/devpath_text.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testbed/core/device_path_builder.h"
#include "tests/support/fixture.h"

namespace {

using tb::AsPath;
using tb::BedTest;
using tb::DevicePath;
using ::testing::IsEmpty;
using ::testing::SizeIs;
using Bytes = std::vector<uint8_t>;

// The digits all differ in position, so a swapped byte shows in the text. In a node the first
// field is stored low byte first (78 56 34 12), which is why the MBR row, reading the same four
// bytes as a number, expects 0x12345678. Keep kGuidText in step with this value.
constexpr EFI_GUID kGuid = {0x12345678, 0x9ABC, 0xDEF0, {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08}};
constexpr const char* kGuidText = "12345678-9ABC-DEF0-0102-030405060708";
// This GUID and the next two pick special forms of the messaging vendor node when shortcuts are
// allowed: VenVt100, UartFlowCtrl and SAS. Without shortcuts the same nodes print as VenMsg with
// the GUID spelled out, so a changed value also means changed strings in NodeCases.
constexpr EFI_GUID kVt100 = {0xDFA66065, 0xB419, 0x11D3, {0x9A, 0x2D, 0x00, 0x90, 0x27, 0x3F, 0xC1, 0x4D}};
constexpr EFI_GUID kFlow = {0x37499A9D, 0x542F, 0x4C89, {0xA0, 0x26, 0x35, 0xDA, 0x14, 0x20, 0x94, 0xE4}};
constexpr EFI_GUID kSas = {0xD487DDB4, 0x008B, 0x11D9, {0xAF, 0xDC, 0x00, 0x10, 0x83, 0xFF, 0xCA, 0x4D}};
// As the type GUID of a RAM disk node this gives VirtualDisk(start,end,instance) with no GUID;
// with kGuid the row expects RamDisk and the GUID as the last field.
constexpr EFI_GUID kVirtualDisk = {0x77AB535A, 0x45FC, 0x624B, {0x55, 0x60, 0xF7, 0xB2, 0x81, 0xD1, 0xF9, 0x6E}};

Bytes Le16(uint16_t v) { return DevicePath::Le16(v); }
Bytes Le32(uint32_t v) { return DevicePath::Le32(v); }
Bytes Le64(uint64_t v) { return DevicePath::Le64(v); }
Bytes G(const EFI_GUID& g) { return DevicePath::Guid(g); }
// The inner braces of a call become Bytes, so literal bytes and Le16 or Le64 results can be mixed
// in one list and are joined in the order written.
Bytes Cat(std::initializer_list<Bytes> parts) { return DevicePath::Cat(parts); }
// The parentheses matter: Bytes(n, 0) is n zero bytes, while braces would make a list of two
// elements.
Bytes Zeros(size_t n) { return Bytes(n, 0); }
// Pass nul as false for a string that ends where its node ends, as in the iSCSI name row and the
// rows about missing terminators. An empty string with its terminator still takes one byte.
Bytes Ascii(const std::string& s, bool nul = true) {
  Bytes b(s.begin(), s.end());
  if (nul) b.push_back(0);
  return b;
}
// Stores the low byte first, so 'S' becomes 53 00. No terminator is added; a row that wants one
// appends {0, 0} itself, and the rows without it test that the node's end stops the string.
Bytes Ucs2(const std::u16string& s) {
  Bytes b;
  for (char16_t c : s) b.insert(b.end(), {uint8_t(c), uint8_t(c >> 8)});
  return b;
}
// A character of 0x80 or more becomes '?' instead of being cut to its low byte. Otherwise a wrong
// 0x0141 would turn into 'A' and could pass as correct text.
std::string Narrow(const CHAR16* s) {
  std::string out;
  for (; *s != 0; ++s) out.push_back(*s < 0x80 ? char(*s) : '?');
  return out;
}

// Text expects to find exactly one live allocation after the conversion, so a test that calls it
// must not be holding pool memory of its own at that moment.
class DevPathTextTest : public BedTest {
 protected:
  // The text, checking that the conversion left only its result in pool.
  std::string Text(const Bytes& path, bool display_only = false, bool shortcuts = true) {
    CHAR16* text = ConvertDevicePathToText(AsPath(path), display_only, shortcuts);
    EXPECT_NE(nullptr, text);
    // The EXPECT above does not stop the function, and an ASSERT cannot be used where a value is
    // returned. The placeholder avoids reading through null and makes the caller's comparison fail
    // as well.
    if (text == nullptr) return "<null>";
    // The one live block is the result. A buffer left behind by a regrowth, or a node copy that
    // was not released, would make the count two or more.
    EXPECT_THAT(bed.Pool().Live(), SizeIs(1));
    EXPECT_EQ(EfiBootServicesData, bed.Pool().Find(text)->type);
    // The characters are copied out here because the text is gone after PoolFree.
    std::string out = Narrow(text);
    PoolFree(text);
    EXPECT_THAT(bed.Pool().Live(), IsEmpty());
    EXPECT_THAT(bed.Pool().errors, IsEmpty());
    return out;
  }
};

// An empty display_only or no_shortcuts means "same as text", so a row names a mode only where its
// output differs. It follows that a row cannot ask for an empty string in one mode and a non-empty
// text in the default one. The defaults let rows leave out the trailing members.
struct NodeCase {
  const char* name;
  Bytes path;
  std::string text;               // DisplayOnly FALSE, AllowShortcuts TRUE
  std::string display_only = "";  // when it differs
  std::string no_shortcuts = "";  // when it differs
};

// length is the size of the whole node with its 4-byte header: 4 + 4 + 4 + 2 + 2 + 2 + 1 = 19, and
// 27 with the 8 bytes of gateway and mask. It only selects the form here; a value other than 27
// gives the short one.
Bytes Ipv4Node(uint16_t length, uint16_t protocol, uint8_t is_static) {
  Bytes d = Cat({{192, 168, 0, 1}, {192, 168, 0, 2}, Le16(1234), Le16(80), Le16(protocol), {is_static}});
  if (length == 27) d = Cat({d, {192, 168, 0, 254}, {255, 255, 255, 0}});
  return DevicePath().Node(3, 12, d).Bytes();
}

// origin selects the word in the text: 0 Static, 1 StatelessAutoConfigure, 2
// StatefulAutoConfigure. The payload is 39 bytes, and full adds 17 more, a prefix length of 64
// (printed 0x40) and a gateway. Without them the text ends after the local address.
Bytes Ipv6Node(uint8_t origin, bool full) {
  Bytes local = {0xFE, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  Bytes remote = {0x20, 0x01, 0x0D, 0xB8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2};
  Bytes d = Cat({local, remote, Le16(1), Le16(2), Le16(17), {origin}});
  if (full) d = Cat({d, {64}, Bytes(16, 0xAA)});
  return DevicePath().Node(3, 13, d).Bytes();
}

// The topology's low four bits say how much follows. For 0x0372 they are 2, so the high byte
// counts and prints as 3 + 1 = 0x4, while bits 4, 5 and 6 give SATA, External and Expanded. With
// 1, as in 0x0001, the last of these fields stays 0. With 0 the text is NoTopology, and 0x0083,
// with bit 7 set, prints as a bare number.
Bytes SasData(uint16_t topology) {
  return Cat({Le32(0), Le64(0x5000C500ABCDEF01ULL), Le64(2), Le16(topology), Le16(3)});
}
Bytes SasVendor(uint16_t topology) { return DevicePath().Vendor(3, kSas, SasData(topology)).Bytes(); }
// Two uppercase digits for a byte, high half first, so 0x5A gives "5A". The comma operator keeps
// both appends inside the loop body.
std::string Hex(const Bytes& b) {
  std::string out;
  for (uint8_t v : b) out += "0123456789ABCDEF"[v >> 4], out += "0123456789ABCDEF"[v & 15];
  return out;
}
// The text expected when shortcuts are off. It is built from the same SasData bytes that SasVendor
// puts into the node, so the payload and the expected dump cannot drift apart.
std::string SasLong(uint16_t topology) {
  return "VenMsg(D487DDB4-008B-11D9-AFDC-001083FFCA4D," + Hex(SasData(topology)) + ")";
}

// Address and logical unit are byte arrays here and print in storage order: bytes 1 to 8 give
// 0x0102030405060708. In SasData they are little-endian numbers instead.
Bytes SasEx(uint16_t topology) {
  return DevicePath()
      .Node(3, 22, Cat({{1, 2, 3, 4, 5, 6, 7, 8}, {0, 0, 0, 0, 0, 0, 0, 9}, Le16(topology), Le16(3)}))
      .Bytes();
}

// The node holds HID, UID, CID, for the numbers and again for the strings, while the long text
// prints HID, CID, UID: hid 0x0A0541D0, uid 5, cid 0x0A0341D0 with "H", "U", "C" gives
// AcpiEx(PNP0A05,PNP0A03,0x5,H,C,U). Each string keeps its terminator even when empty, since that
// zero byte is what separates it from the next one.
Bytes AcpiEx(uint32_t hid, uint32_t uid, uint32_t cid, const std::string& h, const std::string& u,
             const std::string& c) {
  return DevicePath().Node(2, 2, Cat({Le32(hid), Le32(uid), Le32(cid), Ascii(h), Ascii(u), Ascii(c)})).Bytes();
}

// Zero in a field asks for the default, so all zeros print as Uart(DEFAULT,DEFAULT,D,D). Parity
// and stop bits are codes, not amounts: parity 1 prints N and 5 prints S, stop code 2 prints 1.5,
// and codes without a name print x.
Bytes Uart(uint64_t baud, uint8_t bits, uint8_t parity, uint8_t stop) {
  return DevicePath().Node(3, 14, Cat({Le32(0), Le64(baud), {bits, parity, stop}})).Bytes();
}

// The vendor, product and protocol numbers are fixed because only class and subclass choose the
// name. Class 8 prints its subclass as a field; for class 254 the subclass picks the name, and an
// unlisted one such as 9 falls back to UsbClass with both numbers.
Bytes UsbClass(uint8_t cls, uint8_t sub) {
  return DevicePath().Node(3, 15, Cat({Le16(0x1), Le16(0x2), {cls, sub, 0x50}})).Bytes();
}

std::vector<NodeCase> NodeCases() {
  Bytes mac = {0x00, 0x1B, 0x21, 0xAA, 0xBB, 0xCC};
  Bytes mac32(32);
  for (int i = 0; i < 32; ++i) mac32[i] = uint8_t(i);
  std::string mac32_text;
  for (int i = 0; i < 32; ++i) mac32_text += "0123456789ABCDEF"[i >> 4], mac32_text += "0123456789ABCDEF"[i & 15];
  return {
      {"boot chain", DevicePath().PciRoot(0).Pci(0x1C, 0).Pci(0, 0).Bytes(), "PciRoot(0x0)/Pci(0x1C,0x0)/Pci(0x0,0x0)"},
      {"two instances", DevicePath().Pci(1, 0).EndInstance().Pci(2, 3).Bytes(), "Pci(0x1,0x0),Pci(0x2,0x3)"},
      {"PC card", DevicePath().Node(1, 2, {7}).Bytes(), "PcCard(0x7)"},
      {"memory mapped", DevicePath().Node(1, 3, Cat({Le32(11), Le64(0xFF000000), Le64(0xFFFFFFFF)})).Bytes(),
       "MemoryMapped(0xB,0xFF000000,0xFFFFFFFF)"},
      {"hardware vendor with data", DevicePath().Vendor(1, kGuid, {1, 2, 3}).Bytes(),
       std::string("VenHw(") + kGuidText + ",010203)"},
      {"controller", DevicePath().Node(1, 5, Le32(2)).Bytes(), "Ctrl(0x2)"},
      {"BMC", DevicePath().Node(1, 6, Cat({{1}, Le64(0xCA2)})).Bytes(), "BMC(0x1,0xCA2)"},
      {"ACPI PCIe root", DevicePath().Acpi(0x0A0841D0, 1).Bytes(), "PcieRoot(0x1)"},
      {"ACPI keyboard", DevicePath().Acpi(0x030141D0, 1).Bytes(), "Keyboard(0x1)"},
      {"ACPI floppy, serial, parallel",
       DevicePath().Acpi(0x060441D0, 0).Acpi(0x050141D0, 1).Acpi(0x040141D0, 2).Bytes(),
       "Floppy(0x0)/Serial(0x1)/ParallelPort(0x2)"},
      {"ACPI other PNP", DevicePath().Acpi(0x0F0341D0, 0).Bytes(), "Acpi(PNP0F03,0x0)"},
      {"ACPI non-PNP", DevicePath().Acpi(0x12345678, 1).Bytes(), "Acpi(0x12345678,0x1)"},
      {"expanded ACPI, UID string only", AcpiEx(0x0A0341D0, 0, 0, "", "X", ""), "AcpiExp(PNP0A03,0,X)", "PciRoot(X)"},
      {"expanded ACPI, UID string and CID", AcpiEx(0x0A0541D0, 0, 0x0A0341D0, "", "X", ""),
       "AcpiExp(PNP0A05,PNP0A03,X)", "PciRoot(X)"},
      {"expanded ACPI, all strings", AcpiEx(0x0A0541D0, 5, 0x0A0341D0, "H", "U", "C"),
       "AcpiEx(PNP0A05,PNP0A03,0x5,H,C,U)", "PciRoot(0x5)"},
      {"expanded ACPI, PCIe root by HID", AcpiEx(0x0A0841D0, 0, 0x0A0341D0, "H", "U", ""),
       "AcpiEx(PNP0A08,PNP0A03,0x0,H,,U)", "PcieRoot(U)"},
      {"expanded ACPI, display form", AcpiEx(0x0A0541D0, 5, 0, "H", "U", "C"), "AcpiEx(PNP0A05,@@@0000,0x5,H,C,U)",
       "AcpiEx(PNP0A05,C,0x5)"},
      {"expanded ACPI, display form from strings", AcpiEx(0, 0, 0, "HID", "UID", "CID"),
       "AcpiEx(@@@0000,@@@0000,0x0,HID,CID,UID)", "AcpiEx(HID,CID,UID)"},
      {"ACPI _ADR", DevicePath().Node(2, 3, Cat({Le32(0x80010100), Le32(2)})).Bytes(), "AcpiAdr(0x80010100,0x2)"},
      {"ATAPI", DevicePath().Node(3, 1, Cat({{1, 0}, Le16(3)})).Bytes(), "Ata(Secondary,Master,0x3)", "Ata(0x3)"},
      {"SCSI", DevicePath().Node(3, 2, Cat({Le16(1), Le16(2)})).Bytes(), "Scsi(0x1,0x2)"},
      {"Fibre", DevicePath().Node(3, 3, Cat({Le32(0), Le64(0x50060B00), Le64(1)})).Bytes(), "Fibre(0x50060B00,0x1)"},
      {"1394", DevicePath().Node(3, 4, Cat({Le32(0), Le64(0xABCDEF)})).Bytes(), "I1394(0000000000ABCDEF)"},
      {"USB", DevicePath().Usb(3, 1).Bytes(), "USB(0x3,0x1)"},
      {"I2O", DevicePath().Node(3, 6, Le32(9)).Bytes(), "I2O(0x9)"},
      {"InfiniBand", DevicePath().Node(3, 9, Cat({Le32(1), G(kGuid), Le64(2), Le64(3), Le64(4)})).Bytes(),
       std::string("Infiniband(0x1,") + kGuidText + ",0x2,0x3,0x4)"},
      {"VT-100 vendor", DevicePath().Vendor(3, kVt100).Bytes(), "VenVt100()", "",
       "VenMsg(DFA66065-B419-11D3-9A2D-0090273FC14D)"},
      {"flow control, hardware", DevicePath().Vendor(3, kFlow, Le32(1)).Bytes(), "UartFlowCtrl(Hardware)", "",
       "VenMsg(37499A9D-542F-4C89-A026-35DA142094E4,01000000)"},
      {"flow control, reserved 3", DevicePath().Pci(1, 0).Vendor(3, kFlow, Le32(3)).Bytes(), "Pci(0x1,0x0)/", "",
       "Pci(0x1,0x0)/VenMsg(37499A9D-542F-4C89-A026-35DA142094E4,03000000)"},
      {"SAS, no topology", SasVendor(0), "SAS(0x5000C500ABCDEF01,0x2,0x3,NoTopology,0,0,0,0x0)", "", SasLong(0)},
      {"SAS, SATA external expanded", SasVendor(0x0372),
       "SAS(0x5000C500ABCDEF01,0x2,0x3,SATA,External,Expanded,0x4,0x0)", "", SasLong(0x0372)},
      {"SAS, direct one", SasVendor(0x0001), "SAS(0x5000C500ABCDEF01,0x2,0x3,SAS,Internal,Direct,0,0x0)", "",
       SasLong(0x0001)},
      {"SAS, reserved topology", SasVendor(0x0083), "SAS(0x5000C500ABCDEF01,0x2,0x3,0x83,0,0,0,0x0)", "",
       SasLong(0x0083)},
      {"messaging vendor", DevicePath().Vendor(3, kGuid, {0xAB}).Bytes(), std::string("VenMsg(") + kGuidText + ",AB)"},
      {"MAC, IfType 1", DevicePath().Mac(mac, 1).Bytes(), "MAC(001B21AABBCC,0x1)"},
      {"MAC, IfType 6", DevicePath().Mac(mac32, 6).Bytes(), "MAC(" + mac32_text + ",0x6)"},
      {"IPv4 short", Ipv4Node(19, 6, 1), "IPv4(192.168.0.2,TCP,Static,192.168.0.1)", "IPv4(192.168.0.2)"},
      {"IPv4 with gateway", Ipv4Node(27, 17, 0), "IPv4(192.168.0.2,UDP,DHCP,192.168.0.1,192.168.0.254,255.255.255.0)",
       "IPv4(192.168.0.2)"},
      {"IPv4 other protocol", Ipv4Node(19, 1, 0), "IPv4(192.168.0.2,0x1,DHCP,192.168.0.1)", "IPv4(192.168.0.2)"},
      {"IPv4 of one, two and three digits",
       DevicePath().Node(3, 12, Cat({{10, 0, 99, 100}, {9, 10, 199, 255}, Le16(1), Le16(2), Le16(6), {0}})).Bytes(),
       "IPv4(9.10.199.255,TCP,DHCP,10.0.99.100)", "IPv4(9.10.199.255)"},
      {"IPv6 stateless", Ipv6Node(1, false),
       "IPv6(2001:0DB8:0000:0000:0000:0000:0000:0002,UDP,StatelessAutoConfigure,FE80:0000:0000:0000:0000:0000:0000:"
       "0001)",
       "IPv6(2001:0DB8:0000:0000:0000:0000:0000:0002)"},
      {"IPv6 full", Ipv6Node(2, true),
       "IPv6(2001:0DB8:0000:0000:0000:0000:0000:0002,UDP,StatefulAutoConfigure,FE80:0000:0000:0000:0000:0000:0000:"
       "0001,0x40,AAAA:AAAA:AAAA:AAAA:AAAA:AAAA:AAAA:AAAA)",
       "IPv6(2001:0DB8:0000:0000:0000:0000:0000:0002)"},
      {"IPv6 static", Ipv6Node(0, false),
       "IPv6(2001:0DB8:0000:0000:0000:0000:0000:0002,UDP,Static,FE80:0000:0000:0000:0000:0000:0000:0001)",
       "IPv6(2001:0DB8:0000:0000:0000:0000:0000:0002)"},
      {"UART", Uart(115200, 8, 1, 1), "Uart(115200,8,N,1)"},
      {"UART defaults", Uart(0, 0, 0, 0), "Uart(DEFAULT,DEFAULT,D,D)"},
      {"UART other codes", Uart(9600, 7, 5, 2), "Uart(9600,7,S,1.5)"},
      {"UART unlisted codes", Uart(9600, 7, 9, 7), "Uart(9600,7,x,x)"},
      {"USB class, mass storage", UsbClass(8, 6), "UsbMassStorage(0x1,0x2,0x6,0x50)"},
      {"USB class, firmware update", UsbClass(254, 1), "UsbDeviceFirmwareUpdate(0x1,0x2,0x50)"},
      {"USB class, test and measurement", UsbClass(254, 3), "UsbTestAndMeasurement(0x1,0x2,0x50)"},
      {"USB class, other application", UsbClass(254, 9), "UsbClass(0x1,0x2,0xFE,0x9,0x50)"},
      {"USB class, other", UsbClass(0x42, 1), "UsbClass(0x1,0x2,0x42,0x1,0x50)"},
      {"USB WWID", DevicePath().Node(3, 16, Cat({Le16(3), Le16(1), Le16(2), Ucs2(u"SN1"), {0, 0}})).Bytes(),
       "UsbWwid(0x1,0x2,0x3,\"SN1\")"},
      {"USB WWID without terminator", DevicePath().Node(3, 16, Cat({Le16(3), Le16(1), Le16(2), Ucs2(u"SN12")})).Bytes(),
       "UsbWwid(0x1,0x2,0x3,\"SN12\")"},
      {"logical unit", DevicePath().Node(3, 17, {4}).Bytes(), "Unit(0x4)"},
      {"SATA", DevicePath().Sata(1, 0xFFFF, 0).Bytes(), "Sata(0x1,0xFFFF,0x0)"},
      {"iSCSI",
       DevicePath()
           .Node(3, 19, Cat({Le16(0), Le16(0x000A), {0, 1, 2, 3, 4, 5, 6, 7}, Le16(1), Ascii("iqn.x", false)}))
           .Bytes(),
       "iSCSI(iqn.x,0x1,0x0001020304050607,CRC32C,CRC32C,CHAP_BI,TCP)"},
      {"iSCSI, no auth", DevicePath().Node(3, 19, Cat({Le16(1), Le16(0x0800), Zeros(8), Le16(0), Ascii("t")})).Bytes(),
       "iSCSI(t,0x0,0x0000000000000000,None,None,None,reserved)"},
      {"iSCSI, CHAP one way", DevicePath().Node(3, 19, Cat({Le16(0), Le16(0x1000), Zeros(8), Le16(0)})).Bytes(),
       "iSCSI(,0x0,0x0000000000000000,None,None,CHAP_UNI,TCP)"},
      {"VLAN", DevicePath().Node(3, 20, Le16(100)).Bytes(), "Vlan(100)"},
      {"Fibre Ex",
       DevicePath().Node(3, 21, Cat({Le32(0), {1, 2, 3, 4, 5, 6, 7, 8}, {9, 10, 11, 12, 13, 14, 15, 16}})).Bytes(),
       "FibreEx(0x0102030405060708,0x090A0B0C0D0E0F10)"},
      {"SAS Ex, no topology", SasEx(0), "SasEx(0x0102030405060708,0x0000000000000009,0x3,NoTopology,0,0,0)"},
      {"SAS Ex, one", SasEx(0x0011), "SasEx(0x0102030405060708,0x0000000000000009,0x3,SATA,Internal,Direct,0)"},
      {"SAS Ex, two", SasEx(0x0122), "SasEx(0x0102030405060708,0x0000000000000009,0x3,SAS,External,Direct,0x2)"},
      {"SAS Ex, reserved", SasEx(0x0004), "SasEx(0x0102030405060708,0x0000000000000009,0x3,0x4,0,0,0)"},
      {"NVMe", DevicePath().Node(3, 23, Cat({Le32(1), {8, 7, 6, 5, 4, 3, 2, 1}})).Bytes(),
       "NVMe(0x1,01-02-03-04-05-06-07-08)"},
      {"URI", DevicePath().Uri("http://boot/x.efi").Bytes(), "Uri(http://boot/x.efi)"},
      {"empty URI", DevicePath().Uri("").Bytes(), "Uri()"},
      {"UFS", DevicePath().Node(3, 25, {1, 2}).Bytes(), "UFS(0x1,0x2)"},
      {"SD", DevicePath().Node(3, 26, {1}).Bytes(), "SD(0x1)"},
      {"Bluetooth", DevicePath().Node(3, 27, {0xA1, 2, 3, 4, 5, 0xF6}).Bytes(), "Bluetooth(A102030405F6)"},
      {"Wi-Fi", DevicePath().Node(3, 28, Cat({Ascii("home"), Zeros(27)})).Bytes(), "Wi-Fi(home)"},
      {"Wi-Fi, full SSID", DevicePath().Node(3, 28, Bytes(32, 'w')).Bytes(), "Wi-Fi(" + std::string(32, 'w') + ")"},
      {"eMMC", DevicePath().Node(3, 29, {2}).Bytes(), "eMMC(0x2)"},
      {"Bluetooth LE", DevicePath().Node(3, 30, {1, 2, 3, 4, 5, 6, 1}).Bytes(), "BluetoothLE(010203040506,0x01)"},
      {"DNS IPv4", DevicePath().Node(3, 31, Cat({{0}, {10, 0, 0, 1}, Zeros(12), {10, 0, 0, 2}, Zeros(12)})).Bytes(),
       "Dns(10.0.0.1,10.0.0.2)"},
      {"DNS IPv6", DevicePath().Node(3, 31, Cat({{1}, Bytes(16, 0x11)})).Bytes(),
       "Dns(1111:1111:1111:1111:1111:1111:1111:1111)"},
      {"hard drive GPT", DevicePath().Hd(1, 0x800, 0x100000, kGuid).Bytes(),
       std::string("HD(1,GPT,") + kGuidText + ",0x800,0x100000)"},
      {"hard drive MBR", DevicePath().Hd(2, 0x800, 0x1000, kGuid, 1, 1).Bytes(), "HD(2,MBR,0x12345678,0x800,0x1000)"},
      {"hard drive other", DevicePath().Hd(3, 1, 2, kGuid, 1, 0).Bytes(), "HD(3,0,0,0x1,0x2)"},
      {"CD-ROM", DevicePath().Node(4, 2, Cat({Le32(1), Le64(0x10), Le64(0x20)})).Bytes(), "CDROM(0x1,0x10,0x20)",
       "CDROM(0x1)"},
      {"media vendor", DevicePath().Vendor(4, kGuid).Bytes(), std::string("VenMedia(") + kGuidText + ")"},
      {"file path", DevicePath().File(u"\\EFI\\BOOT\\BOOTX64.EFI").Bytes(), "\\EFI\\BOOT\\BOOTX64.EFI"},
      {"media protocol", DevicePath().Node(4, 5, G(kGuid)).Bytes(), std::string("Media(") + kGuidText + ")"},
      {"firmware volume and file", DevicePath().Fv(kGuid).FvFile(kGuid).Bytes(),
       std::string("Fv(") + kGuidText + ")/FvFile(" + kGuidText + ")"},
      {"offset range", DevicePath().Node(4, 8, Cat({Le32(0), Le64(0x100), Le64(0x1FF)})).Bytes(),
       "Offset(0x100,0x1FF)"},
      {"RAM disk, virtual disk",
       DevicePath().Node(4, 9, Cat({Le64(0x1000), Le64(0x1FFF), G(kVirtualDisk), Le16(2)})).Bytes(),
       "VirtualDisk(0x1000,0x1FFF,2)"},
      {"RAM disk, other", DevicePath().Node(4, 9, Cat({Le64(0x1000), Le64(0x1FFF), G(kGuid), Le16(0)})).Bytes(),
       std::string("RamDisk(0x1000,0x1FFF,0,") + kGuidText + ")"},
      {"BBS", DevicePath().Node(5, 1, Cat({Le16(2), Le16(1), Ascii("disk")})).Bytes(), "BBS(HD,disk,0x1)",
       "BBS(HD,disk)"},
      {"BBS, other type", DevicePath().Node(5, 1, Cat({Le16(0x80), Le16(0), Ascii("x")})).Bytes(), "BBS(0x80,x,0x0)",
       "BBS(0x80,x)"},
      {"unlisted messaging node", DevicePath().Node(3, 32, {0xAB, 0xCD}).Bytes(), "Msg(32,ABCD)"},
      {"unlisted hardware node", DevicePath().Node(1, 99, {}).Bytes(), "HardwarePath(99)"},
      {"unlisted BBS and media nodes", DevicePath().Node(5, 2, {}).Node(4, 10, {1}).Bytes(),
       "BbsPath(2)/MediaPath(10,01)"},
      {"node of unlisted type", DevicePath().Node(6, 1, {1, 2}).Bytes(), "Path(6,1,0102)"},
      {"end of instance only", DevicePath().EndInstance().Bytes(), ","},
      {"end node only", {0x7F, 0xFF, 4, 0}, ""},
  };
}

// Converts each row three times: default, display only, and without shortcuts. The checks are
// EXPECTs tagged with the row's name, so one wrong row does not hide the ones after it.
TEST_F(DevPathTextTest, NodeFormsTable) {
  for (const NodeCase& c : NodeCases()) {
    EXPECT_EQ(c.text, Text(c.path, false, true)) << c.name;
    // An empty alternative falls back to the default text. The row for a lone end node has an
    // empty text and so expects an empty string in all three modes.
    std::string display = c.display_only.empty() ? c.text : c.display_only;
    std::string no_short = c.no_shortcuts.empty() ? c.text : c.no_shortcuts;
    EXPECT_EQ(display, Text(c.path, true, true)) << c.name << " (display only)";
    EXPECT_EQ(no_short, Text(c.path, false, false)) << c.name << " (no shortcuts)";
  }
}

// The table ends at the first row without a Formatter, and the rows before it must number
// kNodeTextRows. A repeated type and subtype pair would leave two formatters competing for one
// node.
TEST_F(DevPathTextTest, TableHasOneRowPerListedNode) {
  UINTN rows = 0;
  while (NodeTextTable[rows].Formatter != nullptr) ++rows;
  EXPECT_EQ(kNodeTextRows, rows);
  UINTN vendor_rows = 0;
  for (UINTN i = 0; i < rows; ++i) {
    // Starting at i + 1 compares each pair of rows once and keeps a row from being compared with
    // itself.
    for (UINTN j = i + 1; j < rows; ++j) {
      EXPECT_FALSE(NodeTextTable[i].Type == NodeTextTable[j].Type &&
                   NodeTextTable[i].SubType == NodeTextTable[j].SubType)
          << i << " " << j;
    }
    // Row 3 is taken as a vendor row, and its formatter should serve three rows; the hardware,
    // messaging and media vendor nodes share one layout. Reordering the table's first rows would
    // make this count some other formatter, so adjust the index with it.
    if (NodeTextTable[i].Formatter == NodeTextTable[3].Formatter) ++vendor_rows;
  }
  EXPECT_EQ(3u, vendor_rows);
}

TEST_F(DevPathTextTest, NullPathGivesNull) {
  EXPECT_EQ(nullptr, ConvertDevicePathToText(nullptr, FALSE, TRUE));
  EXPECT_THAT(bed.Pool().Live(), IsEmpty());
}

// Malformed nodes: the text stops at the node's end, fields beyond it read as
// zero, and a node shorter than its header ends the text.
TEST_F(DevPathTextTest, MalformedNodesStayInsideTheNode) {
  // The first two rows join a damaged header by hand to the Raw() bytes of a good node. {1, 1, 2,
  // 0} is type 1, subtype 1, length 2, and {1, 1, 0, 0} has length 0, which would keep a walk on
  // the same spot forever if it did not stop. That second row has no end node after it either, so
  // the text must end there.
  struct Case {
    const char* name;
    Bytes path;
    // The text in the default mode. Missing bytes count as zero: the 8-byte hard drive node holds
    // just its partition number and gives HD(1,0,0,0x0,0x0), and an _ADR of bytes 11 22 reads as
    // 0x2211. Half a character at the end of a string is dropped, so 'A', 0, 'B' prints as "A".
    std::string text;
  } cases[] = {
      {"header shorter than 4 ends the text", Cat({DevicePath().PciRoot(0).Raw(), {1, 1, 2, 0}, {0x7F, 0xFF, 4, 0}}),
       "PciRoot(0x0)"},
      {"length 0 ends the text", Cat({DevicePath().Pci(2, 0).Raw(), {1, 1, 0, 0}}), "Pci(0x2,0x0)"},
      {"hard drive of 8 bytes", DevicePath().Node(4, 1, Le32(1)).Bytes(), "HD(1,0,0,0x0,0x0)"},
      {"PCI without its data", DevicePath().Node(1, 1, {}).Bytes(), "Pci(0x0,0x0)"},
      {"ACPI _ADR shorter than its first entry", DevicePath().Node(2, 3, {0x11, 0x22}).Bytes(), "AcpiAdr(0x2211)"},
      {"DNS shorter than its flag", DevicePath().Node(3, 31, {}).Bytes(), "Dns()"},
      {"USB WWID without serial", DevicePath().Node(3, 16, Le16(5)).Bytes(), "UsbWwid(0x0,0x0,0x5,\"\")"},
      {"USB WWID with half a character", DevicePath().Node(3, 16, Cat({Zeros(6), {'A', 0, 'B'}})).Bytes(),
       "UsbWwid(0x0,0x0,0x0,\"A\")"},
      {"file name without terminator", DevicePath().Node(4, 4, Ucs2(u"abc")).Bytes(), "abc"},
      {"file name of odd length", DevicePath().Node(4, 4, Cat({Ucs2(u"ab"), {'c'}})).Bytes(), "ab"},
      {"expanded ACPI strings without terminator",
       DevicePath().Node(2, 2, Cat({Le32(0x0A0541D0), Le32(0), Le32(0), Ascii("HID", false)})).Bytes(),
       "AcpiEx(PNP0A05,@@@0000,0x0,HID,,)"},
      {"BBS description without terminator",
       DevicePath().Node(5, 1, Cat({Le16(5), Le16(0), Ascii("usb", false)})).Bytes(), "BBS(USB,usb,0x0)"},
      {"iSCSI shorter than its fixed part", DevicePath().Node(3, 19, Le16(0)).Bytes(),
       "iSCSI(,0x0,0x0000000000000000,None,None,CHAP_BI,TCP)"},
      {"vendor node shorter than its GUID", DevicePath().Node(1, 4, {0x78, 0x56}).Bytes(),
       "VenHw(00005678-0000-0000-0000-000000000000)"},
      {"IPv6 of 4 bytes", DevicePath().Node(3, 13, {}).Bytes(),
       "IPv6(0000:0000:0000:0000:0000:0000:0000:0000,0x0,Static,0000:0000:0000:0000:0000:0000:0000:0000)"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.text, Text(c.path)) << c.name;
}

// Every allocation the conversion makes is freed when any one of them fails:
// the text's first allocation, its regrowth for the long vendor node, and
// that node's own copy (too long for the stack).
TEST_F(DevPathTextTest, PoolExhaustionGivesNullAndLeavesNothing) {
  // The vendor node's 300 data bytes print as 600 digits, more than the 256 characters the text
  // starts with, so at least one regrowth is certain. Shrinking that node would take away the
  // cases this test is for.
  Bytes path = DevicePath()
                   .PciRoot(0)
                   .Pci(0x1C, 0)
                   .Usb(1, 0)
                   .Node(3, 16, Cat({Le16(3), Le16(1), Le16(2), Ucs2(u"SN12")}))
                   .Uri("http://a/b")
                   .EndInstance()
                   .Nvme(1)
                   .Hd(1, 0x800, 0x1000, kGuid)
                   .Vendor(4, kGuid, Bytes(300, 0xC3))
                   .File(u"\\EFI\\BOOT\\BOOTX64.EFI")
                   .Bytes();
  // Attempts is a running count, so the conversion's own share is the difference of two readings.
  uint64_t before = bed.Pool().Attempts();
  CHAR16* whole = ConvertDevicePathToText(AsPath(path), FALSE, TRUE);
  ASSERT_NE(nullptr, whole);
  uint64_t attempts = bed.Pool().Attempts() - before;
  PoolFree(whole);
  // Guards the loop below: with fewer attempts than the three named above, it would pass without
  // having failed each kind of allocation.
  ASSERT_GE(attempts, 3u);
  for (uint64_t n = 1; n <= attempts; ++n) {
    // FailAt takes an absolute attempt number, hence the current count plus n. If 12 attempts have
    // been made, n = 2 fails the 14th, the second one of this conversion.
    bed.Pool().FailAt(bed.Pool().Attempts() + n);
    // A late failure must give null too, not a text that is cut short.
    EXPECT_EQ(nullptr, ConvertDevicePathToText(AsPath(path), FALSE, TRUE)) << "failing attempt " << n;
    EXPECT_THAT(bed.Pool().Live(), IsEmpty()) << "failing attempt " << n;
    bed.Pool().NoFailures();
  }
  EXPECT_THAT(bed.Pool().errors, IsEmpty());
}

// The text is allocated once for a typical path (256 characters) and grows
// only when an append does not fit: to twice its size, or to what the append
// needs when that is more. An append of a million characters or more is
// beyond the print engine's limit: null, and nothing is left allocated.
TEST_F(DevPathTextTest, AppendGrowsOnlyWhenTheTextDoesNotFit) {
  // An all-zero buffer is the starting state; the first append allocates the text.
  PATH_TEXT_BUFFER b = {};
  // Format arguments are handed over as 64-bit values throughout this test: pointers are cast to
  // UINT64 and the number for %d is written UINT64{12}.
  ASSERT_NE(nullptr, PathTextAppend(&b, u"%a", reinterpret_cast<UINT64>("abcd")));
  EXPECT_EQ(4u, b.Count);
  // Capacity is in bytes and includes room for the terminator, while Count is in characters
  // without it. 256 characters of two bytes give 512.
  EXPECT_EQ(256u * 2, b.Capacity);
  uint64_t attempts = bed.Pool().Attempts();
  std::u16string fill(251, u'f');  // exactly up to the last character before the terminator
  PathTextAppend(&b, u"%s", reinterpret_cast<UINT64>(fill.c_str()));
  EXPECT_EQ(attempts, bed.Pool().Attempts());
  EXPECT_EQ(255u, b.Count);
  // 255 + 3 characters and the terminator need 259 places and there are 256, so the buffer goes to
  // 512 characters with a single new allocation.
  PathTextAppend(&b, u"/%d", UINT64{12});  // one character too many: doubles
  EXPECT_EQ(attempts + 1, bed.Pool().Attempts());
  EXPECT_EQ(512u * 2, b.Capacity);
  EXPECT_EQ(u"abcd" + fill + u"/12", std::u16string(b.Str));
  std::u16string big(2000, u'q');
  PathTextAppend(&b, u"%s", reinterpret_cast<UINT64>(big.c_str()));
  // Doubling 512 gives 1024 characters, but 258 + 2000 + 1 = 2259 are needed, so the need decides
  // the size.
  EXPECT_EQ((258u + 2000 + 1) * 2, b.Capacity);
  EXPECT_EQ(u"abcd" + fill + u"/12" + big, std::u16string(b.Str));
  EXPECT_EQ(2258u, b.Count);
  PoolFree(b.Str);

  constexpr UINTN kLimit = 1000000;
  // One length just below the limit and one exactly on it, so a bound that is off by one fails on
  // one side.
  for (UINTN n : {kLimit - 1, kLimit}) {
    std::u16string huge(n, u'h');
    PATH_TEXT_BUFFER h = {};
    // Puts a character into the buffer first, so that the failing append has an allocated text to
    // release.
    PathTextAppend(&h, u"x");
    CHAR16* text = PathTextAppend(&h, u"%s", reinterpret_cast<UINT64>(huge.c_str()));
    if (n < kLimit) {
      ASSERT_NE(nullptr, text) << n;
      EXPECT_EQ(n + 1, h.Count);
      EXPECT_EQ(u"x" + huge, std::u16string(text));
      PoolFree(text);
    } else {
      EXPECT_EQ(nullptr, text) << n;
      EXPECT_EQ(nullptr, h.Str);
      // The buffer has to remember the failure although Str is null again; if it looked like a
      // fresh one, this append would start a new text that lacks its beginning.
      EXPECT_EQ(nullptr, PathTextAppend(&h, u"y")) << "a failed text stays failed";
    }
    EXPECT_THAT(bed.Pool().Live(), IsEmpty()) << n;
  }
}

// Long paths: several regrowths, and a node whose text is far longer than the
// growth step.
TEST_F(DevPathTextTest, LongPathsAndLargeNodes) {
  DevicePath p;
  std::string expected;
  for (int i = 0; i < 300; ++i) {
    // The masks keep the device within 0 to 31 and the function within 0 to 7, and the expected
    // text below uses the same ones.
    p.Pci(uint8_t(i & 0x1F), uint8_t(i & 7));
    char part[32];
    snprintf(part, sizeof part, "%sPci(0x%X,0x%X)", i ? "/" : "", i & 0x1F, i & 7);
    expected += part;
  }
  // With the 4-byte header the node is 60004 bytes long, which still fits the 16-bit length field.
  // Its 120000 digits stay well below the million characters an append may have.
  Bytes big(60000, 0x5A);
  // Subtype 200 has no formatter of its own, so the node prints as a plain dump, Msg(200,...).
  p.Node(3, 200, big);
  expected += "/Msg(200,";
  for (size_t i = 0; i < big.size(); ++i) expected += "5A";
  expected += ")";
  EXPECT_EQ(expected, Text(p.Bytes()));
}

}  // namespace
