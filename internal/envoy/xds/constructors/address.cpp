/*
 * Wraps a socket path or a host and port in Envoy's address message, with both TCP forms sharing
 * one helper and differing only in the host they bind.
 */
#include "internal/envoy/xds/constructors/address.h"

namespace qx::envoy::xds::constructors::address {
namespace {

::envoy::config::core::v3::Address Tcp(const std::string& host, uint32_t port) {
  ::envoy::config::core::v3::Address a;
  // Address is a oneof: touching this member selects the TCP form.
  auto* sa = a.mutable_socket_address();
  sa->set_address(host);
  sa->set_port_value(port);
  return a;
}

}  // namespace

::envoy::config::core::v3::Address Pipe(const std::string& path) {
  ::envoy::config::core::v3::Address a;
  a.mutable_pipe()->set_path(path);
  return a;
}

::envoy::config::core::v3::Address SocketAddress(uint32_t port) { return Tcp("0.0.0.0", port); }

::envoy::config::core::v3::Address LoopbackSocketAddress(uint32_t port) { return Tcp("127.0.0.1", port); }

}  // namespace qx::envoy::xds::constructors::address
