#pragma once
// The SSH server's host key: the setting "host-key" holds a private key as PEM text. The
// server makes an Ed25519 key (PKCS#8, "PRIVATE KEY") on first start and keeps it; a
// configuration may store any PEM private key instead.
//
// Threads: GetHostKey and GetOrCreateHostKey block on the configuration database; call
// them from a worker thread. LoadableHostKey is pure.
#include <string>
#include <string_view>

#include "platform/base/context.h"
#include "platform/base/error.h"

namespace qx::sshserver {

// The stored PEM text in a read-only transaction "ssh get host key"; the empty text when
// the setting is missing or empty.
platform::Result<std::string> GetHostKey(const platform::Context& ctx);

// The stored PEM text, or a new Ed25519 key stored under "host-key" in a read/write
// transaction "ssh create host key". A key that cannot be read is never replaced.
platform::Result<std::string> GetOrCreateHostKey(const platform::Context& ctx);

// A new Ed25519 private key as a PKCS#8 PEM block.
platform::Result<std::string> GenerateEd25519Pem();

// The key text in a form the SSH library loads: a PKCS#8 Ed25519 key becomes an
// "OPENSSH PRIVATE KEY" block (the library reads Ed25519 only in that form); any other
// text is returned unchanged. Fails only on a PKCS#8 Ed25519 key it cannot take apart.
platform::Result<std::string> LoadableHostKey(std::string_view pem);

}  // namespace qx::sshserver
