// The environment value parsers of the configuration: ParseSettingInt, ParseSettingBool, and
// LoadConfig over an environment made of the input.
#include <map>
#include <optional>

#include "config/config.h"
#include "fuzz_support.h"

using namespace tarn;

namespace {

int DigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'z') return c - 'a' + 10;
  if (c >= 'A' && c <= 'Z') return c - 'A' + 10;
  return 99;
}

// The integer syntax as documented, written independently: sign, base prefix (0x, 0o, 0b, or a
// bare leading 0 for octal, which is itself a digit), digits of the base with single underscores
// between digits (the prefix counting as one), the value within int64.
std::optional<int64_t> ReferenceInt(std::string_view s) {
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  int base = 10;
  bool prefixIsDigit = false;
  if (s.size() >= 3 && s[0] == '0' && (s[1] | 0x20) == 'x') {
    base = 16, s.remove_prefix(2), prefixIsDigit = true;
  } else if (s.size() >= 3 && s[0] == '0' && (s[1] | 0x20) == 'o') {
    base = 8, s.remove_prefix(2), prefixIsDigit = true;
  } else if (s.size() >= 3 && s[0] == '0' && (s[1] | 0x20) == 'b') {
    base = 2, s.remove_prefix(2), prefixIsDigit = true;
  } else if (!s.empty() && s[0] == '0') {
    base = 8;
  }
  if (s.empty() && !prefixIsDigit) return std::nullopt;
  unsigned __int128 n = 0;
  bool lastDigit = prefixIsDigit, any = prefixIsDigit;
  for (char c : s) {
    if (c == '_') {
      if (!lastDigit) return std::nullopt;
      lastDigit = false;
      continue;
    }
    const int d = DigitValue(c);
    if (d >= base) return std::nullopt;
    n = n * static_cast<unsigned>(base) + static_cast<unsigned>(d);
    if (n > (static_cast<unsigned __int128>(1) << 64)) n = static_cast<unsigned __int128>(1) << 64;
    lastDigit = any = true;
  }
  if (!lastDigit || !any) return std::nullopt;
  if (s.empty()) return std::nullopt;  // "0x" and the like: a prefix without digits
  const unsigned __int128 limit = static_cast<unsigned __int128>(1) << 63;
  if (neg ? n > limit : n >= limit) return std::nullopt;
  return neg ? static_cast<int64_t>(0 - static_cast<uint64_t>(n)) : static_cast<int64_t>(n);
}

void CheckInt(std::string_view text) {
  int64_t got = 12345;
  std::string reason;
  const bool ok = config::ParseSettingInt(text, got, reason);
  const std::optional<int64_t> want = ReferenceInt(text);
  FUZZ_CHECK(ok == want.has_value(), text);
  if (ok) {
    FUZZ_CHECK(got == *want, text);
  } else {
    FUZZ_CHECK(got == 12345, text);  // a failed conversion leaves the setting alone
    FUZZ_CHECK(reason == "invalid syntax" || reason == "value out of range", reason);
  }
}

void CheckBool(std::string_view text) {
  bool got = false;
  const bool ok = config::ParseSettingBool(text, got);
  static const std::map<std::string_view, bool> kWords = {
      {"1", true},    {"t", true},      {"T", true},      {"TRUE", true},
      {"true", true}, {"True", true},   {"0", false},     {"f", false},
      {"F", false},   {"FALSE", false}, {"false", false}, {"False", false}};
  auto it = kWords.find(text);
  FUZZ_CHECK(ok == (it != kWords.end()), text);
  if (ok) FUZZ_CHECK(got == it->second, text);
}

}  // namespace

// The input is a list of values separated by NUL bytes; the first one is also tried alone as an
// integer and a boolean, and in turn they become the values of the environment's variables.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view rest = fuzz::AsText(data, size);
  const std::string_view first = fuzz::TakeField(rest, '\0');
  CheckInt(first);
  CheckBool(first);

  static const char* const kNames[] = {"DEBUG",         "HOST",
                                       "PORT",          "MARIGOLD_DB_SERVICE_PORT",
                                       "DB_DEBUG",      "MARIGOLD_REDIS_SERVICE_PORT",
                                       "INFLUXDB_PORT", "INFLUXDB_DBNAME",
                                       "DB_PGSSLMODE"};
  std::map<std::string, std::string> env;
  std::string_view values = fuzz::AsText(data, size);
  for (const char* name : kNames) {
    if (values.empty()) break;
    env[name] = std::string(fuzz::TakeField(values, '\0'));
  }
  auto lookup = [&env](const std::string& name) -> std::optional<std::string> {
    auto it = env.find(name);
    if (it == env.end()) return std::nullopt;
    return it->second;
  };
  auto config = config::LoadConfig("", lookup);
  if (config) {
    // Whatever was accepted dumps as JSON; a failure names the variable and the value.
    const std::string dump = config::Encode(*config);
    FUZZ_CHECK(dump.starts_with("{") && dump.ends_with("}"), dump);
  } else {
    FUZZ_CHECK(config.error().Message().starts_with("loading configuration: assigning "),
               config.error().Message());
  }
  return 0;
}
