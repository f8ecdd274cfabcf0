#include "store/influx_answer.h"

#include <simdjson.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>

#include "util/json_read.h"
#include "util/text.h"

namespace tarn::store {

namespace {

namespace od = simdjson::ondemand;

static_assert(util::BodyBuffer::kPadding >= simdjson::SIMDJSON_PADDING,
              "answer bodies must keep the padding the JSON reader loads past the end");

// Bodies up to this size are read with a parser kept per thread; larger ones with a parser of
// LargeParsers (see there).
constexpr std::size_t kSharedParserLimit = 1 << 20;

constexpr std::size_t kMediaBodyPrefix = 1024;

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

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

// Whether `s` holds a backslash; the texts of rows are short, and a library call costs more than
// looking at them.
bool HasBackslash(std::string_view s) {
  if (s.size() > 32) return std::memchr(s.data(), '\\', s.size()) != nullptr;
  for (char c : s) {
    if (c == '\\') return true;
  }
  return false;
}

// A raw token of the general reader without the JSON blanks that follow it.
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
// message of an undecodable answer (see Verdict).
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
  /// `quick`: whether answers in the compact form are read by the quick reader (see ReadQuick).
  AnswerReader(AnswerVisitor& visitor, bool quick) : visitor_(visitor), quick_(quick) {}

  /// Reads `doc`; `inOrder` as InOrder found it.
  util::Status Read(od::document& doc, bool inOrder);

  /// Reads the answer at [data, data + size) if the quick reader is on and it is in the compact
  /// form InfluxDB writes (see QuickAnswer); false, with nothing handed over, when it is not.
  bool ReadQuick(const char* data, std::size_t size);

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
  const bool quick_;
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
      if (!IsJsonNumber(raw)) return Failure(simdjson::NUMBER_ERROR);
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

// An answer in the compact form InfluxDB writes, read without the general JSON reader: InfluxDB
// writes no blanks, members in a fixed order, rows of integers, plain texts and null, so such an
// answer is checked and taken apart in one pass over its bytes, without the general reader's
// index of its structure and walk over it; any other answer (or any unexpected byte) still gets
// the general reading. Everything is checked before the first row is handed over, so an answer
// that turns out not to be in the form has handed over nothing. Accepted:
//   {"results":[R,...]}  R = {"statement_id":<int>[,"series":[S,...]][,"partial":true]}
//   S = {"name":<text>,"columns":[<text>,...][,"values":[[<cell>,...],...]][,"partial":true]}
// with texts of printable ASCII without escapes and cells that are such texts, integers in JSON's
// form, null, true or false; blanks only after the end.
class QuickAnswer {
 public:
  struct Series {
    std::size_t result;
    std::string_view name;
    std::size_t firstColumn, columnCount;
    std::size_t firstRow, rowCount;
  };
  struct Row {
    std::size_t firstCell, cellCount;
  };

  bool Parse(const char* data, std::size_t size) {
    p_ = data;
    end_ = data + size;
    while (end_ > p_ && IsJsonBlank(end_[-1])) --end_;
    series.clear();
    columns.clear();
    rows.clear();
    cells.clear();
    if (!Take("{\"results\":[")) return false;
    if (Take(']')) return Take('}') && p_ == end_;
    for (std::size_t result = 0;; ++result) {
      if (!Take("{\"statement_id\":") || !SkipInt()) return false;
      if (Take(",\"series\":[")) {
        do {
          if (!ParseSeries(result)) return false;
        } while (Take(','));
        if (!Take(']')) return false;
      }
      Take(",\"partial\":true");
      if (!Take('}')) return false;
      if (Take(']')) break;
      if (!Take(',')) return false;
    }
    return Take('}') && p_ == end_;
  }

  // The cells of every row, in order. Grown by hand and kept between answers: each cell is set
  // whole by the reader, so it is not first set to its defaults as a vector's emplace_back does.
  class Cells {
   public:
    void clear() { size_ = 0; }
    std::size_t size() const { return size_; }
    Cell& push() {
      if (size_ == capacity_) grow();
      return data_[size_++];
    }
    std::span<const Cell> all() const { return {data_.get(), size_}; }

