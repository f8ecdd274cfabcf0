#include "store/jobs.h"

#include <simdjson.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>

#include "store/store.h"
#include "util/json.h"
#include "util/json_read.h"
#include "util/text.h"

namespace tarn::store {

namespace {

namespace od = simdjson::ondemand;

static_assert(db::BodyBuffer::kPadding >= simdjson::SIMDJSON_PADDING,
              "answer bodies must keep the padding the JSON reader loads past the end");

// The stream ids a multi-stream condition may name: they are written into the statement text.
constexpr std::array<std::string_view, 5> kStreamIDs = {"-1", "0", "1", "2", "10"};

// Bodies up to this size are read with a parser kept per thread; larger ones with a parser of
// LargeParsers (see there).
constexpr std::size_t kSharedParserLimit = 1 << 20;

constexpr std::size_t kMediaBodyPrefix = 1024;

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// A decimal integer text (see util::ParseDecimalInt64); out-of-range values give the nearest
// limit when `clamp`, else 0, as does any other text.
int64_t ParseDecimal(std::string_view s, bool allowPlus, bool clamp) {
  int64_t value = 0;
  switch (util::ParseDecimalInt64(s, allowPlus, value)) {
    case util::DecimalInt::kOk:
      return value;
    case util::DecimalInt::kRange:
      return clamp ? value : 0;
    case util::DecimalInt::kSyntax:
      break;
  }
  return 0;
}

// The JSON number grammar: -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?
bool IsJsonNumber(std::string_view s) {
  std::size_t i = 0;
  if (i < s.size() && s[i] == '-') ++i;
  if (i == s.size()) return false;
  if (s[i] == '0') {
    ++i;
  } else if (IsDigit(s[i])) {
    while (i < s.size() && IsDigit(s[i])) ++i;
  } else {
    return false;
  }
  if (i < s.size() && s[i] == '.') {
    const std::size_t start = ++i;
    while (i < s.size() && IsDigit(s[i])) ++i;
    if (i == start) return false;
  }
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    const std::size_t start = i;
    while (i < s.size() && IsDigit(s[i])) ++i;
    if (i == start) return false;
  }
  return i == s.size();
}

std::string_view TrimJsonSpace(std::string_view s) {
  while (!s.empty() &&
         (s.back() == ' ' || s.back() == '\n' || s.back() == '\r' || s.back() == '\t'))
    s.remove_suffix(1);
  return s;
}

// Days since 1970-01-01 of a proleptic Gregorian date.
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

bool Digits(std::string_view s, std::size_t pos, std::size_t n, unsigned& out) {
  if (pos + n > s.size()) return false;
  out = 0;
  for (std::size_t i = pos; i < pos + n; ++i) {
    if (!IsDigit(s[i])) return false;
    out = out * 10 + static_cast<unsigned>(s[i] - '0');
  }
  return true;
}

// The JSON type of an on-demand value in words, for messages.
std::string_view TypeName(od::json_type t) {
  switch (t) {
    case od::json_type::array:
      return "array";
    case od::json_type::object:
      return "object";
    case od::json_type::number:
      return "number";
    case od::json_type::string:
      return "string";
    case od::json_type::boolean:
      return "boolean";
    case od::json_type::null:
      return "null";
  }
  return "value";
}

// A failure to read the answer as the expected document; its text becomes the %s of
// "unable to decode json".
struct DecodeFailure {
  std::string text;
};
using Decoded = std::optional<DecodeFailure>;  // nullopt: no failure

DecodeFailure Failure(simdjson::error_code code) {
  return {std::string(simdjson::error_message(code))};
}

DecodeFailure Mismatch(std::string_view where, std::string_view want, od::json_type got) {
  return {std::string(where) + ": expected " + std::string(want) + ", got " +
          std::string(TypeName(got))};
}

// One pass over the answer: hands series and rows to the visitor while they are valid, and
// collects the error texts for the folding rule.
//
// Members may come in any order and a member given twice takes its later value. InfluxDB itself
// writes each member once and the rows of a series after its columns, so such an answer
// ("in order", see InOrder) is read in one pass that hands each row over where it stands. Any
// other answer is read object by object in two passes: the first reads the small members and
// passes over the large one ("results", "series", "values"), the second returns to the last
// large member by its position. The second pass reads no member name again: the reader's string
// buffer holds one pass over the answer, and every text unescaped twice would run past it.
class AnswerReader {
 public:
  explicit AnswerReader(AnswerVisitor& visitor) : visitor_(visitor) {}

  /// Reads `doc`; `inOrder` as InOrder found it.
  Decoded Read(od::document& doc, bool inOrder);

  std::string topError;
  std::string statementError;  // the first non-empty one
  std::optional<Error> visitorError;

 private:
  // Rows are handed over only while no failure is known: after an error text the query fails
  // anyway, and the caller would discard them.
  bool visiting() const {
    return !visitorError && topError.empty() && statementError.empty() && resultError_.empty();
  }

