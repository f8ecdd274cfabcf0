// InfluxDB answers as MessagePack: the framing that finds where each value of a body ends, and
// the reader of each document found.
//
// The framing must find the same ends (or the same failure) whether the body arrives whole or in
// pieces of any sizes, and agree with msgpuck's own check of a value: every value it ends is one
// that mp_check accepts with the same end, and every value it waits for more bytes of is one
// mp_check finds cut short (but for counts past 2^31, which mp_check reads as negative). Its
// failures name a byte that is what they say. The reader must not crash on any document, hand
// over only number texts in JSON's form, texts that are valid UTF-8 and tags sorted by name, and
// read a body as one document exactly when the framing finds one value filling it.
//
// The first byte of the input seeds the sizes of the pieces; the rest is the body.
#include <msgpuck.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "store/answer_msgpack.h"
#include "store/influx_query.h"
#include "util/text.h"

using namespace tarn;

namespace {

// The ends of the values of `body` (counted from its start), then the failure or the bytes left
// waiting, as found when the body arrives in the pieces `sizes` gives in turn.
struct Framed {
  std::vector<std::size_t> ends;
  std::string failure;
  std::size_t waiting = 0;
  bool operator==(const Framed&) const = default;
};

template <class Sizes>
Framed Frame(std::string_view body, Sizes&& sizes) {
  store::MsgpackFraming framing;
  Framed out;
  std::string buffer;
  std::size_t dropped = 0;
  for (std::size_t at = 0; at < body.size() && out.failure.empty();) {
    const std::size_t piece = std::min(sizes(), body.size() - at);
    buffer.append(body.substr(at, piece));
    at += piece;
    while (const std::optional<std::size_t> end = framing.Next(buffer)) {
      FUZZ_CHECK(*end > 0 && *end <= buffer.size(), "an end within the bytes");
      dropped += *end;
      out.ends.push_back(dropped);
      buffer.erase(0, *end);
    }
    if (framing.Failed()) out.failure = framing.Failure();
  }
  out.waiting = out.failure.empty() ? buffer.size() : 0;
  return out;
}

bool IsUtf8(std::string_view s) {
  std::size_t len = 0;
  for (std::size_t i = 0; i < s.size(); i += len) {
    if (util::DecodeRune(s, i, len) < 0) return false;
  }
  return true;
}

// Checks every text it is handed.
class Checker : public store::AnswerVisitor {
 public:
  util::Status Series(const store::SeriesHead& s) override {
    FUZZ_CHECK(IsUtf8(s.name), s.name);
    for (const auto& [k, v] : s.tags) {
      FUZZ_CHECK(IsUtf8(k) && IsUtf8(v), k);
    }
    FUZZ_CHECK(std::is_sorted(s.tags.begin(), s.tags.end(),
                              [](const auto& a, const auto& b) { return a.first < b.first; }),
               "tags sorted by name");
    for (std::string_view c : s.columns) FUZZ_CHECK(IsUtf8(c), c);
    return {};
  }
  util::Status Row(std::span<const store::Cell> cells) override {
    for (const store::Cell& c : cells) {
      switch (c.kind) {
        case store::Cell::Kind::kString:
          FUZZ_CHECK(IsUtf8(c.text), c.text);
          break;
        case store::Cell::Kind::kNumber:
          FUZZ_CHECK(util::IsJsonNumber(c.text), c.text);
          if (c.isInt) {
            int64_t value = 0;
            FUZZ_CHECK(util::ParseDecimalInt64(c.text, false, value) == util::DecimalInt::kOk &&
                           value == c.value,
                       c.text);
          }
          (void)store::parseInt(c);
          break;
        default:
          FUZZ_CHECK(c.text.empty(), c.text);
      }
    }
    return {};
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  uint32_t seed = data[0];
  const std::string_view body = fuzz::AsText(data + 1, size - 1);

  const Framed whole = Frame(body, [&] { return body.size() + 1; });
  const Framed bytes = Frame(body, [] { return std::size_t{1}; });
  const Framed mixed = Frame(body, [&] {
    seed = seed * 1103515245 + 12345;
    return std::size_t{1} + (seed >> 16) % 97;
  });
  FUZZ_CHECK(bytes == whole, "pieces of one byte find the ends of the whole body");
  FUZZ_CHECK(mixed == whole, "pieces of mixed sizes find the ends of the whole body");

  // msgpuck's check of each value found, and of the bytes left waiting.
  std::size_t start = 0;
  for (std::size_t end : whole.ends) {
    const char* p = body.data() + start;
    FUZZ_CHECK(mp_check(&p, body.data() + end) == 0 && p == body.data() + end, "mp_check");
    start = end;
  }
  if (whole.waiting != 0) {
    const std::string_view rest = body.substr(start);
    const char* p = rest.data();
    const bool hugeCount =
        rest.find_first_of(std::string_view("\xdd\xdf", 2)) != std::string_view::npos;
    FUZZ_CHECK(mp_check(&p, rest.data() + rest.size()) != 0 || hugeCount,
               "mp_check finds the value cut short");
  }
  if (!whole.failure.empty()) {
    // "... at byte N": the byte named is 0xc1 or a container.
    const std::size_t at = std::stoul(whole.failure.substr(whole.failure.rfind(' ') + 1));
    FUZZ_CHECK(start + at < body.size(), whole.failure);
    const auto b = static_cast<uint8_t>(body[start + at]);
    const bool container = (b >= 0x80 && b <= 0x9f) || (b >= 0xdc && b <= 0xdf);
    FUZZ_CHECK(b == 0xc1 ? whole.failure.starts_with("invalid") : container, whole.failure);
  }

  // Each document found, and the body as one document.
  Checker checker;
  store::MsgpackAnswerReader reader(checker);
  start = 0;
  for (std::size_t end : whole.ends) {
    (void)reader.Read(body.substr(start, end - start));
    start = end;
  }
  const util::Status one = reader.Read(body);
  const bool oneValue = whole.ends.size() == 1 && whole.ends[0] == body.size();
  if (!oneValue) FUZZ_CHECK(!one.has_value(), "a body that is not one value fails");
  if (!one) {
    const std::string text = one.error().Message();
    const bool notOneValue = text.starts_with("truncated MessagePack") ||
                             text.starts_with("invalid MessagePack") ||
                             text.starts_with("MessagePack value nested") ||
                             text.starts_with("unexpected data") || text.starts_with("empty");
    FUZZ_CHECK(notOneValue == !oneValue, text);
  }
  return 0;
}
