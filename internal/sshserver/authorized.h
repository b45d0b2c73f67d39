#pragma once
// The public-key check of the SSH server: a key that a client offers is admitted when it
// equals the key of a stored `User` record and the options stored with that key allow the
// client.
//
// Threads: IsAuthorized blocks on the configuration database; it runs on session threads.
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/context.h"
#include "platform/base/error.h"

namespace qx::sshserver {

// Compares one stored key, given as its type name and Base64 body, with the offered key.
// Returns false also when the stored key does not parse; `parse_error` then names why.
using KeyChecker = std::function<bool(std::string_view type, std::string_view base64, std::string* parse_error)>;

// The Id of the first user (in id order) whose stored key the checker accepts and whose
// key options admit a client at `client_ip`, or none. Users whose key is blank or starts
// with "#" are skipped. No database connection, a listing error or a stored key that does
// not parse refuses the attempt (and logs why). Of the key options, "from" is checked
// against `client_ip`; a key carrying an option that would restrict a session in a way
// this server cannot honour (a forced command, no terminal, certificates) is never
// admitted, and the rest concern features the server does not offer.
std::optional<std::string> IsAuthorized(const platform::Context& ctx, const KeyChecker& checker,
                                        std::string_view client_ip);

// One option of an authorized-keys line: the name in lower case and, for options that
// take one, the value with its quotes and escapes removed.
struct KeyOption {
  std::string name;
  std::optional<std::string> value;
  bool operator==(const KeyOption&) const = default;
};

// An authorized-keys line: "[options] type base64 [comment]", where options are
// comma-separated names, some with a double-quoted value (`\"` escapes a quote; blanks
// are allowed inside quotes), as sshd reads them.
struct AuthorizedKey {
  std::vector<KeyOption> options;
  std::string type;
  std::string base64;
};
// The parsed line, or an error naming what is wrong (an unknown or malformed option, an
// unterminated quote, a missing key type or key).
platform::Result<AuthorizedKey> ParseAuthorizedKey(std::string_view line);

// True when `ip` (a textual IPv4 or IPv6 address) matches the pattern list of a "from"
// option: comma-separated patterns with "*" and "?" wildcards or address/bits, each
// negated by a leading "!"; a negated match refuses outright.
bool MatchFromPatterns(std::string_view patterns, std::string_view ip);

}  // namespace qx::sshserver
