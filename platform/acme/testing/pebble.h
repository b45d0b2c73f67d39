#pragma once
// Tests: a pebble ACME test server on loopback, started with a configuration and a TLS
// certificate of its own in the caller's directory, and stopped (by its process id) when
// the handle goes. Its validation authority connects to "http_port" on loopback for
// HTTP-01 challenges; with `always_valid` it validates nothing.
#include <memory>
#include <string>

#include "platform/base/error.h"

namespace platform::acme::testing {

struct PebbleOptions {
  std::string dir;    // an existing directory owned by the test
  int http_port = 0;  // 0: a free port is picked
  bool always_valid = false;
};

class Pebble {
 public:
  static Result<std::unique_ptr<Pebble>> Start(PebbleOptions options);
  ~Pebble();

  const std::string& directory_url() const { return directory_url_; }
  // PEM file that verifies pebble's own HTTPS certificate.
  const std::string& ca_file() const { return ca_file_; }
  int http_port() const { return http_port_; }
  // The root that pebble signs issued chains with (PEM), from its management interface;
  // needs curl's test CA override set to ca_file().
  Result<std::string> Root() const;

 private:
  Pebble() = default;
  int pid_ = 0;
  std::string directory_url_, ca_file_, management_url_;
  int http_port_ = 0;
};

// A TCP port on 127.0.0.1 that was free a moment ago.
int FreeTcpPort();

}  // namespace platform::acme::testing
