/*
 * Registers the ext_proc endpoint and routes each stream to the processor that its first message
 * asks for. Install creates one DispatchSteps per stream; it has no processor until Choose has
 * seen request headers, and then forwards messages, the end and the close to it. Modes without a
 * capturing processor run PlainProcessor, which answers each message and records nothing. A stream
 * that does not begin with request headers never gets a processor and ends without an answer.
 */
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
    // Saves the two header lookups when debug logging is off, since the arguments would be built
    // before Debugf is called.
    if (platform::log::Enabled(platform::log::Level::kDebug)) {
      const auto* h = &req.request_headers().headers();
      platform::log::Debugf("Handler id=%05d ext_proc %s request headers %s %s", gid, mode,
                            getHeaderValue(h, ":method"), getHeaderValue(h, ":path"));
    }
    ProcessingResponse out;
    // An empty response lets the request go on unchanged.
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
    AddHeader(out.mutable_response_headers()->mutable_response()->mutable_header_mutation(), "proxy-version",
              VersionIdentifier());
    return out;
  }
  platform::Result<ProcessingResponse> ProcessResponseBody(const ProcessingRequest& req) {
    platform::log::Debugf("Handler id=%05d ext_proc %s response body (%d bytes)", gid, mode,
                          req.response_body().body().size());
    ProcessingResponse out;
    auto* body = out.mutable_response_body();
    // Applies to each chunk, so a body that arrives in two chunks becomes the text twice.
    // Otherwise the answer has no mutation and the chunk passes through.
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

// The steps of a stream before its first message: that message picks the processor.
class DispatchSteps : public StreamSteps {
 public:
  // Keeps the context and the refresher because the processor that needs them is created later, at
  // the first message.
  DispatchSteps(platform::Context ctx, std::shared_ptr<const TokenRefresher> refresher)
      : ctx_(std::move(ctx)), refresher_(std::move(refresher)) {}

  // Can run before OnMessage sees the same message, so the choice has to be made here: the answer
  // depends on the processor. Without one, OnMessage only logs and ends the stream, which does not
  // block.
  bool MayBlock(const ProcessingRequest& msg) override {
    if (!chosen_) Choose(msg);
    return inner_ ? inner_->MayBlock(msg) : false;
  }
  bool EndMayBlock() override { return inner_ ? inner_->EndMayBlock() : false; }

  std::optional<platform::Status> OnMessage(ProcessingRequest& msg, Stream& stream) override {
    if (!chosen_) Choose(msg);
    // Separate from chosen_, because MayBlock may already have chosen. These checks and warnings
    // belong to the handling of the first message and run once.
    if (first_) {
      first_ = false;
      if (msg.has_request_headers()) {
        if (mode_.empty()) {
          platform::log::Warnf("ext_proc: unspecified proxy-mode");
        } else if (!known_) {
          platform::log::Warnf("ext_proc: unhandled proxy-mode (%s)", mode_);
        }
      } else if (msg.has_response_headers()) {
        // Response headers with no request headers before them mean that Envoy produced the answer
        // itself. The empty Status ends the stream normally, with nothing sent back.
        platform::log::Debugf("Denying request with %s", getHeaderValue(&msg.response_headers().headers(), ":status"));
        return platform::Status{};
      } else {
        platform::log::Warnf("ext_proc: unexpected message %s", MessageText(msg));
        return platform::Status{};
      }
    }
    // inner_ is set here: a first message with request headers makes Choose create it, and the
    // other kinds have returned above.
    return inner_->OnMessage(msg, stream);
  }

  // Once a processor exists, it decides what the end means. Before that, the peer closing the
  // stream is a normal end, and any other error is logged and passed on.
  platform::Status OnEnd(const platform::Error& err) override {
    if (inner_) return inner_->OnEnd(err);
    if (pendrel::IsEof(err)) {
      platform::log::Debugf("ext_proc: stream closed by proxy");
      return {};
    }
    platform::log::Errorf("ext_proc: %s", err);
    return std::unexpected(err);
  }

  void Close() override {
    if (inner_) inner_->Close();
  }

 private:
  void Choose(const ProcessingRequest& first) {
    // Set before the early return, so that a first message without request headers also settles
    // the choice and a later message cannot pick a processor.
    chosen_ = true;
    if (!first.has_request_headers()) return;
    mode_ = getHeaderValue(&first.request_headers().headers(), "proxy-mode");
    known_ = true;
    // The comparison is exact: "Calling" falls through to the default processor. Only the calling
    // processor is given the refresher.
    if (mode_ == "calling") {
      inner_ =
          std::make_unique<ProcessorSteps<CallingProcessor>>("calling", system::process::GetGID(), ctx_, refresher_);
    } else if (mode_ == "serving") {
      inner_ = std::make_unique<ProcessorSteps<ServingProcessor>>("serving", system::process::GetGID(), ctx_);
    } else if (mode_ == "ingress") {
      inner_ = std::make_unique<ProcessorSteps<IngressProcessor>>("ingress", system::process::GetGID(), ctx_);
    } else if (mode_ == "direct") {
      inner_ = std::make_unique<ProcessorSteps<PlainProcessor>>("direct", system::process::GetGID(), "direct", true);
    } else {
      // Makes OnMessage warn about the mode. An absent header also ends up here, but gets its own
      // warning because mode_ is empty.
      known_ = false;
      inner_ = std::make_unique<ProcessorSteps<PlainProcessor>>("default", system::process::GetGID(), "default", false);
    }
  }

  platform::Context ctx_;
  std::shared_ptr<const TokenRefresher> refresher_;
  bool chosen_ = false;
  bool first_ = true;
  bool known_ = false;
  std::string mode_;
  // Null until Choose sees request headers; the methods that can run before then check it.
  std::unique_ptr<StreamSteps> inner_;
};

}  // namespace

// The peer closing the stream counts as success; other errors are logged and returned to the
// caller.
platform::Status handleError(const platform::Error& err, std::string_view mode, int64_t gid) {
  if (pendrel::IsEof(err)) {
    platform::log::Debugf("Handler id=%05d ext_proc %s closed", gid, std::string(mode));
    return {};
  }
  platform::log::Debugf("Error on stream: (%s) %v", "platform::Error", err);
  return std::unexpected(err);
}

void Install(platform::http::Router& router, TokenRefresher refresher) {
  // One refresher serves all streams, and each holds a share of it. The pointer is set even when
  // the function inside is empty, so code that uses it must test the function, not the pointer.
  auto shared = std::make_shared<const TokenRefresher>(std::move(refresher));
  router.HandleAsync("/envoy.service.ext_proc.v3.ExternalProcessor/Process",
                     pendrel::HandleBidiAsync<ProcessingRequest, ProcessingResponse>(
                         [shared](const platform::Context& ctx) -> std::unique_ptr<StreamSteps> {
                           return std::make_unique<DispatchSteps>(ctx, shared);
                         }));
}

}  // namespace qx::envoy::ext_proc
