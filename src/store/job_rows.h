#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "models/job.h"
#include "models/usage.h"
#include "store/answer.h"
#include "util/error.h"

namespace tarn::store {

/// Where a decoder stands in an answer, for the message of a row that is too short: the series
/// entered so far (counted across statement results), the rows seen in the current one and its
/// number of columns.
class RowPlace {
 public:
  void EnterSeries(const SeriesHead& series) {
    ++series_;
    row_ = 0;
    columns_ = series.columns.size();
  }
  /// Counts a row of `cells` cells; fails under `context` when it has fewer than `needed`.
  util::Status NextRow(std::size_t cells, std::size_t needed, std::string_view context) {
    ++row_;
    if (cells >= needed) return {};  // every row of a sound answer: kept inline
    return util::Fail(shortRow(cells, context));
  }

 private:
  util::Error shortRow(std::size_t cells, std::string_view context) const;

  std::size_t series_ = 0;
  std::size_t row_ = 0;
  std::size_t columns_ = 0;
};

/// Decodes the rows of job-query answers into one reused Job handed to `sink` per row. Columns
/// are recognised by their exact names; a null or non-text cell in a text column ("objid",
/// "realmid", "location", "stream") leaves its member at zero, as InfluxDB writes null for a tag
/// or field that a point lacks. A "time" cell is an RFC 3339 text or, in an answer asked for
/// with epoch=ns, integer nanoseconds; either gives the Unix second at or before the instant. A
/// series without an "objid" column gives its rows `objID`: the job query selects only the points
/// of the asked object and does not ask for the column. A row without a cell for a recognised
/// column fails with the context "decode job records".
class JobDecoder : public AnswerVisitor {
 public:
  explicit JobDecoder(models::JobSink sink, std::string objID = {})
      : sink_(std::move(sink)), objID_(std::move(objID)) {}

  util::Status Series(const SeriesHead& series) override;
  util::Status Row(std::span<const Cell> cells) override;

 private:
  enum class Field : uint8_t {
    kObjID,
    kRealmID,
    kLocation,
    kStream,
    kTime,
    kCodec,
    kLength,
    kSize,
    kCount
  };
  static constexpr std::size_t kAbsent = static_cast<std::size_t>(-1);
  using Positions = std::array<std::size_t, static_cast<std::size_t>(Field::kCount)>;
  static constexpr Positions kNoColumns = [] {
    Positions none{};
    none.fill(kAbsent);
    return none;
  }();

  models::JobSink sink_;
  std::string objID_;  // for series without an "objid" column
  models::Job job_;
  // The position of each member's column in the current series (its last one, when a name comes
  // twice), or kAbsent.
  Positions last_ = kNoColumns;
  std::size_t needed_ = 0;  // cells a row needs: one past the last recognised column
  RowPlace place_;
};

/// Adds the "total" cells of usage answers to a record, by the "poolid" tag of their series; a
/// series without that tag (records written without a pool) adds to the total only. Every
/// column named exactly "total" counts; its cell is read with parseInt, so a sum written with a
/// fraction or an exponent adds 0. A row without a cell for such a column fails with the
/// context "decode usage sums", and so does a sum that leaves the 64-bit range.
class UsageDecoder : public AnswerVisitor {
 public:
  explicit UsageDecoder(models::Usage& usage) : usage_(usage) {}

  util::Status Series(const SeriesHead& series) override;
  util::Status Row(std::span<const Cell> cells) override;

 private:
  models::Usage& usage_;
  std::string pool_;
  std::vector<std::size_t> totals_;  // positions of the "total" columns of the current series
  std::size_t needed_ = 0;           // cells a row needs: one past the last "total" column
  RowPlace place_;
};

}  // namespace tarn::store
