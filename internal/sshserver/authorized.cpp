#include "internal/sshserver/authorized.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <strings.h>

#include <array>
#include <cctype>
#include <charconv>
#include <cstring>
#include <span>

#include "internal/storage/core/core.h"
#include "platform/base/format.h"
#include "platform/base/log.h"

namespace qx::sshserver {
namespace {

using platform::Sprintf;

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

std::string_view Trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

// Takes the next blank-separated field off the front of s.
std::string_view NextField(std::string_view& s) {
  while (!s.empty() && IsBlank(s.front())) s.remove_prefix(1);
  size_t n = 0;
  while (n < s.size() && !IsBlank(s[n])) ++n;
  const auto field = s.substr(0, n);
  s.remove_prefix(n);
  return field;
}

bool LooksLikeKeyType(std::string_view s) {
  return s.starts_with("ssh-") || s.starts_with("ecdsa-") || s.starts_with("sk-");
}

// The options sshd knows: those that take a quoted value, and plain flags.
constexpr std::array<std::string_view, 8> kValueOptions = {"command",      "environment", "expiry-time", "from",
                                                           "permitlisten", "permitopen",  "principals",  "tunnel"};
constexpr std::array<std::string_view, 14> kFlagOptions = {
    "agent-forwarding",  "cert-authority", "no-agent-forwarding", "no-port-forwarding", "no-pty",
    "no-touch-required", "no-user-rc",     "no-x11-forwarding",   "port-forwarding",    "pty",
    "restrict",          "user-rc",        "verify-required",     "x11-forwarding"};

bool Known(std::string_view name, std::span<const std::string_view> names) {
  for (auto n : names) {
    if (n == name) return true;
  }
  return false;
}

std::string Lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Reads the comma-separated options at the front of s, up to the first blank outside
// quotes, and removes them from s.
platform::Result<std::vector<KeyOption>> TakeOptions(std::string_view& s) {
  std::vector<KeyOption> options;
  size_t i = 0;
  for (;;) {
    size_t n = i;
    while (n < s.size() && s[n] != '=' && s[n] != ',' && !IsBlank(s[n])) ++n;
    KeyOption opt{Lower(s.substr(i, n - i)), std::nullopt};
    if (opt.name.empty()) return platform::Fail("empty option");
    i = n;
    if (i < s.size() && s[i] == '=') {
      if (!Known(opt.name, kValueOptions)) return platform::Fail(Sprintf("unknown option %q", opt.name));
      if (++i >= s.size() || s[i] != '"') return platform::Fail(Sprintf("option %q: value is not quoted", opt.name));
      std::string value;
      for (++i;; ++i) {
        if (i >= s.size()) return platform::Fail(Sprintf("option %q: missing end quote", opt.name));
        if (s[i] == '\\' && i + 1 < s.size() && s[i + 1] == '"') {
          value += '"';
          ++i;
        } else if (s[i] == '"') {
          ++i;
          break;
        } else {
          value += s[i];
        }
      }
      opt.value = std::move(value);
    } else if (!Known(opt.name, kFlagOptions)) {
      return platform::Fail(Known(opt.name, kValueOptions) ? Sprintf("option %q needs a value", opt.name)
                                                           : Sprintf("unknown option %q", opt.name));
    }
    options.push_back(std::move(opt));
    if (i < s.size() && s[i] == ',') {
      ++i;
      continue;
    }
    if (i < s.size() && !IsBlank(s[i]))
      return platform::Fail(Sprintf("bad character after option %q", options.back().name));
    s.remove_prefix(i);
    return options;
  }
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
  int bits = net->len * 8;
  if (slash != std::string_view::npos) {
    const auto b = pattern.substr(slash + 1);
    auto [end, ec] = std::from_chars(b.data(), b.data() + b.size(), bits);
    if (ec != std::errc() || end != b.data() + b.size() || bits < 0 || bits > net->len * 8) return std::nullopt;
  }
  if (!ip || ip->len != net->len) return false;
  for (int i = 0; i < net->len && bits > 0; ++i, bits -= 8) {
    const unsigned mask = bits >= 8 ? 0xffu : (0xffu << (8 - bits)) & 0xffu;
    if ((ip->bytes[i] & mask) != (net->bytes[i] & mask)) return false;
  }
  return true;
}

// What the options of a matching key say about this client: an empty text admits it.
std::string Refusal(const std::vector<KeyOption>& options, std::string_view client_ip) {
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

platform::Result<AuthorizedKey> ParseAuthorizedKey(std::string_view line) {
  auto rest = Trim(line);
  AuthorizedKey key;
  // Options, when present, come before the key type.
  if (auto probe = rest; !LooksLikeKeyType(NextField(probe))) {
    auto options = TakeOptions(rest);
    if (!options) return std::unexpected(options.error());
    key.options = std::move(*options);
  }
  const auto type = NextField(rest);
  const auto base64 = NextField(rest);
  if (!LooksLikeKeyType(type)) return platform::Fail("no key type found");
  if (base64.empty()) return platform::Fail("no key found");
  key.type = std::string(type);
  key.base64 = std::string(base64);
  return key;
}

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
    const auto text = Trim(user.PublicKey);
    if (text.empty() || text.front() == '#') continue;
    auto key = ParseAuthorizedKey(text);
    if (!key) {
      platform::log::Errorf("Failed to parse key %s %s", text, key.error().message());
      return std::nullopt;
    }
    std::string parse_error;
    const bool equal = checker(key->type, key->base64, &parse_error);
    if (!parse_error.empty()) {
      platform::log::Errorf("Failed to parse key %s %s", text, parse_error);
      return std::nullopt;
    }
    if (!equal) continue;
    if (auto why = Refusal(key->options, client_ip); !why.empty()) {
      platform::log::Warnf("ssh: key of user %s not accepted: %s", user.Id, why);
      continue;
    }
    return user.Id;
  }
  return std::nullopt;
}

}  // namespace qx::sshserver
