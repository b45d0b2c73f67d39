#pragma once
// Private to this directory: the stream type, the capture helpers and the processors.
#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <string_view>

#include "envoy/service/ext_proc/v3/external_processor.pb.h"
#include "internal/config/config.h"
#include "pendrel/pendrel.h"
#include "platform/base/context.h"
#include "platform/base/error.h"
#include "platform/time/time.h"

namespace qx::envoy::ext_proc {

using ProcessingRequest = ::envoy::service::ext_proc::v3::ProcessingRequest;
using ProcessingResponse = ::envoy::service::ext_proc::v3::ProcessingResponse;
using HeaderMap = ::envoy::config::core::v3::HeaderMap;
using Stream = pendrel::BidiStream<ProcessingRequest, ProcessingResponse>;

// The first entry named `name`: its raw_value when non-empty, else its value; "" when none.
std::string getHeaderValue(const HeaderMap* headers, std::string_view name);
// The string member `name` of the "envoy.filters.http.ext_proc" attributes; "" otherwise.
std::string attributeValue(const ProcessingRequest& req, std::string_view name);
// The header map as indented JSON ("null" for none). Values of the credential headers and
// of `masked` (lower-case names) are replaced by "[redacted]".
std::string headerJSON(const HeaderMap* headers, const std::set<std::string>& masked = {});
// A decimal number, 0 when empty or not a number.
int64_t decimal(std::string_view text);
// A readable one-line form of a message for log lines.
std::string messageText(const ProcessingRequest& req);
// A set_headers entry with the value in raw_value.
void addHeader(::envoy::service::ext_proc::v3::HeaderMutation* mutation, std::string_view key,
               std::string_view value, bool overwrite = false);
// Appends a chunk to a captured body unless the running total reaches MaxBodySize, in
// which case the body is emptied for good.
void captureBody(std::string* body, int64_t* total, const std::string& chunk);

// The fields that calling (and later serving and ingress) processors capture.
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

class CallingProcessor {
 public:
  CallingProcessor(int64_t gid, platform::Context ctx) : gid(gid), ctx_(std::move(ctx)) {}
  platform::Result<ProcessingResponse> ProcessRequestHeaders(const ProcessingRequest& req);
  platform::Result<ProcessingResponse> ProcessRequestBody(const ProcessingRequest& req);
  platform::Result<ProcessingResponse> ProcessResponseHeaders(const ProcessingRequest& req);
  platform::Result<ProcessingResponse> ProcessResponseBody(const ProcessingRequest& req);
  ProcessingResponse ProcessRequestTrailers(const ProcessingRequest& req);
  ProcessingResponse ProcessResponseTrailers(const ProcessingRequest& req);
  void SaveTraffic();

  int64_t gid;
  std::shared_ptr<const config::CallingApi> api;
  std::string operation;
  std::string session;
  Capture cap;

 private:
  // Stores a fresh DPoP nonce in the ATProto credential of `session`, when there is one,
  // and renews the credential's tokens when they have expired.
  platform::Status saveNonce(const std::string& nonce);
  // Renews the tokens of an expired session through the token refresher and stores them.
  platform::Status refreshSession(config::OAuthSession& expired);
  // For an "@" target: the PDS cluster, the DPoP proof and the DPoP authorization of the
  // session's ATProto credential. Fails only when the session cannot be read.
  platform::Status signAtproto(::envoy::service::ext_proc::v3::HeaderMutation* mutation);

  platform::Context ctx_;
};

platform::Status process_calling(const platform::Context& ctx, const ProcessingRequest& first, Stream& stream);

}  // namespace qx::envoy::ext_proc
