/*
 * Formats printf-like text into an 8-bit or UCS-2 buffer, or just counts its characters.
 * FormatCore walks the format through a Reader, copies plain runs directly, and gathers the flags,
 * width and precision of each conversion into a Conversion. EmitText and EmitNumber lay that field
 * out and write it through Output, which counts characters even when they no longer fit. The
 * public entry points differ in whether formatting stops at a full buffer and in how they state
 * its size. There is no writable shared state, so the time conversion can call back into the
 * formatter.
 */
#include "lib/print/print.h"

#include "lib/base/mem.h"

// Indexed by status: 0 is success, 1 to 5 are the warnings, and error code n is at 5 + n, so error
// 2 is entry 7, "Invalid Parameter". The reserved entries keep the later errors at their places.
const CHAR8* const STATUS_TEXT_TABLE[kStatusTextCount] = {
    "Success",
    "Warning Unknown Glyph",
    "Warning Delete Failure",
    "Warning Write Failure",
    "Warning Buffer Too Small",
    "Warning Stale Data",
    "Load Error",
    "Invalid Parameter",
    "Unsupported",
    "Bad Buffer Size",
    "Buffer Too Small",
    "Not Ready",
    "Device Error",
    "Write Protected",
    "Out of Resources",
    "Volume Corrupt",
    "Volume Full",
    "No Media",
    "Media changed",
    "Not Found",
    "Access Denied",
    "No Response",
    "No mapping",
    "Time out",
    "Not started",
    "Already started",
    "Aborted",
    "ICMP Error",
    "TFTP Error",
    "Protocol Error",
    "Incompatible Version",
    "Security Violation",
    "CRC Error",
    "End of Media",
    "Reserved (29)",
    "Reserved (30)",
    "End of File",
    "Invalid Language",
    "Compromised Data",
};

namespace {

constexpr CHAR8 kDigits[] = "0123456789ABCDEF";
constexpr CHAR8 kNullString[] = "<null string>";
constexpr CHAR8 kNullGuid[] = "<null guid>";
constexpr CHAR8 kNullTime[] = "<null time>";
constexpr CHAR8 kTimeFormat[] = "%02d/%02d/%04d  %02d:%02d";
constexpr CHAR8 kCrLf[] = "\r\n";
constexpr CHAR8 kCr[] = "\r";
// Holds the longest local text, a GUID of 36 characters and its zero, and also the 20 digits of
// the largest 64-bit decimal.
constexpr UINTN kLocalChars = 38;
constexpr UINTN kErrorCodes = 33;
constexpr UINTN kWarningCodes = 5;

enum : UINT32 {
  kLeft = 1u << 0,
  kSign = 1u << 1,
  kBlank = 1u << 2,
  kComma = 1u << 3,
  kLong = 1u << 4,
  kZero = 1u << 5,
  kHex = 1u << 6,
  kWidthGiven = 1u << 7,
  kWideArg = 1u << 8,
  kPrecisionGiven = 1u << 9,
  kUnsigned = 1u << 10,
};

UINTN Min(UINTN A, UINTN B) { return A < B ? A : B; }
UINTN Max(UINTN A, UINTN B) { return A > B ? A : B; }

// Where the characters go. In count-only mode Pos and End are both null, so
// nothing is ever written; every character counts all the same.
struct Output {
  UINT8* pos;
  UINT8* end;
  // Bytes per output character. Room turns it into a shift, so no value but 1 or 2 works.
  UINTN cs;
  UINTN count;

