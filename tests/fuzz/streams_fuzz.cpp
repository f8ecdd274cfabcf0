// The stream selections of the reports: the "streams" list of /coverage (ParseStreamList), the
// "streamNumber" of /usage (ReadDecimalInt64) and of /coveragex (passed on as text), and the
// InfluxDB statements and pre-filled records built from them.
#include <algorithm>
#include <charconv>
#include <vector>

#include "fuzz_support.h"
#include "models/coverage.h"
#include "store/influx_query.h"
#include "store/jobs.h"
#include "util/text.h"

using namespace tarn;

namespace {

// The list as its contract states it, written the plain way.
std::vector<std::string> ReferenceStreamList(std::string_view s) {
  std::string cleaned;
  for (char c : s) {
    if (c != '[' && c != ']') cleaned += c;
  }
  std::vector<std::string> out;
  if (s.empty()) return out;
  std::size_t from = 0;
  while (true) {
    std::size_t comma = cleaned.find(',', from);
    std::string piece =
        cleaned.substr(from, comma == std::string::npos ? std::string::npos : comma - from);
    if (piece == "0" || piece == "1" || piece == "2" || piece == "10") out.push_back(piece);
    if (comma == std::string::npos) break;
    from = comma + 1;
  }
  return out;
}

void CheckStreamList(std::string_view text) {
  const std::vector<std::string> list = models::ParseStreamList(text);
  FUZZ_CHECK(list == ReferenceStreamList(text), text);
  const util::Instant t0{std::chrono::seconds(0)}, t1{std::chrono::seconds(60)};
  auto statement = store::jobsStatement("obj", t0, t1, list, "cloud");
  FUZZ_CHECK(statement.has_value(), text);
  // Only fixed texts reach the statement; the caller's bytes travel as parameters.
  for (char c : statement->text) FUZZ_CHECK(c >= 0x20 && c < 0x7f, statement->text);
}

void CheckStreamNumber(std::string_view text) {
  auto n = util::ReadDecimalInt64("streamNumber", text);
  // An optional sign, then decimal digits only; std::from_chars reads the same (without "+").
  std::string_view digits = text;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) digits.remove_prefix(1);
  const bool syntax = !digits.empty() && std::all_of(digits.begin(), digits.end(),
                                                     [](char c) { return c >= '0' && c <= '9'; });
  std::string_view forChars = text;
  if (!forChars.empty() && forChars[0] == '+') forChars.remove_prefix(1);
  int64_t want = 0;
  auto [end, ec] = std::from_chars(forChars.data(), forChars.data() + forChars.size(), want);
  const bool inRange = syntax && ec == std::errc{} && end == forChars.data() + forChars.size();
  FUZZ_CHECK(n.has_value() == inRange, text);
  if (n) {
    FUZZ_CHECK(*n == want, text);
    auto statement = store::usageStatement("obj", "", *n, std::nullopt, std::nullopt);
    FUZZ_CHECK(statement.has_value(), text);
    if (*n != store::kAllStreams)
      FUZZ_CHECK(statement->params.at("stream") == std::to_string(*n), text);
  } else {
    const std::string message = n.error().Message();
    FUZZ_CHECK(message.starts_with("streamNumber "), message);
    FUZZ_CHECK(
        message.ends_with(syntax ? " is out of the 64-bit range" : " is not a decimal integer"),
        message);
  }
}

// /coveragex passes its stream number on as text, as the only stream of the statement.
void CheckCoverageXStream(std::string_view stream, std::string_view location) {
  models::CoverageX record = models::NewCoverageX("obj", stream, location);
  for (const auto& [key, locations] : record.Coverage) {
    FUZZ_CHECK(std::find(models::DefaultStreams.begin(), models::DefaultStreams.end(), key) !=
                   models::DefaultStreams.end(),
               key);
    FUZZ_CHECK(stream.empty() || stream == "-1" || stream == key, stream);
    FUZZ_CHECK(!locations.empty() || !location.empty(), location);
  }
  std::string body;
  models::EncodeJSON(record, body);
  FUZZ_CHECK(!body.empty() && body.front() == '{' && body.back() == '}', body);
  if (stream.empty() || stream == "-1") return;
  const util::Instant t{std::chrono::seconds(0)};
  auto statement = store::jobsStatement("obj", t, t, {std::string(stream)}, location);
  FUZZ_CHECK(statement.has_value(), stream);
  FUZZ_CHECK(statement->params.at("stream") == stream, stream);
  for (char c : statement->text) FUZZ_CHECK(c >= 0x20 && c < 0x7f, statement->text);
  (void)store::influxParamsJson(statement->params);
}

}  // namespace

// The input is "<streams>\n<streamNumber>\n<location>"; each part is also tried alone.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view all = fuzz::AsText(data, size);
  std::string_view rest = all;
  const std::string_view streams = fuzz::TakeField(rest, '\n');
  const std::string_view number = fuzz::TakeField(rest, '\n');
  const std::string_view location = rest;
  CheckStreamList(streams);
  CheckStreamList(all);
  CheckStreamNumber(number);
  CheckStreamNumber(all);
  CheckCoverageXStream(number, location);
  return 0;
}
