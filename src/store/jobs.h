#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "db/influx.h"
#include "models/job.h"
#include "models/usage.h"
#include "util/async.h"
#include "util/error.h"
#include "util/time.h"

namespace tarn::store {

class Store;

/// The job-records view of a Store (InfluxDB measurement "jobs"). Made for each use; holds only
/// the Store, which its operations' coroutines hold in its place (see Conf).
class Jobs {
 public:
  explicit Jobs(const Store& store) : store_(store) {}

  /// The job query: every job of `objID` with start <= time < end, only in `location` when it is
  /// not empty, only of `streams` when that list is not empty (ids of StreamIDStrMap only when
  /// it holds two or more). Each job is handed to `sink` in the answer's order, as it is
  /// decoded. On an error the jobs handed over so far are to be discarded by the caller; the
  /// error is that of influxQuery, unchanged, or one of decoding.
  Task<Status> Coverage(std::string objID, util::Instant start, util::Instant end,
                        std::vector<std::string> streams, std::string location,
                        models::JobSink sink) const;

  /// The same query collected into a list (for small answers and tests).
  Task<Result<std::vector<models::Job>>> Coverage(std::string objID, util::Instant start,
                                                  util::Instant end,
                                                  std::vector<std::string> streams,
                                                  std::string location) const;

  /// The storage usage of the object `objID` or, when it is empty, of the realm `realmID`
  /// (exactly one of the two may be given): the sum of the jobs' sizes with start <= time < end
  /// (a missing bound does not limit), of the stream `stream` only unless it is kAllStreams, in
  /// total and per "poolid" tag, in whole mebibytes. The error is that of influxQuery,
  /// unchanged, or one of the arguments or of the sums.
  Task<Result<models::Usage>> Usage(std::string objID, std::string realmID, int64_t stream,
                                    std::optional<util::Instant> start,
                                    std::optional<util::Instant> end) const;

 private:
  const Store& store_;
};

/// The stream number that stands for every stream.
inline constexpr int64_t kAllStreams = -1;

/// Named parameters of an InfluxQL statement: name (without "$") -> text value.
using InfluxParams = std::map<std::string, std::string>;

/// An InfluxQL statement with the values it refers to as $name.
struct InfluxStatement {
  std::string text;
  InfluxParams params;
};

/// The statement of the usage query: sum("size") as "total" grouped by "poolid", the id as a
/// parameter ($objid, else $realmid), the bounds written from the instants, a single stream as
/// $stream. Fails when both ids are empty or both are given.
Result<InfluxStatement> usageStatement(std::string_view objID, std::string_view realmID,
                                       int64_t stream, std::optional<util::Instant> start,
                                       std::optional<util::Instant> end);

/// `t` moved into the range of times InfluxDB can hold, in whole seconds.
util::Instant influxBound(util::Instant t);

/// The statement of the job query. It selects every field of the points (so that exactly the
/// points a `SELECT *` finds are found, in the same order) and the tags the reports read,
/// "location" and "stream"; the other tags are left out, "objid" among them (every row has the
/// asked one, see JobDecoder). Only fixed texts, the formatted bounds and stream ids of the fixed
/// set "-1", "0", "1", "2", "10" are written into the text; the object id, the location and a
/// single stream id are parameters. Fails when a list of two or more streams holds an id outside
/// that set.
Result<InfluxStatement> jobsStatement(std::string_view objID, util::Instant start,
                                      util::Instant end, const std::vector<std::string>& streams,
                                      std::string_view location);

/// How the job query's answer is asked for: times as integer nanoseconds (exact, and far cheaper
/// for InfluxDB to write than RFC 3339 texts) in a chunked answer.
db::QueryForm jobsForm();

/// The "params" value of a query: a JSON object of string members ("{}" when empty).
std::string influxParamsJson(const InfluxParams& params);

/// One cell of a row of an InfluxDB answer, as the answer wrote it. The text points into the
/// answer and is valid only during the visitor call that received it.
struct Cell {
  enum class Kind : uint8_t { kNull, kString, kNumber, kTrue, kFalse, kOther };
  Kind kind = Kind::kNull;
  /// kString: the text, escapes resolved; kNumber: the number exactly as written (sign, digits,
  /// fraction, exponent); otherwise empty.
  std::string_view text;
  /// Set by a reader that has already read the text as an integer: an optional "-" and decimal
  /// digits, within the signed 64-bit range. `value` is then what every integer rule
  /// of the decoders gives for the text.
  bool isInt = false;
  int64_t value = 0;
};

/// The head of one series: everything but its rows. Valid only during the call.
struct SeriesHead {
  std::size_t result = 0;  // position of its statement result in the answer
  std::string_view name;
  std::span<const std::pair<std::string_view, std::string_view>> tags;  // in answer order
  std::span<const std::string_view> columns;
};

/// Receives an answer's series and rows in answer order while it is decoded: Series() before
/// the rows of each series, then Row() once per row. A row holds at most one cell per column
/// (cells past the last column are not read) and may hold fewer. Returning an error stops the
/// visits; influxQuery then returns that error unless the answer itself reports a failure.
class AnswerVisitor {
 public:
  virtual ~AnswerVisitor() = default;
  virtual Status Series(const SeriesHead& series) = 0;
  virtual Status Row(std::span<const Cell> cells) = 0;
};

/// Runs `statement` against `database` through `client`, asked for in `form`, handing the series
/// and rows of the answer to `visitor` in answer order while the body arrives: a chunked answer
/// is decoded document by document and never held whole. The error, if any, is the transport's
/// or the body's under the context "execute influxdb query", or the answer's own error text under
/// "query failed" (the top-level text, else the first statement's, across all documents of a
/// chunked answer); then anything the visitor received is to be discarded, also when the failure
/// came after rows were handed over. `client` and `visitor` must outlive the awaiting. The body
/// and the decoder's memory are freed before the awaiting caller resumes.
Task<Status> influxQuery(db::InfluxClient& client, std::string database, std::string statement,
                         InfluxParams params, AnswerVisitor& visitor, db::QueryForm form);

/// Reads an answer's body while it arrives (see influxQuery): a chunked answer, a run of JSON
/// documents, document by document, each freed once decoded; an answer of one document exactly
/// as foldInfluxAnswer reads it whole.
class AnswerStream : public db::BodySink {
 public:
  explicit AnswerStream(AnswerVisitor& visitor);
  ~AnswerStream() override;
  AnswerStream(const AnswerStream&) = delete;
  AnswerStream& operator=(const AnswerStream&) = delete;

