#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "http/host_port.h"

namespace {

using tarn::http::HostPort;
using tarn::http::SplitHostPort;

// ---------------------------------------------------------------------------------------------
// SplitHostPort

TEST(SplitHostPortTest, HostAndPortOrTheReason) {
  struct Case {
    std::string endpoint;
    std::optional<HostPort> want;  // nullopt: refused with `error`
    std::string error;
  };
  const Case cases[] = {
      {"127.0.0.1:8080", HostPort{"127.0.0.1", 8080}, ""},
      {"localhost:80", HostPort{"localhost", 80}, ""},
      {":8080", HostPort{"", 8080}, ""},
      {"0.0.0.0:0", HostPort{"0.0.0.0", 0}, ""},
      {"[::1]:443", HostPort{"::1", 443}, ""},
      {"[]:80", HostPort{"", 80}, ""},
      {"[fe80::1%eth0]:65535", HostPort{"fe80::1%eth0", 65535}, ""},
      {"h:00080", HostPort{"h", 80}, ""},
      // The host is left to the lookup.
      {"]:80", HostPort{"]", 80}, ""},
      {"[::1:80", std::nullopt, "missing ']' in address"},
      {"[::1]", std::nullopt, "missing port in address"},
      {"[::1]80", std::nullopt, "missing port in address"},
      {"[a]b]:80", std::nullopt, "missing port in address"},
      {"localhost", std::nullopt, "missing port in address"},
      {"", std::nullopt, "missing port in address"},
      {"::1:80", std::nullopt, "too many colons in address"},
      {"a:b:80", std::nullopt, "too many colons in address"},
      {"[::1]:", std::nullopt, "invalid port"},
      {"[::1]:80]", std::nullopt, "invalid port"},
      {"h:", std::nullopt, "invalid port"},
      {"h:65536", std::nullopt, "invalid port"},
      {"h:99999", std::nullopt, "invalid port"},
      {"h:000080", std::nullopt, "invalid port"},
      {"h:-1", std::nullopt, "invalid port"},
      {"h:+80", std::nullopt, "invalid port"},
      {"h: 80", std::nullopt, "invalid port"},
      {"h:0x50", std::nullopt, "invalid port"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.endpoint);
    auto got = SplitHostPort(tc.endpoint);
    if (tc.want) {
      ASSERT_TRUE(got.has_value()) << got.error().Message();
      EXPECT_EQ(*got, *tc.want);
    } else {
      ASSERT_FALSE(got.has_value()) << got->host << " " << got->port;
      EXPECT_EQ(got.error().Message(), tc.error);
    }
  }
}

}  // namespace
