#include "db/config.h"

#include <algorithm>

namespace tarn::db {

namespace {

// A value of the key/value connection-string format: bare when non-empty and free of
// whitespace, quotes and backslashes, otherwise single-quoted with \ before ' and \.
std::string ConnValue(const std::string& v) {
  bool bare = !v.empty() && std::none_of(v.begin(), v.end(), [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f' ||
           c == '\'' || c == '\\';
  });
  if (bare) return v;
  std::string out = "'";
  for (char c : v) {
    if (c == '\'' || c == '\\') out += '\\';
    out += c;
  }
  out += '\'';
  return out;
}

}  // namespace

std::string PostgresConfig::DBURI() const {
  return "user=" + ConnValue(User) + " password=" + ConnValue(Password) +
         " dbname=" + ConnValue(Database) + " host=" + ConnValue(Host) +
         " port=" + std::to_string(Port) + " sslmode=" + ConnValue(SslMode) +
         " binary_parameters=yes";
}

std::string InfluxConfig::URL() const { return "http://" + Host + ":" + std::to_string(Port); }

}  // namespace tarn::db
