#pragma once
// Private to this directory: the stream type, the capture helpers and the processors.
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "envoy/service/ext_proc/v3/external_processor.pb.h"
#include "internal/cache/cache.h"
#include "internal/config/config.h"
#include "internal/config/session.h"
#include "internal/envoy/ext_proc/ext_proc.h"
#include "internal/storage/traffic/traffic.h"
#include "pendrel/pendrel.h"
#include "platform/base/context.h"
#include "platform/base/error.h"
#include "platform/time/time.h"

namespace qx::envoy::ext_proc {

using ProcessingRequest = ::envoy::service::ext_proc::v3::ProcessingRequest;
using ProcessingResponse = ::envoy::service::ext_proc::v3::ProcessingResponse;
using HeaderMap = ::envoy::config::core::v3::HeaderMap;
using Stream = pendrel::AsyncBidiStream<ProcessingResponse>;
using StreamSteps = pendrel::StreamSteps<ProcessingRequest, ProcessingResponse>;

// The first entry named `name`: its raw_value when non-empty, else its value; "" when none.
std::string getHeaderValue(const HeaderMap* headers, std::string_view name);
// The string member `name` of the "envoy.filters.http.ext_proc" attributes; "" otherwise.
std::string attributeValue(const ProcessingRequest& req, std::string_view name);
// The header map as indented JSON ("null" for none). Values of the credential headers and
// of `masked` (lower-case names) are replaced by "[redacted]".
std::string HeaderJSON(const HeaderMap* headers, std::span<const std::string> masked = {});
// A decimal number, 0 when empty or not a number.
int64_t Decimal(std::string_view text);
// A readable one-line form of a message for log lines; credential header values are
// masked as in HeaderJSON.
std::string MessageText(const ProcessingRequest& req);
// A set_headers entry with the value in raw_value.
void AddHeader(::envoy::service::ext_proc::v3::HeaderMutation* mutation, std::string_view key, std::string_view value,
               bool overwrite = false);
// This build's version identifier (system::process::Identifier), made once.
const std::string& VersionIdentifier();
// An immediate response with the status and body.
ProcessingResponse ImmediateResponse(int status, std::string_view body = "");
// Appends a chunk to a captured body unless the running total reaches MaxBodySize, in
// which case the body is emptied for good.
void CaptureBody(std::string* body, int64_t* total, const std::string& chunk);

// The answer of a header step of the calling, serving and ingress processors. Run with
// `may_block` false (on the thread that read the message), a step answers only when it
// can without blocking: what it needs is in the process caches. Otherwise it gives none
// and is run again with `may_block` true on the blocking pool; what the first run found
// (records, cached secrets) and its first log line are kept, not had twice.
using Step = std::optional<platform::Result<ProcessingResponse>>;

// The records of one exchange on their way out: a copy without headers and bodies to usage
// telemetry (its Api replaced by `telemetry_api` when given), then the full record to the
// traffic recorder.
class TrafficPost {
 public:
  TrafficPost(storage::traffic::Traffic record, const std::optional<std::string>& telemetry_api);
  // Posts what has not gone yet, in order. Without `may_block` it stops at a full queue:
  // false, and the rest goes with a later call.
  bool Post(bool may_block);

 private:
  std::optional<storage::traffic::Traffic> telemetry_;
  std::optional<storage::traffic::Traffic> record_;
};

// The fields that the calling, serving and ingress processors capture.
struct Capture {
  platform::Time tRequestHeaders;
  std::string method;
  std::string path;
  int64_t status = 0;
  int64_t requestSize = 0;
  int64_t responseSize = 0;
  int64_t upstreamServiceTime = 0;
  std::string contentType;
  std::string requestHeaders;
  std::string requestBody;
  std::string responseHeaders;
  std::string responseBody;
  std::string sourceAddress;
};

// The steps the calling, serving and ingress processors share: body capture and trailers.
class CapturingProcessor {
 public:
  CapturingProcessor(int64_t gid, std::string_view mode) : gid(gid), mode_(mode) {}
  platform::Result<ProcessingResponse> ProcessRequestBody(const ProcessingRequest& req);
  platform::Result<ProcessingResponse> ProcessResponseBody(const ProcessingRequest& req);
  ProcessingResponse ProcessRequestTrailers(const ProcessingRequest& req);
  ProcessingResponse ProcessResponseTrailers(const ProcessingRequest& req);

  int64_t gid;
  Capture cap_;

