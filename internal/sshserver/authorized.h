#pragma once
// The public-key check of the SSH server: a key that a client offers is admitted when it
// equals the key of a stored `User` record.
//
// Threads: IsAuthorized blocks on the configuration database; it runs on session threads.
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/base/context.h"

namespace qx::sshserver {

// Compares one stored key, given as its type name and Base64 body, with the offered key.
// Returns false also when the stored key does not parse; `parse_error` then names why.
using KeyChecker = std::function<bool(std::string_view type, std::string_view base64, std::string* parse_error)>;

// The Id of the first user (in id order) whose stored key the checker accepts, or none.
// Users whose key is blank or starts with "#" are skipped. No database connection, a
// listing error or a stored key that does not parse refuses the attempt (and logs why).
std::optional<std::string> IsAuthorized(const platform::Context& ctx, const KeyChecker& checker);

// The key type and Base64 body of an authorized-keys line ("[options] type base64 [comment]").
struct AuthorizedKey {
  std::string type;
  std::string base64;
};
std::optional<AuthorizedKey> SplitAuthorizedKey(std::string_view line);

}  // namespace qx::sshserver
