/*
 * Turns the outcome of a request handler into a JSON answer on its context. Usage and bandwidth
 * figures go through okEnvelope and error answers through errorResponse, which also attaches the
 * error, if there is one, and aborts the chain. Bodies are assembled by EncodeMap from members
 * that already hold JSON text, so a plain string has to pass through JsonString on its way in.
 */
#include "service/responses.h"

#include <boost/beast/http/status.hpp>

#include "util/json.h"

namespace tarn::service {

const std::map<int, std::string>& errMessages() {
  // Built once, on the first call, and never changed afterwards, so the returned reference stays
  // valid and can be read from several threads.
  static const std::map<int, std::string> table = {
      {11031, "Error in critical subsystem, contact Hosting Support"},
  };
  return table;
}

std::string EncodeMap(const JsonMap& members) {
  std::string out;
  util::JsonWriter w(out);
  w.BeginObject();
  // Raw writes the value as it stands: an unquoted string here would break the whole body. The
  // map's own ordering gives the ascending keys.
  for (const auto& [k, v] : members) w.Key(k).Raw(v);
  w.EndObject();
  return out;
}

std::string JsonString(std::string_view s) {
  std::string out;
  util::AppendJsonString(out, s);
  return out;
}

namespace {

std::string poolMap(const models::PoolFigures* pools) {
  std::string out;
  util::JsonWriter w(out);
  models::WritePools(w, pools);
  return out;
}

// The one writer of success envelopes: 200 {"code":200,"error":""} with `members` beside the
// two, every member in ascending byte order of its key.
void okEnvelope(http::Context& c, JsonMap members) {
  // emplace leaves an existing key alone, so a "code" or "error" already in `members` would win
  // over these two.
  members.emplace("code", "200");
  members.emplace("error", "\"\"");
  c.JSON(200, EncodeMap(members));
}

// Must stay a key of errMessages: ErrorResponseDB looks it up with at(), which throws for a key
// that is absent.
constexpr int kCodeDB = 11031;

}  // namespace

std::string errDebug(const util::Error* err) {
  if (err == nullptr) return "null";
  std::string out;
  util::JsonWriter w(out);
  w.BeginObject().Key("message").String(err->Message()).Key("stack").String(err->Detailed());
  w.EndObject();
  return out;
}

void errorResponse(http::Context& c, unsigned status, std::optional<std::string> body,
                   const util::Error* err) {
  if (!body) {
    auto reason =
        boost::beast::http::obsolete_reason(static_cast<boost::beast::http::status>(status));
    body = EncodeMap({{"code", std::to_string(status)}, {"error", JsonString(reason)}});
  }
  if (err) c.AddError(*err);
  c.Abort();
  c.JSON(status, std::move(*body));
}

void StatusOK(http::Context& c, std::string_view, const JsonMap& readyMade) {
  c.JSON(200, EncodeMap(readyMade));
}

void UsageOK(http::Context& c, int64_t total, const models::PoolFigures* pools) {
  okEnvelope(c, {{"poolUsage", poolMap(pools)}, {"totalUsage", std::to_string(total)}});
}

void BandwidthUsageOK(http::Context& c, int64_t total, const models::PoolFigures* pools) {
  okEnvelope(c, {{"poolStream", poolMap(pools)}, {"totalStream", std::to_string(total)}});
}

void CoverageOK(http::Context& c, std::string recordJson) { c.JSON(200, std::move(recordJson)); }

void ErrorResponseParams(http::Context& c, const util::Error* err,
                         const std::vector<std::string>& names) {
  std::string joined;
  for (std::size_t i = 0; i < names.size(); ++i) {
    // The comma goes before every name but the first: {"obj", "realmId"} becomes "obj,realmId".
    if (i) joined += ',';
    joined += names[i];
  }
  errorResponse(c, 400,
                EncodeMap({{"debug", errDebug(err)},
                           {"error", JsonString("Missing/invalid request params: " + joined)}}),
                err);
}

bool optionalTimestamp(http::Context& c, const std::string& text, std::string_view name,
                       std::optional<util::Instant>& out) {
  if (text.empty()) return true;
  auto t = util::ParseTimestampStr(text);
  // On failure the 400 is already written when false comes back, so the caller must return without
  // answering again.
  if (!t) {
    ErrorResponseParams(c, &t.error(), {std::string(name)});
    return false;
  }
  out = *t;
  return true;
}

void ErrorResponseDB(http::Context& c, const util::Error& err) {
  errorResponse(c, 500,
                EncodeMap({{"code", std::to_string(kCodeDB)},
                           {"debug", errDebug(&err)},
                           {"error", JsonString(errMessages().at(kCodeDB))}}),
                &err);
}

void ErrorResponseAuth(http::Context& c, const util::Error& err) {
  // Without a body of its own the answer takes the default one, so the error's text is attached to
  // the request but not sent, unlike the "debug" member of the 400 and 500 answers.
  errorResponse(c, 401, std::nullopt, &err);
}

void ErrorResponseForbidden(http::Context& c, const util::Error& err) {
  errorResponse(c, 403, std::nullopt, &err);
}

}  // namespace tarn::service