  template <class Small, class Large>
  Decoded readObject(od::object& obj, std::string_view large, Small&& small, Large&& readLarge);
  Decoded readResult(od::value result, std::size_t index);
  Decoded readSeries(od::value series, std::size_t result);
  void startSeries(std::size_t result);
  Decoded readHead(std::string_view key, od::value value);
  Decoded readRows(od::value values);
  Decoded readCell(od::value value, Cell& out);
  void sendHead();

  AnswerVisitor& visitor_;
  bool inOrder_ = true;
  std::string resultError_;  // of the statement result being read
  // Scratch of the current series, reused from series to series.
  std::string_view name_;
  std::vector<std::pair<std::string_view, std::string_view>> tags_;
  std::vector<std::string_view> columns_;
  std::vector<Cell> cells_;
  std::size_t result_ = 0;
  bool headSent_ = false;
};

// Member names match exactly or else without regard to letter case.
int Member(std::string_view key, std::span<const std::string_view> names) {
  return util::MatchMember(key, names);
}

// Calls `visit(key, value)` for each member of `obj` in order; stops at the first failure.
template <class Visit>
Decoded ForEachMember(od::object& obj, Visit&& visit) {
  for (auto item : obj) {
    od::field field;
    if (auto err = std::move(item).get(field)) return Failure(err);
    std::string_view key;
    if (auto err = field.unescaped_key().get(key)) return Failure(err);
    if (auto failed = visit(key, field.value())) return failed;
  }
  return std::nullopt;
}

// Calls `visit(element)` for each element of an array value; null stands for no elements, any
// other type is a failure naming `where`.
template <class Visit>
Decoded ForEachElement(od::value value, std::string_view where, Visit&& visit) {
  od::json_type t;
  if (auto err = value.type().get(t)) return Failure(err);
  if (t == od::json_type::null) return std::nullopt;
  if (t != od::json_type::array) return Mismatch(where, "an array", t);
  od::array list;
  if (auto err = value.get_array().get(list)) return Failure(err);
  for (auto entry : list) {
    od::value element;
    if (auto err = entry.get(element)) return Failure(err);
    if (auto failed = visit(element)) return failed;
  }
  return std::nullopt;
}

// The object of `value`, or none when it is of another type.
Decoded ObjectOrNone(od::value value, std::optional<od::object>& out) {
  od::json_type t;
  if (auto err = value.type().get(t)) return Failure(err);
  if (t != od::json_type::object) return std::nullopt;
  if (auto err = value.get_object().get(out.emplace())) return Failure(err);
  return std::nullopt;
}

// Counts the members of one object that `names` lists; `inOrder` turns false once one of them
// comes a second time.
class MemberTally {
 public:
  explicit MemberTally(std::span<const std::string_view> names) : names_(names) {}
  /// The position of `key` in the names, or -1.
  int See(std::string_view key, bool& inOrder) {
    const int member = Member(key, names_);
    if (member < 0) return member;
    if (seen_ & (1u << member)) inOrder = false;
    seen_ |= 1u << member;
    return member;
  }
  bool Seen(int member) const { return (seen_ & (1u << member)) != 0; }