   private:
    void grow() {
      const std::size_t capacity = std::max<std::size_t>(1024, capacity_ * 2);
      auto bigger = std::make_unique<Cell[]>(capacity);
      std::copy_n(data_.get(), size_, bigger.get());
      data_ = std::move(bigger);
      capacity_ = capacity;
    }
    std::unique_ptr<Cell[]> data_;
    std::size_t size_ = 0;
    std::size_t capacity_ = 0;
  };

  std::vector<Series> series;
  std::vector<std::string_view> columns;
  std::vector<Row> rows;
  Cells cells;

 private:
  static bool IsJsonBlank(char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; }

  bool Take(char c) {
    if (p_ == end_ || *p_ != c) return false;
    ++p_;
    return true;
  }

  bool Take(std::string_view literal) {
    if (static_cast<std::size_t>(end_ - p_) < literal.size() ||
        std::memcmp(p_, literal.data(), literal.size()) != 0) {
      return false;
    }
    p_ += literal.size();
    return true;
  }

  // The bytes a text in the compact form holds: printable ASCII other than '"' and '\\'.
  static constexpr std::array<bool, 256> kPlainText = [] {
    std::array<bool, 256> plain{};
    for (int c = 0x20; c < 0x7F; ++c) plain[static_cast<std::size_t>(c)] = c != '"' && c != '\\';
    return plain;
  }();

  // A text of printable ASCII without escapes; `out` is its inside.
  bool Text(std::string_view& out) {
    if (p_ == end_ || *p_ != '"') return false;
    const char* start = ++p_;
    while (p_ != end_ && kPlainText[static_cast<unsigned char>(*p_)]) ++p_;
    if (p_ == end_ || *p_ != '"') return false;
    out = std::string_view(start, static_cast<std::size_t>(p_ - start));
    ++p_;
    return true;
  }

  // The value of `text` when it is an optional "-" and decimal digits within the range.
  static bool IsInt(std::string_view text, int64_t& value) {
    return util::ParseDecimalInt64(text, /*allowPlus=*/false, value) == util::DecimalInt::kOk;
  }

  // An integer in JSON's form whose value is not needed.
  bool SkipInt() {
    Cell ignored;
    return IntCell(ignored);
  }

  // The run of decimal digits that starts the eight bytes at `p`: how many there are (0 to 8)
  // and, in `value`, the number they write. One load and a few multiplications, whatever the
  // length of the run.
  static std::size_t DigitRun(const char* p, uint64_t& value) {
    uint64_t v;
    std::memcpy(&v, p, sizeof v);
    // A byte is a digit when its high half is 3 and adding 6 leaves it 3; every other byte
    // gets a nonzero high half here. The bytes are in memory order: the first is the lowest.
    constexpr uint64_t kHigh = 0xF0F0F0F0F0F0F0F0;
    const uint64_t other =
        ((v & kHigh) | (((v + 0x0606060606060606) & kHigh) >> 4)) ^ 0x3333333333333333;
    const std::size_t run = other == 0 ? 8 : static_cast<std::size_t>(__builtin_ctzll(other)) / 8;
    if (run == 0) {
      value = 0;
      return 0;
    }
    // The run's digits moved to the top bytes, with zero bytes below them as leading zeros;
    // then pairs, quadruples and the whole, each step one multiplication.
    v = (v - 0x3030303030303030) << (8 * (8 - run));
    v = (v * 10) + (v >> 8);
    v = (((v & 0x000000FF000000FF) * (100 + (uint64_t{1000000} << 32))) +
         (((v >> 16) & 0x000000FF000000FF) * (1 + (uint64_t{10000} << 32)))) >>
        32;
    value = v;
    return run;
  }

