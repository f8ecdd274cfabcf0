#pragma once

// The model of an InfluxDB answer as its readers hand it over (cells, series heads, the visitor
// that receives them), the error texts folded over its documents, and the interface of a reader
// of one document, whatever the form the answer is written in.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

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

/// The error texts of an answer, folded over its documents: the first non-empty top-level text
/// and the first non-empty statement text, in answer order.
struct AnswerErrors {
  std::string top;
  std::string statement;

  /// Takes the texts a reader found in one document (its top-level text and its first non-empty
  /// statement text, each empty when there is none) and empties them there.
  void Take(std::string& documentTop, std::string& documentStatement) {
    if (top.empty()) top = std::move(documentTop);
    if (statement.empty()) statement = std::move(documentStatement);
    documentTop.clear();
    documentStatement.clear();
  }
};

/// Reads one document of an answer (the whole body, or one document of a chunked answer),
/// handing its series and rows to the visitor it was made for, in answer order. One reader reads
/// every document of one answer, in order; not thread safe.
class DocumentReader {
 public:
  virtual ~DocumentReader() = default;

  /// Reads the document at [data, data + size), which is followed by kPadding readable bytes
  /// (util::BodyBuffer::kPadding, zero), and adds its error texts to `errors`. Series and rows
  /// are handed over only while no failure is known: none from the visitor (VisitorError) and no
  /// error text in the document. A failure to read the document is a plain error whose text
  /// names the fault and ends the message of an undecodable answer; it fails the whole answer.
  virtual util::Status Read(const char* data, std::size_t size, AnswerErrors& errors) = 0;

  /// The first error the visitor returned, in any document read so far; none are handed over
  /// after it.
  virtual const std::optional<util::Error>& VisitorError() const = 0;
};

}  // namespace tarn::store
