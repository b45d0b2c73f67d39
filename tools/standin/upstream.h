#pragma once
// Upstream exchanges of one cluster: HTTP/1.1 (a new connection per request, TCP or
// unix socket, optional TLS with SNI and a CA file) or HTTP/2 (the platform client,
// connections kept and shared). Calls block their thread; request threads call them.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "platform/base/context.h"
#include "platform/base/error.h"
#include "tools/standin/model.h"

namespace platform::http {
class Client;
class ClientStream;
class Reactor;
}  // namespace platform::http

namespace tools::standin {

// Header fields in order, names in lower case; pseudo-headers (":method") first.
using HeaderList = std::vector<std::pair<std::string, std::string>>;
std::string GetHeader(const HeaderList& h, std::string_view key);
bool HasHeader(const HeaderList& h, std::string_view key);
void SetHeader(HeaderList& h, std::string_view key, std::string_view value);
void RemoveHeader(HeaderList& h, std::string_view key);

struct Message {
  HeaderList headers;  // request: :method :path :authority :scheme ...; response: :status ...
  std::string body;
  HeaderList trailers;
};

class Upstream {
 public:
  Upstream(platform::http::Reactor& reactor, std::shared_ptr<const ClusterSpec> spec);
  ~Upstream();
  const ClusterSpec& spec() const { return *spec_; }
  // Sends the request and reads the whole answer. Network failures have kind kNetwork
  // (connect failures also code 1, overflow code kOverflow), a passed deadline kDeadline.
  // HTTP/1.1 takes one of the cluster's max_connections (a connection per exchange) or
  // waits for one among its max_pending_requests; past both it fails with overflow.
  platform::Result<Message> Exchange(const platform::Context& ctx, const Message& req);
  static constexpr int kOverflow = 2;
  // Opens a gRPC stream (HTTP/2 clusters only) at `path`.
  platform::Result<std::unique_ptr<platform::http::ClientStream>> OpenGrpc(const platform::Context& ctx,
                                                                           const std::string& path);
  // A place among the requests and streams open at once on the cluster (its circuit
  // breaker's max_requests), held until the result is dropped; null when the cluster is
  // full, and Envoy fails the request at once (overflow).
  std::shared_ptr<void> TryAcquire();
  // A place among the retries outstanding at once on the cluster (max_retries), held from
  // the decision to retry until the retried attempt has its answer; null when all are
  // taken, and the request is not retried.
  std::shared_ptr<void> TryAcquireRetry();
  // The host:port or pipe the last exchange went to (access log %UPSTREAM_HOST%).
  std::string HostString() const;

 private:
  platform::Result<Message> ExchangeH1(const platform::Context& ctx, const Message& req);
  platform::Result<std::shared_ptr<void>> TakeConnection(const platform::Context& ctx);
  platform::Result<Message> ExchangeH2(const platform::Context& ctx, const Message& req);
  std::string BaseUrl(const std::string& authority) const;

  std::shared_ptr<const ClusterSpec> spec_;
  std::unique_ptr<platform::http::Client> h2_;
  // Shared so that a place outlives the Upstream a cluster update replaced.
  std::shared_ptr<std::atomic<uint32_t>> active_ = std::make_shared<std::atomic<uint32_t>>(0);
  std::shared_ptr<std::atomic<uint32_t>> retries_ = std::make_shared<std::atomic<uint32_t>>(0);
  std::mutex conn_mu_;
  std::condition_variable conn_cv_;
  uint32_t connections_ = 0, pending_ = 0;  // HTTP/1.1 exchanges open, and waiting for one
};

}  // namespace tools::standin
