#pragma once
// One accepted SSH connection: key exchange, public-key authentication against the stored
// users, the session channel and its requests, then the session handler chain (logging,
// command runner, terminal check, terminal UI), or the subsystem "sftp".
#include <functional>
#include <string>

#include "internal/sftpserver/sftpserver.h"
#include "internal/sshserver/sshserver.h"
#include "platform/base/context.h"

struct ssh_session_struct;

namespace qx::sshserver {

// The client's address and port of a connected socket ("unknown" when it has none); the
// address alone when `with_port` is false.
std::string PeerAddress(int fd, bool with_port = true);

// Serves the connection to its end and frees the session. Blocks; runs on the
// connection's own thread. `ctx` is cancelled when the server cuts the connection. A
// request for the subsystem "sftp" is served by `sftp` and never enters the chain; the
// chain uses `options`. `on_authenticated` is called once the client has authenticated.
void ServeConnection(ssh_session_struct* session, const platform::Context& ctx,
                     const sftpserver::SubsystemHandler& sftp, const Options& options,
                     const std::function<void()>& on_authenticated);

}  // namespace qx::sshserver
