#include "models/coverage.h"

#include <algorithm>
#include <span>

#include "util/json.h"
#include "util/memory.h"
#include "util/text.h"

namespace tarn::models {

namespace {

// Room for the decimal text of any int64 (20 characters with the sign).
constexpr std::size_t kIntChars = 24;

// Writes the decimal text of `v` at `p` (room for kIntChars) and returns its end: the text
// std::to_chars gives, two digits per step. The lists of the reports are nearly all times and
// sizes, and are written after the last row has come in, while the caller waits.
char* WriteInt(char* p, int64_t v) {
  static constexpr char kPairs[] =
      "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
      "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
      "8081828384858687888990919293949596979899";
  uint64_t u = static_cast<uint64_t>(v);
  if (v < 0) {
    *p++ = '-';
    u = uint64_t{0} - u;
  }
  // The number of digits from the highest set bit (log10(2) ~ 1233 / 4096), one short at most
  // just below a power of ten.
  std::size_t digits = ((63 - static_cast<std::size_t>(__builtin_clzll(u | 1))) * 1233 >> 12) + 1;
  if (digits < util::kPowersOfTen.size() && u >= util::kPowersOfTen[digits]) ++digits;
  char* end = p + digits;
  char* q = end;
  while (u >= 100) {
    const std::size_t pair = static_cast<std::size_t>(u % 100) * 2;
    u /= 100;
    *--q = kPairs[pair + 1];
    *--q = kPairs[pair];
  }
  if (u >= 10) {
    const std::size_t pair = static_cast<std::size_t>(u) * 2;
    *--q = kPairs[pair + 1];
    *--q = kPairs[pair];
  } else {
    *--q = static_cast<char>('0' + u);
  }
  return end;
}

// The decimal text of `v`, as a view into `buf`.
std::string_view FormatInt(char (&buf)[kIntChars], int64_t v) {
  return {buf, static_cast<std::size_t>(WriteInt(buf, v) - buf)};
}

// Appends the elements after the first of a list whose first element the writer has written:
// each one after a comma, as the (unindented) writer would, formed by `write(p, element)` into
// room for `most` bytes and returning its end. The text is extended a block of elements at a
// time, so that room asked for beyond what they take stays small against the capacity the
// encoder reserved.
template <class T, class Write>
void AppendRest(std::string& out, std::span<const T> rest, std::size_t most, Write&& write) {
  constexpr std::size_t kBlock = 1024;
  while (!rest.empty()) {
    const std::span<const T> block = rest.first(std::min(rest.size(), kBlock));
    rest = rest.subspan(block.size());
    const std::size_t before = out.size();
    out.resize_and_overwrite(before + block.size() * (most + 1), [&](char* text, std::size_t) {
      char* p = text + before;
      for (const T& element : block) {
        *p++ = ',';
        p = write(p, element);
      }
      return static_cast<std::size_t>(p - text);
    });
  }
}

// The key of a stream number in the reports' maps, its decimal text ("10" for stream 10), as a
// view into `buf`, so a lookup needs no allocation.
std::string_view StreamKeyView(char (&buf)[kIntChars], int64_t stream) {
  return FormatInt(buf, stream);
}

template <class Map>
typename Map::mapped_type& Slot(Map& m, std::string_view key) {
  auto it = m.find(key);
  if (it == m.end()) it = m.emplace(std::string(key), typename Map::mapped_type{}).first;
  return it->second;
}

void WriteTimes(util::JsonWriter& w, std::string& out, const std::vector<int64_t>& times) {
  w.BeginArray();
  if (!times.empty()) {
    char buf[kIntChars];
    w.Raw(FormatInt(buf, times.front()));
    AppendRest(out, std::span<const int64_t>(times).subspan(1), kIntChars,
               [](char* p, int64_t t) { return WriteInt(p, t); });
  }
  w.EndArray();
}

// Frees a list once it is written, when the record is given up (not const): the answer text and
// the record then never stay resident together in full.
template <class T>
void Release(std::vector<T>& list) {
  std::vector<T>().swap(list);
}
template <class T>
void Release(const std::vector<T>& /*kept*/) {}

// `Objects`: ObjectStreams, const when the record is kept.
template <class Objects>
void WriteObjectStreams(util::JsonWriter& w, std::string& out, Objects& objects) {
  w.BeginObject();
  for (auto& [obj, streams] : objects) {
    w.Key(obj).BeginObject();
    for (auto& [stream, times] : streams) {
      w.Key(stream);
      WriteTimes(w, out, times);
      Release(times);
    }
    w.EndObject();
  }
  w.EndObject();
}

std::size_t CountTimes(const ObjectStreams& objects) {
  std::size_t n = 0;
  for (const auto& [obj, streams] : objects) {
    n += obj.size() + 8;
    for (const auto& [stream, times] : streams) n += times.size() * 11 + 8;
  }
  return n;
}

// Room for `extra` more bytes of answer text.
void ReserveText(std::string& out, std::size_t extra) {
  out.reserve(out.size() + extra);
  util::AdviseHugePages(out.data(), out.capacity());
}

}  // namespace

bool IsStreamID(std::string_view id) {
  return std::find(StreamIDStrMap.begin(), StreamIDStrMap.end(), id) != StreamIDStrMap.end();
}

bool IsDefaultLocation(std::string_view location) {
  return std::find(DefaultLocations.begin(), DefaultLocations.end(), location) !=
         DefaultLocations.end();
}

std::vector<std::string> ParseStreamList(std::string_view streams) {
  std::vector<std::string> list;
  if (streams.empty()) return list;
  std::string cleaned;
  cleaned.reserve(streams.size());
  for (char ch : streams) {
    if (ch != '[' && ch != ']') cleaned += ch;
  }
  std::string_view rest = cleaned;
  while (true) {
    std::size_t comma = rest.find(',');
    std::string_view piece = rest.substr(0, comma);
    if (piece != "-1" && IsStreamID(piece)) list.emplace_back(piece);
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return list;
}

bool ZeroSizeExpired(int64_t timestamp, std::chrono::system_clock::time_point now) {
  using namespace std::chrono;
  auto whole = floor<seconds>(now);
  int64_t nowSec = whole.time_since_epoch().count();
  bool fraction = now > whole;
  int64_t age;
  if (__builtin_sub_overflow(nowSec, timestamp, &age)) {
    // Only a start time far before 1970 (age beyond the range) or far after now can overflow.
    return timestamp < 0;
  }
  return age > 60 || (age == 60 && fraction);
}

util::Result<int64_t> ParseTTLHours(std::string_view text) {
  return util::ReadDecimalInt64("ttlHrs", text);
}

void Coverage::AddChunk(std::string_view objID, int64_t stream, int64_t start, bool partial) {
  char buf[kIntChars];
  ObjectStreams& target = partial ? Partial : Coverage;
  util::PushLarge(Slot(Slot(target, objID), StreamKeyView(buf, stream)), start);
}

Coverage NewCoverage(const std::vector<std::string>& objIDs) {
  Coverage c;
  for (const auto& id : objIDs) {
    c.Coverage.try_emplace(id);
    c.Partial.try_emplace(id);
  }
  return c;
}

void CoverageX::AddChunk(int64_t stream, std::string_view location, int64_t start, int64_t size) {
  char buf[kIntChars];
  util::PushLarge(Slot(Slot(Coverage, StreamKeyView(buf, stream)), location), ChunkEx{start, size});
}

namespace {
// Lists an appender remembers; a report with more lists looks the others up by their keys.
constexpr std::size_t kRememberedLists = 16;
}  // namespace

void CoverageAppender::Add(int64_t stream, int64_t start, bool partial) {
  for (const List& list : lists_) {
    if (list.stream == stream && list.partial == partial) {
      util::PushLarge(*list.times, start);
      return;
    }
  }
  char buf[kIntChars];
  ObjectStreams& target = partial ? record_.Partial : record_.Coverage;
  std::vector<int64_t>& times = Slot(Slot(target, objID_), StreamKeyView(buf, stream));
  if (lists_.size() < kRememberedLists) lists_.push_back({stream, partial, &times});
  util::PushLarge(times, start);
}

void CoverageXAppender::Add(int64_t stream, std::string_view location, int64_t start,
                            int64_t size) {
  for (const List& list : lists_) {
    if (list.stream == stream && util::SameText(list.location, location)) {
      util::PushLarge(*list.chunks, ChunkEx{start, size});
      return;
    }
  }
  char buf[kIntChars];
  std::vector<ChunkEx>& chunks = Slot(Slot(record_.Coverage, StreamKeyView(buf, stream)), location);
  if (lists_.size() < kRememberedLists) {
    lists_.push_back({stream, std::string(location), &chunks});
  }
  util::PushLarge(chunks, ChunkEx{start, size});
}

void CoverageX::Sort() {
  for (auto& [stream, locations] : Coverage) {
    for (auto& [location, chunks] : locations) {
      auto earlier = [](const ChunkEx& a, const ChunkEx& b) { return a.Unix < b.Unix; };
      // InfluxDB answers in time order, so the lists are usually sorted already.
      if (!std::is_sorted(chunks.begin(), chunks.end(), earlier)) {
        std::sort(chunks.begin(), chunks.end(), earlier);
      }
    }
  }
}

CoverageX NewCoverageX(std::string objID, std::string_view stream, std::string_view location) {
  CoverageX x;
  x.ObjID = std::move(objID);
  PrefillDefaults(x.Coverage, stream, location);
  return x;
}

namespace {

// Writes `record` (a Coverage), and frees each of its lists once written unless it is const.
template <class Record>
void encodeCoverage(Record& record, std::string& out) {
  ReserveText(out, record.Error.size() + 128 + record.TTLHours.size() * 64 +
                       CountTimes(record.Coverage) + CountTimes(record.Partial));
  util::JsonWriter w(out);
  w.BeginObject();
  w.Key("error").String(record.Error);
  w.Key("code").Int(record.Code);
  w.Key("coverage");
  WriteObjectStreams(w, out, record.Coverage);
  w.Key("ttl_hours").BeginObject();
  for (const auto& [obj, hours] : record.TTLHours) w.Key(obj).Int(hours);
  w.EndObject();
  w.Key("partial_coverage");
  WriteObjectStreams(w, out, record.Partial);
  w.EndObject();
}

// Writes `record` (a CoverageX), and frees each of its lists once written unless it is const.
template <class Record>
void encodeCoverageX(Record& record, std::string& out) {
  // A chunk with its comma takes about 35 bytes for usual figures, 56 at most.
  std::size_t estimate = record.Error.size() + record.ObjID.size() + 128;
  for (const auto& [stream, locations] : record.Coverage) {
    estimate += stream.size() + 8;
    for (const auto& [location, chunks] : locations)
      estimate += location.size() + 8 + chunks.size() * 36;
  }
  ReserveText(out, estimate);
  util::JsonWriter w(out);
  w.BeginObject();
  w.Key("error").String(record.Error);
  w.Key("code").Int(record.Code);
  w.Key("objid").String(record.ObjID);
  w.Key("coverage").BeginObject();
  // A chunk is written as {"ts":<Unix>,"size":<Size>}.
  constexpr std::size_t kChunkChars = 2 * kIntChars + 16;
  auto writeChunk = [](char* p, const ChunkEx& c) {
    p = std::copy_n("{\"ts\":", 6, p);
    p = WriteInt(p, c.Unix);
    p = std::copy_n(",\"size\":", 8, p);
    p = WriteInt(p, c.Size);
    *p++ = '}';
    return p;
  };
  for (auto& [stream, locations] : record.Coverage) {
    w.Key(stream).BeginObject();
    for (auto& [location, chunks] : locations) {
      w.Key(location).BeginArray();
      if (!chunks.empty()) {
        char first[kChunkChars];
        w.Raw(std::string_view(
            first, static_cast<std::size_t>(writeChunk(first, chunks.front()) - first)));
        AppendRest(out, std::span<const ChunkEx>(chunks).subspan(1), kChunkChars, writeChunk);
      }
      Release(chunks);
      w.EndArray();
    }
    w.EndObject();
  }
  w.EndObject();
  w.EndObject();
}

}  // namespace

void EncodeJSON(const Coverage& record, std::string& out) { encodeCoverage(record, out); }
void EncodeJSON(Coverage&& record, std::string& out) { encodeCoverage(record, out); }
void EncodeJSON(const CoverageX& record, std::string& out) { encodeCoverageX(record, out); }
void EncodeJSON(CoverageX&& record, std::string& out) { encodeCoverageX(record, out); }

}  // namespace tarn::models
