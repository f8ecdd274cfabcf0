#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "db/influx.h"
#include "store/answer.h"
#include "util/async.h"
#include "util/error.h"
#include "util/text.h"

namespace tarn::store {

/// Named parameters of an InfluxQL statement: name (without "$") -> text value.
using InfluxParams = std::map<std::string, std::string>;

/// An InfluxQL statement with the values it refers to as $name.
struct InfluxStatement {
  std::string text;
  InfluxParams params;
};

/// The "params" value of a query: a JSON object of string members ("{}" when empty).
std::string influxParamsJson(const InfluxParams& params);

class AnswerStream;
class DocumentFraming;

/// The forms of InfluxDB answers the service reads, told by their media type.
enum class AnswerForm : uint8_t { kNone, kJson, kMsgpack };

/// Reads an answer that has arrived whole, as influxQuery reads one that was not streamed: the
/// checks of status, media type and body, the decoding, and the folding of error texts into the
/// outcome influxQuery returns. Consumes (and frees) the answer.
util::Status readWholeAnswer(db::InfluxResponse answer, AnswerVisitor& visitor);

/// Reads an answer's body while it arrives (see influxQuery), with the reader of its form (JSON
/// or MessagePack, by its media type): a chunked answer, a run of documents, document by
/// document, each freed once decoded; an answer of one document exactly as readWholeAnswer reads
/// it whole. `visitor` must outlive the sink.
class AnswerSink : public db::BodySink {
 public:
  explicit AnswerSink(AnswerVisitor& visitor);
  ~AnswerSink() override;
  AnswerSink(const AnswerSink&) = delete;
  AnswerSink& operator=(const AnswerSink&) = delete;

  /// Whether the answer is to be decoded; one that is not is failed by readWholeAnswer, from
  /// its head and its body kept whole.
  bool Accept(const db::InfluxResponse& head) override;
  void Take(std::string_view bytes) override;
  /// Once the whole body was taken: the outcome, as readWholeAnswer gives it.
  util::Status Finish(unsigned status);

 private:
  void open();

  AnswerVisitor& visitor_;
  AnswerForm form_ = AnswerForm::kJson;  // of the accepted answer
  std::unique_ptr<DocumentReader> reader_;
  std::unique_ptr<DocumentFraming> framing_;
  std::unique_ptr<AnswerStream> stream_;
};

/// Runs `statement` against `database` through `client`, asked for in `form` and always as
/// MessagePack (an answer in JSON is read as well), handing the series
/// and rows of the answer to `visitor` in answer order while the body arrives: a chunked answer
/// is decoded document by document and never held whole. The error, if any, is the transport's
/// or the body's under the context "execute influxdb query", or the answer's own error text under
/// "query failed" (the top-level text, else the first statement's, across all documents of a
/// chunked answer); then anything the visitor received is to be discarded, also when the failure
/// came after rows were handed over. `client` and `visitor` must outlive the awaiting. The body
/// and the decoder's memory are freed before the awaiting caller resumes.
Task<util::Status> influxQuery(db::InfluxClient& client, std::string database,
                               std::string statement, InfluxParams params, AnswerVisitor& visitor,
                               db::QueryForm form);

/// A cell as a signed 64-bit integer. Text: an optional sign and decimal digits, nothing else,
/// within range, else 0. Number: its decimal text, fraction or exponent giving 0, values beyond
/// the range giving its nearest limit. Any other cell gives 0. Inline: the row decoders read
/// several cells of every row with it.
inline int64_t parseInt(const Cell& cell) {
  if (cell.isInt) return cell.value;
  int64_t value = 0;
  switch (cell.kind) {
    case Cell::Kind::kString:
      return util::ParseDecimalInt64(cell.text, /*allowPlus=*/true, value) == util::DecimalInt::kOk
                 ? value
                 : 0;
    case Cell::Kind::kNumber:
      // A whole number only: a fraction or an exponent makes the text no decimal integer, which
      // reads as 0; beyond the range the reader gives the nearest limit.
      util::ParseDecimalInt64(cell.text, /*allowPlus=*/false, value);
      return value;
    default:
      return 0;
  }
}

/// The same rules as parseInt (the job query reads "size" with it).
inline int64_t parseInt64(const Cell& cell) { return parseInt(cell); }

}  // namespace tarn::store
