#include "store/answer_msgpack.h"

#include <msgpuck.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <span>

#include "store/msgpack_text.h"
#include "util/json_read.h"
#include "util/text.h"

namespace tarn::store {

namespace {

using msgpack::FloatText;
using msgpack::IntegerText;
using msgpack::IsAscii;
using msgpack::kNumberSlot;
using msgpack::Load16;
using msgpack::Load32;
using msgpack::Load64;
using msgpack::Utf8Text;

std::string AtByte(std::string_view what, std::size_t at) {
  return std::string(what) + " at byte " + std::to_string(at);
}

// The kinds of MessagePack values, as the reader tells them apart.
enum class Type : uint8_t { kNil, kBool, kNumber, kString, kBinary, kArray, kMap, kExtension };

Type TypeOf(const char* p) {
  switch (mp_typeof(*p)) {
    case MP_NIL:
      return Type::kNil;
    case MP_BOOL:
      return Type::kBool;
    case MP_UINT:
    case MP_INT:
    case MP_FLOAT:
    case MP_DOUBLE:
      return Type::kNumber;
    case MP_STR:
      return Type::kString;
    case MP_BIN:
      return Type::kBinary;
    case MP_ARRAY:
      return Type::kArray;
    case MP_MAP:
      return Type::kMap;
    case MP_EXT:
      break;
  }
  return Type::kExtension;
}

// The name of a type in messages: the JSON type a value of it stands for.
std::string_view TypeName(Type t) {
  switch (t) {
    case Type::kNil:
      return "null";
    case Type::kBool:
      return "boolean";
    case Type::kNumber:
      return "number";
    case Type::kString:
      return "string";
    case Type::kBinary:
      return "binary";
    case Type::kArray:
      return "array";
    case Type::kMap:
      return "object";
    case Type::kExtension:
      break;
  }
  return "extension";
}

// A failure to read the document as an answer: a plain error whose text ends the message of an
// undecodable answer.
std::unexpected<util::Error> Undecodable(std::string text) {
  return util::Fail(util::Error::Plain(std::move(text)));
}

std::unexpected<util::Error> Mismatch(std::string_view where, std::string_view want, Type got) {
  return Undecodable(std::string(where) + ": expected " + std::string(want) + ", got " +
                     std::string(TypeName(got)));
}

int Member(std::string_view key, std::span<const std::string_view> names) {
  return util::MatchMember(key, names);
}

// The raw bytes of the str value at `p`, which moves past it.
std::string_view RawString(const char*& p) {
  uint32_t len = 0;
  const char* s = mp_decode_str(&p, &len);
  return {s, len};
}

}  // namespace

// The reading of one validated document: every value lies whole within it, so the values are
// decoded without further bounds checks.
class MsgpackAnswerReader::Walk {
 public:
  explicit Walk(MsgpackAnswerReader& r) : r_(r) {}

  util::Status Root(const char* p);

  // Whether the document is in InfluxDB's own order, as the JSON reader judges it: in the root,
  // every statement result and every series, each member the reader uses comes at most once,
  // and the rows of a series come after its name, tags and columns. Members are then read where
  // they stand; otherwise in each object the small members first and then the last large one.
  bool InOrder(const char* p);

 private:
  template <class Visit>
  util::Status ForEachMember(const char*& p, Visit&& visit);
  template <class Visit>
  util::Status ForEachElement(const char*& p, std::string_view where, Visit&& visit);
  template <class Small, class Large>
  util::Status readObject(const char*& p, std::string_view large, Small&& small, Large&& readLarge);
  static util::Status readStringOrNull(const char*& p, std::string_view where,
                                       std::string_view want, std::string_view& raw);
  std::string_view headText(std::string_view raw) {
    return IsAscii(raw) ? raw : Utf8Text(raw, r_.headScratch());
  }
  util::Status readErrorText(const char*& p, std::string_view where, std::string& out);
  util::Status readResult(const char*& p, std::size_t index);
  util::Status readSeries(const char*& p, std::size_t result);
  util::Status readHead(std::string_view key, const char*& p);
  util::Status readRows(const char*& p);
  void readCell(const char*& p, std::size_t column, Cell& out);

