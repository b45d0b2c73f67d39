#pragma once
// The ACME HTTP-01 challenge responder: while one certificate request presents its
// challenge, a small HTTP/1.1 server on a unix socket (the run directory's "acme",
// reached by Envoy's ".builtin:acme" cluster for "/.well-known/acme-challenge/" under
// every ingress host) answers the authority's GET with the key authorization.
//
// One ProviderServer serves one challenge: idle before Present, serving between Present
// and CleanUp, done after CleanUp (listener closed, socket file removed, serving thread
// joined). Present and CleanUp are called by the ACME client's thread; requests run on
// the HTTP server's handler threads. Its three log lines go to standard error through a
// plain line logger (local date and time first), not the levelled process logger; the key
// authorization itself is never logged.
#include <sys/types.h>

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/acme/acme.h"
#include "platform/base/error.h"

namespace platform::http {
class Request;
class Server;
}  // namespace platform::http

namespace qx::httpservers::http01 {

// How a request's target domain is read.
class DomainMatcher {
 public:
  virtual ~DomainMatcher() = default;
  virtual bool Matches(const platform::http::Request& r, std::string_view domain) const = 0;
  virtual std::string Name() const = 0;  // used in the warning line
};

class ProviderServer : public platform::acme::Http01Provider {
 public:
  ProviderServer(std::string network, std::string address, mode_t socket_mode);
  ~ProviderServer() override;  // cleans up when still serving

  // Errors: "could not start HTTP server for challenge: %w" (kind of the listen error),
  // "chmod %s: %w" (the listener is then closed again).
  platform::Status Present(const std::string& domain, const std::string& token,
                           const std::string& key_authorization) override;
  // Closes the listener and waits for the serving thread; returns at once when nothing
  // serves. Never fails.
  void CleanUp(const std::string& domain, const std::string& token, const std::string& key_authorization) override;

  const std::string& GetAddress() const { return address_; }
  // "" or "Host": the Host header; "Forwarded": the host parameter of the first Forwarded
  // element; any other name: the first value of that header. Call before Present.
  void SetProxyHeader(std::string_view name);

 private:
  struct Serving;
  std::string network_;
  std::string address_;
  mode_t socket_mode_;
  std::unique_ptr<DomainMatcher> matcher_;
  std::unique_ptr<Serving> serving_;
};

// A provider on a unix socket with the Host-header matcher.
std::unique_ptr<ProviderServer> NewUnixProviderServer(std::string socket_path, mode_t socket_mode);

// Whether `source` (a Host value or similar) begins with the domain; an IPv6 domain is
// compared in square brackets.
bool MatchDomain(std::string_view source, std::string_view domain);

// RFC 7239 Forwarded header: a list of elements, each a map from lower-case parameter name
// to value. Errors: "unexpected quoted string as pos %d", "invalid token character at
// pos %d: %c", "unterminated quoted-string at pos %d".
platform::Result<std::vector<std::map<std::string, std::string>>> ParseForwardedHeader(std::string_view value);

}  // namespace qx::httpservers::http01
