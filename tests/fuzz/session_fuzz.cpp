// The session records the front end keeps in Redis (DecodeSession). A record that decodes is
// written back as JSON and decoded again: the two readings must agree.
#include "auth/session.h"
#include "fuzz_support.h"
#include "util/json.h"

using namespace tarn;

namespace {

constexpr std::pair<const char*, std::string auth::Session::*> kMembers[] = {
    {"sessionid", &auth::Session::SessionID}, {"realm", &auth::Session::Realm},
    {"status", &auth::Session::Status},       {"create_time", &auth::Session::CreateTime},
    {"username", &auth::Session::UserName},   {"userid", &auth::Session::UserID},
    {"auditid", &auth::Session::AuditID},     {"roleid", &auth::Session::RoleID},
    {"user_ip", &auth::Session::UserIP},      {"user_agent", &auth::Session::UserAgent},
    {"csrf_token", &auth::Session::CsrfToken}};

std::string Encode(const auth::Session& s) {
  std::string out;
  util::JsonWriter w(out);
  w.BeginObject();
  for (const auto& [name, field] : kMembers) w.Key(name).String(s.*field);
  w.EndObject();
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text = fuzz::AsText(data, size);
  auto session = auth::DecodeSession(text);
  if (!session) {
    FUZZ_CHECK(!session.error().Message().empty(), text);
    return 0;
  }
  FUZZ_CHECK(!session->Internal, text);  // a stored record never makes an internal caller
  const std::string again = Encode(*session);
  auto reread = auth::DecodeSession(again);
  FUZZ_CHECK(reread.has_value(), again);
  for (const auto& [name, field] : kMembers)
    FUZZ_CHECK((*reread).*field == (*session).*field, name);
  return 0;
}
