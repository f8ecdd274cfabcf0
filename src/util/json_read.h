#pragma once

#include <simdjson.h>

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "util/error.h"

namespace tarn::util {

/// Parses one whole small JSON document (a session record, a bucket list) with a parser kept per
/// thread, so that a request does not allocate one. The element is valid until the next call on
/// the same thread: read it before anything else parses. Invalid JSON, including data after the
/// top-level value, fails with a plain error carrying the reader's description.
Result<simdjson::dom::element> ParseJsonDocument(std::string_view text);

/// The position in `names` of the record member that a JSON member name stands for: an exact
/// match wins, else the first name equal to it without regard to ASCII letter case; -1 for none.
int MatchMember(std::string_view key, std::span<const std::string_view> names);

/// The JSON type of an element in words ("string", "number", "object", ...), for messages.
std::string_view JsonTypeName(const simdjson::dom::element& e);

/// A text member: a JSON string, or null which leaves `out` as it is. Any other type fails with
/// "member \"<name>\": expected a string, got <type>".
Status ReadStringMember(const simdjson::dom::element& e, std::string_view name, std::string& out);

/// A signed 64-bit integer member written without fraction or exponent; null leaves `out` as it
/// is. Other types, fractions, exponents and values out of range fail.
Status ReadInt64Member(const simdjson::dom::element& e, std::string_view name, int64_t& out);

}  // namespace tarn::util
