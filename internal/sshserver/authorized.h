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

#include "platform/base/context.h"
#include "platform/base/error.h"

namespace qx::sshserver {

// Compares one stored key, given as its type name and Base64 body, with the offered key.
// Returns false also when the stored key does not parse; `parse_error` then names why.
using KeyChecker = std::function<bool(std::string_view type, std::string_view base64, std::string* parse_error)>;

// The Id of the first user (in id order) whose stored key the checker accepts and whose
// key options admit a client at `client_ip`, or none. Users whose key is blank or starts
// with "#" are skipped. No database connection, a listing error or a stored key that does
// not parse refuses the attempt (and logs why, naming the user, never the key text). Of the key options, "from" is
// checked against `client_ip`; a key carrying an option that would restrict a session in a way this server cannot
// honour (a forced command, no terminal, certificates) is never admitted, and the rest concern features the server does
// not offer.
std::optional<std::string> IsAuthorized(const platform::Context& ctx, const KeyChecker& checker,
                                        std::string_view client_ip);

// True when `ip` (a textual IPv4 or IPv6 address) matches the pattern list of a "from"
// option: comma-separated patterns with "*" and "?" wildcards or address/bits, each
// negated by a leading "!"; a negated match refuses outright.
bool MatchFromPatterns(std::string_view patterns, std::string_view ip);

}  // namespace qx::sshserver
