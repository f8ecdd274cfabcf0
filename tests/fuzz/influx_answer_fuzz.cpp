// InfluxDB answers: readWholeAnswer with the job decoder (the coverage reports) and the usage
// decoder (the usage report), and the records the reports build from what they decode.
//
// The answer is also read as it would arrive, in pieces of one byte and of some other size: the
// reading must not depend on where the pieces end.
//
// An answer that is valid JSON without repeated member names is also written back with the
// members of every object in reverse order and folded again. The decoder reads answers in
// InfluxDB's own order in one pass and any other order in two; both readings must hand the
// same series and rows to the decoders.
//
// The input is the body of the answer. A first line "#<status> <content type> <version>" (the
// last "v" when X-Influxdb-Version was sent, "-" when not) sets the rest of the answer; without
// it the answer is 200, application/json, from InfluxDB.
#include <simdjson.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <set>
#include <utility>
#include <vector>

#include "fuzz_support.h"
#include "models/coverage.h"
#include "models/usage.h"
#include "store/answer.h"
#include "store/influx_query.h"
#include "store/job_rows.h"
#include "store/jobs.h"
#include "util/json.h"
#include "util/time.h"

using namespace tarn;

namespace {

struct Envelope {
  unsigned status = 200;
  std::string contentType = "application/json";
  bool version = true;
};

db::InfluxResponse Answer(const Envelope& e, std::string_view body) {
  db::InfluxResponse r;
  r.status = e.status;
  r.contentType = e.contentType;
  r.hasVersionHeader = e.version;
  FUZZ_CHECK(r.body.append(body.data(), body.size()), "append");
  return r;
}

// Every series head and row as the decoder saw it, numbers by their value (their text depends
// on how the answer was written) and tags sorted (their order is the answer's).
class Recorder : public store::AnswerVisitor {
 public:
  std::vector<std::string> log;

  util::Status Series(const store::SeriesHead& s) override {
    std::string line = "series " + std::to_string(s.result) + " " + std::string(s.name) + " |";
    std::vector<std::string> tags;
    for (const auto& [k, v] : s.tags) tags.push_back(std::string(k) + "=" + std::string(v));
    std::sort(tags.begin(), tags.end());
    for (const auto& t : tags) line += " " + t;
    line += " |";
    for (auto c : s.columns) line += " " + std::string(c);
    log.push_back(std::move(line));
    return {};
  }

  util::Status Row(std::span<const store::Cell> cells) override {
    std::string line = "row";
    for (const store::Cell& c : cells) {
      line += " " + std::to_string(static_cast<int>(c.kind)) + ":";
      if (c.kind == store::Cell::Kind::kNumber) {
        char buf[64];
        const double v = std::strtod(std::string(c.text).c_str(), nullptr);
        std::snprintf(buf, sizeof buf, "%.17g/%lld", v == 0 ? 0.0 : v,
                      static_cast<long long>(store::parseInt(c)));
        line += buf;
      } else {
        // With the integer the decoders read from it.
        line += std::string(c.text) + "/" + std::to_string(store::parseInt(c));
      }
      if (c.kind == store::Cell::Kind::kString) CheckTime(c.text);
    }
    log.push_back(std::move(line));
    return {};
  }

