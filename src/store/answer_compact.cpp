#include "store/answer_compact.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "util/text.h"

namespace tarn::store {

namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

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

// The parts of the last answer parsed on this thread, and the number of parses it made.
struct Scratch {
  QuickAnswer answer;
  uint64_t parses = 0;
};

Scratch& QuickScratch() {
  thread_local Scratch scratch;
  return scratch;
}

// Whether the answer at [data, data + size) is one for the quick reader; its parts are then in
// QuickScratch().
bool QuickForm(const char* data, std::size_t size) {
  if (size > kQuickLimit) return false;
  Scratch& scratch = QuickScratch();
  ++scratch.parses;
  return scratch.answer.Parse(data, size);
}

}  // namespace

bool QuickReader::Parse(const char* data, std::size_t size) {
  parsedData_ = nullptr;
  if (!QuickForm(data, size)) return false;
  parsedData_ = data;
  parsedSize_ = size;
  parse_ = QuickScratch().parses;
  return true;
}

bool QuickReader::Read(const char* data, std::size_t size, AnswerVisitor& visitor,
                       std::optional<util::Error>& visitorError) {
  // A kept parse serves one Read at most: after it, the bytes at the same place may change.
  const bool kept = parsedData_ == data && parsedSize_ == size && parse_ == QuickScratch().parses;
  parsedData_ = nullptr;
  if (!kept && !QuickForm(data, size)) return false;
  const QuickAnswer& quick = QuickScratch().answer;
  for (const QuickAnswer::Series& s : quick.series) {
    // The compact form holds no error texts, and a reader folds those of earlier documents away
    // before the next: only the visitor's error stops the visits.
    if (visitorError) break;
    SeriesHead head{
        s.result,
        s.name,
        {},
        std::span<const std::string_view>(quick.columns).subspan(s.firstColumn, s.columnCount)};
    if (auto st = visitor.Series(head); !st) {
      visitorError = st.error();
      break;
    }
    for (std::size_t r = s.firstRow; r < s.firstRow + s.rowCount; ++r) {
      const QuickAnswer::Row& row = quick.rows[r];
      // Cells past the last column are not handed over, as the general reader leaves them unread.
      const std::size_t count = std::min(row.cellCount, s.columnCount);
      if (auto st = visitor.Row(quick.cells.all().subspan(row.firstCell, count)); !st) {
        visitorError = st.error();
        return true;
      }
    }
  }
  return true;
}

}  // namespace tarn::store
