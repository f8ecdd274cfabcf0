#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/system/error_code.hpp>
#include <cctype>
#include <string>

namespace tarn::db {

/// The text of a socket error in the clients' error messages: the system's text with its first
/// letter in lower case, except the end of the stream, which reads "EOF", and a cut-off HTTP
/// answer, which reads "unexpected EOF".
inline std::string NetText(const boost::system::error_code& ec) {
  namespace http = boost::beast::http;
  if (ec == boost::asio::error::eof || ec == http::error::end_of_stream) return "EOF";
  if (ec == http::error::partial_message) return "unexpected EOF";
  std::string text = ec.message();
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

/// "host:port", an IPv6 host in brackets.
inline std::string EndpointText(const boost::asio::ip::tcp::endpoint& ep) {
  auto addr = ep.address();
  std::string host = addr.to_string();
  if (addr.is_v6()) host = "[" + host + "]";
  return host + ":" + std::to_string(ep.port());
}

}  // namespace tarn::db
