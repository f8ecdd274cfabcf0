/*
 * Builds JSON text by appending straight to the caller's string, with no tree in between. Keys and
 * values first pass through BeforeValue, which writes whatever comma and line break the position
 * needs. That decision rests on stack_, with one entry per open container, and on afterKey_, set
 * between a key and its value. Begin and End calls must balance, since an End call reads the top
 * of stack_.
 */
#include "util/json.h"

#include "util/text.h"

namespace tarn::util {

void AppendJsonString(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  std::size_t start = 0;  // start of the run of bytes copied unchanged
  for (std::size_t i = 0; i < s.size();) {
    auto b = static_cast<unsigned char>(s[i]);
    if (b >= 0x80) {
      std::size_t len;
      int32_t r = DecodeRune(s, i, len);
      // A negative rune marks invalid UTF-8; other runes stay in the current run and are copied
      // unchanged.
      if (r < 0 || r == 0x2028 || r == 0x2029) {
        out.append(s.substr(start, i - start));
        out += r < 0 ? "\\ufffd" : (r == 0x2028 ? "\\u2028" : "\\u2029");
        i += len;
        start = i;
        continue;
      }
      i += len;
      continue;
    }
    if (b >= 0x20 && b != '"' && b != '\\' && b != '<' && b != '>' && b != '&') {
      ++i;
      continue;
    }
    out.append(s.substr(start, i - start));
    switch (b) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        out += "\\u00";
        out += kHex[b >> 4];
        out += kHex[b & 0xF];
    }
    ++i;
    start = i;
  }
  out.append(s.substr(start));
  out += '"';
}

void JsonWriter::Newline() {
  out_ += '\n';
  out_.append(stack_.size(), '\t');
}

void JsonWriter::BeforeValue() {
  // The comma and line break were already written before the key, so its value follows the colon
  // directly.
  if (afterKey_) {
    afterKey_ = false;
    return;
  }
  if (stack_.empty()) return;
  if (!stack_.back().empty) out_ += ',';
  stack_.back().empty = false;
  if (indent_) Newline();
}

JsonWriter& JsonWriter::BeginObject() {
  BeforeValue();
  out_ += '{';
  stack_.push_back({});
  return *this;
}

JsonWriter& JsonWriter::EndObject() {
  bool empty = stack_.back().empty;
  stack_.pop_back();
  // Runs after the pop, so the closing bracket is indented like the line that opened it.
  if (indent_ && !empty) Newline();
  out_ += '}';
  return *this;
}

JsonWriter& JsonWriter::BeginArray() {
  BeforeValue();
  out_ += '[';
  stack_.push_back({});
  return *this;
}

JsonWriter& JsonWriter::EndArray() {
  bool empty = stack_.back().empty;
  stack_.pop_back();
  if (indent_ && !empty) Newline();
  out_ += ']';
  return *this;
}

JsonWriter& JsonWriter::Key(std::string_view key) {
  BeforeValue();
  AppendJsonString(out_, key);
  out_ += indent_ ? ": " : ":";
  afterKey_ = true;
  return *this;
}

JsonWriter& JsonWriter::String(std::string_view v) {
  BeforeValue();
  AppendJsonString(out_, v);
  return *this;
}

JsonWriter& JsonWriter::Int(int64_t v) {
  BeforeValue();
  out_ += std::to_string(v);
  return *this;
}

JsonWriter& JsonWriter::Bool(bool v) {
  BeforeValue();
  out_ += v ? "true" : "false";
  return *this;
}

JsonWriter& JsonWriter::Null() {
  BeforeValue();
  out_ += "null";
  return *this;
}

// The text is neither checked, escaped nor re-indented; the caller must pass exactly one valid
// value.
JsonWriter& JsonWriter::Raw(std::string_view json) {
  BeforeValue();
  out_ += json;
  return *this;
}

}  // namespace tarn::util
