#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "db/config.h"
#include "util/error.h"

namespace tarn::config {

/// Every setting of the service, bound once from the environment and read-only afterwards.
struct Config {
  bool Debug = true;  // read by nothing; kept for the configuration dump
  std::string ServiceHost = "0.0.0.0";
  int64_t ServicePort = 8081;
  db::PostgresConfig DB;
  db::RedisConfig Redis;
  db::InfluxConfig Influx;
  /// "host:port" of the metrics listener; empty: no listener. Checked by LoadConfig.
  std::string MetricsAddr;
  /// Whole seconds a keep-alive connection may stay idle between requests (1 to 3600); unset:
  /// the read limit of 10 s, as it has always been. Checked by LoadConfig.
  std::optional<int64_t> IdleTimeout;
};

/// Looks a variable up: nullopt when it is not present at all, the (possibly empty) value
/// otherwise.
using EnvLookup = std::function<std::optional<std::string>(const std::string&)>;

/// The process environment.
std::optional<std::string> ProcessEnv(const std::string& name);

/// Binds the environment into a new Config. Each setting takes its first-choice variable when
/// present (even empty), else its second-choice variable, else its default; integer and boolean
/// settings are converted, and the first value that does not convert ends the binding with an
/// error under the context "loading configuration". A non-empty `prefix` P is put, with an
/// underscore, in front of every first-choice name.
util::Result<Config> LoadConfig(std::string_view prefix, const EnvLookup& env = ProcessEnv);

/// The start-up dump: tab-indented JSON of `c` with the PostgreSQL and Redis passwords and the
/// InfluxDB token written as "********" when set and "" when empty. MetricsAddr and IdleTimeout are
/// shown only when set, last, so that the dump of a service without them stays as it has always
/// been.
std::string Encode(const Config& c);

/// Integer syntax of the settings: optional sign, then decimal digits, 0x/0X and hexadecimal
/// digits, 0o/0O or a bare leading 0 and octal digits, or 0b/0B and binary digits, with single
/// underscores between digits. On failure `reason` is "invalid syntax" or "value out of range".
bool ParseSettingInt(std::string_view s, int64_t& out, std::string& reason);

/// Boolean words: 1 t T TRUE true True / 0 f F FALSE false False.
bool ParseSettingBool(std::string_view s, bool& out);

}  // namespace tarn::config
