#pragma once

#include <string>
#include <string_view>

#include "util/error.h"

namespace tarn::http {

/// A listening address split into its parts.
struct HostPort {
  std::string host;  // without brackets; empty when the address names no host
  unsigned short port = 0;

  bool operator==(const HostPort&) const = default;
};

/// Splits "host:port". A host holding colons (IPv6) must stand in brackets, which are removed;
/// the host may be empty ("[]:80" or ":80"). The port is one to five decimal digits up to 65535.
/// The host is not checked here: its lookup decides. Errors, in the order checked: "missing ']'
/// in address", "missing port in address", "too many colons in address", "invalid port".
util::Result<HostPort> SplitHostPort(std::string_view endpoint);

}  // namespace tarn::http
