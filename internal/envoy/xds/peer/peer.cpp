/*
 * Starts a Python child with its standard input and output on two pipes, then exchanges one line
 * each way per Do call. Do blocks until the answer line arrives and takes no lock, so calls must
 * not overlap.
 */
#include "internal/envoy/xds/peer/peer.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>

namespace qx::envoy::xds::peer {

Peer::Peer(const std::string& socket_path) {
  int in[2], out[2];
  // Close-on-exec keeps the parent's pipe ends out of the new program, while the copies dup2 makes
  // do not carry the flag. If the child held the write end of its own input, closing `to_` would
  // not end that input.
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) std::abort();
  pid_ = ::fork();
  if (pid_ == 0) {
    ::dup2(in[0], 0);
    ::dup2(out[1], 1);
    ::setenv("PYTHONPATH", QX_ENVOY_PEER_PY_DIR, 1);
    // Debian's interpreter: it has python3-grpcio, the first python3 on PATH may not.
    ::execl("/usr/bin/python3", "python3", QX_ENVOY_PEER_SCRIPT, socket_path.c_str(), nullptr);
    ::_exit(127);
  }
  ::close(in[0]);
  ::close(out[1]);
  to_ = ::fdopen(in[1], "w");
  from_ = ::fdopen(out[0], "r");
}

Peer::~Peer() {
  std::fclose(to_);  // the end of its input ends the peer
  std::fclose(from_);
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, nullptr, 0);
}

std::string Peer::Do(const std::string& command) {
  std::fprintf(to_, "%s\n", command.c_str());
  // Without the flush the command could stay in the stdio buffer while fgets waits for its answer.
  std::fflush(to_);
  char buf[1 << 16];
  if (!std::fgets(buf, sizeof buf, from_)) return "<peer ended>";
  std::string line(buf);
  if (!line.empty() && line.back() == '\n') line.pop_back();
  return line;
}

}  // namespace qx::envoy::xds::peer
