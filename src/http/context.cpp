/*
 * Turns one HTTP request into what its handlers work with, and collects their answer. The
 * constructor splits the target once into a decoded path and a raw query; query, header, cookie
 * and client address lookups scan the request again on each call and cache nothing. Next drives
 * the handler chain through an index that all nested calls share, so the chain must be set before
 * it runs. Handlers leave their answer in the context through Write or ResetAnswer.
 */
#include "http/context.h"

#include <boost/asio/ip/address.hpp>

#include "util/text.h"

namespace tarn::http {

// Keeps a reference to the request, and rawQuery_ is a view into its target, so the request must
// outlive the context.
Context::Context(const Request& req, std::string peerAddress)
    : req_(req), peer_(std::move(peerAddress)) {
  std::string_view target = req_.target();
  // An absolute-form target ("http://host/path") is routed by its path.
  for (std::string_view scheme : {"http://", "https://"}) {
    if (target.starts_with(scheme)) {
      auto slash = target.find_first_of("/?", scheme.size());
      target = slash == std::string_view::npos ? std::string_view("/") : target.substr(slash);
    }
  }
  auto q = target.find('?');
  if (q != std::string_view::npos) rawQuery_ = target.substr(q + 1);
  // Paths are routed decoded; unlike in queries, "+" stays itself.
  std::string_view rawPath = target.substr(0, q);
  path_.reserve(rawPath.size());
  for (std::size_t i = 0; i < rawPath.size(); ++i) {
    if (rawPath[i] != '%') {
      path_ += rawPath[i];
      continue;
    }
    std::string decoded;
    // An escape needs two characters after the "%", so a path ending in "%2" is refused. Passing
    // just these three characters to the query decoder keeps it away from any "+".
    if (i + 2 >= rawPath.size() || !util::QueryUnescape(rawPath.substr(i, 3), decoded)) {
      badTarget_ = true;
      break;
    }
    path_ += decoded;
    i += 2;
  }
}

std::string Context::Query(std::string_view name) const {
  std::string_view rest = rawQuery_;
  std::string key, value;
  while (!rest.empty()) {
    auto amp = rest.find('&');
    std::string_view pair = rest.substr(0, amp);
    // Advances before the checks below, so that each continue moves on to the next pair.
    rest = amp == std::string_view::npos ? std::string_view{} : rest.substr(amp + 1);
    // A pair with ";" or a malformed escape counts as absent; the pairs after it still count.
    if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
    auto eq = pair.find('=');
    std::string_view rawKey = pair.substr(0, eq);
    std::string_view rawValue =
        eq == std::string_view::npos ? std::string_view{} : pair.substr(eq + 1);
    // Names are compared after decoding: "%61=1" answers a query for "a".
    if (!util::QueryUnescape(rawKey, key) || key != name) continue;
    if (!util::QueryUnescape(rawValue, value)) continue;
    return value;
  }
  return {};
}

std::optional<std::string_view> Context::Header(std::string_view name) const {
  for (const auto& field : req_) {
    std::string_view n = field.name_string();
    if (util::EqualsIgnoreCase(n, name)) {
      return field.value();
    }
  }
  return std::nullopt;
}

namespace {

bool IsTokenByte(unsigned char b) {
  if (b >= '0' && b <= '9') return true;
  // Setting bit 0x20 folds upper case onto lower: 'A' (0x41) becomes 'a' (0x61).
  if ((b | 0x20) >= 'a' && (b | 0x20) <= 'z') return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(b)) != std::string_view::npos;
}

bool IsCookieValueByte(unsigned char b) {
  return b >= 0x20 && b < 0x7f && b != '"' && b != ';' && b != '\\';
}

std::string_view TrimHeaderSpace(std::string_view s) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

}  // namespace

std::optional<std::string> Context::Cookie(std::string_view name) const {
  for (const auto& field : req_) {
    if (field.name() != bhttp::field::cookie) continue;
    std::string_view line = TrimHeaderSpace(field.value());
    while (!line.empty()) {
      auto semi = line.find(';');
      std::string_view part = TrimHeaderSpace(line.substr(0, semi));
      line = semi == std::string_view::npos ? std::string_view{} : line.substr(semi + 1);
      if (part.empty()) continue;
      auto eq = part.find('=');
      std::string_view key = TrimHeaderSpace(part.substr(0, eq));
      if (key.empty() || key != name) continue;
      bool token = true;
      for (unsigned char b : key) token = token && IsTokenByte(b);
      if (!token) continue;
      std::string_view value =
          eq == std::string_view::npos ? std::string_view{} : part.substr(eq + 1);
      // The size test keeps a lone quote from counting as both ends; it then fails the byte check
      // below.
      if (value.size() > 1 && value.front() == '"' && value.back() == '"') {
        value = value.substr(1, value.size() - 2);
      }
      bool valid = true;
      for (unsigned char b : value) valid = valid && IsCookieValueByte(b);
      // A bad value does not end the search; a later cookie of the same name can still match.
      if (valid) return std::string(value);
    }
  }
  return std::nullopt;
}

std::optional<std::string> NormalizeIP(std::string_view text) {
  boost::system::error_code ec;
  auto addr = boost::asio::ip::make_address(std::string(text), ec);
  if (ec) return std::nullopt;
  if (addr.is_v6()) {
    auto v6 = addr.to_v6();
    if (!v6.scope_id() && v6.is_v4_mapped()) {
      return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, v6).to_string();
    }
    if (v6.scope_id()) return std::nullopt;  // zones are not addresses of a client
  }
  return addr.to_string();
}

namespace {

// The left-most entry of a comma-separated address list when every entry is an address.
std::optional<std::string> LeftmostIfAllValid(std::string_view list) {
  if (list.empty()) return std::nullopt;
  std::optional<std::string> first;
  while (true) {
    auto comma = list.find(',');
    std::string_view item = TrimHeaderSpace(list.substr(0, comma));
    auto ip = NormalizeIP(item);
    if (!ip) return std::nullopt;
    if (!first) first = std::move(ip);
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return first;
}

}  // namespace

std::string Context::ClientIP() const {
  for (std::string_view name : {"X-Forwarded-For", "X-Real-IP"}) {
    if (auto h = Header(name)) {
      if (auto ip = LeftmostIfAllValid(*h)) return *ip;
    }
  }
  return peer_;
}

// With handlers A, B and C, A's call to Next runs B and then C even if B never calls Next. The
// index is then past the end, so the outer loop stops when A returns and no handler runs twice.
Task<void> Context::Next() {
  ++index_;
  while (chain_ && index_ >= 0 && index_ < static_cast<int64_t>(chain_->size())) {
    co_await (*chain_)[static_cast<std::size_t>(index_)](*this);
    if (IsAborted()) break;
    ++index_;
  }
}

void Context::Write(unsigned status, std::string_view contentType, std::string body) {
  status_ = status;
  contentType_ = contentType;
  body_ = std::move(body);
  written_ = true;
}

// Unlike Write, this also drops the added headers; attached errors and the chain position stay.
void Context::ResetAnswer(unsigned status) {
  status_ = status;
  contentType_.clear();
  body_.clear();
  headers_.clear();
  written_ = true;
}

}  // namespace tarn::http
