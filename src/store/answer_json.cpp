#include "store/answer_json.h"

#include <simdjson.h>

#include <cstring>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "store/answer_json_parsers.h"
#include "util/body_buffer.h"
#include "util/json_read.h"
#include "util/text.h"

namespace tarn::store {

namespace {

namespace od = simdjson::ondemand;

static_assert(util::BodyBuffer::kPadding >= simdjson::SIMDJSON_PADDING,
              "answer bodies must keep the padding the JSON reader loads past the end");

// Whether `s` holds a backslash; the texts of rows are short, and a library call costs more than
// looking at them.
bool HasBackslash(std::string_view s) {
  if (s.size() > 32) return std::memchr(s.data(), '\\', s.size()) != nullptr;
  for (char c : s) {
    if (c == '\\') return true;
  }
  return false;
}

// A raw token of the reader without the JSON blanks that follow it.
std::string_view TrimJsonSpace(std::string_view s) { return util::TrimBlanks(s, " \t\r\n"); }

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

// A failure to read the answer as the expected document: a plain error whose text ends the
// message of an undecodable answer (see Verdict in influx_query.cpp).
std::unexpected<util::Error> Undecodable(std::string text) {
  return util::Fail(util::Error::Plain(std::move(text)));
}

std::unexpected<util::Error> Failure(simdjson::error_code code) {
  return Undecodable(std::string(simdjson::error_message(code)));
}

std::unexpected<util::Error> Mismatch(std::string_view where, std::string_view want,
                                      od::json_type got) {
  return Undecodable(std::string(where) + ": expected " + std::string(want) + ", got " +
                     std::string(TypeName(got)));
}

}  // namespace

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
  util::Status Read(od::document& doc, bool inOrder);

  std::string topError;
  std::string statementError;  // the first non-empty one
  std::optional<util::Error> visitorError;

 private:
  // Rows are handed over only while no failure is known: after an error text the query fails
  // anyway, and the caller would discard them.
  bool visiting() const {
    return !visitorError && topError.empty() && statementError.empty() && resultError_.empty();
  }

