#pragma once
// One accepted SSH connection: key exchange, public-key authentication against the stored
// users, the session channel and its requests, then the session handler chain (logging,
// command runner, terminal check, terminal UI).
#include "platform/base/context.h"

struct ssh_session_struct;

namespace qx::sshserver {

// Serves the connection to its end and frees the session. Blocks; runs on the
// connection's own thread. `ctx` is cancelled when the server cuts the connection.
void ServeConnection(ssh_session_struct* session, const platform::Context& ctx);

}  // namespace qx::sshserver