  // A number cell: an integer in JSON's form, -?(0|[1-9][0-9]*), not followed by a fraction or an
  // exponent, with its value read in the same pass, up to eight digits per step. Integer
  // cells (times in nanoseconds above all) are most of an answer's bytes: each is read once
  // here, instead of being scanned here and read again by the visitor.
  bool IntCell(Cell& cell) {
    const char* start = p_;
    const bool negative = p_ != end_ && *p_ == '-';
    if (negative) ++p_;
    if (p_ == end_ || !IsDigit(*p_)) return false;
    uint64_t digits = 0;
    const char* first = p_;
    if (*p_ == '0') {
      ++p_;
    } else {
      // Whole steps only while eight bytes remain, so that no byte past the text is read.
      while (end_ - p_ >= 8) {
        uint64_t run;
        const std::size_t n = DigitRun(p_, run);
        digits =
            digits * util::kPowersOfTen[n] + run;  // wraps past 20 digits, which are out of range
        p_ += n;
        if (n < 8) break;
      }
      while (p_ != end_ && IsDigit(*p_)) {
        digits = digits * 10 + static_cast<unsigned>(*p_ - '0');
        ++p_;
      }
    }
    if (p_ != end_ && (*p_ == '.' || *p_ == 'e' || *p_ == 'E' || IsDigit(*p_))) return false;
    cell.text = std::string_view(start, static_cast<std::size_t>(p_ - start));
    // Up to 19 digits fit an unsigned 64-bit value; JSON's form has no leading zeros, so more
    // are out of the range.
    constexpr uint64_t kMaxMagnitude = uint64_t{1} << 63;  // of the most negative value
    cell.isInt = p_ - first <= 19 && digits <= kMaxMagnitude - (negative ? 0 : 1);
    cell.value = !cell.isInt ? 0
                 : negative  ? static_cast<int64_t>(uint64_t{0} - digits)
                             : static_cast<int64_t>(digits);
    return true;
  }

  bool ParseCell(Cell& cell) {
    if (p_ == end_) return false;
    switch (*p_) {
      case '"':
        cell.kind = Cell::Kind::kString;
        if (!Text(cell.text)) return false;
        // Most texts are tags such as "cloud": only one that starts like a number is read.
        cell.isInt = !cell.text.empty() && (IsDigit(cell.text[0]) || cell.text[0] == '-') &&
                     IsInt(cell.text, cell.value);
        if (!cell.isInt) cell.value = 0;
        return true;
      case 'n':
        cell = {Cell::Kind::kNull, {}, false, 0};
        return Take("null");
      case 't':
        cell = {Cell::Kind::kTrue, {}, false, 0};
        return Take("true");
      case 'f':
        cell = {Cell::Kind::kFalse, {}, false, 0};
        return Take("false");
      default:
        cell.kind = Cell::Kind::kNumber;
        return IntCell(cell);
    }
  }

  // The rest of an array whose "[" is taken: its elements, read by `element`, and its "]".
  template <class Element>
  bool Elements(Element&& element) {
    if (Take(']')) return true;
    do {
      if (!element()) return false;
    } while (Take(','));
    return Take(']');
  }

  bool ParseSeries(std::size_t result) {
    Series s{result, {}, columns.size(), 0, rows.size(), 0};
    if (!Take("{\"name\":") || !Text(s.name) || !Take(",\"columns\":[") ||
        !Elements([&] { return Text(columns.emplace_back()); })) {
      return false;
    }
    s.columnCount = columns.size() - s.firstColumn;
    auto row = [&] {
      const std::size_t first = cells.size();
      if (!Take('[') || !Elements([&] { return ParseCell(cells.push()); })) return false;
      rows.push_back({first, cells.size() - first});
      return true;
    };
    if (Take(",\"values\":[") && !Elements(row)) return false;
    s.rowCount = rows.size() - s.firstRow;
    Take(",\"partial\":true");
    if (!Take('}')) return false;
    series.push_back(s);
    return true;
  }

