#pragma once

// Helpers shared by the tests of the InfluxDB answer reader, the row decoders and the jobs view:
// answers made of a body, the reading of an answer checked against every way it can be read (in
// either form, whole and in pieces), a visitor that writes down what it is handed, and jobs
// compared and shown.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "db/influx.h"
#include "models/job.h"
#include "msgpack_test_support.h"
#include "store/answer.h"
#include "store/influx_query.h"
#include "store/msgpack_text.h"
#include "util/text.h"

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

/// An outcome in the words of the answer tables: "ok", a decoding failure of either form as
/// "undecodable: <fault>", anything else (the answer's error, the visitor's) as its message.
inline std::string Said(const util::Status& st) {
  if (st) return "ok";
  const std::string message = st.error().Message();
  for (std::string_view form : {"json", "msgpack"}) {
    const std::string undecodable = "execute influxdb query: unable to decode " +
                                    std::string(form) + ": received status code 200 err: ";
    if (message.starts_with(undecodable)) {
      return "undecodable: " + message.substr(undecodable.size());
    }
  }
  return message;
}

/// A MessagePack body of status 200 read as influxQuery reads it, arriving in pieces of `piece`
/// bytes (0: whole), in the words of Said.
inline std::string ReadMsgpackBody(std::string_view body, AnswerVisitor& visitor,
                                   std::size_t piece) {
  return Said(FoldStreamed(Answer(body, 200, "application/x-msgpack"), visitor, piece));
}

/// Where the JSON form of an answer and the same answer turned into MessagePack (JsonToMsgpack)
/// may differ, as a case of the tables that call Fold says.
struct Forms {
  /// The body is no JSON value (a syntax fault, data after the value): the fault has no
  /// MessagePack counterpart, and only the JSON form is read.
  bool jsonOnly = false;
  /// The answer holds number texts InfluxDB never writes ("1.50", "12e3", "-0", integers beyond
  /// 64 bits): MessagePack holds the number itself, whose text is the one InfluxDB writes for it
  /// (see InfluxNumberText), so number cells are compared by that text.
  bool numberTexts = false;
};
inline constexpr Forms kJsonOnly{.jsonOnly = true};
inline constexpr Forms kNumberTexts{.numberTexts = true};

// readWholeAnswer with `visitor`, after checking that the answer read as it arrives, in pieces of
// any size, and the same answer in MessagePack, read whole and in pieces, give the same outcome
// and hand over the same series and rows. A decoding failure of the MessagePack form names its
// form ("unable to decode msgpack"), with the same fault text.
inline util::Status Fold(db::InfluxResponse answer, AnswerVisitor& visitor, Forms forms = {});

// A one-series answer with the given column names and rows (JSON texts).
inline std::string OneSeries(std::string_view columns, std::string_view rows) {
  return R"({"results":[{"statement_id":0,"series":[{"name":"jobs","columns":)" +
         std::string(columns) + R"(,"values":)" + std::string(rows) + "}]}]}";
}

// The text InfluxDB writes for the number of a number cell's text: an integer within 64 bits as
// its decimal digits ("-0" as "0"), any other number as the shortest text of its float64.
inline std::string InfluxNumberText(std::string_view text) {
  int64_t value = 0;
  if (util::ParseDecimalInt64(text, /*allowPlus=*/false, value) == util::DecimalInt::kOk) {
    return std::to_string(value);
  }
  const std::string owned(text);
  if (!owned.empty() && owned.find_first_not_of("0123456789") == std::string::npos &&
      std::to_string(std::strtoull(owned.c_str(), nullptr, 10)) == owned) {
    return owned;
  }
  char slot[msgpack::kNumberSlot];
  return std::string(msgpack::FloatText(std::strtod(owned.c_str(), nullptr), slot));
}

// Writes down every series head and row it is handed, as one line each.
struct Recorder : AnswerVisitor {
  std::vector<std::string> seen;
  // Also the value the decoders take from a number cell (a reader may read it beforehand).
  bool withValues = false;
  // Number cells by the text InfluxDB writes for their number (see Forms::numberTexts).
  bool influxNumbers = false;

  Recorder() = default;
  explicit Recorder(bool values, bool numbers = false)
      : withValues(values), influxNumbers(numbers) {}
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
      if (influxNumbers && c.kind == Cell::Kind::kNumber) {
        const std::string text = InfluxNumberText(c.text);
        line += " 2:" + text;
        if (withValues) line += "=" + std::to_string(parseInt(Cell{c.kind, text}));
        continue;
      }
      line += " " + std::to_string(int(c.kind)) + ":" + std::string(c.text);
      if (withValues && c.kind == Cell::Kind::kNumber) line += "=" + std::to_string(parseInt(c));
    }
    seen.push_back(line);
    return {};
  }
};

inline std::string Outcome(const util::Status& st) { return st ? "ok" : st.error().Message(); }

namespace detail {

// Reads `answer` whole (readWholeAnswer) and as it arrives in pieces of several sizes, checks
// that every reading gives the outcome and the calls of the whole one, and returns those.
inline std::pair<std::string, std::vector<std::string>> ReadEveryWay(
    const db::InfluxResponse& answer, bool influxNumbers) {
  Recorder whole(/*values=*/true, influxNumbers);
  std::string want = Outcome(readWholeAnswer(Copy(answer), whole));
  for (std::size_t piece : {std::size_t{0}, std::size_t{1}, std::size_t{7}, std::size_t{4096}}) {
    SCOPED_TRACE("pieces of " + std::to_string(piece) + " bytes");
    Recorder streamed(/*values=*/true, influxNumbers);
    EXPECT_EQ(Outcome(FoldStreamed(Copy(answer), streamed, piece)), want);
    // Rows handed over before a failure are discarded by the caller; only a success's count.
    if (want == "ok") {
      EXPECT_EQ(streamed.seen, whole.seen);
    }
  }
  return {std::move(want), std::move(whole.seen)};
}

// The message of a JSON answer's outcome as its MessagePack form gives it.
inline std::string AsMsgpackOutcome(std::string outcome) {
  constexpr std::string_view kJson = "unable to decode json: ";
  if (const std::size_t at = outcome.find(kJson); at != std::string::npos) {
    outcome.replace(at, kJson.size(), "unable to decode msgpack: ");
  }
  return outcome;
}

}  // namespace detail

inline util::Status Fold(db::InfluxResponse answer, AnswerVisitor& visitor, Forms forms) {
  const auto json = detail::ReadEveryWay(answer, forms.numberTexts);
  std::string_view media = answer.contentType;
  media = util::TrimBlanks(media.substr(0, media.find(';')));
  if (util::EqualsIgnoreCase(media, "application/json")) {
    SCOPED_TRACE("as MessagePack");
    const std::string_view body = answer.body.view();
    // An empty body is empty in either form.
    const std::optional<std::string> msgpack =
        body.empty() ? std::optional<std::string>("") : JsonToMsgpack(body);
    EXPECT_EQ(msgpack.has_value(), !forms.jsonOnly)
        << "the body is one JSON value unless the case says it is JSON only";
    if (msgpack) {
      const auto read = detail::ReadEveryWay(
          Answer(*msgpack, answer.status, "application/x-msgpack", answer.hasVersionHeader),
          forms.numberTexts);
      EXPECT_EQ(read.first, detail::AsMsgpackOutcome(json.first));
      if (json.first == "ok") {
        EXPECT_EQ(read.second, json.second);
      }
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
