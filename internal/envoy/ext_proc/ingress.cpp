// The ingress processor: finds the requested host, blocks callers that ask for a host QX
// does not serve, turns the browser's session cookie into identity headers, and marks
// every response with the version identifier and the host name.
#include <algorithm>

#include "internal/cache/cache.h"
#include "internal/config/host.h"
#include "internal/envoy/ext_proc/ext_proc.h"
#include "internal/envoy/ext_proc/loop.h"
#include "internal/envoy/ext_proc/processors.h"
#include "internal/envoy/xds/xds.h"
#include "internal/storage/core/core.h"
#include "internal/system/process/process.h"
#include "platform/base/format.h"

namespace qx::envoy::ext_proc {

namespace {

constexpr std::string_view kReservedHostId = "qx";  // the certificate authority's record

// The served host named `hostname`; kNotFound when QX serves no such host, any other error
// when the hosts could not be read.
platform::Result<std::shared_ptr<const config::IngressHost>> lookupIngressHost(const platform::Context& ctx,
                                                                               std::string_view hostname) {
  const std::string key = config::HostKey(hostname);
  if (auto cached = cache::GetIngressHost(key)) return cached;
  const uint64_t generation = cache::Generation();
  auto rx = storage::core::ReadOnlyConnection(ctx, "ext_proc lookup ingress host");
  if (!rx) return std::unexpected(rx.error());
  storage::core::ReadOnlyScope scope(*rx);
  auto hosts = storage::core::ListIngressHosts(*rx);
  if (!hosts) return std::unexpected(hosts.error());
  for (auto& host : *hosts) {
    if (host.Id.empty() || host.Id == kReservedHostId || config::HostKey(host.Id) != key) continue;
    cache::SaveIngressHost(key, host, generation);
    return std::make_shared<const config::IngressHost>(std::move(host));
  }
  return platform::Fail(platform::Sprintf("no ingress host %s", key), platform::ErrorKind::kNotFound);
}

bool IsTokenChar(unsigned char c) {
  return c > 0x20 && c < 0x7f &&
         std::string_view("()<>@,;:\\\"/[]?={}").find(static_cast<char>(c)) == std::string_view::npos;
}

std::string_view TrimSpaces(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// The cookies of a Cookie header in order: parts separated by ";", each a name, "=" and a
// value (optionally in double quotes). Any malformed part, an empty one included, makes
// the whole header yield nothing.
std::vector<std::pair<std::string, std::string>> ParseCookies(std::string_view header) {
  std::vector<std::pair<std::string, std::string>> out;
  size_t start = 0;
  for (;;) {
    const size_t end = std::min(header.find(';', start), header.size());
    const std::string_view part = TrimSpaces(header.substr(start, end - start));
    const size_t eq = part.find('=');
    if (eq == std::string_view::npos || eq == 0) return {};
    const std::string_view name = part.substr(0, eq);
    if (!std::all_of(name.begin(), name.end(), [](char c) { return IsTokenChar(static_cast<unsigned char>(c)); })) {
      return {};
    }
    std::string_view value = part.substr(eq + 1);
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
    out.emplace_back(std::string(name), std::string(value));
    if (end == header.size()) break;
    start = end + 1;
  }
  return out;
}

// Stores a block for the caller's address and pushes the configuration, so the ingress
// listeners deny it. Only a valid IPv4 or IPv6 address is ever stored.
platform::Status immediatelyBlock(const platform::Context& ctx, std::string_view source, const std::string& hostname,
                                  const std::string& path) {
  auto address = SourceIP(source);
  if (!address) {
    return platform::Fail(platform::Sprintf("source address %q holds no IP address", source),
                          platform::ErrorKind::kInvalidArgument);
  }
  platform::log::Infof("blocking %s for calling %s from %s", *address, path, hostname);
  config::Block block;
  block.Id = *address;
  block.PrefixLen = address->find(':') == std::string::npos ? 32 : 128;
  block.Description = platform::Sprintf("blocked after requesting path %s from %s", path, hostname);
  block.Created = platform::Time::Now().RFC3339();
  if (auto saved = storage::core::WithTx(ctx, "block bad ingress caller",
                                         [&](storage::core::Tx& tx) { return storage::core::SaveBlock(tx, block); });
      !saved) {
    return saved;
  }
  // Committed: the rebuild reads the new block.
  xds::Update(ctx);
  return {};
}

}  // namespace

Step IngressProcessor::ProcessRequestHeaders(const ProcessingRequest& req, bool may_block) {
  const auto* headers = &req.request_headers().headers();
  // 1. The request line and the host name without its port.
  cap_.path = getHeaderValue(headers, ":path");
  cap_.method = getHeaderValue(headers, ":method");
  const std::string authority = getHeaderValue(headers, ":authority");
  hostname = config::RequestHostName(authority);
  if (!begun_) {
    begun_ = true;
    platform::log::Debugf("Handler id=%05d ext_proc ingress request headers %s %s %s", gid, cap_.method, cap_.path,
                          hostname);
  }

  // 2. The host. A host QX does not serve gets its caller blocked; a lookup that failed
  // says nothing about the caller and blocks nobody.
  if (!host) {
    if (!may_block) {
      host = cache::GetIngressHost(config::HostKey(hostname));
      if (!host) return std::nullopt;
    } else {
      auto found = lookupIngressHost(ctx_, hostname);
      if (!found) {
        platform::log::Warnf("failed to find ingress host configuration %s", hostname);
        if (!found.error().Is(platform::ErrorKind::kNotFound)) return ImmediateResponse(500);
        if (auto blocked = immediatelyBlock(ctx_, attributeValue(req, "source.address"), hostname, cap_.path);
            !blocked) {
          platform::log::Debugf("Handler id=%05d ext_proc ingress block not stored: %v", gid, blocked.error());
        }
        return ImmediateResponse(404, "Not found");
      }
      host = *found;
    }
  }
  // A session cookie is read from the database: that blocks.
  const std::string cookie = getHeaderValue(headers, "cookie");
  std::optional<std::string> session;
  if (!cookie.empty()) {
    // The last "session" cookie decides; earlier ones would only be replaced.
    for (auto& [name, value] : ParseCookies(cookie)) {
      if (name == "session") session = std::move(value);
    }
  }
  if (session && !may_block) return std::nullopt;

  // 3. Served: capture the request.
  CaptureRequest(req);

  // 4. Identity headers from the session cookie.
  ProcessingResponse out;
  auto* common = out.mutable_request_headers()->mutable_response();
  if (session) {
    if (auto s = SessionHeaders(*session, common->mutable_header_mutation()); !s) return std::unexpected(s.error());
  }
  return out;
}

platform::Status IngressProcessor::SessionHeaders(const std::string& id,
                                                  ::envoy::service::ext_proc::v3::HeaderMutation* mutation) {
  AddHeader(mutation, "proxy-session", id);

  auto rx = storage::core::ReadOnlyConnection(ctx_, "ext_proc process ingress get oauth session");
  if (!rx) return std::unexpected(rx.error());
  storage::core::ReadOnlyScope scope(*rx);
  auto session = storage::core::GetOAuthSession(*rx, id);
  if (!session) return {};
  // A session past its expiry names nobody.
  if (!session->Expires.IsZero() && session->Expires.Before(platform::Time::Now())) return {};

  std::string providers;
  for (const auto& credential : session->OAuthCredentials) {
    if (!providers.empty()) providers += ",";
    providers += credential.Provider;
  }
  if (!session->OAuthCredentials.empty()) AddHeader(mutation, "proxy-provider", providers);
  if (session->ATProtoCredential) {
    AddHeader(mutation, "user-did", session->ATProtoCredential->Did);
    AddHeader(mutation, "user-handle", session->ATProtoCredential->Handle);
  }
  return {};
}

Step IngressProcessor::ProcessResponseHeaders(const ProcessingRequest& req, bool) {
  platform::log::Debugf("Handler id=%05d ext_proc ingress response headers", gid);
  CaptureResponse(&req.response_headers().headers());
  ProcessingResponse out;
  auto* mutation = out.mutable_response_headers()->mutable_response()->mutable_header_mutation();
  AddHeader(mutation, "proxy-version", VersionIdentifier());
  AddHeader(mutation, "proxy-host", hostname);
  return out;
}

bool IngressProcessor::SaveTraffic(bool may_block) {
  return Post(may_block, [&] {
    auto t = Record(storage::traffic::TrafficIngress);
    t.Api = hostname;
    std::optional<std::string> telemetry_api;
    if (!host) telemetry_api = "INVALID";
    return TrafficPost(std::move(t), telemetry_api);
  });
}

}  // namespace qx::envoy::ext_proc
