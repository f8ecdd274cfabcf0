#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "db/database.h"
#include "util/async.h"
#include "util/error.h"

namespace tarn::auth {

/// The caller of one report request. Belongs to that request.
struct Session {
  std::string SessionID;  // the id it was looked up by; empty for internal sessions
  std::string Realm;
  std::string Status;
  std::string CreateTime;
  std::string UserName;
  std::string UserID;
  std::string AuditID;
  std::string RoleID;
  std::string UserIP;
  std::string UserAgent;
  std::string CsrfToken;
  bool Internal = false;  // made from the internal login header; never read from a record
};

/// Default realm and role of internal sessions that do not name theirs.
inline constexpr std::string_view kDefaultRealmID = "00000000-0000-0000-0000-000000000054";
inline constexpr std::string_view kDefaultRoleID = "00000000-0000-0000-0000-000000000035";

/// The internal login value: MARIGOLD_LOGIN_HEADER as it was when the process started (empty
/// when unset). Read once, before anything else runs; never re-read.
const std::string& loginHeader();

/// Whether `presented` is the internal login value. An empty value never is. The comparison
/// takes the same time wherever the texts differ, and does not reveal the value's length.
bool IsInternalLogin(std::string_view presented);

/// The form of a session id that log lines and error texts show: the first 12 hex digits of its
/// SHA-256 digest. It tells two sessions apart without revealing either id.
std::string RedactSessionID(std::string_view id);

/// Decodes a stored session record: member names matched exactly or else without regard to
/// letter case, unknown members ignored, null (the whole record or a member) leaving the
/// defaults. Text that is not JSON, a value other than an object or null, or a member that is
/// not a string (or null) fails with the reader's message.
util::Result<Session> DecodeSession(std::string_view json);

/// Reads and checks the callers' sessions in Redis (keys "SESSION:<id>"). Safe for concurrent
/// use; holds only the shared Database.
class Handler {
 public:
  explicit Handler(std::shared_ptr<db::Database> database) : db_(std::move(database)) {}

  /// The stored session of `id`, checked: it exists, its status is exactly "LoggedIn" and its
  /// realm is not empty. Errors: readSession's own, "Session not found", "Not logged in",
  /// "Invalid session <redacted id>: empty realm".
  Task<util::Result<Session>> CheckSession(std::string id);

  /// The decoded record under "SESSION:<id>" with SessionID set to `id`; an empty Session when
  /// the key does not exist. Errors: "Error reading session data: <redis error>",
  /// "Error unmarhaling session json: <reader message>".
  Task<util::Result<Session>> readSession(std::string id);

 private:
  std::shared_ptr<db::Database> db_;
};

}  // namespace tarn::auth
