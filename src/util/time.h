#pragma once

#include <chrono>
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

/// RFC 3339 text of a UTC instant with whole seconds, ending in "Z".
std::string FormatRFC3339(Instant t);

}  // namespace tarn::util
