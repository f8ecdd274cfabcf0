#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <utility>

#include "db/influx.h"
#include "util/error.h"

namespace tarn::store {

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
  virtual util::Status Series(const SeriesHead& series) = 0;
  virtual util::Status Row(std::span<const Cell> cells) = 0;
};

/// How an answer is read.
struct AnswerOptions {
  /// Whether JSON documents in the compact form InfluxDB writes are read by a quick reader made
  /// for that form (the default) rather than by the general one; off for tests that compare the
  /// two.
  bool quick = true;
};

/// Reads an answer's body while it arrives (see influxQuery): a chunked answer, a run of JSON
/// documents, document by document, each freed once decoded; an answer of one document exactly
/// as readWholeAnswer reads it whole.
class AnswerStream : public db::BodySink {
 public:
  explicit AnswerStream(AnswerVisitor& visitor, AnswerOptions options = {});
  ~AnswerStream() override;
  AnswerStream(const AnswerStream&) = delete;
  AnswerStream& operator=(const AnswerStream&) = delete;

  /// Whether the answer is to be decoded; one that is not is failed by readWholeAnswer, from
  /// its head and its body kept whole.
  bool Accept(const db::InfluxResponse& head) override;
  void Take(std::string_view bytes) override;
  /// Once the whole body was taken: the outcome, as readWholeAnswer gives it.
  util::Status Finish(unsigned status);

 private:
  class Impl;
  std::unique_ptr<Impl> impl_;
};

/// Reads an answer that has arrived whole, as influxQuery reads one that was not streamed: the
/// checks of status, media type and body, the decoding, and the folding of error texts into the
/// outcome influxQuery returns. Consumes (and frees) the answer.
util::Status readWholeAnswer(db::InfluxResponse answer, AnswerVisitor& visitor,
                             AnswerOptions options = {});

}  // namespace tarn::store
