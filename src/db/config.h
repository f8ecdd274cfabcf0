#pragma once

#include <cstdint>
#include <string>

namespace tarn::db {

/// PostgreSQL settings (member `DB` of the service configuration).
struct PostgresConfig {
  std::string Host = "localhost";
  int64_t Port = 5432;
  std::string User = "vell";
  std::string Password;
  std::string Database = "vell";
  bool Debug = false;  // read by nothing; kept for the configuration dump
  std::string SslMode = "disable";
};

/// Redis settings (member `Redis`).
struct RedisConfig {
  std::string Host = "localhost";
  int64_t Port = 6379;
  std::string Password;
};

/// InfluxDB settings (member `Influx`).
struct InfluxConfig {
  std::string Host = "localhost";
  int64_t Port = 8086;
  std::string Token;  // never sent: the InfluxDB client carries no credentials
  std::string Database = "tarn_db";

  /// "http://<Host>:<Port>", the InfluxDB base address.
  std::string URL() const;
};

}  // namespace tarn::db
