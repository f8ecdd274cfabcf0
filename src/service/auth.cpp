/*
 * Establishes the session for a request, from the session cookie or, without one, from the
 * internal login headers, and then runs the given handler with it. Handlers that take a realm from
 * the request call refuseForeignRealm to compare it with that session.
 */
#include "auth/session.h"
#include "service/responses.h"
#include "service/service.h"
#include "util/text.h"

namespace tarn::service {

Task<void> Service::authHandler(http::Context& c, SessionHandler next) {
  auth::Session session;
  if (auto cookie = c.Cookie("PHPSESSID")) {
    // The cookie decides alone once it is there, even with an empty or undecodable value.
    std::string id;
    // A failed decode may leave part of the text in id, so it is cleared before the check.
    if (!util::QueryUnescape(*cookie, id)) id.clear();
    auto checked = co_await Auth->CheckSession(id);
    if (!checked) {
      logger->Info("error checking session " + auth::RedactSessionID(id) + ": " +
                   checked.error().Message());
      errorResponse(c, 401, std::nullopt, &checked.error());
      co_return;
    }
    session = std::move(*checked);
  } else if (auto presented = c.Header("X-session");
             presented && auth::IsInternalLogin(*presented)) {
    auto realm = c.Header("X-realmid");
    auto role = c.Header("X-roleid");
    session.Realm =
        realm && !realm->empty() ? std::string(*realm) : std::string(auth::kDefaultRealmID);
    session.RoleID =
        role && !role->empty() ? std::string(*role) : std::string(auth::kDefaultRoleID);
    session.Internal = true;
  }
  // Also reached when neither cookie nor internal login was presented: the session is then still
  // empty and gets the 401.
  if (session.Realm.empty() || session.RoleID.empty()) {
    util::Error err = util::Error::New("empty session object");
    errorResponse(c, 401, std::nullopt, &err);
    co_return;
  }
  co_await (this->*next)(c, session);
}

// True means the refusal has already been answered, and the caller must return without writing
// another response.
bool Service::refuseForeignRealm(http::Context& c, const auth::Session& session,
                                 const std::string& realmID) {
  if (session.Internal || realmID == session.Realm) return false;
  ErrorResponseForbidden(c, util::Error::New("request realm " + realmID +
                                             " doesn't match session realm " + session.Realm));
  return true;
}

}  // namespace tarn::service
