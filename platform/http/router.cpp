#include "platform/http/router.h"

#include <map>

#include "platform/base/format.h"

namespace platform::http {
namespace {

// Matches `path` against the parts from index i; fills vars. A variable takes one or more
// characters other than "/", trying the shortest first.
bool Match(const std::vector<std::string>& parts, size_t i, std::string_view path,
           std::map<std::string, std::string>& vars) {
  if (i == parts.size()) return path.empty();
  const std::string& p = parts[i];
  if (p.size() > 2 && p.front() == '{' && p.back() == '}') {
    std::string name = p.substr(1, p.size() - 2);
    for (size_t n = 1; n <= path.size() && path[n - 1] != '/'; ++n) {
      vars[name] = std::string(path.substr(0, n));
      if (Match(parts, i + 1, path.substr(n), vars)) return true;
    }
    vars.erase(name);
    return false;
  }
  if (path.substr(0, p.size()) != p) return false;
  return Match(parts, i + 1, path.substr(p.size()), vars);
}

std::vector<std::string> Split(const std::string& pattern) {
  std::vector<std::string> parts;
  size_t i = 0;
  while (i < pattern.size()) {
    size_t open = pattern.find('{', i);
    size_t close = open == std::string::npos ? std::string::npos : pattern.find('}', open);
    if (open == std::string::npos || close == std::string::npos) {
      parts.push_back(pattern.substr(i));
      break;
    }
    if (open > i) parts.push_back(pattern.substr(i, open - i));
    parts.push_back(pattern.substr(open, close - open + 1));
    i = close + 1;
  }
  return parts;
}

// The path as a URL path: "%" escapes for every byte but letters, digits and
// "-._~$&+,/:;=@", so a decoded backslash, quote, blank or line break never reaches a header
// or the page as itself.
std::string EscapePath(std::string_view p) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(p.size());
  for (const char ch : p) {
    const auto c = static_cast<unsigned char>(ch);
    if ((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
        std::string_view("-._~$&+,/:;=@").find(ch) != std::string_view::npos) {
      out += ch;
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

}  // namespace

std::string CleanPath(std::string_view p) {
  if (p.empty()) return "/";
  std::vector<std::string_view> segs;
  size_t i = 0;
  while (i <= p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    std::string_view seg = p.substr(i, j - i);
    if (seg == "..") {
      if (!segs.empty()) segs.pop_back();
    } else if (!seg.empty() && seg != ".") {
      segs.push_back(seg);
    }
    i = j + 1;
  }
  std::string out;
  for (auto s : segs) {
    out += "/";
    out += s;
  }
  if (out.empty()) out = "/";
  // Keep a trailing slash (also after a final "." or ".." segment, as path.Clean's users do).
  bool trailing = p.back() == '/' || p.ends_with("/.") || p.ends_with("/..");
  if (trailing && out != "/") out += "/";
  return out;
}

void Router::Handle(std::string pattern, Handler handler) {
  Route r;
  r.prefix = !pattern.empty() && pattern.back() == '/';
  r.parts = Split(pattern);
  r.pattern = std::move(pattern);
  r.handler = std::move(handler);
  routes_.push_back(std::move(r));
}

void Router::Serve(Request& req, ResponseWriter& w) const {
  // 1. Redirect to the clean path.
  if (req.method != "CONNECT") {
    std::string clean = CleanPath(req.path);
    if (clean != req.path) {
      std::string location = EscapePath(clean);
      if (!req.raw_query.empty()) location += "?" + req.raw_query;
      w.Header().Set("Location", location);
      w.Header().Set("Content-Type", "text/html; charset=utf-8");
      w.WriteHeader(301);
      (void)w.Write("<a href=\"" + HtmlEscape(location) + "\">Moved Permanently</a>.\n\n");
      return;
    }
  }
  // 2. Exact and variable patterns in registration order.
  for (const auto& r : routes_) {
    if (r.prefix) continue;
    std::map<std::string, std::string> vars;
    if (Match(r.parts, 0, req.path, vars)) {
      for (auto& [k, v] : vars) req.SetPathValue(k, v);
      r.handler(req, w);
      return;
    }
  }
  // 3. The longest prefix pattern.
  const Route* best = nullptr;
  for (const auto& r : routes_) {
    if (r.prefix && req.path.starts_with(r.pattern) && (!best || r.pattern.size() > best->pattern.size())) best = &r;
  }
  if (best) {
    best->handler(req, w);
    return;
  }
  if (not_found_) {
    not_found_(req, w);
    return;
  }
  WriteError(w, "404 page not found", 404);
}

void Router::HandleAsync(std::string path, AsyncHandler handler) {
  async_.emplace_back(std::move(path), std::move(handler));
}

const AsyncHandler* Router::FindAsync(std::string_view path) const {
  for (const auto& [p, h] : async_) {
    if (p == path) return &h;
  }
  return nullptr;
}

Handler Router::AsHandler() const {
  return [this](Request& req, ResponseWriter& w) { Serve(req, w); };
}

}  // namespace platform::http