  const char* p_ = nullptr;
  const char* end_ = nullptr;
};

// The documents of a chunked answer are well below this; a large answer in one document is read
// by the general reader, which holds no cell longer than its row.
constexpr std::size_t kQuickLimit = std::size_t{2} << 20;

QuickAnswer& QuickScratch() {
  thread_local QuickAnswer quick;
  return quick;
}

// Whether the answer at [data, data + size) is one for the quick reader; its parts are then in
// QuickScratch().
bool QuickForm(const char* data, std::size_t size) {
  return size <= kQuickLimit && QuickScratch().Parse(data, size);
}

bool AnswerReader::ReadQuick(const char* data, std::size_t size) {
  if (!quick_ || !QuickForm(data, size)) return false;
  const QuickAnswer& quick = QuickScratch();
  for (const QuickAnswer::Series& s : quick.series) {
    if (!visiting()) break;
    SeriesHead head{
        s.result,
        s.name,
        {},
        std::span<const std::string_view>(quick.columns).subspan(s.firstColumn, s.columnCount)};
    if (auto st = visitor_.Series(head); !st) {
      visitorError = st.error();
      break;
    }
    for (std::size_t r = s.firstRow; r < s.firstRow + s.rowCount; ++r) {
      const QuickAnswer::Row& row = quick.rows[r];
      // Cells past the last column are not handed over, as the general reader leaves them unread.
      const std::size_t count = std::min(row.cellCount, s.columnCount);
      if (auto st = visitor_.Row(quick.cells.all().subspan(row.firstCell, count)); !st) {
        visitorError = st.error();
        return true;
      }
    }
  }
  return true;
}

// Decodes `body` (with its padding): a walk over its structure tells whether it is in
// InfluxDB's own order, then `reader` reads it.
util::Status ReadAnswer(const char* data, std::size_t size, AnswerReader& reader) {
  if (reader.ReadQuick(data, size)) return {};
  auto run = [&](od::parser& parser) -> util::Status {
    od::document doc;
    auto iterate = [&] {
      return parser.iterate(data, size, size + util::BodyBuffer::kPadding).get(doc);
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
  };
  if (size <= kSharedParserLimit) {
    thread_local od::parser shared;
    return run(shared);
  }
  static LargeParsers large;
  std::unique_ptr<od::parser> parser = large.Take();
  util::Status out = run(*parser);
  large.Put(std::move(parser));
  return out;
}

// The media type of a Content-Type value: before any parameters, without blanks, lower case.
std::string MediaType(std::string_view contentType) {
  std::string out(util::TrimBlanks(contentType.substr(0, contentType.find(';'))));
  for (char& c : out) c = util::AsciiLower(c);
  return out;
}

util::Error ExecuteError(std::string cause) {
  return util::Error::Wrap(util::Error::Plain(std::move(cause)), "execute influxdb query");
}

// Whether the answer is one of InfluxDB's own JSON answers, to be decoded; otherwise its head
// alone decides the failure (see HeadFailure).
bool DecodesBody(const db::InfluxResponse& answer) {
  // Something in front of InfluxDB (a proxy, a load balancer) answered instead of it.
  if (answer.status >= 500 && !answer.hasVersionHeader) return false;
  return MediaType(answer.contentType) == "application/json";
}

// The failure of an answer that DecodesBody refuses.
util::Error HeadFailure(const db::InfluxResponse& answer) {
  const std::string status = std::to_string(answer.status);
  if (answer.status >= 500 && !answer.hasVersionHeader) {
    if (answer.body.empty()) {
      return ExecuteError("received status code " + status + " from downstream server");
    }
    return ExecuteError(
        "received status code " + status +
        " from downstream server, with response body: " + util::Quote(answer.body.view()));
  }
  if (answer.body.empty()) {
    return ExecuteError("expected json response, got empty body, with status: " + status);
  }
  return ExecuteError("expected json response, got " + util::Quote(MediaType(answer.contentType)) +
                      ", with status: " + status + " and response body: " +
                      util::Quote(answer.body.view().substr(0, kMediaBodyPrefix)));
}

// Decodes a whole body held in `body` (freed afterwards). An empty body is a failure only with
// status 200.
util::Status DecodeWhole(util::BodyBuffer& body, unsigned status, AnswerReader& reader) {
  util::Status decoded;
  if (body.empty()) {
    if (status == 200) decoded = Undecodable("empty body");
  } else if (const char* data = body.Padded(); data == nullptr) {
    decoded = Failure(simdjson::MEMALLOC);
  } else {
    decoded = ReadAnswer(data, body.size(), reader);
  }
  // The rows have all been handed over: the body is not needed for the verdict.
  body.Release();
  return decoded;
}

// The error texts of an answer, folded over its documents: the first non-empty top-level text
// and the first non-empty statement text, in answer order.
struct AnswerErrors {
  std::string top;
  std::string statement;

  // Takes the texts the reader found in one document and empties them there.
  void Take(AnswerReader& reader) {
    if (top.empty()) top = std::move(reader.topError);
    if (statement.empty()) statement = std::move(reader.statementError);
    reader.topError.clear();
    reader.statementError.clear();
  }
};

// The outcome of a decoded answer: a decoding failure first, then the answer's own error texts
// (the top-level one before a statement's), then a status other than 200, then the visitor's.
util::Status Verdict(unsigned status, const util::Status& decoded, AnswerErrors errors,
                     const std::optional<util::Error>& visitorError) {
  const std::string code = std::to_string(status);
  if (!decoded) {
    return util::Fail(ExecuteError("unable to decode json: received status code " + code +
                                   " err: " + decoded.error().Message()));
  }
  if (!errors.top.empty()) {
    return util::Fail(util::Error::Wrap(util::Error::Plain(std::move(errors.top)), "query failed"));
  }
  if (!errors.statement.empty()) {
    return util::Fail(
        util::Error::Wrap(util::Error::Plain(std::move(errors.statement)), "query failed"));
  }
  if (status != 200)
    return util::Fail(ExecuteError("received status code " + code + " from server"));
  if (visitorError) return util::Fail(*visitorError);
  return {};
}

// Reads an answer's body while it arrives, so that a large answer never sits in memory whole.
//
// A chunked answer is a run of JSON documents, each a complete answer holding the next rows
// (InfluxDB ends each with a newline); its error texts fold across the documents as they would
// within one answer, and a document that fails to decode fails the whole answer, whatever the
// documents before it held. Document ends are found by a scan of the JSON structure (strings
// and escapes respected), so documents need not be one per line.
//
// An answer that is a single document is decoded exactly as a body read whole: the first
// document is held until a second one begins, and when none does (the body ends, or anything but
// another document follows) the whole body is decoded at the end as it stands, trailing bytes
// included. Only the documents of a chunked answer are decoded as they complete and then freed,
// so memory holds one document at a time.
}  // namespace

class AnswerStream::Impl {
 public:
  Impl(AnswerVisitor& visitor, AnswerOptions options)
      : reader_(visitor, options.quick), quickReader_(options.quick) {}

