#include "lib/print/print.h"

#include "lib/base/mem.h"

const CHAR8* const STATUS_TEXT_TABLE[STATUS_TEXT_COUNT] = {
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
constexpr CHAR8 kGuidFormat[] = "%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x";
constexpr CHAR8 kTimeFormat[] = "%02d/%02d/%04d  %02d:%02d";
constexpr CHAR8 kStatusFormat[] = "%08X";
constexpr CHAR8 kCrLf[] = "\r\n";
constexpr CHAR8 kCr[] = "\r";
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

struct Output {
  UINT8* pos;
  const UINT8* end;
  UINTN cs;
  UINTN count;
  bool write;

  void Put(UINT16 ch) {
    ++count;
    if (write && pos < end) {
      pos[0] = static_cast<UINT8>(ch);
      if (cs == 2) pos[1] = static_cast<UINT8>(ch >> 8);
      pos += cs;
    }
  }
  // A negative amount (width below precision) produces and counts nothing.
  void Run(UINTN amount, UINT16 ch) {
    INTN n = static_cast<INTN>(amount);
    if (n <= 0) return;
    count += static_cast<UINTN>(n);
    if (write) pos = FillChars(pos, end, n, ch, cs);
  }
};

struct Reader {
  const UINT8* p;
  bool wide;
  UINT16 Peek() const { return wide ? *reinterpret_cast<const CHAR16*>(p) : *p; }
  void Skip() { p += wide ? 2 : 1; }
};

struct Conversion {
  UINT32 flags;
  UINTN width;
  UINTN precision;
};

UINTN Max(UINTN a, UINTN b) { return a > b ? a : b; }

// A string text: its characters up to the zero, at most Precision when given.
void EmitText(Output& out, Conversion& cv, const VOID* text, bool wide) {
  const UINT8* b = static_cast<const UINT8*>(text);
  auto at = [&](UINTN i) -> UINT16 { return wide ? reinterpret_cast<const CHAR16*>(b)[i] : b[i]; };
  bool limited = (cv.flags & kPrecisionGiven) != 0;
  UINTN length = 0;
  while ((!limited || length < cv.precision) && at(length) != 0) ++length;
  cv.precision = Max(cv.precision, length);
  if ((cv.flags & (kWidthGiven | kLeft)) == kWidthGiven) out.Run(cv.width - cv.precision, ' ');
  out.Run(cv.precision - length, ' ');
  for (UINTN i = 0; i < length; ++i) out.Put(at(i));
  if ((cv.flags & (kWidthGiven | kLeft)) == (kWidthGiven | kLeft)) out.Run(cv.width - cv.precision, ' ');
}

void EmitNumber(Output& out, Conversion& cv, UINT8 conv, UINT64 slot) {
  if (conv == 'u') cv.flags = (cv.flags & ~kSign) | kUnsigned;
  if (conv == 'X') cv.flags |= kZero;
  if (conv == 'p') cv.flags = (cv.flags & ~(kSign | kBlank | kZero)) | kLong | kZero | kHex;
  if (conv == 'x' || conv == 'X') cv.flags |= kHex;

  bool is_long = (cv.flags & kLong) != 0;
  INT64 value = is_long ? static_cast<INT64>(slot) : static_cast<INT64>(static_cast<INT32>(slot));
  UINT8 prefix = 0;
  if (cv.flags & kBlank) prefix = ' ';
  if (cv.flags & kSign) prefix = '+';

  UINT64 magnitude;
  UINT64 radix;
  if (cv.flags & kHex) {
    radix = 16;
    cv.flags &= ~kComma;
    magnitude = (!is_long && value < 0) ? static_cast<UINT32>(value) : static_cast<UINT64>(value);
  } else {
    radix = 10;
    if (cv.flags & kComma) {
      cv.flags &= ~kZero;
      cv.precision = 1;
    }
    if (!(cv.flags & kUnsigned) && value < 0) {
      prefix = '-';
      magnitude = 0 - static_cast<UINT64>(value);
    } else if ((cv.flags & kUnsigned) && !is_long) {
      magnitude = static_cast<UINT32>(value);
    } else {
      magnitude = static_cast<UINT64>(value);
    }
  }

  CHAR8 digits[kLocalChars];  // least significant first
  UINTN n = 0;
  if (magnitude != 0 || cv.precision != 0) {
    do {
      digits[n++] = kDigits[magnitude % radix];
      magnitude /= radix;
    } while (magnitude != 0);
  }
  bool comma = (cv.flags & kComma) != 0;
  UINTN length = n + (comma && n > 0 ? (n - 1) / 3 : 0);
  if (prefix != 0) {
    ++length;
    ++cv.precision;
  }
  if ((cv.flags & (kWidthGiven | kZero | kLeft | kPrecisionGiven)) == (kWidthGiven | kZero)) cv.precision = cv.width;

  cv.precision = Max(cv.precision, length);
  if ((cv.flags & (kWidthGiven | kLeft)) == kWidthGiven) out.Run(cv.width - cv.precision, ' ');
  if (prefix != 0) out.Put(prefix);
  out.Run(cv.precision - length, '0');
  for (UINTN i = n; i > 0; --i) {
    out.Put(static_cast<UINT8>(digits[i - 1]));
    // Groups of three end at the last digit.
    if (comma && i > 1 && (i - 1) % 3 == 0) out.Put(',');
  }
  if ((cv.flags & (kWidthGiven | kLeft)) == (kWidthGiven | kLeft)) out.Run(cv.width - cv.precision, ' ');
}

// Line ends: "\n", "\n\r" and "\r\n" all become one "\r\n"; a lone "\r" stays.
const CHAR8* LineEnd(Reader& fmt, UINT16 ch) {
  UINT16 pair = ch == u'\n' ? u'\r' : u'\n';
  if (fmt.Peek() == pair) {
    fmt.Skip();
    return kCrLf;
  }
  return ch == '\n' ? kCrLf : kCr;
}

}  // namespace

