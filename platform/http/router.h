#pragma once
// Router: dispatches requests by path to handlers. A pattern is matched exactly, except
// that `{name}` stands for one or more characters other than "/" (read back with
// Request::PathValue) and a pattern ending in "/" takes every path below it (the longest
// such pattern wins; "/" takes everything no other pattern matches). The method is not
// restricted. A path not in clean form (a doubled "/", a "." or ".." segment) is answered
// 301 to its clean form, percent-encoded, before any handler runs; a path nothing matches
// is answered 404 "404 page not found". Register every route before serving; matching is
// then read-only.
#include <string>
#include <string_view>
#include <vector>

#include "platform/http/server.h"

namespace platform::http {

// Go's path.Clean, keeping a trailing "/": "//a/./b/../c/" -> "/a/c/".
std::string CleanPath(std::string_view path);

class Router {
 public:
  void Handle(std::string pattern, Handler handler);
  void SetNotFound(Handler handler) { not_found_ = std::move(handler); }
  // An HTTP/2 exchange at exactly `path` served without a thread (see AsyncHandler);
  // wire FindAsync into ServerOptions::async_route.
  void HandleAsync(std::string path, AsyncHandler handler);
  const AsyncHandler* FindAsync(std::string_view path) const;
  void Serve(Request& req, ResponseWriter& w) const;
  // The router as a Handler; the router must outlive the server.
  Handler AsHandler() const;

 private:
  struct Route {
    std::string pattern;
    std::vector<std::string> parts;  // literal text and "{name}" items, alternating
    bool prefix = false;
    Handler handler;
  };
  Handler not_found_;
  std::vector<std::pair<std::string, AsyncHandler>> async_;
  std::vector<Route> routes_;
};

}  // namespace platform::http