 private:
  // A time the decoder accepts within the range InfluxDB holds is one the bounds formatter
  // writes back to the same second.
  static void CheckTime(std::string_view text) {
    int64_t secs = 0;
    if (!util::ParseRFC3339(text, secs)) return;
    const util::Instant t{std::chrono::seconds(secs)};
    if (store::influxBound(t) != t) return;
    const std::string again = util::FormatRFC3339(t);
    int64_t back = 0;
    FUZZ_CHECK(util::ParseRFC3339(again, back), again);
    FUZZ_CHECK(back == secs, again);
  }
};

// The answer with every object's members in reverse order; false when it cannot be written so
// that it means the same (a member name repeated, ignoring letter case as the decoder does).
bool Reversed(simdjson::dom::element e, std::string& out) {
  using simdjson::dom::element_type;
  switch (e.type()) {
    case element_type::OBJECT: {
      std::vector<std::pair<std::string_view, simdjson::dom::element>> members;
      std::set<std::string> seen;
      for (auto [key, value] : simdjson::dom::object(e)) {
        std::string folded(key);
        for (char& c : folded) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if (!seen.insert(folded).second) return false;
        members.emplace_back(key, value);
      }
      out += '{';
      for (auto it = members.rbegin(); it != members.rend(); ++it) {
        if (it != members.rbegin()) out += ',';
        util::AppendJsonString(out, it->first);
        out += ':';
        if (!Reversed(it->second, out)) return false;
      }
      out += '}';
      return true;
    }
    case element_type::ARRAY: {
      out += '[';
      bool first = true;
      for (simdjson::dom::element item : simdjson::dom::array(e)) {
        if (!first) out += ',';
        first = false;
        if (!Reversed(item, out)) return false;
      }
      out += ']';
      return true;
    }
    case element_type::STRING:
      util::AppendJsonString(out, std::string_view(e));
      return true;
    case element_type::INT64:
      out += std::to_string(int64_t(e));
      return true;
    case element_type::UINT64:
      out += std::to_string(uint64_t(e));
      return true;
    case element_type::DOUBLE: {
      // Written so that it still reads as a number with a fraction or an exponent.
      char buf[64];
      std::snprintf(buf, sizeof buf, "%.17e", double(e));
      out += buf;
      return true;
    }
    case element_type::BOOL:
      out += bool(e) ? "true" : "false";
      return true;
    case element_type::NULL_VALUE:
      out += "null";
      return true;
  }
  return false;
}

void FoldJobs(const Envelope& envelope, std::string_view body) {
  models::Coverage coverage = models::NewCoverage({"obj"});
  models::CoverageX coverageX = models::NewCoverageX("obj", "-1", "");
  const auto now = std::chrono::system_clock::now();
  store::JobDecoder jobs([&](const models::Job& job) {
    if (job.Stream < 0) return;
    if (job.Size == 0 && models::ZeroSizeExpired(job.Timestamp, now)) return;
    coverage.AddChunk(job.ObjID, job.Stream, job.Timestamp, job.Size < 0);
    coverageX.AddChunk(job.Stream, job.Location, job.Timestamp, job.Size);
  });
  if (!store::readWholeAnswer(Answer(envelope, body), jobs)) return;
  // The answers built from the decoded jobs are JSON.
  std::string a, b;
  models::EncodeJSON(coverage, a);
  coverageX.Sort();
  models::EncodeJSON(coverageX, b);
  simdjson::dom::parser parser;
  FUZZ_CHECK(!parser.parse(a).error(), a);
  FUZZ_CHECK(!parser.parse(b).error(), b);
}

void FoldUsage(const Envelope& envelope, std::string_view body) {
  models::Usage usage = models::NewUsage();
  store::UsageDecoder decoder(usage);
  if (!store::readWholeAnswer(Answer(envelope, body), decoder)) return;
  usage.ToMebibytes();
  std::string entry;
  models::EncodeJSON(usage, entry);
  auto reread = models::DecodeUsage(entry);
  FUZZ_CHECK(reread.has_value(), entry);
  FUZZ_CHECK(reread->Total == usage.Total && reread->Pools == usage.Pools, entry);
}

void CompareOrders(std::string_view body) {
  simdjson::dom::parser parser;
  simdjson::dom::element root;
  if (parser.parse(body).get(root)) return;
  std::string reversed;
  if (!Reversed(root, reversed)) return;
  const Envelope ok;
  Recorder first, second;
  const util::Status a = store::readWholeAnswer(Answer(ok, body), first);
  const util::Status b = store::readWholeAnswer(Answer(ok, reversed), second);
  FUZZ_CHECK(a.has_value() == b.has_value(),
             reversed + "\n  " + (a ? std::string("ok") : a.error().Message()) + "\n  " +
                 (b ? std::string("ok") : b.error().Message()));
  if (a) {
    FUZZ_CHECK(first.log == second.log, reversed);
  }
}

std::string Outcome(const util::Status& st) { return st ? "ok" : st.error().Message(); }

// The outcome and what the visitor saw when the body arrives in pieces of `piece` bytes.
std::pair<std::string, std::vector<std::string>> Streamed(const Envelope& envelope,
                                                          std::string_view body,
                                                          std::size_t piece) {
  Recorder seen;
  store::AnswerSink sink(seen);
  db::InfluxResponse head = Answer(envelope, "");
  if (!sink.Accept(head)) return {"refused", {}};
  for (std::size_t at = 0; at < body.size(); at += piece) sink.Take(body.substr(at, piece));
  std::string outcome = Outcome(sink.Finish(envelope.status));
  if (outcome != "ok") seen.log.clear();  // rows before a failure are discarded
  return {std::move(outcome), std::move(seen.log)};
}

void ComparePieces(const Envelope& envelope, std::string_view body) {
  const auto whole = Streamed(envelope, body, std::max<std::size_t>(body.size(), 1));
  for (std::size_t piece : {std::size_t{1}, 1 + body.size() % 61}) {
    const auto parts = Streamed(envelope, body, piece);
    FUZZ_CHECK(parts == whole, "pieces of " + std::to_string(piece) + ": " + parts.first +
                                   " / whole: " + whole.first);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view body = fuzz::AsText(data, size);
  Envelope envelope;
  if (body.starts_with('#')) {
    std::string_view head = fuzz::TakeField(body, '\n');
    head.remove_prefix(1);
    const std::string_view status = fuzz::TakeField(head, ' ');
    envelope.status = 0;
    for (char c : status.substr(0, 3)) {
      if (c >= '0' && c <= '9') envelope.status = envelope.status * 10 + unsigned(c - '0');
    }
    const std::string_view type = fuzz::TakeField(head, ' ');
    envelope.contentType = std::string(type);
    envelope.version = head != "-";
  }
  FoldJobs(envelope, body);
  FoldUsage(envelope, body);
  ComparePieces(envelope, body);
  if (envelope.status == 200 && envelope.contentType == "application/json" && envelope.version) {
    CompareOrders(body);
  }
  return 0;
}
