#pragma once

#include <chrono>
#include <cstddef>
#include <string>

#include "http/context.h"

namespace tarn::http {

/// The access-log layer: times the inner layers and the handlers, and leaves the request's line
/// to FinishAccessLine, which the server calls once it knows what became of the answer.
HandlerFunc AccessLog();

/// What became of an answer once the server was done with it.
struct Delivery {
  enum class Outcome {
    kWritten,  // written whole, or given up because the client went away
    kDropped,  // not sent at all: it was ready only after the write limit
    kCut,      // the write limit passed while it was being written
  };
  Outcome outcome = Outcome::kWritten;
  std::size_t bodyWritten = 0;                // kCut: bytes of the body that went out
  std::size_t bodyTotal = 0;                  // kCut: bytes of the whole body
  std::chrono::steady_clock::time_point end;  // kCut: when the write ended
};

/// Writes the access line of `c` to standard output, then one "Error #NN: message" line per
/// attached error, and counts the request in the route's metrics; at most once per request, and
/// nothing when no access-log layer ran. An answer dropped or cut by the write limit shows status
/// 504 and, first of its errors, what happened to the answer and the status it carried. Nothing
/// a caller sends can break a line: the path is quoted and error messages are escaped
/// (util::EscapeText).
void FinishAccessLine(Context& c, const Delivery& delivery);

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
