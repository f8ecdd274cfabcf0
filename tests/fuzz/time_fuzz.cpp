// Timestamp query parameters (startTime, endTime, from, to): ParseTimestampStr, and the bounds
// that the InfluxDB statements write from an accepted instant.
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <regex>

#include "fuzz_support.h"
#include "store/jobs.h"
#include "util/time.h"

using namespace tarn;

namespace {

// Plain decimal seconds that every reader of a timestamp must accept.
bool PlainDecimal(std::string_view s) {
  static const std::regex kPlain("[+-]?[0-9]{1,15}(\\.[0-9]{0,6})?");
  return std::regex_match(s.begin(), s.end(), kPlain);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text = fuzz::AsText(data, size);
  auto parsed = util::ParseTimestampStr(text);
  if (!parsed) {
    FUZZ_CHECK(!PlainDecimal(text), text);
    FUZZ_CHECK(parsed.error().Message().starts_with("parse timestamp string: "), text);
    return 0;
  }
  // What was accepted is a whole, finite number that strtod reads to its very end, and the
  // seconds are its value with the fraction dropped.
  const std::string copy(text);
  FUZZ_CHECK(copy.find('\0') == std::string::npos, text);
  FUZZ_CHECK(!copy.empty() && !std::isspace(static_cast<unsigned char>(copy[0])), text);
  char* end = nullptr;
  errno = 0;
  const double v = std::strtod(copy.c_str(), &end);
  FUZZ_CHECK(end == copy.c_str() + copy.size(), text);
  FUZZ_CHECK(std::isfinite(v), text);
  const int64_t secs = parsed->time_since_epoch().count();
  FUZZ_CHECK(static_cast<double>(secs) == std::trunc(v), text);

  // Every accepted instant, however far off, becomes a literal InfluxDB takes.
  const std::string bound = util::FormatRFC3339(store::influxBound(*parsed));
  static const std::regex kLiteral(
      "(1[6-9]|2[0-2])[0-9]{2}-[01][0-9]-[0-3][0-9]T[0-2][0-9]:[0-5][0-9]:[0-5][0-9]Z");
  FUZZ_CHECK(std::regex_match(bound, kLiteral), bound);
  auto statement = store::jobsStatement("o", *parsed, *parsed, {}, "");
  FUZZ_CHECK(statement.has_value(), text);
  auto usage = store::usageStatement("", "r", store::kAllStreams, *parsed, *parsed);
  FUZZ_CHECK(usage.has_value(), text);
  return 0;
}