  template <class Small, class Large>
  util::Status readObject(od::object& obj, std::string_view large, Small&& small,
                          Large&& readLarge);
  util::Status readResult(od::value result, std::size_t index);
  util::Status readSeries(od::value series, std::size_t result);
  void startSeries(std::size_t result);
  util::Status readHead(std::string_view key, od::value value);
  util::Status readRows(od::value values);
  util::Status readCell(od::value value, Cell& out);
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

namespace {

// Member names match exactly or else without regard to letter case.
int Member(std::string_view key, std::span<const std::string_view> names) {
  return util::MatchMember(key, names);
}

// Calls `visit(key, value)` for each member of `obj` in order; stops at the first failure.
template <class Visit>
util::Status ForEachMember(od::object& obj, Visit&& visit) {
  for (auto item : obj) {
    od::field field;
    if (auto err = std::move(item).get(field)) return Failure(err);
    std::string_view key;
    if (auto err = field.unescaped_key().get(key)) return Failure(err);
    if (auto st = visit(key, field.value()); !st) return st;
  }
  return {};
}

// Calls `visit(element)` for each element of an array value; null stands for no elements, any
// other type is a failure naming `where`.
template <class Visit>
util::Status ForEachElement(od::value value, std::string_view where, Visit&& visit) {
  od::json_type t;
  if (auto err = value.type().get(t)) return Failure(err);
  if (t == od::json_type::null) return {};
  if (t != od::json_type::array) return Mismatch(where, "an array", t);
  od::array list;
  if (auto err = value.get_array().get(list)) return Failure(err);
  for (auto entry : list) {
    od::value element;
    if (auto err = entry.get(element)) return Failure(err);
    if (auto st = visit(element); !st) return st;
  }
  return {};
}

// The object of `value`, or none when it is of another type.
util::Status ObjectOrNone(od::value value, std::optional<od::object>& out) {
  od::json_type t;
  if (auto err = value.type().get(t)) return Failure(err);
  if (t != od::json_type::object) return {};
  if (auto err = value.get_object().get(out.emplace())) return Failure(err);
  return {};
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
util::Status InOrder(od::document& doc, bool& inOrder) {
  inOrder = true;
  od::json_type type;
  if (auto err = doc.type().get(type)) return Failure(err);
  if (type != od::json_type::object) return {};
  od::object root;
  if (auto err = doc.get_object().get(root)) return Failure(err);
  static constexpr std::string_view kRoot[] = {"results", "error"};
  static constexpr std::string_view kResult[] = {"series", "error"};
  static constexpr std::string_view kSeries[] = {"name", "tags", "columns", "values"};
  constexpr int kValues = 3;
  auto series = [&](od::value value) -> util::Status {
    std::optional<od::object> obj;
    if (auto st = ObjectOrNone(value, obj); !st || !obj) return st;
    MemberTally tally(kSeries);
    return ForEachMember(*obj, [&](std::string_view key, od::value) -> util::Status {
      const bool rowsSeen = tally.Seen(kValues);
      if (const int member = tally.See(key, inOrder); member >= 0 && member != kValues) {
        if (rowsSeen) inOrder = false;
      }
      return {};
    });
  };
  // Tallies the members of `obj` and walks each element of its large member, names[0].
  auto walk = [&](od::object& obj, std::span<const std::string_view> names, std::string_view where,
                  auto&& element) -> util::Status {
    MemberTally tally(names);
    return ForEachMember(obj, [&](std::string_view key, od::value member) -> util::Status {
      if (tally.See(key, inOrder) != 0) return {};
      od::json_type t;
      if (auto err = member.type().get(t)) return Failure(err);
      return t == od::json_type::array ? ForEachElement(member, where, element) : util::Status{};
    });
  };
  auto result = [&](od::value value) -> util::Status {
    std::optional<od::object> obj;
    if (auto st = ObjectOrNone(value, obj); !st || !obj) return st;
    return walk(*obj, kResult, "series", series);
  };
  return walk(root, kRoot, "results", result);
}

// A string value, or null read as the empty text; any other type is a failure naming `where`.
util::Status ReadStringOrNull(od::value value, std::string_view where, std::string_view want,
                              std::string_view& out) {
  od::json_type t;
  if (auto err = value.type().get(t)) return Failure(err);
  out = {};
  if (t == od::json_type::null) return {};
  if (t != od::json_type::string) return Mismatch(where, want, t);
  if (auto err = value.get_string().get(out)) return Failure(err);
  return {};
}

// An error text member (null: none); a later one replaces an earlier one.
util::Status ReadErrorText(od::value value, std::string_view where, std::string& out) {
  std::string_view text;
  if (auto st = ReadStringOrNull(value, where, "a string", text); !st) return st;
  out.assign(text);
  return {};
}

}  // namespace

// Reads the members of `obj`: `small(key, value)` for each member not named `large`, and
// `readLarge(value)` for the last member named `large`. In one pass when the answer is in order
// (`large` then comes once, and after whatever must be known before it); otherwise the first
// pass passes over every `large`, and the second reaches the last one by its position.
template <class Small, class Large>
util::Status AnswerReader::readObject(od::object& obj, std::string_view large, Small&& small,
                                      Large&& readLarge) {
  const std::string_view largeName[] = {large};
  if (inOrder_) {
    return ForEachMember(obj, [&](std::string_view key, od::value value) -> util::Status {
      return Member(key, largeName) == 0 ? readLarge(value) : small(key, value);
    });
  }
  std::size_t position = 0;
  std::optional<std::size_t> last;
  auto first = [&](std::string_view key, od::value value) -> util::Status {
    const std::size_t at = position++;
    if (Member(key, largeName) != 0) return small(key, value);
    last = at;
    return {};
  };
  if (auto st = ForEachMember(obj, first); !st) return st;
  if (!last) return {};
  if (auto err = obj.reset().error()) return Failure(err);
  position = 0;
  // Every member is stepped over, so that the object is left at its end as after one pass.
  for (auto item : obj) {
    od::field field;
    if (auto err = std::move(item).get(field)) return Failure(err);
    if (position++ != *last) continue;
    if (auto st = readLarge(field.value()); !st) return st;
  }
  return {};
}

util::Status AnswerReader::Read(od::document& doc, bool inOrder) {
  inOrder_ = inOrder;
  od::json_type type;
  if (auto err = doc.type().get(type)) return Failure(err);
  if (type == od::json_type::null) {
    bool isNull = false;
    if (auto err = doc.is_null().get(isNull); err || !isNull) {
      return Failure(err ? err : simdjson::N_ATOM_ERROR);
    }
    return {};
  }
  if (type != od::json_type::object) return Mismatch("answer", "an object", type);
  od::object root;
  if (auto err = doc.get_object().get(root)) return Failure(err);
  static constexpr std::string_view kError[] = {"error"};
  auto small = [&](std::string_view key, od::value value) -> util::Status {
    // Other members are not read.
    return Member(key, kError) == 0 ? ReadErrorText(value, "error", topError) : util::Status{};
  };
  auto results = [&](od::value value) -> util::Status {
    std::size_t index = 0;
    return ForEachElement(value, "results",
                          [&](od::value result) { return readResult(result, index++); });
  };
  if (auto st = readObject(root, "results", small, results); !st) return st;
  // The root object is complete; anything but blanks after it is not one answer.
  const char* rest = nullptr;
  if (doc.current_location().get(rest) == simdjson::SUCCESS) {
    return Undecodable("unexpected data after the answer");
  }
  return {};
}

util::Status AnswerReader::readResult(od::value result, std::size_t index) {
  od::json_type t;
  if (auto err = result.type().get(t)) return Failure(err);
  if (t == od::json_type::null) return {};
  if (t != od::json_type::object) return Mismatch("results", "objects", t);
  od::object obj;
  if (auto err = result.get_object().get(obj)) return Failure(err);
  static constexpr std::string_view kError[] = {"error"};
  resultError_.clear();
  auto small = [&](std::string_view key, od::value value) -> util::Status {
    return Member(key, kError) == 0 ? ReadErrorText(value, "results.error", resultError_)
                                    : util::Status{};
  };
  auto series = [&](od::value value) -> util::Status {
    return ForEachElement(value, "series", [&](od::value one) { return readSeries(one, index); });
  };
  if (auto st = readObject(obj, "series", small, series); !st) return st;
  if (statementError.empty()) statementError = std::move(resultError_);
  resultError_.clear();
  return {};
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

util::Status AnswerReader::readSeries(od::value series, std::size_t result) {
  od::json_type t;
  if (auto err = series.type().get(t)) return Failure(err);
  startSeries(result);
  if (t == od::json_type::null) {
    // A null series is an empty one: a head without columns and no rows.
    sendHead();
    return {};
  }
  if (t != od::json_type::object) return Mismatch("series", "objects", t);
  od::object obj;
  if (auto err = series.get_object().get(obj)) return Failure(err);
  auto head = [&](std::string_view key, od::value value) { return readHead(key, value); };
  auto rows = [&](od::value value) -> util::Status {
    sendHead();
    return readRows(value);
  };
  if (auto st = readObject(obj, "values", head, rows); !st) return st;
  if (!headSent_) sendHead();
  return {};
}

util::Status AnswerReader::readHead(std::string_view key, od::value value) {
  static constexpr std::string_view kMembers[] = {"name", "tags", "columns"};
  const int member = Member(key, kMembers);
  if (member < 0) return {};
  od::json_type t;
  if (auto err = value.type().get(t)) return Failure(err);
  if (t == od::json_type::null) {
    if (member == 1) tags_.clear();
    if (member == 2) columns_.clear();
    return {};
  }
  switch (member) {
    case 0:
      if (t != od::json_type::string) return Mismatch("series.name", "a string", t);
      if (auto err = value.get_string().get(name_)) return Failure(err);
      return {};
    case 1: {
      if (t != od::json_type::object) return Mismatch("series.tags", "an object", t);
      od::object tags;
      if (auto err = value.get_object().get(tags)) return Failure(err);
      tags_.clear();
      return ForEachMember(tags, [&](std::string_view tagKey, od::value v) -> util::Status {
        std::string_view tagValue;
        if (auto st = ReadStringOrNull(v, "series.tags", "strings", tagValue); !st) return st;
        tags_.emplace_back(tagKey, tagValue);
        return {};
      });
    }
    default:
      columns_.clear();
      return ForEachElement(value, "series.columns", [&](od::value v) -> util::Status {
        std::string_view column;
        if (auto st = ReadStringOrNull(v, "series.columns", "strings", column); !st) return st;
        columns_.push_back(column);
        return {};
      });
  }
}

util::Status AnswerReader::readRows(od::value values) {
  od::json_type t;
  if (auto err = values.type().get(t)) return Failure(err);
  if (t == od::json_type::null) return {};
  if (t != od::json_type::array) return Mismatch("series.values", "an array", t);
  // Once nothing is to be handed over, the rows are passed over without being read.
  if (!visiting()) return {};
  od::array rows;
  if (auto err = values.get_array().get(rows)) return Failure(err);
  const std::size_t width = columns_.size();
  cells_.resize(width);
  for (auto item : rows) {
    od::value row;
    if (auto err = item.get(row)) return Failure(err);
    od::json_type rt;
    if (auto err = row.type().get(rt)) return Failure(err);
    std::size_t count = 0;
    if (rt == od::json_type::array) {
      od::array cells;
      if (auto err = row.get_array().get(cells)) return Failure(err);
      for (auto c : cells) {
        // Cells past the last column are skipped by the array iteration, unread.
        if (count == width) break;
        od::value cell;
        if (auto err = c.get(cell)) return Failure(err);
        if (auto st = readCell(cell, cells_[count++]); !st) return st;
      }
    } else if (rt == od::json_type::null) {
      bool isNull = false;
      if (auto err = row.is_null().get(isNull); err || !isNull) {
        return Failure(err ? err : simdjson::N_ATOM_ERROR);
      }
    } else {
      return Mismatch("series.values", "arrays", rt);
    }
    if (auto st = visitor_.Row(std::span<const Cell>(cells_.data(), count)); !st) {
      visitorError = st.error();
      return {};
    }
  }
  return {};
}

util::Status AnswerReader::readCell(od::value value, Cell& out) {
  out.isInt = false;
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
      if (!HasBackslash(inner)) {
        out.text = inner;
        return {};
      }
      if (auto err = value.get_string().get(out.text)) return Failure(err);
      return {};
    }
    case od::json_type::number: {
      std::string_view raw = TrimJsonSpace(value.raw_json_token());
      if (!util::IsJsonNumber(raw)) return Failure(simdjson::NUMBER_ERROR);
      out.kind = Cell::Kind::kNumber;
      out.text = raw;
      return {};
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
      return {};
    }
    default:
      // Arrays and objects: InfluxDB writes none in a row; skipped by the row's iteration.
      out.kind = Cell::Kind::kOther;
      out.text = {};
      return {};
  }
}

namespace {

// Decodes the document at [data, data + size) (with its padding): a walk over its structure
// tells whether it is in InfluxDB's own order, then `reader` reads it.
util::Status ReadAnswer(const char* data, std::size_t size, AnswerReader& reader) {
  ParserLease parser(size);
  od::document doc;
  auto iterate = [&] {
    return parser.get().iterate(data, size, size + util::BodyBuffer::kPadding).get(doc);
  };
  if (auto err = iterate()) return Failure(err);
  bool inOrder = true;
  if (!InOrder(doc, inOrder)) {
    // The walk met a failure the reading pass meets as well, and reports; a document left
    // in failure cannot be rewound, so it is taken up anew.
    inOrder = true;
    if (auto err = iterate()) return Failure(err);
  } else {
    // Also empties the reader's string buffer, so the reading pass has all of it.
    doc.rewind();
  }
  return reader.Read(doc, inOrder);
}

}  // namespace

JsonAnswerReader::JsonAnswerReader(AnswerVisitor& visitor)
    : reader_(std::make_unique<AnswerReader>(visitor)) {}

JsonAnswerReader::~JsonAnswerReader() = default;

util::Status JsonAnswerReader::Read(const char* data, std::size_t size, AnswerErrors& errors) {
  util::Status read = ReadAnswer(data, size, *reader_);
  errors.Take(reader_->topError, reader_->statementError);
  return read;
}

const std::optional<util::Error>& JsonAnswerReader::VisitorError() const {
  return reader_->visitorError;
}

}  // namespace tarn::store
