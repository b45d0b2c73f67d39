/*
 * Splits and vets addresses and makes random identifiers for the OAuth client. ParseUrl does the
 * splitting, and isUrlSafeAndParsed adds the conditions that SendParAuthRequest insists on before
 * it posts. UUIDs and tokens are drawn from OpenSSL's generator, and a failed draw comes back as
 * an error, not as predictable text. The functions share no state.
 */
#include <openssl/rand.h>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include "internal/auth/atproto/oauth/detail.h"
#include "internal/auth/atproto/oauth/oauth.h"
#include "platform/base/format.h"

namespace qx::auth::atproto::oauth {

namespace detail {

// Relative references are accepted too: "/a/b" parses with an empty scheme and host, so callers
// that need an absolute address must check those.
platform::Result<Url> ParseUrl(std::string_view address) {
  auto parsed = boost::urls::parse_uri_reference(address);
  if (!parsed) {
    return platform::Fail(platform::Sprintf("parse %q: %s", address, parsed.error().message()),
                          platform::ErrorKind::kInvalidArgument);
  }
  Url u;
  u.text = std::string(address);
  u.scheme = std::string(parsed->scheme());
  for (char& c : u.scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  u.host = std::string(parsed->encoded_host_address());
  // Turns "[::1]" into "::1"; the size test keeps front and back off an empty host.
  if (u.host.size() >= 2 && u.host.front() == '[' && u.host.back() == ']') u.host = u.host.substr(1, u.host.size() - 2);
  u.port = std::string(parsed->port());
  u.path = std::string(parsed->encoded_path());
  u.query = std::string(parsed->encoded_query());
  u.has_userinfo = parsed->has_userinfo();
  return u;
}

std::string WithPath(std::string_view address, std::string_view path) {
  auto parsed = boost::urls::parse_uri_reference(address);
  if (!parsed) return std::string(address);
  boost::urls::url u(*parsed);
  u.set_encoded_path(path);
  u.remove_fragment();
  return std::string(u.buffer());
}

platform::Result<std::string> NewUuid() {
  unsigned char b[16];
  if (RAND_bytes(b, sizeof b) != 1) return platform::Fail("could not read random bytes for a uuid");
  // The low four bits stay random: 0xab becomes 0x4b.
  b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);  // version 4
  b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);  // RFC 4122 variant
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (int i = 0; i < 16; ++i) {
    // Hyphens before these bytes give the usual 8-4-4-4-12 grouping.
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += kHex[b[i] >> 4];
    out += kHex[b[i] & 0x0f];
  }
  return out;
}

}  // namespace detail

platform::Result<Url> isUrlSafeAndParsed(std::string_view address) {
  auto u = detail::ParseUrl(address);
  if (!u) return u;
  if (u->scheme != "https") return platform::Fail("input url is not https", platform::ErrorKind::kInvalidArgument);
  if (u->host.empty()) return platform::Fail("url hostname was empty", platform::ErrorKind::kInvalidArgument);
  if (u->has_userinfo) return platform::Fail("url user was not empty", platform::ErrorKind::kInvalidArgument);
  // Any written port is refused, even :443.
  if (!u->port.empty()) return platform::Fail("url port was not empty", platform::ErrorKind::kInvalidArgument);
  return u;
}

// The text is twice n characters long, two hex digits per byte. For n = 0 the generator is not
// called and the result is empty.
platform::Result<std::string> generateToken(size_t n) {
  std::string bytes(n, '\0');
  if (n > 0 && RAND_bytes(reinterpret_cast<unsigned char*>(bytes.data()), static_cast<int>(n)) != 1) {
    return platform::Fail("could not read random bytes");
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * n);
  for (unsigned char c : bytes) {
    out += kHex[c >> 4];
    out += kHex[c & 0x0f];
  }
  return out;
}

}  // namespace qx::auth::atproto::oauth