 private:
  std::span<const std::string_view> names_;
  unsigned seen_ = 0;
};

// Whether the answer is in InfluxDB's own order: in the root, in every statement result and in
// every series each member the reader uses comes at most once, and the rows of a series come
// after its name, tags and columns. Only the structure is walked: rows are passed over unread,
// and values of unexpected types are left to the reading pass to refuse. A failure here is one
// the reading pass meets as well.
Decoded InOrder(od::document& doc, bool& inOrder) {
  inOrder = true;
  od::json_type type;
  if (auto err = doc.type().get(type)) return Failure(err);
  if (type != od::json_type::object) return std::nullopt;
  od::object root;
  if (auto err = doc.get_object().get(root)) return Failure(err);
  static constexpr std::string_view kRoot[] = {"results", "error"};
  static constexpr std::string_view kResult[] = {"series", "error"};
  static constexpr std::string_view kSeries[] = {"name", "tags", "columns", "values"};
  constexpr int kValues = 3;
  auto series = [&](od::value value) -> Decoded {
    std::optional<od::object> obj;
    if (auto failed = ObjectOrNone(value, obj); failed || !obj) return failed;
    MemberTally tally(kSeries);
    return ForEachMember(*obj, [&](std::string_view key, od::value) -> Decoded {
      const bool rowsSeen = tally.Seen(kValues);
      if (const int member = tally.See(key, inOrder); member >= 0 && member != kValues) {
        if (rowsSeen) inOrder = false;
      }
      return std::nullopt;
    });
  };
  // Tallies the members of `obj` and walks each element of its large member, names[0].
  auto walk = [&](od::object& obj, std::span<const std::string_view> names, std::string_view where,
                  auto&& element) -> Decoded {
    MemberTally tally(names);
    return ForEachMember(obj, [&](std::string_view key, od::value member) -> Decoded {
      if (tally.See(key, inOrder) != 0) return std::nullopt;
      od::json_type t;
      if (auto err = member.type().get(t)) return Failure(err);
      return t == od::json_type::array ? ForEachElement(member, where, element) : std::nullopt;
    });
  };
  auto result = [&](od::value value) -> Decoded {
    std::optional<od::object> obj;
    if (auto failed = ObjectOrNone(value, obj); failed || !obj) return failed;
    return walk(*obj, kResult, "series", series);
  };
  return walk(root, kRoot, "results", result);
}

// A string value, or null read as the empty text; any other type is a failure naming `where`.
Decoded ReadStringOrNull(od::value value, std::string_view where, std::string_view want,
                         std::string_view& out) {
  od::json_type t;
  if (auto err = value.type().get(t)) return Failure(err);
  out = {};
  if (t == od::json_type::null) return std::nullopt;
  if (t != od::json_type::string) return Mismatch(where, want, t);
  if (auto err = value.get_string().get(out)) return Failure(err);
  return std::nullopt;
}

// An error text member (null: none); a later one replaces an earlier one.
Decoded ReadErrorText(od::value value, std::string_view where, std::string& out) {
  std::string_view text;
  if (auto failed = ReadStringOrNull(value, where, "a string", text)) return failed;
  out.assign(text);
  return std::nullopt;
}

// Reads the members of `obj`: `small(key, value)` for each member not named `large`, and
// `readLarge(value)` for the last member named `large`. In one pass when the answer is in order
// (`large` then comes once, and after whatever must be known before it); otherwise the first
// pass passes over every `large`, and the second reaches the last one by its position.
template <class Small, class Large>
Decoded AnswerReader::readObject(od::object& obj, std::string_view large, Small&& small,
                                 Large&& readLarge) {
  const std::string_view largeName[] = {large};
  if (inOrder_) {
    return ForEachMember(obj, [&](std::string_view key, od::value value) -> Decoded {
      return Member(key, largeName) == 0 ? readLarge(value) : small(key, value);
    });
  }
  std::size_t position = 0;
  std::optional<std::size_t> last;
  auto first = [&](std::string_view key, od::value value) -> Decoded {
    const std::size_t at = position++;
    if (Member(key, largeName) != 0) return small(key, value);
    last = at;
    return std::nullopt;
  };
  if (auto failed = ForEachMember(obj, first)) return failed;
  if (!last) return std::nullopt;
  if (auto err = obj.reset().error()) return Failure(err);
  position = 0;
  // Every member is stepped over, so that the object is left at its end as after one pass.
  for (auto item : obj) {
    od::field field;
    if (auto err = std::move(item).get(field)) return Failure(err);
    if (position++ != *last) continue;
    if (auto failed = readLarge(field.value())) return failed;
  }
  return std::nullopt;
}

Decoded AnswerReader::Read(od::document& doc, bool inOrder) {
  inOrder_ = inOrder;
  od::json_type type;
  if (auto err = doc.type().get(type)) return Failure(err);
  if (type == od::json_type::null) {
    bool isNull = false;
    if (auto err = doc.is_null().get(isNull); err || !isNull) {
      return Failure(err ? err : simdjson::N_ATOM_ERROR);
    }
    return std::nullopt;
  }
  if (type != od::json_type::object) return Mismatch("answer", "an object", type);
  od::object root;
  if (auto err = doc.get_object().get(root)) return Failure(err);
  static constexpr std::string_view kError[] = {"error"};
  auto small = [&](std::string_view key, od::value value) -> Decoded {
    // Other members are not read.
    return Member(key, kError) == 0 ? ReadErrorText(value, "error", topError) : std::nullopt;
  };
  auto results = [&](od::value value) -> Decoded {
    std::size_t index = 0;
    return ForEachElement(value, "results",
                          [&](od::value result) { return readResult(result, index++); });
  };
  if (auto failed = readObject(root, "results", small, results)) return failed;
  // The root object is complete; anything but blanks after it is not one answer.
  const char* rest = nullptr;
  if (doc.current_location().get(rest) == simdjson::SUCCESS) {
    return DecodeFailure{"unexpected data after the answer"};
  }
  return std::nullopt;
}

Decoded AnswerReader::readResult(od::value result, std::size_t index) {
  od::json_type t;
  if (auto err = result.type().get(t)) return Failure(err);
  if (t == od::json_type::null) return std::nullopt;
  if (t != od::json_type::object) return Mismatch("results", "objects", t);
  od::object obj;
  if (auto err = result.get_object().get(obj)) return Failure(err);
  static constexpr std::string_view kError[] = {"error"};
  resultError_.clear();
  auto small = [&](std::string_view key, od::value value) -> Decoded {
    return Member(key, kError) == 0 ? ReadErrorText(value, "results.error", resultError_)
                                    : std::nullopt;
  };
  auto series = [&](od::value value) -> Decoded {
    return ForEachElement(value, "series", [&](od::value one) { return readSeries(one, index); });
  };
  if (auto failed = readObject(obj, "series", small, series)) return failed;
  if (statementError.empty()) statementError = std::move(resultError_);
  resultError_.clear();
  return std::nullopt;
}

void AnswerReader::sendHead() {
  headSent_ = true;
  if (!visiting()) return;
  SeriesHead head{result_, name_, tags_, columns_};
  if (auto st = visitor_.Series(head); !st) visitorError = st.error();
}

void AnswerReader::startSeries(std::size_t result) {
  result_ = result;
  name_ = {};
  tags_.clear();
  columns_.clear();
  headSent_ = false;
}

Decoded AnswerReader::readSeries(od::value series, std::size_t result) {
  od::json_type t;
  if (auto err = series.type().get(t)) return Failure(err);
  startSeries(result);
  if (t == od::json_type::null) {
    // A null series is an empty one: a head without columns and no rows.
    sendHead();
    return std::nullopt;
  }
  if (t != od::json_type::object) return Mismatch("series", "objects", t);
  od::object obj;
  if (auto err = series.get_object().get(obj)) return Failure(err);
  auto head = [&](std::string_view key, od::value value) { return readHead(key, value); };
  auto rows = [&](od::value value) -> Decoded {
    sendHead();
    return readRows(value);
  };
  if (auto failed = readObject(obj, "values", head, rows)) return failed;
  if (!headSent_) sendHead();
  return std::nullopt;
}

Decoded AnswerReader::readHead(std::string_view key, od::value value) {
  static constexpr std::string_view kMembers[] = {"name", "tags", "columns"};
  const int member = Member(key, kMembers);
  if (member < 0) return std::nullopt;
  od::json_type t;
  if (auto err = value.type().get(t)) return Failure(err);
  if (t == od::json_type::null) {
    if (member == 1) tags_.clear();
    if (member == 2) columns_.clear();
    return std::nullopt;
  }
  switch (member) {
    case 0:
      if (t != od::json_type::string) return Mismatch("series.name", "a string", t);
      if (auto err = value.get_string().get(name_)) return Failure(err);
      return std::nullopt;
    case 1: {
      if (t != od::json_type::object) return Mismatch("series.tags", "an object", t);
      od::object tags;
      if (auto err = value.get_object().get(tags)) return Failure(err);
      tags_.clear();
      return ForEachMember(tags, [&](std::string_view tagKey, od::value v) -> Decoded {
        std::string_view tagValue;
        if (auto failed = ReadStringOrNull(v, "series.tags", "strings", tagValue)) return failed;
        tags_.emplace_back(tagKey, tagValue);
        return std::nullopt;
      });
    }
    default:
      columns_.clear();
      return ForEachElement(value, "series.columns", [&](od::value v) -> Decoded {
        std::string_view column;
        if (auto failed = ReadStringOrNull(v, "series.columns", "strings", column)) return failed;
        columns_.push_back(column);
        return std::nullopt;
      });
  }
}

Decoded AnswerReader::readRows(od::value values) {
  od::json_type t;
  if (auto err = values.type().get(t)) return Failure(err);
  if (t == od::json_type::null) return std::nullopt;
  if (t != od::json_type::array) return Mismatch("series.values", "an array", t);
  // Once nothing is to be handed over, the rows are passed over without being read.
  if (!visiting()) return std::nullopt;
  od::array rows;
  if (auto err = values.get_array().get(rows)) return Failure(err);
  const std::size_t width = columns_.size();
  for (auto item : rows) {
    od::value row;
    if (auto err = item.get(row)) return Failure(err);
    od::json_type rt;
    if (auto err = row.type().get(rt)) return Failure(err);
    cells_.clear();
    if (rt == od::json_type::array) {
      od::array cells;
      if (auto err = row.get_array().get(cells)) return Failure(err);
      for (auto c : cells) {
        // Cells past the last column are skipped by the array iteration, unread.
        if (cells_.size() == width) break;
        od::value cell;
        if (auto err = c.get(cell)) return Failure(err);
        if (auto failed = readCell(cell, cells_.emplace_back())) return failed;
      }
    } else if (rt == od::json_type::null) {
      bool isNull = false;
      if (auto err = row.is_null().get(isNull); err || !isNull) {
        return Failure(err ? err : simdjson::N_ATOM_ERROR);
      }
    } else {
      return Mismatch("series.values", "arrays", rt);
    }
    if (auto st = visitor_.Row(cells_); !st) {
      visitorError = st.error();
      return std::nullopt;
    }
  }
  return std::nullopt;
}

Decoded AnswerReader::readCell(od::value value, Cell& out) {
  od::json_type t;
  if (auto err = value.type().get(t)) return Failure(err);
  switch (t) {
    case od::json_type::string: {
      // Strings without escapes (nearly all) are used where they lie in the body; only escaped
      // ones are copied out.
      std::string_view raw = TrimJsonSpace(value.raw_json_token());
      if (raw.size() < 2 || raw.back() != '"') return Failure(simdjson::STRING_ERROR);
      std::string_view inner = raw.substr(1, raw.size() - 2);
      out.kind = Cell::Kind::kString;
      if (std::memchr(inner.data(), '\\', inner.size()) == nullptr) {
        out.text = inner;
        return std::nullopt;
      }
      if (auto err = value.get_string().get(out.text)) return Failure(err);
      return std::nullopt;
    }
    case od::json_type::number: {
      std::string_view raw = TrimJsonSpace(value.raw_json_token());
      if (!IsJsonNumber(raw)) return Failure(simdjson::NUMBER_ERROR);
      out.kind = Cell::Kind::kNumber;
      out.text = raw;
      return std::nullopt;
    }
    case od::json_type::boolean:
    case od::json_type::null: {
      std::string_view raw = TrimJsonSpace(value.raw_json_token());
      out.text = {};
      if (raw == "true") {
        out.kind = Cell::Kind::kTrue;
      } else if (raw == "false") {
        out.kind = Cell::Kind::kFalse;
      } else if (raw == "null") {
        out.kind = Cell::Kind::kNull;
      } else {
        return Failure(t == od::json_type::null ? simdjson::N_ATOM_ERROR
                                                : simdjson::INCORRECT_TYPE);
      }
      return std::nullopt;
    }
    default:
      // Arrays and objects: InfluxDB writes none in a row; skipped by the row's iteration.
      out.kind = Cell::Kind::kOther;
      out.text = {};
      return std::nullopt;
  }
}

// The parser of the last large answer, kept for the next one. Its index (four bytes per
// structural character, about the size of the answer) is the costliest memory of a decode to
// touch for the first time, page by page; reusing it spares that on every later large report.
// One is kept at most: concurrent large decodes make parsers of their own that are freed after.
// The body, the larger part, is still freed before the caller writes its report, so keeping the
// index does not raise the peak of a request.
class LargeParsers {
 public:
  std::unique_ptr<od::parser> Take() {
    {
      std::lock_guard lock(mu_);
      if (idle_) return std::move(idle_);
    }
    return std::make_unique<od::parser>();
  }
  void Put(std::unique_ptr<od::parser> parser) {
    std::unique_ptr<od::parser> dropped;  // freed outside the lock
    std::lock_guard lock(mu_);
    if (!idle_ || idle_->capacity() < parser->capacity()) {
      dropped = std::exchange(idle_, std::move(parser));
    }
  }