  void Take(std::string_view bytes) {
    if (state_ == State::kFailed) return;
    const std::size_t from = buffer_.size();
    if (!buffer_.append(bytes.data(), bytes.size())) {
      fail(Failure(simdjson::MEMALLOC));
      return;
    }
    if (state_ != State::kWhole) scan(from);
  }

  /// The verdict once the whole body has been taken.
  util::Status Finish(unsigned status) {
    if (quick_ && (state_ == State::kFirst || state_ == State::kLater)) {
      // A document not ended by a newline: its structure tells where it ends, and whether
      // another one follows.
      const std::size_t start = state_ == State::kFirst ? first_ : 0;
      restartScan();
      scan(start + 1);
      return Finish(status);
    }
    switch (state_) {
      case State::kStart:
      case State::kFirst:
      case State::kAfterFirst:
      case State::kWhole:
        decoded_ = DecodeWhole(buffer_, status, reader_);
        break;
      case State::kLater:
        // The body ended inside a document: decoding what there is names the fault.
        decode(0, buffer_.size());
        if (decoded_) decoded_ = Undecodable("unexpected end of the answer");
        break;
      case State::kBetween:
      case State::kFailed:
        break;
    }
    buffer_.Release();
    errors_.Take(reader_);
    return Verdict(status, decoded_, std::move(errors_), reader_.visitorError);
  }