UINT8* FillChars(UINT8* Position, const UINT8* End, INTN Count, UINT16 Char, UINTN CharSize) {
  for (INTN i = 0; i < Count && Position < End && static_cast<UINTN>(End - Position) >= CharSize; ++i) {
    *Position++ = static_cast<UINT8>(Char);
    if (CharSize == 2) *Position++ = static_cast<UINT8>(Char >> 8);
  }
  return Position;
}

UINTN WideStrLength(const CHAR16* String) {
  if (String == nullptr) return 0;
  for (UINTN i = 0; i <= FORMAT_MAX_CHARS; ++i) {
    if (String[i] == 0) return i;
  }
  return FORMAT_MAX_CHARS + 1;
}

UINTN NarrowStrLength(const CHAR8* String) {
  if (String == nullptr) return 0;
  for (UINTN i = 0; i <= FORMAT_MAX_CHARS; ++i) {
    if (String[i] == 0) return i;
  }
  return FORMAT_MAX_CHARS + 1;
}

UINTN FormatText(VOID* Buffer, UINTN BufferSize, UINT32 Flags, const VOID* Format, VA_LIST Args) {
  bool count_only = (Flags & FORMAT_COUNT_ONLY) != 0;
  bool wide_format = (Flags & FORMAT_WIDE_FORMAT) != 0;
  if (BufferSize != 0 && !count_only && Buffer == nullptr) return 0;
  if ((BufferSize != 0 || count_only) && Format == nullptr) return 0;
  if (BufferSize > FORMAT_MAX_CHARS) return 0;
  if (Format != nullptr) {
    UINTN chars = wide_format ? WideStrLength(static_cast<const CHAR16*>(Format))
                              : NarrowStrLength(static_cast<const CHAR8*>(Format));
    if (chars > FORMAT_MAX_CHARS) return 0;
  }
  if (!count_only && BufferSize == 0) return 0;

  Output out = {};
  out.cs = (Flags & FORMAT_WIDE_OUTPUT) != 0 ? 2 : 1;
  // Count-only never touches the buffer, whatever its size.
  if (!count_only) {
    out.write = true;
    out.pos = static_cast<UINT8*>(Buffer);
    out.end = out.pos + (BufferSize - 1) * out.cs;
  }
  Reader fmt = {static_cast<const UINT8*>(Format), wide_format};
  VA_LIST args;
  VA_COPY(args, Args);

  for (;;) {
    if (out.write && out.pos >= out.end) break;
    UINT16 ch = fmt.Peek();
    if (ch == 0) break;
    fmt.Skip();
    Conversion cv = {0, 0, 1};
    CHAR16 one[2] = {ch, 0};
    if (ch == '\n' || ch == '\r') {
      EmitText(out, cv, LineEnd(fmt, ch), false);
      continue;
    }
    if (ch != '%') {
      out.Put(ch);  // a field of one character and no width: the character itself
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
          UINTN v = __builtin_va_arg(args, UINT64);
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
    switch (conv) {
      case 'a':
      case 's':
      case 'S': {
        bool wide = conv != 'a';
        if (wide) cv.flags |= kWideArg;
        if (!(cv.flags & kPrecisionGiven)) cv.precision = 0;
        const VOID* s = __builtin_va_arg(args, const VOID*);
        if (s == nullptr) {
          EmitText(out, cv, kNullString, false);
        } else {
          EmitText(out, cv, s, wide);
        }
        break;
      }
      case 'c':
        one[0] = static_cast<CHAR16>(__builtin_va_arg(args, UINT64));
        EmitText(out, cv, one, true);
        break;
      case 'g': {
        const UINT8* g = static_cast<const UINT8*>(__builtin_va_arg(args, const VOID*));
        if (g == nullptr) {
          EmitText(out, cv, kNullGuid, false);
          break;
        }
        FormatToBuffer(local, kLocalChars, 0, kGuidFormat, UINT64{ReadLe32(g)}, UINT64{ReadLe16(g + 4)},
                       UINT64{ReadLe16(g + 6)}, UINT64{g[8]}, UINT64{g[9]}, UINT64{g[10]}, UINT64{g[11]}, UINT64{g[12]},
                       UINT64{g[13]}, UINT64{g[14]}, UINT64{g[15]});
        EmitText(out, cv, local, false);
        break;
      }
      case 't': {
        const UINT8* t = static_cast<const UINT8*>(__builtin_va_arg(args, const VOID*));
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
        UINT64 status = __builtin_va_arg(args, UINT64);
        UINT64 code = status & ~kEfiErrorBit;
        const CHAR8* text = nullptr;
        if ((status & kEfiErrorBit) != 0 && code >= 1 && code <= kErrorCodes) {
          text = STATUS_TEXT_TABLE[kWarningCodes + code];
        } else if ((status & kEfiErrorBit) == 0 && status <= kWarningCodes) {
          text = STATUS_TEXT_TABLE[status];
        } else {
          FormatToBuffer(local, kLocalChars, 0, kStatusFormat, status);
          text = local;
        }
        EmitText(out, cv, text, false);
        break;
      }
      case 'd':
      case 'u':
      case 'x':
      case 'X':
      case 'p':
        EmitNumber(out, cv, static_cast<UINT8>(conv), __builtin_va_arg(args, UINT64));
        break;
      case '\n':
      case '\r':
        EmitText(out, cv, LineEnd(fmt, conv), false);
        break;
      default:
        one[0] = conv;
        EmitText(out, cv, one, true);
        break;
    }
  }
  VA_END(args);

  if (count_only) return out.count;
  UINT8* start = static_cast<UINT8*>(Buffer);
  out.pos[0] = 0;
  if (out.cs == 2) out.pos[1] = 0;
  return static_cast<UINTN>(out.pos - start) / out.cs;
}

UINTN FormatToBuffer(VOID* Buffer, UINTN BufferSize, UINT32 Flags, const VOID* Format, ...) {
  VA_LIST args;
  VA_START(args, Format);
  UINTN n = FormatText(Buffer, BufferSize, Flags, Format, args);
  VA_END(args);
  return n;
}

UINTN FormatWide(CHAR16* Buffer, UINTN BufferSize, const CHAR16* Format, ...) {
  VA_LIST args;
  VA_START(args, Format);
  UINTN n = FormatText(Buffer, BufferSize / 2, FORMAT_WIDE_FORMAT | FORMAT_WIDE_OUTPUT, Format, args);
  VA_END(args);
  return n;
}
