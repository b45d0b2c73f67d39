#pragma once
// Test support: a grpcio program (envoy_peer.py, with messages compiled from our proto
// files) that plays Envoy's side of the discovery streams, driven one command line at a
// time (the commands are listed in envoy_peer.py). Test code only.
#include <sys/types.h>

#include <cstdio>
#include <string>

namespace qx::envoy::xds::peer {

class Peer {
 public:
  // Connects to the controller socket at `socket_path`.
  explicit Peer(const std::string& socket_path);
  ~Peer();
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;

  // Sends one command and returns its answer line (without the line end), or
  // "<peer ended>" when the program has gone.
  std::string Do(const std::string& command);

 private:
  pid_t pid_ = -1;
  FILE* to_ = nullptr;
  FILE* from_ = nullptr;
};

}  // namespace qx::envoy::xds::peer