  UINTN Room() const { return static_cast<UINTN>(end - pos) >> (cs - 1); }  // cs is 1 or 2
  void Store(UINT8* P, UINT16 Ch) const {
    P[0] = static_cast<UINT8>(Ch);
    if (cs == 2) P[1] = static_cast<UINT8>(Ch >> 8);
  }
  void Put(UINT16 Ch) {
    ++count;
    if (pos < end) {
      Store(pos, Ch);
      pos += cs;
    }
  }
  // A negative amount (width below precision) produces and counts nothing.
  void Run(UINTN Amount, UINT16 Ch) {
    // Callers pass unsigned differences. Width 5 less precision 8 wraps, and reads as -3 once
    // signed.
    INTN n = static_cast<INTN>(Amount);
    if (n <= 0) return;
    count += static_cast<UINTN>(n);
    // The count above took the full amount; the loop writes just what fits.
    for (UINTN i = Min(static_cast<UINTN>(n), Room()); i > 0; --i) {
      Store(pos, Ch);
      pos += cs;
    }
  }
  // The first N characters of a text (UCS-2 or 8-bit), as far as they fit.
  void Text(const VOID* Chars, bool Wide, UINTN N) {
    count += N;
    UINTN w = Min(N, Room()), step = cs;
    UINT8* p = pos;
    for (UINTN i = 0; i < w; ++i, p += step) {
      UINT16 ch = At(Chars, Wide, i);
      p[0] = static_cast<UINT8>(ch);
      if (step == 2) p[1] = static_cast<UINT8>(ch >> 8);
    }
    pos = p;
  }
  // A text up to its zero, written while it is read; returns its length.
  UINTN Scan(const VOID* Chars, bool Wide) {
    // The room is measured once, and reading goes on after it is used up, because the length
    // returned must be that of the whole text.
    UINTN room = Room(), step = cs, i = 0;
    UINT8* p = pos;
    for (UINT16 ch; (ch = At(Chars, Wide, i)) != 0; ++i) {
      if (i < room) {
        p[0] = static_cast<UINT8>(ch);
        if (step == 2) p[1] = static_cast<UINT8>(ch >> 8);
        p += step;
      }
    }
    pos = p;
    count += i;
    return i;
  }
  // An 8-bit character is zero-extended.
  static UINT16 At(const VOID* Chars, bool Wide, UINTN I) {
    return Wide ? static_cast<const CHAR16*>(Chars)[I] : static_cast<const UINT8*>(Chars)[I];
  }
};

struct Reader {
  const UINT8* p;
  bool wide;
  // Looks without advancing, so a caller that sees the closing zero and does not skip stays on it.
  UINT16 Peek() const { return wide ? *reinterpret_cast<const CHAR16*>(p) : *p; }
  void Skip() { p += wide ? 2 : 1; }
};

struct Conversion {
  UINT32 flags;
  UINTN width;
  // Starts at 1. For numbers it is the least count of digits; for strings it limits the text when
  // given. The emitters change it while laying out the field.
  UINTN precision;
};

// A string text: its characters up to the zero, at most Precision when given.
void EmitText(Output& Out, Conversion& Cv, const VOID* Text, bool Wide) {
  if ((Cv.flags & (kWidthGiven | kPrecisionGiven)) == 0) {
    // No field to lay out: the text goes out as it is read. Precision is 0
    // for strings and 1 otherwise, so only an empty text gets its one space.
    UINTN n = Out.Scan(Text, Wide);
    if (n < Cv.precision) Out.Run(Cv.precision - n, ' ');
    return;
  }
  bool limited = (Cv.flags & kPrecisionGiven) != 0;
  // The limit is tested before the character is read, so a text without a zero is fine when it has
  // at least Precision characters.
  UINTN length = 0;
  while ((!limited || length < Cv.precision) && Output::At(Text, Wide, length) != 0) ++length;
  // From here precision is at least length. "%8.5s" with "abc" gives 3 blanks for the width, 2 for
  // the precision and then the text, 8 characters in all.
  Cv.precision = Max(Cv.precision, length);
  if ((Cv.flags & (kWidthGiven | kLeft)) == kWidthGiven) Out.Run(Cv.width - Cv.precision, ' ');
  Out.Run(Cv.precision - length, ' ');
  Out.Text(Text, Wide, length);
  if ((Cv.flags & (kWidthGiven | kLeft)) == (kWidthGiven | kLeft)) Out.Run(Cv.width - Cv.precision, ' ');
}

// Upper-case hexadecimal digits of V, exactly Digits of them.
CHAR8* HexDigits(CHAR8* P, UINT64 V, UINTN Digits) {
  // Fills backwards from the last digit, keeps leading zeros and adds no closing zero. The
  // returned end lets calls be chained.
  for (UINTN i = Digits; i > 0; --i) {
    P[i - 1] = kDigits[V & 0xF];
    V >>= 4;
  }
  return P + Digits;
}

void EmitNumber(Output& Out, Conversion& Cv, UINT8 Conv, UINT64 Slot) {
  // The order matters: these adjust the flags before the argument is narrowed and the prefix is
  // chosen below.
  if (Conv == 'u') Cv.flags = (Cv.flags & ~kSign) | kUnsigned;
  if (Conv == 'X') Cv.flags |= kZero;
  if (Conv == 'p') Cv.flags = (Cv.flags & ~(kSign | kBlank | kZero)) | kLong | kZero | kHex;
  if (Conv == 'x' || Conv == 'X') Cv.flags |= kHex;

  bool isLong = (Cv.flags & kLong) != 0;
  // Without 'l' just the low 32 bits of the slot count, sign-extended, so whatever is in the upper
  // half has no effect.
  INT64 value = isLong ? static_cast<INT64>(Slot) : static_cast<INT64>(static_cast<INT32>(Slot));
  UINT8 prefix = 0;
  if (Cv.flags & kBlank) prefix = ' ';
  // Tested after the blank, so '+' wins when both flags are given.
  if (Cv.flags & kSign) prefix = '+';

  UINT64 magnitude;
  bool hex = (Cv.flags & kHex) != 0;
  if (hex) {
    Cv.flags &= ~kComma;
    // Undoes the sign extension: "%x" of -1 gives FFFFFFFF, not sixteen digits.
    magnitude = (!isLong && value < 0) ? static_cast<UINT32>(value) : static_cast<UINT64>(value);
  } else {
    // Separators rule out zero fill, and a given precision is replaced by 1.
    if (Cv.flags & kComma) {
      Cv.flags &= ~kZero;
      Cv.precision = 1;
    }
    if (!(Cv.flags & kUnsigned) && value < 0) {
      prefix = '-';
      // Negating in unsigned arithmetic also works for the lowest INT64, whose positive value does
      // not fit in INT64.
      magnitude = 0 - static_cast<UINT64>(value);
    } else if ((Cv.flags & kUnsigned) && !isLong) {
      magnitude = static_cast<UINT32>(value);
    } else {
      magnitude = static_cast<UINT64>(value);
    }
  }

  // Filled from the right, least significant first: shifts for
  // hexadecimal, division by the constant 10 (a multiplication) for decimal.
  CHAR8 digits[kLocalChars];
  CHAR8* d = digits + kLocalChars;
  // Zero with precision 0 yields no digits at all; the default precision of 1 is what makes a
  // plain "%d" of 0 print "0".
  if (magnitude != 0 || Cv.precision != 0) {
    if (hex) {
      do {
        *--d = kDigits[magnitude & 0xF];
        magnitude >>= 4;
      } while (magnitude != 0);
    } else {
      // 32-bit arithmetic once the value fits: a cheaper multiplication.
      for (; magnitude > 0xFFFFFFFF; magnitude /= 10) *--d = static_cast<CHAR8>('0' + magnitude % 10);
      UINT32 v = static_cast<UINT32>(magnitude);
      do {
        *--d = static_cast<CHAR8>('0' + v % 10);
        v /= 10;
      } while (v != 0);
    }
  }
  UINTN n = static_cast<UINTN>(digits + kLocalChars - d);
  bool comma = (Cv.flags & kComma) != 0;
  // Seven digits take (7 - 1) / 3 = 2 commas, 9 characters in all.
  UINTN length = n + (comma && n > 0 ? (n - 1) / 3 : 0);
  // The sign is added to both numbers, so it does not use up a fill zero: "%+.3d" of 5 has
  // precision 4 and length 2, and gives "+005".
  if (prefix != 0) {
    ++length;
    ++Cv.precision;
  }
  // Zero fill is done by raising the precision to the width, unless '-' or a precision was given.
  // "%05d" of -42 has length 3 and precision 5, so two zeros follow the sign: "-0042".
  if ((Cv.flags & (kWidthGiven | kZero | kLeft | kPrecisionGiven)) == (kWidthGiven | kZero)) Cv.precision = Cv.width;

  Cv.precision = Max(Cv.precision, length);
  if ((Cv.flags & (kWidthGiven | kLeft)) == kWidthGiven) Out.Run(Cv.width - Cv.precision, ' ');
  if (prefix != 0) Out.Put(prefix);
  Out.Run(Cv.precision - length, '0');
  if (!comma) {
    Out.Text(d, false, n);
  } else {
    for (UINTN i = 0; i < n; ++i) {
      Out.Put(static_cast<UINT8>(d[i]));
      // Groups of three end at the last digit.
      if (n - 1 - i > 0 && (n - 1 - i) % 3 == 0) Out.Put(',');
    }
  }
  if ((Cv.flags & (kWidthGiven | kLeft)) == (kWidthGiven | kLeft)) Out.Run(Cv.width - Cv.precision, ' ');
}

// Line ends: "\n", "\n\r" and "\r\n" all become one "\r\n"; a lone "\r" stays.
const CHAR8* LineEnd(Reader& Fmt, UINT16 Ch) {
  // Ch has already been skipped, so the reader stands on the character that may complete the pair.
  UINT16 pair = Ch == u'\n' ? u'\r' : u'\n';
  if (Fmt.Peek() == pair) {
    Fmt.Skip();
    return kCrLf;
  }
  return Ch == '\n' ? kCrLf : kCr;
}

// FormatText, and with Whole the measuring form: formatting goes on past End
// without writing, and the result is the whole text's length. Args is read
// as it stands, not copied: a caller that formats twice passes a copy.
UINTN FormatCore(VOID* Buffer, UINTN BufferSize, UINT32 Flags, const VOID* Format, VA_LIST Args, bool Whole) {
  bool countOnly = (Flags & FORMAT_COUNT_ONLY) != 0;
  bool wideFormat = (Flags & FORMAT_WIDE_FORMAT) != 0;
  // A refused call returns 0 and leaves the buffer as it was, without even a closing zero.
  if (BufferSize != 0 && !countOnly && Buffer == nullptr) return 0;
  if ((BufferSize != 0 || countOnly) && Format == nullptr) return 0;
  if (BufferSize > kFormatMaxChars) return 0;
  if (Format != nullptr) {
    // The length helpers stop at kFormatMaxChars + 1, so a format that is too long or has no zero
    // is refused after a bounded read.
    UINTN chars = wideFormat ? WideStrLength(static_cast<const CHAR16*>(Format))
                             : NarrowStrLength(static_cast<const CHAR8*>(Format));
    if (chars > kFormatMaxChars) return 0;
  }
  // Past this point a buffer in use has at least one character, so BufferSize - 1 below cannot
  // wrap.
  if (!countOnly && BufferSize == 0) return 0;

  Output out = {};
  out.cs = (Flags & FORMAT_WIDE_OUTPUT) != 0 ? 2 : 1;
  // Count-only never touches the buffer, whatever its size.
  if (!countOnly) {
    out.pos = static_cast<UINT8*>(Buffer);
    // The last character is kept back for the closing zero.
    out.end = out.pos + (BufferSize - 1) * out.cs;
  }
  bool stopAtEnd = !countOnly && !Whole;
  Reader fmt = {static_cast<const UINT8*>(Format), wideFormat};

  for (;;) {
    // Tested between fields: once the buffer is full, the remaining conversions are not parsed and
    // their arguments are not taken.
    if (stopAtEnd && out.pos >= out.end) break;
    UINT16 ch = fmt.Peek();
    if (ch == 0) break;
    fmt.Skip();
    if (ch != '%' && ch != '\n' && ch != '\r') {
      // A run of plain characters, each a field of one character and no
      // width: the character itself. Kept in locals, as the stores may
      // alias anything.
      UINT8* p = out.pos;
      const UINT8* end = out.end;
      const UINT8* f = fmt.p;
      UINTN cs = out.cs, step = wideFormat ? 2 : 1, n = 0;
      for (;;) {
        ++n;
        if (p < end) {
          p[0] = static_cast<UINT8>(ch);
          if (cs == 2) p[1] = static_cast<UINT8>(ch >> 8);
          p += cs;
        }
        ch = wideFormat ? *reinterpret_cast<const CHAR16*>(f) : *f;
        if (ch == 0 || ch == '%' || ch == '\n' || ch == '\r') break;
        f += step;
      }
      // The reader is left on the character that ended the run, still unread, for the outer loop
      // to handle.
      fmt.p = f;
      out.pos = p;
      out.count += n;
      continue;
    }
    Conversion cv = {0, 0, 1};
    if (ch != '%') {
      EmitText(out, cv, LineEnd(fmt, ch), false);
      continue;
    }

    bool ended = false;
    UINT16 conv = 0;
    while (conv == 0 && !ended) {
      UINT16 c = fmt.Peek();
      if (c == 0) {
        ended = true;
        break;
      }
      fmt.Skip();
      switch (c) {
        case '-':
          cv.flags |= kLeft;
          break;
        case '+':
          cv.flags |= kSign;
          break;
        case ' ':
          cv.flags |= kBlank;
          break;
        case ',':
          cv.flags |= kComma;
          break;
        case 'l':
        case 'L':
          cv.flags |= kLong;
          break;
        case '.':
          cv.flags |= kPrecisionGiven;
          break;
        case '*': {
          // A '*' takes its own 64-bit argument ahead of the value: the width before a '.', the
          // precision after it.
          UINTN v = __builtin_va_arg(Args, UINT64);
          if (cv.flags & kPrecisionGiven) {
            cv.precision = v;
          } else {
            cv.width = v;
            cv.flags |= kWidthGiven;
          }
          break;
        }
        default:
          if (c >= '0' && c <= '9') {
            // The zero is a flag and also the first digit of the width, so "%05d" sets zero fill
            // and width 5. In "%10d" the inner loop takes the zero, and no fill is set.
            if (c == '0' && !(cv.flags & kPrecisionGiven)) cv.flags |= kZero;
            UINTN v = c - '0';
            while (fmt.Peek() >= '0' && fmt.Peek() <= '9') {
              v = v * 10 + (fmt.Peek() - '0');
              fmt.Skip();
            }
            if (cv.flags & kPrecisionGiven) {
              cv.precision = v;
            } else {
              cv.width = v;
              cv.flags |= kWidthGiven;
            }
          } else {
            // A character that is no flag or digit ends the scan and selects the conversion.
            conv = c;
          }
      }
    }
    if (ended) {
      // A lone '%' at the end: only the width fill, then the format ends.
      cv.precision = 0;
      EmitText(out, cv, "", false);
      break;
    }

    CHAR8 local[kLocalChars];
    CHAR16 one[2] = {conv, 0};
    switch (conv) {
      case 'a':
      case 's':
      case 'S': {
        // 's' and 'S' both take UCS-2 text and 'a' takes 8-bit text, whatever the width of the
        // format itself.
        bool wide = conv != 'a';
        if (wide) cv.flags |= kWideArg;
        // Without this the default of 1 would turn an empty string into a space.
        if (!(cv.flags & kPrecisionGiven)) cv.precision = 0;
        const VOID* s = __builtin_va_arg(Args, const VOID*);
        if (s == nullptr) {
          EmitText(out, cv, kNullString, false);
        } else {
          EmitText(out, cv, s, wide);
        }
        break;
      }
      case 'c':
        one[0] = static_cast<CHAR16>(__builtin_va_arg(Args, UINT64));
        // A zero character counts as an empty text, so with the default precision it comes out as
        // one space.
        EmitText(out, cv, one, true);
        break;
      case 'g': {
        const UINT8* g = static_cast<const UINT8*>(__builtin_va_arg(Args, const VOID*));
        if (g == nullptr) {
          EmitText(out, cv, kNullGuid, false);
          break;
        }
        // Registry form: 8-4-4-4-12 upper-case digits, the first three
        // fields little-endian in memory.
        CHAR8* p = HexDigits(local, ReadLe32(g), 8);
        *p++ = '-';
        p = HexDigits(p, ReadLe16(g + 4), 4);
        *p++ = '-';
        p = HexDigits(p, ReadLe16(g + 6), 4);
        // The last eight bytes are printed in memory order, with dashes before bytes 8 and 10.
        for (UINTN i = 8; i < 16; ++i) {
          if (i == 8 || i == 10) *p++ = '-';
          p = HexDigits(p, g[i], 2);
        }
        *p = 0;
        EmitText(out, cv, local, false);
        break;
      }
      case 't': {
        // The parts are formatted into the local buffer by a nested call, each widened to the 64
        // bits the formatter takes per argument. The result is then laid out as one string, so
        // width and precision apply to the whole time.
        const UINT8* t = static_cast<const UINT8*>(__builtin_va_arg(Args, const VOID*));
        if (t == nullptr) {
          EmitText(out, cv, kNullTime, false);
          break;
        }
        // EFI_TIME: Year u16 at 0, Month 2, Day 3, Hour 4, Minute 5.
        FormatToBuffer(local, kLocalChars, 0, kTimeFormat, UINT64{t[2]}, UINT64{t[3]}, UINT64{ReadLe16(t)},
                       UINT64{t[4]}, UINT64{t[5]});
        EmitText(out, cv, local, false);
        break;
      }
      case 'r': {
        UINT64 status = __builtin_va_arg(Args, UINT64);
        UINT64 code = status & ~kEfiErrorBit;
        const CHAR8* text = local;
        // Error 14 picks entry 19, "Not Found". An error bit with code 0, or a code past the
        // table, falls through to the hexadecimal form.
        if ((status & kEfiErrorBit) != 0 && code >= 1 && code <= kErrorCodes) {
          text = STATUS_TEXT_TABLE[kWarningCodes + code];
        } else if ((status & kEfiErrorBit) == 0 && status <= kWarningCodes) {
          text = STATUS_TEXT_TABLE[status];
        } else {
          *HexDigits(local, status & 0xFFFFFFFF, 8) = 0;  // "%08X" of the low half
        }
        EmitText(out, cv, text, false);
        break;
      }
      case 'd':
      case 'u':
      case 'x':
      case 'X':
      case 'p':
        EmitNumber(out, cv, static_cast<UINT8>(conv), __builtin_va_arg(Args, UINT64));
        break;
      case '\n':
      case '\r':
        // A line end right after '%' is still normalised, now with the flags and width collected.
        EmitText(out, cv, LineEnd(fmt, conv), false);
        break;
      default:
        // An unknown conversion character prints itself, which is how "%%" gives "%".
        EmitText(out, cv, one, true);
        break;
    }
  }

  if (countOnly) return out.count;
  UINT8* start = static_cast<UINT8*>(Buffer);
  // The position never passes the end, so the zero fits in the character kept back for it.
  out.pos[0] = 0;
  if (out.cs == 2) out.pos[1] = 0;
  return Whole ? out.count : static_cast<UINTN>(out.pos - start) >> (out.cs - 1);
}

}  // namespace

