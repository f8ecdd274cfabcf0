#pragma once

// Helpers shared by the tests of the InfluxDB answer reader, the row decoders and the jobs view:
// answers made of a body, the reading of an answer checked against every way it can be read, a
// visitor that writes down what it is handed, and jobs compared and shown.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "db/influx.h"
#include "models/job.h"
#include "store/answer.h"
#include "store/influx_query.h"

namespace tarn::store::testing {

inline db::InfluxResponse Answer(std::string_view body, unsigned status = 200,
                                 std::string contentType = "application/json",
                                 bool version = true) {
  db::InfluxResponse r;
  r.status = status;
  r.contentType = std::move(contentType);
  r.hasVersionHeader = version;
  EXPECT_TRUE(r.body.append(body.data(), body.size()));
  return r;
}

inline db::InfluxResponse Copy(const db::InfluxResponse& a) {
  db::InfluxResponse r;
  r.status = a.status;
  r.contentType = a.contentType;
  r.hasVersionHeader = a.hasVersionHeader;
  EXPECT_TRUE(r.body.append(a.body.data(), a.body.size()));
  return r;
}

// What influxQuery does with an answer that arrives in pieces of `piece` bytes (0: whole).
inline util::Status FoldStreamed(db::InfluxResponse answer, AnswerVisitor& visitor,
                                 std::size_t piece) {
  AnswerSink sink(visitor);
  if (!sink.Accept(answer)) return readWholeAnswer(std::move(answer), visitor);
  std::string_view body = answer.body.view();
  if (piece == 0) piece = std::max<std::size_t>(body.size(), 1);
  for (std::size_t at = 0; at < body.size(); at += piece) sink.Take(body.substr(at, piece));
  return sink.Finish(answer.status);
}

// readWholeAnswer with `visitor`, after checking that the answer read as it arrives, in pieces of
// any size, gives the same outcome and hands over the same series and rows.
inline util::Status Fold(db::InfluxResponse answer, AnswerVisitor& visitor);

// A one-series answer with the given column names and rows (JSON texts).
inline std::string OneSeries(std::string_view columns, std::string_view rows) {
  return R"({"results":[{"statement_id":0,"series":[{"name":"jobs","columns":)" +
         std::string(columns) + R"(,"values":)" + std::string(rows) + "}]}]}";
}

// Writes down every series head and row it is handed, as one line each.
struct Recorder : AnswerVisitor {
  std::vector<std::string> seen;
  // Also the value the decoders take from a number cell (a reader may read it beforehand).
  bool withValues = false;

  Recorder() = default;
  explicit Recorder(bool values) : withValues(values) {}
  util::Status Series(const SeriesHead& s) override {
    std::string line = "series " + std::to_string(s.result) + " " + std::string(s.name) + " {";
    for (auto& [k, v] : s.tags) line += std::string(k) + "=" + std::string(v) + ";";
    line += "} [";
    for (auto c : s.columns) line += std::string(c) + ",";
    seen.push_back(line + "]");
    return {};
  }
  util::Status Row(std::span<const Cell> cells) override {
    std::string line = "row";
    for (const Cell& c : cells) {
      line += " " + std::to_string(int(c.kind)) + ":" + std::string(c.text);
      if (withValues && c.kind == Cell::Kind::kNumber) line += "=" + std::to_string(parseInt(c));
    }
    seen.push_back(line);
    return {};
  }
};

inline std::string Outcome(const util::Status& st) { return st ? "ok" : st.error().Message(); }

inline util::Status Fold(db::InfluxResponse answer, AnswerVisitor& visitor) {
  Recorder whole(/*values=*/true);
  const std::string want = Outcome(readWholeAnswer(Copy(answer), whole));
  for (std::size_t piece : {std::size_t{0}, std::size_t{1}, std::size_t{7}, std::size_t{4096}}) {
    SCOPED_TRACE("pieces of " + std::to_string(piece) + " bytes");
    Recorder streamed(/*values=*/true);
    EXPECT_EQ(Outcome(FoldStreamed(Copy(answer), streamed, piece)), want);
    // Rows handed over before a failure are discarded by the caller; only a success's count.
    if (want == "ok") {
      EXPECT_EQ(streamed.seen, whole.seen);
    }
  }
  return readWholeAnswer(std::move(answer), visitor);
}

inline bool SameJob(const models::Job& a, const models::Job& b) {
  return a.ObjID == b.ObjID && a.RealmID == b.RealmID && a.Stream == b.Stream &&
         a.Codec == b.Codec && a.Timestamp == b.Timestamp && a.Length == b.Length &&
         a.Size == b.Size && a.Location == b.Location;
}

inline std::string Show(const models::Job& j) {
  return "{ObjID=" + j.ObjID + " RealmID=" + j.RealmID + " Stream=" + std::to_string(j.Stream) +
         " Codec=" + std::to_string(j.Codec) + " Timestamp=" + std::to_string(j.Timestamp) +
         " Length=" + std::to_string(j.Length) + " Size=" + std::to_string(j.Size) +
         " Location=" + j.Location + "}";
}

}  // namespace tarn::store::testing
