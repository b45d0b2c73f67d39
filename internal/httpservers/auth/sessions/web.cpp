/*
 * Parses and writes the small text formats that a browser exchanges with the sign-in handlers.
 * Cookies and forms are both read by cutting a string view piece by piece and skipping malformed
 * parts, but ParseForm turns a skipped pair into a failure of the whole request. SetCookie and
 * CookieString rely on HttpDate for the expiry text. Nothing is shared between calls, and results
 * are returned as owned strings, so they do not depend on the input staying alive.
 */
#include "internal/httpservers/auth/sessions/web.h"

#include <openssl/rand.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "platform/base/format.h"
#include "platform/http/headers.h"
#include "platform/http/server.h"

namespace qx::httpservers::auth::sessions {
namespace {

// 10 MiB, the limit ParseForm hands to ReadAll for a request body.
constexpr size_t kMaxFormBodyBytes = 10 << 20;

std::string_view TrimSpace(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Accepts printable ASCII except blanks and the separators listed below. The parameter is unsigned
// so that bytes from 0x80 up fail the range test instead of turning negative.
bool IsTokenChar(unsigned char c) {
  if (c <= 0x20 || c >= 0x7f) return false;
  return std::string_view("()<>@,;:\\\"/[]?={}").find(static_cast<char>(c)) == std::string_view::npos;
}

// The empty value passes. A double quote is refused, so ReadCookie has to strip an enclosing pair
// before it calls this.
bool ValidCookieValue(std::string_view v) {
  for (unsigned char c : v) {
    if (c <= 0x20 || c >= 0x7f || c == '"' || c == ';' || c == '\\') return false;
  }
  return true;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// One name or value of a form: "+" is a blank, "%XX" a byte.
platform::Result<std::string> Unescape(std::string_view s) {
  std::string out;
  // Decoding never lengthens the text, so the input size is enough.
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%') {
      // Both digits must lie inside the text: in "%4" the index i + 2 equals the size, so both
      // become -1 and the escape is rejected without reading past the end.
      int hi = i + 2 < s.size() ? HexValue(s[i + 1]) : -1;
      int lo = i + 2 < s.size() ? HexValue(s[i + 2]) : -1;
      if (hi < 0 || lo < 0) {
        return platform::Fail(platform::Sprintf("invalid URL escape %q", s.substr(i, 3)),
                              platform::ErrorKind::kInvalidArgument);
      }
      out += static_cast<char>(hi * 16 + lo);
      // Skips the two digits; the loop's own increment then passes the percent sign.
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

}  // namespace

std::optional<std::string> ReadCookie(const platform::http::Headers& header, std::string_view name) {
  for (const auto& line : header.Values("Cookie")) {
    std::string_view rest = line;
    while (!rest.empty()) {
      size_t semi = rest.find(';');
      std::string_view part = TrimSpace(rest.substr(0, semi));
      // The last part needs its own case: npos + 1 wraps to 0, so substr would return the same
      // text again and the loop would never end.
      rest = semi == std::string_view::npos ? std::string_view() : rest.substr(semi + 1);
      size_t eq = part.find('=');
      if (part.empty() || eq == std::string_view::npos) continue;
      std::string_view key = part.substr(0, eq);
      std::string_view value = part.substr(eq + 1);
      if (key != name) continue;
      bool token = !key.empty();
      for (unsigned char c : key) token = token && IsTokenChar(c);
      if (!token) continue;
      // The length test matters for a value that is one lone quote: it is both front and back, yet
      // is no pair. It stays and is then refused by ValidCookieValue.
      if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
      if (!ValidCookieValue(value)) continue;
      return std::string(value);
    }
  }
  return std::nullopt;
}

std::string CookieString(const Cookie& c) {
  std::string out = c.name + "=" + c.value;
  if (!c.path.empty()) out += "; Path=" + c.path;
  if (c.expires) out += "; Expires=" + HttpDate(*c.expires);
  // Tests whether a value is present, not whether it is nonzero, so a lifetime of 0 seconds is
  // written as Max-Age=0.
  if (c.max_age) out += "; Max-Age=" + std::to_string(c.max_age->count());
  if (c.http_only) out += "; HttpOnly";
  if (c.secure) out += "; Secure";
  if (c.same_site_lax) out += "; SameSite=Lax";
  return out;
}

void SetCookie(platform::http::ResponseWriter& w, const Cookie& cookie) {
  w.Header().Add("Set-Cookie", CookieString(cookie));
}

bool ArrivedOverHttps(const platform::http::Headers& header) {
  std::string proto(TrimSpace(header.Get("X-Forwarded-Proto")));
  // The cast to unsigned char is required: std::tolower is undefined for negative values other
  // than EOF.
  for (char& c : proto) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return proto == "https";
}

std::string HttpDate(const platform::Time& t) {
  // Whole seconds only; gmtime_r then breaks them down in UTC, as the fixed GMT suffix demands.
  const std::time_t secs = static_cast<std::time_t>(t.Unix());
  std::tm tm{};
  gmtime_r(&secs, &tm);
  // Fixed English names: strftime's would follow the process locale.
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  // tm_wday counts from Sunday as 0 and tm_mon from January as 0, matching the tables; tm_year
  // counts from 1900, so 126 prints as 2026.
  return platform::Sprintf("%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[tm.tm_wday], tm.tm_mday, kMonths[tm.tm_mon],
                           tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

std::string RandomUUID() {
  unsigned char b[16];
  if (RAND_bytes(b, sizeof b) != 1) {
    // The process cannot draw secure random numbers: no id may be guessable.
    std::fprintf(stderr, "sessions: no secure random numbers\n");
    std::abort();
  }
  // Keeps the low four bits and forces the high four to 0100: 0xab becomes 0x4b. The next line
  // does the same with two bits, so 0xff becomes 0xbf.
  b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);  // version 4
  b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);  // RFC 4122 variant
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (int i = 0; i < 16; ++i) {
    // Hyphens go before bytes 4, 6, 8 and 10; with 32 hex digits that gives the 36 characters
    // reserved above.
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += kHex[b[i] >> 4];
    out += kHex[b[i] & 0x0f];
  }
  return out;
}

std::string SafeRedirect(std::string_view target) {
  if (target.empty() || target[0] != '/') return "/";
  if (target.size() > 1 && (target[1] == '/' || target[1] == '\\')) return "/";
  // The whole target is scanned because the check above sees only the second character: in "/",
  // tab, "/host" that is the tab. Bytes from 0x80 up pass, which needs the unsigned type.
  for (unsigned char c : target) {
    if (c < 0x20 || c == 0x7f) return "/";
  }
  return std::string(target);
}

std::string FormValue(const Form& form, std::string_view name) {
  for (const auto& [k, v] : form) {
    if (k == name) return v;
  }
  return "";
}

std::pair<Form, std::optional<platform::Error>> DecodeForm(std::string_view text) {
  Form form;
  std::optional<platform::Error> first;
  while (!text.empty()) {
    size_t amp = text.find('&');
    std::string_view pair = text.substr(0, amp);
    text = amp == std::string_view::npos ? std::string_view() : text.substr(amp + 1);
    // Checked before decoding, so a literal semicolon spoils the pair while an escaped %3B is
    // accepted.
    if (pair.find(';') != std::string_view::npos) {
      if (!first)
        first = platform::Error("invalid semicolon separator in query", platform::ErrorKind::kInvalidArgument);
      continue;
    }
    if (pair.empty()) continue;
    size_t eq = pair.find('=');
    auto key = Unescape(pair.substr(0, eq));
    // Without an equals sign the value must be given as empty explicitly, since eq + 1 would wrap
    // to 0 and return the name as its own value.
    auto value = Unescape(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1));
    if (!key || !value) {
      if (!first) first = !key ? key.error() : value.error();
      continue;
    }
    form.emplace_back(std::move(*key), std::move(*value));
  }
  return {std::move(form), std::move(first)};
}

platform::Result<Form> ParseForm(platform::http::Request& r) {
  Form form;
  if (r.method == "POST" || r.method == "PUT" || r.method == "PATCH") {
    std::string type = r.header.Get("Content-Type");
    // Cuts off parameters such as a charset, so only the media type is compared.
    type = type.substr(0, type.find(';'));
    if (TrimSpace(type) == "application/x-www-form-urlencoded") {
      auto body = r.ReadAll(kMaxFormBodyBytes);
      if (!body) return std::unexpected(body.error());
      auto [fields, err] = DecodeForm(*body);
      if (err) return std::unexpected(*err);
      form = std::move(fields);
    }
  }
  auto [query, err] = DecodeForm(r.raw_query);
  if (err) return std::unexpected(*err);
  // Query pairs go after the body's, so FormValue prefers the body: with a=1 in the body and a=2
  // in the query it returns "1".
  form.insert(form.end(), query.begin(), query.end());
  return form;
}

}  // namespace qx::httpservers::auth::sessions
