// The parameters of the timeline reports: "gap" and "interval" (ParseGap, ParseInterval) and
// "tz" (IsZoneName, Zone::Load), with the bucket starts of every zone that loads.
#include <string>

#include "fuzz_support.h"
#include "models/timeline.h"
#include "util/zone.h"

using namespace tarn;

namespace {

bool AllDigits(std::string_view s) {
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text = fuzz::AsText(data, size);

  // gap: empty, or digits worth at most 86400 (leading zeros do not count).
  const auto gap = models::ParseGap(text);
  const std::string_view digits = text.substr(std::min(text.find_first_not_of('0'), text.size()));
  const bool gapForm =
      text.empty() ||
      (AllDigits(text) &&
       (digits.empty() || (digits.size() <= 5 && std::stol(std::string(digits)) <= 86400)));
  FUZZ_CHECK(gap.has_value() == gapForm, text);
  if (gap) FUZZ_CHECK(*gap == (digits.empty() ? 0 : std::stol(std::string(digits))), text);

  FUZZ_CHECK(
      models::ParseInterval(text).has_value() == (text.empty() || text == "1d" || text == "1h"),
      text);

  // tz: a name outside the rule never reaches the zone reader; a zone that loads answers sane
  // bucket starts.
  auto zone = util::Zone::Load(text);
  if (!util::IsZoneName(text)) {
    FUZZ_CHECK(!zone && zone.error().Message() == "load time zone: not a zone name", text);
    return 0;
  }
  FUZZ_CHECK(text.find('.') == std::string_view::npos, text);
  if (!zone) {
    FUZZ_CHECK(zone.error().Message().starts_with("load time zone: "), text);
    return 0;
  }
  for (int64_t t :
       {int64_t{-9223372036}, int64_t{-1}, int64_t{0}, int64_t{1798761599}, int64_t{9223372036}}) {
    const int64_t offset = zone->Offset(t);
    FUZZ_CHECK(offset > -26 * 3600 && offset < 26 * 3600, text);
    const int64_t day = zone->BucketStart(t, util::Interval::kDay);
    const int64_t hour = zone->BucketStart(t, util::Interval::kHour);
    FUZZ_CHECK(day <= t && t - day < 2 * 86400, text);
    FUZZ_CHECK(hour <= t && t - hour < 3 * 3600, text);
  }
  return 0;
}
