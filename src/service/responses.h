#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "http/context.h"
#include "models/pools.h"
#include "util/error.h"
#include "util/time.h"

namespace tarn::service {

/// User-facing messages by error code: 11031, the answer to every store failure.
const std::map<int, std::string>& errMessages();

/// A string-keyed JSON object whose members hold ready-made JSON text; written in ascending byte
/// order of the keys.
using JsonMap = std::map<std::string, std::string>;

/// The JSON text of a string-keyed map of ready-made values.
std::string EncodeMap(const JsonMap& members);
/// The JSON string literal of `s`.
std::string JsonString(std::string_view s);

/// The debug object of an error answer: {"message": one-line form, "stack": detailed form}, or
/// null without an error.
std::string errDebug(const util::Error* err);

/// Common writer of error answers: the body (default {"code": status, "error": reason phrase}),
/// the error attached to the request, the chain aborted.
void errorResponse(http::Context& c, unsigned status, std::optional<std::string> body,
                   const util::Error* err);

/// 200 with the ready-made object alone as the body, whatever `name`: no "code" member is added.
void StatusOK(http::Context& c, std::string_view name, const JsonMap& readyMade);

/// 200 {"code","error","poolUsage","totalUsage"}; a missing pool map is written as null.
void UsageOK(http::Context& c, int64_t total, const models::PoolFigures* pools);
/// 200 {"code","error","poolStream","totalStream"}.
void BandwidthUsageOK(http::Context& c, int64_t total, const models::PoolFigures* pools);
/// 200 with a report record already encoded as JSON.
void CoverageOK(http::Context& c, std::string recordJson);

/// 400 {"debug","error":"Missing/invalid request params: a,b"}.
void ErrorResponseParams(http::Context& c, const util::Error* err,
                         const std::vector<std::string>& names);
/// An optional timestamp query parameter: the empty text leaves `out` without a bound; a text
/// that is not a timestamp answers 400 naming `name` (with the parse error) and returns false.
bool optionalTimestamp(http::Context& c, const std::string& text, std::string_view name,
                       std::optional<util::Instant>& out);
/// 500 {"code":11031,"debug","error"} for every store failure.
void ErrorResponseDB(http::Context& c, const util::Error& err);
/// 401 {"code":401,"error":"Unauthorized"}.
void ErrorResponseAuth(http::Context& c, const util::Error& err);
/// 403 {"code":403,"error":"Forbidden"}.
void ErrorResponseForbidden(http::Context& c, const util::Error& err);

}  // namespace tarn::service
