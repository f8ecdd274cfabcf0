// Cookie headers and the client address headers of a request: Context::Cookie as the session
// layer calls it (with the percent-decoding and redaction of the session id that follow), and
// Context::ClientIP over X-Forwarded-For and X-Real-IP.
#include "auth/session.h"
#include "fuzz_support.h"
#include "http/context.h"
#include "util/text.h"

using namespace tarn;
namespace bhttp = boost::beast::http;

namespace {

bool CookieValueByte(unsigned char b) {
  return b >= 0x20 && b < 0x7f && b != '"' && b != ';' && b != '\\';
}

// Blanks after "=" belong to the value; those at the end of the pair do not.
std::string_view TrimEnd(std::string_view s) {
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

}  // namespace

// The input is lines: a PHPSESSID value, an X-Forwarded-For value, an X-Real-IP value, then
// further Cookie header values. The first Cookie header is "PHPSESSID=<first line>".
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view rest = fuzz::AsText(data, size);
  const std::string_view session = fuzz::TakeField(rest, '\n');
  const std::string_view forwarded = fuzz::TakeField(rest, '\n');
  const std::string_view realIP = fuzz::TakeField(rest, '\n');

  http::Request req{bhttp::verb::get, "/api/tarn/usage", 11};
  req.insert(bhttp::field::cookie, "PHPSESSID=" + std::string(session));
  if (!forwarded.empty()) req.insert("X-Forwarded-For", forwarded);
  if (!realIP.empty()) req.insert("X-Real-IP", realIP);
  while (!rest.empty()) req.insert(bhttp::field::cookie, fuzz::TakeField(rest, '\n'));
  const http::Context c(req, "192.0.2.1");

  const std::optional<std::string> cookie = c.Cookie("PHPSESSID");
  if (cookie) {
    for (unsigned char b : *cookie) FUZZ_CHECK(CookieValueByte(b), *cookie);
    std::string id;
    if (!util::QueryUnescape(*cookie, id)) id.clear();
    FUZZ_CHECK(auth::RedactSessionID(id).size() == 12, id);
  }
  // A plain value in the first header is the one found.
  const std::string_view plain = TrimEnd(session);
  bool wellFormed = plain.find_first_of("\r\n") == std::string_view::npos;
  for (unsigned char b : plain) wellFormed = wellFormed && CookieValueByte(b);
  if (wellFormed) {
    FUZZ_CHECK(cookie.has_value(), session);
    FUZZ_CHECK(*cookie == plain, session);
  }

  const std::string ip = c.ClientIP();
  FUZZ_CHECK(ip == "192.0.2.1" || http::NormalizeIP(ip) == ip, ip);
  return 0;
}