  /// Whether the answer is to be decoded; one that is not is failed by foldInfluxAnswer, from
  /// its head and its body kept whole.
  bool Accept(const db::InfluxResponse& head) override;
  void Take(std::string_view bytes) override;
  /// Once the whole body was taken: the outcome, as foldInfluxAnswer gives it.
  Status Finish(unsigned status);

 private:
  class Impl;
  std::unique_ptr<Impl> impl_;
};

/// Whether answers in the compact form InfluxDB writes are read by a quick reader made for that
/// form (the default) rather than by the general one; for tests that compare the two.
void SetQuickAnswerReader(bool on);

/// The part of influxQuery after the answer arrived: the checks of status, media type and body,
/// the decoding and the folding of error texts. Consumes (and frees) the answer.
Status foldInfluxAnswer(db::InfluxResponse answer, AnswerVisitor& visitor);

/// A cell as a signed 64-bit integer. Text: an optional sign and decimal digits, nothing else,
/// within range, else 0. Number: its decimal text, fraction or exponent giving 0, values beyond
/// the range giving its nearest limit. Any other cell gives 0.
int64_t parseInt(const Cell& cell);
/// The same rules as parseInt (the job query reads "size" with it).
int64_t parseInt64(const Cell& cell);

/// Where a decoder stands in an answer, for the message of a row that is too short: the series
/// entered so far (counted across statement results), the rows seen in the current one and its
/// number of columns.
class AnswerPlace {
 public:
  void EnterSeries(const SeriesHead& series) {
    ++series_;
    row_ = 0;
    columns_ = series.columns.size();
  }
  /// Counts a row of `cells` cells; fails under `context` when it has fewer than `needed`.
  Status NextRow(std::size_t cells, std::size_t needed, std::string_view context) {
    ++row_;
    if (cells >= needed) return {};  // every row of a sound answer: kept inline
    return Fail(shortRow(cells, context));
  }

 private:
  Error shortRow(std::size_t cells, std::string_view context) const;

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

  Status Series(const SeriesHead& series) override;
  Status Row(std::span<const Cell> cells) override;

 private:
  enum class Field : uint8_t {
    kObjID,
    kRealmID,
    kLocation,
    kStream,
    kTime,
    kCodec,
    kLength,
    kSize
  };
  struct Column {
    std::size_t position;
    Field field;
  };

  models::JobSink sink_;
  std::string objID_;  // for series without an "objid" column
  bool hasObjID_ = false;
  models::Job job_;
  std::vector<Column> columns_;  // the recognised columns of the current series, in order
  std::size_t needed_ = 0;       // cells a row needs: one past the last recognised column
  AnswerPlace place_;
};

/// Adds the "total" cells of usage answers to a record, by the "poolid" tag of their series; a
/// series without that tag (records written without a pool) adds to the total only. Every
/// column named exactly "total" counts; its cell is read with parseInt, so a sum written with a
/// fraction or an exponent adds 0. A row without a cell for such a column fails with the
/// context "decode usage sums", and so does a sum that leaves the 64-bit range.
class UsageDecoder : public AnswerVisitor {
 public:
  explicit UsageDecoder(models::Usage& usage) : usage_(usage) {}

  Status Series(const SeriesHead& series) override;
  Status Row(std::span<const Cell> cells) override;

 private:
  models::Usage& usage_;
  std::string pool_;
  std::vector<std::size_t> totals_;  // positions of the "total" columns of the current series
  std::size_t needed_ = 0;           // cells a row needs: one past the last "total" column
  AnswerPlace place_;
};

}  // namespace tarn::store
