/*
 * Merges recorded chunks into spans of unbroken time, sums them into calendar buckets, and writes
 * both reports as JSON. For spans, SpanSet hands each chunk to the SpanMerger of its stream and
 * location, which relies on chunks arriving in order of start. Bucket sums need no such order. In
 * both cases MoveInto hands the results to the report record, which EncodeJSON then writes.
 */
#include "models/timeline.h"

#include <algorithm>
#include <limits>
#include <utility>

#include "models/coverage.h"
#include "util/json.h"

namespace tarn::models {

namespace {

constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();

// A sum overflows only when both numbers have the same sign, so the sign of b tells which end of
// the range was passed.
int64_t SaturatingAdd(int64_t a, int64_t b) {
  int64_t sum = 0;
  if (!__builtin_add_overflow(a, b, &sum)) return sum;
  return b > 0 ? kMax : kMin;
}

// Signed overflow is undefined, so the sum is made in unsigned arithmetic. A total that wrapped on
// the way comes back exact once later additions bring it into range.
int64_t WrappingAdd(int64_t a, int64_t b) {
  return static_cast<int64_t>(static_cast<uint64_t>(a) + static_cast<uint64_t>(b));
}

void AddCounts(Bucket& into, const Bucket& delta) {
  into.Chunks = WrappingAdd(into.Chunks, delta.Chunks);
  into.Partial = WrappingAdd(into.Partial, delta.Partial);
  into.Seconds = WrappingAdd(into.Seconds, delta.Seconds);
  into.Bytes = WrappingAdd(into.Bytes, delta.Bytes);
}

}  // namespace

Spans NewSpans(std::string objID, std::string_view stream, std::string_view location) {
  Spans record;
  record.ObjID = std::move(objID);
  PrefillDefaults(record.Streams, stream, location);
  return record;
}

void SpanMerger::Add(int64_t start, int64_t length, int64_t size) {
  const Bucket counts = ChunkCounts(length, size);
  AddSpan(Span{.Start = start,
               .End = SaturatingAdd(start, counts.Seconds),
               .Chunks = counts.Chunks,
               .Partial = counts.Partial,
               .Bytes = counts.Bytes});
}

void SpanMerger::AddSpan(const Span& span) {
  // With a gap of 5, a span ending at 110 still takes in a start of 115, while 116 closes it and
  // opens the next. Saturation keeps an end near the top of the range from overflowing.
  if (!open_ || span.Start > SaturatingAdd(open_->End, gap_)) {
    if (open_) done_.push_back(*open_);
    open_ = span;
    return;
  }
  // A chunk may lie inside a longer one: 100 to 160 followed by 110 to 120 must still end at 160.
  open_->End = std::max(open_->End, span.End);
  open_->Chunks = SaturatingAdd(open_->Chunks, span.Chunks);
  open_->Partial = SaturatingAdd(open_->Partial, span.Partial);
  open_->Bytes = SaturatingAdd(open_->Bytes, span.Bytes);
}

std::vector<Span> SpanMerger::Take() {
  if (open_) done_.push_back(*open_);
  open_.reset();
  // The exchange leaves a definitely empty list behind, which a plain move would not promise.
  return std::exchange(done_, {});
}

SpanMerger& SpanSet::merger(int64_t stream, std::string_view location) {
  if (last_ != nullptr && last_->stream == stream && last_->location == location) {
    return last_->spans;
  }
  auto found = std::find_if(pairs_.begin(), pairs_.end(), [&](const Pair& p) {
    return p.stream == stream && p.location == location;
  });
  if (found == pairs_.end()) {
    pairs_.push_back({stream, std::string(location), SpanMerger(gap_)});
    found = std::prev(pairs_.end());
  }
  // Set only after push_back, which may move the pairs and leave older pointers dangling. The
  // returned reference likewise holds only until another new pair is added.
  last_ = &*found;
  return last_->spans;
}

void SpanSet::Append(SpanSet later) {
  for (Pair& p : later.pairs_) {
    SpanMerger& into = merger(p.stream, p.location);
    for (const Span& span : p.spans.Take()) into.AddSpan(span);
  }
}

void SpanSet::MoveInto(Spans& record) {
  for (Pair& p : pairs_) record.Streams[std::to_string(p.stream)][p.location] = p.spans.Take();
  last_ = nullptr;
}

void BucketCounts::Add(Key key, const Bucket& delta) { AddCounts(counts_[std::move(key)], delta); }

void BucketCounts::AddAll(BucketCounts&& other) {
  for (auto& [key, counts] : other.counts_) AddCounts(counts_[key], counts);
  other.counts_.clear();
}

void BucketCounts::MoveInto(std::map<std::string, StreamBuckets, std::less<>>& out) {
  // The keys come in order of object, stream number, location and start; the lists are filled
  // in order of start.
  for (auto& [key, counts] : counts_) {
    // Corrections can bring a count back to 0. Skipping here, before the lookups below, also
    // avoids creating empty entries for the object, stream and location.
    if (counts.Chunks == 0) continue;
    Bucket bucket = counts;
    bucket.Start = key.start;
    out[key.objID][std::to_string(key.stream)][key.location].push_back(bucket);
  }
  counts_.clear();
}

// Length 10 with size -1 gives one chunk, one partial, 10 seconds and 0 bytes.
Bucket ChunkCounts(int64_t length, int64_t size) {
  return Bucket{.Chunks = 1,
                .Partial = size < 0 ? 1 : 0,
                .Seconds = std::max<int64_t>(length, 0),
                .Bytes = std::max<int64_t>(size, 0)};
}

bool Counted(int64_t start, int64_t size, std::chrono::system_clock::time_point now) {
  return size != 0 || !ZeroSizeExpired(start, now);
}

std::optional<int64_t> ParseGap(std::string_view text) {
  if (text.empty()) return 0;
  int64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    // The value is at most 86400 before this step, so the result is at most 864009. "90000" passes
    // as 9000 and is refused at its fifth digit.
    value = value * 10 + (c - '0');
    if (value > 86400) return std::nullopt;  // also long before the digits could overflow
  }
  return value;
}