// A Count of zero or less writes nothing, and filling stops when a whole character no longer fits,
// so half of a 2-byte one is never stored. The result is the position after the last one written.
UINT8* FillChars(UINT8* Position, const UINT8* End, INTN Count, UINT16 Char, UINTN CharSize) {
  for (INTN i = 0; i < Count && Position < End && static_cast<UINTN>(End - Position) >= CharSize; ++i) {
    *Position++ = static_cast<UINT8>(Char);
    if (CharSize == 2) *Position++ = static_cast<UINT8>(Char >> 8);
  }
  return Position;
}

// Null counts as empty. A result of kFormatMaxChars + 1 means no zero was found in the range read,
// not a true length.
UINTN WideStrLength(const CHAR16* String) {
  if (String == nullptr) return 0;
  for (UINTN i = 0; i <= kFormatMaxChars; ++i) {
    if (String[i] == 0) return i;
  }
  return kFormatMaxChars + 1;
}

UINTN NarrowStrLength(const CHAR8* String) {
  if (String == nullptr) return 0;
  for (UINTN i = 0; i <= kFormatMaxChars; ++i) {
    if (String[i] == 0) return i;
  }
  return kFormatMaxChars + 1;
}

// Returns the characters stored, without the closing zero, so cut-off text cannot be told from
// text that just fits.
UINTN FormatText(VOID* Buffer, UINTN BufferSize, UINT32 Flags, const VOID* Format, VA_LIST Args) {
  return FormatCore(Buffer, BufferSize, Flags, Format, Args, false);
}

// With a buffer in use, a result of BufferSize or more means the text was cut off, since the
// closing zero needs a place too.
UINTN FormatTextWhole(VOID* Buffer, UINTN BufferSize, UINT32 Flags, const VOID* Format, VA_LIST Args) {
  return FormatCore(Buffer, BufferSize, Flags, Format, Args, true);
}

// BufferSize is in characters of the output width chosen by Flags, not in bytes.
UINTN FormatToBuffer(VOID* Buffer, UINTN BufferSize, UINT32 Flags, const VOID* Format, ...) {
  VA_LIST args;
  VA_START(args, Format);
  UINTN n = FormatText(Buffer, BufferSize, Flags, Format, args);
  VA_END(args);
  return n;
}

// Here BufferSize is in bytes and is halved to characters; an odd last byte is left out. Both the
// format and the output are UCS-2.
UINTN FormatWide(CHAR16* Buffer, UINTN BufferSize, const CHAR16* Format, ...) {
  VA_LIST args;
  VA_START(args, Format);
  UINTN n = FormatText(Buffer, BufferSize / 2, FORMAT_WIDE_FORMAT | FORMAT_WIDE_OUTPUT, Format, args);
  VA_END(args);
  return n;
}
