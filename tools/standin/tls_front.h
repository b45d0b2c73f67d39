#pragma once
// TLS termination for a listener with a DownstreamTlsContext: accepts TCP connections,
// picks the certificate by SNI (a DNS name of the certificate, "*." wildcards included;
// the first certificate otherwise), negotiates ALPN, and relays the clear bytes to the
// listener's HTTP server on a private loopback port. PeerFor maps the relay's local
// port back to the real peer for X-Forwarded-For, RBAC and the access log. One thread
// accepts; one thread per connection relays.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/base/error.h"
#include "tools/standin/model.h"

namespace tools::standin {

class TlsFront {
 public:
  // Binds `bind` (TCP) and relays to 127.0.0.1:backend_port. `admit` (when set) is asked
  // for each accepted connection: null closes it at once, else it is kept while it relays.
  static platform::Result<std::unique_ptr<TlsFront>> Start(const Endpoint& bind, const std::vector<TlsCert>& certs,
                                                           const std::vector<std::string>& alpn, int backend_port,
                                                           std::function<std::shared_ptr<void>()> admit = nullptr);
  ~TlsFront();  // stops accepting and closes open relays
  platform::Status UpdateCerts(const std::vector<TlsCert>& certs, const std::vector<std::string>& alpn);
  std::optional<std::string> PeerFor(int relay_port) const;
  int port() const;

  struct Shared;

 private:
  std::shared_ptr<Shared> shared_;
};

}  // namespace tools::standin
