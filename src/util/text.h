#pragma once

#include <array>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>

#include "util/error.h"

namespace tarn::util {

/// Decodes one UTF-8 sequence at s[i]. Returns the code point and sets `len` to the number of
/// bytes consumed; an invalid or truncated sequence (overlong forms and surrogates included)
/// returns -1 with len = 1.
int32_t DecodeRune(std::string_view s, std::size_t i, std::size_t& len);

/// Appends the UTF-8 encoding of code point `r`.
void AppendRune(std::string& out, int32_t r);

/// Whether a code point is printable: letters, marks, numbers, punctuation, symbols and the ASCII
/// space; not controls, format characters, separators other than U+0020, private use,
/// surrogates or noncharacters.
bool IsPrint(int32_t r);

/// Double-quoted text with backslash escapes: \" and \\, \a \b \f \n \r \t \v, \xHH for other
/// control bytes and for bytes that are not valid UTF-8, \uHHHH / \UHHHHHHHH for other
/// non-printable characters. Printable non-ASCII characters stay as they are.
std::string Quote(std::string_view s);

/// The inside of Quote(s) with '"' left as it is: free text that came from a caller written so
/// that it stays on one line and cannot pass for terminal escapes. The escaping can be undone
/// (a backslash is always doubled), so a logged "\n" is never a caller's own two characters.
std::string EscapeText(std::string_view s);

/// Percent-decoding of a query component; "+" is read as a blank. Fails (returns false) on a
/// malformed escape.
bool QueryUnescape(std::string_view in, std::string& out);

/// `c` with an ASCII capital letter made small; any other byte as it is.
inline char AsciiLower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

/// Whether `a` and `b` are equal when ASCII letters are compared without regard to case (other
/// bytes compare as they are). Boost 1.81's beast::iequals reads one byte past the end of its
/// arguments when they differ in case only in the last byte, so the project compares with this.
inline bool EqualsIgnoreCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (AsciiLower(a[i]) != AsciiLower(b[i])) return false;
  }
  return true;
}

/// Whether `a` and `b` hold the same bytes: operator== written inline, for the short texts that
/// the job rows compare once or more per row (tags, ids), where a call to memcmp costs more than
/// the comparison.
inline bool SameText(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  std::size_t i = 0;
  for (; i + 8 <= a.size(); i += 8) {
    uint64_t x, y;
    __builtin_memcpy(&x, a.data() + i, 8);
    __builtin_memcpy(&y, b.data() + i, 8);
    if (x != y) return false;
  }
  for (; i < a.size(); ++i) {
    if (a[i] != b[i]) return false;
  }
  return true;
}

/// `s` without the bytes of `blanks` at either end (by default the blanks of HTTP fields: space
/// and horizontal tab).
inline std::string_view TrimBlanks(std::string_view s, std::string_view blanks = " \t") {
  const std::size_t first = s.find_first_not_of(blanks);
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(blanks) - first + 1);
}

/// 10^0 to 10^19: every power of ten in the unsigned 64-bit range, for the readers and writers
/// of decimal integers that work a run of digits at a time.
inline constexpr std::array<uint64_t, 20> kPowersOfTen = [] {
  std::array<uint64_t, 20> powers{};
  uint64_t power = 1;
  for (uint64_t& p : powers) {
    p = power;
    power *= 10;  // wraps once, after the last: unsigned, and never read
  }
  return powers;
}();

/// Whether `s` is a number by JSON's grammar: -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?
bool IsJsonNumber(std::string_view s);

/// How a decimal integer text read: an optional sign ("+" only when `allowPlus`) followed by one
/// or more decimal digits, nothing before or after.
enum class DecimalInt { kOk, kSyntax, kRange };

namespace detail {
/// ParseDecimalInt64 for texts of more than 19 digits after the sign at `i`.
DecimalInt ParseLongDecimalInt64(std::string_view s, std::size_t i, bool negative, int64_t& out);
}  // namespace detail

/// Reads such a text as a signed 64-bit integer into `out`. On kRange `out` holds the nearest
/// limit of the range; on kSyntax it is 0. Inline: the decoders of large answers read several
/// such texts per row.
inline DecimalInt ParseDecimalInt64(std::string_view s, bool allowPlus, int64_t& out) {
  out = 0;
  std::size_t i = 0;
  bool negative = false;
  if (i < s.size() && (s[i] == '-' || (allowPlus && s[i] == '+'))) negative = s[i++] == '-';
  if (i == s.size()) return DecimalInt::kSyntax;
  if (s.size() - i > 19) return detail::ParseLongDecimalInt64(s, i, negative, out);
  // Up to 19 digits fit an unsigned 64-bit value: no checks per digit, one range check at the
  // end.
  uint64_t digits = 0;
  for (; i < s.size(); ++i) {
    const unsigned digit = static_cast<unsigned char>(s[i]) - unsigned{'0'};
    if (digit > 9) return DecimalInt::kSyntax;
    digits = digits * 10 + digit;
  }
  constexpr uint64_t kMaxMagnitude = uint64_t{1} << 63;  // of the most negative value
  if (digits > kMaxMagnitude - (negative ? 0 : 1)) {
    out = negative ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max();
    return DecimalInt::kRange;
  }
  out = negative ? static_cast<int64_t>(uint64_t{0} - digits) : static_cast<int64_t>(digits);
  return DecimalInt::kOk;
}

/// A decimal integer text with an optional "+" or "-" read for the value `name`. The error has no
/// stack and reads `<name> "<text>" is not a decimal integer` or `... is out of the 64-bit range`.
Result<int64_t> ReadDecimalInt64(std::string_view name, std::string_view text);

}  // namespace tarn::util
