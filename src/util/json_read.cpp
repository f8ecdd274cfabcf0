/*
 * Parses small JSON documents and reads typed members out of them, reporting failures as plain
 * errors without a stack. A caller gets the root from ParseJsonDocument, can map member names to
 * positions with MatchMember, and passes each element to a Read function, which writes its output
 * only on success.
 */
#include "util/json_read.h"

#include "util/text.h"

namespace tarn::util {

Result<simdjson::dom::element> ParseJsonDocument(std::string_view text) {
  thread_local simdjson::dom::parser parser;
  simdjson::dom::element root;
  // The DOM parser validates the whole text, trailing data included, before anything is read.
  if (auto err = parser.parse(text.data(), text.size()).get(root); err) {
    return Fail(Error::Plain(std::string(simdjson::error_message(err))));
  }
  return root;
}

// Two passes let an exact match beat an earlier inexact one: with names "ID", "id" and key "id"
// the result is 1, where a single case-blind pass would give 0.
int MatchMember(std::string_view key, std::span<const std::string_view> names) {
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (names[i] == key) return static_cast<int>(i);
  }
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (util::EqualsIgnoreCase(names[i], key)) return static_cast<int>(i);
  }
  return -1;
}

std::string_view JsonTypeName(const simdjson::dom::element& e) {
  switch (e.type()) {
    case simdjson::dom::element_type::ARRAY:
      return "array";
    case simdjson::dom::element_type::OBJECT:
      return "object";
    case simdjson::dom::element_type::INT64:
    case simdjson::dom::element_type::UINT64:
    case simdjson::dom::element_type::DOUBLE:
      return "number";
    case simdjson::dom::element_type::STRING:
      return "string";
    case simdjson::dom::element_type::BOOL:
      return "boolean";
    case simdjson::dom::element_type::NULL_VALUE:
      return "null";
  }
  return "value";
}

namespace {

Error TypeError(std::string_view name, std::string_view want, const simdjson::dom::element& e) {
  return Error::Plain("member \"" + std::string(name) + "\": expected " + std::string(want) +
                      ", got " + std::string(JsonTypeName(e)));
}

}  // namespace

Status ReadStringMember(const simdjson::dom::element& e, std::string_view name, std::string& out) {
  // Null counts as success, so a default already in `out` survives.
  if (e.is_null()) return {};
  std::string_view s;
  if (e.get_string().get(s)) return Fail(TypeError(name, "a string", e));
  // Copies the bytes, because `s` points into parser memory that the next parse on this thread
  // reuses.
  out.assign(s);
  return {};
}

Status ReadInt64Member(const simdjson::dom::element& e, std::string_view name, int64_t& out) {
  switch (e.type()) {
    case simdjson::dom::element_type::NULL_VALUE:
      return {};
    case simdjson::dom::element_type::INT64:
      out = int64_t(e);
      return {};
    // simdjson uses this type only for integers above the signed maximum, such as
    // 9223372036854775808.
    case simdjson::dom::element_type::UINT64:
      return Fail(Error::Plain("member \"" + std::string(name) +
                               "\": number out of the signed 64-bit range"));
    // The spelling decides, not the value: 1.0 and 1e3 are whole numbers but still arrive as
    // doubles and fail.
    case simdjson::dom::element_type::DOUBLE:
      return Fail(Error::Plain("member \"" + std::string(name) +
                               "\": expected an integer, got a number with fraction or exponent"));
    default:
      return Fail(TypeError(name, "an integer", e));
  }
}

}  // namespace tarn::util
