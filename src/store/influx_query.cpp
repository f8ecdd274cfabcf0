#include "store/influx_query.h"

#include <optional>
#include <utility>

#include "store/answer_json.h"
#include "store/answer_json_framing.h"
#include "store/answer_msgpack.h"
#include "store/answer_stream.h"
#include "util/json.h"
#include "util/text.h"

namespace tarn::store {

namespace {

constexpr std::size_t kMediaBodyPrefix = 1024;

// The media type of a Content-Type value: before any parameters, without blanks, lower case.
std::string MediaType(std::string_view contentType) {
  std::string out(util::TrimBlanks(contentType.substr(0, contentType.find(';'))));
  for (char& c : out) c = util::AsciiLower(c);
  return out;
}

util::Error ExecuteError(std::string cause) {
  return util::Error::Wrap(util::Error::Plain(std::move(cause)), "execute influxdb query");
}

// The form of an answer by its media type: InfluxDB answers in MessagePack when asked for it,
// otherwise (and so does an older server, or one behind a proxy that drops the Accept header) in
// JSON.
AnswerForm FormOf(const db::InfluxResponse& answer) {
  const std::string media = MediaType(answer.contentType);
  if (media == "application/json") return AnswerForm::kJson;
  if (media == "application/x-msgpack") return AnswerForm::kMsgpack;
  return AnswerForm::kNone;
}

// Whether the answer is one of InfluxDB's own answers, in a form the service reads, to be
// decoded; otherwise its head alone decides the failure (see HeadFailure).
bool DecodesBody(const db::InfluxResponse& answer) {
  // Something in front of InfluxDB (a proxy, a load balancer) answered instead of it.
  if (answer.status >= 500 && !answer.hasVersionHeader) return false;
  return FormOf(answer) != AnswerForm::kNone;
}

// The reader of one document of an answer in `form`.
std::unique_ptr<DocumentReader> ReaderOf(AnswerForm form, AnswerVisitor& visitor) {
  if (form == AnswerForm::kMsgpack) return std::make_unique<MsgpackAnswerReader>(visitor);
  return std::make_unique<JsonAnswerReader>(visitor);
}

// The failure of an answer that DecodesBody refuses.
util::Error HeadFailure(const db::InfluxResponse& answer) {
  const std::string status = std::to_string(answer.status);
  if (answer.status >= 500 && !answer.hasVersionHeader) {
    if (answer.body.empty()) {
      return ExecuteError("received status code " + status + " from downstream server");
    }
    return ExecuteError(
        "received status code " + status +
        " from downstream server, with response body: " + util::Quote(answer.body.view()));
  }
  if (answer.body.empty()) {
    return ExecuteError("expected json response, got empty body, with status: " + status);
  }
  return ExecuteError("expected json response, got " + util::Quote(MediaType(answer.contentType)) +
                      ", with status: " + status + " and response body: " +
                      util::Quote(answer.body.view().substr(0, kMediaBodyPrefix)));
}

// The outcome of a decoded answer in `form`: a decoding failure first, then the answer's own
// error texts (the top-level one before a statement's), then a status other than 200, then the
// visitor's.
util::Status Verdict(AnswerForm form, unsigned status, const util::Status& decoded,
                     AnswerErrors errors, const std::optional<util::Error>& visitorError) {
  const std::string code = std::to_string(status);
  if (!decoded) {
    const std::string_view name = form == AnswerForm::kMsgpack ? "msgpack" : "json";
    return util::Fail(ExecuteError("unable to decode " + std::string(name) +
                                   ": received status code " + code +
                                   " err: " + decoded.error().Message()));
  }
  if (!errors.top.empty()) {
    return util::Fail(util::Error::Wrap(util::Error::Plain(std::move(errors.top)), "query failed"));
  }
  if (!errors.statement.empty()) {
    return util::Fail(
        util::Error::Wrap(util::Error::Plain(std::move(errors.statement)), "query failed"));
  }
  if (status != 200)
    return util::Fail(ExecuteError("received status code " + code + " from server"));
  if (visitorError) return util::Fail(*visitorError);
  return {};
}

}  // namespace

std::string influxParamsJson(const InfluxParams& params) {
  std::string out;
  util::JsonWriter w(out);
  w.BeginObject();
  for (const auto& [name, value] : params) w.Key(name).String(value);
  w.EndObject();
  return out;
}

util::Status readWholeAnswer(db::InfluxResponse answer, AnswerVisitor& visitor) {
  if (!DecodesBody(answer)) return util::Fail(HeadFailure(answer));
  const AnswerForm form = FormOf(answer);
  std::unique_ptr<DocumentReader> reader = ReaderOf(form, visitor);
  AnswerErrors errors;
  util::Status decoded = DecodeWhole(answer.body, answer.status, *reader, errors);
  return Verdict(form, answer.status, decoded, std::move(errors), reader->VisitorError());
}

AnswerSink::AnswerSink(AnswerVisitor& visitor) : visitor_(visitor) {}

AnswerSink::~AnswerSink() = default;

bool AnswerSink::Accept(const db::InfluxResponse& head) {
  if (!DecodesBody(head)) return false;
  form_ = FormOf(head);
  if (!stream_) open();
  return true;
}

void AnswerSink::Take(std::string_view bytes) {
  if (!stream_) open();
  stream_->Take(bytes);
}

util::Status AnswerSink::Finish(unsigned status) {
  if (!stream_) open();
  util::Status decoded = stream_->Finish(status);
  return Verdict(form_, status, decoded, std::move(stream_->Errors()), reader_->VisitorError());
}

// The reader and the framing of the answer's form.
void AnswerSink::open() {
  reader_ = ReaderOf(form_, visitor_);
  if (form_ == AnswerForm::kMsgpack) {
    framing_ = std::make_unique<MsgpackDocumentFraming>();
  } else {
    framing_ = std::make_unique<JsonFraming>();
  }
  stream_ = std::make_unique<AnswerStream>(*framing_, *reader_);
}

Task<util::Status> influxQuery(db::InfluxClient& client, std::string database,
                               std::string statement, InfluxParams params, AnswerVisitor& visitor,
                               db::QueryForm form) {
  std::string paramsJson = influxParamsJson(params);
  // The cheapest form InfluxDB writes: about half the bytes of JSON, numbers as binary integers.
  form.msgpack = true;
  AnswerSink sink(visitor);
  auto answer = co_await client.Query(std::move(statement), std::move(database),
                                      std::move(paramsJson), form, &sink);
  if (!answer) co_return util::Fail(util::Error::Wrap(answer.error(), "execute influxdb query"));
  if (!answer->streamed) co_return readWholeAnswer(std::move(*answer), visitor);
  co_return sink.Finish(answer->status);
}

}  // namespace tarn::store
