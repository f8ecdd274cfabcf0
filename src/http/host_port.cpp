/*
 * Splits an address by its brackets and colons alone, then checks the port in one place for
 * bracketed and plain addresses alike.
 */
#include "http/host_port.h"

namespace tarn::http {

util::Result<HostPort> SplitHostPort(std::string_view endpoint) {
  std::string_view host, port;
  if (endpoint.starts_with('[')) {
    const auto close = endpoint.find(']');
    if (close == std::string_view::npos)
      return util::Fail(util::Error::Plain("missing ']' in address"));
    host = endpoint.substr(1, close - 1);
    // Stops "[::1]", which ends at the bracket, and "[::1]80"; the size test comes first so that
    // the index stays in range.
    if (close + 1 >= endpoint.size() || endpoint[close + 1] != ':') {
      return util::Fail(util::Error::Plain("missing port in address"));
    }
    port = endpoint.substr(close + 2);
  } else {
    // Cuts at the last colon: "::1:80" gives host "::1", which the check below turns away for its
    // colons.
    const auto colon = endpoint.rfind(':');
    if (colon == std::string_view::npos)
      return util::Fail(util::Error::Plain("missing port in address"));
    host = endpoint.substr(0, colon);
    port = endpoint.substr(colon + 1);
    if (host.find(':') != std::string_view::npos) {
      return util::Fail(util::Error::Plain("too many colons in address"));
    }
  }
  // Five digits reach at most 99999, so the sum cannot overflow before the range check.
  const bool numeric = !port.empty() && port.size() <= 5 &&
                       port.find_first_not_of("0123456789") == std::string_view::npos;
  unsigned long number = 0;
  if (numeric) {
    for (char digit : port) number = number * 10 + static_cast<unsigned>(digit - '0');
  }
  if (!numeric || number > 65535) return util::Fail(util::Error::Plain("invalid port"));
  return HostPort{std::string(host), static_cast<unsigned short>(number)};
}

}  // namespace tarn::http
