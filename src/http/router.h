#pragma once

#include <map>
#include <optional>
#include <string>
#include <utility>

#include "http/context.h"
#include "metrics/metrics.h"

namespace tarn::http {

/// Routes by method and exact, case-sensitive path. Layers added with Use run around every
/// matched route and around every "not found" answer; a GET that differs from a route only by a
/// trailing slash is redirected with 301 without running them. Built once, then read-only and
/// safe for concurrent use.
class Router {
 public:
  /// A layer run around every request, in the order added.
  void Use(HandlerFunc layer) { layers_.push_back(std::move(layer)); }
  /// Registers `path` for `method` with its handler chain (after the layers).
  void Handle(std::string method, const std::string& path, HandlersChain chain);

  /// Answers one request into `c`: runs the matched chain, the redirect or the 404 chain.
  Task<void> Serve(Context& c) const;

  /// Installs the layers into every chain and, when metrics are on, resolves the stats of every
  /// route and of the unmatched label; call once, after the last Use and Handle.
  void Seal();

 private:
  std::optional<std::string> RedirectTarget(const Context& c) const;

  struct Route {
    HandlersChain chain;
    metrics::RouteStats* stats = nullptr;  // labelled with the path
  };

  HandlersChain layers_;
  std::map<std::pair<std::string, std::string>, Route> routes_;  // (method, path)
  HandlersChain notFound_;
  metrics::RouteStats* unmatched_ = nullptr;  // 404s and redirects
};

/// Routes registered under a common path prefix.
class RouteGroup {
 public:
  RouteGroup(Router& router, std::string prefix) : router_(router), prefix_(std::move(prefix)) {}
  void GET(const std::string& relative, HandlersChain chain) {
    router_.Handle("GET", prefix_ + relative, std::move(chain));
  }

 private:
  Router& router_;
  std::string prefix_;
};

}  // namespace tarn::http
