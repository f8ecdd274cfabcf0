#include "store/jobs.h"

#include <algorithm>
#include <array>
#include <utility>

#include "store/job_rows.h"
#include "util/text.h"

namespace tarn::store {

namespace {

// The stream ids a multi-stream condition may name: they are written into the statement text.
constexpr std::array<std::string_view, 5> kStreamIDs = {"-1", "0", "1", "2", "10"};

}  // namespace

Task<util::Status> Jobs::runStatement(InfluxStatement statement, AnswerVisitor& visitor,
                                      db::QueryForm form) const {
  if (!influx_) {
    co_return util::Fail(util::Error::Wrap(
        util::Error::Plain("the influxdb client is not connected"), "execute influxdb query"));
  }
  co_return co_await influxQuery(*influx_, database_, std::move(statement.text),
                                 std::move(statement.params), visitor, form);
}

Task<util::Status> Jobs::Coverage(std::string objID, util::Instant start, util::Instant end,
                                  std::vector<std::string> streams, std::string location,
                                  models::JobSink sink) const {
  auto statement = jobsStatement(objID, start, end, streams, location);
  if (!statement) co_return util::Fail(statement.error());
  JobDecoder decoder(std::move(sink), objID);
  co_return co_await runStatement(std::move(*statement), decoder, jobsForm());
}

Task<util::Result<models::Usage>> Jobs::Usage(std::string objID, std::string realmID,
                                              int64_t stream, std::optional<util::Instant> start,
                                              std::optional<util::Instant> end) const {
  auto statement = usageStatement(objID, realmID, stream, start, end);
  if (!statement) co_return util::Fail(statement.error());
  models::Usage record = models::NewUsage();
  UsageDecoder decoder(record);
  util::Status queried = co_await runStatement(std::move(*statement), decoder, db::QueryForm{});
  if (!queried) co_return util::Fail(queried.error());
  record.ToMebibytes();
  co_return record;
}

util::Instant influxBound(util::Instant t) {
  // InfluxDB holds times as signed 64-bit nanoseconds and refuses a literal outside them
  // ("overflows time literal"), so a caller's far-off bound, such as the common 9999999999,
  // would fail the report. No point lies beyond these whole seconds, so the clamped bound
  // selects the same points.
  constexpr util::Instant kEarliest{std::chrono::seconds(-9223372036LL)};  // 1677-09-21T00:12:44Z
  constexpr util::Instant kLatest{std::chrono::seconds(9223372036LL)};     // 2262-04-11T23:47:16Z
  return std::clamp(t, kEarliest, kLatest);
}

util::Result<InfluxStatement> jobsStatement(std::string_view objID, util::Instant start,
                                            util::Instant end,
                                            const std::vector<std::string>& streams,
                                            std::string_view location) {
  InfluxStatement out;
  out.text = "SELECT *::field, \"location\", \"stream\" FROM \"jobs\" WHERE time >= '" +
             util::FormatRFC3339(influxBound(start)) + "' AND time < '" +
             util::FormatRFC3339(influxBound(end)) + "' AND \"objid\" = $objid";
  out.params.emplace("objid", objID);
  if (!location.empty()) {
    out.text += " AND \"location\" = $location";
    out.params.emplace("location", location);
  }
  if (streams.size() == 1) {
    out.text += " AND \"stream\" = $stream";
    out.params.emplace("stream", streams.front());
  } else if (streams.size() > 1) {
    // The alternation is part of the statement text, so it takes only ids of the fixed set.
    std::string alternatives;
    for (const std::string& id : streams) {
      if (std::find(kStreamIDs.begin(), kStreamIDs.end(), id) == kStreamIDs.end()) {
        return util::Fail(util::Error::New("job query: stream id " + util::Quote(id) +
                                           " is not a known stream id"));
      }
      if (!alternatives.empty()) alternatives += '|';
      alternatives += id;
    }
    out.text += " AND \"stream\" =~ /^(" + alternatives + ")$/";
  }
  return out;
}

util::Result<InfluxStatement> usageStatement(std::string_view objID, std::string_view realmID,
                                             int64_t stream, std::optional<util::Instant> start,
                                             std::optional<util::Instant> end) {
  if (objID.empty() && realmID.empty()) {
    return util::Fail(util::Error::New("both objid and realmid cannot be empty"));
  }
  if (!objID.empty() && !realmID.empty()) {
    return util::Fail(util::Error::New("both objid and realmid cannot be sent"));
  }
  InfluxStatement out;
  out.text = "SELECT sum(\"size\") AS \"total\" FROM \"jobs\" WHERE ";
  if (!objID.empty()) {
    out.text += "\"objid\" = $objid";
    out.params.emplace("objid", objID);
  } else {
    out.text += "\"realmid\" = $realmid";
    out.params.emplace("realmid", realmID);
  }
  if (start) out.text += " AND time >= '" + util::FormatRFC3339(influxBound(*start)) + "'";
  if (end) out.text += " AND time < '" + util::FormatRFC3339(influxBound(*end)) + "'";
  // The "stream" tag holds the number in its plain decimal form, so "05" asks for stream "5".
  if (stream != kAllStreams) {
    out.text += " AND \"stream\" = $stream";
    out.params.emplace("stream", std::to_string(stream));
  }
  out.text += " GROUP BY \"poolid\"";
  return out;
}

db::QueryForm jobsForm() {
  db::QueryForm form;
  form.epoch = "ns";
  // InfluxDB's own default: documents of some hundreds of kilobytes.
  form.chunkSize = 10000;
  return form;
}

}  // namespace tarn::store
