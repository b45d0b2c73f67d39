/*
 * Finds the stored user whose SSH key a client offers and checks that the key's options admit that
 * client. IsAuthorized walks the users, parses each key, lets the caller's checker compare it with
 * the offered one, and passes a match to Refusal. Refusal uses MatchFromPatterns for "from" lists,
 * where a pattern counts as an address or network if it parses as one and as a wildcard otherwise.
 * A database error or a key that does not parse ends the search without a user.
 */
#include "internal/sshserver/authorized.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cctype>
#include <charconv>

#include "internal/config/sshkey.h"
#include "internal/storage/core/core.h"
#include "platform/base/format.h"
#include "platform/base/log.h"

namespace qx::sshserver {
namespace {

using platform::Sprintf;

// The casts are needed because std::isspace is undefined for negative char values.
std::string_view Trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

// Shell-style match of "*" and "?", case-insensitive; iterative.
bool Wildcard(std::string_view text, std::string_view pattern) {
  size_t t = 0, p = 0, star_p = std::string_view::npos, star_t = 0;
  while (t < text.size()) {
    if (p < pattern.size() && (pattern[p] == '?' || std::tolower(static_cast<unsigned char>(pattern[p])) ==
                                                        std::tolower(static_cast<unsigned char>(text[t])))) {
      ++p;
      ++t;
    } else if (p < pattern.size() && pattern[p] == '*') {
      star_p = p++;
      star_t = t;
    } else if (star_p != std::string_view::npos) {
      p = star_p + 1;
      t = ++star_t;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

// An address in network order with its length in bytes (4 or 16).
struct Address {
  unsigned char bytes[16] = {};
  int len = 0;
};

std::optional<Address> ParseAddress(std::string_view text) {
  const std::string s(text);
  Address a;
  if (::inet_pton(AF_INET, s.c_str(), a.bytes) == 1) {
    a.len = 4;
    return a;
  }
  if (::inet_pton(AF_INET6, s.c_str(), a.bytes) == 1) {
    a.len = 16;
    return a;
  }
  return std::nullopt;
}

// "addr" or "addr/bits": nullopt when the pattern is not of that form, else whether ip is
// inside the network.
std::optional<bool> MatchNetwork(std::string_view pattern, const std::optional<Address>& ip) {
  const auto slash = pattern.find('/');
  auto net = ParseAddress(pattern.substr(0, slash));
  if (!net) return std::nullopt;
  // Without a "/bits" part the full length stays in force, so the address must match exactly.
  int bits = net->len * 8;
  if (slash != std::string_view::npos) {
    const auto b = pattern.substr(slash + 1);
    auto [end, ec] = std::from_chars(b.data(), b.data() + b.size(), bits);
    if (ec != std::errc() || end != b.data() + b.size() || bits < 0 || bits > net->len * 8) return std::nullopt;
  }
  // Addresses of different families never match, and a client address that did not parse is in no
  // network.
  if (!ip || ip->len != net->len) return false;
  for (int i = 0; i < net->len && bits > 0; ++i, bits -= 8) {
    const unsigned mask = bits >= 8 ? 0xffu : (0xffu << (8 - bits)) & 0xffu;
    if ((ip->bytes[i] & mask) != (net->bytes[i] & mask)) return false;
  }
  return true;
}

// What the options of a matching key say about this client: an empty text admits it.
std::string Refusal(const std::vector<config::KeyOption>& options, std::string_view client_ip) {
  // The first refusal ends the loop, so with several "from" options each one has to admit the
  // client.
  for (const auto& o : options) {
    if (o.name == "from" && !MatchFromPatterns(*o.value, client_ip)) {
      return Sprintf("client address %s is not in its \"from\" list", client_ip);
    }
    // A forced command, no terminal, certificate trust and user verification restrict the
    // session in ways this server does not implement; admitting the key would drop them.
    if (o.name == "command" || o.name == "no-pty" || o.name == "restrict" || o.name == "cert-authority" ||
        o.name == "principals" || o.name == "verify-required" || o.name == "expiry-time") {
      return Sprintf("option %q is not supported", o.name);
    }
  }
  return "";
}

}  // namespace

bool MatchFromPatterns(std::string_view patterns, std::string_view ip) {
  const auto address = ParseAddress(ip);
  bool matched = false;
  while (!patterns.empty()) {
    const auto comma = patterns.find(',');
    auto pattern = Trim(patterns.substr(0, comma));
    patterns = comma == std::string_view::npos ? std::string_view() : patterns.substr(comma + 1);
    const bool negated = pattern.starts_with('!');
    if (negated) pattern.remove_prefix(1);
    if (pattern.empty()) continue;
    // The wildcard result counts only when the pattern is not a network, as with "10.*"; a network
    // that does not contain the address stays a miss.
    const bool hit = MatchNetwork(pattern, address).value_or(Wildcard(ip, pattern));
    if (hit && negated) return false;
    matched = matched || hit;
  }
  return matched;
}

std::optional<std::string> IsAuthorized(const platform::Context& ctx, const KeyChecker& checker,
                                        std::string_view client_ip) {
  auto rx = storage::core::ReadOnlyConnection(ctx, "ssh user authorization");
  if (!rx) return std::nullopt;
  storage::core::ReadOnlyScope scope(*rx);
  auto users = storage::core::ListUsers(*rx);
  if (!users) {
    platform::log::Errorf("Failed to read authorized keys %s", users.error());
    return std::nullopt;
  }
  for (const auto& user : *users) {
    // Has to come before parsing, because a key that fails to parse ends the whole search.
    if (config::SkippedKey(user.PublicKey)) continue;
    // The key text is never logged: a pasted private key would land in the log.
    auto key = config::ParseAuthorizedKey(user.PublicKey);
    if (!key) {
      platform::log::Errorf("Failed to parse key of user %q: %s", user.Id, key.error().message());
      return std::nullopt;
    }
    std::string parse_error;
    const bool equal = checker(key->type, key->base64, &parse_error);
    // Checked before `equal`, since a false result alone could also mean that the checker failed
    // to read the key.
    if (!parse_error.empty()) {
      platform::log::Errorf("Failed to parse key of user %q: %s", user.Id, parse_error);
      return std::nullopt;
    }
    if (!equal) continue;
    if (auto why = Refusal(key->options, client_ip); !why.empty()) {
      platform::log::Warnf("ssh: key of user %s not accepted: %s", user.Id, why);
      // The search goes on because another user may hold the same key with options that admit this
      // client; the first such user in list order is returned.
      continue;
    }
    return user.Id;
  }
  return std::nullopt;
}

}  // namespace qx::sshserver
