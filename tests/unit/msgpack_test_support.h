#pragma once

// Helpers of the MessagePack answer tests: values written by hand, and JSON answers turned into
// MessagePack with their member order, repeated members and number forms kept.

#include <msgpuck.h>
#include <simdjson.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "store/answer.h"
#include "store/answer_msgpack.h"
#include "util/text.h"

namespace tarn::store::testing {

namespace mp {

// Runs `encode(p)`, which writes at most `most` bytes at p and returns their end.
template <class Encode>
std::string Bytes(std::size_t most, Encode&& encode) {
  std::string out(most, '\0');
  char* end = encode(out.data());
  out.resize(static_cast<std::size_t>(end - out.data()));
  return out;
}

inline std::string Nil() { return "\xc0"; }
inline std::string Bool(bool b) { return b ? "\xc3" : "\xc2"; }
inline std::string Int(int64_t v) {
  return Bytes(9, [&](char* p) {
    return v >= 0 ? mp_encode_uint(p, static_cast<uint64_t>(v)) : mp_encode_int(p, v);
  });
}
inline std::string Uint(uint64_t v) {
  return Bytes(9, [&](char* p) { return mp_encode_uint(p, v); });
}
inline std::string Double(double v) {
  return Bytes(9, [&](char* p) { return mp_encode_double(p, v); });
}
inline std::string Float(float v) {
  return Bytes(5, [&](char* p) { return mp_encode_float(p, v); });
}
inline std::string Str(std::string_view s) {
  return Bytes(5 + s.size(), [&](char* p) {
    return mp_encode_str(p, s.data(), static_cast<uint32_t>(s.size()));
  });
}
inline std::string Bin(std::string_view s) {
  return Bytes(5 + s.size(), [&](char* p) {
    return mp_encode_bin(p, s.data(), static_cast<uint32_t>(s.size()));
  });
}
// An ext value of 1 to 255 bytes (msgpuck writes none).
inline std::string Ext(int8_t type, std::string_view data) {
  std::string out = "\xc7";
  out += static_cast<char>(data.size());
  out += static_cast<char>(type);
  return out += data;
}
// One of InfluxDB's times: an extension of type 5 and 12 bytes, big-endian seconds since 1970 and
// nanoseconds.
inline std::string Time(int64_t seconds, uint32_t nanos) {
  std::string data(12, '\0');
  for (int i = 0; i < 8; ++i)
    data[i] = static_cast<char>(static_cast<uint64_t>(seconds) >> (56 - 8 * i));
  for (int i = 0; i < 4; ++i) data[8 + i] = static_cast<char>(nanos >> (24 - 8 * i));
  return Ext(5, data);
}
inline std::string Array(uint32_t n) {
  return Bytes(5, [&](char* p) { return mp_encode_array(p, n); });
}
inline std::string Map(uint32_t n) {
  return Bytes(5, [&](char* p) { return mp_encode_map(p, n); });
}

}  // namespace mp

namespace detail {

namespace od = simdjson::ondemand;

template <class Value>
bool JsonToMsgpack(Value& v, std::string& out) {
  od::json_type t;
  if (v.type().get(t)) return false;
  switch (t) {
    case od::json_type::object: {
      od::object obj;
      if (v.get_object().get(obj)) return false;
      std::string members;
      uint32_t n = 0;
      for (auto item : obj) {
        od::field field;
        std::string_view key;
        if (std::move(item).get(field) || field.unescaped_key().get(key)) return false;
        members += mp::Str(key);
        od::value value = field.value();
        if (!JsonToMsgpack(value, members)) return false;
        ++n;
      }
      out += mp::Map(n) + members;
      return true;
    }
    case od::json_type::array: {
      od::array list;
      if (v.get_array().get(list)) return false;
      std::string elements;
      uint32_t n = 0;
      for (auto item : list) {
        od::value value;
        if (item.get(value) || !JsonToMsgpack(value, elements)) return false;
        ++n;
      }
      out += mp::Array(n) + elements;
      return true;
    }
    case od::json_type::string: {
      std::string_view s;
      if (v.get_string().get(s)) return false;
      out += mp::Str(s);
      return true;
    }
    case od::json_type::boolean: {
      bool b = false;
      if (v.get_bool().get(b)) return false;
      out += mp::Bool(b);
      return true;
    }
    case od::json_type::null: {
      bool isNull = false;
      if (v.is_null().get(isNull) || !isNull) return false;
      out += mp::Nil();
      return true;
    }
    case od::json_type::number: {
      // Integer texts become integers, any other number a float64.
      const std::string_view raw = util::TrimBlanks(v.raw_json_token(), " \t\r\n");
      // simdjson's on-demand API checks the grammar only of the numbers it reads as such.
      if (!util::IsJsonNumber(raw)) return false;
      int64_t i = 0;
      if (util::ParseDecimalInt64(raw, /*allowPlus=*/false, i) == util::DecimalInt::kOk) {
        out += mp::Int(i);
        return true;
      }
      double d = 0;
      if (v.get_double().get(d)) return false;
      if (raw.find_first_not_of("0123456789") == std::string_view::npos && raw.size() <= 20) {
        const uint64_t u = std::strtoull(std::string(raw).c_str(), nullptr, 10);
        if (std::to_string(u) == raw) {
          out += mp::Uint(u);
          return true;
        }
      }
      out += mp::Double(d);
      return true;
    }
  }
  return false;
}

}  // namespace detail

/// The JSON document `json` as MessagePack: members in their order, repeated ones kept, integer
/// texts as integers (within 64 bits, signed or not) and other numbers as float64. nullopt when
/// it is not one JSON value, or holds a number beyond float64.
inline std::optional<std::string> JsonToMsgpack(std::string_view json) {
  simdjson::ondemand::parser parser;
  simdjson::padded_string padded(json);
  simdjson::ondemand::document doc;
  if (parser.iterate(padded).get(doc)) return std::nullopt;
  std::string out;
  if (!detail::JsonToMsgpack(doc, out)) return std::nullopt;
  // Anything but blanks after the value is not one document.
  const char* rest = nullptr;
  if (doc.current_location().get(rest) == simdjson::SUCCESS) return std::nullopt;
  return out;
}

}  // namespace tarn::store::testing
