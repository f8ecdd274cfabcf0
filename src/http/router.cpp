/*
 * Finds the handler chain for a request in a map keyed by method and path. Handle fills the map,
 * and Seal then puts the layers in front of each chain, so a route added later would run without
 * them and a second Seal would install them twice. Serve only reads: it tries the exact route,
 * then the redirect, then the 404 chain.
 */
#include "http/router.h"

namespace tarn::http {

void Router::Handle(std::string method, const std::string& path, HandlersChain chain) {
  // Registering the same method and path again replaces the earlier chain.
  routes_[{std::move(method), path}].chain = std::move(chain);
}

void Router::Seal() {
  metrics::Metrics* metrics = metrics::Active();
  for (auto& [key, route] : routes_) {
    route.chain.insert(route.chain.begin(), layers_.begin(), layers_.end());
    // Resolved once here so that requests only follow a pointer. The label is the path alone,
    // without the method.
    if (metrics) route.stats = &metrics->Route(key.second);
  }
  if (metrics) unmatched_ = &metrics->Route(metrics::kUnmatchedRoute);
  notFound_ = layers_;
  notFound_.push_back([](Context& c) -> Task<void> {
    c.Write(404, "text/plain", "404 page not found");
    co_return;
  });
}

namespace {

// Keeps letters, digits, "/" and "-" and folds repeated slashes.
std::string CleanPrefix(std::string_view raw) {
  std::string out;
  for (char c : raw) {
    bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                c == '/' || c == '-';
    // Other characters are dropped, not refused, and slashes that meet as a result are folded:
    // "/../x" becomes "/x".
    if (!keep) continue;
    if (c == '/' && !out.empty() && out.back() == '/') continue;
    out += c;
  }
  return out;
}

}  // namespace

std::optional<std::string> Router::RedirectTarget(const Context& c) const {
  std::string_view path = c.Path();
  // The size test keeps "/" out, as its bare form would be empty.
  if (c.Method() != "GET" || path.size() < 2 || path.back() != '/') return std::nullopt;
  std::string bare(path.substr(0, path.size() - 1));
  if (!routes_.contains({"GET", bare})) return std::nullopt;
  std::string target = bare;
  if (auto prefix = c.Header("X-Forwarded-Prefix")) {
    // With prefix "/api/" and path "/items/" this gives "/api///items", folded below to
    // "/api/items". An empty prefix gives "//items", which unfolded would name another host in a
    // Location.
    target = CleanPrefix(*prefix) + "/" + bare;
    // The prefix's own trailing slash and the path's leading one must not double up.
    std::string folded;
    for (char ch : target) {
      if (ch == '/' && !folded.empty() && folded.back() == '/') continue;
      folded += ch;
    }
    // The joined text holds at least one slash, so front() is valid; prefix "api" ends as
    // "/api/items".
    target = folded.front() == '/' ? folded : "/" + folded;
  }
  if (!c.RawQuery().empty()) {
    target += '?';
    target += c.RawQuery();
  }
  return target;
}

Task<void> Router::Serve(Context& c) const {
  auto it = routes_.find({std::string(c.Method()), std::string(c.Path())});
  if (it != routes_.end()) {
    c.SetRouteStats(it->second.stats);
    c.SetHandlers(&it->second.chain);
    co_await c.Next();
    co_return;
  }
  const auto start =
      unmatched_ ? std::chrono::steady_clock::now() : std::chrono::steady_clock::time_point{};
  if (auto target = RedirectTarget(c)) {
    // Escaped for the HTML body only: "a=1&b=2" is shown there as "a=1&amp;b=2", while Location
    // carries the target as it is.
    std::string escaped;
    for (char ch : *target) {
      switch (ch) {
        case '<':
          escaped += "&lt;";
          break;
        case '>':
          escaped += "&gt;";
          break;
        case '&':
          escaped += "&amp;";
          break;
        case '"':
          escaped += "&#34;";
          break;
        case '\'':
          escaped += "&#39;";
          break;
        default:
          escaped += ch;
      }
    }
    c.Write(301, "text/html; charset=utf-8",
            "<a href=\"" + escaped + "\">Moved Permanently</a>.\n\n");
    c.AddHeader("Location", *target);
    // A redirect runs no layer and writes no access line; it counts under the unmatched label.
    if (unmatched_) unmatched_->Observe(301, std::chrono::steady_clock::now() - start);
    co_return;
  }
  // Without metrics unmatched_ is null, as are the stats of matched routes.
  c.SetRouteStats(unmatched_);
  c.SetHandlers(&notFound_);
  co_await c.Next();
}

}  // namespace tarn::http
