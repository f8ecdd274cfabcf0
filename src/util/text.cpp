/*
 * Decodes and encodes UTF-8, escapes text for messages, undoes percent-encoding, and checks or
 * reads numbers written as text. Escaping walks its input one decoded sequence at a time:
 * DecodeRune yields a code point or marks a single bad byte, IsPrint decides whether it may stand
 * as it is, and AppendRune writes it back. The integer reader puts the quoted form of a rejected
 * text into its error. The functions share no mutable state, so calls need no particular order.
 */
#include "util/text.h"

#include <limits>

namespace tarn::util {

// Reads s[i] unchecked, so `i` must be below s.size(). `len` stays 1 until every check has passed,
// which lets a caller step over one bad byte and try again at the next.
int32_t DecodeRune(std::string_view s, std::size_t i, std::size_t& len) {
  len = 1;
  auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) return b0;
  int n;
  int32_t r;
  int32_t min;
  // C0 and C1 could only start overlong forms, and F5 and above only values past U+10FFFF, so none
  // of them is taken as a lead byte.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    n = 2, r = b0 & 0x1F, min = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    n = 3, r = b0 & 0x0F, min = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    n = 4, r = b0 & 0x07, min = 0x10000;
  } else {
    return -1;
  }
  if (i + n > s.size()) return -1;
  for (int k = 1; k < n; ++k) {
    auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return -1;
    r = (r << 6) | (b & 0x3F);
  }
  // The lead byte alone does not rule out every bad value: E0 80 80 gives 0, below the three-byte
  // minimum 0x800, ED A0 80 gives the surrogate D800, and F4 90 80 80 gives 0x110000.
  if (r < min || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) return -1;
  len = static_cast<std::size_t>(n);
  return r;
}

