#include "lib/print/print.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "uefi/guids.h"

namespace {

// Each char becomes one 16-bit unit with no decoding, which is enough for the ASCII formats and
// results in the table.
std::u16string Widen(const std::string& s) { return std::u16string(s.begin(), s.end()); }

// Month, day, hour and minute are different single digits, so swapped fields or a lost leading
// zero show up in "03/05/2024  07:09". The 30 seconds must not be printed.
const EFI_TIME kTime = {2024, 3, 5, 7, 9, 30, 0, 0, 0, 0, 0};

struct FormatCase {
  const char* format;
  UINT64 arg;
  std::string out;
};

// Lets a pointer travel in the same 64-bit argument slot as a number, so one table can hold both
// kinds.
UINT64 Ptr(const void* p) { return reinterpret_cast<UINT64>(p); }

// Every case is checked three ways: 8-bit, UCS-2 format and output, and
// count-only, which must agree with the written length.
TEST(FormatText, ConversionTable) {
  // Some rows fix rules that are easy to break. "%8X" fills with zeros although "%8x" fills with
  // spaces, and a comma turns zero fill off, so "%,08d" of 123 gives five spaces. The sign counts
  // towards the width: "%05d" of -5 is "-0005". For strings the precision is a minimum as well as
  // a maximum, so "%.5a" of "ab" gains three spaces. An unknown status prints the low 32 bits as
  // eight hex digits. A format that ends inside a conversion prints just the padding it has
  // collected.
  const FormatCase cases[] = {
      {"%08x", 0x1234, "00001234"},
      {"%8x", 0x1234, "    1234"},
      {"%x", 255, "FF"},
      {"%X", 255, "FF"},
      {"%8X", 255, "000000FF"},
      {"%05d", static_cast<UINT64>(-5), "-0005"},
      {"%5d", static_cast<UINT64>(-5), "   -5"},
      {"%-5d", static_cast<UINT64>(-5), "-5   "},
      {"%,d", 1234567, "1,234,567"},
      {"%,d", 123, "123"},
      {"%,d", 1234, "1,234"},
      {"%,08d", 123, "     123"},
      {"%+x", 255, "+FF"},
      {"%+d", 7, "+7"},
      {"% d", 7, " 7"},
      {"%+ d", 7, "+7"},
      {"%.0d", 0, ""},
      {"%d", 0, "0"},
      {"%u", 0xFFFFFFFFu, "4294967295"},
      {"%+u", 3, "3"},
      {"%lu", ~UINT64{0}, "18446744073709551615"},
      {"%ld", 0x8000000000000000ULL, "-9223372036854775808"},
      {"%d", 0xFFFFFFFF00000007ULL, "7"},  // the high half of the slot is not read
      {"%x", 0xFFFFFFFFu, "FFFFFFFF"},
      {"%lx", ~UINT64{0}, "FFFFFFFFFFFFFFFF"},
      {"%016lx", 0xABC, "0000000000000ABC"},
      {"%p", 0x1234, "1234"},
      {"%.4d", 12, "0012"},
      {"%6.4d", 12, "  0012"},
      {"%-6.4x", 0xA, "000A  "},
      {"%.3a", Ptr("abcdef"), "abc"},
      {"%.5a", Ptr("ab"), "   ab"},
      {"%5a", Ptr("ab"), "   ab"},
      {"%-5a|", Ptr("ab"), "ab   |"},
      {"%a", Ptr(""), ""},
      {"%a", 0, "<null string>"},
      {"%s", Ptr(u"wide"), "wide"},
      {"%S", Ptr(u"wide"), "wide"},
      {"%s", 0, "<null string>"},
      {"%c", 0, " "},
      {"%c", 0x10041, "A"},  // low 16 bits only
      {"%3c", 'z', "  z"},
      {"%r", 0x8000000000000002ULL, "Invalid Parameter"},
      {"%r", 0x800000000000001FULL, "End of File"},
      {"%r", 0x8000000000000021ULL, "Compromised Data"},
      {"%r", 0x8000000000000022ULL, "00000022"},
      {"%r", 0x8000000000000000ULL, "00000000"},
      {"%r", 0, "Success"},
      {"%r", 5, "Warning Stale Data"},
      {"%r", 6, "00000006"},
      {"%g", Ptr(&gEfiGlobalVariableGuid), "8BE4DF61-93CA-11D2-AA0D-00E098032B8C"},
      {"%g", 0, "<null guid>"},
      {"%t", Ptr(&kTime), "03/05/2024  07:09"},
      {"%t", 0, "<null time>"},
      {"%%", 0, "%"},
      {"%q", 0, "q"},
      {"%4%", 0, "   %"},
      {"a\nb", 0, "a\r\nb"},
      {"a\n\rb", 0, "a\r\nb"},
      {"a\r\nb", 0, "a\r\nb"},
      {"a\rb", 0, "a\rb"},
      {"a\n\nb", 0, "a\r\n\r\nb"},
      {"ab%", 0, "ab"},
      {"ab%3", 0, "ab   "},
      {"x%-l", 0, "x"},
  };
  for (const FormatCase& c : cases) {
    // The longest expected result is the 36-character GUID, so 128 leaves room and no row is cut.
    char narrow[128];
    UINTN n = FormatToBuffer(narrow, sizeof narrow, 0, c.format, c.arg);
    EXPECT_EQ(c.out, std::string(narrow)) << c.format;
    EXPECT_EQ(c.out.size(), n) << c.format;

    std::u16string wfmt = Widen(c.format);
    char16_t wide[128];
    // The size argument counts characters, not bytes: 128 stands for 256 bytes here. FormatWide
    // differs, as it takes bytes.
    n = FormatToBuffer(wide, 128, FORMAT_WIDE_FORMAT | FORMAT_WIDE_OUTPUT, wfmt.c_str(), c.arg);
    EXPECT_EQ(Widen(c.out), std::u16string(wide)) << c.format;
    EXPECT_EQ(c.out.size(), n) << c.format;

    EXPECT_EQ(c.out.size(), FormatToBuffer(nullptr, 0, FORMAT_COUNT_ONLY, c.format, c.arg)) << c.format;
  }
}

TEST(FormatText, StarTakesWidthAndPrecisionFromArguments) {
  char buf[32];
  EXPECT_EQ(6u, FormatToBuffer(buf, sizeof buf, 0, "%*d", UINT64{6}, UINT64{42}));
  EXPECT_STREQ("    42", buf);
  EXPECT_EQ(2u, FormatToBuffer(buf, sizeof buf, 0, "%.*a", UINT64{2}, Ptr("hello")));
  EXPECT_STREQ("he", buf);
  // Both stars, then the conversions behind them: each argument is taken in
  // format order, as the C library's printf takes them.
  struct Case {
    const char* ours;
    const char* c;  // the same fields for snprintf
  } cases[] = {
      {"%*.*d|%d", "%*.*d|%d"}, {"%-*.*d|%d", "%-*.*d|%d"}, {"%0*d|%d", "%0*d|%d"},
      {"%*.*a|%d", "%*.*s|%d"}, {"%-*.*a|%d", "%-*.*s|%d"},
  };
  for (const Case& c : cases) {
    char witness[32];
    if (std::strstr(c.c, "s|") != nullptr) {
      std::snprintf(witness, sizeof witness, c.c, 8, 3, "hello", 7);
      FormatToBuffer(buf, sizeof buf, 0, c.ours, UINT64{8}, UINT64{3}, Ptr("hello"), UINT64{7});
    } else if (std::strstr(c.c, ".*") != nullptr) {
      std::snprintf(witness, sizeof witness, c.c, 7, 4, 42, 7);
      FormatToBuffer(buf, sizeof buf, 0, c.ours, UINT64{7}, UINT64{4}, UINT64{42}, UINT64{7});
    } else {
      std::snprintf(witness, sizeof witness, c.c, 5, 42, 7);
      FormatToBuffer(buf, sizeof buf, 0, c.ours, UINT64{5}, UINT64{42}, UINT64{7});
    }
    EXPECT_STREQ(witness, buf) << c.ours;
  }
}

TEST(FormatText, WideTextToNarrowOutputKeepsLowByte) {
  char buf[8];
  // U+0141 is cut to 0x41 and U+0142 to 0x42. The zero at index 2 shows that each wide character
  // became a single byte.
  FormatToBuffer(buf, sizeof buf, 0, "%s", Ptr(u"\u0141\u0142"));
  EXPECT_EQ('\x41', buf[0]);
  EXPECT_EQ('\x42', buf[1]);
  EXPECT_EQ(0, buf[2]);
}

TEST(FormatWide, BootOptionName) {
  char16_t buf[16];
  for (auto& c : buf) c = 0xEEEE;
  EXPECT_EQ(8u, FormatWide(buf, 32, u"Boot%04X", UINT64{10}));
  EXPECT_EQ(u"Boot000A", std::u16string(buf));
  // Eight characters and the zero fill indexes 0 to 8, so index 9 is the first that must keep its
  // marker.
  EXPECT_EQ(0xEEEE, buf[9]);
  // The size is in bytes: 10 bytes hold four characters and the zero.
  EXPECT_EQ(4u, FormatWide(buf, 10, u"Boot%04X", UINT64{10}));
  EXPECT_EQ(u"Boot", std::u16string(buf));
}

TEST(FormatText, CutsAtEndAndStillTerminates) {
  struct Case {
    UINT32 flags;
    // Bytes per output character. It scales the indexes below because the buffer is held as bytes
    // in both modes.
    UINTN cs;
  } modes[] = {{0, 1}, {FORMAT_WIDE_OUTPUT, 2}};
  for (const Case& m : modes) {
    std::vector<UINT8> buf(16, 0xEE);
    EXPECT_EQ(3u, FormatToBuffer(buf.data(), 4, m.flags, "abcdef"));
    EXPECT_EQ('a', buf[0]);
    EXPECT_EQ('c', buf[2 * m.cs]);
    EXPECT_EQ(0, buf[3 * m.cs]);
    EXPECT_EQ(0xEE, buf[4 * m.cs]) << "wrote past the buffer";
    // A fill that runs into the end stops there too.
    buf.assign(16, 0xEE);
    // The full result would be 19 spaces and a digit. Size 5 leaves room for four spaces and the
    // zero, and the return value counts only what was stored.
    EXPECT_EQ(4u, FormatToBuffer(buf.data(), 5, m.flags, "%20d", UINT64{1}));
    EXPECT_EQ(0xEE, buf[5 * m.cs]);
    buf.assign(16, 0xEE);
    // Size 1 is valid and still gets a terminator. The result is 0, as for rejected arguments, but
    // those leave the buffer untouched.
    EXPECT_EQ(0u, FormatToBuffer(buf.data(), 1, m.flags, "abc"));
    EXPECT_EQ(0, buf[0]);
    EXPECT_EQ(0xEE, buf[m.cs]);
  }
}

TEST(FormatText, CountOnlySizesTheWritingCall) {
  std::u16string fmt = u"%s/%a:%08x|%g";
  std::u16string long_text(3000, u'q');
  UINTN n = FormatToBuffer(nullptr, 0, FORMAT_COUNT_ONLY | FORMAT_WIDE_FORMAT | FORMAT_WIDE_OUTPUT, fmt.c_str(),
                           Ptr(long_text.c_str()), Ptr("narrow"), UINT64{0xBEEF}, Ptr(&gEfiGlobalVariableGuid));
  EXPECT_EQ(3000u + 1 + 6 + 1 + 8 + 1 + 36, n);
  // The count leaves out the terminator, hence n + 1. Here n is 3053, so the buffer has 3054
  // characters.
  std::vector<char16_t> buf(n + 1, 0xEEEE);
  EXPECT_EQ(n, FormatToBuffer(buf.data(), n + 1, FORMAT_WIDE_FORMAT | FORMAT_WIDE_OUTPUT, fmt.c_str(),
                              Ptr(long_text.c_str()), Ptr("narrow"), UINT64{0xBEEF}, Ptr(&gEfiGlobalVariableGuid)));
  EXPECT_EQ(0, buf[n]);
  EXPECT_EQ(u"/narrow:0000BEEF|8BE4DF61-93CA-11D2-AA0D-00E098032B8C", std::u16string(buf.data() + 3000));
  // Count-only leaves a given buffer alone.
  char untouched[4] = {'x', 'x', 'x', 'x'};
  EXPECT_EQ(5u, FormatToBuffer(untouched, 4, FORMAT_COUNT_ONLY, "hello"));
  EXPECT_EQ('x', untouched[0]);
}

TEST(FormatText, BadArgumentsGiveZeroAndNoOutput) {
  std::string too_long(kFormatMaxChars + 1, 'a');
  std::string at_limit(kFormatMaxChars, 'a');
  struct Case {
    const char* name;
    bool buffer;
    UINTN size;
    UINT32 flags;
    // Each row is rejected before output starts, so not even a terminator may replace the first
    // 'x'.
    const char* format;
  } cases[] = {
      {"null buffer with a size", false, 8, 0, "abc"},
      {"null format", true, 8, 0, nullptr},
      {"null format, count only", false, 0, FORMAT_COUNT_ONLY, nullptr},
      {"size above the limit", true, kFormatMaxChars + 1, 0, "abc"},
      {"size 0 when writing", true, 0, 0, "abc"},
      {"format above the limit", true, 8, 0, too_long.c_str()},
      {"format above the limit, count only", false, 0, FORMAT_COUNT_ONLY, too_long.c_str()},
  };
  for (const Case& c : cases) {
    char buf[8] = {'x', 'x', 'x', 'x', 'x', 'x', 'x', 'x'};
    EXPECT_EQ(0u, FormatToBuffer(c.buffer ? buf : nullptr, c.size, c.flags, c.format)) << c.name;
    EXPECT_EQ('x', buf[0]) << c.name;
  }
  // A format of exactly kFormatMaxChars characters is still accepted; one more is rejected above.
  EXPECT_EQ(kFormatMaxChars, FormatToBuffer(nullptr, 0, FORMAT_COUNT_ONLY, at_limit.c_str()));
}

TEST(FormatText, StringLengthsStopAtTheLimit) {
  EXPECT_EQ(0u, WideStrLength(nullptr));
  EXPECT_EQ(0u, NarrowStrLength(nullptr));
  EXPECT_EQ(0u, WideStrLength(u""));
  EXPECT_EQ(3u, NarrowStrLength("abc"));
  std::vector<char16_t> wide(kFormatMaxChars + 1, u'w');  // no zero inside
  // A result one above the limit means "too long", which keeps it distinct from a string that just
  // fits. The scan must not read beyond that many elements, as the array ends there.
  EXPECT_EQ(kFormatMaxChars + 1, WideStrLength(wide.data()));
  std::vector<char> narrow(kFormatMaxChars + 1, 'n');
  EXPECT_EQ(kFormatMaxChars + 1, NarrowStrLength(narrow.data()));
  narrow.back() = 0;
  EXPECT_EQ(kFormatMaxChars, NarrowStrLength(narrow.data()));
}

TEST(FillChars, WritesCountCharactersUpToEnd) {
  UINT8 buf[8];
  struct Case {
    INTN count;
    UINTN size;
    // Byte offset of the end from the start of buf, not a character count.
    UINTN end;
    std::vector<UINT8> out;
  } cases[] = {
      {3, 2, 8, {0x34, 0x12, 0x34, 0x12, 0x34, 0x12, 0xEE, 0xEE}},
      {3, 1, 8, {0x34, 0x34, 0x34, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE}},
      {9, 2, 5, {0x34, 0x12, 0x34, 0x12, 0xEE, 0xEE, 0xEE, 0xEE}},
      {0, 1, 8, {0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE}},
      {-4, 1, 8, {0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE}},
  };
  for (const Case& c : cases) {
    for (auto& b : buf) b = 0xEE;
    UINT8* pos = FillChars(buf, buf + c.end, c.count, 0x1234, c.size);
    EXPECT_THAT(std::vector<UINT8>(buf, buf + 8), ::testing::ElementsAreArray(c.out)) << c.count;
    UINTN written = 0;
    // Counts the bytes the row expects to change, which works because neither 0x34 nor 0x12 equals
    // the marker. The returned position must lie just behind them.
    for (UINT8 b : c.out) written += b != 0xEE;
    EXPECT_EQ(buf + written, pos);
  }
}

}  // namespace
