#pragma once
// Browser-facing pieces shared by the sign-in handlers: cookies (reading the first of a
// name, writing Set-Cookie), URL-encoded forms, random UUIDs, HTTP dates and the check
// that keeps a "redirect" target on the same host.
//
// Stateless; any thread.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/base/error.h"
#include "platform/time/time.h"

namespace platform::http {
class Headers;
class Request;
class ResponseWriter;
}  // namespace platform::http

namespace qx::httpservers::auth::sessions {

// The value of the first well-formed cookie called `name` among every "Cookie" header
// line, in order; none when there is no such cookie. Surrounding double quotes are removed.
std::optional<std::string> ReadCookie(const platform::http::Headers& header, std::string_view name);

// A cookie to set. Attributes are written in the order Path, Expires, Max-Age, HttpOnly,
// Secure, SameSite; Domain is never set (host-only cookies).
struct Cookie {
  std::string name;
  std::string value;
  std::string path;
  std::optional<platform::Time> expires;
  std::optional<std::chrono::seconds> max_age;  // 0 asks the browser to drop the cookie now
  bool http_only = false;
  bool secure = false;
  bool same_site_lax = false;
};
// The Set-Cookie header value.
std::string CookieString(const Cookie& cookie);
void SetCookie(platform::http::ResponseWriter& w, const Cookie& cookie);

// True when the request reached Envoy over HTTPS: Envoy's X-Forwarded-Proto says "https".
bool ArrivedOverHttps(const platform::http::Headers& header);

// "Mon, 02 Jan 2006 15:04:05 GMT" (IMF-fixdate).
std::string HttpDate(const platform::Time& t);

// A random (version 4) UUID: 36 lower-case characters in groups of 8-4-4-4-12.
std::string RandomUUID();

// `target` when it is a path on this host: it starts with exactly one "/" (not "//" and
// not "/\", which browsers read as another host) and holds no control characters
// (browsers drop tabs and line breaks, which could turn the rest into "//host").
// Anything else, the empty text included, becomes "/".
std::string SafeRedirect(std::string_view target);

// Name and value pairs in their order of arrival; a name may repeat.
using Form = std::vector<std::pair<std::string, std::string>>;

// The first value of `name`, or "".
std::string FormValue(const Form& form, std::string_view name);

// Decodes a URL-encoded form ("a=1&b=x+y%21"). Pairs that do not decode (a bad "%"
// escape, a ";") are skipped; the first such failure is returned beside the good pairs.
std::pair<Form, std::optional<platform::Error>> DecodeForm(std::string_view text);

// The request's form: for POST, PUT and PATCH with a URL-encoded body, the body's pairs,
// then the query's. Any pair that does not decode fails the whole form. Reads the body.
platform::Result<Form> ParseForm(platform::http::Request& r);

}  // namespace qx::httpservers::auth::sessions
