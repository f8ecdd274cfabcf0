#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "util/error.h"

namespace tarn::util {

using Instant = std::chrono::sys_seconds;

/// A timestamp query parameter: decimal seconds since 1970 (optional sign, fraction and
/// exponent; hexadecimal floating-point notation and the words for infinity and not-a-number are
/// read too), the fraction dropped toward zero, as a UTC instant. The empty text, malformed text,
/// values out of the double range, not-a-number, infinities and magnitudes of 2^63 seconds or
/// more fail with the context "parse timestamp string".
Result<Instant> ParseTimestampStr(std::string_view text);

/// Unix seconds of a time in nanoseconds, rounded down as dropping the fraction of an RFC 3339
/// text does (-1.5 s is second -2).
constexpr int64_t FloorSeconds(int64_t ns) {
  constexpr int64_t kNano = 1'000'000'000;
  return ns / kNano - (ns % kNano < 0 ? 1 : 0);
}

/// RFC 3339 text of a UTC instant with whole seconds, ending in "Z".
std::string FormatRFC3339(Instant t);

/// Unix seconds of an RFC 3339 date-time with a four-digit year ("2024-05-01T10:00:00.5Z",
/// "...+02:00"), the fraction dropped. False, with `seconds` untouched, when the text is not such
/// a date-time (a day the month lacks included).
bool ParseRFC3339(std::string_view text, int64_t& seconds);

}  // namespace tarn::util