 protected:
  // Source address, time and header JSON of the request.
  void CaptureRequest(const ProcessingRequest& req);
  // Header JSON, content type, status and upstream time of the response; the status text.
  std::string CaptureResponse(const HeaderMap* headers);
  // The record of this exchange with the captured fields (Api and Operation left empty).
  storage::traffic::Traffic Record(int64_t kind);
  // Posts the record made by `make` (once) as TrafficPost::Post does.
  template <class Make>
  bool Post(bool may_block, Make make) {
    if (!post_) post_ = std::make_unique<TrafficPost>(make());
    return post_->Post(may_block);
  }

  std::string_view mode_;
  bool begun_ = false;  // the request-header step logged its first line

 private:
  std::unique_ptr<TrafficPost> post_;  // made at the end: the steps stay small
};

class CallingProcessor : public CapturingProcessor {
 public:
  // `refresher` renews expired ATProto tokens; none: they are logged and kept.
  CallingProcessor(int64_t gid, platform::Context ctx, std::shared_ptr<const TokenRefresher> refresher = nullptr)
      : CapturingProcessor(gid, "calling"), ctx_(std::move(ctx)), refresher_(std::move(refresher)) {}
  Step ProcessRequestHeaders(const ProcessingRequest& req, bool may_block);
  Step ProcessResponseHeaders(const ProcessingRequest& req, bool may_block);
  // Posts the record (see TrafficPost::Post); true when there is none.
  bool SaveTraffic(bool may_block);

  std::shared_ptr<const cache::CallingApiRecord> api;
  std::string operation;
  std::string session;

 private:
  // The value of a secret reference; without `may_block` none unless it is cached. A
  // cached value is kept under `slot`, so a second run of the step does not ask again.
  std::optional<platform::Result<std::string>> Secret(size_t slot, const std::string& reference, bool may_block);

  // Stores a fresh DPoP nonce in the ATProto credential of `session`, when there is one,
  // and renews the credential's tokens when they have expired.
  platform::Status SaveNonce(const std::string& nonce);
  // Renews the tokens of an expired session through the token refresher and stores them.
  platform::Status RefreshSession(config::OAuthSession& expired);
  // For an "@" target: the PDS cluster, the DPoP proof and the DPoP authorization of the
  // session's ATProto credential. Fails only when the session cannot be read.
  platform::Status SignAtproto(::envoy::service::ext_proc::v3::HeaderMutation* mutation);

  platform::Context ctx_;
  std::shared_ptr<const TokenRefresher> refresher_;
  std::vector<std::optional<std::string>> secrets_;  // resolved values by slot
};

class ServingProcessor : public CapturingProcessor {
 public:
  ServingProcessor(int64_t gid, platform::Context ctx) : CapturingProcessor(gid, "serving"), ctx_(std::move(ctx)) {}
  Step ProcessRequestHeaders(const ProcessingRequest& req, bool may_block);
  Step ProcessResponseHeaders(const ProcessingRequest& req, bool may_block);
  bool SaveTraffic(bool may_block);

  std::shared_ptr<const cache::ServingApiRecord> api;
  std::string operation;
  std::string username;

 private:
  // An immediate refusal when the API-key requirement is not met, else none.
  std::optional<ProcessingResponse> CheckAPIKey(const config::APIKeyAuth& auth, const HeaderMap* headers);
  // An immediate refusal when the key service does not admit `key`, else none.
  std::optional<ProcessingResponse> CheckKeyService(const std::string& address, const std::string& key);

  platform::Context ctx_;
};

class IngressProcessor : public CapturingProcessor {
 public:
  IngressProcessor(int64_t gid, platform::Context ctx) : CapturingProcessor(gid, "ingress"), ctx_(std::move(ctx)) {}
  Step ProcessRequestHeaders(const ProcessingRequest& req, bool may_block);
  Step ProcessResponseHeaders(const ProcessingRequest& req, bool may_block);
  bool SaveTraffic(bool may_block);

  std::string hostname;
  std::shared_ptr<const config::IngressHost> host;

 private:
  // The identity headers of session `id` (the request's last "session" cookie).
  platform::Status SessionHeaders(const std::string& id, ::envoy::service::ext_proc::v3::HeaderMutation* mutation);

  platform::Context ctx_;
};

// The IP address of an Envoy source address ("1.2.3.4:5", "[::1]:5", or a bare address)
// in its canonical text form; none when it holds no valid IPv4 or IPv6 address.
std::optional<std::string> SourceIP(std::string_view source);

}  // namespace qx::envoy::ext_proc
