#pragma once
// The terminal UI of one interactive SSH session (a shell request with a pseudo-terminal).
#include <string>

#include "internal/sshserver/sshserver.h"
#include "platform/base/context.h"
#include "platform/tui/color.h"

struct ssh_session_struct;
struct ssh_channel_struct;

namespace qx::sshserver {

// What the client told of its terminal.
struct TerminalRequest {
  int width = 0;          // cells
  int height = 0;         // cells
  std::string term;       // TERM of the pty request
  std::string colorterm;  // COLORTERM when the client sent it
};

// The colour profile a client's terminal reports: COLORTERM "truecolor"/"24bit" → true
// colour; a TERM with "256color" → 256 colours; "dumb" or none → none; else 16 colours.
platform::tui::Profile ClientProfile(const TerminalRequest& req);
// "Ascii", "ANSI", "ANSI256", "TrueColor".
std::string ProfileName(platform::tui::Profile p);

// Runs the terminal UI on the session's channel until the operator quits, another session
// replaces it, the client goes away or ctx ends. Blocks the session's thread, which makes
// every libssh call; the program's loop runs on a thread of its own and only queues its
// output, so a client that stops reading never holds the loop (or anyone posting to it):
// past 1 MiB of unread output the session is ended and its connection cut. `make` builds
// the program's model. False when no terminal UI is available (no `make`; the client is
// told so) or the session was ended that way.
bool RunTerminalUi(ssh_session_struct* session, ssh_channel_struct* channel, const TerminalRequest& req,
                   const platform::Context& ctx, const TerminalModelFactory& make);

}  // namespace qx::sshserver
