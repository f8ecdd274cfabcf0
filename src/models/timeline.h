#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/zone.h"

namespace tarn::models {

/// Recorded time without a gap, as the spans report gives it.
struct Span {
  int64_t Start = 0;    // "start": the first chunk's start, Unix seconds
  int64_t End = 0;      // "end": the largest start + length of its chunks
  int64_t Chunks = 0;   // "chunks": counted chunks
  int64_t Partial = 0;  // "partial": of them, those of negative size
  int64_t Bytes = 0;    // "bytes": the sum of the positive sizes
};

/// Location -> spans, in order of start.
using LocationSpans = std::map<std::string, std::vector<Span>, std::less<>>;

/// The spans report of one object: its recorded spans by stream key and storage location. Also
/// the answer body, written by EncodeJSON with the members in this order.
struct Spans {
  std::string Error;                                          // "error"
  int64_t Code = 200;                                         // "code"
  std::string ObjID;                                          // "objid"
  std::map<std::string, LocationSpans, std::less<>> Streams;  // "spans"
};

/// A record for `objID` pre-filled as NewCoverageX pre-fills its chunks: an empty list for every
/// selected member of DefaultStreams and DefaultLocations.
Spans NewSpans(std::string objID, std::string_view stream, std::string_view location);

/// Merges the counted chunks of one stream and location, given in order of start, into spans: a
/// chunk joins the current span when its start is at or before the span's end plus `gap`; a
/// chunk whose length is not positive ends where it starts. Sums saturate instead of overflowing.
class SpanMerger {
 public:
  explicit SpanMerger(int64_t gap) : gap_(gap) {}
  void Add(int64_t start, int64_t length, int64_t size);
  /// Merges a span made of later chunks by the same rule: it joins the current span when it
  /// starts at or before its end plus the gap. Merging the spans of consecutive stretches of
  /// time gives what merging all their chunks gives.
  void AddSpan(const Span& span);
  /// The spans merged so far, the open one included; the merger is left empty.
  std::vector<Span> Take();

 private:
  int64_t gap_;
  std::optional<Span> open_;
  std::vector<Span> done_;
};

/// The spans of every stream and location of one object, merged as chunks arrive in order of
/// start. A report has a handful of (stream, location) pairs, found by a short search.
class SpanSet {
 public:
  explicit SpanSet(int64_t gap) : gap_(gap) {}
  void Add(int64_t stream, std::string_view location, int64_t start, int64_t length, int64_t size) {
    merger(stream, location).Add(start, length, size);
  }
  /// Continues with the spans of `later`, a set over the time that follows this one's.
  void Append(SpanSet later);
  /// Moves the spans into `record`'s lists, under their stream keys and locations.
  void MoveInto(Spans& record);

 private:
  SpanMerger& merger(int64_t stream, std::string_view location);
  struct Pair {
    int64_t stream;
    std::string location;
    SpanMerger spans;
  };
  int64_t gap_;
  std::vector<Pair> pairs_;
  Pair* last_ = nullptr;
};

/// One calendar bucket of the summary report.
struct Bucket {
  int64_t Start = 0;    // "start": the bucket's own start, Unix seconds
  int64_t Chunks = 0;   // "chunks"
  int64_t Partial = 0;  // "partial"
  int64_t Seconds = 0;  // "seconds": the sum of the positive lengths
  int64_t Bytes = 0;    // "bytes": the sum of the positive sizes
};

/// Location -> buckets, in order of start.
using LocationBuckets = std::map<std::string, std::vector<Bucket>, std::less<>>;
/// Stream key -> its locations.
using StreamBuckets = std::map<std::string, LocationBuckets, std::less<>>;

/// The summary report: per object, stream and location, the calendar buckets that hold counted
/// chunks. Also the answer body, written by EncodeJSON with the members in this order.
struct Summary {
  std::string Error;                                          // "error"
  int64_t Code = 200;                                         // "code"
  std::string Interval;                                       // "interval": "1h" or "1d"
  std::string TZ;                                             // "tz"
  std::map<std::string, StreamBuckets, std::less<>> Objects;  // "summary"
};

/// Adds up chunks into calendar buckets. Counts may be added as sums of many chunks (what
/// InfluxDB aggregated) and corrected afterwards by single chunks; a chunk is counted only by
/// what the caller adds.
class BucketCounts {
 public:
  struct Key {
    std::string objID;
    int64_t stream;
    std::string location;
    int64_t start;  // the bucket's start
    auto operator<=>(const Key&) const = default;
  };
  /// Adds `delta` (chunks, partial, seconds and bytes) to the bucket of `key`. The counts wrap
  /// around as InfluxDB's sums do, so that sums and corrections added in any order give the
  /// same exact counts.
  void Add(Key key, const Bucket& delta);
  /// Adds every bucket of `other`.
  void AddAll(BucketCounts&& other);
  /// The counts as report lists; buckets left with no chunk are dropped.
  void MoveInto(std::map<std::string, StreamBuckets, std::less<>>& out);

 private:
  std::map<Key, Bucket> counts_;
};

/// What one counted chunk adds to a bucket or a span: one chunk, one partial when its size is
/// negative, its length and size where positive.
Bucket ChunkCounts(int64_t length, int64_t size);

/// Whether a chunk of `size` that started at `start` counts at `now`: every chunk but one of size
/// 0 that is more than 60 seconds old (see ZeroSizeExpired).
bool Counted(int64_t start, int64_t size, std::chrono::system_clock::time_point now);

/// The "gap" parameter: empty reads 0; else decimal digits only (leading zeros too), worth at
/// most 86400.
std::optional<int64_t> ParseGap(std::string_view text);
/// The "interval" parameter: empty or "1d" is a day, "1h" an hour; nothing else.
std::optional<util::Interval> ParseInterval(std::string_view text);

/// The JSON bodies: compact, records in declaration order, maps by byte order of their keys,
/// every list an array (never null). Append to `out`.
void EncodeJSON(const Spans& record, std::string& out);
void EncodeJSON(const Summary& record, std::string& out);

}  // namespace tarn::models
