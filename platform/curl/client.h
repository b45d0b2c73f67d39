#pragma once
// Outgoing HTTP/HTTPS requests to outside services (Nomad, Vault, OAuth and ATProto peers,
// token endpoints), on libcurl.
//
// Every request opens its own connection (none is reused), is bounded by the client's time
// limit (connecting, sending and reading the whole body), ignores proxy settings of the
// environment, follows no redirects (unless asked), speaks only http and https, and checks TLS peers
// against the system trust store. The request context cancels it at once.
//
// Blocking: a request runs on the caller's thread until the answer is read, the time limit
// passes or the context ends. Do not call from a reactor thread. A Client is immutable
// after construction and may be shared between threads.
#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/base/context.h"
#include "platform/base/error.h"

namespace platform::curl {

struct Header {
  std::string name;
  std::string value;
};

struct Options {
  // Whole request, body included; zero means no limit besides the context.
  std::chrono::milliseconds timeout = std::chrono::seconds(60);
  // Largest body read; a longer body fails the request. 0 = no limit.
  size_t max_body_bytes = 0;
  // Follow up to 10 redirects (http and https only); off by default.
  bool follow_redirects = false;
};

struct Request {
  std::string method = "GET";
  std::string url;
  std::vector<Header> headers;
  std::string body;  // sent when not empty (or always for POST)
};

struct Response {
  int status = 0;
  std::vector<Header> headers;  // of the final response, in arrival order
  std::string body;             // the whole body

  // The first value of the header (names compared without case), empty when absent.
  std::string Get(std::string_view name) const;
};

class Client {
 public:
  explicit Client(Options options = {});

  // Error kinds: kCancelled or kDeadline when the context ended (the context's error is
  // the cause), kDeadline when the time limit passed, kInvalidArgument for a URL that
  // cannot be used, kNetwork for every transport and TLS failure. An HTTP error status is
  // not an error here.
  Result<Response> Do(const Context& ctx, const Request& request) const;
  Result<Response> Get(const Context& ctx, std::string url, std::vector<Header> headers = {}) const;
  // POSTs the fields as "application/x-www-form-urlencoded" (keys sorted, as FormEncode).
  Result<Response> PostForm(const Context& ctx, std::string url,
                            const std::vector<std::pair<std::string, std::string>>& fields,
                            std::vector<Header> headers = {}) const;

  // A streaming request: the body goes to `on_body` piece by piece as it arrives and is
  // not kept (the returned Response has no body). `on_head` (may be empty) runs once the
  // final response head is in, before any body piece. `on_body` returning false stops the
  // transfer, which then fails with kind kCancelled and the text "stopped by the reader".
  // With a zero time limit a stream lasts until the peer ends it or the context ends.
  // Both callbacks run on the caller's thread.
  Result<Response> Stream(const Context& ctx, const Request& request,
                          const std::function<void(const Response& head)>& on_head,
                          const std::function<bool(std::string_view piece)>& on_body) const;

  const Options& options() const { return options_; }

 private:
  Result<Response> Run(const Context& ctx, const Request& request, const std::function<void(const Response&)>* on_head,
                       const std::function<bool(std::string_view)>* on_body) const;
  Options options_;
};

// Escapes a query value: unreserved characters stay, space becomes "+", the rest "%XX".
std::string QueryEscape(std::string_view s);
// Escapes one path segment: unreserved characters and "!$&'()*+,;=:@" stay, the rest "%XX".
std::string PathEscape(std::string_view s);
// "k1=v1&k2=v2" with keys in sorted order (stable for repeated keys), both escaped.
std::string FormEncode(std::vector<std::pair<std::string, std::string>> fields);

// Tests only (set through testing.h): settings applied to every request of the process, so
// that a test can point clients created deep inside other code at its own loopback servers.
struct TestOverrides {
  std::string ca_file;                  // PEM bundle trusted instead of the system store
  std::vector<std::string> resolve;     // "host:port:address" (CURLOPT_RESOLVE)
  std::vector<std::string> connect_to;  // "host:port:connect-host:connect-port"
};

}  // namespace platform::curl
