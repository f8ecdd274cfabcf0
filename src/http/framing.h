#pragma once

#include <boost/beast/http.hpp>
#include <boost/system/error_code.hpp>
#include <optional>
#include <string_view>

namespace tarn::http {

/// A request the server answers itself, without routing it, and then closes the connection.
struct Refusal {
  unsigned status;
  std::string_view reason;  // the text after the status number in the plain-text body

  bool operator==(const Refusal&) const = default;
};

/// The refusal of a request whose head was read without error, or none when it may be served.
/// Only framings whose body length is certain pass: a Transfer-Encoding must be exactly
/// "chunked" in HTTP/1.1 and stand alone (400 when chunked is missing, not last, given twice,
/// or comes with Content-Length or in HTTP/1.0; 501 for another coding before it). Host must
/// appear once in HTTP/1.1 and at most once otherwise, with a valid value (else 400).
std::optional<Refusal> CheckRequestHead(
    const boost::beast::http::request_header<boost::beast::http::fields>& head);

/// The refusal for an error the parser reported while reading a request: 431 for a head over
/// its limit, 413 for a body over its limit (declared or counted), 400 for any other malformed
/// message. None for errors that leave nobody to answer (the peer closed, a socket error).
std::optional<Refusal> RefusalFor(const boost::system::error_code& ec);

}  // namespace tarn::http
