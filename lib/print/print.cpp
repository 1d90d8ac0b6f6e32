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
  kPrecisionGiven = 1u << 8,
  kUnsigned = 1u << 9,
};

UINTN Min(UINTN A, UINTN B) { return A < B ? A : B; }
UINTN Max(UINTN A, UINTN B) { return A > B ? A : B; }

// Where the characters go. In count-only mode Pos and End are both null, so
// nothing is ever written; every character counts all the same.
struct Output {
  UINT8* Pos;
  UINT8* End;
  UINTN CharSize;  // 1 or 2
  UINTN Count;

  UINTN Room() const { return static_cast<UINTN>(End - Pos) >> (CharSize - 1); }
  void Store(UINT8* P, UINT16 Ch) const {
    P[0] = static_cast<UINT8>(Ch);
    if (CharSize == 2) P[1] = static_cast<UINT8>(Ch >> 8);
  }
  void Put(UINT16 Ch) {
    ++Count;
    if (Pos < End) {
      Store(Pos, Ch);
      Pos += CharSize;
    }
  }
  // A negative amount (width below precision) produces and counts nothing.
  void Run(UINTN Amount, UINT16 Ch) {
    INTN n = static_cast<INTN>(Amount);
    if (n <= 0) return;
    Count += static_cast<UINTN>(n);
    for (UINTN i = Min(static_cast<UINTN>(n), Room()); i > 0; --i) {
      Store(Pos, Ch);
      Pos += CharSize;
    }
  }
  // The first N characters of a text (UCS-2 or 8-bit), as far as they fit.
  void Text(const VOID* Chars, bool Wide, UINTN N) {
    Count += N;
    UINTN w = Min(N, Room()), step = CharSize;
    UINT8* p = Pos;
    for (UINTN i = 0; i < w; ++i, p += step) {
      UINT16 ch = At(Chars, Wide, i);
      p[0] = static_cast<UINT8>(ch);
      if (step == 2) p[1] = static_cast<UINT8>(ch >> 8);
    }
    Pos = p;
  }
  // A text up to its zero, written while it is read; returns its length.
  UINTN Scan(const VOID* Chars, bool Wide) {
    UINTN room = Room(), step = CharSize, i = 0;
    UINT8* p = Pos;
    for (UINT16 ch; (ch = At(Chars, Wide, i)) != 0; ++i) {
      if (i < room) {
        p[0] = static_cast<UINT8>(ch);
        if (step == 2) p[1] = static_cast<UINT8>(ch >> 8);
        p += step;
      }
    }
    Pos = p;
    Count += i;
    return i;
  }
  // An 8-bit character is zero-extended.
  static UINT16 At(const VOID* Chars, bool Wide, UINTN I) {
    return Wide ? static_cast<const CHAR16*>(Chars)[I] : static_cast<const UINT8*>(Chars)[I];
  }
};

// The format string, 8-bit or UCS-2, read one character at a time.
struct Reader {
  const UINT8* Pos;
  bool Wide;
  UINT16 Peek() const { return Wide ? *reinterpret_cast<const CHAR16*>(Pos) : *Pos; }
  void Skip() { Pos += Wide ? 2 : 1; }
};

// One %-conversion's flags, field width and precision.
struct Conversion {
  UINT32 Flags;
  UINTN Width;
  UINTN Precision;
};