  MsgpackAnswerReader& r_;
};

// Calls `visit(key, p)` for each member of the map at `p` with `p` at the member's value; the
// visit leaves `p` after the value. A member whose name is not a string names nothing the
// reader knows and is passed over. Stops at the first failure.
template <class Visit>
util::Status MsgpackAnswerReader::Walk::ForEachMember(const char*& p, Visit&& visit) {
  const uint32_t n = mp_decode_map(&p);
  for (uint32_t i = 0; i < n; ++i) {
    if (TypeOf(p) != Type::kString) {
      mp_next(&p);
      r_.skip(p);
      continue;
    }
    // Names are matched on their raw bytes: a byte that is not UTF-8 matches no ASCII name,
    // as its replacement in the JSON answer would not.
    const std::string_view key = RawString(p);
    if (auto st = visit(key, p); !st) return st;
  }
  return {};
}

// Calls `visit(p)` for each element of the array at `p`; nil stands for no elements, any other
// type is a failure naming `where`.
template <class Visit>
util::Status MsgpackAnswerReader::Walk::ForEachElement(const char*& p, std::string_view where,
                                                       Visit&& visit) {
  const Type t = TypeOf(p);
  if (t == Type::kNil) {
    ++p;
    return {};
  }
  if (t != Type::kArray) return Mismatch(where, "an array", t);
  const uint32_t n = mp_decode_array(&p);
  for (uint32_t i = 0; i < n; ++i) {
    if (auto st = visit(p); !st) return st;
  }
  return {};
}

bool MsgpackAnswerReader::Walk::InOrder(const char* p) {
  if (TypeOf(p) != Type::kMap) return true;
  static constexpr std::string_view kRoot[] = {"results", "error"};
  static constexpr std::string_view kResult[] = {"series", "error"};
  static constexpr std::string_view kSeries[] = {"name", "tags", "columns", "values"};
  constexpr unsigned kValues = 1u << 3;
  bool inOrder = true;
  // Tallies the members of the map at `p` and calls `element` for each element of its large
  // member, names[0]. The walk stops early once the order is known to be another.
  auto walk = [&](const char*& at, std::span<const std::string_view> names,
                  auto&& element) -> util::Status {
    unsigned seen = 0;
    return ForEachMember(at, [&](std::string_view key, const char*& v) -> util::Status {
      const int member = inOrder ? Member(key, names) : -1;
      if (member >= 0) {
        if (seen & (1u << member)) inOrder = false;
        seen |= 1u << member;
      }
      if (member != 0 || !inOrder || TypeOf(v) != Type::kArray) {
        r_.skip(v);
        return {};
      }
      return ForEachElement(v, "", element);
    });
  };
  auto series = [&](const char*& at) -> util::Status {
    if (TypeOf(at) != Type::kMap || !inOrder) {
      r_.skip(at);
      return {};
    }
    unsigned seen = 0;
    return ForEachMember(at, [&](std::string_view key, const char*& v) -> util::Status {
      const int member = inOrder ? Member(key, kSeries) : -1;
      if (member >= 0) {
        const unsigned bit = 1u << member;
        if ((seen & bit) || (bit != kValues && (seen & kValues))) inOrder = false;
        seen |= bit;
      }
      r_.skip(v);
      return {};
    });
  };
  auto result = [&](const char*& at) -> util::Status {
    if (TypeOf(at) != Type::kMap || !inOrder) {
      r_.skip(at);
      return {};
    }
    return walk(at, kResult, series);
  };
  (void)walk(p, kRoot, result);
  return inOrder;
}

template <class Small, class Large>
util::Status MsgpackAnswerReader::Walk::readObject(const char*& p, std::string_view large,
                                                   Small&& small, Large&& readLarge) {
  const std::string_view largeName[] = {large};
  if (r_.inOrder_) {
    return ForEachMember(p, [&](std::string_view key, const char*& v) -> util::Status {
      return Member(key, largeName) == 0 ? readLarge(v) : small(key, v);
    });
  }
  // The large member is located in passing and read once the rest of the object has been.
  const char* last = nullptr;
  auto first = [&](std::string_view key, const char*& v) -> util::Status {
    if (Member(key, largeName) != 0) return small(key, v);
    last = v;
    r_.skip(v);
    return {};
  };
  if (auto st = ForEachMember(p, first); !st) return st;
  if (last == nullptr) return {};
  return readLarge(last);
}

// A str value's raw bytes, or nil read as the empty text; any other type is a failure naming
// `where`.
util::Status MsgpackAnswerReader::Walk::readStringOrNull(const char*& p, std::string_view where,
                                                         std::string_view want,
                                                         std::string_view& raw) {
  const Type t = TypeOf(p);
  raw = {};
  if (t == Type::kNil) {
    ++p;
    return {};
  }
  if (t != Type::kString) return Mismatch(where, want, t);
  raw = RawString(p);
  return {};
}

util::Status MsgpackAnswerReader::Walk::readErrorText(const char*& p, std::string_view where,
                                                      std::string& out) {
  std::string_view raw;
  if (auto st = readStringOrNull(p, where, "a string", raw); !st) return st;
  out.assign(Utf8Text(raw, r_.errorScratch_));
  return {};
}

util::Status MsgpackAnswerReader::Walk::Root(const char* p) {
  const Type type = TypeOf(p);
  if (type == Type::kNil) return {};
  if (type != Type::kMap) return Mismatch("answer", "an object", type);
  static constexpr std::string_view kError[] = {"error"};
  auto small = [&](std::string_view key, const char*& v) -> util::Status {
    if (Member(key, kError) == 0) return readErrorText(v, "error", r_.topError);
    r_.skip(v);
    return {};
  };
  auto results = [&](const char*& v) -> util::Status {
    std::size_t index = 0;
    return ForEachElement(v, "results",
                          [&](const char*& result) { return readResult(result, index++); });
  };
  return readObject(p, "results", small, results);
}

util::Status MsgpackAnswerReader::Walk::readResult(const char*& p, std::size_t index) {
  const Type t = TypeOf(p);
  if (t == Type::kNil) {
    ++p;
    return {};
  }
  if (t != Type::kMap) return Mismatch("results", "objects", t);
  static constexpr std::string_view kError[] = {"error"};
  r_.resultError_.clear();
  auto small = [&](std::string_view key, const char*& v) -> util::Status {
    if (Member(key, kError) == 0) return readErrorText(v, "results.error", r_.resultError_);
    r_.skip(v);
    return {};
  };
  auto series = [&](const char*& v) -> util::Status {
    return ForEachElement(v, "series", [&](const char*& one) { return readSeries(one, index); });
  };
  if (auto st = readObject(p, "series", small, series); !st) return st;
  if (r_.statementError.empty()) r_.statementError = std::move(r_.resultError_);
  r_.resultError_.clear();
  return {};
}

util::Status MsgpackAnswerReader::Walk::readSeries(const char*& p, std::size_t result) {
  const Type t = TypeOf(p);
  r_.startSeries(result);
  if (t == Type::kNil) {
    // A nil series is an empty one: a head without columns and no rows.
    ++p;
    r_.sendHead();
    return {};
  }
  if (t != Type::kMap) return Mismatch("series", "objects", t);
  auto head = [&](std::string_view key, const char*& v) { return readHead(key, v); };
  auto rows = [&](const char*& v) -> util::Status {
    r_.sendHead();
    return readRows(v);
  };
  if (auto st = readObject(p, "values", head, rows); !st) return st;
  if (!r_.headSent_) r_.sendHead();
  return {};
}

util::Status MsgpackAnswerReader::Walk::readHead(std::string_view key, const char*& p) {
  static constexpr std::string_view kMembers[] = {"name", "tags", "columns"};
  const int member = Member(key, kMembers);
  const Type t = TypeOf(p);
  if (member < 0 || t == Type::kNil) {
    // A nil name leaves the name as it was; nil tags or columns are none.
    if (member == 1 && t == Type::kNil) r_.tags_.clear();
    if (member == 2 && t == Type::kNil) r_.columns_.clear();
    r_.skip(p);
    return {};
  }
  switch (member) {
    case 0:
      if (t != Type::kString) return Mismatch("series.name", "a string", t);
      r_.name_ = headText(RawString(p));
      return {};
    case 1:
      if (t != Type::kMap) return Mismatch("series.tags", "an object", t);
      r_.tags_.clear();
      return ForEachMember(p, [&](std::string_view tagKey, const char*& v) -> util::Status {
        std::string_view tagValue;
        if (auto st = readStringOrNull(v, "series.tags", "strings", tagValue); !st) return st;
        r_.tags_.emplace_back(headText(tagKey), headText(tagValue));
        return {};
      });
    default:
      r_.columns_.clear();
      return ForEachElement(p, "series.columns", [&](const char*& v) -> util::Status {
        std::string_view column;
        if (auto st = readStringOrNull(v, "series.columns", "strings", column); !st) return st;
        r_.columns_.push_back(headText(column));
        return {};
      });
  }
}

util::Status MsgpackAnswerReader::Walk::readRows(const char*& p) {
  const Type t = TypeOf(p);
  if (t == Type::kNil) {
    ++p;
    return {};
  }
  if (t != Type::kArray) return Mismatch("series.values", "an array", t);
  // Once nothing is to be handed over, the rows are passed over without being read.
  if (!r_.visiting()) {
    r_.skip(p);
    return {};
  }
  const std::size_t width = r_.columns_.size();
  r_.cells_.resize(width);
  if (r_.numbers_.size() < width * kNumberSlot) r_.numbers_.resize(width * kNumberSlot);
  const uint32_t rows = mp_decode_array(&p);
  for (uint32_t i = 0; i < rows; ++i) {
    const Type rt = TypeOf(p);
    std::size_t count = 0;
    if (rt == Type::kArray) {
      r_.cellTextsUsed_ = 0;
      const uint32_t cells = mp_decode_array(&p);
      for (uint32_t c = 0; c < cells; ++c) {
        if (count == width) {
          // Cells past the last column are not read.
          mp_next(&p);
          continue;
        }
        readCell(p, count, r_.cells_[count]);
        ++count;
      }
    } else if (rt == Type::kNil) {
      ++p;
    } else {
      return Mismatch("series.values", "arrays", rt);
    }
    if (auto st = r_.visitor_.Row(std::span<const Cell>(r_.cells_.data(), count)); !st) {
      r_.visitorError = st.error();
      for (++i; i < rows; ++i) mp_next(&p);
      return {};
    }
  }
  return {};
}

void MsgpackAnswerReader::Walk::readCell(const char*& p, std::size_t column, Cell& out) {
  const auto b = static_cast<uint8_t>(*p);
  char* slot = r_.numbers_.data() + column * kNumberSlot;
  auto integer = [&](int64_t v) {
    const uint64_t magnitude = v < 0 ? uint64_t{0} - static_cast<uint64_t>(v) : v;
    out = {Cell::Kind::kNumber, IntegerText(magnitude, v < 0, slot), true, v};
  };
  auto string = [&](std::string_view raw) {
    std::string_view text = raw;
    if (!IsAscii(raw)) {
      if (r_.cellTextsUsed_ == r_.cellTexts_.size()) r_.cellTexts_.emplace_back();
      text = Utf8Text(raw, r_.cellTexts_[r_.cellTextsUsed_++]);
    }
    out.kind = Cell::Kind::kString;
    out.text = text;
    // Texts that look like integers (stream numbers) are read once here, not by each decoder
    // that reads the cell.
    out.isInt =
        !text.empty() && ((text[0] >= '0' && text[0] <= '9') || text[0] == '-') &&
        util::ParseDecimalInt64(text, /*allowPlus=*/false, out.value) == util::DecimalInt::kOk;
    if (!out.isInt) out.value = 0;
  };
  const auto* u = reinterpret_cast<const uint8_t*>(p);
  if (b <= 0x7f) {
    ++p;
    integer(b);
    return;
  }
  if (b >= 0xe0) {
    ++p;
    integer(static_cast<int8_t>(b));
    return;
  }
  if (b >= 0xa0 && b <= 0xbf) {
    const std::size_t len = b & 0x1f;
    string(std::string_view(p + 1, len));
    p += 1 + len;
    return;
  }
  switch (b) {
    case 0xc0:
      ++p;
      out = {Cell::Kind::kNull, {}, false, 0};
      return;
    case 0xc2:
    case 0xc3:
      ++p;
      out = {b == 0xc3 ? Cell::Kind::kTrue : Cell::Kind::kFalse, {}, false, 0};
      return;
    case 0xcc:
      p += 2;
      integer(u[1]);
      return;
    case 0xcd:
      p += 3;
      integer(Load16(u + 1));
      return;
    case 0xce:
      p += 5;
      integer(Load32(u + 1));
      return;
    case 0xcf: {
      p += 9;
      const uint64_t v = Load64(u + 1);
      if (v <= static_cast<uint64_t>(INT64_MAX)) {
        integer(static_cast<int64_t>(v));
        return;
      }
      out = {Cell::Kind::kNumber, IntegerText(v, false, slot), false, 0};
      return;
    }
    case 0xd0:
      p += 2;
      integer(static_cast<int8_t>(u[1]));
      return;
    case 0xd1:
      p += 3;
      integer(static_cast<int16_t>(Load16(u + 1)));
      return;
    case 0xd2:
      p += 5;
      integer(static_cast<int32_t>(Load32(u + 1)));
      return;
    case 0xd3:
      p += 9;
      integer(static_cast<int64_t>(Load64(u + 1)));
      return;
    case 0xca:
    case 0xcb: {
      const double f = b == 0xca ? double{mp_decode_float(&p)} : mp_decode_double(&p);
      if (!std::isfinite(f)) {
        // JSON has no such number: InfluxDB's JSON writer fails on them.
        out = {Cell::Kind::kOther, {}, false, 0};
        return;
      }
      out = {Cell::Kind::kNumber, FloatText(f, slot), false, 0};
      return;
    }
    case 0xd9:
    case 0xda:
    case 0xdb:
      string(RawString(p));
      return;
    default: {
      // bin, ext, arrays and maps: InfluxDB writes none in a row but its times (asked without
      // epoch), which are handed over as the text of the JSON answer.
      const std::string_view time = msgpack::TimeText(u, slot);
      mp_next(&p);
      out = {time.empty() ? Cell::Kind::kOther : Cell::Kind::kString, time, false, 0};
      return;
    }
  }
}

void MsgpackAnswerReader::skip(const char*& p) const {
  const auto b = static_cast<uint8_t>(*p);
  if ((b >= 0x80 && b <= 0x9f) || (b >= 0xdc && b <= 0xdf)) {
    const auto at = static_cast<std::size_t>(p - document_);
    const auto& ends = containers_.ends;
    const auto found =
        std::lower_bound(ends.begin(), ends.end(), std::pair<std::size_t, std::size_t>(at, 0));
    if (found != ends.end() && found->first == at) {
      p = document_ + found->second;
      return;
    }
  }
  mp_next(&p);
}

std::string& MsgpackAnswerReader::headScratch() {
  if (headTextsUsed_ == headTexts_.size()) headTexts_.emplace_back();
  return headTexts_[headTextsUsed_++];
}

void MsgpackAnswerReader::startSeries(std::size_t result) {
  result_ = result;
  name_ = {};
  tags_.clear();
  columns_.clear();
  headTextsUsed_ = 0;
  headSent_ = false;
}

void MsgpackAnswerReader::sendHead() {
  headSent_ = true;
  if (!visiting()) return;
  // InfluxDB writes the tags of a MessagePack answer in no fixed order (not even from one
  // document of a chunked answer to the next) and those of a JSON answer sorted by name: they
  // are handed over as the JSON answer holds them.
  auto byName = [](const auto& a, const auto& b) { return a.first < b.first; };
  if (!std::is_sorted(tags_.begin(), tags_.end(), byName)) {
    std::stable_sort(tags_.begin(), tags_.end(), byName);
  }
  SeriesHead head{result_, name_, tags_, columns_};
  if (auto st = visitor_.Series(head); !st) visitorError = st.error();
}

util::Status MsgpackAnswerReader::Read(std::string_view document) {
  if (document.empty()) return Undecodable("empty MessagePack document");
  // The whole value is checked first, so that the reading below finds every length within it.
  // The levels recorded: the root, "results", a result, "series", a series, and its members.
  containers_.levels = 6;
  containers_.ends.clear();
  document_ = document.data();
  MsgpackFraming framing;
  const std::optional<std::size_t> end = framing.scan(document, &containers_);
  if (framing.Failed()) return Undecodable(framing.Failure());
  if (!end) return Undecodable(AtByte("truncated MessagePack value", document.size()));
  if (*end != document.size()) return Undecodable(AtByte("unexpected data after the answer", *end));
  Walk walk(*this);
  inOrder_ = walk.InOrder(document.data());
  return walk.Root(document.data());
}

}  // namespace tarn::store