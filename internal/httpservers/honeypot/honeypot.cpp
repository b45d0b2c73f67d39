/*
 * Blocks whoever sends a request to the honeypot socket. The handler takes the caller's address
 * from the forwarding header, saves a block for it in a transaction, pushes the configuration
 * after the commit and answers 404. Run hands the shared worker code a factory that builds the
 * HTTP server and its single route.
 */
#include "internal/httpservers/honeypot/honeypot.h"

#include <arpa/inet.h>

#include <chrono>

#include "internal/base/base.h"
#include "internal/config/config.h"
#include "internal/envoy/xds/xds.h"
#include "internal/httpservers/worker.h"
#include "internal/storage/core/core.h"
#include "platform/base/format.h"
#include "platform/base/log.h"
#include "platform/http/headers.h"
#include "platform/http/router.h"
#include "platform/http/server.h"
#include "platform/time/time.h"

namespace qx::httpservers::honeypot {
namespace {

using platform::http::Request;
using platform::http::ResponseWriter;

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// The request as the log shows it: header names only, never their values.
std::string Describe(const Request& r) {
  std::string names;
  for (const auto& [key, value] : r.header.entries()) {
    if (!names.empty()) names += ' ';
    names += key;
  }
  return platform::Sprintf("{Method:%q RemoteAddr:%q Proto:%q Path:%q HeaderNames:[%s]}", r.method, r.remote_addr,
                           r.proto, r.path, names);
}

// Answers 404 on both paths; only the body tells them apart. Without a usable address it returns
// before anything is stored. The answer is written after the block attempt has finished, so a
// client that has read "bye" can rely on the attempt being over.
void indexHandler(Request& r, ResponseWriter& w) {
  platform::log::Infof("the honeypot wants to block this caller %+v", Describe(r));
  auto address = CallerAddress(r.header);
  if (!address) return platform::http::WriteError(w, "not found", 404);
  // A failed block is logged, not shown to the caller.
  if (auto ok = immediatelyBlock(*address, r.host, r.path); !ok) {
    platform::log::Errorf("honeypot: could not block %s: %s", *address, ok.error());
  }
  platform::http::WriteError(w, "bye", 404);
}

}  // namespace

std::optional<std::string> CallerAddress(const platform::http::Headers& header) {
  auto values = header.Values("X-Forwarded-For");
  if (values.empty()) return std::nullopt;
  std::string_view last = values.back();
  if (size_t comma = last.rfind(','); comma != std::string_view::npos) last.remove_prefix(comma + 1);
  // A copy, because inet_pton needs a terminated string and a view into the header has no
  // terminator of its own.
  const std::string entry(Trim(last));
  unsigned char bytes[16];
  char text[INET6_ADDRSTRLEN];
  for (int family : {AF_INET, AF_INET6}) {
    // Printing the parsed bytes back gives one spelling per address: "2001:DB8:0:0::1" becomes
    // "2001:db8::1". The address is the block's Id, so different spellings would otherwise give
    // one caller several records.
    if (inet_pton(family, entry.c_str(), bytes) == 1 && inet_ntop(family, bytes, text, sizeof text)) {
      return std::string(text);
    }
  }
  return std::nullopt;
}

platform::Status immediatelyBlock(const std::string& address, std::string_view host, std::string_view path) {
  platform::log::Infof("blocking %s for calling %s from %s", address, path, host);
  config::Block block;
  block.Id = address;
  // Only IPv6 text contains a colon. Both lengths cover exactly one host.
  block.PrefixLen = address.find(':') == std::string::npos ? 32 : 128;
  block.Description = platform::Sprintf("blocked after requesting path %s from %s", path, host);
  block.Created = platform::Time::Now().RFC3339Nano();

  const auto ctx = platform::Context::Background();
  // A failed save or commit returns here, before the push.
  if (auto ok = storage::core::WithTx(ctx, "block bad ingress caller",
                                      [&](storage::core::Tx& tx) { return storage::core::SaveBlock(tx, block); });
      !ok) {
    return ok;
  }
  // Committed: the rebuild reads the new block.
  envoy::xds::Update(ctx);
  return {};
}

base::StopChannel Run(base::Completion& done, platform::WaitGroup& wg, const std::string& name) {
  return RunServer(done, wg, name, base::WebHoneyPotSocketName(), [](platform::http::Reactor& reactor) {
    auto router = std::make_shared<platform::http::Router>();
    // The pattern "/" also catches the paths below it, so /wp-login.php reaches the handler too.
    router->Handle("/", indexHandler);
    platform::http::ServerOptions options;
    options.idle_timeout = kIdleTimeout;
    // The handler holds the router through a shared pointer, which keeps it alive after this
    // factory has returned.
    return std::make_unique<platform::http::Server>(
        reactor, [router](Request& r, ResponseWriter& w) { router->Serve(r, w); }, options);
  });
}

}  // namespace qx::httpservers::honeypot