// A string text: its characters up to the zero, at most Precision when given.
void EmitText(Output& Out, Conversion& Cv, const VOID* Text, bool Wide) {
  if ((Cv.Flags & (kWidthGiven | kPrecisionGiven)) == 0) {
    // No field to lay out: the text goes out as it is read. Precision is 0
    // for strings and 1 otherwise, so only an empty text gets its one space.
    UINTN n = Out.Scan(Text, Wide);
    if (n < Cv.Precision) Out.Run(Cv.Precision - n, ' ');
    return;
  }
  bool limited = (Cv.Flags & kPrecisionGiven) != 0;
  UINTN length = 0;
  while ((!limited || length < Cv.Precision) && Output::At(Text, Wide, length) != 0) ++length;
  Cv.Precision = Max(Cv.Precision, length);
  if ((Cv.Flags & (kWidthGiven | kLeft)) == kWidthGiven) Out.Run(Cv.Width - Cv.Precision, ' ');
  Out.Run(Cv.Precision - length, ' ');
  Out.Text(Text, Wide, length);
  if ((Cv.Flags & (kWidthGiven | kLeft)) == (kWidthGiven | kLeft)) Out.Run(Cv.Width - Cv.Precision, ' ');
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

// %d %u %x %X %p: the argument's 64-bit slot, read as 32 bits without 'l'.
void EmitNumber(Output& Out, Conversion& Cv, UINT8 Conv, UINT64 Slot) {
  if (Conv == 'u') Cv.Flags = (Cv.Flags & ~kSign) | kUnsigned;
  if (Conv == 'X') Cv.Flags |= kZero;
  if (Conv == 'p') Cv.Flags = (Cv.Flags & ~(kSign | kBlank | kZero)) | kLong | kZero | kHex;
  if (Conv == 'x' || Conv == 'X') Cv.Flags |= kHex;

  bool isLong = (Cv.Flags & kLong) != 0;
  INT64 value = isLong ? static_cast<INT64>(Slot) : static_cast<INT64>(static_cast<INT32>(Slot));
  UINT8 prefix = 0;
  if (Cv.Flags & kBlank) prefix = ' ';
  if (Cv.Flags & kSign) prefix = '+';

  UINT64 magnitude;
  bool hex = (Cv.Flags & kHex) != 0;
  if (hex) {
    Cv.Flags &= ~kComma;
    magnitude = (!isLong && value < 0) ? static_cast<UINT32>(value) : static_cast<UINT64>(value);
  } else {
    if (Cv.Flags & kComma) {
      Cv.Flags &= ~kZero;
      Cv.Precision = 1;
    }
    if (!(Cv.Flags & kUnsigned) && value < 0) {
      prefix = '-';
      magnitude = 0 - static_cast<UINT64>(value);
    } else if ((Cv.Flags & kUnsigned) && !isLong) {
      magnitude = static_cast<UINT32>(value);
    } else {
      magnitude = static_cast<UINT64>(value);
    }
  }

  // Filled from the right, least significant first: shifts for
  // hexadecimal, division by the constant 10 (a multiplication) for decimal.
  CHAR8 digits[kLocalChars];
  CHAR8* d = digits + kLocalChars;
  if (magnitude != 0 || Cv.Precision != 0) {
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
  bool comma = (Cv.Flags & kComma) != 0;
  UINTN length = n + (comma && n > 0 ? (n - 1) / 3 : 0);
  if (prefix != 0) {
    ++length;
    ++Cv.Precision;
  }
  if ((Cv.Flags & (kWidthGiven | kZero | kLeft | kPrecisionGiven)) == (kWidthGiven | kZero)) Cv.Precision = Cv.Width;

  Cv.Precision = Max(Cv.Precision, length);
  if ((Cv.Flags & (kWidthGiven | kLeft)) == kWidthGiven) Out.Run(Cv.Width - Cv.Precision, ' ');
  if (prefix != 0) Out.Put(prefix);
  Out.Run(Cv.Precision - length, '0');
  if (!comma) {
    Out.Text(d, false, n);
  } else {
    for (UINTN i = 0; i < n; ++i) {
      Out.Put(static_cast<UINT8>(d[i]));
      // Groups of three end at the last digit.
      if (n - 1 - i > 0 && (n - 1 - i) % 3 == 0) Out.Put(',');
    }
  }
  if ((Cv.Flags & (kWidthGiven | kLeft)) == (kWidthGiven | kLeft)) Out.Run(Cv.Width - Cv.Precision, ' ');
}

// %a (8-bit) and %s %S (UCS-2): the whole text unless a precision cuts it.
void EmitString(Output& Out, Conversion& Cv, const VOID* Text, bool Wide) {
  if (!(Cv.Flags & kPrecisionGiven)) Cv.Precision = 0;
  if (Text == nullptr) {
    EmitText(Out, Cv, kNullString, false);
  } else {
    EmitText(Out, Cv, Text, Wide);
  }
}

// %c, and any character that is no conversion: the character itself.
void EmitChar(Output& Out, Conversion& Cv, UINT64 Slot) {
  CHAR16 one[2] = {static_cast<CHAR16>(Slot), 0};
  EmitText(Out, Cv, one, true);
}

// %g: registry form, 8-4-4-4-12 upper-case digits, the first three fields
// little-endian in memory.
void EmitGuid(Output& Out, Conversion& Cv, const UINT8* Guid) {
  if (Guid == nullptr) {
    EmitText(Out, Cv, kNullGuid, false);
    return;
  }
  CHAR8 text[kLocalChars];
  CHAR8* p = HexDigits(text, ReadLe32(Guid), 8);
  *p++ = '-';
  p = HexDigits(p, ReadLe16(Guid + 4), 4);
  *p++ = '-';
  p = HexDigits(p, ReadLe16(Guid + 6), 4);
  for (UINTN i = 8; i < 16; ++i) {
    if (i == 8 || i == 10) *p++ = '-';
    p = HexDigits(p, Guid[i], 2);
  }
  *p = 0;
  EmitText(Out, Cv, text, false);
}

// %t: an EFI_TIME as month/day/year hour:minute.
void EmitTime(Output& Out, Conversion& Cv, const UINT8* Time) {
  if (Time == nullptr) {
    EmitText(Out, Cv, kNullTime, false);
    return;
  }
  // EFI_TIME: Year u16 at 0, Month 2, Day 3, Hour 4, Minute 5.
  CHAR8 text[kLocalChars];
  FormatToBuffer(text, kLocalChars, 0, kTimeFormat, UINT64{Time[2]}, UINT64{Time[3]}, UINT64{ReadLe16(Time)},
                 UINT64{Time[4]}, UINT64{Time[5]});
  EmitText(Out, Cv, text, false);
}

// %r: the status's text, or "%08X" of its low half for a value without one.
void EmitStatus(Output& Out, Conversion& Cv, UINT64 Status) {
  UINT64 code = Status & ~kEfiErrorBit;
  CHAR8 hex[kLocalChars];
  const CHAR8* text = hex;
  if ((Status & kEfiErrorBit) != 0 && code >= 1 && code <= kErrorCodes) {
    text = STATUS_TEXT_TABLE[kWarningCodes + code];
  } else if ((Status & kEfiErrorBit) == 0 && Status <= kWarningCodes) {
    text = STATUS_TEXT_TABLE[Status];
  } else {
    *HexDigits(hex, Status & 0xFFFFFFFF, 8) = 0;
  }
  EmitText(Out, Cv, text, false);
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

// A run of plain characters from Ch on, each a field of one character and no
// width: the character itself. Kept in locals, as the stores may alias
// anything.
void EmitPlainRun(Output& Out, Reader& Fmt, UINT16 Ch) {
  UINT8* p = Out.Pos;
  const UINT8* end = Out.End;
  const UINT8* f = Fmt.Pos;
  UINTN cs = Out.CharSize, step = Fmt.Wide ? 2 : 1, n = 0;
  for (;;) {
    ++n;
    if (p < end) {
      p[0] = static_cast<UINT8>(Ch);
      if (cs == 2) p[1] = static_cast<UINT8>(Ch >> 8);
      p += cs;
    }
    Ch = Fmt.Wide ? *reinterpret_cast<const CHAR16*>(f) : *f;
    if (Ch == 0 || Ch == '%' || Ch == '\n' || Ch == '\r') break;
    f += step;
  }
  Fmt.Pos = f;
  Out.Pos = p;
  Out.Count += n;
}

// A width, or a precision once '.' was read.
void SetWidthOrPrecision(Conversion& Cv, UINTN Value) {
  if (Cv.Flags & kPrecisionGiven) {
    Cv.Precision = Value;
  } else {
    Cv.Width = Value;
    Cv.Flags |= kWidthGiven;
  }
}

// Reads flags, width and precision behind a '%' up to the conversion
// character and returns it; 0 when the format ends first. A '*' is returned
// too: the caller sets the width or precision from its next argument and
// reads on.
UINT16 ReadSpec(Reader& Fmt, Conversion& Cv) {
  for (;;) {
    UINT16 c = Fmt.Peek();
    if (c == 0) return 0;
    Fmt.Skip();
    switch (c) {
      case '-':
        Cv.Flags |= kLeft;
        break;
      case '+':
        Cv.Flags |= kSign;
        break;
      case ' ':
        Cv.Flags |= kBlank;
        break;
      case ',':
        Cv.Flags |= kComma;
        break;
      case 'l':
      case 'L':
        Cv.Flags |= kLong;
        break;
      case '.':
        Cv.Flags |= kPrecisionGiven;
        break;
      default: {
        if (c < '0' || c > '9') return c;  // '*' among them
        if (c == '0' && !(Cv.Flags & kPrecisionGiven)) Cv.Flags |= kZero;
        UINTN v = c - '0';
        while (Fmt.Peek() >= '0' && Fmt.Peek() <= '9') {
          v = v * 10 + (Fmt.Peek() - '0');
          Fmt.Skip();
        }
        SetWidthOrPrecision(Cv, v);
      }
    }
  }
}

// FormatText, and with Whole the measuring form: formatting goes on past End
// without writing, and the result is the whole text's length. Args is read
// as it stands, not copied: a caller that formats twice passes a copy. Every
// argument is fetched here, in format order: the emitters get its value.
UINTN FormatCore(VOID* Buffer, UINTN BufferSize, UINT32 Flags, const VOID* Format, VA_LIST Args, bool Whole) {
  bool countOnly = (Flags & FORMAT_COUNT_ONLY) != 0;
  bool wideFormat = (Flags & FORMAT_WIDE_FORMAT) != 0;
  if (BufferSize != 0 && !countOnly && Buffer == nullptr) return 0;
  if ((BufferSize != 0 || countOnly) && Format == nullptr) return 0;
  if (BufferSize > kFormatMaxChars) return 0;
  if (Format != nullptr) {
    UINTN chars = wideFormat ? WideStrLength(static_cast<const CHAR16*>(Format))
                             : NarrowStrLength(static_cast<const CHAR8*>(Format));
    if (chars > kFormatMaxChars) return 0;
  }
  if (!countOnly && BufferSize == 0) return 0;

  Output out = {};
  out.CharSize = (Flags & FORMAT_WIDE_OUTPUT) != 0 ? 2 : 1;
  // Count-only never touches the buffer, whatever its size.
  if (!countOnly) {
    out.Pos = static_cast<UINT8*>(Buffer);
    out.End = out.Pos + (BufferSize - 1) * out.CharSize;
  }
  bool stopAtEnd = !countOnly && !Whole;
  Reader fmt = {static_cast<const UINT8*>(Format), wideFormat};

  for (;;) {
    if (stopAtEnd && out.Pos >= out.End) break;
    UINT16 ch = fmt.Peek();
    if (ch == 0) break;
    fmt.Skip();
    if (ch != '%' && ch != '\n' && ch != '\r') {
      EmitPlainRun(out, fmt, ch);
      continue;
    }
    Conversion cv = {0, 0, 1};
    if (ch != '%') {
      EmitText(out, cv, LineEnd(fmt, ch), false);
      continue;
    }
    UINT16 conv;
    while ((conv = ReadSpec(fmt, cv)) == '*') SetWidthOrPrecision(cv, __builtin_va_arg(Args, UINT64));
    if (conv == 0) {
      // A lone '%' at the end: only the width fill, then the format ends.
      cv.Precision = 0;
      EmitText(out, cv, "", false);
      break;
    }
    switch (conv) {
      case 'a':
        EmitString(out, cv, __builtin_va_arg(Args, const VOID*), false);
        break;
      case 's':
      case 'S':
        EmitString(out, cv, __builtin_va_arg(Args, const VOID*), true);
        break;
      case 'c':
        EmitChar(out, cv, __builtin_va_arg(Args, UINT64));
        break;
      case 'g':
        EmitGuid(out, cv, static_cast<const UINT8*>(__builtin_va_arg(Args, const VOID*)));
        break;
      case 't':
        EmitTime(out, cv, static_cast<const UINT8*>(__builtin_va_arg(Args, const VOID*)));
        break;
      case 'r':
        EmitStatus(out, cv, __builtin_va_arg(Args, UINT64));
        break;
      case 'd':
      case 'u':
      case 'x':
      case 'X':
      case 'p':
        EmitNumber(out, cv, static_cast<UINT8>(conv), __builtin_va_arg(Args, UINT64));
        break;
      case '\n':
      case '\r':
        EmitText(out, cv, LineEnd(fmt, conv), false);
        break;
      default:
        EmitChar(out, cv, conv);
        break;
    }
  }

  if (countOnly) return out.Count;
  UINT8* start = static_cast<UINT8*>(Buffer);
  out.Pos[0] = 0;
  if (out.CharSize == 2) out.Pos[1] = 0;
  return Whole ? out.Count : static_cast<UINTN>(out.Pos - start) >> (out.CharSize - 1);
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
