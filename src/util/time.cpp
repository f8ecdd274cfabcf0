#include "util/time.h"

#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "util/text.h"

namespace tarn::util {

namespace {

bool IsDigit(char c, bool hex) {
  return (c >= '0' && c <= '9') || (hex && ((c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F')));
}

// The floating-point syntax we accept: [sign] (digits [. digits] | . digits) [e [sign] digits],
// or [sign] 0x (hexdigits [. hexdigits] | . hexdigits) p [sign] digits, or [sign] inf / infinity,
// or nan, letter case ignored in the words. strtod alone is too lenient (leading blanks,
// "nan(...)", hexadecimal without an exponent), so the text is checked first.
bool WellFormedFloat(std::string_view s) {
  std::size_t i = 0;
  if (util::EqualsIgnoreCase(s, "nan")) return true;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  std::string_view rest = s.substr(i);
  if (util::EqualsIgnoreCase(rest, "inf") || util::EqualsIgnoreCase(rest, "infinity")) return true;
  bool hex = rest.size() >= 2 && rest[0] == '0' && (rest[1] == 'x' || rest[1] == 'X');
  if (hex) i += 2;
  std::size_t digits = 0;
  while (i < s.size() && IsDigit(s[i], hex)) ++i, ++digits;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && IsDigit(s[i], hex)) ++i, ++digits;
  }
  if (digits == 0) return false;
  const char expChar = hex ? 'p' : 'e';
  if (i < s.size() && std::tolower(static_cast<unsigned char>(s[i])) == expChar) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    std::size_t expDigits = 0;
    while (i < s.size() && IsDigit(s[i], false)) ++i, ++expDigits;
    if (expDigits == 0) return false;
  } else if (hex) {
    return false;  // a hexadecimal mantissa needs its binary exponent
  }
  return i == s.size();
}

// `n` decimal digits at s[pos] as their value.
bool Digits(std::string_view s, std::size_t pos, std::size_t n, unsigned& out) {
  if (pos + n > s.size()) return false;
  out = 0;
  for (std::size_t i = pos; i < pos + n; ++i) {
    if (!IsDigit(s[i], false)) return false;
    out = out * 10 + static_cast<unsigned>(s[i] - '0');
  }
  return true;
}

Error ParseError(std::string_view text, std::string_view reason) {
  return Error::Wrap(Error::Plain("parsing " + Quote(text) + ": " + std::string(reason)),
                     "parse timestamp string");
}

}  // namespace

Result<Instant> ParseTimestampStr(std::string_view text) {
  if (!WellFormedFloat(text)) return Fail(ParseError(text, "invalid syntax"));
  std::string buf(text);
  errno = 0;
  double v = std::strtod(buf.c_str(), nullptr);
  // Overflow is an error; underflow to zero is not.
  if (errno == ERANGE && std::isinf(v)) return Fail(ParseError(text, "value out of range"));
  if (std::isnan(v) || std::isinf(v)) return Fail(ParseError(text, "not a finite number"));
  double secs = std::trunc(v);
  // Magnitudes of 2^63 seconds or more have no signed 64-bit count (2^63 is exact in a double).
  if (std::fabs(secs) >= 9223372036854775808.0) {
    return Fail(ParseError(text, "seconds out of range"));
  }
  return Instant(std::chrono::seconds(static_cast<int64_t>(secs)));
}

std::string FormatRFC3339(Instant t) {
  auto days = std::chrono::floor<std::chrono::days>(t);
  std::chrono::year_month_day ymd{days};
  std::chrono::hh_mm_ss hms{t - days};
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02lld:%02lld:%02lldZ",
                static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                static_cast<unsigned>(ymd.day()), static_cast<long long>(hms.hours().count()),
                static_cast<long long>(hms.minutes().count()),
                static_cast<long long>(hms.seconds().count()));
  return buf;
}

bool ParseRFC3339(std::string_view s, int64_t& seconds) {
  // 2006-01-02T15:04:05[.frac]Z or ...+07:00
  unsigned year, month, day, hour, minute, second;
  if (s.size() < 20 || !Digits(s, 0, 4, year) || s[4] != '-' || !Digits(s, 5, 2, month) ||
      s[7] != '-' || !Digits(s, 8, 2, day) || s[10] != 'T' || !Digits(s, 11, 2, hour) ||
      s[13] != ':' || !Digits(s, 14, 2, minute) || s[16] != ':' || !Digits(s, 17, 2, second)) {
    return false;
  }
  std::size_t i = 19;
  if (s[i] == '.' || s[i] == ',') {
    const std::size_t start = ++i;
    while (i < s.size() && IsDigit(s[i], false)) ++i;
    if (i == start) return false;
  }
  int64_t offset = 0;
  if (i < s.size() && s[i] == 'Z') {
    ++i;
  } else if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
    unsigned oh, om;
    if (!Digits(s, i + 1, 2, oh) || i + 3 >= s.size() || s[i + 3] != ':' ||
        !Digits(s, i + 4, 2, om) || oh > 23 || om > 59) {
      return false;
    }
    offset = (static_cast<int64_t>(oh) * 60 + om) * 60;
    if (s[i] == '-') offset = -offset;
    i += 6;
  } else {
    return false;
  }
  if (i != s.size()) return false;
  if (hour > 23 || minute > 59 || second > 59) return false;
  // Four-digit years lie well within the years of std::chrono, whose calendar is the proleptic
  // Gregorian one.
  const std::chrono::year_month_day date{std::chrono::year(static_cast<int>(year)),
                                         std::chrono::month(month), std::chrono::day(day)};
  if (!date.ok()) return false;
  const int64_t days = std::chrono::sys_days(date).time_since_epoch().count();
  seconds = days * 86400 + hour * 3600 + minute * 60 + second - offset;
  return true;
}

}  // namespace tarn::util
