#include "store/msgpack_text.h"

#include <bit>
#include <charconv>
#include <chrono>
#include <cmath>

#include "util/text.h"

namespace tarn::store::msgpack {

namespace {

// The eight decimal digits of v < 10^8, leading zeros included, as the bytes 0 to 9 in memory
// order: the halves, quarters and digits of every lane split off at once, each step one
// multiplication.
uint64_t EightDigits(uint32_t v) {
  const uint64_t fours = (v / 10000) | (uint64_t{v % 10000} << 32);
  const uint64_t hundreds = ((fours * 10486) >> 20) & 0x0000007F0000007F;  // x / 100, x < 10^4
  const uint64_t pairs = hundreds | ((fours - hundreds * 100) << 16);
  const uint64_t tens = ((pairs * 103) >> 10) & 0x000F000F000F000F;  // x / 10, x < 100
  return tens | ((pairs - tens * 10) << 8);
}

}  // namespace

bool IsAscii(std::string_view s) {
  // Eight bytes at a time: the texts of rows are short, and most are ASCII.
  std::size_t i = 0;
  uint64_t high = 0;
  for (; i + 8 <= s.size(); i += 8) {
    uint64_t v;
    std::memcpy(&v, s.data() + i, sizeof v);
    high |= v;
  }
  for (; i < s.size(); ++i) high |= static_cast<unsigned char>(s[i]);
  return (high & 0x8080808080808080u) == 0;
}

std::string_view Utf8Text(std::string_view raw, std::string& scratch) {
  if (IsAscii(raw)) return raw;
  std::size_t i = 0;
  std::size_t len = 0;
  while (i < raw.size()) {
    if (util::DecodeRune(raw, i, len) < 0) break;
    i += len;
  }
  if (i == raw.size()) return raw;
  scratch.assign(raw.substr(0, i));
  while (i < raw.size()) {
    const int32_t r = util::DecodeRune(raw, i, len);
    if (r < 0) {
      scratch += "\xEF\xBF\xBD";
    } else {
      scratch.append(raw.substr(i, len));
    }
    i += len;
  }
  return scratch;
}

std::string_view FloatText(double f, char* out) {
  char sci[32];
  const auto r = std::to_chars(sci, sci + sizeof sci, f, std::chars_format::scientific);
  auto n = static_cast<std::size_t>(r.ptr - sci);
  const double magnitude = std::fabs(f);
  if (magnitude != 0 && (magnitude < 1e-6 || magnitude >= 1e21)) {
    std::memcpy(out, sci, n);
    if (n >= 4 && out[n - 4] == 'e' && out[n - 3] == '-' && out[n - 2] == '0') {
      out[n - 2] = out[n - 1];
      --n;
    }
    return {out, n};
  }
  // The plain form from the same digits: std::to_chars' own plain form writes every digit of
  // the exact value ("999999999999999868928") where the shortest digits end in zeros.
  const std::string_view text(sci, n);
  const std::size_t e = text.find('e');
  int exponent = 0;
  std::from_chars(text.data() + e + (text[e + 1] == '+' ? 2 : 1), text.data() + n, exponent);
  char digits[24];
  std::size_t count = 0;
  std::size_t i = text[0] == '-' ? 1 : 0;
  for (; i < e; ++i) {
    if (text[i] != '.') digits[count++] = text[i];
  }
  char* o = out;
  if (text[0] == '-') *o++ = '-';
  const int point = exponent + 1;  // digits before the decimal point
  if (point <= 0) {
    *o++ = '0';
    *o++ = '.';
    for (int z = point; z < 0; ++z) *o++ = '0';
    std::memcpy(o, digits, count);
    o += count;
  } else if (static_cast<std::size_t>(point) >= count) {
    std::memcpy(o, digits, count);
    o += count;
    for (std::size_t z = count; z < static_cast<std::size_t>(point); ++z) *o++ = '0';
  } else {
    std::memcpy(o, digits, static_cast<std::size_t>(point));
    o += point;
    *o++ = '.';
    std::memcpy(o, digits + point, count - static_cast<std::size_t>(point));
    o += count - static_cast<std::size_t>(point);
  }
  return {out, static_cast<std::size_t>(o - out)};
}

std::string_view IntegerText(uint64_t magnitude, bool negative, char* slot) {
  // Blocks of eight digits, the leading zeros of the first passed over.
  static_assert(std::endian::native == std::endian::little, "digits are laid out by byte order");
  constexpr uint64_t kBlock = 100000000;
  constexpr uint64_t kZeros = 0x3030303030303030;  // '0' in every byte
  char* digits = slot + 1;                         // room for the sign
  auto put = [&](std::size_t block, uint64_t value) {
    const uint64_t raw = EightDigits(static_cast<uint32_t>(value));
    const uint64_t text = raw + kZeros;
    std::memcpy(digits + 8 * block, &text, 8);
    return raw;
  };
  if (magnitude < 10 && !negative) {
    *slot = static_cast<char>('0' + magnitude);
    return {slot, 1};
  }
  std::size_t blocks = 1;
  uint64_t first = magnitude;
  if (magnitude >= kBlock * kBlock) {
    blocks = 3;
    first = magnitude / (kBlock * kBlock);
    put(1, magnitude / kBlock % kBlock);
    put(2, magnitude % kBlock);
  } else if (magnitude >= kBlock) {
    blocks = 2;
    first = magnitude / kBlock;
    put(1, magnitude % kBlock);
  }
  // The leading zeros are the zero digits at the low end of the first block; 0 keeps one.
  const uint64_t raw = put(0, first);
  const std::size_t zeros = raw == 0 ? 7 : static_cast<std::size_t>(__builtin_ctzll(raw)) / 8;
  char* start = digits + zeros;
  if (negative) *--start = '-';
  return {start, static_cast<std::size_t>(digits + blocks * 8 - start)};
}

std::string_view TimeText(const uint8_t* value, char* slot) {
  // ext 8, 16 and 32: the length, then the type.
  std::size_t header = 0;
  uint32_t length = 0;
  switch (value[0]) {
    case 0xc7:
      header = 3;
      length = value[1];
      break;
    case 0xc8:
      header = 4;
      length = Load16(value + 1);
      break;
    case 0xc9:
      header = 6;
      length = Load32(value + 1);
      break;
    default:
      return {};
  }
  constexpr int8_t kTimeType = 5;
  if (length != 12 || static_cast<int8_t>(value[header - 1]) != kTimeType) return {};
  const auto seconds = static_cast<int64_t>(Load64(value + header));
  const uint32_t nanos = Load32(value + header + 8);
  constexpr int64_t kFirst = -62167219200;  // 0000-01-01T00:00:00Z
  constexpr int64_t kLast = 253402300799;   // 9999-12-31T23:59:59Z
  if (nanos >= 1000000000 || seconds < kFirst || seconds > kLast) return {};
  namespace chrono = std::chrono;
  const chrono::sys_seconds at{chrono::seconds(seconds)};
  const chrono::sys_days day = chrono::floor<chrono::days>(at);
  const chrono::year_month_day date{day};
  const chrono::hh_mm_ss time{at - day};
  char* o = slot;
  auto put = [&o](unsigned v, int digits) {
    for (int i = digits - 1; i >= 0; --i, v /= 10) o[i] = static_cast<char>('0' + v % 10);
    o += digits;
  };
  put(static_cast<unsigned>(static_cast<int>(date.year())), 4);
  *o++ = '-';
  put(static_cast<unsigned>(date.month()), 2);
  *o++ = '-';
  put(static_cast<unsigned>(date.day()), 2);
  *o++ = 'T';
  put(static_cast<unsigned>(time.hours().count()), 2);
  *o++ = ':';
  put(static_cast<unsigned>(time.minutes().count()), 2);
  *o++ = ':';
  put(static_cast<unsigned>(time.seconds().count()), 2);
  if (nanos != 0) {
    *o++ = '.';
    put(nanos, 9);
    while (o[-1] == '0') --o;
  }
  *o++ = 'Z';
  return {slot, static_cast<std::size_t>(o - slot)};
}

}  // namespace tarn::store::msgpack
