#pragma once
// HTTP/2 client: cleartext HTTP/2 with prior knowledge over TCP or a fixed unix socket,
// and HTTP/2 over TLS (ALPN "h2"; the certificate check can be switched off). Connections
// are kept per target and shared by concurrent requests (reuse can be switched off).
// All calls block the calling thread; never call them on a reactor thread.
#include <chrono>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/context.h"
#include "platform/base/error.h"
#include "platform/http/headers.h"

namespace platform::http {

class Reactor;
namespace detail {
struct StreamState;
}

struct ClientOptions {
  std::string unix_socket;                       // when set, every connection goes to this socket path
  bool insecure_skip_verify = false;             // TLS: accept any server certificate
  std::string ca_file;                           // TLS trust anchors (PEM); empty: the system's store
  std::chrono::milliseconds connect_timeout{0};  // zero: none of its own
  std::chrono::milliseconds timeout{0};          // whole exchange; zero: none
  bool disable_keep_alives = false;              // a new connection for every request
  // TLS with verification: the certificate must carry one of these names (DNS names, which
  // its wildcards may cover, or one IP literal) among its subject alternative names; empty:
  // the URL's host, also in its subject. `check_name` false checks the chain only.
  std::vector<std::string> tls_names;
  bool check_name = true;
  int max_tls_version = 0;                    // TLS: highest version (TLS1_2_VERSION, ...); 0: the library's
  std::chrono::milliseconds idle_timeout{0};  // a kept connection without a stream closes after this; zero: never
};

// One exchange on its stream. The request body is written with Write and ended with
// CloseSend; the response head is awaited with WaitHead; the response body is read with
// Read until the EOF error, after which Trailer() holds the trailers. Destroying an
// unfinished exchange resets its stream. One thread at a time.
class ClientStream {
 public:
  ClientStream(std::shared_ptr<detail::StreamState> st, std::shared_ptr<void> keep, const Context& ctx);
  ~ClientStream();

  Status Write(std::string_view data);
  void CloseSend();
  Status WaitHead();
  int status() const { return status_; }
  const Headers& header() const { return header_; }
  Result<size_t> Read(std::span<char> buf);
  Result<std::string> ReadAll(size_t max_bytes = 64 << 20);
  Headers Trailer() const;
  void Cancel();

 private:
  std::shared_ptr<detail::StreamState> st_;
  std::shared_ptr<void> keep_;  // the connection, when it is this exchange's alone
  Context::Registration reg_;
  int status_ = 0;
  Headers header_;
};

struct ClientRequest {
  std::string method = "GET";
  std::string url;  // "http://host:port/path?q" or "https://..."; with unix_socket the host is ignored
  Headers header;
  std::string body;
};

class Client {
 public:
  Client(Reactor& reactor, ClientOptions options = {});
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Opens an exchange; the request head is on its way when this returns. `has_body`
  // false ends the request with its head.
  Result<std::unique_ptr<ClientStream>> Open(const Context& ctx, const std::string& method, const std::string& url,
                                             const Headers& header, bool has_body = true);
  // Sends a whole request and waits for the response head.
  Result<std::unique_ptr<ClientStream>> Do(const Context& ctx, const ClientRequest& req);
  // Closes the kept connections.
  void CloseIdleConnections();

  const ClientOptions& options() const;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace platform::http
