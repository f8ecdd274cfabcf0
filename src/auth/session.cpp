/*
 * Checks a caller's session against Redis and recognises the internal login value. CheckSession
 * awaits readSession, which fetches the stored text and passes it to DecodeSession; a failure at
 * any stage comes back as an error result. A missing key travels as an empty Session until
 * CheckSession refuses it. The login value and its digest are constants shared by loginHeader and
 * IsInternalLogin, and Digest also serves the redacted ids.
 */
#include "auth/session.h"

#include <openssl/crypto.h>
#include <openssl/sha.h>

#include <array>
#include <cstdlib>

#include "util/json_read.h"

namespace tarn::auth {

namespace {

// Unset and empty give the same empty string. The text is copied, so later changes to the
// environment do not reach it.
std::string ReadLoginHeader() {
  const char* v = std::getenv("MARIGOLD_LOGIN_HEADER");
  return v == nullptr ? std::string() : std::string(v);
}

using Sha256 = std::array<unsigned char, SHA256_DIGEST_LENGTH>;

Sha256 Digest(std::string_view s) {
  Sha256 out{};
  SHA256(reinterpret_cast<const unsigned char*>(s.data()), s.size(), out.data());
  return out;
}

// Read during static initialisation, before main runs and before any configuration is loaded;
// its digest is what each presented value is compared with.
const std::string kLoginHeader = ReadLoginHeader();
// Must stay below kLoginHeader: constants of one source file are initialised in the order they are
// defined, and this one hashes the other.
const Sha256 kLoginDigest = Digest(kLoginHeader);

// Paired by position with kSessionFields, so a new name needs its field at the same index there.
constexpr std::array<std::string_view, 11> kSessionMembers = {
    "sessionid", "realm",  "status",  "create_time", "username",  "userid",
    "auditid",   "roleid", "user_ip", "user_agent",  "csrf_token"};

// The record member each name of kSessionMembers fills, in the same order.
constexpr std::array<std::string Session::*, 11> kSessionFields = {
    &Session::SessionID, &Session::Realm,     &Session::Status,   &Session::CreateTime,
    &Session::UserName,  &Session::UserID,    &Session::AuditID,  &Session::RoleID,
    &Session::UserIP,    &Session::UserAgent, &Session::CsrfToken};

}  // namespace

const std::string& loginHeader() { return kLoginHeader; }

bool IsInternalLogin(std::string_view presented) {
  // Without a configured value no presented text is accepted.
  if (presented.empty() || kLoginHeader.empty()) return false;
  // Digests of both sides have the same length whatever was presented, so neither the position
  // of the first difference nor the value's length shows in the time taken.
  const Sha256 digest = Digest(presented);
  return CRYPTO_memcmp(digest.data(), kLoginDigest.data(), digest.size()) == 0;
}

std::string RedactSessionID(std::string_view id) {
  static constexpr char kHex[] = "0123456789abcdef";
  auto d = Digest(id);
  std::string out;
  // Six bytes give twelve digits, high half first: a byte 0xa7 is written as "a7".
  for (std::size_t i = 0; i < 6; ++i) {
    out += kHex[d[i] >> 4];
    out += kHex[d[i] & 0xf];
  }
  return out;
}

util::Result<Session> DecodeSession(std::string_view json) {
  auto root = util::ParseJsonDocument(json);
  if (!root) return util::Fail(root.error());
  Session s;
  // A null record is not an error here. Through readSession it still gets its id, so CheckSession
  // answers "Not logged in" because Status is empty.
  if (root->is_null()) return s;
  simdjson::dom::object obj;
  // get yields an error code, so a true condition means the value is not an object.
  if (root->get_object().get(obj)) {
    return util::Fail(util::Error::Plain("session record: expected an object, got " +
                                         std::string(util::JsonTypeName(*root))));
  }
  for (auto [key, value] : obj) {
    int i = util::MatchMember(key, kSessionMembers);
    if (i < 0) continue;
    if (auto st = util::ReadStringMember(value, kSessionMembers[static_cast<std::size_t>(i)],
                                         s.*kSessionFields[static_cast<std::size_t>(i)]);
        !st) {
      return util::Fail(st.error());
    }
  }
  return s;
}

Task<util::Result<Session>> Handler::readSession(std::string id) {
  auto value = co_await db_->Redis->Get("SESSION:" + id);
  if (!value) {
    co_return util::Fail(
        util::Error::New("Error reading session data: " + value.error().Message()));
  }
  // Two layers: the Result tells whether Redis answered, the optional inside it whether the key
  // exists.
  if (!value->has_value()) co_return Session{};
  auto session = DecodeSession(**value);
  if (!session) {
    co_return util::Fail(
        util::Error::New("Error unmarhaling session json: " + session.error().Message()));
  }
  // Replaces whatever id the record itself carried, so for a non-empty id an empty SessionID means
  // only that the key was missing.
  session->SessionID = std::move(id);
  co_return std::move(*session);
}

Task<util::Result<Session>> Handler::CheckSession(std::string id) {
  auto session = co_await readSession(std::move(id));
  if (!session) co_return util::Fail(session.error());
  // Tested first, because an empty Session would otherwise be reported as "Not logged in".
  if (session->SessionID.empty()) co_return util::Fail(util::Error::New("Session not found"));
  if (session->Status != "LoggedIn") co_return util::Fail(util::Error::New("Not logged in"));
  if (session->Realm.empty()) {
    co_return util::Fail(util::Error::New("Invalid session " + RedactSessionID(session->SessionID) +
                                          ": empty realm"));
  }
  co_return std::move(*session);
}

}  // namespace tarn::auth
