#include "http/framing.h"

#include "util/text.h"

namespace tarn::http {

namespace bhttp = boost::beast::http;

namespace {

constexpr Refusal kBadRequest{400, "Bad Request"};
constexpr Refusal kNotImplemented{501, "Not Implemented"};

bool IsChunked(std::string_view coding) { return util::EqualsIgnoreCase(coding, "chunked"); }

// The transfer codings of every Transfer-Encoding field in order, read as one list; empty
// elements do not count.
std::optional<Refusal> CheckTransferCodings(const bhttp::request_header<bhttp::fields>& head) {
  int codings = 0;
  int chunked = 0;
  bool lastChunked = false;
  for (const auto& field : head) {
    if (field.name() != bhttp::field::transfer_encoding) continue;
    std::string_view list = field.value();
    while (true) {
      const auto comma = list.find(',');
      std::string_view coding = util::TrimBlanks(list.substr(0, comma));
      if (!coding.empty()) {
        ++codings;
        lastChunked = IsChunked(coding);
        if (lastChunked) ++chunked;
      }
      if (comma == std::string_view::npos) break;
      list.remove_prefix(comma + 1);
    }
  }
  // Without chunked last the body has no certain end: reading on would take the next request
  // from the client's body.
  if (!lastChunked || chunked > 1) return kBadRequest;
  if (codings > 1) return kNotImplemented;  // chunked after a coding this server cannot undo
  return std::nullopt;
}

bool IsHexDigit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

bool IsRegNameByte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         std::string_view("-._~!$&'()*+,;=").find(c) != std::string_view::npos;
}

// uri-host [ ":" port ]: an IP literal in brackets, or a reg-name (which covers IPv4 addresses)
// with percent escapes; the port is digits, possibly none.
bool ValidHost(std::string_view value) {
  std::string_view rest;
  if (value.starts_with('[')) {
    const auto close = value.find(']');
    if (close == std::string_view::npos || close == 1) return false;
    for (char c : value.substr(1, close - 1)) {
      if (!IsHexDigit(c) && !IsRegNameByte(c) && c != ':') return false;
    }
    rest = value.substr(close + 1);
  } else {
    const auto colon = value.find(':');
    std::string_view name = value.substr(0, colon);
    for (std::size_t i = 0; i < name.size(); ++i) {
      if (name[i] == '%') {
        if (i + 2 >= name.size() || !IsHexDigit(name[i + 1]) || !IsHexDigit(name[i + 2])) {
          return false;
        }
        i += 2;
      } else if (!IsRegNameByte(name[i])) {
        return false;
      }
    }
    rest = colon == std::string_view::npos ? std::string_view{} : value.substr(colon);
  }
  if (rest.empty()) return true;
  if (rest.front() != ':') return false;
  return rest.substr(1).find_first_not_of("0123456789") == std::string_view::npos;
}

}  // namespace

std::optional<Refusal> CheckRequestHead(const bhttp::request_header<bhttp::fields>& head) {
  // One walk over the fields (a request has a handful) instead of a lookup per name.
  bool transferEncoding = false, contentLength = false;
  std::size_t hosts = 0;
  std::string_view host;
  for (const auto& field : head) {
    switch (field.name()) {
      case bhttp::field::transfer_encoding:
        transferEncoding = true;
        break;
      case bhttp::field::content_length:
        contentLength = true;
        break;
      case bhttp::field::host:
        if (++hosts == 1) host = field.value();
        break;
      default:
        break;
    }
  }
  if (transferEncoding) {
    if (contentLength) return kBadRequest;
    // HTTP/1.0 has no transfer codings: a body framed by one cannot be trusted there.
    if (head.version() < 11) return kBadRequest;
    if (auto refusal = CheckTransferCodings(head)) return refusal;
  }
  if (hosts > 1 || (hosts == 0 && head.version() >= 11)) return kBadRequest;
  if (hosts == 1 && !ValidHost(host)) return kBadRequest;
  return std::nullopt;
}

std::optional<Refusal> RefusalFor(const boost::system::error_code& ec) {
  if (ec == bhttp::error::header_limit) return Refusal{431, "Request Header Fields Too Large"};
  if (ec == bhttp::error::body_limit) return Refusal{413, "Request Entity Too Large"};
  if (ec.category() != bhttp::make_error_code(bhttp::error::bad_method).category()) {
    return std::nullopt;
  }
  if (ec == bhttp::error::end_of_stream || ec == bhttp::error::partial_message) {
    return std::nullopt;
  }
  return kBadRequest;
}

}  // namespace tarn::http
