/*
 * Parses authorized-keys lines and tests whether public keys decode. CheckUserKeys hands each
 * user's text to CheckPublicKey, which lets blank and commented text pass and runs the rest
 * through ParseAuthorizedKey and then libssh. The parser works on a string view that shrinks from
 * the front: options first when the line does not open with a key type, then the type, then the
 * key data. Words from the line enter error texts only through QuoteKeyWord.
 */
#include "internal/config/sshkey.h"

#include <libssh/libssh.h>

#include <array>
#include <cctype>
#include <span>

#include "platform/base/format.h"

namespace qx::config {
namespace {

using platform::Sprintf;

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

// Strips line ends as well as blanks, unlike NextField, which splits on space and tab only. The
// cast matters because std::isspace is undefined for negative char values.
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

// A prefix test only: "ssh-foo" passes here and in ParseAuthorizedKey, and is refused later by
// KeyProblem. An option name with one of these prefixes would be taken for a key type.
bool LooksLikeKeyType(std::string_view s) {
  return s.starts_with("ssh-") || s.starts_with("ecdsa-") || s.starts_with("sk-");
}

// The options sshd knows: those that take a quoted value, and plain flags.
constexpr std::array<std::string_view, 8> kValueOptions = {"command",      "environment", "expiry-time", "from",
                                                           "permitlisten", "permitopen",  "principals",  "tunnel"};
// Entries in both tables must be lower case, since TakeOptions lowers a name before looking it up.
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
    // Catches a leading, doubled or trailing comma, as in "no-pty, ssh-rsa AAAA", and also an
    // empty line.
    if (opt.name.empty()) return platform::Fail("empty option");
    const auto name = QuoteKeyWord(opt.name);
    i = n;
    if (i < s.size() && s[i] == '=') {
      // A flag given a value, such as no-pty="x", ends here as unknown because only the value
      // table is consulted.
      if (!Known(opt.name, kValueOptions)) return platform::Fail(Sprintf("unknown option %s", name));
      if (++i >= s.size() || s[i] != '"') return platform::Fail(Sprintf("option %s: value is not quoted", name));
      std::string value;
      for (++i;; ++i) {
        if (i >= s.size()) return platform::Fail(Sprintf("option %s: missing end quote", name));
        // Only \" is an escape; a backslash before another character stays in the value. Commas
        // and blanks are plain text here, so from="a,b" yields the single value a,b.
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
      return platform::Fail(Known(opt.name, kValueOptions) ? Sprintf("option %s needs a value", name)
                                                           : Sprintf("unknown option %s", name));
    }
    options.push_back(std::move(opt));
    if (i < s.size() && s[i] == ',') {
      ++i;
      continue;
    }
    // Reached only after a quoted value, as in command="x"y, because a flag name already ends at a
    // comma, a blank or the end of the line.
    if (i < s.size() && !IsBlank(s[i])) return platform::Fail(Sprintf("bad character after option %s", name));
    // s is shortened only on success; the blank after the options stays for NextField to skip.
    s.remove_prefix(i);
    return options;
  }
}

// A private key in any of the forms an operator may paste: PEM armour, PuTTY's file, or
// the Base64 body of an OpenSSH private key ("openssh-key-v1").
bool LooksPrivate(std::string_view text) {
  if (text.find("PRIVATE KEY") != std::string_view::npos) return true;
  if (text.find("PuTTY-User-Key-File") != std::string_view::npos) return true;
  return text.find("b3BlbnNzaC1rZXktdjE") != std::string_view::npos;
}

// Why the text is no usable public key, or empty when it is one.
std::string KeyProblem(std::string_view text) {
  // Goes from cheap to costly: line syntax, then the type name, then the decoding of the key data,
  // so the message names the first stage that failed.
  auto key = ParseAuthorizedKey(text);
  if (!key) return key.error().message();
  const auto type = ssh_key_type_from_name(key->type.c_str());
  if (type == SSH_KEYTYPE_UNKNOWN) return Sprintf("unknown key type %s", QuoteKeyWord(key->type));
  ssh_key decoded = nullptr;
  if (ssh_pki_import_pubkey_base64(key->base64.c_str(), type, &decoded) != SSH_OK || decoded == nullptr) {
    return Sprintf("the key data does not decode as %s", QuoteKeyWord(key->type));
  }
  // The decoded key serves only as proof that the data is readable; libssh allocated it, so it
  // must be freed here.
  ssh_key_free(decoded);
  return "";
}

}  // namespace

std::string QuoteKeyWord(std::string_view word) {
  // The limit keeps out pasted key data: a 68-character Base64 body gives "(a word of 68
  // characters)" instead of its text.
  constexpr size_t kMaxName = 40;
  bool plain = !word.empty() && word.size() <= kMaxName;
  for (char c : word) {
    plain = plain && (std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_' || c == '.' || c == '@');
  }
  if (plain) return platform::Quote(word);
  return Sprintf("(a word of %d characters)", static_cast<int64_t>(word.size()));
}

platform::Result<AuthorizedKey> ParseAuthorizedKey(std::string_view line) {
  auto rest = Trim(line);
  // The probe is a copy, so looking at the first word does not consume it from rest.
  AuthorizedKey key;
  // Options, when present, come before the key type.
  if (auto probe = rest; !LooksLikeKeyType(NextField(probe))) {
    auto options = TakeOptions(rest);
    if (!options) return std::unexpected(options.error());
    key.options = std::move(*options);
  }
  const auto type = NextField(rest);
  const auto base64 = NextField(rest);
  // Checked again because the word after the options may be missing or something else: "no-pty"
  // alone parses as an option and then fails here.
  if (!LooksLikeKeyType(type)) return platform::Fail("no key type found");
  if (base64.empty()) return platform::Fail("no key found");
  key.type = std::string(type);
  key.base64 = std::string(base64);
  return key;
}

bool SkippedKey(std::string_view text) {
  text = Trim(text);
  return text.empty() || text.front() == '#';
}

platform::Status CheckPublicKey(std::string_view text) {
  if (SkippedKey(text)) return {};
  // LooksPrivate is consulted only after a problem was found, so a valid public key whose comment
  // contains "PRIVATE KEY" is still accepted.
  const auto problem = KeyProblem(text);
  if (problem.empty()) return {};
  if (LooksPrivate(text)) return platform::Fail("this is a private key; give the public key (the .pub file)");
  return platform::Fail(problem);
}

platform::Status CheckUserKeys(const Config& config) {
  for (const auto& user : config.Users) {
    if (auto ok = CheckPublicKey(user.PublicKey); !ok) {
      return platform::Fail(Sprintf("user %q: public_key: %s", user.Id, ok.error().message()),
                            platform::ErrorKind::kInvalidArgument);
    }
  }
  return {};
}

}  // namespace qx::config
