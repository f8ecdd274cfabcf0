#pragma once

// The texts of MessagePack cells as InfluxDB's JSON answer holds them (numbers, texts that are not
// UTF-8, times), and the big-endian loads of MessagePack headers; shared by the MessagePack framing
// and answer reader.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace tarn::store::msgpack {

inline uint16_t Load16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }
inline uint32_t Load32(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, sizeof v);
  return __builtin_bswap32(v);
}
inline uint64_t Load64(const uint8_t* p) {
  uint64_t v;
  std::memcpy(&v, p, sizeof v);
  return __builtin_bswap64(v);
}

/// Whether `s` holds only ASCII bytes.
bool IsAscii(std::string_view s);

/// `raw` as the JSON answer holds it: each byte that does not start a valid UTF-8 sequence is
/// U+FFFD there (as Go's encoding/json writes it). The text lies in `raw` itself unless a byte
/// was replaced; then in `scratch`.
std::string_view Utf8Text(std::string_view raw, std::string& scratch);

/// Bytes a number text needs at most.
inline constexpr std::size_t kNumberSlot = 32;

/// The text InfluxDB's JSON writer gives for a finite float64 (Go's encoding/json): the shortest
/// digits that read back as the same value, in the plain form, or in the exponent form (with at
/// least one exponent digit) when the magnitude is below 1e-6 or from 1e21 on. Written into
/// `out`, kNumberSlot bytes.
std::string_view FloatText(double f, char* out);

/// The decimal text of the integer of `magnitude` and sign, written into `slot`, kNumberSlot
/// bytes.
std::string_view IntegerText(uint64_t magnitude, bool negative, char* slot);

/// The text of the MessagePack value at `value` when it is one of InfluxDB's times (written for
/// answers asked without epoch): an extension of type 5 and 12 bytes, a big-endian int64 of
/// seconds since 1970 and a big-endian uint32 of nanoseconds. The text is the one InfluxDB's JSON
/// answer holds for the time: RFC 3339 in UTC with the fraction's trailing zeros dropped (Go's
/// RFC3339Nano), e.g. "1969-12-31T23:59:58.5Z". Written into `slot`, kNumberSlot bytes. Empty for
/// any other value, and for nanoseconds from 10^9 on or a year outside 0 to 9999 (which a JSON
/// answer cannot hold). The whole value must lie in the bytes from `value` on.
std::string_view TimeText(const uint8_t* value, char* slot);

}  // namespace tarn::store::msgpack
