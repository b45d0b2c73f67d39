#include "internal/envoy/ext_proc/ext_proc.h"

#include <string>

#include "internal/envoy/ext_proc/loop.h"
#include "internal/envoy/ext_proc/processors.h"
#include "internal/system/process/process.h"
#include "platform/http/router.h"

namespace qx::envoy::ext_proc {

namespace {

constexpr std::string_view kDirectBody = "yippee-ki-yay!\n";

// The default processor, and with `direct` the direct one: no capture, no traffic.
struct PlainProcessor {
  int64_t gid;
  std::string mode;
  bool direct = false;

  platform::Result<ProcessingResponse> ProcessRequestHeaders(const ProcessingRequest& req) {
    const auto* h = &req.request_headers().headers();
    platform::log::Debugf("Handler id=%05d ext_proc %s request headers %s %s", gid, mode, getHeaderValue(h, ":method"),
                          getHeaderValue(h, ":path"));
    ProcessingResponse out;
    out.mutable_request_headers()->mutable_response();
    return out;
  }
  platform::Result<ProcessingResponse> ProcessRequestBody(const ProcessingRequest& req) {
    platform::log::Debugf("Handler id=%05d ext_proc %s request body (%d bytes)", gid, mode,
                          req.request_body().body().size());
    ProcessingResponse out;
    out.mutable_request_body();
    return out;
  }
  platform::Result<ProcessingResponse> ProcessResponseHeaders(const ProcessingRequest&) {
    platform::log::Debugf("Handler id=%05d ext_proc %s response headers", gid, mode);
    ProcessingResponse out;
    addHeader(out.mutable_response_headers()->mutable_response()->mutable_header_mutation(), "proxy-version",
              process::Identifier());
    return out;
  }
  platform::Result<ProcessingResponse> ProcessResponseBody(const ProcessingRequest& req) {
    platform::log::Debugf("Handler id=%05d ext_proc %s response body (%d bytes)", gid, mode,
                          req.response_body().body().size());
    ProcessingResponse out;
    auto* body = out.mutable_response_body();
    if (direct) body->mutable_response()->mutable_body_mutation()->set_body(std::string(kDirectBody));
    return out;
  }
  ProcessingResponse ProcessRequestTrailers(const ProcessingRequest&) {
    platform::log::Debugf("Handler id=%05d ext_proc %s request trailers", gid, mode);
    ProcessingResponse out;
    out.mutable_request_trailers();
    return out;
  }
  ProcessingResponse ProcessResponseTrailers(const ProcessingRequest&) {
    platform::log::Debugf("Handler id=%05d ext_proc %s response trailers", gid, mode);
    ProcessingResponse out;
    out.mutable_response_trailers();
    return out;
  }
};

platform::Status process_plain(const ProcessingRequest& first, Stream& stream, std::string mode, bool direct) {
  PlainProcessor p{process::GetGID(), std::move(mode), direct};
  return runLoop(p.mode, p, first, stream);
}

platform::Status process_default(const ProcessingRequest& first, Stream& stream) {
  return process_plain(first, stream, "default", false);
}

platform::Status process_direct(const ProcessingRequest& first, Stream& stream) {
  return process_plain(first, stream, "direct", true);
}

}  // namespace

platform::Status handleError(const platform::Error& err, std::string_view mode, int64_t gid) {
  if (pendrel::IsEOF(err)) {
    platform::log::Debugf("Handler id=%05d ext_proc %s closed", gid, std::string(mode));
    return {};
  }
  platform::log::Debugf("Error on stream: (%s) %v", "platform::Error", err);
  return std::unexpected(err);
}

platform::Status process_request(const platform::Context& ctx, Stream& stream) {
  auto first = stream.Receive();
  if (!first) {
    if (pendrel::IsEOF(first.error())) {
      platform::log::Debugf("ext_proc: stream closed by proxy");
      return {};
    }
    platform::log::Errorf("ext_proc: %s", first.error());
    return std::unexpected(first.error());
  }
  if (first->has_request_headers()) {
    const std::string mode = getHeaderValue(&first->request_headers().headers(), "proxy-mode");
    if (mode == "calling") return process_calling(ctx, *first, stream);
    if (mode == "serving") return process_serving(ctx, *first, stream);
    if (mode == "ingress") return process_ingress(ctx, *first, stream);
    if (mode == "direct") return process_direct(*first, stream);
    if (mode.empty()) {
      platform::log::Warnf("ext_proc: unspecified proxy-mode");
    } else {
      platform::log::Warnf("ext_proc: unhandled proxy-mode (%s)", mode);
    }
    return process_default(*first, stream);
  }
  if (first->has_response_headers()) {
    platform::log::Debugf("Denying request with %s",
                          getHeaderValue(&first->response_headers().headers(), ":status"));
    return {};
  }
  platform::log::Warnf("ext_proc: unexpected message %s", messageText(*first));
  return {};
}

void Install(platform::http::Router& router) {
  router.Handle("/envoy.service.ext_proc.v3.ExternalProcessor/Process",
                pendrel::HandleBidiStreaming<ProcessingRequest, ProcessingResponse>(process_request));
}

}  // namespace qx::envoy::ext_proc
