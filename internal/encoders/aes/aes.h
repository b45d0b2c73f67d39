#pragma once
// Stored-value encryption of the configuration database's texts (entities, sessions,
// settings). With a passphrase every stored value is
//   "!" + Base64(salt) + ":" + Base64(IV || AES-256-CBC(PKCS#7(text)))
// with the key from PBKDF2-HMAC-SHA-256(passphrase, salt, 4096 iterations, 32 bytes) and
// a fresh random 16-byte IV per value (standard Base64 with padding). Without one values
// are stored as they are; a value says by its first character ("!") whether it is
// encrypted, so plain and encrypted values can stand side by side.
//
// Process-wide state: the passphrase (set once by start-up, before the databases open)
// and the process salt (16 random bytes drawn on first use, never changed). Both
// operations are thread-safe. Derived keys are cached per salt (at most kMaxCachedKeys),
// so a process derives one key for its own salt instead of one per value.
// Errors have kind kEncryption; nothing here logs a passphrase, key or value.
#include <string>
#include <string_view>

#include "platform/base/error.h"

namespace qx::encoders::aes {

inline constexpr size_t kSaltBytes = 16;
inline constexpr size_t kMaxCachedKeys = 256;

// Process-wide: one passphrase per running qx; every store reads it.
// Stores the passphrase; empty means no encryption. Clears the key cache.
void SetPassphrase(std::string_view passphrase);
bool HasPassphrase();

// Process-wide: one salt per running qx, so one key is derived for everything it writes.
// The process salt (kSaltBytes raw bytes). If the random source fails when it is drawn,
// "Error generating salt: %v" is logged at error level and the salt stays all zero.
const std::string& ProcessSalt();

// The stored form of `text`: the text itself without a passphrase, else the encrypted
// form above. Fails only when key derivation, the cipher or the random source fails.
platform::Result<std::string> EncryptString(std::string_view text);

// The text of a stored value. Texts that are not in the encrypted form (empty, not
// starting with "!", or not exactly two ":"-separated parts after it) come back unchanged
// without error. Errors: bad Base64; "database is encrypted and requires a passphrase";
// "ciphertext too short" (less than IV plus one block); a length that is not a multiple
// of the block size; bad padding (the usual sign of a wrong passphrase). On failure the
// caller still holds the stored form and keeps it where it only logs the error.
platform::Result<std::string> DecryptString(std::string_view stored);

// Standard Base64 with padding (used for the stored form; exposed for tests and peers).
std::string Base64Encode(std::string_view bytes);
// Strict about the alphabet and padding; line breaks are skipped. Error:
// "illegal base64 data at input byte %d".
platform::Result<std::string> Base64Decode(std::string_view text);

}  // namespace qx::encoders::aes
