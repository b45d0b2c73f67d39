#pragma once
// The SSH subsystem "sftp": an SFTP (version 3) request server over one session channel
// that hands every request to the SFTP view's handlers (handler.h).
//
// Threads: the handler runs on the SSH connection's own thread and blocks until the
// client ends the subsystem or the connection goes.
#include <functional>
#include <string>

#include "platform/base/context.h"

struct ssh_session_struct;
struct ssh_channel_struct;

namespace qx::sftpserver {

// Serves one SFTP session on an open channel whose "sftp" subsystem request has been
// accepted. Returns when the client's input ends or the connection fails; a failure is
// written to the channel's error stream as "sftp: " and the error. The caller closes and
// frees the channel afterwards.
using SubsystemHandler = std::function<void(ssh_session_struct*, ssh_channel_struct*, const platform::Context&)>;

// What follows an upload's close: the terminal UI's reload (only after a stored upload)
// and the control plane's configuration update (after every close that did not fail).
// Start-up binds them; an empty one does nothing.
struct UploadHooks {
  std::function<void()> reload;
  std::function<void()> update;
};

// The handler for the subsystem "sftp"; `root` is the absolute working directory at the
// server's start, the only directory that paths outside the virtual tree reach.
SubsystemHandler Subsystem(std::string root, UploadHooks hooks);

}  // namespace qx::sftpserver
