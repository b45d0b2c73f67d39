#pragma once
// The authorized-keys line of a `User`: its parser (the SSH server's login check reads
// stored keys with it) and the check every import runs before it stores a user.
//
// Threads: caller's thread, no state.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/config/config.h"
#include "platform/base/error.h"

namespace qx::config {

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
// unterminated quote, a missing key type or key). The error never quotes the line beyond
// a word that reads as an option or key-type name.
platform::Result<AuthorizedKey> ParseAuthorizedKey(std::string_view line);

// True when the text is a key the login check skips: blank, or a "#" comment.
bool SkippedKey(std::string_view text);

// Checks a public-key text as the login check reads it: the line parses, its key type is
// known and its key data decodes as that type. A private key is refused as such. Skipped
// keys (SkippedKey) pass. The error says why without quoting the key.
platform::Status CheckPublicKey(std::string_view text);

// CheckPublicKey for every user of `config`; the first failure names the user.
platform::Status CheckUserKeys(const Config& config);

// `word` in double quotes when it reads as an option or key-type name (short, of letters,
// digits and "-_.@"), else a neutral description: key text never reaches a message.
std::string QuoteKeyWord(std::string_view word);

}  // namespace qx::config
