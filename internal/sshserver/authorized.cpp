#include "internal/sshserver/authorized.h"

#include <cctype>
#include <vector>

#include "internal/storage/core/core.h"
#include "platform/base/log.h"

namespace qx::sshserver {
namespace {

std::vector<std::string_view> Fields(std::string_view line) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    size_t j = i;
    while (j < line.size() && line[j] != ' ' && line[j] != '\t') ++j;
    if (j > i) out.push_back(line.substr(i, j - i));
    i = j;
  }
  return out;
}

bool LooksLikeKeyType(std::string_view s) {
  return s.starts_with("ssh-") || s.starts_with("ecdsa-") || s.starts_with("sk-");
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

}  // namespace

std::optional<AuthorizedKey> SplitAuthorizedKey(std::string_view line) {
  auto f = Fields(Trim(line));
  // Options, when present, come before the key type.
  size_t at = (!f.empty() && !LooksLikeKeyType(f[0]) && f.size() >= 3) ? 1 : 0;
  if (f.size() < at + 2 || !LooksLikeKeyType(f[at])) return std::nullopt;
  return AuthorizedKey{std::string(f[at]), std::string(f[at + 1])};
}

std::optional<std::string> IsAuthorized(const platform::Context& ctx, const KeyChecker& checker) {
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
    auto key = SplitAuthorizedKey(text);
    std::string parse_error;
    if (!key) {
      platform::log::Errorf("Failed to parse key %s %s", text, "no key type and key found");
      return std::nullopt;
    }
    const bool equal = checker(key->type, key->base64, &parse_error);
    if (!parse_error.empty()) {
      platform::log::Errorf("Failed to parse key %s %s", text, parse_error);
      return std::nullopt;
    }
    if (equal) return user.Id;
  }
  return std::nullopt;
}

}  // namespace qx::sshserver