 private:
  std::mutex mu_;
  std::unique_ptr<od::parser> idle_;
};

// Decodes `body` (with its padding): a walk over its structure tells whether it is in
// InfluxDB's own order, then `reader` reads it.
Decoded ReadAnswer(const char* data, std::size_t size, AnswerReader& reader) {
  auto run = [&](od::parser& parser) -> Decoded {
    od::document doc;
    auto iterate = [&] {
      return parser.iterate(data, size, size + db::BodyBuffer::kPadding).get(doc);
    };
    if (auto err = iterate()) return Failure(err);
    bool inOrder = true;
    if (InOrder(doc, inOrder)) {
      // The walk met a failure the reading pass meets as well, and reports; a document left
      // in failure cannot be rewound, so it is taken up anew.
      inOrder = true;
      if (auto err = iterate()) return Failure(err);
    } else {
      // Also empties the reader's string buffer, so the reading pass has all of it.
      doc.rewind();
    }
    return reader.Read(doc, inOrder);
  };
  if (size <= kSharedParserLimit) {
    thread_local od::parser shared;
    return run(shared);
  }
  static LargeParsers large;
  std::unique_ptr<od::parser> parser = large.Take();
  Decoded out = run(*parser);
  large.Put(std::move(parser));
  return out;
}

// The media type of a Content-Type value: before any parameters, without blanks, lower case.
std::string MediaType(std::string_view contentType) {
  std::string_view type = contentType.substr(0, contentType.find(';'));
  while (!type.empty() && (type.front() == ' ' || type.front() == '\t')) type.remove_prefix(1);
  while (!type.empty() && (type.back() == ' ' || type.back() == '\t')) type.remove_suffix(1);
  std::string out(type);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

Error ExecuteError(std::string cause) {
  return Error::Wrap(Error::Plain(std::move(cause)), "execute influxdb query");
}

// Runs a statement against the configured job database through the shared InfluxDB client.
Task<Status> runStatement(const Store* store, InfluxStatement statement, AnswerVisitor& visitor) {
  db::Database& database = store->DB();
  if (!database.Influx) co_return Fail(ExecuteError("the influxdb client is not connected"));
  std::string dbName = database.influxconf.Database;
  co_return co_await influxQuery(*database.Influx, std::move(dbName), std::move(statement.text),
                                 std::move(statement.params), visitor);
}

Task<Status> coverage(const Store* store, std::string objID, util::Instant start, util::Instant end,
                      std::vector<std::string> streams, std::string location,
                      models::JobSink sink) {
  auto statement = jobsStatement(objID, start, end, streams, location);
  if (!statement) co_return Fail(statement.error());
  JobDecoder decoder(std::move(sink));
  co_return co_await runStatement(store, std::move(*statement), decoder);
}

Task<Result<std::vector<models::Job>>> coverageList(const Store* store, std::string objID,
                                                    util::Instant start, util::Instant end,
                                                    std::vector<std::string> streams,
                                                    std::string location) {
  std::vector<models::Job> jobs;
  models::JobSink sink = [&jobs](const models::Job& job) { jobs.push_back(job); };
  auto status = co_await coverage(store, std::move(objID), start, end, std::move(streams),
                                  std::move(location), std::move(sink));
  if (!status) co_return Fail(status.error());
  co_return std::move(jobs);
}

Task<Result<models::Usage>> usage(const Store* store, std::string objID, std::string realmID,
                                  int64_t stream, std::optional<util::Instant> start,
                                  std::optional<util::Instant> end) {
  auto statement = usageStatement(objID, realmID, stream, start, end);
  if (!statement) co_return Fail(statement.error());
  models::Usage record = models::NewUsage();
  UsageDecoder decoder(record);
  Status queried = co_await runStatement(store, std::move(*statement), decoder);
  if (!queried) co_return Fail(queried.error());
  record.ToMebibytes();
  co_return record;
}

}  // namespace

Task<Status> Jobs::Coverage(std::string objID, util::Instant start, util::Instant end,
                            std::vector<std::string> streams, std::string location,
                            models::JobSink sink) const {
  return coverage(&store_, std::move(objID), start, end, std::move(streams), std::move(location),
                  std::move(sink));
}

Task<Result<std::vector<models::Job>>> Jobs::Coverage(std::string objID, util::Instant start,
                                                      util::Instant end,
                                                      std::vector<std::string> streams,
                                                      std::string location) const {
  return coverageList(&store_, std::move(objID), start, end, std::move(streams),
                      std::move(location));
}

Task<Result<models::Usage>> Jobs::Usage(std::string objID, std::string realmID, int64_t stream,
                                        std::optional<util::Instant> start,
                                        std::optional<util::Instant> end) const {
  return usage(&store_, std::move(objID), std::move(realmID), stream, start, end);
}

util::Instant influxBound(util::Instant t) {
  // InfluxDB holds times as signed 64-bit nanoseconds and refuses a literal outside them
  // ("overflows time literal"), so a caller's far-off bound, such as the common 9999999999,
  // would fail the report. No point lies beyond these whole seconds, so the clamped bound
  // selects the same points.
  constexpr util::Instant kEarliest{std::chrono::seconds(-9223372036LL)};  // 1677-09-21T00:12:44Z
  constexpr util::Instant kLatest{std::chrono::seconds(9223372036LL)};     // 2262-04-11T23:47:16Z
  return std::clamp(t, kEarliest, kLatest);
}

Result<InfluxStatement> jobsStatement(std::string_view objID, util::Instant start,
                                      util::Instant end, const std::vector<std::string>& streams,
                                      std::string_view location) {
  InfluxStatement out;
  out.text = "SELECT * FROM \"jobs\" WHERE time >= '" + util::FormatRFC3339(influxBound(start)) +
             "' AND time < '" + util::FormatRFC3339(influxBound(end)) + "' AND \"objid\" = $objid";
  out.params.emplace("objid", objID);
  if (!location.empty()) {
    out.text += " AND \"location\" = $location";
    out.params.emplace("location", location);
  }
  if (streams.size() == 1) {
    out.text += " AND \"stream\" = $stream";
    out.params.emplace("stream", streams.front());
  } else if (streams.size() > 1) {
    // The alternation is part of the statement text, so it takes only ids of the fixed set.
    std::string alternatives;
    for (const std::string& id : streams) {
      if (std::find(kStreamIDs.begin(), kStreamIDs.end(), id) == kStreamIDs.end()) {
        return Fail(
            Error::New("job query: stream id " + util::Quote(id) + " is not a known stream id"));
      }
      if (!alternatives.empty()) alternatives += '|';
      alternatives += id;
    }
    out.text += " AND \"stream\" =~ /^(" + alternatives + ")$/";
  }
  return out;
}

Result<InfluxStatement> usageStatement(std::string_view objID, std::string_view realmID,
                                       int64_t stream, std::optional<util::Instant> start,
                                       std::optional<util::Instant> end) {
  if (objID.empty() && realmID.empty()) {
    return Fail(Error::New("both objid and realmid cannot be empty"));
  }
  if (!objID.empty() && !realmID.empty()) {
    return Fail(Error::New("both objid and realmid cannot be sent"));
  }
  InfluxStatement out;
  out.text = "SELECT sum(\"size\") AS \"total\" FROM \"jobs\" WHERE ";
  if (!objID.empty()) {
    out.text += "\"objid\" = $objid";
    out.params.emplace("objid", objID);
  } else {
    out.text += "\"realmid\" = $realmid";
    out.params.emplace("realmid", realmID);
  }
  if (start) out.text += " AND time >= '" + util::FormatRFC3339(influxBound(*start)) + "'";
  if (end) out.text += " AND time < '" + util::FormatRFC3339(influxBound(*end)) + "'";
  // The "stream" tag holds the number in its plain decimal form, so "05" asks for stream "5".
  if (stream != kAllStreams) {
    out.text += " AND \"stream\" = $stream";
    out.params.emplace("stream", std::to_string(stream));
  }
  out.text += " GROUP BY \"poolid\"";
  return out;
}

std::string influxParamsJson(const InfluxParams& params) {
  std::string out;
  util::JsonWriter w(out);
  w.BeginObject();
  for (const auto& [name, value] : params) w.Key(name).String(value);
  w.EndObject();
  return out;
}

Task<Status> influxQuery(db::InfluxClient& client, std::string database, std::string statement,
                         InfluxParams params, AnswerVisitor& visitor) {
  std::string paramsJson = influxParamsJson(params);
  auto answer =
      co_await client.Query(std::move(statement), std::move(database), std::move(paramsJson));
  if (!answer) co_return Fail(Error::Wrap(answer.error(), "execute influxdb query"));
  co_return foldInfluxAnswer(std::move(*answer), visitor);
}

Status foldInfluxAnswer(db::InfluxResponse answer, AnswerVisitor& visitor) {
  const std::string status = std::to_string(answer.status);
  // Something in front of InfluxDB (a proxy, a load balancer) answered instead of it.
  if (answer.status >= 500 && !answer.hasVersionHeader) {
    if (answer.body.empty()) {
      return Fail(ExecuteError("received status code " + status + " from downstream server"));
    }
    return Fail(ExecuteError(
        "received status code " + status +
        " from downstream server, with response body: " + util::Quote(answer.body.view())));
  }
  if (std::string media = MediaType(answer.contentType); media != "application/json") {
    if (answer.body.empty()) {
      return Fail(ExecuteError("expected json response, got empty body, with status: " + status));
    }
    return Fail(ExecuteError(
        "expected json response, got " + util::Quote(media) + ", with status: " + status +
        " and response body: " + util::Quote(answer.body.view().substr(0, kMediaBodyPrefix))));
  }

  AnswerReader reader(visitor);
  if (!answer.body.empty() || answer.status == 200) {
    Decoded failed;
    if (answer.body.empty()) {
      failed = DecodeFailure{"empty body"};
    } else if (const char* data = answer.body.Padded(); data == nullptr) {
      failed = Failure(simdjson::MEMALLOC);
    } else {
      failed = ReadAnswer(data, answer.body.size(), reader);
    }
    if (failed) {
      return Fail(ExecuteError("unable to decode json: received status code " + status +
                               " err: " + failed->text));
    }
  }
  // The rows have all been handed over: the body is not needed for the verdict.
  answer.body.Release();

  if (!reader.topError.empty()) {
    return Fail(Error::Wrap(Error::Plain(std::move(reader.topError)), "query failed"));
  }
  if (!reader.statementError.empty()) {
    return Fail(Error::Wrap(Error::Plain(std::move(reader.statementError)), "query failed"));
  }
  if (answer.status != 200) {
    return Fail(ExecuteError("received status code " + status + " from server"));
  }
  if (reader.visitorError) return Fail(*reader.visitorError);
  return {};
}

int64_t parseInt(const Cell& cell) {
  switch (cell.kind) {
    case Cell::Kind::kString:
      return ParseDecimal(cell.text, /*allowPlus=*/true, /*clamp=*/false);
    case Cell::Kind::kNumber:
      // A whole number only: a fraction or an exponent makes the digits test fail.
      return ParseDecimal(cell.text, /*allowPlus=*/false, /*clamp=*/true);
    default:
      return 0;
  }
}

int64_t parseInt64(const Cell& cell) { return parseInt(cell); }

bool parseRFC3339(std::string_view s, int64_t& seconds) {
  // 2006-01-02T15:04:05[.frac]Z or ...+07:00
  unsigned year, month, day, hour, minute, second;
  if (s.size() < 20 || !Digits(s, 0, 4, year) || s[4] != '-' || !Digits(s, 5, 2, month) ||
      s[7] != '-' || !Digits(s, 8, 2, day) || s[10] != 'T' || !Digits(s, 11, 2, hour) ||
      s[13] != ':' || !Digits(s, 14, 2, minute) || s[16] != ':' || !Digits(s, 17, 2, second)) {
    return false;
  }
  std::size_t i = 19;
  if (s[i] == '.' || s[i] == ',') {
    const std::size_t start = ++i;
    while (i < s.size() && IsDigit(s[i])) ++i;
    if (i == start) return false;
  }
  int64_t offset = 0;
  if (i < s.size() && s[i] == 'Z') {
    ++i;
  } else if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
    unsigned oh, om;
    if (!Digits(s, i + 1, 2, oh) || i + 3 >= s.size() || s[i + 3] != ':' ||
        !Digits(s, i + 4, 2, om) || oh > 23 || om > 59) {
      return false;
    }
    offset = (static_cast<int64_t>(oh) * 60 + om) * 60;
    if (s[i] == '-') offset = -offset;
    i += 6;
  } else {
    return false;
  }
  if (i != s.size()) return false;
  static constexpr unsigned kMonthDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month < 1 || month > 12 || hour > 23 || minute > 59 || second > 59) return false;
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  const unsigned monthDays = kMonthDays[month - 1] + (month == 2 && leap ? 1 : 0);
  if (day < 1 || day > monthDays) return false;
  seconds = DaysFromCivil(year, month, day) * 86400 + hour * 3600 + minute * 60 + second - offset;
  return true;
}

