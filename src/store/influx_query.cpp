#include "store/influx_query.h"

#include <utility>

#include "util/json.h"

namespace tarn::store {

std::string influxParamsJson(const InfluxParams& params) {
  std::string out;
  util::JsonWriter w(out);
  w.BeginObject();
  for (const auto& [name, value] : params) w.Key(name).String(value);
  w.EndObject();
  return out;
}

Task<util::Status> influxQuery(db::InfluxClient& client, std::string database,
                               std::string statement, InfluxParams params, AnswerVisitor& visitor,
                               db::QueryForm form) {
  std::string paramsJson = influxParamsJson(params);
  AnswerStream stream(visitor);
  auto answer = co_await client.Query(std::move(statement), std::move(database),
                                      std::move(paramsJson), form, &stream);
  if (!answer) co_return util::Fail(util::Error::Wrap(answer.error(), "execute influxdb query"));
  if (!answer->streamed) co_return readWholeAnswer(std::move(*answer), visitor);
  co_return stream.Finish(answer->status);
}

}  // namespace tarn::store
