#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tarn::util {

/// A streaming JSON writer with the service's output rules: "<", ">" and "&" as \u003c, \u003e
/// and \u0026; U+2028 and U+2029 escaped; bytes that are not valid UTF-8 written as U+FFFD.
/// Callers write map members in ascending byte order of their keys (std::map does) and record
/// members in declaration order. With `indent` set, each member and element stands on a line of
/// its own, indented by one tab per level; empty containers stay "{}" and "[]".
class JsonWriter {
 public:
  explicit JsonWriter(std::string& out, bool indent = false) : out_(out), indent_(indent) {}

  JsonWriter& BeginObject();
  JsonWriter& EndObject();
  JsonWriter& BeginArray();
  JsonWriter& EndArray();
  JsonWriter& Key(std::string_view key);
  JsonWriter& String(std::string_view v);
  JsonWriter& Int(int64_t v);
  JsonWriter& Bool(bool v);
  JsonWriter& Null();
  /// Inserts ready-made JSON text as one value.
  JsonWriter& Raw(std::string_view json);

 private:
  void BeforeValue();
  void Newline();

  std::string& out_;
  bool indent_;
  struct Level {
    bool empty = true;
  };
  std::vector<Level> stack_;
  bool afterKey_ = false;
};

/// Appends `s` as a JSON string literal (with the escapes above).
void AppendJsonString(std::string& out, std::string_view s);

}  // namespace tarn::util