// Does not check `r`: a surrogate would be encoded like any other value, and a negative one would
// come out as a single byte. U+20AC becomes E2 82 AC.
void AppendRune(std::string& out, int32_t r) {
  if (r < 0x80) {
    out += static_cast<char>(r);
  } else if (r < 0x800) {
    out += static_cast<char>(0xC0 | (r >> 6));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    out += static_cast<char>(0xE0 | (r >> 12));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (r >> 18));
    out += static_cast<char>(0x80 | ((r >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  }
}

bool IsPrint(int32_t r) {
  if (r < 0x20 || r == 0x7F) return false;
  if (r < 0x7F) return true;
  struct Range {
    int32_t lo, hi;
  };
  // Non-printable ranges outside ASCII: C1 controls, non-ASCII spaces and separators, format
  // characters, surrogates, private use and noncharacters.
  static constexpr Range kNonPrint[] = {
      {0x80, 0xA0},       {0xAD, 0xAD},       {0x600, 0x605},      {0x61C, 0x61C},
      {0x6DD, 0x6DD},     {0x70F, 0x70F},     {0x180E, 0x180E},    {0x1680, 0x1680},
      {0x2000, 0x200F},   {0x2028, 0x202F},   {0x205F, 0x2064},    {0x2066, 0x206F},
      {0x3000, 0x3000},   {0xD800, 0xF8FF},   {0xFDD0, 0xFDEF},    {0xFEFF, 0xFEFF},
      {0xFFF0, 0xFFFB},   {0xFFFE, 0xFFFF},   {0x110BD, 0x110BD},  {0x1BCA0, 0x1BCA3},
      {0x1D173, 0x1D17A}, {0xE0000, 0xE0FFF}, {0xF0000, 0x10FFFF},
  };
  // The table is not in strict order (0x180E comes before 0x1680), so the scan must not stop early
  // at a larger `lo`.
  for (const auto& range : kNonPrint) {
    if (r >= range.lo && r <= range.hi) return false;
  }
  // The mask drops the lowest bit and the plane, so 0x1FFFE and 0x1FFFF both give 0xFFFE.
  if ((r & 0xFFFE) == 0xFFFE) return false;  // U+nFFFE and U+nFFFF in every plane
  return true;
}

namespace {

// Appends `s` with the escapes Quote documents; `escapeQuote` picks whether '"' is escaped too.
void AppendEscaped(std::string& out, std::string_view s, bool escapeQuote) {
  static constexpr char kHex[] = "0123456789abcdef";
  for (std::size_t i = 0; i < s.size();) {
    std::size_t len;
    int32_t r = DecodeRune(s, i, len);
    // Only one byte is escaped per failure, so a truncated E2 82 comes out as \xe2\x82.
    if (r < 0) {
      auto b = static_cast<unsigned char>(s[i]);
      out += "\\x";
      out += kHex[b >> 4];
      out += kHex[b & 0xF];
      i += 1;
      continue;
    }
    i += len;
    switch (r) {
      case '"':
        out += escapeQuote ? "\\\"" : "\"";
        continue;
      case '\\':
        out += "\\\\";
        continue;
      case '\a':
        out += "\\a";
        continue;
      case '\b':
        out += "\\b";
        continue;
      case '\f':
        out += "\\f";
        continue;
      case '\n':
        out += "\\n";
        continue;
      case '\r':
        out += "\\r";
        continue;
      case '\t':
        out += "\\t";
        continue;
      case '\v':
        out += "\\v";
        continue;
      default:
        break;
    }
    if (IsPrint(r)) {
      AppendRune(out, r);
    } else if (r < 0x20 || r == 0x7F) {
      out += "\\x";
      out += kHex[r >> 4];
      out += kHex[r & 0xF];
    } else if (r < 0x10000) {
      out += "\\u";
      for (int shift = 12; shift >= 0; shift -= 4) out += kHex[(r >> shift) & 0xF];
    } else {
      out += "\\U";
      for (int shift = 28; shift >= 0; shift -= 4) out += kHex[(r >> shift) & 0xF];
    }
  }
}

}  // namespace

std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  AppendEscaped(out, s, /*escapeQuote=*/true);
  out += '"';
  return out;
}

std::string EscapeText(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  AppendEscaped(out, s, /*escapeQuote=*/false);
  return out;
}

namespace {
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
}  // namespace

// `out` is cleared first, so `in` must not view it. On failure it keeps what was decoded before
// the bad escape. The decoded bytes may include NUL or invalid UTF-8.
bool QueryUnescape(std::string_view in, std::string& out) {
  out.clear();
  out.reserve(in.size());
  for (std::size_t i = 0; i < in.size(); ++i) {
    char c = in[i];
    if (c == '+') {
      out += ' ';
    } else if (c == '%') {
      if (i + 2 >= in.size()) return false;
      int hi = HexValue(in[i + 1]);
      int lo = HexValue(in[i + 2]);
      if (hi < 0 || lo < 0) return false;
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else {
      out += c;
    }
  }
  return true;
}

namespace detail {

DecimalInt ParseLongDecimalInt64(std::string_view s, std::size_t i, bool negative, int64_t& out) {
  // Accumulate toward the negative side, which holds one value more than the positive side.
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  int64_t value = 0;
  bool overflow = false;
  for (; i < s.size(); ++i) {
    if (s[i] < '0' || s[i] > '9') return DecimalInt::kSyntax;
    // The scan goes on after an overflow because a later non-digit still makes the text kSyntax
    // rather than kRange.
    if (overflow) continue;
    const int digit = s[i] - '0';
    // Division truncates toward zero, so this tests value * 10 - digit < kMin without overflowing.
    // At value -922337203685477580, digit 8 passes and reaches kMin exactly; digit 9 raises the
    // bound to -922337203685477579 and is refused.
    if (value < (kMin + digit) / 10) {
      overflow = true;
      continue;
    }
    value = value * 10 - digit;
  }
  // 2^63 without a minus sign fits only on the negative side; catching it here also keeps -value
  // below from overflowing.
  if (!overflow && !negative && value == kMin) overflow = true;
  if (overflow) {
    out = negative ? kMin : std::numeric_limits<int64_t>::max();
    return DecimalInt::kRange;
  }
  out = negative ? value : -value;
  return DecimalInt::kOk;
}

}  // namespace detail

bool IsJsonNumber(std::string_view s) {
  auto digits = [&s](std::size_t& i) {
    const std::size_t start = i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
    return i > start;
  };
  std::size_t i = s.starts_with('-') ? 1 : 0;
  // A leading zero is taken alone, so "01" stops at the 1 and fails the final length check.
  if (i < s.size() && s[i] == '0') {
    ++i;
  } else if (!digits(i)) {
    return false;
  }
  // `digits` moves `i` through its reference, past the point and the fraction; "1." fails for want
  // of a digit.
  if (i < s.size() && s[i] == '.' && !digits(++i)) return false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    if (!digits(i)) return false;
  }
  return i == s.size();
}

Result<int64_t> ReadDecimalInt64(std::string_view name, std::string_view text) {
  int64_t value = 0;
  switch (ParseDecimalInt64(text, /*allowPlus=*/true, value)) {
    case DecimalInt::kOk:
      return value;
    case DecimalInt::kRange:
      return Fail(
          Error::Plain(std::string(name) + " " + Quote(text) + " is out of the 64-bit range"));
    case DecimalInt::kSyntax:
      break;
  }
  return Fail(Error::Plain(std::string(name) + " " + Quote(text) + " is not a decimal integer"));
}

}  // namespace tarn::util