 private:
  enum class State : uint8_t {
    kStart,       // before the first byte that is not a blank
    kFirst,       // inside the first document
    kAfterFirst,  // after it, held, not yet decoded
    kWhole,       // not a run of documents: read whole, decoded at the end
    kLater,       // inside a later document, which starts the buffer
    kBetween,     // after a later document
    kFailed,      // a failure is known; the rest is passed over
  };

  static bool IsBlank(char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; }

  // Scans the current document's structure from just after its opening brace.
  void restartScan() {
    quick_ = false;
    depth_ = 1;
    inString_ = false;
    escaped_ = false;
  }

  void fail(std::unexpected<util::Error> failure) {
    decoded_ = std::move(failure);
    state_ = State::kFailed;
    buffer_.Release();
  }

  // Advances the structure scan over the bytes from `from` on.
  void scan(std::size_t from) {
    const char* data = buffer_.data();
    std::size_t i = from;
    while (i < buffer_.size() && state_ != State::kFailed && state_ != State::kWhole) {
      const char c = data[i];
      switch (state_) {
        case State::kStart:
        case State::kAfterFirst:
        case State::kBetween:
          if (IsBlank(c)) break;
          if (c != '{') {
            if (state_ == State::kBetween) {
              fail(Undecodable("unexpected data after the answer"));
            } else {
              state_ = State::kWhole;
            }
            return;
          }
          quick_ = quickReader_;
          if (state_ == State::kStart) {
            state_ = State::kFirst;
            first_ = i;
          } else {
            // Another document begins: the one before it is complete.
            if (state_ == State::kAfterFirst) decode(first_, firstEnd_);
            if (state_ == State::kFailed) return;
            drop(i);
            data = buffer_.data();
            i = 0;
            state_ = State::kLater;
          }
          depth_ = 1;
          break;
        default: {  // inside a document
          if (quick_) {
            // InfluxDB ends each document with a newline, and a document in its compact form
            // holds no other blank: at a newline, the document so far is tried in that form.
            const std::size_t start = state_ == State::kFirst ? first_ : 0;
            const void* newline = std::memchr(data + i, '\n', buffer_.size() - i);
            if (newline == nullptr) return;
            const auto at = static_cast<std::size_t>(static_cast<const char*>(newline) - data);
            if (state_ == State::kFirst && QuickForm(data + start, at - start)) {
              firstEnd_ = at;
              state_ = State::kAfterFirst;
              i = at;
              continue;
            }
            if (state_ == State::kLater && reader_.ReadQuick(data, at)) {
              errors_.Take(reader_);
              drop(at);
              data = buffer_.data();
              i = 0;
              state_ = State::kBetween;
              continue;
            }
            // Not in the compact form: its structure is scanned from its start.
            restartScan();
            i = start + 1;
            continue;
          }
          if (escaped_) {
            escaped_ = false;
            break;
          }
          if (const std::size_t next = skipBlocks(data, i, buffer_.size()); next != i) {
            i = next;
            continue;
          }
          if (inString_) {
            if (c == '\\') {
              escaped_ = true;
            } else if (c == '"') {
              inString_ = false;
            }
          } else if (c == '"') {
            inString_ = true;
          } else if (c == '{' || c == '[') {
            ++depth_;
          } else if ((c == '}' || c == ']') && --depth_ == 0) {
            if (state_ == State::kFirst) {
              firstEnd_ = i + 1;
              state_ = State::kAfterFirst;
            } else {
              decode(0, i + 1);
              if (state_ == State::kFailed) return;
              drop(i + 1);
              data = buffer_.data();
              i = 0;
              state_ = State::kBetween;
              continue;
            }
          }
          break;
        }
      }
      ++i;
    }
  }

  // The number of bits set in a 16-bit mask (without the library call that a popcount compiles
  // to on the baseline instruction set).
  static std::size_t Ones16(uint32_t x) {
    x = x - ((x >> 1) & 0x5555u);
    x = (x & 0x3333u) + ((x >> 2) & 0x3333u);
    x = (x + (x >> 4)) & 0x0F0Fu;
    return (x + (x >> 8)) & 0x1Fu;
  }

