/*
 * Binds environment variables into a Config and writes a Config out as JSON. LoadConfig walks a
 * table whose rows pair two variable names with a typed pointer into the Config being built, and
 * the type of that pointer chooses the conversion. Integers go through ParseSettingInt, which
 * computes the value and leaves the placement of underscores to UnderscoreOK. The first failed
 * conversion returns an error and the partly filled Config is dropped. Encode passes the secrets
 * through Masked before they are written.
 */
#include "config/config.h"

#include <cstdlib>
#include <variant>
#include <vector>

#include "http/host_port.h"
#include "util/json.h"

namespace tarn::config {

std::optional<std::string> ProcessEnv(const std::string& name) {
  const char* v = std::getenv(name.c_str());
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

namespace {

// Checks only where underscores stand. `saw` is the kind of the previous character: '^' at the
// start, '0' a digit, '_' an underscore, '!' anything else. "1_000" passes; "_1" and "1__0" fail
// at an underscore without a digit before it, "1_" at the final test.
bool UnderscoreOK(std::string_view s) {
  char saw = '^';
  std::size_t i = 0;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  bool hex = false;
  // Setting bit 0x20 turns an ASCII capital into its small letter: 'X' (0x58) becomes 'x' (0x78).
  auto lower = [](char c) { return static_cast<char>(c | 0x20); };
  if (s.size() >= 2 && s[0] == '0' &&
      (lower(s[1]) == 'b' || lower(s[1]) == 'o' || lower(s[1]) == 'x')) {
    i = 2;
    saw = '0';  // a base prefix counts as a digit before an underscore
    // Letters a to f count as digits only after a hexadecimal prefix.
    hex = lower(s[1]) == 'x';
  }
  for (; i < s.size(); ++i) {
    char c = s[i];
    if ((c >= '0' && c <= '9') || (hex && lower(c) >= 'a' && lower(c) <= 'f')) {
      saw = '0';
      continue;
    }
    if (c == '_') {
      if (saw != '0') return false;
      saw = '_';
      continue;
    }
    if (saw == '_') return false;
    saw = '!';
  }
  return saw != '_';
}

}  // namespace

// `s` loses its sign and prefix on the way, while `s0` keeps the whole text for UnderscoreOK.
// `out` is written only on success; `reason` is overwritten even then.
bool ParseSettingInt(std::string_view s0, int64_t& out, std::string& reason) {
  reason = "invalid syntax";
  std::string_view s = s0;
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // Refuses an empty text and a lone sign.
  if (s.empty()) return false;
  unsigned base = 10;
  if (s[0] == '0') {
    auto lower = [](char c) { return static_cast<char>(c | 0x20); };
    // Three characters are required so that a digit can follow the prefix. A bare "0x" drops to
    // the octal branch, where 'x' counts as 33 and is refused.
    if (s.size() >= 3 && lower(s[1]) == 'b') {
      base = 2, s.remove_prefix(2);
    } else if (s.size() >= 3 && lower(s[1]) == 'o') {
      base = 8, s.remove_prefix(2);
    } else if (s.size() >= 3 && lower(s[1]) == 'x') {
      base = 16, s.remove_prefix(2);
    } else {
      // For "0" alone this leaves nothing to read and the result is 0; "010" gives 8, and "08"
      // fails.
      base = 8, s.remove_prefix(1);
    }
  }
  uint64_t n = 0;
  bool underscores = false;
  for (char c : s) {
    unsigned d;
    if (c == '_') {
      underscores = true;
      continue;
    } else if (c >= '0' && c <= '9') {
      d = static_cast<unsigned>(c - '0');
    } else if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') {
      // Letters count from 10 to 35, so the test against the base below refuses those that do not
      // belong, such as 'g' (16) in base 16.
      d = static_cast<unsigned>((c | 0x20) - 'a' + 10);
    } else {
      return false;
    }
    if (d >= base) return false;
    // Tested before the multiplication, since unsigned arithmetic would wrap silently: n * base +
    // d fits exactly when n is at most (UINT64_MAX - d) / base.
    if (n > (UINT64_MAX - d) / base) {
      reason = "value out of range";
      return false;
    }
    n = n * base + d;
  }
  if (underscores && !UnderscoreOK(s0)) return false;
  // The magnitude 2^63 is allowed only with a minus sign: -9223372036854775808 is accepted,
  // 9223372036854775808 is out of range.
  constexpr uint64_t kCutoff = uint64_t{1} << 63;
  if ((!neg && n >= kCutoff) || (neg && n > kCutoff)) {
    reason = "value out of range";
    return false;
  }
  // Negated while still unsigned, because 2^63 has no positive int64_t to negate.
  out = neg ? static_cast<int64_t>(0 - n) : static_cast<int64_t>(n);
  return true;
}

bool ParseSettingBool(std::string_view s, bool& out) {
  for (std::string_view w : {"1", "t", "T", "TRUE", "true", "True"}) {
    // The comma operator stores the word's meaning in `out`, then returns true for "recognised";
    // the false words below also return true.
    if (s == w) return out = true, true;
  }
  for (std::string_view w : {"0", "f", "F", "FALSE", "false", "False"}) {
    if (s == w) return out = false, true;
  }
  return false;
}

namespace {

// A "host:port" text, checked with http::SplitHostPort and kept as given (an empty text is no
// address at all).
struct HostPortText {
  std::string* text;
};

// Whole seconds within [min, max], in the integer syntax of the other settings.
struct SecondsSetting {
  std::optional<int64_t>* seconds;
  int64_t min;
  int64_t max;
};

// One row of LoadConfig's table. The target points into the Config under construction and owns
// nothing.
struct Setting {
  std::string first;   // first-choice variable (without prefix)
  std::string second;  // second-choice variable
  std::string member;  // member name for messages
  std::variant<std::string*, int64_t*, bool*, HostPortText, SecondsSetting> target;
};

}  // namespace

util::Result<Config> LoadConfig(std::string_view prefix, const EnvLookup& env) {
  Config c;
  const std::vector<Setting> settings = {
      {"DEBUG", "DEBUG", "Debug", &c.Debug},
      {"HOST", "HOST", "ServiceHost", &c.ServiceHost},
      {"PORT", "PORT", "ServicePort", &c.ServicePort},
      {"DB_MARIGOLD_DB_SERVICE_HOST", "MARIGOLD_DB_SERVICE_HOST", "Host", &c.DB.Host},
      {"DB_MARIGOLD_DB_SERVICE_PORT", "MARIGOLD_DB_SERVICE_PORT", "Port", &c.DB.Port},
      {"DB_MARIGOLD_DB_SERVICE_USER", "MARIGOLD_DB_SERVICE_USER", "User", &c.DB.User},
      {"DB_MARIGOLD_DB_SERVICE_PASS", "MARIGOLD_DB_SERVICE_PASS", "Password", &c.DB.Password},
      {"DB_MARIGOLD_DB_SERVICE_DATABASE", "MARIGOLD_DB_SERVICE_DATABASE", "Database",
       &c.DB.Database},
      {"DB_DEBUG", "DEBUG", "Debug", &c.DB.Debug},
      {"DB_PGSSLMODE", "PGSSLMODE", "SslMode", &c.DB.SslMode},
      {"REDIS_MARIGOLD_REDIS_SERVICE_HOST", "MARIGOLD_REDIS_SERVICE_HOST", "Host", &c.Redis.Host},
      {"REDIS_MARIGOLD_REDIS_SERVICE_PORT", "MARIGOLD_REDIS_SERVICE_PORT", "Port", &c.Redis.Port},
      {"REDIS_MARIGOLD_REDIS_SERVICE_PASS", "MARIGOLD_REDIS_SERVICE_PASS", "Password",
       &c.Redis.Password},
      {"INFLUX_INFLUXDB_HOST", "INFLUXDB_HOST", "Host", &c.Influx.Host},
      {"INFLUX_INFLUXDB_PORT", "INFLUXDB_PORT", "Port", &c.Influx.Port},
      {"INFLUX_INFLUX_TOKEN", "INFLUX_TOKEN", "Token", &c.Influx.Token},
      {"INFLUX_INFLUXDB_DBNAME", "INFLUXDB_DBNAME", "Database", &c.Influx.Database},
      {"TARN_METRICS_ADDR", "TARN_METRICS_ADDR", "MetricsAddr", HostPortText{&c.MetricsAddr}},
      {"TARN_IDLE_TIMEOUT", "TARN_IDLE_TIMEOUT", "IdleTimeout",
       SecondsSetting{&c.IdleTimeout, 1, 3600}},
  };
  for (const auto& s : settings) {
    // With prefix "APP", the port is looked up as "APP_PORT" and then as plain "PORT": the
    // second-choice name never takes the prefix.
    const std::string first = prefix.empty() ? s.first : std::string(prefix) + "_" + s.first;
    std::optional<std::string> value = env(first);
    // Only an absent variable falls through. One that is present but empty is used, which for an
    // integer setting is a syntax error.
    if (!value) value = env(s.second);
    if (!value) continue;  // the default stays
    // The message names the first-choice variable even when the value came from the second.
    auto fail = [&](std::string_view type, std::string_view reason) {
      return util::Fail(util::Error::Wrap(
          util::Error::Plain("assigning " + first + " to " + s.member + ": converting '" + *value +
                             "' to type " + std::string(type) + ": " + std::string(reason)),
          "loading configuration"));
    };
    // Texts are taken as they are, so this branch cannot fail.
    if (auto* text = std::get_if<std::string*>(&s.target)) {
      **text = *value;
    } else if (auto* num = std::get_if<int64_t*>(&s.target)) {
      std::string reason;
      if (!ParseSettingInt(*value, **num, reason)) return fail("int", reason);
    } else if (auto* flag = std::get_if<bool*>(&s.target)) {
      if (!ParseSettingBool(*value, **flag)) return fail("bool", "invalid syntax");
    } else if (auto* addr = std::get_if<HostPortText>(&s.target)) {
      // An empty address skips the check, as it stands for no listener.
      if (!value->empty()) {
        if (auto split = http::SplitHostPort(*value); !split)
          return fail("host:port", split.error().Message());
      }
      *addr->text = *value;
    } else if (auto* secs = std::get_if<SecondsSetting>(&s.target)) {
      // Parsed into a local first, so that the optional is set only once the range is known to
      // hold.
      int64_t n = 0;
      std::string reason;
      if (!ParseSettingInt(*value, n, reason)) return fail("int", reason);
      if (n < secs->min || n > secs->max) {
        return fail("int", "value out of range (whole seconds from " + std::to_string(secs->min) +
                               " to " + std::to_string(secs->max) + ")");
      }
      *secs->seconds = n;
    }
  }
  return c;
}

namespace {
// The mask has a fixed width, so it does not show the secret's length. Both results are literals,
// so the view outlives the call.
std::string_view Masked(const std::string& secret) { return secret.empty() ? "" : "********"; }
}  // namespace

// Members appear in the order of these calls, so moving a line changes the dump.
std::string Encode(const Config& c) {
  std::string out;
  util::JsonWriter w(out, /*indent=*/true);
  w.BeginObject();
  w.Key("Debug").Bool(c.Debug);
  w.Key("ServiceHost").String(c.ServiceHost);
  w.Key("ServicePort").Int(c.ServicePort);
  w.Key("DB").BeginObject();
  w.Key("Host").String(c.DB.Host);
  w.Key("Port").Int(c.DB.Port);
  w.Key("User").String(c.DB.User);
  w.Key("Password").String(Masked(c.DB.Password));
  w.Key("Database").String(c.DB.Database);
  w.Key("Debug").Bool(c.DB.Debug);
  w.Key("SslMode").String(c.DB.SslMode);
  w.EndObject();
  w.Key("Redis").BeginObject();
  w.Key("Host").String(c.Redis.Host);
  w.Key("Port").Int(c.Redis.Port);
  w.Key("Password").String(Masked(c.Redis.Password));
  w.EndObject();
  w.Key("Influx").BeginObject();
  w.Key("Host").String(c.Influx.Host);
  w.Key("Port").Int(c.Influx.Port);
  w.Key("Token").String(Masked(c.Influx.Token));
  w.Key("Database").String(c.Influx.Database);
  w.EndObject();
  if (!c.MetricsAddr.empty()) w.Key("MetricsAddr").String(c.MetricsAddr);
  if (c.IdleTimeout) w.Key("IdleTimeout").Int(*c.IdleTimeout);
  w.EndObject();
  return out;
}

}  // namespace tarn::config
