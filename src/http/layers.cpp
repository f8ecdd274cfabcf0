#include "http/layers.h"

#include <unistd.h>

#include <algorithm>
#include <boost/stacktrace.hpp>
#include <cstdlib>
#include <ctime>
#include <exception>

#include "metrics/metrics.h"
#include "util/logging.h"
#include "util/text.h"

namespace tarn::http {

namespace {

// The status an access line shows for an answer the write limit dropped or cut: a gateway
// timeout, as the caller saw no whole answer in time, and a 5xx that error-rate alerting counts.
constexpr unsigned kDroppedStatus = 504;

util::Error DroppedAnswer(unsigned status) {
  return util::Error::Plain("answer not sent: the write limit passed before it was ready (status " +
                            std::to_string(status) + " dropped)");
}

util::Error CutAnswer(unsigned status, std::size_t written, std::size_t total) {
  return util::Error::Plain("answer cut: the write limit passed after " + std::to_string(written) +
                            " of " + std::to_string(total) + " bytes of its body (status " +
                            std::to_string(status) + " sent)");
}

// "1.234567" style: the integer part and up to `prec` fraction digits without trailing zeros.
std::string FixedFraction(uint64_t v, int prec) {
  uint64_t scale = 1;
  for (int i = 0; i < prec; ++i) scale *= 10;
  std::string out = std::to_string(v / scale);
  uint64_t frac = v % scale;
  if (frac != 0) {
    std::string digits = std::to_string(frac);
    digits.insert(0, static_cast<std::size_t>(prec) - digits.size(), '0');
    while (digits.back() == '0') digits.pop_back();
    out += "." + digits;
  }
  return out;
}

const std::string& LocalStamp(std::chrono::system_clock::time_point t, const char* format) {
  // The stamp changes once a second while a busy second has many lines: each thread keeps the
  // last stamp it made, keyed by the second, the format and the zone (a tzset() after a change
  // of TZ shows in tzname and timezone).
  struct Cached {
    std::time_t secs = -1;
    const char* format = nullptr;
    const char* zone = nullptr;
    long offset = 0;
    std::string text;
  };
  thread_local Cached cached;
  std::time_t secs = std::chrono::system_clock::to_time_t(t);
  if (secs != cached.secs || format != cached.format || tzname[0] != cached.zone ||
      timezone != cached.offset) {
    std::tm tm{};
    localtime_r(&secs, &tm);
    char buf[64];
    std::size_t n = std::strftime(buf, sizeof buf, format, &tm);
    cached = Cached{secs, format, tzname[0], timezone, std::string(buf, n)};
  }
  return cached.text;
}

std::size_t RuneCount(std::string_view s) {
  std::size_t count = 0;
  for (std::size_t i = 0; i < s.size(); ++count) {
    std::size_t len;
    util::DecodeRune(s, i, len);
    i += len;
  }
  return count;
}

// Appends `s` to `out`, after (PadLeft) or before (PadRight) the blanks that make it `width`
// characters wide.
void PadLeft(std::string& out, std::string_view s, std::size_t width) {
  std::size_t n = RuneCount(s);
  if (n < width) out.append(width - n, ' ');
  out += s;
}

void PadRight(std::string& out, std::string_view s, std::size_t width) {
  std::size_t n = RuneCount(s);
  out += s;
  if (n < width) out.append(width - n, ' ');
}

const char* StatusColour(unsigned status) {
  if (status >= 200 && status < 300) return "\x1b[97;42m";
  if (status >= 300 && status < 400) return "\x1b[90;47m";
  if (status >= 400 && status < 500) return "\x1b[90;43m";
  return "\x1b[97;41m";
}

const char* MethodColour(std::string_view method) {
  if (method == "GET") return "\x1b[97;44m";
  if (method == "POST") return "\x1b[97;46m";
  if (method == "PUT") return "\x1b[90;43m";
  if (method == "DELETE") return "\x1b[97;41m";
  if (method == "PATCH") return "\x1b[97;42m";
  if (method == "HEAD") return "\x1b[97;45m";
  if (method == "OPTIONS") return "\x1b[90;47m";
  return "\x1b[0m";
}

bool ColourOutput() {
  static const bool colour = [] {
    const char* term = std::getenv("TERM");
    return ::isatty(STDOUT_FILENO) == 1 && !(term && std::string_view(term) == "dumb");
  }();
  return colour;
}

}  // namespace

std::string FormatDuration(std::chrono::nanoseconds d) {
  int64_t ns = d.count();
  bool neg = ns < 0;
  uint64_t u = neg ? 0 - static_cast<uint64_t>(ns) : static_cast<uint64_t>(ns);
  std::string out;
  if (u == 0) return "0s";
  if (u < 1'000'000'000) {
    if (u < 1'000) {
      out = std::to_string(u) + "ns";
    } else if (u < 1'000'000) {
      out = FixedFraction(u, 3) + "µs";
    } else {
      out = FixedFraction(u, 6) + "ms";
    }
  } else {
    uint64_t secs = u / 1'000'000'000;
    std::string frac = FixedFraction(u % 1'000'000'000, 9);  // "0" or "0.xxx"
    std::string s = std::to_string(secs % 60) + frac.substr(1) + "s";
    uint64_t mins = secs / 60;
    if (mins > 0) {
      s = std::to_string(mins % 60) + "m" + s;
      uint64_t hours = mins / 60;
      if (hours > 0) s = std::to_string(hours) + "h" + s;
    }
    out = s;
  }
  return neg ? "-" + out : out;
}

std::string FormatAccessLine(std::chrono::system_clock::time_point when, unsigned status,
                             std::chrono::nanoseconds latency, std::string_view clientIP,
                             std::string_view method, std::string_view pathAndQuery,
                             const std::vector<util::Error>& errors, bool colour) {
  if (latency > std::chrono::minutes(1)) {
    latency = std::chrono::duration_cast<std::chrono::seconds>(latency);
  }
  char statusText[8];
  std::snprintf(statusText, sizeof statusText, "%3u", status);
  const char* reset = colour ? "\x1b[0m" : "";
  // Built in place: one line per request, so no temporaries per piece.
  std::string line;
  line.reserve(96 + pathAndQuery.size());
  line += "[TARN] ";
  line += LocalStamp(when, "%Y/%m/%d - %H:%M:%S");
  line += " |";
  if (colour) line += StatusColour(status);
  line += ' ';
  line += statusText;
  line += ' ';
  line += reset;
  line += "| ";
  PadLeft(line, FormatDuration(latency), 13);
  line += " | ";
  PadLeft(line, clientIP, 15);
  line += " |";
  if (colour) line += MethodColour(method);
  line += ' ';
  PadRight(line, method, 7);
  line += reset;
  line += ' ';
  line += util::Quote(pathAndQuery);
  line += '\n';
  for (std::size_t i = 0; i < errors.size(); ++i) {
    char num[32];
    std::snprintf(num, sizeof num, "%02zu", i + 1);
    // Error texts often echo request values (an object id, a realm): escaped, so a caller cannot
    // end the line and write entries of its own.
    line += "Error #" + std::string(num) + ": " + util::EscapeText(errors[i].Message()) + "\n";
  }
  return line;
}

HandlerFunc AccessLog() {
  return [](Context& c) -> Task<void> {
    auto& timing = c.Access().emplace();
    timing.wallStart = std::chrono::system_clock::now();
    timing.start = std::chrono::steady_clock::now();
    metrics::RouteStats* stats = c.RouteStats();
    if (stats) metrics::Active()->InFlight().Increment();
    co_await c.Next();
    c.Access()->end = std::chrono::steady_clock::now();
    if (stats) metrics::Active()->InFlight().Decrement();
  };
}

void FinishAccessLine(Context& c, const Delivery& delivery) {
  if (!c.Access()) return;
  const Context::AccessTiming timing = *c.Access();
  c.Access().reset();
  std::string path(c.Path());
  if (!c.RawQuery().empty()) path += "?" + std::string(c.RawQuery());
  // An answer that did not reach the caller whole says so, with a status that counts as a
  // failure, and names the limit before the handler's own errors. A cut answer's time runs to
  // the end of its write: that is when the caller stopped getting it.
  auto end = timing.end;
  std::vector<util::Error> withLimit;
  switch (delivery.outcome) {
    case Delivery::Outcome::kWritten:
      break;
    case Delivery::Outcome::kDropped:
      withLimit.push_back(DroppedAnswer(c.Status()));
      break;
    case Delivery::Outcome::kCut:
      withLimit.push_back(CutAnswer(c.Status(), delivery.bodyWritten, delivery.bodyTotal));
      end = std::max(end, delivery.end);
      break;
  }
  const bool failed = !withLimit.empty();
  if (failed) withLimit.insert(withLimit.end(), c.Errors().begin(), c.Errors().end());
  const unsigned status = failed ? kDroppedStatus : c.Status();
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(end - timing.start);
  // The metrics count the status and the time the line shows.
  if (metrics::RouteStats* stats = c.RouteStats()) stats->Observe(status, nanos);
  util::OutputSink::Append(FormatAccessLine(timing.wallStart + nanos, status, nanos, c.ClientIP(),
                                            c.Method(), path, failed ? withLimit : c.Errors(),
                                            ColourOutput()));
}

std::string MaskedRequestHead(const Request& req) {
  std::string head = std::string(req.method_string()) + " " + std::string(req.target()) + " HTTP/" +
                     std::to_string(req.version() / 10) + "." + std::to_string(req.version() % 10) +
                     "\r\n";
  for (const auto& field : req) {
    std::string_view name = field.name_string();
    bool secret = false;
    for (std::string_view s : {"Authorization", "Cookie", "X-session"}) {
      if (util::EqualsIgnoreCase(name, s)) secret = true;
    }
    head += std::string(name) + ": " + (secret ? std::string("*") : std::string(field.value()));
    head += "\r\n";
  }
  return head;
}

HandlerFunc Recovery() {
  return [](Context& c) -> Task<void> {
    std::string fault;
    try {
      co_await c.Next();
      co_return;
    } catch (const std::exception& e) {
      fault = e.what();
    } catch (...) {
      fault = "unknown exception";
    }
    auto now = std::chrono::system_clock::now();
    std::string report = "\n\n\x1b[31m" + LocalStamp(now, "%Y/%m/%d %H:%M:%S") + " [Recovery] " +
                         LocalStamp(now, "%Y/%m/%d - %H:%M:%S") + " panic recovered:\n" +
                         MaskedRequestHead(c.Req()) + "\n" + fault + "\n" +
                         util::FormatStack(util::CaptureStack(0)).substr(1) + "\n" + "\x1b[0m\n";
    util::WriteAll(STDERR_FILENO, report);
    c.ResetAnswer(500);
    c.Abort();
  };
}

}  // namespace tarn::http