  // Passes over whole blocks of 16 bytes inside a document, from `i`, that hold no backslash and
  // cannot close it, keeping the string state and the depth; returns where the scan must go on
  // byte by byte (`i` itself when the block there needs it). Rows are mostly digits and short
  // texts, so nearly every block is passed over whole.
  std::size_t skipBlocks(const char* data, std::size_t i, std::size_t n) {
#if defined(__SSE2__)
    const __m128i quote = _mm_set1_epi8('"');
    const __m128i backslash = _mm_set1_epi8('\\');
    const __m128i lower = _mm_set1_epi8(0x20);  // '[' | 0x20 == '{', ']' | 0x20 == '}'
    const __m128i open = _mm_set1_epi8('{');
    const __m128i close = _mm_set1_epi8('}');
    for (; i + 16 <= n; i += 16) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + i));
      if (_mm_movemask_epi8(_mm_cmpeq_epi8(v, backslash)) != 0) break;
      const __m128i folded = _mm_or_si128(v, lower);
      const auto quotes = static_cast<uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, quote)));
      // Bit j: byte j lies in a string (its opening quote counted in, its closing one out).
      uint32_t inString = quotes ^ (quotes << 1);
      inString ^= inString << 2;
      inString ^= inString << 4;
      inString ^= inString << 8;
      inString = (inString ^ (inString_ ? 0xFFFFu : 0u)) & 0xFFFFu;
      const auto opens =
          static_cast<uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(folded, open))) & ~inString;
      const auto closes =
          static_cast<uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(folded, close))) & ~inString;
      const std::size_t closed = Ones16(closes);
      if (closed >= depth_) break;  // the document may end in this block
      depth_ = depth_ + Ones16(opens) - closed;
      inString_ = (inString >> 15) != 0;
    }
#else
    (void)data;
    (void)n;
#endif
    return i;
  }

  // Decodes the document at [begin, end) of the buffer; its error texts join the folded ones.
  void decode(std::size_t begin, std::size_t end) {
    // The JSON reader may look past the end of what it is given: the bytes after the document
    // are zeroed for the call (the buffer keeps the padding after its data) and put back after.
    char* data = buffer_.bytes();
    std::array<char, util::BodyBuffer::kPadding> after;
    std::memcpy(after.data(), data + end, after.size());
    std::memset(data + end, 0, after.size());
    util::Status decoded = ReadAnswer(data + begin, end - begin, reader_);
    std::memcpy(data + end, after.data(), after.size());
    errors_.Take(reader_);
    if (!decoded) fail(util::Fail(decoded.error()));
  }

  // Drops the first `n` bytes of the buffer.
  void drop(std::size_t n) { buffer_.erase_front(n); }

  AnswerReader reader_;
  AnswerErrors errors_;
  util::Status decoded_;  // the first decoding failure
  util::BodyBuffer buffer_;
  State state_ = State::kStart;
  std::size_t first_ = 0;     // where the first document starts
  std::size_t firstEnd_ = 0;  // and ends
  std::size_t depth_ = 0;
  bool inString_ = false;
  bool escaped_ = false;
  bool quick_ = false;      // the current document is looked at only at newlines (see scan)
  const bool quickReader_;  // AnswerOptions::quick
};

AnswerStream::AnswerStream(AnswerVisitor& visitor, AnswerOptions options)
    : impl_(std::make_unique<Impl>(visitor, options)) {}
AnswerStream::~AnswerStream() = default;
bool AnswerStream::Accept(const db::InfluxResponse& head) { return DecodesBody(head); }
void AnswerStream::Take(std::string_view bytes) { impl_->Take(bytes); }
util::Status AnswerStream::Finish(unsigned status) { return impl_->Finish(status); }

util::Status readWholeAnswer(db::InfluxResponse answer, AnswerVisitor& visitor,
                             AnswerOptions options) {
  if (!DecodesBody(answer)) return util::Fail(HeadFailure(answer));
  AnswerReader reader(visitor, options.quick);
  util::Status decoded = DecodeWhole(answer.body, answer.status, reader);
  AnswerErrors errors;
  errors.Take(reader);
  return Verdict(answer.status, decoded, std::move(errors), reader.visitorError);
}

}  // namespace tarn::store
