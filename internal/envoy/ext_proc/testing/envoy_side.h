#pragma once
// EnvoySide: Envoy's side of the external-processing callout, for tests and benchmarks.
// One HTTP/2 connection to a unix socket, driven by a thread of its own as Envoy's
// worker drives its callout connection: many Process streams multiplexed, each sending
// framed messages and getting framed answers.
//
// Every callback runs on the connection's thread, and so may every call made from one;
// from other threads use Post. Byte strings are gRPC message payloads (unframed).
#include <functional>
#include <memory>
#include <string>

namespace qx::envoy::ext_proc::testing {

class EnvoySide {
 public:
  struct Callbacks {
    // An answer arrived on the stream.
    std::function<void(int stream, std::string payload)> on_message;
    // The stream ended: the grpc-status trailer ("" when none) and the HTTP/2 error
    // code (0 when it ended cleanly).
    std::function<void(int stream, const std::string& grpc_status, unsigned error_code)> on_close;
  };

  // Connects; false from ok() when that failed.
  EnvoySide(const std::string& socket_path, Callbacks callbacks);
  ~EnvoySide();
  EnvoySide(const EnvoySide&) = delete;
  EnvoySide& operator=(const EnvoySide&) = delete;

  bool ok() const;
  // Runs fn on the connection's thread.
  void Post(std::function<void()> fn);
  // On the connection's thread: opens a Process stream (its id; negative on failure),
  // sends a message on it, ends the sending side.
  int Open();
  void Send(int stream, const std::string& payload);
  void CloseSend(int stream);

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace qx::envoy::ext_proc::testing