Error AnswerPlace::shortRow(std::size_t cells, std::string_view context) const {
  return Error::Wrap(Error::Plain("row " + std::to_string(row_) + " of series " +
                                  std::to_string(series_) + " has " + std::to_string(cells) +
                                  " cells for " + std::to_string(columns_) + " columns"),
                     std::string(context));
}

Status JobDecoder::Series(const SeriesHead& series) {
  using F = Field;
  static constexpr std::pair<std::string_view, Field> kNames[] = {
      {"objid", F::kObjID},   {"realmid", F::kRealmID}, {"location", F::kLocation},
      {"stream", F::kStream}, {"time", F::kTime},       {"codec", F::kCodec},
      {"length", F::kLength}, {"size", F::kSize},
  };
  columns_.clear();
  needed_ = 0;
  for (std::size_t i = 0; i < series.columns.size(); ++i) {
    for (const auto& [name, field] : kNames) {
      if (series.columns[i] == name) {
        columns_.push_back({i, field});
        needed_ = i + 1;
        break;
      }
    }
  }
  place_.EnterSeries(series);
  return {};
}

Status JobDecoder::Row(std::span<const Cell> cells) {
  if (auto st = place_.NextRow(cells.size(), needed_, "decode job records"); !st) return st;
  models::Job& job = job_;
  job.ObjID.clear();
  job.RealmID.clear();
  job.Location.clear();
  job.Stream = job.Codec = job.Timestamp = job.Length = job.Size = 0;
  for (const Column& column : columns_) {
    const Cell& cell = cells[column.position];
    const bool text = cell.kind == Cell::Kind::kString;
    switch (column.field) {
      case Field::kObjID:
        job.ObjID.assign(text ? cell.text : std::string_view());
        break;
      case Field::kRealmID:
        job.RealmID.assign(text ? cell.text : std::string_view());
        break;
      case Field::kLocation:
        job.Location.assign(text ? cell.text : std::string_view());
        break;
      case Field::kStream:
        job.Stream = text ? ParseDecimal(cell.text, /*allowPlus=*/true, /*clamp=*/true) : 0;
        break;
      case Field::kTime:
        if (!text || !parseRFC3339(cell.text, job.Timestamp)) job.Timestamp = 0;
        break;
      case Field::kCodec:
        job.Codec = parseInt(cell);
        break;
      case Field::kLength:
        job.Length = parseInt(cell);
        break;
      case Field::kSize:
        job.Size = parseInt64(cell);
        break;
    }
  }
  sink_(job);
  return {};
}

Status UsageDecoder::Series(const SeriesHead& series) {
  pool_.clear();
  for (const auto& [key, value] : series.tags) {
    if (key == "poolid") pool_.assign(value);
  }
  totals_.clear();
  needed_ = 0;
  for (std::size_t i = 0; i < series.columns.size(); ++i) {
    if (series.columns[i] == "total") {
      totals_.push_back(i);
      needed_ = i + 1;
    }
  }
  place_.EnterSeries(series);
  return {};
}

Status UsageDecoder::Row(std::span<const Cell> cells) {
  if (auto st = place_.NextRow(cells.size(), needed_, "decode usage sums"); !st) return st;
  for (std::size_t position : totals_) {
    if (auto st = usage_.AddBytes(pool_, parseInt(cells[position])); !st) return st;
  }
  return {};
}

}  // namespace tarn::store
