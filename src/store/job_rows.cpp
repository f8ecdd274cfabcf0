#include "store/job_rows.h"

#include <string>

#include "store/influx_query.h"
#include "util/text.h"
#include "util/time.h"

namespace tarn::store {

namespace {

// The same for a time written as integer nanoseconds; 0 for any other number.
int64_t EpochNanosToSeconds(std::string_view text) {
  int64_t ns = 0;
  if (util::ParseDecimalInt64(text, /*allowPlus=*/false, ns) != util::DecimalInt::kOk) return 0;
  return util::FloorSeconds(ns);
}

}  // namespace

util::Error RowPlace::shortRow(std::size_t cells, std::string_view context) const {
  return util::Error::Wrap(
      util::Error::Plain("row " + std::to_string(row_) + " of series " + std::to_string(series_) +
                         " has " + std::to_string(cells) + " cells for " +
                         std::to_string(columns_) + " columns"),
      std::string(context));
}

util::Status JobDecoder::Series(const SeriesHead& series) {
  using F = Field;
  static constexpr std::pair<std::string_view, Field> kNames[] = {
      {"objid", F::kObjID},   {"realmid", F::kRealmID}, {"location", F::kLocation},
      {"stream", F::kStream}, {"time", F::kTime},       {"codec", F::kCodec},
      {"length", F::kLength}, {"size", F::kSize},
  };
  last_ = kNoColumns;
  needed_ = 0;
  for (std::size_t i = 0; i < series.columns.size(); ++i) {
    for (const auto& [name, field] : kNames) {
      if (series.columns[i] == name) {
        last_[static_cast<std::size_t>(field)] = i;
        needed_ = i + 1;
        break;
      }
    }
  }
  place_.EnterSeries(series);
  // Members without a column stay as they are set here for every row of the series; the others
  // are set by every row.
  job_ = models::Job{};
  if (last_[static_cast<std::size_t>(F::kObjID)] == kAbsent) job_.ObjID = objID_;
  return {};
}

util::Status JobDecoder::Row(std::span<const Cell> cells) {
  if (auto st = place_.NextRow(cells.size(), needed_, "decode job records"); !st) return st;
  models::Job& job = job_;
  // The cell of a member's column, or null when the series has none. Each member is set from
  // its cell alone, so a column named twice counts with its later cell.
  auto cellOf = [&](Field field) -> const Cell* {
    const std::size_t position = last_[static_cast<std::size_t>(field)];
    return position == kAbsent ? nullptr : &cells[position];
  };
  // Rows mostly repeat the texts of the row before.
  auto setText = [](std::string& member, const Cell& cell) {
    const std::string_view text = cell.kind == Cell::Kind::kString ? cell.text : std::string_view();
    if (!util::SameText(member, text)) member.assign(text);
  };
  if (const Cell* cell = cellOf(Field::kObjID)) setText(job.ObjID, *cell);
  if (const Cell* cell = cellOf(Field::kRealmID)) setText(job.RealmID, *cell);
  if (const Cell* cell = cellOf(Field::kLocation)) setText(job.Location, *cell);
  if (const Cell* cell = cellOf(Field::kStream)) {
    if (cell->kind != Cell::Kind::kString) {
      job.Stream = 0;
    } else if (cell->isInt) {
      job.Stream = cell->value;
    } else {
      // Beyond the range the reader gives the nearest limit, any other text 0.
      util::ParseDecimalInt64(cell->text, /*allowPlus=*/true, job.Stream);
    }
  }
  if (const Cell* cell = cellOf(Field::kTime)) {
    if (cell->kind == Cell::Kind::kNumber) {
      job.Timestamp =
          cell->isInt ? util::FloorSeconds(cell->value) : EpochNanosToSeconds(cell->text);
    } else if (cell->kind != Cell::Kind::kString ||
               !util::ParseRFC3339(cell->text, job.Timestamp)) {
      job.Timestamp = 0;
    }
  }
  if (const Cell* cell = cellOf(Field::kCodec)) job.Codec = parseInt(*cell);
  if (const Cell* cell = cellOf(Field::kLength)) job.Length = parseInt(*cell);
  if (const Cell* cell = cellOf(Field::kSize)) job.Size = parseInt64(*cell);
  sink_(job);
  return {};
}

util::Status UsageDecoder::Series(const SeriesHead& series) {
  pool_.clear();
  for (const auto& [key, value] : series.tags) {
    if (key == "poolid") pool_.assign(value);
  }
  totals_.clear();
  needed_ = 0;
  for (std::size_t i = 0; i < series.columns.size(); ++i) {
    if (series.columns[i] == "total") {
      totals_.push_back(i);
      needed_ = i + 1;
    }
  }
  place_.EnterSeries(series);
  return {};
}

util::Status UsageDecoder::Row(std::span<const Cell> cells) {
  if (auto st = place_.NextRow(cells.size(), needed_, "decode usage sums"); !st) return st;
  for (std::size_t position : totals_) {
    if (auto st = usage_.AddBytes(pool_, parseInt(cells[position])); !st) return st;
  }
  return {};
}

}  // namespace tarn::store
