#pragma once

#include <chrono>
#include <string>

#include "http/context.h"

namespace tarn::http {

/// The access-log layer: after the inner layers return, writes the request's line to standard
/// output, then one "Error #NN: message" line per attached error. Nothing a caller sends can
/// break a line: the path is quoted and error messages are escaped (util::EscapeText).
HandlerFunc AccessLog();

/// The fault-recovery layer: an exception escaping the chain is reported on standard error (in
/// red, with the request head, secrets masked) and answered with 500 and an empty body.
HandlerFunc Recovery();

/// A duration in unit-suffixed notation: 0s, 850µs, 1.234567ms, 2.5s, 1m30s, 1h2m3.5s.
std::string FormatDuration(std::chrono::nanoseconds d);

/// The access line of one request (without colour unless `colour`), errors included.
std::string FormatAccessLine(std::chrono::system_clock::time_point when, unsigned status,
                             std::chrono::nanoseconds latency, std::string_view clientIP,
                             std::string_view method, std::string_view pathAndQuery,
                             const std::vector<util::Error>& errors, bool colour);

/// The request head as the fault report shows it: request line and headers, with the values of
/// Authorization, Cookie and X-session replaced by "*".
std::string MaskedRequestHead(const Request& req);

}  // namespace tarn::http
