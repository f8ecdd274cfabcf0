#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"

namespace tarn::util {

/// Calendar buckets: local hours or local days.
enum class Interval { kHour, kDay };

/// Whether `name` may name a zone of the zone database: 1 to 255 characters, parts of letters,
/// digits, "_", "+" and "-" joined by single "/", the first not beginning with "-". No part can
/// be "." or "..", so a name never leaves the database's directory.
bool IsZoneName(std::string_view name);

/// A time zone of the host's zone database ($TZDIR, else /usr/share/zoneinfo). Cheap to copy;
/// a loaded zone stays loaded for the life of the process, so the set of loaded zones is bounded
/// by the database. Its operations are safe on any number of threads.
class Zone {
 public:
  /// The zone named `name`: IsZoneName must hold, the database must hold a zone file of that
  /// name, and the name is none of the pseudo-zones ("localtime", "right/..."). Fails with the
  /// context "load time zone" otherwise; only names that passed these checks reach the reader.
  static Result<Zone> Load(std::string_view name);

  /// Seconds east of UTC at the instant `t` (Unix seconds).
  int64_t Offset(int64_t t) const;

  /// The start of the bucket that holds the instant `t`, whose offset is `offset`: the first
  /// instant whose local clock shows the same day (or hour) as `t` does. A day around a change
  /// of offset lasts 23 or 25 hours; in hours, a repeated hour is one bucket of two hours.
  int64_t BucketStart(int64_t t, int64_t offset, Interval interval) const;
  int64_t BucketStart(int64_t t, Interval interval) const {
    return BucketStart(t, Offset(t), interval);
  }

  /// A stretch of time over which the zone's offset does not change.
  struct Stretch {
    int64_t from, to;  // from <= t < to
    int64_t offset;    // seconds east of UTC
  };
  /// [from, to) cut at every change of offset, in order; empty when to <= from.
  std::vector<Stretch> Stretches(int64_t from, int64_t to) const;

 private:
  struct Impl;
  explicit Zone(std::shared_ptr<const Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<const Impl> impl_;
};

}  // namespace tarn::util
