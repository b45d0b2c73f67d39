#pragma once
// One SSH session as the command set and the server's session handlers see it. The SSH
// server implements it over its library; tests implement it in memory.
//
// Threads: a session is used by the one thread that serves it.
#include <cstddef>
#include <span>
#include <string>

#include "platform/base/context.h"
#include "platform/base/error.h"

namespace qx::sshserver::commands {

class Session {
 public:
  virtual ~Session() = default;
  // The command line as the client sent it; empty for a shell session.
  virtual const std::string& RawCommand() const = 0;
  // The session value "userid": the Id of the user whose key matched.
  virtual const std::string& UserId() const = 0;
  // Done when the session ends or the server stops.
  virtual const platform::Context& Context() const = 0;
  // Reads the client's input; 0 at its end.
  virtual platform::Result<size_t> Read(std::span<char> buffer) = 0;
  // Writes to the session's standard output.
  virtual platform::Status Write(std::string_view data) = 0;
  // Writes to the session's error stream.
  virtual platform::Status WriteError(std::string_view data) = 0;
  // False once the client has gone away (checks without waiting).
  virtual bool Alive() = 0;
  // Sends the exit status; the session ends when its handler returns.
  virtual void Exit(int status) = 0;
};

}  // namespace qx::sshserver::commands