std::optional<util::Interval> ParseInterval(std::string_view text) {
  if (text.empty() || text == "1d") return util::Interval::kDay;
  if (text == "1h") return util::Interval::kHour;
  return std::nullopt;
}

void EncodeJSON(const Spans& record, std::string& out) {
  util::JsonWriter w(out);
  w.BeginObject();
  w.Key("error").String(record.Error);
  w.Key("code").Int(record.Code);
  w.Key("objid").String(record.ObjID);
  w.Key("spans").BeginObject();
  // Pre-filled lists that received no span are written too, as [].
  for (const auto& [stream, locations] : record.Streams) {
    w.Key(stream).BeginObject();
    for (const auto& [location, spans] : locations) {
      w.Key(location).BeginArray();
      for (const Span& s : spans) {
        w.BeginObject();
        w.Key("start").Int(s.Start);
        w.Key("end").Int(s.End);
        w.Key("chunks").Int(s.Chunks);
        w.Key("partial").Int(s.Partial);
        w.Key("bytes").Int(s.Bytes);
        w.EndObject();
      }
      w.EndArray();
    }
    w.EndObject();
  }
  w.EndObject();
  w.EndObject();
}

void EncodeJSON(const Summary& record, std::string& out) {
  util::JsonWriter w(out);
  w.BeginObject();
  w.Key("error").String(record.Error);
  w.Key("code").Int(record.Code);
  w.Key("interval").String(record.Interval);
  w.Key("tz").String(record.TZ);
  w.Key("summary").BeginObject();
  // Without objects the loop writes nothing and "summary" stays {}.
  for (const auto& [objID, streams] : record.Objects) {
    w.Key(objID).BeginObject();
    for (const auto& [stream, locations] : streams) {
      w.Key(stream).BeginObject();
      for (const auto& [location, buckets] : locations) {
        w.Key(location).BeginArray();
        for (const Bucket& b : buckets) {
          w.BeginObject();
          w.Key("start").Int(b.Start);
          w.Key("chunks").Int(b.Chunks);
          w.Key("partial").Int(b.Partial);
          w.Key("seconds").Int(b.Seconds);
          w.Key("bytes").Int(b.Bytes);
          w.EndObject();
        }
        w.EndArray();
      }
      w.EndObject();
    }
    w.EndObject();
  }
  w.EndObject();
  w.EndObject();
}

}  // namespace tarn::models
